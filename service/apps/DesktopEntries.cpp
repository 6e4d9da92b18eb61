#include "DesktopEntries.h"

#include <glib.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

namespace tarvik {
namespace service {
namespace apps {

const char* const APP_CODE_KEY = "X-Tarvik-AppCode";
const char* const TARGET_SPECIFIER_KEY = "X-Tarvik-TargetSpecifier";

namespace {

const char* const GROUP = "Desktop Entry";
// Deep enough for any vendor folder layout, and an end to symlink loops.
const int MAX_FOLDER_DEPTH = 8;

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

bool EndsWith(const std::string& text, const char* suffix) {
    size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// A string key, escapes decoded; false when it is missing or unreadable.
bool GetString(GKeyFile* file, const char* key, std::string& out) {
    GError* error = nullptr;
    gchar* value = g_key_file_get_string(file, GROUP, key, &error);
    if (!value) {
        g_clear_error(&error);
        return false;
    }
    out = value;
    g_free(value);
    return true;
}

bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The absolute elements of a colon-separated list, in order.
std::vector<std::string> AbsoluteElements(const std::string& list) {
    std::vector<std::string> out;
    size_t begin = 0;
    while (begin <= list.size()) {
        size_t end = list.find(':', begin);
        if (end == std::string::npos) end = list.size();
        std::string element = list.substr(begin, end - begin);
        if (!element.empty() && element[0] == '/') out.push_back(std::move(element));
        begin = end + 1;
    }
    return out;
}

struct DesktopFile {
    std::string id;
    std::string path;
    struct stat st;
};

// The desktop files of one applications/ folder and its subfolders, whose
// ids get the folder names joined with '-' as a prefix.
void CollectFiles(const std::string& folder, const std::string& idPrefix, int depth,
                  std::vector<DesktopFile>& out) {
    if (depth > MAX_FOLDER_DEPTH) return;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (struct dirent* item = readdir(dir)) {
        std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string path = folder + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            CollectFiles(path, idPrefix + name + "-", depth + 1, out);
        else if (S_ISREG(st.st_mode) && EndsWith(name, ".desktop"))
            out.push_back({idPrefix + name, path, st});
    }
}

// The entry when the file declares an installed application of ours.
bool ReadEntry(const std::string& id, const std::string& path, AppEntry& entry) {
    KeyFilePtr file(g_key_file_new());
    GError* error = nullptr;
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &error)) {
        g_clear_error(&error);
        return false;
    }
    // The group must come first, as the Desktop Entry format requires.
    gchar* start = g_key_file_get_start_group(file.get());
    bool first = start && std::strcmp(start, GROUP) == 0;
    g_free(start);
    if (!first) return false;

    std::string type;
    if (!GetString(file.get(), "Type", type) || type != "Application") return false;
    if (g_key_file_has_key(file.get(), GROUP, "Hidden", nullptr)) {
        gboolean hidden = g_key_file_get_boolean(file.get(), GROUP, "Hidden", &error);
        if (error) {
            g_clear_error(&error);
            return false;
        }
        if (hidden) return false;
    }

    entry = AppEntry();
    entry.id = id;
    entry.file = path;
    if (!GetString(file.get(), APP_CODE_KEY, entry.appCode) || entry.appCode.empty()) return false;
    if (!GetString(file.get(), TARGET_SPECIFIER_KEY, entry.specifier)) return false;
    // A specifier with an empty name (empty, or beginning with a hyphen)
    // could never be asked for by name.
    if (entry.specifier.empty() || entry.specifier[0] == '-') return false;

    // Name is required by the format; the localised form is only for
    // people, so the plain key serves %c.
    if (!GetString(file.get(), "Name", entry.name)) return false;
    if (!GetString(file.get(), "Exec", entry.exec)) return false;
    GetString(file.get(), "Icon", entry.icon);
    GetString(file.get(), "Path", entry.workDir);
    GetString(file.get(), "TryExec", entry.tryExec);

    std::vector<std::string> args;
    return ExecArguments(entry, args);
}

// What one file said, while it stays the same file with the same times.
struct Parsed {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
    bool ok;
    AppEntry entry;
};

bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Parsing every entry of a large applications folder for every request
// costs milliseconds; a file whose identity, size and times are unchanged
// is taken from here. A file changed in the last seconds is always read
// again: file times are coarser than the gap between two quick writes.
class ParseCache {
public:
    // now: the clock when the scan began.
    const Parsed& Get(const std::string& id, const std::string& path, const struct stat& st,
                      time_t now) {
        auto it = files_.find(path);
        if (it != files_.end() && it->second.entry.id == id && it->second.device == st.st_dev &&
            it->second.inode == st.st_ino && it->second.size == st.st_size &&
            Same(it->second.modified, st.st_mtim) && Same(it->second.changed, st.st_ctim) &&
            Settled(st, now))
            return it->second;
        Parsed parsed{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, false, AppEntry()};
        parsed.ok = ReadEntry(id, path, parsed.entry);
        parsed.entry.id = id;
        return files_[path] = std::move(parsed);
    }
    // Forgets the files that the last scan did not see.
    void Keep(const std::set<std::string>& paths) {
        for (auto it = files_.begin(); it != files_.end();)
            it = paths.count(it->first) ? std::next(it) : files_.erase(it);
    }

private:
    static bool Settled(const struct stat& st, time_t now) {
        const time_t margin = 2;
        return st.st_mtim.tv_sec + margin < now && st.st_ctim.tv_sec + margin < now;
    }

