// The LZW decoder: turns the minimum code size byte and the data sub-blocks of
// one image into rows of colour indices and hands each row to the row
// emitter. Codes come from the source through the byte reader, one sub-block
// at a time copied into blockBuf; all table state lives in the workspace.
// Relies on the walker for the DIB fields and the tables of the workspace.
//
// Every table index stays below 4096 by construction: a code is masked to at
// most 12 bits, a prefix entry only ever holds such a code, and an entry is
// made only while nextSlot is below topSlot, which never exceeds 4096. The
// one thing a damaged stream can do is chain entries into a loop or an
// over-long string, and the stack bound stops that.
#include <cstring>

#include "read/gif_read.h"

namespace {

constexpr int kMaxCodeBits = 12;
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

inline int16_t ReadCode(GifDecodeWork* work) {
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

// Where the current row is filled. With no room for output (width or height
// 0) pixels are dropped and no row is ever emitted.
struct RowFill {
    uint8_t* start;
    uint8_t* next;
    uint16_t width;
    uint16_t pixelsLeft;
    int interlaced;
    bool output;
};

inline void StorePixel(unsigned pixel, RowFill* fill, GifDecodeWork* work) {
    *fill->next++ = static_cast<uint8_t>(pixel);
    if (--fill->pixelsLeft == 0) {
        GifEmitRow(fill->start, fill->width, fill->interlaced, work);
        fill->next = fill->start;
        fill->pixelsLeft = fill->width;
    }
}

enum Step { kStepFail, kStepEnd, kStepGo };

// The start of the image and every clear code: a run of clear codes counts as
// one, and a first code that names no entry is taken as pixel 0.
Step FirstCode(RowFill* fill, int* previousCode, int* firstPixel, GifDecodeWork* work) {
    int code;
    do {
        code = ReadCode(work);
    } while (code == work->clearCode);
    if (code == work->endCode) return kStepEnd;
    if (code < 0) return kStepFail;
    if (code >= work->nextSlot) code = 0;
    *previousCode = code;
    *firstPixel = code;
    if (fill->output) StorePixel(static_cast<unsigned>(code), fill, work);
    return kStepGo;
}

// Runs the code stream to its end; 1 when it ended at the end code or the end
// of the chain, 0 on a read failure, a string longer than the stack, or a
// cancel.
int DecodeCodes(int minCodeSize, RowFill* fill, uint32_t progressParam, GifDecodeWork* work) {
    uint16_t lastReported = 0;
    int previousCode = 0;
    int firstPixel = 0;
    uint8_t* stack = work->stack;
    uint8_t* suffix = work->suffix;
    uint16_t* prefix = work->prefix;

    Step step = FirstCode(fill, &previousCode, &firstPixel, work);
    while (step == kStepGo) {
        int code = ReadCode(work);
        if (code == work->endCode) break;
        if (work->rowsDone != lastReported) {
            lastReported = work->rowsDone;
            if (!PercentProgress(int32_t{work->rowsDone} + 1, int32_t{work->height}, 0, 100,
                                 progressParam)) {
                SetErrorStatus(1);  // the user cancelled; callers only unwind
                return 0;
            }
        }
        if (code < 0) return 0;
        if (code == work->clearCode) {
            work->nextSlot = work->firstFree;
            work->codeSize = static_cast<int16_t>(minCodeSize + 1);
            work->topSlot = static_cast<int16_t>(1 << (minCodeSize + 1));
            step = FirstCode(fill, &previousCode, &firstPixel, work);
            continue;
        }

        int depth = 0;
        int walk = code;
        if (code >= work->nextSlot) {
            // A code equal to nextSlot names the string it is itself defining:
            // the previous string followed by that string's first pixel.
            stack[depth++] = static_cast<uint8_t>(firstPixel);
            walk = previousCode;
        }
        // A damaged stream can leave a cycle in the prefix table. The stack
        // holds the longest honest string, so its size also bounds the walk.
        while (walk >= work->firstFree) {
            if (depth == kDecodeStackBytes) return 0;
            stack[depth++] = suffix[walk];
            walk = prefix[walk];
        }
        if (depth == kDecodeStackBytes) return 0;
        stack[depth++] = static_cast<uint8_t>(walk);

        if (work->nextSlot < work->topSlot) {
            suffix[work->nextSlot] = static_cast<uint8_t>(walk);
            prefix[work->nextSlot] = static_cast<uint16_t>(previousCode);
            ++work->nextSlot;
            firstPixel = walk;
            previousCode = code;
        }
        // At 12 bits topSlot stays 4096: the full table is frozen until the
        // next clear code.
        if (work->nextSlot >= work->topSlot && work->codeSize < kMaxCodeBits) {
            work->topSlot = static_cast<int16_t>(work->topSlot * 2);
            ++work->codeSize;
        }

        if (fill->output) {
            while (depth > 0) StorePixel(stack[--depth], fill, work);
        }
    }
    if (step == kStepFail) return 0;

    if (fill->output && fill->pixelsLeft != fill->width) {
        GifEmitRow(fill->start, fill->width - fill->pixelsLeft, fill->interlaced, work);
    }
    return 1;
}

}  // namespace

int16_t GifReadCode(GifDecodeWork* work) { return ReadCode(work); }

void GifInitCodeTable(int minCodeSize, GifDecodeWork* work) {
    work->codeSize = static_cast<int16_t>(minCodeSize + 1);
    work->topSlot = static_cast<int16_t>(1 << (minCodeSize + 1));
    work->clearCode = static_cast<int16_t>(1 << minCodeSize);
    work->endCode = static_cast<int16_t>(work->clearCode + 1);
    work->firstFree = static_cast<int16_t>(work->clearCode + 2);
    work->nextSlot = work->firstFree;
    work->bitsLeft = 0;
    work->blockLeft = 0;
}

int32_t GifMeasureImageData(GifDecodeWork* work) {
    uint8_t* start = work->cursor;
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
    return total;
}

int GifDecodeImage(uint32_t width, int interlaced, GifDecodeWork* work, uint32_t progressParam) {
    work->row = 0;
    work->rowsDone = 0;
    work->pass = 0;
    work->blockLeft = 0;
    work->bitsLeft = 0;

    int minCodeSize = GifNextByte(work);
    if (minCodeSize < 2 || minCodeSize > 9) return 0;
    work->dataLimit = GifMeasureImageData(work);
    work->dataRead = 0;
    GifInitCodeTable(minCodeSize, work);

    uint16_t rowWidth = static_cast<uint16_t>(width);
    HGLOBAL rowHandle = GlobalAlloc(kMovableZeroed, size_t{rowWidth} + 1);
    if (rowHandle == 0) return 0;
    auto* rowBuffer = static_cast<uint8_t*>(GlobalLock(rowHandle));
    if (rowBuffer == nullptr) {
        GlobalFree(rowHandle);
        return 0;
    }

    RowFill fill{rowBuffer, rowBuffer,  rowWidth,
                 rowWidth,  interlaced, rowWidth != 0 && work->height != 0};
    int result = 0;
    try {
        result = DecodeCodes(minCodeSize, &fill, progressParam, work);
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
