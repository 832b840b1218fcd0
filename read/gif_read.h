// The reading half of the plug-in: the decoder workspace and the operations
// that fill it from a GIF source, walk its blocks, decode one image into a DIB
// and answer the information query. Every operation that uses the workspace
// takes it as its last workspace argument.
#pragma once

#include <qx/gif_plugin.h>

#include <cstdint>

#include "common/gif_imports.h"

inline constexpr int kDecodeStackBytes = 4096;
inline constexpr int kSuffixBytes = 4096;
inline constexpr int kPrefixBytes = 8192;
inline constexpr int kBlockBufBytes = 257;
inline constexpr int kPaletteBytes = 1024;
inline constexpr int kSourcePadBytes = 10;  // zero bytes after the source data

// One call's decoder state; zero-filled by its owner before first use.
struct GifDecodeWork {
    BITMAPINFOHEADER* header;  // the locked DIB of the selected image
    uint8_t* bits;             // first byte of its pixel array
    int32_t stride;            // bytes per DIB row
    uint16_t width;
    uint16_t height;
    uint32_t pass;
    uint16_t row;
    uint16_t rowsDone;
    int16_t codeSize;
    int16_t clearCode;
    int16_t endCode;
    int16_t firstFree;
    int16_t topSlot;
    int16_t nextSlot;
    int16_t blockLeft;
    int16_t bitsLeft;
    uint8_t curByte;
    uint8_t* blockPtr;
    HGLOBAL blockBufHandle;
    uint8_t* blockBuf;
    HGLOBAL stackHandle;
    uint8_t* stack;
    HGLOBAL suffixHandle;
    uint8_t* suffix;
    HGLOBAL prefixHandle;
    uint16_t* prefix;
    HGLOBAL globalPaletteHandle;
    RGBQUAD* globalPalette;
    HGLOBAL localPaletteHandle;
    RGBQUAD* localPalette;
    HGLOBAL sourceHandle;
    uint8_t* cursor;     // next unread source byte
    uint8_t* sourceEnd;  // first byte after the source data
    int32_t dataLimit;
    int32_t dataRead;
};

// ---- Source buffer and workspace ----
[[nodiscard]] int GifReadSource(const char* fileName, HGLOBAL memoryBlock, GifDecodeWork* work);
[[nodiscard]] int GifAllocDecodeWork(GifDecodeWork* work);
void GifFreeDecodeWork(GifDecodeWork* work);
void GifSkipExtension(int label, GifDecodeWork* work);
void GifSkipSubBlocks(GifDecodeWork* work);

// The next source byte, 0 to 255, or -1 when the source is used up. The byte
// at sourceEnd (the first pad byte) still comes through once.
inline int GifNextByte(GifDecodeWork* work) {
    if (work->cursor > work->sourceEnd) return -1;
    ++work->dataRead;
    return *work->cursor++;
}

// Takes up to count bytes as count calls of GifNextByte would, without
// looking at them: the skips and the chain measure step over data this way.
inline void GifSkipBytes(int count, GifDecodeWork* work) {
    if (count <= 0 || work->cursor > work->sourceEnd) return;
    int64_t deliverable = work->sourceEnd + 1 - work->cursor;
    int32_t taken = count < deliverable ? count : static_cast<int32_t>(deliverable);
    work->cursor += taken;
    work->dataRead += taken;
}

// A direct read of count bytes at the cursor, as the walkers read header
// fields: the address of the field, with the cursor moved past it, or null
// (cursor unmoved) when the field would reach beyond the zero bytes after the
// data. Whether the field was data is the caller's comparison with sourceEnd.
inline const uint8_t* GifTakeDirect(uint32_t count, GifDecodeWork* work) {
    const uint8_t* limit = work->sourceEnd + kSourcePadBytes;
    if (work->cursor > limit || static_cast<uint64_t>(limit - work->cursor) < count) return nullptr;
    const uint8_t* field = work->cursor;
    work->cursor += count;
    return field;
}

