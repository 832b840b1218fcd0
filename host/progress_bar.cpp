// Ctrl-C flag and terminal progress bar for qxgif (see progress_bar.h).
// Relies on sigaction (no SA_RESTART, so a blocking call sees EINTR) and on
// writing to file descriptor 2 directly, unbuffered.
#include "progress_bar.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace qxgif {
namespace {

// Written by the handler, read by every job's thread: a lock-free atomic is
// safe in both places.
std::atomic<int> interruptSeen{0};
static_assert(std::atomic<int>::is_always_lock_free);
bool quietMode = false;

void OnInterrupt(int signal) {
    int none = 0;
    interruptSeen.compare_exchange_strong(none, signal);
}

void WriteToStderr(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (wrote <= 0) return;  // a bar that cannot be drawn is no reason to stop
        done += static_cast<size_t>(wrote);
    }
}

constexpr int kBarCells = 30;

}  // namespace

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigset_t cancelling;
    sigemptyset(&cancelling);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal that the parent set to be ignored stays so, as a shell's
        // background job or nohup asks: a Ctrl-C meant for the foreground
        // must not cancel us.
        struct sigaction inherited {};
        if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal, &action, nullptr);
        sigaddset(&cancelling, signal);
    }
    signal(SIGPIPE, SIG_IGN);
    // A parent may have started us with these blocked; they must still cancel.
    sigprocmask(SIG_UNBLOCK, &cancelling, nullptr);
}

bool Interrupted() { return interruptSeen.load() != 0; }
int InterruptSignal() { return interruptSeen.load(); }

void SetQuiet(bool quiet) { quietMode = quiet; }
bool Quiet() { return quietMode; }

ProgressBar::ProgressBar(std::string caption)
    : caption_(std::move(caption)), drawing_(!quietMode && isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Show(double fraction, const std::string& detail) {
    if (!drawing_) return;
    std::lock_guard lock(mutex_);
    fraction = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
    const int filled = static_cast<int>(fraction * kBarCells);
    const int percent = static_cast<int>(fraction * 100);
    std::string line = "\r" + caption_ + " [" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(kBarCells - filled), '-') + "] " +
                       std::to_string(percent) + "%  " + detail;
    // Redrawing only what changed keeps a fast job from flooding the terminal.
    if (line == lastLine_) return;
    WriteToStderr(line + "\x1b[K");  // the previous line may have been longer
    lastLine_ = std::move(line);
}

void ProgressBar::Finish() {
    if (!drawing_) return;
    std::lock_guard lock(mutex_);
    if (lastLine_.empty()) return;
    // Erase to the end of the line: the terminal may have echoed ^C after the bar.
    WriteToStderr("\r\x1b[K");
    lastLine_.clear();
}

}  // namespace qxgif
