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
#include <functional>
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

// ---- The optimiser ----

// An image of width x height whose pixel at x, y is index(x, y).
TestImage Painted(int bitCount, int width, int height, const std::vector<RGBQUAD>& palette,
                  const std::function<int(int, int)>& index) {
    TestImage image;
    image.bitCount = bitCount;
    image.width = width;
    image.height = height;
    image.palette = palette;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) image.pixels.push_back(static_cast<uint8_t>(index(x, y)));
    }
    return image;
}

// A frame of the sequences below: an image, where it goes and how it goes.
struct Given {
    TestImage image;
    int left = 0;
    int top = 0;
    int disposal = -1;
    int transparent = -1;
};

std::vector<Frame> FramesOf(const std::vector<Given>& given) {
    std::vector<Frame> frames;
    for (const Given& g : given) {
        Frame frame;
        frame.dib = DibFromImage(g.image);
        frame.settings.left = g.left;
        frame.settings.top = g.top;
        frame.settings.disposal = g.disposal;
        frame.settings.transparentIndex = g.transparent;
        frame.settings.delay = 3;
        frames.push_back(frame);
    }
    return frames;
}

// Every image of two GIFs shows the same screen.
void ExpectSameScreens(const Bytes& optimised, const Bytes& plain) {
    const ComposedGif a = ComposeEveryImage(optimised);
    const ComposedGif b = ComposeEveryImage(plain);
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    ASSERT_EQ(a.screens.size(), b.screens.size());
    for (size_t i = 0; i < a.screens.size(); ++i) {
        EXPECT_TRUE(a.screens[i] == b.screens[i]) << "image " << i << " shows otherwise";
    }
}

// A photo-like background and a sprite over it, on one palette of 64
// colours whose last entries the background never uses.
const std::vector<RGBQUAD>& Colours() {
    static const std::vector<RGBQUAD> palette = TestPalette(64);
    return palette;
}
int Background(int x, int y) { return (x * 7 + y * 3 + (x * y) % 5) % 48; }
bool OnSprite(int x, int y, int sx, int sy) { return x >= sx && x < sx + 6 && y >= sy && y < sy + 5; }
int SpritePixel(int x, int y) { return 50 + (x + y) % 4; }

