// Tests of the reason that every export gives beside its status, as a host
// reads it: a table of provoked failures with the reason each must give, in
// file and in memory mode, the system's error number where it has one,
// sweeps of injected allocation and lock failures, and the host's pixel
// limit on a GIF that declares a huge frame, loaded on its own and appended to.
#include <qx/gif_plugin.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "dib.h"
#include "gif_bytes.h"
#include "test_support.h"
#include "tmpdir.h"

namespace {

// Each test runs with a temporary directory of its own, so a temporary file
// left behind is seen, and with no pixel limit at its end.
class EntryReasons : public TmpdirCheckedTest {
   protected:
    void TearDown() override {
        QXSetPixelLimit(0);
        QXComFailDialogOpen(0);
        TmpdirCheckedTest::TearDown();
    }
};

// A receiver that never cancels, so no call opens the progress display.
uint32_t Quiet() {
    static ProgressLog log;
    return log.param;
}

Bytes GoodGif() { return MakeGif({{4, 3, PatternPixels(4, 3, 4)}}); }

// A GIF declaring one side x side frame on a table of 2 or 256 entries
// behind a short comment, 52 bytes with the smaller table: what it holds
// decodes to three pixels.
Bytes DeclaredHugeGif(uint16_t side = 30000, int entries = 2) {
    const uint8_t packed = entries == 2 ? 0x80 : 0x87;
    return Concat({GifSignature(),
                   ScreenDescriptor(side, side, packed),
                   ColorTable(entries),
                   CommentExtension("declared huge"),
                   ImageDescriptor(0, 0, side, side, 0),
                   ImageData({1, 0, 1}, entries == 2 ? 2 : 8),
                   {0x3B}});
}

// The source given to a call: a file holding the bytes, or a block.
struct Source {
    const char* name;
    HGLOBAL block;
};

struct Outcome {
    int status;
    int reason;
};

// Checks the call's result, status and reason against the case, then
// disarms whatever the case armed.
void ExpectOutcome(int32_t result, const Outcome& expected) {
    const Outcome got{QXGetErrorStatus(), QXGetErrorReason()};
    QxPlatformResetFailures();
    QXComResetFailures();
    QXComFailDialogOpen(0);
    QXSetPixelLimit(0);
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.reason, expected.reason) << QXErrorReasonText(got.reason);
    EXPECT_EQ(result != 0, expected.status == 0);
}

enum class Export { kInfo, kFrameInfo, kLoad };

int32_t CallRead(Export which, const Source& source, int32_t index, uint32_t progressParam) {
    switch (which) {
        case Export::kInfo: {
            GifFileInfo info;
            std::memset(&info, 0, sizeof info);
            return _QXGifFileInfo(source.name, source.block, index, &info);
        }
        case Export::kFrameInfo: {
            GifFrameInfo frame;
            std::memset(&frame, 0, sizeof frame);
            frame.structSize = sizeof frame;
            return _QXGifFrameInfo(source.name, source.block, index, &frame);
        }
        case Export::kLoad: {
            HGLOBAL dib = _QXGifFileLoad(source.name, source.block, index, progressParam, 0, 0, 1);
            GlobalFree(dib);
            return dib != 0;
        }
    }
    return -1;
}

const char* NameOf(Export which) {
    return which == Export::kInfo ? "info" : which == Export::kFrameInfo ? "frame info" : "load";
}

