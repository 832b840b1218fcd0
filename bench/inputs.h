// The benchmark's inputs, made at start-up from fixed seeds so that every run
// measures the same pixels: a photo-like 8-bit scene (also interlaced), a
// 16-colour dithered 4-bit picture, 8-bit noise, 1-bit line art and an 8-bit
// animation. Each image exists as palette indices, as a packed DIB in a
// movable block (what our Save takes), and as a GIF encoded by giflib (what
// both decoders read, so they read the same bytes). Relies on the platform's
// movable blocks and on the test-support library's DIBs and giflib codec.
#pragma once

#include <qx/platform.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// One image as palette indices, one byte per pixel, top row first.
struct IndexImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

struct BenchInput {
    std::string name;
    int bitCount = 8;  // of the DIBs: 1, 4 or 8
    bool interlaced = false;
    std::vector<RGBQUAD> palette;    // 2^bitCount entries
    std::vector<IndexImage> frames;  // one, or the frames of an animation
    size_t gifFrames = 1;            // frames in gif; the animation keeps one back
    std::vector<HGLOBAL> dibs;       // one packed DIB per frame, unlocked
    std::vector<uint8_t> gif;        // giflib's encoding of every frame
    HGLOBAL gifBlock = 0;            // the same bytes in a movable block

    uint64_t PixelsPerFrame() const { return uint64_t(frames[0].width) * frames[0].height; }
    uint64_t Pixels() const { return PixelsPerFrame() * gifFrames; }
};

// Every input; sizes divided by 8 when quick is set (for smoke runs). The
// animation gets one frame more than it holds, the frame that an append adds.
std::vector<BenchInput> MakeInputs(bool quick);
void FreeInputs(std::vector<BenchInput>& inputs);

// The frames of an image or an animation encoded with giflib, the way a
// straightforward giflib user writes them: a global table for one image; for
// an animation the looping extension and, per frame, a graphic control
// extension and a local table. frameCount limits the frames written.
std::vector<uint8_t> EncodeInput(const BenchInput& input, size_t frameCount);

// A copy of bytes in a new unlocked movable block; throws when none can be had.
HGLOBAL BlockOfBytes(const std::vector<uint8_t>& bytes);

}  // namespace bench
