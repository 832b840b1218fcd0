// Temporary outputs for saves to a file: the new GIF is built in a file of its
// own in the temporary directory and copied over the destination only when it
// is whole, so that a failure or a cancel at any step leaves the destination
// as it was. Relies on the platform's CopyFileA replacing its destination in
// one step.
#include <cerrno>

#include "write/gif_write.h"

int GifCreateTempFile(char* tempName) {
    char tempDir[kTempNameBytes] = {};
    const uint32_t dirLength = GetTempPathA(kTempNameBytes - 1, tempDir);
    // Without a directory or a file of its own there is nowhere to build the
    // new GIF; the save fails before anything is written.
    if (dirLength == 0 || dirLength >= kTempNameBytes - 1) QxNoteFailure(QX_REASON_NO_TEMP_FILE);
    if (dirLength == 0 || dirLength >= kTempNameBytes - 1) return 0;
    if (GetTempFileNameA(tempDir, "QX", 0, tempName) != 0) return 1;
    QxNoteSystemFailure(QX_REASON_NO_TEMP_FILE, errno);  // errno of the create that failed
    return 0;
}

int GifDeliverTempFile(const char* tempName, const char* fileName, int written) {
    const int copied = written != 0 ? CopyFileA(tempName, fileName, 0) : 0;
    if (written != 0 && copied == 0) QxNoteSystemFailure(QX_REASON_CANNOT_WRITE, errno);
    DataFileDelete(tempName);
    return copied != 0 ? 1 : 0;
}
