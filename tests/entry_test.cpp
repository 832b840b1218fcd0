// Tests of the exported entry points as a host calls them: results, status
// codes and the progress-dialog protocol of Info and Load, in file and in
// memory mode. Fixtures come from tests/gif_bytes.h.
#include <dlfcn.h>
#include <qx/gif_plugin.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dib.h"
#include "entry/handle_table.h"
#include "gif_bytes.h"
#include "test_support.h"
#include "tmpdir.h"

namespace {

// Calls the exported Info, Load and Save functions on small GIFs built in memory and compares
// result, status code and output with what a host relies on. InBothModes hands one GIF to a call
// first as a file and then as a memory block, so one table of cases covers both sources. The
// result tests set the status to 3 beforehand, so a call that leaves it untouched is noticed.
// Failures are injected through switches, which the tests turn off again after the call. The last
// tests inspect the built library's symbols and drive the handle table directly, with plain ints
// as its objects.
class EntryInfo : public LeakCheckedTest {};
class EntryLoad : public LeakCheckedTest {};

// Runs a call against the GIF once from a file and once from a memory block.
template <typename Call>
void InBothModes(const Bytes& gif, Call call) {
    ScratchDir dir;
    std::string path = dir.File("entry.gif");
    WriteFileBytes(path, gif);
    {
        SCOPED_TRACE("file");
        // A call gets one source: here a path with a zero handle, below a null path with a block.
        call(path.c_str(), HGLOBAL{0});
    }
    {
        SCOPED_TRACE("memory");
        // This function owns the block: it is made here, compared after the call and freed here,
        // so the call must neither free it nor change it.
        HGLOBAL block = BlockFromBytes(gif);
        call(static_cast<const char*>(nullptr), block);
        EXPECT_EQ(BytesOfBlock(block), gif) << "the caller's block is only read";
        GlobalFree(block);
    }
}

// The images are 4x3 and 2x5, so the height alone, 3 or 5, tells which one a call picked. The 16
// of the second image comes back as its localColors in the module test.
Bytes TwoImageGif() {
    return MakeGif({{4, 3, PatternPixels(4, 3, 4)}, {2, 5, PatternPixels(2, 5, 4, 1), 16}});
}

// 1 when the progress display is closed now (it could be opened); leaves it closed.
int DisplayIsClosed() {
    // A refused open is read as a display that is still open. A successful probe has opened one
    // itself, which is why it must be closed before returning.
    if (!PercentDlgOpen(0, 0, 3)) return 0;
    PercentDlgClose();
    return 1;
}

// Throws an int, which a handler for std::exception would let through; only a handler for int or
// for everything stops it.
struct ThrowingReceiver {
    static int32_t Receive(void*, int32_t, int32_t, int32_t, int32_t) { throw 42; }
};

// Info is lenient about the index: -7 reads image 0, and 2 in a GIF of two images still gives 1
// with status 0 but writes no per-image field. A GIF without images gives 0 with status 0, so a
// zero result alone does not mean an error; the bad signature is told from it by status 6.
TEST_F(EntryInfo, ResultAndStatus) {
    // A complete GIF that holds no image: the flag 0x80 announces a global table, two colours
    // follow, and then the trailer 0x3B comes at once.
    Bytes noImage = Concat({GifSignature(), ScreenDescriptor(1, 1, 0x80), ColorTable(2), {0x3B}});
    Bytes badSignature = TwoImageGif();
    // Byte 3 is the first digit of the version, so the letters GIF stay intact and only the
    // version is wrong.
    badSignature[3] = '9';
    struct Case {
        const char* what;
        Bytes gif;
        int32_t index;
        int32_t result;
        int status;
        bool imageFields;  // the per-image fields were written
    } cases[] = {
        {"image 1", TwoImageGif(), 1, 1, 0, true},
        {"negative index counts as 0", TwoImageGif(), -7, 1, 0, true},
        {"index past the last image", TwoImageGif(), 2, 1, 0, false},
        {"no image", noImage, 0, 0, 0, false},
        {"bad signature", badSignature, 0, 0, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InBothModes(c.gif, [&](const char* name, HGLOBAL block) {
            GifFileInfo info;
            // Every byte is set to 0x5A, so a 32-bit field that the call did not write still reads
            // 0x5A5A5A5A. No width in these cases comes near that value.
            std::memset(&info, 0x5A, sizeof info);
            SetErrorStatus(3);
            EXPECT_EQ(_QXGifFileInfo(name, block, c.index, &info), c.result);
            EXPECT_EQ(QXGetErrorStatus(), c.status);
            EXPECT_EQ(info.imageWidth == 0x5A5A5A5Au, !c.imageFields);
            if (c.imageFields) {
                EXPECT_EQ(info.imageHeight, c.index == 1 ? 5u : 3u);
                EXPECT_EQ(info.imageCount, 2);
            }
        });
    }
    SetErrorStatus(3);
    GifFileInfo info{};
    EXPECT_EQ(_QXGifFileInfo("/nonexistent/none.gif", 0, 0, &info), 0);
    EXPECT_EQ(QXGetErrorStatus(), 6);
}

// Shown from two sides. With opening made to fail, Info still succeeds, so it does not depend on a
// display. With the host's display open, a further open is still refused afterwards, so Info did
// not close it.
TEST_F(EntryInfo, LeavesTheProgressDisplayAlone) {
    GifFileInfo info{};
    HGLOBAL block = BlockFromBytes(TwoImageGif());
    QXComFailDialogOpen(1);
    EXPECT_EQ(_QXGifFileInfo(nullptr, block, 0, &info), 1);
    QXComFailDialogOpen(0);
    ASSERT_EQ(PercentDlgOpen(0, 0, 3), 1);
    EXPECT_EQ(_QXGifFileInfo(nullptr, block, 0, &info), 1);
    EXPECT_EQ(PercentDlgOpen(0, 0, 3), 0) << "Info closed the display it did not open";
    PercentDlgClose();
    GlobalFree(block);
}

// Load is stricter than Info about the index: both -1 and 2 fail with status 6 for a GIF of two
// images.
TEST_F(EntryLoad, ResultAndStatus) {
    Bytes badSignature = TwoImageGif();
    badSignature[0] = 'g';
    struct Case {
        const char* what;
        Bytes gif;
        int32_t index;
        bool loads;
    } cases[] = {
        {"image 0", TwoImageGif(), 0, true},
        {"image 1", TwoImageGif(), 1, true},
        {"index past the last image", TwoImageGif(), 2, false},
        {"negative index", TwoImageGif(), -1, false},
        {"bad signature", badSignature, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InBothModes(c.gif, [&](const char* name, HGLOBAL block) {
            SetErrorStatus(3);
            HGLOBAL dib = _QXGifFileLoad(name, block, c.index, 0, 1, 0, 1);
            EXPECT_EQ(dib != 0, c.loads);
            EXPECT_EQ(QXGetErrorStatus(), c.loads ? 0 : 6);
            // progressParam is 0 here, so the load ran under a display of its own. It must be gone
            // after a failed load as well as after a successful one.
            EXPECT_EQ(DisplayIsClosed(), 1);
            if (dib != 0) {
                // The DIB is handed over with no lock left on it, and the caller frees it.
                EXPECT_EQ(QxPlatformLockCount(dib), 0u);
                Bytes bytes = BytesOfBlock(dib);
                BITMAPINFOHEADER header;
                std::memcpy(&header, bytes.data(), sizeof header);
                // A positive height marks a DIB stored from the bottom row up; its value also
                // tells which image was loaded.
                EXPECT_EQ(header.biHeight, c.index == 0 ? 3 : 5);
                GlobalFree(dib);
            }
        });
    }
    SetErrorStatus(3);
    EXPECT_EQ(_QXGifFileLoad("/nonexistent/none.gif", 0, 0, 0, 0, 0, 1), 0u);
    EXPECT_EQ(QXGetErrorStatus(), 6);
}

TEST_F(EntryLoad, ProgressParamReplacesTheDisplay) {
    HGLOBAL block = BlockFromBytes(TwoImageGif());
    ProgressLog log;
    // No dialog is opened: one that cannot open changes nothing...
    QXComFailDialogOpen(1);
    HGLOBAL dib = _QXGifFileLoad(nullptr, block, 1, log.param, 0, 0, 0);
    QXComFailDialogOpen(0);
    EXPECT_NE(dib, 0u);
    EXPECT_EQ(QXGetErrorStatus(), 0);
    GlobalFree(dib);
    // ...and the reports of the five rows reach the receiver.
    ASSERT_EQ(log.reports.size(), 4u);
    // Image 1 has five rows but makes four reports: their counts run 2, 3, 4, 5 of 5, so no report
    // is made for the first row alone.
    for (size_t i = 0; i < log.reports.size(); ++i) {
        EXPECT_EQ(log.reports[i].count, static_cast<int32_t>(i) + 2);
        EXPECT_EQ(log.reports[i].total, 5);
    }
    // No dialog is closed either: the host's own stays open.
    ASSERT_EQ(PercentDlgOpen(0, 0, 3), 1);
    dib = _QXGifFileLoad(nullptr, block, 0, log.param, 0, 0, 0);
    // The refusal is the proof: a second open gives 0 only while the host's display is still open.
    EXPECT_EQ(PercentDlgOpen(0, 0, 3), 0);
    PercentDlgClose();
    GlobalFree(dib);
    GlobalFree(block);
}

TEST_F(EntryLoad, DisplayThatDoesNotOpenStopsBeforeTheSource) {
    HGLOBAL block = BlockFromBytes(TwoImageGif());
    // The counters run on from earlier calls, so they are read after the block has been built, and
    // only what the load itself does can change them.
    uint32_t allocations = QxPlatformCallCount(QX_FAIL_ALLOC);
    uint32_t locks = QxPlatformCallCount(QX_FAIL_LOCK);
    QXComFailDialogOpen(1);
    EXPECT_EQ(_QXGifFileLoad(nullptr, block, 0, 0, 0, 0, 0), 0u);
    QXComFailDialogOpen(0);
    // Status 2 keeps a refused display apart from a cancel, which gives 1, and from an unusable
    // source, which gives 6.
    EXPECT_EQ(QXGetErrorStatus(), 2);
    EXPECT_EQ(QxPlatformCallCount(QX_FAIL_ALLOC), allocations) << "nothing was read";
    EXPECT_EQ(QxPlatformCallCount(QX_FAIL_LOCK), locks) << "the block was never opened";
    GlobalFree(block);
}

TEST_F(EntryLoad, CancelAndForeignExceptions) {
    HGLOBAL block = BlockFromBytes(TwoImageGif());
    ProgressLog cancel;
    // The very first report cancels, so the load ends with a zero handle and status 1.
    cancel.cancelAt = 1;
    EXPECT_EQ(_QXGifFileLoad(nullptr, block, 1, cancel.param, 0, 0, 0), 0u);
    EXPECT_EQ(QXGetErrorStatus(), 1);

    // A receiver is the host's code; whatever it throws ends in a failed load.
    uint32_t thrower = QXRegisterProgressReceiver(&ThrowingReceiver::Receive, nullptr);
    EXPECT_EQ(_QXGifFileLoad(nullptr, block, 1, thrower, 0, 0, 0), 0u);
    EXPECT_EQ(QXGetErrorStatus(), 6);
    QXUnregisterProgressReceiver(thrower);
    GlobalFree(block);
}

// ---- Save of one image to a file ----

class EntrySave : public LeakCheckedTest {};

// A null fileName makes the GIF come back in *block; with a file name, block may be null. Callers
// here pass a receiver as progressParam, so no display is involved.
int32_t SaveTo(const char* fileName, HGLOBAL dib, HGLOBAL* block, uint32_t progressParam) {
    return _QXGifFileSave(fileName, dib, block, 0, 0, 0, 0, 0, 0, 0, "kept?", progressParam, 0, 0,
                          0);
}

// A failed or cancelled save leaves an existing file as it was, and no
// temporary file behind; a successful one replaces it whole, keeping its mode
// and any link that names it.
TEST_F(EntrySave, FileIsReplacedOnlyWhenTheNewGifIsWhole) {
    ScratchDir dir;
    // Temporary files go to a directory of their own, apart from the target's, so its entry count
    // shows exactly what a save left behind.
    ScratchDir temp;
    TmpdirOverride tmpdir(temp.path.c_str());
    const Bytes old = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};
    std::string target = dir.File("picture.gif");
    std::string link = dir.File("link.gif");
    ProgressLog quiet;
    HGLOBAL dib = SmallDib(8, 5, 3);

    HGLOBAL memoryGif = 0;
    // The same DIB and settings saved to memory give the bytes that the file must hold later.
    ASSERT_EQ(SaveTo(nullptr, dib, &memoryGif, quiet.param), 1);
    const Bytes expected = BytesOfBlock(memoryGif);
    GlobalFree(memoryGif);

    struct Case {
        const char* what;
        int64_t failWriteAfter;  // -1: writes succeed
        size_t cancelAt;         // 0: no cancel
        int expectedStatus;
    };
    const Case cases[] = {
        {"write fails in the header", 3, 0, 6},
        {"write fails in the image data", 40, 0, 6},
        {"cancelled", -1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old file is written again for each case, so a case that damaged it cannot disturb
        // the next one.
        WriteFileBytes(target, old);
        ProgressLog log;
        log.cancelAt = c.cancelAt;
        QXComFailWriteAfter(c.failWriteAfter);
        EXPECT_EQ(SaveTo(target.c_str(), dib, nullptr, log.param), 0);
        QXComFailWriteAfter(-1);
        EXPECT_EQ(QXGetErrorStatus(), c.expectedStatus);
        EXPECT_EQ(ReadFileBytes(target), old);
        EXPECT_EQ(temp.EntryCount(), 0u) << "no temporary file remains";
    }

    WriteFileBytes(target, old);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The save goes through the link's name. Renaming a new file onto that name would replace the
    // link itself, and a freshly created file would not keep the mode 0640.
    ASSERT_EQ(SaveTo(link.c_str(), dib, nullptr, quiet.param), 1);
    EXPECT_EQ(QXGetErrorStatus(), 0);
    EXPECT_EQ(ReadFileBytes(target), expected);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    EXPECT_EQ(temp.EntryCount(), 0u);

    // Two more steps fail in turn, creating the temporary file and copying it. The target holds
    // the new GIF by now, so expected and not old must survive.
    QxPlatformFailAt(QX_FAIL_TEMPFILE, 1);
    EXPECT_EQ(SaveTo(target.c_str(), dib, nullptr, quiet.param), 0);
    QxPlatformFailAt(QX_FAIL_COPY, 1);
    EXPECT_EQ(SaveTo(target.c_str(), dib, nullptr, quiet.param), 0);
    EXPECT_EQ(QXGetErrorStatus(), 6);
    EXPECT_EQ(ReadFileBytes(target), expected);
    EXPECT_EQ(temp.EntryCount(), 0u);

    GlobalFree(dib);
}

TEST(EntryModule, ExportsOnlyTheEntryPoints) {
    // What a host finds in the dynamic symbol table: the three entry points of
    // the original, the frame query, the animation reader and writer and the module
    // entry, nothing more.
    const std::string library = std::string(QX_LIB_DIR) + "/libQx9GifD.so";
    const std::string command = "nm -D --defined-only " + library;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char type = 0;
        char name[400] = {};
        // nm prints address, type and name. The address is skipped and not counted, hence 2 for a
        // full match. T and W are global and weak functions; 399 leaves room for the terminator in
        // name.
        if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 && (type == 'T' || type == 'W')) {
            const std::string symbol = name;
            // With "Name@@NODE" the cut leaves "Name"; without an '@' find gives npos and the
            // whole name stays.
            names.insert(symbol.substr(0, symbol.find('@')));  // without a version node
        }
    }
    EXPECT_EQ(::pclose(pipe), 0);
    std::set<std::string> expected{"DllMain", "_QXGifFileInfo", "_QXGifFileLoad", "_QXGifFileSave",
                                   "_QXGifFrameInfo"};
    // The animation reader and writer.
    expected.insert({"_QXGifOpenReader", "_QXGifReaderFrameInfo", "_QXGifReaderLoad",
                     "_QXGifReaderCompose", "_QXGifCloseReader"});
    expected.insert({"_QXGifOpenWriter", "_QXGifWriterAddFrame", "_QXGifCloseWriter"});
    // Comparing whole sets catches both a missing entry point and a helper that became visible.
    EXPECT_EQ(names, expected);

    // A host that loads the module finds the frame query under its type.
    void* module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto frameInfo = reinterpret_cast<QXGifFrameInfoProc>(::dlsym(module, "_QXGifFrameInfo"));
    ASSERT_NE(frameInfo, nullptr);
    GifFrameInfo frame;
    std::memset(&frame, 0, sizeof frame);
    // The caller states the size of its record before the call; the other fields start at zero.
    frame.structSize = sizeof frame;
    const Bytes gif = TwoImageGif();
    HGLOBAL block = BlockFromBytes(gif);
    EXPECT_EQ(frameInfo(nullptr, block, 1, &frame), 1);
    EXPECT_EQ(frame.imageCount, 2u);
    EXPECT_EQ(frame.width, 2u);
    EXPECT_EQ(frame.localColors, 16u);
    GlobalFree(block);
    ::dlclose(module);
}

}  // namespace

