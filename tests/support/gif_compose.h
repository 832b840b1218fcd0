// What a viewer shows of every image of a GIF, composed through the screen
// rules of common/gif_canvas.h over giflib's decoding, for the checks that
// two GIFs show the same: the writer's optimised output against the same
// frames written as given. Header-only, for the tests and the fuzz targets.
#pragma once

#include <cstdint>
#include <vector>

#include "common/gif_canvas.h"
#include "giflib_codec.h"

struct ComposedGif {
    bool ok = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<std::vector<uint32_t>> screens;  // one per image, rows top first
};

inline ComposedGif ComposeEveryImage(const GiflibGif& gif) {
    ComposedGif composed;
    if (!gif.ok) return composed;
    composed.ok = true;
    composed.width = static_cast<uint32_t>(gif.screenWidth);
    composed.height = static_cast<uint32_t>(gif.screenHeight);
    std::vector<uint32_t> pixels(size_t{composed.width} * composed.height, kGifClearPixel);
    const GifCanvas canvas = {pixels.data(), static_cast<ptrdiff_t>(composed.width),
                              composed.width, composed.height};
    std::vector<uint32_t> saved;
    for (const GiflibFrame& frame : gif.frames) {
        GifCanvasColors colors;
        GifCanvasColorsOf(reinterpret_cast<const uint8_t*>(frame.colors.data()),
                          static_cast<uint32_t>(frame.colors.size()), frame.transparentIndex,
                          &colors);
        const GifRect rect = GifClipToScreen(
            static_cast<uint32_t>(frame.left), static_cast<uint32_t>(frame.top),
            static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.height),
            composed.width, composed.height);
        if (GifDisposalRestores(frame.disposal)) {
            saved.resize(size_t{rect.width} * rect.height);
            GifCanvasSave(canvas, rect, saved.data());
        }
        const GifIndexImage image = {frame.pixels.data(), frame.width, 8,
                                     static_cast<uint32_t>(frame.width),
                                     static_cast<uint32_t>(frame.height)};
        GifCanvasDraw(canvas, image, static_cast<uint32_t>(frame.left),
                      static_cast<uint32_t>(frame.top), colors);
        composed.screens.push_back(pixels);
        GifCanvasDispose(canvas, rect, frame.disposal, saved.data());
    }
    return composed;
}

inline ComposedGif ComposeEveryImage(const std::vector<uint8_t>& bytes) {
    return ComposeEveryImage(DecodeWithGiflib(bytes));
}
