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
// checks of tests/read_test.cpp take as their reference (PlainDecoder, in
// tests/support/lzw_reference.h): codes gathered a byte at a time by
// ReadCode, every string walked through prefix onto the stack and put out
// pixel by pixel. Two shortcuts make this one fast and leave every visible
// effect as the plain algorithm has it (the rows, the reports, the failures,
// the workspace), which those checks compare:
// - Codes are cut from a 64-bit window over the sub-block already in
//   blockBuf. Only ReadCode loads sub-blocks, so dataRead, the terminator and
//   the end of the source behave as in the plain algorithm; the workspace's
//   reader fields are worked out from the window whenever ReadCode needs them.
// - Beside prefix and suffix, which stay exact, an entry of the current
//   stretch (since the last clear code) can have a place: where its string
//   stands in the band, in which every string is written right after the one
//   before and the rows lie one after another. An entry's string is the
//   previous string and the next string's first pixel, which is where the
//   previous string was written, so an entry takes that place when it is
//   made, and a code's string is one copy from it. Only an entry made from a
//   string with a place gets one, so entries that a damaged stream chained
//   forwards, in a loop, or into what an earlier stretch left behind never
//   do; they are expanded through prefix and the stack as the plain
//   algorithm expands every string, with its bound. When the band moves
//   down, entries whose strings it no longer holds are expanded the same way
//   the next time, and take the place they are written to.
// The table (44 KiB with copies of prefix and suffix) shares one block with
// the band (a megabyte and a little more, or the image when it is smaller),
// so a decode needs little of its caller's stack: hosts run loads on worker
// threads whose stacks are 64 KiB.
//
// This file holds the code reader, the full step that takes any code and the
// decode around them; the fast lane, which takes the common case, is in
// read/lzw_fast_lane.cpp, and the records both use in read/lzw_decoder.h.
#include "read/lzw_decoder.h"

#include <cstring>

#include "read/gif_read.h"

