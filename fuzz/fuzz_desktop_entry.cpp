// SPDX-License-Identifier: MIT
// Fuzzes the desktop-entry reader, then what a launch and GetAppPath make of
// the entry. Input: the entry's text, then, after a NUL, the command line of
// a launch request. Besides "no crash": every argument comes from the entry
// or the request (field codes insert only the entry's own texts, the
// request's arguments arrive unexpanded), and the path is the program that
// TryExec or Exec named.
#include "DesktopEntries.h"
#include "FuzzChecks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace apps = tarvik::service::apps;
using tarvik_fuzz::Require;

// Stand-ins for the texts that %c, %k and %i insert, so that what they put
// into an argument can be told from what Exec put there.
const std::string NAME = "\x01N\x02";
const std::string FILE_PATH = "\x01K\x02";
const std::string ICON = "\x01I\x02";

std::string WithoutMarkers(std::string text) {
    for (const std::string* marker : {&NAME, &FILE_PATH, &ICON})
        for (size_t at; (at = text.find(*marker)) != std::string::npos;) text.erase(at, marker->size());
    return text;
}

bool IsSubsequence(const std::string& part, const std::string& of) {
    size_t at = 0;
    for (char c : part) {
        at = of.find(c, at);
        if (at == std::string::npos) return false;
        ++at;
    }
    return true;
}

bool SameEntry(const apps::AppEntry& a, const apps::AppEntry& b) {
    return a.appCode == b.appCode && a.specifier == b.specifier && a.name == b.name && a.icon == b.icon &&
           a.exec == b.exec && a.tryExec == b.tryExec && a.workDir == b.workDir && a.terminal == b.terminal &&
           a.dbusActivatable == b.dbusActivatable;
}

void CheckArguments(const apps::AppEntry& entry, const std::string& cmdLine) {
    std::vector<std::string> tokens;
    Require(apps::SplitCommandLine(entry.exec, tokens), "the Exec of a read entry splits");
    std::vector<std::string> args;
    Require(apps::ExecArguments(entry, args), "the Exec of a read entry expands");
    Require(!args.empty() && !args[0].empty(), "Exec gives a program");
    Require(args.size() <= 2 * tokens.size(), "no token gives more than the two of %i");
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--icon" && i + 1 < args.size() && args[i + 1] == ICON) {
            ++i;
            continue;
        }
        Require(IsSubsequence(WithoutMarkers(args[i]), entry.exec),
                "every byte of an Exec argument comes from Exec or from a field code's text");
    }
    std::vector<std::string> again;
    Require(apps::ExecArguments(entry, again) && again == args, "expansion is the same every time");

    std::vector<std::string> extra, launch;
    if (!apps::SplitCommandLine(cmdLine, extra)) {
        Require(!apps::LaunchArguments(entry, cmdLine, launch), "a command line that does not split launches nothing");
        return;
    }
    Require(apps::LaunchArguments(entry, cmdLine, launch), "a launch of a read entry has arguments");
    Require(launch.size() == args.size() + extra.size() && std::equal(args.begin(), args.end(), launch.begin()) &&
                std::equal(extra.begin(), extra.end(), launch.begin() + args.size()),
            "a launch runs Exec's arguments, then the request's unchanged");
}

void CheckPath(const apps::AppEntry& entry) {
    std::string path = apps::AppPath(entry);
    if (path.empty()) return;
    Require(path[0] == '/', "GetAppPath reports an absolute path");
    std::string program = entry.tryExec;
    if (program.empty()) {
        std::vector<std::string> args;
        Require(apps::ExecArguments(entry, args), "a path came from Exec");
        program = args[0];
    }
    if (program.find('/') != std::string::npos)
        Require(path == program, "a program named by path is reported as it is");
    else
        Require(tarvik_fuzz::EndsWith(path, "/" + program), "a program found on PATH keeps its name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const char* nul = static_cast<const char*>(std::memchr(text, '\0', size));
    const size_t entrySize = nul ? static_cast<size_t>(nul - text) : size;
    const std::string cmdLine = nul ? std::string(nul + 1, text + size) : std::string();

    apps::AppEntry entry;
    if (!apps::ParseEntry(text, entrySize, entry)) return 0;
    Require(!entry.appCode.empty(), "an application has a code");
    Require(!entry.specifier.empty() && entry.specifier[0] != '-', "an application has a specifier name");
    Require(!entry.exec.empty() || entry.dbusActivatable, "an application has Exec unless D-Bus starts it");
    Require(entry.id.empty() && entry.file.empty(), "id and file belong to the scan");
    apps::AppEntry again;
    Require(apps::ParseEntry(text, entrySize, again) && SameEntry(entry, again), "the same text gives the same entry");

    // Exec holding a marker's first byte would blur the markers.
    entry.name = NAME;
    entry.file = FILE_PATH;
    if (!entry.icon.empty()) entry.icon = ICON;
    if (!entry.exec.empty() && entry.exec.find('\x01') == std::string::npos) CheckArguments(entry, cmdLine);
    CheckPath(entry);
    return 0;
}
