// Tests of the animation writer (write/gif_writer.cpp, write/frame_optimizer.cpp)
// through its three exports: frames with their own settings in file and
// memory mode, decoded with giflib; the global table; the same bytes as a
// chain of appending saves; every failure, cancel and commit 0 leaving the
// destination as it was; the optimiser's frames showing exactly what the
// frames as given show; appends that keep the existing bytes, in place and
// by copy, killed at any moment and run by two processes at once.
#include <qx/gif_plugin.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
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
            {0, 0, 0, 1, -1, 0, 0},
            {30, 4, 25, 2, 3, 1, 1},
            {0, 20, 7, 3, -1, 0, 0}};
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
    other[9] = Rgb(1, 2, 3);                     // differs where only some frames have pixels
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
            frame.settings.transparentIndex = GifFindColorIndex(
                image.palette.data(), colors, tableSize, args.red, args.green, args.blue);
            frames.push_back(frame);
        }
        const Bytes expected = BytesOfBlock(chain);
        GlobalFree(chain);
        EXPECT_EQ(WriteFrames(WriterSettings(), frames), expected);
        FreeFrames(frames);
    }
}

// ---- The optimiser ----

// A progress receiver that never cancels, so the reader opens no display.
struct QuietReceiver {
    uint32_t param = QXRegisterProgressReceiver(
        [](void*, int32_t, int32_t, int32_t, int32_t) -> int32_t { return 1; }, nullptr);
};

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

