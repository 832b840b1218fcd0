// DIBs of test images and test images of DIBs: 1-, 4- and 8-bit packed DIBs
// (a 40-byte header, the colour table, bottom-up rows padded to 4 bytes).
#pragma once

#include <qx/platform.h>

#include <cstdint>
#include <vector>

#include "test_image.h"

RGBQUAD Rgb(uint8_t red, uint8_t green, uint8_t blue);
// The same colour (the reserved byte aside).
bool SameColor(const RGBQUAD& a, const RGBQUAD& b);

// A palette of count distinct colours.
std::vector<RGBQUAD> TestPalette(int count);

// Pixels drawn from a seeded generator over colors indices (0 = all the
// indices the bit depth allows).
TestImage NoiseImage(int bitCount, int width, int height, uint32_t seed, int colors = 0);

// A packed DIB of width x height indices (top row first) in a new unlocked
// block: 40-byte header, the palette (biClrUsed 0 when it is full for the
// depth), bottom-up rows padded to 4 bytes; 0 when no block could be had.
// The padding bytes hold 0xA5, so a reader that takes them for pixels is
// caught. Row strides are DibRowBytes of comlib/dib_queries.h.
HGLOBAL DibFromPixels(const std::vector<uint8_t>& pixels, int width, int height, int bitCount,
                      const std::vector<RGBQUAD>& palette);
// The same of a test image, its depth and palette.
HGLOBAL DibFromImage(const TestImage& image);

// A small bottom-up DIB of width x height at bitCount bits (1, 4, 8, or 24
// for a kind the writer refuses) with a 4-entry table (none at 24 bits), its
// pixels stepping through the colours, in a new unlocked block.
HGLOBAL SmallDib(int bitCount = 8, int width = 4, int height = 3);

// The image a 1-, 4- or 8-bit uncompressed DIB holds (bottom-up, or top-down
// with a negative height), its colour table whole; an empty image when the
// header is none of those or the block is too small for what it says.
TestImage ImageOfDib(HGLOBAL dib);
