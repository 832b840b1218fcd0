// Tests of the animation assembly (write/animation.cpp) through the save
// entry point with append set: GIFs started from nothing, one-image GIFs and
// giflib-made animations extended on disk and in memory, the frames and
// blocks of the result decoded with giflib frame by frame, and every failure
// (injected into each write, allocation and lock, a cancel, a damaged frame,
// no temporary file, a failed copy) leaving the destination byte for byte as
// it was, with no temporary file left behind.
#include <qx/gif_plugin.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "read/gif_read.h"
#include "test_support.h"
#include "tmpdir.h"
#include "write/gif_write.h"
#include "write_support.h"

namespace {

// The temporary directory of every test is a scratch directory of its own,
// so a temporary file left behind is seen.
using WriteAnimation = TmpdirCheckedTest;

using AppendArgs = SaveArgs;

int32_t Append(const char* fileName, HGLOBAL dib, HGLOBAL* block, const AppendArgs& a) {
    return CallSave(fileName, dib, block, 1, a, 3);
}

int32_t SaveSingle(const char* fileName, HGLOBAL dib, HGLOBAL* block, const AppendArgs& a) {
    return CallSave(fileName, dib, block, 0, a, 2);
}

// A frame of a GIF that giflib writes: an image placed on the screen.
struct SourceFrame {
    TestImage image;  // palette of a power of two; the global one unless local
    int left = 0;
    int top = 0;
    int delay = -1;  // -1: no graphic control extension
    bool local = false;
};

// A GIF written by giflib, a real encoder with its own choices of blocks:
// each frame with a delay gets a graphic control extension (disposal 2).
Bytes EncodeFramesWithGiflib(bool gif89, int screenWidth, int screenHeight,
                             const std::vector<RGBQUAD>& globalColors,
                             const std::vector<SourceFrame>& frames, const char* comment) {
    const GiflibColorMap global(globalColors);
    std::vector<std::unique_ptr<GiflibColorMap>> locals;
    GiflibScreen screen;
    screen.width = screenWidth;
    screen.height = screenHeight;
    screen.globalTable = global.get();
    screen.gif89 = gif89;
    screen.comment = comment;
    std::vector<GiflibImage> images;
    for (const SourceFrame& frame : frames) {
        GiflibImage image;
        image.left = frame.left;
        image.top = frame.top;
        image.width = frame.image.width;
        image.height = frame.image.height;
        image.pixels = frame.image.pixels.data();
        if (frame.local) {
            locals.push_back(std::make_unique<GiflibColorMap>(frame.image.palette));
            image.localTable = locals.back()->get();
        }
        if (frame.delay >= 0) {
            image.control = 0x08;
            image.delay = static_cast<uint16_t>(frame.delay);
        }
        images.push_back(image);
    }
    return EncodeWithGiflib(screen, images);
}

// Three frames of different sizes, placed away from 0, 0, with delays of
// their own and a comment: everything the assembly does not carry over.
struct ThreeFrames {
    std::vector<SourceFrame> frames;
    Bytes gif;
};

ThreeFrames MakeThreeFrames(bool gif89 = true) {
    ThreeFrames three;
    const std::vector<RGBQUAD> global = TestPalette(4);
    SourceFrame a;
    a.image = NoiseImage(8, 5, 4, 21, 4);
    a.left = 2;
    a.top = 1;
    a.delay = gif89 ? 33 : -1;
    SourceFrame b;
    b.image = NoiseImage(8, 7, 3, 22, 16);
    b.image.palette = TestPalette(16);
    b.local = true;
    b.delay = gif89 ? 44 : -1;
    SourceFrame c;
    c.image = NoiseImage(8, 3, 6, 23, 4);
    c.left = 4;
    three.frames = {a, b, c};
    three.gif = EncodeFramesWithGiflib(gif89, 12, 12, global, three.frames,
                                       gif89 ? "old comment" : nullptr);
    return three;
}

// Offset of the LZW minimum code size byte of image number index.
size_t ImageDataOffset(const Bytes& gif, int index) {
    size_t at = 13;
    if (gif[10] & 0x80) at += 3u << ((gif[10] & 7) + 1);
    for (int seen = 0; at < gif.size();) {
        if (gif[at] == 0x21) {
            at += 2;
            while (gif[at] != 0) at += 1 + gif[at];
            ++at;
        } else if (gif[at] == 0x2C) {
            const uint8_t packed = gif[at + 9];
            at += 10;
            if (packed & 0x80) at += 3u << ((packed & 7) + 1);
            if (seen++ == index) return at;
            ++at;
            while (gif[at] != 0) at += 1 + gif[at];
            ++at;
        } else {
            return 0;
        }
    }
    return 0;
}

// How a frame of the result sits and shows: existing frames keep their own.
struct ShownAs {
    int left = 0;
    int top = 0;
    int delay = -1;  // -1: the call's delay
    int disposal = DISPOSE_DO_NOT;
};

// How each of the three frames sat and showed, and then the added image.
std::vector<ShownAs> ShownOf(const ThreeFrames& three, bool gif89 = true) {
    std::vector<ShownAs> shown;
    for (const auto& frame : three.frames) {
        ShownAs as;
        as.left = frame.left;
        as.top = frame.top;
        // giflib's extensions here say 0x08: restore to the background.
        if (gif89 && frame.delay >= 0) {
            as.delay = frame.delay;
            as.disposal = DISPOSE_BACKGROUND;
        }
        shown.push_back(as);
    }
    shown.push_back({});
    return shown;
}

void ExpectAnimation(const Bytes& bytes, const std::vector<TestImage>& images, int delay,
                     const std::vector<std::string>& comments,
                     const std::vector<ShownAs>& shown = {}, int leastWidth = 0,
                     int leastHeight = 0) {
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "GIF89a");
    GiflibGif gif = DecodeWithGiflib(bytes);
    ASSERT_TRUE(gif.ok);
    ASSERT_EQ(gif.frames.size(), images.size());
    int width = leastWidth;
    int height = leastHeight;
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const ShownAs as = i < shown.size() ? shown[i] : ShownAs{};
        ExpectFrameShows(gif.frames[i], images[i]);
        EXPECT_EQ(gif.frames[i].left, as.left);
        EXPECT_EQ(gif.frames[i].top, as.top);
        EXPECT_TRUE(gif.frames[i].localTable);
        EXPECT_EQ(gif.frames[i].delay, as.delay >= 0 ? as.delay : delay);
        EXPECT_EQ(gif.frames[i].disposal, as.disposal);
        width = std::max(width, as.left + images[i].width);
        height = std::max(height, as.top + images[i].height);
    }
    EXPECT_FALSE(gif.globalTable);
    EXPECT_TRUE(gif.looping);
    EXPECT_EQ(gif.screenWidth, width);
    EXPECT_EQ(gif.screenHeight, height);
    EXPECT_EQ(gif.comments, comments);
}

