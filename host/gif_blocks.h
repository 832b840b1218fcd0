// A GIF's bytes as blocks, for edits that keep every frame's data as it is:
// the head (signature, screen, global table), the extensions that belong to
// the stream (looping, comments and other application data before the first
// image), each frame (the extensions since the image before, its graphic
// control, its descriptor, local table and image data) and what follows the
// last image. Nothing is decoded, so an edit that only reorders frames or
// changes their delays and the loop count costs a copy. Relies on nothing but
// the bytes; every length is checked against them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qxgif {

struct GifByteRange {
    size_t start = 0;
    size_t end = 0;  // one past
};

struct GifBlockFrame {
    std::vector<GifByteRange> extensions;  // since the image before, in order
    int control = -1;                      // which of them is the graphic control; -1: none
    GifByteRange image;                    // descriptor to the data's terminator
    uint16_t left = 0;
    uint16_t top = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t disposal = 0;
    bool transparent = false;
};

struct GifBlocks {
    GifByteRange head;                           // signature, screen, global table
    std::vector<GifByteRange> streamExtensions;  // before the first image, but its control
    GifByteRange loop;                           // the looping extension; empty: none
    std::vector<GifBlockFrame> frames;
    std::vector<GifByteRange> trailing;  // extensions after the last image
    uint16_t screenWidth = 0;
    uint16_t screenHeight = 0;
};

// Walks the GIF; false with *error (the offset of the fault) on bytes that
// are not a whole GIF.
[[nodiscard]] bool ReadGifBlocks(std::span<const uint8_t> gif, GifBlocks* blocks,
                                 std::string* error);

// What an edit changes; the frames' data is copied as it is.
struct GifBlockEdit {
    std::vector<uint32_t> frames;  // the frames to keep, in order
    std::vector<int64_t> delays;   // per kept frame, -1: as it was
    bool changeLoop = false;
    int32_t loopCount = 0;  // -1: no looping extension
};

// The edited GIF: the head, the looping extension as asked, the stream's
// extensions, the chosen frames (a graphic control made for a frame that
// had none and needs a delay), what followed the last image, the trailer.
std::vector<uint8_t> WriteGifBlocks(std::span<const uint8_t> gif, const GifBlocks& blocks,
                                    const GifBlockEdit& edit);

}  // namespace qxgif
