// Tests that no Ctrl-C is lost while the plug-in's progress display is open:
// with a host's own SIGINT handler installed, an interrupt delivered at any
// point of a load, a save or an append either cancels the call (status 1,
// nothing written, nothing left behind) or reaches the host's handler,
// never neither. The common library's hook raises SIGINT right after the nth
// report of the display, so every gap between two reports is visited in turn,
// the one after the last report included; a save into a pipe holds the final
// copy open while the test delivers one in the middle of it.
#include <fcntl.h>
#include <qx/gif_plugin.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "test_support.h"
#include "tmpdir.h"
#include "write_support.h"

namespace {

std::atomic<int> hostHandlerCalls{0};
extern "C" void HostHandler(int) { ++hostHandlerCalls; }

// The host's handler, for the length of a test.
class ComlibSignals : public TmpdirCheckedTest {
   protected:
    void SetUp() override {
        TmpdirCheckedTest::SetUp();
        struct sigaction action {};
        action.sa_handler = HostHandler;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGINT, &action, &previous_), 0);
    }
    void TearDown() override {
        struct sigaction current {};
        sigaction(SIGINT, &previous_, &current);
        EXPECT_EQ(current.sa_handler, HostHandler) << "the host's handler was not put back";
        TmpdirCheckedTest::TearDown();
    }
    struct sigaction previous_ {};
};

enum class Kind { kLoad, kSave, kAppend };

struct Case {
    const char* what;
    Kind kind;
    bool memory;
};

const Case kCases[] = {
    {"load, file", Kind::kLoad, false},     {"load, memory", Kind::kLoad, true},
    {"save, file", Kind::kSave, false},     {"save, memory", Kind::kSave, true},
    {"append, file", Kind::kAppend, false}, {"append, memory", Kind::kAppend, true},
};

std::string DataFile(const char* name) { return std::string(QX_TEST_DATA_DIR) + "/" + name; }

struct Outcome {
    bool succeeded = false;
    int32_t status = -1;
    Bytes output;           // the DIB, or what the destination holds after
    bool untouched = true;  // the destination is as it was before the call
};

// One call of the case with progressParam 0: the plug-in's own display, which
// draws nothing but takes Ctrl-C.
Outcome RunCase(const Case& c, HGLOBAL dib, const Bytes& existing, const std::string& output) {
    Outcome outcome;
    const std::string source = DataFile("pillow_anim_3frames_31x17.gif");
    if (c.kind == Kind::kLoad) {
        HGLOBAL block = c.memory ? BlockFromBytes(existing) : 0;
        HGLOBAL loaded = _QXGifFileLoad(c.memory ? nullptr : source.c_str(), block, 1, 0, 1, 0, 1);
        outcome.status = QXGetErrorStatus();
        outcome.succeeded = loaded != 0;
        outcome.output = BytesOfBlock(loaded);
        GlobalFree(loaded);
        GlobalFree(block);
        return outcome;
    }
    const bool append = c.kind == Kind::kAppend;
    HGLOBAL block = 0;
    if (append && c.memory) block = BlockFromBytes(existing);
    if (append && !c.memory) WriteFileBytes(output, existing);
    const HGLOBAL before = block;
    outcome.succeeded = _QXGifFileSave(c.memory ? nullptr : output.c_str(), dib, &block, 0, 0, 0, 0,
                                       0, append ? 1 : 0, 5, "", 0, append ? 3 : 2, 0, 1) != 0;
    outcome.status = QXGetErrorStatus();
    if (c.memory) {
        outcome.output = BytesOfBlock(block);
        outcome.untouched = block == before && (!append || outcome.output == existing);
        GlobalFree(block);
    } else {
        outcome.untouched =
            append ? ReadFileBytes(output) == existing : ::access(output.c_str(), F_OK) != 0;
        outcome.output = ReadFileBytes(output);
        std::remove(output.c_str());
    }
    return outcome;
}

