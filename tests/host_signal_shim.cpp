// A library that host tests preload into qxgif to send it a signal at one
// exact step of writing a file, where a timed signal would land only now and
// then: inside write() or fsync() on a file in a folder, or inside the
// linkat() or rename() that gives a file a name there. Set by environment:
//   QX_SHIM_CALL    write, fsync, linkat or rename
//   QX_SHIM_DIR     the folder (a path prefix) whose files count
//   QX_SHIM_SIGNAL  the signal's number (default SIGINT)
//   QX_SHIM_AFTER   when set, the signal follows the call instead of
//                   coming just before it
//   QX_SHIM_ERRNO   when set, no signal: the call fails with this errno, as
//                   on a full disk (28)
// The signal is sent (or the call failed) once, to the process itself.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> sent{false};

bool Wanted(const char* call) {
    const char* chosen = std::getenv("QX_SHIM_CALL");
    return chosen != nullptr && std::strcmp(chosen, call) == 0 && !sent.load();
}

bool InFolder(const char* path) {
    const char* folder = std::getenv("QX_SHIM_DIR");
    return folder != nullptr && *folder != '\0' && path != nullptr &&
           std::strncmp(path, folder, std::strlen(folder)) == 0;
}

bool FdInFolder(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    return InFolder(target);
}

bool After() { return std::getenv("QX_SHIM_AFTER") != nullptr; }

void Send() {
    if (sent.exchange(true)) return;
    const char* number = std::getenv("QX_SHIM_SIGNAL");
    kill(getpid(), number != nullptr ? std::atoi(number) : SIGINT);
}

template <typename Proc>
Proc Next(const char* name) {
    return reinterpret_cast<Proc>(dlsym(RTLD_NEXT, name));
}

// Runs the real call with the signal before or after it when it counts.
template <typename Call>
auto Around(bool counts, Call call) {
    const char* failure = std::getenv("QX_SHIM_ERRNO");
    if (counts && failure != nullptr && !sent.exchange(true)) {
        errno = std::atoi(failure);
        return decltype(call())(-1);
    }
    if (counts && !After()) Send();
    auto result = call();
    if (counts && After()) Send();
    return result;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
    static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    const bool counts = Wanted("write") && FdInFolder(fd);
    return Around(counts, [&] { return real(fd, data, size); });
}

int fsync(int fd) {
    static const auto real = Next<int (*)(int)>("fsync");
    const bool counts = Wanted("fsync") && FdInFolder(fd);
    return Around(counts, [&] { return real(fd); });
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    static const auto real = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
    const bool counts = Wanted("linkat") && InFolder(to);
    return Around(counts, [&] { return real(fromFolder, from, toFolder, to, flags); });
}

int rename(const char* from, const char* to) {
    static const auto real = Next<int (*)(const char*, const char*)>("rename");
    const bool counts = Wanted("rename") && InFolder(to);
    return Around(counts, [&] { return real(from, to); });
}

}  // extern "C"
