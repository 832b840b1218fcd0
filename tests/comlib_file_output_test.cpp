// Writes to disk files go out in large batches. A write that fails when the
// batch reaches the kernel must still fail the save that made it, with the
// same status and nothing left behind, as a write that failed at once does.
// The kernel's own file size limit makes a real write fail at any byte count.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tmpdir.h"
#include "write_support.h"

namespace {

// Holds the process's file size limit at a given count while it lives, with
// SIGXFSZ ignored so that a write past it fails instead of ending the test.
class FileSizeLimit {
   public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

   private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

using ComlibFileOutput = TmpdirCheckedTest;

// Large enough that the data file's buffer fills several times.
constexpr size_t kBatchBytes = 256 * 1024;

TEST_F(ComlibFileOutput, AFailedBatchFailsTheOperationThatRevealsIt) {
    const std::string path = work_.File("limited.bin");
    const Bytes small(300, 0x5A);
    const Bytes large(kBatchBytes + 17, 0xC3);
    struct Case {
        const char* what;
        rlim_t limit;
        const Bytes* data;
        int writes;
        bool seekAfter;  // a seek makes the batch go out
        int32_t writeResult;
        int32_t seekResult;
        int32_t closeResult;
    } cases[] = {
        {"small writes within the limit", 1 << 20, &small, 3, false, 300, 0, 1},
        {"small writes past the limit, seen at the close", 500, &small, 3, false, 300, 0, 0},
        {"small writes past the limit, seen at a seek", 500, &small, 3, true, 300, -1, 0},
        {"a write larger than the batch, at once", 1000, &large, 1, false, 0, 0, 0},
        {"a write larger than the batch, within the limit", 1 << 20, &large, 2, true,
         static_cast<int32_t>(large.size()), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t closeResult;
        {
            FileSizeLimit limit(c.limit);
            HDATAFILE file = DataFileCreateOpenEx(path.c_str());
            ASSERT_NE(file, 0u);
            for (int k = 0; k < c.writes; ++k) {
                EXPECT_EQ(__hwriteEx(file, c.data->data(), static_cast<int32_t>(c.data->size())),
                          c.writeResult);
            }
            if (c.seekAfter) {
                EXPECT_EQ(__llseekEx(file, 0, 0), c.seekResult);
                // A file whose batch was lost takes nothing more.
                if (c.seekResult < 0) {
                    EXPECT_EQ(__hwriteEx(file, small.data(), 1), 0);
                }
            }
            closeResult = DataFileCloseEx(file, nullptr);
        }
        EXPECT_EQ(closeResult, c.closeResult);
        if (c.closeResult == 1) {
            EXPECT_EQ(ReadFileBytes(path).size(), c.data->size() * c.writes);
        }
        std::filesystem::remove(path);
    }
}

// Reads and sizes of a file being written see every byte written before
// them, as the frame writer's header patch on append relies on.
TEST_F(ComlibFileOutput, ReadsAndSizesSeeTheBatch) {
    const std::string path = work_.File("mixed.bin");
    HDATAFILE file = DataFileCreateOpenEx(path.c_str());
    ASSERT_NE(file, 0u);
    Bytes data(1000);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + 3);
    ASSERT_EQ(__hwriteEx(file, data.data(), 1000), 1000);
    EXPECT_EQ(DataFileSizeEx(file), 1000u);
    EXPECT_EQ(__llseekEx(file, 10, 0), 10);
    uint8_t back[4] = {};
    EXPECT_EQ(__hreadEx(file, back, 4), 4);
    EXPECT_EQ(Bytes(back, back + 4), Bytes(data.begin() + 10, data.begin() + 14));
    ASSERT_EQ(__hwriteEx(file, "\x01\x02", 2), 2);
    EXPECT_EQ(__llseekEx(file, 0, 2), 1000);
    EXPECT_EQ(DataFileCloseEx(file, nullptr), 1);
    Bytes expected = data;
    expected[14] = 1;
    expected[15] = 2;
    EXPECT_EQ(ReadFileBytes(path), expected);
}

// A save and an append to a file, with the file size limit at every byte
// count that the output could reach (every count for the small image, the
// counts around each batch for the large one): each run fails with status 6
// and leaves the destination as it was, no temporary file and no block or
// data file, or delivers exactly the bytes of an unlimited run.
TEST_F(ComlibFileOutput, EveryFailedWriteFailsTheSaveAndLeavesNothing) {
    ProgressLog log;
    SaveArgs args;
    args.progressParam = log.param;
    args.delay = 3;
    args.comment = "batched";
    const std::string path = work_.File("out.gif");
    const Bytes original = {'o', 'l', 'd'};
    for (int size : {0, 1}) {
        HGLOBAL dib =
            DibFromImage(size == 0 ? NoiseImage(4, 24, 10, 5) : NoiseImage(8, 700, 500, 6));
        for (int32_t append : {0, 1}) {
            SCOPED_TRACE(::testing::Message()
                         << (size == 0 ? "small" : "large") << (append != 0 ? " append" : " save"));
            // The append goes to a one-frame GIF made by a save.
            Bytes start = original;
            if (append != 0) {
                ASSERT_EQ(CallSave(path.c_str(), dib, nullptr, 0, args, 0), 1);
                start = ReadFileBytes(path);
            }
            WriteFileBytes(path, start);
            ASSERT_EQ(CallSave(path.c_str(), dib, nullptr, append, args, 0), 1);
            const Bytes expected = ReadFileBytes(path);
            std::vector<rlim_t> limits;
            if (size == 0) {
                for (rlim_t n = 0; n <= expected.size(); ++n) limits.push_back(n);
            } else {
                for (rlim_t batch = 0; batch <= expected.size() + kBatchBytes;
                     batch += kBatchBytes) {
                    for (rlim_t n = batch > 300 ? batch - 300 : 0; n <= batch + 300; n += 23) {
                        limits.push_back(n);
                    }
                }
                limits.push_back(expected.size() - 1);
                limits.push_back(expected.size());
            }
            int failures = 0;
            for (rlim_t n : limits) {
                SCOPED_TRACE(n);
                WriteFileBytes(path, start);
                const uint32_t live = QxPlatformLiveBlocks();
                const uint32_t files = QXOpenDataFiles();
                int32_t result;
                {
                    FileSizeLimit limit(n);
                    result = CallSave(path.c_str(), dib, nullptr, append, args, 0);
                }
                EXPECT_EQ(QxPlatformLiveBlocks(), live);
                EXPECT_EQ(QXOpenDataFiles(), files);
                EXPECT_EQ(QxPlatformLockCount(dib), 0u);
                EXPECT_EQ(tempDir_.EntryCount(), 0u);
                EXPECT_EQ(work_.EntryCount(), 1u) << "a staging file was left beside the output";
                if (result == 0) {
                    ++failures;
                    EXPECT_EQ(QXGetErrorStatus(), 6);
                    // Below the output's size the temporary file fails first.
                    EXPECT_EQ(QXGetErrorReason(), QX_REASON_NO_TEMP_FILE);
                    EXPECT_TRUE(ReadFileBytes(path) == start);
                } else {
                    EXPECT_EQ(QXGetErrorStatus(), 0);
                    EXPECT_TRUE(ReadFileBytes(path) == expected);
                }
                // Below the output's size nothing can be delivered.
                if (n < expected.size()) {
                    EXPECT_EQ(result, 0);
                }
            }
            EXPECT_GT(failures, 0);
        }
        GlobalFree(dib);
    }
    std::filesystem::remove(path);
}

// In a temporary folder that everyone may write and that is not sticky,
// someone swaps the name of each temporary file, as soon as it shows, for a
// link to a file of theirs: the saves, appends and animation writers go on
// through the files they made, so the file behind the link never changes and
// every result is whole and a file of its own.
TEST_F(ComlibFileOutput, ANameSwappedForALinkLeadsNowhere) {
    ASSERT_EQ(chmod(tempDir_.path.c_str(), 0777), 0);
    constexpr int kRounds = 500;  // a save, an append and an animation writer each
    const std::string victim = work_.File("victim");
    const Bytes victimBytes = {'n', 'o', 't', ' ', 'y', 'o', 'u', 'r', 's'};
    WriteFileBytes(victim, victimBytes);
    const std::string path = work_.File("out.gif");
    HGLOBAL dib = DibFromImage(NoiseImage(8, 120, 40, 9));
    SaveArgs args;
    args.delay = 2;
    ASSERT_EQ(CallSave(path.c_str(), dib, nullptr, 0, args, 0), 1);
    const Bytes saved = ReadFileBytes(path);
    ASSERT_EQ(CallSave(path.c_str(), dib, nullptr, 1, args, 0), 1);
    const Bytes appended = ReadFileBytes(path);
    // The animation writer makes its temporary file the same way.
    const auto writeAnimation = [&] {
        const HGIFWRITER writer =
            _QXGifOpenWriter(path.c_str(), nullptr, nullptr, nullptr, args.progressParam, 0, 0, 0);
        return writer != 0 && _QXGifWriterAddFrame(writer, dib, nullptr) == 1 &&
               _QXGifCloseWriter(writer, 1) == 1;
    };
    ASSERT_TRUE(writeAnimation());
    const Bytes animated = ReadFileBytes(path);

    const std::string folder = tempDir_.path.string();
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        int made = 0;
        while (!stop.load()) {
            DIR* listing = opendir(folder.c_str());
            if (listing == nullptr) continue;
            while (const dirent* entry = readdir(listing)) {
                if (std::strncmp(entry->d_name, "QX", 2) != 0) continue;
                const std::string name = folder + "/" + entry->d_name;
                const std::string link = folder + "/link" + std::to_string(made++);
                struct stat found;
                if (lstat(name.c_str(), &found) != 0 || S_ISLNK(found.st_mode)) continue;
                if (symlink(victim.c_str(), link.c_str()) != 0) continue;
                if (rename(link.c_str(), name.c_str()) == 0) {
                    ++swaps;
                } else {
                    unlink(link.c_str());
                }
            }
            closedir(listing);
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(CallSave(path.c_str(), dib, nullptr, 0, args, 0), 1);
        EXPECT_EQ(ReadFileBytes(path), saved);
        ASSERT_EQ(CallSave(path.c_str(), dib, nullptr, 1, args, 0), 1);
        EXPECT_EQ(ReadFileBytes(path), appended);
        ASSERT_TRUE(writeAnimation());
        EXPECT_EQ(ReadFileBytes(path), animated);
        struct stat result;
        ASSERT_EQ(lstat(path.c_str(), &result), 0);
        EXPECT_TRUE(S_ISREG(result.st_mode));
        EXPECT_EQ(ReadFileBytes(victim), victimBytes);
        if (HasFailure()) break;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(ReadFileBytes(victim), victimBytes);
    EXPECT_GT(swaps.load(), 0) << "no name was ever swapped";
    // Links that the swapper planted after a save had let go of its name.
    for (const auto& entry : std::filesystem::directory_iterator(tempDir_.path)) {
        EXPECT_TRUE(entry.is_symlink()) << entry.path();
        std::filesystem::remove(entry.path());
    }
    GlobalFree(dib);
}

size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// A receiver is the host's code; whatever it throws in the middle of a save
// or an append fails the call and leaves the GIF as it was: to a file, the
// temporary file goes with it, its name and its descriptor; in memory, every
// block and data file of the call (the fixture counts them).
TEST_F(ComlibFileOutput, AThrowingReceiverLeavesNoTemporaryFile) {
    struct Thrower {
        static int32_t Receive(void*, int32_t, int32_t, int32_t, int32_t) { throw 7; }
    };
    const std::string path = work_.File("out.gif");
    HGLOBAL dib = DibFromImage(NoiseImage(8, 40, 30, 8));
    ASSERT_EQ(CallSave(path.c_str(), dib, nullptr, 0, SaveArgs{}, 0), 1);
    const Bytes before = ReadFileBytes(path);
    SaveArgs args;
    args.progressParam = QXRegisterProgressReceiver(&Thrower::Receive, nullptr);
    const size_t descriptors = OpenDescriptors();
    for (int32_t append : {0, 1}) {
        SCOPED_TRACE(append);
        EXPECT_EQ(CallSave(path.c_str(), dib, nullptr, append, args, 0), 0);
        EXPECT_EQ(QXGetErrorStatus(), 6);
        EXPECT_EQ(ReadFileBytes(path), before);
        EXPECT_EQ(tempDir_.EntryCount(), 0u);
        EXPECT_EQ(OpenDescriptors(), descriptors);
        HGLOBAL block = BlockFromBytes(before);
        EXPECT_EQ(CallSave(nullptr, dib, &block, append, args, 0), 0);
        EXPECT_EQ(BytesOfBlock(block), before);
        GlobalFree(block);
    }
    QXUnregisterProgressReceiver(args.progressParam);
    GlobalFree(dib);
}

}  // namespace
