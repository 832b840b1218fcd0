// Tests of the animation reader as a host calls it: equality with the
// one-image entry points (the frame query and the load) on every GIF of
// tests/data and on built streams, for every index, in file and memory mode,
// and on truncations and bit flips; handle misuse and the live-block
// witness; compose against ImageMagick's -coalesce; the pixel limit on the
// screen; and readers on several threads.
#include <qx/gif_plugin.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gif_bytes.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

class ReadReader : public LeakCheckedTest {
   protected:
    ScratchDir work_;
};

// Where a call reads its GIF: a file by name or a memory block.
struct Source {
    const char* fileName;
    HGLOBAL block;
};

// What one call gave a host: its result, status, reason, progress reports
// and, for a load, the DIB's bytes (freed here).
struct Seen {
    int32_t result = 0;
    int status = 0;
    int reason = 0;
    Bytes dib;
    std::vector<ProgressLog::Report> reports;
    GifFrameInfo frame{};
};

Seen SeenLoad(HGLOBAL dib, const ProgressLog& log) {
    Seen seen;
    seen.status = QXGetErrorStatus();
    seen.reason = QXGetErrorReason();
    seen.result = dib != 0;
    seen.reports = log.reports;
    if (dib != 0) seen.dib = BytesOfBlock(dib);
    GlobalFree(dib);
    return seen;
}

GifFrameInfo FreshFrame() {
    GifFrameInfo frame{};
    std::memset(&frame, 0x5A, sizeof frame);
    frame.structSize = sizeof frame;
    return frame;
}

Seen SeenFrame(int32_t result, const GifFrameInfo& frame) {
    Seen seen;
    seen.result = result;
    seen.status = QXGetErrorStatus();
    seen.reason = QXGetErrorReason();
    seen.frame = frame;
    return seen;
}

void ExpectSame(const Seen& ours, const Seen& entry, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(ours.result, entry.result);
    ASSERT_EQ(ours.status, entry.status);
    ASSERT_EQ(ours.reason, entry.reason);
    ASSERT_TRUE(ours.dib == entry.dib) << "DIB bytes differ";
    ASSERT_EQ(ours.reports.size(), entry.reports.size());
    for (size_t i = 0; i < ours.reports.size(); ++i) {
        ASSERT_EQ(ours.reports[i].count, entry.reports[i].count) << "report " << i;
        ASSERT_EQ(ours.reports[i].total, entry.reports[i].total) << "report " << i;
    }
    ASSERT_EQ(std::memcmp(&ours.frame, &entry.frame, sizeof ours.frame), 0)
        << "frame records differ";
}

// Opens a reader on source and checks, for every index from -2 to two past
// the last image, that it answers as the one-image calls do. Loads are
// compared for the first images only when loads is limited (sweeps).
void ExpectReaderAgrees(const Source& source, int32_t loads = 1 << 30) {
    ProgressLog openLog;
    const HGIFREADER reader =
        _QXGifOpenReader(source.fileName, source.block, openLog.param, 0, 0, 0);
    const int openReason = QXGetErrorReason();
    GifFrameInfo probe = FreshFrame();
    const int32_t probeResult = _QXGifFrameInfo(source.fileName, source.block, 0, &probe);
    if (reader == 0) {
        // Only a source with no stream to list is refused.
        ASSERT_EQ(probeResult, 0);
        ASSERT_EQ(QXGetErrorReason(), openReason);
        ASSERT_TRUE(openReason == QX_REASON_NOT_GIF || openReason == QX_REASON_CANNOT_READ)
            << openReason;
        return;
    }
    const int32_t last = static_cast<int32_t>(probe.imageCount) + 1;
    for (int32_t index = -2; index <= last; ++index) {
        SCOPED_TRACE(testing::Message() << "image " << index);
        GifFrameInfo entryFrame = FreshFrame();
        const int32_t entryResult =
            _QXGifFrameInfo(source.fileName, source.block, index, &entryFrame);
        const Seen entry = SeenFrame(entryResult, entryFrame);
        GifFrameInfo ourFrame = FreshFrame();
        const int32_t ourResult = _QXGifReaderFrameInfo(reader, index, &ourFrame);
        ExpectSame(SeenFrame(ourResult, ourFrame), entry, "frame info");
        // A caller that knows the record of 72 bytes gets nothing past it.
        GifFrameInfo older;
        std::memset(&older, 0xEE, sizeof older);
        older.structSize = 72;
        GifFrameInfo olderEntry = older;
        (void)_QXGifReaderFrameInfo(reader, index, &older);
        (void)_QXGifFrameInfo(source.fileName, source.block, index, &olderEntry);
        ASSERT_EQ(std::memcmp(&older, &olderEntry, sizeof older), 0);
        ASSERT_EQ(older.skippedBytes, 0xEEEEEEEEu);
        if (index >= loads) continue;
        ProgressLog entryLog;
        const Seen entryLoad =
            SeenLoad(_QXGifFileLoad(source.fileName, source.block, index, entryLog.param, 0, 0, 0),
                     entryLog);
        ProgressLog ourLog;
        const Seen ourLoad =
            SeenLoad(_QXGifReaderLoad(reader, index, ourLog.param, 0, 0, 0), ourLog);
        ExpectSame(ourLoad, entryLoad, "load");
    }
    ASSERT_EQ(_QXGifCloseReader(reader), 1);
}