namespace lzw {

namespace {

// The minimum code sizes taken: 2 is the least a GIF writes (1-bit images use
// it too); 9 is one more than 8-bit pixels need, taken as it always was,
// since its codes still start below 12 bits.
constexpr int kLowestMinCodeSize = 2;
constexpr int kHighestMinCodeSize = 9;
// The longest sub-block, the length writers give every one but the last.
constexpr int kFullSubBlockBytes = 255;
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
            // A full sub-block, as writers make all but the last, is copied
            // with a length the compiler knows: a few wide moves in place of
            // a string move, whose start-up costs more than the copy.
            if (taken == kFullSubBlockBytes) {
                std::memcpy(work->blockBuf, work->cursor, kFullSubBlockBytes);
            } else {
                std::memcpy(work->blockBuf, work->cursor, static_cast<size_t>(taken));
            }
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

// Takes the workspace's reader into a window, which then holds the unread
// bits of curByte and nothing of the sub-block yet. Only at the start
// (nothing loaded) or after ReadCode has delivered a code: the reader then
// stands inside a loaded sub-block, or before the first one, and the end of
// the data has not been reached.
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

// Moves the band down when the row about to be filled would leave less than
// kBandRoom after it: the rows filled most recently, up to kBandHistory bytes,
// and what has been written of the new row go to the band's start, and the
// table's places follow them. Entries whose strings stood further back, and
// the previous string if it did, lose their places.
void MoveBandDown(DecodeState* state) {
    StringTable& table = *state->table;
    uint8_t* const history = state->band + kLiteralBytes;
    const size_t width = static_cast<size_t>(state->rowEnd - state->rowStart);
    // As much as leaves the new row and the room behind it in the band; the
    // rows filled since the band's start are more than that, so the band
    // always moves.
    size_t keep = static_cast<size_t>(state->bandEnd - history) - width - kBandRoom;
    if (keep > kBandHistory) keep = kBandHistory;
    uint8_t* const from = state->rowStart - keep;
    const uint32_t shift = static_cast<uint32_t>(from - history);
    std::memmove(history, from, static_cast<size_t>(state->out - from));
    state->rowStart -= shift;
    state->rowEnd -= shift;
    state->out -= shift;
    const uint32_t floor = static_cast<uint32_t>(kLiteralBytes) + shift;
    for (uint32_t entry = static_cast<uint32_t>(state->firstFree); entry < state->nextSlot;
         ++entry) {
        uint64_t& slot = table.entry[entry];
        if (!HasPlace(EntryLink(slot))) continue;
        if (EntryPlace(slot) < floor) {
            slot = MakeEntry(0, kMovedOut);
        } else {
            slot -= uint64_t{shift} << 32;
        }
    }
    if (HasPlace(state->previousLink)) {
        if (state->previousPlace < floor) {
            state->previousLink = kMovedOut;
        } else {
            state->previousPlace -= shift;
        }
    }
}

// Hands every row that the pixels written up to out have filled to the
// emitter, and starts the next in the band right after it.
void PassRows(DecodeState* state) {
    while (state->out >= state->rowEnd) {
        const size_t width = static_cast<size_t>(state->rowEnd - state->rowStart);
        GifEmitRow(state->rowStart, static_cast<int>(width), state->interlaced, state->work);
        state->rowStart = state->rowEnd;
        state->rowEnd += width;
        if (state->rowEnd + kBandRoom > state->bandEnd) MoveBandDown(state);
    }
}

enum Step { kStepFail, kStepEnd, kStepGo };

// Reports the rows done since the last report, if any, as the code after a
// row's end does unless it is the end code. false when the user cancelled.
bool ReportRows(DecodeState* state) {
    GifDecodeWork* work = state->work;
    if (work->rowsDone != state->lastReported) {
        state->lastReported = work->rowsDone;
        if (!PercentProgress(int32_t{work->rowsDone} + 1, int32_t{work->height}, 0, 100,
                             state->progressParam)) {
            SetErrorStatus(1);  // the user cancelled; callers only unwind
            return false;
        }
    }
    return true;
}

// The link of an entry made from the previous string and one pixel: one
// longer where the previous string has a place, none where it has none, and
// sound but without a place where it had one and lost it.
inline uint32_t ExtendedLink(uint32_t previousLink) {
    return previousLink + (HasPlace(previousLink) ? 1 : 0);
}

// One code of any kind, exactly as the plain algorithm takes it.
Step TakeFullStep(int code, DecodeState* state) {
    StringTable& table = *state->table;
    uint8_t* const at = state->out;
    const uint32_t atPlace = static_cast<uint32_t>(at - state->band);
    if (state->wantFirst) {
        // A run of clear codes counts as one, and a first code that names no
        // entry is taken as pixel 0. No progress is reported here.
        if (code == state->clearCode) return kStepGo;
        if (code == state->endCode) return kStepEnd;
        if (code < 0) return kStepFail;
        if (static_cast<uint32_t>(code) >= state->nextSlot) code = 0;
        state->previousCode = static_cast<uint32_t>(code);
        state->firstPixel = static_cast<uint32_t>(code);
        state->previousLink = EntryLink(table.entry[code]);  // a literal's: one pixel
        state->previousPlace = atPlace;
        state->wantFirst = false;
        if (state->output) {
            *at = static_cast<uint8_t>(code);
            state->out = at + 1;
            PassRows(state);
        }
        return kStepGo;
    }

    if (code == state->endCode) return kStepEnd;
    if (!ReportRows(state)) return kStepFail;
    if (code < 0) return kStepFail;
    if (code == state->clearCode) {
        // The entries of this stretch lose their strings.
        std::memset(table.entry + state->firstFree, 0xFF,
                    sizeof(uint64_t) * (state->nextSlot - static_cast<uint32_t>(state->firstFree)));
        state->nextSlot = static_cast<uint32_t>(state->firstFree);
        state->codeSize = static_cast<uint32_t>(state->minCodeSize) + 1;
        state->topSlot = 1u << state->codeSize;
        state->wantFirst = true;
        return kStepGo;
    }

    const uint32_t nextSlot = state->nextSlot;
    const uint32_t previousCode = state->previousCode;
    const uint32_t previousLink = state->previousLink;
    const uint32_t firstPixel = state->firstPixel;
    // A code equal to nextSlot names the string it is itself defining: the
    // previous string followed by that string's first pixel. A larger code
    // decodes the same way, and the entry made now holds exactly that
    // string. (Such a code means nextSlot is below topSlot.)
    const bool pastTable = static_cast<uint32_t>(code) >= nextSlot;
    // The link of the code's string as it is written here.
    uint32_t link = pastTable ? ExtendedLink(previousLink) : EntryLink(table.entry[code]);
    uint32_t pixel;
    if (state->output && HasPlace(link)) {
        const uint32_t length = LengthLess1(link) + 1;
        if (pastTable) {
            // The previous string stands right before at.
            CopyString(at, state->band + state->previousPlace, length - 1);
            at[length - 1] = static_cast<uint8_t>(firstPixel);
            pixel = firstPixel & 0xFF;
        } else {
            const uint8_t* from = state->band + EntryPlace(table.entry[code]);
            pixel = *from;
            CopyString(at, from, length);
        }
        state->out = at + length;
    } else {
        // A damaged stream can leave a cycle in the prefix table. The stack
        // holds the longest honest string, so its size also bounds the walk.
        uint8_t* stack = state->stack;
        int depth = 0;
        int walk = code;
        if (pastTable) {
            stack[depth++] = static_cast<uint8_t>(firstPixel);
            walk = static_cast<int>(previousCode);
        }
        while (walk >= state->firstFree) {
            if (depth == kDecodeStackBytes) return kStepFail;
            stack[depth++] = table.suffix[walk];
            walk = table.prefix[walk];
        }
        if (depth == kDecodeStackBytes) return kStepFail;
        stack[depth++] = static_cast<uint8_t>(walk);
        pixel = static_cast<uint8_t>(walk);
        if (state->output) {
            for (int i = 0; i < depth; ++i) at[i] = stack[depth - 1 - i];
            state->out = at + depth;
            // A sound string that lost its place takes the one it has now.
            if (link == kMovedOut) {
                link = static_cast<uint32_t>(depth - 1);
                if (!pastTable) {
                    table.entry[code] = MakeEntry(atPlace, link);
                }
            }
        }
    }

    if (nextSlot < state->topSlot) {
        table.suffix[nextSlot] = static_cast<uint8_t>(pixel);
        table.prefix[nextSlot] = static_cast<uint16_t>(previousCode);
        table.entry[nextSlot] = MakeEntry(state->previousPlace, ExtendedLink(previousLink));
        state->nextSlot = nextSlot + 1;
        state->firstPixel = pixel;
        state->previousCode = static_cast<uint32_t>(code);
        // A code past nextSlot named the new entry's string, but its own
        // entry is still to come.
        state->previousLink =
            pastTable && static_cast<uint32_t>(code) != nextSlot ? kNoString : link;
        state->previousPlace = atPlace;
    }
    // At 12 bits topSlot stays 4096: the full table is frozen until the next
    // clear code.
    if (state->nextSlot >= state->topSlot && state->codeSize < kMaxCodeBits) {
        state->topSlot *= 2;
        ++state->codeSize;
    }
    if (state->output) PassRows(state);
    return kStepGo;
}

// Runs the code stream to its end; 1 when it ended at the end code or the end
// of the chain, 0 on a read failure, a string longer than the stack, or a
// cancel.
int DecodeCodes(int minCodeSize, StringTable& table, uint8_t* band, size_t bandBytes,
                uint16_t width, int interlaced, uint32_t progressParam, GifDecodeWork* work) {
    std::memcpy(table.prefix, work->prefix, sizeof table.prefix);
    std::memcpy(table.suffix, work->suffix, sizeof table.suffix);
    std::memset(table.entry, 0xFF, sizeof table.entry);  // kNoString everywhere
    // A literal's string is its own byte (the low byte, for the codes of a
    // minimum code size of 9).
    for (int literal = 0; literal < work->clearCode; ++literal) {
        table.entry[literal] = MakeEntry(static_cast<uint32_t>(literal & 0xFF), 0);
    }
    for (size_t at = 0; at < kLiteralBytes; ++at) band[at] = static_cast<uint8_t>(at);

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
    state.previousLink = kNoString;
    state.previousPlace = 0;
    state.band = band;
    state.bandEnd = band + bandBytes;
    state.rowStart = band + kLiteralBytes;
    state.rowEnd = state.rowStart + width;
    state.out = state.rowStart;
    state.laneLimit = reinterpret_cast<uintptr_t>(state.rowStart);
    state.interlaced = interlaced;
    state.output = width != 0 && work->height != 0;
    state.progressParam = progressParam;
    state.stack = work->stack;
    state.table = &table;
    state.work = work;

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
        if (code >= 0 && code != state.endCode && !state.wantFirst &&
            work->rowsDone != state.lastReported) {
            // The code after a row's end, which the lane only read: the
            // report goes out before it as the full step would send it, and
            // the code goes back in front of the window's bits (the count
            // it leaves is at most 63, as before it was cut) for the lane
            // to take.
            if (!ReportRows(&state)) {
                step = kStepFail;
                break;
            }
            state.window.bits = state.window.bits << state.codeSize | static_cast<uint32_t>(code);
            state.window.count += static_cast<int>(state.codeSize);
            step = kStepGo;
        } else {
            step = TakeFullStep(code, &state);
        }
        // Back to the fast lane only with a row to fill and no report due,
        // and with the previous string in its place for the entry that the
        // next code makes, unless the table is full and frozen: then no code
        // makes one, and the previous string, which stays the last one that
        // did, may be long gone from the band. The lane takes strings that
        // end before the row does, so that the full step hands out every row
        // that fills.
        bool fast = state.output && !state.wantFirst && work->rowsDone == state.lastReported &&
                    (HasPlace(state.previousLink) || state.nextSlot == kTableCodes);
        state.laneLimit = reinterpret_cast<uintptr_t>(fast ? state.rowEnd - 1 : state.rowStart);
    } while (step == kStepGo);

