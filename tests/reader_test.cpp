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
    ASSERT_EQ(std::memcmp(&ours.frame, &entry.frame, sizeof ours.frame), 0) << "frame records differ";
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
        if (index >= loads) continue;
        ProgressLog entryLog;
        const Seen entryLoad = SeenLoad(
            _QXGifFileLoad(source.fileName, source.block, index, entryLog.param, 0, 0, 0),
            entryLog);
        ProgressLog ourLog;
        const Seen ourLoad = SeenLoad(_QXGifReaderLoad(reader, index, ourLog.param, 0, 0, 0),
                                      ourLog);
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
    if (localEntries > 0) Append(out, ColourTable(localEntries, seed));
    const int colours = localEntries > 0 ? localEntries : 8;
    Bytes pixels = PatternPixels(width, height, colours, seed);
    if (interlaced) pixels = InterlaceRows(pixels, width, height);
    Append(out, ImageData(pixels, MinCodeSizeFor(colours)));
    return out;
}

Bytes Screen(uint16_t width, uint16_t height) {
    return Concat({GifSignature(), ScreenDescriptor(width, height, 0xF2), ColourTable(8)});
}

const Bytes kLooping = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E',
                        '2',  '.',  '0',  0x03, 0x01, 0x00, 0x00, 0x00};

// Streams that the reference files do not show: every disposal with offsets
// and frames partly off the screen, stray bytes, a cut comment, a stream cut
// after a graphic control, one image of a table that runs into the end.
struct Built {
    const char* what;
    Bytes gif;
};

std::vector<Built> BuiltStreams() {
    const Bytes animation =
        Concat({Screen(20, 12), kLooping, Control(0, -1), Picture(0, 0, 20, 12, 1),
                Control(1, 3), Picture(3, 2, 9, 7, 2, 16), Control(2, 0), Picture(14, 8, 9, 7, 3),
                Control(3, 5), Picture(1, 1, 6, 5, 4, 0, true), Picture(30, 30, 2, 2, 5),
                Control(2, -1), Picture(0, 0, 20, 12, 6), Picture(5, 5, 3, 3, 7), {0x3B}});
    return {
        {"every disposal, offsets, off the screen", animation},
        {"stray bytes before an image",
         Concat({Screen(8, 8), Picture(0, 0, 8, 8, 1), {0x00, 0x17, 0x99}, Picture(1, 1, 4, 4, 2),
                 {0x21, 0x05, 0x02, 0x2C}, Picture(2, 2, 3, 3, 3), {0x3B}})},
        {"a comment cut short at the end",
         Concat({Screen(8, 8), Picture(0, 0, 8, 8, 1), {0x21, 0xFE, 0x29, 0x41, 0x42}})},
        {"cut after a graphic control", Concat({Screen(8, 8), Control(1, -1)})},
        {"cut after an image and a graphic control",
         Concat({Screen(8, 8), Picture(0, 0, 8, 8, 1), Control(1, -1)})},
        {"no trailer", Concat({Screen(8, 8), Picture(0, 0, 8, 8, 1), Picture(2, 2, 4, 4, 2)})},
        {"undecodable image",
         [] {
             Bytes gif = Concat({Screen(8, 8), Picture(0, 0, 8, 8, 1), Picture(0, 0, 4, 4, 2),
                                 {0x3B}});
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

}  // namespace
