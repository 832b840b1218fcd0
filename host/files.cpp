// Whole-input reads and the delivery of outputs for qxgif (see files.h).
// The temporary file of a delivery is made with O_TMPFILE in the folder of
// the file it replaces, so it has no name until it is whole; linkat through
// /proc/self/fd gives it one. A new name is taken by that link alone; an
// existing file is replaced by rename from a fresh hidden name, which only a
// kill in the instant between the two calls could leave behind (a
// cancelling signal only sets a flag, so it cannot fall between them).
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "progress_bar.h"

namespace qxgif {
namespace {

std::string Reason() { return std::strerror(errno); }

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// What the last component of path names once its symbolic links are
// followed (the links of the folders on the way do not matter to rename).
// *magic is set when a link leads into /proc, as /dev/stdout does: such a
// name stands for an open file and must be written, never replaced.
std::string FollowLinks(const std::string& path, bool* magic) {
    std::string current = path;
    *magic = current.starts_with("/proc/") || current.starts_with("/dev/fd/");
    for (int hop = 0; hop < 40; ++hop) {
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        std::vector<char> target(4096);
        const ssize_t length = readlink(current.c_str(), target.data(), target.size() - 1);
        if (length <= 0) return current;
        std::string next(target.data(), static_cast<size_t>(length));
        if (!next.starts_with('/')) next = DirectoryOf(current) + "/" + next;
        if (next.starts_with("/proc/")) *magic = true;
        current = next;
    }
    return current;
}

std::string RandomSuffix() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 10; ++i) suffix += kDigits[random() % (sizeof kDigits - 1)];
    return suffix;
}

std::mutex pendingSyncMutex;
std::set<std::string> pendingSyncFolders;

bool WriteInPlace(const std::string& path, std::span<const uint8_t> bytes, std::string* error) {
    // O_TRUNC matters only to a regular file reached through /proc, and is
    // ignored by devices and FIFOs.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = Reason();
        return false;
    }
    bool done = WriteAll(fd, bytes);
    if (!done) *error = Reason();
    if (close(fd) != 0 && done) {
        *error = Reason();
        done = false;
    }
    return done;
}

// Writes, syncs if asked, and sets the mode of a temporary file. The
// cancelling signal is looked at last, once the bytes are written and
// synced: a signal that came before can still keep the output from taking
// its name, one that comes after finds the command done.
bool FillTemporary(int fd, std::span<const uint8_t> bytes, mode_t mode, SyncMode sync,
                   bool cancellable, std::string* error) {
    if (!WriteAll(fd, bytes) || fchmod(fd, mode) != 0 ||
        (sync == SyncMode::kNow && fsync(fd) != 0)) {
        *error = Reason();
        return false;
    }
    if (cancellable && Interrupted()) {
        *error = kCancelled;
        return false;
    }
    return true;
}

bool DeliverRegular(const std::string& target, bool exists, mode_t mode,
                    std::span<const uint8_t> bytes, SyncMode sync, bool cancellable,
                    std::string* error) {
    const std::string folder = DirectoryOf(target);
    const std::string sibling = folder + "/." + BaseOf(target) + ".qxgif-" + RandomSuffix();
    int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (!FillTemporary(fd, bytes, mode, sync, cancellable, error)) {
            close(fd);
            return false;
        }
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        bool placed = false;
        if (!exists) {
            placed =
                linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
            if (!placed && errno == EEXIST) *error = kCreatedMeanwhile;
        } else if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, sibling.c_str(), AT_SYMLINK_FOLLOW) ==
                   0) {
            // The rename is what gives the output its name; a cancel in
            // the link just made still keeps it from taking that name.
            if (cancellable && Interrupted()) {
                *error = kCancelled;
            } else {
                placed = rename(sibling.c_str(), target.c_str()) == 0;
            }
            if (!placed) {
                const int saved = errno;
                unlink(sibling.c_str());
                errno = saved;
            }
        }
        if (!placed && error->empty()) *error = Reason();
        close(fd);
        return placed;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        *error = Reason();
        return false;
    }
    // No unnamed files here: a hidden named one, removed on every failure.
    fd = open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = Reason();
        return false;
    }
    bool placed = FillTemporary(fd, bytes, mode, sync, cancellable, error);
    if (close(fd) != 0 && placed) {
        *error = Reason();
        placed = false;
    }
    if (placed) {
        placed = rename(sibling.c_str(), target.c_str()) == 0;
        if (!placed) *error = Reason();
    }
    if (!placed) unlink(sibling.c_str());
    return placed;
}

}  // namespace