// Every image of two GIFs shows the same screen, as the reader composes it
// and as the screen rules over giflib's decoding have it.
void ExpectSameScreens(const Bytes& optimised, const Bytes& plain) {
    static const QuietReceiver quiet;
    const auto composedOptimised = ComposeWithReader(optimised, quiet.param);
    const auto composedPlain = ComposeWithReader(plain, quiet.param);
    ASSERT_FALSE(composedPlain.empty());
    ASSERT_EQ(composedOptimised.size(), composedPlain.size());
    for (size_t i = 0; i < composedPlain.size(); ++i) {
        ASSERT_FALSE(composedPlain[i].empty()) << "image " << i;
        EXPECT_TRUE(composedOptimised[i] == composedPlain[i])
            << "the reader composes image " << i << " otherwise";
    }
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
const std::vector<RGBQUAD>& Colors() {
    static const std::vector<RGBQUAD> palette = TestPalette(64);
    return palette;
}
int Background(int x, int y) { return (x * 7 + y * 3 + (x * y) % 5) % 48; }
bool OnSprite(int x, int y, int sx, int sy) {
    return x >= sx && x < sx + 6 && y >= sy && y < sy + 5;
}
int SpritePixel(int x, int y) { return 50 + (x + y) % 4; }

std::vector<Given> Sequence(const std::string& name) {
    const auto& p = Colors();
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
        frames.push_back(
            {Painted(8, 40, 30, p, [](int x, int) { return x % 3 == 0 ? 63 : 20; }), 0, 0, 2, 63});
        frames.push_back(
            {Painted(8, 20, 10, p, [](int x, int) { return x % 2 == 0 ? 63 : 21; }), 5, 5, 3, 63});
        frames.push_back({full(1, 1)});
    } else if (name == "frames off the screen") {
        frames.push_back({background});
        frames.push_back({sprite, 37, 27, 2, 63});
        frames.push_back({sprite, 50, 3, 3, 63});
        frames.push_back({full(4, 4), 10, 10, 1});
        frames.push_back({sprite, 0, 40, 1, 63});
    } else if (name == "depths and tables") {
        const std::vector<RGBQUAD> two = {Rgb(0, 0, 0), Rgb(255, 255, 255)};
        frames.push_back(
            {Painted(1, 40, 30, two, [](int x, int y) { return (x / 4 + y / 4) % 2; })});
        frames.push_back(
            {Painted(4, 12, 12, TestPalette(16), [](int x, int y) { return (x ^ y) % 16; }), 3, 3,
             2, 5});
        frames.push_back(
            {Painted(1, 40, 30, two, [](int x, int y) { return (x / 4 + y / 4 + (x > 30)) % 2; }),
             0, 0, 3});
        frames.push_back({Painted(8, 8, 8, p, [](int x, int) { return x; }), 30, 20, 2});
        frames.push_back(
            {Painted(1, 40, 30, two, [](int x, int y) { return (x / 4 + y / 4) % 2; })});
    } else if (name == "small") {
        // A little of everything in few bytes, for the sweeps.
        frames.push_back({Painted(8, 12, 8, p, Background)});
        frames.push_back(
            {Painted(8, 3, 3, p, [](int x, int) { return x == 0 ? 63 : 50; }), 2, 2, 3, 63});
        frames.push_back({Painted(8, 3, 3, p, [](int, int y) { return 51 + y; }), 6, 4, 2});
        frames.push_back({Painted(8, 12, 8, p, Background)});
    } else if (name == "kept pixels of indices past the codes") {
        // A frame whose pixels that stay keep colours found at indices past
        // those the pixels that change need: they must not be written so.
        const std::vector<RGBQUAD> one = {Rgb(128, 192, 0)};
        const int first[5][16] = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                  {0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1},
                                  {0, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                                  {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                                  {0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0}};
        frames.push_back(
            {Painted(1, 16, 5, one, [&](int x, int y) { return first[y][x]; }), 1, 4, 0, 0});
        const uint8_t shades[26] = {128, 64, 0,   0, 32,  192, 0,  0,  0,   0,  64, 0, 0,
                                    0,   64, 128, 0, 128, 64,  32, 32, 128, 64, 0,  0, 32};
        std::vector<RGBQUAD> many;
        for (const uint8_t shade : shades) {
            many.push_back(Rgb(shade, static_cast<uint8_t>(shade ^ 0x40), 0));
        }
        const int second[13][7] = {
            {8, 3, 8, 21, 18, 12, 21},  {21, 18, 22, 0, 0, 20, 5}, {2, 0, 7, 0, 2, 9, 20},
            {16, 10, 2, 24, 7, 1, 4},   {13, 2, 6, 16, 14, 0, 8},  {2, 6, 10, 12, 1, 17, 10},
            {22, 22, 4, 25, 8, 3, 8},   {7, 1, 4, 13, 2, 6, 16},   {14, 0, 8, 2, 6, 10, 12},
            {1, 17, 10, 22, 22, 4, 25}, {8, 3, 8, 21, 18, 12, 2},  {16, 1, 9, 4, 10, 25, 0},
            {2, 8, 2, 25, 22, 0, 0}};
        frames.push_back(
            {Painted(8, 7, 13, many, [&](int x, int y) { return second[y][x]; }), 0, 0, 3, 8});
        frames.push_back({Painted(4, 11, 6, {Rgb(0, 64, 0)}, [](int, int) { return 0; })});
        frames.push_back({Painted(1, 1, 1, {Rgb(0, 64, 0)}, [](int, int) { return 0; })});
    } else if (name == "growing screen") {
        for (int i = 0; i < 4; ++i)
            frames.push_back({sprite, 6 * i, 4 * i, i % 2 == 0 ? 2 : 1, 63});
    }
    return frames;
}

TEST_F(WriteWriter, OptimisedFramesShowWhatTheFramesAsGivenShow) {
    struct Case {
        const char* name;
        uint32_t screenWidth;
        uint32_t screenHeight;
        bool smaller;   // the optimised GIF is expected smaller
        int restoring;  // an optimised frame expected with disposal 3 (1), or none (0)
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
        {"kept pixels of indices past the codes", 0, 0, false, 1},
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

// A bullet of one colour from the end of the table appearing over a still
// background, as slides show them: after the first frame each frame codes
// its two indices (transparency and the colour) renumbered, in a table of
// just those, and shows what the frames as given show.
TEST_F(WriteWriter, OptimisedFramesOfFewColorsTakeTablesOfTheirOwn) {
    const auto& p = Colors();
    const TestImage background = Painted(8, 64, 48, p, Background);
    std::vector<Given> given = {{background}};
    for (int i = 0; i < 3; ++i) {
        const int cx = 12 + 20 * i;
        given.push_back({Painted(8, 64, 48, p, [&given, cx](int x, int y) {
            const int dx = x - cx;
            const int dy = y - 24;
            return dx * dx + dy * dy < 64 ? 60 : given.back().image.pixels[y * 64 + x];
        })});
    }
    const std::vector<Frame> frames = FramesOf(given);
    GifWriterSettings settings = WriterSettings();
    const Bytes plain = WriteFrames(settings, frames);
    settings.flags = QX_GIF_WRITE_OPTIMIZE;
    const Bytes optimised = WriteFrames(settings, frames);
    ExpectSameScreens(optimised, plain);
    const GiflibGif gif = DecodeWithGiflib(optimised);
    ASSERT_EQ(gif.frames.size(), frames.size());
    EXPECT_EQ(gif.frames[0].colors.size(), p.size());
    for (size_t i = 1; i < gif.frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(gif.frames[i].localTable);
        EXPECT_EQ(gif.frames[i].colors.size(), 2u);
        EXPECT_EQ(gif.frames[i].colors[1].rgbRed, p[60].rgbRed);
    }
    FreeFrames(frames);
}

// Slides repeat: frames that change nothing on the screen go into the delay
// of the frame before, and every image left shows what the first frame of
// its run shows, for the run's time. A sprite drawn again over itself and a
// frame of nothing but transparency repeat too.
TEST_F(WriteWriter, RepeatedFramesAddTheirDelaysToTheFrameBefore) {
    const auto& p = Colors();
    const TestImage a = Painted(8, 64, 48, p, Background);
    const TestImage b = Painted(8, 64, 48, p, [](int x, int y) {
        return OnSprite(x, y, 20, 10) ? SpritePixel(x, y) : Background(x, y);
    });
    const TestImage sprite =
        Painted(8, 6, 5, p, [](int x, int y) { return SpritePixel(x + 20, y + 10); });
    const TestImage clear = Painted(8, 10, 10, p, [](int, int) { return 63; });
    std::vector<Given> given = {{a}, {a}, {a}, {b}, {sprite, 20, 10}, {clear, 5, 5, -1, 63}, {a}};
    std::vector<Frame> frames = FramesOf(given);
    const int delays[] = {4, 5, 6, 7, 8, 9, 10};
    for (size_t i = 0; i < frames.size(); ++i) frames[i].settings.delay = delays[i];
    GifWriterSettings settings = WriterSettings(QX_GIF_WRITE_OPTIMIZE | QX_GIF_WRITE_MERGE_REPEATS);
    const Bytes merged = WriteFrames(settings, frames);
    const GiflibGif gif = DecodeWithGiflib(merged);
    ASSERT_EQ(gif.frames.size(), 3u);
    EXPECT_EQ(gif.frames[0].delay, 4 + 5 + 6);
    EXPECT_EQ(gif.frames[1].delay, 7 + 8 + 9);
    EXPECT_EQ(gif.frames[2].delay, 10);
    const std::vector<Frame> firsts = {frames[0], frames[3], frames[6]};
    ExpectSameScreens(merged, WriteFrames(WriterSettings(), firsts));
    FreeFrames(frames);

    // Two frames alike that may not be joined: each keeps its image.
    struct Case {
        const char* name;
        int delays[2];
        int userInput[2];
        int disposal[2];
        size_t images;
    } cases[] = {
        {"joined", {30, 40}, {0, 0}, {-1, 1}, 1},
        {"first without a delay", {0, 40}, {0, 0}, {-1, -1}, 2},
        {"second without a delay", {30, 0}, {0, 0}, {-1, -1}, 2},
        {"first waits for input", {30, 40}, {1, 0}, {-1, -1}, 2},
        {"second waits for input", {30, 40}, {0, 1}, {-1, -1}, 2},
        {"first cleared", {30, 40}, {0, 0}, {2, -1}, 2},
        {"second restored", {30, 40}, {0, 0}, {-1, 3}, 2},
        {"a sum past 16 bits", {40000, 30000}, {0, 0}, {-1, -1}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Frame> pair = FramesOf({{b}, {b}});
        for (int i = 0; i < 2; ++i) {
            pair[i].settings.delay = static_cast<uint32_t>(c.delays[i]);
            pair[i].settings.userInput = c.userInput[i];
            pair[i].settings.disposal = c.disposal[i];
        }
        const Bytes written = WriteFrames(settings, pair);
        const GiflibGif two = DecodeWithGiflib(written);
        ASSERT_EQ(two.frames.size(), c.images);
        if (c.images == 1) {
            EXPECT_EQ(two.frames[0].delay, c.delays[0] + c.delays[1]);
        } else {
            ExpectSameScreens(written, WriteFrames(WriterSettings(), pair));
        }
        FreeFrames(pair);
    }

    // Without the optimiser nothing tells a repeat; the flag is refused.
    HGLOBAL block = 0;
    const GifWriterSettings alone = WriterSettings(QX_GIF_WRITE_MERGE_REPEATS);
    EXPECT_EQ(_QXGifOpenWriter(nullptr, &block, &alone, nullptr, 0, 3, 0, 1), 0u);
}

// ---- Failures, cancels, commit 0 and handles ----

// A small GIF of two frames, as the destination that was there before.
Bytes StillGif() {
    const TestImage image = Painted(8, 12, 8, Colors(), Background);
    const std::vector<Frame> frames = FramesOf({{image}, {image, 1, 1}});
    Bytes bytes = WriteFrames(WriterSettings(), frames);
    FreeFrames(frames);
    return bytes;
}

// ---- Lossy coding ----

// A ramp of colours, neighbouring indices close, and an image of it whose
// indices follow a gradient with noise on it: what a recording's frames look
// like to the coder. Index transparent (-1 for none) also fills a block.
TestImage LossyRamp(int bitCount, int width, int height, uint32_t seed, int transparent = -1) {
    const int count = 1 << bitCount;
    std::vector<RGBQUAD> palette;
    for (int i = 0; i < count; ++i) {
        const int v = i * 255 / (count - 1);
        palette.push_back(Rgb(static_cast<uint8_t>(v), static_cast<uint8_t>(v * 3 / 4 + 32),
                              static_cast<uint8_t>(255 - v)));
    }
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> noise(-count / 40 - 1, count / 40 + 1);
    return Painted(bitCount, width, height, palette, [&](int x, int y) {
        if (transparent >= 0 && x >= width / 3 && x < width / 2 && y >= height / 4 &&
            y < height / 2) {
            return transparent;
        }
        const int v = (x + y) * (count - 1) / (width + height) + noise(generator);
        return std::clamp(v, 0, count - 1);
    });
}

// 16 times the largest squared distance in RGB that lossiness lets a pixel's
// colour take: the allowed distance (10 per unit, squared) and the carry of
// at most a quarter of it, 1.25 times the distance in all.
uint64_t LossyBound16(uint32_t lossy) { return uint64_t{25} * 10 * lossy; }

uint64_t Distance16(uint32_t a, uint32_t b) {
    uint64_t sum = 0;
    for (int shift : {0, 8, 16}) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        sum += static_cast<uint64_t>(d * d);
    }
    return 16 * sum;
}

// Every screen of lossy shows what the same screen of exact shows, each
// opaque pixel within the bound and the clear ones exactly where they are.
void ExpectScreensNear(const Bytes& lossy, const Bytes& exact, uint32_t lossiness) {
    const ComposedGif a = ComposeEveryImage(lossy);
    const ComposedGif b = ComposeEveryImage(exact);
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(b.ok);
    ASSERT_EQ(a.screens.size(), b.screens.size());
    for (size_t i = 0; i < a.screens.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(a.screens[i].size(), b.screens[i].size());
        size_t far = 0;
        size_t clearWrong = 0;
        for (size_t k = 0; k < a.screens[i].size(); ++k) {
            const uint32_t got = a.screens[i][k];
            const uint32_t want = b.screens[i][k];
            if ((got == kGifClearPixel) != (want == kGifClearPixel)) {
                ++clearWrong;
            } else if (Distance16(got, want) > LossyBound16(lossiness)) {
                ++far;
            }
        }
        EXPECT_EQ(clearWrong, 0u);
        EXPECT_EQ(far, 0u);
    }
}

// Lossiness 0 is the exact coder; a record that ends before the field
// (32 bytes, as callers built before it came) is not read past its end.
TEST_F(WriteWriter, LossyZeroWritesWhatARecordWithoutTheFieldWrites) {
    const std::vector<RGBQUAD> two = {Rgb(0, 0, 0), Rgb(255, 255, 255)};
    std::vector<Given> given = {{LossyRamp(8, 90, 70, 1)},
                                {LossyRamp(4, 33, 20, 2, 3), 5, 4, 2, 3},
                                {NoiseImage(1, 40, 9, 3), 0, 0, 3},
                                {LossyRamp(8, 90, 70, 4, 200), 0, 0, -1, 200}};
    for (uint32_t flags : {0u, uint32_t{QX_GIF_WRITE_OPTIMIZE}}) {
        for (int interlaced : {0, 1}) {
            SCOPED_TRACE(std::to_string(flags) + " " + std::to_string(interlaced));
            std::vector<Frame> shorter = FramesOf(given);
            std::vector<Frame> zero = shorter;
            std::vector<Frame> lossy = shorter;
            for (size_t n = 0; n < shorter.size(); ++n) {
                shorter[n].settings.structSize = 32;
                shorter[n].settings.lossy = 150;  // past the record's end
                zero[n].settings.lossy = 0;
                lossy[n].settings.lossy = 150;
                for (Frame* f : {&shorter[n], &zero[n], &lossy[n]}) {
                    f->settings.interlaced = interlaced;
                }
            }
            const Bytes a = WriteFrames(WriterSettings(flags), shorter);
            const Bytes b = WriteFrames(WriterSettings(flags), zero);
            ASSERT_FALSE(a.empty());
            EXPECT_TRUE(a == b);
            EXPECT_LT(WriteFrames(WriterSettings(flags), lossy).size(), b.size());
            FreeFrames(shorter);
        }
    }
}

// giflib decodes every lossy frame to indices whose colours (through the
// table the frame is coded against) lie within the bound of their own, the
// transparent index exactly where it was; frames large enough to fill the
// string table and start it again; the progress reports those of the exact
// coder; and the frames of a gradient come out smaller.
TEST_F(WriteWriter, LossyFramesKeepTheirColoursNearAndTheirTransparencyExact) {
    struct Case {
        const char* what;
        TestImage image;
        int transparent;
        uint32_t lossy;
        int interlaced;
        bool global;  // the DIB's table is the writer's global table
        bool smaller;
    } cases[] = {
        {"gradient, least lossiness", LossyRamp(8, 160, 120, 5), -1, 1, 0, false, false},
        {"gradient", LossyRamp(8, 160, 120, 6), -1, 40, 0, false, true},
        {"gradient, most lossiness", LossyRamp(8, 160, 120, 7), -1, 200, 0, false, true},
        {"gradient, interlaced", LossyRamp(8, 160, 120, 8), -1, 80, 1, false, true},
        {"gradient with a transparent block", LossyRamp(8, 160, 120, 9, 100), 100, 80, 0, false,
         true},
        {"gradient on the global table", LossyRamp(8, 160, 120, 10, 40), 40, 80, 1, true, true},
        {"16 colours", LossyRamp(4, 120, 90, 11, 2), 2, 120, 0, false, true},
        {"noise", NoiseImage(8, 64, 64, 12), 5, 200, 0, false, false},
        {"two colours", NoiseImage(1, 50, 20, 13), 1, 200, 1, false, false},
        {"one pixel", LossyRamp(8, 1, 1, 14), -1, 100, 0, false, false},
        {"one row", LossyRamp(8, 300, 1, 15), -1, 100, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Frame> frames = FramesOf({{c.image, 0, 0, -1, c.transparent}});
        frames[0].settings.interlaced = c.interlaced;
        GifWriterSettings settings = WriterSettings();
        if (c.global) settings.globalTable = frames[0].dib;
        ProgressLog exactLog;
        const Bytes exact = WriteFrames(settings, frames, nullptr, nullptr, exactLog.param);
        frames[0].settings.lossy = c.lossy;
        ProgressLog lossyLog;
        const Bytes lossy = WriteFrames(settings, frames, nullptr, nullptr, lossyLog.param);
        ASSERT_FALSE(lossy.empty());
        const GiflibGif gif = DecodeWithGiflib(lossy);
        ASSERT_TRUE(gif.ok);
        ASSERT_EQ(gif.frames.size(), 1u);
        const GiflibFrame& f = gif.frames[0];
        EXPECT_EQ(f.localTable, !c.global);
        EXPECT_EQ(f.transparentIndex, c.transparent);
        ASSERT_EQ(f.pixels.size(), c.image.pixels.size());
        size_t far = 0;
        size_t transparencyMoved = 0;
        for (size_t k = 0; k < f.pixels.size(); ++k) {
            const int got = f.pixels[k];
            const int want = c.image.pixels[k];
            if ((got == c.transparent) != (want == c.transparent)) ++transparencyMoved;
            ASSERT_LT(static_cast<size_t>(got), f.colors.size());
            const RGBQUAD& g = f.colors[static_cast<size_t>(got)];
            const RGBQUAD& w = c.image.palette[static_cast<size_t>(want)];
            const uint32_t gotColor = uint32_t{g.rgbRed} << 16 | g.rgbGreen << 8 | g.rgbBlue;
            const uint32_t wantColor = uint32_t{w.rgbRed} << 16 | w.rgbGreen << 8 | w.rgbBlue;
            if (Distance16(gotColor, wantColor) > LossyBound16(c.lossy)) ++far;
        }
        EXPECT_EQ(far, 0u);
        EXPECT_EQ(transparencyMoved, 0u);
        ASSERT_EQ(lossyLog.reports.size(), exactLog.reports.size());
        for (size_t k = 0; k < exactLog.reports.size(); ++k) {
            EXPECT_EQ(lossyLog.reports[k].count, exactLog.reports[k].count);
            EXPECT_EQ(lossyLog.reports[k].total, exactLog.reports[k].total);
        }
        if (c.smaller) {
            EXPECT_LT(lossy.size() * 10, exact.size() * 9);
        }
        EXPECT_LE(lossy.size(), exact.size() + exact.size() / 20);
        FreeFrames(frames);
    }
}

// With the optimiser, the frames it writes are coded lossily while it keeps
// to the frames as given: every screen shows the exact one's within the
// bound, clear pixels exactly as they are.
TEST_F(WriteWriter, LossyOptimisedFramesShowNearWhatTheFramesAsGivenShow) {
    const TestImage background = LossyRamp(8, 80, 60, 16);
    std::vector<Given> moving;
    for (int i = 0; i < 5; ++i) {
        TestImage frame = background;
        for (int y = 10; y < 25; ++y) {
            for (int x = 5 + 9 * i; x < 20 + 9 * i; ++x) {
                frame.pixels[static_cast<size_t>(y * 80 + x)] = static_cast<uint8_t>(250 - x);
            }
        }
        moving.push_back({frame});
    }
    for (const auto& [what, given] :
         {std::pair{"moving block over a gradient", moving},
          std::pair{"sprite restoring the background", Sequence("sprite restoring the background")},
          std::pair{"full frames with holes", Sequence("full frames with holes")},
          std::pair{"depths and tables", Sequence("depths and tables")}}) {
        SCOPED_TRACE(what);
        std::vector<Frame> frames = FramesOf(given);
        const Bytes exact = WriteFrames(WriterSettings(), frames);
        for (Frame& frame : frames) frame.settings.lossy = 90;
        const Bytes lossy = WriteFrames(WriterSettings(QX_GIF_WRITE_OPTIMIZE), frames);
        ASSERT_FALSE(lossy.empty());
        ExpectScreensNear(lossy, exact, 90);
        FreeFrames(frames);
    }
}

// One writer run that may fail at any step; 1 when the close committed.
int32_t RunWriter(const char* fileName, HGLOBAL* block, const GifWriterSettings& settings,
                  const std::vector<Frame>& frames, const char* comment, uint32_t progressParam,
                  int32_t commit = 1) {
    const HGIFWRITER writer =
        _QXGifOpenWriter(fileName, block, &settings, comment, progressParam, 3, 0, 1);
    if (writer == 0) return 0;
    for (const Frame& frame : frames) {
        if (_QXGifWriterAddFrame(writer, frame.dib, &frame.settings) != 1) {
            const int status = QXGetErrorStatus();
            // A frame refused (a DIB that cannot be locked is no DIB to save)
            // leaves the writer working; the run gives up. Any other failure
            // fails the writer.
            if (status == 4 || QXGetErrorReason() == QX_REASON_BAD_ARGUMENT) {
                EXPECT_EQ(_QXGifCloseWriter(writer, 0), 1);
            } else {
                EXPECT_EQ(_QXGifCloseWriter(writer, 1), 0) << "a failed writer cannot commit";
            }
            SetErrorStatus(status);
            return 0;
        }
    }
    return _QXGifCloseWriter(writer, commit);
}

// Every write, allocation, lock, temporary file and move failed in turn, for
// a new GIF and for appends, in file and in memory mode, with and without
// the optimiser: each run either delivers the whole GIF or fails with the
// destination and the caller's block as they were, and leaves nothing.
struct SweepCase {
    const char* what;
    uint32_t flags;
    bool startsWithOld;
    bool grows;  // an append whose screen grows: a copy, not in place
    uint32_t lossy = 0;
};

std::string SweepName(const ::testing::TestParamInfo<SweepCase>& sweep) { return sweep.param.what; }

class WriteWriterSweep : public TmpdirCheckedTest,
                         public ::testing::WithParamInterface<SweepCase> {};

TEST_P(WriteWriterSweep, EveryInjectedFailureLeavesTheDestinationAsItWas) {
    const std::vector<Frame> frames = FramesOf(Sequence("small"));
    const Bytes old = StillGif();
    ASSERT_FALSE(old.empty());
    ProgressLog log;
    const std::string path = work_.File("sweep.gif");
    std::vector<Frame> grown = FramesOf({{NoiseImage(8, 50, 3, 4, 8)}});
    {
        const SweepCase& c = GetParam();
        const GifWriterSettings settings = WriterSettings(c.flags);
        std::vector<Frame> given = c.grows ? grown : frames;
        for (Frame& frame : given) frame.settings.lossy = c.lossy;
        for (bool memory : {false, true}) {
            const char* name = memory ? nullptr : path.c_str();
            const Bytes start = c.startsWithOld ? old : Bytes{};
            auto reset = [&]() {
                std::filesystem::remove(path);
                if (!memory && c.startsWithOld) WriteFileBytes(path, old);
                return memory && c.startsWithOld ? BlockFromBytes(old) : HGLOBAL{0};
            };
            // A clean run, whose block goes with the one it was given.
            auto cleanRun = [&]() {
                HGLOBAL block = reset();
                const HGLOBAL given0 = block;
                EXPECT_EQ(RunWriter(name, &block, settings, given, "sweep", log.param), 1);
                Bytes bytes = memory ? BytesOfBlock(block) : ReadFileBytes(path);
                if (block != given0 && (c.flags & QX_GIF_WRITE_APPEND) == 0) GlobalFree(given0);
                GlobalFree(block);
                return bytes;
            };
            const Bytes expected = cleanRun();
            for (int point : {-1, int{QX_FAIL_ALLOC}, int{QX_FAIL_LOCK}, int{QX_FAIL_TEMPFILE},
                              int{QX_FAIL_COPY}}) {
                uint32_t calls = 0;
                if (point >= 0) {
                    const uint32_t before = QxPlatformCallCount(point);
                    cleanRun();
                    calls = QxPlatformCallCount(point) - before;
                }
                bool delivered = false;
                int failures = 0;
                for (uint32_t n = 0; point < 0 ? !delivered : n <= calls; ++n) {
                    SCOPED_TRACE(std::string(c.what) + (memory ? " memory " : " file ") +
                                 std::to_string(point) + " " + std::to_string(n));
                    HGLOBAL block = reset();
                    const HGLOBAL original = block;
                    const uint32_t live = QxPlatformLiveBlocks();
                    const uint32_t files = QXOpenDataFiles();
                    if (point < 0) {
                        QXComFailWriteAfter(n);
                    } else {
                        QxPlatformFailAt(point, n + 1);
                    }
                    const int32_t result =
                        RunWriter(name, &block, settings, given, "sweep", log.param);
                    QXComResetFailures();
                    QxPlatformResetFailures();
                    EXPECT_EQ(tempDir_.EntryCount(), 0u);
                    EXPECT_EQ(QXOpenDataFiles(), files);
                    for (const Frame& frame : given) EXPECT_EQ(QxPlatformLockCount(frame.dib), 0u);
                    if (result == 0) {
                        ++failures;
                        EXPECT_NE(QXGetErrorStatus(), 0);
                        EXPECT_NE(QXGetErrorReason(), 0);
                        EXPECT_EQ(block, original);
                        if (memory && original != 0) {
                            EXPECT_EQ(BytesOfBlock(block), start);
                        } else if (!memory && c.startsWithOld) {
                            EXPECT_EQ(ReadFileBytes(path), start);
                        } else if (!memory) {
                            EXPECT_FALSE(std::filesystem::exists(path));
                        }
                        EXPECT_EQ(QxPlatformLiveBlocks(), live);
                    } else {
                        delivered = true;
                        EXPECT_EQ(memory ? BytesOfBlock(block) : ReadFileBytes(path), expected);
                        // A new block for the GIF; the old one is the caller's
                        // still, unless an append took its place.
                        const bool replaced = (c.flags & QX_GIF_WRITE_APPEND) != 0;
                        EXPECT_EQ(QxPlatformLiveBlocks(),
                                  live + (memory && (original == 0 || !replaced) ? 1 : 0));
                        if (memory && original != 0 && !replaced) GlobalFree(original);
                    }
                    GlobalFree(block);
                    if (HasFailure()) break;
                }
                EXPECT_TRUE(delivered);
                EXPECT_GE(failures, point < 0                ? 100
                                    : point == QX_FAIL_ALLOC ? 3
                                    : calls > 0              ? 1
                                                             : 0);
                if (HasFailure()) break;
            }
            if (HasFailure()) break;
        }
    }
    FreeFrames(grown);
    FreeFrames(frames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteWriterSweep,
    ::testing::Values(SweepCase{"new", 0, false, false},
                      SweepCase{"newOptimised", QX_GIF_WRITE_OPTIMIZE, false, false},
                      SweepCase{"newOverAnOldFile", 0, true, false},
                      SweepCase{"append", QX_GIF_WRITE_APPEND, true, false},
                      SweepCase{"appendOptimised", QX_GIF_WRITE_APPEND | QX_GIF_WRITE_OPTIMIZE,
                                true, false},
                      SweepCase{"appendGrowing", QX_GIF_WRITE_APPEND, true, true},
                      SweepCase{"newOptimisedLossy", QX_GIF_WRITE_OPTIMIZE, false, false, 60}),
    SweepName);

// A cancel at any report, a commit 0 and a failed frame leave the
// destination as it was; the writer refuses every call after the failure.
TEST_F(WriteWriter, CancelsAndCommit0LeaveTheDestinationAsItWas) {
    const std::vector<Frame> frames = FramesOf(Sequence("moving sprite"));
    const Bytes old = StillGif();
    const std::string path = work_.File("cancel.gif");
    for (uint32_t flags : {0u, uint32_t{QX_GIF_WRITE_OPTIMIZE}, uint32_t{QX_GIF_WRITE_APPEND}}) {
        SCOPED_TRACE(flags);
        size_t reports = 0;
        {
            ProgressLog log;
            WriteFileBytes(path, old);
            ASSERT_EQ(
                RunWriter(path.c_str(), nullptr, WriterSettings(flags), frames, nullptr, log.param),
                1);
            reports = log.reports.size();
            // Reports come frame by frame, each counted against its height.
            ASSERT_GT(reports, frames.size());
            EXPECT_EQ(log.reports[0].total, 30);
        }
        for (size_t at = 1; at <= reports; at += 7) {
            SCOPED_TRACE(at);
            ProgressLog log;
            log.cancelAt = at;
            WriteFileBytes(path, old);
            EXPECT_EQ(
                RunWriter(path.c_str(), nullptr, WriterSettings(flags), frames, nullptr, log.param),
                0);
            EXPECT_EQ(QXGetErrorStatus(), 1);
            EXPECT_EQ(ReadFileBytes(path), old);
        }
        WriteFileBytes(path, old);
        HGLOBAL block = BlockFromBytes(old);
        const HGLOBAL original = block;
        EXPECT_EQ(RunWriter(path.c_str(), nullptr, WriterSettings(flags), frames, "x", 0, 0), 1);
        EXPECT_EQ(RunWriter(nullptr, &block, WriterSettings(flags), frames, "x", 0, 0), 1);
        EXPECT_EQ(ReadFileBytes(path), old);
        EXPECT_EQ(block, original);
        EXPECT_EQ(BytesOfBlock(block), old);
        GlobalFree(block);
    }
    // A frame that fails part way fails the writer.
    WriteFileBytes(path, old);
    const HGIFWRITER writer = _QXGifOpenWriter(path.c_str(), nullptr, nullptr, nullptr, 0, 0, 0, 1);
    ASSERT_NE(writer, 0u);
    QxPlatformFailAt(QX_FAIL_ALLOC, 1);
    EXPECT_EQ(_QXGifWriterAddFrame(writer, frames[0].dib, nullptr), 0);
    EXPECT_EQ(QXGetErrorStatus(), 6);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_NO_MEMORY);
    EXPECT_EQ(_QXGifWriterAddFrame(writer, frames[1].dib, nullptr), 0);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_NO_MEMORY);
    EXPECT_EQ(_QXGifCloseWriter(writer, 1), 0);
    EXPECT_EQ(ReadFileBytes(path), old);
    FreeFrames(frames);
}

TEST_F(WriteWriter, BadArgumentsAndHandlesAreRefused) {
    HGLOBAL dib = DibFromImage(NoiseImage(8, 4, 4, 1));
    HGLOBAL block = 0;
    // Open: no destination, settings out of range.
    EXPECT_EQ(_QXGifOpenWriter(nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 1), 0u);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_BAD_ARGUMENT);
    GifWriterSettings settings = WriterSettings(8);
    EXPECT_EQ(_QXGifOpenWriter(nullptr, &block, &settings, nullptr, 0, 0, 0, 1), 0u);
    settings = WriterSettings();
    settings.loopCount = -2;
    EXPECT_EQ(_QXGifOpenWriter(nullptr, &block, &settings, nullptr, 0, 0, 0, 1), 0u);
    EXPECT_EQ(QXGetErrorStatus(), 6);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_BAD_ARGUMENT);
    // Frames the writer refuses leave it working.
    const HGIFWRITER writer = _QXGifOpenWriter(nullptr, &block, nullptr, nullptr, 0, 0, 0, 1);
    ASSERT_NE(writer, 0u);
    GifFrameSettings frame = Frame::FrameSettings();
    const struct {
        const char* what;
        int32_t GifFrameSettings::*field;
        int32_t value;
    } refused[] = {{"left", &GifFrameSettings::left, -1},
                   {"top", &GifFrameSettings::top, 65536},
                   {"disposal", &GifFrameSettings::disposal, 4},
                   {"transparent index", &GifFrameSettings::transparentIndex, 256}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        GifFrameSettings bad = frame;
        bad.*r.field = r.value;
        EXPECT_EQ(_QXGifWriterAddFrame(writer, dib, &bad), 0);
        EXPECT_EQ(QXGetErrorReason(), QX_REASON_BAD_ARGUMENT);
    }
    GifFrameSettings tooLossy = frame;
    tooLossy.lossy = 201;
    EXPECT_EQ(_QXGifWriterAddFrame(writer, dib, &tooLossy), 0);
    EXPECT_EQ(QXGetErrorStatus(), 6);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_BAD_ARGUMENT);
    EXPECT_EQ(_QXGifWriterAddFrame(writer, 0, &frame), 0);
    HGLOBAL deep = GlobalAlloc(GHND, 40 + 4 * 4 * 4);
    auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(deep));
    header->biSize = 40;
    header->biWidth = 4;
    header->biHeight = 4;
    header->biBitCount = 32;
    GlobalUnlock(deep);
    EXPECT_EQ(_QXGifWriterAddFrame(writer, deep, &frame), 0);
    EXPECT_EQ(QXGetErrorStatus(), 4);
    EXPECT_EQ(_QXGifWriterAddFrame(writer, dib, &frame), 1);
    // Forged, stale and closed handles.
    for (HGIFWRITER bad : {HGIFWRITER{0}, writer ^ 0x10000u, writer + 1, ~writer}) {
        EXPECT_EQ(_QXGifWriterAddFrame(bad, dib, &frame), 0);
        EXPECT_EQ(QXGetErrorStatus(), 6);
        EXPECT_EQ(QXGetErrorReason(), QX_REASON_BAD_ARGUMENT);
        EXPECT_EQ(_QXGifCloseWriter(bad, 1), 0);
    }
    ASSERT_EQ(_QXGifCloseWriter(writer, 1), 1);
    EXPECT_EQ(_QXGifWriterAddFrame(writer, dib, &frame), 0);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_BAD_ARGUMENT);
    EXPECT_EQ(_QXGifCloseWriter(writer, 1), 0);
    EXPECT_EQ(DecodeWithGiflib(BytesOfBlock(block)).frames.size(), 1u);
    GlobalFree(block);
    GlobalFree(deep);
    GlobalFree(dib);
}

