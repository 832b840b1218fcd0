// Tests of the reading half of the plug-in: source buffer, byte reader and
// skips, row emitter, LZW decoder, stream walker and information query, the
// failure-injection, truncation and bit-flip sweeps, the reference check
// against giflib on files from real encoders, and the fuzzer findings.
// Fixtures are built with tests/gif_bytes.h or written inline as hex.
#include <dlfcn.h>
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gif_bytes.h"
#include "giflib_codec.h"
#include "lzw_reference.h"
#include "read/gif_read.h"
#include "test_support.h"

// ---- Observing the source reads --------------------------------------------
// The test binary defines __hreadEx itself, so the plug-in's calls land here
// first; each count asked for is recorded and the call goes on to the common
// library unchanged.
namespace {
// Null means no recording. A test points this at a vector of its own for the span it wants to
// watch and must set it back to null before that vector goes out of scope, since the hook below
// pushes into it on each call.
std::vector<int32_t>* recordedReads = nullptr;
}

extern "C" QX_EXPORT int32_t QXAPI __hreadEx(HDATAFILE file, void* buffer, int32_t count) {
    using ReadProc = int32_t (*)(HDATAFILE, void*, int32_t);
    // RTLD_NEXT asks for the next definition after this one in the search order; a plain lookup by
    // name could find this very function and recurse. The static keeps the address, so the lookup
    // runs on the first call alone.
    static ReadProc realRead = reinterpret_cast<ReadProc>(dlsym(RTLD_NEXT, "__hreadEx"));
    // What is kept is the count asked for, not the count returned, so a read that comes back short
    // is still recorded with its full request.
    if (recordedReads != nullptr) recordedReads->push_back(count);
    return realRead(file, buffer, count);
}

namespace {

// A workspace reading these bytes from a file, which is copied whole.
struct FileSourceWork {
    // The file is written first and then loaded by name with a zero block handle. Since dir is a
    // member, the file stays on disk as long as the workspace, and the destructor body releases
    // the workspace before dir is destroyed.
    explicit FileSourceWork(const Bytes& bytes) {
        WriteFileBytes(dir.File("source.gif"), bytes);
        loaded = GifReadSource(dir.File("source.gif").c_str(), 0, &work);
        start = work.cursor;
    }
    ~FileSourceWork() { GifFreeDecodeWork(&work); }
    FileSourceWork(const FileSourceWork&) = delete;
    FileSourceWork& operator=(const FileSourceWork&) = delete;

    ScratchDir dir;
    GifDecodeWork work{};
    int loaded = 0;
    uint8_t* start = nullptr;
};

// A copy of a loaded DIB, with pixel access by image coordinates.
struct Dib {
    BITMAPINFOHEADER header{};
    std::vector<RGBQUAD> colors;
    Bytes rows;
    size_t blockBytes = 0;

    // Bytes per row, rounded up to a multiple of four. The division has to come before the
    // multiplication: 33 pixels at 1 bit give (33 + 31) / 32 = 2, times 4 is 8 bytes.
    int Stride() const { return (header.biWidth * header.biBitCount + 31) / 32 * 4; }
    // The rows are stored bottom-up, so image row 0 is the last one in the array. There is no
    // range check: x and y must lie inside the image, and rows must have been filled, which
    // CopyDib skips for a malformed block.
    int Pixel(int x, int y) const {
        const uint8_t* row = rows.data() + static_cast<size_t>(header.biHeight - 1 - y) * Stride();
        switch (header.biBitCount) {
            case 1:
                // The leftmost pixel sits in the highest bit: x = 0 shifts by 7 and x = 7 by 0.
                return (row[x / 8] >> (7 - x % 8)) & 1;
            case 4:
                // Two pixels to a byte with the left one in the high nibble: of 0x12, an even x
                // reads 1 and an odd x reads 2.
                return (row[x / 2] >> (x % 2 != 0 ? 0 : 4)) & 0x0F;
            default:
                return row[x];
        }
    }
};

size_t ColorCount(const BITMAPINFOHEADER& header) {
    return header.biClrUsed != 0 ? header.biClrUsed : size_t{1} << header.biBitCount;
}

// Checks what every DIB of the loader must be, and copies it out.
Dib CopyDib(HGLOBAL handle) {
    Dib dib;
    EXPECT_EQ(QxPlatformLockCount(handle), 0u) << "the DIB comes back unlocked";
    dib.blockBytes = GlobalSize(handle);
    Bytes bytes = BytesOfBlock(handle);
    EXPECT_GE(bytes.size(), sizeof(BITMAPINFOHEADER));
    if (bytes.size() < sizeof(BITMAPINFOHEADER)) return dib;
    std::memcpy(&dib.header, bytes.data(), sizeof dib.header);
    const BITMAPINFOHEADER& h = dib.header;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_TRUE(h.biBitCount == 1 || h.biBitCount == 4 || h.biBitCount == 8) << h.biBitCount;
    EXPECT_EQ(h.biCompression, BI_RGB);
    EXPECT_EQ(h.biSizeImage,
              static_cast<uint32_t>(h.biHeight) * static_cast<uint32_t>(dib.Stride()));
    size_t colors = ColorCount(h);
    EXPECT_EQ(bytes.size(), 40 + 4 * colors + h.biSizeImage);
    if (bytes.size() != 40 + 4 * colors + h.biSizeImage) return dib;
    dib.colors.resize(colors);
    std::memcpy(dib.colors.data(), bytes.data() + 40, 4 * colors);
    dib.rows.assign(bytes.begin() + static_cast<ptrdiff_t>(40 + 4 * colors), bytes.end());
    return dib;
}

// Loads image index of a GIF held in memory; nullopt for a null result.
std::optional<Dib> LoadGif(const Bytes& gif, int32_t index, uint32_t progressParam = 0) {
    HGLOBAL block = BlockFromBytes(gif);
    HGLOBAL handle = GifLoadImage(nullptr, block, index, progressParam);
    // The source block is released before the result is looked at, so a DIB that still leaned on
    // it would show up in the checks. The returned handle belongs to the caller, and it is freed
    // below once its content is copied.
    GlobalFree(block);
    if (handle == 0) return std::nullopt;
    Dib dib = CopyDib(handle);
    GlobalFree(handle);
    return dib;
}

int32_t QueryGif(const Bytes& gif, int32_t index, GifFileInfo* info,
                 GifQueryOutcome* outcome = nullptr) {
    HGLOBAL block = BlockFromBytes(gif);
    // Takes the outcome when the caller passes none, so the query is always given a record to
    // write to.
    GifQueryOutcome ignored;
    int32_t total =
        GifQueryInfoDetailed(nullptr, block, index, info, outcome != nullptr ? outcome : &ignored);
    GlobalFree(block);
    return total;
}

// Fills the record with a byte pattern instead of zeros, so a field the query left alone can be
// told from one it set to 0. Two such records compare equal with memcmp, which is how tests show
// that a range is untouched.
GifFileInfo FilledInfo() {
    GifFileInfo info;
    std::memset(&info, 0xA5, sizeof info);
    return info;
}

// The expected pixels are row by row from the top, without padding. The size is checked first so
// that the loops stay inside the vector. A failed ASSERT leaves this helper but not the test that
// called it.
void ExpectPixels(const Dib& dib, const Bytes& pixels) {
    ASSERT_EQ(pixels.size(), static_cast<size_t>(dib.header.biWidth) * dib.header.biHeight);
    for (int y = 0; y < dib.header.biHeight; ++y) {
        for (int x = 0; x < dib.header.biWidth; ++x) {
            ASSERT_EQ(dib.Pixel(x, y), pixels[static_cast<size_t>(y) * dib.header.biWidth + x])
                << "at " << x << "," << y;
        }
    }
}

void ExpectColor(const RGBQUAD& color, int i, int seed) {
    EXPECT_EQ(color.rgbRed, TableRed(i, seed)) << "entry " << i;
    EXPECT_EQ(color.rgbGreen, TableGreen(i, seed)) << "entry " << i;
    EXPECT_EQ(color.rgbBlue, TableBlue(i, seed)) << "entry " << i;
    EXPECT_EQ(color.rgbReserved, 0) << "entry " << i;
}

// A minimum code size byte and a chain of the codes, each at the width the
// decoder reads it with.
Bytes CodeStream(int minCodeSize, const std::vector<int>& codes) {
    // The writer tracks how the decoder's table grows. For size 2 the codes 4, 1, 2, 3 take 3 bits
    // each; 2 and 3 make entries 6 and 7, the next slot is then 8, and 0 and 5 go out at 4 bits,
    // 20 bits in total.
    CodeWriter writer(minCodeSize);
    for (int code : codes) writer.Put(code);
    Bytes out{static_cast<uint8_t>(minCodeSize)};
    Append(out, SubBlocks(writer.bytes()));
    return out;
}

// Put into pixel memory before a run. A byte that still holds it was not written, which a zero
// fill could not show because 0 is also an ordinary pixel.
constexpr uint8_t kUntouched = 0xEE;

// Runs the decoder alone on data (minimum code size byte and chain) into an
// 8-bit image of width x height whose pixels start as kUntouched.
struct DecodeRun {
    // Neither of the two results the decoder is expected to give, 0 for failure and 1 for success,
    // so a run that never reached the call stands out.
    int result = -1;
    Bytes pixels;  // top-down
    uint16_t rowsDone = 0;
};

DecodeRun DecodeData(const Bytes& data, uint16_t width, uint16_t height,
                     uint32_t progressParam = 0) {
    DecodeRun run;
    SourceWork source(data);
    EXPECT_EQ(source.loaded, 1);
    EXPECT_EQ(GifAllocDecodeWork(&source.work), 1);
    // One byte a pixel, rounded up to four: a width of 5 gives 8. The three padding bytes are
    // dropped again when the pixels are collected below.
    int stride = (width + 3) / 4 * 4;
    // Header and pixel array share one buffer, as in a real DIB. The whole of it gets the marker
    // value; of the header, biBitCount is then set and the other fields keep the marker.
    std::vector<uint8_t> dib(sizeof(BITMAPINFOHEADER) + static_cast<size_t>(stride) * height,
                             kUntouched);
    auto* header = reinterpret_cast<BITMAPINFOHEADER*>(dib.data());
    header->biBitCount = 8;
    source.work.header = header;
    source.work.bits = dib.data() + sizeof(BITMAPINFOHEADER);
    source.work.stride = stride;
    source.work.width = width;
    source.work.height = height;
    run.result = GifDecodeImage(width, 0, &source.work, progressParam);
    run.rowsDone = source.work.rowsDone;
    // Turns the bottom-up rows into top-down order and takes width bytes of each, so expectations
    // can be written as the image is seen.
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = source.work.bits + static_cast<size_t>(height - 1 - y) * stride;
        run.pixels.insert(run.pixels.end(), row, row + width);
    }
    return run;
}

