// Tests of the three exports called from many threads at once: every export
// in file and memory mode, on shared inputs (the same files, the same source
// blocks, the same DIBs), each call with an output of its own, with the
// progress display, with receivers and with receivers that cancel. Every
// result (return value, status, bytes written or returned, reports seen)
// must equal that of the same call run alone on one thread. Run under
// ThreadSanitizer in CI, so a race shows even when the results agree. The
// main thread holds a progress display of its own open throughout: no call on
// another thread may be refused for it.
#include <qx/gif_plugin.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tmpdir.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 10;

const char* const kSourceFiles[] = {
    "pillow_anim_3frames_31x17.gif",        // three frames
    "imagick_interlaced_256col_64x48.gif",  // 8-bit, interlaced
    "gifsicle_4col_57x29.gif",              // 4-bit
    "pillow_1bit_19x11.gif",                // 1-bit
};
constexpr int kSources = sizeof kSourceFiles / sizeof kSourceFiles[0];

// What every thread shares and nobody changes while they run.
struct Inputs {
    std::string path[kSources];
    Bytes gif[kSources];
    HGLOBAL block[kSources] = {};  // the GIF in a block
    HGLOBAL dib[kSources] = {};    // its image 0
};

enum class Kind { kInfo, kLoad, kSave, kAppend };
enum class Progress { kDisplay, kReceiver };

struct Job {
    const char* what;
    Kind kind;
    bool memory;
    int source;
    int32_t imageIndex;  // info and load
    Progress progress;
    size_t cancelAt;  // receiver only: the report that cancels, 0 none
    int32_t interlaced;
};

const Job kJobs[] = {
    {"info, file", Kind::kInfo, false, 0, 2, Progress::kReceiver, 0, 0},
    {"info, memory", Kind::kInfo, true, 1, 0, Progress::kReceiver, 0, 0},
    {"load frame 1, file, display", Kind::kLoad, false, 0, 1, Progress::kDisplay, 0, 0},
    {"load, memory, display", Kind::kLoad, true, 1, 0, Progress::kDisplay, 0, 0},
    {"load, file, receiver", Kind::kLoad, false, 2, 0, Progress::kReceiver, 0, 0},
    {"load, memory, receiver", Kind::kLoad, true, 3, 0, Progress::kReceiver, 0, 0},
    {"load, memory, cancelled", Kind::kLoad, true, 1, 0, Progress::kReceiver, 5, 0},
    {"load past the last image", Kind::kLoad, false, 0, 9, Progress::kReceiver, 0, 0},
    {"save, file, display", Kind::kSave, false, 1, 0, Progress::kDisplay, 0, 0},
    {"save interlaced, memory, display", Kind::kSave, true, 2, 0, Progress::kDisplay, 0, 1},
    {"save, file, receiver", Kind::kSave, false, 3, 0, Progress::kReceiver, 0, 0},
    {"save, file, cancelled", Kind::kSave, false, 1, 0, Progress::kReceiver, 7, 0},
    {"save, memory, cancelled", Kind::kSave, true, 1, 0, Progress::kReceiver, 7, 0},
    {"append, file, display", Kind::kAppend, false, 0, 0, Progress::kDisplay, 0, 0},
    {"append, memory, display", Kind::kAppend, true, 0, 0, Progress::kDisplay, 0, 1},
    {"append, file, receiver", Kind::kAppend, false, 2, 0, Progress::kReceiver, 0, 0},
    {"append, memory, receiver", Kind::kAppend, true, 3, 0, Progress::kReceiver, 0, 0},
    {"append, file, cancelled", Kind::kAppend, false, 0, 0, Progress::kReceiver, 40, 0},
    {"append, memory, cancelled", Kind::kAppend, true, 2, 0, Progress::kReceiver, 20, 0},
};
constexpr int kJobCount = sizeof kJobs / sizeof kJobs[0];

struct Result {
    int32_t returned = 0;  // 1 or a handle's presence
    int32_t status = -1;
    Bytes output;  // the record, the DIB, or what the destination holds after
    size_t reports = 0;
    bool operator==(const Result&) const = default;
};

