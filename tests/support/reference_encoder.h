// The encoder's pixel loop: the plain LZW loop that fetches one pixel at a
// time in GIF row order, on two tables (keys, -1 for an empty slot, and
// codes), that the row loop of write/lzw_encoder.cpp was derived from. The
// frame writer always leaves a workspace that the row loop walks, so this
// loop lives here, as the reference that the row loop's bytes and reports are
// held to, and compresses the pixel sources the row loop does not take (the
// top rows of a taller DIB).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/gif_format.h"
#include "write/gif_write.h"

// The encoder's workspace with the pixel source's place in it.
struct ReferenceEncodeWork : GifEncodeWork {
    uint32_t pass;
    uint16_t column;
    uint16_t row;
    uint16_t rowsDone;
    int64_t pixelsLeft;  // wide enough for 65535 x 65535 pixels
};

// The colour index of the next pixel in GIF row order, read from the DIB in
// place. The caller never asks for more than width x height pixels;
// GifAllocEncodeWork has checked that the rows fit the block.
inline int ReferenceNextPixel(int interlaced, ReferenceEncodeWork* work) {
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
    uint32_t next = uint32_t{work->row} + kGifPassStep[work->pass];
    while (next >= work->height && work->pass < kGifInterlacePasses - 1) {
        ++work->pass;
        next = kGifPassFirstRow[work->pass];
    }
    work->row = static_cast<uint16_t>(next);
    return pixel;
}

// As GifCompressImage, through the pixel loop from the first pixel on: the
// same code stream, sub-blocks and progress reports. Returns 0 when the user
// cancelled at a report (error status 1).
int ReferenceCompressImage(int interlaced, int32_t progressTotal, ReferenceEncodeWork* work,
                           uint32_t progressParam);