// These fixtures are empty and differ by name, which groups the tests and lets a group be run
// alone. Whatever is checked around each test comes from their common base.
class ReadSource : public LeakCheckedTest {};
class ReadLzw : public LeakCheckedTest {};
class ReadWalker : public LeakCheckedTest {};
class ReadInfo : public LeakCheckedTest {};
class ReadSweep : public LeakCheckedTest {};
class ReadReference : public LeakCheckedTest {};

// ---- Source buffer ----------------------------------------------------------

// A file is read into the source buffer whole.
TEST_F(ReadSource, ReadInChunksOf32767) {
    struct Case {
        const char* what;
        size_t size;
        // The counts asked for, in order. An empty file must cause no read at all, and a size that
        // is an exact multiple of the chunk must not be followed by a read of zero bytes.
        std::vector<int32_t> reads;
    } cases[] = {
        {"empty", 0, {}},
        {"one byte", 1, {1}},
        {"exactly one chunk", 32767, {32767}},
        {"one chunk and a byte", 32768, {32767, 1}},
        {"two chunks", 65534, {32767, 32767}},
        {"two chunks and a byte", 65535, {32767, 32767, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data(c.size);
        // The pattern repeats every 256 bytes, but a chunk is 32767 long, so the second chunk
        // starts with 232 where the first starts with 7. A chunk stored at the wrong place
        // therefore breaks the comparison.
        for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
        std::vector<int32_t> reads;
        recordedReads = &reads;
        FileSourceWork source(data);
        // Recording ends before the first assertion: a failed ASSERT returns from the test at
        // once, and the pointer would be left aimed at a vector that no longer exists.
        recordedReads = nullptr;
        ASSERT_EQ(source.loaded, 1);
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(source.work.sourceEnd - source.start, static_cast<ptrdiff_t>(c.size));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), source.start));
        // The zero bytes behind the data belong to the reader's contract: the byte reader hands
        // out the first of them, and table or descriptor reads may run into them.
        EXPECT_TRUE(std::all_of(source.work.sourceEnd, source.work.sourceEnd + kSourcePadBytes,
                                [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(GlobalSize(source.work.sourceHandle), c.size + kSourcePadBytes);
    }
}

TEST_F(ReadSource, FromFileMatchesMemory) {
    ScratchDir dir;
    Bytes data(40000);
    // Mixing in the high byte of the index makes one stretch of 256 bytes differ from the next, so
    // a shift by a multiple of 256 would also be noticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    WriteFileBytes(dir.File("a.gif"), data);
    GifDecodeWork work{};
    ASSERT_EQ(GifReadSource(dir.File("a.gif").c_str(), 0, &work), 1);
    EXPECT_EQ(work.sourceEnd - work.cursor, 40000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), work.cursor));
    GifFreeDecodeWork(&work);
    // The same workspace is used again after its release. A file that cannot be opened must leave
    // no handle in it, since nothing is freed after this call.
    EXPECT_EQ(GifReadSource(dir.File("missing.gif").c_str(), 0, &work), 0);
    EXPECT_EQ(work.sourceHandle, 0u);
}

TEST_F(ReadSource, ShortReadFailsAndKeepsNothing) {
    // 65535 bytes are read as 32767 + 32767 + 1, so the file rounds cut the first, a middle and
    // the last read short in turn.
    Bytes data(65535, 0x47);
    ScratchDir dir;
    WriteFileBytes(dir.File("short.gif"), data);
    // The file's three chunks, and the one read of a block's tail.
    for (uint32_t nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE(nth);
        const bool file = nth <= 3;
        uint32_t live = QxPlatformLiveBlocks();
        HGLOBAL block = file ? 0 : BlockFromBytes(data);
        GifDecodeWork work{};
        // The first three rounds fail the read of that number in file mode. The fourth round is
        // the memory mode, which makes a single read, so its count starts again at 1.
        QXComShortReadAt(file ? nth : 1);
        EXPECT_EQ(GifReadSource(file ? dir.File("short.gif").c_str() : nullptr, block, &work), 0);
        QXComResetFailures();
        EXPECT_EQ(work.sourceHandle, 0u);
        EXPECT_EQ(work.placeBlock, 0u);
        // A failed load must leave the caller's block alone: it is unlocked and still the caller's
        // to free.
        if (block != 0) {
            EXPECT_EQ(QxPlatformLockCount(block), 0u);
            GlobalFree(block);
        }
        EXPECT_EQ(QxPlatformLiveBlocks(), live);
    }
}

// Sparse files: the size alone decides, so nothing is allocated for them.
TEST_F(ReadSource, TooLargeForOneBlockIsRefused) {
    ScratchDir dir;
    struct Case {
        const char* what;
        // With the pad added, the first size is exactly 2^31. The second is 2^32, which in 32 bits
        // would be 0 and pass for an empty file, so the size has to be judged at full width.
        uint64_t size;
    } cases[] = {
        {"size plus pad reaches the block limit", 0x80000000u - kSourcePadBytes},
        {"4 GiB and more", uint64_t{1} << 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.File("big.gif");
        { std::ofstream touch(path, std::ios::binary | std::ios::trunc); }
        // The file is created empty just before, as resize_file needs an existing one; growing it
        // this way writes no data.
        std::filesystem::resize_file(path, c.size);
        uint32_t allocations = QxPlatformCallCount(QX_FAIL_ALLOC);
        GifDecodeWork work{};
        EXPECT_EQ(GifReadSource(path.c_str(), 0, &work), 0);
        // An unchanged call count shows that the size was refused before an allocation was tried,
        // not that a huge allocation failed.
        EXPECT_EQ(QxPlatformCallCount(QX_FAIL_ALLOC), allocations);
        std::filesystem::remove(path);
    }
}

TEST_F(ReadSource, ByteReaderLetsOnePadByteThrough) {
    SourceWork source({0x41, 0x42});
    ASSERT_EQ(source.loaded, 1);
    EXPECT_EQ(GifNextByte(&source.work), 0x41);
    EXPECT_EQ(GifNextByte(&source.work), 0x42);
    EXPECT_EQ(GifNextByte(&source.work), 0);  // the first of the zero bytes
    // Past the one pad byte the reader stays at -1 however often it is called, and neither the
    // count of bytes read nor the offset moves: two data bytes and one pad byte leave both at 3.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(GifNextByte(&source.work), -1);
    EXPECT_EQ(source.work.dataRead, 3);
    EXPECT_EQ(source.Offset(), 3);

    // With no data at all, the first call already gives the pad byte, so callers cannot take a
    // first successful read as proof of content.
    SourceWork empty(Bytes{});
    ASSERT_EQ(empty.loaded, 1);
    EXPECT_EQ(GifNextByte(&empty.work), 0);
    EXPECT_EQ(GifNextByte(&empty.work), -1);
}

TEST_F(ReadSource, SkipsTakeWhatTheirLabelSays) {
    struct Case {
        const char* what;
        int label;  // -1: GifSkipSubBlocks
        Bytes bytes;
        // Bytes used up, length bytes and terminator included. Plain text 02 9 9 01 7 00 takes 3 +
        // 2 + 1 = 6 and leaves the 3B. In the application case the leading 00 is the empty first
        // block and does not end the chain, so 1 + 4 = 5 are taken.
        ptrdiff_t taken;
    } cases[] = {
        {"graphic control", 0xF9, {0x04, 1, 2, 3, 4, 0x00, 0x3B}, 6},
        {"plain text", 0x01, {0x02, 9, 9, 0x01, 7, 0x00, 0x3B}, 6},
        {"application with an empty first block", 0xFF, {0x00, 0x02, 5, 6, 0x00, 0x3B}, 5},
        {"comment", 0xFE, {0x03, 'a', 'b', 'c', 0x00, 0x3B}, 5},
        {"comment of no data", 0xFE, {0x00, 0x3B}, 1},
        {"unknown label takes nothing", 0x02, {0x05, 1, 2, 0x3B}, 0},
        {"label 0 takes nothing", 0x00, {0x05, 1, 2, 0x3B}, 0},
        {"graphic control cut short", 0xF9, {0x04, 1}, 3},  // stops after the first pad byte
        {"chain starting with its terminator", -1, {0x00, 0x01}, 1},
        {"chain of two blocks", -1, {0x01, 9, 0x02, 8, 8, 0x00, 0x3B}, 6},
        {"chain cut short", -1, {0x10, 1, 2}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SourceWork source(c.bytes);
        ASSERT_EQ(source.loaded, 1);
        if (c.label < 0) {
            GifSkipSubBlocks(&source.work);
        } else {
            GifSkipExtension(c.label, &source.work);
        }
        EXPECT_EQ(source.Offset(), c.taken);
        // The running count and the offset from the start must agree after a skip, including the
        // cut-short cases, where the pad byte is counted too.
        EXPECT_EQ(source.work.dataRead, c.taken);
    }
}

TEST_F(ReadSource, WorkBuffersFailPartwayAndFreeOnce) {
    // Every allocation and every lock of a clean run fails in turn; the
    // buffers taken before it stay until GifFreeDecodeWork.
    struct Case {
        int point;
        uint32_t nth;
        uint32_t blocksLeft;  // besides the source buffer, before GifFreeDecodeWork
    };
    std::vector<Case> cases;
    for (int point : {QX_FAIL_ALLOC, QX_FAIL_LOCK}) {
        SourceWork clean({0x47});
        ASSERT_EQ(clean.loaded, 1);
        const uint32_t before = QxPlatformCallCount(point);
        ASSERT_EQ(GifAllocDecodeWork(&clean.work), 1);
        // How many calls a clean run makes is measured, not written down, so the cases follow when
        // the number of work buffers changes.
        const uint32_t calls = QxPlatformCallCount(point) - before;
        ASSERT_GT(calls, 0u);
        // The expectation is nth - 1 for locks as well as for allocations: when the third lock
        // fails, two buffers stay and the block that could not be locked has been given back.
        for (uint32_t nth = 1; nth <= calls; ++nth) cases.push_back({point, nth, nth - 1});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.point == QX_FAIL_ALLOC ? "allocation " : "lock ") +
                     std::to_string(c.nth));
        uint32_t live = QxPlatformLiveBlocks();
        SourceWork source({0x47});
        ASSERT_EQ(source.loaded, 1);
        // Clears what an earlier step may have noted, so the reason read below comes from this
        // call.
        QxClearFailure();
        // Set after the source is loaded, because loading allocates and locks too and would use up
        // the count.
        QxPlatformFailAt(c.point, c.nth);
        EXPECT_EQ(GifAllocDecodeWork(&source.work), 0);
        QxPlatformResetFailures();
        EXPECT_EQ(QxNotedFailure(), QX_REASON_NO_MEMORY);
        // The 1 is the source buffer: a single byte is copied, so the block it came from is
        // already gone.
        EXPECT_EQ(QxPlatformLiveBlocks(), live + 1 + c.blocksLeft);
        GifFreeDecodeWork(&source.work);
        EXPECT_EQ(QxPlatformLiveBlocks(), live);
        GifFreeDecodeWork(&source.work);  // a second release frees nothing
        EXPECT_EQ(QxPlatformLiveBlocks(), live);
        EXPECT_EQ(source.work.sourceHandle, 0u);
    }
}

