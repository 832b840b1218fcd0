// Crop and resize of RGBA frames (see frame_geometry.h).
#include "frame_geometry.h"

#include <stb_image_resize.h>

#include <cmath>
#include <cstring>

#include "bmp.h"
#include "commands.h"

namespace qxgif {
namespace {

// A side of at most 65535 pixels; "" gives 0.
bool ParseSide(const std::string& text, uint32_t* value) {
    *value = 0;
    // Five digits at most keep the sum below 100000, so it cannot wrap before the range test;
    // leading zeros count too, so "000100" is refused.
    if (text.size() > 5) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        *value = *value * 10 + static_cast<uint32_t>(c - '0');
    }
    return *value <= kMaxGifSide;
}

}  // namespace

// Cuts the text at the 'x' and the two '+' signs and leaves the digit checks to ParseSide. The
// offset may be left out, but only as a whole: "200x100+10" throws. Whether the box fits the
// picture is checked later, in CropPicture.
CropBox ParseCrop(const std::string& text) {
    const UsageError refused{"--crop takes WxH+X+Y (for instance 200x100+10+20), not '" + text +
                             "'"};
    const size_t x = text.find('x');
    if (x == std::string::npos) throw refused;
    const size_t plus = text.find('+', x);
    const size_t second = plus == std::string::npos ? std::string::npos : text.find('+', plus + 1);
    if (plus != std::string::npos && second == std::string::npos) throw refused;
    CropBox box;
    const std::string height =
        text.substr(x + 1, plus == std::string::npos ? std::string::npos : plus - x - 1);
    if (!ParseSide(text.substr(0, x), &box.width) || !ParseSide(height, &box.height) ||
        box.width == 0 || box.height == 0) {
        throw refused;
    }
    // ParseSide takes an empty text as 0, so the two position tests are what refuse "200x100++20"
    // and "200x100+10+". A third '+' lands in the last number and fails there as a non-digit.
    if (plus != std::string::npos &&
        (!ParseSide(text.substr(plus + 1, second - plus - 1), &box.left) ||
         !ParseSide(text.substr(second + 1), &box.top) || second == plus + 1 ||
         second + 1 == text.size())) {
        throw refused;
    }
    return box;
}

// A side left out comes back as 0, which ResizePicture works out from the other: "320x" gives 320
// and 0. A bare "x" throws, as nothing would set the scale.
void ParseResize(const std::string& text, uint32_t* width, uint32_t* height) {
    const size_t x = text.find('x');
    if (x == std::string::npos || !ParseSide(text.substr(0, x), width) ||
        !ParseSide(text.substr(x + 1), height) || (*width == 0 && *height == 0)) {
        throw UsageError{"--resize takes WxH, Wx or xH (for instance 320x240 or 320x), not '" +
                         text + "'"};
    }
}

bool CropPicture(const CropBox& box, Picture* picture, std::string* error) {
    // Summed in 64 bits, so that a large offset cannot wrap round and pass; the row copies below
    // rely on this test.
    if (uint64_t{box.left} + box.width > picture->width ||
        uint64_t{box.top} + box.height > picture->height) {
        *error = "--crop " + std::to_string(box.width) + "x" + std::to_string(box.height) + "+" +
                 std::to_string(box.left) + "+" + std::to_string(box.top) +
                 " leaves the screen of " + std::to_string(picture->width) + "x" +
                 std::to_string(picture->height);
        return false;
    }
    std::vector<uint8_t> cropped(uint64_t{box.width} * box.height * 4);
    for (uint32_t y = 0; y < box.height; ++y) {
        // With a screen 400 wide and the box 200x100+10+20, row 0 is read from byte (20 * 400 +
        // 10) * 4 = 32040. The picture's width must stay the old one until all rows are copied.
        std::memcpy(&cropped[uint64_t{y} * box.width * 4],
                    &picture->rgba[((uint64_t{box.top} + y) * picture->width + box.left) * 4],
                    uint64_t{box.width} * 4);
    }
    picture->width = box.width;
    picture->height = box.height;
    picture->rgba = std::move(cropped);
    return true;
}

bool ResizePicture(uint32_t width, uint32_t height, Picture* picture, std::string* error) {
    // Scales one side by the ratio of the other: 640x480 at width 320 gives 480 * 320 / 640 = 240.
    // The lower bound keeps a thin picture from vanishing: 1000x1 at width 100 rounds to 0 and
    // becomes 1.
    const auto keep = [](uint32_t side, uint32_t from, uint32_t to) {
        const double scaled = std::round(static_cast<double>(side) * to / from);
        return static_cast<uint32_t>(std::clamp(scaled, 1.0, double{kMaxGifSide}));
    };
    if (width == 0) width = keep(picture->width, picture->height, height);
    if (height == 0) height = keep(picture->height, picture->width, width);
    std::vector<uint8_t> resized(uint64_t{width} * height * 4);
    // Strides of 0 mean tightly packed rows. Channel 3 is named as alpha, so it is resampled
    // linearly and weights the colours, which keeps hidden colours of transparent pixels from
    // bleeding into the edges.
    if (stbir_resize_uint8_srgb_edgemode(picture->rgba.data(), static_cast<int>(picture->width),
                                         static_cast<int>(picture->height), 0, resized.data(),
                                         static_cast<int>(width), static_cast<int>(height), 0, 4, 3,
                                         0, STBIR_EDGE_CLAMP) == 0) {
        *error = "the resampler failed";
        return false;
    }
    picture->width = width;
    picture->height = height;
    picture->rgba = std::move(resized);
    return true;
}

}  // namespace qxgif
