// qxgif load: images of GIFs as PNG or BMP files, either as stored (the
// frame's own rectangle, its palette and transparent index kept) or, with
// --composite, as seen on the canvas after the frames before it and their
// disposal, as RGBA PNG. The outputs of one GIF are all made before any is
// delivered, so a failure or a cancel leaves none of them; many GIFs run as
// a batch on threads, and the batch syncs its outputs once at the end.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>

#include "bmp.h"
#include "commands.h"
#include "files.h"

namespace qxgif {
namespace {

const char kHelp[] =
    "Usage: qxgif load FILE... -o OUT [--image N|all] [--composite] [--memory]\n"
    "\n"
    "Writes images of GIFs as PNG or BMP files, the format chosen by OUT's extension\n"
    "(.png or .bmp; PNG for '-', standard output). Each image keeps its palette,\n"
    "its indices and its transparent index (a PNG tRNS chunk). With --composite each\n"
    "frame is written as it is seen on the canvas, after the disposal of the frames\n"
    "before it and with transparency, as an RGBA PNG, as ImageMagick's -coalesce and\n"
    "Pillow give it. FILE '-' is standard input.\n"
    "\n"
    "OUT may be a pattern: %d or %0Nd is the image number, %s the input's name\n"
    "without folder and extension, %% a percent sign. With --image all and no %d,\n"
    "OUT.png gives OUT-0.png, OUT-1.png, ...; with several FILEs OUT needs %s.\n"
    "Nothing is written for a GIF unless all its images load.\n"
    "\n"
    "  -o, --output OUT  the file (or pattern) to write\n"
    "  --image N|all     the image to load, counted from 0 (default 0), or all (at\n"
    "                    most 4 x --max-pixels pixels in all)\n"
    "  --composite       frames as seen on the canvas (RGBA PNG)\n"
    "  --memory          read FILE into a memory block and let the plug-in read the block\n"
    "  -j N              GIFs loaded at once\n";

struct Request {
    std::vector<std::string> files;
    std::string output;
    std::string image;
    bool composite = false;
    bool memory = false;
};

// The canvas of a composited animation, RGBA, and the disposal of the frame
// drawn last, which applies before the next is drawn.
struct Canvas {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> saved;  // before the last frame, for disposal 3
    FrameRecord last{};
    bool haveLast = false;
    bool started = false;
    Rgba background{0, 0, 0, 0};  // the global table's background colour, opaque

    void ClearRect(const FrameRecord& f) {
        for (uint64_t y = f.top; y < std::min<uint64_t>(uint64_t{f.top} + f.height, height); ++y) {
            for (uint64_t x = f.left; x < std::min<uint64_t>(uint64_t{f.left} + f.width, width);
                 ++x) {
                std::memset(&rgba[(y * width + x) * 4], 0, 4);
            }
        }
    }

    // Restores what the last frame's disposal asks for.
    void Dispose() {
        if (!haveLast) return;
        if (last.disposal == 2) ClearRect(last);
        if (last.disposal == 3 && !saved.empty()) rgba = saved;
    }

