// qxgif save: images as GIFs of one image each. Palette
// images keep their indices and colours; others are quantised. Many inputs
// run as a batch on threads, one output per input, synced once at the end.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "files.h"
#include "gif_inputs.h"

namespace qxgif {
namespace {

// The text is printed with fputs, so the %s in it reaches the reader as written. {image formats}
// is a mark that WithImageFormats replaces when the help is shown; keep it spelt as it is.
const char kHelp[] =
    "Usage: qxgif save IN... -o OUT.gif [--interlace] [--transparent RRGGBB]\n"
    "                  [--comment TEXT | --comment-file F] [--colors N] [--dither fs|none]\n"
    "                  [--memory] [--raw]\n"
    "\n"
    "Writes {image formats} images as GIF89a files of one image. A palette image\n"
    "of at most 256 colours (palette PNG, grey PNG of up to 8 bits, 1-, 4- or 8-bit\n"
    "BMP) keeps its indices and colours exactly; any other image is reduced to a\n"
    "palette by libimagequant, and its pixels under half alpha become the\n"
    "transparent index. IN '-' is standard input, OUT '-' standard output. With\n"
    "several INs, OUT needs %s (the input's name without folder and extension).\n"
    "OUT is replaced only when the whole GIF is written. A GIF IN gives its frames\n"
    "as a viewer shows them, with their delays and loop count, in one colour table\n"
    "(--raw: as stored), written anew by the plug-in's animation writer.\n"
    "\n"
    "  -o, --output OUT      the GIF file (or pattern) to write\n"
    "  --interlace           store the rows interlaced\n"
    "  --transparent RRGGBB  the palette colour to mark transparent, in hex\n"
    "                        (default: the image's own transparent colour)\n"
    "  --comment TEXT        a comment to store with the image\n"
    "  --comment-file F      the comment, read from file F\n"
    "  --colors N            at most N colours when quantising, 2 to 256 (default 256)\n"
    "  --dither fs|none      error diffusion when quantising (default fs)\n"
    "  --memory              let the plug-in write a memory block instead of a file\n"
    "  --raw                 a GIF's frames as stored, not as seen\n"
    "  -j N                  images saved at once\n"
    "\n"
    "Examples:\n"
    "  qxgif save photo.jpg -o photo.gif --colors 64\n"
    "  qxgif save old.gif -o new.gif          the same frames, one colour table\n";

// Filled in two steps: CLI11 writes inputs, output and options while it parses, then the Prepare
// step derives settings from options. The batch's threads share one Request and only read it.
struct Request {
    std::vector<std::string> inputs;
    std::string output;
    SaveOptions options;
    SaveSettings settings;
};

// Saves one input, on whichever thread of the batch took it. The whole GIF is built in memory and
// the output is touched only by the delivery at the end, so a failure before that leaves an
// existing file alone. On false, *error already names the input or output concerned, because
// RunBatch reports it without adding anything.
bool SaveOne(const GifPlugin& plugin, const Request& request, const std::string& input,
             const GlobalOptions& global, SyncMode sync, ProgressBar* bar, std::string* error) {
    // A GIF goes its own way before the DIB reader, since it may hold many frames. It still makes
    // one output, hence index 0 and no number added: the pattern out/%s.gif turns in/cat.gif into
    // out/cat.gif.
    if (InputIsGif(input)) {
        return SaveGifInput(plugin, input, OutputName(request.output, input, 0, false),
                            request.settings, global, sync, error);
    }
    std::vector<uint8_t> dibBytes;
    int transparentIndex = -1;
    if (!ReadInputDib(input, global.Decoding(), request.settings.quantize, &dibBytes,
                      &transparentIndex, error)) {
        *error = input + ": " + *error;
        return false;
    }
    if (!CheckTransparentColor(dibBytes, request.settings, error)) {
        *error = input + ": " + *error;
        return false;
    }
    OwnedBlock dib;
    if (!BlockOfBytes(dibBytes, &dib)) {
        *error = input + ": out of memory";
        return false;
    }
    const std::string output = OutputName(request.output, input, 0, false);
    const std::string doing = "saving " + input + " as " + output;
    // In a batch the bar counts finished jobs and is drawn by RunBatchSynced, so a job gets no bar
    // of its own there; a single input drives the bar itself.
    JobProgress progress(request.inputs.size() > 1 ? nullptr : bar, doing);
    GifBuilder builder;
    // An empty comment is passed as null, so --comment "" is the same as no comment. The pointer
    // refers to request.settings, which must stay unchanged until Add returns.
    const char* comment =
        request.settings.comment.empty() ? nullptr : request.settings.comment.c_str();
    if (!builder.Start(request.settings.memory, {}, error)) {
        *error = doing + ": " + *error;
        return false;
    }
    if (!builder.Add(plugin, dib.Get(), request.settings, transparentIndex, false, 0, comment,
                     progress.Param())) {
        *error = doing + ": " + builder.FailureText(plugin, "the GIF could not be written");
        return false;
    }
    std::vector<uint8_t> gif;
    if (!builder.Result(&gif, error)) {
        *error = doing + ": " + *error;
        return false;
    }
    // The last point at which a signal can stop this job before its output is written. RunBatch
    // does not print this message after a signal; it reports "cancelled" once for the whole run.
    if (Interrupted()) {
        *error = doing + ": cancelled";
        return false;
    }
    if (!DeliverLocked(output, gif, sync, error)) {
        *error = "writing " + output + ": " + *error;
        return false;
    }
    return true;
}

// Works in three stages: the options are registered now, the returned Prepare checks them after
// parsing, and the Job it returns runs once the plug-in is loaded. The shared_ptr keeps the
// Request alive through all three, as CLI11 holds pointers to its members and Define has long
// returned by then.
Prepare Define(CLI::App* command) {
    auto request = std::make_shared<Request>();
    command->add_option("inputs", request->inputs);
    command->add_option("-o,--output", request->output);
    DefineSaveOptions(command, &request->options);
    return [request]() -> Job {
        if (request->inputs.empty()) throw UsageError{"missing IN"};
        if (request->output.empty()) throw UsageError{"missing -o OUT.gif"};
        const bool several = request->inputs.size() > 1;
        if (several && !PatternHas(request->output, 's')) {
            throw UsageError{"with several INs, -o needs %s (the input's name) in it"};
        }
        if (several && request->output == "-") {
            throw UsageError{"standard output takes one GIF; give -o a pattern"};
        }
        // Also called for a single input, where nothing can clash: it builds the output name, and
        // so finds a wrong % directive before the plug-in is loaded.
        CheckDistinctOutputs(request->output, request->inputs, false);
        std::string settingsError;
        request->settings = ParseSaveSettings(request->options, &settingsError);
        // An unreadable comment file is a failure and no usage error, so it becomes a job that
        // only reports it.
        if (!settingsError.empty()) {
            return [settingsError](const GifPlugin&, const GlobalOptions&) {
                return Report(settingsError);
            };
        }
        return [request](const GifPlugin& plugin, const GlobalOptions& global) {
            const size_t count = request->inputs.size();
            ProgressBar bar("Writing GIF");
            // With several outputs each is delivered without a sync of its own and RunBatchSynced
            // syncs them together; a single one is synced as it is delivered.
            const SyncMode sync = count > 1 ? SyncMode::kLater : SyncMode::kNow;
            return RunBatchSynced(
                count, global.jobs, sync, &bar,
                [&](size_t i, std::string* error) {
                    // Capturing by reference works because RunBatchSynced returns only after its
                    // threads have been joined.
                    return SaveOne(plugin, *request, request->inputs[i], global, sync, &bar, error);
                },
                request->inputs);
        };
    };
}

}  // namespace

CommandEntry SaveCommand() {
    return {"save", "write {image formats} images as GIFs", kHelp, Define};
}

}  // namespace qxgif
