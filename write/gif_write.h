// The writing half of the plug-in: the encoder workspace, the pixel source
// that walks a DIB in GIF row order, the write function, the LZW encoder, the
// frame writer and the animation assembly.
#pragma once

#include <qx/gif_plugin.h>

#include <cstdint>

#include "common/gif_imports.h"

inline constexpr int kHashSlots = 5003;
inline constexpr int kHashTableBytes = kHashSlots * 4;  // 20012
inline constexpr int kCodeTableBytes = kHashSlots * 2;  // 10006
inline constexpr int kPacketBytes = 257;
inline constexpr int kMaxCodes = 4096;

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
int GifNextPixel(int interlaced, GifEncodeWork* work);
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
                                uint32_t transparentGreen, uint32_t transparentBlue,
                                int writeMode, uint32_t delay, const char* comment,
                                int32_t progressTotal, uint32_t progressParam);
void GifWriteColorTable(HDATAFILE output, const RGBQUAD* colorTable, int colorCount,
                        int tableSize);
int GifFindColorIndex(const RGBQUAD* colorTable, int colorCount, int tableSize,
                      uint32_t red, uint32_t green, uint32_t blue);

// ---- Animation assembly ----
[[nodiscard]] int GifAssembleAnimation(const char* fileName, HGLOBAL dib, HGLOBAL* memoryBlock,
                                       int interlaced, int transparent, uint32_t transparentRed,
                                       uint32_t transparentGreen, uint32_t transparentBlue,
                                       uint32_t delay, const char* comment,
                                       uint32_t progressParam);