// ---- The cases ----

TEST_F(WriteAnimation, WithoutAnExistingGifStartsAPlainOne) {
    const TestImage image = NoiseImage(4, 9, 5, 1, 16);
    HGLOBAL dib = DibFromImage(image);
    AppendArgs args;
    args.delay = 25;
    args.comment = "first";
    HGLOBAL plain = 0;
    ASSERT_EQ(SaveSingle(nullptr, dib, &plain, args), 1);
    const Bytes single = BytesOfBlock(plain);
    GlobalFree(plain);
    // The same bytes but for the delay of its graphic control extension, which
    // the next append keeps for this frame.
    Bytes expected = single;
    const uint8_t kControl[] = {0x21, 0xF9, 0x04};
    const auto control =
        std::search(expected.begin(), expected.end(), std::begin(kControl), std::end(kControl));
    ASSERT_NE(control, expected.end());
    control[4] = 25;
    control[5] = 0;

    // File mode: no such file yet.
    const std::string path = work_.File("anim.gif");
    ASSERT_EQ(Append(path.c_str(), dib, nullptr, args), 1);
    EXPECT_EQ(QXGetErrorStatus(), 0);
    EXPECT_EQ(ReadFileBytes(path), expected);  // no looping extension

    // Memory mode with a handle of 0.
    HGLOBAL block = 0;
    ASSERT_EQ(Append(nullptr, dib, &block, args), 1);
    EXPECT_EQ(QXGetErrorStatus(), 0);
    EXPECT_EQ(BytesOfBlock(block), expected);

    // Appending to that one-image GIF rewrites image 0 as the first frame of an
    // animation with its own delay; only this call's comment remains.
    const TestImage second = NoiseImage(8, 4, 11, 2, 100);
    HGLOBAL secondDib = DibFromImage(second);
    AppendArgs again;
    again.delay = 7;
    again.comment = "second";
    ASSERT_EQ(Append(path.c_str(), secondDib, nullptr, again), 1);
    ExpectAnimation(ReadFileBytes(path), {image, second}, 7, {"second"}, {{0, 0, 25}});
    HGLOBAL old = block;
    ASSERT_EQ(Append(nullptr, secondDib, &block, again), 1);
    EXPECT_NE(block, old);
    EXPECT_EQ(GlobalSize(old), 0u) << "the caller's old block was not released";
    EXPECT_EQ(BytesOfBlock(block), ReadFileBytes(path));
    GlobalFree(block);

    // A GIF saved as one image has no delay of its own: its frame takes this
    // call's.
    HGLOBAL fromSingle = BlockFromBytes(single);
    ASSERT_EQ(Append(nullptr, secondDib, &fromSingle, again), 1);
    ExpectAnimation(BytesOfBlock(fromSingle), {image, second}, 7, {"second"});
    GlobalFree(fromSingle);
    GlobalFree(dib);
    GlobalFree(secondDib);
}

