// The encoder's pixel loop: the LZW loop pixel by pixel that compresses
// any pixel source the row loop cannot walk. Its probe rule decides the
// output bytes: a slot holding key 0 (code 0 followed by pixel 0) ends a
// probe like an empty slot and is taken over by the new string. These images
// reach that rule, as the progress receiver sees in the hash table between
// rows, and the pixel loop must write the bytes of the row loop, which
// write_test holds to the plain algorithm.
#include <qx/gif_plugin.h>

#include <random>
#include <string>

#include "reference_encoder.h"
#include "test_support.h"
#include "write/gif_write.h"
#include "write_support.h"

namespace {

class WritePixelLoop : public LeakCheckedTest {};

// Watches the pixel loop's table at every progress report. Between clears
// each code given out fills an empty slot or takes over the slot of key 0,
// so more codes than occupied slots means a takeover has happened. The row
// loop keeps a table of another layout, in which no slot reads as empty
// here, so a run that went through it shows none. The receiver never cancels.
struct TableWatch {
    const GifEncodeWork* work = nullptr;
    bool tookOverKeyZero = false;
    uint32_t param = 0;

    TableWatch() { param = QXRegisterProgressReceiver(&TableWatch::Receive, this); }
    ~TableWatch() { QXUnregisterProgressReceiver(param); }
    TableWatch(const TableWatch&) = delete;
    TableWatch& operator=(const TableWatch&) = delete;

    static int32_t Receive(void* context, int32_t, int32_t, int32_t, int32_t) {
        auto* watch = static_cast<TableWatch*>(context);
        const GifEncodeWork* work = watch->work;
        int32_t occupied = 0;
        for (int slot = 0; slot < kHashSlots; ++slot) occupied += work->hashTable[slot] >= 0;
        if (work->freeCode - (work->clearCode + 2) > occupied) watch->tookOverKeyZero = true;
        return 1;
    }
};

// The sub-blocks the encoder writes for the top height rows of the DIB, in
// a workspace set up as the frame writer sets it up. Fewer rows than the DIB
// holds is a pixel source the row loop does not take.
Bytes EncodeTopRows(HGLOBAL dib, int height, int interlaced, TableWatch* watch) {
    ReferenceEncodeWork work{};
    work.output = DataFileCreateOpenEx("");
    EXPECT_EQ(GifAllocEncodeWork(dib, &work), 1);
    const BITMAPINFOHEADER* header = work.header;
    work.bits = reinterpret_cast<uint8_t*>(work.header) + 40 + 4 * DibNumColors(header);
    work.stride = static_cast<int32_t>(DibRowBytes(header->biWidth, header->biBitCount));
    work.width = static_cast<uint16_t>(header->biWidth);
    work.height = static_cast<uint16_t>(height);
    work.initBits = (header->biBitCount == 1 ? 2 : header->biBitCount) + 1;
    work.pixelsLeft = int64_t{work.width} * work.height;
    watch->work = &work;
    const bool topRows = height < header->biHeight;
    EXPECT_EQ(topRows ? ReferenceCompressImage(interlaced, height, &work, watch->param)
                      : GifCompressImage(interlaced, height, &work, watch->param),
              1);
    GifFreeEncodeWork(dib, &work);
    HGLOBAL block = 0;
    DataFileCloseEx(work.output, &block);
    Bytes bytes = BytesOfBlock(block);
    GlobalFree(block);
    return bytes;
}

// Noise over colors indices (0: all the depth allows) in which, when zeroOneIn
// is not 0, index 0 comes up only once in zeroOneIn pixels. In 1-bit noise the
// string of two zeros, key 0, comes at once after each clear and keeps the
// slot of its hash, where no probe reaches; made rare, it comes after another
// string has taken that slot and lands where probes do.
TestImage NoiseWithZeros(int bitCount, int width, int height, int colors, int zeroOneIn,
                         uint32_t seed) {
    TestImage image = NoiseImage(bitCount, width, height, seed, colors);
    if (zeroOneIn == 0) return image;
    std::mt19937 generator(seed);
    const uint32_t others = static_cast<uint32_t>(image.palette.size()) - 1;
    for (uint8_t& pixel : image.pixels) {
        const uint32_t value = static_cast<uint32_t>(generator());
        const uint32_t oneIn = static_cast<uint32_t>(zeroOneIn);
        pixel = static_cast<uint8_t>(value % oneIn == 0 ? 0 : 1 + value / oneIn % others);
    }
    return image;
}

TEST_F(WritePixelLoop, TakesOverKeyZeroAsTheRowLoopDoes) {
    struct Case {
        int bitCount;
        int width;
        int height;
        int colors;
        int zeroOneIn;
        int interlaced;
        uint32_t seed;
    } cases[] = {
        {1, 181, 300, 0, 6, 0, 4}, {1, 257, 300, 0, 6, 1, 1}, {4, 181, 127, 0, 0, 0, 7},
        {4, 97, 150, 6, 0, 1, 5},  {8, 181, 150, 0, 0, 1, 1}, {8, 97, 150, 0, 0, 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bitCount) + "-bit " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + " seed " + std::to_string(c.seed));
        const TestImage tall =
            NoiseWithZeros(c.bitCount, c.width, c.height + 2, c.colors, c.zeroOneIn, c.seed);
        TestImage top = tall;
        top.height = c.height;
        top.pixels.resize(static_cast<size_t>(top.width) * top.height);

        HGLOBAL tallDib = DibFromImage(tall);
        TableWatch pixelLoop;
        const Bytes fromPixels = EncodeTopRows(tallDib, c.height, c.interlaced, &pixelLoop);
        GlobalFree(tallDib);
        EXPECT_TRUE(pixelLoop.tookOverKeyZero) << "the image does not reach the rule";

        // All the rows of a DIB: the row loop's pixel source.
        HGLOBAL topDib = DibFromImage(top);
        TableWatch rowLoop;
        const Bytes fromRows = EncodeTopRows(topDib, c.height, c.interlaced, &rowLoop);
        GlobalFree(topDib);

        EXPECT_TRUE(fromPixels == fromRows)
            << fromPixels.size() << " bytes against " << fromRows.size();
    }
}

}  // namespace
