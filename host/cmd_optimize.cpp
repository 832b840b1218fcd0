// qxgif optimize: the same animation, smaller. The frames are taken as a
// viewer shows them (the plug-in's reader), given one colour table where
// their colours fit it (else one each, exactly: nothing is quantised) and
// written by the plug-in's writer, optimised: each frame only where it
// changes what is shown, the rest transparent. The result shows the same
// frames with the same delays and loop count; when it would not be smaller,
// the input is written as it is.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "files.h"
#include "gif_rewrite.h"

namespace qxgif {
namespace {

const char kHelp[] =
    "Usage: qxgif optimize IN.gif -o OUT.gif [--lossy N] [--keep-repeats]\n"
    "\n"
    "Writes the same animation smaller: every frame as a viewer shows it, with its\n"
    "delay and the loop count, the colours exactly (one table for all frames where\n"
    "they fit), each frame stored only where it changes the picture. When that would\n"
    "not be smaller, OUT gets IN's bytes. A frame that changes nothing adds its delay\n"
    "to the frame before. IN '-' is standard input, OUT '-' standard output.\n"
    "\n"
    "  -o, --output OUT.gif  the GIF file to write\n"
    "  --lossy N             trade exactness for size, as edit --lossy does\n"
    "  --keep-repeats        keep a frame that changes nothing as an image of its own\n"
    "\n"
    "Example:\n"
    "  qxgif optimize recording.gif -o smaller.gif\n";

struct Request {
    std::string input;
    std::string output;
    std::string lossy;
    uint32_t lossiness = 0;
    bool keepRepeats = false;
};

int RunOptimize(const GifPlugin& plugin, const Request& request, const GlobalOptions& global) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadWholeFile(request.input, &bytes, &error)) return Report(request.input + ": " + error);
    GifRewrite rewrite;
    rewrite.input = request.input;
    rewrite.output = request.output;
    rewrite.palette.lossless = request.lossiness == 0;
    rewrite.lossiness = request.lossiness;
    rewrite.mergeRepeats = !request.keepRepeats;
    ProgressBar bar("Optimising");
    std::vector<uint8_t> gif;
    const bool done = RewriteGif(plugin, rewrite, bytes, global, &bar, &gif, &error);
    bar.Finish();
    if (!done) {
        if (Interrupted()) return Report("cancelled", CancelledExit());
        return Report(request.input + ": " + error);
    }
    if (request.lossiness == 0 && gif.size() >= bytes.size()) gif = bytes;
    return DeliverAnimation(request.output, gif);
}

Prepare Define(CLI::App* command) {
    auto request = std::make_shared<Request>();
    command->add_option("input", request->input);
    command->add_option("-o,--output", request->output);
    command->add_option("--lossy", request->lossy);
    command->add_flag("--keep-repeats", request->keepRepeats)->disable_flag_override();
    return [request]() -> Job {
        if (request->input.empty()) throw UsageError{"missing IN.gif"};
        if (request->output.empty()) throw UsageError{"missing -o OUT.gif"};
        request->lossiness = ParseLossy(request->lossy);
        return [request](const GifPlugin& plugin, const GlobalOptions& global) {
            return RunOptimize(plugin, *request, global);
        };
    };
}

}  // namespace

CommandEntry OptimizeCommand() {
    return {"optimize", "make a GIF smaller, showing the same frames", kHelp, Define};
}

}  // namespace qxgif