TEST_F(WriteAnimation, ThreeImagesInMemoryBecomeFourInWriteModes1224) {
    const ThreeFrames three = MakeThreeFrames();
    HGLOBAL block = BlockFromBytes(three.gif);
    const TestImage added = NoiseImage(1, 10, 2, 5);
    HGLOBAL dib = DibFromImage(added);
    ProgressLog log;
    AppendArgs args;
    args.delay = 12;
    args.comment = "new";
    args.interlaced = 1;
    args.transparent = 1;
    args.red = args.green = args.blue = 0;  // black: in the padding of every table
    args.progressParam = log.param;

    // What the frame writer makes of the walker's images as the first frame,
    // two next frames and the last, counting against the sum of the heights.
    // Each existing frame keeps its place, its disposal and its own delay.
    const GifSaveSettings save = {1, 1, 0, 0, 0, 12, "new", log.param};
    HGLOBAL expectedBlock = 0;
    for (int i = 0; i < 3; ++i) {
        HGLOBAL loaded = GifLoadImage("", block, i, 0);
        ASSERT_NE(loaded, 0u);
        const SourceFrame& frame = three.frames[static_cast<size_t>(i)];
        GifFramePlacement placement = {};
        placement.left = static_cast<uint16_t>(frame.left);
        placement.top = static_cast<uint16_t>(frame.top);
        if (i == 0) placement.screenWidth = placement.screenHeight = 12;
        if (frame.delay >= 0) {
            placement.delay = static_cast<uint16_t>(frame.delay);
            placement.disposal = 2;
        }
        ASSERT_EQ(GifWriteFrame("", loaded, &expectedBlock, save,
                                i == 0 ? kWriteFirstFrame : kWriteNextFrame, 13, &placement),
                  1);
        GlobalFree(loaded);
    }
    EXPECT_EQ(GifLoadImage("", block, 3, 0), 0u);
    ASSERT_EQ(GifWriteFrame("", dib, &expectedBlock, save, kWriteLastFrame, 13), 1);
    const Bytes expected = BytesOfBlock(expectedBlock);
    GlobalFree(expectedBlock);
    const size_t reportsByHand = log.reports.size();
    log.reports.clear();

    const uint32_t live = QxPlatformLiveBlocks();
    HGLOBAL old = block;
    ASSERT_EQ(Append(nullptr, dib, &block, args), 1);
    EXPECT_EQ(QXGetErrorStatus(), 0);
    EXPECT_NE(block, old);
    EXPECT_EQ(QxPlatformLiveBlocks(), live) << "the new block replaces the old one";
    EXPECT_EQ(BytesOfBlock(block), expected);
    std::vector<TestImage> images;
    for (const auto& frame : three.frames) images.push_back(frame.image);
    images.push_back(added);
    ExpectAnimation(BytesOfBlock(block), images, 12, {"new"}, ShownOf(three), 12, 12);
    GiflibGif gif = DecodeWithGiflib(BytesOfBlock(block));
    for (const auto& frame : gif.frames) EXPECT_TRUE(frame.interlaced);

    // The loads report nothing: every report is a frame writer's, against the
    // sum of the existing heights, counted from 1 for each frame.
    EXPECT_EQ(log.reports.size(), reportsByHand);
    EXPECT_EQ(log.reports.size(), size_t{(4 - 1) + (3 - 1) + (6 - 1) + (2 - 1)});
    for (const auto& report : log.reports) EXPECT_EQ(report.total, 13);
    EXPECT_EQ(log.reports[3].count, 1);
    GlobalFree(block);
    GlobalFree(dib);
}

