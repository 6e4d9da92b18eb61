// SPDX-License-Identifier: MIT
// Installed applications, as XDG desktop entries describe them, and the
// command lines that start them.
#ifndef TARVIK_SERVICE_DESKTOP_ENTRIES_H
#define TARVIK_SERVICE_DESKTOP_ENTRIES_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvik {
namespace service {
namespace apps {

// Our two keys in the [Desktop Entry] group.
extern const char* const APP_CODE_KEY;          // "X-Tarvik-AppCode"
extern const char* const TARGET_SPECIFIER_KEY;  // "X-Tarvik-TargetSpecifier"

// Where the apps code reports what a user should know (an entry skipped, a
// launch that failed); one line each, without a line feed.
using Log = std::function<void(const std::string&)>;

struct AppEntry {
    std::string id;    // desktop-file id, e.g. "vendor-varqen.desktop"
    std::string file;  // path of the .desktop file as it was found
    std::string appCode;
    std::string specifier;
    std::string name;
    std::string icon;
    std::string exec;     // the Exec value, string escapes already decoded; may be
                          // empty for a D-Bus activatable entry
    std::string tryExec;  // may be empty
    std::string workDir;  // the Path key; may be empty
    bool terminal = false;         // Terminal=true: runs in a terminal emulator
    bool dbusActivatable = false;  // DBusActivatable=true: started over D-Bus
};

// The fields of one entry's text (all but id and file). False when the text
// is no valid desktop entry of an application of ours.
bool ParseEntry(const char* text, size_t size, AppEntry& entry);

// The folders that hold applications/, most important first:
// $XDG_DATA_HOME (default ~/.local/share), then each of $XDG_DATA_DIRS
// (default /usr/local/share:/usr/share).
std::vector<std::string> DataDirs();

struct ScanSettings {
    // A file changed less than this before a scan began is read again
    // whatever its times say: file times are coarser than the gap between
    // two quick writes.
    std::chrono::nanoseconds recentMargin = std::chrono::seconds(2);
    // Bounds per scan, so that no folder tree can make one request costly.
    size_t maxFolders = 1024;
    size_t maxEntries = 16384;  // .desktop files looked at
    size_t maxEntryBytes = 1 << 20;
    int maxDepth = 8;  // below each applications/ folder
};

// What the last scan did, for the tests and for the curious.
struct ScanStats {
    size_t folders = 0;  // folders read
    size_t entries = 0;  // .desktop files opened
    size_t parsed = 0;   // of those, read and parsed (not taken from the cache)
    bool limited = false;
};

// The installed applications, read through a cache of parsed entries that
// is keyed by file identity (device and inode), so that links to one file
// share one parse. Used by one thread at a time.
class InstalledApps {
public:
    explicit InstalledApps(ScanSettings settings = ScanSettings(), Log log = Log());
    ~InstalledApps();
    InstalledApps(const InstalledApps&) = delete;
    InstalledApps& operator=(const InstalledApps&) = delete;

    // Every installed application under applications/ of the data dirs, in
    // precedence order (folder order, then desktop-file id). Of several files
    // with one desktop-file id the first found wins, even when it is hidden,
    // invalid or too large: that is how a user hides a system entry. Each
    // folder is read once, however many links lead to it. The scan stops
    // early, with what it has, once stop is true.
    std::vector<AppEntry> Find(const std::vector<std::string>& dataDirs,
                               const std::atomic<bool>* stop = nullptr);

    const ScanStats& LastScan() const { return stats_; }

private:
    struct Cached;
    struct Scan;
    void ReadFolder(int fd, const std::string& path, const std::string& idPrefix, int depth,
                    Scan& scan);
    void ReadFile(int fd, const std::string& id, const std::string& path, Scan& scan);

    ScanSettings settings_;
    Log log_;
    std::map<std::pair<dev_t, ino_t>, Cached> cache_;
    ScanStats stats_;
    bool limitReported_ = false;
};

// The part of a target specifier before its first hyphen, and the version:
// the part after it ("" when there is none).
std::string SpecifierName(const std::string& specifier);
std::string SpecifierVersion(const std::string& specifier);

// Orders versions as people read them: runs of digits by their numeric
// value, everything else byte by byte ("24" > "23", "10" > "9",
// "2.10" > "2.9"); an empty version is the lowest.
int CompareVersions(const std::string& a, const std::string& b);

// The entry that a request's target specifier names: the first with an
// equal specifier; for a specifier without a hyphen (a name only), the
// entry of that name with the highest version (the first of those in
// precedence order on a tie). Null when none.
const AppEntry* MatchApp(const std::vector<AppEntry>& apps, const std::string& specifier);

// Splits a command line by the Desktop Entry quoting rules: arguments are
// separated by unquoted blanks (space, tab, line feed); a double-quoted part
// keeps every character literally except that \" \` \$ \\ stand for the
// second character; outside quotes every other character is literal. False
// for an unterminated quote.
bool SplitCommandLine(const std::string& text, std::vector<std::string>& args);

// One argument quoted so that SplitCommandLine gives it back unchanged.
std::string QuoteArgument(const std::string& arg);

// The entry's Exec line as arguments, field codes expanded (no files or
// URLs are ever passed, so %f %F %u %U vanish). False when the line is
// empty, badly quoted or holds an unknown field code.
bool ExecArguments(const AppEntry& entry, std::vector<std::string>& args);

// What a launch runs: the entry's Exec arguments, then the request's
// command line split by the same rules and never expanded. False when
// either does not split or Exec is unusable.
bool LaunchArguments(const AppEntry& entry, const std::string& cmdLine, std::vector<std::string>& args);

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
