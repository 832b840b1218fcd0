// Temporary outputs for saves to a file: the new GIF is built in a file of its
// own in the temporary directory and moved over the destination only when it
// is whole, so that a failure or a cancel at any step leaves the destination
// as it was. The temporary folder may be one that others can write, so the
// file is never opened again by its name: the platform creates it
// exclusively and hands back a descriptor, which this file keeps beside the
// name for the length of the save; every frame is written through that
// descriptor, and the delivery moves the file that the descriptor holds,
// not whatever the name leads to by then. The descriptor also holds the
// file's lock, which tells the sweep at the start of every save that the
// file is in use; files of this user whose lock can be taken were left by
// killed calls and are removed. A process forked during a save has the
// descriptor too, but the file is its parent's: there it is neither written
// nor moved nor removed. Relies on the platform's QxCreateTempFile,
// QxMoveTempFile (one step that replaces the destination, on the disk before
// it takes the name, and, told not to replace, a create that fails where
// another has created the name first) and QxRemoveStaleTempFiles, and on the
// common library's data files on a descriptor.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "write/gif_write.h"

namespace {

constexpr uint32_t kDeliveryFlags = MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;

// A temporary file of a save in progress, by the name the writers pass on.
struct TempEntry {
    char name[kTempNameBytes];
    int32_t descriptor;
    pid_t owner;  // the process that created it
};

std::mutex tempFilesMutex;
std::vector<TempEntry> tempFiles;

// The entry of name, or null; call with tempFilesMutex held.
TempEntry* FindTemp(const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    for (TempEntry& entry : tempFiles) {
        if (std::strcmp(entry.name, name) == 0) return &entry;
    }
    return nullptr;
}

// What a delivery takes over from the entry of tempName, which it ends.
struct TempHeld {
    bool registered;  // tempName is a temporary file of a save
    bool ours;        // made by this process, not a parent it was forked from
    int32_t descriptor;
};

TempHeld TakeTemp(const char* tempName) {
    std::lock_guard<std::mutex> guard(tempFilesMutex);
    TempEntry* entry = FindTemp(tempName);
    if (entry == nullptr) return {false, false, -1};
    const TempHeld held = {true, entry->owner == ::getpid(), entry->descriptor};
    *entry = tempFiles.back();
    tempFiles.pop_back();
    return held;
}

// The end of a delivery: the name goes before the lock, so that the sweep
// of another save never finds the name without its lock; a file of the
// parent process stays for the parent.
void EndTemp(const char* tempName, const TempHeld& held) {
    if (!held.registered || held.ours) DataFileDelete(tempName);
    if (held.registered) QxCloseTempFile(held.descriptor);
}

// The move over fileName: through the descriptor for a temporary file of
// ours, by name for any other file; a parent's file is not ours to move.
int MoveTemp(const char* tempName, const char* fileName, uint32_t flags, const TempHeld& held) {
    if (!held.registered) return MoveFileExA(tempName, fileName, flags);
    if (!held.ours) {
        errno = EBADF;
        return 0;
    }
    return QxMoveTempFile(held.descriptor, tempName, fileName, flags);
}

}  // namespace

int GifCreateTempFile(char* tempName) {
    char tempDir[kTempNameBytes] = {};
    const uint32_t dirLength = GetTempPathA(kTempNameBytes - 1, tempDir);
    // Without a directory or a file of its own there is nowhere to build the
    // new GIF; the save fails before anything is written.
    if (dirLength == 0 || dirLength >= kTempNameBytes - 1) QxNoteFailure(QX_REASON_NO_TEMP_FILE);
    if (dirLength == 0 || dirLength >= kTempNameBytes - 1) return 0;
    QxRemoveStaleTempFiles(tempDir, "QX");
    int32_t descriptor = -1;
    if (QxCreateTempFile(tempDir, "QX", tempName, &descriptor) == 0) {
        QxNoteSystemFailure(QX_REASON_NO_TEMP_FILE, errno);  // errno of the create that failed
        return 0;
    }
    try {
        TempEntry entry = {};
        lstrcpyA(entry.name, tempName);
        entry.descriptor = descriptor;
        entry.owner = ::getpid();
        std::lock_guard<std::mutex> guard(tempFilesMutex);
        tempFiles.push_back(entry);
    } catch (...) {
        QxNoteFailure(QX_REASON_NO_MEMORY);
        DataFileDelete(tempName);
        QxCloseTempFile(descriptor);
        return 0;
    }
    return 1;
}

int GifIsTempFile(const char* fileName) {
    std::lock_guard<std::mutex> guard(tempFilesMutex);
    return FindTemp(fileName) != nullptr ? 1 : 0;
}

HDATAFILE GifOpenTempFile(const char* tempName, int truncate) {
    int32_t descriptor = -1;
    {
        std::lock_guard<std::mutex> guard(tempFilesMutex);
        const TempEntry* entry = FindTemp(tempName);
        if (entry != nullptr && entry->owner == ::getpid()) descriptor = entry->descriptor;
    }
    // A file that a forked child inherited is its parent's to write.
    if (descriptor < 0) QxNoteSystemFailure(QX_REASON_NO_TEMP_FILE, EBADF);
    if (descriptor < 0) return 0;
    return DataFileOpenDescriptorEx(descriptor, truncate, QX_REASON_NO_TEMP_FILE);
}

int GifDeliverTempFile(const char* tempName, const char* fileName, int written) {
    const TempHeld held = TakeTemp(tempName);
    const int copied = written != 0 ? MoveTemp(tempName, fileName,
                                               kDeliveryFlags | MOVEFILE_REPLACE_EXISTING, held)
                                    : 0;
    if (written != 0 && copied == 0) QxNoteSystemFailure(QX_REASON_CANNOT_WRITE, errno);
    EndTemp(tempName, held);
    return copied != 0 ? 1 : 0;
}

int GifDeliverNewTempFile(const char* tempName, const char* fileName, int written) {
    const TempHeld held = TakeTemp(tempName);
    int delivered = 0;
    if (written != 0) {
        // The move links the new file into place and refuses a name that
        // exists; a name that exists once it failed is one another save made
        // after this one found none, whatever the move's own error said.
        delivered = MoveTemp(tempName, fileName, kDeliveryFlags, held) != 0 ? 1 : 0;
        const int copyError = errno;
        struct stat found;
        // A parent's file was not ours to move, whoever made fileName.
        const bool movable = !held.registered || held.ours;
        if (delivered == 0 && movable && ::lstat(fileName, &found) == 0) {
            delivered = -1;
        } else if (delivered == 0) {
            QxNoteSystemFailure(QX_REASON_CANNOT_WRITE, copyError);
        }
    }
    EndTemp(tempName, held);
    return delivered;
}
