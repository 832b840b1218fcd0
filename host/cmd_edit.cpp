// qxgif edit: changes an existing GIF. Delays, the loop count and the choice
// and order of frames are changed on the bytes (gif_blocks.h): each frame's
// data is copied as it is, so the edit costs a copy and the file keeps its
// size. Where a choice of frames would change what a viewer shows (a frame
// that draws over the one before it, whose predecessor is gone), and for
// --crop, --resize and --lossy, the frames are composed by the plug-in's
// reader and written anew by its writer, optimised.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "files.h"
#include "frame_geometry.h"
#include "gif_blocks.h"
#include "gif_frames.h"
#include "gif_rewrite.h"

namespace qxgif {
namespace {

const char kHelp[] =
    "Usage: qxgif edit IN.gif -o OUT.gif [--delay CS | --delays D1,D2,... | --fps F]\n"
    "                  [--loop N|none] [--frames FRAMES] [--crop WxH+X+Y]\n"
    "                  [--resize WxH] [--lossy N]\n"
    "\n"
    "Changes a GIF. New delays, a new loop count and a choice of frames keep every\n"
    "frame's data byte for byte (the edit takes the time of a copy), unless the\n"
    "choice would change what a viewer shows: a frame that draws over the one before\n"
    "it, where that one is dropped or moved. Then, and for --crop, --resize and\n"
    "--lossy, the frames are taken as a viewer shows them and written anew,\n"
    "optimised, with one colour table. IN '-' is standard input, OUT '-' standard\n"
    "output. OUT is replaced only when the whole GIF is written.\n"
    "\n"
    "  -o, --output OUT.gif  the GIF file to write\n"
    "  --delay CS            every frame's delay, in hundredths of a second\n"
    "  --delays D1,D2,...    one delay per frame kept, in order\n"
    "  --fps F               frames per second, up to 100\n"
    "  --loop N|none         play N times more, 0 for ever, none: once\n"
    "  --frames FRAMES       the frames to keep, in order: N, N-M (M-N backwards),\n"
    "                        N-, last, all, or a list such as 0-9,20,30-\n"
    "  --crop WxH+X+Y        keep this part of the screen\n"
    "  --resize WxH          scale the frames (Wx or xH keeps the aspect), with\n"
    "                        stb_image_resize\n"
    "  --lossy N             lossy LZW for recordings, 1 to 200, on gifsicle's scale:\n"
    "                        a pixel may take a colour up to about the square root\n"
    "                        of 10 N from its own (40 to 100 is usual)\n"
    "\n"
    "Examples:\n"
    "  qxgif edit rec.gif -o slow.gif --delay 20\n"
    "  qxgif edit anim.gif -o once.gif --loop none --frames 0-9,20,30-\n"
    "  qxgif edit anim.gif -o small.gif --resize 320x --lossy 50\n";

// The strings hold the options as typed, an empty one meaning not given. The typed values below
// them are filled by the lambda Define returns, and RunEdit works from those, using only input and
// output of the strings.
struct Request {
    std::string input;
    std::string output;
    std::string delay;
    std::string delays;
    std::string fps;
    std::string loop;
    std::string frames;
    std::string crop;
    std::string resize;
    std::string lossy;
    // Filled by the checks after parsing.
    FrameSelection selection;
    // Empty unless --delays was given. It holds one entry per kept frame, which can only be
    // checked in RunEdit, once the GIF's frame count is known.
    std::vector<uint32_t> listedDelays;
    // -1 stands for "not given" because 0 is a delay a user may ask for.
    int64_t commonDelay = -1;
    double framesPerSecond = 0;
    bool changeLoop = false;
    int32_t loopCount = 0;
    bool cropGiven = false;
    CropBox box;
    // Either one nonzero asks for a resize; both zero leave the size alone.
    uint32_t resizeWidth = 0;
    uint32_t resizeHeight = 0;
    uint32_t lossiness = 0;
};

// The delay of kept frame n, -1 for the frame's own.
int64_t NewDelay(const Request& request, size_t n) {
    // n is the place in the output, not the frame's number in the input: with --frames 5,2 the
    // first listed delay goes to frame 5. The index has no bounds check here and relies on RunEdit
    // having compared the list's length with the kept count.
    if (!request.listedDelays.empty()) return request.listedDelays[n];
    // The place goes along with the rate because a rate need not give a whole delay: 30 frames a
    // second is 3.33 hundredths a frame.
    if (request.framesPerSecond > 0) return FpsDelay(request.framesPerSecond, n);
    return request.commonDelay;
}

// Whether the kept frames show as they did: each draws over what the frame
// before it left, so each must follow its own predecessor, unless it covers
// the whole screen with no transparent index and so draws over nothing.
bool ShowsAsBefore(const GifBlocks& blocks, const std::vector<uint32_t>& kept) {
    for (size_t n = 0; n < kept.size(); ++n) {
        const GifBlockFrame& frame = blocks.frames[kept[n]];
        // The first kept frame has no predecessor, so only frame 0 may stand there unless it
        // covers the screen. Keeping 0,1,2 passes throughout; in 0,2 frame 2 fails, as 2 is not 0
        // + 1, and so do a repeat (3,3) and a backwards range (3,2).
        const bool follows = n == 0 ? kept[n] == 0 : kept[n] == kept[n - 1] + 1;
        const bool covers = frame.left == 0 && frame.top == 0 &&
                            frame.width >= blocks.screenWidth &&
                            frame.height >= blocks.screenHeight && !frame.transparent;
        if (!follows && !covers) return false;
    }
    return true;
}

int RunEdit(const GifPlugin& plugin, const Request& request, const GlobalOptions& global) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadWholeFile(request.input, &bytes, &error)) return Report(request.input + ": " + error);
    GifBlocks blocks;
    if (!ReadGifBlocks(bytes, &blocks, &error)) return Report(request.input + ": " + error);
    std::vector<uint32_t> kept;
    if (request.selection.Given()) {
        // The selection was parsed before the file was read; only now is there a frame count to
        // turn "last" or an open range such as 30- into frame numbers.
        if (!request.selection.Resolve(static_cast<uint32_t>(blocks.frames.size()), &kept,
                                       &error)) {
            return Report(request.input + ": " + error);
        }
    } else {
        for (uint32_t i = 0; i < blocks.frames.size(); ++i) kept.push_back(i);
    }
    // Catches a GIF without frames as well as a selection that leaves none.
    if (kept.empty()) return Report(request.input + ": no frame would be left");
    // Compared with the kept frames, not the input's: ten frames with --frames 0-2 need three
    // delays. This has to come before both branches below, since each calls NewDelay for the kept
    // places.
    if (!request.listedDelays.empty() && request.listedDelays.size() != kept.size()) {
        return Report("--delays lists " + std::to_string(request.listedDelays.size()) +
                      " delays for " + std::to_string(kept.size()) + " frames");
    }
    std::vector<uint8_t> gif;
    // New delays and a new loop count are absent from this test, so alone they never cause a
    // rewrite. Without --frames the kept list runs 0,1,2 and so on, which ShowsAsBefore accepts.
    const bool reencode = request.cropGiven || request.resizeWidth != 0 ||
                          request.resizeHeight != 0 || request.lossiness > 0 ||
                          !ShowsAsBefore(blocks, kept);
    ProgressBar bar("Editing");
    if (reencode) {
        GifRewrite rewrite;
        rewrite.input = request.input;
        rewrite.output = request.output;
        rewrite.frames = kept;
        // Captures by reference, so it may only be called while this block is running, as
        // RewriteGif does below.
        rewrite.change = [&](size_t n, SourceFrame* frame, std::string* fault) {
            Picture& picture = frame->picture;
            // Cropping comes first, so the crop box is in the original screen's pixels and the
            // resize applies to what is left: --crop 200x100+0+0 with --resize 100x scales a 200
            // pixel wide picture to 100.
            if (request.cropGiven && !CropPicture(request.box, &picture, fault)) return false;
            if ((request.resizeWidth != 0 || request.resizeHeight != 0) &&
                !ResizePicture(request.resizeWidth, request.resizeHeight, &picture, fault)) {
                return false;
            }
            const int64_t delay = NewDelay(request, n);
            // A negative value leaves the frame's own delay in place, while 0 replaces it.
            if (delay >= 0) frame->delay = static_cast<uint32_t>(delay);
            return true;
        };
        rewrite.lossiness = request.lossiness;
        rewrite.changeLoop = request.changeLoop;
        rewrite.loopCount = request.loopCount;
        if (!RewriteGif(plugin, rewrite, bytes, global, &bar, &gif, &error)) {
            // The bar is ended before the message is reported, and an interrupt is told apart from
            // a failure so that it gets its own exit code.
            bar.Finish();
            if (Interrupted()) return Report("cancelled", CancelledExit());
            return Report(request.input + ": " + error);
        }
    } else {
        GifBlockEdit edit;
        edit.frames = kept;
        // Runs parallel to edit.frames, with -1 passed on for each frame that keeps its own delay.
        for (size_t n = 0; n < kept.size(); ++n) edit.delays.push_back(NewDelay(request, n));
        edit.changeLoop = request.changeLoop;
        edit.loopCount = request.loopCount;
        gif = WriteGifBlocks(bytes, blocks, edit);
    }
    bar.Finish();
    return DeliverAnimation(request.output, gif);
}

