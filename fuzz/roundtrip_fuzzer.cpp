// Round trip through the writer and the reader: the input picks a DIB (depth,
// size, colour count, palette, pixels) and the save options; the DIB is saved
// to a memory block, optionally extended by an append into a two-frame
// animation, and every frame is loaded back and compared with the DIB, pixel
// by pixel and colour by colour. A mismatch, a failed save or load, or a block
// left behind aborts.
#include <qx/comlib.h>
#include <qx/gif_plugin.h>
#include <qx/platform.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dib.h"
#include "fuzz_support.h"

namespace {

// Whether the loaded DIB shows the image: same size and indices, and a colour
// table that starts with the image's palette.
bool Shows(HGLOBAL dib, const TestImage& image) {
    if (GlobalSize(dib) < sizeof(BITMAPINFOHEADER)) return false;
    const TestImage loaded = ImageOfDib(dib);
    if (loaded.width != image.width || loaded.height != image.height) return false;
    if (loaded.palette.size() < image.palette.size()) return false;
    for (size_t c = 0; c < image.palette.size(); ++c) {
        if (!SameColor(loaded.palette[c], image.palette[c])) return false;
    }
    return loaded.pixels == image.pixels;
}

void LoadAndCompare(HGLOBAL gif, int32_t index, const TestImage& image) {
    HGLOBAL loaded = _QXGifFileLoad(nullptr, gif, index, QuietProgress(), 0, 0, 0);
    if (loaded == 0 || !Shows(loaded, image)) abort();
    GlobalFree(loaded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6 || size > (1u << 20)) return 0;
    static const int kDepths[3] = {1, 4, 8};
    TestImage image;
    image.bitCount = kDepths[data[0] % 3];
    const uint8_t flags = data[3];
    const bool noise = (flags & 0x08) != 0;
    // Noise images may be large enough to fill the code table many times.
    image.width = noise ? data[1] : data[1] % 48;
    image.height = noise ? data[2] : data[2] % 48;
    const uint32_t maxColors = 1u << image.bitCount;
    const uint32_t colors = 1 + data[4] % maxColors;
    for (uint32_t c = 0; c < colors; ++c) {
        RGBQUAD entry{};
        entry.rgbRed = static_cast<uint8_t>(c * 37 + data[5]);
        entry.rgbGreen = static_cast<uint8_t>(c * 11 ^ data[5]);
        entry.rgbBlue = static_cast<uint8_t>(255 - c);
        image.palette.push_back(entry);
    }
    // Pixels come from the rest of the input, or from a generator it seeds;
    // any value the depth can hold, inside the table or not.
    const uint8_t* rest = data + 6;
    const size_t restSize = size - 6;
    uint32_t state = 2463534242u;
    for (size_t i = 0; i < restSize; ++i) state = (state ^ rest[i]) * 16777619u;
    const size_t count = static_cast<size_t>(image.width) * image.height;
    image.pixels.resize(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t value;
        if (noise || restSize == 0) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            value = state >> 8;
        } else {
            value = rest[i % restSize];
        }
        image.pixels[i] = static_cast<uint8_t>(value % maxColors);
    }

    const uint32_t liveAtStart = QxPlatformLiveBlocks();
    HGLOBAL dib = DibFromImage(image);
    const int32_t interlaced = flags & 0x01;
    const int32_t transparent = (flags >> 1) & 0x01;
    const bool animate = (flags & 0x04) != 0;
    const char* comment = (flags & 0x10) != 0 ? "round trip" : nullptr;
    HGLOBAL gif = 0;
    if (!_QXGifFileSave(nullptr, dib, &gif, interlaced, transparent, data[5], 0, 0, 0, 0, comment,
                        QuietProgress(), 0, 0, 0)) {
        abort();
    }
    if (animate && !_QXGifFileSave(nullptr, dib, &gif, interlaced, transparent, data[5], 0, 0, 1, 7,
                                   comment, QuietProgress(), 0, 0, 0)) {
        abort();
    }
    LoadAndCompare(gif, 0, image);
    if (animate) LoadAndCompare(gif, 1, image);
    GlobalFree(gif);
    GlobalFree(dib);
    if (QxPlatformLiveBlocks() != liveAtStart) abort();  // a leak is a finding too
    return 0;
}