// ---- Query walk ----
// The walk that the queries share: from the signature to the trailer (or the
// end of the data) over bounded direct reads at the cursor, stepping over
// colour tables, extensions and image data, decoding nothing. It tells a
// visitor what it meets. Pointers it passes point into the source buffer,
// where the direct reads may look up to kSourcePadBytes past sourceEnd.
struct GifQueryVisitor {
    void* context;
    // The signature was accepted (6: GIF87a, 7: GIF89a); screen holds the
    // 7 bytes of the logical screen descriptor.
    void (*header)(void* context, int version, const uint8_t* screen);
    // An extension whose label byte is at label, before the walk skips it;
    // 0 ends the walk as a fault.
    int (*extension)(void* context, const uint8_t* label, const GifDecodeWork* work);
    // Image descriptor number (from 0) with its 9 bytes, its local table
    // stepped over and its data not yet; width and height are in work.
    void (*image)(void* context, uint32_t number, const uint8_t* descriptor,
                  const GifDecodeWork* work);
    // The data of image number was stepped over; complete is 1 when its
    // sub-blocks ended with their terminator inside the data. May be null.
    void (*imageData)(void* context, uint32_t number, int complete);
};
enum GifWalkEnd { kGifWalkFault, kGifWalkRefused, kGifWalkCompleted };
// Reads the source, walks it and releases everything on every way out. A
// source that cannot be read or a fault gives kGifWalkFault, a signature of
// neither version kGifWalkRefused, each with its reason noted; sets no
// status. *imageCount: the image descriptors met, in full 32 bits.
GifWalkEnd GifWalkQuery(const char* fileName, HGLOBAL memoryBlock, const GifQueryVisitor& visitor,
                        uint32_t* imageCount);

// ---- Information query ----
struct GifQueryOutcome {
    int completed;        // 1 when the walk reached the trailer or the end of the data
    uint32_t imageCount;  // image descriptors met, in full 32 bits
};
int32_t GifQueryInfo(const char* fileName, HGLOBAL memoryBlock, int32_t imageIndex,
                     GifFileInfo* info);
// As GifQueryInfo; also tells whether the walk completed and the full count.
int32_t GifQueryInfoDetailed(const char* fileName, HGLOBAL memoryBlock, int32_t imageIndex,
                             GifFileInfo* info, GifQueryOutcome* outcome);

// ---- Frame information ----
// Fills *frame as _QXGifFrameInfo describes it; 1 when image imageIndex
// exists. Sets the status and notes the reason.
int32_t GifQueryFrame(const char* fileName, HGLOBAL memoryBlock, int32_t imageIndex,
                      GifFrameInfo* frame);

// ---- Failure causes ----
// Notes why the decoder failed, once it has: a chain that ran to the end of
// the data was cut short; one that ended inside it held damaged codes. (A
// cancel has set status 1, and memory the platform has noted already.)
inline void GifNoteDecodeFailure(const GifDecodeWork* work) {
    QxNoteFailure(work->cursor >= work->sourceEnd ? QX_REASON_TRUNCATED : QX_REASON_DAMAGED);
}

// ---- Host limits ----
// 1 when an image of width x height pixels, needing total bytes for its DIB,
// may not be loaded: over the block limit or the host's pixel limit. Notes
// the reason, so a refusal needs no more than this test at the caller.
inline int GifImageTooLarge(uint32_t width, uint32_t height, uint64_t total) {
    const uint64_t limit = QXGetPixelLimit();
    // Two 32-bit factors: the product cannot overflow 64 bits.
    if (total < QX_BLOCK_LIMIT && (limit == 0 || uint64_t{width} * height <= limit)) return 0;
    QxNoteFailure(QX_REASON_TOO_LARGE);
    return 1;
}

// ---- Row emitter ----
void GifEmitRow(const uint8_t* pixels, int count, int interlaced, GifDecodeWork* work);

// ---- LZW decoder ----
int16_t GifReadCode(GifDecodeWork* work);
void GifInitCodeTable(int minCodeSize, GifDecodeWork* work);
int32_t GifMeasureImageData(GifDecodeWork* work);
[[nodiscard]] int GifDecodeImage(uint32_t width, int interlaced, GifDecodeWork* work,
                                 uint32_t progressParam);

// ---- Stream walker ----
[[nodiscard]] HGLOBAL GifLoadImage(const char* fileName, HGLOBAL memoryBlock, int32_t imageIndex,
                                   uint32_t progressParam);
