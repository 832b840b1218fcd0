// qxgif load: images of GIFs as PNG or BMP files, either as stored (the
// frame's own rectangle, its palette and transparent index kept) or, with
// --composite, as the plug-in's reader composes them on the canvas, as RGBA
// PNG. One reader per GIF: one walk, then each frame at its own cost. The outputs of one GIF are
// all made before any is delivered, so a failure or a cancel leaves none of them; many GIFs run as
// a batch on threads, and the batch syncs its outputs once at the end.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>

#include "bmp.h"
#include "commands.h"
#include "files.h"
#include "gif_frames.h"

namespace qxgif {
namespace {

const char kHelp[] =
    "Usage: qxgif load FILE... -o OUT [--image FRAMES] [--composite] [--memory]\n"
    "\n"
    "Writes images of GIFs as PNG or BMP files, the format chosen by OUT's extension\n"
    "(.png or .bmp; PNG for '-', standard output). Each image keeps its palette,\n"
    "its indices and its transparent index (a PNG tRNS chunk). With --composite each\n"
    "frame is written as a viewer shows it on the canvas, after the disposal of the\n"
    "frames before it and with transparency, as an RGBA PNG: the plug-in's compose,\n"
    "which starts from a transparent canvas as browsers do (the background colour is\n"
    "not painted). The GIF is read once, each frame decoded once. FILE '-' is\n"
    "standard input.\n"
    "\n"
    "OUT may be a pattern: %d or %0Nd is the image number, %s the input's name\n"
    "without folder and extension, %% a percent sign. With several frames and no %d,\n"
    "OUT.png gives OUT-0.png, OUT-1.png, ...; with several FILEs OUT needs %s.\n"
    "Nothing is written for a GIF unless all its images load.\n"
    "\n"
    "  -o, --output OUT  the file (or pattern) to write\n"
    "  --image FRAMES    the frames to load, counted from 0 (default 0): N, N-M, N-,\n"
    "                    last, all, or a list such as 0-9,20,30- (several: at most\n"
    "                    4 x --max-pixels pixels in all)\n"
    "  --composite       frames as seen on the canvas (RGBA PNG)\n"
    "  --memory          read FILE into a memory block and let the plug-in read the block\n"
    "  -j N              GIFs loaded at once\n"
    "\n"
    "Examples:\n"
    "  qxgif load anim.gif --image all --composite -o frame-%04d.png\n"
    "  qxgif load anim.gif --image 0-9,last -o raw-%d.png\n";

struct Request {
    std::vector<std::string> files;
    std::string output;
    std::string image;
    bool composite = false;
    bool memory = false;
};

struct Output {
    std::string path;
    std::vector<uint8_t> bytes;
};

bool Encode(const std::string& format, std::span<const uint8_t> dib, int transparentIndex,
            std::vector<uint8_t>* file, std::string* error) {
    if (format == "bmp") return BmpFromDib(dib, file, error);
    return PngFromDib(dib, transparentIndex, file, error);
}

// The frames a request names: "all", a range, or one number (the default 0),
// which is tried even past the end so that the plug-in's reason is given.
bool ChosenFrames(const Request& request, const GifReader& reader, const std::string& file,
                  std::vector<uint32_t>* frames, std::string* error) {
    const FrameSelection selection =
        FrameSelection::Parse(request.image.empty() ? "0" : request.image, "--image");
    const uint32_t count = reader.Count();
    if (selection.Single() && request.image != "last") {
        const uint32_t chosen =
            request.image.empty() ? 0 : ParseNumber(request.image, "--image", INT32_MAX);
        if (!request.composite || chosen < count) {
            frames->assign(1, chosen);
            return true;
        }
    }
    if (count == 0) {
        *error = file + " holds no image";
        return false;
    }
    if (!selection.Resolve(count, frames, error)) {
        *error = file + " has " + std::to_string(count) + (count == 1 ? " image" : " images") +
                 "; " + *error;
        return false;
    }
    return true;
}

bool LoadOne(const GifPlugin& plugin, const Request& request, const std::string& file,
             bool severalFiles, SyncMode sync, uint64_t pixelLimit, ProgressBar* bar,
             std::string* error) {
    GifSource source;
    if (!OpenGifSource(file, request.memory, &source, error)) {
        *error = file + ": " + *error;
        return false;
    }
    JobProgress progress(severalFiles ? nullptr : bar, "loading " + file);
    if (progress.Param() == 0) {
        *error = "no progress receiver could be registered";
        return false;
    }
    // The open walks the stream once; each frame then costs its own decoding.
    GifReader reader(plugin);
    progress.SetSpan(0, 0.05);
    if (!reader.Open(source, progress.Param(), error)) {
        *error = "reading " + file + ": " + *error;
        return false;
    }
    std::vector<uint32_t> frames;
    if (!ChosenFrames(request, reader, file, &frames, error)) return false;
    const bool several = frames.size() > 1 || request.image == "all";
    // Each image is within the limit, yet thousands of them from a few bytes
    // each would take as long as one without any: the call has its budget.
    if (several && pixelLimit != 0) {
        const uint64_t budget = kLoadAllBudget * pixelLimit;
        uint64_t total = 0;
        for (const uint32_t i : frames) {
            FrameRecord frame;
            if (!reader.Frame(i, &frame)) break;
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
    if (request.composite && !CheckPixelLimit(reader.Stream().screenWidth,
                                              reader.Stream().screenHeight, pixelLimit, error)) {
        *error = file + ": " + *error;
        return false;
    }
    std::vector<Output> outputs;
    for (size_t n = 0; n < frames.size(); ++n) {
        const uint32_t i = frames[n];
        const std::string what = "frame " + std::to_string(i) + " of " + file;
        const double share = 0.95 / static_cast<double>(frames.size());
        progress.SetSpan(0.05 + share * static_cast<double>(n), share);
        FrameRecord frame;
        const bool haveFrame = reader.Frame(i, &frame);
        // The plug-in refuses it too, with a reason that gives no numbers.
        if (haveFrame && !CheckPixelLimit(frame.width, frame.height, pixelLimit, error)) {
            *error = what + ": " + *error;
            return false;
        }
        const OwnedBlock dib(request.composite ? reader.Compose(i, progress.Param())
                                               : reader.Load(i, progress.Param()));
        if (dib.Get() == 0) {
            *error = what + ": " +
                     FailureText(plugin, "not a GIF, damaged, or no image " + std::to_string(i));
            return false;
        }
        std::vector<uint8_t> bytes;
        if (!BytesOfBlock(dib.Get(), &bytes)) {
            *error = what + ": the plug-in gave a DIB that cannot be read";
            return false;
        }
        Output output;
        output.path = OutputName(request.output, file, i, several);
        if (request.composite) {
            Picture seen;
            if (!PictureOfComposite(bytes, &seen, error) ||
                !PngFromRgba(seen.width, seen.height, seen.rgba, &output.bytes, error)) {
                *error = what + ": " + *error;
                return false;
            }
        } else {
            DibLayout layout;
            if (!DescribeDib(bytes, &layout, error)) {
                *error = what + ": the plug-in gave a DIB that cannot be read";
                return false;
            }
            if (!Encode(format, bytes, haveFrame ? frame.transparentIndex : -1, &output.bytes,
                        error)) {
                *error = what + ": " + *error;
                return false;
            }
        }
        outputs.push_back(std::move(output));
        if (Interrupted()) break;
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
        const FrameSelection selection = FrameSelection::Parse(request->image, "--image");
        const std::string& out = request->output;
        const bool several = request->files.size() > 1;
        const bool all = selection.Given() && !selection.Single();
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
        return [request, all](const GifPlugin& plugin, const GlobalOptions& global) {
            const size_t count = request->files.size();
            ProgressBar bar("Loading");
            const SyncMode sync = count > 1 || all ? SyncMode::kLater : SyncMode::kNow;
            return RunBatchSynced(
                count, global.jobs, sync, &bar,
                [&](size_t i, std::string* error) {
                    return LoadOne(plugin, *request, request->files[i], count > 1, sync,
                                   global.maxPixels, &bar, error);
                },
                request->files);
        };
    };
}

}  // namespace

CommandEntry LoadCommand() {
    return {"load", "write images of GIFs as PNG or BMP, as stored or as seen", kHelp, Define};
}

}  // namespace qxgif