std::vector<fs::path> ReferenceGifs() {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(QX_TEST_DATA_DIR)) {
        if (entry.path().extension() == ".gif") paths.push_back(entry.path());
    }
    return paths;
}

// A graphic control extension; transparent -1 for none.
Bytes Control(int disposal, int transparent, uint16_t delay = 4) {
    const auto packed = static_cast<uint8_t>(disposal << 2 | (transparent >= 0 ? 1 : 0));
    Bytes out{0x21, 0xF9, 0x04, packed};
    AppendLittle16(out, delay);
    out.push_back(static_cast<uint8_t>(transparent >= 0 ? transparent : 0));
    out.push_back(0);
    return out;
}

// An image of width x height at left, top, its pixels 0 to colours - 1, on
// the global table unless localEntries is set.
Bytes Picture(uint16_t left, uint16_t top, uint16_t width, uint16_t height, int seed,
              int localEntries = 0, bool interlaced = false) {
    uint8_t packed = interlaced ? 0x40 : 0;
    if (localEntries > 0) packed |= static_cast<uint8_t>(0x80 | TableSizeField(localEntries));
    Bytes out = ImageDescriptor(left, top, width, height, packed);
    if (localEntries > 0) Append(out, ColorTable(localEntries, seed));
    const int colors = localEntries > 0 ? localEntries : 8;
    Bytes pixels = PatternPixels(width, height, colors, seed);
    if (interlaced) pixels = InterlaceRows(pixels, width, height);
    Append(out, ImageData(pixels, MinCodeSizeFor(colors)));
    return out;
}

Bytes Screen(uint16_t width, uint16_t height) {
    return Concat({GifSignature(), ScreenDescriptor(width, height, 0xF2), ColorTable(8)});
}

const Bytes kLooping = {0x21, 0xFF, 0x0B, 'N', 'E',  'T',  'S',  'C',  'A', 'P',
                        'E',  '2',  '.',  '0', 0x03, 0x01, 0x00, 0x00, 0x00};

// Streams that the reference files do not show: every disposal with offsets
// and frames partly off the screen, stray bytes, a cut comment, a stream cut
// after a graphic control, one image of a table that runs into the end.
struct Built {
    const char* what;
    Bytes gif;
};

std::vector<Built> BuiltStreams() {
    const Bytes animation = Concat({Screen(20, 12),
                                    kLooping,
                                    Control(0, -1),
                                    Picture(0, 0, 20, 12, 1),
                                    Control(1, 3),
                                    Picture(3, 2, 9, 7, 2, 16),
                                    Control(2, 0),
                                    Picture(14, 8, 9, 7, 3),
                                    Control(3, 5),
                                    Picture(1, 1, 6, 5, 4, 0, true),
                                    Picture(30, 30, 2, 2, 5),
                                    Control(2, -1),
                                    Picture(0, 0, 20, 12, 6),
                                    Picture(5, 5, 3, 3, 7),
                                    {0x3B}});
    return {
        {"every disposal, offsets, off the screen", animation},
        {"stray bytes before an image", Concat({Screen(8, 8),
                                                Picture(0, 0, 8, 8, 1),
                                                {0x00, 0x17, 0x99},
                                                Picture(1, 1, 4, 4, 2),
                                                {0x21, 0x05, 0x02, 0x2C},
                                                Picture(2, 2, 3, 3, 3),
                                                {0x3B}})},
        {"a comment cut short at the end",
         Concat({Screen(8, 8), Picture(0, 0, 8, 8, 1), {0x21, 0xFE, 0x29, 0x41, 0x42}})},
        {"cut after a graphic control", Concat({Screen(8, 8), Control(1, -1)})},
        {"cut after an image and a graphic control",
         Concat({Screen(8, 8), Picture(0, 0, 8, 8, 1), Control(1, -1)})},
        {"no trailer", Concat({Screen(8, 8), Picture(0, 0, 8, 8, 1), Picture(2, 2, 4, 4, 2)})},
        {"undecodable image",
         [] {
             Bytes gif =
                 Concat({Screen(8, 8), Picture(0, 0, 8, 8, 1), Picture(0, 0, 4, 4, 2), {0x3B}});
             gif[gif.size() - 2 - Picture(0, 0, 4, 4, 2).size() + 10 + 1] = 12;
             return gif;
         }()},
    };
}