// The process's umask, read once before any thread makes files: reading it
// means setting it, which another thread's file would otherwise catch.
mode_t ProcessUmask() {
    static const mode_t mask = [] {
        const mode_t value = umask(0);
        umask(value);
        return value;
    }();
    return mask;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    const bool standardInput = path == "-";
    const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = Reason();
        return false;
    }
    bytes->clear();
    // The size is only a hint: a pipe or a device has none, and is read to
    // its end all the same.
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        if (!standardInput) close(fd);
        *error = "is a directory";
        return false;
    }
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) < kMaxFileBytes) {
        bytes->reserve(static_cast<size_t>(info.st_size));
    }
    bool done = true;
    std::vector<uint8_t> chunk(65536);
    for (;;) {
        const ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            // A cancelling signal interrupts a read from a quiet pipe; the
            // caller looks at the signal flag and unwinds.
            *error = "interrupted";
            done = false;
            break;
        }
        if (got < 0) {
            *error = Reason();
            done = false;
            break;
        }
        if (got == 0) break;
        if (bytes->size() + static_cast<uint64_t>(got) >= kMaxFileBytes) {
            *error = "too large (2 GiB or more)";
            done = false;
            break;
        }
        bytes->insert(bytes->end(), chunk.begin(), chunk.begin() + got);
    }
    if (!standardInput) close(fd);
    return done;
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

bool CheckReadable(const std::string& path, uint64_t* bytes, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = Reason();
        return false;
    }
    struct stat info {};
    const bool known = fstat(fd, &info) == 0;
    if (!known) *error = Reason();
    close(fd);
    if (!known) return false;
    if (S_ISDIR(info.st_mode)) {
        *error = "is a directory";
        return false;
    }
    *bytes = S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
    return true;
}

bool IsStreamOutput(const std::string& path) {
    if (path == "-") return true;
    bool magic = false;
    const std::string target = FollowLinks(path, &magic);
    struct stat info {};
    return magic ||
           (stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode));
}

bool DeliverFile(const std::string& path, std::span<const uint8_t> bytes, SyncMode sync,
                 std::string* error, bool createOnly, bool cancellable) {
    error->clear();
    if (path == "-") {
        if (!WriteAll(STDOUT_FILENO, bytes)) {
            *error = Reason();
            return false;
        }
        return true;
    }
    bool magic = false;
    const std::string target = FollowLinks(path, &magic);
    struct stat info {};
    const bool exists = stat(target.c_str(), &info) == 0;
    if (exists && createOnly) {
        *error = kCreatedMeanwhile;
        return false;
    }
    if (exists && S_ISDIR(info.st_mode)) {
        *error = "is a directory";
        return false;
    }
    if (magic || (exists && !S_ISREG(info.st_mode))) return WriteInPlace(path, bytes, error);
    mode_t mode = 0;
    if (exists) {
        mode = info.st_mode & 07777;
    } else {
        mode = 0666 & ~ProcessUmask();
    }
    if (!DeliverRegular(target, exists, mode, bytes, sync, cancellable, error)) return false;
    if (sync == SyncMode::kLater) {
        std::lock_guard lock(pendingSyncMutex);
        pendingSyncFolders.insert(DirectoryOf(target));
    } else {
        // The new name itself is in the folder, which is synced for it.
        const int folder = open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            (void)fsync(folder);
            close(folder);
        }
    }
    return true;
}

bool SyncDelivered(std::string* error) {
    std::set<std::string> folders;
    {
        std::lock_guard lock(pendingSyncMutex);
        folders.swap(pendingSyncFolders);
    }
    // syncfs covers every file of a file system at once; folders on the
    // same one cost nothing after the first.
    std::set<dev_t> done;
    for (const std::string& folder : folders) {
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        if (fstat(fd, &info) == 0 && done.insert(info.st_dev).second && syncfs(fd) != 0) {
            *error = folder + ": " + Reason();
            close(fd);
            return false;
        }
        close(fd);
    }
    return true;
}

bool WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes,
                         std::string* error) {
    return DeliverFile(path, bytes, SyncMode::kNow, error);
}