// ---- Appends ----

Bytes DataFile(const std::string& name) {
    return ReadFileBytes(std::string(QX_TEST_DATA_DIR) + "/" + name);
}

ino_t InodeOf(const std::string& path) {
    struct stat found = {};
    return ::stat(path.c_str(), &found) == 0 ? found.st_ino : 0;
}

// GIFs of other programs and of ours, extended in place where the file
// allows it and by one copy where not: every byte up to the old trailer
// kept (but the version and a grown screen), the new frames after it, the
// comment before them; and optimised appends showing what plain ones show.
TEST_F(WriteWriter, AppendsKeepEveryByteOfTheExistingGif) {
    struct Case {
        const char* what;
        Bytes gif;
        size_t trailerAt;
        int left;
        int top;
        bool inPlace;  // in file mode
    };
    const Bytes gifsicle = DataFile("gifsicle_anim_screen_40x32.gif");
    const Bytes dispose = DataFile("imagick_anim_dispose_48x36.gif");
    const Bytes old87 = DataFile("imagick_87a_8col_29x19.gif");
    Bytes junk = DataFile("pillow_anim_3frames_31x17.gif");
    const size_t junkTrailer = junk.size() - 1;
    junk.insert(junk.end(), {'j', 'u', 'n', 'k'});
    const Bytes ours = StillGif();
    const Case cases[] = {
        {"gifsicle animation", gifsicle, gifsicle.size() - 1, 3, 4, true},
        {"disposals", dispose, dispose.size() - 1, 30, 20, true},
        {"ours", ours, ours.size() - 1, 0, 0, true},
        {"screen grows", gifsicle, gifsicle.size() - 1, 36, 30, false},
        {"GIF87a", old87, old87.size() - 1, 1, 1, false},
        {"bytes after the trailer", junk, junkTrailer, 2, 2, false},
    };
    const TestImage added = NoiseImage(8, 9, 6, 77, 16);
    const std::string path = work_.File("append.gif");
    for (const Case& c : cases) {
        const GiflibGif before = DecodeWithGiflib(c.gif);
        ASSERT_TRUE(before.ok) << c.what;
        std::vector<Frame> frames = FramesOf({{added, c.left, c.top, 2, 3}, {added, 0, 0}});
        for (bool memory : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (memory ? " in memory" : " in a file"));
            std::vector<Bytes> results;
            for (uint32_t flags : {0u, uint32_t{QX_GIF_WRITE_OPTIMIZE}}) {
                WriteFileBytes(path, c.gif);
                const ino_t inode = InodeOf(path);
                HGLOBAL block = memory ? BlockFromBytes(c.gif) : 0;
                ASSERT_EQ(RunWriter(memory ? nullptr : path.c_str(), &block,
                                    WriterSettings(QX_GIF_WRITE_APPEND | flags), frames, "new", 0),
                          1);
                const Bytes result = memory ? BytesOfBlock(block) : ReadFileBytes(path);
                GlobalFree(block);
                if (!memory) {
                    EXPECT_EQ(InodeOf(path) == inode, c.inPlace);
                }
                ASSERT_GT(result.size(), c.trailerAt);
                Bytes kept(result.begin(), result.begin() + static_cast<ptrdiff_t>(c.trailerAt));
                Bytes expected(c.gif.begin(), c.gif.begin() + static_cast<ptrdiff_t>(c.trailerAt));
                expected[4] = '9';
                std::copy(kept.begin() + 6, kept.begin() + 10, expected.begin() + 6);
                EXPECT_EQ(kept, expected);
                EXPECT_EQ(result[c.trailerAt], 0x21);
                EXPECT_EQ(result[c.trailerAt + 1], 0xFE) << "the comment first";
                const GiflibGif after = DecodeWithGiflib(result);
                ASSERT_TRUE(after.ok);
                EXPECT_EQ(after.screenWidth, std::max(before.screenWidth, c.left + 9));
                EXPECT_EQ(after.screenHeight, std::max(before.screenHeight, c.top + 6));
                ASSERT_EQ(after.frames.size(), before.frames.size() + 2);
                if (flags == 0) {
                    const GiflibFrame& last = after.frames[before.frames.size()];
                    EXPECT_EQ(last.left, c.left);
                    EXPECT_EQ(last.pixels, added.pixels);
                }
                results.push_back(result);
            }
            ExpectSameScreens(results[1], results[0]);
        }
        FreeFrames(frames);
    }
    // A missing file is a new GIF; a file that is no GIF is refused as it is.
    std::filesystem::remove(path);
    std::vector<Frame> frames = FramesOf({{added}});
    EXPECT_EQ(
        RunWriter(path.c_str(), nullptr, WriterSettings(QX_GIF_WRITE_APPEND), frames, nullptr, 0),
        1);
    EXPECT_EQ(DecodeWithGiflib(ReadFileBytes(path)).frames.size(), 1u);
    const Bytes text = {'n', 'o', 't', ' ', 'a', ' ', 'G', 'I', 'F'};
    WriteFileBytes(path, text);
    EXPECT_EQ(
        RunWriter(path.c_str(), nullptr, WriterSettings(QX_GIF_WRITE_APPEND), frames, nullptr, 0),
        0);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_NOT_GIF);
    EXPECT_EQ(ReadFileBytes(path), text);
    FreeFrames(frames);
}

