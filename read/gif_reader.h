// The animation reader behind HGIFREADER: a source read once, a table of
// every image made by one walk at open, and the state of the screen that
// compose keeps between calls. The entry points take the handle; everything
// here works on the record it names. Relies on the block walker, the loader
// of read/stream_walker.cpp and the screen rules of common/gif_canvas.h.
#pragma once

#include <qx/gif_plugin.h>

#include <cstdint>

#include "common/gif_canvas.h"
#include "read/gif_read.h"

// One image as the walk at open found it: enough to fill its frame record and
// to start a load at its local table, 24 bytes.
struct GifReaderImage {
    uint32_t dataOffset;    // of its LZW minimum code size byte in the source
    uint32_t skippedBytes;  // as the frame record has it
    uint8_t descriptor[9];  // the image descriptor's bytes after its introducer
    uint8_t flags;          // kGifImageHasControl, kGifImageComplete
    uint8_t controlPacked;
    uint8_t controlTransparent;
    uint16_t controlDelay;
    uint16_t unused;
};
inline constexpr uint8_t kGifImageHasControl = 1;
inline constexpr uint8_t kGifImageComplete = 2;
// The walk's view of a listed image, as the block walker gave it at open.
void GifImageHeadOf(const GifReaderImage& entry, GifImageHead* image, GifWalkNotes* notes);
static_assert(sizeof(GifReaderImage) == 24, "the table keeps 24 bytes per image");

struct GifReader {
    HGLOBAL selfHandle;   // the block this record lives in, locked for the reader's life
    GifDecodeWork work;   // the source and the decoder's buffers, for the reader's life
    GifFrameInfo stream;  // the stream fields of every frame record
    int walkCompleted;    // the walk reached the trailer or the end of the data
    int loadEndReason;    // why a load finds no image past the listed ones
    uint32_t imageCount;
    int colorResolution;
    int globalBits;
    HGLOBAL tableHandle;
    GifReaderImage* table;
    uint32_t tableCapacity;  // entries
    // Compose: the screen as a viewer shows it after image composed, before
    // that image's disposal (-1: nothing composed yet); for disposal 3, what
    // was under that image.
    HGLOBAL canvasHandle;
    uint32_t* canvas;
    int64_t composed;
    HGLOBAL savedHandle;
    uint32_t* saved;
    uint64_t savedCapacity;  // pixels
};

// A new reader, in a locked block of its own, or null (the reason noted).
[[nodiscard]] GifReader* GifOpenReader(const char* fileName, HGLOBAL memoryBlock,
                                       uint32_t progressParam);
// Releases every block and lock of the reader, the reader's own block last.
void GifCloseReader(GifReader* reader);
// As GifQueryFrame on the reader's source.
int32_t GifReaderFrame(const GifReader* reader, int32_t imageIndex, GifFrameInfo* frame);
// As GifLoadImage on the reader's source; notes the reason on failure.
[[nodiscard]] HGLOBAL GifReaderLoad(GifReader* reader, int32_t imageIndex, uint32_t progressParam);
// The 32-bit DIB of the screen as a viewer shows image imageIndex; null on
// failure.
[[nodiscard]] HGLOBAL GifReaderCompose(GifReader* reader, int32_t imageIndex,
                                       uint32_t progressParam);
