// The encoder's pixel loop: the plain LZW loop over GifNextPixel, on the
// workspace's two tables (keys, -1 for an empty slot, and codes), that the
// row loop of write/lzw_encoder.cpp was derived from. The frame writer always
// leaves a workspace that the row loop walks, so this loop lives here, as the
// reference that the row loop's bytes and reports are held to, and compresses
// the pixel sources the row loop does not take (the top rows of a taller DIB).
#pragma once

#include <cstdint>

#include "write/gif_write.h"

// As GifCompressImage, through the pixel loop from the first pixel on: the
// same code stream, sub-blocks and progress reports. Returns 0 when the user
// cancelled at a report (error status 1).
int ReferenceCompressImage(int interlaced, int32_t progressTotal, GifEncodeWork* work,
                           uint32_t progressParam);
