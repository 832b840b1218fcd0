// BMP file reading and writing for qxgif. Every field of a BMP comes from a
// file the user named, so each one is checked against the file's size in 64
// bits before it is used; a malformed file ends in a message, never a read
// out of bounds. Relies on nothing but the standard library and the DIB
// records of qx/platform.h.
#include "bmp.h"

#include <qx/platform.h>

#include <bit>
#include <cstring>

#include "images.h"

namespace qxgif {
namespace {

// The DIB functions count offsets from the start of the info header; the same place in a BMP file
// lies these 14 bytes further on. The pixel data offset sits at byte 10 of this file header.
constexpr uint64_t kFileHeaderBytes = 14;
constexpr uint32_t kCoreHeaderBytes = 12;
constexpr uint32_t kInfoHeaderBytes = 40;
// Compression codes as stored at byte 16 of the info header. DecodeBmp accepts each run-length
// code only with its own depth, and the bit field codes only for pixels without a palette.
constexpr uint32_t kRle8 = 1;
constexpr uint32_t kRle4 = 2;
constexpr uint32_t kBitFields = 3;
constexpr uint32_t kAlphaBitFields = 6;
// The one limit of a block that the plug-in can take (QX_BLOCK_LIMIT).
constexpr uint64_t kBlockLimit = QX_BLOCK_LIMIT;

// Little-endian read without a bounds check: the caller must have shown that at + 1 is inside the
// span. The bytes 0x28 0x00 give 40.
uint16_t Read16(std::span<const uint8_t> bytes, uint64_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Each byte is widened to uint32_t before its shift, because a byte of 0x80 or more moved up 24
// bits would not fit a signed int. Like Read16 it leaves the bounds to the caller.
uint32_t Read32(std::span<const uint8_t> bytes, uint64_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}

// Little-endian write into bytes that must already exist, so the vector has to be sized before
// this is called.
void Put16(std::vector<uint8_t>* bytes, uint64_t at, uint32_t value) {
    (*bytes)[at] = static_cast<uint8_t>(value);
    (*bytes)[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(std::vector<uint8_t>* bytes, uint64_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Bytes of one stored row, padded to a multiple of 4. Ten pixels of 4 bits are 40 bits: (40 + 31)
// / 32 = 2 words, so 8 bytes. The 64-bit width keeps the product from overflowing for any 32-bit
// width.
uint64_t StrideOf(uint64_t width, uint32_t bitCount) { return (width * bitCount + 31) / 32 * 4; }

// Returns false in every case, so a check can store its message and leave in one return statement.
bool Fail(std::string* error, std::string message) {
    *error = std::move(message);
    return false;
}

// The header fields that decide how a BMP is read, whatever header it has.
struct BmpHeader {
    // Size of the info header as the file states it; the colour table, or the masks of a 40-byte
    // header, begin right after it.
    uint32_t headerBytes = 0;
    // Signed 64 bits hold both the unsigned 16-bit sizes of a core header and the signed 32-bit
    // ones of the others, and let a height of -2147483648 be negated without overflow.
    int64_t width = 0;
    int64_t height = 0;  // negative: rows stored top-down
    uint32_t planes = 0;
    uint32_t bitCount = 0;
    uint32_t compression = 0;
    int32_t xPelsPerMeter = 0;
    int32_t yPelsPerMeter = 0;
    uint64_t colorCount = 0;  // entries that the colour table holds in the file
    uint32_t entryBytes = 4;  // RGBQUAD; RGBTRIPLE after a core header
    uint32_t masks[4] = {};   // red, green, blue, alpha of BI_BITFIELDS pixels
    // Stays 0 for the larger headers, whose masks are already counted in headerBytes; otherwise
    // the colour table would be looked for too far on.
    uint64_t maskBytes = 0;   // masks stored after a 40-byte header
};

// Fills header from either header family and checks only that the fields lie inside the file.
// Whether their values make sense is left to CheckHeader or CheckDimensions, since the two readers
// accept different kinds of BMP.
bool ReadHeader(std::span<const uint8_t> file, BmpHeader* header, std::string* error) {
    const uint64_t size = file.size();
    // The 4 bytes beyond the file header are the info header's own size field, which has to be
    // readable before anything else can be judged.
    if (size < kFileHeaderBytes + 4 || file[0] != 'B' || file[1] != 'M') {
        return Fail(error, "not a BMP file");
    }
    header->headerBytes = Read32(file, kFileHeaderBytes);
    const uint32_t headerBytes = header->headerBytes;
    // 52 and 56 are the V2 and V3 headers some tools write; like V4 (108)
    // and V5 (124) they begin with the 40-byte header's fields.
    const bool infoFamily = headerBytes == 40 || headerBytes == 52 || headerBytes == 56 ||
                            headerBytes == 108 || headerBytes == 124;
    if (headerBytes != kCoreHeaderBytes && !infoFamily) {
        return Fail(error, "unsupported BMP header of " + std::to_string(headerBytes) + " bytes");
    }
    // From here on every fixed field can be read without another check, because the accepted
    // header sizes all cover the offsets used below. Only masks stored behind a 40-byte header
    // need a check of their own.
    if (kFileHeaderBytes + headerBytes > size) return Fail(error, "BMP file is cut short (header)");
    const uint64_t at = kFileHeaderBytes;
    // A core header has 16-bit unsigned sizes, so its rows are never top-down, and it has no
    // compression or colour count field. The table is therefore taken as full: 16 entries of 3
    // bytes at 4 bits per pixel.
    if (headerBytes == kCoreHeaderBytes) {
        header->width = Read16(file, at + 4);
        header->height = Read16(file, at + 6);
        header->planes = Read16(file, at + 8);
        header->bitCount = Read16(file, at + 10);
        header->compression = BI_RGB;
        header->entryBytes = 3;
        header->colorCount = header->bitCount <= 8 ? uint64_t{1} << header->bitCount : 0;
        return true;
    }
    header->width = static_cast<int32_t>(Read32(file, at + 4));
    header->height = static_cast<int32_t>(Read32(file, at + 8));
    header->planes = Read16(file, at + 12);
    header->bitCount = Read16(file, at + 14);
    header->compression = Read32(file, at + 16);
    header->xPelsPerMeter = static_cast<int32_t>(Read32(file, at + 24));
    header->yPelsPerMeter = static_cast<int32_t>(Read32(file, at + 28));
    const uint32_t colorsUsed = Read32(file, at + 32);
    // Above 8 bits this is 0, which makes colorCount 0 whatever the file says. At 4 bits a stated
    // count of 0 gives 16, 10 stays 10 and 300 becomes 16.
    const uint64_t indexable = header->bitCount <= 8 ? uint64_t{1} << header->bitCount : 0;
    // Entries beyond what the pixels can index are a writer's slip and can
    // never be used, so the table is read only as far as the pixels reach.
    header->colorCount = colorsUsed == 0 || colorsUsed > indexable ? indexable : colorsUsed;
    // Bit fields live inside the V2 and later headers, and right behind the
    // 40-byte one, where they come before the colour table.
    if (header->compression == kBitFields || header->compression == kAlphaBitFields) {
        // This count matters only behind a 40-byte header, where code 3 brings three masks (12
        // bytes) and code 6 brings four (16 bytes).
        const uint64_t count = header->compression == kAlphaBitFields ? 4 : 3;
        uint64_t maskAt = at + 40;
        if (headerBytes == kInfoHeaderBytes) {
            header->maskBytes = count * 4;
            if (maskAt + header->maskBytes > size) {
                return Fail(error, "BMP file is cut short (bit fields)");
            }
        }
        // Inside larger headers the size decides instead of the code: 52 bytes end after the blue
        // mask, while 56 and more also hold alpha. An alpha mask can thus arrive with code 3 as
        // well.
        const uint64_t stored = headerBytes == kInfoHeaderBytes ? count : headerBytes >= 56 ? 4 : 3;
        for (uint64_t i = 0; i < stored; ++i) header->masks[i] = Read32(file, maskAt + i * 4);
    }
    return true;
}

// A width and height that a GIF can hold.
bool CheckSize(const BmpHeader& header, std::string* error) {
    // Both callers go on to use height - 1 in unsigned arithmetic, so refusing zero rows here is
    // what keeps that from wrapping.
    const int64_t rows = header.height < 0 ? -header.height : header.height;
    if (header.width <= 0 || rows == 0) {
        return Fail(error, "invalid BMP size " + std::to_string(header.width) + " x " +
                               std::to_string(header.height));
    }
    if (header.width > kMaxGifSide || rows > kMaxGifSide) {
        return Fail(error, "an image of " + std::to_string(header.width) + " x " +
                               std::to_string(rows) +
                               " pixels is too large for GIF (at most 65535 x 65535)");
    }
    return true;
}

// The strict check for DibFromBmp: only uncompressed palette images pass. The order picks the
// message, so a 24-bit file is told to convert its colours before its compression is looked at.
bool CheckHeader(const BmpHeader& header, std::string* error) {
    if (header.planes != 1) {
        return Fail(error, "invalid BMP: " + std::to_string(header.planes) + " colour planes");
    }
    const uint32_t bits = header.bitCount;
    if (bits == 16 || bits == 24 || bits == 32) {
        return Fail(error, "this is a " + std::to_string(bits) +
                               "-bit BMP; GIF needs a palette image of at most 256 colours "
                               "(1, 4 or 8 bits per pixel); convert it first");
    }
    if (bits != 1 && bits != 4 && bits != 8) {
        return Fail(error, "unsupported BMP of " + std::to_string(bits) + " bits per pixel");
    }
    if (header.compression == 1 || header.compression == 2) {
        return Fail(error, "RLE-compressed BMP is not supported; save it uncompressed");
    }
    if (header.compression != BI_RGB) {
        return Fail(error, "compressed BMP (compression " + std::to_string(header.compression) +
                               ") is not supported; save it uncompressed");
    }
    return CheckSize(header, error);
}

}  // namespace

// Turns an uncompressed palette BMP into a packed DIB: 40-byte header, 4-byte colour entries, then
// rows stored bottom-up, whatever header, entry size or row order the file had. dib is first
// written after the last check, so a failure leaves it as it was.
bool DibFromBmp(std::span<const uint8_t> file, std::vector<uint8_t>* dib, std::string* error) {
    BmpHeader header;
    if (!ReadHeader(file, &header, error) || !CheckHeader(header, error)) return false;
    const uint64_t size = file.size();
    const uint64_t width = static_cast<uint64_t>(header.width);
    const bool topDown = header.height < 0;
    const uint64_t height = static_cast<uint64_t>(topDown ? -header.height : header.height);
    const uint64_t stride = StrideOf(width, header.bitCount);

    const uint64_t tableAt = kFileHeaderBytes + header.headerBytes;
    const uint64_t tableEnd = tableAt + header.colorCount * header.entryBytes;
    if (tableEnd > size) return Fail(error, "BMP file is cut short (colour table)");
    const uint64_t pixelsAt = Read32(file, 10);
    // A gap between the table and the pixels is allowed, an overlap is not. The upper bound also
    // keeps size - pixelsAt below from wrapping.
    if (pixelsAt < tableEnd || pixelsAt > size) {
        return Fail(error, "invalid BMP: pixel data offset " + std::to_string(pixelsAt));
    }
    // Some writers leave out the padding of the last row stored; the pixels
    // are all there, so only those bytes are required.
    const uint64_t lastRowBytes = (width * header.bitCount + 7) / 8;
    // For 10 x 3 pixels of 8 bits the stride is 12, so 12 * 2 + 10 = 34 bytes are enough and the
    // last 2 padding bytes may be missing.
    const uint64_t needed = stride * (height - 1) + lastRowBytes;
    if (needed > size - pixelsAt) {
        return Fail(error, "BMP file is cut short (pixel data needs " + std::to_string(needed) +
                               " bytes, the file has " + std::to_string(size - pixelsAt) + ")");
    }
    // Worked out afresh instead of taken from the file, because 3-byte entries grow to 4 and any
    // gap before the pixels is dropped.
    const uint64_t bitsOffset = kInfoHeaderBytes + header.colorCount * 4;
    const uint64_t total = bitsOffset + stride * height;
    if (total >= kBlockLimit) return Fail(error, "the image is too large to hold in one block");

    // Starting from zeros settles everything not written below: the important-colour count, the
    // fourth byte of each colour and the padding of a last row that the file cuts short.
    dib->assign(total, 0);
    Put32(dib, 0, kInfoHeaderBytes);
    Put32(dib, 4, static_cast<uint32_t>(width));
    Put32(dib, 8, static_cast<uint32_t>(height));
    Put16(dib, 12, 1);
    Put16(dib, 14, header.bitCount);
    Put32(dib, 16, BI_RGB);
    // The largest accepted image has a stride of 65536 and 65535 rows, 4294901760 bytes, which
    // still fits the 32-bit field.
    Put32(dib, 20, static_cast<uint32_t>(stride * height));
    Put32(dib, 24, static_cast<uint32_t>(header.xPelsPerMeter));
    Put32(dib, 28, static_cast<uint32_t>(header.yPelsPerMeter));
    Put32(dib, 32, static_cast<uint32_t>(header.colorCount));
    for (uint64_t i = 0; i < header.colorCount; ++i) {
        const uint64_t from = tableAt + i * header.entryBytes;
        uint8_t* to = dib->data() + kInfoHeaderBytes + i * 4;
        to[0] = file[from];  // blue, green, red; the fourth byte stays 0
        to[1] = file[from + 1];
        to[2] = file[from + 2];
    }
    for (uint64_t row = 0; row < height; ++row) {
        // A top-down file is turned over here: with three rows, output row 0 takes stored row 2,
        // the bottom one.
        const uint64_t fromRow = topDown ? height - 1 - row : row;
        const uint64_t from = pixelsAt + fromRow * stride;
        // Only the last stored row can reach past the end of the file. The earlier size check
        // promised its pixel bytes, so just the padding is shortened.
        const uint64_t count = from + stride <= size ? stride : size - from;
        std::memcpy(dib->data() + bitsOffset + row * stride, file.data() + from, count);
    }
    return true;
}

// Reads a packed DIB's header into the offsets that the other DIB functions rely on. A width or
// height of 0 is accepted here, unlike in a BMP. The layout may be partly filled on failure, so
// use it only after true.
bool DescribeDib(std::span<const uint8_t> dib, DibLayout* layout, std::string* error) {
    const uint64_t size = dib.size();
    if (size < kInfoHeaderBytes || Read32(dib, 0) != kInfoHeaderBytes) {
        return Fail(error, "not a DIB with a 40-byte header");
    }
    const int32_t width = static_cast<int32_t>(Read32(dib, 4));
    const int32_t height = static_cast<int32_t>(Read32(dib, 8));
    const uint16_t bits = Read16(dib, 14);
    if (bits != 1 && bits != 4 && bits != 8) {
        return Fail(error, "a DIB of " + std::to_string(bits) + " bits per pixel");
    }
    if (Read32(dib, 16) != BI_RGB) return Fail(error, "a compressed DIB");
    if (width < 0 || height < 0) return Fail(error, "a DIB of negative size");
    const uint32_t colorsUsed = Read32(dib, 32);
    layout->width = static_cast<uint32_t>(width);
    layout->height = static_cast<uint32_t>(height);
    layout->bitCount = bits;
    // The stated count is not cut to what the depth can index, because the pixels follow the whole
    // table; a smaller number would put bitsOffset in the middle of it.
    layout->colorCount = colorsUsed != 0 ? colorsUsed : 1u << bits;
    layout->stride = StrideOf(layout->width, bits);
    layout->bitsOffset = kInfoHeaderBytes + uint64_t{layout->colorCount} * 4;
    // With 31-bit sides and at most 8 bits per pixel this sum stays well within 64 bits, so the
    // comparison with the block's size cannot be fooled by a wrap.
    layout->totalBytes = layout->bitsOffset + layout->stride * layout->height;
    if (layout->totalBytes > size) return Fail(error, "a DIB larger than its block");
    return true;
}

// A packed DIB is already the body of a BMP, so only the file header is put in front. Bytes of the
// block beyond totalBytes, such as allocation slack, are left out.
bool BmpFromDib(std::span<const uint8_t> dib, std::vector<uint8_t>* file, std::string* error) {
    DibLayout layout;
    if (!DescribeDib(dib, &layout, error)) return false;
    const uint64_t fileBytes = kFileHeaderBytes + layout.totalBytes;
    // The file header states the file's size in 32 bits.
    if (fileBytes > UINT32_MAX) return Fail(error, "the image is too large for a BMP file");
    file->assign(fileBytes, 0);
    (*file)[0] = 'B';
    (*file)[1] = 'M';
    Put32(file, 2, static_cast<uint32_t>(fileBytes));
    // With 256 colours this is 14 + 40 + 1024 = 1078.
    Put32(file, 10, static_cast<uint32_t>(kFileHeaderBytes + layout.bitsOffset));
    std::memcpy(file->data() + kFileHeaderBytes, dib.data(), layout.totalBytes);
    return true;
}

// Needs a layout that DescribeDib accepted for this same DIB, and x and rowFromTop inside it;
// nothing is checked here. Rows are counted from the top although the DIB stores the bottom one
// first.
uint8_t DibPixelIndex(std::span<const uint8_t> dib, const DibLayout& layout, uint32_t x,
                      uint32_t rowFromTop) {
    const uint64_t row = layout.height - 1 - rowFromTop;
    const uint8_t* bits = dib.data() + layout.bitsOffset + row * layout.stride;
    switch (layout.bitCount) {
        case 1:
            // The leftmost pixel is the highest bit: x = 10 reads byte 1 shifted right by 5.
            return (bits[x / 8] >> (7 - x % 8)) & 1;
        case 4:
            // The even pixel is the high half of the byte, so x = 5 is the low half of byte 2.
            return x % 2 == 0 ? bits[x / 2] >> 4 : bits[x / 2] & 0x0F;
        default:
            return bits[x];
    }
}

Rgb DibColor(std::span<const uint8_t> dib, const DibLayout& layout, uint32_t index) {
    // A table may be shorter than the depth can index, so a pixel can name a colour that is not
    // there; it gets a value-initialised Rgb instead of bytes from the pixel rows.
    if (index >= layout.colorCount) return {};
    const uint8_t* entry = dib.data() + kInfoHeaderBytes + uint64_t{index} * 4;
    return {entry[2], entry[1], entry[0]};
}

namespace {

// The size checks every BMP kind shares, before any pixel is read.
bool CheckDimensions(const BmpHeader& header, uint64_t pixelLimit, std::string* error) {
    if (header.planes != 1) {
        return Fail(error, "invalid BMP: " + std::to_string(header.planes) + " colour planes");
    }
    if (!CheckSize(header, error)) return false;
    const int64_t rows = header.height < 0 ? -header.height : header.height;
    return CheckPixelLimit(static_cast<uint64_t>(header.width), static_cast<uint64_t>(rows),
                           pixelLimit, error);
}

bool ReadPalette(std::span<const uint8_t> file, const BmpHeader& header, Picture* picture,
                 std::string* error) {
    const uint64_t tableAt = kFileHeaderBytes + header.headerBytes + header.maskBytes;
    if (tableAt + header.colorCount * header.entryBytes > file.size()) {
        return Fail(error, "BMP file is cut short (colour table)");
    }
    picture->palette.resize(header.colorCount);
    for (uint64_t i = 0; i < header.colorCount; ++i) {
        const uint64_t from = tableAt + i * header.entryBytes;
        // The file stores blue, green, red. Palette colours are made opaque, whatever a fourth
        // byte holds.
        picture->palette[i] = {file[from + 2], file[from + 1], file[from], 255};
    }
    return true;
}

// RLE8 and RLE4 rows are runs and literal groups with escapes for the end of
// a row, the end of the image and a jump; pixels a jump passes over keep
// index 0. Every write is checked against the picture, every read against
// the file, so a lying stream only ends early.
bool DecodeRle(std::span<const uint8_t> data, const BmpHeader& header, Picture* picture,
               std::string* error) {
    const bool four = header.compression == kRle4;
    const uint64_t width = picture->width;
    const uint64_t height = picture->height;
    uint64_t x = 0;
    uint64_t row = 0;  // counted from the bottom, as stored
    size_t at = 0;
    // x moves on even when nothing is stored, so a run that is too long is dropped at the right
    // edge and does not spill into the next row.
    const auto put = [&](uint8_t index) {
        if (x < width && row < height) {
            picture->indices[(height - 1 - row) * width + x] = index;
        }
        ++x;
    };
    while (at + 2 <= data.size() && row < height) {
        const uint8_t count = data[at];
        const uint8_t value = data[at + 1];
        at += 2;
        // A nonzero count is a run. In RLE4 the two halves of value take turns: count 5 with 0x12
        // gives 1, 2, 1, 2, 1.
        if (count > 0) {
            for (uint32_t i = 0; i < count; ++i) {
                put(four ? static_cast<uint8_t>(i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
            }
            continue;
        }
        if (value == 0) {  // end of row
            x = 0;
            ++row;
        } else if (value == 1) {  // end of image
            return true;
        } else if (value == 2) {  // jump right and up
            if (at + 2 > data.size()) break;
            // The jump is relative to the current place and x is kept, unlike at an end of row. It
            // may land outside the picture, where put stores nothing and the loop ends once row
            // reaches height.
            x += data[at];
            row += data[at + 1];
            at += 2;
        } else {  // a literal group, padded to 16 bits
            // Values 0 to 2 are escapes, so a group has at least 3 pixels. Five RLE4 pixels take 3
            // bytes, and at then moves on by 4. The padding byte is not required to be there.
            const uint64_t bytes = four ? (value + 1u) / 2 : value;
            if (at + bytes > data.size()) {
                return Fail(error, "BMP file is cut short (run-length data)");
            }
            for (uint32_t i = 0; i < value; ++i) {
                put(four ? static_cast<uint8_t>(i % 2 == 0 ? data[at + i / 2] >> 4
                                                           : data[at + i / 2] & 0x0F)
                         : data[at + i]);
            }
            at += (bytes + 1) / 2 * 2;
        }
    }
    // Many writers end the last row without the end-of-image escape.
    if (row + 1 >= height) return true;
    // The data ran out before the last row was reached, so whole rows would be missing.
    return Fail(error, "BMP file is cut short (run-length data)");
}

// A channel of bits under mask, scaled to 8 bits.
uint8_t Channel(uint32_t pixel, uint32_t mask) {
    if (mask == 0) return 0;
    // For the red mask 0x7C00 the shift is 10 and max is 31. A value of 16 becomes (16 * 255 + 15)
    // / 31 = 132, and 31 becomes exactly 255; adding max / 2 rounds to the nearest. The early
    // return for 0 avoids dividing by zero.
    const int shift = std::countr_zero(mask);
    const uint32_t bits = static_cast<uint32_t>(std::popcount(mask));
    const uint64_t value = (pixel & mask) >> shift;
    const uint64_t max = (uint64_t{1} << bits) - 1;
    return static_cast<uint8_t>((value * 255 + max / 2) / max);
}

bool DecodeTrueColor(std::span<const uint8_t> file, uint64_t pixelsAt, const BmpHeader& header,
                     Picture* picture, std::string* error) {
    const uint64_t width = picture->width;
    const uint64_t height = picture->height;
    const uint32_t bits = header.bitCount;
    // A local copy, so that the default masks can be filled in while the header stays const.
    uint32_t masks[4] = {header.masks[0], header.masks[1], header.masks[2], header.masks[3]};
    const bool fields = header.compression == kBitFields || header.compression == kAlphaBitFields;
    if (fields && bits == 24) return Fail(error, "invalid BMP: bit fields on 24-bit pixels");
    if (!fields) {
        if (bits == 16) {
            masks[0] = 0x7C00;
            masks[1] = 0x03E0;
            masks[2] = 0x001F;
        } else {
            masks[0] = 0xFF0000;
            masks[1] = 0x00FF00;
            masks[2] = 0x0000FF;
        }
        masks[3] = 0;  // BI_RGB has no alpha: the fourth byte is padding
    }
    if (bits == 16) {
        // A 16-bit pixel has no higher bits, but mask bits up there would still count towards the
        // channel's width and make every colour too dark.
        for (uint32_t& mask : masks) mask &= 0xFFFF;
    }
    const uint64_t stride = StrideOf(width, bits);
    const uint64_t needed = stride * (height - 1) + (width * bits + 7) / 8;
    // The offset is compared first because the unsigned subtraction would wrap for an offset
    // beyond the file.
    if (pixelsAt > file.size() || needed > file.size() - pixelsAt) {
        return Fail(error, "BMP file is cut short (pixel data needs " + std::to_string(needed) +
                               " bytes, the file has " +
                               std::to_string(pixelsAt > file.size() ? 0 : file.size() - pixelsAt) +
                               ")");
    }
    picture->rgba.assign(width * height * 4, 0);
    const bool topDown = header.height < 0;
    for (uint64_t y = 0; y < height; ++y) {
        // The picture's rows run from the top, so a bottom-up file is read from its last stored
        // row backwards.
        const uint64_t stored = topDown ? y : height - 1 - y;
        const uint8_t* from = file.data() + pixelsAt + stored * stride;
        uint8_t* to = picture->rgba.data() + y * width * 4;
        for (uint64_t x = 0; x < width; ++x, to += 4) {
            if (bits == 24) {
                to[0] = from[x * 3 + 2];
                to[1] = from[x * 3 + 1];
                to[2] = from[x * 3];
                to[3] = 255;
                continue;
            }
            const uint32_t pixel =
                bits == 16 ? uint32_t{from[x * 2]} | uint32_t{from[x * 2 + 1]} << 8
                           : uint32_t{from[x * 4]} | uint32_t{from[x * 4 + 1]} << 8 |
                                 uint32_t{from[x * 4 + 2]} << 16 | uint32_t{from[x * 4 + 3]} << 24;
            to[0] = Channel(pixel, masks[0]);
            to[1] = Channel(pixel, masks[1]);
            to[2] = Channel(pixel, masks[2]);
            // Without an alpha mask every pixel is opaque; with one, the stored alpha is kept, 0
            // included.
            to[3] = masks[3] != 0 ? Channel(pixel, masks[3]) : 255;
        }
    }
    return true;
}

}  // namespace

// Decodes any supported BMP into picture: palette images give palette and indices, the others give
// rgba. After a failure picture may be partly filled and must not be used.
bool DecodeBmp(std::span<const uint8_t> file, uint64_t pixelLimit, Picture* picture,
               std::string* error) {
    BmpHeader header;
    if (!ReadHeader(file, &header, error) || !CheckDimensions(header, pixelLimit, error)) {
        return false;
    }
    const uint32_t bits = header.bitCount;
    const uint32_t compression = header.compression;
    const bool palette = bits == 1 || bits == 4 || bits == 8;
    // Each run-length code belongs to one depth, so code 1 on 4-bit pixels falls through to the
    // compression error below.
    const bool rle = (compression == kRle8 && bits == 8) || (compression == kRle4 && bits == 4);
    const bool fields = compression == kBitFields || compression == kAlphaBitFields;
    if (!palette && bits != 16 && bits != 24 && bits != 32) {
        return Fail(error, "unsupported BMP of " + std::to_string(bits) + " bits per pixel");
    }
    if (!(compression == BI_RGB || rle || (fields && !palette))) {
        return Fail(error, "unsupported BMP compression " + std::to_string(compression) + " for " +
                               std::to_string(bits) + "-bit pixels");
    }
    picture->width = static_cast<uint32_t>(header.width);
    picture->height = static_cast<uint32_t>(header.height < 0 ? -header.height : header.height);
    if (palette && compression == BI_RGB) {
        std::vector<uint8_t> dib;
        DibLayout layout;
        // The detour through a DIB reuses the table, offset and size checks of DibFromBmp, and
        // leaves bottom-up rows for DibPixelIndex whichever way the file stored them.
        if (!DibFromBmp(file, &dib, error) || !DescribeDib(dib, &layout, error)) return false;
        picture->indexed = true;
        picture->bitCount = static_cast<uint16_t>(bits);
        picture->palette.resize(layout.colorCount);
        for (uint32_t i = 0; i < layout.colorCount; ++i) {
            const Rgb color = DibColor(dib, layout, i);
            picture->palette[i] = {color.red, color.green, color.blue, 255};
        }
        picture->indices.resize(uint64_t{layout.width} * layout.height);
        for (uint32_t y = 0; y < layout.height; ++y) {
            for (uint32_t x = 0; x < layout.width; ++x) {
                picture->indices[uint64_t{y} * layout.width + x] = DibPixelIndex(dib, layout, x, y);
            }
        }
        return true;
    }
    const uint64_t pixelsAt = Read32(file, 10);
    if (rle) {
        // DecodeRle always counts rows from the bottom, so it has no way to place top-down ones.
        if (header.height < 0) return Fail(error, "invalid BMP: run-length rows stored top-down");
        if (!ReadPalette(file, header, picture, error)) return false;
        // subspan below requires an offset no larger than the span; an offset equal to the size
        // gives an empty stream.
        if (pixelsAt > file.size()) {
            return Fail(error, "invalid BMP: pixel data offset " + std::to_string(pixelsAt));
        }
        picture->indexed = true;
        picture->bitCount = static_cast<uint16_t>(bits);
        // The zeros are the index that pixels keep when a jump or an early end of row passes over
        // them.
        picture->indices.assign(uint64_t{picture->width} * picture->height, 0);
        return DecodeRle(file.subspan(pixelsAt), header, picture, error);
    }
    return DecodeTrueColor(file, pixelsAt, header, picture, error);
}

}  // namespace qxgif
