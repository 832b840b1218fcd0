// Files and streams for qxgif: whole-input reads ("-" is standard input) and
// the delivery of outputs. An output that is not a regular file (a device, a
// FIFO, a terminal, standard output) is written in place; a symbolic link is
// written through to what it names; a regular file or a missing name gets
// the new bytes by one atomic step, from an unnamed temporary file in the
// destination's folder linked into place, so that a process killed at any
// moment leaves no file of its own there (a named temporary file only where
// the file system cannot make unnamed ones). Writers that replace a file do
// so under its exclusive flock (DeliverLocked, LockedFile), the lock that the
// plug-in's save takes too, and a cancelling signal is looked at once the
// new bytes are written and synced, just before they take the name. Relies
// on Linux (O_TMPFILE, linkat through /proc/self/fd, syncfs, flock on
// folders) and POSIX.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qxgif {

// No block can hold this many bytes (QX_BLOCK_LIMIT), so no input may be larger.
inline constexpr uint64_t kMaxFileBytes = 0x80000000u;

// The whole file ("-": standard input), or false with the reason (strerror)
// in *error.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes,
                                 std::string* error);

[[nodiscard]] bool FileExists(const std::string& path);

// Whether path can be opened for reading as a file (not a directory); the
// plug-in can only say that it failed, so qxgif asks first to give the
// system's reason. *bytes receives the file's size.
[[nodiscard]] bool CheckReadable(const std::string& path, uint64_t* bytes, std::string* error);

// When delivered bytes reach the disk.
enum class SyncMode {
    kNow,    // before the new file takes its name: one output
    kLater,  // with SyncDelivered at the end: a batch, one sync for all
};

// What DeliverFile says when path did not exist when it looked and another
// writer created it before the new file could take the name.
inline constexpr char kCreatedMeanwhile[] = "created by someone else meanwhile";

// What DeliverFile says when a cancelling signal came before the new file
// took its name; the destination is then as it was.
inline constexpr char kCancelled[] = "cancelled";

// Puts the bytes at path as described above ("-": standard output). On
// failure the destination is as it was and *error names the cause.
// With createOnly, a name that exists by now is left alone (kCreatedMeanwhile).
// The caller holds the destination's lock (LockedFile), or needs none.
// A cancelling signal that came before the new file is to take its name
// fails it (kCancelled) unless cancellable is false.
[[nodiscard]] bool DeliverFile(const std::string& path, std::span<const uint8_t> bytes,
                               SyncMode sync, std::string* error, bool createOnly = false,
                               bool cancellable = true);

// DeliverFile under the destination's lock, the exclusive flock that an
// append and the plug-in's own save take on the file: a writer that reads,
// changes and replaces the file under that lock is never overwritten with
// bytes made from what it replaced, nor does it overwrite ours unseen. A
// name with no file yet is taken only while it still has none; when another
// writer made it meanwhile, the round is repeated under that file's lock.
[[nodiscard]] bool DeliverLocked(const std::string& path, std::span<const uint8_t> bytes,
                                 SyncMode sync, std::string* error, bool cancellable = true);

// Reads the process's umask once; call before starting threads.
mode_t ProcessUmask();

// Whether path is "-" or names something that is written in place rather
// than replaced: a device, a FIFO, a socket, or a name under /proc or
// /dev/fd such as /dev/stdout.
[[nodiscard]] bool IsStreamOutput(const std::string& path);

// Syncs every file system that kLater deliveries wrote to since the last call.
[[nodiscard]] bool SyncDelivered(std::string* error);

// Writes the bytes to path, synced at once (DeliverFile).
[[nodiscard]] bool WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes,
                                       std::string* error);

// The temporary directory: $TMPDIR, or /tmp when it is unset or empty.
std::string TemporaryDirectory();

// A private folder in the temporary directory (qxgif-XXXXXX) where the
// plug-in writes by name; removed with what it holds when the object dies.
// The folder is flocked for as long as it is in use, so that the folders of
// a process that was killed are told apart from live ones: Create removes
// those of this user that no process holds.
class ScratchFolder {
   public:
    ScratchFolder() = default;
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    [[nodiscard]] bool Create(std::string* error);
    // A name inside it (the file is not made).
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

   private:
    std::string path_;
    int lock_ = -1;
};

// Removes the scratch folders of this user in the temporary directory that
// no process holds any more (left by a kill -9); returns how many.
int RemoveAbandonedScratchFolders();

// An open file held under an exclusive flock, checked after locking to be
// still the file that its name gives, so that a writer who replaced it in
// the meantime is not overwritten unseen. Released when the object dies.
class LockedFile {
   public:
    LockedFile() = default;
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // Opens and locks path; *exists false (and true returned) when there is
    // no such file yet. The lock is taken on the file a link names; a file
    // that this user may neither read nor write, and anything but a regular
    // file or a folder, is not locked (as the plug-in's save does not).
    [[nodiscard]] bool Open(const std::string& path, bool* exists, std::string* error);
    // The whole file's bytes, read through the locked descriptor.
    [[nodiscard]] bool ReadAll(std::vector<uint8_t>* bytes, std::string* error);

   private:
    int fd_ = -1;
};

}  // namespace qxgif