// A writer appending in place, killed at any moment (at its progress
// reports, between which it writes, and at times after): the file holds the
// old GIF as it was (bytes after its trailer allowed) or the whole new one.
int32_t KillAtReport(void* context, int32_t, int32_t, int32_t, int32_t) {
    auto* left = static_cast<int*>(context);
    if (--*left == 0) raise(SIGKILL);
    return 1;
}

TEST_F(WriteWriter, KilledDuringAnInPlaceAppendTheFileIsOldOrNew) {
    std::vector<Given> given;
    // More than the data file's buffer holds back, so that bytes reach the
    // file while the frames are written.
    for (int i = 0; i < 6; ++i) given.push_back({NoiseImage(8, 300, 300, 100 + i)});
    const std::vector<Frame> frames = FramesOf(given);
    // Two frames on a screen that the new ones fit, so nothing is copied.
    const Bytes old = WriteFrames(WriterSettings(), {frames[0], frames[1]});
    const std::string path = work_.File("killed.gif");
    int reportsLeft = 0;
    const uint32_t killer = QXRegisterProgressReceiver(KillAtReport, &reportsLeft);
    const auto appendAll = [&]() {
        return RunWriter(path.c_str(), nullptr, WriterSettings(QX_GIF_WRITE_APPEND), frames,
                         nullptr, killer);
    };
    WriteFileBytes(path, old);
    ASSERT_EQ(appendAll(), 1);
    const Bytes whole = ReadFileBytes(path);
    const int reports = static_cast<int>(frames.size()) * 299;
    int oldSeen = 0;
    int partSeen = 0;  // the old GIF with new bytes after its trailer
    int newSeen = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        WriteFileBytes(path, old);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Rounds 0 to 29 die at a report; the others at a moment of
            // their own, which may fall after the close.
            reportsLeft = round < 30 ? 1 + round * reports / 30 : -1;
            _exit(appendAll() == 1 ? 0 : 1);
        }
        if (round >= 30) {
            usleep(static_cast<useconds_t>((round - 30) * 400));
            kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const Bytes now = ReadFileBytes(path);
        if (now == whole) {
            ++newSeen;
            continue;
        }
        ASSERT_GE(now.size(), old.size());
        EXPECT_TRUE(std::equal(old.begin(), old.end(), now.begin())) << "the old GIF was changed";
        const GiflibGif gif = DecodeWithGiflib(now);
        EXPECT_TRUE(gif.ok);
        EXPECT_EQ(gif.frames.size(), 2u);
        ++oldSeen;
        if (now.size() > old.size()) ++partSeen;
    }
    QXUnregisterProgressReceiver(killer);
    // Most of the rounds that die at a report die with new bytes out; how many
    // of them depends on the build, so only a share is asked for.
    EXPECT_GE(partSeen, 10) << "killed while writing";
    EXPECT_EQ(oldSeen + newSeen, 40);
    FreeFrames(frames);
}