Prepare Define(CLI::App* command) {
    // Shared because the options write into these strings during parsing, after Define has
    // returned, and the job reads them later still. Both lambdas hold a copy of the pointer.
    auto request = std::make_shared<Request>();
    command->add_option("input", request->input);
    command->add_option("-o,--output", request->output);
    command->add_option("--delay", request->delay);
    command->add_option("--delays", request->delays);
    command->add_option("--fps", request->fps);
    command->add_option("--loop", request->loop);
    command->add_option("--frames", request->frames);
    command->add_option("--crop", request->crop);
    command->add_option("--resize", request->resize);
    command->add_option("--lossy", request->lossy);
    return [request]() -> Job {
        if (request->input.empty()) throw UsageError{"missing IN.gif"};
        if (request->output.empty()) throw UsageError{"missing -o OUT.gif"};
        // Each test adds 0 or 1. Without this check NewDelay would silently prefer the list to the
        // rate, and the rate to the single delay.
        const int timings =
            !request->delay.empty() + !request->delays.empty() + !request->fps.empty();
        if (timings > 1) throw UsageError{"give one of --delay, --delays and --fps"};
        if (!request->delay.empty())
            request->commonDelay = ParseNumber(request->delay, "--delay", 65535);
        request->listedDelays = ParseDelayList(request->delays, "--delays");
        if (!request->fps.empty()) request->framesPerSecond = ParseFps(request->fps);
        // Kept apart from the count because a loopCount of 0 is itself a request, to play for
        // ever.
        request->changeLoop = !request->loop.empty();
        request->loopCount = ParseLoop(request->loop);
        request->selection = FrameSelection::Parse(request->frames, "--frames");
        request->cropGiven = !request->crop.empty();
        if (request->cropGiven) request->box = ParseCrop(request->crop);
        if (!request->resize.empty()) {
            ParseResize(request->resize, &request->resizeWidth, &request->resizeHeight);
        }
        request->lossiness = ParseLossy(request->lossy);
        return [request](const GifPlugin& plugin, const GlobalOptions& global) {
            return RunEdit(plugin, *request, global);
        };
    };
}

}  // namespace

CommandEntry EditCommand() {
    return {"edit", "change delays, loop count, frames, size of a GIF", kHelp, Define};
}

}  // namespace qxgif
