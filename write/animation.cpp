// The animation assembly: appending a DIB as the last frame of an existing
// GIF. One walk over the existing GIF, read once, takes each image in turn;
// the frame writer writes it again into a new output (a temporary file, or a
// new memory block) where the image sat, with its own disposal, user-input
// flag, transparent index and delay; the new image goes behind them; and only
// then does the result take the place of the old GIF, so a failure at any
// step leaves the destination as it was. An image whose data the encoder
// would write unchanged is copied instead of decoded and encoded again
// (frame_copy.cpp decides); gGifCopyUnchangedFrames off gives the plain path
// that encodes every image, kept as the reference the copy is compared with.
// In file mode the destination's save lock is held from before the
// information query until the result has replaced the file, so a second save
// waits and then works on the first one's result. A destination that does
// not exist yet has no file to lock: the result is then created only where
// the name is still free, and where another save created it meanwhile the
// append starts again from the query, on that file and under its lock.
// The images that the frame walk finds are the ones kept: each of them is
// written again or the append fails. Relies on the information query for the
// progress total, on the platform's atomic MoveFileExA and save lock, and on
// the common library's rule that a block it was given is never released by
// it.
#include <cstring>

#include "read/gif_read.h"
#include "write/gif_write.h"

namespace {

constexpr int kMostCreateRounds = 100;

// What an existing image keeps of how it was shown.
GifFramePlacement PlacementOf(const GifFrameWalk& walk, const GifFrameFacts& facts, bool first) {
    GifFramePlacement placement = {};
    placement.left = facts.left;
    placement.top = facts.top;
    if (first) {
        placement.screenWidth = walk.screenWidth;
        placement.screenHeight = walk.screenHeight;
    }
    if (facts.hasControl != 0) {
        placement.disposal = facts.disposal;
        placement.userInput = facts.userInput;
        if (facts.transparentIndex >= 0) {
            placement.ownTransparent = 1;
            placement.transparentIndex = static_cast<uint8_t>(facts.transparentIndex);
        }
        placement.delay = facts.delay;
    }
    return placement;
}

// The decoder's reports for an image that is copied rather than loaded, so a
// display sees the same and a Ctrl-C there ends the append the same way.
int ReplayLoadReports(const GifCodeCopy& copy, int32_t height) {
    for (uint32_t i = 0; i < copy.loadReportCount; ++i) {
        if (!PercentProgress(copy.loadReports[i], height, 0, 100, 0)) {
            SetErrorStatus(1);  // the user cancelled; callers only unwind
            return 0;
        }
    }
    return 1;
}

// The existing images, written again into tempName or outputBlock. Returns
// the number written, or -1 when the append must fail.
int RewriteFrames(GifFrameWalk* walk, bool walking, const GifQueryOutcome& outcome,
                  const char* tempName, HGLOBAL* outputBlock, const GifSaveSettings& save,
                  int32_t progressTotal) {
    // The frames ahead are some kilobytes each: too many for the caller's stack.
    HGLOBAL aheadHandle = GlobalAlloc(GMEM_MOVEABLE, sizeof(GifCheckAhead));
    auto* ahead = static_cast<GifCheckAhead*>(aheadHandle != 0 ? GlobalLock(aheadHandle) : nullptr);
    if (ahead == nullptr) {
        GifReleaseBlock(&aheadHandle);
        return -1;
    }
    GifStartCheckAhead(walking ? walk : nullptr, gGifCopyUnchangedFrames.load(), save.interlaced,
                       outcome.imageCount, ahead);
    int imageIndex = 0;
    bool failed = false;
    try {
        for (;;) {
            // A walk that could not start gives no image, like an image not found.
            GifAheadFrame* frame = GifTakeAheadFrame(ahead);
            bool loaded = frame != nullptr;
            int frameDone = 0;
            if (loaded) {
                const GifFrameFacts& facts = frame->facts;
                const GifFramePlacement placement = PlacementOf(*walk, facts, imageIndex == 0);
                const GifWriteMode mode = imageIndex == 0 ? kWriteFirstFrame : kWriteNextFrame;
                if (frame->copyable) {
                    loaded = ReplayLoadReports(frame->copy, facts.height) != 0;
                    if (loaded) {
                        gGifFramesCopied.fetch_add(1);
                        frameDone =
                            GifWriteCopiedFrame(tempName, &frame->dib.header, outputBlock, save,
                                                mode, progressTotal, &placement, &frame->copy);
                    }
                } else {
                    const HGLOBAL dib = GifLoadAheadFrame(frame, ahead);
                    loaded = dib != 0;
                    if (loaded) {
                        frameDone = GifWriteFrame(tempName, dib, outputBlock, save, mode,
                                                  progressTotal, &placement);
                        GlobalFree(dib);
                    }
                }
            }
            // A walk that ended says why, as a load of the image would.
            if (frame == nullptr && walking) GifNoteWalkEnd(walk);
            if (!loaded) {
                // Past the last image the walk ends. An image that the walk
                // found but that could not be loaded (or whose load was
                // cancelled, which has set 1 already) fails the append with
                // the load's reason, whatever the query made of the file:
                // going on without it would shorten the animation behind a
                // success. Images that the query counted beyond the walk's
                // end are not dropped either.
                if (frame != nullptr) failed = true;
                if (outcome.completed != 0 &&
                    static_cast<uint32_t>(imageIndex) < outcome.imageCount) {
                    failed = true;
                }
                if (QxNotedFailure() == QX_REASON_TOO_LARGE) failed = true;  // refused, not ended
                if (!failed) QxClearFailure();  // the end of the old images, not a failure
                break;
            }
            ++imageIndex;
            if (!frameDone) {
                failed = true;
                break;
            }
        }
    } catch (...) {
        // No worker may outlive the call, whatever ended it.
        GifStopCheckAhead(ahead);
        GifReleaseBlock(&aheadHandle);
        throw;
    }
    GifStopCheckAhead(ahead);
    GifReleaseBlock(&aheadHandle);
    return failed ? -1 : imageIndex;
}

// Whether the existing images that the walk finds and the new DIB stay
// within the call's pixel budget; notes the refusal when not. The images are
// counted on a copy of the walk, which moves only its own cursor and counts;
// of the bytes it shares with the walk it writes only the local colour
// table, which the walk reads again at every image that has one.
bool WithinPixelBudget(const GifFrameWalk& walk, bool walking, HGLOBAL dib) {
    const uint64_t limit = QXGetPixelLimit();
    if (limit == 0) return true;
    const uint64_t budget = limit <= UINT64_MAX / kGifAppendPixelBudgetFactor
                                ? limit * kGifAppendPixelBudgetFactor
                                : UINT64_MAX;
    uint64_t pixels = 0;
    const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
    if (header != nullptr) {
        const int64_t width = header->biWidth < 0 ? 0 : header->biWidth;
        const int64_t height = header->biHeight < 0 ? -int64_t{header->biHeight} : header->biHeight;
        pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
        GlobalUnlock(dib);
    }
    if (walking) {
        GifFrameWalk probe = walk;
        GifFrameFacts facts;
        while (pixels <= budget && GifNextFrame(&probe, &facts)) {
            pixels += uint64_t{facts.width} * facts.height;
            if (!GifSkipFrame(&probe, &facts)) break;
        }
    }
    if (pixels <= budget) return true;
    QxNoteFailure(QX_REASON_TOO_LARGE);
    return false;
}

// 1 when the append was made, 0 when it failed, -1 when fileName named no
// file at the start (createOnly) but does now.
int AssembleLocked(const char* fileName, bool fileMode, bool createOnly, HGLOBAL dib,
                   HGLOBAL* memoryBlock, const GifSaveSettings& save) {
    const char* sourceName = fileMode ? fileName : "";
    const HGLOBAL source = fileMode ? 0 : *memoryBlock;
    HGLOBAL outputBlock = 0;
    GifFileInfo infoRecord;
    std::memset(&infoRecord, 0, sizeof infoRecord);
    GifQueryOutcome outcome = {};
    const int32_t progressTotal =
        GifQueryInfoDetailed(sourceName, source, 0, &infoRecord, &outcome);
    SetErrorStatus(6);  // the query set 0 when it completed; only a whole save reports 0
    // The query only sizes the progress; why it gave up (a comment cut short,
    // say) is not why the append fails, which the walk and the loads say.
    QxClearFailure();

    char tempName[kTempNameBytes] = {};
    if (fileMode) {
        if (!GifCreateTempFile(tempName)) return 0;
    } else {
        lstrcpyA(tempName, "");
    }

    GifFrameWalk walk;
    std::memset(&walk, 0, sizeof walk);
    bool written = false;
    try {
        const bool walking = GifOpenFrameWalk(sourceName, source, &walk) != 0;
        const int imageCount = WithinPixelBudget(walk, walking, dib)
                                   ? RewriteFrames(&walk, walking, outcome, tempName, &outputBlock,
                                                   save, progressTotal)
                                   : -1;
        GifCloseFrameWalk(&walk);
        written = imageCount >= 0;
        if (written) {
            // The first frame of an animation in the making is a GIF of one
            // image, but it carries this call's delay: the next append keeps a
            // frame's own delay, and without it the first frame would show for
            // the next one's.
            GifFramePlacement first = {};
            first.delay = static_cast<uint16_t>(save.delay & 0xFFFF);
            written =
                (imageCount > 0 ? GifWriteFrame(tempName, dib, &outputBlock, save, kWriteLastFrame,
                                                progressTotal)
                                : GifWriteFrame(tempName, dib, &outputBlock, save,
                                                kWriteSingleImage, progressTotal, &first)) != 0;
        }
    } catch (...) {
        // A progress receiver may throw anything: the walk, the temporary
        // file (name and descriptor) and a block made so far go with it.
        GifCloseFrameWalk(&walk);
        if (fileMode) (void)GifDeliverTempFile(tempName, fileName, 0);
        if (!fileMode && outputBlock != 0) QXFreeMemory(outputBlock);
        throw;
    }

    if (fileMode && createOnly) return GifDeliverNewTempFile(tempName, fileName, written ? 1 : 0);
    if (fileMode) return GifDeliverTempFile(tempName, fileName, written ? 1 : 0);
    if (!written) {
        // A block that the frame writer opened again (a next or last frame) stays with
        // whoever gave it, that is, with us; a block it created and closed
        // without handing it out the common library has released already.
        if (outputBlock != 0) QXFreeMemory(outputBlock);
        return 0;
    }
    if (*memoryBlock != 0) QXFreeMemory(*memoryBlock);
    *memoryBlock = outputBlock;
    return 1;
}

}  // namespace

