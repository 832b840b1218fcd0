// The decoder's fast lane: the common case of the LZW decoder, a code cut
// from the window whose string is copied from its place in the band, taken
// in a loop kept small enough for its state to stay in registers.
// Everything else goes back to the full step in read/lzw_decoder.cpp, which
// leaves every effect as the plain algorithm has it. Relies on
// read/lzw_decoder.h for the window, the string table and the decode state.
#include <cstddef>
#include <cstdint>

#include "read/lzw_decoder.h"

namespace lzw {

namespace {

// The window's refill load, one 64-bit word.
constexpr int kWindowLoadBytes = 8;

}  // namespace

// The common case, kept small so that its state stays in registers: a code
// read from the window whose string has a place in the band and ends before
// the row does, copied from there, and the entry it makes. Returns the first
// code that needs more, or kNeedsReadCode.
int RunFastLane(DecodeState* state) {
    const uint8_t* in = state->window.next;
    uint64_t bits = state->window.bits;
    size_t count = static_cast<size_t>(state->window.count);
    size_t codeSize = state->codeSize;
    size_t mask = state->topSlot - 1;  // codes and the table size at this width
    size_t nextSlot = state->nextSlot;
    size_t previousCode = state->previousCode;
    // The previous string's place and link as an entry, one register. The
    // lane is entered only while the previous string has a place or the
    // table is full (no entry is made, nor any code equal to nextSlot
    // read), and every string it writes has one.
    uint64_t previous = MakeEntry(state->previousPlace, state->previousLink);
    uint8_t* out = state->out;
    StringTable& table = *state->table;
    // The band follows the table, so one base register reaches both.
    uint8_t* const band = reinterpret_cast<uint8_t*>(&table) + sizeof(StringTable);
    const uint8_t* const end = state->window.end;
    const uintptr_t laneLimit = state->laneLimit;
    // The reader lives in these locals until the lane returns (see
    // CodeWindow for why the copies must agree): in, bits and count are the
    // window, codeSize and mask its code width. The previous string's first
    // pixel is not kept: while it has a place, it is the byte there.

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
                bits |= GifLoad64(in) << count;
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
        const uint64_t entry = table.entry[code];
        size_t lengthLess1 = LengthLess1(EntryLink(entry));
        uint32_t pixel;
        // One test stands for several: a string that would fill the row,
        // any code while laneLimit is rowStart (out is never below it), and
        // any code without a place, whose length less one (0xFFFF) no row
        // has room for.
        if (reinterpret_cast<uintptr_t>(out) + lengthLess1 >= laneLimit) [[unlikely]] {
            // Clear and end codes, codes not yet in the table and entries
            // without a place stop here, but for one kind of code: one equal
            // to nextSlot names the string it is itself defining, the
            // previous string followed by that string's first pixel, which
            // stands right before out. (nextSlot is then below 4096.)
            result = static_cast<int>(code);
            if (code != nextSlot) break;
            lengthLess1 = LengthLess1(EntryLink(previous)) + 1;
            if (reinterpret_cast<uintptr_t>(out) + lengthLess1 >= laneLimit) break;
            const uint8_t* from = band + EntryPlace(previous);
            pixel = *from;
            CopyString(out, from, lengthLess1);
            out[lengthLess1] = static_cast<uint8_t>(pixel);
        } else {
            const uint8_t* from = band + EntryPlace(entry);
            pixel = *from;
            CopyString(out, from, lengthLess1 + 1);
        }
        uint8_t* const at = out;
        out += lengthLess1 + 1;
        // Only the full table of 12-bit codes has nextSlot above mask: below
        // 12 bits the width grows with the entry that fills the table.
        if (nextSlot == kTableCodes) [[unlikely]] {
            continue;  // the full table makes no entry
        }
        // The entry: the previous string and this string's first pixel, as
        // the plain algorithm makes it, standing where the previous string
        // does, one longer.
        table.suffix[nextSlot] = static_cast<uint8_t>(pixel);
        table.prefix[nextSlot] = static_cast<uint16_t>(previousCode);
        table.entry[nextSlot] = previous + 1;
        if (++nextSlot > mask) [[unlikely]] {
            if (codeSize < kMaxCodeBits) {
                mask = mask * 2 + 1;
                ++codeSize;
            }
        }
        previousCode = code;
        previous = MakeEntry(static_cast<uint32_t>(at - band), static_cast<uint32_t>(lengthLess1));
    }

    state->window.next = in;
    state->window.bits = bits;
    state->window.count = static_cast<int>(count);
    state->codeSize = static_cast<uint32_t>(codeSize);
    state->topSlot = static_cast<uint32_t>(mask + 1);
    state->nextSlot = static_cast<uint32_t>(nextSlot);
    state->previousCode = static_cast<uint32_t>(previousCode);
    state->previousLink = EntryLink(previous);
    state->previousPlace = EntryPlace(previous);
    // The first pixel of a string with a place is the byte there; the plain
    // algorithm keeps only that byte of it.
    if (HasPlace(state->previousLink)) state->firstPixel = band[state->previousPlace];
    state->out = out;
    return result;
}

}  // namespace lzw
