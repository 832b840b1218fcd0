// Tests of what an append keeps and what it costs: animations from Pillow,
// ImageMagick and gifsicle (frame offsets, disposal methods, transparent
// indices, delays, a screen larger than the frames) render frame for frame as
// before once a frame is added; chains that this plug-in builds stay as they
// were; settings that change between calls stay on the earlier frames; the
// code stream check accepts whatever our encoder writes; the copying path and
// the plain re-encode path give the same bytes, results, statuses and
// progress reports on the same inputs, damaged and cancelled ones included;
// and the save lock makes two processes' appends follow each other, while a
// cancel ends a wait for it; the lock makes nothing beside the destination,
// and two appends that both create the file keep both frames.
#include <gif_lib.h>
#include <poll.h>
#include <qx/gif_plugin.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "gif_bytes.h"
#include "read/gif_read.h"
#include "test_support.h"
#include "tmpdir.h"
#include "write/gif_write.h"
#include "write_support.h"

namespace {

// Every test builds its temporary files in a scratch directory of its own,
// so one left behind is seen; each starts and ends on the copying path.
class WriteAppend : public TmpdirCheckedTest {
   protected:
    void SetUp() override {
        TmpdirCheckedTest::SetUp();
        gGifCopyUnchangedFrames = true;
    }
    void TearDown() override {
        gGifCopyUnchangedFrames = true;
        TmpdirCheckedTest::TearDown();
    }
};

Bytes Fixture(const std::string& name) {
    return ReadFileBytes(std::string(QX_TEST_DATA_DIR) + "/" + name);
}

int32_t AppendCall(const char* fileName, HGLOBAL dib, HGLOBAL* block, const SaveArgs& a) {
    return CallSave(fileName, dib, block, 1, a, 3);
}

// What one append to a GIF in memory came to.
struct Outcome {
    int32_t result = 0;
    int status = 0;
    Bytes bytes;  // the caller's block afterwards
    std::vector<std::pair<int32_t, int32_t>> reports;
    uint32_t copied = 0;  // frames the copy took
};

// A failure armed right before the call: a platform failure point and the
// call that fails, or a write failure after so many bytes.
struct Injection {
    int point = -1;
    uint32_t nth = 0;
    int64_t writeAfter = -1;
};

Outcome AppendInMemory(const Bytes& gif, HGLOBAL dib, SaveArgs args, bool copying,
                       size_t cancelAt = 0, Injection injection = {}) {
    gGifCopyUnchangedFrames = copying;
    ProgressLog log;
    log.cancelAt = cancelAt;
    args.progressParam = log.param;
    HGLOBAL block = BlockFromBytes(gif);
    const uint32_t copiedBefore = gGifFramesCopied.load();
    Outcome outcome;
    if (injection.point >= 0) QxPlatformFailAt(injection.point, injection.nth);
    if (injection.writeAfter >= 0) QXComFailWriteAfter(injection.writeAfter);
    outcome.result = AppendCall(nullptr, dib, &block, args);
    QxPlatformResetFailures();
    QXComResetFailures();
    outcome.status = QXGetErrorStatus();
    outcome.copied = gGifFramesCopied.load() - copiedBefore;
    outcome.bytes = BytesOfBlock(block);
    for (const auto& report : log.reports) outcome.reports.emplace_back(report.count, report.total);
    GlobalFree(block);
    gGifCopyUnchangedFrames = true;
    return outcome;
}

void ExpectSameOutcome(const Outcome& fast, const Outcome& plain) {
    EXPECT_EQ(fast.result, plain.result);
    EXPECT_EQ(fast.status, plain.status);
    EXPECT_EQ(fast.bytes, plain.bytes);
    EXPECT_EQ(fast.reports, plain.reports);
}

// An image of one index throughout, with a full palette for its depth.
TestImage FilledImage(int bitCount, int width, int height, uint8_t value) {
    TestImage image;
    image.bitCount = bitCount;
    image.width = width;
    image.height = height;
    image.palette = TestPalette(1 << bitCount);
    image.pixels.assign(static_cast<size_t>(width) * height, value);
    return image;
}

// ---- Rendering ----

// The screen as shown after each frame: 0 where nothing was drawn, else
// 0xFF000000 | red << 16 | green << 8 | blue. Disposal 2 clears the frame's
// rectangle, 3 restores what was there before it.
using Canvas = std::vector<uint32_t>;

std::vector<Canvas> Render(const GiflibGif& gif, int width, int height) {
    Canvas canvas(static_cast<size_t>(width) * height, 0);
    std::vector<Canvas> shown;
    for (const auto& frame : gif.frames) {
        const Canvas before = canvas;
        for (int y = 0; y < frame.height; ++y) {
            for (int x = 0; x < frame.width; ++x) {
                const int index = frame.pixels[static_cast<size_t>(y) * frame.width + x];
                if (index == frame.transparentIndex) continue;
                const int cx = frame.left + x;
                const int cy = frame.top + y;
                if (cx >= width || cy >= height) continue;
                const RGBQUAD c = static_cast<size_t>(index) < frame.colors.size()
                                      ? frame.colors[static_cast<size_t>(index)]
                                      : Rgb(0, 0, 0);
                canvas[static_cast<size_t>(cy) * width + cx] =
                    0xFF000000u | uint32_t{c.rgbRed} << 16 | uint32_t{c.rgbGreen} << 8 | c.rgbBlue;
            }
        }
        shown.push_back(canvas);
        if (frame.disposal == DISPOSE_BACKGROUND) {
            for (int y = frame.top; y < std::min(height, frame.top + frame.height); ++y) {
                for (int x = frame.left; x < std::min(width, frame.left + frame.width); ++x) {
                    canvas[static_cast<size_t>(y) * width + x] = 0;
                }
            }
        } else if (frame.disposal == DISPOSE_PREVIOUS) {
            canvas = before;
        }
    }
    return shown;
}

// ---- Animations from other programs ----

TEST_F(WriteAppend, AnimationsFromOtherProgramsShowAsBefore) {
    const char* const files[] = {
        "pillow_anim_offsets_40x30.gif",  "imagick_anim_dispose_48x36.gif",
        "gifsicle_anim_screen_40x32.gif", "pillow_anim_3frames_31x17.gif",
        "gifsicle_cropped_optimised.gif", "giflib_local_tables_3images.gif",
        "gifsicle_interlaced_anim.gif",
    };
    const TestImage added = NoiseImage(8, 6, 5, 3, 20);
    HGLOBAL dib = DibFromImage(added);
    SaveArgs args;
    args.delay = 7;
    args.comment = "added";
    for (const char* file : files) {
        const Bytes source = Fixture(file);
        const GiflibGif before = DecodeWithGiflib(source);
        ASSERT_TRUE(before.ok) << file;
        const std::vector<Canvas> shownBefore =
            Render(before, before.screenWidth, before.screenHeight);
        for (bool copying : {true, false}) {
            SCOPED_TRACE(std::string(file) + (copying ? " (copying)" : " (plain)"));
            const Outcome outcome = AppendInMemory(source, dib, args, copying);
            ASSERT_EQ(outcome.result, 1);
            const GiflibGif after = DecodeWithGiflib(outcome.bytes);
            ASSERT_TRUE(after.ok);
            ASSERT_EQ(after.frames.size(), before.frames.size() + 1);
            EXPECT_GE(after.screenWidth, before.screenWidth);
            EXPECT_GE(after.screenHeight, before.screenHeight);
            const std::vector<Canvas> shownAfter =
                Render(after, before.screenWidth, before.screenHeight);
            for (size_t i = 0; i < before.frames.size(); ++i) {
                SCOPED_TRACE("frame " + std::to_string(i));
                const GiflibFrame& was = before.frames[i];
                const GiflibFrame& is = after.frames[i];
                EXPECT_TRUE(shownAfter[i] == shownBefore[i]) << "the frame shows otherwise";
                EXPECT_EQ(is.left, was.left);
                EXPECT_EQ(is.top, was.top);
                EXPECT_EQ(is.delay, was.delay > 0 ? was.delay : 7);
                EXPECT_EQ(is.disposal, was.disposal > 0 ? was.disposal : DISPOSE_DO_NOT);
                EXPECT_EQ(is.transparentIndex, was.transparentIndex);
                EXPECT_GE(after.screenWidth, is.left + is.width);
                EXPECT_GE(after.screenHeight, is.top + is.height);
            }
            const GiflibFrame& last = after.frames.back();
            ExpectFrameShows(last, added);
            EXPECT_EQ(last.left, 0);
            EXPECT_EQ(last.top, 0);
            EXPECT_EQ(last.delay, 7);
            EXPECT_TRUE(after.looping);
            EXPECT_EQ(after.comments, std::vector<std::string>{"added"});
        }
    }
    GlobalFree(dib);
}

// ---- Chains that this plug-in builds ----

// The animation that the frame writer makes of the images in a row, every
// frame at 0, 0 with the save's settings: what appending them one by one
// gave before existing frames kept anything of their own.
Bytes ChainByHand(const std::vector<HGLOBAL>& dibs, const GifSaveSettings& save) {
    HGLOBAL block = 0;
    int32_t total = 0;
    Bytes bytes;
    for (size_t i = 0; i < dibs.size(); ++i) {
        GifWriteMode mode = i == 0                 ? kWriteFirstFrame
                            : i + 1 == dibs.size() ? kWriteLastFrame
                                                   : kWriteNextFrame;
        if (GifWriteFrame("", dibs[i], &block, save, mode, total) != 1) return {};
        total += ImageOfDib(dibs[i]).height;
    }
    bytes = BytesOfBlock(block);
    GlobalFree(block);
    return bytes;
}

TEST_F(WriteAppend, ChainsWithTheSameSettingsComeOutAsBefore) {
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
        std::vector<HGLOBAL> dibs;
        for (const auto& image : c.images) dibs.push_back(DibFromImage(image));
        SaveArgs args;
        args.delay = 12;
        args.interlaced = c.interlaced;
        args.transparent = 1;
        args.red = c.images[0].palette[1].rgbRed;
        args.green = c.images[0].palette[1].rgbGreen;
        args.blue = c.images[0].palette[1].rgbBlue;
        args.comment = "chain";
        const std::string path = work_.File("chain.gif");
        std::filesystem::remove(path);
        uint32_t copiedBefore = gGifFramesCopied.load();
        for (HGLOBAL dib : dibs) ASSERT_EQ(AppendCall(path.c_str(), dib, nullptr, args), 1);
        // Every append but the first copies each existing frame.
        const size_t n = dibs.size();
        EXPECT_EQ(gGifFramesCopied.load() - copiedBefore, (n - 1) * n / 2 - 0);
        const GifSaveSettings save = {args.interlaced, 1,          args.red, args.green,
                                      args.blue,       args.delay, "chain",  0};
        EXPECT_EQ(ReadFileBytes(path), ChainByHand(dibs, save));

        // The plain path builds the same.
        gGifCopyUnchangedFrames = false;
        std::filesystem::remove(path);
        copiedBefore = gGifFramesCopied.load();
        for (HGLOBAL dib : dibs) ASSERT_EQ(AppendCall(path.c_str(), dib, nullptr, args), 1);
        gGifCopyUnchangedFrames = true;
        EXPECT_EQ(gGifFramesCopied.load(), copiedBefore);
        EXPECT_EQ(ReadFileBytes(path), ChainByHand(dibs, save));
        for (HGLOBAL dib : dibs) GlobalFree(dib);
    }
}

