// The command line of qxgif: the help texts, the options of each command,
// and their conversion into the requests of commands.h. Every usage error is
// found before the plug-in is loaded and ends with exit code 2. Relies on
// commands.h for the jobs and files.h to read a --comment-file.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "commands.h"
#include "files.h"
#include "progress_bar.h"

namespace qxgif {
namespace {

// Goes to stdout when asked for and to stderr when no command is given. The command list is plain
// text apart from kCommands, so a new command needs an entry in both.
const char kMainHelp[] =
    "Usage: qxgif COMMAND [ARGUMENTS]\n"
    "\n"
    "Reads and writes GIF images through the Qx9GifD plug-in.\n"
    "\n"
    "Commands:\n"
    "  info     show the version, size, colour depth, image count and comment of a GIF\n"
    "  load     write an image of a GIF (or every image) as a BMP file\n"
    "  save     write a 1-, 4- or 8-bit BMP as a GIF\n"
    "  append   add a BMP as the last frame of an animated GIF\n"
    "  animate  build an animated GIF from BMP frames\n"
    "  demo     build an animation from sample frames, show it and read a frame back\n"
    "\n"
    "Run 'qxgif COMMAND --help' for the options of a command.\n"
    "Exit codes: 0 success, 1 failure, 2 usage error, 130 cancelled with Ctrl-C.\n";

const char kInfoHelp[] =
    "Usage: qxgif info FILE [--image N] [--json] [--memory]\n"
    "\n"
    "Shows what a GIF holds: its version (GIF87a or GIF89a), the width, height,\n"
    "colour depth, row bytes, image bytes and interlacing of one image, the number\n"
    "of images, the sum of their heights and the last comment.\n"
    "\n"
    "  --image N   the image to describe, counted from 0 (default 0)\n"
    "  --json      one JSON object instead of text\n"
    "  --memory    read FILE into a memory block and let the plug-in read the block\n";

const char kLoadHelp[] =
    "Usage: qxgif load FILE [--image N|all] -o OUT.bmp [--memory]\n"
    "\n"
    "Writes an image of a GIF as a BMP file of 1, 4 or 8 bits per pixel. With\n"
    "--image all every image is written, to OUT-0.bmp, OUT-1.bmp, ...; nothing is\n"
    "written unless all of them load. A progress bar shows on a terminal, and\n"
    "Ctrl-C cancels without leaving a file.\n"
    "\n"
    "  --image N|all     the image to load, counted from 0 (default 0), or all\n"
    "  -o, --output OUT  the BMP file to write\n"
    "  --memory          read FILE into a memory block and let the plug-in read the block\n";

// ParseArguments accepts what kSaveOptions lists, not what this text says; an option added or
// dropped there has to be changed here by hand.
const char kSaveHelp[] =
    "Usage: qxgif save IN.bmp -o OUT.gif [--interlace] [--transparent RRGGBB]\n"
    "                  [--comment TEXT | --comment-file F] [--memory]\n"
    "\n"
    "Writes a BMP of 1, 4 or 8 bits per pixel (uncompressed, bottom-up or top-down)\n"
    "as a GIF89a of one image. A BMP of more bits per pixel must be reduced to a\n"
    "palette of at most 256 colours first. OUT.gif is replaced only when the whole\n"
    "GIF is written.\n"
    "\n"
    "  -o, --output OUT      the GIF file to write\n"
    "  --interlace           store the rows interlaced\n"
    "  --transparent RRGGBB  the palette colour to mark transparent, in hex\n"
    "  --comment TEXT        a comment to store with the image\n"
    "  --comment-file F      the comment, read from file F\n"
    "  --memory              let the plug-in write a memory block, then write the block\n";

// The default delay and its upper limit are repeated here and in kAnimateHelp as text; the values
// in force are in ParseSaveSettings.
const char kAppendHelp[] =
    "Usage: qxgif append IN.bmp ANIM.gif [--delay CENTISECONDS] [--interlace]\n"
    "                    [--transparent RRGGBB] [--comment TEXT | --comment-file F] [--memory]\n"
    "\n"
    "Adds IN.bmp as the last frame of the animated GIF ANIM.gif (which is created\n"
    "when it does not exist). Every frame gets this call's delay, interlacing and\n"
    "transparent colour; the comment is stored once, after the new frame. ANIM.gif\n"
    "is replaced only when the whole new animation is written, and a file that is\n"
    "not a GIF is never replaced.\n"
    "\n"
    "  --delay CENTISECONDS  time each frame shows, 0 to 65535 (default 10)\n"
    "  --interlace           store the rows interlaced\n"
    "  --transparent RRGGBB  the palette colour to mark transparent, in hex\n"
    "  --comment TEXT        a comment to store after the new frame\n"
    "  --comment-file F      the comment, read from file F\n"
    "  --memory              read ANIM.gif into a memory block and let the plug-in\n"
    "                        append in memory, then write the block back\n";

const char kAnimateHelp[] =
    "Usage: qxgif animate -o ANIM.gif [--delay CENTISECONDS] [--interlace]\n"
    "                     [--transparent RRGGBB] [--comment TEXT | --comment-file F]\n"
    "                     [--memory] F1.bmp F2.bmp ...\n"
    "\n"
    "Builds an animated GIF from BMP frames by appending them one by one, with one\n"
    "progress bar over the whole job on a terminal. Ctrl-C cancels; ANIM.gif appears\n"
    "only when every frame is in.\n"
    "\n"
    "  -o, --output ANIM.gif  the GIF file to write\n"
    "  --delay CENTISECONDS   time each frame shows, 0 to 65535 (default 10)\n"
    "  --interlace            store the rows interlaced\n"
    "  --transparent RRGGBB   the palette colour to mark transparent, in hex\n"
    "  --comment TEXT         a comment to store after the last frame\n"
    "  --comment-file F       the comment, read from file F\n"
    "  --memory               build the animation in a memory block, then write it\n";

const char kDemoHelp[] =
    "Usage: qxgif demo [DIR]\n"
    "\n"
    "Shows the whole plug-in at work in DIR (default qxgif-demo): builds an animated\n"
    "GIF from the sample frames (bundled, or generated when none are found), shows its\n"
    "information, loads a frame back as a BMP and compares it with the frame it came\n"
    "from.\n";

// Thrown while arguments are parsed or a command is prepared, and caught in RunQxgif, which turns
// it into the usage exit code. It does not derive from std::exception, so the handlers around the
// running job would not catch it.
struct UsageError {
    std::string message;
};

// The name is the long form with its dashes, such as --output; ParseArguments rewrites -o before
// it looks for a rule.
struct OptionRule {
    std::string_view name;
    bool takesValue;
};

// Options are keyed by long name, and a flag is stored with an empty value, so its presence is
// what counts. std::less<> lets the map be searched with a string_view without building a string.
struct ParsedArguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> options;
    bool help = false;
    bool Has(std::string_view name) const { return options.find(name) != options.end(); }
    // Call only after Has(name) returned true, since a missing option would dereference end(). The
    // reference points into the map and lasts no longer than this object.
    const std::string& Value(std::string_view name) const { return options.find(name)->second; }
};

// Walks the arguments once from left to right and sorts them into positionals and options,
// checking each option against the rules of one command. When an option is repeated the last value
// wins, because it overwrites the map entry. How many positionals are needed is left to the
// prepare functions.
ParsedArguments ParseArguments(const std::vector<std::string>& arguments,
                               std::span<const OptionRule> rules) {
    ParsedArguments parsed;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Everything after -- is positional, which allows file names that begin with a dash: in
        // 'save -o x.gif -- -a.bmp' the input is -a.bmp.
        if (argument == "--") {
            parsed.positional.insert(parsed.positional.end(), arguments.begin() + i + 1,
                                     arguments.end());
            break;
        }
        // Parsing goes on after --help, so an unknown option beside it is still a usage error.
        // RunQxgif looks at the flag before preparing the command, so missing files do not matter
        // then.
        if (argument == "-h" || argument == "--help") {
            parsed.help = true;
            continue;
        }
        // A lone '-' is too short to be an option and counts as positional, as does an empty
        // argument.
        if (argument.size() < 2 || argument[0] != '-') {
            parsed.positional.push_back(argument);
            continue;
        }
        std::string name = argument == "-o" ? "--output" : argument;
        std::optional<std::string> value;
        // Splits at the first '=', so --comment=a=b stores a=b. Only names with two dashes are
        // split: -o=x.gif stays whole and ends as an unknown option.
        if (const size_t equals = name.find('='); name.starts_with("--") && equals != name.npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        const OptionRule* rule = nullptr;
        for (const OptionRule& candidate : rules) {
            if (candidate.name == name) rule = &candidate;
        }
        if (rule == nullptr) throw UsageError{"unknown option " + argument};
        if (!rule->takesValue) {
            if (value) throw UsageError{"option " + name + " takes no value"};
            parsed.options[name] = "";
            continue;
        }
        // The next argument is taken whatever it looks like: '--comment --memory' stores --memory
        // as the comment and does not set the flag. An empty value given as --comment= counts as a
        // value and takes nothing more.
        if (!value) {
            if (i + 1 == arguments.size()) throw UsageError{"option " + name + " needs a value"};
            value = arguments[++i];
        }
        parsed.options[name] = *value;
    }
    return parsed;
}

// Accepts decimal digits only, without sign or spaces, from 0 to max inclusive; leading zeros are
// fine, so 007 gives 7. The option name serves the error message alone.
uint32_t ParseNumber(const std::string& text, std::string_view option, uint32_t max) {
    uint64_t value = 0;
    // Ten digits are enough for any uint32_t and stay far below the limit of the 64-bit value, so
    // 9999999999 is compared with max without having wrapped. Longer text may wrap in the loop,
    // but is already marked invalid.
    bool valid = !text.empty() && text.size() <= 10;
    for (const char c : text) {
        if (c < '0' || c > '9') valid = false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!valid || value > max) {
        throw UsageError{std::string(option) + " takes a number from 0 to " + std::to_string(max) +
                         ", not '" + text + "'"};
    }
    return static_cast<uint32_t>(value);
}

// Takes six hex digits in either case, with an optional leading '#'. The length is checked after
// the '#' is removed, so the short form #F80 is refused.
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
        // Each digit moves the earlier ones up by four bits, so FF8000 ends as 0xFF8000. The casts
        // below cut out one byte each: 0xFF red, 0x80 green and 0x00 blue.
        value = value << 4 | digit;
    }
    if (!valid) {
        throw UsageError{"--transparent takes a colour as six hex digits RRGGBB, not '" + text +
                         "'"};
    }
    return {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

// Demands exactly count positionals, after which the caller may index them up to count - 1. With
// one too many it names the first surplus one: for count 1 and 'a b' that is b.
void ExpectPositional(const ParsedArguments& parsed, size_t count, const char* what) {
    if (parsed.positional.size() < count) throw UsageError{std::string("missing ") + what};
    if (parsed.positional.size() > count) {
        throw UsageError{"unexpected argument '" + parsed.positional[count] + "'"};
    }
}

// Returns a reference into parsed, which the prepare functions copy into their request before
// parsed goes away.
const std::string& RequireOutput(const ParsedArguments& parsed) {
    if (!parsed.Has("--output")) throw UsageError{"missing -o OUTPUT"};
    return parsed.Value("--output");
}

// The settings of save, append and animate. A --comment-file that cannot
// be read is not a usage error, so it comes back in *error.
SaveSettings ParseSaveSettings(const ParsedArguments& parsed, std::string* error) {
    // Options that a command's table does not list never get into parsed, so their Has tests are
    // simply false here; save, for instance, always ends with the default delay of 10.
    SaveSettings settings;
    settings.interlace = parsed.Has("--interlace");
    settings.memory = parsed.Has("--memory");
    if (parsed.Has("--transparent")) {
        settings.transparent = true;
        settings.transparentColor = ParseColor(parsed.Value("--transparent"));
    }
    // Only append and animate accept --delay; it matters only to frames.
    settings.delay =
        parsed.Has("--delay") ? ParseNumber(parsed.Value("--delay"), "--delay", 65535) : 10;
    // Tested before the file is opened, so the conflict is reported as a usage error even when the
    // comment file cannot be read.
    if (parsed.Has("--comment") && parsed.Has("--comment-file")) {
        throw UsageError{"give --comment or --comment-file, not both"};
    }
    if (parsed.Has("--comment")) settings.comment = parsed.Value("--comment");
    if (parsed.Has("--comment-file")) {
        const std::string& path = parsed.Value("--comment-file");
        std::vector<uint8_t> bytes;
        std::string reason;
        if (!ReadWholeFile(path, &bytes, &reason)) {
            *error = path + ": " + reason;
        } else if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) {
            *error = path + ": a comment cannot hold a zero byte";
        } else {
            // The bytes are taken as they are, including a line break at the end of the file. An
            // empty file leaves the comment empty, as if none had been given.
            settings.comment.assign(bytes.begin(), bytes.end());
        }
    }
    return settings;
}

