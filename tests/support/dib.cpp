/*
 * Builds packed DIBs in movable global blocks and reads them back as images of one byte per pixel.
 * A TestImage keeps its rows top down with its palette beside them; DibFromPixels packs such rows
 * bottom up at 1, 4 or 8 bits, and ImageOfDib reverses that, so an image can be carried through a
 * block and compared. NoiseImage supplies repeatable content, while SmallDib fills a block
 * directly without a TestImage. The caller frees the blocks handed out, and ImageOfDib leaves its
 * argument allocated.
 */
#include "dib.h"

#include <cstring>
#include <random>

#include "common/gif_format.h"

RGBQUAD Rgb(uint8_t red, uint8_t green, uint8_t blue) {
    RGBQUAD quad{};
    quad.rgbRed = red;
    quad.rgbGreen = green;
    quad.rgbBlue = blue;
    return quad;
}

// Leaves rgbReserved out, so entries that differ just in that byte count as equal.
bool SameColor(const RGBQUAD& a, const RGBQUAD& b) {
    return a.rgbRed == b.rgbRed && a.rgbGreen == b.rgbGreen && a.rgbBlue == b.rgbBlue;
}

// Red and blue wrap modulo 256, but green drops by one per entry, so up to 256 entries stay
// distinct. Entry 37 has red 260 - 256 = 4, green 218 and blue 486 - 256 = 230.
std::vector<RGBQUAD> TestPalette(int count) {
    std::vector<RGBQUAD> palette;
    for (int i = 0; i < count; ++i) {
        palette.push_back(Rgb(static_cast<uint8_t>(i * 7 + 1), static_cast<uint8_t>(255 - i),
                              static_cast<uint8_t>(i * 13 + 5)));
    }
    return palette;
}

// With colors 0 the palette is full, 16 entries at 4 bits; otherwise it holds colors entries and
// the pixels stay below that count. A seed repeats its image with the same standard library, since
// the distribution's algorithm is left to the implementation.
TestImage NoiseImage(int bitCount, int width, int height, uint32_t seed, int colors) {
    TestImage image;
    image.bitCount = bitCount;
    image.width = width;
    image.height = height;
    int count = colors != 0 ? colors : 1 << bitCount;
    image.palette = TestPalette(count);
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> index(0, count - 1);
    image.pixels.resize(static_cast<size_t>(width) * height);
    for (auto& pixel : image.pixels) pixel = static_cast<uint8_t>(index(generator));
    return image;
}

// Each pixel must fit in bitCount bits: at 1 bit, a value of 2 would set its left neighbour's bit
// too. Returns 0 if the block can't be locked.
HGLOBAL DibFromPixels(const std::vector<uint8_t>& pixels, int width, int height, int bitCount,
                      const std::vector<RGBQUAD>& palette) {
    const size_t stride = static_cast<size_t>(DibRowBytes(width, bitCount));
    const size_t colors = palette.size();
    const size_t bytes = 40 + 4 * colors + stride * static_cast<size_t>(height);
    HGLOBAL dib = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    auto* base = static_cast<uint8_t*>(GlobalLock(dib));
    if (base == nullptr) {
        GlobalFree(dib);
        return 0;
    }
    BITMAPINFOHEADER header{};
    header.biSize = 40;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(bitCount);
    // Zero stands for a full table, so 256 entries at 8 bits store 0 and 16 entries store 16.
    header.biClrUsed = colors == (size_t{1} << bitCount) ? 0 : static_cast<uint32_t>(colors);
    std::memcpy(base, &header, sizeof header);
    if (colors > 0) std::memcpy(base + 40, palette.data(), 4 * colors);
    uint8_t* bits = base + 40 + 4 * colors;
    for (int y = 0; y < height; ++y) {
        uint8_t* line = bits + stride * static_cast<size_t>(height - 1 - y);
        const uint8_t* row = pixels.data() + static_cast<size_t>(y) * width;
        // Fills the row with a non-zero pattern that stays in the padding bytes, so code that
        // takes padding for pixels or expects zeros there shows up.
        std::memset(line, 0xA5, stride);
        for (int x = 0; x < width; ++x) {
            const uint8_t value = row[x];
            switch (bitCount) {
                case 1:
                    // Clears the filler when a byte's first pixel arrives, because the pixels are
                    // ORed in. Unused low bits of the last byte therefore end up 0, not filler.
                    if (x % 8 == 0) line[x / 8] = 0;
                    line[x / 8] = static_cast<uint8_t>(line[x / 8] | value << (7 - x % 8));
                    break;
                case 4:
                    if (x % 2 == 0) line[x / 2] = 0;
                    line[x / 2] =
                        static_cast<uint8_t>(line[x / 2] | (x % 2 == 0 ? value << 4 : value));
                    break;
                default:
                    line[x] = value;
            }
        }
    }
    GlobalUnlock(dib);
    return dib;
}

