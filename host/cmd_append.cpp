// qxgif append: one image (or a GIF's frames) as the last frames of an
// animated GIF. The animation is read under an exclusive lock on the file,
// the plug-in appends to a copy (in a block with --memory, else in a file of
// a scratch folder), and the result replaces the file while the lock is
// still held, so two appends to one file never lose each other's frame.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "files.h"
#include "gif_inputs.h"

namespace qxgif {
namespace {

const char kHelp[] =
    "Usage: qxgif append IN ANIM.gif [--delay CENTISECONDS] [--interlace]\n"
    "                    [--transparent RRGGBB] [--comment TEXT | --comment-file F]\n"
    "                    [--colors N] [--dither fs|none] [--memory]\n"
    "\n"
    "Adds the image IN ({image formats}, quantised as 'save' does) as the last frame\n"
    "of the animated GIF ANIM.gif, which is created when it does not exist. What an\n"
    "append keeps and what it sets:\n"
    "  - every existing frame keeps its position, its disposal method and user-input\n"
    "    flag, its own transparent index, and its own nonzero delay;\n"
    "  - frames without a delay get this call's delay, and frames without a\n"
    "    transparent index this call's transparent colour;\n"
    "  - every frame is written with this call's interlace setting and with its own\n"
    "    local colour table;\n"
    "  - existing comments are dropped, and this call's comment is written once,\n"
    "    after the new frame;\n"
    "  - the looping extension is added;\n"
    "  - the new frame goes at 0,0 with this call's delay, interlacing and\n"
    "    transparent colour.\n"
    "ANIM.gif is locked while it is read and replaced, is replaced only when the\n"
    "whole new animation is written, and is never replaced when it is not a GIF.\n"
    "IN '-' is standard input. A GIF IN adds all its frames as a viewer shows them,\n"
    "each with its own delay unless --delay is given.\n"
    "\n"
    "  --delay CENTISECONDS  time the new frame shows, 0 to 65535 (default 10)\n"
    "  --interlace           store the rows interlaced\n"
    "  --transparent RRGGBB  the palette colour to mark transparent, in hex\n"
    "  --comment TEXT        a comment to store after the new frame\n"
    "  --comment-file F      the comment, read from file F\n"
    "  --colors N            at most N colours when quantising, 2 to 256 (default 256)\n"
    "  --dither fs|none      error diffusion when quantising (default fs)\n"
    "  --memory              let the plug-in append in a memory block\n"
    "\n"
    "Example:\n"
    "  qxgif append intro.gif movie.gif        intro's frames after movie's\n";

struct Request {
    std::vector<std::string> arguments;
    std::string delay;
    SaveOptions options;
    SaveSettings settings;
};

// Whether the plug-in refused the append for an existing frame over the
// pixel limit; *message then names the frame, its size, the limit and the
// option, which the plug-in's reason does not.
bool FrameOverLimit(const GifPlugin& plugin, std::span<const uint8_t> existing, uint64_t limit,
                    std::string* message) {
    if (limit == 0 || existing.empty() || plugin.errorReason == nullptr ||
        plugin.errorReason() != QX_REASON_TOO_LARGE) {
        return false;
    }
    GifSource source;
    source.memory = true;
    if (!BlockOfBytes(existing, &source.block)) return false;
    FrameRecord frame;
    for (int32_t i = 0; QueryFrame(plugin, source, i, &frame); ++i) {
        if (!CheckPixelLimit(frame.width, frame.height, limit, message)) {
            *message = "frame " + std::to_string(i) + ": " + *message;
            return true;
        }
    }
    return false;
}

int RunAppend(const GifPlugin& plugin, const Request& request, const GlobalOptions& global) {
    const std::string& input = request.arguments[0];
    const std::string& animation = request.arguments[1];
    const SaveSettings& settings = request.settings;
    std::string error;
    std::vector<InputFrame> frames;
    if (!ReadInputFrames(plugin, input, global, settings, &frames, &error)) {
        return Report(input + ": " + error, Interrupted() ? CancelledExit() : kExitFailure);
    }
    const std::string doing = "appending " + input + " to " + animation;

    // A bound only against a name that keeps coming and going.
    constexpr int kMostRounds = 100;
    for (int round = 0;; ++round) {
        LockedFile lock;
        bool exists = false;
        std::vector<uint8_t> existing;
        if (animation == "-") {
            exists = true;
            if (!ReadWholeFile("-", &existing, &error)) return Report(animation + ": " + error);
        } else if (!lock.Open(animation, &exists, &error) ||
                   (exists && !lock.ReadAll(&existing, &error))) {
            return Interrupted() ? Report(doing + ": cancelled", CancelledExit())
                                 : Report(animation + ": " + error);
        }
        // The plug-in takes anything it cannot read as "no GIF yet" and would
        // replace it with a GIF of one frame: a file that exists and holds
        // something else is the user's mistake, not ours to overwrite.
        if (!existing.empty()) {
            GifSource source;
            source.memory = true;
            if (!BlockOfBytes(existing, &source.block)) return Report(doing + ": out of memory");
            GifFileInfo record{};
            (void)plugin.info(nullptr, source.block.Get(), 0, &record);
            if (QXGetErrorStatus() != 0) {
                return Report(doing + ": " + animation +
                              " exists and is not a GIF, or is damaged; it is left as it was");
            }
        }
        if (Interrupted()) return Report(doing + ": cancelled", CancelledExit());
        JobProgress progress(nullptr, doing);
        ProgressBar bar("Building animation");
        GifBuilder builder;
        if (!builder.Start(settings.memory, existing, &error)) return Report(doing + ": " + error);
        const char* comment = settings.comment.empty() ? nullptr : settings.comment.c_str();
        for (size_t i = 0; i < frames.size(); ++i) {
            OwnedBlock dib;
            if (!BlockOfBytes(frames[i].dib, &dib)) return Report(input + ": out of memory");
            if (!builder.Add(plugin, dib.Get(), settings, frames[i].transparentIndex, true,
                             frames[i].delay, i + 1 == frames.size() ? comment : nullptr,
                             progress.Param())) {
                bar.Finish();
                if (CallCancelled()) return Report(doing + ": cancelled", CancelledExit());
                // Asked first: the frame queries that follow set the reason anew.
                const std::string reason =
                    builder.FailureText(plugin, "the animation could not be written");
                std::string tooLarge;
                if (FrameOverLimit(plugin, existing, global.maxPixels, &tooLarge)) {
                    return Report(doing + ": " + animation + ": " + tooLarge);
                }
                return Report(doing + ": " + reason);
            }
        }
        bar.Finish();
        std::vector<uint8_t> gif;
        if (!builder.Result(&gif, &error)) return Report(doing + ": " + error);
        if (Interrupted()) return Report(doing + ": cancelled", CancelledExit());
        if (!DeliverFile(animation, gif, SyncMode::kNow, &error, !exists && animation != "-")) {
            // Nothing was there to lock, and another append made the file while
            // this one worked: start again on that file, so neither frame is lost.
            if (!exists && error == kCreatedMeanwhile && round + 1 < kMostRounds) continue;
            if (Interrupted())
                return Report("writing " + animation + ": cancelled", CancelledExit());
            return Report("writing " + animation + ": " + error);
        }
        return kExitOk;
    }
}

Prepare Define(CLI::App* command) {
    auto request = std::make_shared<Request>();
    command->add_option("arguments", request->arguments);
    command->add_option("--delay", request->delay);
    DefineSaveOptions(command, &request->options);
    return [request]() -> Job {
        if (request->arguments.empty()) throw UsageError{"missing IN and ANIM.gif"};
        if (request->arguments.size() == 1) throw UsageError{"missing ANIM.gif"};
        if (request->arguments.size() > 2) {
            throw UsageError{"unexpected argument '" + request->arguments[2] + "'"};
        }
        if (request->arguments[0] == "-" && request->arguments[1] == "-") {
            throw UsageError{"IN and ANIM.gif cannot both be standard input"};
        }
        std::string error;
        request->settings = ParseSaveSettings(request->options, &error);
        if (!request->delay.empty()) {
            request->settings.delay = ParseNumber(request->delay, "--delay", 65535);
            request->settings.delayGiven = true;
        }
        if (request->settings.raw)
            throw UsageError{"append takes a GIF's frames as seen; --raw is for save and animate"};
        if (!error.empty()) {
            return [error](const GifPlugin&, const GlobalOptions&) { return Report(error); };
        }
        return [request](const GifPlugin& plugin, const GlobalOptions& global) {
            return RunAppend(plugin, *request, global);
        };
    };
}

}  // namespace

CommandEntry AppendCommand() {
    return {"append", "add an image as the last frame of an animated GIF", kHelp, Define};
}

}  // namespace qxgif
