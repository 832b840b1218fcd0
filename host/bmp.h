// BMP files <-> packed DIBs, as pure functions over bytes. A BMP file is a
// 14-byte file header in front of a DIB; the plug-in takes and gives packed
// DIBs with the 40-byte BITMAPINFOHEADER, an RGBQUAD colour table and
// bottom-up rows padded to 4 bytes. Nothing here touches a handle or a file,
// so every check can be tested on bytes alone. Relies on the DIB records of
// qx/platform.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qxgif {

struct Picture;

// GIF stores sizes in 16 bits.
inline constexpr uint32_t kMaxGifSide = 65535;

// The layout of a packed DIB, checked against the bytes that hold it.
struct DibLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitCount = 0;
    uint32_t colorCount = 0;  // RGBQUAD entries in the colour table
    uint64_t stride = 0;      // bytes per row, padded to 4
    uint64_t bitsOffset = 0;  // where the rows start
    uint64_t totalBytes = 0;  // header + colour table + rows
};

struct Rgb {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    bool operator==(const Rgb&) const = default;
};

// Reads a 1-, 4- or 8-bit uncompressed BMP (BITMAPCOREHEADER, the 40-byte
// header or the larger V4/V5 ones; bottom-up or top-down) into a packed DIB
// with the 40-byte header and bottom-up rows. On failure returns false and
// says why in *error, in words meant for the user.
[[nodiscard]] bool DibFromBmp(std::span<const uint8_t> file, std::vector<uint8_t>* dib,
                              std::string* error);

// Checks a bottom-up packed DIB of 1, 4 or 8 bits with the 40-byte header
// against the bytes that hold it.
[[nodiscard]] bool DescribeDib(std::span<const uint8_t> dib, DibLayout* layout, std::string* error);

// A BMP file of the packed DIB: the file header, then the DIB as it stands.
[[nodiscard]] bool BmpFromDib(std::span<const uint8_t> dib, std::vector<uint8_t>* file,
                              std::string* error);

// The colour index of pixel x of the row rowFromTop; the layout must come
// from DescribeDib of the same bytes and the pixel must lie inside it.
uint8_t DibPixelIndex(std::span<const uint8_t> dib, const DibLayout& layout, uint32_t x,
                      uint32_t rowFromTop);

// Colour table entry index, or black when the table has no such entry.
Rgb DibColor(std::span<const uint8_t> dib, const DibLayout& layout, uint32_t index);

// Reads a BMP of any common kind: 1, 4 and 8 bits uncompressed or RLE8 and
// RLE4 as a palette picture, 16, 24 and 32 bits (BI_RGB or bit fields, with
// alpha when a mask gives it) as RGBA; every header of today, bottom-up or
// top-down. The size is checked against pixelLimit (0: none) first.
[[nodiscard]] bool DecodeBmp(std::span<const uint8_t> file, uint64_t pixelLimit, Picture* picture,
                             std::string* error);

}  // namespace qxgif
