// The one image record of the tests: colour indices, top row first, with what
// a DIB of it needs (depth and palette) and what a GIF built of it needs (a
// local table, interlacing). The GIF builders and the DIB builders both take
// it, so a test that uses both sees one record.
#pragma once

#include <qx/platform.h>

#include <cstdint>
#include <vector>

struct TestImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width x height indices

    // As an image of a GIF that MakeGif builds:
    int localEntries = 0;  // 0: no local table; else 2 to 256
    bool interlaced = false;
    int localSeed = 1;

    // As a DIB:
    int bitCount = 8;
    std::vector<RGBQUAD> palette = {};

    uint8_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};
