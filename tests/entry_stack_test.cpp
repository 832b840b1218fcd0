// The exports on a thread with a small stack: hosts run their imaging work on
// worker threads whose stacks are often 64 KiB, so no call may keep its
// tables on the caller's stack. Each call runs on such a thread and must give
// what the same call gives on the main thread.
#include <pthread.h>

#include <functional>

#include "write_support.h"

namespace {

constexpr size_t kSmallStackBytes = 64 * 1024;
// Taken from the thread's stack before the job runs, so that the calls get
// what a host's frames would leave them: 20 KiB less the thread's own
// bookkeeping, for the 16 KiB a call may take and the test's frames.
// Sanitized builds make every frame several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kHostFrameBytes = 16 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kHostFrameBytes = 16 * 1024;
#else
constexpr size_t kHostFrameBytes = 44 * 1024;
#endif
#else
constexpr size_t kHostFrameBytes = 44 * 1024;
#endif

[[gnu::noinline]] void RunBelowHostFrames(const std::function<void()>& job) {
    volatile char frames[kHostFrameBytes];
    frames[0] = 1;
    job();
    frames[kHostFrameBytes - 1] = frames[0];
}

// Runs job on a new thread with a 64 KiB stack and waits for it. An overflow
// hits the guard page below the stack and ends the test binary.
void RunOnSmallStack(const std::function<void()>& job) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, kSmallStackBytes), 0);
    pthread_t thread;
    auto trampoline = [](void* argument) -> void* {
        RunBelowHostFrames(*static_cast<const std::function<void()>*>(argument));
        return nullptr;
    };
    ASSERT_EQ(
        pthread_create(&thread, &attributes, trampoline, const_cast<std::function<void()>*>(&job)),
        0);
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

class EntrySmallStack : public LeakCheckedTest {};

struct Outcome {
    int32_t result = 0;
    int32_t status = -1;
    Bytes bytes;  // the GIF written, or the DIB loaded
};

// Saves, loads back and appends one image in memory or file mode, recording
// each call's result, status and output.
std::vector<Outcome> SaveLoadAppend(HGLOBAL dib, bool memory, const ScratchDir& dir) {
    ProgressLog log;
    SaveArgs args;
    args.progressParam = log.param;
    args.delay = 5;
    const std::string path = dir.File("small.gif");
    const char* name = memory ? "" : path.c_str();
    std::vector<Outcome> outcomes;

    HGLOBAL gif = 0;
    Outcome save;
    save.result = CallSave(name, dib, &gif, 0, args, 0);
    save.status = QXGetErrorStatus();
    save.bytes = memory ? BytesOfBlock(gif) : ReadFileBytes(path);
    outcomes.push_back(save);

    Outcome load;
    HGLOBAL loaded = _QXGifFileLoad(memory ? nullptr : path.c_str(), gif, 0, log.param, 0, 0, 0);
    load.result = loaded != 0;
    load.status = QXGetErrorStatus();
    if (loaded != 0) load.bytes = BytesOfBlock(loaded);
    outcomes.push_back(load);

    Outcome append;
    append.result = CallSave(name, loaded != 0 ? loaded : dib, &gif, 1, args, 0);
    append.status = QXGetErrorStatus();
    append.bytes = memory ? BytesOfBlock(gif) : ReadFileBytes(path);
    outcomes.push_back(append);

    GlobalFree(loaded);
    GlobalFree(gif);
    std::filesystem::remove(path);
    return outcomes;
}

// Noise fills and clears the string tables again and again, and the widest
// rows make the longest strings cross row ends; each depth has its own
// encoder loop.
TEST_F(EntrySmallStack, SaveLoadAndAppendOfLargeNoise) {
    ScratchDir dir;
    for (int bitCount : {1, 4, 8}) {
        HGLOBAL dib = DibFromImage(NoiseImage(bitCount, 1200, 700, 17u + bitCount));
        for (bool memory : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << bitCount << "-bit, " << (memory ? "memory" : "file"));
            const std::vector<Outcome> expected = SaveLoadAppend(dib, memory, dir);
            std::vector<Outcome> small;
            RunOnSmallStack([&] { small = SaveLoadAppend(dib, memory, dir); });
            ASSERT_EQ(small.size(), expected.size());
            for (size_t k = 0; k < expected.size(); ++k) {
                SCOPED_TRACE(k);
                EXPECT_EQ(expected[k].result, 1);
                EXPECT_EQ(expected[k].status, 0);
                EXPECT_EQ(small[k].result, expected[k].result);
                EXPECT_EQ(small[k].status, expected[k].status);
                EXPECT_TRUE(small[k].bytes == expected[k].bytes);
            }
        }
        GlobalFree(dib);
    }
}

}  // namespace