// A command checked and ready to run once the plug-in is loaded.
using Job = std::function<int(const GifPlugin&)>;

// Wraps a failure that is not a usage error as a job. RunQxgif loads the plug-in before it runs
// any job, so when loading fails too, that message is the one shown.
Job Failing(const std::string& error) {
    return [error](const GifPlugin&) { return Report(error); };
}

// Like the other prepare functions, it checks the arguments and copies what it needs into a
// request. The job captures that request by value because parsed is gone by the time the job runs.
Job PrepareInfo(const ParsedArguments& parsed) {
    ExpectPositional(parsed, 1, "FILE");
    InfoRequest request;
    request.file = parsed.positional[0];
    // INT32_MAX as the limit keeps the cast to int32_t from changing the number. Whether the GIF
    // has such an image cannot be known here, before the file is read.
    if (parsed.Has("--image")) {
        request.image =
            static_cast<int32_t>(ParseNumber(parsed.Value("--image"), "--image", INT32_MAX));
    }
    request.json = parsed.Has("--json");
    request.memory = parsed.Has("--memory");
    return [request](const GifPlugin& plugin) { return RunInfo(plugin, request); };
}

Job PrepareLoad(const ParsedArguments& parsed) {
    ExpectPositional(parsed, 1, "FILE");
    LoadRequest request;
    request.file = parsed.positional[0];
    request.output = RequireOutput(parsed);
    if (parsed.Has("--image")) {
        const std::string& image = parsed.Value("--image");
        // The word all is matched exactly, so ALL goes on to ParseNumber and is refused. When all
        // is set, request.image keeps its default.
        request.all = image == "all";
        if (!request.all) {
            request.image = static_cast<int32_t>(ParseNumber(image, "--image", INT32_MAX));
        }
    }
    request.memory = parsed.Has("--memory");
    return [request](const GifPlugin& plugin) { return RunLoad(plugin, request); };
}