// ---- Equality with the one-image calls ----

TEST_F(ReadReader, AgreesWithTheEntryPointsOnEveryReferenceFileAndIndex) {
    const auto paths = ReferenceGifs();
    ASSERT_GE(paths.size(), 16u);
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path.filename().string());
        ExpectReaderAgrees({path.c_str(), 0});
        HGLOBAL block = BlockFromBytes(ReadFileBytes(path.string()));
        ExpectReaderAgrees({nullptr, block});
        GlobalFree(block);
    }
}

TEST_F(ReadReader, AgreesWithTheEntryPointsOnBuiltStreams) {
    for (const Built& built : BuiltStreams()) {
        SCOPED_TRACE(built.what);
        const std::string path = work_.File("built.gif");
        WriteFileBytes(path, built.gif);
        ExpectReaderAgrees({path.c_str(), 0});
        HGLOBAL block = BlockFromBytes(built.gif);
        ExpectReaderAgrees({nullptr, block});
        GlobalFree(block);
    }
}

// Every truncation of the smaller files and of the built streams, every
// seventh and the last 64 of the larger ones, and a spread of bit flips of
// each, in memory mode (read in place past 1 KiB); a sample also as files.
TEST_F(ReadReader, AgreesOnTruncationsAndBitFlips) {
    std::vector<Bytes> gifs;
    for (const fs::path& path : ReferenceGifs()) gifs.push_back(ReadFileBytes(path.string()));
    for (const Built& built : BuiltStreams()) gifs.push_back(built.gif);
    size_t inputs = 0;
    for (size_t g = 0; g < gifs.size(); ++g) {
        const Bytes& gif = gifs[g];
        const size_t step = gif.size() < 1024 ? 1 : 7;
        std::vector<Bytes> variants;
        for (size_t length = 0; length < gif.size(); ++length) {
            if (length % step == 0 || length + 64 >= gif.size()) {
                variants.emplace_back(gif.begin(), gif.begin() + static_cast<ptrdiff_t>(length));
            }
        }
        const size_t bits = gif.size() * 8;
        for (size_t bit = g % 13; bit < bits; bit += bits / 97 + 1) {
            Bytes flipped = gif;
            flipped[bit / 8] = static_cast<uint8_t>(flipped[bit / 8] ^ (1u << (bit % 8)));
            variants.push_back(flipped);
        }
        for (size_t v = 0; v < variants.size(); ++v) {
            SCOPED_TRACE(testing::Message() << "gif " << g << ", variant " << v);
            HGLOBAL block = BlockFromBytes(variants[v]);
            ExpectReaderAgrees({nullptr, block}, 4);
            GlobalFree(block);
            if (v % 31 == 0) {
                const std::string path = work_.File("cut.gif");
                WriteFileBytes(path, variants[v]);
                ExpectReaderAgrees({path.c_str(), 0}, 4);
            }
            if (HasFailure()) return;
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 5000u);
}

// ---- Compose ----

// A receiver that never cancels and keeps nothing, so no call opens the
// progress display and threads may share it.
int32_t KeepGoing(void*, int32_t, int32_t, int32_t, int32_t) { return 1; }
uint32_t Quiet() {
    static const uint32_t param = QXRegisterProgressReceiver(KeepGoing, nullptr);
    return param;
}

bool HaveImageMagick() { return std::system("convert -version >/dev/null 2>&1") == 0; }

// Pixels as red, green, blue, alpha, top row first, with every fully
// transparent pixel made 0: what lies under alpha 0 is not part of the
// picture.
Bytes Normalised(Bytes rgba) {
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        if (rgba[i + 3] == 0) std::fill_n(rgba.begin() + static_cast<ptrdiff_t>(i), 4, 0);
    }
    return rgba;
}

// What ImageMagick's -coalesce shows of each image, screen-sized, with
// options before it.
std::vector<Bytes> CoalescedByImageMagick(const ScratchDir& dir, const std::string& gif,
                                          const std::string& options, size_t screenBytes) {
    const std::string out = dir.File("coalesced.rgba");
    const std::string command =
        "convert '" + gif + "' " + options + " -coalesce -depth 8 'rgba:" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const Bytes all = ReadFileBytes(out);
    std::vector<Bytes> frames;
    for (size_t at = 0; screenBytes > 0 && at + screenBytes <= all.size(); at += screenBytes) {
        frames.push_back(Normalised(Bytes(all.begin() + static_cast<ptrdiff_t>(at),
                                          all.begin() + static_cast<ptrdiff_t>(at + screenBytes))));
    }
    return frames;
}