    std::map<std::string, Parsed> files_;
};

}  // namespace

std::vector<std::string> DataDirs() {
    std::vector<std::string> dirs;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (home && home[0] == '/') {
        dirs.push_back(home);
    } else if (const char* user = std::getenv("HOME")) {
        if (user[0] == '/') dirs.push_back(std::string(user) + "/.local/share");
    }
    const char* list = std::getenv("XDG_DATA_DIRS");
    // Relative entries are invalid and are ignored.
    for (auto& dir : AbsoluteElements(list && list[0] ? list : "/usr/local/share:/usr/share"))
        dirs.push_back(std::move(dir));
    return dirs;
}

std::vector<AppEntry> FindInstalledApps(const std::vector<std::string>& dataDirs) {
    // The service answers on one thread; the lock keeps other callers safe.
    static std::mutex mutex;
    static ParseCache cache;
    std::lock_guard<std::mutex> lock(mutex);

    // Read before any file is: no file time of this scan is later.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::vector<AppEntry> apps;
    std::set<std::string> seen;
    std::set<std::string> paths;
    for (const auto& dir : dataDirs) {
        std::vector<DesktopFile> files;
        CollectFiles(dir + "/applications", "", 0, files);
        for (const auto& file : files) {
            if (!seen.insert(file.id).second) continue;
            paths.insert(file.path);
            const Parsed& parsed = cache.Get(file.id, file.path, file.st, now.tv_sec);
            if (!parsed.ok) continue;
            // What TryExec is for: the entry does not count while its
            // program is not there, which no file time tells.
            if (!parsed.entry.tryExec.empty() && FindProgram(parsed.entry.tryExec).empty()) continue;
            apps.push_back(parsed.entry);
        }
    }
    cache.Keep(paths);
    return apps;
}

const AppEntry* MatchApp(const std::vector<AppEntry>& apps, const std::string& specifier) {
    if (specifier.empty()) return nullptr;
    bool nameOnly = specifier.find('-') == std::string::npos;
    for (const auto& app : apps) {
        if (app.specifier == specifier) return &app;
        if (nameOnly && app.specifier.compare(0, app.specifier.find('-'), specifier) == 0)
            return &app;
    }
    return nullptr;
}

bool SplitCommandLine(const std::string& text, std::vector<std::string>& args) {
    std::vector<std::string> out;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '\\' && i + 1 < text.size() && std::strchr("\"`$\\", text[i + 1]) &&
                text[i + 1] != '\0') {
                current += text[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inArgument) out.push_back(std::move(current));
            current.clear();
            inArgument = false;
        } else {
            if (c == '"')
                quoted = true;
            else
                current += c;
            inArgument = true;
        }
    }
    if (quoted) return false;
    if (inArgument) out.push_back(std::move(current));
    args = std::move(out);
    return true;
}

bool ExecArguments(const AppEntry& entry, std::vector<std::string>& args) {
    std::vector<std::string> tokens;
    if (!SplitCommandLine(entry.exec, tokens) || tokens.empty()) return false;
    std::vector<std::string> out;
    for (size_t t = 0; t < tokens.size(); ++t) {
        const std::string& token = tokens[t];
        // Codes that stand alone for a list of arguments: no files or URLs
        // are ever passed, and %i gives two arguments or none.
        if (t > 0 && token.size() == 2 && token[0] == '%' && std::strchr("fFuUdDnNvm", token[1])) {
            continue;
        }
        if (t > 0 && token == "%i") {
            if (!entry.icon.empty()) {
                out.push_back("--icon");
                out.push_back(entry.icon);
            }
            continue;
        }
        std::string expanded;
        for (size_t i = 0; i < token.size(); ++i) {
            if (token[i] != '%') {
                expanded += token[i];
                continue;
            }
            if (++i == token.size()) return false;
            switch (token[i]) {
                case '%': expanded += '%'; break;
                case 'c': expanded += entry.name; break;
                case 'k': expanded += entry.file; break;
                case 'f': case 'F': case 'u': case 'U': case 'i':
                case 'd': case 'D': case 'n': case 'N': case 'v': case 'm':
                    break;
                default:
                    return false;
            }
        }
        out.push_back(std::move(expanded));
    }
    if (out.empty() || out[0].empty()) return false;
    args = std::move(out);
    return true;
}

std::string FindProgram(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos)
        return program[0] == '/' && IsExecutableFile(program) ? program : std::string();
    std::string path;
    if (const char* env = std::getenv("PATH")) {
        path = env;
    } else {
        size_t n = confstr(_CS_PATH, nullptr, 0);
        if (n > 0) {
            path.assign(n, '\0');
            confstr(_CS_PATH, &path[0], n);
            path.resize(n - 1);
        }
    }
    // Never the current folder (an empty or relative element): the
    // service's working folder says nothing about installed programs.
    for (const auto& dir : AbsoluteElements(path)) {
        std::string candidate = dir + "/" + program;
        if (IsExecutableFile(candidate)) return candidate;
    }
    return {};
}

std::string AppPath(const AppEntry& entry) {
    if (!entry.tryExec.empty()) return FindProgram(entry.tryExec);
    std::vector<std::string> args;
    if (!ExecArguments(entry, args)) return {};
    return FindProgram(args[0]);
}

}  // namespace apps
}  // namespace service
}  // namespace tarvik
