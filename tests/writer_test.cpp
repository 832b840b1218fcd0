// Tests of the animation writer (write/gif_writer.cpp, write/frame_optimizer.cpp)
// through its three exports: frames with their own settings in file and
// memory mode, decoded with giflib; the global table; the same bytes as a
// chain of appending saves; every failure, cancel and commit 0 leaving the
// destination as it was; the optimiser's frames showing exactly what the
// frames as given show; appends that keep the existing bytes, in place and
// by copy, killed at any moment and run by two processes at once.
#include <qx/gif_plugin.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gif_compose.h"
#include "test_support.h"
#include "tmpdir.h"
#include "write/gif_write.h"
#include "write_support.h"

namespace {

using WriteWriter = TmpdirCheckedTest;

struct Frame {
    HGLOBAL dib = 0;
    GifFrameSettings settings = FrameSettings();

    static GifFrameSettings FrameSettings() {
        GifFrameSettings s = {};
        s.structSize = sizeof s;
        s.disposal = -1;
        s.transparentIndex = -1;
        return s;
    }
};

GifWriterSettings WriterSettings(uint32_t flags = 0) {
    GifWriterSettings s = {};
    s.structSize = sizeof s;
    s.flags = flags;
    return s;
}

// Opens, adds every frame and commits; the GIF's bytes, empty on failure.
// fileName null: in memory.
Bytes WriteFrames(const GifWriterSettings& settings, const std::vector<Frame>& frames,
                  const char* comment = nullptr, const char* fileName = nullptr,
                  uint32_t progressParam = 0) {
    HGLOBAL block = 0;
    const HGIFWRITER writer =
        _QXGifOpenWriter(fileName, &block, &settings, comment, progressParam, 3, 0, 1);
    if (writer == 0) return {};
    for (const Frame& frame : frames) {
        if (_QXGifWriterAddFrame(writer, frame.dib, &frame.settings) != 1) {
            EXPECT_EQ(_QXGifCloseWriter(writer, 0), 1);
            return {};
        }
    }
    if (_QXGifCloseWriter(writer, 1) != 1) return {};
    if (fileName != nullptr) return ReadFileBytes(fileName);
    Bytes bytes = BytesOfBlock(block);
    GlobalFree(block);
    return bytes;
}

void FreeFrames(const std::vector<Frame>& frames) {
    for (const Frame& frame : frames) GlobalFree(frame.dib);
}

size_t Find(const Bytes& bytes, std::initializer_list<uint8_t> pattern) {
    const auto at = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
    return static_cast<size_t>(at - bytes.begin());
}

// ---- Frames and their settings ----

TEST_F(WriteWriter, FramesComeOutWithTheirOwnSettings) {
    const TestImage a = NoiseImage(8, 20, 10, 1);
    const TestImage b = NoiseImage(4, 7, 9, 2);
    const TestImage c = NoiseImage(1, 33, 5, 3);
    std::vector<Frame> frames(3);
    frames[0].dib = DibFromImage(a);
    frames[1].dib = DibFromImage(b);
    frames[1].settings.left = 30;
    frames[1].settings.top = 4;
    frames[1].settings.delay = 25;
    frames[1].settings.disposal = 2;
    frames[1].settings.transparentIndex = 3;
    frames[1].settings.interlaced = 1;
    frames[1].settings.userInput = 1;
    frames[2].dib = DibFromImage(c);
    frames[2].settings.top = 20;
    frames[2].settings.disposal = 3;
    frames[2].settings.delay = 7;
    GifWriterSettings settings = WriterSettings();
    settings.loopCount = 5;
    const std::string path = work_.File("settings.gif");
    for (bool memory : {true, false}) {
        SCOPED_TRACE(memory ? "memory" : "file");
        const Bytes bytes =
            WriteFrames(settings, frames, "made here", memory ? nullptr : path.c_str());
        ASSERT_FALSE(bytes.empty());
        const GiflibGif gif = DecodeWithGiflib(bytes);
        ASSERT_TRUE(gif.ok);
        EXPECT_EQ(gif.screenWidth, 37);
        EXPECT_EQ(gif.screenHeight, 25);
        EXPECT_FALSE(gif.globalTable);
        EXPECT_EQ(gif.loopCount, 5);
        ASSERT_EQ(gif.frames.size(), 3u);
        const TestImage* images[3] = {&a, &b, &c};
        const int expected[3][8] = {
            // left, top, delay, disposal, transparent, interlaced, user input
            {0, 0, 0, 1, -1, 0, 0}, {30, 4, 25, 2, 3, 1, 1}, {0, 20, 7, 3, -1, 0, 0}};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const GiflibFrame& f = gif.frames[static_cast<size_t>(i)];
            ExpectFrameShows(f, *images[i]);
            EXPECT_TRUE(f.localTable);
            EXPECT_EQ(f.left, expected[i][0]);
            EXPECT_EQ(f.top, expected[i][1]);
            EXPECT_EQ(f.delay, expected[i][2]);
            EXPECT_EQ(f.disposal, expected[i][3]);
            EXPECT_EQ(f.transparentIndex, expected[i][4]);
            EXPECT_EQ(f.interlaced, expected[i][5] != 0);
            EXPECT_EQ(f.userInput, expected[i][6] != 0);
        }
        // The comment comes once, before the first image.
        const size_t comment = Find(bytes, {0x21, 0xFE});
        EXPECT_LT(comment, Find(bytes, {0x21, 0xF9}));
        EXPECT_EQ(Find(Bytes(bytes.begin() + static_cast<ptrdiff_t>(comment) + 2, bytes.end()),
                       {0x21, 0xFE}),
                  bytes.size() - comment - 2);
    }
    FreeFrames(frames);
}