// Where ImageMagick and the browsers part ways: under a first image without
// a transparent index, and where such an image is disposed to the
// background, ImageMagick paints the background colour (opaque); the
// browsers, and we, leave the screen transparent. With "-alpha set
// -background none" ImageMagick follows the browsers' rule, and that is what
// compose must equal; without it, it may differ only where ours is
// transparent and ImageMagick's opaque.
bool OnlyTheBackgroundDiffers(const Bytes& ours, const Bytes& plain) {
    if (ours.size() != plain.size()) return false;
    for (size_t i = 0; i < ours.size(); i += 4) {
        const bool same = std::memcmp(&ours[i], &plain[i], 4) == 0;
        if (!same && !(ours[i + 3] == 0 && plain[i + 3] == 255)) return false;
    }
    return true;
}

// The compose's DIB as top-down RGBA; checks the header on the way.
Bytes RgbaOfDib(HGLOBAL dib, uint32_t width, uint32_t height) {
    const Bytes bytes = BytesOfBlock(dib);
    GlobalFree(dib);
    BITMAPINFOHEADER header;
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_EQ(header.biSize, 40u);
    EXPECT_EQ(header.biWidth, static_cast<int32_t>(width));
    EXPECT_EQ(header.biHeight, static_cast<int32_t>(height));
    EXPECT_EQ(header.biBitCount, 32);
    EXPECT_EQ(header.biCompression, static_cast<uint32_t>(BI_RGB));
    EXPECT_EQ(bytes.size(), 40 + size_t{width} * height * 4);
    Bytes rgba(size_t{width} * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = bytes.data() + 40 + size_t{height - 1 - y} * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* to = rgba.data() + (size_t{y} * width + x) * 4;
            to[0] = row[x * 4 + 2];
            to[1] = row[x * 4 + 1];
            to[2] = row[x * 4];
            to[3] = row[x * 4 + 3];
        }
    }
    return Normalised(rgba);
}

// Every image composed, in the order given.
std::vector<Bytes> Composed(HGIFREADER reader, const std::vector<int32_t>& order) {
    GifFrameInfo frame = FreshFrame();
    EXPECT_EQ(_QXGifReaderFrameInfo(reader, 0, &frame), 1);
    std::vector<Bytes> frames(frame.imageCount);
    for (int32_t index : order) {
        const HGLOBAL dib = _QXGifReaderCompose(reader, index, Quiet(), 0, 0, 0);
        EXPECT_NE(dib, 0u) << "image " << index << ", reason " << QXGetErrorReason();
        if (dib == 0) return {};
        frames[static_cast<size_t>(index)] = RgbaOfDib(dib, frame.screenWidth, frame.screenHeight);
    }
    return frames;
}

std::vector<int32_t> Ascending(int32_t count) {
    std::vector<int32_t> order;
    for (int32_t i = 0; i < count; ++i) order.push_back(i);
    return order;
}

// Backwards, then every second image, then one at random places: each
// compose that is not the next one starts again where the reader can.
std::vector<int32_t> Scattered(int32_t count) {
    std::vector<int32_t> order;
    for (int32_t i = count - 1; i >= 0; --i) order.push_back(i);
    for (int32_t i = 0; i < count; i += 2) order.push_back(i);
    for (int32_t i = 0; i < count; ++i) order.push_back((i * 7 + 3) % count);
    return order;
}

// An animation on a screen of 12x10 whose global table has 8 entries, each
// frame with its graphic control.
struct Frame {
    uint16_t left, top, width, height;
    int disposal;
    int transparent;  // -1: none
    int seed;
    int localEntries = 0;
    bool interlaced = false;
};

Bytes Animation(const std::vector<Frame>& frames, uint16_t width = 12, uint16_t height = 10) {
    Bytes gif = Concat({Screen(width, height), kLooping});
    for (const Frame& f : frames) {
        Append(gif, Control(f.disposal, f.transparent));
        Append(gif,
               Picture(f.left, f.top, f.width, f.height, f.seed, f.localEntries, f.interlaced));
    }
    gif.push_back(0x3B);
    return gif;
}

struct Animated {
    const char* what;
    Bytes gif;
};

