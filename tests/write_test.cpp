// Tests of write/: the encoder workspace and the pixel source, the LZW
// encoder's code stream, the frame writer's blocks in every write mode, the
// single-image save entry point, failure sweeps over every write, allocation
// and lock of a small save, and interop: giflib and our own loader read back
// every image the writer produces.
#include <qx/gif_plugin.h>

#include <algorithm>
#include <array>
#include <string>

#include "read/gif_read.h"
#include "reference_encoder.h"
#include "test_support.h"
#include "write/gif_write.h"
#include "write_support.h"

namespace {

// The six suites add nothing to their common base, so the names only group the tests. The tests
// free the DIBs and blocks they make and close the outputs they open themselves, and a new test
// needs to do the same.
class WriteWork : public LeakCheckedTest {};
class WritePixels : public LeakCheckedTest {};
class WriteLzw : public LeakCheckedTest {};
class WriteFrame : public LeakCheckedTest {};
class WriteSave : public LeakCheckedTest {};
class WriteInterop : public LeakCheckedTest {};

// The 1 x 1 1-bit image of the fixtures: black and white, its pixel black.
TestImage OnePixel() {
    TestImage image;
    image.bitCount = 1;
    image.width = 1;
    image.height = 1;
    image.palette = {Rgb(0, 0, 0), Rgb(255, 255, 255)};
    image.pixels = {0};
    return image;
}

// Gives an image with every pixel at index 0, so a test only overwrites what it is about. The cast
// comes before the product so that the multiplication is done in size_t and not in int.
TestImage BlankImage(int bitCount, int width, int height, int colors) {
    TestImage image;
    image.bitCount = bitCount;
    image.width = width;
    image.height = height;
    image.palette = TestPalette(colors);
    image.pixels.assign(static_cast<size_t>(width) * height, 0);
    return image;
}

// Returns the start of the locked block, where the header lies. The lock stays with the caller,
// who must call GlobalUnlock, because the tests later expect the DIB's lock count to be 0.
BITMAPINFOHEADER* LockHeader(HGLOBAL dib) {
    return static_cast<BITMAPINFOHEADER*>(GlobalLock(dib));
}

// The workspace as the frame writer sets it up before the encoder runs, with
// the pixel source at the first pixel.
void SetUpLikeTheFrameWriter(ReferenceEncodeWork* work) {
    const BITMAPINFOHEADER* header = work->header;
    // The pixel array follows the 40-byte header and the colour table at 4 bytes an entry. An
    // 8-bit DIB with 256 colours has its first pixel byte at 40 + 1024 = 1064. The header is read
    // through work, so GifAllocEncodeWork must have succeeded before this function is called.
    work->bits = reinterpret_cast<uint8_t*>(work->header) + 40 + 4 * DibNumColors(header);
    work->stride = static_cast<int32_t>(DibRowBytes(header->biWidth, header->biBitCount));
    // The narrowing to 16 bits loses nothing here, because GifAllocEncodeWork has already refused
    // a DIB wider or taller than 65535.
    work->width = static_cast<uint16_t>(header->biWidth);
    work->height = static_cast<uint16_t>(header->biHeight);
    // The first code width is one more than the minimum code size, and GIF does not allow a
    // minimum below 2. That makes 3 bits for a 1-bit image, 5 for 4-bit and 9 for 8-bit.
    work->initBits = (header->biBitCount == 1 ? 2 : header->biBitCount) + 1;
    // The product is taken in 64 bits, since 65535 x 65535 = 4294836225 does not fit a signed
    // 32-bit integer.
    work->pixelsLeft = int64_t{work->width} * work->height;
}

// The pixel source's output for a whole image.
std::vector<int> FetchAll(HGLOBAL dib, int interlaced) {
    ReferenceEncodeWork work{};
    std::vector<int> pixels;
    // A refused DIB gives an empty list, which then fails the caller's comparison with the
    // expected pixels.
    if (!GifAllocEncodeWork(dib, &work)) return pixels;
    // The order matters: the allocation fills in the header pointer that the set-up reads, and the
    // loop below ends by the pixelsLeft that the set-up stores.
    SetUpLikeTheFrameWriter(&work);
    while (work.pixelsLeft > 0) pixels.push_back(ReferenceNextPixel(interlaced, &work));
    GifFreeEncodeWork(dib, &work);
    return pixels;
}

// Holds the result of the encoder alone. The bytes start at the first sub-block's length and stop
// after the last sub-block, with no minimum code size before them and no zero terminator behind
// them; those belong to the frame writer.
struct EncoderRun {
    int result = 0;
    Bytes subBlocks;  // what the encoder wrote
};

// Runs the encoder alone over the DIB into a new memory block.
EncoderRun RunEncoder(HGLOBAL dib, int interlaced, int32_t progressTotal = 0,
                      uint32_t progressParam = 0) {
    EncoderRun run;
    ReferenceEncodeWork work{};
    // The empty name selects an output in memory, which DataFileCloseEx hands over as a block
    // below.
    work.output = DataFileCreateOpenEx("");
    EXPECT_EQ(GifAllocEncodeWork(dib, &work), 1);
    SetUpLikeTheFrameWriter(&work);
    run.result = GifCompressImage(interlaced, progressTotal, &work, progressParam);
    // The tables go first and the output is closed afterwards, so freeing the workspace must leave
    // work.output open and its handle readable.
    GifFreeEncodeWork(dib, &work);
    HGLOBAL block = 0;
    DataFileCloseEx(work.output, &block);
    run.subBlocks = BytesOfBlock(block);
    // The block belongs to the caller once the output is closed. Its bytes have been copied into
    // run by then.
    GlobalFree(block);
    return run;
}

int WriteFrameTo(HGLOBAL dib, HGLOBAL* block, GifWriteMode writeMode,
                 const GifSaveSettings& save = {}, int32_t progressTotal = 0) {
    // With the empty name the GIF lives in the caller's block. A new GIF starts from a handle of 0
    // and stores the new block there; the appending modes need the handle of an existing GIF and
    // leave the enlarged one in the same variable.
    return GifWriteFrame("", dib, block, save, writeMode, progressTotal);
}

// The GIF that one frame-writer call makes of the image in memory, checked
// against giflib on the way: whatever the writer produces must decode to the
// image.
Bytes FrameBytes(const TestImage& image, GifWriteMode writeMode, const GifSaveSettings& save = {},
                 int32_t progressTotal = 0) {
    HGLOBAL dib = DibFromImage(image);
    // The handle starts at 0, so this helper suits the single-image and first-frame modes. An
    // appending mode would find no GIF to extend and return 0.
    HGLOBAL block = 0;
    EXPECT_EQ(WriteFrameTo(dib, &block, writeMode, save, progressTotal), 1);
    GlobalFree(dib);
    Bytes bytes = BytesOfBlock(block);
    GlobalFree(block);
    // An image with a zero side has no pixels to compare, so its bytes are returned without a pass
    // through giflib.
    if (image.width > 0 && image.height > 0) {
        GiflibGif gif = DecodeWithGiflib(bytes);
        EXPECT_TRUE(gif.ok);
        if (gif.ok && gif.frames.size() == 1) ExpectFrameShows(gif.frames[0], image);
    }
    return bytes;
}

// Offset of the graphic control extension in a single-image GIF with a
// global table of tableSize entries.
size_t ControlOffset(int tableSize) { return 13 + 3 * static_cast<size_t>(tableSize); }

// The data sub-blocks joined, from the byte after the minimum code size.
Bytes JoinSubBlocks(const Bytes& bytes, size_t at, size_t* end = nullptr) {
    Bytes data;
    // Stops at the zero length that ends image data, or at the end of the bytes, since the
    // encoder's own output carries no such terminator. The counts are taken as they stand, so a
    // count that runs past the end is not caught here.
    while (at < bytes.size() && bytes[at] != 0) {
        size_t count = bytes[at];
        data.insert(data.end(), bytes.begin() + static_cast<long>(at) + 1,
                    bytes.begin() + static_cast<long>(at + 1 + count));
        at += 1 + count;
    }
    // Reports where the walk stopped: the index of the zero terminator, or bytes.size() if there
    // was none.
    if (end != nullptr) *end = at;
    return data;
}

// The width is the number of bits the code was read with, kept so that a test can check where the
// stream widens and where it falls back after a clear.
struct Code {
    int value;
    int width;
};

// Reads LZW codes the way a GIF decoder does, widening when the decoder's
// table reaches the width's limit, and noting each code's width. Stops after
// the end code.
std::vector<Code> ReadCodes(const Bytes& data, int minCodeSize, size_t* bitsLeftOver) {
    std::vector<Code> codes;
    const int clear = 1 << minCodeSize;
    int width = minCodeSize + 1;
    // The codes clear and clear + 1 are reserved for the clear and the end, so the first string a
    // decoder adds gets clear + 2: 258 for 8-bit data.
    int next = clear + 2;
    // The first code after a clear has no predecessor to form a string with, so it adds no table
    // entry. Counting it would widen the codes one code too early.
    bool first = true;
    size_t bit = 0;
    // A remainder shorter than one code ends the loop, so a stream without an end code still
    // terminates and leaves its spare bits to the count below.
    while (bit + static_cast<size_t>(width) <= data.size() * 8) {
        int code = 0;
        // GIF packs codes from the low bit of each byte upwards, so bit k of the code comes from
        // the next higher bit of the stream and a code may span two or three bytes.
        for (int k = 0; k < width; ++k, ++bit) code |= (data[bit / 8] >> (bit % 8) & 1) << k;
        codes.push_back({code, width});
        if (code == clear) {
            width = minCodeSize + 1;
            next = clear + 2;
            first = true;
            continue;
        }
        if (code == clear + 1) break;
        // Mirrors the decoder's growth. With a minimum size of 8, next is 258 after the first code
        // and 512 after the 255th, so the 256th code is the first one read with 10 bits. At 4096
        // entries the table is full and the width stays at 12.
        if (!first && next < 4096) {
            ++next;
            if (next == 1 << width && width < 12) ++width;
        }
        first = false;
    }
    *bitsLeftOver = data.size() * 8 - bit;
    return codes;
}

// ---- Workspace and pixel source ----

TEST_F(WritePixels, ReadsBitsAndNibblesInPlace) {
    // Only the top row is spelled out as raw bytes, beside the pixels expected from it. In the
    // width-5 case the low nibble F of the last byte lies past the row's end and must not turn up
    // as a pixel.
    struct Case {
        const char* what;
        int bitCount;
        int width;
        Bytes topRow;
        std::vector<int> pixels;
    } cases[] = {
        {"1-bit: leftmost pixel is the high bit", 1, 8, {0xB2}, {1, 0, 1, 1, 0, 0, 1, 0}},
        {"4-bit: even x high nibble", 4, 4, {0x12, 0x30}, {1, 2, 3, 0}},
        {"4-bit width 5: fifth pixel is a high nibble", 4, 5, {0x12, 0x34, 0x5F}, {1, 2, 3, 4, 5}},
        {"8-bit: one byte each", 8, 3, {0x07, 0xFF, 0x80}, {7, 255, 128}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HGLOBAL dib = DibFromImage(BlankImage(c.bitCount, c.width, 2, 1 << c.bitCount));
        auto* base = reinterpret_cast<uint8_t*>(LockHeader(dib));
        // The image has two rows, and the array starts with the bottom one, so the top row lies
        // one stride further on. The colour table before it takes 4 << bitCount bytes, which is 64
        // for 4-bit.
        const auto stride = static_cast<uint32_t>(DibRowBytes(c.width, c.bitCount));
        // The top image row is the last row of the pixel array.
        std::copy(c.topRow.begin(), c.topRow.end(), base + 40 + (4 << c.bitCount) + stride);
        GlobalUnlock(dib);
        std::vector<int> pixels = FetchAll(dib, 0);
        // FetchAll returns both rows, the top one first. Cutting the list to one width leaves the
        // row under test and drops the zeros of the other.
        pixels.resize(static_cast<size_t>(c.width));
        EXPECT_EQ(pixels, c.pixels);
        EXPECT_EQ(QxPlatformLockCount(dib), 0u);
        GlobalFree(dib);
    }
}

TEST_F(WritePixels, SequentialOrderStartsAtTheLastDibRow) {
    TestImage image = BlankImage(8, 2, 3, 256);
    // The tens digit names the image row and the units digit the column. The expected stream is
    // therefore the list as it stands, while a source that walked the DIB in memory order would
    // begin with 30.
    image.pixels = {10, 11, 20, 21, 30, 31};
    HGLOBAL dib = DibFromImage(image);
    auto* header = LockHeader(dib);
    // The bottom DIB row in memory holds the top image row.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(header)[40 + 1024 + 2 * 4], 10);
    GlobalUnlock(dib);

    ReferenceEncodeWork work{};
    ASSERT_EQ(GifAllocEncodeWork(dib, &work), 1);
    SetUpLikeTheFrameWriter(&work);
    std::vector<int> pixels;
    std::vector<int> rowsDone;
    while (work.pixelsLeft > 0) {
        pixels.push_back(ReferenceNextPixel(0, &work));
        // The column is back at 0 only after a row's last pixel, so rowsDone is sampled once a row
        // and must already count the row just finished.
        if (work.column == 0) rowsDone.push_back(work.rowsDone);
    }
    EXPECT_EQ(pixels, (std::vector<int>{10, 11, 20, 21, 30, 31}));
    EXPECT_EQ(rowsDone, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(work.pixelsLeft, 0);
    GifFreeEncodeWork(dib, &work);
    GlobalFree(dib);
}

// GIF sends interlaced rows in four passes: from row 0 in steps of 8, from 4 in steps of 8, from 2
// in steps of 4 and from 1 in steps of 2. With 3 rows the second pass is empty, which gives 0, 2,
// 1; with 10 rows the passes are 0 8, 4, 2 6 and 1 3 5 7 9.
TEST_F(WritePixels, InterlacedRowOrder) {
    struct Case {
        int height;
        std::vector<int> rows;
    } cases[] = {
        {1, {0}},          {2, {0, 1}},          {3, {0, 2, 1}},
        {4, {0, 2, 1, 3}}, {5, {0, 4, 2, 1, 3}}, {10, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        // One column whose pixel values are the row numbers turns the fetched pixels directly into
        // the order of the rows.
        TestImage image = BlankImage(8, 1, c.height, 256);
        for (int y = 0; y < c.height; ++y)
            image.pixels[static_cast<size_t>(y)] = static_cast<uint8_t>(y);
        HGLOBAL dib = DibFromImage(image);
        EXPECT_EQ(FetchAll(dib, 1), c.rows);
        GlobalFree(dib);
    }
}

TEST_F(WritePixels, InterlacedTallImageVisitsEveryRowOnce) {
    // The tallest image that the workspace accepts. The step after row 65528 leads to 65536, which
    // a counter of 16 bits would turn into row 0, so the first pass would never end.
    const int height = 65535;
    HGLOBAL dib = DibFromImage(BlankImage(8, 1, height, 256));
    ReferenceEncodeWork work{};
    ASSERT_EQ(GifAllocEncodeWork(dib, &work), 1);
    SetUpLikeTheFrameWriter(&work);
    std::vector<int> seen(height, 0);
    std::vector<int> order;
    while (work.pixelsLeft > 0) {
        // The row is noted before the fetch, because with one pixel a row the fetch already moves
        // on to the next row.
        order.push_back(work.row);
        ++seen[work.row];
        (void)ReferenceNextPixel(1, &work);
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
    // Pass 0 is rows 0, 8, ... 65528; pass 1 starts at row 4.
    ASSERT_EQ(order.size(), size_t{height});
    // The first pass has 8192 rows, so its last has index 8191 and number 8191 x 8 = 65528.
    EXPECT_EQ(order[8191], 65528);
    EXPECT_EQ(order[8192], 4);
    EXPECT_EQ(work.rowsDone, height);
    GifFreeEncodeWork(dib, &work);
    GlobalFree(dib);
}

TEST_F(WriteWork, RefusesDibsItCannotWalk) {
    // The damage is done to the header after the block was made at its honest size. A 4-bit row of
    // 7 pixels takes 4 bytes, so five rows end at 40 + 64 + 20 = 124 and a claimed sixth needs
    // 128. The count 0x7FFFFFFF times 4 would wrap to -4 in 32 bits and look small. A null damage
    // means that the image itself is too large.
    struct Case {
        const char* what;
        TestImage image;
        void (*damage)(BITMAPINFOHEADER*);
    } cases[] = {
        {"24 bits per pixel", BlankImage(8, 4, 4, 0),
         [](BITMAPINFOHEADER* h) { h->biBitCount = 24; }},
        {"top-down rows", BlankImage(8, 4, 4, 256), [](BITMAPINFOHEADER* h) { h->biHeight = -4; }},
        {"a larger header", BlankImage(8, 4, 4, 256), [](BITMAPINFOHEADER* h) { h->biSize = 108; }},
        {"wider than 65535", BlankImage(1, 65536, 1, 2), nullptr},
        {"taller than 65535", BlankImage(1, 1, 65536, 2), nullptr},
        {"rows beyond the block", BlankImage(4, 7, 5, 16),
         [](BITMAPINFOHEADER* h) { h->biHeight = 6; }},
        {"colours beyond the block", BlankImage(8, 4, 4, 256),
         [](BITMAPINFOHEADER* h) { h->biClrUsed = 0x7FFFFFFF; }},
    };
    // Counted before any DIB exists, so the one extra block allowed in the loop is the DIB itself.
    const uint32_t liveAtStart = QxPlatformLiveBlocks();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HGLOBAL dib = DibFromImage(c.image);
        if (c.damage != nullptr) {
            c.damage(LockHeader(dib));
            GlobalUnlock(dib);
        }
        GifEncodeWork work{};
        EXPECT_EQ(GifAllocEncodeWork(dib, &work), 0);
        EXPECT_EQ(QxPlatformLockCount(dib), 0u);
        EXPECT_EQ(QxPlatformLiveBlocks(), liveAtStart + 1) << "a table was left behind";
        GlobalFree(dib);
    }
    // A block too short to hold the header is never read as one.
    HGLOBAL scrap = GlobalAlloc(GHND, 20);
    GifEncodeWork work{};
    // The block has 20 bytes where the header alone needs 40, so its size has to be checked before
    // any header field is read.
    EXPECT_EQ(GifAllocEncodeWork(scrap, &work), 0);
    EXPECT_EQ(QxPlatformLockCount(scrap), 0u);
    GlobalFree(scrap);
}

TEST_F(WriteWork, FailedAllocationOrLockReleasesWhatItTook) {
    HGLOBAL dib = DibFromImage(OnePixel());
    // Counted with the DIB alive. After a failed call the number must be the same again, which
    // shows that tables taken before the failing step were given back.
    const uint32_t liveAtStart = QxPlatformLiveBlocks();
    // Every allocation and every lock a clean run makes (the tables, and the
    // locks of the DIB and of the tables) fails in turn.
    struct Case {
        int point;
        uint32_t nth;
    };
    std::vector<Case> cases;
    for (int point : {QX_FAIL_ALLOC, QX_FAIL_LOCK}) {
        // The number of calls is measured on a run that succeeds and not written down, so the
        // sweep still covers each point if the workspace comes to take more tables or locks.
        const uint32_t before = QxPlatformCallCount(point);
        GifEncodeWork clean{};
        ASSERT_EQ(GifAllocEncodeWork(dib, &clean), 1);
        const uint32_t calls = QxPlatformCallCount(point) - before;
        GifFreeEncodeWork(dib, &clean);
        ASSERT_GT(calls, 0u);
        for (uint32_t nth = 1; nth <= calls; ++nth) cases.push_back({point, nth});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.point) + " at " + std::to_string(c.nth));
        // Clears the noted reason first, so that the reason checked below comes from this run and
        // not from the case before it.
        QxClearFailure();
        // The count starts at this call and at 1, so nth = 1 fails the next allocation or lock.
        QxPlatformFailAt(c.point, c.nth);
        GifEncodeWork work{};
        EXPECT_EQ(GifAllocEncodeWork(dib, &work), 0);
        // The injected failure is switched off before the checks, so that it cannot hit a later
        // call.
        QxPlatformResetFailures();
        EXPECT_EQ(QxNotedFailure(), QX_REASON_NO_MEMORY);
        EXPECT_EQ(QxPlatformLockCount(dib), 0u);
        EXPECT_EQ(QxPlatformLiveBlocks(), liveAtStart);
    }
    GlobalFree(dib);
    // The hash table and the packet, and for an 8-bit DIB the code table of
    // its row loop.
    for (const int bitCount : {1, 4, 8}) {
        SCOPED_TRACE(bitCount);
        dib = DibFromImage(BlankImage(bitCount, 3, 2, 2));
        GifEncodeWork work{};
        ASSERT_EQ(GifAllocEncodeWork(dib, &work), 1);
        // liveAtStart included a DIB that has been freed since, and the new DIB takes its place in
        // the count. The difference is therefore the tables alone: two, or three for 8-bit.
        EXPECT_EQ(QxPlatformLiveBlocks(), liveAtStart + (bitCount == 8 ? 3u : 2u));
        EXPECT_EQ(work.codeTableHandle != 0, bitCount == 8);
        EXPECT_EQ(work.hashTable[0], 0);  // zero-filled
        GifFreeEncodeWork(dib, &work);
        // The bitwise OR is 0 only if all three handles are 0, so the free must also reset them
        // and not leave stale handles in the workspace.
        EXPECT_EQ(work.hashTableHandle | work.codeTableHandle | work.packetHandle, 0u);
        EXPECT_EQ(QxPlatformLockCount(dib), 0u);
        GlobalFree(dib);
    }
}

TEST_F(WriteWork, FailedWriteRaisesTheWriteFailureCode) {
    HDATAFILE output = DataFileCreateOpenEx("");
    const uint8_t byte = 0x3B;
    // The same write first succeeds and returns 1, which shows that the exception below comes from
    // the injected failure and not from the output.
    EXPECT_EQ(GifWrite(output, &byte, 1), 1);
    // With 0 the very next write fails. GifWrite then throws and does not return a result, so its
    // callers have no return value to test for this failure.
    QXComFailWriteAfter(0);
    try {
        GifWrite(output, &byte, 1);
        ADD_FAILURE() << "no exception";
    } catch (const QxRaisedException& e) {
        EXPECT_EQ(e.code, kWriteFailureCode);
    }
    DataFileCloseEx(output, nullptr);
}

// ---- LZW encoder ----

TEST_F(WriteLzw, CodeStreamsOfSmallImages) {
    // Codes are joined from the low bit up. One pixel gives 4 + (0 << 3) + (5 << 6) = 324 = 0x144,
    // stored as 44 01. The empty 8-bit image gives 256 + (257 << 9) = 0x20300, stored as 00 03 02.
    // The leading byte of each expected list is the sub-block's length.
    struct Case {
        const char* what;
        int bitCount;
        int width;
        int height;
        std::vector<uint8_t> pixels;
        Bytes subBlocks;
    } cases[] = {
        // clear 4, 0, end 5, all 3 bits wide
        {"one pixel of 0", 1, 1, 1, {0}, {0x02, 0x44, 0x01}},
        // 4, 1, 0, 1 at 3 bits; 1 and 5 at 4 bits once code 7 is assigned
        {"pixels 1 0 1 1", 1, 4, 1, {1, 0, 1, 1}, {0x03, 0x0C, 0x12, 0x05}},
        // An image without pixels is the clear code and the end code alone.
        {"1-bit, no rows", 1, 3, 0, {}, {0x01, 0x2C}},
        {"4-bit, no columns", 4, 0, 5, {}, {0x02, 0x30, 0x02}},
        {"8-bit, nothing", 8, 0, 0, {}, {0x03, 0x00, 0x03, 0x02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestImage image = BlankImage(c.bitCount, c.width, c.height, 1 << c.bitCount);
        image.pixels = c.pixels;
        HGLOBAL dib = DibFromImage(image);
        EncoderRun run = RunEncoder(dib, 0);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.subBlocks, c.subBlocks);
        GlobalFree(dib);
    }
}

// GIF allows 255 bytes in a sub-block, but this packet is written as soon as it holds 254. So 300
// bytes make 254 and 46, and 508 make two full packets with nothing left for the flush.
TEST_F(WriteLzw, SubBlocksHold254Bytes) {
    struct Case {
        int bytes;
        std::vector<int> subBlocks;
    } cases[] = {{300, {254, 46}}, {508, {254, 254}}, {253, {253}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The packet functions are driven without GifAllocEncodeWork: they get a buffer on the
        // stack and an output, and the rest of the workspace stays zero.
        uint8_t packet[kPacketBytes] = {};
        GifEncodeWork work{};
        work.packet = packet;
        work.output = DataFileCreateOpenEx("");
        for (int i = 0; i < c.bytes; ++i) GifPacketAddByte(static_cast<uint8_t>(i), &work);
        GifPacketFlush(&work);
        // A zero-length sub-block would be read as the end of the image data, so a flush with
        // nothing waiting must not write even the length byte.
        GifPacketFlush(&work);  // an empty packet writes nothing
        HGLOBAL block = 0;
        DataFileCloseEx(work.output, &block);
        Bytes written = BytesOfBlock(block);
        GlobalFree(block);
        std::vector<int> sizes;
        // Runs on across the sub-blocks, modulo 256 like the bytes that went in, so a byte lost,
        // doubled or moved at a packet's border shows up.
        int next = 0;
        for (size_t at = 0; at < written.size(); at += 1 + written[at]) {
            sizes.push_back(written[at]);
            for (size_t k = 0; k < written[at]; ++k) {
                EXPECT_EQ(written[at + 1 + k], static_cast<uint8_t>(next++));
            }
        }
        EXPECT_EQ(sizes, c.subBlocks);
    }
}

TEST_F(WriteLzw, NoiseFillsTheCodeTableSeveralTimes) {
    // A table has room for 4096 - 258 = 3838 strings. The image has 63300 pixels, and if nearly
    // each one ends a string, the table fills about 16 times, far above the three clears asked for
    // below.
    const TestImage image = NoiseImage(8, 300, 211, 1);
    HGLOBAL dib = DibFromImage(image);
    EncoderRun run = RunEncoder(dib, 0);
    GlobalFree(dib);
    ASSERT_EQ(run.result, 1);
    size_t end = 0;
    const Bytes data = JoinSubBlocks(run.subBlocks, 0, &end);
    // The walk must reach the very end of the output: the encoder writes no zero terminator of its
    // own, and no sub-block may run past the end.
    EXPECT_EQ(end, run.subBlocks.size());
    size_t leftOver = 0;
    std::vector<Code> codes = ReadCodes(data, 8, &leftOver);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back().value, 257);
    // The end code has to sit in the last byte. Eight or more unread bits would mean that whole
    // bytes follow it.
    ASSERT_LT(leftOver, 8u) << "bytes after the end code";
    // The end code's last byte carries zeros above its bits.
    if (leftOver > 0) {
        EXPECT_EQ(data.back() >> (8 - leftOver), 0);
    }
    int clears = 0;
    // Starts at 1 because the stream opens with a clear code at 9 bits, which does not stand for a
    // full table.
    for (size_t i = 1; i < codes.size(); ++i) {
        if (codes[i].value != 256) continue;
        ++clears;
        // A clear in mid-stream is sent when the table is full, still at the old width of 12 bits.
        // The width goes back to 9 only for the code after it; a decoder that reads the stream
        // relies on that order.
        EXPECT_EQ(codes[i].width, 12);
        ASSERT_LT(i + 1, codes.size());
        EXPECT_EQ(codes[i + 1].width, 9);
        // The 255th code after a clear is the last 9-bit one.
        if (i + 256 < codes.size()) {
            EXPECT_EQ(codes[i + 255].width, 9);
            EXPECT_EQ(codes[i + 256].width, 10);
        }
    }
    EXPECT_GE(clears, 3);

    // giflib reads the same stream back to the pixels (FrameBytes checks).
    EXPECT_FALSE(FrameBytes(image, kWriteSingleImage).empty());
}

// A report is made when a row is done and more rows follow, so 5 rows give 1 to 4 and a single row
// gives none. The total of 77 has no relation to the image: the encoder must pass on what it was
// given.
TEST_F(WriteLzw, ProgressReportsEveryCompletedRowButTheLast) {
    struct Case {
        const char* what;
        int width;
        int height;
        std::vector<int> counts;
    } cases[] = {
        {"five rows", 3, 5, {1, 2, 3, 4}},
        {"one pixel per row", 1, 4, {1, 2, 3}},
        {"one row", 9, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgressLog log;
        HGLOBAL dib = DibFromImage(NoiseImage(8, c.width, c.height, 3));
        EncoderRun run = RunEncoder(dib, 0, 77, log.param);
        GlobalFree(dib);
        EXPECT_EQ(run.result, 1);
        std::vector<int> counts;
        for (const auto& report : log.reports) {
            counts.push_back(report.count);
            EXPECT_EQ(report.total, 77);
        }
        EXPECT_EQ(counts, c.counts);
    }
}

TEST_F(WriteLzw, CancelStopsBeforeTheEndCode) {
    ProgressLog log;
    log.cancelAt = 2;
    HGLOBAL dib = DibFromImage(NoiseImage(8, 4, 4, 5));
    // The status starts at another value, so the 1 checked below must have been set by the cancel.
    SetErrorStatus(6);
    EncoderRun run = RunEncoder(dib, 0, 4, log.param);
    GlobalFree(dib);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(QXGetErrorStatus(), 1);
    // The second report asks for the stop, and no third one may follow. By then only a few bytes
    // are waiting in the packet, far from the 254 that would have written it, so the output must
    // still be empty.
    EXPECT_EQ(log.reports.size(), 2u);
    EXPECT_TRUE(run.subBlocks.empty()) << "the waiting bits and packet were written";
}

// ---- Frame writer ----

const Bytes kOnePixelSingleImage = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61,                          // "GIF89a"
    0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,                    // screen 1x1, global table of 2
    0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,                          // black, white
    0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,              // graphic control, no delay
    0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,  // image 1x1 at 0,0
    0x02, 0x02, 0x44, 0x01, 0x00,                                // min code size 2; data; end
    0x3B,                                                        // trailer
};

const Bytes kOnePixelFirstFrameDelay10 = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61,        // "GIF89a"
    0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // screen 1x1, no global table
    0x21, 0xFF, 0x0B, 'N',  'E',  'T',  'S',  'C',  'A',  'P',  'E', '2', '.', '0',  // application
    0x03, 0x01, 0x00, 0x00, 0x00,                                // loop for ever
    0x21, 0xF9, 0x04, 0x04, 0x0A, 0x00, 0x00, 0x00,              // leave in place, delay 10
    0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x80,  // image 1x1, local table of 2
    0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,                          // black, white
    0x02, 0x02, 0x44, 0x01, 0x00,                                // min code size 2; data; end
    0x3B,                                                        // trailer
};

// What the last frame's write puts in place of the trailer for the same image.
const Bytes kOnePixelLastFrameDelay10 = {
    0x21, 0xF9, 0x04, 0x04, 0x0A, 0x00, 0x00, 0x00,              // leave in place, delay 10
    0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x80,  // image 1x1, local table of 2
    0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,                          // black, white
    0x02, 0x02, 0x44, 0x01, 0x00,                                // min code size 2; data; end
    0x3B,                                                        // trailer
};

TEST_F(WriteFrame, OnePixelInEveryWriteMode) {
    EXPECT_EQ(FrameBytes(OnePixel(), kWriteSingleImage), kOnePixelSingleImage);
    GifSaveSettings delay10{};
    delay10.delay = 10;
    EXPECT_EQ(FrameBytes(OnePixel(), kWriteFirstFrame, delay10), kOnePixelFirstFrameDelay10);

    // The expected file is built from the two constants: the first frame's 62 bytes without the
    // trailer make 61, and the 30 bytes of the second frame with its own trailer make 91. An
    // append must therefore overwrite the old trailer and not write behind it.
    Bytes expected = kOnePixelFirstFrameDelay10;
    expected.pop_back();
    expected.insert(expected.end(), kOnePixelLastFrameDelay10.begin(),
                    kOnePixelLastFrameDelay10.end());
    ASSERT_EQ(expected.size(), 91u);
    HGLOBAL dib = DibFromImage(OnePixel());
    // Indexed directly by the write mode, so kWriteLastFrame has to stay the largest mode stored
    // here.
    Bytes byMode[kWriteLastFrame + 1];
    for (const GifWriteMode mode : {kWriteNextFrame, kWriteLastFrame}) {
        SCOPED_TRACE(mode);
        // Each mode gets its own copy of the first frame's GIF, because appending changes the
        // block that is passed in.
        HGLOBAL block = BlockFromBytes(kOnePixelFirstFrameDelay10);
        ASSERT_EQ(WriteFrameTo(dib, &block, mode, delay10), 1);
        byMode[mode] = BytesOfBlock(block);
        GlobalFree(block);
    }
    EXPECT_EQ(byMode[kWriteLastFrame], expected);
    // No comment was given, so the next and the last frame agree here.
    EXPECT_EQ(byMode[kWriteNextFrame], expected);
    GiflibGif gif = DecodeWithGiflib(byMode[kWriteLastFrame]);
    ASSERT_TRUE(gif.ok);
    ASSERT_EQ(gif.frames.size(), 2u);
    EXPECT_TRUE(gif.looping);
    for (const auto& frame : gif.frames) {
        EXPECT_EQ(frame.delay, 10);
        EXPECT_EQ(frame.disposal, DISPOSE_DO_NOT);
        ExpectFrameShows(frame, OnePixel());
    }
    GlobalFree(dib);
}

// The screen takes the larger value on each axis separately: 100 x 50 followed by 80 x 60 gives
// 100 x 60. The stored size must be read back and patched, as the second frame alone does not
// determine it.
TEST_F(WriteFrame, AppendingEnlargesTheScreenNeverShrinksIt) {
    const TestImage wide = NoiseImage(4, 100, 50, 1, 16);
    const TestImage tall = NoiseImage(8, 80, 60, 2, 100);
    HGLOBAL first = DibFromImage(wide);
    HGLOBAL second = DibFromImage(tall);
    HGLOBAL block = 0;
    ASSERT_EQ(WriteFrameTo(first, &block, kWriteFirstFrame), 1);
    ASSERT_EQ(WriteFrameTo(second, &block, kWriteNextFrame), 1);
    Bytes bytes = BytesOfBlock(block);
    // Bytes 6 to 9 are the screen's width and height, low byte first, right behind the six-byte
    // signature.
    EXPECT_EQ(bytes[6] | bytes[7] << 8, 100);
    EXPECT_EQ(bytes[8] | bytes[9] << 8, 60);
    EXPECT_EQ(bytes.back(), 0x3B);
    GiflibGif gif = DecodeWithGiflib(bytes);
    ASSERT_TRUE(gif.ok);
    ASSERT_EQ(gif.frames.size(), 2u);
    ExpectFrameShows(gif.frames[0], wide);
    ExpectFrameShows(gif.frames[1], tall);
    EXPECT_EQ(gif.frames[1].left | gif.frames[1].top, 0);
    GlobalFree(block);
    GlobalFree(first);
    GlobalFree(second);
}

TEST_F(WriteFrame, CommentSubBlocks) {
    // The cases keep only pointers into these strings, so both must outlive the array.
    const std::string text300(300, 'c');
    const std::string text255(255, 'd');
    struct Case {
        const char* what;
        GifWriteMode mode;
        const char* comment;
        Bytes block;  // between the image data and the trailer
    } cases[] = {
        {"300 characters", kWriteSingleImage, text300.c_str(), {}},
        {"255 characters", kWriteSingleImage, text255.c_str(), {}},
        {"empty", kWriteSingleImage, "", {}},
        {"null", kWriteSingleImage, nullptr, {}},
        {"the first frame writes none", kWriteFirstFrame, "abc", {}},
        {"a next frame writes none", kWriteNextFrame, "abc", {}},
        {"the last writes it", kWriteLastFrame, "abc", {0x21, 0xFE, 0x03, 'a', 'b', 'c', 0x00}},
    };
    // Comment text is cut at 255 bytes, unlike image data with its 254. So 300 characters give
    // sub-blocks of 255 and 45 (0x2D), and exactly 255 give one full sub-block and then the
    // terminator, with no empty piece between.
    cases[0].block = {0x21, 0xFE, 0xFF};
    cases[0].block.insert(cases[0].block.end(), 255, 'c');
    cases[0].block.push_back(0x2D);
    cases[0].block.insert(cases[0].block.end(), 45, 'c');
    cases[0].block.push_back(0x00);
    cases[1].block = {0x21, 0xFE, 0xFF};
    cases[1].block.insert(cases[1].block.end(), 255, 'd');
    cases[1].block.push_back(0x00);
    HGLOBAL dib = DibFromImage(OnePixel());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GifSaveSettings save{};
        save.comment = c.comment;
        // The appending modes need a GIF to extend, so they start from the finished first frame;
        // the others start from a handle of 0.
        const bool appending = c.mode == kWriteNextFrame || c.mode == kWriteLastFrame;
        HGLOBAL block = appending ? BlockFromBytes(kOnePixelFirstFrameDelay10) : 0;
        ASSERT_EQ(WriteFrameTo(dib, &block, c.mode, save), 1);
        Bytes bytes = BytesOfBlock(block);
        GlobalFree(block);
        // Every case ends in the one pixel's data sub-blocks, then the block.
        const Bytes dataEnd = {0x02, 0x02, 0x44, 0x01, 0x00};
        Bytes expectedTail = dataEnd;
        expectedTail.insert(expectedTail.end(), c.block.begin(), c.block.end());
        expectedTail.push_back(0x3B);
        // Guards the iterator arithmetic below, which would step in front of the buffer if the
        // output were shorter than the expected tail.
        ASSERT_GE(bytes.size(), expectedTail.size());
        EXPECT_EQ(Bytes(bytes.end() - static_cast<long>(expectedTail.size()), bytes.end()),
                  expectedTail);
        GiflibGif gif = DecodeWithGiflib(bytes);
        ASSERT_TRUE(gif.ok);
        // An empty expected block means that no comment extension may be there at all, not one
        // without text; giflib must then report no comment.
        if (!c.block.empty()) {
            ASSERT_EQ(gif.comments.size(), 1u);
            EXPECT_EQ(gif.comments[0], c.comment);
        } else {
            EXPECT_TRUE(gif.comments.empty());
        }
    }
    GlobalFree(dib);
}

TEST_F(WriteFrame, TransparentIndexSearchesTheTableAsWritten) {
    std::vector<RGBQUAD> palette = TestPalette(16);
    palette[5] = Rgb(1, 2, 3);
    palette[9] = Rgb(7, 7, 7);
    palette[12] = Rgb(7, 7, 7);
    TestImage image = BlankImage(4, 3, 2, 16);
    image.palette = palette;
    TestImage threeColors = BlankImage(4, 3, 2, 3);
    threeColors.palette = {Rgb(9, 9, 9), Rgb(8, 8, 8), Rgb(255, 0, 0)};
    // In the packed byte, bit 0 says that the index counts and the 4 is the first frame's
    // disposal, so a colour that is not found gives 0x00 or 0x04 with index 0. The three-colour
    // palette is padded with black to 16 entries, so black is found at 3, the first entry of the
    // padding. The values 0x101, 0x202 and 0x303 match as 1, 2, 3.
    struct Case {
        const char* what;
        const TestImage* image;
        GifWriteMode mode;
        int transparent;
        uint32_t red, green, blue;
        uint8_t packed;
        uint8_t index;
    } cases[] = {
        {"found at 5, single image", &image, kWriteSingleImage, 1, 1, 2, 3, 0x01, 5},
        {"found at 5, first frame", &image, kWriteFirstFrame, 1, 1, 2, 3, 0x05, 5},
        {"only low 8 bits compared", &image, kWriteSingleImage, 1, 0x101, 0x202, 0x303, 0x01, 5},
        {"not found, single image", &image, kWriteSingleImage, 1, 4, 5, 6, 0x00, 0},
        {"not found, first frame", &image, kWriteFirstFrame, 1, 4, 5, 6, 0x04, 0},
        {"flag clear", &image, kWriteSingleImage, 0, 1, 2, 3, 0x00, 0},
        {"present twice: the lower", &image, kWriteSingleImage, 1, 7, 7, 7, 0x01, 9},
        {"black in the padding", &threeColors, kWriteSingleImage, 1, 0, 0, 0, 0x01, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GifSaveSettings save{};
        save.transparent = c.transparent;
        save.transparentRed = c.red;
        save.transparentGreen = c.green;
        save.transparentBlue = c.blue;
        Bytes bytes = FrameBytes(*c.image, c.mode, save);
        // A single image: after the global table of 16; a first frame: after
        // the application extension.
        size_t at = c.mode == kWriteSingleImage ? ControlOffset(16) : 13 + 19;
        // The extension is 0x21, 0xF9, the length 4, the packed byte, two delay bytes, the index
        // and a zero. That puts the packed byte at offset 3 and the index at 6. The 19 bytes of
        // the first-frame case are the application extension with its loop count.
        ASSERT_GT(bytes.size(), at + 8);
        EXPECT_EQ(bytes[at + 1], 0xF9);
        EXPECT_EQ(bytes[at + 3], c.packed);
        EXPECT_EQ(bytes[at + 6], c.index);
    }
    // The colour stands at index 5, but the flag argument is 0, so the search must answer -1
    // without regard to the table.
    EXPECT_EQ(GifFindColorIndex(palette.data(), 16, 0, 1, 2, 3), -1);
}

TEST_F(WriteFrame, ColorTableFollowsTheColorCount) {
    // The screen's packed byte is 0x80 for a global table, plus the bit depth less one shifted by
    // 4, plus the size field. For 8-bit with 16 colours that is 0x80 + 0x70 + 3 = 0xF3. The table
    // grows in the steps 2, 16 and 256, so 100 colours take 256 entries. The minimum code size
    // follows the bit depth and not the number of colours.
    struct Case {
        const char* what;
        TestImage image;
        uint8_t screenPacked;
        int tableSize;
        uint8_t minCodeSize;
    } cases[] = {
        {"1-bit", NoiseImage(1, 9, 3, 1), 0x80, 2, 2},
        {"4-bit with 2 colours", NoiseImage(4, 9, 3, 2, 2), 0xB0, 2, 4},
        {"4-bit with 16 colours", NoiseImage(4, 9, 3, 3, 16), 0xB3, 16, 4},
        {"8-bit with 16 colours", NoiseImage(8, 9, 3, 4, 16), 0xF3, 16, 8},
        {"8-bit with 100 colours", NoiseImage(8, 9, 3, 5, 100), 0xF7, 256, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = FrameBytes(c.image, kWriteSingleImage);
        EXPECT_EQ(bytes[10], c.screenPacked);
        const size_t table = 13;
        for (int i = 0; i < c.tableSize; ++i) {
            // Entries past the image's own palette must be black, not whatever lies behind the
            // DIB's colour table, which is pixel data.
            const RGBQUAD expected =
                static_cast<size_t>(i) < c.image.palette.size() ? c.image.palette[i] : Rgb(0, 0, 0);
            const size_t at = table + 3 * static_cast<size_t>(i);
            EXPECT_TRUE(SameColor(Rgb(bytes[at], bytes[at + 1], bytes[at + 2]), expected)) << i;
        }
        // The graphic control extension takes 8 bytes and the descriptor 10. With no local table
        // between them, the minimum code size follows the descriptor at once.
        const size_t descriptor = ControlOffset(c.tableSize) + 8;
        EXPECT_EQ(bytes[descriptor], 0x2C);
        EXPECT_EQ(bytes[descriptor + 10], c.minCodeSize);
    }
}

TEST_F(WriteFrame, MoreThan256ColorsWritesTheFirst256) {
    // biClrUsed 300 on an 8-bit DIB: the pixels follow all 300 entries.
    TestImage image = NoiseImage(8, 6, 5, 9, 256);
    // The palette is exchanged after the noise was made from 256 colours, so each pixel still has
    // an entry in the table that is written. Locating the pixels behind only 256 entries would
    // read them 44 x 4 = 176 bytes too early.
    image.palette = TestPalette(300);
    HGLOBAL dib = DibFromImage(image);
    HGLOBAL block = 0;
    ASSERT_EQ(WriteFrameTo(dib, &block, kWriteSingleImage), 1);
    GiflibGif gif = DecodeWithGiflib(BytesOfBlock(block));
    ASSERT_TRUE(gif.ok);
    ASSERT_EQ(gif.frames.size(), 1u);
    EXPECT_EQ(gif.frames[0].pixels, image.pixels);
    ASSERT_EQ(gif.frames[0].colors.size(), 256u);
    for (size_t i = 0; i < 256; ++i)
        EXPECT_TRUE(SameColor(gif.frames[0].colors[i], image.palette[i]));
    GlobalFree(block);
    GlobalFree(dib);
}

TEST_F(WriteFrame, InterlacedSetsTheDescriptorFlag) {
    GifSaveSettings save{};
    save.interlaced = 1;
    const TestImage image = NoiseImage(4, 7, 19, 8, 16);
    Bytes bytes = FrameBytes(image, kWriteSingleImage, save);
    // The descriptor starts at 61 + 8 = 69 and its packed byte is the last of its ten, at 78. Only
    // the interlace bit is set, because a single image has no local table.
    EXPECT_EQ(bytes[ControlOffset(16) + 8 + 9], 0x40);
    GiflibGif gif = DecodeWithGiflib(bytes);
    ASSERT_TRUE(gif.ok);
    EXPECT_TRUE(gif.frames[0].interlaced);
}

// A single image reports against its own 20 rows and ignores the total of 500 that it is given,
// while a first frame passes that total on. This lets the caller of an animation count over
// several frames.
TEST_F(WriteFrame, ModeZeroCountsAgainstTheImageHeight) {
    ProgressLog log;
    GifSaveSettings save{};
    save.progressParam = log.param;
    (void)FrameBytes(NoiseImage(8, 3, 20, 1), kWriteSingleImage, save, 500);
    ASSERT_EQ(log.reports.size(), 19u);
    for (const auto& report : log.reports) EXPECT_EQ(report.total, 20);
    log.reports.clear();
    (void)FrameBytes(NoiseImage(8, 3, 20, 1), kWriteFirstFrame, save, 500);
    ASSERT_FALSE(log.reports.empty());
    EXPECT_EQ(log.reports[0].total, 500);
}

TEST_F(WriteFrame, FailuresCloseAndDeleteTheOutput) {
    ScratchDir scratch;
    const std::string path = scratch.File("out.gif");
    TestImage deep = BlankImage(8, 4, 4, 0);
    HGLOBAL deepDib = DibFromImage(deep);
    // The block was made as an 8-bit DIB, and only the header now claims 24 bits, a depth that the
    // writer refuses.
    LockHeader(deepDib)->biBitCount = 24;
    GlobalUnlock(deepDib);
    HGLOBAL dib = DibFromImage(NoiseImage(8, 5, 5, 2));

    // A DIB it cannot use: the output it had created is gone again.
    EXPECT_EQ(GifWriteFrame(path.c_str(), deepDib, nullptr, {}, kWriteSingleImage, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(QxPlatformLockCount(deepDib), 0u);

    // No DIB: nothing is opened, so an existing file keeps its bytes.
    WriteFileBytes(path, {1, 2, 3});
    EXPECT_EQ(GifWriteFrame(path.c_str(), 0, nullptr, {}, kWriteSingleImage, 0), 0);
    EXPECT_EQ(ReadFileBytes(path), (Bytes{1, 2, 3}));
    std::filesystem::remove(path);

    // A cancel: status 1 and no output.
    ProgressLog log;
    log.cancelAt = 1;
    SetErrorStatus(6);
    GifSaveSettings cancelling{};
    cancelling.progressParam = log.param;
    EXPECT_EQ(GifWriteFrame(path.c_str(), dib, nullptr, cancelling, kWriteSingleImage, 0), 0);
    EXPECT_EQ(QXGetErrorStatus(), 1);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(QxPlatformLockCount(dib), 0u);

    // The screen patch cannot read the stored size back: guessing it would
    // write a wrong header, so the frame fails and its output goes.
    WriteFileBytes(path, kOnePixelFirstFrameDelay10);
    QXComShortReadAt(1);
    EXPECT_EQ(GifWriteFrame(path.c_str(), dib, nullptr, {}, kWriteNextFrame, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(path));

    // An appending mode with no output to open.
    HGLOBAL none = 0;
    EXPECT_EQ(WriteFrameTo(dib, &none, kWriteLastFrame), 0);
    // A failed append must not leave a new block in the caller's handle.
    EXPECT_EQ(none, 0u);
    GlobalFree(dib);
    GlobalFree(deepDib);
}

// ---- Save entry point ----

int32_t Save(const char* fileName, HGLOBAL dib, HGLOBAL* block, const SaveArgs& a) {
    return CallSave(fileName, dib, block, 0, a, 2);
}

TEST_F(WriteSave, RefusesWhatCannotBeSavedBeforeAnyWork) {
    ScratchDir scratch;
    const std::string path = scratch.File("out.gif");
    HGLOBAL dib = DibFromImage(NoiseImage(8, 3, 3, 1));
    HGLOBAL deep = DibFromImage(BlankImage(8, 4, 4, 0));
    LockHeader(deep)->biBitCount = 24;
    GlobalUnlock(deep);

    // The kind check comes before the dialog: with the dialog failing, the
    // status is still 4.
    QXComFailDialogOpen(1);
    // Two checks would fail here, and the status tells which came first: 4 for the kind of DIB, 2
    // for the dialog. The second call, with a DIB that can be saved, gets past the first check and
    // reports the dialog.
    EXPECT_EQ(Save(path.c_str(), deep, nullptr, {}), 0);
    EXPECT_EQ(QXGetErrorStatus(), 4);
    EXPECT_EQ(Save(path.c_str(), dib, nullptr, {}), 0);
    EXPECT_EQ(QXGetErrorStatus(), 2);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Switched off before the remaining cases, which would otherwise end in status 2 before they
    // reach what they test.
    QXComFailDialogOpen(0);

    // No name and no handle to receive the GIF.
    EXPECT_EQ(Save("", dib, nullptr, {}), 0);
    EXPECT_EQ(QXGetErrorStatus(), 6);

    ProgressLog log;
    log.cancelAt = 1;
    SaveArgs cancelling;
    cancelling.progressParam = log.param;
    EXPECT_EQ(Save(path.c_str(), dib, nullptr, cancelling), 0);
    EXPECT_EQ(QXGetErrorStatus(), 1);
    EXPECT_FALSE(std::filesystem::exists(path));
    GlobalFree(dib);
    GlobalFree(deep);
}

// The same arguments go to a file, to a handle and through the plug-in's own dialog, and all three
// must give the same bytes. The file's bytes are the reference, and giflib checks them once.
TEST_F(WriteSave, WritesTheFileOrTheCallersHandle) {
    ScratchDir scratch;
    const std::string path = scratch.File("out.gif");
    const TestImage image = NoiseImage(4, 11, 7, 4, 16);
    HGLOBAL dib = DibFromImage(image);
    ProgressLog log;
    SaveArgs args;
    args.comment = "hello";
    args.delay = 55;  // not written on the single-image path
    args.progressParam = log.param;
    ASSERT_EQ(Save(path.c_str(), dib, nullptr, args), 1);
    EXPECT_EQ(QXGetErrorStatus(), 0);
    const Bytes fromFile = ReadFileBytes(path);
    // Seven rows make six reports, since the last row makes none, each against the image height of
    // 7.
    ASSERT_EQ(log.reports.size(), 6u);
    EXPECT_EQ(log.reports.back().total, 7);

    HGLOBAL block = 0;
    // A null name selects the memory output just as the empty one does.
    ASSERT_EQ(Save(nullptr, dib, &block, args), 1);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(BytesOfBlock(block), fromFile);
    GiflibGif gif = DecodeWithGiflib(fromFile);
    ASSERT_TRUE(gif.ok);
    ASSERT_EQ(gif.frames.size(), 1u);
    ExpectFrameShows(gif.frames[0], image);
    EXPECT_EQ(gif.frames[0].delay, 0);
    EXPECT_FALSE(gif.looping);
    EXPECT_EQ(gif.comments, (std::vector<std::string>{"hello"}));
    EXPECT_EQ(QxPlatformLockCount(dib), 0u);
    GlobalFree(block);

    // With the plug-in's own dialog.
    args.progressParam = 0;
    ASSERT_EQ(Save(path.c_str(), dib, nullptr, args), 1);
    EXPECT_EQ(ReadFileBytes(path), fromFile);
    GlobalFree(dib);
}

// Every write, allocation and lock of a small save, failed in turn: each run
// ends in 0 with status 6 and no output, or in the complete GIF. An 8-bit
// save takes one table more than a 4-bit one.
TEST_F(WriteSave, EveryFailureLeavesNoOutput) {
    ScratchDir scratch;
    const std::string path = scratch.File("out.gif");
    for (const int bitCount : {4, 8}) {
        SCOPED_TRACE(std::to_string(bitCount) + "-bit");
        HGLOBAL dib = DibFromImage(NoiseImage(bitCount, 6, 5, 11, 16));
        ProgressLog log;
        SaveArgs args;
        args.comment = "sweep";
        args.transparent = 1;
        args.progressParam = log.param;
        HGLOBAL block = 0;
        // A run without failures gives the bytes that each later run must reproduce whenever it
        // reports success.
        ASSERT_EQ(Save(nullptr, dib, &block, args), 1);
        const Bytes expected = BytesOfBlock(block);
        GlobalFree(block);

        for (bool memory : {false, true}) {
            SCOPED_TRACE(memory ? "memory" : "file");
            const char* name = memory ? "" : path.c_str();
            struct Sweep {
                const char* what;
                int point;  // -1: writes
                uint32_t calls;
            } sweeps[] = {
                {"write", -1, static_cast<uint32_t>(expected.size())},
                {"allocation", QX_FAIL_ALLOC, 0},
                {"lock", QX_FAIL_LOCK, 0},
            };
            for (auto& sweep : sweeps) {
                if (sweep.point >= 0) {
                    // Allocations and locks are counted on a run that succeeds. Its output is
                    // removed again, so that the first failing run starts without a file at that
                    // path.
                    const uint32_t before = QxPlatformCallCount(sweep.point);
                    HGLOBAL probe = 0;
                    ASSERT_EQ(Save(name, dib, &probe, args), 1);
                    GlobalFree(probe);
                    std::filesystem::remove(path);
                    sweep.calls = QxPlatformCallCount(sweep.point) - before;
                }
                int failures = 0;
                // Goes one past the last counted point, so the sweep ends with a run that the
                // armed failure does not reach and that must succeed.
                for (uint32_t n = 0; n < sweep.calls + 1; ++n) {
                    SCOPED_TRACE(std::string(sweep.what) + " " + std::to_string(n));
                    const uint32_t live = QxPlatformLiveBlocks();
                    const uint32_t files = QXOpenDataFiles();
                    if (sweep.point < 0) {
                        QXComFailWriteAfter(n);
                    } else {
                        // The platform counts calls from 1 while n starts at 0; the write limit
                        // above takes n itself, since it says how much still gets through.
                        QxPlatformFailAt(sweep.point, n + 1);
                    }
                    HGLOBAL out = 0;
                    const int32_t result = Save(name, dib, &out, args);
                    // Both injections end before the result is read back, because the helpers that
                    // do so use the same platform calls and could run into a failure meant for the
                    // save.
                    QXComResetFailures();
                    QxPlatformResetFailures();
                    const Bytes written = memory ? BytesOfBlock(out) : ReadFileBytes(path);
                    if (result == 0) {
                        ++failures;
                        // The first lock is the kind check's: a DIB it cannot
                        // look at cannot be saved.
                        const bool kindCheck = sweep.point == QX_FAIL_LOCK && n == 0;
                        EXPECT_EQ(QXGetErrorStatus(), kindCheck ? 4 : 6);
                        EXPECT_EQ(out, 0u);
                        EXPECT_FALSE(std::filesystem::exists(path));
                        // Compared with the count taken just before the save, so a block that is
                        // lost at any point shows up in the run that lost it.
                        EXPECT_EQ(QxPlatformLiveBlocks(), live);
                    } else {
                        // A run may survive an injected failure, but then the GIF must be
                        // complete. A shortened file together with a success result is what this
                        // excludes.
                        EXPECT_EQ(written, expected);
                        GlobalFree(out);
                        std::filesystem::remove(path);
                    }
                    EXPECT_EQ(QXOpenDataFiles(), files);
                    EXPECT_EQ(QxPlatformLockCount(dib), 0u);
                }
                if (sweep.point < 0) {
                    EXPECT_EQ(failures, static_cast<int>(sweep.calls));
                } else {
                    // The least number of failures is the number of tables that the encoder cannot
                    // do without: the hash table and the packet, and the code table as well for
                    // 8-bit.
                    EXPECT_GE(failures, bitCount == 8 ? 3 : 2);
                }
            }
        }
        GlobalFree(dib);
    }
}

// ---- Interop ----

TEST_F(WriteInterop, GiflibAndOurLoaderReadBackEveryImage) {
    // The sizes include odd widths, whose rows end within a byte at 1 and 4 bits, a single pixel,
    // a single column, and images large enough to need long codes. The small palettes have their
    // tables padded on writing.
    struct Case {
        const char* what;
        TestImage image;
        int interlaced;
    } cases[] = {
        {"1-bit 1x1", OnePixel(), 0},
        {"1-bit 13x7", NoiseImage(1, 13, 7, 1), 0},
        {"1-bit 13x7 interlaced", NoiseImage(1, 13, 7, 2), 1},
        {"1-bit noise 257x129", NoiseImage(1, 257, 129, 3), 0},
        {"4-bit 5x3 interlaced", NoiseImage(4, 5, 3, 4), 1},
        {"4-bit with 2 colours 31x9", NoiseImage(4, 31, 9, 5, 2), 0},
        {"4-bit with 5 colours 33x17 interlaced", NoiseImage(4, 33, 17, 6, 5), 1},
        {"4-bit noise 129x65 interlaced", NoiseImage(4, 129, 65, 7), 1},
        {"8-bit with 100 colours 17x33 interlaced", NoiseImage(8, 17, 33, 8, 100), 1},
        {"8-bit with 16 colours 3x2", NoiseImage(8, 3, 2, 9, 16), 0},
        {"8-bit noise 301x211", NoiseImage(8, 301, 211, 10), 0},
        {"8-bit noise 301x211 interlaced", NoiseImage(8, 301, 211, 11), 1},
        {"8-bit one column 1x999", NoiseImage(8, 1, 999, 12), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HGLOBAL dib = DibFromImage(c.image);
        ProgressLog log;
        HGLOBAL block = 0;
        SaveArgs args;
        args.interlaced = c.interlaced;
        args.progressParam = log.param;
        ASSERT_EQ(Save(nullptr, dib, &block, args), 1);
        GlobalFree(dib);
        GiflibGif gif = DecodeWithGiflib(BytesOfBlock(block));
        ASSERT_TRUE(gif.ok);
        ASSERT_EQ(gif.frames.size(), 1u);
        ExpectFrameShows(gif.frames[0], c.image);
        EXPECT_EQ(gif.frames[0].interlaced, c.interlaced != 0);

        // The loader takes the GIF from the block and leaves the block to the caller, who frees
        // both it and the loaded DIB below.
        HGLOBAL loaded = _QXGifFileLoad(nullptr, block, 0, log.param, 0, 0, 0);
        ASSERT_NE(loaded, 0u);
        const TestImage back = ImageOfDib(loaded);
        EXPECT_EQ(back.width, c.image.width);
        EXPECT_EQ(back.height, c.image.height);
        EXPECT_EQ(back.pixels, c.image.pixels);
        // The loaded palette may be longer than the original, because the writer pads its tables:
        // 5 colours come back in a table of 16. Only the image's own entries are compared.
        ASSERT_GE(back.palette.size(), c.image.palette.size());
        for (size_t i = 0; i < c.image.palette.size(); ++i) {
            EXPECT_TRUE(SameColor(back.palette[i], c.image.palette[i])) << i;
        }
        GlobalFree(loaded);
        GlobalFree(block);
    }
}

TEST_F(WriteInterop, ImageWithoutPixelsLoadsBackEmpty) {
    for (int bitCount : {1, 4, 8}) {
        SCOPED_TRACE(bitCount);
        // Zero columns but three rows: the height has to survive although the stream holds just
        // the clear and end codes. FrameBytes returns such a GIF without a giflib check, so the
        // loader is the judge here.
        TestImage image = BlankImage(bitCount, 0, 3, 2);
        Bytes bytes = FrameBytes(image, kWriteSingleImage);
        HGLOBAL block = BlockFromBytes(bytes);
        HGLOBAL loaded = _QXGifFileLoad(nullptr, block, 0, 0, 0, 0, 1);
        ASSERT_NE(loaded, 0u);
        const TestImage back = ImageOfDib(loaded);
        EXPECT_EQ(back.width, 0);
        EXPECT_EQ(back.height, 3);
        GlobalFree(loaded);
        GlobalFree(block);
    }
}

// ---- LZW encoder against the plain algorithm ----

// The encoder of the algorithm as it reads, over the image in GIF row order,
// with its clear codes and the key-0 takeovers of its hash table counted, so
// that a test can tell that its images reach them.
struct PlainRun {
    // The full sub-blocks in the form that RunEncoder returns them, lengths included and without a
    // terminator, so the two can be compared directly.
    Bytes subBlocks;
    // Counts the clears caused by a full table; the clear code that opens the stream is not among
    // them.
    int clears = 0;
    int keyZeroTakeovers = 0;
    // Key 0 stored, and stored again after a takeover before the next clear.
    int keyZeroStores = 0;
    int keyZeroStoredAgain = 0;
    // Clears of a table that never held key 0, and the latest code that key
    // 0 was the first in its table to take.
    int clearsWithoutKeyZero = 0;
    int latestFirstKeyZero = 0;
};

PlainRun PlainCompress(const TestImage& image, int interlaced) {
    // Lists the rows in the order in which they are sent, one pass for a sequential image or four
    // for an interlaced one, and works out the pixels beforehand. The encoding below thus needs no
    // knowledge of interlacing.
    std::vector<int> rows;
    const int first[4] = {0, 4, 2, 1};
    const int step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < (interlaced != 0 ? 4 : 1); ++pass) {
        for (int y = interlaced != 0 ? first[pass] : 0; y < image.height;
             y += interlaced != 0 ? step[pass] : 1) {
            rows.push_back(y);
        }
    }
    std::vector<int> pixels;
    for (int y : rows) {
        for (int x = 0; x < image.width; ++x) pixels.push_back(image.At(x, y));
    }

    PlainRun run;
    const int initBits = (image.bitCount == 1 ? 2 : image.bitCount) + 1;
    const int clearCode = 1 << (initBits - 1);
    const int endCode = clearCode + 1;
    int codeBits = initBits;
    int maxCode = (1 << initBits) - 1;
    int freeCode = clearCode + 2;
    // Set just before the clear code goes out, so that output sends that code at the old width and
    // only then goes back to the initial one.
    bool clearPending = false;
    // Holds the bits that do not yet fill a byte. At most 7 remain between codes and a code adds
    // at most 12, so 32 bits are ample.
    uint32_t accum = 0;
    int accumBits = 0;
    Bytes packet;
    auto flush = [&] {
        if (packet.empty()) return;
        run.subBlocks.push_back(static_cast<uint8_t>(packet.size()));
        run.subBlocks.insert(run.subBlocks.end(), packet.begin(), packet.end());
        packet.clear();
    };
    auto addByte = [&](uint32_t value) {
        packet.push_back(static_cast<uint8_t>(value & 0xFF));
        if (packet.size() == 254) flush();
    };
    auto output = [&](int code) {
        accum |= static_cast<uint32_t>(code) << accumBits;
        for (accumBits += codeBits; accumBits >= 8; accumBits -= 8, accum >>= 8) addByte(accum);
        if (clearPending) {
            codeBits = initBits;
            maxCode = (1 << initBits) - 1;
            clearPending = false;
        } else if (freeCode > maxCode) {
            // The width grows for the next code, not for the one just sent. For 8-bit data
            // freeCode is 258 when the first code after a clear goes out and 512 at the 255th, so
            // the 256th has 10 bits, exactly where a decoder widens.
            ++codeBits;
            // At 12 bits the limit is 4096 and not 4095. freeCode stops at 4096, so the test above
            // cannot succeed again and no code gets 13 bits.
            maxCode = codeBits == 12 ? 4096 : (1 << codeBits) - 1;
        }
        if (code == endCode) {
            // The last byte is sent even if it is only partly filled, with zeros above the end
            // code's bits, and the waiting packet follows it.
            for (; accumBits > 0; accumBits -= 8, accum >>= 8) addByte(accum);
            flush();
        }
    };

    // An empty slot holds -1, because 0 is a real key. 5003 is prime and larger than the at most
    // 4090 strings of a table, so a probe with any step reaches a free slot in the end.
    std::vector<int> hashTable(5003, -1);
    std::vector<int> codeTable(5003, 0);
    bool keyZeroInTable = false;  // since the last clear
    // Needs at least one pixel: the first one starts the first string before the loop. Callers
    // pass images with both sides at least 1.
    int current = pixels[0];
    output(clearCode);
    for (size_t n = 1; n < pixels.size(); ++n) {
        const int pixel = pixels[n];
        // The pixel is at most 255 and the code at most 4095, so the slot is at most 4095 and lies
        // within the table.
        int slot = (pixel << 4) ^ current;
        // The code takes the low 12 bits and the pixel the bits above, so each pair has its own
        // key. Key 0 is the pair of pixel 0 and code 0, that is two zeros in a row.
        const int key = (pixel << 12) + current;
        bool found = hashTable[slot] == key;
        if (!found && hashTable[slot] >= 0) {
            // Stepping back by 5003 - slot, modulo 5003, is the same as stepping on by slot: from
            // 100 the probe visits 200, 300 and so on. Slot 0 needs a step of its own, as 5003
            // would lead back to slot 0 for ever.
            const int probeStep = slot == 0 ? 1 : 5003 - slot;
            do {
                slot -= probeStep;
                if (slot < 0) slot += 5003;
                // The loop goes on only past keys above 0, so a slot with key 0 ends the search
                // just as an empty one does. A new string then overwrites key 0, and the next pair
                // of zeros is not found and is stored again. The stream depends on this, so
                // testing for -1 here would change the bytes.
                found = hashTable[slot] == key;
            } while (!found && hashTable[slot] > 0);
        }
        if (found) {
            // The string is known, so nothing is sent: its code stands for the longer string, and
            // the next pixel tries to extend that.
            current = codeTable[slot];
            continue;
        }
        output(current);
        // The pixel that did not fit starts the next string. It is kept over a clear too, so no
        // pixel is lost when the table is emptied.
        current = pixel;
        if (freeCode < 4096) {
            // Must look at the slot before it is filled below, since the assignment of the new key
            // hides that key 0 was there.
            if (hashTable[slot] == 0) ++run.keyZeroTakeovers;
            if (key == 0) {
                ++run.keyZeroStores;
                if (keyZeroInTable) ++run.keyZeroStoredAgain;
                if (!keyZeroInTable)
                    run.latestFirstKeyZero = std::max(run.latestFirstKeyZero, freeCode);
                keyZeroInTable = true;
            }
            codeTable[slot] = freeCode++;
            hashTable[slot] = key;
        } else {
            ++run.clears;
            if (!keyZeroInTable) ++run.clearsWithoutKeyZero;
            keyZeroInTable = false;
            // Only the keys are reset. The codes may stay, because a code is read only from a slot
            // whose key matches.
            std::fill(hashTable.begin(), hashTable.end(), -1);
            clearPending = true;
            // Reset before the clear code is sent, together with clearPending, so that output goes
            // back to the initial width and the next string gets the first free code again.
            freeCode = clearCode + 2;
            output(clearCode);
        }
    }
    // The last string is still waiting when the pixels run out and has to go out before the end
    // code.
    output(current);
    output(endCode);
    return run;
}

// The random test casts a number from 0 to 2 to this type, so the values must stay consecutive
// from 0.
enum class Content { kNoise, kSmooth, kHalves };

// Noise, where hardly a string is known twice; a ramp with grain, where most
// strings are; and both, the noise on top, in one image.
TestImage ContentImage(int bitCount, int width, int height, Content content, uint32_t seed) {
    TestImage image = BlankImage(bitCount, width, height, 1 << bitCount);
    // The numbers of std::mt19937 are fixed by the C++ standard, and the code reduces them with %
    // and not with a library distribution, whose results may differ. So a seed gives the same
    // image everywhere, which the counts asked for in the tests rely on.
    std::mt19937 generator(seed);
    const uint32_t colors = 1u << bitCount;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool noise =
                content == Content::kNoise || (content == Content::kHalves && y < height / 2);
            uint32_t value = static_cast<uint32_t>(generator());
            if (!noise) {
                // x + y runs from 0 to almost width + height, so the ramp rises to nearly 4 x
                // colors, and with the modulo below it passes through the palette about four times
                // along the diagonal.
                const uint32_t ramp = static_cast<uint32_t>((x + y) * 4) * colors /
                                      static_cast<uint32_t>(width + height);
                // Adds 1 for about one pixel in seven, the grain that keeps the ramp from being
                // perfectly regular. The modulo below brings a value past the last colour back to
                // 0.
                value = ramp + (value % 7 == 0 ? 1 : 0);
            }
            image.pixels[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(value % colors);
        }
    }
    return image;
}

TEST_F(WriteLzw, MatchesThePlainAlgorithmByteForByte) {
    struct Case {
        const char* what;
        int bitCount;
        int width;
        int height;
        Content content;
        int interlaced;
        uint32_t seed;
    } cases[] = {
        {"1-bit noise", 1, 509, 331, Content::kNoise, 0, 275},
        {"1-bit ramp", 1, 613, 417, Content::kSmooth, 1, 2},
        {"1-bit halves", 1, 499, 411, Content::kHalves, 0, 40},
        {"1-bit one column", 1, 1, 2049, Content::kNoise, 1, 4},
        {"4-bit noise", 4, 173, 121, Content::kNoise, 1, 4},
        {"4-bit ramp", 4, 397, 203, Content::kSmooth, 0, 6},
        {"4-bit halves", 4, 211, 199, Content::kHalves, 1, 6},
        // Key 0 is taken over while the memo knows it.
        {"4-bit halves, key 0 in the memo", 4, 160, 130, Content::kHalves, 1, 10},
        {"4-bit narrow", 4, 3, 1999, Content::kNoise, 0, 8},
        {"8-bit noise", 8, 301, 113, Content::kNoise, 0, 6},
        {"8-bit ramp", 8, 257, 255, Content::kSmooth, 1, 10},
        {"8-bit halves", 8, 333, 301, Content::kHalves, 0, 6},
        {"8-bit one row", 8, 4099, 1, Content::kNoise, 0, 12},
    };
    // Indexed by the bit depth itself, of which only 1, 4 and 8 are used.
    int clears[9] = {};
    int takeovers[9] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TestImage image = ContentImage(c.bitCount, c.width, c.height, c.content, c.seed);
        const PlainRun plain = PlainCompress(image, c.interlaced);
        clears[c.bitCount] += plain.clears;
        takeovers[c.bitCount] += plain.keyZeroTakeovers;
        ProgressLog log;
        HGLOBAL dib = DibFromImage(image);
        const EncoderRun run = RunEncoder(dib, c.interlaced, 5, log.param);
        GlobalFree(dib);
        EXPECT_EQ(run.result, 1);
        // Compared with == inside EXPECT_TRUE, so that a mismatch prints the two lengths and not
        // many thousands of bytes.
        EXPECT_TRUE(run.subBlocks == plain.subBlocks)
            << run.subBlocks.size() << " bytes against " << plain.subBlocks.size();
        // The images run through a progress log too, so the row loop must also count correctly
        // where strings run across the ends of rows: 1, 2 and so on up to height - 1.
        ASSERT_EQ(log.reports.size(), static_cast<size_t>(c.height - 1));
        for (size_t i = 0; i < log.reports.size(); ++i) {
            EXPECT_EQ(log.reports[i].count, static_cast<int32_t>(i + 1));
        }
    }
    // The images fill the table and reach the key-0 rule at every depth.
    for (int bitCount : {1, 4, 8}) {
        SCOPED_TRACE(bitCount);
        // Without these counts a changed seed or size could leave the comparison passing while no
        // table is ever filled. Whoever changes the cases above must keep them reaching both.
        EXPECT_GE(clears[bitCount], 3);
        EXPECT_GE(takeovers[bitCount], 1);
    }
}

TEST_F(WriteLzw, MatchesThePlainAlgorithmOnRandomImages) {
    std::mt19937 generator(2024);
    auto below = [&](uint32_t n) { return static_cast<int>(generator() % n); };
    for (int n = 0; n < 60; ++n) {
        const int bitCount = std::array<int, 3>{1, 4, 8}[static_cast<size_t>(below(3))];
        // Every fourth image is at most 7 pixels wide and every fifth at most 5 high, so short
        // rows and few rows turn up often. The draws stand in separate statements, which fixes
        // their order; one draw more would change all the images after it.
        const int width = 1 + below(n % 4 == 0 ? 7 : 160);
        const int height = 1 + below(n % 5 == 0 ? 5 : 120);
        const auto content = static_cast<Content>(below(3));
        const int interlaced = below(2);
        SCOPED_TRACE(std::to_string(bitCount) + "-bit " + std::to_string(width) + "x" +
                     std::to_string(height) + " content " +
                     std::to_string(static_cast<int>(content)) + " interlaced " +
                     std::to_string(interlaced));
        const TestImage image =
            ContentImage(bitCount, width, height, content, static_cast<uint32_t>(n));
        HGLOBAL dib = DibFromImage(image);
        const EncoderRun run = RunEncoder(dib, interlaced);
        GlobalFree(dib);
        EXPECT_EQ(run.result, 1);
        EXPECT_TRUE(run.subBlocks == PlainCompress(image, interlaced).subBlocks);
    }
}

// Noise in which index 0 comes once in zeroOneIn pixels (0: as often as any
// other index), and, when twiceOneIn is not 0, follows itself only once in
// twiceOneIn times, so that key 0, the string of two zeros, comes early, late
// or not at all before the table is cleared.
TestImage ZeroNoiseImage(int bitCount, int width, int height, int zeroOneIn, int twiceOneIn,
                         uint32_t seed) {
    const auto colors = 1u << bitCount;
    TestImage image = BlankImage(bitCount, width, height, static_cast<int>(colors));
    std::mt19937 generator(seed);
    // Starts at a value other than 0, so that a 0 in the first pixel does not count as a repeat.
    uint8_t last = 1;
    for (uint8_t& pixel : image.pixels) {
        const auto value = static_cast<uint32_t>(generator());
        const auto oneIn = static_cast<uint32_t>(zeroOneIn);
        // The remainder decides whether the pixel is 0 and the quotient picks one of the other
        // colours, 1 to colors - 1, so the choice of colour does not hang on the first decision.
        // With zeroOneIn at 0 the first branch is taken and nothing is divided by 0.
        pixel = static_cast<uint8_t>(zeroOneIn == 0       ? value % colors
                                     : value % oneIn == 0 ? 0
                                                          : 1 + value / oneIn % (colors - 1));
        // The second number is drawn only for a 0 that follows a 0. A rejected repeat becomes 1,
        // and last takes that 1, so the next 0 is let through again without a draw.
        if (pixel == 0 && last == 0 && twiceOneIn != 0 &&
            generator() % static_cast<uint32_t>(twiceOneIn) != 0) {
            pixel = 1;
        }
        last = pixel;
    }
    return image;
}

// The encoder leaves its hash table empty until key 0 is stored and then
// fills it with every pair since the clear; these images clear the table
// many times, with key 0 in some tables and not in others, stored first
// after thousands of codes, taken over and stored again.
TEST_F(WriteLzw, MatchesThePlainAlgorithmWhereKeyZeroComesLateOrNever) {
    // The rarer the zeros, the later key 0 comes. At one in 150, two in a row are expected about
    // once in 22500 pixels, several tables apart. With 1 bit there is only one other colour, so
    // the repeats are thinned out instead, through twiceOneIn.
    struct Case {
        int bitCount;
        int width;
        int height;
        int zeroOneIn;
        int twiceOneIn;
        int interlaced;
        uint32_t seed;
    } cases[] = {
        {8, 640, 400, 0, 0, 0, 3},      {8, 401, 300, 40, 0, 1, 5},   {8, 300, 200, 3, 0, 0, 7},
        {8, 30001, 2, 25, 0, 0, 9},     {4, 600, 400, 150, 0, 1, 11}, {4, 257, 200, 0, 0, 0, 13},
        {1, 1000, 600, 0, 3000, 0, 15}, {1, 800, 500, 0, 20, 1, 17},
    };
    // Used here for the counters only, one set for each bit depth; the sub-blocks in it stay
    // empty.
    PlainRun totals[9];
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bitCount) + "-bit " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + " zero one in " + std::to_string(c.zeroOneIn));
        const TestImage image =
            ZeroNoiseImage(c.bitCount, c.width, c.height, c.zeroOneIn, c.twiceOneIn, c.seed);
        const PlainRun plain = PlainCompress(image, c.interlaced);
        PlainRun& total = totals[c.bitCount];
        total.clears += plain.clears;
        total.keyZeroTakeovers += plain.keyZeroTakeovers;
        total.keyZeroStoredAgain += plain.keyZeroStoredAgain;
        total.clearsWithoutKeyZero += plain.clearsWithoutKeyZero;
        // The counters above add up over the images, but this is a position within one table, so
        // the largest value is kept.
        total.latestFirstKeyZero = std::max(total.latestFirstKeyZero, plain.latestFirstKeyZero);
        HGLOBAL dib = DibFromImage(image);
        const EncoderRun run = RunEncoder(dib, c.interlaced);
        GlobalFree(dib);
        EXPECT_EQ(run.result, 1);
        EXPECT_TRUE(run.subBlocks == plain.subBlocks)
            << run.subBlocks.size() << " bytes against " << plain.subBlocks.size();
    }
    for (int bitCount : {1, 4, 8}) {
        SCOPED_TRACE(bitCount);
        const PlainRun& total = totals[bitCount];
        // Each depth must show both kinds of cleared table, with and without key 0, a takeover, a
        // second store, and a first store no earlier than code 2000. If a change to the images
        // loses one of these, the comparison above no longer tests that path.
        EXPECT_GE(total.clearsWithoutKeyZero, 3);
        EXPECT_GE(total.clears - total.clearsWithoutKeyZero, 3);
        EXPECT_GE(total.keyZeroTakeovers, 1);
        EXPECT_GE(total.keyZeroStoredAgain, 1);
        EXPECT_GE(total.latestFirstKeyZero, 2000);
    }
}

// A pixel source that the frame writer never leaves, here the top rows of a
// taller DIB, goes through the reference pixel loop: the same stream of the
// same pixels.
TEST_F(WriteLzw, PixelLoopMatchesThePlainAlgorithm) {
    for (int bitCount : {1, 4, 8}) {
        SCOPED_TRACE(bitCount);
        const TestImage tall = ContentImage(bitCount, 211, 163, Content::kHalves, 77);
        TestImage top = tall;
        // Drops the two bottom rows. The pixels are kept from the top row down, so shortening the
        // list removes the same rows.
        top.height = tall.height - 2;
        top.pixels.resize(static_cast<size_t>(top.width) * top.height);
        HGLOBAL dib = DibFromImage(tall);
        ReferenceEncodeWork work{};
        work.output = DataFileCreateOpenEx("");
        ASSERT_EQ(GifAllocEncodeWork(dib, &work), 1);
        SetUpLikeTheFrameWriter(&work);
        // Height and pixel count are changed together and after the set-up, which would overwrite
        // them. The height bounds the interlaced passes and the count ends the loop, so the two
        // must describe the same image.
        work.height = static_cast<uint16_t>(top.height);
        work.pixelsLeft = int64_t{work.width} * work.height;
        EXPECT_EQ(ReferenceCompressImage(1, 0, &work, 0), 1);
        GifFreeEncodeWork(dib, &work);
        GlobalFree(dib);
        HGLOBAL block = 0;
        DataFileCloseEx(work.output, &block);
        EXPECT_TRUE(BytesOfBlock(block) == PlainCompress(top, 1).subBlocks);
        GlobalFree(block);
    }
}

}  // namespace