TEST_F(WriteAppend, SettingsThatChangeStayOnTheEarlierFrames) {
    const TestImage a = NoiseImage(8, 9, 7, 11, 8);
    const TestImage b = NoiseImage(8, 6, 8, 12, 8);
    const TestImage c = NoiseImage(8, 7, 5, 13, 8);
    const RGBQUAD key = a.palette[5];
    struct Call {
        const TestImage* image;
        uint32_t delay;
        int transparent;
    } calls[] = {{&a, 10, 1}, {&b, 20, 1}, {&c, 30, 0}};
    const std::string path = work_.File("changing.gif");
    for (const auto& call : calls) {
        HGLOBAL dib = DibFromImage(*call.image);
        SaveArgs args;
        args.delay = call.delay;
        args.transparent = call.transparent;
        args.red = key.rgbRed;
        args.green = key.rgbGreen;
        args.blue = key.rgbBlue;
        ASSERT_EQ(AppendCall(path.c_str(), dib, nullptr, args), 1);
        GlobalFree(dib);
    }
    const GiflibGif gif = DecodeWithGiflib(ReadFileBytes(path));
    ASSERT_TRUE(gif.ok);
    ASSERT_EQ(gif.frames.size(), 3u);
    // The first call made a GIF of one image that keeps that call's delay.
    EXPECT_EQ(gif.frames[0].delay, 10);
    EXPECT_EQ(gif.frames[1].delay, 20);
    EXPECT_EQ(gif.frames[2].delay, 30);
    EXPECT_EQ(gif.frames[0].transparentIndex, 5);
    EXPECT_EQ(gif.frames[1].transparentIndex, 5);
    EXPECT_EQ(gif.frames[2].transparentIndex, -1);
    ExpectFrameShows(gif.frames[0], a);
    ExpectFrameShows(gif.frames[1], b);
    ExpectFrameShows(gif.frames[2], c);
}

// ---- The code stream check ----

