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

#include "test_image.h"
#include "test_support.h"

inline RGBQUAD Rgb(uint8_t red, uint8_t green, uint8_t blue) {
    RGBQUAD quad{};
    quad.rgbRed = red;
    quad.rgbGreen = green;
    quad.rgbBlue = blue;
    return quad;
}

inline uint32_t DibStride(int bitCount, int width) {
    return (static_cast<uint32_t>(bitCount) * static_cast<uint32_t>(width) + 31) / 32 * 4;
}

// A palette of count distinct colours.
inline std::vector<RGBQUAD> TestPalette(int count) {
    std::vector<RGBQUAD> palette;
    for (int i = 0; i < count; ++i) {
        palette.push_back(Rgb(static_cast<uint8_t>(i * 7 + 1), static_cast<uint8_t>(255 - i),
                              static_cast<uint8_t>(i * 13 + 5)));
    }
    return palette;
}

// Pixels drawn from a seeded generator over colors indices (0 = all the
// indices the bit depth allows).
inline TestImage NoiseImage(int bitCount, int width, int height, uint32_t seed, int colors = 0) {
    TestImage image;
    image.bitCount = bitCount;
    image.width = width;
    image.height = height;
    int count = colors != 0 ? colors : 1 << bitCount;
    image.palette = TestPalette(count);
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> index(0, count - 1);
    image.pixels.resize(static_cast<size_t>(width) * height);
    for (auto& pixel : image.pixels) pixel = static_cast<uint8_t>(index(generator));
    return image;
}

// A packed DIB of the image: 40-byte header, the palette (biClrUsed 0 when it
// is full for the depth), bottom-up rows padded to 4 bytes. The padding bytes
// hold 0xA5, so a reader that takes them for pixels is caught.
inline HGLOBAL DibFromImage(const TestImage& image) {
    const uint32_t stride = DibStride(image.bitCount, image.width);
    const size_t colors = image.palette.size();
    const size_t bytes = 40 + 4 * colors + size_t{stride} * static_cast<size_t>(image.height);
    HGLOBAL dib = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    auto* base = static_cast<uint8_t*>(GlobalLock(dib));
    BITMAPINFOHEADER header{};
    header.biSize = 40;
    header.biWidth = image.width;
    header.biHeight = image.height;
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(image.bitCount);
    header.biClrUsed = colors == (size_t{1} << image.bitCount) ? 0 : static_cast<uint32_t>(colors);
    std::memcpy(base, &header, sizeof header);
    if (colors > 0) std::memcpy(base + 40, image.palette.data(), 4 * colors);
    uint8_t* bits = base + 40 + 4 * colors;
    for (int y = 0; y < image.height; ++y) {
        uint8_t* line = bits + size_t{stride} * static_cast<size_t>(image.height - 1 - y);
        std::memset(line, 0xA5, stride);
        for (int x = 0; x < image.width; ++x) {
            const uint8_t value = image.At(x, y);
            switch (image.bitCount) {
                case 1:
                    if (x % 8 == 0) line[x / 8] = 0;
                    line[x / 8] = static_cast<uint8_t>(line[x / 8] | value << (7 - x % 8));
                    break;
                case 4:
                    if (x % 2 == 0) line[x / 2] = 0;
                    line[x / 2] =
                        static_cast<uint8_t>(line[x / 2] | (x % 2 == 0 ? value << 4 : value));
                    break;
                default:
                    line[x] = value;
            }
        }
    }
    GlobalUnlock(dib);
    return dib;
}

// The image a DIB holds, its colour table whole.
inline TestImage ImageOfDib(HGLOBAL dib) {
    TestImage image;
    const auto* base = static_cast<const uint8_t*>(GlobalLock(dib));
    if (base == nullptr) return image;
    BITMAPINFOHEADER header;
    std::memcpy(&header, base, sizeof header);
    image.bitCount = header.biBitCount;
    image.width = header.biWidth;
    image.height = header.biHeight;
    const uint32_t colors = header.biClrUsed != 0 ? header.biClrUsed : 1u << header.biBitCount;
    image.palette.resize(colors);
    std::memcpy(image.palette.data(), base + 40, 4 * size_t{colors});
    const uint8_t* bits = base + 40 + 4 * size_t{colors};
    const uint32_t stride = DibStride(image.bitCount, image.width);
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* line = bits + size_t{stride} * static_cast<size_t>(image.height - 1 - y);
        for (int x = 0; x < image.width; ++x) {
            switch (image.bitCount) {
                case 1:
                    image.pixels.push_back(static_cast<uint8_t>(line[x / 8] >> (7 - x % 8) & 1));
                    break;
                case 4:
                    image.pixels.push_back(
                        static_cast<uint8_t>(x % 2 == 0 ? line[x / 2] >> 4 : line[x / 2] & 15));
                    break;
                default:
                    image.pixels.push_back(line[x]);
            }
        }
    }
    GlobalUnlock(dib);
    return image;
}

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
    struct Reader {
        const Bytes* bytes;
        size_t position;
    } reader{&bytes, 0};
    auto read = [](GifFileType* gif, GifByteType* buffer, int count) -> int {
        auto* from = static_cast<Reader*>(gif->UserData);
        size_t left = from->bytes->size() - from->position;
        size_t take = static_cast<size_t>(count) < left ? static_cast<size_t>(count) : left;
        if (take > 0) std::memcpy(buffer, from->bytes->data() + from->position, take);
        from->position += take;
        return static_cast<int>(take);
    };
    GiflibGif result;
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, read, &error);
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
