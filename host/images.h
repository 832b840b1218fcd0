// Image files <-> the packed DIBs that the plug-in takes and gives. Inputs are
// the formats of the table in input_formats.h, told apart by their first
// bytes; outputs are PNG and BMP. A palette image of at
// most 256 colours keeps its indices and colours exactly; anything else is
// reduced to a palette by libimagequant. Everything here works on bytes, so
// it is tested without files, and is safe to call from several threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qxgif {

struct Rgba {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    uint8_t alpha = 255;
    bool operator==(const Rgba&) const = default;
};

// An image as an input file gave it, before it becomes a DIB.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    bool indexed = false;          // indices and palette hold it; else rgba
    std::vector<uint8_t> indices;  // width x height, rows top-down
    std::vector<Rgba> palette;     // at most 256 entries
    uint16_t bitCount = 8;         // 1, 4 or 8: the DIB the indices go into
    std::vector<uint8_t> rgba;     // width x height x 4, rows top-down
    std::string note;              // why only a part decoded (--accept-truncated), or ""
};

// How a truecolour image becomes a palette one.
struct QuantizeSettings {
    int colors = 256;    // 2 to 256 palette entries at most
    bool dither = true;  // Floyd-Steinberg error diffusion
};

// The name of the input format (input_formats.h) of these first bytes, or "".
std::string SniffFormat(std::span<const uint8_t> bytes);

// The pixel limit check, shared with the plug-in's: 0 means none. On excess
// *error says "image of WxH is over the pixel limit of N; raise it with
// --max-pixels".
[[nodiscard]] bool CheckPixelLimit(uint64_t width, uint64_t height, uint64_t limit,
                                   std::string* error);

// The scans a progressive JPEG may have by default: encoders write about ten;
// a file of thousands of tiny scans costs a pass over the whole image each.
inline constexpr uint32_t kDefaultMaxScans = 100;

// How input images are decoded.
struct DecodeOptions {
    uint64_t pixelLimit = 0;               // 0: none
    uint32_t maxScans = kDefaultMaxScans;  // of a JPEG; 0: none
    // An input whose data ends early or is damaged: refused, or (with this,
    // for the formats that allow it) the part that decodes, the rest left
    // black or transparent.
    bool acceptTruncated = false;
    bool autorotate = true;         // a JPEG's EXIF orientation is applied
    bool (*cancelled)() = nullptr;  // asked before the pixels are decoded
};

// Decodes an image file's bytes by the decoder of its format. The declared
// size is checked against the pixel limit and GIF's 65535, and a JPEG's scans
// against the scan limit, before anything is decoded.
[[nodiscard]] bool DecodePicture(std::span<const uint8_t> file, const DecodeOptions& options,
                                 Picture* picture, std::string* error);
// The decoders of PNG (libspng) and JPEG (libjpeg-turbo; CMYK and YCCK
// become RGB), as the format table calls them.
[[nodiscard]] bool DecodePng(std::span<const uint8_t> file, const DecodeOptions& options,
                             Picture* picture, std::string* error);
[[nodiscard]] bool DecodeJpeg(std::span<const uint8_t> file, const DecodeOptions& options,
                              Picture* picture, std::string* error);
// The same with only a pixel limit.
[[nodiscard]] bool DecodePicture(std::span<const uint8_t> file, uint64_t pixelLimit,
                                 Picture* picture, std::string* error);

// A DIB of the picture: indexed pictures exactly, others quantised; pixels
// under half alpha become one transparent index (*transparentIndex, -1 for
// none), whose colour is unique in the table so that the plug-in, which is
// told a colour, finds that very index.
[[nodiscard]] bool DibFromPicture(const Picture& picture, const QuantizeSettings& settings,
                                  std::vector<uint8_t>* dib, int* transparentIndex,
                                  std::string* error);

// A colour that no entry of the table but except has, for the transparent
// entry: the plug-in is told a colour and marks the first entry that has it.
Rgba UnusedColor(const std::vector<Rgba>& table, size_t except);

// GIF has one transparent index per frame: the first entry under half alpha
// becomes it (returned, -1 for none), and pixels of any other such entry
// are moved to it in every frame of indices given; its colour is made unique
// where an earlier entry shares it.
int SettleTransparency(std::vector<Rgba>* table, std::span<std::vector<uint8_t>> frames);

// The DIB depth, 1, 4 or 8 bits, that holds an index for each of colors.
uint16_t DibBitsFor(uint64_t colors);

// The DIB of an indexed picture (rows top-down, one index a byte): colours
// as given, indices as given, bits 1, 4 or 8.
[[nodiscard]] bool DibOfIndices(uint32_t width, uint32_t height, uint16_t bits,
                                const std::vector<Rgba>& table, std::span<const uint8_t> indices,
                                std::vector<uint8_t>* dib, std::string* error);

// A palette PNG of a 1-, 4- or 8-bit DIB with the same indices and colours;
// transparentIndex >= 0 adds a tRNS chunk that makes that index transparent.
[[nodiscard]] bool PngFromDib(std::span<const uint8_t> dib, int transparentIndex,
                              std::vector<uint8_t>* png, std::string* error);

// An RGBA PNG of width x height pixels, rows top-down.
[[nodiscard]] bool PngFromRgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                               std::vector<uint8_t>* png, std::string* error);

// The output format of a file name: "png" or "bmp" from its extension
// (either case), "png" for "-"; "" for anything else.
std::string OutputFormatOf(const std::string& path);

}  // namespace qxgif
