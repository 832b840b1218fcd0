// The reading half of the plug-in: the decoder workspace and the operations
// that fill it from a GIF source, walk its blocks, decode one image into a DIB
// and answer the information query. Every operation that uses the workspace
// takes it as its last workspace argument.
#pragma once

#include <qx/gif_plugin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/gif_imports.h"

inline constexpr int kDecodeStackBytes = 4096;
inline constexpr int kSuffixBytes = 4096;
inline constexpr int kPrefixBytes = 8192;
inline constexpr int kBlockBufBytes = 257;
inline constexpr int kPaletteBytes = 1024;
inline constexpr int kSourcePadBytes = 10;  // zero bytes after the source data
// A memory block is read in place but for its last bytes, which the source
// buffer holds with the zero bytes after them. More than any field a walker
// takes at the cursor (a colour table of 768 bytes) and than a sub-block.
inline constexpr uint32_t kSourceTailBytes = 1024;
// The LZW decoder's own block holds its string table and then its band, in
// which the rows are written one after another (read/lzw_decoder.h).
inline constexpr size_t kDecodeTableBytes = 45056;
// The band's bytes for an image of this size: the literals, the whole image
// or a megabyte of rows, and room for one more row and a string.
size_t GifDecodeBandBytes(uint32_t width, uint32_t height);

// One call's decoder state; zero-filled by its owner before first use.
struct GifDecodeWork {
    // The image being decoded; the walker sets these before the decode.
    BITMAPINFOHEADER* header;  // the locked DIB of the selected image
    uint8_t* bits;             // first byte of its pixel array
    int32_t stride;            // bytes per DIB row
    uint16_t width;            // the image descriptor's width, set by the walks
    uint16_t height;           // and its height
    // The row emitter's place in the DIB; the decoder zeroes them per image.
    uint32_t pass;      // interlace pass, 0 to 3, 4 once the last is done
    uint16_t row;       // image row the next row of pixels goes to
    uint16_t rowsDone;  // rows emitted so far, which the progress reports count
    // The image row the emitter last wrote pixels to and how many it wrote;
    // the walker sets lastCount to the width first. A row that got fewer
    // pixels than the width has the rest of its bytes cleared by the walker.
    uint16_t lastRow;
    uint16_t lastCount;
    // The code table and the code reader. The decoder sets and keeps them,
    // and leaves them as a byte-at-a-time reader would have left them (see
    // CodeWindow in read/lzw_decoder.h for why).
    int16_t codeSize;   // bits in the next code, minimum code size + 1 to 12
    int16_t clearCode;  // 2^minimum code size
    int16_t endCode;    // clearCode + 1
    int16_t firstFree;  // first table entry a stretch fills, clearCode + 2
    int16_t topSlot;    // 2^codeSize: entries the current code width names
    int16_t nextSlot;   // next table entry to be made
    int16_t blockLeft;  // bytes of the loaded sub-block not yet taken; -1 past the terminator
    int16_t bitsLeft;   // bits of curByte not yet taken into a code, 0 to 7
    uint8_t curByte;    // the code byte last taken
    uint8_t* blockPtr;  // next byte to take in blockBuf
    // The workspace's blocks, each as its handle and its locked address;
    // GifAllocDecodeWork takes them and GifFreeDecodeWork releases them.
    HGLOBAL blockBufHandle;
    uint8_t* blockBuf;  // the sub-block being decoded, copied whole (up to 255 bytes)
    HGLOBAL stackHandle;
    uint8_t* stack;  // a string expanded through prefix, last pixel first
    HGLOBAL suffixHandle;
    uint8_t* suffix;  // the last pixel of each entry's string
    HGLOBAL prefixHandle;
    uint16_t* prefix;  // the code of each entry's string but its last pixel
    HGLOBAL globalPaletteHandle;
    RGBQUAD* globalPalette;  // the global colour table, as the walker read it
    HGLOBAL localPaletteHandle;
    RGBQUAD* localPalette;  // the local colour table of the last image with one
    // The source buffer (GifReadSource takes it, GifFreeDecodeWork releases
    // it) and the byte reader's place in the source, kept by the readers.
    HGLOBAL sourceHandle;
    uint8_t* cursor;     // next unread source byte
    uint8_t* sourceEnd;  // first byte after the source data
    int32_t dataLimit;   // bytes of the image's sub-blocks, set by the decoder when it starts
    int32_t dataRead;    // bytes the readers have taken since the decoder started
    // A memory block larger than the tail is read where it is, locked for the
    // call: cursor and sourceEnd point into it while placeEnd is set. Every
    // read that would reach its end moves them into the source buffer first
    // (GifMoveToBuffer), where the same bytes are followed by the zero
    // bytes, so what the readers see is what a whole copy would show. A file,
    // or a smaller block, is in the source buffer whole from the start.
    HGLOBAL placeBlock;     // the caller's block while it is locked here
    uint8_t* place;         // its first byte
    uint8_t* placeEnd;      // the end of its data while the reads are in it, else null
    uint8_t* buffer;        // the source buffer's first byte
    uint32_t bufferBytes;   // source bytes in it
    uint32_t bufferOffset;  // offset in the source of its first byte
    // Set before GifReadSource by a walk that keeps pointers into the source
    // across later reads (the frame walk): the source is then copied whole,
    // so that every pointer into it stays comparable with sourceEnd.
    int copySource;
};