// ---- Row emitter ------------------------------------------------------------

struct EmitterDib {
    // Builds as much of a workspace as the row emitter needs: a header with its bit count, the
    // pixel array, the stride and the height. Row, pass and the count of rows start at zero
    // through the initialiser of work.
    explicit EmitterDib(int bitCount, int width, int height) {
        stride = (width * bitCount + 31) / 32 * 4;
        memory.assign(sizeof(BITMAPINFOHEADER) + static_cast<size_t>(stride) * height, kUntouched);
        auto* header = reinterpret_cast<BITMAPINFOHEADER*>(memory.data());
        header->biBitCount = static_cast<uint16_t>(bitCount);
        work.header = header;
        work.bits = memory.data() + sizeof(BITMAPINFOHEADER);
        work.stride = stride;
        work.height = static_cast<uint16_t>(height);
    }
    // DIB row of image row r, as stored.
    Bytes Row(int r) const {
        // The array is bottom-up, so image row 0 is found at height - 1. The padding is returned
        // along with the pixels, which lets tests see that it stays untouched.
        const uint8_t* row = work.bits + static_cast<size_t>(work.height - 1 - r) * stride;
        return Bytes(row, row + stride);
    }
    std::vector<uint8_t> memory;
    GifDecodeWork work{};
    int stride = 0;
};

TEST(ReadRowEmitter, PacksToTheDibDepth) {
    struct Case {
        const char* what;
        int bitCount;
        Bytes pixels;
        // Nine pixels 1,0,1,1,0,0,1,0,1 pack into 10110010 = 0xB2, and the ninth goes alone into
        // the top bit of the next byte, 0x80. Three pixels at 4 bits give 0x12 and 0x30: the
        // unused half of a started byte becomes 0, later bytes keep their content.
        Bytes row;  // the first DIB row after the call
    } cases[] = {
        {"1 bit, nine pixels",
         1,
         {1, 0, 1, 1, 0, 0, 1, 0, 1},
         {0xB2, 0x80, kUntouched, kUntouched}},
        {"1 bit keeps the low bit only", 1, {2, 3}, {0x40, kUntouched, kUntouched, kUntouched}},
        {"4 bits, three pixels", 4, {0x1, 0x2, 0x3}, {0x12, 0x30, kUntouched, kUntouched}},
        {"4 bits keep the low nibble", 4, {0x17}, {0x70, kUntouched, kUntouched, kUntouched}},
        {"8 bits copy", 8, {9, 200, 7}, {9, 200, 7, kUntouched}},
        {"no pixels store nothing", 8, {}, {kUntouched, kUntouched, kUntouched, kUntouched}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The width is chosen so that a row is 4 bytes at each depth: 32, 8 or 4 pixels. The
        // expected rows can then be compared whole.
        EmitterDib dib(c.bitCount, 4 * 8 / c.bitCount, 2);
        GifEmitRow(c.pixels.data(), static_cast<int>(c.pixels.size()), 0, &dib.work);
        EXPECT_EQ(dib.Row(0), c.row);
        EXPECT_EQ(dib.Row(1), Bytes(4, kUntouched));
        // The position moves on even when the call brought no pixels, so an empty row still takes
        // up its place in the image.
        EXPECT_EQ(dib.work.row, 1);
        EXPECT_EQ(dib.work.rowsDone, 1);
    }
}

// Rows long enough for every width of step the packing takes, and every
// length of tail after them, against packing one pixel at a time: the
// first pixel in the top bits, the low bits of each pixel only, and nothing
// stored past the packed bytes.
TEST(ReadRowEmitter, PacksRowsOfEveryLengthAsPixelByPixel) {
    std::mt19937 random(7);
    for (int bitCount : {1, 4}) {
        for (int count = 1; count <= 300; ++count) {
            SCOPED_TRACE(testing::Message() << bitCount << " bit(s), " << count << " pixels");
            Bytes pixels(static_cast<size_t>(count));
            for (uint8_t& pixel : pixels) pixel = static_cast<uint8_t>(random());
            const int perByte = 8 / bitCount;
            Bytes expected((count + perByte - 1) / perByte, 0);
            for (int i = 0; i < count; ++i) {
                const int shift = 8 - bitCount * (i % perByte + 1);
                expected[i / perByte] |=
                    static_cast<uint8_t>((pixels[i] & ((1 << bitCount) - 1)) << shift);
            }
            EmitterDib dib(bitCount, count + 64, 1);
            GifEmitRow(pixels.data(), count, 0, &dib.work);
            const Bytes row = dib.Row(0);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), row.begin()));
            EXPECT_TRUE(std::all_of(row.begin() + static_cast<ptrdiff_t>(expected.size()),
                                    row.end(), [](uint8_t b) { return b == kUntouched; }));
        }
    }
}

TEST(ReadRowEmitter, PlacesRowsInGifOrder) {
    struct Case {
        const char* what;
        int height;
        int interlaced;
        // For height 10 the first pass takes rows 0 and 8, the second 4, the third 2 and 6, the
        // last the odd rows. For height 2 the passes starting at 4 and 2 lie outside the image and
        // are passed over, so row 1 follows row 0.
        std::vector<int> rows;  // image row of each call
    } cases[] = {
        {"sequential", 10, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"interlaced 10", 10, 1, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}},
        {"interlaced 1", 1, 1, {0}},
        {"interlaced 2", 2, 1, {0, 1}},
        {"interlaced 3", 3, 1, {0, 2, 1}},
        {"interlaced 4", 4, 1, {0, 2, 1, 3}},
        {"interlaced 5", 5, 1, {0, 4, 2, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmitterDib dib(8, 4, c.height);
        // Each call writes its number; calls past the end must change nothing.
        for (int call = 0; call < c.height + 3; ++call) {
            uint8_t pixel = static_cast<uint8_t>(call);
            GifEmitRow(&pixel, 1, c.interlaced, &dib.work);
        }
        for (int call = 0; call < c.height; ++call) {
            EXPECT_EQ(dib.Row(c.rows[call])[0], call) << "call " << call;
            EXPECT_EQ(dib.Row(c.rows[call])[1], kUntouched);
        }
        EXPECT_EQ(dib.work.row, c.height);
        // The count of rows goes on for calls past the end while the row position stops at the
        // height, so the two are not interchangeable.
        EXPECT_EQ(dib.work.rowsDone, c.height + 3);
    }
}

// After row 65528 a step of 8 gives 65536, which in 16 bits would be 0 and start the first pass
// again. Visiting each row exactly once rules that out.
TEST(ReadRowEmitter, InterlacesTheTallestImageWithoutWrapping) {
    EmitterDib dib(8, 4, 65535);
    std::vector<uint8_t> seen(65535, 0);
    std::vector<int> order;
    uint8_t pixel = 1;
    for (int call = 0; call < 65535; ++call) {
        order.push_back(dib.work.row);
        // An ASSERT because the row is the index into seen on the next line.
        ASSERT_LT(dib.work.row, 65535);
        ++seen[dib.work.row];
        GifEmitRow(&pixel, 1, 1, &dib.work);
    }
    // The first pass has 8192 rows, numbered 0 to 8191, and 8191 * 8 = 65528.
    EXPECT_EQ(order[8191], 65528);  // pass 0 ends here...
    EXPECT_EQ(order[8192], 4);      // ...and pass 1 starts
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](uint8_t n) { return n == 1; }));
    // Pass 4 is one past the last of the four passes and marks the image as finished.
    EXPECT_EQ(dib.work.pass, 4u);
    EXPECT_EQ(dib.work.row, 65535);
}

// ---- LZW decoder ------------------------------------------------------------

TEST_F(ReadLzw, DecodesCodeStreams) {
    const uint8_t U = kUntouched;
    // Minimum code size 2: clear 4, end 5, first table code 6.
    struct Case {
        const char* what;
        Bytes data;
        uint16_t width, height;
        // 1 does not mean that the image was filled: a stream that ends early, or gives too many
        // pixels, still succeeds. 0 is for a minimum code size outside 2 to 9, a source that
        // breaks off inside a sub-block, or a string too long for the stack.
        int result;
        // In {4, 1, 2, 6, 5} the 2 makes entry 6 out of 1 and 2, so 6 gives 1, 2. In {4, 1, 6, 5}
        // entry 6 is not there yet: the previous string 1 is repeated with its first pixel added,
        // 1, 1. At size 9 the pixel 300 is stored by its low eight bits, 44.
        Bytes pixels;
    } cases[] = {
        {"plain", CodeStream(2, {4, 1, 2, 3, 0, 5}), 2, 2, 1, {1, 2, 3, 0}},
        {"no leading clear", CodeStream(2, {1, 2, 3, 0, 5}), 2, 2, 1, {1, 2, 3, 0}},
        {"a run of clear codes counts as one",
         CodeStream(2, {4, 4, 4, 1, 2, 3, 0, 5}),
         2,
         2,
         1,
         {1, 2, 3, 0}},
        {"clear then end", CodeStream(2, {4, 5}), 2, 1, 1, {U, U}},
        {"first code past the table is pixel 0", CodeStream(2, {4, 7, 1, 5}), 2, 1, 1, {0, 1}},
        {"table code", CodeStream(2, {4, 1, 2, 6, 5}), 4, 1, 1, {1, 2, 1, 2}},
        {"code equal to nextSlot", CodeStream(2, {4, 1, 6, 5}), 3, 1, 1, {1, 1, 1}},
        {"code beyond nextSlot", CodeStream(2, {4, 1, 7, 5}), 3, 1, 1, {1, 1, 1}},
        {"clear resets the table", CodeStream(2, {4, 1, 2, 4, 3, 6, 5}), 5, 1, 1, {1, 2, 3, 3, 3}},
        {"chain of only its terminator", {2, 0x00}, 2, 1, 1, {U, U}},
        // 24 bits to the byte: no padding bits that could make one more code.
        {"no end code: the last row is cut short",
         CodeStream(2, {4, 1, 2, 3, 0, 1, 2}),
         4,
         2,
         1,
         {1, 2, 3, 0, 1, 2, U, U}},
        {"more pixels than the image", CodeStream(2, {4, 1, 2, 3, 0, 2, 5}), 2, 1, 1, {1, 2}},
        {"minimum code size 9", CodeStream(9, {512, 300, 1, 514, 513}), 4, 1, 1, {44, 1, 44, 1}},
        {"minimum code size 1", CodeStream(1, {2, 1, 3}), 1, 1, 0, {U}},
        {"minimum code size 10", {10, 0x01, 0x00, 0x00}, 1, 1, 0, {U}},
        {"no minimum code size byte", {}, 1, 1, 0, {U}},
        {"source ends inside a sub-block", {2, 0x05, 0x8C}, 2, 1, 0, {U, U}},
        // 7 makes entry 6, 0 makes entry 7 with itself as prefix; 7 then loops.
        {"prefix loop overflows the stack",
         CodeStream(2, {4, 0, 7, 0, 7, 5}),
         8,
         1,
         0,
         {U, U, U, U, U, U, U, U}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A sub-block is loaded whole before codes are cut from it, so in the case that ends
        // inside one nothing is written although its first byte holds complete codes. In the
        // prefix loop case four pixels are decoded, but the row of eight never fills and is not
        // stored.
        DecodeRun run = DecodeData(c.data, c.width, c.height);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.pixels, c.pixels);
    }
}

