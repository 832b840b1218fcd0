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

#include "fuzz_support.h"

namespace {

struct Image {
    int bitCount;
    int width;
    int height;
    uint32_t colors;
    std::vector<RGBQUAD> palette;
    std::vector<uint8_t> pixels;  // top row first
};

uint32_t Stride(int bitCount, int width) {
    return (static_cast<uint32_t>(bitCount) * static_cast<uint32_t>(width) + 31) / 32 * 4;
}

HGLOBAL DibOf(const Image& image) {
    const uint32_t stride = Stride(image.bitCount, image.width);
    const size_t bytes = 40 + 4 * size_t{image.colors} + size_t{stride} * image.height;
    HGLOBAL dib = GlobalAlloc(GHND, bytes);
    auto* base = static_cast<uint8_t*>(GlobalLock(dib));
    BITMAPINFOHEADER header{};
    header.biSize = 40;
    header.biWidth = image.width;
    header.biHeight = image.height;
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(image.bitCount);
    header.biClrUsed = image.colors == (1u << image.bitCount) ? 0 : image.colors;
    std::memcpy(base, &header, sizeof header);
    std::memcpy(base + 40, image.palette.data(), 4 * size_t{image.colors});
    uint8_t* bits = base + 40 + 4 * size_t{image.colors};
    for (int y = 0; y < image.height; ++y) {
        uint8_t* line = bits + size_t{stride} * static_cast<size_t>(image.height - 1 - y);
        for (int x = 0; x < image.width; ++x) {
            const uint8_t value = image.pixels[static_cast<size_t>(y) * image.width + x];
            if (image.bitCount == 1) {
                line[x / 8] = static_cast<uint8_t>(line[x / 8] | value << (7 - x % 8));
            } else if (image.bitCount == 4) {
                line[x / 2] = static_cast<uint8_t>(line[x / 2] | (x % 2 == 0 ? value << 4 : value));
            } else {
                line[x] = value;
            }
        }
    }
    GlobalUnlock(dib);
    return dib;
}

// Whether the loaded DIB shows the image: same size and indices, and a colour
// table that starts with the image's palette.
bool Shows(HGLOBAL dib, const Image& image) {
    const auto* base = static_cast<const uint8_t*>(GlobalLock(dib));
    if (base == nullptr) return false;
    BITMAPINFOHEADER header;
    std::memcpy(&header, base, sizeof header);
    bool same = header.biWidth == image.width && header.biHeight == image.height;
    const uint32_t colors = header.biClrUsed != 0 ? header.biClrUsed : 1u << header.biBitCount;
    same = same && colors >= image.colors;
    for (uint32_t c = 0; same && c < image.colors; ++c) {
        const auto* entry = reinterpret_cast<const RGBQUAD*>(base + 40) + c;
        same = entry->rgbRed == image.palette[c].rgbRed &&
               entry->rgbGreen == image.palette[c].rgbGreen &&
               entry->rgbBlue == image.palette[c].rgbBlue;
    }
    const uint8_t* bits = base + 40 + 4 * size_t{colors};
    const uint32_t stride = Stride(header.biBitCount, header.biWidth);
    for (int y = 0; same && y < image.height; ++y) {
        const uint8_t* line = bits + size_t{stride} * static_cast<size_t>(image.height - 1 - y);
        for (int x = 0; same && x < image.width; ++x) {
            int value;
            if (header.biBitCount == 1) {
                value = line[x / 8] >> (7 - x % 8) & 1;
            } else if (header.biBitCount == 4) {
                value = x % 2 == 0 ? line[x / 2] >> 4 : line[x / 2] & 15;
            } else {
                value = line[x];
            }
            same = value == image.pixels[static_cast<size_t>(y) * image.width + x];
        }
    }
    GlobalUnlock(dib);
    return same;
}

void LoadAndCompare(HGLOBAL gif, int32_t index, const Image& image) {
    HGLOBAL loaded = _QXGifFileLoad(nullptr, gif, index, QuietProgress(), 0, 0, 0);
    if (loaded == 0 || !Shows(loaded, image)) abort();
    GlobalFree(loaded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6 || size > (1u << 20)) return 0;
    static const int kDepths[3] = {1, 4, 8};
    Image image;
    image.bitCount = kDepths[data[0] % 3];
    const uint8_t flags = data[3];
    const bool noise = (flags & 0x08) != 0;
    // Noise images may be large enough to fill the code table many times.
    image.width = noise ? data[1] : data[1] % 48;
    image.height = noise ? data[2] : data[2] % 48;
    const uint32_t maxColors = 1u << image.bitCount;
    image.colors = 1 + data[4] % maxColors;
    for (uint32_t c = 0; c < image.colors; ++c) {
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
    HGLOBAL dib = DibOf(image);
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
