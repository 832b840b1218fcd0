// The parts every command of qxgif shares (see gif_calls.h). Relies on the
// common library for the status code and progress receivers, and on the
// platform layer for the blocks.
#include "gif_calls.h"

#include <qx/comlib.h>
#include <qx/platform.h>

#include <cstdio>
#include <cstring>

#include "bmp.h"
#include "files.h"

namespace qxgif {

namespace {

constexpr int kReasonCancelled = 1;

void AppendEscaped(std::string* out, uint8_t c) {
    // An escape such as \x1b takes four characters and the terminating zero.
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    *out += escaped;
}

}  // namespace

std::string SafeForTerminal(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test;
        // the cast keeps UTF-8 text from being escaped.
        const auto c = static_cast<uint8_t>(ch);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            AppendEscaped(&out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

std::string QuotedForTerminal(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        // Escaping the backslash as well keeps the result unambiguous: a literal \x1b in the text
        // comes out as \\x1b, while a real escape byte comes out as \x1b. SafeForTerminal shows
        // both alike.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            AppendEscaped(&out, c);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

int Report(const std::string& message, int code) {
    const std::string line = "qxgif: " + SafeForTerminal(message) + "\n";
    std::fputs(line.c_str(), stderr);
    return code;
}

int CancelledExit() {
    const int signal = InterruptSignal();
    return 128 + (signal != 0 ? signal : 2);
}

OwnedBlock& OwnedBlock::operator=(OwnedBlock&& other) noexcept {
    // Without this test, assigning a block to itself would free the handle and then lose it.
    // Otherwise the old block is freed first and other is left empty, so one owner remains.
    if (this != &other) {
        Reset();
        handle_ = other.handle_;
        other.handle_ = 0;
    }
    return *this;
}

void OwnedBlock::Reset() {
    if (handle_ != 0) GlobalFree(handle_);
    // Zeroing the handle lets Reset be called again, as the destructor does, without a second
    // free.
    handle_ = 0;
}

bool BlockOfBytes(std::span<const uint8_t> bytes, OwnedBlock* block) {
    // made owns the allocation until the last step, so each early return frees it and leaves
    // *block as it was.
    OwnedBlock made(GlobalAlloc(GHND, bytes.size()));
    if (made.Get() == 0) return false;
    void* data = GlobalLock(made.Get());
    if (data == nullptr) return false;
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    GlobalUnlock(made.Get());
    *block = std::move(made);
    return true;
}

bool BytesOfBlock(HGLOBAL block, std::vector<uint8_t>* bytes) {
    const void* data = GlobalLock(block);
    if (data == nullptr) return false;
    const auto* first = static_cast<const uint8_t*>(data);
    // The length comes from the block itself, so the caller gets GlobalSize bytes whatever length
    // was asked for at allocation.
    bytes->assign(first, first + GlobalSize(block));
    GlobalUnlock(block);
    return true;
}

bool OpenGifSource(const std::string& path, bool memory, GifSource* source, std::string* error) {
    source->path = path;
    // Standard input has no name to hand to the plug-in, so "-" takes the memory path even without
    // --memory. A named file is only checked here, and block stays empty.
    source->memory = memory || path == "-";
    if (!source->memory) {
        uint64_t bytes = 0;
        return CheckReadable(path, &bytes, error);
    }
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, &bytes, error)) return false;
    if (!BlockOfBytes(bytes, &source->block)) {
        *error = "out of memory";
        return false;
    }
    return true;
}

// The label holds file names, so it is shown with its control bytes escaped.
JobProgress::JobProgress(ProgressBar* bar, std::string label)
    : bar_(bar),
      label_(SafeForTerminal(label)),
      param_(QXRegisterProgressReceiver(Receive, this)) {}

JobProgress::~JobProgress() {
    // The receiver was registered with this object's address as its context, so it has to be gone
    // before the object is. A param_ of 0 means there is nothing to unregister.
    if (param_ != 0) QXUnregisterProgressReceiver(param_);
}

int32_t JobProgress::Receive(void* context, int32_t count, int32_t total, int32_t, int32_t) {
    auto* progress = static_cast<JobProgress*>(context);
    // Returning 0 asks the running call to stop, and 1 lets it go on. The signal is tested before
    // the bar, so a job without a display can be cancelled too.
    if (Interrupted()) return 0;
    if (progress->bar_ != nullptr && total > 0) {
        // The call's own progress is scaled into the span from SetSpan: with start 0.5 and length
        // 0.25, 1 of 2 shows as 0.625. The cap at 1.0 keeps a count above total inside the span.
        const double part = static_cast<double>(count) / static_cast<double>(total);
        progress->bar_->Show(progress->start_ + progress->length_ * std::min(part, 1.0),
                             progress->label_);
    }
    return 1;
}

// The signal flag is tested as well as the status, so a call that ended with some other status
// after an interrupt still counts as cancelled.
bool CallCancelled() { return QXGetErrorStatus() == 1 || Interrupted(); }

std::string FailureText(const GifPlugin& plugin, const std::string& fallback) {
    // Cancellation is ruled out first, so that an interrupted call is not described as a damaged
    // file or a failed write. The plug-in's own reason comes next, and the bare status last.
    if (CallCancelled()) return "cancelled";
    const int status = QXGetErrorStatus();
    if (plugin.errorReason != nullptr && plugin.reasonText != nullptr) {
        const int reason = plugin.errorReason();
        if (reason == kReasonCancelled) return "cancelled";
        if (reason != 0) {
            const char* text = plugin.reasonText(reason);
            const int system = QXGetErrorSystemCode();
            if (text != nullptr && *text != '\0') {
                return system != 0 ? std::string(text) + ": " + std::strerror(system) : text;
            }
        }
    }
    // Reached when the plug-in lacks the reason exports, and also when it gives reason 0 or a
    // reason without text. The caller's fallback is used for status 6 only.
    switch (status) {
        case 2:
            return "the progress display did not open";
        case 4:
            return "this kind of image cannot be saved as GIF";
        case 6:
            return fallback;
        default:
            return "failed (status " + std::to_string(status) + ")";
    }
}

bool QueryFrame(const GifPlugin& plugin, const GifSource& source, int32_t index,
                FrameRecord* record) {
    // Zeroing comes first so that a failed query leaves readable fields: CountImages looks at
    // imageCount even after a false return. structSize has to be set after it, before the call.
    std::memset(record, 0, sizeof *record);
    record->structSize = sizeof *record;
    if (plugin.frameInfo == nullptr) return false;
    return plugin.frameInfo(source.Name(), source.block.Get(), index, record) != 0;
}

bool CountImages(const GifPlugin& plugin, const GifSource& source, uint32_t* count,
                 std::string* error) {
    FrameRecord frame;
    // Asking for image 0 is enough, since its record also carries the count for the whole GIF.
    // Frames are numbered from 0, so when the query fails with three images counted, the message
    // below names frame 3.
    if (QueryFrame(plugin, source, 0, &frame)) {
        *count = frame.imageCount;
        return true;
    }
    // A stream that ends early or is damaged further on counts the images
    // before the fault: the fault is in the next one.
    if (frame.imageCount > 0) {
        *error = "frame " + std::to_string(frame.imageCount) + " of " + source.path + ": " +
                 FailureText(plugin, "damaged");
        return false;
    }
    // A GIF without images fails the frame query yet is readable.
    GifFileInfo record{};
    (void)plugin.info(source.Name(), source.block.Get(), 0, &record);
    // The status decides here, not the return value of info. If it is clean and the plug-in has a
    // frame query, the count stored below is that query's 0: a GIF without images.
    if (QXGetErrorStatus() != 0) {
        *error = "reading " + source.path + ": " + FailureText(plugin, "not a GIF, or damaged");
        return false;
    }
    *count = plugin.frameInfo != nullptr ? frame.imageCount : record.imageCount;
    return true;
}

DecodeOptions GlobalOptions::Decoding() const {
    DecodeOptions options;
    options.pixelLimit = maxPixels;
    options.maxScans = maxScans;
    options.acceptTruncated = acceptTruncated;
    options.autorotate = autorotate;
    // The function itself is passed, not its present value, so the decoder can ask again while it
    // works.
    options.cancelled = Interrupted;
    return options;
}

bool ReadInputDib(const std::string& path, const DecodeOptions& decoding,
                  const QuantizeSettings& quantize, std::vector<uint8_t>* dib,
                  int* transparentIndex, std::string* error) {
    std::vector<uint8_t> file;
    Picture picture;
    if (!ReadWholeFile(path, &file, error) || !DecodePicture(file, decoding, &picture, error)) {
        return false;
    }
    // What the decoder warned of is said, also when the picture is kept.
    if (!picture.note.empty() && !Quiet()) Report(path + ": " + picture.note);
    // Here *transparentIndex is set along with the DIB; the index is only meaningful for the table
    // of that DIB, so the two must be passed on together.
    return DibFromPicture(picture, quantize, dib, transparentIndex, error);
}

int FindTableColor(std::span<const uint8_t> dib, const Rgb& color) {
    DibLayout layout;
    std::string ignored;
    // A DIB that cannot be described gives -1 just as a missing colour does, and the reason is
    // dropped.
    if (!DescribeDib(dib, &layout, &ignored)) return -1;
    for (uint32_t i = 0; i < layout.colorCount; ++i) {
        if (DibColor(dib, layout, i) == color) return static_cast<int>(i);
    }
    return -1;
}

bool CheckTransparentColor(std::span<const uint8_t> dib, const SaveSettings& settings,
                           std::string* error) {
    // Without --transparent there is nothing to check. A transparent entry of the image's own is
    // left to CallSave.
    if (!settings.transparent || FindTableColor(dib, settings.transparentColor) >= 0) return true;
    char hex[8];
    const Rgb& color = settings.transparentColor;
    std::snprintf(hex, sizeof hex, "%02X%02X%02X", color.red, color.green, color.blue);
    *error = std::string("--transparent ") + hex + ": the image has no such colour";
    return false;
}

int32_t CallSave(const GifPlugin& plugin, const char* name, HGLOBAL dib, HGLOBAL* memoryBlock,
                 const SaveSettings& settings, int transparentIndex, bool append, uint32_t delay,
                 const char* comment, uint32_t progressParam) {
    // A colour from the settings wins. Only without one is transparentIndex turned into a colour,
    // and it must then be an entry of this DIB's table. If the block cannot be read or described,
    // the image is saved without transparency.
    bool transparent = settings.transparent;
    Rgb color = settings.transparentColor;
    if (!transparent && transparentIndex >= 0) {
        // The plug-in takes a colour and marks its first entry; the image
        // reader made the transparent entry's colour unique for this.
        std::vector<uint8_t> bytes;
        DibLayout layout;
        std::string ignored;
        if (BytesOfBlock(dib, &bytes) && DescribeDib(bytes, &layout, &ignored)) {
            color = DibColor(bytes, layout, static_cast<uint32_t>(transparentIndex));
            transparent = true;
        }
    }
    return plugin.save(name, dib, memoryBlock, settings.interlace ? 1 : 0, transparent ? 1 : 0,
                       color.red, color.green, color.blue, append ? 1 : 0, delay, comment,
                       progressParam, 0, 0, 0);
}

bool GifBuilder::Start(bool memory, std::span<const uint8_t> existing, std::string* error) {
    memory_ = memory;
    if (memory) {
        // With nothing to append to, block_ keeps its zero handle, and the first Add puts the new
        // GIF's handle there.
        if (!existing.empty() && !BlockOfBytes(existing, &block_)) {
            *error = "out of memory";
            return false;
        }
        return true;
    }
    if (!scratch_.Create(error)) return false;
    path_ = scratch_.File("animation.gif");
    // With no existing GIF only the path is fixed and no file is written; the first Add has the
    // plug-in make it.
    if (existing.empty() || WriteFileAtomically(path_, existing, error)) return true;
    // kCancelled is passed on unchanged, so that a caller can still tell it by comparison; any
    // other error gets the folder put before it.
    if (*error != kCancelled) {
        *error = "the scratch copy in the temporary folder " + TemporaryDirectory() +
                 " ($TMPDIR): " + *error;
    }
    return false;
}

bool GifBuilder::Add(const GifPlugin& plugin, HGLOBAL dib, const SaveSettings& settings,
                     int transparentIndex, bool append, uint32_t delay, const char* comment,
                     uint32_t progressParam) {
    // On success the plug-in releases the old block and puts the new one's
    // handle in its place; on failure the old block stays ours.
    if (memory_) {
        return CallSave(plugin, nullptr, dib, block_.Address(), settings, transparentIndex, append,
                        delay, comment, progressParam) != 0;
    }
    // The same path_ serves each call, so appends build on the file that Start or the last Add
    // left there.
    return CallSave(plugin, path_.c_str(), dib, nullptr, settings, transparentIndex, append, delay,
                    comment, progressParam) != 0;
}

std::string GifBuilder::FailureText(const GifPlugin& plugin, const std::string& fallback) const {
    // An export the plug-in lacks counts as reason 0, which matches neither case below and so
    // leads to the general wording.
    const int reason = plugin.errorReason != nullptr ? plugin.errorReason() : 0;
    const int system = QXGetErrorSystemCode();
    // The plug-in's destination is our scratch file, never the user's: a
    // full or read-only temporary folder is what stopped it.
    if (!memory_ && !CallCancelled() &&
        (reason == QX_REASON_CANNOT_WRITE || reason == QX_REASON_NO_TEMP_FILE)) {
        return std::string(reason == QX_REASON_NO_TEMP_FILE
                               ? "no temporary file could be made"
                               : "the scratch file could not be written") +
               " in the temporary folder " + TemporaryDirectory() + " ($TMPDIR)" +
               (system != 0 ? std::string(": ") + std::strerror(system) : std::string());
    }
    // The qualifier is needed: inside the class the bare name finds this member, which would call
    // itself without end.
    return qxgif::FailureText(plugin, fallback);
}

bool GifBuilder::Result(std::vector<uint8_t>* bytes, std::string* error) const {
    // Both paths hand out a copy and leave the builder as it is, so more images can be added
    // afterwards.
    if (!memory_) return ReadWholeFile(path_, bytes, error);
    if (!BytesOfBlock(block_.Get(), bytes)) {
        *error = "the GIF block cannot be read";
        return false;
    }
    return true;
}

}  // namespace qxgif
