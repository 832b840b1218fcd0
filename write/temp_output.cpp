// Temporary outputs for saves to a file: the new GIF is built in a file of its
// own in the temporary directory and moved over the destination only when it
// is whole, so that a failure or a cancel at any step leaves the destination
// as it was. Relies on the platform's MoveFileExA replacing its destination in
// one step (a rename where the temporary directory shares its file system, a
// copy elsewhere), on the disk before it takes the name, and, told not to
// replace, creating the name in one step that fails where another has created
// it first.
#include <sys/stat.h>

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

namespace {

constexpr uint32_t kDeliveryFlags = MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;

}  // namespace

int GifDeliverTempFile(const char* tempName, const char* fileName, int written) {
    const int copied =
        written != 0 ? MoveFileExA(tempName, fileName, kDeliveryFlags | MOVEFILE_REPLACE_EXISTING)
                     : 0;
    if (written != 0 && copied == 0) QxNoteSystemFailure(QX_REASON_CANNOT_WRITE, errno);
    DataFileDelete(tempName);
    return copied != 0 ? 1 : 0;
}

int GifDeliverNewTempFile(const char* tempName, const char* fileName, int written) {
    int delivered = 0;
    if (written != 0) {
        // The move links the new file into place and refuses a name that
        // exists; a name that exists once it failed is one another save made
        // after this one found none, whatever the move's own error said.
        delivered = MoveFileExA(tempName, fileName, kDeliveryFlags) != 0 ? 1 : 0;
        const int copyError = errno;
        struct stat found;
        if (delivered == 0 && ::lstat(fileName, &found) == 0) {
            delivered = -1;
        } else if (delivered == 0) {
            QxNoteSystemFailure(QX_REASON_CANNOT_WRITE, copyError);
        }
    }
    DataFileDelete(tempName);
    return delivered;
}
