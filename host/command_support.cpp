// What the commands of qxgif share (see command_support.h).
#include "command_support.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "quantizer_threads.h"

namespace qxgif {
namespace {

// The plug-in's receivers table has 64 entries; a batch never needs them all.
constexpr unsigned kMaxJobs = 32;

}  // namespace

// Ten digits at most keep value below 10^10, far from overflowing 64 bits, and still cover every
// uint32_t. A wrong character only clears valid; what the sum then holds is never used. Leading
// zeros count towards the ten. With max 65535, "70000" is refused by the range check and "" by the
// length check.
uint32_t ParseNumber(const std::string& text, const std::string& option, uint32_t max) {
    uint64_t value = 0;
    bool valid = !text.empty() && text.size() <= 10;
    for (const char c : text) {
        if (c < '0' || c > '9') valid = false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!valid || value > max) {
        throw UsageError{option + " takes a number from 0 to " + std::to_string(max) + ", not '" +
                         text + "'"};
    }
    return static_cast<uint32_t>(value);
}

// Nineteen digits is the longest length that always fits: 10^19 - 1 is below 2^64, while a number
// of twenty digits may not be. There is no other upper limit.
uint64_t ParseNumber64(const std::string& text, const std::string& option) {
    uint64_t value = 0;
    bool valid = !text.empty() && text.size() <= 19;
    for (const char c : text) {
        if (c < '0' || c > '9') valid = false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!valid) throw UsageError{option + " takes a whole number, not '" + text + "'"};
    return value;
}

// Takes one optional leading # and digits of either case. "#FF8000" gives value 0xFF8000, which is
// split into red 255, green 128 and blue 0. The message names --transparent, so another option
// that used this parser would need its own wording.
Rgb ParseColor(const std::string& text) {
    const std::string digits = text.starts_with('#') ? text.substr(1) : text;
    uint32_t value = 0;
    bool valid = digits.size() == 6;
    for (const char c : digits) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            valid = false;
        }
        value = value << 4 | digit;
    }
    if (!valid) {
        throw UsageError{"--transparent takes a colour as six hex digits RRGGBB, not '" + text +
                         "'"};
    }
    return {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

// Each piece must be a number of its own: "5,10" gives two delays, while "5,,10" and "5," are
// usage errors because ParseNumber refuses an empty piece. The limit of 65535 is what the 16-bit
// delay field of a GIF can hold.
std::vector<uint32_t> ParseDelayList(const std::string& text, const std::string& option) {
    std::vector<uint32_t> delays;
    if (text.empty()) return delays;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // At the last piece comma is npos, so the count is huge and substr cuts it at the end of
        // the text.
        delays.push_back(ParseNumber(text.substr(start, comma - start), option, 65535));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return delays;
}

// The delay of frame i of a run at framesPerSecond, rounded so that frame i
// starts as near as hundredths allow to i / framesPerSecond.
uint32_t FpsDelay(double framesPerSecond, size_t i) {
    // Taking the difference of two rounded start times keeps rounding errors from adding up. At 30
    // frames per second the starts are 0, 3, 7 and 10, so the delays run 3, 4, 3; a fixed delay of
    // 3 would drift ahead by a hundredth every three frames.
    const auto start = [&](size_t n) {
        return std::llround(static_cast<double>(n) * 100.0 / framesPerSecond);
    };
    return static_cast<uint32_t>(start(i + 1) - start(i));
}

// strtod stops at the first character it cannot use, so end must be the end of the text: "25x" is
// refused. Writing !(value > 0) refuses NaN too, which value <= 0 would let through.
double ParseFps(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !(value > 0) || value > 100) {
        throw UsageError{"--fps takes frames per second above 0 and up to 100, not '" + text + "'"};
    }
    return value;
}

// The signal is looked at only after a failed delivery: once the file is in place the command has
// succeeded, even if a signal came meanwhile.
int DeliverAnimation(const std::string& output, std::span<const uint8_t> gif) {
    std::string error;
    if (DeliverLocked(output, gif, SyncMode::kNow, &error)) return kExitOk;
    if (Interrupted()) return Report("writing " + output + ": cancelled", CancelledExit());
    return Report("writing " + output + ": " + error);
}