TEST_F(EntryReasons, ReadingExportsInBothModes) {
    Bytes notGif = GoodGif();
    notGif[2] = 'T';
    Bytes cutData = GoodGif();
    cutData.resize(cutData.size() - 4);  // the image's codes end before its pixels
    Bytes badCodeSize = GoodGif();
    badCodeSize[6 + 7 + 12 + 10] = 12;  // the LZW minimum code size of image 0
    Bytes tableCut = GoodGif();
    tableCut[10] = 0x87;  // 256 global entries announced, 4 there
    tableCut.resize(30);

    // The data ends after a graphic control extension, before the image it
    // was for: the image asked for is missing because the data ends early.
    const Bytes good = GoodGif();
    const Bytes head(good.begin(), good.begin() + 6 + 7 + 12);
    const Bytes cutAfterControl = Concat({head, GraphicControl()});
    const Bytes noTrailer(good.begin(), good.end() - 1);
    const Bytes cutAfterImageAndControl = Concat({noTrailer, GraphicControl()});

    ProgressLog cancelFirst;
    cancelFirst.cancelAt = 1;
    const uint32_t quiet = Quiet();

    struct Case {
        const char* what;
        std::vector<Export> exports;
        Bytes gif;
        int32_t index;
        std::function<void()> arm;
        uint32_t progressParam;
        Outcome outcome;
    } cases[] = {
        {"success",
         {Export::kInfo, Export::kFrameInfo, Export::kLoad},
         GoodGif(),
         0,
         {},
         quiet,
         {0, QX_REASON_NONE}},
        {"not a GIF",
         {Export::kInfo, Export::kFrameInfo, Export::kLoad},
         notGif,
         0,
         {},
         quiet,
         {6, QX_REASON_NOT_GIF}},
        {"no such image",
         {Export::kFrameInfo, Export::kLoad},
         GoodGif(),
         1,
         {},
         quiet,
         {6, QX_REASON_NO_SUCH_IMAGE}},
        {"image data cut short", {Export::kLoad}, cutData, 0, {}, quiet, {6, QX_REASON_TRUNCATED}},
        {"cut after a graphic control, before image 0",
         {Export::kLoad},
         cutAfterControl,
         0,
         {},
         quiet,
         {6, QX_REASON_TRUNCATED}},
        {"cut after a graphic control, before image 1",
         {Export::kLoad},
         cutAfterImageAndControl,
         1,
         {},
         quiet,
         {6, QX_REASON_TRUNCATED}},
        {"no trailer, past the last image",
         {Export::kLoad},
         noTrailer,
         1,
         {},
         quiet,
         {6, QX_REASON_NO_SUCH_IMAGE}},
        {"table cut short",
         {Export::kInfo, Export::kFrameInfo, Export::kLoad},
         tableCut,
         0,
         {},
         quiet,
         {6, QX_REASON_TRUNCATED}},
        {"damaged image data", {Export::kLoad}, badCodeSize, 0, {}, quiet, {6, QX_REASON_DAMAGED}},
        {"over the pixel limit",
         {Export::kLoad},
         GoodGif(),
         0,
         [] { QXSetPixelLimit(11); },
         quiet,
         {6, QX_REASON_TOO_LARGE}},
        {"at the pixel limit",
         {Export::kLoad},
         GoodGif(),
         0,
         [] { QXSetPixelLimit(12); },
         quiet,
         {0, QX_REASON_NONE}},
        {"an 8-bit DIB over the block limit",
         {Export::kLoad},
         DeclaredHugeGif(65535, 256),
         0,
         {},
         quiet,
         {6, QX_REASON_TOO_LARGE}},
        {"out of memory",
         {Export::kInfo, Export::kFrameInfo, Export::kLoad},
         GoodGif(),
         0,
         [] { QxPlatformFailAt(QX_FAIL_ALLOC, 1); },
         quiet,
         {6, QX_REASON_NO_MEMORY}},
        {"a read comes up short",
         {Export::kInfo, Export::kFrameInfo, Export::kLoad},
         GoodGif(),
         0,
         [] { QXComShortReadAt(1); },
         quiet,
         {6, QX_REASON_CANNOT_READ}},
        {"cancelled",
         {Export::kLoad},
         GoodGif(),
         0,
         {},
         cancelFirst.param,
         {1, QX_REASON_CANCELLED}},
        {"the display does not open",
         {Export::kLoad},
         GoodGif(),
         0,
         [] { QXComFailDialogOpen(1); },
         0,
         {2, QX_REASON_NO_DISPLAY}},
    };
    for (const Case& c : cases) {
        for (Export which : c.exports) {
            for (bool fileMode : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.what << ", " << NameOf(which) << ", "
                                                << (fileMode ? "file" : "memory"));
                const std::string path = work_.File("source.gif");
                WriteFileBytes(path, c.gif);
                HGLOBAL block = fileMode ? 0 : BlockFromBytes(c.gif);
                cancelFirst.reports.clear();
                if (c.arm) c.arm();
                const int32_t result = CallRead(which, {fileMode ? path.c_str() : nullptr, block},
                                                c.index, c.progressParam);
                ExpectOutcome(result, c.outcome);
                if (c.outcome.reason != QX_REASON_CANNOT_READ) {
                    EXPECT_EQ(QXGetErrorSystemCode(), 0);
                }
                GlobalFree(block);
            }
        }
    }
}