TEST_F(WriteAppend, TheCheckAcceptsWhatTheEncoderWrites) {
    std::mt19937 generator(99);
    auto sparse = [&](int width, int height, int everyNth) {
        TestImage image = NoiseImage(8, width, height, 1);
        for (auto& pixel : image.pixels) {
            pixel = generator() % everyNth == 0 ? static_cast<uint8_t>(generator() % 256) : 0;
        }
        return image;
    };
    auto twoValued = [&](int width, int height) {
        TestImage image = NoiseImage(8, width, height, 2);
        for (auto& pixel : image.pixels) pixel = static_cast<uint8_t>(generator() % 2);
        return image;
    };
    struct Case {
        const char* what;
        TestImage image;
    } cases[] = {
        {"8-bit noise with clears", NoiseImage(8, 300, 200, 21)},
        {"4-bit noise, tall", NoiseImage(4, 13, 400, 22)},
        {"1-bit noise", NoiseImage(1, 97, 61, 23)},
        {"mostly zeros", sparse(640, 120, 9)},
        {"mostly zeros, sparser", sparse(320, 240, 50)},
        {"zeros and ones in 8 bits", twoValued(500, 300)},
        {"all zeros", FilledImage(8, 640, 480, 0)},
        {"one column", NoiseImage(8, 1, 3000, 24, 3)},
        {"one pixel", NoiseImage(8, 1, 1, 25)},
        {"8-bit with 16 colours", NoiseImage(8, 70, 50, 26, 16)},
    };
    GifCopyWork copyWork = {};
    ASSERT_EQ(GifAllocCopyWork(&copyWork), 1);
    for (const auto& c : cases) {
        for (int interlaced : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (interlaced ? " interlaced" : ""));
            HGLOBAL dib = DibFromImage(c.image);
            HGLOBAL block = 0;
            GifSaveSettings save = {};
            save.interlaced = interlaced;
            ASSERT_EQ(GifWriteFrame("", dib, &block, save, kWriteFirstFrame, 0), 1);
            GifFrameWalk walk;
            ASSERT_EQ(GifOpenFrameWalk("", block, &walk), 1);
            GifFrameFacts facts;
            ASSERT_EQ(GifNextFrame(&walk, &facts), 1);
            struct {
                BITMAPINFOHEADER header;
                RGBQUAD colors[256];
            } header;
            ASSERT_EQ(GifFrameDibHeader(&walk, &facts, &header.header), 1);
            GifCodeCopy copy;
            EXPECT_EQ(GifCheckCodeStream(facts.data, walk.work.sourceEnd, &header.header, &copyWork,
                                         &copy),
                      1);
            GifCloseFrameWalk(&walk);
            GlobalFree(block);
            GlobalFree(dib);
        }
    }
    GifFreeCopyWork(&copyWork);
}

// The encoder writes 255 bytes of codes as a sub-block of 254 and one of 1;
// the same bytes in a single sub-block of 255 are not its chain, so the
// check refuses them and the append encodes that frame again, as the plain
// path does, instead of copying the odd chain.
TEST_F(WriteAppend, TheCheckRefusesASubBlockOf255) {
    // A frame of our own whose codes take exactly 255 bytes.
    Bytes gif;
    size_t dataAt = 0;
    for (int width = 100; width < 400 && dataAt == 0; ++width) {
        HGLOBAL dib = DibFromImage(NoiseImage(8, width, 1, 41));
        HGLOBAL block = 0;
        GifSaveSettings save = {};
        save.delay = 4;
        ASSERT_EQ(GifWriteFrame("", dib, &block, save, kWriteFirstFrame, 0), 1);
        gif = BytesOfBlock(block);
        GlobalFree(block);
        GlobalFree(dib);
        // The data sits after the header, the looping extension, the graphic
        // control extension, the descriptor and the 256-colour local table.
        const size_t at = 6 + 7 + 19 + 8 + 10 + 768;
        if (gif.size() > at + 259 && gif[at + 1] == 254 && gif[at + 256] == 1 &&
            gif[at + 258] == 0) {
            dataAt = at;
        }
    }
    ASSERT_NE(dataAt, 0u) << "no image of 255 bytes of codes";
    Bytes single(gif.begin(), gif.begin() + static_cast<ptrdiff_t>(dataAt) + 1);
    single.push_back(255);
    single.insert(single.end(), gif.begin() + static_cast<ptrdiff_t>(dataAt) + 2,
                  gif.begin() + static_cast<ptrdiff_t>(dataAt) + 256);
    single.push_back(gif[dataAt + 257]);
    single.insert(single.end(), gif.begin() + static_cast<ptrdiff_t>(dataAt) + 258, gif.end());
    ASSERT_EQ(single.size(), gif.size() - 1);

    GifCopyWork copyWork = {};
    ASSERT_EQ(GifAllocCopyWork(&copyWork), 1);
    for (const auto& [what, bytes, accepted] :
         {std::make_tuple("254 and 1", gif, 1), std::make_tuple("255 at once", single, 0)}) {
        SCOPED_TRACE(what);
        HGLOBAL block = BlockFromBytes(bytes);
        GifFrameWalk walk;
        ASSERT_EQ(GifOpenFrameWalk("", block, &walk), 1);
        GifFrameFacts facts;
        ASSERT_EQ(GifNextFrame(&walk, &facts), 1);
        struct {
            BITMAPINFOHEADER header;
            RGBQUAD colors[256];
        } header;
        ASSERT_EQ(GifFrameDibHeader(&walk, &facts, &header.header), 1);
        GifCodeCopy copy;
        EXPECT_EQ(
            GifCheckCodeStream(facts.data, walk.work.sourceEnd, &header.header, &copyWork, &copy),
            accepted);
        GifCloseFrameWalk(&walk);
        GlobalFree(block);

        HGLOBAL dib = DibFromImage(NoiseImage(8, 5, 4, 42));
        SaveArgs args;
        args.delay = 4;
        const Outcome fast = AppendInMemory(bytes, dib, args, true);
        const Outcome plain = AppendInMemory(bytes, dib, args, false);
        ASSERT_EQ(plain.result, 1);
        ExpectSameOutcome(fast, plain);
        EXPECT_EQ(fast.copied, static_cast<uint32_t>(accepted));
        GlobalFree(dib);
    }
    GifFreeCopyWork(&copyWork);
}

// ---- The copy beside the plain path ----

// An animation of our own of the images.
Bytes OwnAnimation(const std::vector<TestImage>& images, int interlaced) {
    HGLOBAL block = 0;
    SaveArgs args;
    args.delay = 4;
    args.interlaced = interlaced;
    for (const auto& image : images) {
        HGLOBAL dib = DibFromImage(image);
        if (AppendCall(nullptr, dib, &block, args) != 1) ADD_FAILURE() << "own animation";
        GlobalFree(dib);
    }
    Bytes bytes = BytesOfBlock(block);
    GlobalFree(block);
    return bytes;
}