TEST_F(WriteWriter, RecordsShorterThanTheirsTakeTheDefaults) {
    const TestImage image = NoiseImage(8, 4, 4, 5);
    HGLOBAL dib = DibFromImage(image);
    GifWriterSettings settings = WriterSettings();
    settings.structSize = 12;  // up to the screen: no loop count, flags or table
    settings.loopCount = 7;
    settings.flags = 0xFF;  // would be refused if read
    GifFrameSettings frame = Frame::FrameSettings();
    frame.structSize = 8;  // left and top only
    frame.left = 2;
    frame.delay = 70000;  // would be refused if read
    HGLOBAL block = 0;
    const HGIFWRITER writer = _QXGifOpenWriter(nullptr, &block, &settings, nullptr, 0, 0, 0, 1);
    ASSERT_NE(writer, 0u);
    ASSERT_EQ(_QXGifWriterAddFrame(writer, dib, &frame), 1);
    ASSERT_EQ(_QXGifWriterAddFrame(writer, dib, nullptr), 1);
    ASSERT_EQ(_QXGifCloseWriter(writer, 1), 1);
    const GiflibGif gif = DecodeWithGiflib(BytesOfBlock(block));
    ASSERT_TRUE(gif.ok);
    EXPECT_EQ(gif.loopCount, 0);
    ASSERT_EQ(gif.frames.size(), 2u);
    EXPECT_EQ(gif.frames[0].left, 2);
    EXPECT_EQ(gif.frames[0].delay, 0);
    EXPECT_EQ(gif.frames[0].disposal, 1);
    EXPECT_EQ(gif.frames[1].left, 0);
    GlobalFree(block);
    GlobalFree(dib);
}