TEST_F(EntryReasons, SourcesThatCannotBeOpened) {
    const std::string missing = work_.File("missing.gif");
    HGLOBAL freed = BlockFromBytes(GoodGif());
    GlobalFree(freed);  // a stale handle now
    struct Case {
        const char* what;
        Source source;
        int systemCode;
    } cases[] = {
        {"a missing file", {missing.c_str(), 0}, ENOENT},
        {"a directory", {work_.path.c_str(), 0}, EISDIR},
        {"no block", {nullptr, 0}, 0},
        {"a freed block", {nullptr, freed}, 0},
    };
    for (const Case& c : cases) {
        for (Export which : {Export::kInfo, Export::kFrameInfo, Export::kLoad}) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << NameOf(which));
            EXPECT_EQ(CallRead(which, c.source, 0, Quiet()), 0);
            EXPECT_EQ(QXGetErrorStatus(), 6);
            EXPECT_EQ(QXGetErrorReason(), QX_REASON_CANNOT_READ);
            // A directory opens and fails at the read.
            EXPECT_EQ(QXGetErrorSystemCode(), c.systemCode);
        }
    }
}

// One save as the table below describes it: single image or append, to a
// file in the work directory or to a block.
struct SaveCase {
    const char* what;
    bool append;
    Bytes existing;  // the destination's bytes before the call; empty: none
    int dibBits;
    std::function<void()> arm;
    Outcome outcome;
    bool fileModeOnly;
    // The reason in file mode where it differs: a write that fails there
    // fails on the temporary file.
    int fileModeReason = 0;
};

TEST_F(EntryReasons, SavesInBothModes) {
    const SaveCase cases[] = {
        {"single image", false, {}, 8, {}, {0, QX_REASON_NONE}, false},
        {"append", true, GoodGif(), 8, {}, {0, QX_REASON_NONE}, false},
        {"a 24-bit image", false, {}, 24, {}, {4, QX_REASON_KIND}, false},
        {"a write fails",
         false,
         {},
         8,
         [] { QXComFailWriteAfter(10); },
         {6, QX_REASON_CANNOT_WRITE},
         false,
         QX_REASON_NO_TEMP_FILE},
        {"a write of the append fails",
         true,
         GoodGif(),
         8,
         [] { QXComFailWriteAfter(30); },
         {6, QX_REASON_CANNOT_WRITE},
         false,
         QX_REASON_NO_TEMP_FILE},
        {"out of memory",
         false,
         {},
         8,
         [] { QxPlatformFailAt(QX_FAIL_ALLOC, 1); },
         {6, QX_REASON_NO_MEMORY},
         false},
        {"the display does not open",
         false,
         {},
         8,
         [] { QXComFailDialogOpen(1); },
         {2, QX_REASON_NO_DISPLAY},
         false},
        {"no temporary file",
         false,
         {},
         8,
         [] { QxPlatformFailAt(QX_FAIL_TEMPFILE, 1); },
         {6, QX_REASON_NO_TEMP_FILE},
         true},
        {"no temporary file for the append",
         true,
         GoodGif(),
         8,
         [] { QxPlatformFailAt(QX_FAIL_TEMPFILE, 1); },
         {6, QX_REASON_NO_TEMP_FILE},
         true},
        {"the copy over the destination fails",
         false,
         {},
         8,
         [] { QxPlatformFailAt(QX_FAIL_COPY, 1); },
         {6, QX_REASON_CANNOT_WRITE},
         true},
        {"the append's old image is over the pixel limit",
         true,
         GoodGif(),
         8,
         [] { QXSetPixelLimit(11); },
         {6, QX_REASON_TOO_LARGE},
         false},
    };
    for (const SaveCase& c : cases) {
        for (bool fileMode : {true, false}) {
            if (c.fileModeOnly && !fileMode) continue;
            SCOPED_TRACE(testing::Message() << c.what << ", " << (fileMode ? "file" : "memory"));
            const std::string path = work_.File("out.gif");
            std::remove(path.c_str());
            if (fileMode && !c.existing.empty()) WriteFileBytes(path, c.existing);
            HGLOBAL block = !fileMode && !c.existing.empty() ? BlockFromBytes(c.existing) : 0;
            const HGLOBAL blockBefore = block;
            HGLOBAL dib = SmallDib(c.dibBits);
            if (c.arm) c.arm();
            const int32_t result = _QXGifFileSave(fileMode ? path.c_str() : nullptr, dib, &block, 0,
                                                  0, 0, 0, 0, c.append ? 1 : 0, 5, nullptr,
                                                  c.outcome.status == 2 ? 0 : Quiet(), 0, 0, 1);
            Outcome expected = c.outcome;
            if (fileMode && c.fileModeReason != 0) expected.reason = c.fileModeReason;
            ExpectOutcome(result, expected);
            if (result == 0) {
                // A failed save leaves the destination as it was.
                if (fileMode && !c.existing.empty()) {
                    EXPECT_EQ(ReadFileBytes(path), c.existing);
                }
                if (!fileMode) {
                    EXPECT_EQ(block, blockBefore);
                }
                if (!fileMode && block != 0) {
                    EXPECT_EQ(BytesOfBlock(block), c.existing);
                }
            }
            GlobalFree(block);
            GlobalFree(dib);
        }
    }
}

