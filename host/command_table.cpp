// The command line of qxgif, parsed by CLI11: the global options (before or
// after the command name), the table of commands and the main help; what
// the commands share is in command_support.cpp. Every usage error is found
// before the plug-in is loaded and ends with exit code 2. CLI11's own help is replaced by the
// commands' texts, so that --help says exactly what the README shows.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <new>
#include <thread>

#include "commands.h"
#include "files.h"
#include "input_formats.h"
#include "quantizer_threads.h"

#ifndef QXGIF_VERSION
// Has to be a string literal, also when the build defines it, because VersionText joins it to
// "qxgif " by literal concatenation.
#define QXGIF_VERSION "unknown"
#endif

namespace qxgif {

// Built at the first call and unchanged afterwards. The order is that of the main help, and
// RunQxgif uses the position in this list as the index of its helpFlags and commands too.
const std::vector<CommandEntry>& Commands() {
    static const std::vector<CommandEntry> commands = {
        InfoCommand(),    LoadCommand(), SaveCommand(),     AppendCommand(),
        AnimateCommand(), EditCommand(), OptimizeCommand(), DemoCommand(),
    };
    return commands;
}

namespace {

// The text broken at spaces into lines of at most 75 columns, so that the
// main help's opening sentence stays whole whatever the formats' list holds.
std::string FillLines(const std::string& text) {
    // Each word is appended with one space after it, so lines is always as long as the text read
    // so far. To break a line, the space last written is turned into a newline, and the final
    // space likewise ends the text.
    std::string lines;
    size_t lineStart = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        // The first half keeps a word longer than 75 columns on a line of its own instead of
        // breaking before it for nothing.
        if (start > lineStart && end - lineStart > 75) {
            lines.back() = '\n';
            lineStart = start;
        }
        lines.append(text, start, end - start).push_back(' ');
        start = end + 1;
    }
    if (!lines.empty()) lines.back() = '\n';
    return lines;
}

std::string MainHelp() {
    std::string text =
        "Usage: qxgif [-q] [-j N] [--max-pixels N] [--max-scans N] [--accept-truncated]\n"
        "             [--no-autorotate] COMMAND [ARGUMENTS]\n"
        "       qxgif --version\n"
        "\n";
    text += FillLines("Reads and writes GIF images through the Qx9GifD plug-in; takes " +
                      ImageFormatList("and") + " in and gives PNG or BMP out.");
    text += "\nCommands:\n";
    for (const CommandEntry& command : Commands()) {
        // snprintf cuts the line at 159 characters, which would lose the newline. With a name of
        // up to 8 characters, as "optimize" has, that leaves 147 for the summary after its formats
        // are filled in.
        char line[160];
        std::snprintf(line, sizeof line, "  %-8s %s\n", command.name,
                      WithImageFormats(command.summary).c_str());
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
        "  --accept-truncated  keep the part that decodes of a " +
        ImageFormatList("or", true) +
        " input whose\n"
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

// An empty command means that none was recognised, and the hint then leads to the main help. The
// exit code is always the one for usage errors, whatever Report returns.
int UsageFailure(const std::string& message, const std::string& command) {
    Report(message);
    if (command.empty()) {
        std::fprintf(stderr, "Try 'qxgif --help'.\n");
    } else {
        std::fprintf(stderr, "Try 'qxgif %s --help'.\n", command.c_str());
    }
    return kExitUsage;
}

// fputs may only fill the buffer, so a full disk or a closed output can first show at the flush.
// Its result therefore decides the exit code.
int PrintText(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

// The version function is optional, and without it that part is left out. The number is packed
// with the major part above bit 16 and 8 bits for each of the others: 0x010203 reads as 1.2.3.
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

// Runs the whole program in a fixed order: find the command word, register all commands, parse,
// let the chosen command check its options, then load the plug-in and run the job. Everything that
// can be a usage error comes before the plug-in is loaded, so a mistyped option is reported even
// where the plug-in is missing.
int RunQxgif(int argc, char** argv) {
    // At once, so that a signal during start-up already cancels cleanly.
    CatchInterrupts();
    PrepareQuantizer();
    (void)ProcessUmask();
    // Leaves out the program's name, and copes with argc 0, where there is none to leave out.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Without arguments the help is an error message: it goes to stderr with exit code 2, while
    // --help prints it to stdout.
    if (arguments.empty()) {
        std::fputs(MainHelp().c_str(), stderr);
        return kExitUsage;
    }
    // "help save" is rewritten as "save --help" and then takes the usual way, so "help nosuch" is
    // refused as an unknown command by the loop below. Words after the command's name are dropped.
    if (arguments.front() == "help") {
        if (arguments.size() == 1) return PrintText(MainHelp());
        arguments = {arguments[1], "--help"};
    }
    // The first word that is no global option names the command; CLI11
    // would take an unknown one for a stray argument.
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // These options take the next word as their value, which must not pass for a command: in
        // "-j 4 save" the 4 is skipped. Forms in one word, such as --jobs=4, begin with a dash and
        // are passed over below. A new global option with a value has to be added here.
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
    // Lets a global option stand after the command, as in "save a.png -o a.gif -j 4". Subcommands
    // inherit this setting when they are created, so it has to come before add_subcommand.
    app.fallthrough();
    // No subcommand at all is allowed, so that --version and --help work alone; a command that is
    // really missing is reported further down.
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
    // Sized before the loop and not resized, as the callbacks keep a reference to it. Each
    // callback captures its i by value, since it runs during parsing, after the loop has ended.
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
            // Even after a failed parse the command reached may be known, and the hint can then
            // name its own --help.
            for (const auto& [command, prepare] : commands) {
                if (command->parsed()) commandName = command->get_name();
            }
            // CLI11 names a missing subcommand value in its own words.
            return UsageFailure(failure.what(), commandName);
        }
        for (size_t i = 0; i < commands.size(); ++i) {
            if (!commands[i].first->parsed()) continue;
            commandName = commands[i].first->get_name();
            // Comes before the command's own checks, so "save --help" prints the help instead of
            // complaining about a missing IN. That works because the inputs and -o are not marked
            // as required to CLI11.
            if (helpFlags[i] != 0) return PrintText(WithImageFormats(Commands()[i].help));
            // Runs the command's Prepare inside the try, so that a UsageError it throws ends as
            // exit code 2 with the command's name in the hint.
            job = commands[i].second();
        }
        if (mainHelp) return PrintText(MainHelp());
        global.quiet = quiet;
        // An option that was not given leaves the default in GlobalOptions; an explicit 0 is
        // passed on and, as the help says, means no limit.
        if (!maxPixels.empty()) global.maxPixels = ParseNumber64(maxPixels, "--max-pixels");
        if (!maxScans.empty()) {
            global.maxScans = ParseNumber(maxScans, "--max-scans", UINT32_MAX);
        }
        global.acceptTruncated = acceptTruncated;
        global.autorotate = !noAutorotate;
        // hardware_concurrency may return 0 when the number is not known, and then one thread is
        // used.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        global.jobs = jobs.empty() ? cores : ParseNumber(jobs, "--jobs", 1024);
        if (global.jobs == 0) throw UsageError{"--jobs takes a number from 1 to 1024, not '0'"};
    } catch (const UsageError& usage) {
        return UsageFailure(usage.message, commandName);
    }
    // An empty job means that no command was parsed. When --version is given with a command, the
    // job is prepared but not run: the version is printed below instead.
    if (!job && !version) return UsageFailure("missing COMMAND", "");
    GifPlugin plugin;
    std::string error;
    if (!LoadGifPlugin(&plugin, &error)) return Report(error);
    if (version) return PrintText(VersionText(plugin));
    // Optional like libraryVersion, so the pointer is tested first.
    if (plugin.setPixelLimit != nullptr) plugin.setPixelLimit(global.maxPixels);
    SetQuiet(global.quiet);
    // Gives the main thread the whole allowance for work outside a batch; RunBatch sets a smaller
    // share on each of its threads.
    SetQuantizerThreads(QuantizerShare(global.jobs, 1));
    // Whatever a job allocates is bounded by the 2 GiB an input may hold;
    // running out of memory on the way is a failure to report, not a crash.
    try {
        // The handlers below see only what is thrown on this thread; RunBatch and ParallelFor
        // catch on their own threads. bad_alloc has to come first, since it is a std::exception as
        // well.
        return job(plugin, global);
    } catch (const std::bad_alloc&) {
        return Report("out of memory");
    } catch (const std::exception& failure) {
        return Report(std::string("failed: ") + failure.what());
    }
}

}  // namespace qxgif
