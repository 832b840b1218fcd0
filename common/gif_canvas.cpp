// The screen rules of common/gif_canvas.h. Nothing here allocates or fails:
// the callers size the canvas and the saved area, and every rectangle is
// clipped before it reaches a loop.
#include "common/gif_canvas.h"

#include <algorithm>
#include <cstring>

GifRect GifClipToScreen(uint32_t left, uint32_t top, uint32_t width, uint32_t height,
                        uint32_t screenWidth, uint32_t screenHeight) {
    // This test has to come first because the subtractions below are unsigned: past it both
    // differences are at least 1 and cannot wrap. On a screen 100 wide, an image 20 wide at left
    // 90 keeps min(20, 100 - 90) = 10 columns.
    if (left >= screenWidth || top >= screenHeight) return {0, 0, 0, 0};
    return {left, top, std::min(width, screenWidth - left), std::min(height, screenHeight - top)};
}

void GifCanvasColorsOf(const uint8_t* table, uint32_t tableEntries, int32_t transparentIndex,
                       GifCanvasColors* colors) {
    // A longer table is cut here, since pixel holds 256 entries.
    const uint32_t entries = std::min<uint32_t>(tableEntries, 256);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* quad = table + size_t{i} * 4;
        colors->pixel[i] = GifOpaquePixel(quad[2], quad[1], quad[0]);
    }
    // Filling the rest means that no 8-bit index can read an unset colour, however short the
    // table.
    for (uint32_t i = entries; i < 256; ++i) colors->pixel[i] = GifOpaquePixel(0, 0, 0);
    colors->anyClear = transparentIndex >= 0 && transparentIndex < 256;
    // Set last, so that it overrides the table's colour or the black filler. Opaque pixels carry
    // alpha 0xFF, so even black differs from kGifClearPixel and this entry alone is skipped.
    if (colors->anyClear) colors->pixel[transparentIndex] = kGifClearPixel;
}

namespace {

// Four pixels, stored at once.
using Quad = uint32_t __attribute__((vector_size(16)));

uint32_t* CanvasRow(const GifCanvas& canvas, uint32_t y) {
    // The row number is made signed before the multiplication because rowStep may be negative:
    // with a step of -100, row 2 starts 200 pixels before top.
    return canvas.top + static_cast<ptrdiff_t>(y) * canvas.rowStep;
}

// The index at x of a row of bitCount bits per pixel, most significant first.
uint32_t IndexAt(const uint8_t* row, uint32_t bitCount, uint32_t x) {
    if (bitCount == 8) return row[x];
    // An even x takes the high half of the byte, an odd x the low half: x = 4 shifts byte 2 by 4,
    // x = 5 shifts it by 0.
    if (bitCount == 4) return (row[x >> 1] >> ((~x & 1) * 4)) & 0x0F;
    // For x = 10 this reads byte 1 and shifts by 5, which picks the third bit from the left.
    return (row[x >> 3] >> (~x & 7)) & 1;
}

}  // namespace

void GifCanvasDraw(const GifCanvas& canvas, const GifIndexImage& image, uint32_t left, uint32_t top,
                   const GifCanvasColors& colors) {
    // Clipping cuts only the right and bottom, so column x and row y of the rectangle are also
    // those of the image.
    const GifRect rect =
        GifClipToScreen(left, top, image.width, image.height, canvas.width, canvas.height);
    for (uint32_t y = 0; y < rect.height; ++y) {
        const uint8_t* from = image.firstRow + static_cast<ptrdiff_t>(y) * image.rowBytes;
        uint32_t* to = CanvasRow(canvas, rect.top + y) + rect.left;
        // This path stores every pixel unchecked, so it relies on anyClear being true whenever an
        // entry is kGifClearPixel.
        if (image.bitCount == 8 && !colors.anyClear) {
            // Nothing to skip: a plain lookup, four pixels to a store.
            uint32_t x = 0;
            for (; x + 4 <= rect.width; x += 4) {
                const Quad quad = {colors.pixel[from[x]], colors.pixel[from[x + 1]],
                                   colors.pixel[from[x + 2]], colors.pixel[from[x + 3]]};
                // A copy, since to + x need not be aligned to 16 bytes.
                std::memcpy(to + x, &quad, sizeof quad);
            }
            for (; x < rect.width; ++x) to[x] = colors.pixel[from[x]];
            continue;
        }
        if (image.bitCount == 8) {
            // Four at a time, the screen's pixels kept where the image's are
            // clear.
            uint32_t x = 0;
            for (; x + 4 <= rect.width; x += 4) {
                const Quad quad = {colors.pixel[from[x]], colors.pixel[from[x + 1]],
                                   colors.pixel[from[x + 2]], colors.pixel[from[x + 3]]};
                Quad shown;
                std::memcpy(&shown, to + x, sizeof shown);
                const auto mask = quad == kGifClearPixel;  // all ones where clear
                Quad clear;
                std::memcpy(&clear, &mask, sizeof clear);
                // Where the image is clear, quad is 0 and the mask lets the screen's pixel
                // through; elsewhere the mask is 0 and quad stands alone.
                const Quad drawn = quad | (shown & clear);
                std::memcpy(to + x, &drawn, sizeof drawn);
            }
            for (; x < rect.width; ++x) {
                const uint32_t pixel = colors.pixel[from[x]];
                if (pixel != kGifClearPixel) to[x] = pixel;
            }
            continue;
        }
        for (uint32_t x = 0; x < rect.width; ++x) {
            const uint32_t pixel = colors.pixel[IndexAt(from, image.bitCount, x)];
            if (pixel != kGifClearPixel) to[x] = pixel;
        }
    }
}

void GifCanvasSave(const GifCanvas& canvas, const GifRect& rect, uint32_t* saved) {
    for (uint32_t y = 0; y < rect.height; ++y) {
        // Saved rows are packed at rect.width words, whatever the canvas's rowStep, so a restore
        // must be given the same rectangle.
        std::memcpy(saved + size_t{y} * rect.width, CanvasRow(canvas, rect.top + y) + rect.left,
                    size_t{rect.width} * 4);
    }
}

void GifCanvasRestore(const GifCanvas& canvas, const GifRect& rect, const uint32_t* saved) {
    for (uint32_t y = 0; y < rect.height; ++y) {
        std::memcpy(CanvasRow(canvas, rect.top + y) + rect.left, saved + size_t{y} * rect.width,
                    size_t{rect.width} * 4);
    }
}

void GifCanvasClear(const GifCanvas& canvas, const GifRect& rect) {
    for (uint32_t y = 0; y < rect.height; ++y) {
        std::fill_n(CanvasRow(canvas, rect.top + y) + rect.left, rect.width, kGifClearPixel);
    }
}

void GifCanvasDispose(const GifCanvas& canvas, const GifRect& rect, int32_t disposal,
                      const uint32_t* saved) {
    if (disposal == 2) GifCanvasClear(canvas, rect);
    // With no saved pixels, disposal 3 leaves the image on the screen.
    if (GifDisposalRestores(disposal) && saved != nullptr) GifCanvasRestore(canvas, rect, saved);
}