// 0 is the result for an option that was not given, and the commands read it as lossless. An
// explicit 0 is therefore refused here, as ParseNumber has only an upper limit.
uint32_t ParseLossy(const std::string& text) {
    if (text.empty()) return 0;
    const uint32_t lossiness = ParseNumber(text, "--lossy", 200);
    if (lossiness == 0) throw UsageError{"--lossy takes a number from 1 to 200, not '0'"};
    return lossiness;
}

int32_t ParseLoop(const std::string& text) {
    if (text.empty()) return 0;
    if (text == "none") return -1;
    return static_cast<int32_t>(ParseNumber(text, "--loop", 65535));
}

// The position in kNames is the value returned, so the order of the names matters: "background"
// and "2" both give 2. Numbers are compared as text, so "02" is refused.
int32_t ParseDisposal(const std::string& text) {
    static const char* const kNames[] = {"none", "keep", "background", "previous"};
    if (text.empty()) return -1;
    for (int32_t i = 0; i < 4; ++i) {
        if (text == kNames[i] || text == std::to_string(i)) return i;
    }
    throw UsageError{"--disposal takes keep, background, previous, none or 0 to 3, not '" + text +
                     "'"};
}

// CLI11 writes through these pointers while parsing, so options must live until then. Numbers and
// colours are taken as text and checked in ParseSaveSettings, which words the errors itself.
// disable_flag_override makes a flag refuse a value such as --interlace=false.
void DefineSaveOptions(CLI::App* command, SaveOptions* options) {
    command->add_flag("--interlace", options->interlace)->disable_flag_override();
    command->add_option("--transparent", options->transparent);
    command->add_option("--comment", options->comment);
    command->add_option("--comment-file", options->commentFile);
    command->add_flag("--memory", options->memory)->disable_flag_override();
    command->add_option("--colors", options->colors);
    command->add_option("--dither", options->dither);
    command->add_flag("--raw", options->raw)->disable_flag_override();
}

// An empty text means the option was not given and leaves the default of SaveSettings. Errors
// leave by two ways: a wrong value throws UsageError, while a comment file that cannot be used
// sets *error, which the caller must check before it uses the settings.
SaveSettings ParseSaveSettings(const SaveOptions& options, std::string* error) {
    SaveSettings settings;
    settings.interlace = options.interlace;
    settings.memory = options.memory;
    settings.raw = options.raw;
    if (!options.transparent.empty()) {
        settings.transparent = true;
        settings.transparentColor = ParseColor(options.transparent);
    }
    if (!options.colors.empty()) {
        settings.quantize.colors = static_cast<int>(ParseNumber(options.colors, "--colors", 256));
        if (settings.quantize.colors < 2) {
            throw UsageError{"--colors takes a number from 2 to 256, not '" + options.colors + "'"};
        }
    }
    if (!options.dither.empty()) {
        if (options.dither != "none" && options.dither != "fs") {
            throw UsageError{"--dither takes none or fs, not '" + options.dither + "'"};
        }
        settings.quantize.dither = options.dither == "fs";
    }
    if (!options.comment.empty() && !options.commentFile.empty()) {
        throw UsageError{"give --comment or --comment-file, not both"};
    }
    settings.comment = options.comment;
    if (!options.commentFile.empty()) {
        std::vector<uint8_t> bytes;
        std::string reason;
        // The comment travels on as a C string (SaveOne passes c_str()), which a zero byte would
        // cut short; hence such a file is refused.
        if (!ReadWholeFile(options.commentFile, &bytes, &reason)) {
            *error = options.commentFile + ": " + reason;
        } else if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) {
            *error = options.commentFile + ": a comment cannot hold a zero byte";
        } else {
            settings.comment.assign(bytes.begin(), bytes.end());
        }
    }
    return settings;
}

std::string NumberedPath(const std::string& output, uint32_t index) {
    const size_t slash = output.rfind('/');
    const size_t dot = output.rfind('.');
    // The dot counts only inside the last path component and not as its first character. "a/b.gif"
    // with index 3 gives "a/b-3.gif"; "dir.d/out" has no extension and gives "dir.d/out-3.bmp"; in
    // "dir/.gif" the dot begins the name, so the name stays whole and .bmp is added.
    const bool hasExtension =
        dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = hasExtension ? output.substr(0, dot) : output;
    const std::string extension = hasExtension ? output.substr(dot) : ".bmp";
    return stem + "-" + std::to_string(index) + extension;
}

