// Large blocks are mappings of their own, populated when they are made: they
// must behave as every other block does, zeros where nothing was written
// included, through growth and shrinking, and a DIB in one keeps zero rows
// where a short image stream never reached, also when it reuses the memory
// of a freed block.
#include <qx/gif_plugin.h>

#include <algorithm>
#include <cstring>

#include "gif_bytes.h"
#include "test_support.h"

namespace {

class PlatformLargeBlocks : public LeakCheckedTest {};

constexpr size_t kMiB = size_t{1} << 20;

bool AllZero(const uint8_t* data, size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
        if (data[k] != 0) return false;
    }
    return true;
}

TEST_F(PlatformLargeBlocks, KeepTheirBytesAndZerosThroughResizes) {
    for (uint32_t flags : {uint32_t{GMEM_MOVEABLE}, uint32_t{GMEM_MOVEABLE | GMEM_ZEROINIT}}) {
        SCOPED_TRACE(flags);
        const size_t first = 5 * kMiB + 123;
        HGLOBAL block = GlobalAlloc(flags, first);
        ASSERT_NE(block, 0u);
        EXPECT_EQ(GlobalSize(block), first);
        auto* data = static_cast<uint8_t*>(GlobalLock(block));
        ASSERT_NE(data, nullptr);
        if ((flags & GMEM_ZEROINIT) != 0) {
            EXPECT_TRUE(AllZero(data, 0, first));
        }
        for (size_t k = 0; k < first; ++k) data[k] = static_cast<uint8_t>(k * 13 + 1);
        EXPECT_EQ(GlobalReAlloc(block, 9 * kMiB, GMEM_MOVEABLE), 0u) << "a locked block stays";
        GlobalUnlock(block);

        // Each step: the new size, and how many of the first bytes still
        // hold the pattern; everything after them up to the size is zero.
        struct Step {
            size_t size;
            size_t pattern;
        } steps[] = {
            {9 * kMiB, first}, {4 * kMiB + 7, 4 * kMiB + 7}, {6 * kMiB, 4 * kMiB + 7}, {100, 100},
            {3 * kMiB, 100},   {12 * kMiB + 1, 100},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.size);
            ASSERT_EQ(GlobalReAlloc(block, step.size, GMEM_MOVEABLE), block);
            EXPECT_EQ(GlobalSize(block), step.size);
            data = static_cast<uint8_t*>(GlobalLock(block));
            ASSERT_NE(data, nullptr);
            bool kept = true;
            for (size_t k = 0; k < step.pattern && kept; ++k) {
                kept = data[k] == static_cast<uint8_t>(k * 13 + 1);
            }
            EXPECT_TRUE(kept);
            EXPECT_TRUE(AllZero(data, step.pattern, step.size));
            GlobalUnlock(block);
        }
        EXPECT_EQ(GlobalFree(block), 0u);
    }
}

// Leaves a freed large block full of non-zero bytes behind, where the next
// large block may be made from it.
void LeaveJunkBlock(size_t bytes) {
    HGLOBAL junk = GlobalAlloc(GMEM_MOVEABLE, bytes);
    ASSERT_NE(junk, 0u);
    auto* data = static_cast<uint8_t*>(GlobalLock(junk));
    ASSERT_NE(data, nullptr);
    std::memset(data, 0xA5, bytes);
    GlobalUnlock(junk);
    GlobalFree(junk);
}

// A large block made where an earlier one was freed is zero throughout when
// asked to be, whether it is the same size, a little smaller or larger.
TEST_F(PlatformLargeBlocks, ZeroedWhereAFreedOneLeftItsBytes) {
    for (size_t bytes : {6 * kMiB, 6 * kMiB - 4096 * 3 - 5, 6 * kMiB + 1, 3 * kMiB, 40 * kMiB}) {
        SCOPED_TRACE(bytes);
        LeaveJunkBlock(6 * kMiB);
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
        ASSERT_NE(block, 0u);
        const auto* data = static_cast<const uint8_t*>(GlobalLock(block));
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(AllZero(data, 0, bytes));
        GlobalUnlock(block);
        GlobalFree(block);
    }
}

// An image of 3000 x 2000 at 8 bits (a DIB of about 6 MB) whose stream
// ends after a few rows: the rows it filled hold its pixels, every other row
// is zero, and the same GIF loads alike from a block large enough to be a
// mapping of its own, and into a DIB made where a freed block of its size
// left other bytes.
TEST_F(PlatformLargeBlocks, RowsAShortStreamNeverReachesAreZero) {
    const uint16_t width = 3000;
    const uint16_t height = 2000;
    const int rows = 3;
    Bytes pixels(size_t{width} * rows);
    for (size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<uint8_t>(1 + k % 200);
    const Bytes image =
        Concat({GifSignature(), ScreenDescriptor(width, height, 0xF7), ColorTable(256),
                ImageDescriptor(0, 0, width, height, 0x00), ImageData(pixels, 8)});
    // Comments after the image make the block larger than the mapping size.
    Bytes large = image;
    for (int k = 0; k < 20000; ++k) Append(large, CommentExtension(std::string(250, 'x')));
    large.push_back(0x3B);
    ASSERT_GT(large.size(), 4 * kMiB);
    ProgressLog log;
    for (const Bytes* gif : std::vector<const Bytes*>{&image, &large}) {
        SCOPED_TRACE(gif->size());
        HGLOBAL source = BlockFromBytes(*gif);
        const size_t stride = (width + 3u) / 4 * 4;
        LeaveJunkBlock(40 + 256 * 4 + stride * height);
        HGLOBAL dib = _QXGifFileLoad(nullptr, source, 0, log.param, 0, 0, 0);
        ASSERT_NE(dib, 0u);
        const auto* base = static_cast<const uint8_t*>(GlobalLock(dib));
        const uint8_t* bits = base + 40 + 256 * 4;
        bool filled = true;
        bool zero = true;
        for (size_t row = 0; row < height; ++row) {
            const uint8_t* line = bits + (height - 1 - row) * stride;
            if (row < rows) {
                filled = filled && std::equal(line, line + width, pixels.begin() + row * width);
            } else {
                zero = zero && AllZero(line, 0, stride);
            }
        }
        EXPECT_TRUE(filled);
        EXPECT_TRUE(zero);
        GlobalUnlock(dib);
        GlobalFree(dib);
        GlobalFree(source);
    }
}

}  // namespace
