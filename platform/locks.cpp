// The save lock: an exclusive flock() on the file that a save replaces, so
// that two saves to one destination, in two processes or two threads, follow
// each other instead of each writing over what the other read. The
// destination is replaced by a rename, which leaves a waiter holding the old,
// unlinked file; so after each lock is taken the name is looked up again and
// the lock retaken when it names another file. While no file has the name,
// the directory that will receive it is locked instead.
#include <fcntl.h>
#include <qx/platform.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One attempt on the node that path names now: 1 locked (fd in *held), 0 held
// by another, -1 not possible.
int LockNode(const std::string& path, int* held) {
    // O_NONBLOCK: a pipe must not block the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    int taken;
    do {
        taken = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (taken != 0 && errno == EINTR);
    if (taken != 0) {
        const int result = errno == EWOULDBLOCK ? 0 : -1;
        ::close(fd);
        return result;
    }
    *held = fd;
    return 1;
}

}  // namespace

extern "C" {

QX_EXPORT int32_t QXAPI QxTryLockFileExclusive(const char* fileName, int32_t* lock) {
    if (lock == nullptr) return -1;
    *lock = 0;
    if (fileName == nullptr || *fileName == '\0') return -1;
    // A rename between the lookup and the lock sends the attempt round again;
    // the bound only keeps a name that changes without end from holding us.
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct stat named;
        const bool exists = ::stat(fileName, &named) == 0;
        if (exists && !S_ISREG(named.st_mode)) return -1;  // written in place, never renamed
        std::string target;
        if (exists) {
            char* resolved = ::realpath(fileName, nullptr);
            if (resolved == nullptr) return -1;
            target = resolved;
            std::free(resolved);
        } else {
            target = DirectoryOf(fileName);
        }
        int fd = -1;
        const int result = LockNode(target, &fd);
        if (result <= 0) return result;
        struct stat locked;
        struct stat now;
        const bool stillThere = ::fstat(fd, &locked) == 0;
        const bool namedNow = ::stat(fileName, &now) == 0;
        // A file lock holds while the name still leads to it; a directory lock
        // while the name still leads nowhere.
        if (stillThere && (exists ? namedNow && SameFile(locked, now) : !namedNow)) {
            *lock = fd + 1;
            return 1;
        }
        ::close(fd);
    }
    return 0;
}

QX_EXPORT void QXAPI QxUnlockFile(int32_t lock) {
    if (lock <= 0) return;
    // Closing the only descriptor of the open file releases its flock.
    ::close(lock - 1);
}

}  // extern "C"
