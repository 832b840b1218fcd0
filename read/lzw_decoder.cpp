// The LZW decoder: turns the minimum code size byte and the data sub-blocks of
// one image into rows of colour indices and hands each row to the row
// emitter. Codes come from the source through the byte reader, one sub-block
// at a time copied into blockBuf; the table lives in the workspace. Relies on
// the walker for the DIB fields and the tables of the workspace.
//
// Every table index stays below 4096 by construction: a code is masked to at
// most 12 bits, a prefix entry only ever holds such a code, and an entry is
// made only while nextSlot is below topSlot, which never exceeds 4096. The
// one thing a damaged stream can do is chain entries into a loop or an
// over-long string, and the stack bound stops that.
//
// The plain algorithm is the byte-at-a-time decoder that the differential
// check in tests/read_test.cpp keeps as its reference (PlainDecoder): codes
// gathered a byte at a time by ReadCode, every string walked through prefix
// onto the stack and put out pixel by pixel. Two shortcuts make this one fast
// and leave every visible effect as the plain algorithm has it (the rows, the
// reports, the failures, the workspace), which that check compares:
// - Codes are cut from a 64-bit window over the sub-block already in
//   blockBuf. Only ReadCode loads sub-blocks, so dataRead, the terminator and
//   the end of the source behave as they always did; the workspace's reader
//   fields are worked out from the window whenever ReadCode needs them.
// - Beside prefix and suffix, which stay exact, an entry of the current
//   stretch (since the last clear code) can have its string in chunks of
//   eight pixels: its length, its last 1 to 8 pixels, and the entry holding
//   the rest. Such a string is written eight pixels a step, from its end back
//   to its start, straight into the row buffer when it ends before the row
//   does. An entry gets chunks only from a prefix that has them, so entries
//   that a damaged stream chained forwards, in a loop, or into what an
//   earlier stretch left behind never do; they are expanded through prefix
//   and the stack as before, with its bound.
// The chunks (60 KiB with copies of prefix and suffix) share one block with
// the row buffer, so a decode needs little of its caller's stack: hosts run
// loads on worker threads whose stacks are 64 KiB.
#include <bit>
#include <cstring>

#include "read/gif_read.h"

