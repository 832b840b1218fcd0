// The row emitter: places one decoded row of colour indices in the DIB of the
// image being loaded, packed to its bit depth, then moves the row position on,
// down one row or along the four-pass GIF interlace order. Relies on the
// walker for the DIB fields of the workspace and on the decoder for resetting
// the position before the first row.
#include <bit>
#include <cstring>

#include "common/gif_format.h"
#include "read/gif_read.h"

namespace {

static_assert(std::endian::native == std::endian::little,
              "eight pixels are packed as one little-endian word");

// Eight pixels to a byte, the first in the top bit; each byte is written once.
// A group of eight is one word: the multiplication moves the low bit of byte
// i to bit 63 - i without carries, so the top byte holds the eight bits in
// order.
void PackOneBit(const uint8_t* pixels, int count, uint8_t* destination) {
    int whole = count / 8;
    for (int group = 0; group < whole; ++group, pixels += 8) {
        uint64_t bits = GifLoad64(pixels) & 0x0101010101010101u;
        *destination++ = static_cast<uint8_t>((bits * 0x8040201008040201u) >> 56);
    }
    int rest = count % 8;
    if (rest > 0) {
        unsigned byte = 0;
        for (int i = 0; i < rest; ++i) byte |= (pixels[i] & 1u) << (7 - i);
        *destination = static_cast<uint8_t>(byte);
    }
}

// Two pixels to a byte, the first in the high nibble (a loop that compilers
// turn into vector code).
void PackFourBits(const uint8_t* pixels, int count, uint8_t* destination) {
    int whole = count / 2;
    for (int pair = 0; pair < whole; ++pair, pixels += 2) {
        *destination++ = static_cast<uint8_t>((pixels[0] & 0x0F) << 4 | (pixels[1] & 0x0F));
    }
    if (count % 2 != 0) *destination = static_cast<uint8_t>((pixels[0] & 0x0F) << 4);
}

}  // namespace

void GifEmitRow(const uint8_t* pixels, int count, int interlaced, GifDecodeWork* work) {
    if (work->row < work->height && count > 0) {
        // Bottom-up: image row 0 is the last row of the pixel array.
        uint8_t* destination =
            work->bits + static_cast<ptrdiff_t>(work->height - 1 - work->row) * work->stride;
        switch (work->header->biBitCount) {
            case 1:
                PackOneBit(pixels, count, destination);
                break;
            case 4:
                PackFourBits(pixels, count, destination);
                break;
            default:
                std::memcpy(destination, pixels, static_cast<size_t>(count));
                break;
        }
        work->lastRow = work->row;
        work->lastCount = static_cast<uint16_t>(count);
    }

    if (interlaced == 0) {
        if (work->row < work->height) ++work->row;
    } else if (work->pass < kGifInterlacePasses) {
        // The sum is compared before it is stored: near 65535 rows it would
        // wrap in the 16-bit field and start the pass over.
        uint32_t next = uint32_t{work->row} + kGifPassStep[work->pass];
        if (next < work->height) {
            work->row = static_cast<uint16_t>(next);
        } else {
            // Passes with no row inside a short image end as soon as they start.
            for (;;) {
                ++work->pass;
                if (work->pass == kGifInterlacePasses) {
                    work->row = work->height;
                    break;
                }
                work->row = kGifPassFirstRow[work->pass];
                if (work->row < work->height) break;
            }
        }
    }
    ++work->rowsDone;
}
