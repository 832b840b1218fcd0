// A GIF written anew from its frames as a viewer shows them: read by the
// plug-in's reader, changed frame by frame (crop, resize, delays), given one
// colour table (palette.h) and written by the plug-in's writer, optimised,
// with its lossy LZW if asked. Shared by edit and optimize.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "gif_frames.h"
#include "palette.h"

namespace qxgif {

struct GifRewrite {
    std::string input;             // for messages
    std::string output;            // for messages
    std::vector<uint32_t> frames;  // in order; empty: every frame
    // Changes kept frame n before the colours are chosen; false with *error to fail.
    std::function<bool(size_t, SourceFrame*, std::string*)> change;
    PaletteSettings palette;
    uint32_t lossiness = 0;     // the writer's lossy LZW, 1 to 200; 0: lossless
    bool changeLoop = false;    // else the input's loop count stays
    bool mergeRepeats = false;  // see AnimationLayout
    int32_t loopCount = 0;
};

// Reads the GIF's bytes, rewrites them into *gif, showing progress on bar.
[[nodiscard]] bool RewriteGif(const GifPlugin& plugin, const GifRewrite& rewrite,
                              std::span<const uint8_t> bytes, const GlobalOptions& global,
                              ProgressBar* bar, std::vector<uint8_t>* gif, std::string* error);

}  // namespace qxgif
