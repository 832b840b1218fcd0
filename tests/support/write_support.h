// Helpers for the writer's and the animation's tests: the test-support
// library's DIBs of test images and giflib's decoding of a GIF held in
// memory (the reference that every written GIF is checked against), a check
// that a decoded frame shows an image, and a save with the options spelled
// out.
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
#include "giflib_codec.h"
#include "test_support.h"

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