TEST_F(WriteAppend, CopyingAndPlainPathsAgree) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    inputs.emplace_back("own 8-bit",
                        OwnAnimation({NoiseImage(8, 120, 90, 31), NoiseImage(8, 60, 100, 32),
                                      FilledImage(8, 200, 50, 0)},
                                     0));
    inputs.emplace_back("own 4-bit interlaced",
                        OwnAnimation({NoiseImage(4, 31, 17, 33), NoiseImage(4, 40, 40, 34)}, 1));
    inputs.emplace_back("own 1-bit",
                        OwnAnimation({NoiseImage(1, 64, 33, 35), NoiseImage(1, 9, 70, 36)}, 0));
    // Enough frames for the checks to run on workers, and frames that cannot
    // be copied among them: the 1- and 4-bit ones load as 8-bit DIBs after an
    // 8-bit first frame, so their data is encoded again.
    std::vector<TestImage> mixed;
    for (int i = 0; i < 14; ++i) {
        const int bits = i % 3 == 0 ? 8 : i % 3 == 1 ? 1 : 4;
        mixed.push_back(NoiseImage(bits, 20 + i, 12 + (i * 5) % 9, 60 + static_cast<uint32_t>(i)));
    }
    inputs.emplace_back("own 14 mixed frames", OwnAnimation(mixed, 0));
    for (const auto& entry : std::filesystem::directory_iterator(QX_TEST_DATA_DIR)) {
        if (entry.path().extension() == ".gif") {
            inputs.emplace_back(entry.path().filename().string(),
                                ReadFileBytes(entry.path().string()));
        }
    }
    // Damaged copies of each: cut short, and bytes changed in the image data.
    std::mt19937 generator(7);
    const size_t whole = inputs.size();
    for (size_t i = 0; i < whole; ++i) {
        const Bytes gif = inputs[i].second;
        const std::string name = inputs[i].first;
        for (size_t cut : {gif.size() / 2, gif.size() * 3 / 4, gif.size() - 2}) {
            inputs.emplace_back(name + " cut at " + std::to_string(cut),
                                Bytes(gif.begin(), gif.begin() + static_cast<ptrdiff_t>(cut)));
        }
        for (int flip = 0; flip < 6; ++flip) {
            Bytes damaged = gif;
            const size_t at = 40 + generator() % (damaged.size() - 40);
            damaged[at] = static_cast<uint8_t>(damaged[at] ^ (1u << (generator() % 8)));
            inputs.emplace_back(name + " flipped at " + std::to_string(at), damaged);
        }
    }

    HGLOBAL dib = DibFromImage(NoiseImage(8, 20, 11, 37));
    SaveArgs args;
    args.delay = 4;  // what the own animations have, so that their frames copy
    args.comment = "both";
    uint32_t copied = 0;
    for (const auto& [what, gif] : inputs) {
        SCOPED_TRACE(what);
        const Outcome fast = AppendInMemory(gif, dib, args, true);
        const Outcome plain = AppendInMemory(gif, dib, args, false);
        ExpectSameOutcome(fast, plain);
        EXPECT_EQ(plain.copied, 0u);
        copied += fast.copied;
        // Cancels at the first, a middle and the last report.
        const size_t reports = plain.reports.size();
        for (size_t cancelAt : {size_t{1}, reports / 2, reports}) {
            if (cancelAt == 0 || cancelAt > reports) continue;
            SCOPED_TRACE("cancel at " + std::to_string(cancelAt));
            const Outcome fastCancelled = AppendInMemory(gif, dib, args, true, cancelAt);
            const Outcome plainCancelled = AppendInMemory(gif, dib, args, false, cancelAt);
            ExpectSameOutcome(fastCancelled, plainCancelled);
            EXPECT_EQ(plainCancelled.status, 1);
            EXPECT_EQ(plainCancelled.bytes, gif);
        }
        if (HasFailure()) break;
    }
    EXPECT_GE(copied, 12u) << "the own animations' frames were not copied";
    GlobalFree(dib);
}

// Every write of an append to an animation of our own failed in turn, and
// every allocation and lock, on both paths: a write failure ends both at the
// same report, and each run delivers the whole result or leaves the block as
// it was, with nothing left behind.
TEST_F(WriteAppend, InjectedFailuresOnBothPaths) {
    const Bytes gif = OwnAnimation(
        {NoiseImage(8, 40, 30, 51), NoiseImage(4, 30, 20, 52), NoiseImage(8, 300, 9, 53)}, 0);
    HGLOBAL dib = DibFromImage(NoiseImage(8, 9, 4, 54));
    SaveArgs args;
    args.delay = 4;
    const Outcome reference = AppendInMemory(gif, dib, args, false);
    ASSERT_EQ(reference.result, 1);
    for (int64_t n = 0;; ++n) {
        SCOPED_TRACE("write fails after " + std::to_string(n) + " bytes");
        Injection injection;
        injection.writeAfter = n;
        const Outcome fast = AppendInMemory(gif, dib, args, true, 0, injection);
        const Outcome plain = AppendInMemory(gif, dib, args, false, 0, injection);
        ExpectSameOutcome(fast, plain);
        if (plain.result == 1) {
            EXPECT_EQ(plain.bytes, reference.bytes);
            break;
        }
        EXPECT_EQ(plain.bytes, gif);
        if (HasFailure()) break;
    }
    for (bool copying : {true, false}) {
        for (int point : {int{QX_FAIL_ALLOC}, int{QX_FAIL_LOCK}}) {
            const uint32_t before = QxPlatformCallCount(point);
            ASSERT_EQ(AppendInMemory(gif, dib, args, copying).result, 1);
            const uint32_t calls = QxPlatformCallCount(point) - before;
            for (uint32_t n = 1; n <= calls; ++n) {
                SCOPED_TRACE(std::string(copying ? "copying " : "plain ") +
                             (point == QX_FAIL_ALLOC ? "allocation " : "lock ") +
                             std::to_string(n));
                const uint32_t live = QxPlatformLiveBlocks();
                Injection injection;
                injection.point = point;
                injection.nth = n;
                const Outcome outcome = AppendInMemory(gif, dib, args, copying, 0, injection);
                EXPECT_EQ(QxPlatformLiveBlocks(), live);
                EXPECT_EQ(QxPlatformLockCount(dib), 0u);
                EXPECT_EQ(outcome.bytes, outcome.result == 1 ? reference.bytes : gif);
                if (HasFailure()) break;
            }
        }
    }
    GlobalFree(dib);
}

// ---- Images that cannot be loaded ----

