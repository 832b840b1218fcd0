// The animation writer on frames the input describes: sizes, positions,
// depths, palettes (repeated colours included), disposals, transparency and
// interlacing per frame, a fixed or a growing screen, a global table, the
// frames written in one writer or the later ones appended by a second, and a
// close with commit 0 or 1. The frames go through a writer without the
// optimise flag and one with it (and with repeats merged): every image of the two results must show
// the same screen (composed through common/gif_canvas.h over giflib's
// decoding, and by the plug-in's reader), the plain result must hold the frames as given, the
// plug-in's frame query must count them, a commit 0 must leave the block as it was, and no block or
// data file may be left behind. Some frames ask for lossy coding: then the
// results need only decode, their frames keep the transparent index exactly
// where the frames given have it, and every screen is clear exactly where
// the exact frames' screen is.
#include <qx/comlib.h>
#include <qx/gif_plugin.h>
#include <qx/platform.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dib.h"
#include "fuzz_support.h"
#include "gif_compose.h"

namespace {

// The input read a byte at a time, zeros past its end.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t Next() { return at < size ? data[at++] : 0; }
};

struct FuzzFrame {
    TestImage image;
    GifFrameSettings settings;
};

std::vector<FuzzFrame> FramesOf(Reader& in, int count) {
    std::vector<FuzzFrame> frames;
    for (int i = 0; i < count; ++i) {
        FuzzFrame frame;
        const uint8_t shape = in.Next();
        const int bitCount = shape % 3 == 0 ? 1 : shape % 3 == 1 ? 4 : 8;
        frame.image.bitCount = bitCount;
        frame.image.width = 1 + in.Next() % 16;
        frame.image.height = 1 + in.Next() % 16;
        // A few colours, so that frames share some and repeat some.
        const int colors = 1 + in.Next() % (1 << bitCount);
        for (int c = 0; c < colors; ++c) {
            const uint8_t shade = static_cast<uint8_t>(in.Next() % 8 * 32);
            frame.image.palette.push_back(Rgb(shade, static_cast<uint8_t>(shade ^ 0x40), 0));
        }
        const int indices = (shape >> 2) % 2 == 0 ? colors : 1 << bitCount;
        for (int p = 0; p < frame.image.width * frame.image.height; ++p) {
            frame.image.pixels.push_back(static_cast<uint8_t>(in.Next() % indices));
        }
        frame.settings = {};
        frame.settings.structSize = sizeof frame.settings;
        frame.settings.left = in.Next() % 24;
        frame.settings.top = in.Next() % 24;
        frame.settings.delay = in.Next();
        frame.settings.disposal = static_cast<int32_t>(in.Next() % 5) - 1;
        const uint8_t transparent = in.Next();
        frame.settings.transparentIndex =
            transparent % 3 == 0 ? -1 : static_cast<int32_t>(transparent % indices);
        frame.settings.interlaced = (shape >> 3) & 1;
        frame.settings.lossy = (shape >> 4) % 4 == 0 ? in.Next() % 201u : 0;
        frames.push_back(frame);
    }
    return frames;
}

// Every pixel and transparent index of every frame inside its palette.
bool WellFormed(const std::vector<FuzzFrame>& frames) {
    for (const FuzzFrame& frame : frames) {
        const size_t colors = frame.image.palette.size();
        if (frame.settings.transparentIndex >= static_cast<int32_t>(colors)) return false;
        for (const uint8_t pixel : frame.image.pixels) {
            if (pixel >= colors) return false;
        }
    }
    return true;
}

// One writer over frames [first, last) into *block; 1 when it committed.
int32_t Write(HGLOBAL* block, const GifWriterSettings& settings,
              const std::vector<FuzzFrame>& frames, size_t first, size_t last, int32_t commit) {
    const HGIFWRITER writer =
        _QXGifOpenWriter(nullptr, block, &settings, "fuzz", QuietProgress(), 3, 0, 1);
    if (writer == 0) return 0;
    for (size_t i = first; i < last; ++i) {
        HGLOBAL dib = DibFromImage(frames[i].image);
        const int32_t added = _QXGifWriterAddFrame(writer, dib, &frames[i].settings);
        GlobalFree(dib);
        if (added != 1) std::abort();  // every frame here is one the writer takes
    }
    return _QXGifCloseWriter(writer, commit);
}

