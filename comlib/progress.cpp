// The progress display and the progress receivers of hosts. Each thread has a
// display of its own, so calls on different threads never refuse each other.
// What the displays share is what the process has once: standard error, where
// one display at a time draws its one-line bar while the others count
// silently, and SIGINT, whose handler is installed by the first display that
// takes Ctrl-C and put back by the last one to close (none is installed
// where SIGINT is ignored when it would be). The handler only counts
// interrupts; every display open when one arrives cancels at its next report.
// An interrupt that no report turned into a cancel is raised again once the
// previous handler is back, so the host still hears of a Ctrl-C that came
// after the last report.
// Receivers live in a small process-wide table; their index + 1 is the
// progressParam a host passes to the plug-in. A report, made once a row,
// reads its receiver without a lock: each entry carries a sequence count
// that a change makes odd while it writes, so a reader that saw it change
// reads again and never gets one receiver's function with another's
// context. Changes still take a mutex among themselves.
#include <qx/comlib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDrawNothing = 1u;      // dialogArg3 bit 0
constexpr uint32_t kIgnoreInterrupt = 2u;  // dialogArg3 bit 1
constexpr std::chrono::milliseconds kDefaultInterval{100};
constexpr int kBarWidth = 30;
constexpr size_t kMaxReceivers = 64;

// One thread's display. Only its own thread touches it, except that the
// terminal's holder is named by address under sharedMutex.
struct Display {
    bool open = false;
    bool wantsTerminal = false;  // a terminal is there and the flags allow drawing
    bool handlingInterrupt = false;
    uint32_t interruptsAtOpen = 0;
    const char* caption = "Working";
    std::chrono::milliseconds interval = kDefaultInterval;
    Clock::time_point lastDraw;
    int lastPercent = -1;
};

thread_local Display display;

// A thread that ended with its display open would keep SIGINT and the
// terminal from every other display for good; its end closes it.
struct CloseAtThreadEnd {
    ~CloseAtThreadEnd() { PercentDlgClose(); }
};
thread_local CloseAtThreadEnd closeAtThreadEnd;

// What the displays of all threads share, under sharedMutex.
struct Shared {
    const Display* terminalHolder = nullptr;
    bool drawn = false;                // the holder put something on the line
    int interruptUsers = 0;            // open displays that take Ctrl-C
    uint32_t interruptsCancelled = 0;  // interruptsTaken when a report last cancelled for it
    struct sigaction previousAction {};
};

std::mutex sharedMutex;
Shared shared;

// Counted by the signal handler, so it must be lock-free. Only ever grows (it
// may wrap), so a display compares it with the value it saw at open.
std::atomic<uint32_t> interruptsTaken{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the SIGINT count must be lock-free");

std::atomic<bool> failOpen{false};
std::atomic<uint32_t> displayReports{0};
std::atomic<uint32_t> interruptAtReport{0};  // absolute report number, 0 none

struct Receiver {
    QXProgressReceiver function = nullptr;
    void* context = nullptr;
};

struct ReceiverEntry {
    std::atomic<uint32_t> sequence{0};  // odd while a change is being written
    std::atomic<QXProgressReceiver> function{nullptr};
    std::atomic<void*> context{nullptr};
};

std::mutex receiverMutex;  // held by every change of an entry
std::array<ReceiverEntry, kMaxReceivers> receivers;

// Call with receiverMutex held.
void WriteReceiver(ReceiverEntry& entry, const Receiver& receiver) {
    const uint32_t sequence = entry.sequence.load(std::memory_order_relaxed);
    entry.sequence.store(sequence + 1, std::memory_order_relaxed);
    // A reader that sees either new field sees the odd count before it.
    entry.function.store(receiver.function, std::memory_order_release);
    entry.context.store(receiver.context, std::memory_order_release);
    entry.sequence.store(sequence + 2, std::memory_order_release);
}

Receiver ReadReceiver(const ReceiverEntry& entry) {
    for (;;) {
        const uint32_t before = entry.sequence.load(std::memory_order_acquire);
        Receiver receiver;
        // Acquire loads: the count is read again only after both fields.
        receiver.function = entry.function.load(std::memory_order_acquire);
        receiver.context = entry.context.load(std::memory_order_acquire);
        if ((before & 1u) == 0 && entry.sequence.load(std::memory_order_relaxed) == before) {
            return receiver;
        }
    }
}

extern "C" void NoteInterrupt(int) { interruptsTaken.fetch_add(1); }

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

// Draws the calling thread's bar if it holds the terminal or can take it.
// Call with sharedMutex held.
void DrawIfHolder(int percent) {
    if (shared.terminalHolder == nullptr) shared.terminalHolder = &display;
    if (shared.terminalHolder != &display) return;
    char line[128];
    int filled = percent * kBarWidth / 100;
    char bar[kBarWidth + 1];
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kBarWidth] = '\0';
    int length = std::snprintf(line, sizeof line, "\r%s [%s] %3d%%", display.caption, bar, percent);
    if (length <= 0) return;
    WriteToTerminal(line, std::min(static_cast<size_t>(length), sizeof line - 1));
    shared.drawn = true;
    display.lastPercent = percent;
    display.lastDraw = Clock::now();
}

// Whether an interrupt came since this thread's display opened. A cancel
// given for it is recorded, so the last close knows it was heard.
bool InterruptedSinceOpen() {
    if (!display.handlingInterrupt) return false;
    uint32_t taken = interruptsTaken.load();
    if (taken == display.interruptsAtOpen) return false;
    std::lock_guard<std::mutex> guard(sharedMutex);
    if (static_cast<int32_t>(taken - shared.interruptsCancelled) > 0) {
        shared.interruptsCancelled = taken;
    }
    return true;
}

