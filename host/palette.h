// The colours of an animation's frames: one table for all of them, so that a
// colour does not change from frame to frame and the table can be the GIF's
// global one. Frames that hold at most the allowed colours in total keep
// them exactly; others are quantised by libimagequant over a histogram of
// every frame, and a pixel whose source colour is the same as in the frame
// before keeps the index it had there, so that dithering does not make a
// still background shimmer. A table made here (not palette pictures' own) is
// then ordered so that the colours the later frames change to come first,
// which lets the writer code those frames in fewer bits. A table per frame
// remains for sources whose frames have nothing in common. Relies on
// images.h for pictures and DIBs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "images.h"

namespace qxgif {

struct PaletteSettings {
    QuantizeSettings quantize;
    bool perFrame = false;  // each frame its own table, as a single save makes it
    // Never quantise: frames whose colours do not fit one table get a table
    // each, exactly, and a frame of more than 256 colours fails.
    bool lossless = false;
    unsigned threads = 1;  // that may build the frames' DIBs together
};

// A frame ready for the writer: a packed DIB and its transparent index.
struct PalettedFrame {
    std::vector<uint8_t> dib;
    int transparentIndex = -1;  // -1 for none
};

// Fraction done, 0 to 1; returns false to stop (a cancel).
using PaletteProgress = std::function<bool(double)>;

// The DIBs of the pictures, in order. With one table, every DIB has the same
// colour table and bit count, with at most one transparent entry whose colour
// no other entry has. Palette pictures whose colours together exceed 256 keep
// a table each, exactly, rather than lose colours. *error says why on false.
[[nodiscard]] bool PaletteFrames(const std::vector<Picture>& pictures,
                                 const PaletteSettings& settings, const PaletteProgress& progress,
                                 std::vector<PalettedFrame>* frames, std::string* error);

// The picture as RGBA with alpha cut at half (a transparent pixel is all
// zeros), rows top-down: what a frame is compared and quantised by.
std::vector<uint8_t> CutRgba(const Picture& picture);

}  // namespace qxgif