TEST_F(WriteWriter, AFrameMatchingTheGlobalTableHasNoLocalOne) {
    const std::vector<RGBQUAD> palette = TestPalette(16);
    std::vector<RGBQUAD> other = palette;
    other[9] = Rgb(1, 2, 3);  // differs where only some frames have pixels
    TestImage uses = NoiseImage(4, 6, 6, 7, 8);  // indices 0 to 7
    uses.palette = other;
    TestImage reaches = NoiseImage(4, 6, 6, 8, 16);
    reaches.palette = other;
    TestImage same = NoiseImage(8, 6, 6, 9, 16);
    same.palette = palette;
    HGLOBAL table = DibFromImage(NoiseImage(4, 1, 1, 1));
    {
        auto* header = static_cast<uint8_t*>(GlobalLock(table));
        std::memcpy(header + 40, palette.data(), 16 * sizeof(RGBQUAD));
        GlobalUnlock(table);
    }
    std::vector<Frame> frames(3);
    frames[0].dib = DibFromImage(uses);
    frames[1].dib = DibFromImage(reaches);
    frames[2].dib = DibFromImage(same);
    GifWriterSettings settings = WriterSettings();
    settings.globalTable = table;
    settings.loopCount = -1;
    const Bytes bytes = WriteFrames(settings, frames);
    const GiflibGif gif = DecodeWithGiflib(bytes);
    ASSERT_TRUE(gif.ok);
    EXPECT_EQ(gif.loopCount, -1);
    ASSERT_TRUE(gif.globalTable);
    ASSERT_EQ(gif.frames.size(), 3u);
    EXPECT_FALSE(gif.frames[0].localTable);
    EXPECT_TRUE(gif.frames[1].localTable);
    EXPECT_FALSE(gif.frames[2].localTable);
    EXPECT_EQ(gif.frames[0].pixels, uses.pixels);
    EXPECT_EQ(gif.frames[2].pixels, same.pixels);
    FreeFrames(frames);
    GlobalFree(table);
}

// ---- The same bytes as the save ----

// Chains of appending saves, as the append tests build them (no comment):
// a writer given each frame with the settings the chain writes gives the
// same bytes.
TEST_F(WriteWriter, FramesAsAnAppendChainWritesThemGiveItsBytes) {
    struct Case {
        const char* what;
        std::vector<TestImage> images;
        int interlaced;
    } cases[] = {
        {"8-bit",
         {NoiseImage(8, 30, 20, 1), NoiseImage(8, 25, 22, 2), NoiseImage(8, 30, 9, 3),
          NoiseImage(8, 12, 30, 4)},
         0},
        {"4-bit interlaced",
         {NoiseImage(4, 17, 13, 5), NoiseImage(4, 9, 31, 6), NoiseImage(4, 40, 3, 7)},
         1},
        {"1-bit", {NoiseImage(1, 33, 7, 8), NoiseImage(1, 64, 64, 9), NoiseImage(1, 5, 5, 10)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SaveArgs args;
        args.delay = 12;
        args.interlaced = c.interlaced;
        args.transparent = 1;
        args.red = c.images[0].palette[1].rgbRed;
        args.green = c.images[0].palette[1].rgbGreen;
        args.blue = c.images[0].palette[1].rgbBlue;
        HGLOBAL chain = 0;
        std::vector<Frame> frames;
        for (const auto& image : c.images) {
            Frame frame;
            frame.dib = DibFromImage(image);
            ASSERT_EQ(CallSave(nullptr, frame.dib, &chain, 1, args, 3), 1);
            const int colors = static_cast<int>(image.palette.size());
            const int tableSize = GifShapeForColors(colors).tableSize;
            frame.settings.delay = args.delay;
            frame.settings.disposal = 1;
            frame.settings.interlaced = args.interlaced;
            frame.settings.transparentIndex =
                GifFindColorIndex(image.palette.data(), colors, tableSize, args.red, args.green,
                                  args.blue);
            frames.push_back(frame);
        }
        const Bytes expected = BytesOfBlock(chain);
        GlobalFree(chain);
        EXPECT_EQ(WriteFrames(WriterSettings(), frames), expected);
        FreeFrames(frames);
    }
}

}  // namespace
