// Temporary files, file copy and delete. GetTempFileNameA draws its names at
// random from 2^64 and creates the file with O_EXCL | O_NOFOLLOW, so it never
// reuses a name, follows a link that someone planted, or runs out of names
// that someone else took. QxCreateTempFile keeps the file open and locked,
// for writers that never reopen it by name, QxMoveTempFile moves what that
// descriptor holds whatever the name leads to by then, and
// QxRemoveStaleTempFiles removes the files whose lock nobody holds any more. CopyFileA writes the
// new bytes into an unnamed file beside the destination (O_TMPFILE) and names it only when it is
// whole, so the destination never holds a mix of old and new bytes, and a process killed during the
// copy leaves nothing behind; where the file system has no unnamed files it stages into a hidden
// sibling instead. MoveFileExA renames a file into place where that gives it what the copy would
// (the folder, the permissions, the group), so a save's temporary file on the destination's file
// system is not written a second time; elsewhere it makes the copy. Relies on /proc for naming an
// unnamed file without privileges and for reading the umask without changing it.
#include <dirent.h>
#include <fcntl.h>
#include <qx/platform.h>
#include <sys/file.h>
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

// Gives the file the owner and group of the file it replaces where this
// process may (root may set both, another user a group of its own), and
// quietly keeps its own where it may not, as a copy by that user would.
// The mode is set after it, since a change of owner can clear set-id bits.
void KeepOwner(int fd, const struct stat& replaced) {
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) == 0) return;
    if (errno == EPERM) ::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
}

// Copies the input into the stage, gives it the owner and mode of the file
// it replaces (replaced null: a new file, which keeps its own) and puts it
// on the disk before it can take the destination's place.
bool FillStage(int input, int output, const struct stat* replaced, mode_t mode) {
    bool filled = CopyStream(input, output);
    if (replaced != nullptr && filled) KeepOwner(output, *replaced);
    if (replaced != nullptr) filled = filled && ::fchmod(output, mode) == 0;
    return filled && ::fsync(output) == 0;
}

enum class Placed { kDone, kFailed, kNoUnnamedFiles };

// The copy through an unnamed file. kNoUnnamedFiles when this file system
// (or this process) cannot make or name one; the caller then stages under a
// name, nothing has been written anywhere yet, and *readInput says whether
// the input must be read again from its start.
Placed CopyThroughUnnamed(int input, const std::string& directory, const std::string& target,
                          const char* newName, const struct stat* replaced, mode_t mode,
                          int failIfExists, bool* readInput) {
    *readInput = false;
    int output = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                        replaced != nullptr ? 0600 : mode);
    if (output < 0) {
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOTSUP
                   ? Placed::kNoUnnamedFiles
                   : Placed::kFailed;
    }
    *readInput = true;
    if (!FillStage(input, output, replaced, mode)) {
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
    Placed placed = CopyThroughUnnamed(input, directory, target, newName, destination, mode,
                                       failIfExists, &readInput);
    if (placed == Placed::kNoUnnamedFiles && readInput && ::lseek(input, 0, SEEK_SET) != 0) {
        placed = Placed::kFailed;
    }
    if (placed != Placed::kNoUnnamedFiles) return placed == Placed::kDone;
    std::string stage;
    int output = CreateNamedStage(directory, destinationExists ? 0600 : 0666, &stage);
    if (output < 0) return false;
    bool copied = FillStage(input, output, destination, mode);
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

// The folder of a temporary file with its slash, and the first three
// characters of its prefix.
std::string TempFolder(const char* path) {
    std::string directory = *path != '\0' ? std::string(path) : std::string(".");
    if (directory.back() != '/') directory.push_back('/');
    return directory;
}

std::string TempPrefix(const char* prefix) {
    return prefix == nullptr ? "" : std::string(prefix).substr(0, 3);
}

constexpr size_t kTempDigits = 16;

// Whether name is prefix + 16 hex digits + ".tmp", as the temporary files
// are named.
bool IsTempName(const char* name, const std::string& prefix) {
    const size_t length = std::strlen(name);
    if (length != prefix.size() + kTempDigits + 4) return false;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
    for (size_t i = prefix.size(); i < prefix.size() + kTempDigits; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return std::strcmp(name + prefix.size() + kTempDigits, ".tmp") == 0;
}

struct TempFile {
    uint32_t number;  // 0: none made
    int fd;           // -1 unless kept
};

// An exclusive flock() on a new file. A file that cannot be locked (a file
// system without flock) is still a good temporary file; only the sweep
// cannot tell whether it is in use, and leaves it.
void LockTempFile(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
    }
}

// Creates the temporary file directory + prefix + 16 random hex digits +
// ".tmp" and writes its name to tempFileName. Sixteen random hex digits: a
// name nobody can guess in advance, from a space nobody can fill; the
// number is the last eight, never 0. keep: the read-write descriptor is
// returned, locked, and the file has taken its name only once locked (an
// unnamed file linked in), so that the sweep never sees it unlocked;
// where the folder has no unnamed files it is created under its name and
// locked at once.
TempFile CreateTempFile(const std::string& directory, const std::string& start, bool keep,
                        char* tempFileName) {
    int unnamed = -1;
    if (keep) {
        unnamed = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (unnamed >= 0) LockTempFile(unnamed);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t bits = RandomBits();
        auto number = static_cast<uint32_t>(bits);
        if (number == 0) continue;
        char hex[24];
        std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(bits));
        std::string name = directory + start + hex + ".tmp";
        if (name.size() + 1 > kMaxPath) break;
        int fd = -1;
        if (unnamed >= 0 && LinkUnnamed(unnamed, name)) {
            fd = unnamed;
            unnamed = -1;
        } else if (unnamed >= 0 && errno != EEXIST) {
            // No way to name it here: a named file instead.
            ::close(unnamed);
            unnamed = -1;
        }
        if (fd < 0 && unnamed < 0) {
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0 && keep) LockTempFile(fd);
        }
        if (fd >= 0) {
            std::memcpy(tempFileName, name.c_str(), name.size() + 1);
            if (!keep) {
                ::close(fd);
                fd = -1;
            }
            return {number, fd};
        }
        if (errno != EEXIST) break;
    }
    const int createError = errno;
    if (unnamed >= 0) ::close(unnamed);
    errno = createError;
    return {0, -1};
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

