// Cropping and resizing frames for qxgif edit. Resizing goes through
// stb_image_resize (Debian's libstb), a well-kept resampler: weighted by
// alpha, in sRGB, with the edges clamped, so that transparent pixels lend
// no colour to their neighbours. Frames are RGBA pictures (images.h).
#pragma once

#include <cstdint>
#include <string>

#include "images.h"

namespace qxgif {

struct CropBox {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// WxH+X+Y (the +X+Y may be left out: from the top left corner); UsageError
// naming --crop otherwise.
CropBox ParseCrop(const std::string& text);

// WxH, Wx or xH (the missing side keeps the aspect); 0 for a side left to
// the aspect. UsageError naming --resize otherwise.
void ParseResize(const std::string& text, uint32_t* width, uint32_t* height);

// The box of an RGBA picture; false with *error when the box leaves it.
[[nodiscard]] bool CropPicture(const CropBox& box, Picture* picture, std::string* error);

// The RGBA picture resampled to width x height (0 for one side: the aspect
// kept), at least 1 x 1.
[[nodiscard]] bool ResizePicture(uint32_t width, uint32_t height, Picture* picture,
                                 std::string* error);

}  // namespace qxgif