HGLOBAL DibFromImage(const TestImage& image) {
    return DibFromPixels(image.pixels, image.width, image.height, image.bitCount, image.palette);
}

// Gives a default TestImage when the block can't be locked, the header isn't an uncompressed 1, 4
// or 8 bit one, or the block is too short for what the header claims.
TestImage ImageOfDib(HGLOBAL dib) {
    TestImage image;
    const size_t blockBytes = GlobalSize(dib);
    const auto* base = static_cast<const uint8_t*>(GlobalLock(dib));
    if (base == nullptr) return image;
    BITMAPINFOHEADER header{};
    if (blockBytes >= sizeof header) std::memcpy(&header, base, sizeof header);
    const int bitCount = header.biBitCount;
    const bool known = blockBytes >= sizeof header && header.biSize >= 40 &&
                       header.biCompression == BI_RGB &&
                       (bitCount == 1 || bitCount == 4 || bitCount == 8) && header.biWidth >= 0;
    const uint64_t colors = header.biClrUsed != 0 ? header.biClrUsed : uint64_t{1} << bitCount;
    // Widened before negation, as the lowest 32-bit height has no positive counterpart. The size
    // sum is also 64-bit, so large header values can't wrap past the bounds check.
    const uint64_t height = header.biHeight < 0 ? -int64_t{header.biHeight} : header.biHeight;
    const uint64_t stride = DibRowBytes(static_cast<uint64_t>(header.biWidth), bitCount);
    // Bottom-up unless the height is negative.
    if (!known || header.biSize + 4 * colors + stride * height > blockBytes) {
        GlobalUnlock(dib);
        return image;
    }
    image.bitCount = bitCount;
    image.width = header.biWidth;
    image.height = static_cast<int>(height);
    image.palette.resize(static_cast<size_t>(colors));
    std::memcpy(image.palette.data(), base + header.biSize, 4 * image.palette.size());
    const uint8_t* bits = base + header.biSize + 4 * image.palette.size();
    image.pixels.reserve(static_cast<size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        const int stored = header.biHeight > 0 ? image.height - 1 - y : y;
        const uint8_t* line = bits + stride * static_cast<size_t>(stored);
        for (int x = 0; x < image.width; ++x) {
            switch (bitCount) {
                case 1:
                    // The leftmost pixel is the top bit: x = 9 reads byte 1 shifted right by 6.
                    image.pixels.push_back(static_cast<uint8_t>(line[x / 8] >> (7 - x % 8) & 1));
                    break;
                case 4:
                    image.pixels.push_back(
                        static_cast<uint8_t>(x % 2 == 0 ? line[x / 2] >> 4 : line[x / 2] & 15));
                    break;
                default:
                    image.pixels.push_back(line[x]);
            }
        }
    }
    GlobalUnlock(dib);
    return image;
}

HGLOBAL SmallDib(int bitCount, int width, int height) {
    // Above 8 bits there is no table, and the rows start right after the header.
    const uint32_t colors = bitCount <= 8 ? 4 : 0;
    const auto stride = static_cast<uint32_t>(DibRowBytes(uint64_t(width), uint64_t(bitCount)));
    const size_t bytes = 40 + colors * 4 + size_t{stride} * static_cast<uint32_t>(height);
    // GHND zeroes the block, so header fields not set below read as 0.
    HGLOBAL dib = GlobalAlloc(GHND, bytes);
    auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(dib));
    header->biSize = 40;
    header->biWidth = width;
    header->biHeight = height;
    header->biPlanes = 1;
    header->biBitCount = static_cast<uint16_t>(bitCount);
    header->biCompression = BI_RGB;
    header->biClrUsed = colors;
    auto* palette = reinterpret_cast<RGBQUAD*>(header + 1);
    for (uint32_t i = 0; i < colors; ++i) {
        palette[i] = RGBQUAD{static_cast<uint8_t>(i * 60), 0, static_cast<uint8_t>(255 - i), 0};
    }
    uint8_t* rows = reinterpret_cast<uint8_t*>(palette + colors);
    for (uint32_t at = 0; at < stride * static_cast<uint32_t>(height); ++at) {
        // At 8 bits each byte is an index, and the modulo keeps it inside the four-entry palette.
        rows[at] = bitCount == 8 ? static_cast<uint8_t>(at % 4) : static_cast<uint8_t>(at);
    }
    GlobalUnlock(dib);
    return dib;
}
