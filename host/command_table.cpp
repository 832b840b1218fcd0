// The command line of qxgif, parsed by CLI11: the global options (before or
// after the command name), the table of commands, the main help, and the
// pieces the commands share (numbers, colours, save options, output names,
// batches on threads). Every usage error is found before the plug-in is
// loaded and ends with exit code 2. CLI11's own help is replaced by the
// commands' texts, so that --help says exactly what the README shows.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "commands.h"
#include "files.h"
#include "quantizer_threads.h"

#ifndef QXGIF_VERSION
#define QXGIF_VERSION "unknown"
#endif

namespace qxgif {

const std::vector<CommandEntry>& Commands() {
    static const std::vector<CommandEntry> commands = {
        InfoCommand(),   LoadCommand(),    SaveCommand(),
        AppendCommand(), AnimateCommand(), EditCommand(), OptimizeCommand(),
        DemoCommand(),
    };
    return commands;
}

namespace {

// The plug-in's receivers table has 64 entries; a batch never needs them all.
constexpr unsigned kMaxJobs = 32;

std::string MainHelp() {
    std::string text =
        "Usage: qxgif [-q] [-j N] [--max-pixels N] [--max-scans N] [--accept-truncated]\n"
        "             [--no-autorotate] COMMAND [ARGUMENTS]\n"
        "       qxgif --version\n"
        "\n"
        "Reads and writes GIF images through the Qx9GifD plug-in; takes PNG, JPEG\n"
        "and BMP in and gives PNG or BMP out.\n"
        "\n"
        "Commands:\n";
    for (const CommandEntry& command : Commands()) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-8s %s\n", command.name, command.summary);
        text += line;
    }
    text +=
        "\n"
        "Options of every command:\n"
        "  -q, --quiet       no progress bar and no notes\n"
        "  -j, --jobs N      threads of work in all: inputs handled at once by info,\n"
        "                    load and save, and the quantiser's threads within them\n"
        "                    (default: the number of processors)\n"
        "  --max-pixels N    refuse images of more pixels (default 178956970, 0: none);\n"
        "                    load --image all loads at most 4 times N pixels in all\n"
        "  --max-scans N     refuse JPEGs of more scans (default 100, 0: none)\n"
        "  --accept-truncated  keep the part that decodes of a PNG or JPEG input whose\n"
        "                    data ends early or is damaged (default: refuse it)\n"
        "  --no-autorotate   keep a JPEG as stored, not turned by its EXIF orientation\n"
        "  --version         the versions of qxgif and of the plug-in\n"
        "\n"
        "Run 'qxgif COMMAND --help' for the options of a command.\n"
        "Exit codes: 0 success, 1 failure, 2 usage error, 128+N stopped by signal N\n"
        "(130 Ctrl-C, 143 SIGTERM, 129 SIGHUP), leaving no file behind; a signal that\n"
        "qxgif was started with ignored stays ignored.\n";
    return text;
}

int UsageFailure(const std::string& message, const std::string& command) {
    Report(message);
    if (command.empty()) {
        std::fprintf(stderr, "Try 'qxgif --help'.\n");
    } else {
        std::fprintf(stderr, "Try 'qxgif %s --help'.\n", command.c_str());
    }
    return kExitUsage;
}

int PrintText(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

std::string VersionText(const GifPlugin& plugin) {
    std::string text = "qxgif " QXGIF_VERSION;
    if (plugin.libraryVersion != nullptr) {
        const uint32_t v = plugin.libraryVersion();
        text += ", plug-in library " + std::to_string(v >> 16) + "." +
                std::to_string(v >> 8 & 0xFF) + "." + std::to_string(v & 0xFF);
    }
    const std::string headers = HeaderVersion();
    if (!headers.empty()) text += ", built with headers " + headers;
    return text + "\n";
}

}  // namespace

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

std::vector<uint32_t> ParseDelayList(const std::string& text, const std::string& option) {
    std::vector<uint32_t> delays;
    if (text.empty()) return delays;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        delays.push_back(ParseNumber(text.substr(start, comma - start), option, 65535));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return delays;
}

// The delay of frame i of a run at framesPerSecond, rounded so that frame i
// starts as near as hundredths allow to i / framesPerSecond.
uint32_t FpsDelay(double framesPerSecond, size_t i) {
    const auto start = [&](size_t n) {
        return std::llround(static_cast<double>(n) * 100.0 / framesPerSecond);
    };
    return static_cast<uint32_t>(start(i + 1) - start(i));
}

double ParseFps(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !(value > 0) || value > 100) {
        throw UsageError{"--fps takes frames per second above 0 and up to 100, not '" + text + "'"};
    }
    return value;
}