TEST_F(EntryReasons, BadArgumentsAndSystemCodes) {
    HGLOBAL dib = SmallDib();
    // No file name and no handle pointer: the GIF could go nowhere.
    for (int32_t append : {0, 1}) {
        EXPECT_EQ(_QXGifFileSave(nullptr, dib, nullptr, 0, 0, 0, 0, 0, append, 0, nullptr, Quiet(),
                                 0, 0, 1),
                  0);
        EXPECT_EQ(QXGetErrorStatus(), 6);
        EXPECT_EQ(QXGetErrorReason(), QX_REASON_BAD_ARGUMENT);
    }
    // A full disk, as the common library's injection has it, carries ENOSPC;
    // a file in a directory that does not exist, ENOENT.
    HGLOBAL block = 0;
    QXComFailWriteAfter(0);
    EXPECT_EQ(_QXGifFileSave(nullptr, dib, &block, 0, 0, 0, 0, 0, 0, 0, nullptr, Quiet(), 0, 0, 1),
              0);
    QXComResetFailures();
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_CANNOT_WRITE);
    EXPECT_EQ(QXGetErrorSystemCode(), ENOSPC);
    const std::string nowhere = work_.File("no/such/dir/out.gif");
    EXPECT_EQ(_QXGifFileSave(nowhere.c_str(), dib, nullptr, 0, 0, 0, 0, 0, 0, 0, nullptr, Quiet(),
                             0, 0, 1),
              0);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_CANNOT_WRITE);
    EXPECT_NE(QXGetErrorSystemCode(), 0);
    // The temporary directory missing: no temporary file, and why.
    {
        const std::string gone = work_.File("gone");
        TmpdirOverride missing(gone.c_str());
        EXPECT_EQ(_QXGifFileSave(work_.File("out.gif").c_str(), dib, nullptr, 0, 0, 0, 0, 0, 0, 0,
                                 nullptr, Quiet(), 0, 0, 1),
                  0);
        EXPECT_EQ(QXGetErrorReason(), QX_REASON_NO_TEMP_FILE);
        EXPECT_EQ(QXGetErrorSystemCode(), ENOENT);
    }
    GlobalFree(dib);
}

TEST_F(EntryReasons, EachCallStartsAfresh) {
    // A failure's cause does not outlive its call: the next failure tells its
    // own, and a success clears both.
    const std::string missing = work_.File("missing.gif");
    HGLOBAL notGif = BlockFromBytes(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'G', 'I', 'F'});
    EXPECT_EQ(CallRead(Export::kLoad, {missing.c_str(), 0}, 0, Quiet()), 0);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_CANNOT_READ);
    EXPECT_EQ(CallRead(Export::kLoad, {nullptr, notGif}, 0, Quiet()), 0);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_NOT_GIF);
    EXPECT_EQ(QXGetErrorSystemCode(), 0);
    HGLOBAL good = BlockFromBytes(GoodGif());
    EXPECT_EQ(CallRead(Export::kFrameInfo, {nullptr, good}, 0, 0), 1);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_NONE);
    GlobalFree(good);
    GlobalFree(notGif);
}