namespace {

// Walks the % directives of a pattern; each call of visit gets the
// directive's letter ('s', 'd' or '%') and, for 'd', its zero-padded width.
template <typename Visit>
void WalkPattern(const std::string& pattern, Visit visit) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            // A plain character comes with the letter '\0' and itself as third argument.
            // Directives pass '%' there, so a visitor can append the third argument for both plain
            // characters and %%.
            visit('\0', 0, pattern[i]);
            continue;
        }
        size_t j = i + 1;
        int width = 0;
        if (j < pattern.size() && pattern[j] == '0') {
            ++j;
            // The loop ends once width reaches 100, so width never passes 999 and cannot overflow.
            // "%0999d" still works, but in "%01000d" reading stops after 100 and the next 0 is
            // refused as an unknown directive.
            while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && width < 100) {
                width = width * 10 + (pattern[j] - '0');
                ++j;
            }
        }
        // Catches a % at the very end of the pattern, an unknown letter and a width before
        // anything but d. "%3d" is refused as well, since a width has to begin with 0.
        if (j >= pattern.size() || (pattern[j] != 's' && pattern[j] != 'd' && pattern[j] != '%') ||
            (width != 0 && pattern[j] != 'd')) {
            throw UsageError{
                "-o: a pattern takes %s (the input's name), %d or %0Nd (the image "
                "number) and %%, not '" +
                pattern.substr(i, j - i + 1) + "'"};
        }
        visit(pattern[j], width, '%');
        i = j;
    }
}

// Only the last extension goes: "in/cat.v2.jpg" gives "cat.v2". A name whose only dot comes first,
// such as ".hidden", is kept whole, so that the stem is not empty.
std::string StemOf(const std::string& input) {
    if (input == "-") return "stdin";
    const size_t slash = input.rfind('/');
    std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

}  // namespace

// The walk goes on after a match, so a wrong directive further along still throws.
bool PatternHas(const std::string& pattern, char what) {
    bool found = false;
    WalkPattern(pattern, [&](char letter, int, char) { found = found || letter == what; });
    return found;
}

// With the pattern "%s-%03d.bmp", input "in/cat.gif" and index 7 the result is "cat-007.bmp". An
// index with more digits than the width is written in full. Every call checks the whole pattern
// and throws UsageError on a wrong directive.
std::string OutputName(const std::string& pattern, const std::string& input, uint32_t index,
                       bool severalImages) {
    std::string out;
    bool numbered = false;
    WalkPattern(pattern, [&](char letter, int width, char plain) {
        if (letter == '\0' || letter == '%') {
            out += plain;
        } else if (letter == 's') {
            out += StemOf(input);
        } else {
            std::string digits = std::to_string(index);
            if (static_cast<int>(digits.size()) < width) {
                digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
            }
            out += digits;
            numbered = true;
        }
    });
    // Without %d the images of one input would all get the same name, so the number is added here:
    // "%s.bmp" gives "cat-7.bmp".
    return severalImages && !numbered ? NumberedPath(out, index) : out;
}

// Finds the clash before any work is done: with "%s.gif", a/x.png and b/x.jpg would both become
// x.gif. The map holds pointers into inputs, so the message can name the earlier of the two.
void CheckDistinctOutputs(const std::string& pattern, const std::vector<std::string>& inputs,
                          bool severalImages) {
    std::map<std::string, const std::string*> seen;
    for (const std::string& input : inputs) {
        const std::string name = OutputName(pattern, input, 0, severalImages);
        const auto [at, fresh] = seen.emplace(name, &input);
        if (!fresh && input != "-") {
            throw UsageError{*at->second + " and " + input + " would both be written to " + name};
        }
    }
}