TEST_F(ReadLzw, CodeWidthGrowsAndFreezesAtTwelveBits) {
    // Minimum code size 8: the first code after clear makes no entry, so
    // after 254 more codes entry 511 exists and the width becomes 10 bits.
    CodeWriter writer(8);
    // Collected alongside the codes, because the strings asked for later are looked up in it by
    // position.
    Bytes expected;
    writer.Put(256);
    for (int i = 0; i < 255; ++i) {
        // Checked before each code is written, so the clear code and all 255 literals are known to
        // have gone out at 9 bits.
        EXPECT_EQ(writer.Width(), 9);
        writer.Put(i);
        expected.push_back(static_cast<uint8_t>(i));
    }
    EXPECT_EQ(writer.Width(), 10);
    // Literals until the table is full at 4096 entries and 12 bits.
    while (writer.NextSlot() < 4096) {
        // While the writer sends literals, each one defines a new entry made of the pixel before
        // it and itself. That is what makes the content of an entry predictable below.
        uint8_t pixel = static_cast<uint8_t>(expected.size() * 7);
        writer.Put(pixel);
        expected.push_back(pixel);
    }
    EXPECT_EQ(writer.Width(), 12);
    // The frozen table: entry 258 + i holds pixels i and i + 1 of the run.
    writer.Put(4095);
    // Entry 4095 is number 4095 - 258 = 3837 of the run, so it holds pixels 3837 and 3838, the
    // last two literals. The codes sent from here on must add no entry, or the widths would no
    // longer fit.
    expected.push_back(expected[4095 - 258]);
    expected.push_back(expected[4095 - 258 + 1]);
    writer.Put(258);
    expected.push_back(expected[0]);
    expected.push_back(expected[1]);
    writer.Put(257);
    Bytes data{8};
    Append(data, SubBlocks(writer.bytes()));

    DecodeRun run = DecodeData(data, static_cast<uint16_t>(expected.size()), 1);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.pixels, expected);
}

// A code that still needs two bytes when the first is the chain's terminator:
// the reader loads what follows the terminator as one more sub-block before
// it gives the end code.
TEST_F(ReadLzw, CodeStraddlingTheTerminatorLoadsOneMoreBlock) {
    // Minimum code size 9: 512 codes of 10 bits, then 5 of 11 bits, end one
    // bit short of a byte boundary, so the next 11-bit code needs two bytes.
    CodeWriter writer(9);
    // The clear code and 511 literals take 10 bits each; the first literal makes no entry and the
    // other 510 fill slots 514 to 1023. The remaining 5 literals take 11 bits: 5120 + 55 = 5175
    // bits, which is 7 past a byte boundary.
    writer.Put(512);
    Bytes expected;
    for (int i = 0; i < 516; ++i) {
        writer.Put(i % 200);
        expected.push_back(static_cast<uint8_t>(i % 200));
    }
    ASSERT_EQ(writer.Width(), 11);
    // One bit is left over in the last byte, and an 11-bit code then needs ten more, hence two
    // bytes. Without this remainder the test would not reach the path it is for.
    ASSERT_EQ(writer.bitCount() % 8, 7u);
    Bytes chain{9};
    Append(chain, SubBlocks(writer.bytes()));
    struct Case {
        const char* what;
        // After the terminator the second byte of the code makes the reader load another block.
        // With 02 AA BB that works and the end code follows; with 05 AA the block cannot be filled
        // and decoding fails; with nothing, the pad byte serves as a length of 0.
        Bytes after;
        int result;
    } cases[] = {
        {"a block follows the terminator", {0x02, 0xAA, 0xBB}, 1},
        {"the source ends inside that block", {0x05, 0xAA}, 0},
        {"nothing follows: the pad byte ends it", {}, 1},
    };
    // A second image row shows any pixel decoded from the bytes after the chain.
    expected.resize(2 * expected.size(), kUntouched);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecodeRun run =
            DecodeData(Concat({chain, c.after}), static_cast<uint16_t>(expected.size() / 2), 2);
        EXPECT_EQ(run.result, c.result);
        // On a failure just the result is compared; the pixels are checked where decoding
        // succeeds.
        if (c.result == 1) {
            EXPECT_EQ(run.pixels, expected);
        }
    }
}

TEST_F(ReadLzw, ReportsProgressOncePerCompletedRowAndCancels) {
    Bytes data = ImageData(PatternPixels(3, 5, 4), 2);
    ProgressLog log;
    DecodeRun run = DecodeData(data, 3, 5, log.param);
    EXPECT_EQ(run.result, 1);
    // Five rows give four reports, numbered 2 to 5. A completed row is reported when the next code
    // has been read, and the end code stops the loop before the report, so the last row is not
    // announced.
    ASSERT_EQ(log.reports.size(), 4u);
    for (size_t i = 0; i < log.reports.size(); ++i) {
        EXPECT_EQ(log.reports[i].count, static_cast<int32_t>(i) + 2);
        EXPECT_EQ(log.reports[i].total, 5);
    }

    ProgressLog oneRow;
    // With one row the next code is already the end code, so there is nothing to report.
    EXPECT_EQ(DecodeData(ImageData({1, 2, 3}, 2), 3, 1, oneRow.param).result, 1);
    EXPECT_TRUE(oneRow.reports.empty());

    // Starts from a status other than the expected one, so the 1 found below must have been set by
    // the cancelled run.
    SetErrorStatus(6);
    ProgressLog cancel;
    cancel.cancelAt = 2;
    EXPECT_EQ(DecodeData(data, 3, 5, cancel.param).result, 0);
    EXPECT_EQ(cancel.reports.size(), 2u);
    EXPECT_EQ(QXGetErrorStatus(), 1);
}

// ---- Stream walker ----------------------------------------------------------

TEST_F(ReadWalker, DepthAndColorTable) {
    struct Case {
        const char* what;
        int globalEntries, resolution, localEntries;
        uint16_t width;
        int bitCount;
        uint32_t clrUsed;
        int entries, seed;  // colour table expected: entries of table `seed`
        int stride;
    } cases[] = {
        {"2 entries, resolution 1", 2, 0, 0, 33, 1, 0, 2, 0, 8},
        {"4 entries: depth 2 gives 4 bits", 4, 0, 0, 3, 4, 4, 4, 0, 4},
        {"resolution 8 makes 8 bits of 2 entries", 2, 7, 0, 5, 8, 2, 2, 0, 8},
        {"local table of 16 over global 256", 256, 3, 16, 7, 4, 0, 16, 1, 4},
        {"256 entries", 256, 0, 0, 32, 8, 0, 256, 0, 32},
        {"8 entries: 4 bits", 8, 0, 0, 9, 4, 8, 8, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int used = c.localEntries > 0 ? c.localEntries : c.globalEntries;
        TestImage image{c.width, 3, PatternPixels(c.width, 3, used), c.localEntries};
        std::optional<Dib> dib = LoadGif(MakeGif({image}, c.globalEntries, c.resolution), 0);
        ASSERT_TRUE(dib.has_value());
        EXPECT_EQ(dib->header.biWidth, c.width);
        EXPECT_EQ(dib->header.biHeight, 3);
        EXPECT_EQ(dib->header.biBitCount, c.bitCount);
        EXPECT_EQ(dib->header.biClrUsed, c.clrUsed);
        EXPECT_EQ(dib->Stride(), c.stride);
        ASSERT_EQ(dib->colors.size(), static_cast<size_t>(c.entries));
        for (int i = 0; i < c.entries; ++i) ExpectColor(dib->colors[i], i, c.seed);
        ExpectPixels(*dib, image.pixels);
    }
}

TEST_F(ReadWalker, HeaderFields) {
    // Screen 100x100, image 5x2 at 40,30: the DIB has the image's own size.
    Bytes gif = Concat({GifSignature("GIF87a"),
                        ScreenDescriptor(100, 100, 0x91),
                        ColorTable(4),
                        ImageDescriptor(40, 30, 5, 2, 0x00),
                        ImageData(PatternPixels(5, 2, 4), 2),
                        {0x3B}});
    HGLOBAL block = BlockFromBytes(gif);
    HGLOBAL handle = GifLoadImage(nullptr, block, 0, 0);
    GlobalFree(block);
    ASSERT_NE(handle, 0u);
    Bytes bytes = BytesOfBlock(handle);
    GlobalFree(handle);
    BITMAPINFOHEADER h;
    std::memcpy(&h, bytes.data(), sizeof h);
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 5);
    EXPECT_EQ(h.biHeight, 2);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 4);  // resolution field 1 and 4 entries: depth 2
    EXPECT_EQ(h.biCompression, 0u);
    EXPECT_EQ(h.biSizeImage, 8u);
    EXPECT_EQ(h.biXPelsPerMeter, 0);
    EXPECT_EQ(h.biYPelsPerMeter, 0);
    EXPECT_EQ(h.biClrUsed, 4u);
    EXPECT_EQ(h.biClrImportant, 0u);
    EXPECT_EQ(bytes.size(), 40u + 16 + 8);
}

TEST_F(ReadWalker, SelectsTheImageByIndex) {
    TestImage first{4, 3, PatternPixels(4, 3, 4, 1), 256};
    TestImage second{6, 2, PatternPixels(6, 2, 4, 2)};
    TestImage third{5, 9, PatternPixels(5, 9, 16, 3), 16, true, 2};
    Bytes gif = MakeGif({first, second, third}, 4);
    std::optional<Dib> dib = LoadGif(gif, 0);
    ASSERT_TRUE(dib.has_value());
    EXPECT_EQ(dib->colors.size(), 256u);
    ExpectPixels(*dib, first.pixels);
    // After an image with a local table of 256, the global table of 4.
    dib = LoadGif(gif, 1);
    ASSERT_TRUE(dib.has_value());
    ASSERT_EQ(dib->colors.size(), 4u);
    for (int i = 0; i < 4; ++i) ExpectColor(dib->colors[i], i, 0);
    ExpectPixels(*dib, second.pixels);
    dib = LoadGif(gif, 2);  // interlaced, local table of 16
    ASSERT_TRUE(dib.has_value());
    for (int i = 0; i < 16; ++i) ExpectColor(dib->colors[i], i, 2);
    ExpectPixels(*dib, third.pixels);
    EXPECT_FALSE(LoadGif(gif, 3).has_value());
    EXPECT_FALSE(LoadGif(gif, -1).has_value());

    Bytes noTrailer = MakeGif({first, second}, 4, 0, false);
    EXPECT_TRUE(LoadGif(noTrailer, 1).has_value());
    EXPECT_FALSE(LoadGif(noTrailer, 2).has_value());
}

