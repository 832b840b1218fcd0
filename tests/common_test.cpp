// The screen rules that the reader's compose and the writer's optimiser share
// (common/gif_canvas.h), on screens small enough to write out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/gif_canvas.h"

namespace {

// A screen whose pixels are stored bottom-up, as in the 32-bit DIB that
// compose returns, so a wrong row step shows as rows in the wrong order.
struct Screen {
    uint32_t width, height;
    std::vector<uint32_t> bottomUp;
    Screen(uint32_t w, uint32_t h) : width(w), height(h), bottomUp(size_t{w} * h, kGifClearPixel) {}
    GifCanvas Canvas() {
        return {bottomUp.data() + size_t{height - 1} * width, -static_cast<ptrdiff_t>(width), width,
                height};
    }
    // One letter per pixel, top row first: '.' transparent, else the colour's
    // table entry as a digit, '?' for another colour.
    std::string Picture(const GifCanvasColors& colors) const {
        std::string out;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t pixel = bottomUp[size_t{height - 1 - y} * width + x];
                char c = pixel == kGifClearPixel ? '.' : '?';
                for (int i = 9; i >= 0; --i) {
                    if (colors.pixel[i] == pixel && pixel != kGifClearPixel) c = char('0' + i);
                }
                out += c;
            }
            out += '/';
        }
        return out;
    }
};

// Ten distinct colours, as a DIB's RGBQUAD table holds them.
std::vector<uint8_t> TenColors() {
    std::vector<uint8_t> table;
    for (uint8_t i = 0; i < 10; ++i) table.insert(table.end(), {uint8_t(i * 20), 7, 9, 0});
    return table;
}

GifIndexImage EightBit(const std::vector<uint8_t>& topDown, uint32_t w, uint32_t h) {
    return {topDown.data(), static_cast<ptrdiff_t>(w), 8, w, h};
}

TEST(CommonCanvas, DrawsOverWhatShowsAndClipsToTheScreen) {
    const auto table = TenColors();
    GifCanvasColors colors;
    GifCanvasColorsOf(table.data(), 10, 0, &colors);  // index 0 is transparent
    Screen screen(4, 3);
    const std::vector<uint8_t> first = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
    GifCanvasDraw(screen.Canvas(), EightBit(first, 4, 3), 0, 0, colors);
    // 3x3 with transparent holes, at 2,1: its right column and bottom row
    // fall off the screen.
    const std::vector<uint8_t> second = {0, 5, 9, 6, 0, 9, 9, 9, 9};
    GifCanvasDraw(screen.Canvas(), EightBit(second, 3, 3), 2, 1, colors);
    EXPECT_EQ(screen.Picture(colors), "1111/2225/3363/");
    // Wholly outside: nothing changes.
    GifCanvasDraw(screen.Canvas(), EightBit(second, 3, 3), 4, 0, colors);
    EXPECT_EQ(screen.Picture(colors), "1111/2225/3363/");
}

TEST(CommonCanvas, EightBitRowsOfEveryWidthDrawEachPixelOnce) {
    // Rows are drawn four pixels at a time and the rest one by one: widths
    // 1 to 9, opaque and with holes, at an offset, against a pixel-by-pixel
    // model of the rule.
    const auto table = TenColors();
    for (int32_t transparent : {-1, 0}) {
        GifCanvasColors colors;
        GifCanvasColorsOf(table.data(), 10, transparent, &colors);
        for (uint32_t width = 1; width <= 9; ++width) {
            SCOPED_TRACE(testing::Message()
                         << "width " << width << ", transparent " << transparent);
            Screen screen(12, 3);
            const std::vector<uint8_t> under(12 * 3, 7);
            GifCanvasDraw(screen.Canvas(), EightBit(under, 12, 3), 0, 0, colors);
            std::vector<uint8_t> image;
            for (uint32_t i = 0; i < width * 2; ++i) image.push_back(uint8_t((i * 5 + 1) % 4));
            GifCanvasDraw(screen.Canvas(), EightBit(image, width, 2), 2, 1, colors);
            std::string expected = "777777777777/";
            for (uint32_t y = 0; y < 2; ++y) {
                for (uint32_t x = 0; x < 12; ++x) {
                    const bool inside = x >= 2 && x < 2 + width;
                    const uint8_t index = inside ? image[y * width + x - 2] : 7;
                    expected += index == transparent ? '7' : char('0' + index);
                }
                expected += '/';
            }
            EXPECT_EQ(screen.Picture(colors), expected);
        }
    }
}

TEST(CommonCanvas, PacksOfOneAndFourBitsAndIndexesPastTheTable) {
    const auto table = TenColors();
    GifCanvasColors colors;
    GifCanvasColorsOf(table.data(), 3, -1, &colors);  // entries 3 and up are black
    EXPECT_EQ(colors.pixel[7], GifOpaquePixel(0, 0, 0));
    Screen screen(9, 2);
    const uint8_t oneBit[] = {0xA5, 0x80, 0, 0};               // 1,0,1,0,0,1,0,1,1
    const uint8_t fourBit[] = {0x12, 0x01, 0x20, 0x10, 0x20};  // 1,2,0,1,2,0,1,0,2
    GifCanvasDraw(screen.Canvas(), {oneBit, 4, 1, 9, 1}, 0, 0, colors);
    GifCanvasDraw(screen.Canvas(), {fourBit, 5, 4, 9, 1}, 0, 1, colors);
    EXPECT_EQ(screen.Picture(colors), "101001011/120120102/");
}

TEST(CommonCanvas, DisposalsTwoAndThreeAndTheRest) {
    const auto table = TenColors();
    GifCanvasColors colors;
    GifCanvasColorsOf(table.data(), 10, -1, &colors);
    const std::vector<uint8_t> full(9, 1), dot = {4};
    const GifRect dotRect = GifClipToScreen(1, 1, 1, 1, 3, 3);
    struct Case {
        const char* what;
        int32_t disposal;
        const char* after;
    } cases[] = {
        {"unspecified keeps", 0, "111/141/111/"}, {"none keeps", 1, "111/141/111/"},
        {"background clears", 2, "111/1.1/111/"}, {"previous restores", 3, "111/111/111/"},
        {"undefined keeps", 6, "111/141/111/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen screen(3, 3);
        GifCanvasDraw(screen.Canvas(), EightBit(full, 3, 3), 0, 0, colors);
        uint32_t saved = 0;
        GifCanvasSave(screen.Canvas(), dotRect, &saved);
        GifCanvasDraw(screen.Canvas(), EightBit(dot, 1, 1), 1, 1, colors);
        GifCanvasDispose(screen.Canvas(), dotRect, c.disposal, &saved);
        EXPECT_EQ(screen.Picture(colors), c.after);
    }
}

}  // namespace
