// SPDX-License-Identifier: MIT
// The subcommands of the tool: each has its own options, the function that
// declares them to the parser, and the function that runs it.
#ifndef TARVIK_TOOL_COMMANDS_H
#define TARVIK_TOOL_COMMANDS_H

#include "Tool.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <vector>

namespace tarvik {
namespace tool {

struct Command {
    const char* name;
    const char* help;
    // Declares the subcommand's options on its parser; those that every
    // subcommand takes (--timeout, --json) go to the global options.
    std::function<void(CLI::App& sub, GlobalOptions& global)> define;
    // Runs it once parsed: the exit status, or Failed.
    std::function<int(const Tool& tool)> run;
};

// The subcommands, in the order that --help lists them.
std::vector<Command> MakeCommands();

// The validators of --timeout (seconds above 0) and --count (1 or more),
// which say what they want in plain numbers.
CLI::Validator PositiveSeconds();
CLI::Validator PositiveCount();

}  // namespace tool
}  // namespace tarvik

#endif  // TARVIK_TOOL_COMMANDS_H