// Two processes, each with writers appending to one file: every frame of
// both is there, each process's in its order.
TEST_F(WriteWriter, TwoProcessesAppendingLoseNothing) {
    constexpr int kWriters = 12;
    const std::string path = work_.File("shared.gif");
    WriteFileBytes(path, StillGif());
    const auto appendAll = [&](int process) {
        int failures = 0;
        for (int i = 0; i < kWriters; ++i) {
            const TestImage tagged =
                Painted(8, 3 + i % 2 * 40, 2, Colors(), [=](int, int) { return process * 20 + i; });
            const std::vector<Frame> frames = FramesOf({{tagged}, {tagged}});
            if (RunWriter(path.c_str(), nullptr, WriterSettings(QX_GIF_WRITE_APPEND), frames,
                          nullptr, 0) != 1) {
                ++failures;
            }
            FreeFrames(frames);
        }
        return failures;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(appendAll(1) == 0 ? 0 : 1);
    EXPECT_EQ(appendAll(0), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const GiflibGif gif = DecodeWithGiflib(ReadFileBytes(path));
    ASSERT_TRUE(gif.ok);
    ASSERT_EQ(gif.frames.size(), size_t{2 + 4 * kWriters});
    int next[2] = {0, 0};
    for (size_t i = 2; i < gif.frames.size(); i += 2) {
        const int tag = gif.frames[i].pixels[0];
        const int process = tag / 20;
        ASSERT_LT(process, 2);
        EXPECT_EQ(tag % 20, next[process]) << "process " << process << " out of order";
        EXPECT_EQ(gif.frames[i + 1].pixels[0], tag) << "a writer's frames stay together";
        ++next[process];
    }
    EXPECT_EQ(next[0], kWriters);
    EXPECT_EQ(next[1], kWriters);
}

}  // namespace