Job PrepareSave(const ParsedArguments& parsed) {
    ExpectPositional(parsed, 1, "IN.bmp");
    SaveRequest request;
    request.input = parsed.positional[0];
    request.output = RequireOutput(parsed);
    std::string error;
    request.settings = ParseSaveSettings(parsed, &error);
    if (!error.empty()) return Failing(error);
    return [request](const GifPlugin& plugin) { return RunSave(plugin, request); };
}

Job PrepareAppend(const ParsedArguments& parsed) {
    // The text names just what is absent: both files when there are no positionals, ANIM.gif when
    // one was given.
    ExpectPositional(parsed, 2, parsed.positional.empty() ? "IN.bmp and ANIM.gif" : "ANIM.gif");
    AppendRequest request;
    request.input = parsed.positional[0];
    request.animation = parsed.positional[1];
    std::string error;
    request.settings = ParseSaveSettings(parsed, &error);
    if (!error.empty()) return Failing(error);
    return [request](const GifPlugin& plugin) { return RunAppend(plugin, request); };
}

Job PrepareAnimate(const ParsedArguments& parsed) {
    AnimateRequest request;
    request.output = RequireOutput(parsed);
    if (parsed.positional.empty()) throw UsageError{"missing the BMP frames"};
    // The frames keep the order in which they were typed; options placed between them do not
    // disturb it.
    request.frames = parsed.positional;
    std::string error;
    request.settings = ParseSaveSettings(parsed, &error);
    if (!error.empty()) return Failing(error);
    return [request](const GifPlugin& plugin) { return RunAnimate(plugin, request); };
}

