// Append in memory mode on arbitrary bytes, once on the path that copies the
// frames the encoder would write unchanged and once on the plain path that
// encodes every frame again: both must give the same result, status, bytes
// and progress reports, a cancel at the same report included. The last two
// input bytes pick the settings and the report that cancels (0: none); with
// bit 5 of the settings the input is first made into an animation of our
// own by a plain append, so that its frames are copied, and with bit 6 as
// well each of its frames whose codes take 255 bytes gets them in a single
// sub-block instead of the encoder's 254 and 1. Inputs with more
// than 4 Mpixels in all are left out. Every run must leave no block or data
// file behind.
#include <qx/comlib.h>
#include <qx/gif_plugin.h>
#include <qx/platform.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dib.h"
#include "fuzz_support.h"
#include "read/gif_read.h"
#include "write/gif_write.h"

namespace {

constexpr uint64_t kMaxPixels = uint64_t{1} << 22;

struct Run {
    int32_t result = 0;
    int status = 0;
    std::vector<uint8_t> bytes;
    std::vector<int64_t> reports;  // count << 32 | total
    size_t cancelAt = 0;
};

int32_t Record(void* context, int32_t count, int32_t total, int32_t, int32_t) {
    auto* run = static_cast<Run*>(context);
    run->reports.push_back(int64_t{count} << 32 | static_cast<uint32_t>(total));
    return run->cancelAt != 0 && run->reports.size() == run->cancelAt ? 0 : 1;
}

// A small 8-bit image to append.
HGLOBAL MakeDib(uint8_t seed) {
    constexpr int kSide = 8;
    TestImage image;
    image.width = kSide;
    image.height = kSide;
    for (int i = 0; i < 256; ++i) {
        image.palette.push_back(Rgb(static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7),
                                    static_cast<uint8_t>(255 - i)));
    }
    // The values count up from the bottom row, as the DIB stores its rows.
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            image.pixels.push_back(static_cast<uint8_t>(seed + ((kSide - 1 - y) * kSide + x) / 3));
        }
    }
    return DibFromImage(image);
}

Run Append(const std::vector<uint8_t>& gif, HGLOBAL dib, uint8_t settings, size_t cancelAt,
           bool copying) {
    Run run;
    run.cancelAt = cancelAt;
    const uint32_t param = QXRegisterProgressReceiver(Record, &run);
    HGLOBAL block = BlockFromBytes(gif.data(), gif.size());
    gGifCopyUnchangedFrames = copying;
    run.result = _QXGifFileSave(nullptr, dib, &block, settings & 1, (settings >> 1) & 1, 2, 14, 253,
                                1, (settings >> 2) & 7, "fuzz", param, 3, 0, 1);
    gGifCopyUnchangedFrames = true;
    run.status = QXGetErrorStatus();
    run.bytes = BytesOfBlock(block);
    GlobalFree(block);
    QXUnregisterProgressReceiver(param);
    return run;
}

// The pixels of every image, as far as the walk finds them.
uint64_t PixelsOf(const std::vector<uint8_t>& gif) {
    HGLOBAL block = BlockFromBytes(gif.data(), gif.size());
    GifFrameWalk walk;
    uint64_t pixels = 0;
    if (GifOpenFrameWalk("", block, &walk)) {
        GifFrameFacts facts;
        while (pixels <= kMaxPixels && GifNextFrame(&walk, &facts)) {
            pixels += uint64_t{facts.width} * facts.height;
            if (!GifSkipFrame(&walk, &facts)) break;
        }
    }
    GifCloseFrameWalk(&walk);
    GlobalFree(block);
    return pixels;
}

// The frames' codes of 255 bytes, which the encoder writes as sub-blocks of
// 254 and 1, in a single sub-block of 255: a chain that no copy may take.
std::vector<uint8_t> JoinSubBlocksOf255(const std::vector<uint8_t>& gif) {
    HGLOBAL block = BlockFromBytes(gif.data(), gif.size());
    GifFrameWalk walk;
    std::vector<size_t> joined;  // offsets of the minimum code size bytes
    if (GifOpenFrameWalk("", block, &walk)) {
        GifFrameFacts facts;
        while (GifNextFrame(&walk, &facts)) {
            const size_t at =
                static_cast<size_t>(facts.data - walk.work.buffer) + walk.work.bufferOffset;
            if (at + 258 < gif.size() && gif[at + 1] == 254 && gif[at + 256] == 1 &&
                gif[at + 258] == 0) {
                joined.push_back(at);
            }
            if (!GifSkipFrame(&walk, &facts)) break;
        }
    }
    GifCloseFrameWalk(&walk);
    GlobalFree(block);
    std::vector<uint8_t> out = gif;
    for (auto at = joined.rbegin(); at != joined.rend(); ++at) {
        out[*at + 1] = 255;
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(*at + 256));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > (1u << 20)) return 0;
    const uint8_t settings = data[size - 2];
    const size_t cancelAt = data[size - 1];
    std::vector<uint8_t> gif(data, data + size - 2);
    if (PixelsOf(gif) > kMaxPixels) return 0;
    HGLOBAL dib = MakeDib(settings);
    if ((settings & 0x20) != 0) {
        const Run own = Append(gif, dib, settings, 0, false);
        if (own.result == 1) gif = own.bytes;
        if (own.result == 1 && (settings & 0x40) != 0) gif = JoinSubBlocksOf255(gif);
    }
    const Run fast = Append(gif, dib, settings, cancelAt, true);
    const Run plain = Append(gif, dib, settings, cancelAt, false);
    if (fast.result != plain.result || fast.status != plain.status || fast.bytes != plain.bytes ||
        fast.reports != plain.reports) {
        std::abort();
    }
    if (plain.result == 0 && plain.bytes != gif) std::abort();  // a failure changes nothing
    GlobalFree(dib);
    if (QxPlatformLiveBlocks() != 0) std::abort();  // a leak is a finding too
    if (QXOpenDataFiles() != 0) std::abort();
    return 0;
}
