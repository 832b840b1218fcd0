// The commands of qxgif: info, load, save, append and animate (the command
// line is in command_line.cpp, the demo in demo.cpp). Each command checks
// what it can before it calls the plug-in, names the cause of a failure from
// the status code (the plug-in has no other way to say it), and writes every
// output under a temporary name that is renamed into place only when the job
// succeeded. Relies on plugin.h for the exports, bmp.h for BMP <-> DIB,
// files.h for the outputs, progress_bar.h for Ctrl-C and animate's bar, the
// common library for QXGetErrorStatus and progress receivers, and the
// platform layer for the blocks.
#include "commands.h"

#include <qx/comlib.h>
#include <qx/platform.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "files.h"
#include "progress_bar.h"

namespace qxgif {

int Report(const std::string& message, int code) {
    std::fprintf(stderr, "qxgif: %s\n", message.c_str());
    return code;
}

namespace {

// Captions of the common library's progress display (dialogArg1).
constexpr uint32_t kCaptionReading = 1;
constexpr uint32_t kCaptionWriting = 2;
constexpr uint32_t kCaptionAnimating = 3;

// The work a total of the image heights may cost: one walk of the whole
// GIF per image.
constexpr uint64_t kTotalWalkBudget = uint64_t{1} << 32;

// The plug-in says why it failed only through the status code; failure is
// what status 6 means for the job at hand.
int ReportPluginFailure(const std::string& doing, const std::string& failure) {
    const int status = QXGetErrorStatus();
    if (status == 1 || Interrupted()) return Report(doing + ": cancelled", kExitCancelled);
    switch (status) {
        case 2:
            return Report(doing + ": the progress display did not open");
        case 4:
            return Report(doing + ": this kind of image cannot be saved as GIF");
        case 6:
            return Report(doing + ": " + failure);
        default:
            return Report(doing + ": failed (status " + std::to_string(status) + ")");
    }
}

int ReportCancelled(const std::string& doing) {
    return Report(doing + ": cancelled", kExitCancelled);
}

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
    OwnedBlock& operator=(OwnedBlock&& other) noexcept {
        if (this != &other) {
            Reset();
            handle_ = other.handle_;
            other.handle_ = 0;
        }
        return *this;
    }

    HGLOBAL Get() const { return handle_; }
    HGLOBAL* Address() { return &handle_; }
    void Reset() {
        if (handle_ != 0) GlobalFree(handle_);
        handle_ = 0;
    }

   private:
    HGLOBAL handle_ = 0;
};

[[nodiscard]] bool BlockOfBytes(std::span<const uint8_t> bytes, OwnedBlock* block) {
    OwnedBlock made(GlobalAlloc(GHND, bytes.size()));
    if (made.Get() == 0) return false;
    void* data = GlobalLock(made.Get());
    if (data == nullptr) return false;
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    GlobalUnlock(made.Get());
    *block = std::move(made);
    return true;
}

[[nodiscard]] bool BytesOfBlock(HGLOBAL block, std::vector<uint8_t>* bytes) {
    const void* data = GlobalLock(block);
    if (data == nullptr) return false;
    const auto* first = static_cast<const uint8_t*>(data);
    bytes->assign(first, first + GlobalSize(block));
    GlobalUnlock(block);
    return true;
}

// A GIF as the plug-in reads it: the file by name, or (--memory) the file's
// bytes in a block and no name.
struct GifSource {
    std::string path;
    bool memory = false;
    uint64_t bytes = 0;
    OwnedBlock block;
    const char* Name() const { return memory ? nullptr : path.c_str(); }
};

[[nodiscard]] bool OpenGifSource(const std::string& path, bool memory, GifSource* source,
                                 std::string* error) {
    source->path = path;
    source->memory = memory;
    if (!memory) return CheckReadable(path, &source->bytes, error);
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, &bytes, error)) return false;
    source->bytes = bytes.size();
    if (!BlockOfBytes(bytes, &source->block)) {
        *error = "out of memory";
        return false;
    }
    return true;
}

// Runs the information query on a record filled with zeros first, as the
// record's untouched fields keep what the caller put there. True when the
// walk completed (status 0), whether or not the GIF holds images.
[[nodiscard]] bool QueryInfo(const GifPlugin& plugin, const GifSource& source, int32_t image,
                             GifFileInfo* record) {
    std::memset(record, 0, sizeof *record);
    (void)plugin.info(source.Name(), source.block.Get(), image, record);
    return QXGetErrorStatus() == 0;
}

