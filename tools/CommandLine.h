// SPDX-License-Identifier: MIT
// Command lines in the quoting of desktop entries (the Exec key's rules),
// which the service manager splits a LaunchApp command line by.
#ifndef TARVIK_TOOL_COMMAND_LINE_H
#define TARVIK_TOOL_COMMAND_LINE_H

#include <string>
#include <vector>

namespace tarvik {
namespace tool {

// The arguments, each quoted, separated by spaces: the service splits the
// text back into exactly these arguments.
std::string QuoteArguments(const std::vector<std::string>& args);

// True when a double quote opens and never closes (inside quotes, \" \` \$
// and \\ stand for the second character): the service would not split such
// a line, and would not start the application.
bool HasUnterminatedQuote(const std::string& commandLine);

}  // namespace tool
}  // namespace tarvik

#endif  // TARVIK_TOOL_COMMAND_LINE_H
