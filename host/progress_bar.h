// Ctrl-C and the progress bar of qxgif's own long jobs. The common library
// draws its own bar and takes Ctrl-C while the plug-in's progress display is
// open; for a job of many plug-in calls (animate) qxgif registers a progress
// receiver instead and does both itself. Relies on POSIX signals and on
// isatty for "standard error is a terminal".
#pragma once

#include <cstdint>
#include <string>

namespace qxgif {

// Catches SIGINT into a flag from now on, so that qxgif can stop where it
// is safe and remove what it had begun to write.
void CatchInterrupts();
bool Interrupted();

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
};

}  // namespace qxgif