struct Outcome {
    int32_t result = 0;
    std::vector<uint8_t> bytes;
};

Outcome WriteAll(GifWriterSettings settings, const std::vector<FuzzFrame>& frames, size_t split,
                 int32_t commit) {
    Outcome outcome;
    HGLOBAL block = 0;
    const uint32_t flags = settings.flags;
    if (split > 0) {
        settings.flags = 0;
        if (Write(&block, settings, frames, 0, split, 1) != 1) std::abort();
        settings.flags = flags | QX_GIF_WRITE_APPEND;
    }
    const HGLOBAL before = block;
    const std::vector<uint8_t> old = block != 0 ? BytesOfBlock(block) : std::vector<uint8_t>{};
    outcome.result = Write(&block, settings, frames, split, frames.size(), commit);
    if (outcome.result != 1) std::abort();  // in memory nothing here can fail
    if (commit == 0 && (block != before || (block != 0 && BytesOfBlock(block) != old))) {
        std::abort();  // a commit 0 leaves the block as it was
    }
    outcome.bytes = commit != 0 ? BytesOfBlock(block) : std::vector<uint8_t>{};
    GlobalFree(block);
    return outcome;
}

// Whether the GIF written with repeats merged shows the screens of the plain
// one for the same times: each of its images is a run of the plain images
// that show one screen, its delay the run's, a run going on only while
// frames with a delay add to it.
bool ShowsTheSameForAsLong(const GiflibGif& plain, const ComposedGif& screens,
                           const std::vector<uint8_t>& bytes) {
    const GiflibGif gif = DecodeWithGiflib(bytes);
    const ComposedGif composed = ComposeEveryImage(gif);
    if (!composed.ok || composed.screens.empty()) return false;
    size_t image = 0;
    int run = plain.frames[0].delay;
    if (composed.screens[0] != screens.screens[0]) return false;
    for (size_t i = 1; i < plain.frames.size(); ++i) {
        const int delay = plain.frames[i].delay;
        if (run < gif.frames[image].delay && delay > 0 &&
            screens.screens[i] == composed.screens[image]) {
            run += delay;
            continue;
        }
        if (run != gif.frames[image].delay || ++image == gif.frames.size()) return false;
        if (composed.screens[image] != screens.screens[i]) return false;
        run = delay;
    }
    return image + 1 == gif.frames.size() && run == gif.frames[image].delay;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 8192) return 0;
    Reader in{data, size};
    const uint8_t options = in.Next();
    const int count = 1 + in.Next() % 8;
    GifWriterSettings settings = {};
    settings.structSize = sizeof settings;
    const bool fixedScreen = (options & 1) != 0;
    settings.screenWidth = fixedScreen ? 1 + in.Next() % 32 : 0;
    settings.screenHeight = fixedScreen ? 1 + in.Next() % 32 : 0;
    settings.loopCount = (options & 2) != 0 ? -1 : 0;
    const int32_t commit = (options & 4) != 0 ? 0 : 1;
    const std::vector<FuzzFrame> frames = FramesOf(in, count);
    const size_t split = (options & 8) != 0 ? static_cast<size_t>(in.Next()) % frames.size() : 0;
    HGLOBAL global = 0;
    if ((options & 16) != 0) {
        global = DibFromImage(frames[0].image);
        settings.globalTable = global;
    }
    bool lossy = false;
    for (const FuzzFrame& frame : frames) lossy = lossy || frame.settings.lossy != 0;
    const Outcome plain = WriteAll(settings, frames, split, commit);
    settings.flags = QX_GIF_WRITE_OPTIMIZE;
    const Outcome optimised = WriteAll(settings, frames, split, commit);
    // Repeats are found on the exact screens; lossy frames show near them.
    const bool merging = (options & 32) != 0 && !lossy;
    Outcome merged;
    if (merging) {
        settings.flags = QX_GIF_WRITE_OPTIMIZE | QX_GIF_WRITE_MERGE_REPEATS;
        merged = WriteAll(settings, frames, split, commit);
    }
    Outcome exact;
    if (lossy && commit != 0) {
        std::vector<FuzzFrame> exactFrames = frames;
        for (FuzzFrame& frame : exactFrames) frame.settings.lossy = 0;
        settings.flags = 0;
        exact = WriteAll(settings, exactFrames, split, commit);
    }
    GlobalFree(global);
    if (lossy && commit != 0) {
        const GiflibGif gif = DecodeWithGiflib(plain.bytes);
        if (!gif.ok || gif.frames.size() != frames.size()) std::abort();
        for (size_t i = 0; i < frames.size(); ++i) {
            const std::vector<uint8_t>& got = gif.frames[i].pixels;
            const std::vector<uint8_t>& given = frames[i].image.pixels;
            if (got.size() != given.size()) std::abort();
            if (frames[i].settings.lossy == 0 && got != given) std::abort();
            const int32_t transparent = frames[i].settings.transparentIndex;
            for (size_t k = 0; k < got.size(); ++k) {
                if ((got[k] == transparent) != (given[k] == transparent)) std::abort();
            }
        }
        const ComposedGif a = ComposeEveryImage(exact.bytes);
        const ComposedGif b = ComposeEveryImage(optimised.bytes);
        if (!a.ok || !b.ok || a.width != b.width || a.height != b.height ||
            a.screens.size() != b.screens.size()) {
            std::abort();
        }
        for (size_t i = 0; i < a.screens.size(); ++i) {
            for (size_t k = 0; k < a.screens[i].size(); ++k) {
                if ((a.screens[i][k] == kGifClearPixel) != (b.screens[i][k] == kGifClearPixel)) {
                    std::abort();
                }
            }
        }
    } else if (commit != 0) {
        const GiflibGif gif = DecodeWithGiflib(plain.bytes);
        if (!gif.ok || gif.frames.size() != frames.size()) std::abort();
        for (size_t i = 0; i < frames.size(); ++i) {
            if (gif.frames[i].pixels != frames[i].image.pixels) std::abort();
        }
        const ComposedGif a = ComposeEveryImage(gif);
        const ComposedGif b = ComposeEveryImage(optimised.bytes);
        if (!b.ok || a.width != b.width || a.height != b.height || a.screens != b.screens) {
            std::abort();
        }
        if (merging && !ShowsTheSameForAsLong(gif, a, merged.bytes)) std::abort();
        // The plug-in's reader composes the same of both, where the frames
        // given keep their indices in their tables: the reader takes an
        // index past the end as its loads do, which the screen rules leave
        // to black.
        if (WellFormed(frames)) {
            const auto composedPlain = ComposeWithReader(plain.bytes, QuietProgress());
            if (composedPlain.size() != frames.size()) std::abort();
            if (ComposeWithReader(optimised.bytes, QuietProgress()) != composedPlain) std::abort();
        }
        for (const std::vector<uint8_t>* bytes : {&plain.bytes, &optimised.bytes}) {
            HGLOBAL block = BlockFromBytes(bytes->data(), bytes->size());
            GifFrameInfo info = {};
            info.structSize = sizeof info;
            if (_QXGifFrameInfo(nullptr, block, 0, &info) != 1) std::abort();
            if (info.imageCount != frames.size()) std::abort();
            GlobalFree(block);
        }
    }
    if (QxPlatformLiveBlocks() != 0) std::abort();  // a leak is a finding too
    if (QXOpenDataFiles() != 0) std::abort();
    return 0;
}