// Runs one job with an output of its own, named by tag.
Result RunJob(const Job& job, const Inputs& inputs, const ScratchDir& work,
              const std::string& tag) {
    Result result;
    ProgressLog log;
    log.cancelAt = job.cancelAt;
    const uint32_t param = job.progress == Progress::kDisplay ? 0 : log.param;
    const char* sourceName = job.memory ? nullptr : inputs.path[job.source].c_str();
    const HGLOBAL sourceBlock = job.memory ? inputs.block[job.source] : 0;
    const HGLOBAL dib = inputs.dib[(job.source + 1) % kSources];
    const std::string output = work.File(tag + ".gif");
    switch (job.kind) {
        case Kind::kInfo: {
            GifFileInfo info;
            std::memset(&info, 0, sizeof info);
            result.returned = _QXGifFileInfo(sourceName, sourceBlock, job.imageIndex, &info);
            auto* bytes = reinterpret_cast<const uint8_t*>(&info);
            result.output.assign(bytes, bytes + sizeof info);
            break;
        }
        case Kind::kLoad: {
            HGLOBAL loaded =
                _QXGifFileLoad(sourceName, sourceBlock, job.imageIndex, param, 1, 0, 1);
            result.returned = loaded != 0 ? 1 : 0;
            result.output = BytesOfBlock(loaded);
            GlobalFree(loaded);
            break;
        }
        case Kind::kSave:
        case Kind::kAppend: {
            const int32_t append = job.kind == Kind::kAppend ? 1 : 0;
            HGLOBAL block = 0;
            if (append != 0) {
                if (job.memory) {
                    block = BlockFromBytes(inputs.gif[job.source]);
                } else {
                    WriteFileBytes(output, inputs.gif[job.source]);
                }
            }
            result.returned =
                _QXGifFileSave(job.memory ? nullptr : output.c_str(), dib, &block, job.interlaced,
                               1, 0, 0, 0, append, 9, "threads", param, append != 0 ? 3 : 2, 0, 1);
            if (job.memory) {
                result.output = BytesOfBlock(block);
                GlobalFree(block);
            } else {
                result.output = ReadFileBytes(output);
                std::remove(output.c_str());
            }
            break;
        }
    }
    result.status = QXGetErrorStatus();
    result.reports = log.reports.size();
    return result;
}

class EntryThreads : public TmpdirCheckedTest {
   protected:
    void SetUp() override {
        TmpdirCheckedTest::SetUp();
        for (int i = 0; i < kSources; ++i) {
            inputs_.path[i] = std::string(QX_TEST_DATA_DIR) + "/" + kSourceFiles[i];
            inputs_.gif[i] = ReadFileBytes(inputs_.path[i]);
            inputs_.block[i] = BlockFromBytes(inputs_.gif[i]);
            inputs_.dib[i] = _QXGifFileLoad(inputs_.path[i].c_str(), 0, 0, 1u << 30, 0, 0, 0);
            ASSERT_NE(inputs_.dib[i], 0u) << kSourceFiles[i];
        }
    }
    void TearDown() override {
        for (int i = 0; i < kSources; ++i) {
            GlobalFree(inputs_.block[i]);
            GlobalFree(inputs_.dib[i]);
        }
        TmpdirCheckedTest::TearDown();
    }
    Inputs inputs_;
};

TEST_F(EntryThreads, EveryExportMatchesASingleThread) {
    std::vector<Result> expected;
    for (const Job& job : kJobs) {
        SCOPED_TRACE(job.what);
        expected.push_back(RunJob(job, inputs_, work_, "alone"));
        const Result& alone = expected.back();
        EXPECT_EQ(alone.status, job.cancelAt != 0 ? 1 : (job.imageIndex == 9 ? 6 : 0));
        if (job.progress == Progress::kReceiver && job.kind != Kind::kInfo && job.imageIndex != 9) {
            EXPECT_GT(alone.reports, 0u);
        }
    }

    ASSERT_EQ(PercentDlgOpen(0, 0, 1), 1) << "the main thread's display, open throughout";
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (int step = 0; step < kJobCount; ++step) {
                    // Each thread walks the table from its own place, so
                    // different kinds of call meet.
                    const int index = (step + t * 5 + round) % kJobCount;
                    const std::string tag = std::to_string(t) + "-" + std::to_string(round) + "-" +
                                            std::to_string(index);
                    Result result = RunJob(kJobs[index], inputs_, work_, tag);
                    if (result == expected[index]) continue;
                    std::lock_guard<std::mutex> guard(failuresMutex);
                    failures.push_back(std::string(kJobs[index].what) + " on thread " +
                                       std::to_string(t) + ": status " +
                                       std::to_string(result.status) + ", " +
                                       std::to_string(result.output.size()) + " bytes, " +
                                       std::to_string(result.reports) + " reports");
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    PercentDlgClose();
    EXPECT_TRUE(failures.empty()) << failures.size() << " results differ, the first: "
                                  << (failures.empty() ? "" : failures.front());
    EXPECT_EQ(work_.EntryCount(), 0u) << "an output was left behind";
}

// Eight threads load, save and append with progressParam 0 at the same time,
// each under a display of its own, while the main thread's display is open.
TEST_F(EntryThreads, DisplaysNeverRefuseEachOther) {
    ASSERT_EQ(PercentDlgOpen(0, 0, 1), 1);
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (const Job& job : kJobs) {
                if (job.progress != Progress::kDisplay) continue;
                Result result = RunJob(job, inputs_, work_, "display-" + std::to_string(t));
                if (result.returned == 1 && result.status == 0) ++succeeded;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    PercentDlgClose();
    int perThread = 0;
    for (const Job& job : kJobs) perThread += job.progress == Progress::kDisplay ? 1 : 0;
    EXPECT_EQ(succeeded.load(), kThreads * perThread);
}

}  // namespace