int DeliverAnimation(const std::string& output, std::span<const uint8_t> gif) {
    std::string error;
    if (DeliverLocked(output, gif, SyncMode::kNow, &error)) return kExitOk;
    if (Interrupted()) return Report("writing " + output + ": cancelled", CancelledExit());
    return Report("writing " + output + ": " + error);
}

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

int32_t ParseDisposal(const std::string& text) {
    static const char* const kNames[] = {"none", "keep", "background", "previous"};
    if (text.empty()) return -1;
    for (int32_t i = 0; i < 4; ++i) {
        if (text == kNames[i] || text == std::to_string(i)) return i;
    }
    throw UsageError{"--disposal takes keep, background, previous, none or 0 to 3, not '" + text +
                     "'"};
}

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
            visit('\0', 0, pattern[i]);
            continue;
        }
        size_t j = i + 1;
        int width = 0;
        if (j < pattern.size() && pattern[j] == '0') {
            ++j;
            while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && width < 100) {
                width = width * 10 + (pattern[j] - '0');
                ++j;
            }
        }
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

std::string StemOf(const std::string& input) {
    if (input == "-") return "stdin";
    const size_t slash = input.rfind('/');
    std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

}  // namespace

bool PatternHas(const std::string& pattern, char what) {
    bool found = false;
    WalkPattern(pattern, [&](char letter, int, char) { found = found || letter == what; });
    return found;
}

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
    return severalImages && !numbered ? NumberedPath(out, index) : out;
}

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