// The order matters: RunBatch joins its threads, the bar is finished, and only then are the
// outputs synced, when no job can deliver any more.
int RunBatchSynced(size_t count, unsigned jobs, SyncMode sync, ProgressBar* bar,
                   const std::function<bool(size_t, std::string*)>& work,
                   const std::vector<std::string>& names) {
    std::atomic<size_t> done{0};
    std::mutex shown;
    std::string current;
    // Called from the worker threads. The lock covers the count, the name and the drawing
    // together, so that the bar never shows an older count after a newer one. A failed job counts
    // as done too.
    const auto watch = [&](size_t index, bool ended) {
        std::lock_guard lock(shown);
        if (ended) {
            ++done;
        } else if (index < names.size()) {
            current = SafeForTerminal(names[index]);
        }
        bar->Show(static_cast<double>(done) / static_cast<double>(count),
                  std::to_string(done) + " of " + std::to_string(count) + " done, " + current);
    };
    // A single job gets no watch, because it draws its own progress on the same bar.
    int code =
        RunBatch(count, jobs, work, count > 1 ? std::function<void(size_t, bool)>(watch) : nullptr);
    bar->Finish();
    std::string error;
    // The sync also runs after a failed or cancelled batch, as other jobs may have delivered their
    // files. If it fails, its exit code replaces that of the batch.
    if (sync == SyncMode::kLater && !SyncDelivered(&error)) {
        code = Report("syncing the outputs: " + error);
    }
    return code;
}

int RunBatch(size_t count, unsigned jobs, const std::function<bool(size_t, std::string*)>& work,
             const std::function<void(size_t, bool)>& watch) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex reportMutex;
    // At least one thread, at most kMaxJobs and no more than there are jobs: -j 8 with 3 inputs
    // gives 3. With count 0 it is 0, and the worker below runs on the caller's thread and returns
    // at once.
    const unsigned threads =
        static_cast<unsigned>(std::min<size_t>(std::max(1u, std::min(jobs, kMaxJobs)), count));
    // With -j N, N threads of work in all: the quantiser of each job takes
    // its share of them.
    const unsigned quantizerThreads = QuantizerShare(jobs, threads);
    const auto worker = [&] {
        SetQuantizerThreads(quantizerThreads);
        for (;;) {
            // Asked before an index is taken, so next reaches count only when every job was begun;
            // the test after the threads end relies on that.
            if (Interrupted()) return;
            const size_t index = next.fetch_add(1);
            if (index >= count) return;
            std::string error;
            bool done = false;
            if (watch) watch(index, false);
            // Only running out of memory is caught. Any other exception leaving work on a pool
            // thread would end the process, so work has to report its failures by returning false.
            try {
                done = work(index, &error);
            } catch (const std::bad_alloc&) {
                error = "out of memory";
            }
            if (watch) watch(index, true);
            if (!done) {
                failed = true;
                // After a signal the single failures stay unreported, since the run ends with one
                // "cancelled". The lock keeps the messages of two threads apart.
                if (!Interrupted()) {
                    std::lock_guard lock(reportMutex);
                    Report(error);
                }
            }
        }
    };
    if (threads <= 1) {
        worker();
        // The worker ran on the caller's thread and changed its quantiser setting; this puts back
        // the share that RunQxgif had set.
        SetQuantizerThreads(QuantizerShare(jobs, 1));
    } else {
        std::vector<std::thread> pool;
        for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
        for (std::thread& thread : pool) thread.join();
    }
    // A signal that came once every job had delivered its output cancelled
    // none of them: their files stay, so the run succeeded.
    const bool allDone = !failed && next.load() >= count;
    if (Interrupted() && !allDone) return Report("cancelled", CancelledExit());
    return failed ? kExitFailure : kExitOk;
}

// An exception does not stop the rest: the other indices are still worked through. work is called
// from several threads at once and must guard whatever it shares.
void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    std::exception_ptr thrown;
    std::mutex thrownMutex;
    const auto worker = [&] {
        for (size_t index = next.fetch_add(1); index < count; index = next.fetch_add(1)) {
            try {
                work(index);
            } catch (...) {
                std::lock_guard lock(thrownMutex);
                if (!thrown) thrown = std::current_exception();
            }
        }
    };
    // The caller works as well, so one is taken off: 4 threads for 10 items make 3 helpers, and
    // one item makes none. With count 0 both sides are 0 and the unsigned subtraction does not
    // wrap.
    const size_t helpers =
        std::min<size_t>(std::max(1u, std::min(threads, kMaxJobs)), count) - (count > 0);
    std::vector<std::thread> pool;
    try {
        for (size_t i = 0; i < helpers; ++i) pool.emplace_back(worker);
    } catch (const std::system_error&) {
        // Fewer threads than asked: those there are do it all.
    }
    worker();
    // Every thread is joined before the rethrow: they use this function's locals, and destroying a
    // thread that is still joinable ends the process.
    for (std::thread& thread : pool) thread.join();
    if (thrown) std::rethrow_exception(thrown);
}

}  // namespace qxgif
