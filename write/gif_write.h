// The writing half of the plug-in: the encoder workspace, the pixel source
// that walks a DIB in GIF row order, the write function, the LZW encoder, the
// frame writer and the animation assembly.
#pragma once

#include <qx/gif_plugin.h>

#include <cstddef>
#include <cstdint>

#include "common/gif_imports.h"

inline constexpr int kHashSlots = 5003;
inline constexpr int kHashTableBytes = kHashSlots * 4;  // 20012
inline constexpr int kCodeTableBytes = kHashSlots * 2;  // 10006
inline constexpr int kPacketBytes = 257;
inline constexpr int kMaxCodes = 4096;
// The encoder's row loop keeps its memo of recent strings (at most two 16-bit
// codes per code, and a little room) in the code table block, which it has no
// other use for, so no table lives on the caller's stack; the block is sized
// for either use.
inline constexpr int kRowMemoBytes = 2 * kMaxCodes * 2 + 16;
inline constexpr int kCodeTableBlockBytes =
    kCodeTableBytes > kRowMemoBytes ? kCodeTableBytes : kRowMemoBytes;
// For a 4-bit DIB the block also holds, after the memo, the row loop's
// dictionary of every string: sixteen 16-bit codes per code.
inline constexpr int kRowDictionaryBytes = 16 * kMaxCodes * 2;
inline constexpr int kCodeTableBlock4Bytes = kRowMemoBytes + kRowDictionaryBytes;

// One image's encoder state; zero-filled by the frame writer.
struct GifEncodeWork {
    BITMAPINFOHEADER* header;  // the locked DIB
    uint8_t* bits;             // first byte of its pixel array
    int32_t stride;
    uint16_t width;
    uint16_t height;
    uint32_t pass;
    uint16_t column;
    uint16_t row;
    uint16_t rowsDone;
    int32_t codeBits;
    int32_t maxCode;
    HGLOBAL hashTableHandle;
    // Keys, and codes in codeTable; the encoder's row loop keeps key and code
    // together in this block instead (lzw_encoder.cpp) and its memo in the
    // code table block.
    int32_t* hashTable;
    HGLOBAL codeTableHandle;
    uint16_t* codeTable;
    int32_t freeCode;
    uint32_t clearPending;
    // Wide enough for 65535 x 65535 pixels.
    int64_t pixelsLeft;
    int32_t initBits;
    int32_t clearCode;
    int32_t endCode;
    uint8_t packetCount;
    HGLOBAL packetHandle;
    uint8_t* packet;
    uint32_t accum;
    int32_t accumBits;
    int32_t progressCount;
    HDATAFILE output;
};

// ---- Workspace, pixel source, write function ----
[[nodiscard]] int GifAllocEncodeWork(HGLOBAL dib, GifEncodeWork* work);
void GifFreeEncodeWork(HGLOBAL dib, GifEncodeWork* work);

// The GIF interlace passes: the first image row of each and the step between
// its rows.
inline constexpr uint32_t kInterlaceFirstRow[4] = {0, 4, 2, 1};
inline constexpr uint32_t kInterlaceStep[4] = {8, 8, 4, 2};

// The colour index of the next pixel in GIF row order. It runs once per
// pixel inside the encoder's loop, so it lives here where the compiler can
// inline it, and reads the DIB in place. The caller never asks for more than
// width x height pixels; GifAllocEncodeWork has checked that the rows fit the
// block.
inline int GifNextPixel(int interlaced, GifEncodeWork* work) {
    --work->pixelsLeft;
    const int32_t dibHeight = work->header->biHeight;
    if (work->row >= dibHeight) work->row = static_cast<uint16_t>(dibHeight - 1);
    // Row 0 is the top of the image, which a bottom-up DIB stores last.
    const uint8_t* line =
        work->bits + static_cast<ptrdiff_t>(dibHeight - 1 - work->row) * work->stride;
    const uint32_t x = work->column;
    int pixel;
    switch (work->header->biBitCount) {
        case 1:
            pixel = (line[x >> 3] >> (7 - (x & 7))) & 1;
            break;
        case 4:
            pixel = (x & 1) != 0 ? line[x >> 1] & 0x0F : line[x >> 1] >> 4;
            break;
        default:
            pixel = line[x];
            break;
    }
    if (++work->column != work->width) return pixel;
    ++work->rowsDone;
    work->column = 0;
    if (interlaced == 0) {
        ++work->row;
        return pixel;
    }
    // The advanced row is compared in full before it is stored in 16 bits,
    // so a height near 65535 cannot wrap back into the image.
    uint32_t next = work->row + kInterlaceStep[work->pass];
    while (next >= work->height && work->pass < 3) {
        ++work->pass;
        next = kInterlaceFirstRow[work->pass];
    }
    work->row = static_cast<uint16_t>(next);
    return pixel;
}

// Raises kWriteFailureCode when the write fails; returns the count written.
int GifWrite(HDATAFILE output, const void* data, int32_t count);

// ---- LZW encoder ----
[[nodiscard]] int GifCompressImage(int interlaced, int32_t progressTotal, GifEncodeWork* work,
                                   uint32_t progressParam);
void GifOutputCode(int code, GifEncodeWork* work);
void GifPacketAddByte(uint8_t value, GifEncodeWork* work);
void GifPacketFlush(GifEncodeWork* work);
void GifClearBlock(GifEncodeWork* work);
void GifClearHashTable(int count, GifEncodeWork* work);

// ---- Frame writer ----
[[nodiscard]] int GifWriteFrame(const char* fileName, HGLOBAL dib, HGLOBAL* memoryBlock,
                                int interlaced, int transparent, uint32_t transparentRed,
                                uint32_t transparentGreen, uint32_t transparentBlue, int writeMode,
                                uint32_t delay, const char* comment, int32_t progressTotal,
                                uint32_t progressParam);
void GifWriteColorTable(HDATAFILE output, const RGBQUAD* colorTable, int colorCount, int tableSize);
int GifFindColorIndex(const RGBQUAD* colorTable, int colorCount, int tableSize, uint32_t red,
                      uint32_t green, uint32_t blue);

// ---- Temporary output (file mode) ----
inline constexpr int kTempNameBytes = 260;
// Creates an empty temporary file and writes its name (kTempNameBytes) to
// tempName; 0 when none can be made.
[[nodiscard]] int GifCreateTempFile(char* tempName);
// Copies the temporary file over fileName when written is nonzero, deletes
// it either way, and returns 1 when the copy was made.
[[nodiscard]] int GifDeliverTempFile(const char* tempName, const char* fileName, int written);

// ---- Animation assembly ----
[[nodiscard]] int GifAssembleAnimation(const char* fileName, HGLOBAL dib, HGLOBAL* memoryBlock,
                                       int interlaced, int transparent, uint32_t transparentRed,
                                       uint32_t transparentGreen, uint32_t transparentBlue,
                                       uint32_t delay, const char* comment, uint32_t progressParam);