std::vector<Animated> ComposeCases() {
    return {
        {"every disposal, offsets, frames off the screen", BuiltStreams()[0].gif},
        {"a first frame that does not cover the screen",
         Animation({{2, 2, 5, 5, 1, -1, 0}, {4, 3, 5, 4, 1, -1, 1}})},
        {"a transparent first frame that does not cover the screen",
         Animation({{2, 2, 5, 5, 1, 0, 0}, {4, 3, 5, 4, 1, 3, 1}})},
        {"disposal 3 on the first frame",
         Animation({{0, 0, 12, 10, 3, 0, 0}, {4, 3, 5, 4, 1, 0, 1}})},
        {"disposal 3 twice in a row", Animation({{0, 0, 12, 10, 1, -1, 0},
                                                 {1, 1, 6, 5, 3, 0, 3},
                                                 {5, 4, 7, 6, 3, 0, 4},
                                                 {3, 0, 4, 4, 1, -1, 5}})},
        {"disposal 2 of an opaque frame, then of the whole screen",
         Animation({{0, 0, 12, 10, 1, -1, 0},
                    {2, 3, 5, 4, 2, -1, 1},
                    {0, 0, 12, 10, 2, 4, 2},
                    {4, 2, 6, 6, 1, 0, 2},
                    {0, 0, 12, 10, 1, -1, 6},
                    {1, 1, 3, 3, 0, -1, 7}})},
        {"a local table and an interlaced frame", Animation({{0, 0, 12, 10, 1, 0, 2},
                                                             {3, 2, 6, 7, 1, 3, 4, 16},
                                                             {3, 1, 8, 8, 2, 0, 1, 0, true},
                                                             {7, 5, 8, 9, 2, 0, 1},
                                                             {0, 0, 4, 4, 1, -1, 6}})},
    };
}

void ExpectComposeAsImageMagick(const ScratchDir& dir, const std::string& path) {
    const HGIFREADER reader = _QXGifOpenReader(path.c_str(), 0, Quiet(), 0, 0, 0);
    ASSERT_NE(reader, 0u);
    GifFrameInfo frame = FreshFrame();
    ASSERT_EQ(_QXGifReaderFrameInfo(reader, 0, &frame), 1);
    const auto count = static_cast<int32_t>(frame.imageCount);
    const std::vector<Bytes> ours = Composed(reader, Ascending(count));
    const std::vector<Bytes> scattered = Composed(reader, Scattered(count));
    EXPECT_EQ(_QXGifCloseReader(reader), 1);
    const size_t screenBytes = size_t{frame.screenWidth} * frame.screenHeight * 4;
    const std::vector<Bytes> browsers =
        CoalescedByImageMagick(dir, path, "-alpha set -background none", screenBytes);
    const std::vector<Bytes> plain = CoalescedByImageMagick(dir, path, "", screenBytes);
    ASSERT_EQ(ours.size(), browsers.size());
    ASSERT_EQ(ours.size(), plain.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_TRUE(ours[i] == browsers[i]) << "ImageMagick differs on image " << i;
        EXPECT_TRUE(OnlyTheBackgroundDiffers(ours[i], plain[i])) << "image " << i;
        EXPECT_TRUE(scattered[i] == ours[i]) << "out of order differs on image " << i;
    }
}

TEST_F(ReadReader, ComposesAsImageMagickCoalesces) {
    if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    for (const Animated& c : ComposeCases()) {
        SCOPED_TRACE(c.what);
        const std::string path = work_.File("anim.gif");
        WriteFileBytes(path, c.gif);
        ExpectComposeAsImageMagick(work_, path);
    }
    for (const fs::path& path : ReferenceGifs()) {
        SCOPED_TRACE(path.filename().string());
        ExpectComposeAsImageMagick(work_, path.string());
    }
}

// ---- Handles, blocks, limits, threads ----

int Reason() { return QXGetErrorReason(); }