// A GIF of a good 4x2 image and, behind it, one whose minimum code size is
// 12, which no decoder takes: every append to it, or to any of its
// truncations that still holds the second image's introducer, fails with
// the load's reason and leaves the GIF as it was, in memory and in a file
// alike; it never succeeds without an image that the walk found. The cut
// comment behind it is what made the information query give up while the
// walk went on.
TEST_F(WriteAppend, AnImageThatCannotBeLoadedIsNeverDropped) {
    const Bytes good =
        Concat({GifSignature(), ScreenDescriptor(4, 2, 0x81), ColorTable(4),
                ImageDescriptor(0, 0, 4, 2, 0x00), ImageData(PatternPixels(4, 2, 4), 2)});
    const size_t firstAt = good.size() - ImageData(PatternPixels(4, 2, 4), 2).size() - 10;
    const size_t secondAt = good.size();
    const Bytes bad = Concat(
        {good, ImageDescriptor(0, 0, 4, 2, 0x00), Bytes{12}, SubBlocks(Bytes{0x01, 0x02, 0x03})});
    const Bytes cutComment = Concat({bad, Bytes{0x21, 0xFE, 0x29, 0x41, 0x42}});
    const Bytes withTrailer = Concat({bad, Bytes{0x3B}});
    // The reason that loading the second image of gif gives.
    auto loadReason = [](const Bytes& gif) {
        HGLOBAL source = BlockFromBytes(gif);
        EXPECT_EQ(_QXGifFileLoad(nullptr, source, 1, 0, 0, 0, 1), 0u);
        GlobalFree(source);
        return QXGetErrorReason();
    };
    ASSERT_EQ(loadReason(withTrailer), QX_REASON_DAMAGED);

    std::vector<std::pair<std::string, Bytes>> cases = {{"cut comment", cutComment}};
    for (size_t length = 0; length <= withTrailer.size(); ++length) {
        cases.emplace_back(std::to_string(length) + " bytes",
                           Bytes(withTrailer.begin(), withTrailer.begin() + length));
    }
    HGLOBAL dib = DibFromImage(FilledImage(8, 2, 2, 7));
    const std::string name = work_.File("cut.gif");
    for (const auto& [what, gif] : cases) {
        const size_t found = (gif.size() > firstAt ? 1 : 0) + (gif.size() > secondAt ? 1 : 0);
        const int expectedReason = gif.size() > secondAt ? loadReason(gif) : 0;
        for (bool fileMode : {false, true}) {
            SCOPED_TRACE(what + (fileMode ? ", file" : ", memory"));
            HGLOBAL block = fileMode ? 0 : BlockFromBytes(gif);
            if (fileMode) WriteFileBytes(name, gif);
            const int32_t result = AppendCall(fileMode ? name.c_str() : nullptr, dib,
                                              fileMode ? nullptr : &block, SaveArgs{});
            const int status = QXGetErrorStatus();
            const int reason = QXGetErrorReason();
            const Bytes after = fileMode ? ReadFileBytes(name) : BytesOfBlock(block);
            if (block != 0) GlobalFree(block);
            if (gif.size() > secondAt) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(status, 6);
                EXPECT_EQ(reason, expectedReason);
            }
            if (result == 0) {
                EXPECT_EQ(after, gif);
                continue;
            }
            HGLOBAL made = BlockFromBytes(after);
            GifFrameInfo frame = {};
            frame.structSize = sizeof frame;
            EXPECT_EQ(_QXGifFrameInfo(nullptr, made, 0, &frame), 1);
            EXPECT_EQ(frame.imageCount, found + 1) << "an image was dropped";
            GlobalFree(made);
        }
        if (HasFailure()) break;
    }
    GlobalFree(dib);
}

// With a pixel limit set, an append takes at most kGifAppendPixelBudgetFactor
// times as many pixels in all, the new image included: a GIF of many small
// frames, each within the limit, is refused before any image is decoded
// (no progress report), with reason 14, and left as it was.
TEST_F(WriteAppend, ACallHasAPixelBudget) {
    constexpr uint64_t kLimit = 100;
    const uint64_t budget = kLimit * kGifAppendPixelBudgetFactor;
    HGLOBAL dib = DibFromImage(FilledImage(8, 2, 2, 3));
    const std::string name = work_.File("budget.gif");
    for (uint64_t frames : {budget / 100 - 1, budget / 100}) {
        std::vector<TestImage> images;
        for (uint64_t i = 0; i < frames; ++i) {
            TestImage image = FilledImage(8, 10, 10, static_cast<uint8_t>(i % 4));
            image.palette.resize(4);
            images.push_back(image);
        }
        const Bytes gif = MakeGif(images);
        const bool fits = frames * 100 + 4 <= budget;
        for (bool fileMode : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << frames << " frames, " << (fileMode ? "file" : "memory"));
            ProgressLog log;
            SaveArgs args;
            args.progressParam = log.param;
            HGLOBAL block = fileMode ? 0 : BlockFromBytes(gif);
            if (fileMode) WriteFileBytes(name, gif);
            QXSetPixelLimit(kLimit);
            const int32_t result = AppendCall(fileMode ? name.c_str() : nullptr, dib,
                                              fileMode ? nullptr : &block, args);
            const int status = QXGetErrorStatus();
            const int reason = QXGetErrorReason();
            QXSetPixelLimit(0);
            const Bytes after = fileMode ? ReadFileBytes(name) : BytesOfBlock(block);
            if (block != 0) GlobalFree(block);
            EXPECT_EQ(result, fits ? 1 : 0);
            if (!fits) {
                EXPECT_EQ(status, 6);
                EXPECT_EQ(reason, QX_REASON_TOO_LARGE);
                EXPECT_TRUE(log.reports.empty()) << "decoding began";
                EXPECT_EQ(after, gif);
            }
        }
    }
    GlobalFree(dib);
}

// ---- The save lock ----

// Image number sequence of process process: a 3x2 image whose pixels all
// hold process * 32 + sequence, so the frame says who added it when.
TestImage TaggedImage(int process, int sequence) {
    return FilledImage(8, 3, 2, static_cast<uint8_t>(process * 32 + sequence));
}

