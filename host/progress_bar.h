// The cancelling signals and the progress bar of qxgif. Every plug-in call
// gets a registered progress receiver of qxgif's own (never the common
// library's display, which is one per process), so qxgif draws the bar and
// a receiver cancels the call once SIGINT, SIGTERM or SIGHUP arrived.
// Relies on POSIX signals and on isatty for "standard error is a terminal".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace qxgif {

// Catches SIGINT, SIGTERM and SIGHUP into a flag from now on, so that qxgif
// can stop where it is safe and remove what it had begun to write (those of
// them that qxgif was started with ignored stay ignored); ignores SIGPIPE,
// so a closed pipe is an error to report.
void CatchInterrupts();
bool Interrupted();
// The signal that cancelled, 0 for none.
int InterruptSignal();

// No bar at all (-q).
void SetQuiet(bool quiet);
bool Quiet();

// One line on standard error, redrawn in place; draws nothing when standard
// error is not a terminal.
class ProgressBar {
   public:
    explicit ProgressBar(std::string caption);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // fraction of the whole job, 0 to 1; detail follows the percentage.
    void Show(double fraction, const std::string& detail);
    // Clears the line, so that a message can follow on a clean line.
    void Finish();

   private:
    std::string caption_;
    std::string lastLine_;
    bool drawing_ = false;
    std::mutex mutex_;  // jobs of a batch report from several threads
};

}  // namespace qxgif
