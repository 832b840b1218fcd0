// Temporary files, file copy and delete. GetTempFileNameA creates its file
// with O_EXCL | O_NOFOLLOW, so it never reuses a name or follows a link that
// someone planted; CopyFileA writes a sibling of the destination and renames
// it into place, so the destination never holds a mix of old and new bytes.
#include <fcntl.h>
#include <qx/platform.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/injection.h"

namespace {

constexpr size_t kMaxPath = 260;  // MAX_PATH of the original, with the zero

std::atomic<uint32_t> tempCounter{0};

bool WriteAll(int fd, const char* data, size_t count) {
    while (count > 0) {
        ssize_t written = ::write(fd, data, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// Copies every byte of input to output; false on any read or write error.
bool CopyStreamThrough(int input, int output, char* buffer, size_t bufferBytes) {
    for (;;) {
        ssize_t got = ::read(input, buffer, bufferBytes);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        if (!WriteAll(output, buffer, static_cast<size_t>(got))) return false;
    }
}

bool CopyStream(int input, int output) {
    // On the heap: callers may run on threads with 64 KiB stacks.
    constexpr size_t kCopyBytes = 1 << 16;
    char* buffer = static_cast<char*>(std::malloc(kCopyBytes));
    if (buffer == nullptr) return false;
    bool copied = CopyStreamThrough(input, output, buffer, kCopyBytes);
    std::free(buffer);
    return copied;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::atomic<uint32_t> stageCounter{0};

// Creates the staging file of a copy, exclusively, in the destination's
// directory. open() applies the umask to mode itself, so the process-wide
// umask is never changed while other threads may be creating files.
int CreateStage(const std::string& directory, mode_t mode, std::string* stage) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "/.qxcopy-%X-%X", static_cast<unsigned>(::getpid()),
                      stageCounter.fetch_add(1));
        *stage = directory + suffix;
        int fd = ::open(stage->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

extern "C" {

QX_EXPORT uint32_t QXAPI GetTempPathA(uint32_t bufferLength, char* buffer) {
    const char* fromEnvironment = std::getenv("TMPDIR");
    std::string path =
        fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : "/tmp";
    if (path.back() != '/') path.push_back('/');
    if (path.size() + 1 > bufferLength || buffer == nullptr) {
        return static_cast<uint32_t>(path.size() + 1);
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<uint32_t>(path.size());
}

QX_EXPORT uint32_t QXAPI GetTempFileNameA(const char* path, const char* prefix, uint32_t unique,
                                          char* tempFileName) {
    if (QxPlatformShouldFail(QX_FAIL_TEMPFILE)) return 0;
    if (path == nullptr || tempFileName == nullptr) return 0;
    std::string directory = *path != '\0' ? std::string(path) : std::string(".");
    if (directory.back() != '/') directory.push_back('/');
    std::string start = prefix == nullptr ? "" : std::string(prefix).substr(0, 3);

    auto formName = [&](uint32_t number) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", number & 0xFFFFu);
        return directory + start + hex + ".tmp";
    };
    if (unique != 0) {
        std::string name = formName(unique);
        if (name.size() + 1 > kMaxPath) return 0;
        std::memcpy(tempFileName, name.c_str(), name.size() + 1);
        return unique & 0xFFFFu;
    }
    // Numbers start from the process id and a counter, so concurrent callers
    // rarely meet; O_EXCL settles the meetings that happen.
    uint32_t seed = static_cast<uint32_t>(::getpid()) * 2654435761u;
    for (int attempt = 0; attempt < 0x10000; ++attempt) {
        uint32_t number = (seed + tempCounter.fetch_add(1)) & 0xFFFFu;
        if (number == 0) continue;
        std::string name = formName(number);
        if (name.size() + 1 > kMaxPath) return 0;
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            std::memcpy(tempFileName, name.c_str(), name.size() + 1);
            return number;
        }
        if (errno != EEXIST) return 0;
    }
    return 0;
}

QX_EXPORT int QXAPI CopyFileA(const char* existingName, const char* newName, int failIfExists) {
    if (QxPlatformShouldFail(QX_FAIL_COPY)) return 0;
    if (existingName == nullptr || newName == nullptr || *existingName == '\0' ||
        *newName == '\0') {
        return 0;
    }
    struct stat destination;
    bool destinationExists = ::stat(newName, &destination) == 0;
    if (failIfExists && destinationExists) return 0;
    if (destinationExists && S_ISDIR(destination.st_mode)) return 0;

    int input = ::open(existingName, O_RDONLY | O_CLOEXEC);
    if (input < 0) return 0;
    if (destinationExists && !S_ISREG(destination.st_mode)) {
        // A device or a pipe cannot be replaced by renaming (that would swap
        // the node itself); it takes the bytes in place.
        int device = ::open(newName, O_WRONLY | O_TRUNC | O_CLOEXEC);
        bool sent = device >= 0 && CopyStream(input, device);
        if (device >= 0) sent = ::close(device) == 0 && sent;
        ::close(input);
        return sent ? 1 : 0;
    }
    // Through a link, replace the file it names and keep the link.
    std::string target = newName;
    if (destinationExists) {
        char* resolved = ::realpath(newName, nullptr);
        if (resolved != nullptr) {
            target = resolved;
            std::free(resolved);
        }
    }
    // Keep the permissions of the file being replaced; a new file gets the
    // usual default that the process's umask trims.
    std::string stage;
    int output = CreateStage(DirectoryOf(target), destinationExists ? 0600 : 0666, &stage);
    if (output < 0) {
        ::close(input);
        return 0;
    }
    bool copied = CopyStream(input, output);
    ::close(input);
    if (destinationExists) copied = copied && ::fchmod(output, destination.st_mode & 07777) == 0;
    copied = copied && ::fsync(output) == 0;
    copied = ::close(output) == 0 && copied;
    if (copied && failIfExists) {
        // link() refuses an existing name, which closes the gap between the
        // check above and the replacement.
        copied = ::link(stage.c_str(), newName) == 0;
        ::unlink(stage.c_str());
        return copied ? 1 : 0;
    }
    if (!copied || ::rename(stage.c_str(), target.c_str()) != 0) {
        ::unlink(stage.c_str());
        return 0;
    }
    return 1;
}

QX_EXPORT int QXAPI DeleteFileA(const char* fileName) {
    if (fileName == nullptr || *fileName == '\0') return 0;
    return ::unlink(fileName) == 0 ? 1 : 0;
}

}  // extern "C"
