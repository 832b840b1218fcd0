// Whole-file reads and all-or-nothing outputs for qxgif (see files.h).
// Relies on POSIX: mkstemp for a temporary name nobody else can take, fsync
// so that the renamed file holds its bytes, rename for the atomic switch.
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// The permissions a new file would get, or those of the file being replaced,
// so that replacing a file keeps its mode.
mode_t ModeFor(const std::string& destination) {
    struct stat existing {};
    if (stat(destination.c_str(), &existing) == 0) return existing.st_mode & 07777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = Reason();
        return false;
    }
    bytes->clear();
    // The size is only a hint: a pipe or a device has none, and is read to its end all the same.
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<uint64_t>(info.st_size) < kMaxFileBytes) {
        bytes->reserve(static_cast<size_t>(info.st_size));
    }
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = Reason();
            close(fd);
            return false;
        }
        if (got == 0) break;
        if (bytes->size() + static_cast<uint64_t>(got) >= kMaxFileBytes) {
            *error = "too large (2 GiB or more)";
            close(fd);
            return false;
        }
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    close(fd);
    return true;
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

PendingFile::~PendingFile() { Discard(); }

bool PendingFile::Create(std::string* error) {
    std::string pattern = DirectoryOf(destination_) + "/." + BaseOf(destination_) + ".qxgif-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = Reason();
        return false;
    }
    tempPath_ = name.data();
    const bool modeSet = fchmod(fd, ModeFor(destination_)) == 0;
    close(fd);
    if (!modeSet) {
        *error = Reason();
        Discard();
        return false;
    }
    return true;
}

bool PendingFile::Write(std::span<const uint8_t> bytes, std::string* error) {
    const int fd = open(tempPath_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        *error = Reason();
        return false;
    }
    errno = 0;
    const bool wrote = WriteAll(fd, bytes);
    if (!wrote) *error = errno != 0 ? Reason() : "short write";
    if (close(fd) != 0 && wrote) {
        *error = Reason();
        return false;
    }
    return wrote;
}

bool PendingFile::Commit(std::string* error) {
    // The temporary file may have been written by the plug-in through its own
    // handles, so it is reopened to flush it.
    const int fd = open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        *error = Reason();
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    if (rename(tempPath_.c_str(), destination_.c_str()) != 0) {
        *error = Reason();
        return false;
    }
    tempPath_.clear();
    return true;
}

void PendingFile::Discard() {
    if (tempPath_.empty()) return;
    unlink(tempPath_.c_str());
    tempPath_.clear();
}

bool WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes,
                         std::string* error) {
    PendingFile pending(path);
    return pending.Create(error) && pending.Write(bytes, error) && pending.Commit(error);
}

}  // namespace qxgif
