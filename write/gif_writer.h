// The animation writer behind the writer handle: a GIF built frame by frame
// in one pass, each frame encoded once by the save's encoder and written once
// (gif_writer.cpp), and the optimiser that, asked for, writes each frame as
// the least that changes what a viewer shows (frame_optimizer.cpp).
#pragma once

#include <qx/gif_plugin.h>

#include <cstdint>

#include "common/gif_canvas.h"
#include "common/gif_imports.h"

// How one frame is shown, as its graphic control extension and image
// descriptor say it; checked by the writer before anything uses it.
struct GifFrameLook {
    uint16_t left;
    uint16_t top;
    uint16_t delay;
    uint8_t disposal;  // 0 to 3
    uint8_t userInput;
    int32_t transparentIndex;  // -1 for none, else 0 to 255
    int interlaced;
    // 0: as the save writes a DIB (the minimum code size of its depth, a
    // local table of 2, 16 or 256 entries); 1 to 8: every index lies below
    // 2^codeBits, which sets the minimum code size (at least 2) and the
    // local table's size.
    int codeBits;
    // 0: every pixel coded exactly; 1 to kGifMaxLossy: the allowed colour
    // error of the lossy coder (lzw_lossy.cpp).
    uint32_t lossy;
};

// The largest lossiness a frame may ask for.
inline constexpr uint32_t kGifMaxLossy = 200;

struct GifWriter;

// The writer's three calls; each sets the status and the failure note. Open
// gives null on failure. Close releases everything whatever it returns.
[[nodiscard]] GifWriter* GifWriterOpen(const char* fileName, HGLOBAL* memoryBlock,
                                       const GifWriterSettings& settings, const char* comment,
                                       uint32_t progressParam);
[[nodiscard]] int GifWriterAdd(GifWriter* writer, HGLOBAL dib, const GifFrameSettings& frame);
[[nodiscard]] int GifWriterClose(GifWriter* writer, int commit);

// Writes one frame as look says, the DIB's pixels whole (the optimiser hands
// it the DIBs it builds). 0 when it failed or was cancelled.
[[nodiscard]] int GifWriterPutFrame(GifWriter* writer, HGLOBAL dib, const GifFrameLook& look);

// ---- Optimiser ----
// The canvases it keeps: what the frames as given show, and what the frames
// written show, by the rules of common/gif_canvas.h.
struct GifOptimizer;
// unknownStart: the screen begins with what an existing GIF left on it, which
// no frame here may take for anything else.
[[nodiscard]] GifOptimizer* GifOptimizerStart(bool unknownStart, bool mergeRepeats);
// Takes the next frame as given on a screen of screenWidth x screenHeight (at
// least as large as before) and writes the frame before it through the
// writer, now that its disposal can be chosen.
[[nodiscard]] int GifOptimizerAdd(GifOptimizer* optimizer, HGLOBAL dib, const GifFrameLook& look,
                                  uint32_t screenWidth, uint32_t screenHeight, GifWriter* writer);
// Writes the frame still held, if any.
[[nodiscard]] int GifOptimizerFlush(GifOptimizer* optimizer, GifWriter* writer);
void GifOptimizerFree(GifOptimizer* optimizer);