TEST_F(ComlibSignals, InterruptAtEveryReportCancelsOrReachesTheHost) {
    const Bytes existing = ReadFileBytes(DataFile("pillow_anim_3frames_31x17.gif"));
    const HGLOBAL dib =
        _QXGifFileLoad(DataFile("gifsicle_4col_57x29.gif").c_str(), 0, 0, 1u << 30, 0, 0, 0);
    ASSERT_NE(dib, 0u);
    const std::string output = work_.File("out.gif");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        hostHandlerCalls = 0;
        const uint32_t reportsBefore = QXComDisplayReports();
        const Outcome clean = RunCase(c, dib, existing, output);
        const uint32_t reports = QXComDisplayReports() - reportsBefore;
        EXPECT_TRUE(clean.succeeded);
        EXPECT_GT(reports, 2u);
        EXPECT_EQ(hostHandlerCalls.load(), 0);

        uint32_t cancels = 0;
        for (uint32_t nth = 1; nth <= reports; ++nth) {
            SCOPED_TRACE("interrupt after report " + std::to_string(nth));
            hostHandlerCalls = 0;
            const uint32_t runBefore = QXComDisplayReports();
            QXComInterruptAfterReport(nth);
            const Outcome outcome = RunCase(c, dib, existing, output);
            EXPECT_GE(QXComDisplayReports() - runBefore, nth) << "the interrupt was not sent";
            if (!outcome.succeeded) {
                ++cancels;
                EXPECT_EQ(outcome.status, 1);
                EXPECT_TRUE(outcome.untouched) << "a cancelled call wrote its destination";
                EXPECT_EQ(hostHandlerCalls.load(), 0) << "answered twice";
            } else {
                EXPECT_EQ(outcome.status, 0);
                EXPECT_EQ(outcome.output, clean.output);
                EXPECT_EQ(hostHandlerCalls.load(), 1) << "the interrupt was lost";
            }
        }
        EXPECT_GT(cancels, 0u) << "an interrupt during the work cancels it";
    }
    GlobalFree(dib);
}

// A process that started with SIGINT ignored keeps ignoring it: the display
// installs nothing, a Ctrl-C at any report cancels nothing, and SIGINT is
// still ignored after the call.
TEST_F(ComlibSignals, AnIgnoredInterruptStaysIgnored) {
    const Bytes existing = ReadFileBytes(DataFile("pillow_anim_3frames_31x17.gif"));
    const HGLOBAL dib =
        _QXGifFileLoad(DataFile("gifsicle_4col_57x29.gif").c_str(), 0, 0, 1u << 30, 0, 0, 0);
    ASSERT_NE(dib, 0u);
    const std::string output = work_.File("out.gif");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction host {};
    ASSERT_EQ(sigaction(SIGINT, &ignore, &host), 0);
    hostHandlerCalls = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const Outcome clean = RunCase(c, dib, existing, output);
        EXPECT_TRUE(clean.succeeded);
        for (uint32_t nth : {1u, 2u, 3u}) {
            SCOPED_TRACE("interrupt after report " + std::to_string(nth));
            QXComInterruptAfterReport(nth);
            const Outcome outcome = RunCase(c, dib, existing, output);
            EXPECT_TRUE(outcome.succeeded) << "an ignored Ctrl-C cancelled the call";
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.output, clean.output);
            struct sigaction after {};
            ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
            EXPECT_EQ(after.sa_handler, SIG_IGN);
        }
    }
    EXPECT_EQ(hostHandlerCalls.load(), 0);
    ASSERT_EQ(sigaction(SIGINT, &host, nullptr), 0);
    GlobalFree(dib);
}

// The copy of the finished GIF to its destination comes after every report.
// Into a pipe it cannot finish before the test has read it, so the interrupt
// sent after its first byte arrives comes in the middle of the copy.
TEST_F(ComlibSignals, InterruptDuringTheFinalCopyReachesTheHost) {
    const TestImage noise = NoiseImage(8, 600, 600, 17);
    const HGLOBAL dib = DibFromImage(noise);
    ASSERT_NE(dib, 0u);
    HGLOBAL reference = 0;
    ASSERT_EQ(_QXGifFileSave(nullptr, dib, &reference, 0, 0, 0, 0, 0, 0, 0, "", 1u << 30, 0, 0, 0),
              1);
    const Bytes expected = BytesOfBlock(reference);
    GlobalFree(reference);
    ASSERT_GT(expected.size(), size_t{1} << 18) << "more than a pipe holds";

    const std::string pipe = work_.File("pipe.gif");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    hostHandlerCalls = 0;
    Bytes received;
    std::thread reader([&] {
        int fd = ::open(pipe.c_str(), O_RDONLY);
        if (fd < 0) return;
        uint8_t buffer[1 << 16];
        for (bool first = true;; first = false) {
            ssize_t got = ::read(fd, buffer, first ? 1 : sizeof buffer);
            if (got <= 0) break;
            received.insert(received.end(), buffer, buffer + got);
            if (first) raise(SIGINT);
        }
        ::close(fd);
    });
    HGLOBAL unused = 0;
    const int32_t saved =
        _QXGifFileSave(pipe.c_str(), dib, &unused, 0, 0, 0, 0, 0, 0, 0, "", 0, 2, 0, 1);
    reader.join();
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(QXGetErrorStatus(), 0);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(hostHandlerCalls.load(), 1) << "the interrupt during the copy was lost";
    GlobalFree(dib);
}

}  // namespace