    if (step == kStepEnd && state.output && state.out != state.rowStart) {
        // An unfinished row still goes out.
        GifEmitRow(state.rowStart, static_cast<int>(state.out - state.rowStart), interlaced, work);
    }
    if (state.windowLive) WindowToWork(state.window, work);
    work->codeSize = static_cast<int16_t>(state.codeSize);
    work->topSlot = static_cast<int16_t>(state.topSlot);
    work->nextSlot = static_cast<int16_t>(state.nextSlot);
    std::memcpy(work->prefix, table.prefix, sizeof table.prefix);
    std::memcpy(work->suffix, table.suffix, sizeof table.suffix);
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
    for (;;) {
        total += static_cast<int32_t>(GifStepFullSubBlockRuns(work));
        int length = GifNextByte(work);
        // A chain cut short counts each announced length in full, plus one
        // for the length byte that never came.
        if (length <= 0) break;
        total += length + 1;
        GifSkipBytes(length, work);
    }
    work->cursor = start;
    work->sourceEnd = end;
    work->placeEnd = placeEnd;
    return total;
}

}  // namespace

}  // namespace lzw

size_t GifDecodeBandBytes(uint32_t width, uint32_t height) {
    const uint64_t pixels = uint64_t{width} * height;
    const uint64_t rows = pixels < lzw::kBandRows ? pixels : lzw::kBandRows;
    return lzw::kLiteralBytes + static_cast<size_t>(rows) + width + lzw::kBandRoom;
}

