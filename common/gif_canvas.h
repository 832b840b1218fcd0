// What a viewer shows: the logical screen as 32-bit pixels and the rules that
// change it from one image to the next. The reader's compose and the writer's
// optimiser both use these and nothing else, so the frames an optimised
// animation shows are, by construction, the frames the reader composes.
//
// The rules are those of the browsers: the screen starts fully transparent
// (the background colour is never painted), an image's transparent pixels
// leave the screen as it was, everything is clipped to the screen, and
// before the next image disposal 2 clears the image's rectangle to
// transparent and 3 puts back what was under it. Disposal 0, 1 and the
// undefined values 4 to 7 leave the screen as the image left it.
#pragma once

#include <cstddef>
#include <cstdint>

// A pixel is blue, green, red, alpha in memory order (the 32-bit DIB's
// RGBQUAD with alpha), read as one little-endian word.
inline constexpr uint32_t kGifClearPixel = 0;
constexpr uint32_t GifOpaquePixel(uint8_t red, uint8_t green, uint8_t blue) {
    return uint32_t{blue} | uint32_t{green} << 8 | uint32_t{red} << 16 | 0xFF000000u;
}

// The screen. Rows may run upwards in memory (a bottom-up DIB): rowStep is
// in pixels and may be negative; top is the first pixel of the top row.
struct GifCanvas {
    uint32_t* top;
    ptrdiff_t rowStep;
    uint32_t width;
    uint32_t height;
};

// A rectangle on the screen, already clipped to it; empty when either side
// is 0.
struct GifRect {
    uint32_t left;
    uint32_t top;
    uint32_t width;
    uint32_t height;
};

// The part of an image at left, top of width x height that lies on the
// screen. The image may reach past the screen's right or bottom edge, or lie
// wholly outside it.
GifRect GifClipToScreen(uint32_t left, uint32_t top, uint32_t width, uint32_t height,
                        uint32_t screenWidth, uint32_t screenHeight);

// The colours an image draws with, one per possible index: the entries of
// its colour table, opaque; an index past the table's end as black, which is
// what the DIB's zero-filled table entries give; the transparent index (-1
// for none) as kGifClearPixel, which drawing skips.
struct GifCanvasColors {
    uint32_t pixel[256];
    bool anyClear;  // one index is kGifClearPixel, so drawing must look
};
// table holds tableEntries RGBQUADs as a DIB stores them (blue, green, red,
// reserved).
void GifCanvasColorsOf(const uint8_t* table, uint32_t tableEntries, int32_t transparentIndex,
                       GifCanvasColors* colors);

// An image's pixels as a DIB stores them: 1, 4 or 8 bits per index, rows of
// rowBytes that may run upwards (rowBytes negative for a bottom-up DIB);
// firstRow is the image's top row.
struct GifIndexImage {
    const uint8_t* firstRow;
    ptrdiff_t rowBytes;
    uint32_t bitCount;
    uint32_t width;
    uint32_t height;
};

// Draws the image with its top-left corner at left, top of the screen: each
// pixel whose colour is not kGifClearPixel replaces the screen's.
void GifCanvasDraw(const GifCanvas& canvas, const GifIndexImage& image, uint32_t left, uint32_t top,
                   const GifCanvasColors& colors);

// Pixels the canvas holds in rect, row after row, into saved
// (rect.width * rect.height words), and back. Disposal 3 needs what was
// under an image; the caller keeps it from before the image is drawn.
void GifCanvasSave(const GifCanvas& canvas, const GifRect& rect, uint32_t* saved);
void GifCanvasRestore(const GifCanvas& canvas, const GifRect& rect, const uint32_t* saved);
void GifCanvasClear(const GifCanvas& canvas, const GifRect& rect);

// Whether an image with this disposal needs what lies under it kept.
constexpr bool GifDisposalRestores(int32_t disposal) { return disposal == 3; }
// Applies an image's disposal to its clipped rectangle before the next image
// is drawn; saved is what GifCanvasSave took before the image was drawn, and
// is used only for disposal 3.
void GifCanvasDispose(const GifCanvas& canvas, const GifRect& rect, int32_t disposal,
                      const uint32_t* saved);