TEST_F(WriteAnimation, Gif87aFileComesBackAsGif89a) {
    const ThreeFrames three = MakeThreeFrames(false);
    ASSERT_EQ(std::string(three.gif.begin(), three.gif.begin() + 6), "GIF87a");
    const std::string path = work_.File("old.gif");
    WriteFileBytes(path, three.gif);
    const TestImage added = NoiseImage(8, 2, 2, 6, 3);
    HGLOBAL dib = DibFromImage(added);
    AppendArgs args;
    args.delay = 100;
    ASSERT_EQ(Append(path.c_str(), dib, nullptr, args), 1);
    std::vector<TestImage> images;
    for (const auto& frame : three.frames) images.push_back(frame.image);
    images.push_back(added);
    ExpectAnimation(ReadFileBytes(path), images, 100, {}, ShownOf(three, false), 12, 12);
    GlobalFree(dib);
}

// A receiver that presses Ctrl-C at its first report, while the plug-in's
// display is open: the next load's decoder sees the cancel.
int32_t PressCtrlC(void* pressed, int32_t, int32_t, int32_t, int32_t) {
    if (!*static_cast<bool*>(pressed)) {
        *static_cast<bool*>(pressed) = true;
        raise(SIGINT);
    }
    return 1;
}

TEST_F(WriteAnimation, FailuresLeaveTheDestinationAsItWas) {
    const ThreeFrames three = MakeThreeFrames();
    Bytes damaged = three.gif;
    damaged[ImageDataOffset(damaged, 1)] = 11;  // no decoder takes this code size
    HGLOBAL dib = DibFromImage(NoiseImage(8, 3, 3, 8));

    struct Case {
        const char* what;
        const Bytes* source;
        bool fileOnly;
        int injection;  // a platform failure point, or -1
        size_t cancelAt;
        HGLOBAL dib;
        int status;
    } cases[] = {
        {"a damaged existing frame", &damaged, false, -1, 0, dib, 6},
        {"a cancel in the new image", &three.gif, false, -1, (4 - 1) + (3 - 1) + (6 - 1) + 1, dib,
         1},
        {"a cancel in an existing image", &three.gif, false, -1, 5, dib, 1},
        {"no image to add", &three.gif, false, -1, 0, 0, 6},
        {"no temporary file", &three.gif, true, QX_FAIL_TEMPFILE, 0, dib, 6},
        {"the copy fails", &three.gif, true, QX_FAIL_COPY, 0, dib, 6},
    };
    for (const auto& c : cases) {
        for (bool memory : {false, true}) {
            if (memory && c.fileOnly) continue;
            SCOPED_TRACE(std::string(c.what) + (memory ? " (memory)" : " (file)"));
            const std::string path = work_.File("anim.gif");
            WriteFileBytes(path, *c.source);
            HGLOBAL block = memory ? BlockFromBytes(*c.source) : 0;
            HGLOBAL const original = block;
            const uint32_t live = QxPlatformLiveBlocks();
            ProgressLog log;
            log.cancelAt = c.cancelAt;
            AppendArgs args;
            args.progressParam = log.param;
            if (c.injection >= 0) QxPlatformFailAt(c.injection, 1);
            EXPECT_EQ(Append(memory ? "" : path.c_str(), c.dib, &block, args), 0);
            QxPlatformResetFailures();
            EXPECT_EQ(QXGetErrorStatus(), c.status);
            EXPECT_EQ(ReadFileBytes(path), *c.source);
            EXPECT_EQ(block, original);
            if (memory) {
                EXPECT_EQ(BytesOfBlock(block), *c.source);
            }
            EXPECT_EQ(QxPlatformLiveBlocks(), live);
            EXPECT_EQ(tempDir_.EntryCount(), 0u);
            GlobalFree(block);
        }
    }

    // A cancel while an existing image is loaded: the load ends with null,
    // which must not pass for the end of the existing images.
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "cancelled load (memory)" : "cancelled load (file)");
        const std::string path = work_.File("anim.gif");
        WriteFileBytes(path, three.gif);
        HGLOBAL block = memory ? BlockFromBytes(three.gif) : 0;
        bool pressed = false;
        const uint32_t param = QXRegisterProgressReceiver(PressCtrlC, &pressed);
        ASSERT_EQ(PercentDlgOpen(3, 0, 1), 1);
        SetErrorStatus(6);
        const GifSaveSettings save = {0, 0, 0, 0, 0, 5, nullptr, param};
        EXPECT_EQ(GifAssembleAnimation(memory ? "" : path.c_str(), dib, &block, save), 0);
        PercentDlgClose();
        QXUnregisterProgressReceiver(param);
        EXPECT_TRUE(pressed);
        EXPECT_EQ(QXGetErrorStatus(), 1);
        EXPECT_EQ(ReadFileBytes(path), three.gif);
        if (memory) {
            EXPECT_EQ(BytesOfBlock(block), three.gif);
        }
        GlobalFree(block);
    }

    // A temporary directory whose name does not fit the path buffer: there is
    // nowhere to build the new GIF, and no other directory is tried.
    {
        SCOPED_TRACE("temporary directory too long");
        const std::string path = work_.File("anim.gif");
        WriteFileBytes(path, three.gif);
        const std::string longDir = tempDir_.path.string() + "/" + std::string(300, 'x');
        {
            TmpdirOverride tooLong(longDir.c_str());
            EXPECT_EQ(Append(path.c_str(), dib, nullptr, {}), 0);
        }
        EXPECT_EQ(QXGetErrorStatus(), 6);
        EXPECT_EQ(ReadFileBytes(path), three.gif);
    }

    // Memory mode needs the caller's handle to read and to deliver to.
    EXPECT_EQ(GifAssembleAnimation("", dib, nullptr, {0, 0, 0, 0, 0, 5, nullptr, 0}), 0);
    EXPECT_EQ(Append(nullptr, dib, nullptr, {}), 0);
    EXPECT_EQ(QXGetErrorStatus(), 6);
    GlobalFree(dib);
}