namespace {

static_assert(std::endian::native == std::endian::little,
              "the pixel chunks are stored as little-endian words");

constexpr int kMaxCodeBits = 12;
constexpr int kTableCodes = 1 << kMaxCodeBits;
// The minimum code sizes taken: 2 is the least a GIF writes (1-bit images use
// it too); 9 is one more than 8-bit pixels need, taken as it always was,
// since its codes still start below 12 bits.
constexpr int kLowestMinCodeSize = 2;
constexpr int kHighestMinCodeSize = 9;
constexpr uint32_t kCodeMasks[kMaxCodeBits + 1] = {0x000, 0x001, 0x003, 0x007, 0x00F, 0x01F, 0x03F,
                                                   0x07F, 0x0FF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

// The next byte of the code stream. An exhausted sub-block is replaced by the
// next one first, copied whole into blockBuf; -1 when the source ends while
// it is loaded. A terminator loads an empty block, and taking a byte from it
// yields a stale byte and leaves blockLeft at -1, which the caller reads as
// the end of the data.
inline int TakeCodeByte(GifDecodeWork* work) {
    if (work->blockLeft <= 0) {
        work->blockPtr = work->blockBuf;
        int length = GifNextByte(work);
        if (length < 0) return -1;
        work->blockLeft = static_cast<int16_t>(length);
        if (length > 0) {
            // A sub-block that reaches the end of a block read in place is
            // taken from the copy of its tail, which has the zero bytes after.
            if (work->placeEnd != nullptr && work->sourceEnd - work->cursor < length) {
                GifMoveToBuffer(work);
            }
            if (work->cursor > work->sourceEnd) return -1;
            int64_t deliverable = work->sourceEnd + 1 - work->cursor;
            int taken = length < deliverable ? length : static_cast<int>(deliverable);
            std::memcpy(work->blockBuf, work->cursor, static_cast<size_t>(taken));
            work->cursor += taken;
            work->dataRead += taken;
            if (taken < length) return -1;
        }
    }
    --work->blockLeft;
    return *work->blockPtr++;
}

inline bool AtEndOfData(const GifDecodeWork* work) {
    return work->blockLeft < 0 || work->dataRead >= work->dataLimit;
}

int16_t ReadCode(GifDecodeWork* work) {
    if (work->bitsLeft == 0) {
        int byte = TakeCodeByte(work);
        if (byte < 0) return -1;
        work->curByte = static_cast<uint8_t>(byte);
        work->bitsLeft = 8;
    }
    if (AtEndOfData(work)) return work->endCode;
    uint32_t result = uint32_t{work->curByte} >> (8 - work->bitsLeft);
    while (work->codeSize > work->bitsLeft) {
        int byte = TakeCodeByte(work);
        if (byte < 0) return -1;
        work->curByte = static_cast<uint8_t>(byte);
        result |= uint32_t{work->curByte} << work->bitsLeft;
        work->bitsLeft = static_cast<int16_t>(work->bitsLeft + 8);
    }
    work->bitsLeft = static_cast<int16_t>(work->bitsLeft - work->codeSize);
    // Bits gathered across the chain's terminator belong to no code.
    if (AtEndOfData(work)) return work->endCode;
    return static_cast<int16_t>(result & kCodeMasks[work->codeSize]);
}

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

// At the start (nothing loaded) or after ReadCode has delivered a code: the
// reader then stands inside a loaded sub-block, or before the first one, and
// the end of the data has not been reached.
// Takes the workspace's reader into a window; the window then holds the
// unread bits of curByte and nothing of the sub-block yet.
inline CodeWindow WindowFromWork(const GifDecodeWork* work) {
    CodeWindow window;
    window.start = work->blockPtr;
    window.next = work->blockPtr;
    window.end = work->blockPtr + work->blockLeft;
    window.count = work->bitsLeft;
    window.bits = uint64_t{work->curByte} >> (8 - work->bitsLeft);
    return window;
}

// Puts the window's reader back into the workspace as the plain reader would
// have it: the whole bytes still among the window's bits go back to the
// sub-block, the part of a byte left over stays as bitsLeft of curByte.
inline void WindowToWork(const CodeWindow& window, GifDecodeWork* work) {
    const uint8_t* taken = window.next - (window.count >> 3);
    work->blockPtr = const_cast<uint8_t*>(taken);
    work->blockLeft = static_cast<int16_t>(window.end - taken);
    work->bitsLeft = static_cast<int16_t>(window.count & 7);
    // With nothing taken since the window was made, curByte is still right
    // (and may have come from the sub-block before).
    if (taken != window.start) work->curByte = taken[-1];
}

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
    // it; only right while that string has no chunked string.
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
};

// Returned by the fast lane when the next code reaches past the loaded
// sub-block: ReadCode must take it, and the lane may go on with it.
constexpr int kNeedsReadCode = -2;
// The window's refill load, one 64-bit word.
constexpr int kWindowLoadBytes = 8;
// Entries the lane makes between two choices of its kind (RunFastLane).
constexpr uint32_t kLaneSampleEntries = 2048;

// The common case, kept small so that its state stays in registers: a code
// read from the window whose chunked string ends well before the row does,
// and the entry it makes. Returns the first code that needs more, or
// kNeedsReadCode. Never inlined, so the full step's needs do not crowd it.
// kEager gives each new entry its chunks at once; otherwise an entry gets
// them when first used.
template <bool kEager>
[[gnu::noinline]] int TakeFastLane(DecodeState* state) {
    const uint8_t* in = state->window.next;
    const uint8_t* const end = state->window.end;
    uint64_t bits = state->window.bits;
    size_t count = static_cast<size_t>(state->window.count);
    size_t codeSize = state->codeSize;
    size_t mask = state->topSlot - 1;  // codes and the table size at this width
    size_t nextSlot = state->nextSlot;
    size_t previousCode = state->previousCode;
    uint8_t* out = state->out;
    const uintptr_t laneLimit = state->laneLimit;
    const size_t firstFree = static_cast<size_t>(state->firstFree);
    StringChunks& chunks = *state->chunks;
    // The reader lives in these locals until the lane returns (see
    // CodeWindow for why the copies must agree): in, bits and count are the
    // window, codeSize and mask its code width.

    // The entry the code makes, as the plain algorithm makes it: the
    // previous string and pixel, the first pixel of this code's string.
    auto makeEntry = [&](uint32_t pixel, size_t code) {
        chunks.suffix[nextSlot] = static_cast<uint8_t>(pixel);
        chunks.prefix[nextSlot] = static_cast<uint16_t>(previousCode);
        if (++nextSlot > mask && codeSize < kMaxCodeBits) [[unlikely]] {
            mask = mask * 2 + 1;
            ++codeSize;
        }
        previousCode = code;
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
                // past it is read.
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
        pixel = WriteChunks(code, static_cast<uint32_t>(lengthLess1), out, chunks);
        out += lengthLess1 + 1;
        if (nextSlot > mask) [[unlikely]] {
            continue;  // the full table makes no entry
        }
        if constexpr (kEager) {
            uint32_t previousLink = chunks.link[previousCode];
            if (previousLink != kNoChunks) [[likely]] {
                AddChunkedEntry(nextSlot, previousCode, previousLink, pixel, chunks);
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
    state->out = out;
    return result;
}

// Runs the fast lane and keeps choosing its kind. Where codes stand mostly
// for single pixels (noise), few entries are ever used and their chunks are
// best left until they are; elsewhere most are used, and making chunks with
// each entry avoids a hard-to-predict branch at each first use. The choice
// is made again after every kLaneSampleEntries entries (half a full table):
// eager while the lane has written at least a quarter more pixels than it
// made entries, that is while codes stand for more than single pixels.
int RunFastLane(DecodeState* state) {
    const uint8_t* out = state->out;
    uint32_t nextSlot = state->nextSlot;
    int code = state->eager ? TakeFastLane<true>(state) : TakeFastLane<false>(state);
    // The lane neither crosses a row end nor takes a clear code.
    state->lanePixels += static_cast<uint64_t>(state->out - out);
    state->laneEntries += state->nextSlot - nextSlot;
    if (state->laneEntries >= kLaneSampleEntries) {
        state->eager = state->lanePixels >= state->laneEntries + state->laneEntries / 4;
        state->lanePixels = 0;
        state->laneEntries = 0;
    }
    return code;
}

// Appends count pixels at out and hands every row that fills to the emitter.
void PutPixels(const uint8_t* pixels, uint32_t count, DecodeState* state) {
    while (count != 0) {
        uint32_t room = static_cast<uint32_t>(state->rowEnd - state->out);
        uint32_t part = count < room ? count : room;
        std::memcpy(state->out, pixels, part);
        state->out += part;
        pixels += part;
        count -= part;
        if (state->out == state->rowEnd) {
            GifEmitRow(state->rowStart, static_cast<int>(state->rowEnd - state->rowStart),
                       state->interlaced, state->work);
            state->out = state->rowStart;
        }
    }
}

// The first pixel of the previous string: from its chunks, or what the full
// step kept when it has none (only the full step expands such strings).
uint32_t PreviousFirstPixel(const DecodeState& state) {
    const StringChunks& chunks = *state.chunks;
    size_t code = state.previousCode;
    uint32_t link = chunks.link[code];
    if (link == kNoChunks) return state.firstPixel;
    for (uint32_t steps = LengthLess1(link) / kChunkPixels; steps != 0; --steps) {
        code = LinkHead(chunks.link[code]);
    }
    return static_cast<uint32_t>(chunks.tail[code] & 0xFF);
}

enum Step { kStepFail, kStepEnd, kStepGo };

// One code of any kind, exactly as the plain algorithm takes it.
Step TakeFullStep(int code, DecodeState* state) {
    GifDecodeWork* work = state->work;
    StringChunks& chunks = *state->chunks;
    if (state->wantFirst) {
        // A run of clear codes counts as one, and a first code that names no
        // entry is taken as pixel 0. No progress is reported here.
        if (code == state->clearCode) return kStepGo;
        if (code == state->endCode) return kStepEnd;
        if (code < 0) return kStepFail;
        if (static_cast<uint32_t>(code) >= state->nextSlot) code = 0;
        state->previousCode = static_cast<uint32_t>(code);
        state->firstPixel = static_cast<uint32_t>(code);
        state->wantFirst = false;
        if (state->output) {
            uint8_t pixel = static_cast<uint8_t>(code);
            PutPixels(&pixel, 1, state);
        }
        return kStepGo;
    }

    if (code == state->endCode) return kStepEnd;
    if (work->rowsDone != state->lastReported) {
        state->lastReported = work->rowsDone;
        if (!PercentProgress(int32_t{work->rowsDone} + 1, int32_t{work->height}, 0, 100,
                             state->progressParam)) {
            SetErrorStatus(1);  // the user cancelled; callers only unwind
            return kStepFail;
        }
    }
    if (code < 0) return kStepFail;
    if (code == state->clearCode) {
        // The entries of this stretch lose their chunked strings.
        std::memset(chunks.link + state->firstFree, 0xFF,
                    sizeof(uint32_t) * (state->nextSlot - static_cast<uint32_t>(state->firstFree)));
        state->nextSlot = static_cast<uint32_t>(state->firstFree);
        state->codeSize = static_cast<uint32_t>(state->minCodeSize) + 1;
        state->topSlot = 1u << state->codeSize;
        state->wantFirst = true;
        return kStepGo;
    }

    uint32_t nextSlot = state->nextSlot;
    uint32_t previousCode = state->previousCode;
    uint32_t firstPixel = PreviousFirstPixel(*state);
    uint32_t previousLink = chunks.link[previousCode];
    uint32_t link = chunks.link[code];  // kNoChunks for codes not in the table
    if (link == kNoChunks && code >= state->firstFree && static_cast<uint32_t>(code) < nextSlot) {
        link = BuildChunks(static_cast<size_t>(code), chunks);
    }
    size_t stringCode = static_cast<size_t>(code);
    if (static_cast<uint32_t>(code) >= nextSlot && previousLink != kNoChunks) {
        // A code equal to nextSlot names the string it is itself defining:
        // the previous string followed by that string's first pixel. A larger
        // code decodes the same way, and the entry made now holds exactly
        // that string. (Such a code means nextSlot is below topSlot.)
        AddChunkedEntry(nextSlot, previousCode, previousLink, firstPixel & 0xFF, chunks);
        stringCode = nextSlot;
        link = chunks.link[nextSlot];
    }

    uint32_t pixel;
    if (link != kNoChunks) {
        uint32_t lengthLess1 = LengthLess1(link);
        uint32_t length = lengthLess1 + 1;
        if (state->output && int64_t{length} + kRowSlack <= state->rowEnd - state->out) {
            pixel = WriteChunks(stringCode, lengthLess1, state->out, chunks);
            state->out += length;
        } else {
            // A string that crosses a row end is written here first, with
            // room for the overreach of its tail.
            uint8_t* spill = chunks.spill;
            pixel = WriteChunks(stringCode, lengthLess1, spill, chunks);
            if (state->output) PutPixels(spill, length, state);
        }
    } else {
        // A damaged stream can leave a cycle in the prefix table. The stack
        // holds the longest honest string, so its size also bounds the walk.
        uint8_t* stack = state->stack;
        int depth = 0;
        int walk = code;
        if (static_cast<uint32_t>(code) >= nextSlot) {
            stack[depth++] = static_cast<uint8_t>(firstPixel);
            walk = static_cast<int>(previousCode);
        }
        while (walk >= state->firstFree) {
            if (depth == kDecodeStackBytes) return kStepFail;
            stack[depth++] = chunks.suffix[walk];
            walk = chunks.prefix[walk];
        }
        if (depth == kDecodeStackBytes) return kStepFail;
        stack[depth++] = static_cast<uint8_t>(walk);
        pixel = static_cast<uint8_t>(walk);
        if (state->output) {
            for (; depth > 0; --depth) PutPixels(&stack[depth - 1], 1, state);
        }
    }

    if (nextSlot < state->topSlot) {
        chunks.suffix[nextSlot] = static_cast<uint8_t>(pixel);
        chunks.prefix[nextSlot] = static_cast<uint16_t>(previousCode);
        state->nextSlot = nextSlot + 1;
        state->firstPixel = pixel;
        state->previousCode = static_cast<uint32_t>(code);
    }
    // At 12 bits topSlot stays 4096: the full table is frozen until the next
    // clear code.
    if (state->nextSlot >= state->topSlot && state->codeSize < kMaxCodeBits) {
        state->topSlot *= 2;
        ++state->codeSize;
    }
    return kStepGo;
}

// Runs the code stream to its end; 1 when it ended at the end code or the end
// of the chain, 0 on a read failure, a string longer than the stack, or a
// cancel.
int DecodeCodes(int minCodeSize, StringChunks& chunks, uint8_t* rowBuffer, uint16_t width,
                int interlaced, uint32_t progressParam, GifDecodeWork* work) {
    std::memcpy(chunks.prefix, work->prefix, sizeof chunks.prefix);
    std::memcpy(chunks.suffix, work->suffix, sizeof chunks.suffix);
    std::memset(chunks.link, 0xFF, sizeof chunks.link);  // kNoChunks everywhere
    for (int literal = 0; literal < work->clearCode; ++literal) {
        chunks.link[literal] = 0;
        chunks.tail[literal] = static_cast<uint8_t>(literal);
    }

    DecodeState state;
    state.window = WindowFromWork(work);
    state.windowLive = true;
    state.minCodeSize = minCodeSize;
    state.clearCode = work->clearCode;
    state.endCode = work->endCode;
    state.firstFree = work->firstFree;
    state.codeSize = static_cast<uint32_t>(work->codeSize);
    state.topSlot = static_cast<uint32_t>(work->topSlot);
    state.nextSlot = static_cast<uint32_t>(work->nextSlot);
    state.previousCode = 0;
    state.firstPixel = 0;
    state.wantFirst = true;
    state.lastReported = 0;
    state.out = rowBuffer;
    state.rowStart = rowBuffer;
    state.rowEnd = rowBuffer + width;
    state.laneLimit = reinterpret_cast<uintptr_t>(rowBuffer);
    state.interlaced = interlaced;
    state.output = width != 0 && work->height != 0;
    state.progressParam = progressParam;
    state.stack = work->stack;
    state.chunks = &chunks;
    state.work = work;
    state.lanePixels = 0;
    state.laneEntries = 0;
    state.eager = true;

    Step step;
    do {
        int code = RunFastLane(&state);
        while (code == kNeedsReadCode) {
            // The code reaches into the next sub-block, or past the chain.
            WindowToWork(state.window, work);
            work->codeSize = static_cast<int16_t>(state.codeSize);
            code = ReadCode(work);
            if (code < 0 || code == state.endCode) {
                state.windowLive = false;  // the decode ends with this code
                break;
            }
            // The code goes back in front of the window's bits, so the lane
            // takes it first; the window is exact again once it has.
            state.window = WindowFromWork(work);
            state.window.bits = state.window.bits << state.codeSize | static_cast<uint32_t>(code);
            state.window.count += static_cast<int>(state.codeSize);
            code = RunFastLane(&state);
        }
        step = TakeFullStep(code, &state);
        // Back to the fast lane only with a row to fill and no report due.
        bool fast = state.output && !state.wantFirst && work->rowsDone == state.lastReported &&
                    state.rowEnd - state.rowStart > kRowSlack;
        state.laneLimit =
            reinterpret_cast<uintptr_t>(fast ? state.rowEnd - kRowSlack : state.rowStart);
    } while (step == kStepGo);

    if (step == kStepEnd && state.output && state.out != state.rowStart) {
        // An unfinished row still goes out.
        GifEmitRow(state.rowStart, static_cast<int>(state.out - state.rowStart), interlaced, work);
    }
    if (state.windowLive) WindowToWork(state.window, work);
    work->codeSize = static_cast<int16_t>(state.codeSize);
    work->topSlot = static_cast<int16_t>(state.topSlot);
    work->nextSlot = static_cast<int16_t>(state.nextSlot);
    std::memcpy(work->prefix, chunks.prefix, sizeof chunks.prefix);
    std::memcpy(work->suffix, chunks.suffix, sizeof chunks.suffix);
    return step == kStepEnd ? 1 : 0;
}

// Sets the table up empty for codes of minCodeSize + 1 bits, and the code
// reader before the first sub-block.
void InitCodeTable(int minCodeSize, GifDecodeWork* work) {
    work->codeSize = static_cast<int16_t>(minCodeSize + 1);
    work->topSlot = static_cast<int16_t>(1 << (minCodeSize + 1));
    work->clearCode = static_cast<int16_t>(1 << minCodeSize);
    work->endCode = static_cast<int16_t>(work->clearCode + 1);
    work->firstFree = static_cast<int16_t>(work->clearCode + 2);
    work->nextSlot = work->firstFree;
    work->bitsLeft = 0;
    work->blockLeft = 0;
}

// The bytes of the sub-block chain at the cursor with its length bytes and
// terminator, as the reads would take them; the cursor does not move.
int32_t MeasureImageData(GifDecodeWork* work) {
    // The walk may move the reads from a block into the copy of its tail;
    // they go back to where they were.
    uint8_t* const start = work->cursor;
    uint8_t* const end = work->sourceEnd;
    uint8_t* const placeEnd = work->placeEnd;
    int32_t total = 1;
    int length = GifNextByte(work);
    if (length < 0) return 1;
    // A chain cut short counts each announced length in full, plus one for
    // the length byte that never came.
    while (length > 0) {
        total += length + 1;
        GifSkipBytes(length, work);
        length = GifNextByte(work);
    }
    work->cursor = start;
    work->sourceEnd = end;
    work->placeEnd = placeEnd;
    return total;
}

}  // namespace

int GifDecodeImage(uint32_t width, int interlaced, GifDecodeWork* work, uint32_t progressParam) {
    work->row = 0;
    work->rowsDone = 0;
    work->pass = 0;
    work->blockLeft = 0;
    work->bitsLeft = 0;

    int minCodeSize = GifNextByte(work);
    if (minCodeSize < kLowestMinCodeSize || minCodeSize > kHighestMinCodeSize) return 0;
    work->dataLimit = MeasureImageData(work);
    work->dataRead = 0;
    InitCodeTable(minCodeSize, work);

    // The row buffer comes after the chunk tables in one block, so a decode
    // still makes one allocation of its own. The tables are set up before
    // they are read, as they were on the stack; only the row starts zeroed.
    uint16_t rowWidth = static_cast<uint16_t>(width);
    HGLOBAL rowHandle = GlobalAlloc(GMEM_MOVEABLE, sizeof(StringChunks) + size_t{rowWidth} + 1);
    if (rowHandle == 0) return 0;
    auto* block = static_cast<uint8_t*>(GlobalLock(rowHandle));
    if (block == nullptr) {
        GlobalFree(rowHandle);
        return 0;
    }
    auto* chunks = reinterpret_cast<StringChunks*>(block);
    uint8_t* rowBuffer = block + sizeof(StringChunks);
    std::memset(rowBuffer, 0, size_t{rowWidth} + 1);

    int result = 0;
    try {
        result =
            DecodeCodes(minCodeSize, *chunks, rowBuffer, rowWidth, interlaced, progressParam, work);
    } catch (...) {
        // Nothing here throws, but a progress receiver is foreign code; the
        // walker's guard turns whatever comes through into a failed load.
        GlobalUnlock(rowHandle);
        GlobalFree(rowHandle);
        throw;
    }
    GlobalUnlock(rowHandle);
    GlobalFree(rowHandle);
    return result;
}
