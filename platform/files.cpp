// Temporary files, file copy and delete. GetTempFileNameA draws its names at
// random from 2^64 and creates the file with O_EXCL | O_NOFOLLOW, so it never
// reuses a name, follows a link that someone planted, or runs out of names
// that someone else took. CopyFileA writes the new bytes into an unnamed file
// beside the destination (O_TMPFILE) and names it only when it is whole, so
// the destination never holds a mix of old and new bytes, and a process
// killed during the copy leaves nothing behind; where the file system has no
// unnamed files it stages into a hidden sibling instead. MoveFileExA renames
// a file into place where that gives it what the copy would (the folder, the
// permissions, the group), so a save's temporary file on the destination's
// file system is not written a second time; elsewhere it makes the copy.
// Relies on /proc for naming an unnamed file without privileges and for
// reading the umask without changing it.
#include <fcntl.h>
#include <qx/platform.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/injection.h"

namespace {

constexpr size_t kMaxPath = 260;  // MAX_PATH of the Windows API, with the zero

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
// The buffer lives on the heap: a host may call from a thread whose whole
// stack is smaller than it.
bool CopyStream(int input, int output) {
    constexpr size_t kBufferBytes = size_t{1} << 16;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferBytes]);
    if (!buffer) return false;
    for (;;) {
        ssize_t got = ::read(input, buffer.get(), kBufferBytes);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        if (!WriteAll(output, buffer.get(), static_cast<size_t>(got))) return false;
    }
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// 64 bits that nobody can predict. The kernel's generator is the source;
// should it be missing, a mix of the clock, the process and a counter still
// differs from call to call, and O_EXCL keeps any meeting harmless.
uint64_t RandomBits() {
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
        return bits;
    }
    static std::atomic<uint64_t> counter{0};
    uint64_t mixed =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (uint64_t{static_cast<uint32_t>(::getpid())} << 32) ^
        (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
    mixed ^= mixed >> 31;
    return mixed * 0xBF58476D1CE4E5B9u;
}

std::string HiddenSibling(const std::string& directory) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "/.qxcopy-%016llX",
                  static_cast<unsigned long long>(RandomBits()));
    return directory + suffix;
}

// Creates the named staging file of a copy, exclusively, in the
// destination's directory. open() applies the umask to mode itself, so the
// process-wide umask is never changed while other threads may be creating
// files.
int CreateNamedStage(const std::string& directory, mode_t mode, std::string* stage) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        *stage = HiddenSibling(directory);
        int fd = ::open(stage->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives an unnamed file the name wanted; never replaces a file of that name.
// The path under /proc names the open file for linkat without privileges;
// AT_EMPTY_PATH is the way for a process that holds them and has no /proc.
bool LinkUnnamed(int fd, const std::string& name) {
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, procPath, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

// Copies the input into the stage, gives it the mode wanted and puts it on
// the disk before it can take the destination's place.
bool FillStage(int input, int output, bool setMode, mode_t mode) {
    bool filled = CopyStream(input, output);
    if (setMode) filled = filled && ::fchmod(output, mode) == 0;
    return filled && ::fsync(output) == 0;
}

enum class Placed { kDone, kFailed, kNoUnnamedFiles };

// The copy through an unnamed file. kNoUnnamedFiles when this file system
// (or this process) cannot make or name one; the caller then stages under a
// name, nothing has been written anywhere yet, and *readInput says whether
// the input must be read again from its start.
Placed CopyThroughUnnamed(int input, const std::string& directory, const std::string& target,
                          const char* newName, bool setMode, mode_t mode, int failIfExists,
                          bool* readInput) {
    *readInput = false;
    int output = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, setMode ? 0600 : mode);
    if (output < 0) {
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOTSUP
                   ? Placed::kNoUnnamedFiles
                   : Placed::kFailed;
    }
    *readInput = true;
    if (!FillStage(input, output, setMode, mode)) {
        ::close(output);
        return Placed::kFailed;
    }
    Placed placed = Placed::kFailed;
    if (failIfExists) {
        // link refuses an existing name, which closes the gap between the
        // caller's check and the replacement.
        if (LinkUnnamed(output, newName)) {
            placed = Placed::kDone;
        } else if (errno != EEXIST) {
            placed = Placed::kNoUnnamedFiles;
        }
    } else {
        // A link cannot replace a name, and rename needs a name to move: the
        // file is named at random beside the target only for that one step.
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string hidden = HiddenSibling(directory);
            if (LinkUnnamed(output, hidden)) {
                placed =
                    ::rename(hidden.c_str(), target.c_str()) == 0 ? Placed::kDone : Placed::kFailed;
                if (placed != Placed::kDone) ::unlink(hidden.c_str());
                break;
            }
            if (errno != EEXIST) {
                placed = Placed::kNoUnnamedFiles;
                break;
            }
        }
    }
    ::close(output);
    return placed;
}