TEST(EntryHandles, RefusesStaleForgedBusyAndOtherKinds) {
    int reader = 0, writer = 0;
    const uint32_t r = GifHandleAdd(GifHandleKind::kReader, &reader);
    const uint32_t w = GifHandleAdd(GifHandleKind::kWriter, &writer);
    ASSERT_NE(r, 0u);
    ASSERT_NE(w, 0u);
    ASSERT_NE(r, w);
    EXPECT_EQ(GifHandleTake(r, GifHandleKind::kWriter), nullptr);  // the other kind
    EXPECT_EQ(GifHandleTake(0, GifHandleKind::kReader), nullptr);
    // One flipped bit makes a number the table never gave out, and it must be refused although the
    // rest matches a live handle.
    EXPECT_EQ(GifHandleTake(r ^ 0x80000000u, GifHandleKind::kReader), nullptr);  // forged
    {
        // use holds the handle until the end of this block and then gives it back. That is why the
        // removal inside fails and the same removal right after the block succeeds.
        GifHandleUse use(r, GifHandleKind::kReader);
        EXPECT_EQ(use.Get<int>(), &reader);
        // A second call while the first holds it, and a close under it.
        EXPECT_EQ(GifHandleTake(r, GifHandleKind::kReader), nullptr);
        EXPECT_EQ(GifHandleRemove(r, GifHandleKind::kReader), nullptr);
    }
    EXPECT_EQ(GifHandleRemove(r, GifHandleKind::kReader), &reader);
    EXPECT_EQ(GifHandleTake(r, GifHandleKind::kReader), nullptr);  // closed
    EXPECT_EQ(GifHandleRemove(r, GifHandleKind::kReader), nullptr);
    // The slot's next object gets another handle.
    const uint32_t again = GifHandleAdd(GifHandleKind::kReader, &reader);
    EXPECT_NE(again, r);
    // The old number stays refused even with a new object in its place, so a host that kept it
    // cannot reach that object by mistake.
    EXPECT_EQ(GifHandleTake(r, GifHandleKind::kReader), nullptr);
    EXPECT_EQ(GifHandleRemove(again, GifHandleKind::kReader), &reader);
    EXPECT_EQ(GifHandleRemove(w, GifHandleKind::kWriter), &writer);
}

// Eight threads make 500 rounds of 16 handles each, 64000 in all, in one shared table. A mix-up
// would return the address of another object, which the comparisons count in wrong.
TEST(EntryHandles, ThreadsEachWithTheirOwnHandles) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&wrong] {
            // Only the addresses are used, so the ints need no values.
            int objects[16];
            for (int round = 0; round < 500; ++round) {
                uint32_t handles[16];
                for (int i = 0; i < 16; ++i) {
                    handles[i] = GifHandleAdd(GifHandleKind::kReader, &objects[i]);
                }
                for (int i = 0; i < 16; ++i) {
                    if (GifHandleTake(handles[i], GifHandleKind::kReader) != &objects[i]) ++wrong;
                    // Giving back must come before the removal, because a handle in use cannot be
                    // removed.
                    GifHandleGiveBack(handles[i]);
                    if (GifHandleRemove(handles[i], GifHandleKind::kReader) != &objects[i]) ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
