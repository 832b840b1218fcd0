// gif_bench's wuffs side (bench/wuffs_side.c), present when the benchmark is
// configured with a wuffs release file (QXGIF_WUFFS_SOURCE).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes that wuffs takes from the pixel buffer besides the indices: its
// palette, aligned in the buffer.
#define QX_WUFFS_PALETTE_BYTES 2048

// Decodes every frame of gif onto buffer, each frame over the last, as one
// palette index per pixel of the logical screen (width * height bytes, top
// row first, from *indices on); buffer needs QX_WUFFS_PALETTE_BYTES more for
// the palette, and work is wuffs's work buffer. Returns the pixels of all the
// frames' rectangles, or -1 when wuffs fails or the buffers are too small.
int64_t QxWuffsDecodeAll(const uint8_t* gif, size_t size, uint8_t* buffer, size_t bufferBytes,
                         uint8_t* work, size_t workBytes, const uint8_t** indices);

// Composes every frame of gif onto screen (width * height * 4 bytes, blue,
// green, red, alpha not premultiplied, top row first) as a viewer shows it;
// previous (as large) keeps the screen under a frame that restores it.
// Returns the frames shown, or -1 when wuffs fails or the buffers are too
// small.
int64_t QxWuffsComposeAll(const uint8_t* gif, size_t size, uint8_t* screen, size_t screenBytes,
                          uint8_t* previous, uint8_t* work, size_t workBytes);

#ifdef __cplusplus
}
#endif