Job PrepareDemo(const ParsedArguments& parsed) {
    // ExpectPositional wants an exact count, but DIR may be left out, so only a second argument is
    // refused here.
    if (parsed.positional.size() > 1) {
        throw UsageError{"unexpected argument '" + parsed.positional[1] + "'"};
    }
    const std::string directory = parsed.positional.empty() ? "qxgif-demo" : parsed.positional[0];
    return [directory](const GifPlugin& plugin) { return RunDemo(plugin, directory); };
}

// Each table is the full list of options its command accepts. --help is missing because
// ParseArguments handles it before looking at the rules.
constexpr OptionRule kInfoOptions[] = {{"--image", true}, {"--json", false}, {"--memory", false}};
constexpr OptionRule kLoadOptions[] = {{"--image", true}, {"--output", true}, {"--memory", false}};
constexpr OptionRule kSaveOptions[] = {
    {"--output", true},  {"--interlace", false},   {"--transparent", true},
    {"--comment", true}, {"--comment-file", true}, {"--memory", false},
};
constexpr OptionRule kAppendOptions[] = {
    {"--delay", true},   {"--interlace", false},   {"--transparent", true},
    {"--comment", true}, {"--comment-file", true}, {"--memory", false},
};
constexpr OptionRule kAnimateOptions[] = {
    {"--output", true},  {"--delay", true},        {"--interlace", false}, {"--transparent", true},
    {"--comment", true}, {"--comment-file", true}, {"--memory", false},
};