[[nodiscard]] bool ReadDib(const std::string& path, std::vector<uint8_t>* dib, std::string* error) {
    std::vector<uint8_t> file;
    return ReadWholeFile(path, &file, error) && DibFromBmp(file, dib, error);
}

int32_t CallSave(const GifPlugin& plugin, const char* name, HGLOBAL dib, HGLOBAL* memoryBlock,
                 const SaveSettings& settings, bool append, uint32_t progressParam,
                 uint32_t caption) {
    const char* comment = settings.comment.empty() ? nullptr : settings.comment.c_str();
    return plugin.save(name, dib, memoryBlock, settings.interlace ? 1 : 0,
                       settings.transparent ? 1 : 0, settings.transparentColor.red,
                       settings.transparentColor.green, settings.transparentColor.blue,
                       append ? 1 : 0, settings.delay, comment, progressParam,
                       progressParam == 0 ? caption : 0, 0, 0);
}

// ---- info -----------------------------------------------------------------

std::string VersionName(uint16_t version) {
    if (version == 6) return "GIF87a";
    if (version == 7) return "GIF89a";
    return "unknown (" + std::to_string(version) + ")";
}

std::string CommentOf(const GifFileInfo& record) {
    return std::string(record.commentText, strnlen(record.commentText, sizeof record.commentText));
}

// Length of the well-formed UTF-8 sequence at text[at], or 0.
size_t Utf8Length(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", value);
    return text;
}