std::atomic<uint32_t> gGifFramesCopied{0};

int GifAssembleAnimation(const char* fileName, HGLOBAL dib, HGLOBAL* memoryBlock,
                         const GifSaveSettings& save) {
    const bool fileMode = lstrlenA(fileName) > 0;
    // In memory mode the existing GIF and the result both live behind the
    // caller's handle; without one there is nothing to read or to deliver to.
    // There the caller owns the block and orders its own calls.
    if (!fileMode && memoryBlock == nullptr) return 0;
    // Each round begins where another save created the file that the last
    // round found missing; the bound only keeps a name that comes and goes
    // without end from holding us.
    for (int round = 0; round < kMostCreateRounds; ++round) {
        int32_t lock = 0;
        int found = 1;
        if (fileMode) {
            found = GifLockDestination(fileName, save.progressParam, &lock);
            if (found == 0) return 0;
        }
        int result = 0;
        try {
            result = AssembleLocked(fileName, fileMode, found == kGifDestinationAbsent, dib,
                                    memoryBlock, save);
        } catch (...) {
            GifUnlockDestination(lock);  // a lock left held would stop every later save
            throw;
        }
        GifUnlockDestination(lock);
        if (result >= 0) return result;
        QxClearFailure();  // what the query noted of a missing file no longer holds
    }
    QxNoteFailure(QX_REASON_CANNOT_WRITE);
    return 0;
}
