// The save lock: an exclusive flock() on the destination file itself, which
// saves to it take, so that two saves to one file, in two processes or two
// threads, follow each other instead of each writing over what the other
// read. Nothing is created for the lock, so a process killed while it holds
// or waits for one leaves nothing behind; the kernel lets go with the
// descriptor. A save replaces the file by a rename, and a lock on a file that
// a rename has since replaced protects nothing: a waiter that gets the lock
// on the old file sees that the name now leads elsewhere and takes it again.
// A name that leads to no file has nothing to lock; the caller then creates
// the file only where no other save did so meanwhile.
#include <fcntl.h>
#include <pthread.h>
#include <qx/platform.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

namespace {

// The descriptors of the locks held, so that an unlock closes only one of them.
std::mutex heldMutex;
std::unordered_set<int> heldLocks;

// A child forked while a lock is held shares the locked open file with its
// parent, and would keep the lock after the parent let go of it: every
// later save to that file would wait for the child. So a child closes its
// copies at once; a call that it goes on with holds no lock, and unlocks
// nothing of the parent's. The table is taken across the fork so that the
// child finds it whole.
const int forkHandlersRegistered =
    ::pthread_atfork([] { heldMutex.lock(); }, [] { heldMutex.unlock(); },
                     [] {
                         for (const int fd : heldLocks) ::close(fd);
                         heldLocks.clear();
                         heldMutex.unlock();
                     });

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A descriptor of the file fileName names, opened without waiting for a pipe
// swapped in since the check and without changing a byte; write access will
// do where reading is refused. -1 with errno from the open otherwise.
int OpenForLock(const char* fileName) {
    const int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(fileName, O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = ::open(fileName, O_WRONLY | flags);
    return fd;
}

}  // namespace

extern "C" {

QX_EXPORT int32_t QXAPI QxTryLockFileExclusive(const char* fileName, int32_t* lock) {
    if (lock == nullptr) return -1;
    *lock = 0;
    if (fileName == nullptr || *fileName == '\0') return -1;
    // A rename or a removal between the look and the lock sends the attempt
    // round again; the bound only keeps a name that changes without end from
    // holding us.
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct stat named;
        if (::stat(fileName, &named) != 0) {
            if (errno != ENOENT) return -1;
            // A link that leads nowhere is a name all the same: it is
            // replaced, never created, so it takes no part in the create race.
            struct stat link;
            return ::lstat(fileName, &link) != 0 && errno == ENOENT ? -2 : -1;
        }
        // A device or a pipe is written in place, never renamed: nothing to order.
        if (!S_ISREG(named.st_mode)) return -1;
        const int fd = OpenForLock(fileName);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // removed since the look
            return -1;
        }
        int taken;
        do {
            taken = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (taken != 0 && errno == EINTR);
        if (taken != 0) {
            const int result = errno == EWOULDBLOCK ? 0 : -1;
            ::close(fd);
            return result;
        }
        struct stat locked;
        struct stat now;
        if (::fstat(fd, &locked) == 0 && S_ISREG(locked.st_mode) && ::stat(fileName, &now) == 0 &&
            SameFile(locked, now)) {
            try {
                std::lock_guard<std::mutex> guard(heldMutex);
                heldLocks.insert(fd);
            } catch (...) {
                ::close(fd);
                return -1;
            }
            *lock = fd + 1;
            return 1;
        }
        ::close(fd);  // the holder before us renamed a new file into place
    }
    return 0;
}

QX_EXPORT void QXAPI QxUnlockFile(int32_t lock) {
    if (lock <= 0) return;
    const int fd = lock - 1;
    {
        std::lock_guard<std::mutex> guard(heldMutex);
        if (heldLocks.erase(fd) == 0) return;  // not a lock of ours
    }
    // Closing the only descriptor of this open releases the lock.
    ::close(fd);
}

}  // extern "C"
