// The commands of qxgif. Each command lives in its own file (cmd_*.cpp)
// with its help text, its options and its body, and is one line of the
// table in command_table.cpp, where the command line (CLI11) is parsed too;
// what they share is in command_support.h. A command defines its options on
// its CLI11 subcommand and gives back a function that, after parsing, checks
// what CLI11 cannot (throwing UsageError) and returns the job to run once
// the plug-in is loaded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "command_support.h"

namespace qxgif {

using Job = std::function<int(const GifPlugin&, const GlobalOptions&)>;
using Prepare = std::function<Job()>;

struct CommandEntry {
    const char* name;
    // In both texts "{image formats}" stands for the list of the input
    // formats' table (WithImageFormats).
    const char* summary;  // one line for qxgif --help
    const char* help;     // what qxgif NAME --help prints
    Prepare (*define)(CLI::App* command);
};

CommandEntry InfoCommand();
CommandEntry LoadCommand();
CommandEntry SaveCommand();
CommandEntry AppendCommand();
CommandEntry AnimateCommand();
CommandEntry DemoCommand();
CommandEntry EditCommand();
CommandEntry OptimizeCommand();

// The table of commands, in the order qxgif --help lists them.
const std::vector<CommandEntry>& Commands();

// The whole command line (argv[0] is skipped); returns the exit code.
int RunQxgif(int argc, char** argv);

}  // namespace qxgif