bool DeliverLocked(const std::string& path, std::span<const uint8_t> bytes, SyncMode sync,
                   std::string* error, bool cancellable) {
    if (IsStreamOutput(path)) return DeliverFile(path, bytes, sync, error);
    // A bound only against a name that keeps coming and going.
    constexpr int kMostRounds = 100;
    for (int round = 0; round < kMostRounds; ++round) {
        LockedFile lock;
        bool exists = false;
        if (!lock.Open(path, &exists, error)) {
            if (Interrupted()) *error = kCancelled;
            return false;
        }
        if (DeliverFile(path, bytes, sync, error, !exists, cancellable)) return true;
        if (exists || *error != kCreatedMeanwhile) return false;
    }
    *error = "keeps being made and removed by other writers";
    return false;
}

std::string TemporaryDirectory() {
    const char* fromEnvironment = std::getenv("TMPDIR");
    return fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : "/tmp";
}

namespace {

constexpr char kScratchPrefix[] = "qxgif-";

// Opens a folder without following a link and locks it without waiting.
int LockFolder(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool StillNamed(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

int RemoveAbandonedScratchFolders() {
    const std::string base = TemporaryDirectory();
    DIR* folder = opendir(base.c_str());
    if (folder == nullptr) return 0;
    int removed = 0;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (!name.starts_with(kScratchPrefix) || name.size() != sizeof kScratchPrefix - 1 + 6) {
            continue;
        }
        const std::string path = base + "/" + name;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
            continue;
        }
        // A live folder is locked by its owner from the moment it is used;
        // holding the lock here keeps a new owner from taking it while it goes.
        const int fd = LockFolder(path);
        if (fd < 0) continue;
        if (StillNamed(fd, path)) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
            ++removed;
        }
        close(fd);
    }
    closedir(folder);
    return removed;
}

ScratchFolder::~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    if (lock_ >= 0) close(lock_);
}

bool ScratchFolder::Create(std::string* error) {
    // Once a run: the folders of killed runs do not come back while it lasts.
    static std::once_flag swept;
    std::call_once(swept, [] { (void)RemoveAbandonedScratchFolders(); });
    const std::string pattern = TemporaryDirectory() + "/" + kScratchPrefix + "XXXXXX";
    // Another run's clean-up may take a folder between its making and its
    // locking here; the lock is then refused, or the folder is gone by the
    // time it is ours, and a new one is made.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            *error = "no temporary folder in " + TemporaryDirectory() + ": " + Reason();
            return false;
        }
        const int fd = LockFolder(name.data());
        if (fd >= 0 && StillNamed(fd, name.data())) {
            path_ = name.data();
            lock_ = fd;
            return true;
        }
        if (fd >= 0) close(fd);
    }
    *error = "no temporary folder in " + TemporaryDirectory() + ": each was taken away at once";
    return false;
}

LockedFile::~LockedFile() {
    if (fd_ >= 0) close(fd_);
}

bool LockedFile::Open(const std::string& path, bool* exists, std::string* error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Without waiting for a writer should the name be a FIFO by now.
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) {
                *exists = false;
                return true;
            }
            if (errno == EACCES) {
                *exists = true;
                return true;
            }
            *error = Reason();
            return false;
        }
        struct stat locked {};
        if (fstat(fd, &locked) != 0) {
            *error = Reason();
            close(fd);
            return false;
        }
        (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (!S_ISREG(locked.st_mode) && !S_ISDIR(locked.st_mode)) {
            fd_ = fd;  // read as it is, never replaced: nothing to order
            *exists = true;
            return true;
        }
        if (Interrupted() || flock(fd, LOCK_EX) != 0) {
            *error = Interrupted() || errno == EINTR ? kCancelled : Reason();
            close(fd);
            return false;
        }
        // Whoever held the lock may have replaced the file by rename; the
        // lock is then on a file that no longer has this name.
        struct stat named {};
        if (stat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino) {
            fd_ = fd;
            *exists = true;
            return true;
        }
        close(fd);
    }
    *error = "keeps being replaced by another writer";
    return false;
}

bool LockedFile::ReadAll(std::vector<uint8_t>* bytes, std::string* error) {
    bytes->clear();
    if (fd_ < 0) {
        errno = EACCES;
        *error = Reason();
        return false;
    }
    if (lseek(fd_, 0, SEEK_SET) != 0) {
        *error = Reason();
        return false;
    }
    std::vector<uint8_t> chunk(65536);
    for (;;) {
        const ssize_t got = read(fd_, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = Reason();
            return false;
        }
        if (got == 0) return true;
        if (bytes->size() + static_cast<uint64_t>(got) >= kMaxFileBytes) {
            *error = "too large (2 GiB or more)";
            return false;
        }
        bytes->insert(bytes->end(), chunk.begin(), chunk.begin() + got);
    }
}

}  // namespace qxgif
