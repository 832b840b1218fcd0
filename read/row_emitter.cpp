// The row emitter: places one decoded row of colour indices in the DIB of the
// image being loaded, packed to its bit depth, then moves the row position on,
// down one row or along the four-pass GIF interlace order. Relies on the
// walker for the DIB fields of the workspace and on the decoder for resetting
// the position before the first row.
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QX_ROWS_AVX2 1
#endif

#include "common/gif_format.h"
#include "read/gif_read.h"

namespace {

static_assert(std::endian::native == std::endian::little,
              "eight pixels are packed as one little-endian word");

inline uint64_t Load64(const uint8_t* at) {
    uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

#ifdef QX_ROWS_AVX2
// Packing was about a tenth of a 1-bit load and a twentieth of a 4-bit one.
// With AVX2 a step takes 32 pixels of 1 bit or 64 of 4 bits, where the
// word-wide code below takes 8 and the compiler's vectors 16. Each returns
// the pixels it packed, whole steps only; the code below packs the rest.
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Each group of eight is reversed, so that the first pixel's low bit, shifted
// to its byte's top bit, becomes the mask's top bit of that group.
[[gnu::target("avx2")]] int PackOneBitWide(const uint8_t* pixels, int count, uint8_t* destination) {
    const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
                                             7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    int done = 0;
    for (; done + 32 <= count; done += 32) {
        __m256i row = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + done));
        row = _mm256_slli_epi16(_mm256_shuffle_epi8(row, reverse), 7);
        auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(row));
        std::memcpy(destination + done / 8, &bits, sizeof bits);
    }
    return done;
}

// A pair of pixels is one 16-bit lane, the first pixel in its low byte: the
// byte wanted, first nibble high, is made in the lane's low byte, and the
// lanes of two vectors are narrowed to bytes and put back in order.
[[gnu::target("avx2")]] int PackFourBitsWide(const uint8_t* pixels, int count,
                                             uint8_t* destination) {
    const __m256i low = _mm256_set1_epi16(0x0F);
    int done = 0;
    for (; done + 64 <= count; done += 64) {
        __m256i lanes[2];
        for (int half = 0; half < 2; ++half) {
            __m256i pairs =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + done + 32 * half));
            lanes[half] = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(pairs, low), 4),
                                          _mm256_and_si256(_mm256_srli_epi16(pairs, 8), low));
        }
        __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(lanes[0], lanes[1]), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + done / 2), bytes);
    }
    return done;
}
#endif

// Eight pixels to a byte, the first in the top bit; each byte is written once.
// A group of eight is one word: the multiplication moves the low bit of byte
// i to bit 63 - i without carries, so the top byte holds the eight bits in
// order.
void PackOneBit(const uint8_t* pixels, int count, uint8_t* destination) {
#ifdef QX_ROWS_AVX2
    if (HasAvx2()) {
        int done = PackOneBitWide(pixels, count, destination);
        pixels += done;
        destination += done / 8;
        count -= done;
    }
#endif
    int whole = count / 8;
    for (int group = 0; group < whole; ++group, pixels += 8) {
        uint64_t bits = Load64(pixels) & 0x0101010101010101u;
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
#ifdef QX_ROWS_AVX2
    if (HasAvx2()) {
        int done = PackFourBitsWide(pixels, count, destination);
        pixels += done;
        destination += done / 2;
        count -= done;
    }
#endif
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
