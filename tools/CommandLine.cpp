// SPDX-License-Identifier: MIT
#include "CommandLine.h"

#include <cstring>

namespace tarvik {
namespace tool {

namespace {

// The characters that a backslash escapes inside double quotes.
const char* const ESCAPED = "\"`$\\";

}  // namespace

// Starts a separator only once something is written; even an empty argument writes two quotes, so
// the next one still gets its space. No arguments give an empty text.
std::string QuoteArguments(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out += ' ';
        out += '"';
        for (char c : arg) {
            // strchr also finds the terminating NUL of ESCAPED, so a NUL in an argument has to be
            // ruled out separately.
            if (std::strchr(ESCAPED, c) && c != '\0') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

bool HasUnterminatedQuote(const std::string& commandLine) {
    bool quoted = false;
    for (size_t i = 0; i < commandLine.size(); ++i) {
        char c = commandLine[i];
        // An escaped character is stepped over whole, so that \" does not end the quotes.
        if (quoted && c == '\\' && i + 1 < commandLine.size() && commandLine[i + 1] != '\0' &&
            std::strchr(ESCAPED, commandLine[i + 1])) {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        }
    }
    return quoted;
}

}  // namespace tool
}  // namespace tarvik
