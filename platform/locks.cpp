// The save lock: an exclusive flock() that saves to one destination take, so
// that two saves to it, in two processes or two threads, follow each other
// instead of each writing over what the other read. The destination itself
// is replaced by a rename, so the lock lives on a companion beside it,
// ".NAME.qxlock", which only lives while a save holds or waits for it: the
// holder unlinks it before it lets go, and a waiter that then gets the lock
// on the unlinked file sees that the name leads elsewhere (or nowhere) and
// takes it again. Through a link the companion sits beside the file the link
// leads to, where the rename happens.
#include <fcntl.h>
#include <qx/platform.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// The companion's name of each lock held, for the unlink at the end.
std::mutex heldMutex;
std::unordered_map<int, std::string> heldNames;

std::string CompanionOf(const char* fileName) {
    std::string target = fileName;
    char* resolved = ::realpath(fileName, nullptr);
    if (resolved != nullptr) {
        target = resolved;
        std::free(resolved);
    }
    const size_t slash = target.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return directory + "." + name + ".qxlock";
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

extern "C" {

QX_EXPORT int32_t QXAPI QxTryLockFileExclusive(const char* fileName, int32_t* lock) {
    if (lock == nullptr) return -1;
    *lock = 0;
    if (fileName == nullptr || *fileName == '\0') return -1;
    struct stat named;
    // A device or a pipe is written in place, never renamed: nothing to order.
    if (::stat(fileName, &named) == 0 && !S_ISREG(named.st_mode)) return -1;
    const std::string companion = CompanionOf(fileName);
    // An unlink between the open and the lock sends the attempt round again;
    // the bound only keeps a name that changes without end from holding us.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open(companion.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
        struct stat locked;
        struct stat now;
        if (::fstat(fd, &locked) == 0 && ::stat(companion.c_str(), &now) == 0 &&
            SameFile(locked, now)) {
            try {
                std::lock_guard<std::mutex> guard(heldMutex);
                heldNames[fd] = companion;
            } catch (...) {
                ::close(fd);
                return -1;
            }
            *lock = fd + 1;
            return 1;
        }
        ::close(fd);  // the holder before us unlinked it: take the new one
    }
    return 0;
}

QX_EXPORT void QXAPI QxUnlockFile(int32_t lock) {
    if (lock <= 0) return;
    const int fd = lock - 1;
    std::string companion;
    {
        std::lock_guard<std::mutex> guard(heldMutex);
        auto held = heldNames.find(fd);
        if (held == heldNames.end()) return;  // not a lock of ours
        companion = std::move(held->second);
        heldNames.erase(held);
    }
    // Unlinked while still locked, so no one can take the old file for the
    // lock; closing the only descriptor then releases it.
    ::unlink(companion.c_str());
    ::close(fd);
}

}  // extern "C"
