// What the commands of qxgif share (command_support.cpp): the parsers of
// option values (numbers, colours, delays, loops, disposal), the options of
// save, append and animate, output names from patterns, and batches of jobs
// on threads. A parser throws UsageError, which the command line reports
// with exit code 2 before the plug-in is loaded.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "files.h"
#include "gif_calls.h"
#include "progress_bar.h"

namespace CLI {
class App;
}

namespace qxgif {

struct UsageError {
    std::string message;
};

// A number from 0 to max, or a UsageError naming the option.
uint32_t ParseNumber(const std::string& text, const std::string& option, uint32_t max);
uint64_t ParseNumber64(const std::string& text, const std::string& option);
Rgb ParseColor(const std::string& text);

// A comma-separated list of delays in hundredths of a second ("" gives none).
std::vector<uint32_t> ParseDelayList(const std::string& text, const std::string& option);
// --fps: above 0, up to 100 frames per second.
double ParseFps(const std::string& text);
// The delay of frame i of a run at framesPerSecond, rounded so that frame i
// starts as near as hundredths allow to i / framesPerSecond.
uint32_t FpsDelay(double framesPerSecond, size_t i);
// --lossy: 1 to 200; "" gives 0 (lossless).
uint32_t ParseLossy(const std::string& text);
// --loop: N (0 for ever) or none (-1); "" gives 0.
int32_t ParseLoop(const std::string& text);
// --disposal: keep, background, previous, none or 0 to 3; "" gives -1 (the
// writer's choice).
int32_t ParseDisposal(const std::string& text);

// Delivers a GIF that a command built to output (DeliverLocked, synced at
// once); the exit code, with the cause reported.
int DeliverAnimation(const std::string& output, std::span<const uint8_t> gif);

// The options of save, append and animate, bound to a command.
struct SaveOptions {
    bool interlace = false;
    std::string transparent;
    std::string comment;
    std::string commentFile;
    bool memory = false;
    std::string colors;
    std::string dither;
    bool raw = false;
};
void DefineSaveOptions(CLI::App* command, SaveOptions* options);
// Checks them; a --comment-file that cannot be read is not a usage error,
// so it comes back in *error.
SaveSettings ParseSaveSettings(const SaveOptions& options, std::string* error);

// The name of image index of a "load --image all" whose -o has no %d: out.bmp gives out-0.bmp.
std::string NumberedPath(const std::string& output, uint32_t index);

// The output name of a pattern: %s is the input's name without folder and
// extension, %d or %0Nd the image index, %% a percent sign; an output of
// several images without %d takes NumberedPath.
std::string OutputName(const std::string& pattern, const std::string& input, uint32_t index,
                       bool severalImages);
// Whether the pattern holds %s / %d (%0Nd); UsageError on any other %.
bool PatternHas(const std::string& pattern, char what);

// A UsageError when two inputs would be written to the same name.
void CheckDistinctOutputs(const std::string& pattern, const std::vector<std::string>& inputs,
                          bool severalImages);

// Runs work(i) for i in 0..count-1 on jobs threads, each failure reported
// as it comes and the others finished; a cancelling signal stops what has
// not begun. Returns the exit code: 0, 1 when any failed, 128+signal.
// watch, when given, hears of each job as it starts (false) and ends (true).
int RunBatch(size_t count, unsigned jobs, const std::function<bool(size_t, std::string*)>& work,
             const std::function<void(size_t, bool)>& watch = nullptr);

// As RunBatch, for jobs that deliver their outputs with SyncMode::kLater
// when sync says so: the bar is finished after the last job, and then the
// outputs are synced once.
// With several jobs the bar is the batch's: the share of jobs done and the
// name (from names) of the job begun last.
int RunBatchSynced(size_t count, unsigned jobs, SyncMode sync, ProgressBar* bar,
                   const std::function<bool(size_t, std::string*)>& work,
                   const std::vector<std::string>& names = {});

// Runs work(i) for i in 0..count-1, each once, on up to threads threads
// (the caller's among them), taking the indices in ascending order. The
// first exception that work throws is thrown again here once all are done.
void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& work);

}  // namespace qxgif