// A comment is bytes of an ANSI string: well-formed UTF-8 passes as it is,
// any other byte is taken as Latin-1, so the output is always valid JSON.
std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c >= 0x80) {
            const size_t length = Utf8Length(text, i);
            if (length != 0) {
                out.append(text.substr(i, length));
                i += length;
            } else {
                out += Hex4(c);
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += Hex4(c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out + "\"";
}

// The comment for a terminal: quoted, with control bytes escaped so that a
// comment cannot move the cursor or change colours.
std::string QuotedForTerminal(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// The export tells only whether the sum of the heights is positive, so the
// sum is added up from one query per image. Each query walks the whole GIF:
// a file of very many images gets no total rather than minutes of walks.
std::optional<uint64_t> TotalHeight(const GifPlugin& plugin, const GifSource& source,
                                    uint32_t imageCount) {
    if (uint64_t{imageCount} * std::max<uint64_t>(source.bytes, 1) > kTotalWalkBudget) {
        return std::nullopt;
    }
    uint64_t total = 0;
    GifFileInfo record;
    for (uint32_t i = 0; i < imageCount; ++i) {
        if (!QueryInfo(plugin, source, static_cast<int32_t>(i), &record)) return std::nullopt;
        total += record.imageHeight;
    }
    return total;
}

void PrintInfoText(const InfoRequest& request, const GifFileInfo& record,
                   std::optional<uint64_t> total) {
    std::printf("file:          %s\n", request.file.c_str());
    std::printf("version:       %s\n", VersionName(record.gifVersion).c_str());
    std::printf("image:         %" PRId32 "\n", request.image);
    std::printf("width:         %" PRIu32 "\n", record.imageWidth);
    std::printf("height:        %" PRIu32 "\n", record.imageHeight);
    std::printf("colour depth:  %d bits\n", record.colorDepth);
    std::printf("row bytes:     %" PRId32 "\n", record.rowBytes);
    std::printf("image bytes:   %" PRId32 "\n", record.imageBytes);
    std::printf("interlaced:    %s\n", record.interlaceFlag != 0 ? "yes" : "no");
    std::printf("image count:   %u\n", unsigned{record.imageCount});
    if (total) {
        std::printf("total height:  %" PRIu64 "\n", *total);
    } else {
        std::printf("total height:  (not added up for so many images)\n");
    }
    const std::string comment = CommentOf(record);
    std::printf("comment:       %s\n",
                comment.empty() ? "(none)" : QuotedForTerminal(comment).c_str());
}

void PrintInfoJson(const InfoRequest& request, const GifFileInfo& record,
                   std::optional<uint64_t> total) {
    std::printf("{\"file\": %s, \"version\": %s, \"image\": %" PRId32 ", \"width\": %" PRIu32
                ", \"height\": %" PRIu32 ", \"colorDepth\": %d, \"rowBytes\": %" PRId32
                ", \"imageBytes\": %" PRId32
                ", \"interlaced\": %s, \"imageCount\": %u, "
                "\"totalHeight\": %s, \"comment\": %s}\n",
                JsonString(request.file).c_str(),
                JsonString(VersionName(record.gifVersion)).c_str(), request.image,
                record.imageWidth, record.imageHeight, record.colorDepth, record.rowBytes,
                record.imageBytes, record.interlaceFlag != 0 ? "true" : "false",
                unsigned{record.imageCount}, total ? std::to_string(*total).c_str() : "null",
                JsonString(CommentOf(record)).c_str());
}

}  // namespace

int RunInfo(const GifPlugin& plugin, const InfoRequest& request) {
    GifSource source;
    std::string error;
    if (!OpenGifSource(request.file, request.memory, &source, &error)) {
        return Report(request.file + ": " + error);
    }
    GifFileInfo record;
    if (!QueryInfo(plugin, source, request.image, &record)) {
        return Report("reading " + request.file + ": not a GIF, or damaged");
    }
    // Past the last image the query leaves the image's fields alone, and
    // zeros would pass for an empty image.
    const uint32_t count = record.imageCount;
    if (request.image > 0 && static_cast<uint32_t>(request.image) >= count) {
        return Report(request.file + " has " + std::to_string(count) +
                      (count == 1 ? " image" : " images") + "; there is no image " +
                      std::to_string(request.image));
    }
    const std::optional<uint64_t> total = TotalHeight(plugin, source, count);
    if (request.json) {
        PrintInfoJson(request, record, total);
    } else {
        PrintInfoText(request, record, total);
    }
    return std::fflush(stdout) == 0 ? kExitOk : Report("writing the information failed");
}

std::string NumberedPath(const std::string& output, uint32_t index) {
    const size_t slash = output.rfind('/');
    const size_t dot = output.rfind('.');
    const bool hasExtension =
        dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = hasExtension ? output.substr(0, dot) : output;
    const std::string extension = hasExtension ? output.substr(dot) : ".bmp";
    return stem + "-" + std::to_string(index) + extension;
}

int RunLoad(const GifPlugin& plugin, const LoadRequest& request) {
    GifSource source;
    std::string error;
    if (!OpenGifSource(request.file, request.memory, &source, &error)) {
        return Report(request.file + ": " + error);
    }
    std::vector<int32_t> images;
    if (request.all) {
        GifFileInfo record;
        if (!QueryInfo(plugin, source, 0, &record)) {
            return Report("reading " + request.file + ": not a GIF, or damaged");
        }
        if (record.imageCount == 0) return Report(request.file + " holds no image");
        for (int32_t i = 0; i < record.imageCount; ++i) images.push_back(i);
    } else {
        images.push_back(request.image);
    }
    // Every output waits under its temporary name until all images are
    // loaded, so a failure or a cancel leaves none of them behind.
    std::vector<std::unique_ptr<PendingFile>> outputs;
    for (const int32_t image : images) {
        const std::string doing = "loading image " + std::to_string(image) + " of " + request.file;
        if (Interrupted()) return ReportCancelled(doing);
        OwnedBlock dib(
            plugin.load(source.Name(), source.block.Get(), image, 0, kCaptionReading, 0, 0));
        if (dib.Get() == 0) {
            return ReportPluginFailure(doing,
                                       "not a GIF, damaged, or no image " + std::to_string(image));
        }
        std::vector<uint8_t> dibBytes;
        std::vector<uint8_t> bmp;
        if (!BytesOfBlock(dib.Get(), &dibBytes)) return Report(doing + ": the DIB cannot be read");
        dib.Reset();
        if (!BmpFromDib(dibBytes, &bmp, &error)) {
            return Report(doing + ": the plug-in returned " + error);
        }
        auto output = std::make_unique<PendingFile>(
            request.all ? NumberedPath(request.output, static_cast<uint32_t>(image))
                        : request.output);
        if (!output->Create(&error) || !output->Write(bmp, &error)) {
            return Report("writing " + output->Destination() + ": " + error);
        }
        outputs.push_back(std::move(output));
    }
    if (Interrupted()) return ReportCancelled("loading " + request.file);
    for (auto& output : outputs) {
        if (!output->Commit(&error)) {
            return Report("writing " + output->Destination() + ": " + error);
        }
    }
    return kExitOk;
}

int RunSave(const GifPlugin& plugin, const SaveRequest& request) {
    std::vector<uint8_t> dibBytes;
    std::string error;
    if (!ReadDib(request.input, &dibBytes, &error)) return Report(request.input + ": " + error);
    OwnedBlock dib;
    if (!BlockOfBytes(dibBytes, &dib)) return Report(request.input + ": out of memory");
    const std::string doing = "saving " + request.input + " as " + request.output;
    const std::string failure = "the GIF could not be written";
    if (Interrupted()) return ReportCancelled(doing);
    if (!request.settings.memory) {
        PendingFile pending(request.output);
        if (!pending.Create(&error)) return Report("writing " + request.output + ": " + error);
        if (!CallSave(plugin, pending.TempPath().c_str(), dib.Get(), nullptr, request.settings,
                      false, 0, kCaptionWriting)) {
            return ReportPluginFailure(doing, failure);
        }
        if (Interrupted()) return ReportCancelled(doing);
        if (!pending.Commit(&error)) return Report("writing " + request.output + ": " + error);
        return kExitOk;
    }
    OwnedBlock gif;
    if (!CallSave(plugin, nullptr, dib.Get(), gif.Address(), request.settings, false, 0,
                  kCaptionWriting)) {
        return ReportPluginFailure(doing, failure);
    }
    if (Interrupted()) return ReportCancelled(doing);
    std::vector<uint8_t> gifBytes;
    if (!BytesOfBlock(gif.Get(), &gifBytes)) {
        return Report(doing + ": the GIF block cannot be read");
    }
    if (!WriteFileAtomically(request.output, gifBytes, &error)) {
        return Report("writing " + request.output + ": " + error);
    }
    return kExitOk;
}

int RunAppend(const GifPlugin& plugin, const AppendRequest& request) {
    std::vector<uint8_t> dibBytes;
    std::string error;
    if (!ReadDib(request.input, &dibBytes, &error)) return Report(request.input + ": " + error);
    OwnedBlock dib;
    if (!BlockOfBytes(dibBytes, &dib)) return Report(request.input + ": out of memory");
    const SaveSettings& settings = request.settings;
    const std::string& animation = request.animation;
    const std::string doing = "appending " + request.input + " to " + animation;

    // The plug-in takes anything it cannot read as "no GIF yet" and would
    // replace it with a GIF of one frame: a file that exists and holds
    // something else is the user's mistake, not ours to overwrite.
    GifSource existing;
    if (FileExists(animation)) {
        if (!OpenGifSource(animation, settings.memory, &existing, &error)) {
            return Report(animation + ": " + error);
        }
        GifFileInfo record;
        if (existing.bytes > 0 && !QueryInfo(plugin, existing, 0, &record)) {
            return Report(doing + ": " + animation +
                          " exists and is not a GIF, or is damaged; it is left as it was");
        }
    }
    if (Interrupted()) return ReportCancelled(doing);
    if (!settings.memory) {
        if (!CallSave(plugin, animation.c_str(), dib.Get(), nullptr, settings, true, 0,
                      kCaptionAnimating)) {
            return ReportPluginFailure(doing, "the animation could not be written");
        }
        return kExitOk;
    }
    // On success the plug-in releases the old block and puts the new one's
    // handle in its place; on failure the old block stays ours.
    OwnedBlock gif = std::move(existing.block);
    if (!CallSave(plugin, nullptr, dib.Get(), gif.Address(), settings, true, 0,
                  kCaptionAnimating)) {
        return ReportPluginFailure(doing, "the animation could not be written");
    }
    if (Interrupted()) return ReportCancelled(doing);
    std::vector<uint8_t> gifBytes;
    if (!BytesOfBlock(gif.Get(), &gifBytes)) {
        return Report(doing + ": the GIF block cannot be read");
    }
    if (!WriteFileAtomically(animation, gifBytes, &error)) {
        return Report("writing " + animation + ": " + error);
    }
    return kExitOk;
}

// ---- animate --------------------------------------------------------------

namespace {

// One bar over the whole job. Append k rewrites frames 0 to k-1 and then
// writes frame k; each frame counts its rows from 1 again, so a count that
// does not grow means the next frame of the same append has begun.
struct AnimateProgress {
    ProgressBar* bar = nullptr;
    std::vector<uint32_t> heights;
    std::vector<uint64_t> rowsThrough;  // rowsThrough[k]: heights of frames 0..k
    size_t append = 0;
    size_t frameInAppend = 0;
    uint64_t rowsBefore = 0;
    int32_t lastCount = 0;

    void StartAppend(size_t index) {
        append = index;
        frameInAppend = 0;
        rowsBefore = 0;
        lastCount = 0;
        Draw(0);
    }

    void Draw(uint64_t rowsDone) const {
        const uint64_t rows = rowsThrough[append];
        const double part =
            rows == 0 ? 1.0 : static_cast<double>(rowsDone) / static_cast<double>(rows);
        const double whole =
            (static_cast<double>(append) + part) / static_cast<double>(heights.size());
        bar->Show(whole,
                  "frame " + std::to_string(append + 1) + "/" + std::to_string(heights.size()));
    }
};

int32_t ReceiveAnimateProgress(void* context, int32_t count, int32_t, int32_t, int32_t) {
    auto* progress = static_cast<AnimateProgress*>(context);
    if (Interrupted()) return 0;
    if (count <= progress->lastCount && progress->frameInAppend < progress->append) {
        progress->rowsBefore += progress->heights[progress->frameInAppend];
        ++progress->frameInAppend;
    }
    progress->lastCount = count;
    const uint64_t height = progress->heights[progress->frameInAppend];
    const uint64_t rows = std::min<uint64_t>(count > 0 ? static_cast<uint64_t>(count) : 0, height);
    progress->Draw(progress->rowsBefore + rows);
    return 1;
}

class ReceiverRegistration {
   public:
    ReceiverRegistration(QXProgressReceiver receiver, void* context)
        : param_(QXRegisterProgressReceiver(receiver, context)) {}
    ~ReceiverRegistration() {
        if (param_ != 0) QXUnregisterProgressReceiver(param_);
    }
    ReceiverRegistration(const ReceiverRegistration&) = delete;
    ReceiverRegistration& operator=(const ReceiverRegistration&) = delete;
    uint32_t Param() const { return param_; }

   private:
    uint32_t param_;
};

}  // namespace

int RunAnimate(const GifPlugin& plugin, const AnimateRequest& request) {
    const SaveSettings& settings = request.settings;
    // Every frame is read and checked before any work, so a bad frame late
    // in the list costs nothing.
    std::vector<std::vector<uint8_t>> dibs(request.frames.size());
    AnimateProgress progress;
    std::string error;
    for (size_t i = 0; i < request.frames.size(); ++i) {
        DibLayout layout;
        if (!ReadDib(request.frames[i], &dibs[i], &error) ||
            !DescribeDib(dibs[i], &layout, &error)) {
            return Report(request.frames[i] + ": " + error);
        }
        progress.heights.push_back(layout.height);
        progress.rowsThrough.push_back(
            (progress.rowsThrough.empty() ? 0 : progress.rowsThrough.back()) + layout.height);
    }
    ProgressBar bar("Building animation");
    progress.bar = &bar;
    ReceiverRegistration receiver(ReceiveAnimateProgress, &progress);
    if (receiver.Param() == 0) return Report("no progress receiver could be registered");

    PendingFile pending(request.output);
    if (!settings.memory && !pending.Create(&error)) {
        return Report("writing " + request.output + ": " + error);
    }
    OwnedBlock gif;
    // Ctrl-C is seen by the receiver during each append and between them.
    for (size_t i = 0; i < dibs.size(); ++i) {
        const std::string doing = "adding " + request.frames[i] + " to " + request.output;
        progress.StartAppend(i);
        OwnedBlock dib;
        if (!BlockOfBytes(dibs[i], &dib)) {
            bar.Finish();
            return Report(doing + ": out of memory");
        }
        const int32_t saved = settings.memory
                                  ? CallSave(plugin, nullptr, dib.Get(), gif.Address(), settings,
                                             true, receiver.Param(), 0)
                                  : CallSave(plugin, pending.TempPath().c_str(), dib.Get(), nullptr,
                                             settings, true, receiver.Param(), 0);
        if (!saved) {
            bar.Finish();
            return ReportPluginFailure(doing, "the animation could not be written");
        }
        if (Interrupted()) {
            bar.Finish();
            return ReportCancelled(doing);
        }
    }
    bar.Finish();
    if (!settings.memory) {
        if (!pending.Commit(&error)) return Report("writing " + request.output + ": " + error);
        return kExitOk;
    }
    std::vector<uint8_t> gifBytes;
    if (!BytesOfBlock(gif.Get(), &gifBytes)) {
        return Report("writing " + request.output + ": the GIF block cannot be read");
    }
    if (!WriteFileAtomically(request.output, gifBytes, &error)) {
        return Report("writing " + request.output + ": " + error);
    }
    return kExitOk;
}

}  // namespace qxgif