// Whether someone other than this user (and root) can rename or remove the
// entries of the folder: it is theirs, or they may write it and it is not
// sticky.
bool OthersCanChange(const std::string& folder) {
    struct stat found;
    if (::stat(folder.c_str(), &found) != 0) return true;
    if (found.st_uid != ::geteuid() && found.st_uid != 0) return true;
    return (found.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (found.st_mode & S_ISVTX) == 0;
}

enum class Held { kPlaced, kNotOurs, kFailed };

// PlaceUnder for a file held open whose name, in a folder that others may
// change, could have been swapped for a link since anyone looked:
// the name is first moved to a hidden one beside the target, where only
// those who may write the destination's folder can reach it, and goes on
// only once that turns out to be the file held. Anything else that came
// with the name is removed there (a link goes, never what it leads to).
// kNotOurs when the name was not the file, or the step to a hidden name
// failed, with the destination untouched.
Held PlaceHeldUnder(const struct stat& source, const char* existingName, const char* newName,
                    const std::string& target, bool replace) {
    const std::string directory = DirectoryOf(target);
    std::string hidden;
    bool moved = false;
    for (int attempt = 0; attempt < 100 && !moved; ++attempt) {
        hidden = HiddenSibling(directory);
        // Never over a name that exists: the random names of a folder that
        // someone else may write could be theirs.
        struct stat taken;
        if (::lstat(hidden.c_str(), &taken) == 0) continue;
        if (::rename(existingName, hidden.c_str()) != 0) return Held::kNotOurs;
        moved = true;
    }
    if (!moved) return Held::kNotOurs;
    struct stat arrived;
    if (::lstat(hidden.c_str(), &arrived) != 0 || !S_ISREG(arrived.st_mode) ||
        arrived.st_ino != source.st_ino || arrived.st_dev != source.st_dev) {
        ::unlink(hidden.c_str());
        return Held::kNotOurs;
    }
    if (PlaceUnder(hidden, newName, target, replace)) return Held::kPlaced;
    const int placeError = errno;
    ::unlink(hidden.c_str());
    errno = placeError;
    return !replace && placeError == EEXIST ? Held::kFailed : Held::kNotOurs;
}

// The move by renaming, where it gives exactly what CopyFileA's copy would:
// the same file system, a regular file of ours with no other name, the
// permissions and group that a file created in the destination's folder
// would get, and no default ACL there. kNeedsCopy when any of that does not
// hold or a step fails while the source is still where it was and the
// destination untouched; kFailed, with errno, when the destination's name
// could not be taken after all.
Moved MoveOnOneFileSystem(int input, const char* existingName, const char* newName,
                          const struct stat* destination, bool replace, bool writeThrough,
                          bool heldOpen) {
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
    // In a folder that only this user can change the name is the file held
    // until it moves; elsewhere the move must make sure of it.
    if (heldOpen && OthersCanChange(DirectoryOf(existingName))) {
        const Held held = PlaceHeldUnder(source, existingName, newName, target, replace);
        if (held == Held::kFailed) return Moved::kFailed;
        if (held == Held::kNotOurs) return Moved::kNeedsCopy;
    } else if (!PlaceUnder(existingName, newName, target, replace)) {
        return !replace && errno == EEXIST ? Moved::kFailed : Moved::kNeedsCopy;
    }
    // A replaced file's owner and group go over once the file has its name,
    // like the wider permissions: given to another user before, the file
    // would be theirs to open while it still sits in the source's folder.
    // The mode follows, since a change of owner can clear set-id bits.
    if (destination != nullptr) KeepOwner(input, *destination);
    // The file is ours and on a file system that just took a rename, so
    // nothing is left that could refuse the change.
    if (widens || (destination != nullptr && (mode & 06000) != 0)) ::fchmod(input, mode);
    return Moved::kDone;
}

// The move of MoveFileExA from an open input at its start; heldOpen: the
// input is a file of our own whose name may have been swapped meanwhile.
int MoveOpenInput(int input, const char* existingName, const char* newName, uint32_t flags,
                  bool heldOpen) {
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
    Moved moved = Moved::kNeedsCopy;
    if (!destinationExists || S_ISREG(destination.st_mode)) {
        moved = MoveOnOneFileSystem(input, existingName, newName,
                                    destinationExists ? &destination : nullptr, replace,
                                    (flags & MOVEFILE_WRITE_THROUGH) != 0, heldOpen);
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
    return moved == Moved::kDone ? 1 : 0;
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
    const std::string directory = TempFolder(path);
    const std::string start = TempPrefix(prefix);
    if (unique != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", unique & 0xFFFFu);
        std::string name = directory + start + hex + ".tmp";
        if (name.size() + 1 > kMaxPath) return 0;
        std::memcpy(tempFileName, name.c_str(), name.size() + 1);
        return unique & 0xFFFFu;
    }
    const TempFile made = CreateTempFile(directory, start, false, tempFileName);
    if (made.fd >= 0) ::close(made.fd);
    return made.number;
}

QX_EXPORT uint32_t QXAPI QxCreateTempFile(const char* path, const char* prefix, char* tempFileName,
                                          int32_t* descriptor) {
    if (descriptor != nullptr) *descriptor = -1;
    if (QxPlatformShouldFail(QX_FAIL_TEMPFILE)) return 0;
    if (path == nullptr || tempFileName == nullptr || descriptor == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const TempFile made = CreateTempFile(TempFolder(path), TempPrefix(prefix), true, tempFileName);
    *descriptor = made.fd;
    return made.number;
}

QX_EXPORT void QXAPI QxCloseTempFile(int32_t descriptor) {
    if (descriptor >= 0) ::close(descriptor);
}

QX_EXPORT uint32_t QXAPI QxRemoveStaleTempFiles(const char* path, const char* prefix) {
    if (path == nullptr) return 0;
    const std::string start = TempPrefix(prefix);
    const int folder = ::open(TempFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return 0;
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        ::close(folder);
        return 0;
    }
    uint32_t removed = 0;
    const uid_t user = ::geteuid();
    // Removing entries while reading the folder is allowed; an entry may
    // then be seen or missed, which leaves it for the next sweep.
    while (const struct dirent* entry = ::readdir(listing)) {
        if (!IsTempName(entry->d_name, start)) continue;
        struct stat named;
        if (::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(named.st_mode) || named.st_uid != user) continue;
        // O_NOFOLLOW and the identity check: the file opened is the one looked at.
        const int fd = ::openat(folder, entry->d_name,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened;
        const bool same = ::fstat(fd, &opened) == 0 && opened.st_ino == named.st_ino &&
                          opened.st_dev == named.st_dev;
        // The lock of a running call is held for as long as its file is open.
        if (same && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Named still by the file locked: a name that changed since is
            // someone else's now and stays.
            struct stat now;
            if (::fstatat(folder, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                now.st_ino == opened.st_ino && now.st_dev == opened.st_dev &&
                ::unlinkat(folder, entry->d_name, 0) == 0) {
                ++removed;
            }
        }
        ::close(fd);
    }
    ::closedir(listing);
    return removed;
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
    if (existingName == nullptr || *existingName == '\0') {
        errno = EINVAL;
        return 0;
    }
    int input = ::open(existingName, O_RDONLY | O_CLOEXEC);
    if (input < 0) return 0;
    const int moved = MoveOpenInput(input, existingName, newName, flags, false);
    const int moveError = errno;
    ::close(input);
    errno = moveError;
    return moved;
}

QX_EXPORT int QXAPI QxMoveTempFile(int32_t descriptor, const char* existingName,
                                   const char* newName, uint32_t flags) {
    if (QxPlatformShouldFail(QX_FAIL_COPY)) return 0;
    if (descriptor < 0) {
        errno = EBADF;
        return 0;
    }
    // The lock goes first: it belongs to the open file, which a process
    // forked meanwhile shares, and the file must not take the destination's
    // name with a lock that every later save would wait for. Unlocked, the
    // name may be removed by a sweep; the bytes come from the descriptor.
    ::flock(descriptor, LOCK_UN);
    return MoveOpenInput(descriptor, existingName, newName, flags, true);
}

QX_EXPORT int QXAPI DeleteFileA(const char* fileName) {
    if (fileName == nullptr || *fileName == '\0') return 0;
    return ::unlink(fileName) == 0 ? 1 : 0;
}

}  // extern "C"
