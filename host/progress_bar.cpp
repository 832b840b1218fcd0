// Ctrl-C flag and terminal progress bar for qxgif (see progress_bar.h).
// Relies on sigaction (no SA_RESTART, so a blocking call sees EINTR) and on
// writing to file descriptor 2 directly, unbuffered.
#include "progress_bar.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace qxgif {
namespace {

volatile sig_atomic_t interruptSeen = 0;

void OnInterrupt(int) { interruptSeen = 1; }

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
    sigaction(SIGINT, &action, nullptr);
    // A parent may have started us with SIGINT blocked; Ctrl-C must still work.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
}

bool Interrupted() { return interruptSeen != 0; }

ProgressBar::ProgressBar(std::string caption)
    : caption_(std::move(caption)), drawing_(isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Show(double fraction, const std::string& detail) {
    if (!drawing_) return;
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
    if (!drawing_ || lastLine_.empty()) return;
    // Erase to the end of the line: the terminal may have echoed ^C after the bar.
    WriteToStderr("\r\x1b[K");
    lastLine_.clear();
}

}  // namespace qxgif