std::vector<Given> Sequence(const std::string& name) {
    const auto& p = Colours();
    std::vector<Given> frames;
    const auto full = [&](int sx, int sy) {
        return Painted(8, 40, 30, p, [=](int x, int y) {
            return OnSprite(x, y, sx, sy) ? SpritePixel(x, y) : Background(x, y);
        });
    };
    // The sprite alone, its corners transparent (index 63).
    const TestImage sprite = Painted(8, 6, 5, p, [](int x, int y) {
        return (x == 0 || x == 5) && (y == 0 || y == 4) ? 63 : SpritePixel(x, y);
    });
    const TestImage background = Painted(8, 40, 30, p, Background);
    if (name == "still") {
        for (int i = 0; i < 3; ++i) frames.push_back({background});
    } else if (name == "moving sprite") {
        for (int i = 0; i < 6; ++i) frames.push_back({full(2 + 5 * i, 3 + 3 * i)});
    } else if (name == "blinking sprite") {
        for (int i = 0; i < 6; ++i) frames.push_back({i % 2 == 0 ? background : full(10, 10)});
    } else if (name == "sprite cleared each frame") {
        for (int i = 0; i < 6; ++i) frames.push_back({sprite, 3 * i, 2 * i, 2, 63});
    } else if (name == "sprite leaving trails") {
        for (int i = 0; i < 6; ++i) frames.push_back({sprite, 3 * i, 2 * i, 1, 63});
    } else if (name == "sprite restoring the background") {
        frames.push_back({background});
        for (int i = 0; i < 6; ++i) frames.push_back({sprite, 4 * i, 3 * i, 3, 63});
        frames.push_back({sprite, 30, 20, 1, 63});
    } else if (name == "full frames with holes") {
        // Transparent pixels over what came before, then a clearing frame.
        frames.push_back({background});
        frames.push_back({Painted(8, 40, 30, p, [](int x, int) { return x % 3 == 0 ? 63 : 20; }),
                          0, 0, 2, 63});
        frames.push_back({Painted(8, 20, 10, p, [](int x, int) { return x % 2 == 0 ? 63 : 21; }),
                          5, 5, 3, 63});
        frames.push_back({full(1, 1)});
    } else if (name == "frames off the screen") {
        frames.push_back({background});
        frames.push_back({sprite, 37, 27, 2, 63});
        frames.push_back({sprite, 50, 3, 3, 63});
        frames.push_back({full(4, 4), 10, 10, 1});
        frames.push_back({sprite, 0, 40, 1, 63});
    } else if (name == "depths and tables") {
        const std::vector<RGBQUAD> two = {Rgb(0, 0, 0), Rgb(255, 255, 255)};
        frames.push_back({Painted(1, 40, 30, two, [](int x, int y) { return (x / 4 + y / 4) % 2; })});
        frames.push_back({Painted(4, 12, 12, TestPalette(16), [](int x, int y) { return (x ^ y) % 16; }),
                          3, 3, 2, 5});
        frames.push_back({Painted(1, 40, 30, two, [](int x, int y) { return (x / 4 + y / 4 + (x > 30)) % 2; }),
                          0, 0, 3});
        frames.push_back({Painted(8, 8, 8, p, [](int x, int) { return x; }), 30, 20, 2});
        frames.push_back({Painted(1, 40, 30, two, [](int x, int y) { return (x / 4 + y / 4) % 2; })});
    } else if (name == "growing screen") {
        for (int i = 0; i < 4; ++i) frames.push_back({sprite, 6 * i, 4 * i, i % 2 == 0 ? 2 : 1, 63});
    }
    return frames;
}

TEST_F(WriteWriter, OptimisedFramesShowWhatTheFramesAsGivenShow) {
    struct Case {
        const char* name;
        uint32_t screenWidth;
        uint32_t screenHeight;
        bool smaller;    // the optimised GIF is expected smaller
        int restoring;   // an optimised frame expected with disposal 3 (1), or none (0)
    } cases[] = {
        {"still", 0, 0, true, 0},
        {"moving sprite", 0, 0, true, 0},
        {"blinking sprite", 0, 0, true, 1},
        {"sprite cleared each frame", 0, 0, false, 0},
        {"sprite leaving trails", 0, 0, false, 0},
        {"sprite restoring the background", 0, 0, false, 1},
        {"full frames with holes", 0, 0, false, 1},
        {"frames off the screen", 40, 30, false, 0},
        {"depths and tables", 0, 0, false, 1},
        {"growing screen", 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Frame> frames = FramesOf(Sequence(c.name));
        ASSERT_FALSE(frames.empty());
        GifWriterSettings settings = WriterSettings();
        settings.screenWidth = c.screenWidth;
        settings.screenHeight = c.screenHeight;
        const Bytes plain = WriteFrames(settings, frames);
        settings.flags = QX_GIF_WRITE_OPTIMIZE;
        const Bytes optimised = WriteFrames(settings, frames);
        ASSERT_FALSE(plain.empty());
        ASSERT_FALSE(optimised.empty());
        ExpectSameScreens(optimised, plain);
        if (c.smaller) {
            EXPECT_LT(optimised.size(), plain.size());
        }
        const GiflibGif gif = DecodeWithGiflib(optimised);
        const bool restores = std::any_of(gif.frames.begin(), gif.frames.end(),
                                          [](const GiflibFrame& f) { return f.disposal == 3; });
        EXPECT_EQ(restores, c.restoring == 1);
        FreeFrames(frames);
    }
}

}  // namespace
