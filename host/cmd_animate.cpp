// qxgif animate: an animated GIF from image files (PNG, JPEG, BMP), one
// append of the plug-in per frame, each frame with its own delay. Every
// frame is read and checked before the first append, so a bad frame late in
// the list costs nothing; the animation appears only when every frame is in.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "files.h"

namespace qxgif {
namespace {

const char kHelp[] =
    "Usage: qxgif animate -o ANIM.gif [--delay CENTISECONDS | --delays D1,D2,...]\n"
    "                     [--interlace] [--transparent RRGGBB]\n"
    "                     [--comment TEXT | --comment-file F] [--colors N]\n"
    "                     [--dither fs|none] [--memory] FRAME...\n"
    "\n"
    "Builds an animated GIF from image files (PNG, JPEG or BMP, quantised as 'save'\n"
    "does), with one progress bar over the whole job on a terminal. A FRAME given as\n"
    "FILE@CENTISECONDS (for instance frame-1.png@200) shows for that long, when FILE\n"
    "exists and the whole argument does not. A signal cancels; ANIM.gif appears only\n"
    "when every frame is in.\n"
    "\n"
    "  -o, --output ANIM.gif  the GIF file to write ('-': standard output)\n"
    "  --delay CENTISECONDS   time each frame shows, 0 to 65535 (default 10)\n"
    "  --delays D1,D2,...     one delay per frame, in order\n"
    "  --interlace            store the rows interlaced\n"
    "  --transparent RRGGBB   the palette colour to mark transparent, in hex\n"
    "  --comment TEXT         a comment to store after the last frame\n"
    "  --comment-file F       the comment, read from file F\n"
    "  --colors N             at most N colours when quantising, 2 to 256 (default 256)\n"
    "  --dither fs|none       error diffusion when quantising (default fs)\n"
    "  --memory               accepted as before; the animation is always built in a\n"
    "                         memory block, which is several times faster than a file\n";

struct Request {
    std::vector<std::string> frames;
    std::string output;
    std::string delay;
    std::string delays;
    SaveOptions options;
    SaveSettings settings;
    std::vector<uint32_t> frameDelays;  // one per frame
};

struct Frame {
    OwnedBlock dib;
    int transparentIndex = -1;
};

int RunAnimate(const GifPlugin& plugin, const Request& request, const GlobalOptions& global) {
    const SaveSettings& settings = request.settings;
    std::vector<Frame> frames(request.frames.size());
    std::string error;
    for (size_t i = 0; i < request.frames.size(); ++i) {
        std::vector<uint8_t> dib;
        if (Interrupted()) return Report("cancelled", CancelledExit());
        if (!ReadInputDib(request.frames[i], global.Decoding(), settings.quantize, &dib,
                          &frames[i].transparentIndex, &error)) {
            return Report(request.frames[i] + ": " + error,
                          Interrupted() ? CancelledExit() : kExitFailure);
        }
        if (!BlockOfBytes(dib, &frames[i].dib))
            return Report(request.frames[i] + ": out of memory");
    }
    ProgressBar bar("Building animation");
    JobProgress progress(&bar, "animating");
    if (progress.Param() == 0) return Report("no progress receiver could be registered");
    GifBuilder builder;
    // Always in a block: each append reads and writes the whole animation, and
    // through a file that is a temporary file, a copy and a sync per frame.
    if (!builder.Start(true, {}, &error)) return Report(request.output + ": " + error);
    const double share = 1.0 / static_cast<double>(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string doing = "adding " + request.frames[i] + " to " + request.output;
        progress.SetSpan(share * static_cast<double>(i), share);
        const bool last = i + 1 == frames.size();
        const char* comment =
            last && !settings.comment.empty() ? settings.comment.c_str() : nullptr;
        if (!builder.Add(plugin, frames[i].dib.Get(), settings, frames[i].transparentIndex, true,
                         request.frameDelays[i], comment, progress.Param())) {
            bar.Finish();
            if (CallCancelled()) return Report(doing + ": cancelled", CancelledExit());
            return Report(doing + ": " +
                          builder.FailureText(plugin, "the animation could not be written"));
        }
        if (Interrupted()) {
            bar.Finish();
            return Report(doing + ": cancelled", CancelledExit());
        }
    }
    bar.Finish();
    std::vector<uint8_t> gif;
    if (!builder.Result(&gif, &error)) return Report(request.output + ": " + error);
    if (!DeliverLocked(request.output, gif, SyncMode::kNow, &error)) {
        if (Interrupted())
            return Report("writing " + request.output + ": cancelled", CancelledExit());
        return Report("writing " + request.output + ": " + error);
    }
    return kExitOk;
}

// FILE@CENTISECONDS, when FILE exists and the whole argument does not.
bool SplitFrameDelay(const std::string& argument, std::string* file, uint32_t* delay) {
    const size_t at = argument.rfind('@');
    if (at == std::string::npos || at + 1 == argument.size() || FileExists(argument)) return false;
    const std::string name = argument.substr(0, at);
    if (!FileExists(name) && name != "-") return false;
    *delay = ParseNumber(argument.substr(at + 1), "the delay of " + name, 65535);
    *file = name;
    return true;
}

Prepare Define(CLI::App* command) {
    auto request = std::make_shared<Request>();
    command->add_option("frames", request->frames);
    command->add_option("-o,--output", request->output);
    command->add_option("--delay", request->delay);
    command->add_option("--delays", request->delays);
    DefineSaveOptions(command, &request->options);
    return [request]() -> Job {
        if (request->output.empty()) throw UsageError{"missing -o ANIM.gif"};
        if (request->frames.empty()) throw UsageError{"missing the frames"};
        if (!request->delay.empty() && !request->delays.empty()) {
            throw UsageError{"give --delay or --delays, not both"};
        }
        std::string error;
        request->settings = ParseSaveSettings(request->options, &error);
        const uint32_t common =
            request->delay.empty() ? 10 : ParseNumber(request->delay, "--delay", 65535);
        request->frameDelays.assign(request->frames.size(), common);
        if (!request->delays.empty()) {
            std::vector<uint32_t> listed;
            size_t start = 0;
            for (;;) {
                const size_t comma = request->delays.find(',', start);
                listed.push_back(
                    ParseNumber(request->delays.substr(start, comma - start), "--delays", 65535));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            if (listed.size() != request->frames.size()) {
                throw UsageError{"--delays lists " + std::to_string(listed.size()) +
                                 " delays for " + std::to_string(request->frames.size()) +
                                 " frames"};
            }
            request->frameDelays = listed;
        }
        for (size_t i = 0; i < request->frames.size(); ++i) {
            std::string file;
            uint32_t delay = 0;
            if (SplitFrameDelay(request->frames[i], &file, &delay)) {
                request->frames[i] = file;
                request->frameDelays[i] = delay;
            }
        }
        if (!error.empty()) {
            return [error](const GifPlugin&, const GlobalOptions&) { return Report(error); };
        }
        return [request](const GifPlugin& plugin, const GlobalOptions& global) {
            return RunAnimate(plugin, *request, global);
        };
    };
}

}  // namespace

CommandEntry AnimateCommand() {
    return {"animate", "build an animated GIF from PNG, JPEG or BMP frames", kHelp, Define};
}

}  // namespace qxgif
