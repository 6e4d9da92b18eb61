// Installed applications, as XDG desktop entries describe them, and the
// command lines that start them.
#ifndef TARVIK_SERVICE_DESKTOP_ENTRIES_H
#define TARVIK_SERVICE_DESKTOP_ENTRIES_H

#include <string>
#include <vector>

namespace tarvik {
namespace service {
namespace apps {

// Our two keys in the [Desktop Entry] group.
extern const char* const APP_CODE_KEY;          // "X-Tarvik-AppCode"
extern const char* const TARGET_SPECIFIER_KEY;  // "X-Tarvik-TargetSpecifier"

struct AppEntry {
    std::string id;    // desktop-file id, e.g. "vendor-varqen.desktop"
    std::string file;  // absolute path of the .desktop file
    std::string appCode;
    std::string specifier;
    std::string name;
    std::string icon;
    std::string exec;     // the Exec value, string escapes already decoded
    std::string tryExec;  // may be empty
    std::string workDir;  // the Path key; may be empty
};

// The folders that hold applications/, most important first:
// $XDG_DATA_HOME (default ~/.local/share), then each of $XDG_DATA_DIRS
// (default /usr/local/share:/usr/share).
std::vector<std::string> DataDirs();

// Every installed application under applications/ of the data dirs, in
// precedence order (folder order, then desktop-file id). Of several files
// with one desktop-file id the first found wins, even when it is hidden or
// invalid: that is how a user hides a system entry.
std::vector<AppEntry> FindInstalledApps(const std::vector<std::string>& dataDirs);

// The first entry that a request's target specifier names: an equal
// specifier, or, for a specifier without a hyphen, an entry whose specifier
// name equals it. Null when none.
const AppEntry* MatchApp(const std::vector<AppEntry>& apps, const std::string& specifier);

// Splits a command line by the Desktop Entry quoting rules: arguments are
// separated by unquoted blanks (space, tab, line feed); a double-quoted part
// keeps every character literally except that \" \` \$ \\ stand for the
// second character; outside quotes every other character is literal. False
// for an unterminated quote.
bool SplitCommandLine(const std::string& text, std::vector<std::string>& args);

// The entry's Exec line as arguments, field codes expanded (no files or
// URLs are ever passed, so %f %F %u %U vanish). False when the line is
// empty, badly quoted or holds an unknown field code.
bool ExecArguments(const AppEntry& entry, std::vector<std::string>& args);

// An absolute path: program itself when it contains a slash (only an
// absolute one is accepted), else the first executable regular file of
// that name on $PATH. Empty when none.
std::string FindProgram(const std::string& program);

// The program path that GetAppPath reports: TryExec's, else Exec's program,
// found as FindProgram finds it. Empty when none.
std::string AppPath(const AppEntry& entry);

}  // namespace apps
}  // namespace service
}  // namespace tarvik

#endif  // TARVIK_SERVICE_DESKTOP_ENTRIES_H