// The copy of CopyFileA from an open input at its start, to newName as stat
// found it (null: no file there), which is not a directory, nor a file at
// all when failIfExists is set.
bool CopyOpenInput(int input, const char* newName, const struct stat* destination,
                   int failIfExists) {
    const bool destinationExists = destination != nullptr;
    if (destinationExists && !S_ISREG(destination->st_mode)) {
        // A device or a pipe cannot be replaced by renaming (that would swap
        // the node itself); it takes the bytes in place.
        int device = ::open(newName, O_WRONLY | O_TRUNC | O_CLOEXEC);
        bool sent = device >= 0 && CopyStream(input, device);
        if (device >= 0) sent = ::close(device) == 0 && sent;
        return sent;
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
    const std::string directory = DirectoryOf(target);
    const mode_t mode = destinationExists ? destination->st_mode & 07777 : 0666;
    bool readInput = false;
    Placed placed = CopyThroughUnnamed(input, directory, target, newName, destinationExists, mode,
                                       failIfExists, &readInput);
    if (placed == Placed::kNoUnnamedFiles && readInput && ::lseek(input, 0, SEEK_SET) != 0) {
        placed = Placed::kFailed;
    }
    if (placed != Placed::kNoUnnamedFiles) return placed == Placed::kDone;
    std::string stage;
    int output = CreateNamedStage(directory, destinationExists ? 0600 : 0666, &stage);
    if (output < 0) return false;
    bool copied = FillStage(input, output, destinationExists, mode);
    copied = ::close(output) == 0 && copied;
    if (copied && failIfExists) {
        copied = ::link(stage.c_str(), newName) == 0;
        const int linkError = errno;
        ::unlink(stage.c_str());
        errno = linkError;
        return copied;
    }
    if (!copied || ::rename(stage.c_str(), target.c_str()) != 0) {
        const int copyError = errno;
        ::unlink(stage.c_str());
        errno = copyError;
        return false;
    }
    return true;
}

// The process's umask, read without setting it: umask() changes it as it
// reads it, and another thread creating a file meanwhile would get the
// wrong permissions. -1 when it cannot be read.
int CurrentUmask() {
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[1024];
    ssize_t got;
    do {
        got = ::read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return -1;
    text[got] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    if (line == nullptr) return -1;
    char* end = nullptr;
    const long mask = std::strtol(line + 7, &end, 8);
    if (end == line + 7 || mask < 0 || mask > 0777) return -1;
    return static_cast<int>(mask);
}

// A default ACL on the directory would give a file created there entries
// that a file moved in from elsewhere lacks. Unknown counts as present.
bool HasDefaultAcl(const std::string& directory) {
    if (::getxattr(directory.c_str(), "system.posix_acl_default", nullptr, 0) >= 0) return true;
    return errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP;
}

enum class Moved { kDone, kFailed, kNeedsCopy };

// Gives the file at from the destination's name: in place of target, or
// only where newName names nothing yet (a link refuses an existing name, so
// no check can be overtaken by another creator).
bool PlaceUnder(const std::string& from, const char* newName, const std::string& target,
                bool replace) {
    if (replace) return ::rename(from.c_str(), target.c_str()) == 0;
    if (::link(from.c_str(), newName) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

// The move by renaming, where it gives exactly what CopyFileA's copy would:
// the same file system, a regular file of ours with no other name, the
// permissions and group that a file created in the destination's folder
// would get, and no default ACL there. kNeedsCopy when any of that does not
// hold or a step fails while the source is still where it was and the
// destination untouched; kFailed, with errno, when the destination's name
// could not be taken after all.
Moved MoveOnOneFileSystem(int input, const char* existingName, const char* newName,
                          const struct stat* destination, bool replace, bool writeThrough) {
    struct stat source;
    if (::fstat(input, &source) != 0 || !S_ISREG(source.st_mode) || source.st_nlink != 1 ||
        source.st_uid != ::geteuid()) {
        return Moved::kNeedsCopy;
    }
    struct stat named;
    if (::lstat(existingName, &named) != 0 || named.st_ino != source.st_ino ||
        named.st_dev != source.st_dev) {
        return Moved::kNeedsCopy;  // a link, or no longer the file opened
    }
    std::string target = newName;
    if (destination != nullptr) {
        char* resolved = ::realpath(newName, nullptr);
        if (resolved == nullptr) return Moved::kNeedsCopy;
        target = resolved;
        std::free(resolved);
    }
    const std::string directory = DirectoryOf(target);
    struct stat folder;
    if (::stat(directory.c_str(), &folder) != 0 || folder.st_dev != source.st_dev ||
        HasDefaultAcl(directory)) {
        return Moved::kNeedsCopy;
    }
    mode_t mode = 0;
    if (destination != nullptr) {
        mode = destination->st_mode & 07777;
    } else {
        const int mask = CurrentUmask();
        if (mask < 0) return Moved::kNeedsCopy;
        mode = 0666 & ~static_cast<mode_t>(mask);
    }
    const gid_t group = (folder.st_mode & S_ISGID) != 0 ? folder.st_gid : ::getegid();
    if (source.st_gid != group && ::fchown(input, static_cast<uid_t>(-1), group) != 0) {
        return Moved::kNeedsCopy;
    }
    // On the disk before it takes the name, so that a crash leaves the old
    // file or the whole new one.
    if (writeThrough && ::fsync(input) != 0) return Moved::kNeedsCopy;
    // A mode that lets others in is set only once the file has the
    // destination's name: set where the file is now, it could be opened
    // through the source's folder by someone whom the destination's folder
    // keeps out. A kill in between leaves the whole new file, open to fewer
    // than it should be, and no other name beside it.
    const mode_t current = source.st_mode & 07777;
    const bool widens = (mode & 077 & ~current) != 0;
    if (!widens && mode != current && ::fchmod(input, mode) != 0) return Moved::kNeedsCopy;
    if (!PlaceUnder(existingName, newName, target, replace)) {
        return !replace && errno == EEXIST ? Moved::kFailed : Moved::kNeedsCopy;
    }
    // The file is ours and on a file system that just took a rename, so
    // nothing is left that could refuse the change.
    if (widens) ::fchmod(input, mode);
    return Moved::kDone;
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

    if (unique != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", unique & 0xFFFFu);
        std::string name = directory + start + hex + ".tmp";
        if (name.size() + 1 > kMaxPath) return 0;
        std::memcpy(tempFileName, name.c_str(), name.size() + 1);
        return unique & 0xFFFFu;
    }
    // Sixteen random hex digits: a name nobody can guess in advance, from a
    // space nobody can fill. The number returned is the last eight, never 0.
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t bits = RandomBits();
        auto number = static_cast<uint32_t>(bits);
        if (number == 0) continue;
        char hex[24];
        std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(bits));
        std::string name = directory + start + hex + ".tmp";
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
    const bool copied =
        CopyOpenInput(input, newName, destinationExists ? &destination : nullptr, failIfExists);
    ::close(input);
    return copied ? 1 : 0;
}

QX_EXPORT int QXAPI MoveFileExA(const char* existingName, const char* newName, uint32_t flags) {
    if (QxPlatformShouldFail(QX_FAIL_COPY)) return 0;
    constexpr uint32_t kKnownFlags =
        MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;
    if (existingName == nullptr || newName == nullptr || *existingName == '\0' ||
        *newName == '\0' || (flags & ~kKnownFlags) != 0) {
        errno = EINVAL;
        return 0;
    }
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    struct stat destination;
    const bool destinationExists = ::stat(newName, &destination) == 0;
    if (destinationExists && !replace) {
        errno = EEXIST;
        return 0;
    }
    if (destinationExists && S_ISDIR(destination.st_mode)) {
        errno = EISDIR;
        return 0;
    }
    int input = ::open(existingName, O_RDONLY | O_CLOEXEC);
    if (input < 0) return 0;
    Moved moved = Moved::kNeedsCopy;
    if (!destinationExists || S_ISREG(destination.st_mode)) {
        moved = MoveOnOneFileSystem(input, existingName, newName,
                                    destinationExists ? &destination : nullptr, replace,
                                    (flags & MOVEFILE_WRITE_THROUGH) != 0);
    }
    if (moved == Moved::kNeedsCopy) {
        // What a rename cannot do (another file system, a device, a file that
        // would not come out as a copy would) is done as CopyFileA does it,
        // and the file then removed, as a move leaves no source behind.
        if ((flags & MOVEFILE_COPY_ALLOWED) == 0) {
            errno = EXDEV;
            moved = Moved::kFailed;
        } else if (::lseek(input, 0, SEEK_SET) != 0 ||
                   !CopyOpenInput(input, newName, destinationExists ? &destination : nullptr,
                                  replace ? 0 : 1)) {
            moved = Moved::kFailed;
        } else {
            const int copyError = errno;
            ::unlink(existingName);
            errno = copyError;
            moved = Moved::kDone;
        }
    }
    ::close(input);
    return moved == Moved::kDone ? 1 : 0;
}

QX_EXPORT int QXAPI DeleteFileA(const char* fileName) {
    if (fileName == nullptr || *fileName == '\0') return 0;
    return ::unlink(fileName) == 0 ? 1 : 0;
}

}  // extern "C"
