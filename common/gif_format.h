// Facts of the GIF format, and of the DIBs it is read into and written from,
// that both the reader and the writer of the plug-in rely on. The DIB's row
// stride is the common library's (comlib/dib_queries.h), brought along here.
#pragma once

#include <cstdint>

#include "comlib/dib_queries.h"

// The packed byte of the logical screen descriptor and of an image
// descriptor. The low three bits give the size of the colour table either
// way: 2^(field + 1) entries of three bytes.
inline constexpr uint32_t kGifTableFlag = 0x80;       // a colour table follows
inline constexpr uint32_t kGifInterlacedFlag = 0x40;  // image descriptor only
constexpr int GifTableBits(uint32_t packed) { return static_cast<int>(packed & 7) + 1; }
constexpr uint32_t GifTableSizeField(uint32_t tableBits) { return tableBits - 1; }
// The logical screen's colour resolution, bits 4 to 6: bits per primary of
// the source, less one.
constexpr int GifColourResolution(uint32_t packed) {
    return static_cast<int>((packed >> 4) & 7) + 1;
}
constexpr uint32_t GifColourResolutionField(uint32_t bits) { return (bits - 1) << 4; }

// The interlace passes: the first image row of each and the step between its
// rows.
inline constexpr uint32_t kGifInterlacePasses = 4;
inline constexpr uint16_t kGifPassFirstRow[kGifInterlacePasses] = {0, 4, 2, 1};
inline constexpr uint16_t kGifPassStep[kGifInterlacePasses] = {8, 8, 4, 2};

// LZW codes have at most 12 bits.
inline constexpr int kGifMaxCodeBits = 12;
inline constexpr int kGifMaxCodes = 1 << kGifMaxCodeBits;
