// The decoder's inner records, shared by read/lzw_decoder.cpp (the code
// reader, the full step and the decode) and read/lzw_fast_lane.cpp (the fast
// lane): the code window, the chunked strings and the decode state. See
// read/lzw_decoder.cpp for how the two shortcuts they hold keep to the plain
// algorithm.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/gif_format.h"
#include "read/gif_read.h"

namespace lzw {

static_assert(std::endian::native == std::endian::little,
              "the pixel chunks are stored as little-endian words");

constexpr int kMaxCodeBits = kGifMaxCodeBits;
constexpr int kTableCodes = kGifMaxCodes;
inline uint64_t Load64(const uint8_t* at) {
    uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

inline void Store64(uint8_t* at, uint64_t value) { std::memcpy(at, &value, sizeof value); }

// The window over the loaded sub-block. Bytes between start and next have
// been gathered into bits; the whole bytes among the count unread bits are
// the ones the plain reader has not taken yet.
//
// The reader's state lives in three places: the workspace (blockPtr,
// blockLeft, bitsLeft, curByte, codeSize), as ReadCode keeps it; this window
// in DecodeState, which carries it between lane runs and full steps without
// a write-back per code; and the fast lane's locals, which keep it in
// registers. They are kept in step by hand, at WindowFromWork and
// WindowToWork and at the lane's entry and exit, because the workspace's
// fields must be exact whenever they are read: ReadCode, the only code that
// loads sub-blocks, resumes from them at every sub-block's end; the walker
// tells a chain cut short from damaged codes by where the reads stopped; and
// the differential check compares them, as the decode leaves them, with the
// plain decoder's, so a window that drifts shows as a failing test rather
// than as a wrong byte in some later image.
struct CodeWindow {
    const uint8_t* start;  // blockPtr when the window was taken from the workspace
    const uint8_t* next;
    const uint8_t* end;  // end of the sub-block's bytes
    uint64_t bits;       // unread bits, lowest first
    int count;
};

constexpr int kChunkPixels = 8;
// How far before the row's end a string directly written must end: its tail
// store reaches 7 bytes past it, and the row buffer has one byte to spare.
constexpr int kRowSlack = kChunkPixels - 2;

// The chunked strings of the current stretch. A link holds the string's
// length less one in its low half and, in its high half, the entry whose
// string is all but the tail; kNoChunks (a length that no row has room for)
// marks a code whose string is known only through prefix: a clear or end
// code, a code not in the table, or an entry not yet given chunks.
struct StringChunks {
    uint64_t tail[kTableCodes];  // the last 1 to 8 pixels, first in the low byte
    uint32_t link[kTableCodes];
    // The workspace's prefix and suffix, copied in and out around the decode
    // so that one base register reaches every table.
    uint16_t prefix[kTableCodes];
    uint8_t suffix[kTableCodes];
    // A string that crosses a row end, with room for its tail's overreach.
    uint8_t spill[kDecodeStackBytes + kChunkPixels];
};
constexpr uint32_t kNoChunks = 0xFFFFFFFF;
// A link's halves: the length less one below, the head entry above.
constexpr int kLinkHeadShift = 16;
constexpr uint32_t kLinkLengthMask = 0xFFFF;
static_assert(sizeof(StringChunks) == kDecodeTableBytes);

inline uint32_t LengthLess1(uint32_t link) { return link & kLinkLengthMask; }
inline size_t LinkHead(uint32_t link) { return link >> kLinkHeadShift; }

// Writes the chunked string of code (length lengthLess1 + 1) at out, tail
// first; the tail store may reach up to 7 bytes past the string's end.
// Returns the string's first pixel. Each step stores a whole word of eight
// pixels: every chunk but the tail is full, so the stores lie edge to edge,
// and only the tail's unused bytes reach past the end, into the slack the
// callers keep (kRowSlack, the spill's extra room).
inline uint32_t WriteChunks(size_t code, uint32_t lengthLess1, uint8_t* out,
                            const StringChunks& chunks) {
    const uint64_t* tail = chunks.tail;
    const uint32_t* link = chunks.link;
    size_t steps = lengthLess1 / kChunkPixels;
    uint64_t chunk = tail[code];
    uint8_t* at = out + steps * kChunkPixels;
    Store64(at, chunk);
    for (; steps != 0; --steps) {
        code = LinkHead(link[code]);
        chunk = tail[code];
        at -= kChunkPixels;
        Store64(at, chunk);
    }
    return static_cast<uint32_t>(chunk & 0xFF);
}

// The chunked string of a new entry: the previous string, whose link is
// previousLink, and one pixel.
inline void AddChunkedEntry(size_t slot, size_t previousCode, uint32_t previousLink, uint32_t pixel,
                            StringChunks& chunks) {
    uint64_t* tail = chunks.tail;
    uint32_t* link = chunks.link;
    uint32_t lengthLess1 = LengthLess1(previousLink) + 1;
    uint32_t position = lengthLess1 % kChunkPixels;  // of pixel in its chunk
    if (position != 0) [[likely]] {
        tail[slot] = tail[previousCode] | uint64_t{pixel} << (8 * position);
        link[slot] = previousLink + 1;  // the same head
    } else {
        // A new chunk, whose head is the previous string.
        tail[slot] = pixel;
        link[slot] = lengthLess1 | static_cast<uint32_t>(previousCode) << kLinkHeadShift;
    }
}

// AddChunkedEntry without a branch on where chunks start: both the previous
// tail with the pixel added and a new chunk are worked out and one kept.
// Where strings run from a few pixels to a few chunks (a grainy 16-colour
// photo), chunk starts follow no pattern a branch could learn; where they
// stay within one chunk, the branch is right and this only costs.
inline void AddChunkedEntryEvenly(size_t slot, size_t previousCode, uint32_t previousLink,
                                  uint32_t pixel, StringChunks& chunks) {
    uint32_t lengthLess1 = LengthLess1(previousLink) + 1;
    uint32_t position = lengthLess1 % kChunkPixels;
    uint64_t keep = position != 0 ? ~uint64_t{0} : 0;
    chunks.tail[slot] = (chunks.tail[previousCode] & keep) | uint64_t{pixel} << (8 * position);
    uint32_t newChunk = lengthLess1 | static_cast<uint32_t>(previousCode) << kLinkHeadShift;
    chunks.link[slot] = position != 0 ? previousLink + 1 : newChunk;
}

// Gives an entry of this stretch its chunked string when its prefix has one,
// and returns its link: kNoChunks when the prefix has none. Each entry that
// has chunks got them after its prefix did, so no such string is circular or
// longer than the entries of the stretch plus one (4091 pixels), and the
// plain algorithm's walk would have written the same pixels.
inline uint32_t BuildChunks(size_t code, StringChunks& chunks) {
    size_t previousCode = chunks.prefix[code];
    uint32_t previousLink = chunks.link[previousCode];
    if (previousLink == kNoChunks) return kNoChunks;
    AddChunkedEntry(code, previousCode, previousLink, chunks.suffix[code], chunks);
    return chunks.link[code];
}

// Everything one decode carries from code to code. The fast lane copies
// what it needs into locals and back, so its loop keeps them in registers.
// window, codeSize, topSlot and nextSlot are the reader and the table as the
// workspace would hold them: DecodeCodes writes the reader (window and
// codeSize) back wherever ReadCode takes over, and all four when the decode
// ends, and the copies must agree there (see CodeWindow for why).
struct DecodeState {
    CodeWindow window;
    bool windowLive;  // false once ReadCode has left the reader in the workspace
    int minCodeSize;
    int clearCode;
    int endCode;
    int firstFree;
    uint32_t codeSize;
    uint32_t topSlot;  // always 2^codeSize, so the code mask is topSlot - 1
    uint32_t nextSlot;
    uint32_t previousCode;
    // The first pixel of the previous string, as the plain algorithm keeps
    // it; the fast lane keeps it too.
    uint32_t firstPixel;
    bool wantFirst;  // the start, or right after a clear code
    uint16_t lastReported;
    uint8_t* out;  // next pixel of the row buffer
    // A code takes the fast lane when out + its length less one lies below
    // this; rowStart sends every code through the full step.
    uintptr_t laneLimit;
    uint8_t* rowStart;
    uint8_t* rowEnd;
    int interlaced;
    bool output;  // false when no row has room for a pixel
    uint32_t progressParam;
    uint8_t* stack;
    StringChunks* chunks;
    GifDecodeWork* work;
    // Pixels and entries of recent fast-lane runs, to choose between giving
    // entries chunks when they are made or when they are first used.
    uint64_t lanePixels;
    uint32_t laneEntries;
    bool eager;
    bool shortStrings;  // the fast lane's kind beside eager
};

// Returned by the fast lane when the next code reaches past the loaded
// sub-block: ReadCode must take it, and the lane may go on with it.
constexpr int kNeedsReadCode = -2;
// The fast lane (read/lzw_fast_lane.cpp): takes codes from the window for
// as long as each is the common case, then returns the first code that is
// not, for the full step, or kNeedsReadCode.
int RunFastLane(DecodeState* state);

}  // namespace lzw