int GifDecodeImage(uint32_t width, int interlaced, GifDecodeWork* work, uint32_t progressParam) {
    work->row = 0;
    work->rowsDone = 0;
    work->pass = 0;
    work->blockLeft = 0;
    work->bitsLeft = 0;

    int minCodeSize = GifNextByte(work);
    if (minCodeSize < lzw::kLowestMinCodeSize || minCodeSize > lzw::kHighestMinCodeSize) return 0;
    work->dataLimit = lzw::MeasureImageData(work);
    work->dataRead = 0;
    lzw::InitCodeTable(minCodeSize, work);

    // The band comes after the string table in one block, so a decode still
    // makes one allocation of its own. Nothing in either is read before it
    // is written: the literals are set up with the table, and a row goes
    // out only once its pixels are all written.
    const uint16_t rowWidth = static_cast<uint16_t>(width);
    const size_t bandBytes = GifDecodeBandBytes(rowWidth, work->height);
    HGLOBAL blockHandle = GlobalAlloc(GMEM_MOVEABLE, sizeof(lzw::StringTable) + bandBytes);
    if (blockHandle == 0) return 0;
    auto* block = static_cast<uint8_t*>(GlobalLock(blockHandle));
    if (block == nullptr) {
        GlobalFree(blockHandle);
        return 0;
    }
    auto* table = reinterpret_cast<lzw::StringTable*>(block);
    uint8_t* band = block + sizeof(lzw::StringTable);

    int result = 0;
    try {
        result = lzw::DecodeCodes(minCodeSize, *table, band, bandBytes, rowWidth, interlaced,
                                  progressParam, work);
    } catch (...) {
        // Nothing here throws, but a progress receiver is foreign code; the
        // walker's guard turns whatever comes through into a failed load.
        GlobalUnlock(blockHandle);
        GlobalFree(blockHandle);
        throw;
    }
    GlobalUnlock(blockHandle);
    GlobalFree(blockHandle);
    return result;
}