    void Draw(std::span<const uint8_t> dib, const DibLayout& layout, const FrameRecord& f) {
        // What shows before the first frame: as ImageMagick and Pillow give
        // it, the background colour when that frame has no transparent
        // index, else nothing. A frame later disposed to the background is
        // cleared to transparent, as ImageMagick does and browsers show.
        if (!started && f.transparentIndex < 0 && background.alpha != 0) {
            for (size_t i = 0; i < rgba.size(); i += 4) {
                rgba[i] = background.red;
                rgba[i + 1] = background.green;
                rgba[i + 2] = background.blue;
                rgba[i + 3] = 255;
            }
        }
        started = true;
        Dispose();
        if (f.disposal == 3) {
            saved = rgba;
        } else {
            saved.clear();
        }
        for (uint32_t y = 0; y < layout.height; ++y) {
            const uint64_t cy = uint64_t{f.top} + y;
            if (cy >= height) break;
            for (uint32_t x = 0; x < layout.width; ++x) {
                const uint64_t cx = uint64_t{f.left} + x;
                if (cx >= width) break;
                const uint8_t index = DibPixelIndex(dib, layout, x, y);
                if (static_cast<int32_t>(index) == f.transparentIndex) continue;
                const Rgb color = DibColor(dib, layout, index);
                uint8_t* to = &rgba[(cy * width + cx) * 4];
                to[0] = color.red;
                to[1] = color.green;
                to[2] = color.blue;
                to[3] = 255;
            }
        }
        last = f;
        haveLast = true;
    }
};

// The colour of entry index of the GIF's global table, read from the head
// of the stream (the plug-in's records give the table's size, not its
// colours); transparent when there is no such entry.
Rgba GlobalColor(const GifSource& source, int32_t index) {
    if (index < 0) return {0, 0, 0, 0};
    std::vector<uint8_t> head(13 + 768, 0);
    size_t got = 0;
    if (source.memory) {
        std::vector<uint8_t> bytes;
        if (!BytesOfBlock(source.block.Get(), &bytes)) return {0, 0, 0, 0};
        got = std::min(bytes.size(), head.size());
        std::copy_n(bytes.begin(), got, head.begin());
    } else {
        const int fd = open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {0, 0, 0, 0};
        const ssize_t read = pread(fd, head.data(), head.size(), 0);
        close(fd);
        got = read > 0 ? static_cast<size_t>(read) : 0;
    }
    if (got < 13 || (head[10] & 0x80) == 0) return {0, 0, 0, 0};
    const size_t entries = size_t{2} << (head[10] & 7);
    const size_t at = 13 + static_cast<size_t>(index) * 3;
    if (static_cast<size_t>(index) >= entries || at + 3 > got) return {0, 0, 0, 0};
    return {head[at], head[at + 1], head[at + 2], 255};
}

struct Output {
    std::string path;
    std::vector<uint8_t> bytes;
};

bool Encode(const std::string& format, std::span<const uint8_t> dib, int transparentIndex,
            std::vector<uint8_t>* file, std::string* error) {
    if (format == "bmp") return BmpFromDib(dib, file, error);
    return PngFromDib(dib, transparentIndex, file, error);
}

bool LoadOne(const GifPlugin& plugin, const Request& request, const std::string& file,
             bool severalFiles, SyncMode sync, uint64_t pixelLimit, ProgressBar* bar,
             std::string* error) {
    GifSource source;
    if (!OpenGifSource(file, request.memory, &source, error)) {
        *error = file + ": " + *error;
        return false;
    }
    std::vector<uint32_t> images;
    const bool all = request.image == "all";
    uint32_t count = 0;
    if (all || request.composite) {
        if (!CountImages(plugin, source, &count, error)) return false;
        if (count == 0) {
            *error = file + " holds no image";
            return false;
        }
    }
    const uint32_t chosen =
        all || request.image.empty() ? 0 : ParseNumber(request.image, "--image", INT32_MAX);
    if (all) {
        for (uint32_t i = 0; i < count; ++i) images.push_back(i);
    } else {
        if (request.composite && chosen >= count) {
            *error = file + " has " + std::to_string(count) + (count == 1 ? " image" : " images") +
                     "; there is no image " + std::to_string(chosen);
            return false;
        }
        images.push_back(chosen);
    }
    // Each image is within the limit, yet thousands of them from a few bytes
    // each would take as long as one without any: the call has its budget.
    if (all && pixelLimit != 0) {
        const uint64_t budget = kLoadAllBudget * pixelLimit;
        uint64_t total = 0;
        for (const uint32_t i : images) {
            FrameRecord frame;
            if (!QueryFrame(plugin, source, static_cast<int32_t>(i), &frame)) break;
            total += uint64_t{frame.width} * frame.height;
            if (total > budget) {
                *error = file + ": its images hold more than " + std::to_string(budget) +
                         " pixels in all, over the budget of --image all (" +
                         std::to_string(kLoadAllBudget) + " x the pixel limit of " +
                         std::to_string(pixelLimit) + "); raise it with --max-pixels";
                return false;
            }
        }
    }
    // A stream without an extension takes PNG, as "-" does.
    const std::string format = OutputFormatOf(request.output) == "bmp" ? "bmp" : "png";
    JobProgress progress(severalFiles ? nullptr : bar, "loading " + file);
    if (progress.Param() == 0) {
        *error = "no progress receiver could be registered";
        return false;
    }
    Canvas canvas;
    if (request.composite) {
        FrameRecord stream;
        (void)QueryFrame(plugin, source, 0, &stream);
        canvas.width = stream.screenWidth;
        canvas.height = stream.screenHeight;
        canvas.rgba.assign(uint64_t{canvas.width} * canvas.height * 4, 0);
        canvas.background = GlobalColor(source, stream.backgroundIndex);
    }
    // A composited frame needs every frame before it drawn first.
    const uint32_t start = request.composite ? 0 : images.front();
    const uint32_t end = images.back() + 1;
    std::vector<Output> outputs;
    for (uint32_t i = start; i < end; ++i) {
        const bool wanted = all || i == chosen;
        const std::string what = "frame " + std::to_string(i) + " of " + file;
        progress.SetSpan(static_cast<double>(i - start) / (end - start), 1.0 / (end - start));
        FrameRecord frame;
        const bool haveFrame = QueryFrame(plugin, source, static_cast<int32_t>(i), &frame);
        // The plug-in refuses it too, with a reason that gives no numbers.
        if (haveFrame && !CheckPixelLimit(frame.width, frame.height, pixelLimit, error)) {
            *error = what + ": " + *error;
            return false;
        }
        OwnedBlock dib(plugin.load(source.Name(), source.block.Get(), static_cast<int32_t>(i),
                                   progress.Param(), 0, 0, 0));
        if (dib.Get() == 0) {
            *error = what + ": " +
                     FailureText(plugin, "not a GIF, damaged, or no image " + std::to_string(i));
            return false;
        }
        std::vector<uint8_t> bytes;
        DibLayout layout;
        if (!BytesOfBlock(dib.Get(), &bytes) || !DescribeDib(bytes, &layout, error)) {
            *error = what + ": the plug-in gave a DIB that cannot be read";
            return false;
        }
        if (request.composite && !haveFrame) {
            *error = what + ": the plug-in has no frame query, needed for --composite";
            return false;
        }
        Output output;
        if (wanted) output.path = OutputName(request.output, file, i, all);
        if (request.composite) {
            canvas.Draw(bytes, layout, frame);
            if (wanted &&
                !PngFromRgba(canvas.width, canvas.height, canvas.rgba, &output.bytes, error)) {
                *error = what + ": " + *error;
                return false;
            }
        } else if (wanted && !Encode(format, bytes, haveFrame ? frame.transparentIndex : -1,
                                     &output.bytes, error)) {
            *error = what + ": " + *error;
            return false;
        }
        if (wanted) outputs.push_back(std::move(output));
    }
    if (Interrupted()) {
        *error = "loading " + file + ": cancelled";
        return false;
    }
    // Once the first output has its name, a cancel would leave a part of
    // them: the rest follow it.
    for (const Output& output : outputs) {
        if (!DeliverLocked(output.path, output.bytes, sync, error, &output == &outputs.front())) {
            *error = "writing " + output.path + ": " + *error;
            return false;
        }
    }
    return true;
}

Prepare Define(CLI::App* command) {
    auto request = std::make_shared<Request>();
    command->add_option("files", request->files);
    command->add_option("-o,--output", request->output);
    command->add_option("--image", request->image);
    command->add_flag("--composite", request->composite)->disable_flag_override();
    command->add_flag("--memory", request->memory)->disable_flag_override();
    return [request]() -> Job {
        if (request->files.empty()) throw UsageError{"missing FILE"};
        if (request->output.empty()) throw UsageError{"missing -o OUT"};
        if (request->image != "all" && !request->image.empty()) {
            (void)ParseNumber(request->image, "--image", INT32_MAX);
        }
        const std::string& out = request->output;
        const bool several = request->files.size() > 1;
        const bool all = request->image == "all";
        if (OutputFormatOf(out) == "" && !IsStreamOutput(out)) {
            throw UsageError{"-o " + out +
                             ": the output format comes from the extension: .png or .bmp"};
        }
        if (request->composite && OutputFormatOf(out) == "bmp") {
            throw UsageError{"--composite writes RGBA PNG; -o needs the extension .png"};
        }
        if (several && !PatternHas(out, 's')) {
            throw UsageError{"with several FILEs, -o needs %s (the input's name) in it"};
        }
        if (out == "-" && (several || all)) {
            throw UsageError{"standard output takes one image; give -o a pattern"};
        }
        CheckDistinctOutputs(out, request->files, all);  // and refuses a bad pattern now
        return [request](const GifPlugin& plugin, const GlobalOptions& global) {
            const size_t count = request->files.size();
            ProgressBar bar("Loading");
            const SyncMode sync =
                count > 1 || request->image == "all" ? SyncMode::kLater : SyncMode::kNow;
            return RunBatchSynced(count, global.jobs, sync, &bar,
                                  [&](size_t i, std::string* error) {
                                      return LoadOne(plugin, *request, request->files[i], count > 1,
                                                     sync, global.maxPixels, &bar, error);
                                  });
        };
    };
}

}  // namespace

CommandEntry LoadCommand() {
    return {"load", "write images of GIFs as PNG or BMP, as stored or as seen", kHelp, Define};
}

}  // namespace qxgif