// The test hook: SIGINT as if typed right after this report was decided.
void InterruptIfArmed() {
    uint32_t report = displayReports.fetch_add(1) + 1;
    uint32_t target = interruptAtReport.load();
    if (target != 0 && report == target && interruptAtReport.compare_exchange_strong(target, 0)) {
        ::raise(SIGINT);
    }
}

}  // namespace

extern "C" {

QX_EXPORT int32_t QXAPI PercentDlgOpen(uint32_t dialogArg1, uint32_t dialogArg2,
                                       uint32_t dialogArg3) {
    if (failOpen.load()) return 0;
    if (display.open) return 0;
    display = Display{};
    [[maybe_unused]] const CloseAtThreadEnd* registered = &closeAtThreadEnd;
    display.open = true;
    display.caption = CaptionOf(dialogArg1);
    if (dialogArg2 != 0) display.interval = std::chrono::milliseconds(dialogArg2);
    display.wantsTerminal = (dialogArg3 & kDrawNothing) == 0 && ::isatty(STDERR_FILENO) == 1;
    std::lock_guard<std::mutex> guard(sharedMutex);
    if ((dialogArg3 & kIgnoreInterrupt) == 0) {
        // A process started with SIGINT ignored (a background job of a shell
        // without job control, say) was told that Ctrl-C is not for it; the
        // display leaves it so and takes no Ctrl-C.
        struct sigaction current {};
        const bool ignored = shared.interruptUsers == 0 &&
                             ::sigaction(SIGINT, nullptr, &current) == 0 &&
                             current.sa_handler == SIG_IGN && (current.sa_flags & SA_SIGINFO) == 0;
        if (ignored) {
            // Nothing to install, nothing to put back.
        } else if (shared.interruptUsers == 0) {
            struct sigaction action {};
            action.sa_handler = NoteInterrupt;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            if (::sigaction(SIGINT, &action, &shared.previousAction) == 0) {
                shared.interruptsCancelled = interruptsTaken.load();
                display.handlingInterrupt = true;
            }
        } else {
            display.handlingInterrupt = true;
        }
        if (display.handlingInterrupt) ++shared.interruptUsers;
    }
    display.interruptsAtOpen = interruptsTaken.load();
    if (display.wantsTerminal) DrawIfHolder(0);
    return 1;
}

QX_EXPORT int32_t QXAPI PercentProgress(int32_t count, int32_t total, int32_t low, int32_t high,
                                        uint32_t progressParam) {
    if (progressParam != 0) {
        if (progressParam > kMaxReceivers) return 1;
        const Receiver receiver = ReadReceiver(receivers[progressParam - 1]);
        if (receiver.function == nullptr) return 1;
        // The receiver is the host's code; it runs without our locks, so it
        // may report, register or unregister itself.
        return receiver.function(receiver.context, count, total, low, high) == 0 ? 0 : 1;
    }
    if (!display.open) return 1;
    // Once Ctrl-C came, every report says cancel until the display closes, so
    // no loop can run past the user's wish.
    int32_t result = InterruptedSinceOpen() ? 0 : 1;
    if (result != 0 && display.wantsTerminal) {
        int percent = PercentOf(count, total, low, high);
        if (percent != display.lastPercent &&
            (percent == 100 || Clock::now() - display.lastDraw >= display.interval)) {
            std::lock_guard<std::mutex> guard(sharedMutex);
            DrawIfHolder(percent);
        }
    }
    InterruptIfArmed();
    return result;
}

QX_EXPORT void QXAPI PercentDlgClose(void) {
    if (!display.open) return;
    bool passOn = false;
    {
        std::lock_guard<std::mutex> guard(sharedMutex);
        if (shared.terminalHolder == &display) {
            if (shared.drawn) {
                static const char kErase[] = "\r\x1b[K";
                WriteToTerminal(kErase, sizeof kErase - 1);
            }
            shared.terminalHolder = nullptr;
            shared.drawn = false;
        }
        if (display.handlingInterrupt && --shared.interruptUsers == 0) {
            ::sigaction(SIGINT, &shared.previousAction, nullptr);
            // From here on a Ctrl-C reaches the previous handler itself; one
            // that came before and that no report answered with a cancel is
            // the host's to hear.
            passOn = interruptsTaken.load() != shared.interruptsCancelled;
            shared.interruptsCancelled = interruptsTaken.load();
        }
    }
    display = Display{};
    if (passOn) ::raise(SIGINT);
}

QX_EXPORT uint32_t QXAPI QXRegisterProgressReceiver(QXProgressReceiver receiver, void* context) {
    if (receiver == nullptr) return 0;
    std::lock_guard<std::mutex> guard(receiverMutex);
    for (size_t i = 0; i < receivers.size(); ++i) {
        if (receivers[i].function.load(std::memory_order_relaxed) == nullptr) {
            WriteReceiver(receivers[i], Receiver{receiver, context});
            return static_cast<uint32_t>(i + 1);
        }
    }
    return 0;
}

QX_EXPORT void QXAPI QXUnregisterProgressReceiver(uint32_t progressParam) {
    std::lock_guard<std::mutex> guard(receiverMutex);
    if (progressParam == 0 || progressParam > kMaxReceivers) return;
    WriteReceiver(receivers[progressParam - 1], Receiver{});
}

QX_EXPORT void QXAPI QXComFailDialogOpen(int32_t fail) { failOpen.store(fail != 0); }

QX_EXPORT void QXAPI QXComInterruptAfterReport(uint32_t nth) {
    interruptAtReport.store(nth == 0 ? 0 : displayReports.load() + nth);
}

QX_EXPORT uint32_t QXAPI QXComDisplayReports(void) { return displayReports.load(); }

}  // extern "C"