TEST_F(WriteAppend, TwoProcessesAppendingLoseNothing) {
    constexpr int kAppends = 20;
    const std::string path = work_.File("shared.gif");
    auto appendAll = [&](int process) {
        int failures = 0;
        for (int i = 0; i < kAppends; ++i) {
            HGLOBAL dib = DibFromImage(TaggedImage(process, i));
            SaveArgs args;
            args.delay = 3;
            if (AppendCall(path.c_str(), dib, nullptr, args) != 1) ++failures;
            GlobalFree(dib);
        }
        return failures;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(appendAll(1) == 0 ? 0 : 1);
    EXPECT_EQ(appendAll(0), 0);
    int childStatus = 0;
    ASSERT_EQ(waitpid(child, &childStatus, 0), child);
    EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);

    const GiflibGif gif = DecodeWithGiflib(ReadFileBytes(path));
    ASSERT_TRUE(gif.ok);
    ASSERT_EQ(gif.frames.size(), size_t{2 * kAppends});
    int next[2] = {0, 0};
    for (const auto& frame : gif.frames) {
        const int tag = frame.pixels[0];
        const int process = tag / 32;
        ASSERT_LT(process, 2);
        EXPECT_EQ(tag % 32, next[process]) << "process " << process << " out of order";
        ++next[process];
    }
    EXPECT_EQ(next[0], kAppends);
    EXPECT_EQ(next[1], kAppends);
}

// Forks a child that appends dib to path and stops for good at the second
// progress report of the append, with its temporary file made; returns once
// the child stands there.
pid_t ChildStoppedInAppend(const std::string& path, HGLOBAL dib) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        struct Stop {
            int fd;
            int reports = 0;
            static int32_t Receive(void* context, int32_t, int32_t, int32_t, int32_t) {
                auto* self = static_cast<Stop*>(context);
                if (++self->reports == 2) {
                    const char byte = 1;
                    if (write(self->fd, &byte, 1) != 1) _exit(2);
                    for (;;) pause();
                }
                return 1;
            }
        } stop{ready[1]};
        SaveArgs args;
        args.progressParam = QXRegisterProgressReceiver(&Stop::Receive, &stop);
        AppendCall(path.c_str(), dib, nullptr, args);
        _exit(3);  // the append ended without stopping
    }
    close(ready[1]);
    char byte = 0;
    const bool stopped = child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return stopped ? child : -1;
}

size_t TempFilesIn(const ScratchDir& folder) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("QX", 0) == 0 && name.size() == 22 && entry.path().extension() == ".tmp") {
            ++count;
        }
    }
    return count;
}