// Eight bytes at at, which need no alignment, as one word in the machine's
// order: the decoder's code window and the row emitter's packing take them so.
inline uint64_t GifLoad64(const uint8_t* at) {
    uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// ---- Source buffer and workspace ----
[[nodiscard]] int GifReadSource(const char* fileName, HGLOBAL memoryBlock, GifDecodeWork* work);
[[nodiscard]] int GifAllocDecodeWork(GifDecodeWork* work);
void GifFreeDecodeWork(GifDecodeWork* work);
void GifSkipExtension(int label, GifDecodeWork* work);
void GifSkipSubBlocks(GifDecodeWork* work);

// Moves the cursor from the caller's block to the same byte of the source
// buffer; the cursor must be within the block's last kSourceTailBytes.
void GifMoveToBuffer(GifDecodeWork* work);
// The slow ends of GifSkipBytes and GifTakeDirect, where the end of the data
// is near.
void GifSkipToEnd(int count, GifDecodeWork* work);
const uint8_t* GifTakeDirectAtEnd(uint32_t count, GifDecodeWork* work);

// The next source byte, 0 to 255, or -1 when the source is used up. The byte
// at sourceEnd (the first pad byte) still comes through once.
inline int GifNextByte(GifDecodeWork* work) {
    if (work->cursor >= work->sourceEnd) [[unlikely]] {
        if (work->placeEnd != nullptr) GifMoveToBuffer(work);
        if (work->cursor > work->sourceEnd) return -1;
    }
    ++work->dataRead;
    return *work->cursor++;
}

// Takes up to count bytes as count calls of GifNextByte would, without
// looking at them: the skips and the chain measure step over data this way.
inline void GifSkipBytes(int count, GifDecodeWork* work) {
    if (count <= 0 || work->cursor > work->sourceEnd) return;
    if (work->sourceEnd - work->cursor >= count) {
        work->cursor += count;
        work->dataRead += count;
        return;
    }
    GifSkipToEnd(count, work);
}

// Steps the cursor over the runs of eight full sub-blocks (a length byte of
// 255 and its 255 bytes each) that lie inside the data, as the reads would
// step over them, and returns the bytes stepped over; dataRead is the
// caller's. Writers fill every sub-block but the last, and a chain is a
// chase from one length byte to the next: here the eight length bytes of a
// run are read at once, none waiting for another.
inline int64_t GifStepFullSubBlockRuns(GifDecodeWork* work) {
    constexpr int64_t kFullBlock = 256;
    constexpr int64_t kRun = 8 * kFullBlock;
    int64_t stepped = 0;
    while (work->sourceEnd - work->cursor >= kRun) {
        const uint8_t* at = work->cursor;
        const unsigned lengths = at[0] & at[kFullBlock] & at[2 * kFullBlock] & at[3 * kFullBlock] &
                                 at[4 * kFullBlock] & at[5 * kFullBlock] & at[6 * kFullBlock] &
                                 at[7 * kFullBlock];
        if (lengths != 255) break;
        work->cursor += kRun;
        stepped += kRun;
    }
    return stepped;
}

// A direct read of count bytes at the cursor, as the walkers read header
// fields: the address of the field, with the cursor moved past it, or null
// (cursor unmoved) when the field would reach beyond the zero bytes after the
// data. Whether the field was data is the caller's comparison with sourceEnd.
inline const uint8_t* GifTakeDirect(uint32_t count, GifDecodeWork* work) {
    if (work->cursor <= work->sourceEnd &&
        static_cast<uint64_t>(work->sourceEnd - work->cursor) >= count) {
        const uint8_t* field = work->cursor;
        work->cursor += count;
        return field;
    }
    return GifTakeDirectAtEnd(count, work);
}

// Puts the cursor on the byte at offset (at most the source's size) of a
// source that GifReadSource read, as the reads would stand there.
void GifSeekSource(int64_t offset, GifDecodeWork* work);

// The cursor's offset from the first source byte, wherever the reads are.
inline int64_t GifSourceOffset(const GifDecodeWork* work) {
    if (work->placeEnd != nullptr) return work->cursor - work->place;
    return int64_t{work->bufferOffset} + (work->cursor - work->buffer);
}

// ---- Block walker ----
// The one walk over a stream's blocks (read/block_walker.cpp), which every
// reading path takes: the queries, the loader, the append's frame walk and
// the reader's table. Pointers it passes point into the source, where the
// direct reads may look up to kSourcePadBytes past sourceEnd.

// The header and logical screen, as GifWalkHeader read them.
struct GifStreamHead {
    int version;  // 6: GIF87a, 7: GIF89a
    int screenRead;
    uint16_t screenWidth;
    uint16_t screenHeight;
    uint8_t screenPacked;
    uint8_t backgroundIndex;
    int globalTable;
    int globalBits;       // 1 to 8, defined without a global table too
    int colorResolution;  // 1 to 8
};
enum GifHeadEnd { kGifHeadFault, kGifHeadRefused, kGifHeadRead };
// Takes the signature, the logical screen descriptor and the global table,
// converted into work->globalPalette when convertTable is set, else stepped
// over. screenRead says whether the screen fields were read (a table cut
// short ends in kGifHeadFault after them).
GifHeadEnd GifWalkHeader(int convertTable, GifStreamHead* head, GifDecodeWork* work);
// Converts a table of 2^bits entries to RGBQUAD order as it is read, so the
// DIB's colour table is a straight copy later. 0 when it runs past the bound.
[[nodiscard]] int GifTakeColorTable(int bits, RGBQUAD* palette, GifDecodeWork* work);

// What the walk noted on its way, for the image it stopped at and for the
// stream. The owner zero-fills it, sets loopCount to -1 and, to have
// comments copied, commentText.
struct GifWalkNotes {
    // The graphic control extension that describes the image, if any.
    int controlSeen;
    uint8_t controlPacked;
    uint16_t controlDelay;
    uint8_t controlTransparent;
    uint32_t skippedBytes;    // bytes ignored since the last image (or the header)
    int extensionSinceImage;  // an extension came after the last image
    int loopSeen;
    int32_t loopCount;  // of the first looping extension, -1 before one
    char* commentText;  // where each comment is copied (2048 bytes), or null
};
// What an image descriptor says, and where the image's data starts.
struct GifImageHead {
    uint8_t descriptor[9];  // its bytes after the introducer
    uint16_t left;
    uint16_t top;
    uint16_t width;
    uint16_t height;
    int localTable;
    int localBits;
    int interlaced;
    int64_t dataOffset;  // of its LZW minimum code size byte in the source
};
// Reads the 9 bytes of an image descriptor into image; dataOffset unset.
void GifDescribeImage(const uint8_t* descriptor, GifImageHead* image);
enum GifStep { kGifStepImage, kGifStepTrailer, kGifStepDataEnd, kGifStepFault };
// Walks from the cursor (after the header, or after an image's data) to the
// next image descriptor and past its local table (converted into
// work->localPalette when convertTable is set); the cursor then stands on the
// image's data. Otherwise the walk ended: at the trailer, at the end of the
// data between blocks, or at a read past the data.
GifStep GifWalkToImage(int convertTable, GifWalkNotes* notes, GifImageHead* image,
                       GifDecodeWork* work);
// Steps over an image's data at the cursor: 1 when its sub-blocks ended with
// their terminator inside the data, 0 when they were cut short, -1 when not
// even its minimum code size byte was there (the walk ends as a fault).
int GifSkipImageData(GifDecodeWork* work);
// Why a walk that ended at end found no image where one was wanted.
int GifWalkEndReason(GifStep end, const GifWalkNotes& notes);

// ---- Query walk ----
// The walk that the queries share: from the signature to the trailer (or the
// end of the data), decoding nothing. It tells a visitor what it meets.
struct GifQueryVisitor {
    void* context;
    // The screen was read.
    void (*header)(void* context, const GifStreamHead& head);
    // Image descriptor number (from 0), its local table stepped over and its
    // data not yet; notes hold what came before it. Returns 0 to stop the walk.
    int (*image)(void* context, uint32_t number, const GifImageHead& image,
                 const GifWalkNotes& notes, const GifDecodeWork* work);
    // The data of image number was stepped over; complete is 1 when its
    // sub-blocks ended with their terminator inside the data. May be null.
    void (*imageData)(void* context, uint32_t number, int complete);
};
enum GifWalkEnd { kGifWalkFault, kGifWalkRefused, kGifWalkCompleted, kGifWalkStopped };
// Walks a source that GifReadSource read, from its first byte; converts the
// global table into work->globalPalette when convertTable is set. *end
// (may be null) gets the step that ended the walk. Notes nothing.
GifWalkEnd GifWalkStream(const GifQueryVisitor& visitor, int convertTable, uint32_t* imageCount,
                         GifWalkNotes* notes, GifStep* end, GifDecodeWork* work);
// Reads the source, walks it and releases everything on every way out. A
// source that cannot be read or a fault gives kGifWalkFault, a signature of
// neither version kGifWalkRefused, each with its reason noted; sets no
// status. *imageCount: the image descriptors met, in full 32 bits.
GifWalkEnd GifWalkQuery(const char* fileName, HGLOBAL memoryBlock, const GifQueryVisitor& visitor,
                        uint32_t* imageCount, GifWalkNotes* notes);
// The record _QXGifFrameInfo gives, as far as the caller's structSize allows.
void GifCopyFrameRecord(const GifFrameInfo& record, GifFrameInfo* frame);
// The image fields of a frame record, from the walk's view of the image.
void GifFillFrameImage(const GifImageHead& image, const GifWalkNotes& notes, GifFrameInfo* record);
// The stream fields of a frame record.
void GifFillFrameStream(const GifStreamHead& head, GifFrameInfo* record);
// Clears the image fields, from left to the end of the record.
void GifClearFrameImage(GifFrameInfo* record);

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

// ---- Row emitter ----
void GifEmitRow(const uint8_t* pixels, int count, int interlaced, GifDecodeWork* work);

// ---- LZW decoder ----
// Decodes the image data at the cursor (its minimum code size byte and
// sub-blocks) into the DIB the walker set up; 1 when the code stream ended at
// its end code or the end of its sub-blocks.
[[nodiscard]] int GifDecodeImage(uint32_t width, int interlaced, GifDecodeWork* work,
                                 uint32_t progressParam);

// ---- Stream walker ----
[[nodiscard]] HGLOBAL GifLoadImage(const char* fileName, HGLOBAL memoryBlock, int32_t imageIndex,
                                   uint32_t progressParam);

// A walk that steps from one image to the next over a source read once, for
// callers that take every image in turn. Each image is found, loaded or
// stepped over exactly as GifLoadImage finds, loads or steps over it.
struct GifFrameWalk {
    GifDecodeWork work;
    int colorResolution;  // 1 to 8
    int globalBits;       // 1 to 8, defined without a global table too
    uint16_t screenWidth;
    uint16_t screenHeight;
    uint32_t imageCount;  // image descriptors met so far
    int noSuchImage;      // the walk ended at the trailer or the end of the data
    GifWalkNotes notes;   // what the walk noted since the last image
    GifStep end;          // how the walk ended, once it has
    // A walk that loads one image alone: only that image's local table is
    // converted into localPalette, the others are stepped over unread.
    int loadsOne;
    uint32_t loadedNumber;  // image number + 1 of that image
};

// What the walk found of the image it stands on, besides its pixels.
struct GifFrameFacts {
    uint16_t left;  // position on the logical screen
    uint16_t top;
    uint16_t width;
    uint16_t height;
    int interlaced;
    int localTable;
    int localBits;
    int hasControl;        // a graphic control extension came before it
    uint8_t disposal;      // 0 to 7, from that extension; 0 without one
    int userInput;         // its user-input flag
    int transparentIndex;  // -1: none
    uint16_t delay;        // hundredths of a second; 0 without one
    const uint8_t* data;   // its LZW minimum code size byte, in the source
};

// The facts of an image from what the block walker read of it; data unset.
void GifFactsOf(const GifImageHead& image, const GifWalkNotes& notes, GifFrameFacts* facts);
// Reads the source and its header, screen and global table; 0 when it is not
// a GIF or cannot be read. GifCloseFrameWalk releases the walk either way.
[[nodiscard]] int GifOpenFrameWalk(const char* fileName, HGLOBAL memoryBlock, GifFrameWalk* walk);
// Walks to the next image descriptor and fills facts; 0 when there is none.
// The walk then stands on the image's data until GifLoadFrame or
// GifSkipFrame moves past it.
[[nodiscard]] int GifNextFrame(GifFrameWalk* walk, GifFrameFacts* facts);
// The DIB header and colour table that GifLoadFrame would give the image,
// written to header (room for 40 + 256 x 4 bytes); 0 when the DIB would not
// fit a block.
[[nodiscard]] int GifFrameDibHeader(const GifFrameWalk* walk, const GifFrameFacts* facts,
                                    BITMAPINFOHEADER* header);
// Decodes the image into a new unlocked DIB as GifLoadImage would, and moves
// past its data; null on failure.
[[nodiscard]] HGLOBAL GifLoadFrame(GifFrameWalk* walk, const GifFrameFacts* facts,
                                   uint32_t progressParam);
// Decodes the image whose facts a walk gave, at facts.data, into a new
// unlocked DIB as a load of that image alone would; 1 on success. On 0 *dib
// is freed and cleared; while the decoder runs *dib is set and locked, so a
// caller's guard can release it when something is thrown.
[[nodiscard]] int GifLoadAtCursor(const GifFrameFacts& facts, int colorResolution, int globalBits,
                                  uint32_t progressParam, HGLOBAL* dib, GifDecodeWork* work);
// Moves past the image's data without decoding it; 0 when the source ends.
[[nodiscard]] int GifSkipFrame(GifFrameWalk* walk, const GifFrameFacts* facts);
// Notes why a walk found no image where one was wanted: no such image, or
// data that ends early. The walk itself notes nothing, so that walking ahead
// leaves no note behind.
void GifNoteWalkEnd(const GifFrameWalk* walk);
void GifCloseFrameWalk(GifFrameWalk* walk);
