// The decoder's fast lane: the common case of the LZW decoder, a code cut
// from the window whose chunked string fits the row, taken in a loop kept
// small enough for its state to stay in registers. Everything else goes back
// to the full step in read/lzw_decoder.cpp, which leaves every effect as the
// plain algorithm has it. Relies on read/lzw_decoder.h for the window, the
// chunked strings and the decode state.
#include <cstddef>
#include <cstdint>

#include "read/lzw_decoder.h"

namespace lzw {

namespace {

// The window's refill load, one 64-bit word.
constexpr int kWindowLoadBytes = 8;
// Entries the lane makes between two choices of its kind (RunFastLane).
constexpr uint32_t kLaneSampleEntries = 2048;
// The lane writes strings of up to two chunks without a branch on their
// length (WriteShortString) while the strings of the last sample average
// this many pixels or more and fewer than kLongPixels: then lengths on
// either side of eight are common, and a branch on them mispredicts often.
// Shorter strings are mostly of one chunk, and longer ones mostly go through
// the walk either way, so there the extra store only costs.
constexpr uint64_t kMixedPixels = 4;
constexpr uint64_t kLongPixels = 16;

// Writes the chunked string like WriteChunks, but one of up to two chunks
// with the same steps whatever its length: the head entry's tail goes to
// out, then the string's own tail to its place, over it when the string
// has one chunk (the head of such a string is entry 0, always in range).
// Nothing is written before out or further past the end than WriteChunks
// writes.
inline uint32_t WriteShortString(size_t code, uint32_t lengthLess1, uint8_t* out,
                                 const StringChunks& chunks) {
    uint32_t steps = lengthLess1 / kChunkPixels;
    if (steps > 1) [[unlikely]] {
        return WriteChunks(code, lengthLess1, out, chunks);
    }
    uint64_t head = chunks.tail[LinkHead(chunks.link[code])];
    uint64_t own = chunks.tail[code];
    Store64(out, head);
    Store64(out + steps * kChunkPixels, own);
    // The first pixel from the words, not reloaded from the row: a load
    // that waits for the stores just made.
    return static_cast<uint32_t>((steps != 0 ? head : own) & 0xFF);
}

// Writes the chunked string like WriteChunks, with one store for a string
// of one chunk: where codes stand mostly for single pixels (noise), the
// walk's set-up is most of a string's cost.
inline uint32_t WriteOneChunk(size_t code, uint32_t lengthLess1, uint8_t* out,
                              const StringChunks& chunks) {
    if (lengthLess1 >= kChunkPixels) [[unlikely]] {
        return WriteChunks(code, lengthLess1, out, chunks);
    }
    uint64_t chunk = chunks.tail[code];
    Store64(out, chunk);
    return static_cast<uint32_t>(chunk & 0xFF);
}

// The common case, kept small so that its state stays in registers: a code
// read from the window whose chunked string ends well before the row does,
// and the entry it makes. Returns the first code that needs more, or
// kNeedsReadCode. Never inlined, so the full step's needs do not crowd it.
// kEager gives each new entry its chunks at once; otherwise an entry gets
// them when first used. kShortStrings writes strings with WriteShortString.
template <bool kEager, bool kShortStrings>
[[gnu::noinline]] int TakeFastLane(DecodeState* state) {
    const uint8_t* in = state->window.next;
    const uint8_t* const end = state->window.end;
    uint64_t bits = state->window.bits;
    size_t count = static_cast<size_t>(state->window.count);
    size_t codeSize = state->codeSize;
    size_t mask = state->topSlot - 1;  // codes and the table size at this width
    size_t nextSlot = state->nextSlot;
    size_t previousCode = state->previousCode;
    uint32_t firstPixel = state->firstPixel;
    uint8_t* out = state->out;
    const uintptr_t laneLimit = state->laneLimit;
    const size_t firstFree = static_cast<size_t>(state->firstFree);
    StringChunks& chunks = *state->chunks;
    // The reader lives in these locals until the lane returns (see
    // CodeWindow for why the copies must agree): in, bits and count are the
    // window, codeSize and mask its code width. firstPixel goes with
    // previousCode, so that the full step never walks a string to find it.

    // The entry the code makes, as the plain algorithm makes it: the
    // previous string and pixel, the first pixel of this code's string.
    auto makeEntry = [&](uint32_t pixel, size_t code) {
        chunks.suffix[nextSlot] = static_cast<uint8_t>(pixel);
        chunks.prefix[nextSlot] = static_cast<uint16_t>(previousCode);
        if (++nextSlot > mask) [[unlikely]] {
            if (codeSize < kMaxCodeBits) {
                mask = mask * 2 + 1;
                ++codeSize;
            }
        }
        previousCode = code;
        firstPixel = pixel;
    };

    int result;
    for (;;) {
        if (count < codeSize) {
            if (end - in >= kWindowLoadBytes) {
                // Refill: one unaligned load of eight bytes, shifted above
                // the count bits still unread, keeps the bytes that fit
                // whole (in advances by them) and raises count to 56 plus
                // count % 8, which is count | 56 for any count below 64. The
                // bits loaded above the new count are the next byte's own
                // low bits, so when that byte is loaded again the OR puts
                // the same bits where they already are.
                bits |= Load64(in) << count;
                in += (63 - count) >> 3;
                count |= 56;
            } else {
                // Near the sub-block's end, a byte at a time, so nothing
                // past it is read, while a whole byte still fits above count.
                while (count <= 56 && in < end) {
                    bits |= uint64_t{*in++} << count;
                    count += 8;
                }
                if (count < codeSize) {
                    result = kNeedsReadCode;
                    break;
                }
            }
        }
        size_t code = bits & mask;
        bits >>= codeSize;
        count -= codeSize;
        uint32_t link = chunks.link[code];
        size_t lengthLess1 = LengthLess1(link);
        uint32_t pixel;
        // One test stands for several: a string that would reach into the
        // row's slack, any code while laneLimit is rowStart (out is never
        // below it), and any code reading kNoChunks, whose length less one
        // (0xFFFF) no row has room for.
        if (reinterpret_cast<uintptr_t>(out) + lengthLess1 >= laneLimit) [[unlikely]] {
            // Clear and end codes, codes not yet in the table and entries
            // without a chunked string read as kNoChunks and stop here, but
            // for two kinds of code.
            result = static_cast<int>(code);
            // firstFree <= code < nextSlot in one unsigned comparison: a code
            // below firstFree wraps to a difference above any count.
            if (code - firstFree < nextSlot - firstFree) {
                // An entry of this stretch whose chunked string has not been
                // needed yet: built now from its prefix's.
                if (link != kNoChunks) break;
                link = BuildChunks(code, chunks);
                if (link == kNoChunks) break;
                lengthLess1 = LengthLess1(link);
                if (reinterpret_cast<uintptr_t>(out) + lengthLess1 >= laneLimit) break;
            } else {
                // A code equal to nextSlot names the string it is itself
                // defining, the previous string followed by that string's
                // first pixel. (nextSlot is then below 4096.)
                if (code != nextSlot) break;
                uint32_t previousLink = chunks.link[previousCode];
                if (previousLink == kNoChunks) break;
                lengthLess1 = LengthLess1(previousLink) + 1;
                if (reinterpret_cast<uintptr_t>(out) + lengthLess1 >= laneLimit) break;
                pixel =
                    WriteChunks(previousCode, static_cast<uint32_t>(lengthLess1 - 1), out, chunks);
                out[lengthLess1] = static_cast<uint8_t>(pixel);
                out += lengthLess1 + 1;
                // The entry is the string just written, chunks and all,
                // eager or not; the table has room, since code < 4096.
                AddChunkedEntry(code, previousCode, previousLink, pixel, chunks);
                makeEntry(pixel, code);
                continue;
            }
        }
        if constexpr (kShortStrings) {
            pixel = WriteShortString(code, static_cast<uint32_t>(lengthLess1), out, chunks);
        } else if constexpr (!kEager) {
            pixel = WriteOneChunk(code, static_cast<uint32_t>(lengthLess1), out, chunks);
        } else {
            pixel = WriteChunks(code, static_cast<uint32_t>(lengthLess1), out, chunks);
        }
        out += lengthLess1 + 1;
        // Only the full table of 12-bit codes has nextSlot above mask: below
        // 12 bits the width grows with the entry that fills the table.
        if (nextSlot == kTableCodes) [[unlikely]] {
            continue;  // the full table makes no entry
        }
        if constexpr (kEager) {
            uint32_t previousLink = chunks.link[previousCode];
            if (previousLink != kNoChunks) [[likely]] {
                if constexpr (kShortStrings) {
                    AddChunkedEntryEvenly(nextSlot, previousCode, previousLink, pixel, chunks);
                } else {
                    AddChunkedEntry(nextSlot, previousCode, previousLink, pixel, chunks);
                }
            }
        }
        makeEntry(pixel, code);
    }

    state->window.next = in;
    state->window.bits = bits;
    state->window.count = static_cast<int>(count);
    state->codeSize = static_cast<uint32_t>(codeSize);
    state->topSlot = static_cast<uint32_t>(mask + 1);
    state->nextSlot = static_cast<uint32_t>(nextSlot);
    state->previousCode = static_cast<uint32_t>(previousCode);
    state->firstPixel = firstPixel;
    state->out = out;
    return result;
}

}  // namespace

// Runs the fast lane and keeps choosing its kind. Where codes stand mostly
// for single pixels (noise), few entries are ever used and their chunks are
// best left until they are; elsewhere most are used, and making chunks with
// each entry avoids a hard-to-predict branch at each first use. The choice
// is made again after every kLaneSampleEntries entries (half a full table):
// eager while the lane has written at least a quarter more pixels than it
// made entries, that is while codes stand for more than single pixels; and
// eager with short strings written branch-free while they average
// kMixedPixels to kLongPixels (a grainy 16-colour photo).
int RunFastLane(DecodeState* state) {
    const uint8_t* out = state->out;
    uint32_t nextSlot = state->nextSlot;
    int code = !state->eager         ? TakeFastLane<false, false>(state)
               : state->shortStrings ? TakeFastLane<true, true>(state)
                                     : TakeFastLane<true, false>(state);
    // The lane neither crosses a row end nor takes a clear code.
    state->lanePixels += static_cast<uint64_t>(state->out - out);
    state->laneEntries += state->nextSlot - nextSlot;
    if (state->laneEntries >= kLaneSampleEntries) {
        state->eager = state->lanePixels >= state->laneEntries + state->laneEntries / 4;
        uint64_t entries = state->laneEntries;
        state->shortStrings = state->lanePixels >= entries * kMixedPixels &&
                              state->lanePixels < entries * kLongPixels;
        state->lanePixels = 0;
        state->laneEntries = 0;
    }
    return code;
}

}  // namespace lzw