// Every write, allocation and lock of an append to a three-frame GIF, failed in
// turn, in file and in memory mode: each run either delivers the complete
// animation or fails with the destination untouched, no temporary file and
// no block left behind.
TEST_F(WriteAnimation, EveryInjectedFailureLeavesTheDestinationWhole) {
    const ThreeFrames three = MakeThreeFrames();
    HGLOBAL dib = DibFromImage(NoiseImage(4, 3, 2, 9, 16));
    ProgressLog log;
    AppendArgs args;
    args.delay = 9;
    args.comment = "sweep";
    args.progressParam = log.param;
    HGLOBAL reference = BlockFromBytes(three.gif);
    ASSERT_EQ(Append(nullptr, dib, &reference, args), 1);
    const Bytes expected = BytesOfBlock(reference);
    GlobalFree(reference);

    const std::string path = work_.File("anim.gif");
    for (bool memory : {false, true}) {
        const char* name = memory ? "" : path.c_str();
        for (int point : {-1, int{QX_FAIL_ALLOC}, int{QX_FAIL_LOCK}}) {
            const char* what = point < 0 ? "write" : point == QX_FAIL_ALLOC ? "allocation" : "lock";
            // A write failure anywhere fails the append, so the writes are
            // swept until one run gets through; allocations and locks are
            // counted in a clean run first.
            uint32_t calls = 0;
            if (point >= 0) {
                WriteFileBytes(path, three.gif);
                HGLOBAL block = memory ? BlockFromBytes(three.gif) : 0;
                const uint32_t before = QxPlatformCallCount(point);
                ASSERT_EQ(Append(name, dib, &block, args), 1);
                calls = QxPlatformCallCount(point) - before;
                GlobalFree(block);
            }
            int failures = 0;
            bool delivered = false;
            for (uint32_t n = 0; point < 0 ? !delivered : n <= calls; ++n) {
                SCOPED_TRACE(std::string(memory ? "memory " : "file ") + what + " " +
                             std::to_string(n));
                WriteFileBytes(path, three.gif);
                HGLOBAL block = memory ? BlockFromBytes(three.gif) : 0;
                HGLOBAL const original = block;
                const uint32_t live = QxPlatformLiveBlocks();
                const uint32_t files = QXOpenDataFiles();
                if (point < 0) {
                    QXComFailWriteAfter(n);
                } else {
                    QxPlatformFailAt(point, n + 1);
                }
                const int32_t result = Append(name, dib, &block, args);
                QXComResetFailures();
                QxPlatformResetFailures();
                EXPECT_EQ(tempDir_.EntryCount(), 0u);
                EXPECT_EQ(QXOpenDataFiles(), files);
                EXPECT_EQ(QxPlatformLockCount(dib), 0u);
                if (result == 0) {
                    ++failures;
                    const bool kindCheck = point == QX_FAIL_LOCK && n == 0;
                    EXPECT_EQ(QXGetErrorStatus(), kindCheck ? 4 : 6);
                    EXPECT_EQ(ReadFileBytes(path), three.gif);
                    EXPECT_EQ(block, original);
                    if (memory) {
                        EXPECT_EQ(BytesOfBlock(block), three.gif);
                    }
                    EXPECT_EQ(QxPlatformLiveBlocks(), live);
                } else {
                    delivered = true;
                    EXPECT_EQ(memory ? BytesOfBlock(block) : ReadFileBytes(path), expected);
                    EXPECT_EQ(QxPlatformLiveBlocks(), live) << "the new block replaces the old one";
                }
                GlobalFree(block);
                if (HasFailure()) break;
            }
            EXPECT_TRUE(delivered);
            EXPECT_GE(failures, point < 0 ? static_cast<int>(expected.size()) : 5);
        }
    }
    GlobalFree(dib);
}

}  // namespace