TEST_F(ReadWalker, PassesOverBlocks) {
    const Bytes head = Concat({GifSignature(), ScreenDescriptor(2, 1, 0x80), {0, 0, 0, 9, 9, 9}});
    const Bytes image = Concat({ImageDescriptor(0, 0, 2, 1, 0x00), ImageData({1, 0}, 2)});
    struct Case {
        const char* what;
        // An unknown label is followed by bytes that the walker then meets one at a time. 03, 10,
        // 20 and 30 are none of the marks for an image, an extension or the trailer, so it gets
        // through to the image.
        Bytes between;
        bool loads;
    } cases[] = {
        {"empty comment", {0x21, 0xFE, 0x00}, true},
        {"comment, graphic control, application",
         Concat({CommentExtension("hi"),
                 GraphicControl(),
                 {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03,
                  0x01, 0x00, 0x00, 0x00}}),
         true},
        {"stray zero byte", {0x00}, true},
        {"unknown label, stepped over byte by byte", {0x21, 0x77, 0x03, 0x10, 0x20, 0x30}, true},
        {"trailer before the image", {0x3B}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Dib> dib = LoadGif(Concat({head, c.between, image, {0x3B}}), 0);
        ASSERT_EQ(dib.has_value(), c.loads);
        if (c.loads) ExpectPixels(*dib, {1, 0});
    }
}

TEST_F(ReadWalker, EndsOnDataCutShort) {
    const Bytes head = Concat({GifSignature(), ScreenDescriptor(2, 1, 0x80), {0, 0, 0, 9, 9, 9}});
    struct Case {
        const char* what;
        Bytes gif;
        bool loads;
    } cases[] = {
        {"ends inside a graphic control extension", Concat({head, {0x21, 0xF9, 0x04, 0x01}}),
         false},
        {"ends after the minimum code size byte: all pixels 0",
         Concat({head, ImageDescriptor(0, 0, 2, 1, 0x00), {0x02}}), true},
        {"global table reaching past the zero bytes",
         Concat({GifSignature(), ScreenDescriptor(2, 1, 0x87), ColorTable(2)}), false},
        {"descriptor running into the zero bytes", Concat({head, {0x2C, 0, 0}}), false},
        {"local table reaching past the zero bytes",
         Concat({head, ImageDescriptor(0, 0, 2, 1, 0x87), ColorTable(2)}), false},
        {"signature one character off", Concat({GifSignature("GIF88a"), head}), false},
        {"empty source", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Dib> dib = LoadGif(c.gif, 0);
        ASSERT_EQ(dib.has_value(), c.loads);
        if (c.loads) {
            EXPECT_TRUE(
                std::all_of(dib->rows.begin(), dib->rows.end(), [](uint8_t b) { return b == 0; }));
        }
    }
}

TEST_F(ReadWalker, NoTableGivesBlackEntries) {
    TestImage image{3, 2, PatternPixels(3, 2, 2)};
    std::optional<Dib> dib = LoadGif(MakeGif({image}, 0), 0);
    ASSERT_TRUE(dib.has_value());
    ASSERT_EQ(dib->colors.size(), 2u);
    for (const RGBQUAD& color : dib->colors) {
        EXPECT_EQ(color.rgbRed | color.rgbGreen | color.rgbBlue | color.rgbReserved, 0);
    }
    ExpectPixels(*dib, image.pixels);
}

TEST_F(ReadWalker, EmptyImagesLoadWithoutPixels) {
    struct Case {
        const char* what;
        uint16_t width, height;
        Bytes data;
        bool loads;
    } cases[] = {
        {"width 0", 0, 5, ImageData({1, 2, 3, 0, 1}, 2), true},
        {"height 0", 7, 0, ImageData({1, 2, 3, 0, 1}, 2), true},
        {"width 0, codes still read: a broken chain fails", 0, 5, {0x02, 0x05, 0x8C}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes gif = Concat({GifSignature(),
                            ScreenDescriptor(1, 1, 0x81),
                            ColorTable(4),
                            ImageDescriptor(0, 0, c.width, c.height, 0x00),
                            c.data,
                            {0x3B}});
        std::optional<Dib> dib = LoadGif(gif, 0);
        ASSERT_EQ(dib.has_value(), c.loads);
        if (!c.loads) continue;
        EXPECT_EQ(dib->header.biWidth, c.width);
        EXPECT_EQ(dib->header.biHeight, c.height);
        EXPECT_EQ(dib->header.biSizeImage, 0u);
        EXPECT_TRUE(dib->rows.empty());
    }
}

TEST_F(ReadWalker, RefusesADibOverTheBlockLimit) {
    // 65535 x 65535 at 8 bits is 4 GiB of rows: refused before allocation.
    Bytes gif = Concat({GifSignature(),
                        ScreenDescriptor(1, 1, 0xF7),
                        ColorTable(256),
                        ImageDescriptor(0, 0, 65535, 65535, 0x00),
                        ImageData({1}, 8),
                        {0x3B}});
    HGLOBAL block = BlockFromBytes(gif);
    // What the source and the workspace take, counted on a run that stops there.
    uint32_t allocations = QxPlatformCallCount(QX_FAIL_ALLOC);
    GifDecodeWork work{};
    ASSERT_EQ(GifReadSource(nullptr, block, &work), 1);
    ASSERT_EQ(GifAllocDecodeWork(&work), 1);
    GifFreeDecodeWork(&work);
    const uint32_t workspace = QxPlatformCallCount(QX_FAIL_ALLOC) - allocations;
    ASSERT_GT(workspace, 0u);

    QxClearFailure();
    allocations = QxPlatformCallCount(QX_FAIL_ALLOC);
    EXPECT_EQ(GifLoadImage(nullptr, block, 0, 0), 0u);
    EXPECT_EQ(QxPlatformCallCount(QX_FAIL_ALLOC) - allocations, workspace) << "only the workspace";
    EXPECT_EQ(QxNotedFailure(), QX_REASON_TOO_LARGE);
    GlobalFree(block);
}

// ---- Information query ------------------------------------------------------

TEST_F(ReadInfo, VersionsAndRefusal) {
    TestImage image{3, 2, PatternPixels(3, 2, 4)};
    Bytes gif89 = MakeGif({image});
    Bytes gif87 = gif89;
    // Character 4 is the 9 of GIF89a, so the two files differ in nothing but the version.
    gif87[4] = '7';
    struct Case {
        const char* what;
        Bytes gif;
        // The query returns the sum of the image heights, here 2 for a single image of two rows,
        // and 0 when the signature is refused.
        int32_t total;
        int version;  // 0: record untouched
    } cases[] = {
        {"GIF89a", gif89, 2, 7},
        {"GIF87a", gif87, 2, 6},
        {"GIF88a", Concat({GifSignature("GIF88a"), Bytes(gif89.begin() + 6, gif89.end())}), 0, 0},
        {"gif89a", Concat({GifSignature("gif89a"), Bytes(gif89.begin() + 6, gif89.end())}), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GifFileInfo info = FilledInfo();
        // Set to 0 so that a 6 below can come from this query alone.
        SetErrorStatus(0);
        EXPECT_EQ(QueryGif(c.gif, 0, &info), c.total);
        if (c.version == 0) {
            GifFileInfo untouched = FilledInfo();
            // A refused signature must leave the whole record as it was, so it is compared byte by
            // byte.
            EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
            EXPECT_EQ(QXGetErrorStatus(), 6);
        } else {
            EXPECT_EQ(info.gifVersion, c.version);
            EXPECT_EQ(QXGetErrorStatus(), 0);
        }
    }
}

TEST_F(ReadInfo, FieldsOfTheChosenImage) {
    TestImage a{10, 10, PatternPixels(10, 10, 4)};
    TestImage b{100, 20, PatternPixels(100, 20, 256), 256, true};
    TestImage c{33, 30, PatternPixels(33, 30, 2), 2};
    Bytes gif = MakeGif({a, b, c}, 4);
    struct Case {
        const char* what;
        int32_t index;
        // The depth only grows along the file: image 1 raises it to 8, and image 2 keeps 8
        // although its own table has two entries. Its row is then 33 bytes, rounded up to 36.
        int16_t depth;
        uint32_t width, height;
        int32_t rowBytes;
        uint16_t interlace;
    } cases[] = {
        {"index -1 reports image 0", -1, 2, 10, 10, 4, 0},
        {"image 0", 0, 2, 10, 10, 4, 0},
        {"image 1", 1, 8, 100, 20, 100, 1},
        {"image 2 keeps the running depth of 8", 2, 8, 33, 30, 36, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        GifFileInfo info = FilledInfo();
        // 10 + 20 + 30 rows. The total covers the whole file and does not depend on the index
        // asked for.
        EXPECT_EQ(QueryGif(gif, k.index, &info), 60);
        EXPECT_EQ(info.colorDepth, k.depth);
        EXPECT_EQ(info.imageWidth, k.width);
        EXPECT_EQ(info.imageHeight, k.height);
        EXPECT_EQ(info.rowBytes, k.rowBytes);
        EXPECT_EQ(info.imageBytes, k.rowBytes * static_cast<int32_t>(k.height));
        EXPECT_EQ(info.interlaceFlag, k.interlace);
        EXPECT_EQ(info.imageCount, 3);
        EXPECT_EQ(info.gifVersion, 7);
        GifFileInfo untouched = FilledInfo();
        // The reserved ranges, and the comment text when the file has no comment, must come back
        // exactly as the caller left them.
        EXPECT_EQ(std::memcmp(info.reserved2, untouched.reserved2, sizeof info.reserved2), 0);
        EXPECT_EQ(std::memcmp(info.reserved34, untouched.reserved34, sizeof info.reserved34), 0);
        EXPECT_EQ(std::memcmp(info.commentText, untouched.commentText, sizeof info.commentText), 0);
        EXPECT_EQ(std::memcmp(info.reserved2088, untouched.reserved2088, sizeof info.reserved2088),
                  0);
    }

    GifFileInfo info = FilledInfo();
    // An index past the last image is no error: the total and the count are still delivered, while
    // the fields describing one image keep their old content.
    EXPECT_EQ(QueryGif(gif, 5, &info), 60);
    GifFileInfo untouched = FilledInfo();
    EXPECT_EQ(info.colorDepth, untouched.colorDepth);
    EXPECT_EQ(info.imageWidth, untouched.imageWidth);
    EXPECT_EQ(info.imageHeight, untouched.imageHeight);
    EXPECT_EQ(info.rowBytes, untouched.rowBytes);
    EXPECT_EQ(info.imageBytes, untouched.imageBytes);
    EXPECT_EQ(info.interlaceFlag, untouched.interlaceFlag);
    EXPECT_EQ(info.imageCount, 3);
}

TEST_F(ReadInfo, RunningDepthAndRowBytes) {
    TestImage big{10, 1, PatternPixels(10, 1, 256), 256};
    TestImage plain{10, 1, PatternPixels(10, 1, 4)};
    struct Case {
        const char* what;
        Bytes gif;
        int32_t index;
        int16_t depth;
        // Computed from the depth itself, not from a DIB bit count: width 10 at depth 3 is 30
        // bits, one group of 4 bytes, where 4 bits a pixel would have needed 8.
        int32_t rowBytes;
    } cases[] = {
        {"local 256 then none: index 0", MakeGif({big, plain}, 4), 0, 8, 12},
        {"local 256 then none: index 1", MakeGif({big, plain}, 4), 1, 8, 12},
        {"none then local 256: index 0", MakeGif({plain, big}, 4), 0, 2, 4},
        {"width 10 at depth 3", MakeGif({plain}, 4, 2), 0, 3, 4},
        {"width 33 at depth 1", MakeGif({{33, 1, PatternPixels(33, 1, 2)}}, 2), 0, 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GifFileInfo info = FilledInfo();
        EXPECT_GT(QueryGif(c.gif, c.index, &info), 0);
        EXPECT_EQ(info.colorDepth, c.depth);
        EXPECT_EQ(info.rowBytes, c.rowBytes);
    }
}

TEST_F(ReadInfo, CapturesTheLastComment) {
    const Bytes head = Concat({GifSignature(), ScreenDescriptor(1, 1, 0x80), ColorTable(2)});
    const Bytes image = Concat({ImageDescriptor(0, 0, 1, 1, 0), ImageData({1}, 2)});
    std::string longText(3000, 'x');
    for (size_t i = 0; i < longText.size(); ++i) longText[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char* what;
        Bytes gif;
        int32_t total;
        std::string text;   // read as a zero-terminated string
        std::string after;  // bytes expected right after the zero
    } cases[] = {
        {"one comment", Concat({head, CommentExtension("hello"), image, {0x3B}}), 1, "hello", ""},
        {"a later, shorter one wins",
         Concat({head, CommentExtension("hello"), image, CommentExtension("ab"), {0x3B}}), 1, "ab",
         "lo"},
        {"joined across sub-blocks, no image",
         Concat({head, CommentExtension("abcdefg", 3), {0x3B}}), 0, "abcdefg", ""},
        {"an empty one stores nothing",
         Concat({head, CommentExtension("hello"), {0x21, 0xFE, 0x00}, image, {0x3B}}), 1, "hello",
         ""},
        {"after the last image, without trailer", Concat({head, image, CommentExtension("end")}), 1,
         "end", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GifFileInfo info{};
        EXPECT_EQ(QueryGif(c.gif, 0, &info), c.total);
        EXPECT_STREQ(info.commentText, c.text.c_str());
        EXPECT_EQ(std::string(info.commentText + c.text.size() + 1, c.after.size()), c.after);
    }

    GifFileInfo info = FilledInfo();
    EXPECT_EQ(QueryGif(Concat({head, CommentExtension(longText), image, {0x3B}}), 0, &info), 1);
    EXPECT_EQ(std::string(info.commentText, 2047), longText.substr(0, 2047));
    EXPECT_EQ(info.commentText[2047], '\0');
}

TEST_F(ReadInfo, CountsAndTotals) {
    const Bytes head = Concat({GifSignature(), ScreenDescriptor(1, 1, 0x80), ColorTable(2)});
    auto image = [](uint16_t height) {
        return Concat({ImageDescriptor(0, 0, 1, height, 0), {0x02, 0x00}});
    };
    struct Case {
        const char* what;
        Bytes gif;
        int32_t total;
        int status;
        uint16_t count;
    } cases[] = {
        {"three images", Concat({head, image(10), image(20), image(30), {0x3B}}), 60, 0, 3},
        {"no trailer", Concat({head, image(10), image(20)}), 30, 0, 2},
        {"no image", Concat({head, {0x3B}}), 0, 0, 0},
        {"no image, no trailer", head, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GifFileInfo info = FilledInfo();
        GifQueryOutcome outcome{};
        EXPECT_EQ(QueryGif(c.gif, 0, &info, &outcome), c.total);
        EXPECT_EQ(QXGetErrorStatus(), c.status);
        EXPECT_EQ(info.imageCount, c.count);
        EXPECT_EQ(info.gifVersion, 7);
        EXPECT_EQ(outcome.completed, 1);
        EXPECT_EQ(outcome.imageCount, c.count);
    }
}

// 70000 images of 65535 rows: the count passes 16 bits and the total 31.
TEST_F(ReadInfo, CountAndTotalDoNotWrap) {
    Bytes gif = Concat({GifSignature(), ScreenDescriptor(1, 1, 0x80), ColorTable(2)});
    Bytes image = Concat({ImageDescriptor(0, 0, 0, 65535, 0), {0x02, 0x00}});
    for (int i = 0; i < 70000; ++i) Append(gif, image);
    gif.push_back(0x3B);
    GifFileInfo info = FilledInfo();
    GifQueryOutcome outcome{};
    EXPECT_EQ(QueryGif(gif, 0, &info, &outcome), 0x7FFFFFFF);
    EXPECT_EQ(info.imageCount, 70000 - 65536);
    EXPECT_EQ(outcome.imageCount, 70000u);
    EXPECT_EQ(outcome.completed, 1);
    EXPECT_EQ(QueryGif(gif, 0, &info), 0x7FFFFFFF);
}

TEST_F(ReadInfo, ImageBytesDoNotTurnNegative) {
    Bytes gif = Concat({GifSignature(),
                        ScreenDescriptor(1, 1, 0xF7),
                        ColorTable(256),
                        ImageDescriptor(0, 0, 65535, 65535, 0),
                        {0x08, 0x00, 0x3B}});
    GifFileInfo info = FilledInfo();
    EXPECT_EQ(QueryGif(gif, 0, &info), 65535);
    EXPECT_EQ(info.rowBytes, 65536);
    EXPECT_EQ(info.imageBytes, 0x7FFFFFFF);
}

TEST_F(ReadInfo, FaultsBeyondTheZeroBytes) {
    const Bytes head = Concat({GifSignature(), ScreenDescriptor(1, 1, 0x80), ColorTable(2)});
    struct Case {
        const char* what;
        Bytes gif;
        int32_t total;
        int status;
    } cases[] = {
        {"global table past the zero bytes",
         Concat({GifSignature(), ScreenDescriptor(1, 1, 0x87), ColorTable(2)}), 0, 6},
        {"local table past the zero bytes", Concat({head, ImageDescriptor(0, 0, 1, 1, 0x87)}), 0,
         6},
        {"comment announced longer than the data",
         Concat({head, ImageDescriptor(0, 0, 1, 1, 0), {0x02, 0x00}, {0x21, 0xFE, 0x20, 'a'}}), 0,
         6},
        {"comment ending in the zero bytes",
         Concat({head, ImageDescriptor(0, 0, 1, 1, 0), {0x02, 0x00}, {0x21, 0xFE, 0x04, 'a'}}), 1,
         0},
        {"descriptor at the very end", Concat({head, {0x2C}}), 0, 6},
        {"descriptor one byte before the end", Concat({head, {0x2C, 0x00}}), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GifFileInfo info = FilledInfo();
        GifQueryOutcome outcome{};
        EXPECT_EQ(QueryGif(c.gif, 0, &info, &outcome), c.total);
        EXPECT_EQ(QXGetErrorStatus(), c.status);
        EXPECT_EQ(outcome.completed, c.status == 0 ? 1 : 0);
        EXPECT_EQ(info.gifVersion, 7);  // written before the fault
    }
}

// ---- Sweeps -----------------------------------------------------------------

Bytes SmallMultiImageGif() {
    TestImage a{5, 3, PatternPixels(5, 3, 4)};
    TestImage b{3, 9, PatternPixels(3, 9, 16, 1), 16, true};
    TestImage c{9, 2, PatternPixels(9, 2, 2, 2)};
    Bytes gif = MakeGif({a, b, c}, 4);
    // A comment and a graphic control block in the middle.
    Bytes extras = Concat({CommentExtension("sweep"), GraphicControl()});
    // 13 is the signature of 6 bytes and the screen descriptor of 7, and 12 the four colours of
    // the global table, so the two blocks go in directly before the first image. With another
    // table size this offset would have to follow.
    gif.insert(gif.begin() + 13 + 12, extras.begin(), extras.end());
    return gif;
}

// Every allocation and every lock of a query and of a load, in file and in
// memory mode, fails once in turn; each call fails cleanly.
TEST_F(ReadSweep, FailEachAllocationAndLock) {
    Bytes gif = SmallMultiImageGif();
    // Makes sure that the file loads undisturbed; otherwise the failures forced below would prove
    // nothing.
    ASSERT_TRUE(LoadGif(gif, 1).has_value());
    ScratchDir dir;
    WriteFileBytes(dir.File("s.gif"), gif);
    HGLOBAL block = BlockFromBytes(gif);
    ProgressLog quiet;
    for (int fileMode = 0; fileMode < 2; ++fileMode) {
        std::string path = dir.File("s.gif");
        const char* name = fileMode != 0 ? path.c_str() : nullptr;
        for (int point : {QX_FAIL_ALLOC, QX_FAIL_LOCK}) {
            for (int call = 0; call < 2; ++call) {
                // One query or one load, with true for success. The DIB is released inside, so a
                // successful run leaves no block behind and the live count can be compared around
                // the call.
                auto run = [&]() -> bool {
                    if (call == 0) {
                        GifFileInfo info{};
                        return GifQueryInfo(name, block, 1, &info) > 0;
                    }
                    HGLOBAL dib = GifLoadImage(name, block, 1, quiet.param);
                    GlobalFree(dib);
                    return dib != 0;
                };
                uint32_t before = QxPlatformCallCount(point);
                ASSERT_TRUE(run());
                // The clean run just made gives the number of calls, and each one is then made to
                // fail once. The counts differ between query and load and between the two modes,
                // so they are taken anew for each combination.
                uint32_t calls = QxPlatformCallCount(point) - before;
                ASSERT_GT(calls, 0u);
                for (uint32_t nth = 1; nth <= calls; ++nth) {
                    SCOPED_TRACE(::testing::Message() << "file " << fileMode << " point " << point
                                                      << " call " << call << " nth " << nth);
                    uint32_t live = QxPlatformLiveBlocks();
                    QxPlatformFailAt(point, nth);
                    EXPECT_FALSE(run());
                    QxPlatformResetFailures();
                    EXPECT_EQ(QxPlatformLiveBlocks(), live);
                    // The shared block must come back unlocked after each failure, as the
                    // following rounds use it again.
                    EXPECT_EQ(QxPlatformLockCount(block), 0u);
                }
            }
        }
    }
    GlobalFree(block);
}

// Each prefix of the file and each single bit flipped, through every image
// index: a null result or a well-formed DIB, and nothing left behind.
TEST_F(ReadSweep, TruncatedAndFlippedGifs) {
    Bytes gif = SmallMultiImageGif();
    uint32_t live = QxPlatformLiveBlocks();
    ProgressLog quiet;
    auto loadAll = [&](const Bytes& bytes) {
        HGLOBAL block = BlockFromBytes(bytes);
        // With three images, -1 and 3 are the indices just outside on either side. Damage can also
        // change the number of images, and no result is demanded for a particular index.
        for (int32_t index = -1; index <= 3; ++index) {
            HGLOBAL dib = GifLoadImage(nullptr, block, index, quiet.param);
            if (dib != 0) {
                // Called for the checks inside it; the copy is thrown away.
                CopyDib(dib);
                GlobalFree(dib);
            }
            GifFileInfo info{};
            (void)GifQueryInfo(nullptr, block, index, &info);
        }
        GlobalFree(block);
    };
    for (size_t length = 0; length < gif.size(); ++length) {
        SCOPED_TRACE(::testing::Message() << "truncated to " << length);
        loadAll(Bytes(gif.begin(), gif.begin() + static_cast<ptrdiff_t>(length)));
        // Compared after each input, so a leaked block is reported with the length or bit that
        // caused it.
        ASSERT_EQ(QxPlatformLiveBlocks(), live);
    }
    for (size_t bit = 0; bit < gif.size() * 8; ++bit) {
        SCOPED_TRACE(::testing::Message() << "bit " << bit);
        Bytes flipped = gif;
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        loadAll(flipped);
        ASSERT_EQ(QxPlatformLiveBlocks(), live);
    }
}

// ---- Reference check against giflib -----------------------------------------

TEST_F(ReadReference, MatchesGiflib) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(QX_TEST_DATA_DIR)) {
        if (entry.path().extension() == ".gif") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 10u);
    int imagesCompared = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const GiflibGif reference = DecodeWithGiflib(ReadFileBytes(path.string()));
        ASSERT_TRUE(reference.ok);
        const int imageCount = static_cast<int>(reference.frames.size());
        GifFileInfo info{};
        EXPECT_EQ(GifQueryInfo(path.c_str(), 0, 0, &info) > 0, imageCount > 0);
        EXPECT_EQ(info.imageCount, imageCount);
        for (int i = 0; i < imageCount; ++i) {
            SCOPED_TRACE(::testing::Message() << "image " << i);
            const GiflibFrame& image = reference.frames[static_cast<size_t>(i)];
            HGLOBAL handle = GifLoadImage(path.c_str(), 0, i, 0);
            ASSERT_NE(handle, 0u);
            Dib dib = CopyDib(handle);
            GlobalFree(handle);
            ASSERT_EQ(dib.header.biWidth, image.width);
            ASSERT_EQ(dib.header.biHeight, image.height);
            for (int y = 0; y < image.height; ++y) {
                for (int x = 0; x < image.width; ++x) {
                    ASSERT_EQ(dib.Pixel(x, y),
                              image.pixels[static_cast<size_t>(y) * image.width + x])
                        << "at " << x << "," << y;
                }
            }
            // The table in use: the image's own, else the global one.
            ASSERT_FALSE(image.colors.empty());
            size_t shared = std::min(dib.colors.size(), image.colors.size());
            EXPECT_EQ(shared, image.colors.size());
            for (size_t k = 0; k < shared; ++k) {
                EXPECT_EQ(dib.colors[k].rgbRed, image.colors[k].rgbRed) << "entry " << k;
                EXPECT_EQ(dib.colors[k].rgbGreen, image.colors[k].rgbGreen) << "entry " << k;
                EXPECT_EQ(dib.colors[k].rgbBlue, image.colors[k].rgbBlue) << "entry " << k;
            }
            ++imagesCompared;
        }
    }
    EXPECT_GE(imagesCompared, 20);
}

}  // namespace

// ---- Differential check of the decoder --------------------------------------
// Random images, random code streams and damaged streams, decoded by the
// decoder and by the plain decoder of tests/support/lzw_reference.h, which
// must agree on everything that shows.

namespace {

// A draw below n.
unsigned Below(std::mt19937& random, unsigned n) { return static_cast<unsigned>(random() % n); }

// The image data (minimum code size byte and sub-blocks) that giflib writes
// for these pixels with a table of 2^bits colours.
Bytes GiflibImageData(const Bytes& pixels, int width, int height, int bits) {
    const GiflibColorMap black(std::vector<RGBQUAD>(size_t{1} << bits));
    GiflibScreen screen;
    screen.width = width;
    screen.height = height;
    screen.colorResolution = bits;
    screen.globalTable = black.get();
    screen.gif89 = false;
    GiflibImage image;
    image.width = width;
    image.height = height;
    image.pixels = pixels.data();
    const Bytes gif = EncodeWithGiflib(screen, {image});
    // Header, screen descriptor, colour table, image descriptor; the trailer.
    size_t start = 13 + 3 * (size_t{1} << bits) + 10;
    return Bytes(gif.begin() + static_cast<ptrdiff_t>(start), gif.end() - 1);
}

// The same chain cut into sub-blocks of random lengths.
Bytes Rechunk(const Bytes& data, std::mt19937& random) {
    Bytes joined;
    // Index 0 is the minimum code size byte, so the first length byte is at 1. The contents of the
    // blocks are joined first and then cut anew.
    size_t at = 1;
    while (at < data.size() && data[at] != 0) {
        joined.insert(joined.end(), data.begin() + static_cast<ptrdiff_t>(at) + 1,
                      data.begin() + static_cast<ptrdiff_t>(at + 1 + data[at]));
        at += 1 + data[at];
    }
    Bytes out{data[0]};
    for (size_t from = 0; from < joined.size();) {
        // From 1 to 255, and no more than is left. A length of 0 must not come up, as it would end
        // the chain early. Codes may straddle block borders, so a cut can fall anywhere.
        size_t length = std::min<size_t>(joined.size() - from, 1 + Below(random, 255));
        out.push_back(static_cast<uint8_t>(length));
        out.insert(out.end(), joined.begin() + static_cast<ptrdiff_t>(from),
                   joined.begin() + static_cast<ptrdiff_t>(from + length));
        from += length;
    }
    out.push_back(0);
    return out;
}

// Pixels below 2^bits: noise, runs of one colour, or short repeated motifs,
// so that strings come short, long, and across row ends.
Bytes RandomPixels(int width, int height, int bits, std::mt19937& random) {
    Bytes pixels(static_cast<size_t>(width) * height);
    unsigned colors = 1u << bits;
    switch (Below(random, 3)) {
        case 0:
            for (auto& p : pixels) p = static_cast<uint8_t>(Below(random, colors));
            break;
        case 1: {
            uint8_t color = 0;
            for (auto& p : pixels) {
                if (Below(random, 40) == 0) color = static_cast<uint8_t>(Below(random, colors));
                p = color;
            }
            break;
        }
        default: {
            Bytes motif(1 + Below(random, 12));
            for (auto& p : motif) p = static_cast<uint8_t>(Below(random, colors));
            for (size_t i = 0; i < pixels.size(); ++i) {
                pixels[i] = Below(random, 50) == 0 ? static_cast<uint8_t>(Below(random, colors))
                                                   : motif[i % motif.size()];
            }
            break;
        }
    }
    return pixels;
}

// Codes as an encoder would hardly send them: table codes, the code being
// defined, codes beyond it or none, clear codes or none (the table then fills
// and freezes), an end code in the middle or at the end or none.
Bytes RandomCodes(int minCodeSize, std::mt19937& random) {
    CodeWriter writer(minCodeSize);
    // These three are drawn once for the stream, so some streams have no clear codes at all and
    // keep the full table to their end.
    bool clears = Below(random, 3) != 0;
    bool ends = Below(random, 4) == 0;
    bool beyond = Below(random, 2) == 0;
    int count = 1 + static_cast<int>(Below(random, 8000));
    for (int i = 0; i < count; ++i) {
        unsigned kind = Below(random, 100);
        int code;
        if (kind < 40) {
            code = static_cast<int>(Below(random, static_cast<unsigned>(writer.Clear())));
        } else if (kind < 80) {
            code = writer.Clear() + 2 + static_cast<int>(Below(random, 4096));
            // Limited to entries that exist. Straight after a clear there are none, and the limit
            // is then the end code: at size 2 the next slot is 6 and 6 - 1 = 5. The next line
            // replaces that by pixel 0.
            code = std::min(code, writer.NextSlot() - 1);
            if (code < writer.Clear() + 2) code = 0;
        } else if (kind < 90) {
            code = writer.NextSlot();
        } else if (kind < 96) {
            code = writer.NextSlot() + (beyond ? static_cast<int>(Below(random, 8)) : 0);
        } else if (kind < 99) {
            code = clears ? writer.Clear() : 0;
        } else {
            code = ends ? writer.End() : 1;
        }
        // A code must fit the width the writer is at: at 3 bits anything above 7 becomes 7.
        // Otherwise the writer and the decoder would no longer agree on where codes begin.
        writer.Put(std::min(code, (1 << writer.Width()) - 1));
    }
    if (Below(random, 2) == 0) writer.Put(writer.End());
    Bytes data{static_cast<uint8_t>(minCodeSize)};
    Append(data, SubBlocks(writer.bytes(), 1 + Below(random, 255)));
    return data;
}

void Damage(Bytes& data, std::mt19937& random) {
    int changes = 1 + static_cast<int>(Below(random, 4));
    // Cutting the data can empty it, and a position could then no longer be drawn, so the loop
    // also ends on empty data.
    for (int i = 0; i < changes && !data.empty(); ++i) {
        size_t at = Below(random, static_cast<unsigned>(data.size()));
        switch (Below(random, 4)) {
            case 0:
                data[at] ^= static_cast<uint8_t>(1u << Below(random, 8));
                break;
            case 1:
                data[at] = static_cast<uint8_t>(random());
                break;
            case 2:
                data.resize(at);
                break;
            default:
                data.insert(data.begin() + static_cast<ptrdiff_t>(at),
                            static_cast<uint8_t>(random()));
                break;
        }
    }
}

// Fails the test at the first thing in which the two decodes differ.
void ExpectSameDecode(const Bytes& data, const Geometry& g, size_t cancelAt, uint32_t seed) {
    ASSERT_EQ(DecodeDifference(data, g, cancelAt, seed), "");
}

}  // namespace

TEST_F(ReadLzw, MatchesAPlainDecoderOnRandomStreams) {
    for (uint32_t seed = 1; seed <= 1500; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        // The seed decides everything drawn in a round, so a failure can be repeated from the seed
        // in its message. Draws must keep their order, or the same seed means another stream.
        std::mt19937 random(seed);
        // Mostly rows wide enough for strings written straight into the row,
        // sometimes rows a few pixels wide, and a few noise images large
        // enough to fill the table again and again.
        Geometry g{};
        unsigned shape = Below(random, 10);
        // Shapes 0 and 1 are 1 to 9 pixels wide, 2 to 8 up to 120, and 9 up to 400 wide and 100
        // high.
        g.width = shape < 2 ? 1 + static_cast<int>(Below(random, 9))
                            : 1 + static_cast<int>(Below(random, shape < 9 ? 120 : 400));
        g.height = 1 + static_cast<int>(Below(random, shape < 9 ? 40 : 100));
        const int kBitCounts[3] = {1, 4, 8};
        g.bitCount = kBitCounts[Below(random, 3)];
        g.interlaced = Below(random, 3) == 0;
        // In one round of four the run is cancelled at report 1 to 6. If the image gives fewer
        // reports, it simply runs to its end.
        size_t cancelAt = Below(random, 4) == 0 ? 1 + Below(random, 6) : 0;

        Bytes data;
        unsigned kind = Below(random, 3);
        // Kind 0 is an intact giflib stream, kind 2 the same with damage, and kind 1 a stream of
        // random codes, of which a third are damaged.
        if (kind == 0 || kind == 2) {
            int bits = 1 + static_cast<int>(Below(random, 8));
            data = GiflibImageData(RandomPixels(g.width, g.height, bits, random), g.width, g.height,
                                   bits);
            if (Below(random, 2) == 0) data = Rechunk(data, random);
            // Bytes behind the chain, which must not be taken for codes. They are added before the
            // damage, so damage can also join them to the chain.
            if (Below(random, 4) == 0) data.insert(data.end(), 1 + Below(random, 8), 0x5A);
            if (kind == 2) Damage(data, random);
        } else {
            data = RandomCodes(2 + static_cast<int>(Below(random, 8)), random);
            if (Below(random, 3) == 0) Damage(data, random);
        }
        ExpectSameDecode(data, g, cancelAt, seed);
        // An ASSERT failing in the helper leaves just the helper; without this the loop would go
        // on through the remaining seeds.
        if (HasFatalFailure()) return;
    }
}

namespace {

// A smooth field under an ordered dither, with grain: one pixel in every
// `grain` or so is random. Fine grain makes strings of a few pixels, coarse
// grain strings of dozens, so that images of this kind, large enough for
// several thousand table entries, keep the decoder's fast lane on each of
// its kinds for a while: the strings of one sample of entries average below
// four pixels, between four and sixteen, or more.
Bytes DitheredPixels(int width, int height, int bits, unsigned grain, std::mt19937& random) {
    static const uint8_t kBayer[4][4] = {
        {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    Bytes pixels(static_cast<size_t>(width) * height);
    unsigned colors = 1u << bits;
    // Wide bands for coarse grain, so that its strings grow long.
    unsigned band = grain >= 400 ? 512 : 64;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned level = static_cast<unsigned>(x * 3 + y * 2) + kBayer[y & 3][x & 3] * 4;
            uint8_t pixel = static_cast<uint8_t>(level / band % colors);
            if (Below(random, grain) == 0) pixel = static_cast<uint8_t>(Below(random, colors));
            pixels[static_cast<size_t>(y) * width + x] = pixel;
        }
    }
    return pixels;
}

}  // namespace

// Images large enough for the fast lane to choose its kind again and again,
// from strings of one pixel to strings of dozens, intact or damaged, with
// rows from a few pixels wide (strings cross row ends) to wide, and cancels.
TEST_F(ReadLzw, MatchesAPlainDecoderOnEveryKindOfLane) {
    const unsigned kGrains[] = {1, 3, 8, 20, 60, 400, 5000};
    uint32_t seed = 0;
    for (unsigned grain : kGrains) {
        for (int variant = 0; variant < 6; ++variant) {
            ++seed;
            SCOPED_TRACE(::testing::Message() << "grain " << grain << " variant " << variant);
            std::mt19937 random(seed);
            Geometry g{};
            g.width = variant == 0 ? 3 + static_cast<int>(Below(random, 12))
                                   : 40 + static_cast<int>(Below(random, 600));
            // Long strings make few entries: more pixels for a few samples.
            int pixels = grain >= 400 ? 400000 : 60000;
            g.height = std::min(1 + pixels / g.width, 20000);
            const int kBitCounts[3] = {1, 4, 8};
            g.bitCount = kBitCounts[variant % 3];
            g.interlaced = variant == 4;
            size_t cancelAt = variant == 5 ? 1 + Below(random, 40) : 0;
            int bits = g.bitCount == 1 ? 1 : g.bitCount == 4 ? 4 : variant == 2 ? 8 : 6;
            Bytes data = GiflibImageData(DitheredPixels(g.width, g.height, bits, grain, random),
                                         g.width, g.height, bits);
            if (variant == 3) Damage(data, random);
            ExpectSameDecode(data, g, cancelAt, seed);
            if (HasFatalFailure()) return;
        }
    }
}

// Noise, where the lane leaves chunks until they are used, broken by runs of
// a few colours: strings of one pixel beside strings of one to many chunks
// that come back, codes naming the entry they make, and rows of every width.
TEST_F(ReadLzw, MatchesAPlainDecoderOnNoiseWithRuns) {
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        Geometry g{};
        g.width = seed == 1 ? 5 : 20 + static_cast<int>(Below(random, 700));
        g.height = 1 + 150000 / g.width;
        g.bitCount = 8;
        g.interlaced = seed == 2;
        Bytes pixels(static_cast<size_t>(g.width) * g.height);
        for (size_t at = 0; at < pixels.size();) {
            if (Below(random, 400) == 0) {
                size_t run = 2 + Below(random, seed % 2 == 0 ? 40 : 300);
                uint8_t color = static_cast<uint8_t>(Below(random, 3));
                for (; run != 0 && at < pixels.size(); --run) pixels[at++] = color;
            } else {
                pixels[at++] = static_cast<uint8_t>(Below(random, 256));
            }
        }
        Bytes data = GiflibImageData(pixels, g.width, g.height, 8);
        if (seed == 3) Damage(data, random);
        ExpectSameDecode(data, g, seed == 4 ? 1 + Below(random, 40) : 0, seed);
        if (HasFatalFailure()) return;
    }
}

namespace {

// A stream that fills the table once and then, with no clear code, names its
// entries for a long time: strings written long before are named again and
// again, as an encoder that never clears makes them.
Bytes FrozenTableCodes(int codes, std::mt19937& random) {
    CodeWriter writer(8);
    writer.Put(writer.Clear());
    for (int i = 0; i < codes; ++i) {
        int next = writer.NextSlot();
        unsigned kind = Below(random, 10);
        int code;
        if (kind < 3 || next < writer.Clear() + 3) {
            code = static_cast<int>(Below(random, 256));
        } else if (kind < 5 && next < 4096) {
            code = next;  // the entry being made
        } else if (kind < 7) {
            code = std::max(next - 1 - static_cast<int>(Below(random, 8)), writer.Clear() + 2);
        } else {
            code =
                writer.Clear() + 2 +
                static_cast<int>(Below(random, static_cast<unsigned>(next - writer.Clear() - 2)));
        }
        writer.Put(code);
    }
    writer.Put(writer.End());
    Bytes data{8};
    Append(data, SubBlocks(writer.bytes(), 255));
    return data;
}

}  // namespace

// Streams that write more than the decoder's band holds, so that it moves
// down again and again: an image of more than a megabyte, streams whose
// strings were written further back than the band keeps, and streams that go
// on far past a small image's last row, where the band holds little more
// than a row and the longest strings.
TEST_F(ReadLzw, MatchesAPlainDecoderWhereTheBandMovesDown) {
    struct Case {
        const char* name;
        Geometry geometry;
        int frozenCodes;  // 0: a dithered image through giflib
        size_t cancelAt;
    };
    const Case kCases[] = {
        {"a dithered image of 1.2 megapixels", {1100, 1100, 8, false}, 0, 0},
        {"a frozen table over 1.4 megapixels", {700, 2000, 8, false}, 400000, 0},
        {"a frozen table, interlaced, cancelled", {700, 2000, 4, true}, 400000, 90},
        {"a frozen table far past a small image", {50, 20, 8, false}, 60000, 0},
        {"a frozen table over rows of three pixels", {3, 9000, 8, true}, 40000, 0},
    };
    uint32_t seed = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(++seed);
        const Geometry& g = c.geometry;
        Bytes data = c.frozenCodes != 0
                         ? FrozenTableCodes(c.frozenCodes, random)
                         : GiflibImageData(DitheredPixels(g.width, g.height, 8, 20, random),
                                           g.width, g.height, 8);
        ExpectSameDecode(data, g, c.cancelAt, seed);
        if (HasFatalFailure()) return;
    }
}

// Whole loads of random GIFs, every image kind the reader makes, against the
// plain decoder into a zeroed pixel array as the walker allocates it.
TEST_F(ReadLzw, LoadsMatchThePlainDecoder) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        int width = 1 + static_cast<int>(Below(random, 300));
        int height = 1 + static_cast<int>(Below(random, 120));
        int bits = 1 + static_cast<int>(Below(random, 8));
        bool interlaced = Below(random, 2) == 0;
        Bytes pixels = RandomPixels(width, height, bits, random);
        Bytes order = interlaced ? InterlaceRows(pixels, width, height) : pixels;
        Bytes data = GiflibImageData(order, width, height, bits);
        uint8_t packed = static_cast<uint8_t>(0x80 | (bits - 1));
        Bytes gif = Concat(
            {GifSignature("GIF89a"),
             ScreenDescriptor(static_cast<uint16_t>(width), static_cast<uint16_t>(height), packed),
             ColorTable(1 << bits),
             ImageDescriptor(0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height),
                             interlaced ? 0x40 : 0x00),
             data, Bytes{0x3B}});
        ProgressLog log;
        std::optional<Dib> dib = LoadGif(gif, 0, log.param);
        ASSERT_TRUE(dib.has_value());
        ExpectPixels(*dib, pixels);

        Bytes plainBits(dib->rows.size(), 0);
        PlainDecoder plain(data);
        plain.bits = &plainBits;
        plain.bitCount = dib->header.biBitCount;
        plain.stride = dib->Stride();
        plain.height = height;
        ASSERT_EQ(plain.Decode(width, interlaced), 1);
        EXPECT_EQ(dib->rows, plainBits);
        ASSERT_EQ(log.reports.size(), plain.reports.size());
        for (size_t i = 0; i < log.reports.size(); ++i) {
            EXPECT_EQ(log.reports[i].count, plain.reports[i].count) << "report " << i;
        }
    }
}
