// What a viewer shows of every image of a GIF, two ways: composed through
// the screen rules of common/gif_canvas.h over giflib's decoding, and as the
// plug-in's animation reader composes it. The checks that two GIFs show the
// same (the writer's optimised output against the same frames written as
// given) take both. Header-only, for the tests and the fuzz targets.
#pragma once

#include <qx/gif_plugin.h>

#include <cstdint>
#include <vector>

#include "blocks.h"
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
    const GifCanvas canvas = {pixels.data(), static_cast<ptrdiff_t>(composed.width), composed.width,
                              composed.height};
    std::vector<uint32_t> saved;
    for (const GiflibFrame& frame : gif.frames) {
        GifCanvasColors colors;
        GifCanvasColorsOf(reinterpret_cast<const uint8_t*>(frame.colors.data()),
                          static_cast<uint32_t>(frame.colors.size()), frame.transparentIndex,
                          &colors);
        const GifRect rect =
            GifClipToScreen(static_cast<uint32_t>(frame.left), static_cast<uint32_t>(frame.top),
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

// Every image as _QXGifReaderCompose gives it: each composed DIB's bytes,
// header included. Empty when the reader refuses the GIF; progressParam
// names a receiver, so no display opens.
inline std::vector<std::vector<uint8_t>> ComposeWithReader(const std::vector<uint8_t>& bytes,
                                                           uint32_t progressParam) {
    std::vector<std::vector<uint8_t>> screens;
    HGLOBAL block = BlockFromBytes(bytes.data(), bytes.size());
    const HGIFREADER reader = _QXGifOpenReader(nullptr, block, progressParam, 0, 0, 1);
    if (reader != 0) {
        GifFrameInfo info = {};
        info.structSize = sizeof info;
        const int32_t found = _QXGifReaderFrameInfo(reader, 0, &info);
        for (uint32_t i = 0; found == 1 && i < info.imageCount; ++i) {
            const HGLOBAL dib =
                _QXGifReaderCompose(reader, static_cast<int32_t>(i), progressParam, 0, 0, 1);
            screens.push_back(dib != 0 ? BytesOfBlock(dib) : std::vector<uint8_t>{});
            GlobalFree(dib);
        }
        _QXGifCloseReader(reader);
    }
    GlobalFree(block);
    return screens;
}
