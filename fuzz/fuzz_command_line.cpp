// SPDX-License-Identifier: MIT
// Fuzzes the command-line splitter of the Desktop Entry quoting rules, both
// ways: the input as a command line (its arguments, quoted again, split back
// into the same arguments), and the input as NUL-separated arguments
// (quoted, joined and split, they come back unchanged).
#include "DesktopEntries.h"
#include "FuzzChecks.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace apps = tarvik::service::apps;
using tarvik_fuzz::Require;

std::string Quoted(const std::vector<std::string>& args, const char* separator) {
    std::string line;
    for (const auto& arg : args) line += apps::QuoteArgument(arg) + separator;
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> args{"left over"};
    if (apps::SplitCommandLine(text, args)) {
        std::string joined;
        for (const auto& arg : args) joined += arg;
        // Splitting only takes away blanks, quotes and escaping backslashes.
        size_t at = 0;
        for (char c : joined) {
            at = text.find(c, at);
            Require(at != std::string::npos, "every byte of an argument comes from the command line, in order");
            ++at;
        }
        std::vector<std::string> again;
        Require(apps::SplitCommandLine(Quoted(args, " "), again) && again == args,
                "split arguments, quoted again, split into the same arguments");
    } else {
        Require(args == std::vector<std::string>{"left over"}, "a refused command line changes nothing");
    }

    std::vector<std::string> list;
    for (size_t begin = 0;;) {
        size_t end = text.find('\0', begin);
        list.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    for (const char* separator : {" ", "\t", "\n  "}) {
        std::vector<std::string> back;
        Require(apps::SplitCommandLine(Quoted(list, separator), back) && back == list,
                "quoted arguments split back unchanged");
    }
    return 0;
}