int RunBatchSynced(size_t count, unsigned jobs, SyncMode sync, ProgressBar* bar,
                   const std::function<bool(size_t, std::string*)>& work,
                   const std::vector<std::string>& names) {
    std::atomic<size_t> done{0};
    std::mutex shown;
    std::string current;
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
    int code = RunBatch(count, jobs, work,
                        count > 1 ? std::function<void(size_t, bool)>(watch) : nullptr);
    bar->Finish();
    std::string error;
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
    const unsigned threads =
        static_cast<unsigned>(std::min<size_t>(std::max(1u, std::min(jobs, kMaxJobs)), count));
    // With -j N, N threads of work in all: the quantiser of each job takes
    // its share of them.
    const unsigned quantizerThreads = QuantizerShare(jobs, threads);
    const auto worker = [&] {
        SetQuantizerThreads(quantizerThreads);
        for (;;) {
            if (Interrupted()) return;
            const size_t index = next.fetch_add(1);
            if (index >= count) return;
            std::string error;
            bool done = false;
            if (watch) watch(index, false);
            try {
                done = work(index, &error);
            } catch (const std::bad_alloc&) {
                error = "out of memory";
            }
            if (watch) watch(index, true);
            if (!done) {
                failed = true;
                if (!Interrupted()) {
                    std::lock_guard lock(reportMutex);
                    Report(error);
                }
            }
        }
    };
    if (threads <= 1) {
        worker();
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

int RunQxgif(int argc, char** argv) {
    // At once, so that a signal during start-up already cancels cleanly.
    CatchInterrupts();
    PrepareQuantizer();
    (void)ProcessUmask();
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (arguments.empty()) {
        std::fputs(MainHelp().c_str(), stderr);
        return kExitUsage;
    }
    if (arguments.front() == "help") {
        if (arguments.size() == 1) return PrintText(MainHelp());
        arguments = {arguments[1], "--help"};
    }
    // The first word that is no global option names the command; CLI11
    // would take an unknown one for a stray argument.
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "-j" || word == "--jobs" || word == "--max-pixels" || word == "--max-scans") {
            ++i;
            continue;
        }
        if (word.starts_with('-')) continue;
        const bool known =
            std::any_of(Commands().begin(), Commands().end(),
                        [&](const CommandEntry& command) { return word == command.name; });
        if (!known) return UsageFailure("unknown command '" + word + "'", "");
        break;
    }
    CLI::App app("qxgif", "qxgif");
    app.set_help_flag();
    app.fallthrough();
    app.require_subcommand(0, 1);
    bool quiet = false;
    bool version = false;
    bool mainHelp = false;
    std::string maxPixels;
    std::string maxScans;
    bool acceptTruncated = false;
    bool noAutorotate = false;
    std::string jobs;
    app.add_flag("-q,--quiet", quiet)->disable_flag_override();
    app.add_flag("--version", version)->disable_flag_override();
    app.add_flag("-h,--help", mainHelp)->disable_flag_override();
    app.add_option("--max-pixels", maxPixels);
    app.add_option("--max-scans", maxScans);
    app.add_flag("--accept-truncated", acceptTruncated)->disable_flag_override();
    app.add_flag("--no-autorotate", noAutorotate)->disable_flag_override();
    app.add_option("-j,--jobs", jobs);
    std::vector<std::pair<CLI::App*, Prepare>> commands;
    std::vector<char> helpFlags(Commands().size(), 0);
    for (size_t i = 0; i < Commands().size(); ++i) {
        CLI::App* command = app.add_subcommand(Commands()[i].name, Commands()[i].summary);
        command->set_help_flag();
        command->add_flag_callback("-h,--help", [&helpFlags, i] { helpFlags[i] = 1; });
        commands.emplace_back(command, Commands()[i].define(command));
    }
    std::reverse(arguments.begin(), arguments.end());  // CLI11 takes them last first
    std::string commandName;
    Job job;
    GlobalOptions global;
    try {
        try {
            app.parse(arguments);
        } catch (const CLI::ParseError& failure) {
            for (const auto& [command, prepare] : commands) {
                if (command->parsed()) commandName = command->get_name();
            }
            // CLI11 names a missing subcommand value in its own words.
            return UsageFailure(failure.what(), commandName);
        }
        for (size_t i = 0; i < commands.size(); ++i) {
            if (!commands[i].first->parsed()) continue;
            commandName = commands[i].first->get_name();
            if (helpFlags[i] != 0) return PrintText(Commands()[i].help);
            job = commands[i].second();
        }
        if (mainHelp) return PrintText(MainHelp());
        global.quiet = quiet;
        if (!maxPixels.empty()) global.maxPixels = ParseNumber64(maxPixels, "--max-pixels");
        if (!maxScans.empty()) {
            global.maxScans = ParseNumber(maxScans, "--max-scans", UINT32_MAX);
        }
        global.acceptTruncated = acceptTruncated;
        global.autorotate = !noAutorotate;
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        global.jobs = jobs.empty() ? cores : ParseNumber(jobs, "--jobs", 1024);
        if (global.jobs == 0) throw UsageError{"--jobs takes a number from 1 to 1024, not '0'"};
    } catch (const UsageError& usage) {
        return UsageFailure(usage.message, commandName);
    }
    if (!job && !version) return UsageFailure("missing COMMAND", "");
    GifPlugin plugin;
    std::string error;
    if (!LoadGifPlugin(&plugin, &error)) return Report(error);
    if (version) return PrintText(VersionText(plugin));
    if (plugin.setPixelLimit != nullptr) plugin.setPixelLimit(global.maxPixels);
    SetQuiet(global.quiet);
    SetQuantizerThreads(QuantizerShare(global.jobs, 1));
    // Whatever a job allocates is bounded by the 2 GiB an input may hold;
    // running out of memory on the way is a failure to report, not a crash.
    try {
        return job(plugin, global);
    } catch (const std::bad_alloc&) {
        return Report("out of memory");
    } catch (const std::exception& failure) {
        return Report(std::string("failed: ") + failure.what());
    }
}

}  // namespace qxgif