// Appends killed with SIGKILL each leave their temporary file, which the
// start of the next save removes, but never the file of an append still
// running, whose lock says that it is in use.
TEST_F(WriteAppend, TheNextSaveRemovesWhatKilledAppendsLeft) {
    constexpr int kKills = 20;
    const std::string path = work_.File("anim.gif");
    WriteFileBytes(path, OwnAnimation({NoiseImage(8, 64, 48, 71), NoiseImage(8, 64, 48, 72)}, 0));
    HGLOBAL dib = DibFromImage(NoiseImage(8, 64, 48, 73));
    for (int kill = 0; kill < kKills; ++kill) {
        const pid_t child = ChildStoppedInAppend(path, dib);
        ASSERT_GT(child, 0);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    // Each append removed the file of the one killed before it.
    EXPECT_EQ(TempFilesIn(tempDir_), 1u);
    const Bytes before = ReadFileBytes(path);

    // One append still running holds its file through the next save.
    const pid_t running = ChildStoppedInAppend(path + ".other", dib);
    ASSERT_GT(running, 0);
    EXPECT_EQ(CallSave(work_.File("one.gif").c_str(), dib, nullptr, 0, SaveArgs{}, 0), 1);
    EXPECT_EQ(TempFilesIn(tempDir_), 1u);
    EXPECT_EQ(tempDir_.EntryCount(), 1u);
    ::kill(running, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(running, &status, 0), running);
    EXPECT_EQ(AppendCall(path.c_str(), dib, nullptr, SaveArgs{}), 1);
    EXPECT_EQ(tempDir_.EntryCount(), 0u);
    EXPECT_GT(ReadFileBytes(path).size(), before.size());
    GlobalFree(dib);
}

// Forks once, at a chosen report of the call it watches; the child exits
// there, stays there for good, or goes on with the call.
struct ForkingReceiver {
    enum Child { kExits, kStays, kGoesOn };
    int forkAt = 2;
    Child child = kExits;
    bool parentCancels = false;  // the parent's call is cancelled at the fork
    int reports = 0;
    pid_t forked = -1;
    bool inChild = false;
    static int32_t Receive(void* context, int32_t, int32_t, int32_t, int32_t) {
        auto* self = static_cast<ForkingReceiver*>(context);
        if (++self->reports != self->forkAt || self->inChild) return 1;
        const pid_t pid = fork();
        if (pid != 0) {
            self->forked = pid;
            return self->parentCancels ? 0 : 1;
        }
        alarm(30);  // a child that hangs ends with SIGALRM, which the test sees
        if (self->child == kExits) _exit(0);
        if (self->child == kStays) {
            for (;;) pause();
        }
        self->inChild = true;
        return 1;
    }
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif
#else
constexpr bool kSanitizedAllocator = false;
#endif

// A fork from a progress receiver in the middle of an append whose frames
// are checked on worker threads: the child may exit, stay, or go on with the
// call, which then ends without waiting for the workers it does not have
// (in a file it fails, since the temporary file is its parent's; in memory
// it gives the parent's result); the parent's append delivers its result,
// or leaves the GIF as it was when cancelled there, and no lock of it stays
// held by the child.
TEST_F(WriteAppend, AForkDuringAnAppendHoldsNothingAndHangsNothing) {
    std::vector<TestImage> frames;
    for (int i = 0; i < 16; ++i) frames.push_back(NoiseImage(8, 40, 30, 80 + uint32_t(i)));
    const Bytes gif = OwnAnimation(frames, 0);
    HGLOBAL dib = DibFromImage(NoiseImage(8, 40, 30, 99));
    SaveArgs args;
    args.delay = 4;
    const Outcome reference = AppendInMemory(gif, dib, args, true);
    ASSERT_EQ(reference.result, 1);
    ASSERT_GT(reference.copied, 8u);
    const std::string path = work_.File("forked.gif");
    for (bool fileMode : {false, true}) {
        for (auto [child, parentCancels] : {std::make_pair(ForkingReceiver::kExits, false),
                                            std::make_pair(ForkingReceiver::kStays, false),
                                            std::make_pair(ForkingReceiver::kStays, true),
                                            std::make_pair(ForkingReceiver::kGoesOn, false)}) {
            SCOPED_TRACE(testing::Message()
                         << (fileMode ? "file, " : "memory, ") << "child "
                         << static_cast<int>(child) << (parentCancels ? ", parent cancels" : ""));
            // A child that goes on allocates, and the sanitizers' allocators
            // are not safe in a child forked from a process with threads (one
            // such child hung there under a loaded machine); the plain build
            // checks that case.
            if (child == ForkingReceiver::kGoesOn && kSanitizedAllocator) continue;
            ForkingReceiver receiver;
            receiver.child = child;
            receiver.parentCancels = parentCancels;
            // Half-way, once every worker has started: a thread that starts
            // frees memory, and some sanitizers' allocators cannot be used in
            // a child forked while a thread was inside them.
            receiver.forkAt = static_cast<int>(reference.reports.size() / 2);
            SaveArgs watched = args;
            watched.progressParam =
                QXRegisterProgressReceiver(&ForkingReceiver::Receive, &receiver);
            HGLOBAL block = fileMode ? 0 : BlockFromBytes(gif);
            if (fileMode) WriteFileBytes(path, gif);
            const int32_t result = AppendCall(fileMode ? path.c_str() : nullptr, dib,
                                              fileMode ? nullptr : &block, watched);
            if (receiver.inChild) {
                // The child's call came back: 10 + its result, or its status.
                const bool expected = fileMode
                                          ? result == 0 && QXGetErrorStatus() == 6
                                          : result == 1 && BytesOfBlock(block) == reference.bytes;
                _exit(expected ? 10 : 20);
            }
            QXUnregisterProgressReceiver(watched.progressParam);
            EXPECT_EQ(result, parentCancels ? 0 : 1);
            EXPECT_EQ(QXGetErrorStatus(), parentCancels ? 1 : 0);
            EXPECT_EQ(fileMode ? ReadFileBytes(path) : BytesOfBlock(block),
                      parentCancels ? gif : reference.bytes);
            if (block != 0) GlobalFree(block);
            ASSERT_GT(receiver.forked, 0);
            if (fileMode) {
                // The next save to the file need not wait for the child. The
                // child shares the locked file until it has run at all and
                // closed its copy, which a loaded machine may put off; one
                // that kept it would hold it for good.
                int32_t lock = 0;
                int locked = 0;
                for (int tries = 0; tries < 2000 && locked == 0; ++tries) {
                    locked = QxTryLockFileExclusive(path.c_str(), &lock);
                    if (locked == 0) usleep(5000);
                }
                EXPECT_EQ(locked, 1);
                if (locked != 0) QxUnlockFile(lock);
            }
            if (child == ForkingReceiver::kStays) kill(receiver.forked, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(receiver.forked, &status, 0), receiver.forked);
            if (child == ForkingReceiver::kStays) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            } else {
                ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
                EXPECT_EQ(WEXITSTATUS(status), child == ForkingReceiver::kExits ? 0 : 10);
            }
        }
    }
    GlobalFree(dib);
}

// Releases the lock it was given at its third report while a save waits.
struct LockReleaser {
    int32_t lock = 0;
    int reports = 0;
    static int32_t Receive(void* context, int32_t, int32_t, int32_t, int32_t) {
        auto* self = static_cast<LockReleaser*>(context);
        if (++self->reports == 3) {
            QxUnlockFile(self->lock);
            self->lock = 0;
        }
        return 1;
    }
};

TEST_F(WriteAppend, ACancelEndsTheWaitForTheLock) {
    const std::string path = work_.File("held.gif");
    const Bytes original = Fixture("pillow_anim_3frames_31x17.gif");
    HGLOBAL dib = DibFromImage(NoiseImage(8, 5, 5, 41));
    for (int32_t append : {1, 0}) {
        SCOPED_TRACE(append ? "append" : "single image");
        WriteFileBytes(path, original);
        int32_t held = 0;
        ASSERT_EQ(QxTryLockFileExclusive(path.c_str(), &held), 1);
        int32_t again = 0;
        EXPECT_EQ(QxTryLockFileExclusive(path.c_str(), &again), 0) << "the lock is exclusive";

        // A cancel while waiting: nothing written, status 1.
        ProgressLog log;
        log.cancelAt = 3;
        SaveArgs args;
        args.progressParam = log.param;
        EXPECT_EQ(CallSave(path.c_str(), dib, nullptr, append, args, 3), 0);
        EXPECT_EQ(QXGetErrorStatus(), 1);
        EXPECT_EQ(ReadFileBytes(path), original);
        ASSERT_EQ(log.reports.size(), 3u);
        for (const auto& report : log.reports) EXPECT_EQ(report.count, 0);

        // The holder lets go while the save waits: the save goes on.
        LockReleaser releaser;
        releaser.lock = held;
        const uint32_t param = QXRegisterProgressReceiver(&LockReleaser::Receive, &releaser);
        args.progressParam = param;
        EXPECT_EQ(CallSave(path.c_str(), dib, nullptr, append, args, 3), 1);
        QXUnregisterProgressReceiver(param);
        EXPECT_EQ(QXGetErrorStatus(), 0);
        EXPECT_EQ(releaser.lock, 0);
        const GiflibGif gif = DecodeWithGiflib(ReadFileBytes(path));
        ASSERT_TRUE(gif.ok);
        EXPECT_EQ(gif.frames.size(), append ? 4u : 1u);
    }
    // The lock is on the file itself: a rename that puts a new file in its
    // place, as every save does just before it lets go, leaves the new file
    // free to lock, and a lock taken through the name covers the new file.
    int32_t first = 0;
    ASSERT_EQ(QxTryLockFileExclusive(path.c_str(), &first), 1);
    int32_t second = 0;
    EXPECT_EQ(QxTryLockFileExclusive(path.c_str(), &second), 0);
    const std::string other = work_.File("other.gif");
    WriteFileBytes(other, original);
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(QxTryLockFileExclusive(path.c_str(), &second), 1);
    int32_t third = 0;
    EXPECT_EQ(QxTryLockFileExclusive(path.c_str(), &third), 0);
    QxUnlockFile(first);
    EXPECT_EQ(QxTryLockFileExclusive(path.c_str(), &third), 0) << "the old file's lock was let go";
    QxUnlockFile(second);
    EXPECT_EQ(QxTryLockFileExclusive(path.c_str(), &third), 1);
    QxUnlockFile(third);
    // No file yet: nothing to lock, and nothing is made for it.
    const std::string missing = work_.File("missing.gif");
    int32_t onMissing = 7;
    EXPECT_EQ(QxTryLockFileExclusive(missing.c_str(), &onMissing), -2);
    EXPECT_EQ(onMissing, 0);
    EXPECT_EQ(work_.EntryCount(), 1u) << "a lock left a file behind";
    GlobalFree(dib);
}

// Names that lead to no regular file take no lock, and a link locks the file
// it leads to.
TEST_F(WriteAppend, OnlyARegularFileIsLocked) {
    const std::string target = work_.File("target.gif");
    WriteFileBytes(target, Fixture("pillow_anim_3frames_31x17.gif"));
    const std::string link = work_.File("link.gif");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string dangling = work_.File("dangling.gif");
    ASSERT_EQ(symlink(work_.File("nowhere.gif").c_str(), dangling.c_str()), 0);
    const std::string fifo = work_.File("fifo.gif");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string name;
        int32_t result;
    } cases[] = {
        {work_.File("missing.gif"), -2}, {dangling, -1}, {fifo, -1},
        {work_.path.string(), -1},       {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t lock = 7;
        EXPECT_EQ(QxTryLockFileExclusive(c.name.c_str(), &lock), c.result);
        EXPECT_EQ(lock, 0);
    }
    int32_t throughLink = 0;
    ASSERT_EQ(QxTryLockFileExclusive(link.c_str(), &throughLink), 1);
    int32_t direct = 0;
    EXPECT_EQ(QxTryLockFileExclusive(target.c_str(), &direct), 0);
    QxUnlockFile(throughLink);
    EXPECT_EQ(QxTryLockFileExclusive(target.c_str(), &direct), 1);
    QxUnlockFile(direct);
    EXPECT_EQ(work_.EntryCount(), 4u) << "a lock left a file behind";
}

// Counts the files beside the destination at each report of a waiting save,
// and lets go of the lock it was given at the third.
struct FolderWatcher {
    const ScratchDir* folder = nullptr;
    int32_t lock = 0;
    std::vector<size_t> counts;
    static int32_t Receive(void* context, int32_t, int32_t, int32_t, int32_t) {
        auto* self = static_cast<FolderWatcher*>(context);
        self->counts.push_back(self->folder->EntryCount());
        if (self->counts.size() == 3) {
            QxUnlockFile(self->lock);
            self->lock = 0;
        }
        return 1;
    }
};

// A save that holds the lock, one that waits for it and one killed while it
// waits leave nothing in the destination's folder but the destination.
TEST_F(WriteAppend, NothingButTheDestinationIsInItsFolder) {
    const std::string path = work_.File("alone.gif");
    WriteFileBytes(path, Fixture("pillow_anim_3frames_31x17.gif"));
    HGLOBAL dib = DibFromImage(TaggedImage(0, 1));
    SaveArgs args;
    ASSERT_EQ(AppendCall(path.c_str(), dib, nullptr, args), 1);
    EXPECT_EQ(work_.EntryCount(), 1u);

    for (int32_t append : {1, 0}) {
        SCOPED_TRACE(append ? "append" : "single image");
        FolderWatcher watcher;
        watcher.folder = &work_;
        ASSERT_EQ(QxTryLockFileExclusive(path.c_str(), &watcher.lock), 1);
        const uint32_t param = QXRegisterProgressReceiver(&FolderWatcher::Receive, &watcher);
        args.progressParam = param;
        EXPECT_EQ(CallSave(path.c_str(), dib, nullptr, append, args, 3), 1);
        QXUnregisterProgressReceiver(param);
        ASSERT_GE(watcher.counts.size(), 3u);
        for (size_t count : watcher.counts) EXPECT_EQ(count, 1u);
        EXPECT_EQ(work_.EntryCount(), 1u);
    }

    int32_t held = 0;
    ASSERT_EQ(QxTryLockFileExclusive(path.c_str(), &held), 1);
    int waiting[2];
    ASSERT_EQ(pipe(waiting), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Says so at its first wait, then waits until it is killed.
        auto receive = [](void* context, int32_t, int32_t, int32_t, int32_t) -> int32_t {
            const char byte = 1;
            (void)!write(*static_cast<int*>(context), &byte, 1);
            return 1;
        };
        SaveArgs childArgs;
        childArgs.progressParam = QXRegisterProgressReceiver(receive, &waiting[1]);
        _exit(AppendCall(path.c_str(), dib, nullptr, childArgs));
    }
    // A child stuck before its first wait fails the test rather than hang it.
    pollfd ready = {waiting[0], POLLIN, 0};
    char byte = 0;
    EXPECT_EQ(poll(&ready, 1, 60000), 1);
    if ((ready.revents & POLLIN) != 0) {
        EXPECT_EQ(read(waiting[0], &byte, 1), 1);
    }
    kill(child, SIGKILL);
    int childStatus = 0;
    ASSERT_EQ(waitpid(child, &childStatus, 0), child);
    EXPECT_TRUE(WIFSIGNALED(childStatus));
    close(waiting[0]);
    close(waiting[1]);
    EXPECT_EQ(work_.EntryCount(), 1u) << "a killed save left a file beside the destination";
    QxUnlockFile(held);
    GlobalFree(dib);
}

// Two appends to a name with no file yet, started together: the second to
// finish finds the first one's file and adds to it, in other processes and
// in other threads alike.
TEST_F(WriteAppend, AppendsThatCreateTheFileKeepEveryFrame) {
    constexpr int kRounds = 20;
    const std::string path = work_.File("new.gif");
    HGLOBAL dibs[2][kRounds] = {};
    for (int process = 0; process < 2; ++process) {
        for (int round = 0; round < kRounds; ++round) {
            dibs[process][round] = DibFromImage(TaggedImage(process, round));
        }
    }
    auto append = [&](int process, int round) {
        return AppendCall(path.c_str(), dibs[process][round], nullptr, SaveArgs{}) == 1;
    };
    for (bool processes : {true, false}) {
        SCOPED_TRACE(processes ? "processes" : "threads");
        for (int round = 0; round < kRounds; ++round) {
            std::remove(path.c_str());
            if (processes) {
                int start[2];
                ASSERT_EQ(pipe(start), 0);
                const pid_t child = fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    char go = 0;
                    _exit(read(start[0], &go, 1) == 1 && append(1, round) ? 0 : 1);
                }
                const char go = 1;
                EXPECT_EQ(write(start[1], &go, 1), 1);
                EXPECT_TRUE(append(0, round));
                int childStatus = 0;
                ASSERT_EQ(waitpid(child, &childStatus, 0), child);
                EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);
                close(start[0]);
                close(start[1]);
            } else {
                std::atomic<bool> go{false};
                bool otherDone = false;
                std::thread other([&] {
                    while (!go.load()) std::this_thread::yield();
                    otherDone = append(1, round);
                });
                go = true;
                EXPECT_TRUE(append(0, round));
                other.join();
                EXPECT_TRUE(otherDone);
            }
            const GiflibGif gif = DecodeWithGiflib(ReadFileBytes(path));
            ASSERT_TRUE(gif.ok);
            ASSERT_EQ(gif.frames.size(), 2u) << "round " << round;
            std::vector<int> tags;
            for (const auto& frame : gif.frames) tags.push_back(frame.pixels[0]);
            std::sort(tags.begin(), tags.end());
            EXPECT_EQ(tags, (std::vector<int>{round, 32 + round}));
            EXPECT_EQ(work_.EntryCount(), 1u);
        }
    }
    for (auto& row : dibs) {
        for (HGLOBAL dib : row) GlobalFree(dib);
    }
}

}  // namespace
