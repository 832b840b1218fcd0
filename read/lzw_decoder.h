// The decoder's inner records, shared by read/lzw_decoder.cpp (the code
// reader, the full step and the decode) and read/lzw_fast_lane.cpp (the fast
// lane): the code window, the string table over the band and the decode
// state. See read/lzw_decoder.cpp for how the two shortcuts they hold keep
// to the plain algorithm.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/gif_format.h"
#include "read/gif_read.h"

namespace lzw {

static_assert(std::endian::native == std::endian::little,
              "the code window takes the stream as little-endian words");

constexpr int kMaxCodeBits = kGifMaxCodeBits;
constexpr int kTableCodes = kGifMaxCodes;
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

// The strings of the current stretch are copied from where they were last
// written. Every string the decoder writes goes into the band, a buffer in
// which the rows lie one after another, so a string is always followed there
// by the first pixel of the next: an entry's string (the previous string and
// that pixel) already stands at the previous string's place, and a code's
// string is one copy from its entry's place. Copies move whole blocks of
// kCopyBytes, so they may read and write up to kCopyBytes - 1 bytes past a
// string's end; the band keeps room for that after the row being filled.
constexpr size_t kCopyBytes = 32;
// The literals' strings, each its own byte, at the band's start; the rows
// follow, aligned.
constexpr size_t kLiteralBytes = 256 + kCopyBytes;
// Bytes of the band kept behind the row being filled when the band is full
// and moves down: entries whose place is further back lose it.
constexpr size_t kBandHistory = size_t{256} << 10;
// Rows the band holds, in bytes, besides the history; an image that fits is
// decoded without moving the band at all.
constexpr size_t kBandRows = size_t{1} << 20;
// Room the band keeps after the row being filled: the longest string a full
// step writes there, and the overreach of its copy.
constexpr size_t kBandRoom = kDecodeStackBytes + 2 * kCopyBytes;

// Each entry of the table: where its string last stood in the band and its
// length. A link holds the length less one; kNoString (a length that no
// string has) marks a code whose string is known only through prefix: a
// clear or end code, a code not in the table, or an entry made from one
// such. kMovedOut marks an entry whose place the band has moved past: its
// string is sound and is expanded through prefix, and takes the place where
// it is written then.
struct StringTable {
    uint64_t entry[kTableCodes];  // the place (an offset in the band) above, the link below
    // The workspace's prefix and suffix, copied in and out around the decode
    // so that one base register reaches every table.
    uint16_t prefix[kTableCodes];
    uint8_t suffix[kTableCodes];
};
constexpr uint32_t kNoString = 0xFFFFFFFF;
constexpr uint32_t kMovedOut = 0x0000FFFF;
constexpr uint32_t kLengthMask = 0xFFFF;
static_assert(sizeof(StringTable) == kDecodeTableBytes);

inline uint32_t LengthLess1(uint32_t link) { return link & kLengthMask; }
inline uint32_t EntryLink(uint64_t entry) { return static_cast<uint32_t>(entry); }
inline uint32_t EntryPlace(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }
inline uint64_t MakeEntry(uint32_t place, uint32_t link) { return uint64_t{place} << 32 | link; }
// A string whose place holds it.
inline bool HasPlace(uint32_t link) { return LengthLess1(link) != kLengthMask; }

// One block of kCopyBytes, read whole before it is written.
inline void CopyBlock(uint8_t* to, const uint8_t* from) {
    // Vector locals, so that the block stays in registers.
    using Half = uint8_t __attribute__((vector_size(kCopyBytes / 2)));
    Half low;
    Half high;
    std::memcpy(&low, from, sizeof low);
    std::memcpy(&high, from + sizeof low, sizeof high);
    std::memcpy(to, &low, sizeof low);
    std::memcpy(to + sizeof low, &high, sizeof high);
}

// Copies length bytes from from to to in blocks of kCopyBytes: up to
// kCopyBytes - 1 bytes past the end are read and written too. from may lie
// right before to (the string that a code names while making it): each
// block is read before it is written, and the bytes at to and after are read
// only for the overreach, never for the length itself.
inline void CopyString(uint8_t* to, const uint8_t* from, size_t length) {
    CopyBlock(to, from);
    if (length > kCopyBytes) [[unlikely]] {
        size_t done = kCopyBytes;
        do {
            CopyBlock(to + done, from + done);
            done += kCopyBytes;
        } while (done < length);
    }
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
    // The link and place of the previous string as it was written: its
    // entry's own place may be older, and may be moved out while the
    // previous string still stands at previousPlace.
    uint32_t previousLink;
    uint32_t previousPlace;
    uint8_t* out;  // next pixel, in the row being filled
    // A code takes the fast lane when out + its length less one lies below
    // this; rowStart sends every code through the full step.
    uintptr_t laneLimit;
    uint8_t* rowStart;
    uint8_t* rowEnd;
    uint8_t* band;     // the literals, then the rows; right after the table
    uint8_t* bandEnd;  // rowEnd + kBandRoom stays at or below this
    int interlaced;
    bool output;  // false when no row has room for a pixel
    uint32_t progressParam;
    uint8_t* stack;
    StringTable* table;
    GifDecodeWork* work;
};

// Returned by the fast lane when the next code reaches past the loaded
// sub-block: ReadCode must take it, and the lane may go on with it.
constexpr int kNeedsReadCode = -2;
// The fast lane (read/lzw_fast_lane.cpp): takes codes from the window for
// as long as each is the common case, then returns the first code that is
// not, for the full step, or kNeedsReadCode.
int RunFastLane(DecodeState* state);

}  // namespace lzw