TEST_F(EntryReasons, EveryInjectedAllocationOrLockFailureIsOutOfMemory) {
    // Whatever allocation or lock fails, a host is told memory ran out, and
    // never that nobody knows why.
    const Bytes gif = MakeGif({{4, 3, PatternPixels(4, 3, 4)}, {2, 2, PatternPixels(2, 2, 4)}});
    const std::string path = work_.File("anim.gif");
    // The blocks the host makes come first, so the failure falls in the calls.
    auto runAll = [&](bool fileMode, HGLOBAL source, HGLOBAL image) {
        std::vector<Outcome> outcomes;
        const char* name = fileMode ? path.c_str() : nullptr;
        HGLOBAL dib = _QXGifFileLoad(name, source, 1, Quiet(), 0, 0, 0);
        outcomes.push_back({QXGetErrorStatus(), QXGetErrorReason()});
        GlobalFree(dib);
        GifFrameInfo frame{};
        frame.structSize = sizeof frame;
        (void)_QXGifFrameInfo(name, source, 1, &frame);
        outcomes.push_back({QXGetErrorStatus(), QXGetErrorReason()});
        HGLOBAL block = source;
        (void)_QXGifFileSave(name, image, &block, 0, 0, 0, 0, 0, 1, 5, nullptr, Quiet(), 0, 0, 1);
        outcomes.push_back({QXGetErrorStatus(), QXGetErrorReason()});
        return std::make_pair(outcomes, block);
    };
    for (bool fileMode : {true, false}) {
        for (int point : {QX_FAIL_ALLOC, QX_FAIL_LOCK}) {
            for (uint32_t nth = 1; nth < 400; ++nth) {
                SCOPED_TRACE(testing::Message() << (fileMode ? "file" : "memory") << ", point "
                                                << point << ", call " << nth);
                if (fileMode) WriteFileBytes(path, gif);
                HGLOBAL source = fileMode ? 0 : BlockFromBytes(gif);
                HGLOBAL image = SmallDib();
                const uint32_t before = QxPlatformCallCount(point);
                QxPlatformFailAt(point, nth);
                const auto [outcomes, block] = runAll(fileMode, source, image);
                const bool reached = QxPlatformCallCount(point) - before >= nth;
                QxPlatformResetFailures();
                GlobalFree(block);  // the source, or the GIF that replaced it
                GlobalFree(image);
                for (const Outcome& outcome : outcomes) {
                    if (outcome.status == 6) {
                        EXPECT_EQ(outcome.reason, QX_REASON_NO_MEMORY);
                    }
                    if (outcome.status == 4) {
                        EXPECT_EQ(outcome.reason, QX_REASON_KIND);
                    }
                    if (outcome.status == 0) {
                        EXPECT_EQ(outcome.reason, QX_REASON_NONE);
                    }
                }
                if (!reached) break;
            }
        }
    }
}

TEST_F(EntryReasons, EachThreadKeepsItsOwn) {
    // Threads that fail at once for different causes each read their own.
    Bytes notGif = GoodGif();
    notGif[0] = 'g';
    const HGLOBAL blocks[] = {BlockFromBytes(GoodGif()), BlockFromBytes(notGif)};
    const int expected[] = {QX_REASON_NO_SUCH_IMAGE, QX_REASON_NOT_GIF};
    int mismatches[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; ++round) {
                GifFrameInfo frame{};
                frame.structSize = sizeof frame;
                if (_QXGifFrameInfo(nullptr, blocks[t], 3, &frame) != 0 ||
                    QXGetErrorReason() != expected[t]) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches[0], 0);
    EXPECT_EQ(mismatches[1], 0);
    for (HGLOBAL block : blocks) GlobalFree(block);
}

TEST_F(EntryReasons, PlatformKeepsTheFirstCause) {
    QxClearFailure();
    EXPECT_EQ(GlobalAlloc(GHND, QX_BLOCK_LIMIT), 0u);
    EXPECT_EQ(QxNotedFailure(), QX_REASON_TOO_LARGE);
    QxClearFailure();
    QxPlatformFailAt(QX_FAIL_ALLOC, 1);
    EXPECT_EQ(GlobalAlloc(GHND, 16), 0u);
    EXPECT_EQ(QxNotedFailure(), QX_REASON_NO_MEMORY);
    // What follows from the first failure does not replace it.
    QxNoteSystemFailure(QX_REASON_CANNOT_WRITE, ENOSPC);
    EXPECT_EQ(QxNotedFailure(), QX_REASON_NO_MEMORY);
    EXPECT_EQ(QxNotedSystemCode(), 0);
    QxClearFailure();
    QxNoteSystemFailure(QX_REASON_CANNOT_WRITE, ENOSPC);
    EXPECT_EQ(QxNotedFailure(), QX_REASON_CANNOT_WRITE);
    EXPECT_EQ(QxNotedSystemCode(), ENOSPC);
    QxClearFailure();
    EXPECT_EQ(QxNotedFailure(), 0);
    EXPECT_EQ(QxNotedSystemCode(), 0);
}

