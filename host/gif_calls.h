// What every command of qxgif shares: the exit codes and messages, the
// blocks that carry DIBs and GIFs, the sources the plug-in reads, progress
// receivers (one per job, so the jobs of a batch never share a display),
// the words for a failure from the plug-in's reason, and input images made
// into DIBs. Relies on plugin.h for the exports, images.h for the formats,
// files.h for reads, progress_bar.h for the signal flag and the bar.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bmp.h"
#include "files.h"
#include "images.h"
#include "plugin.h"
#include "progress_bar.h"

namespace qxgif {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Pillow's decompression-bomb limit, doubled as Pillow refuses it.
inline constexpr uint64_t kDefaultPixelLimit = 2 * 89478485ull;

// How many times the pixel limit all the images of one "load --image all"
// may hold together.
inline constexpr uint64_t kLoadAllBudget = 4;

// The options before or after the command name that every command takes.
struct GlobalOptions {
    bool quiet = false;
    uint64_t maxPixels = kDefaultPixelLimit;  // 0: no limit
    unsigned jobs = 1;                        // threads of a batch
    uint32_t maxScans = kDefaultMaxScans;     // of a JPEG input; 0: no limit
    bool acceptTruncated = false;             // keep what decodes of a cut image
    bool autorotate = true;                   // apply a JPEG's EXIF orientation

    // How the input images of save, append and animate are decoded.
    DecodeOptions Decoding() const;
};

// Writes "qxgif: message" to standard error, with control bytes shown as
// \xNN so that no name or comment can drive the terminal, and returns code.
int Report(const std::string& message, int code = kExitFailure);

// 128 + the cancelling signal (130 when none is recorded).
int CancelledExit();

// Control bytes as \xNN, quotes and backslashes escaped, in double quotes.
std::string QuotedForTerminal(std::string_view text);
// Control bytes as \xNN, nothing else changed.
std::string SafeForTerminal(std::string_view text);

// A movable block that qxgif owns. Address() lets the plug-in replace the
// handle, as a save to memory does.
class OwnedBlock {
   public:
    OwnedBlock() = default;
    explicit OwnedBlock(HGLOBAL handle) : handle_(handle) {}
    ~OwnedBlock() { Reset(); }
    OwnedBlock(const OwnedBlock&) = delete;
    OwnedBlock& operator=(const OwnedBlock&) = delete;
    OwnedBlock(OwnedBlock&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }
    OwnedBlock& operator=(OwnedBlock&& other) noexcept;

    HGLOBAL Get() const { return handle_; }
    HGLOBAL* Address() { return &handle_; }
    void Reset();

   private:
    HGLOBAL handle_ = 0;
};

[[nodiscard]] bool BlockOfBytes(std::span<const uint8_t> bytes, OwnedBlock* block);
[[nodiscard]] bool BytesOfBlock(HGLOBAL block, std::vector<uint8_t>* bytes);

// A GIF as the plug-in reads it: the file by name, or (--memory, and always
// for "-") the bytes in a block and no name.
struct GifSource {
    std::string path;
    bool memory = false;
    OwnedBlock block;
    const char* Name() const { return memory ? nullptr : path.c_str(); }
};
[[nodiscard]] bool OpenGifSource(const std::string& path, bool memory, GifSource* source,
                                 std::string* error);

// A progress receiver registered for one job: it draws on the shared bar
// (when there is one) and cancels once a cancelling signal arrived.
class JobProgress {
   public:
    JobProgress(ProgressBar* bar, std::string label);
    ~JobProgress();
    JobProgress(const JobProgress&) = delete;
    JobProgress& operator=(const JobProgress&) = delete;
    uint32_t Param() const { return param_; }
    // The share of the whole job that the current call stands for.
    void SetSpan(double start, double length) {
        start_ = start;
        length_ = length;
    }

   private:
    static int32_t Receive(void* context, int32_t count, int32_t total, int32_t low, int32_t high);
    ProgressBar* bar_;
    std::string label_;
    double start_ = 0;
    double length_ = 1;
    uint32_t param_ = 0;
};

// Why the last plug-in call on this thread failed, in words: "cancelled",
// the plug-in's reason, or (for a plug-in without reasons) fallback.
std::string FailureText(const GifPlugin& plugin, const std::string& fallback);
// Whether the last call on this thread was cancelled.
bool CallCancelled();

// The frame record of image index, zeroed first; false (record untouched
// beyond zeros) when the plug-in has no frame query or the image is absent.
[[nodiscard]] bool QueryFrame(const GifPlugin& plugin, const GifSource& source, int32_t index,
                              FrameRecord* record);
// How many images the GIF holds (32 bits with the frame query, else the
// information record's 16); false with the message when it is not a
// readable GIF or a fault stops the count.
[[nodiscard]] bool CountImages(const GifPlugin& plugin, const GifSource& source, uint32_t* count,
                               std::string* error);

// An input image file ("-": standard input) as a DIB for a save: indexed
// pictures exactly, others quantised; *transparentIndex -1 for none.
[[nodiscard]] bool ReadInputDib(const std::string& path, const DecodeOptions& decoding,
                                const QuantizeSettings& quantize, std::vector<uint8_t>* dib,
                                int* transparentIndex, std::string* error);

// The encoding choices shared by save, append and animate.
struct SaveSettings {
    bool interlace = false;
    bool transparent = false;  // --transparent given: it wins over the image's own
    Rgb transparentColor;
    std::string comment;
    uint32_t delay = 10;      // hundredths of a second, 0 to 65535
    bool delayGiven = false;  // else a GIF input's frames keep their own
    bool memory = false;
    bool raw = false;  // a GIF input's frames as stored, not as seen
    QuantizeSettings quantize;
};

// The first entry of the DIB's colour table that has the colour, -1 for none.
int FindTableColor(std::span<const uint8_t> dib, const Rgb& color);
// A --transparent colour that the image's table lacks would do nothing:
// false, with *error saying so.
[[nodiscard]] bool CheckTransparentColor(std::span<const uint8_t> dib, const SaveSettings& settings,
                                         std::string* error);

// One save call; transparentIndex >= 0 (from the image) marks that entry
// when the settings name no colour.
int32_t CallSave(const GifPlugin& plugin, const char* name, HGLOBAL dib, HGLOBAL* memoryBlock,
                 const SaveSettings& settings, int transparentIndex, bool append, uint32_t delay,
                 const char* comment, uint32_t progressParam);

// A GIF built by the plug-in, one save or append at a time, through its
// memory path (a block) or its file path (a file in a scratch folder, never
// the destination: qxgif delivers the result itself).
class GifBuilder {
   public:
    // existing: the GIF that appends add to (empty: none yet).
    [[nodiscard]] bool Start(bool memory, std::span<const uint8_t> existing, std::string* error);
    // One plug-in save: append false makes a GIF of this image alone.
    [[nodiscard]] bool Add(const GifPlugin& plugin, HGLOBAL dib, const SaveSettings& settings,
                           int transparentIndex, bool append, uint32_t delay, const char* comment,
                           uint32_t progressParam);
    [[nodiscard]] bool Result(std::vector<uint8_t>* bytes, std::string* error) const;
    // Why the last Add failed, in words: as the free FailureText, but a
    // file the plug-in could not write or make is named as ours in the
    // temporary folder, which is where it was.
    std::string FailureText(const GifPlugin& plugin, const std::string& fallback) const;

   private:
    bool memory_ = false;
    OwnedBlock block_;
    ScratchFolder scratch_;
    std::string path_;
};

}  // namespace qxgif
