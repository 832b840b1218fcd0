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
constexpr int GifColorResolution(uint32_t packed) {
    return static_cast<int>((packed >> 4) & 7) + 1;
}
constexpr uint32_t GifColorResolutionField(uint32_t bits) { return (bits - 1) << 4; }

// The interlace passes: the first image row of each and the step between its
// rows.
inline constexpr uint32_t kGifInterlacePasses = 4;
inline constexpr uint16_t kGifPassFirstRow[kGifInterlacePasses] = {0, 4, 2, 1};
inline constexpr uint16_t kGifPassStep[kGifInterlacePasses] = {8, 8, 4, 2};

// LZW codes have at most 12 bits.
inline constexpr int kGifMaxCodeBits = 12;
inline constexpr int kGifMaxCodes = 1 << kGifMaxCodeBits;

// The blocks of a GIF stream after its header: each starts with one of these
// introducers, and an extension's second byte is its label.
inline constexpr int kGifSignatureBytes = 6;  // "GIF87a" or "GIF89a"
inline constexpr const char* kGifSignature87a = "GIF87a";
inline constexpr const char* kGifSignature89a = "GIF89a";
inline constexpr uint32_t kGifScreenBytes = 7;      // the logical screen descriptor
inline constexpr uint32_t kGifDescriptorBytes = 9;  // an image descriptor after its introducer
inline constexpr uint8_t kGifExtensionIntroducer = 0x21;
inline constexpr uint8_t kGifImageIntroducer = 0x2C;
inline constexpr uint8_t kGifTrailer = 0x3B;
inline constexpr uint8_t kGifPlainTextLabel = 0x01;
inline constexpr uint8_t kGifControlLabel = 0xF9;
inline constexpr uint8_t kGifCommentLabel = 0xFE;
inline constexpr uint8_t kGifApplicationLabel = 0xFF;
// Data comes in sub-blocks of a length byte and up to 255 bytes; a length of
// 0 ends the chain.
inline constexpr int kGifSubBlockBytes = 255;
// The graphic control extension's block: packed fields, delay, transparent
// index.
inline constexpr uint8_t kGifControlBlockBytes = 4;
constexpr int GifControlDisposal(uint32_t packed) { return static_cast<int>((packed >> 2) & 7); }
constexpr int GifControlUserInput(uint32_t packed) { return static_cast<int>((packed >> 1) & 1); }
constexpr bool GifControlHasTransparent(uint32_t packed) { return (packed & 1) != 0; }
// The looping extension: an application block of 11 bytes naming one of
// these, then a sub-block of at least 3 bytes whose first is 1 and the next
// two the count.
inline constexpr uint8_t kGifApplicationIdBytes = 11;
inline constexpr const char* kGifLoopingNetscape = "NETSCAPE2.0";
inline constexpr const char* kGifLoopingAnimExts = "ANIMEXTS1.0";

// Multi-byte fields are little-endian.
inline uint16_t GifReadLittle16(const uint8_t* field) {
    return static_cast<uint16_t>(field[0] | field[1] << 8);
}
inline void GifPutLittle16(uint8_t* field, uint32_t value) {
    field[0] = static_cast<uint8_t>(value & 0xFF);
    field[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}