TEST_F(EntryReasons, TextsAreShortAndNeverNull) {
    std::set<std::string> texts;
    for (int reason : {0, 1, 2, 3, 10, 11, 12, 13, 14, 15, 20, 21, 22, 23, 24}) {
        SCOPED_TRACE(reason);
        const char* text = QXErrorReasonText(reason);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 3u);
        EXPECT_LT(std::strlen(text), 60u);
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 15u) << "every reason has its own text";
    for (int unknown : {-1, 4, 9, 16, 25, 1000}) {
        ASSERT_NE(QXErrorReasonText(unknown), nullptr);
        EXPECT_EQ(texts.count(QXErrorReasonText(unknown)), 0u);
    }
}

TEST_F(EntryReasons, LibraryVersionIsTheHeaders) {
    EXPECT_EQ(QXLibraryVersion(), (uint32_t{QX9GIF_VERSION_MAJOR} << 16) |
                                      (uint32_t{QX9GIF_VERSION_MINOR} << 8) |
                                      uint32_t{QX9GIF_VERSION_PATCH});
}

// ---- The pixel limit ----

TEST_F(EntryReasons, PixelLimitRefusesADeclaredHugeFrame) {
    // 900 million pixels: a DIB of 900 MB, under the block limit.
    const Bytes bomb = DeclaredHugeGif();
    ASSERT_EQ(bomb.size(), 52u);
    EXPECT_EQ(QXGetPixelLimit(), 0u) << "no limit by default";
    QXSetPixelLimit(100000000);
    EXPECT_EQ(QXGetPixelLimit(), 100000000u);
    for (bool fileMode : {true, false}) {
        SCOPED_TRACE(fileMode ? "file" : "memory");
        const std::string path = work_.File("bomb.gif");
        WriteFileBytes(path, bomb);
        HGLOBAL block = fileMode ? 0 : BlockFromBytes(bomb);
        const char* name = fileMode ? path.c_str() : nullptr;

        // The load is refused before the frame's 900 MB are asked for.
        const uint32_t allocations = QxPlatformCallCount(QX_FAIL_ALLOC);
        const uint32_t live = QxPlatformLiveBlocks();
        EXPECT_EQ(_QXGifFileLoad(name, block, 0, Quiet(), 0, 0, 1), 0u);
        EXPECT_EQ(QXGetErrorStatus(), 6);
        EXPECT_EQ(QXGetErrorReason(), QX_REASON_TOO_LARGE);
        EXPECT_LE(QxPlatformCallCount(QX_FAIL_ALLOC) - allocations, 8u) << "source and workspace";
        EXPECT_EQ(QxPlatformLiveBlocks(), live);

        // The queries still describe it; they allocate no frame.
        GifFrameInfo frame{};
        frame.structSize = sizeof frame;
        EXPECT_EQ(_QXGifFrameInfo(name, block, 0, &frame), 1);
        EXPECT_EQ(frame.width, 30000u);

        // Appending to it loads it first: refused too, the GIF left whole.
        HGLOBAL dib = SmallDib();
        HGLOBAL destination = block;
        EXPECT_EQ(
            _QXGifFileSave(name, dib, &destination, 0, 0, 0, 0, 0, 1, 5, nullptr, Quiet(), 0, 0, 1),
            0);
        EXPECT_EQ(QXGetErrorStatus(), 6);
        EXPECT_EQ(QXGetErrorReason(), QX_REASON_TOO_LARGE);
        if (fileMode) {
            EXPECT_EQ(ReadFileBytes(path), bomb);
        } else {
            EXPECT_EQ(destination, block);
            EXPECT_EQ(BytesOfBlock(block), bomb);
        }
        GlobalFree(dib);
        GlobalFree(block);
    }
}

}  // namespace