// Ties a command's name to its help, its option table and the function that turns parsed arguments
// into a Job or throws UsageError. The span only points at a table, so that table must have static
// storage, as the arrays above do.
struct Command {
    std::string_view name;
    const char* help;
    Job (*prepare)(const ParsedArguments&);
    std::span<const OptionRule> options;
};

// The empty span for demo makes every option except --help an unknown one.
const Command kCommands[] = {
    {"info", kInfoHelp, PrepareInfo, kInfoOptions},
    {"load", kLoadHelp, PrepareLoad, kLoadOptions},
    {"save", kSaveHelp, PrepareSave, kSaveOptions},
    {"append", kAppendHelp, PrepareAppend, kAppendOptions},
    {"animate", kAnimateHelp, PrepareAnimate, kAnimateOptions},
    {"demo", kDemoHelp, PrepareDemo, {}},
};

// A string_view need not end in a zero byte, so the command name is printed with an explicit
// length. An empty command means none was recognised, and the hint then points to the main help.
int UsageFailure(const std::string& message, std::string_view command) {
    std::fprintf(stderr, "qxgif: %s\n", message.c_str());
    if (command.empty()) {
        std::fprintf(stderr, "Try 'qxgif --help'.\n");
    } else {
        std::fprintf(stderr, "Try 'qxgif %.*s --help'.\n", static_cast<int>(command.size()),
                     command.data());
    }
    return kExitUsage;
}

// Uses fputs, so a percent sign in a help text would print as it is. The flush brings out errors
// that buffering would hide, such as a full disk, and turns them into a failure exit code.
int PrintHelp(const char* text) {
    std::fputs(text, stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace

// Finds the command, parses and prepares it, then loads the plug-in and runs the job, returning
// the exit code of whichever stage ended the run. Help and usage errors return before
// LoadGifPlugin, so they work without the plug-in.
int RunQxgif(int argc, char** argv) {
    // Skips the program name; the test keeps the range valid when argc is 0.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (arguments.empty()) {
        std::fputs(kMainHelp, stderr);
        return kExitUsage;
    }
    const std::string name = arguments.front();
    if (name == "--help" || name == "-h") return PrintHelp(kMainHelp);
    if (name == "help") {
        if (arguments.size() == 1) return PrintHelp(kMainHelp);
        // Rewrites 'help save' as 'save --help', so both take the same path below. Further words
        // after the command name are dropped.
        arguments = {arguments[1], "--help"};
    }
    const Command* command = nullptr;
    for (const Command& candidate : kCommands) {
        if (candidate.name == arguments.front()) command = &candidate;
    }
    if (command == nullptr) return UsageFailure("unknown command '" + arguments.front() + "'", "");
    // Removes the command name, which would otherwise be parsed as the first positional.
    arguments.erase(arguments.begin());
    // Declared outside the try block because it outlives parsed, which ends with that block.
    Job job;
    try {
        const ParsedArguments parsed = ParseArguments(arguments, command->options);
        if (parsed.help) return PrintHelp(command->help);
        job = command->prepare(parsed);
    } catch (const UsageError& usage) {
        return UsageFailure(usage.message, command->name);
    }
    GifPlugin plugin;
    std::string error;
    if (!LoadGifPlugin(&plugin, &error)) return Report(error);
    CatchInterrupts();
    // Whatever a job allocates is bounded by the 2 GiB an input may hold;
    // running out of memory on the way is a failure to report, not a crash.
    try {
        return job(plugin);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler has to come first for this message
        // to be used.
        return Report("out of memory");
    } catch (const std::exception& failure) {
        return Report(std::string("failed: ") + failure.what());
    }
}

}  // namespace qxgif
