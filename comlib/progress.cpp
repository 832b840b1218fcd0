// The progress display and the progress receivers of hosts. The display is a
// one-line bar on standard error, drawn only when that is a terminal, and a
// SIGINT handler that turns Ctrl-C into a cancel. Both are resources of the
// process, so there is one display at a time; it belongs to the thread that
// opened it, and reports or a close from any other thread leave it alone.
// Receivers live in a small process-wide table; their index + 1 is the
// progressParam a host passes to the plug-in.
#include <qx/comlib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDrawNothing = 1u;      // dialogArg3 bit 0
constexpr uint32_t kIgnoreInterrupt = 2u;  // dialogArg3 bit 1
constexpr std::chrono::milliseconds kDefaultInterval{100};
constexpr int kBarWidth = 30;
constexpr size_t kMaxReceivers = 64;

struct Display {
    bool open = false;
    std::thread::id owner;
    bool drawing = false;
    bool drawn = false;  // something is on the line that close must erase
    bool handlingInterrupt = false;
    const char* caption = "Working";
    std::chrono::milliseconds interval = kDefaultInterval;
    Clock::time_point lastDraw;
    int lastPercent = -1;
    struct sigaction previousAction {};
};

std::mutex displayMutex;
Display display;

// Set by the signal handler, so it must be lock-free.
std::atomic<int> interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "the SIGINT flag must be lock-free");

std::atomic<bool> failOpen{false};

struct Receiver {
    QXProgressReceiver function = nullptr;
    void* context = nullptr;
};

std::mutex receiverMutex;
std::array<Receiver, kMaxReceivers> receivers;

extern "C" void NoteInterrupt(int) { interrupted.store(1); }

const char* CaptionOf(uint32_t dialogArg1) {
    switch (dialogArg1) {
        case 1:
            return "Reading GIF";
        case 2:
            return "Writing GIF";
        case 3:
            return "Building animation";
        default:
            return "Working";
    }
}

// The share of the work done, 0 to 100: count of total mapped onto low..high
// and held inside that range and inside 0..100, so that a count beyond its
// total or a total of 0 still draws a sensible bar.
int PercentOf(int32_t count, int32_t total, int32_t low, int32_t high) {
    int64_t done = 0;
    if (total > 0) done = std::clamp<int64_t>(count, 0, total);
    int64_t percent = low;
    if (total > 0) percent = low + (int64_t{high} - low) * done / total;
    percent = std::clamp<int64_t>(percent, std::min(low, high), std::max(low, high));
    return static_cast<int>(std::clamp<int64_t>(percent, 0, 100));
}

void WriteToTerminal(const char* text, size_t length) {
    while (length > 0) {
        ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written <= 0) return;  // a display is not worth retrying for
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void Draw(int percent) {
    char line[128];
    int filled = percent * kBarWidth / 100;
    char bar[kBarWidth + 1];
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kBarWidth] = '\0';
    int length = std::snprintf(line, sizeof line, "\r%s [%s] %3d%%", display.caption, bar, percent);
    if (length <= 0) return;
    WriteToTerminal(line, std::min(static_cast<size_t>(length), sizeof line - 1));
    display.drawn = true;
    display.lastPercent = percent;
    display.lastDraw = Clock::now();
}

bool OwnedByCaller() { return display.open && display.owner == std::this_thread::get_id(); }

}  // namespace

extern "C" {

QX_EXPORT int32_t QXAPI PercentDlgOpen(uint32_t dialogArg1, uint32_t dialogArg2,
                                       uint32_t dialogArg3) {
    if (failOpen.load()) return 0;
    std::lock_guard<std::mutex> guard(displayMutex);
    if (display.open) return 0;
    display = Display{};
    display.open = true;
    display.owner = std::this_thread::get_id();
    display.caption = CaptionOf(dialogArg1);
    if (dialogArg2 != 0) display.interval = std::chrono::milliseconds(dialogArg2);
    display.drawing = (dialogArg3 & kDrawNothing) == 0 && ::isatty(STDERR_FILENO) == 1;
    interrupted.store(0);
    if ((dialogArg3 & kIgnoreInterrupt) == 0) {
        struct sigaction action {};
        action.sa_handler = NoteInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        display.handlingInterrupt = ::sigaction(SIGINT, &action, &display.previousAction) == 0;
    }
    if (display.drawing) Draw(0);
    return 1;
}

QX_EXPORT int32_t QXAPI PercentProgress(int32_t count, int32_t total, int32_t low, int32_t high,
                                        uint32_t progressParam) {
    if (progressParam != 0) {
        Receiver receiver;
        {
            std::lock_guard<std::mutex> guard(receiverMutex);
            if (progressParam > kMaxReceivers) return 1;
            receiver = receivers[progressParam - 1];
        }
        if (receiver.function == nullptr) return 1;
        // The receiver is the host's code; it runs without our locks, so it
        // may report, register or unregister itself.
        return receiver.function(receiver.context, count, total, low, high) == 0 ? 0 : 1;
    }
    std::lock_guard<std::mutex> guard(displayMutex);
    if (!OwnedByCaller()) return 1;
    // Once Ctrl-C came, every report says cancel until the display closes, so
    // no loop can run past the user's wish.
    if (display.handlingInterrupt && interrupted.load() != 0) return 0;
    if (display.drawing) {
        int percent = PercentOf(count, total, low, high);
        if (percent != display.lastPercent &&
            (percent == 100 || Clock::now() - display.lastDraw >= display.interval)) {
            Draw(percent);
        }
    }
    return 1;
}

QX_EXPORT void QXAPI PercentDlgClose(void) {
    std::lock_guard<std::mutex> guard(displayMutex);
    if (!OwnedByCaller()) return;
    if (display.handlingInterrupt) ::sigaction(SIGINT, &display.previousAction, nullptr);
    if (display.drawn) {
        static const char kErase[] = "\r\x1b[K";
        WriteToTerminal(kErase, sizeof kErase - 1);
    }
    display = Display{};
    interrupted.store(0);
}

QX_EXPORT uint32_t QXAPI QXRegisterProgressReceiver(QXProgressReceiver receiver, void* context) {
    if (receiver == nullptr) return 0;
    std::lock_guard<std::mutex> guard(receiverMutex);
    for (size_t i = 0; i < receivers.size(); ++i) {
        if (receivers[i].function == nullptr) {
            receivers[i] = Receiver{receiver, context};
            return static_cast<uint32_t>(i + 1);
        }
    }
    return 0;
}

QX_EXPORT void QXAPI QXUnregisterProgressReceiver(uint32_t progressParam) {
    std::lock_guard<std::mutex> guard(receiverMutex);
    if (progressParam == 0 || progressParam > kMaxReceivers) return;
    receivers[progressParam - 1] = Receiver{};
}

QX_EXPORT void QXAPI QXComFailDialogOpen(int32_t fail) { failOpen.store(fail != 0); }

}  // extern "C"