TEST_F(ReadReader, StaleClosedAndForgedHandlesAreRefused) {
    const Bytes gif = BuiltStreams()[0].gif;
    HGLOBAL block = BlockFromBytes(gif);
    const HGIFREADER reader = _QXGifOpenReader(nullptr, block, Quiet(), 0, 0, 0);
    ASSERT_NE(reader, 0u);
    const HGIFREADER closed = _QXGifOpenReader(nullptr, block, Quiet(), 0, 0, 0);
    ASSERT_EQ(_QXGifCloseReader(closed), 1);
    const HGIFREADER again =
        _QXGifOpenReader(nullptr, block, Quiet(), 0, 0, 0);  // may reuse the slot
    struct Case {
        const char* what;
        HGIFREADER handle;
    } cases[] = {
        {"none", 0},
        {"closed", closed},
        {"forged", 0x13572468u},
        {"the other bits of a live one", reader ^ 0x80000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GifFrameInfo frame = FreshFrame();
        const GifFrameInfo untouched = frame;
        EXPECT_EQ(_QXGifReaderFrameInfo(c.handle, 0, &frame), 0);
        EXPECT_EQ(QXGetErrorStatus(), 6);
        EXPECT_EQ(Reason(), QX_REASON_BAD_ARGUMENT);
        EXPECT_EQ(std::memcmp(&frame, &untouched, sizeof frame), 0);
        EXPECT_EQ(_QXGifReaderLoad(c.handle, 0, Quiet(), 0, 0, 0), 0u);
        EXPECT_EQ(QXGetErrorStatus(), 6);
        EXPECT_EQ(Reason(), QX_REASON_BAD_ARGUMENT);
        EXPECT_EQ(_QXGifReaderCompose(c.handle, 0, Quiet(), 0, 0, 0), 0u);
        EXPECT_EQ(QXGetErrorStatus(), 6);
        EXPECT_EQ(Reason(), QX_REASON_BAD_ARGUMENT);
        EXPECT_EQ(_QXGifCloseReader(c.handle), 0);
        EXPECT_EQ(QXGetErrorStatus(), 6);
        EXPECT_EQ(Reason(), QX_REASON_BAD_ARGUMENT);
    }
    // The live readers still work; a null record is refused as for the query.
    GifFrameInfo frame = FreshFrame();
    EXPECT_EQ(_QXGifReaderFrameInfo(reader, 1, &frame), 1);
    EXPECT_EQ(_QXGifReaderFrameInfo(reader, 0, nullptr), 0);
    EXPECT_EQ(Reason(), QX_REASON_BAD_ARGUMENT);
    EXPECT_EQ(_QXGifCloseReader(reader), 1);
    EXPECT_EQ(_QXGifCloseReader(again), 1);
    EXPECT_EQ(_QXGifCloseReader(reader), 0);  // twice
    EXPECT_EQ(Reason(), QX_REASON_BAD_ARGUMENT);
    GlobalFree(block);
}

TEST_F(ReadReader, KeepsTheBlockLockedAndReleasesEverythingAtClose) {
    // Larger than the tail that is copied, so that the block is read in place.
    Bytes gif = Concat({Screen(64, 48), kLooping});
    for (int i = 0; i < 12; ++i) {
        Append(gif, Control(i % 4, i % 3 == 0 ? 2 : -1));
        Append(gif, Picture(static_cast<uint16_t>(i), static_cast<uint16_t>(i), 40, 30, i));
    }
    gif.push_back(0x3B);
    ASSERT_GT(gif.size(), 4096u);
    HGLOBAL block = BlockFromBytes(gif);
    const uint32_t live = QxPlatformLiveBlocks();
    const HGIFREADER reader = _QXGifOpenReader(nullptr, block, Quiet(), 0, 0, 0);
    ASSERT_NE(reader, 0u);
    EXPECT_EQ(QxPlatformLockCount(block), 1u);
    for (int32_t index : {11, 0, 5, 6, 3}) {
        GlobalFree(_QXGifReaderLoad(reader, index, Quiet(), 0, 0, 0));
        const HGLOBAL dib = _QXGifReaderCompose(reader, index, Quiet(), 0, 0, 0);
        EXPECT_NE(dib, 0u);
        GlobalFree(dib);
    }
    EXPECT_EQ(QxPlatformLockCount(block), 1u);
    EXPECT_EQ(_QXGifCloseReader(reader), 1);
    EXPECT_EQ(QxPlatformLockCount(block), 0u);
    EXPECT_EQ(QxPlatformLiveBlocks(), live);

    // A file is read at open: the reader answers after the file is gone.
    const std::string path = work_.File("gone.gif");
    WriteFileBytes(path, gif);
    const HGIFREADER fromFile = _QXGifOpenReader(path.c_str(), 0, Quiet(), 0, 0, 0);
    ASSERT_NE(fromFile, 0u);
    fs::remove(path);
    const HGLOBAL dib = _QXGifReaderLoad(fromFile, 11, Quiet(), 0, 0, 0);
    EXPECT_NE(dib, 0u);
    GlobalFree(dib);
    EXPECT_EQ(_QXGifCloseReader(fromFile), 1);
    EXPECT_EQ(QxPlatformLiveBlocks(), live);
    GlobalFree(block);
}

TEST_F(ReadReader, OpenFailuresAndInjectedFailures) {
    const Bytes gif = BuiltStreams()[0].gif;
    Bytes notGif = gif;
    notGif[1] = 'X';
    HGLOBAL block = BlockFromBytes(notGif);
    EXPECT_EQ(_QXGifOpenReader(nullptr, block, Quiet(), 0, 0, 0), 0u);
    EXPECT_EQ(QXGetErrorStatus(), 6);
    EXPECT_EQ(Reason(), QX_REASON_NOT_GIF);
    GlobalFree(block);
    EXPECT_EQ(_QXGifOpenReader(work_.File("missing.gif").c_str(), 0, Quiet(), 0, 0, 0), 0u);
    EXPECT_EQ(Reason(), QX_REASON_CANNOT_READ);

    // Every allocation and lock of an open, a load and a compose: the call
    // fails with out of memory and leaves nothing behind, or succeeds.
    block = BlockFromBytes(gif);
    for (int point : {QX_FAIL_ALLOC, QX_FAIL_LOCK}) {
        for (uint32_t nth = 1;; ++nth) {
            SCOPED_TRACE(testing::Message() << "point " << point << " call " << nth);
            const uint32_t live = QxPlatformLiveBlocks();
            const uint32_t before = QxPlatformCallCount(point);
            QxPlatformFailAt(point, nth);
            const HGIFREADER reader = _QXGifOpenReader(nullptr, block, Quiet(), 0, 0, 0);
            HGLOBAL dib = 0;
            HGLOBAL screen = 0;
            int reason = Reason();
            if (reader != 0) {
                dib = _QXGifReaderLoad(reader, 3, Quiet(), 0, 0, 0);
                if (dib == 0) reason = Reason();
                screen = _QXGifReaderCompose(reader, 5, Quiet(), 0, 0, 0);
                if (dib != 0 && screen == 0) reason = Reason();
            }
            const bool reached = QxPlatformCallCount(point) - before >= nth;
            QxPlatformResetFailures();
            if (reader != 0) {
                EXPECT_EQ(_QXGifCloseReader(reader), 1);
            }
            GlobalFree(dib);
            GlobalFree(screen);
            EXPECT_EQ(QxPlatformLiveBlocks(), live);
            if (!reached) {
                EXPECT_NE(screen, 0u);
                EXPECT_GT(nth, 8u);
                break;
            }
            EXPECT_TRUE(reader == 0 || dib == 0 || screen == 0);
            EXPECT_EQ(reason, QX_REASON_NO_MEMORY);
        }
    }
    GlobalFree(block);
}

TEST_F(ReadReader, PixelLimitAppliesToLoadsAndToTheScreen) {
    // A screen of 20x12 with images of up to 20x12 and one of 9x7.
    HGLOBAL block = BlockFromBytes(BuiltStreams()[0].gif);
    const HGIFREADER reader = _QXGifOpenReader(nullptr, block, Quiet(), 0, 0, 0);
    ASSERT_NE(reader, 0u);
    struct Case {
        const char* what;
        uint64_t limit;
        int32_t index;
        bool loads;
        bool composes;
    } cases[] = {
        {"no limit", 0, 2, true, true},
        {"the screen exactly", 240, 2, true, true},
        {"below the screen, above the image", 239, 2, true, false},
        {"below the image", 62, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QXSetPixelLimit(c.limit);
        HGLOBAL dib = _QXGifReaderLoad(reader, c.index, Quiet(), 0, 0, 0);
        EXPECT_EQ(dib != 0, c.loads);
        if (!c.loads) {
            EXPECT_EQ(Reason(), QX_REASON_TOO_LARGE);
        }
        GlobalFree(dib);
        dib = _QXGifReaderCompose(reader, c.index, Quiet(), 0, 0, 0);
        EXPECT_EQ(dib != 0, c.composes);
        if (!c.composes) {
            EXPECT_EQ(Reason(), QX_REASON_TOO_LARGE);
        }
        GlobalFree(dib);
    }
    QXSetPixelLimit(0);
    EXPECT_EQ(_QXGifCloseReader(reader), 1);
    GlobalFree(block);

    // The largest screen a GIF can declare, with one pixel on it: refused
    // under a limit before anything of its size is allocated.
    const Bytes huge = Concat({GifSignature(),
                               ScreenDescriptor(65535, 65535, 0x80),
                               ColorTable(2),
                               Picture(0, 0, 1, 1, 0),
                               {0x3B}});
    block = BlockFromBytes(huge);
    const HGIFREADER big = _QXGifOpenReader(nullptr, block, Quiet(), 0, 0, 0);
    ASSERT_NE(big, 0u);
    QXSetPixelLimit(1u << 24);
    EXPECT_EQ(_QXGifReaderCompose(big, 0, Quiet(), 0, 0, 0), 0u);
    EXPECT_EQ(Reason(), QX_REASON_TOO_LARGE);
    QXSetPixelLimit(0);
    EXPECT_EQ(_QXGifCloseReader(big), 1);
    GlobalFree(block);
}

TEST_F(ReadReader, CancelsAndReportsAsTheLoad) {
    HGLOBAL block = BlockFromBytes(BuiltStreams()[0].gif);
    ProgressLog cancelOpen;
    cancelOpen.cancelAt = 1;
    EXPECT_EQ(_QXGifOpenReader(nullptr, block, cancelOpen.param, 0, 0, 0), 0u);
    EXPECT_EQ(QXGetErrorStatus(), 1);
    EXPECT_EQ(Reason(), QX_REASON_CANCELLED);

    ProgressLog openLog;
    const HGIFREADER reader = _QXGifOpenReader(nullptr, block, openLog.param, 0, 0, 0);
    ASSERT_NE(reader, 0u);
    EXPECT_FALSE(openLog.reports.empty());
    for (const auto& report : openLog.reports) EXPECT_EQ(report.total, 100);
    ProgressLog cancelLoad;
    cancelLoad.cancelAt = 1;
    EXPECT_EQ(_QXGifReaderCompose(reader, 4, cancelLoad.param, 0, 0, 0), 0u);
    EXPECT_EQ(QXGetErrorStatus(), 1);
    // A compose after the cancel starts again and gives the whole screen.
    const HGLOBAL dib = _QXGifReaderCompose(reader, 4, Quiet(), 0, 0, 0);
    EXPECT_NE(dib, 0u);
    GlobalFree(dib);
    EXPECT_EQ(_QXGifCloseReader(reader), 1);
    GlobalFree(block);
}

// A handle takes one call at a time: a progress receiver that calls the
// reader back while it loads is refused, and the load goes on.
struct CallsBack {
    HGIFREADER reader = 0;
    int reasons[3] = {};
    int calls = 0;
    static int32_t Receive(void* context, int32_t, int32_t, int32_t, int32_t) {
        auto* self = static_cast<CallsBack*>(context);
        if (self->calls < 1) {
            GifFrameInfo frame = FreshFrame();
            (void)_QXGifReaderFrameInfo(self->reader, 0, &frame);
            self->reasons[0] = QXGetErrorReason();
            GlobalFree(_QXGifReaderLoad(self->reader, 0, Quiet(), 0, 0, 0));
            self->reasons[1] = QXGetErrorReason();
            (void)_QXGifCloseReader(self->reader);
            self->reasons[2] = QXGetErrorReason();
        }
        ++self->calls;
        return 1;
    }
};

TEST_F(ReadReader, AHandleInACallIsRefusedToAnotherCall) {
    HGLOBAL block = BlockFromBytes(BuiltStreams()[0].gif);
    CallsBack back;
    back.reader = _QXGifOpenReader(nullptr, block, Quiet(), 0, 0, 0);
    ASSERT_NE(back.reader, 0u);
    const uint32_t param = QXRegisterProgressReceiver(&CallsBack::Receive, &back);
    const HGLOBAL dib = _QXGifReaderLoad(back.reader, 0, param, 0, 0, 0);
    EXPECT_NE(dib, 0u);
    EXPECT_EQ(QXGetErrorStatus(), 0);
    GlobalFree(dib);
    QXUnregisterProgressReceiver(param);
    EXPECT_GT(back.calls, 0);
    for (int reason : back.reasons) EXPECT_EQ(reason, QX_REASON_BAD_ARGUMENT);
    EXPECT_EQ(_QXGifCloseReader(back.reader), 1);
    GlobalFree(block);
}

// Handles on different threads are independent: each thread opens its own
// reader on a shared file and a block of its own, and composes and loads
// every image; the results equal one thread's. The ThreadSanitizer build
// runs this too.
TEST_F(ReadReader, ReadersOnSeveralThreadsAreIndependent) {
    const Bytes gif = BuiltStreams()[0].gif;
    const std::string path = work_.File("shared.gif");
    WriteFileBytes(path, gif);
    auto everything = [&](const char* name, HGLOBAL source) {
        std::vector<Bytes> out;
        const HGIFREADER reader = _QXGifOpenReader(name, source, Quiet(), 0, 0, 0);
        if (reader == 0) return out;
        for (int32_t i = 0; i < 7; ++i) {
            const HGLOBAL dib = _QXGifReaderCompose(reader, i, Quiet(), 0, 0, 0);
            out.push_back(BytesOfBlock(dib));
            GlobalFree(dib);
        }
        (void)_QXGifCloseReader(reader);
        return out;
    };
    const std::vector<Bytes> alone = everything(path.c_str(), 0);
    ASSERT_EQ(alone.size(), 7u);
    constexpr int kThreads = 6;
    std::vector<std::vector<Bytes>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            HGLOBAL block = t % 2 == 0 ? BlockFromBytes(gif) : 0;
            for (int round = 0; round < 10; ++round) {
                results[static_cast<size_t>(t)] =
                    everything(block != 0 ? nullptr : path.c_str(), block);
            }
            GlobalFree(block);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_TRUE(result == alone);
}

}  // namespace
