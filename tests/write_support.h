// Helpers for the writer's and the animation's tests: images of colour
// indices turned into packed DIBs and read back out of them, random images,
// and giflib's decoding of a GIF held in memory, frame by frame, as the
// reference that every written GIF is checked against.
#pragma once

#include <gif_lib.h>
#include <qx/gif_plugin.h>
#include <qx/platform.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dib.h"
#include "giflib_memory.h"
#include "test_support.h"

// ---- giflib as the reference decoder ----

struct GiflibFrame {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool interlaced = false;
    bool localTable = false;
    std::vector<RGBQUAD> colors;  // the table in use
    std::vector<uint8_t> pixels;  // in image order (giflib undoes the interlace)
    int delay = -1;               // -1 without a graphic control extension
    int transparentIndex = -1;
    int disposal = -1;
};

struct GiflibGif {
    bool ok = false;
    int screenWidth = 0;
    int screenHeight = 0;
    bool globalTable = false;
    bool looping = false;  // a NETSCAPE2.0 application extension before the first image
    std::vector<GiflibFrame> frames;
    std::vector<std::string> comments;  // after the last image
};

inline GiflibGif DecodeWithGiflib(const Bytes& bytes) {
    GiflibReader reader{bytes.data(), bytes.size(), 0};
    GiflibGif result;
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, GiflibReadFromMemory, &error);
    if (gif == nullptr) return result;
    if (DGifSlurp(gif) != GIF_OK) {
        DGifCloseFile(gif, &error);
        return result;
    }
    result.ok = true;
    result.screenWidth = gif->SWidth;
    result.screenHeight = gif->SHeight;
    result.globalTable = gif->SColorMap != nullptr;
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& saved = gif->SavedImages[i];
        GiflibFrame frame;
        frame.left = saved.ImageDesc.Left;
        frame.top = saved.ImageDesc.Top;
        frame.width = saved.ImageDesc.Width;
        frame.height = saved.ImageDesc.Height;
        frame.interlaced = saved.ImageDesc.Interlace;
        frame.localTable = saved.ImageDesc.ColorMap != nullptr;
        const ColorMapObject* map =
            saved.ImageDesc.ColorMap != nullptr ? saved.ImageDesc.ColorMap : gif->SColorMap;
        if (map != nullptr) {
            for (int c = 0; c < map->ColorCount; ++c) {
                frame.colors.push_back(
                    Rgb(map->Colors[c].Red, map->Colors[c].Green, map->Colors[c].Blue));
            }
        }
        frame.pixels.assign(saved.RasterBits,
                            saved.RasterBits + static_cast<size_t>(frame.width) * frame.height);
        GraphicsControlBlock control;
        if (DGifSavedExtensionToGCB(gif, i, &control) == GIF_OK) {
            frame.delay = control.DelayTime;
            frame.transparentIndex = control.TransparentColor;
            frame.disposal = control.DisposalMode;
        }
        for (int e = 0; e < saved.ExtensionBlockCount; ++e) {
            const ExtensionBlock& block = saved.ExtensionBlocks[e];
            if (i == 0 && block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
                std::memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0) {
                result.looping = true;
            }
        }
        result.frames.push_back(std::move(frame));
    }
    // Blocks after the last image are kept apart by giflib.
    std::string comment;
    bool inComment = false;
    for (int e = 0; e < gif->ExtensionBlockCount; ++e) {
        const ExtensionBlock& block = gif->ExtensionBlocks[e];
        if (block.Function == COMMENT_EXT_FUNC_CODE) {
            if (inComment) result.comments.push_back(comment);
            comment.assign(reinterpret_cast<const char*>(block.Bytes),
                           static_cast<size_t>(block.ByteCount));
            inComment = true;
        } else if (block.Function == CONTINUE_EXT_FUNC_CODE && inComment) {
            comment.append(reinterpret_cast<const char*>(block.Bytes),
                           static_cast<size_t>(block.ByteCount));
        }
    }
    if (inComment) result.comments.push_back(comment);
    DGifCloseFile(gif, &error);
    return result;
}

inline bool SameColor(const RGBQUAD& a, const RGBQUAD& b) {
    return a.rgbRed == b.rgbRed && a.rgbGreen == b.rgbGreen && a.rgbBlue == b.rgbBlue;
}

// A decoded frame shows the image: same size, same indices, and its colour
// table starts with the image's palette (entries beyond it are black).
inline void ExpectFrameShows(const GiflibFrame& frame, const TestImage& image) {
    ASSERT_EQ(frame.width, image.width);
    ASSERT_EQ(frame.height, image.height);
    EXPECT_EQ(frame.pixels, image.pixels);
    ASSERT_GE(frame.colors.size(), image.palette.size());
    for (size_t c = 0; c < frame.colors.size(); ++c) {
        const RGBQUAD expected = c < image.palette.size() ? image.palette[c] : Rgb(0, 0, 0);
        EXPECT_TRUE(SameColor(frame.colors[c], expected)) << "colour " << c;
    }
}

// The encoding options of a save; every call tells the progress display to
// draw nothing (dialog flags 1), so tests stay quiet on a terminal.
struct SaveArgs {
    int interlaced = 0;
    int transparent = 0;
    uint32_t red = 0, green = 0, blue = 0;
    uint32_t delay = 0;
    const char* comment = nullptr;
    uint32_t progressParam = 0;
};

inline int32_t CallSave(const char* fileName, HGLOBAL dib, HGLOBAL* block, int32_t append,
                        const SaveArgs& a, uint32_t caption) {
    return _QXGifFileSave(fileName, dib, block, a.interlaced, a.transparent, a.red, a.green, a.blue,
                          append, a.delay, a.comment, a.progressParam, caption, 0, 1);
}
