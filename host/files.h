// Files for qxgif: whole-file reads, and outputs that appear only when they
// are complete. Every output is first written under a temporary name in the
// destination's own directory and then renamed over the destination, so a
// failure or a cancel leaves the old file (or no file) and never a partial
// one. Relies on POSIX (mkstemp, rename, fsync).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qxgif {

// No block can hold this many bytes (QX_BLOCK_LIMIT), so no input may be larger.
inline constexpr uint64_t kMaxFileBytes = 0x80000000u;

// The whole file, or false with the reason (strerror) in *error.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes,
                                 std::string* error);

[[nodiscard]] bool FileExists(const std::string& path);

// Whether path can be opened for reading as a file (not a directory); the
// plug-in can only say that it failed, so qxgif asks first to give the
// system's reason. *bytes receives the file's size.
[[nodiscard]] bool CheckReadable(const std::string& path, uint64_t* bytes, std::string* error);

// A new empty file beside a destination, removed when the object dies unless
// Commit renamed it over the destination.
class PendingFile {
   public:
    explicit PendingFile(std::string destination) : destination_(std::move(destination)) {}
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file; false with the reason in *error.
    [[nodiscard]] bool Create(std::string* error);
    // Replaces the temporary file's contents with these bytes.
    [[nodiscard]] bool Write(std::span<const uint8_t> bytes, std::string* error);
    // Flushes the temporary file to disk and renames it over the destination.
    [[nodiscard]] bool Commit(std::string* error);
    // Removes the temporary file now.
    void Discard();

    const std::string& TempPath() const { return tempPath_; }
    const std::string& Destination() const { return destination_; }

   private:
    std::string destination_;
    std::string tempPath_;
};

// Writes the bytes to path through a PendingFile.
[[nodiscard]] bool WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes,
                                       std::string* error);

}  // namespace qxgif
