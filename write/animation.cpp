// The animation assembly: appending a DIB as the last frame of an existing
// GIF. Each existing image is loaded by the stream walker and written again by
// the frame writer into a new output (a temporary file, or a new memory
// block), the new image goes behind them, and only then does the result take
// the place of the old GIF, so a failure at any step leaves the destination
// as it was. Relies on the information query's image count and completion
// flag, on the platform's atomic CopyFileA, and on the common library's rule
// that a block it was given is never released by it.
#include <cstring>

#include "read/gif_read.h"
#include "write/gif_write.h"

int GifAssembleAnimation(const char* fileName, HGLOBAL dib, HGLOBAL* memoryBlock, int interlaced,
                         int transparent, uint32_t transparentRed, uint32_t transparentGreen,
                         uint32_t transparentBlue, uint32_t delay, const char* comment,
                         uint32_t progressParam) {
    const bool fileMode = lstrlenA(fileName) > 0;
    // In memory mode the existing GIF and the result both live behind the
    // caller's handle; without one there is nothing to read or to deliver to.
    if (!fileMode && memoryBlock == nullptr) return 0;
    const char* sourceName = fileMode ? fileName : "";

    HGLOBAL outputBlock = 0;
    GifFileInfo infoRecord;
    std::memset(&infoRecord, 0, sizeof infoRecord);
    GifQueryOutcome outcome = {};
    const int32_t progressTotal =
        GifQueryInfoDetailed(sourceName, fileMode ? 0 : *memoryBlock, 0, &infoRecord, &outcome);
    SetErrorStatus(6);  // the query set 0 when it completed; only a whole save reports 0

    char tempName[kTempNameBytes] = {};
    if (fileMode) {
        if (!GifCreateTempFile(tempName)) return 0;
    } else {
        lstrcpyA(tempName, "");
    }

    int imageIndex = 0;
    bool written = true;
    for (;;) {
        const HGLOBAL loaded = GifLoadImage(sourceName, fileMode ? 0 : *memoryBlock, imageIndex, 0);
        if (loaded == 0) {
            // Past the last image the walker gives null, but so it does for an
            // image it cannot decode or whose load was cancelled. When the
            // query counted further images, dropping them would shorten the
            // animation behind a success; the cancel has already set status 1.
            if (outcome.completed != 0 && static_cast<uint32_t>(imageIndex) < outcome.imageCount) {
                written = false;
            }
            if (QxNotedFailure() == QX_REASON_TOO_LARGE) written = false;  // refused, not ended
            if (written) QxClearFailure();  // the end of the old images, not a failure
            break;
        }
        const int frameDone =
            GifWriteFrame(tempName, loaded, &outputBlock, interlaced, transparent, transparentRed,
                          transparentGreen, transparentBlue, imageIndex == 0 ? 1 : 2, delay, "",
                          progressTotal, progressParam);
        GlobalFree(loaded);
        ++imageIndex;
        if (!frameDone) {
            written = false;
            break;
        }
    }
    if (written) {
        written =
            GifWriteFrame(tempName, dib, &outputBlock, interlaced, transparent, transparentRed,
                          transparentGreen, transparentBlue, imageIndex > 0 ? 4 : 0, delay, comment,
                          progressTotal, progressParam) != 0;
    }

    if (fileMode) return GifDeliverTempFile(tempName, fileName, written ? 1 : 0);
    if (!written) {
        // A block that the frame writer opened again (modes 2 to 4) stays with
        // whoever gave it, that is, with us; a block it created and closed
        // without handing it out the common library has released already.
        if (outputBlock != 0) QXFreeMemory(outputBlock);
        return 0;
    }
    if (*memoryBlock != 0) QXFreeMemory(*memoryBlock);
    *memoryBlock = outputBlock;
    return 1;
}
