// SPDX-License-Identifier: MIT
#include "DesktopEntries.h"

#include <glib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>

namespace tarvik {
namespace service {
namespace apps {

const char* const APP_CODE_KEY = "X-Tarvik-AppCode";
const char* const TARGET_SPECIFIER_KEY = "X-Tarvik-TargetSpecifier";

namespace {

const char* const GROUP = "Desktop Entry";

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

// A boolean key, false when missing; the call fails for a value that is no
// boolean.
bool GetBool(GKeyFile* file, const char* key, bool& out) {
    out = false;
    if (!g_key_file_has_key(file, GROUP, key, nullptr)) return true;
    GError* error = nullptr;
    gboolean value = g_key_file_get_boolean(file, GROUP, key, &error);
    if (error) {
        g_clear_error(&error);
        return false;
    }
    out = value;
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

int64_t Nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Up to limit bytes of the file, read through its descriptor; false on a
// read error or when the file holds more.
bool ReadAll(int fd, size_t limit, std::string& out, bool& tooLarge) {
    tooLarge = false;
    out.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (out.size() + static_cast<size_t>(n) > limit) {
            tooLarge = true;
            return false;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

bool ParseEntry(const char* text, size_t size, AppEntry& entry) {
    KeyFilePtr file(g_key_file_new());
    GError* error = nullptr;
    if (!g_key_file_load_from_data(file.get(), text, size, G_KEY_FILE_NONE, &error)) {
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
    bool hidden = false;
    if (!GetBool(file.get(), "Hidden", hidden) || hidden) return false;

    AppEntry out;
    if (!GetString(file.get(), APP_CODE_KEY, out.appCode) || out.appCode.empty()) return false;
    if (!GetString(file.get(), TARGET_SPECIFIER_KEY, out.specifier)) return false;
    // A specifier with an empty name (empty, or beginning with a hyphen)
    // could never be asked for by name.
    if (out.specifier.empty() || out.specifier[0] == '-') return false;

    // Name is required by the format; the localised form is only for
    // people, so the plain key serves %c.
    if (!GetString(file.get(), "Name", out.name)) return false;
    if (!GetBool(file.get(), "Terminal", out.terminal) ||
        !GetBool(file.get(), "DBusActivatable", out.dbusActivatable))
        return false;
    // Exec may be left out only where D-Bus starts the application.
    bool hasExec = GetString(file.get(), "Exec", out.exec);
    if (!hasExec && !out.dbusActivatable) return false;
    GetString(file.get(), "Icon", out.icon);
    GetString(file.get(), "Path", out.workDir);
    GetString(file.get(), "TryExec", out.tryExec);

    std::vector<std::string> args;
    if (hasExec && !ExecArguments(out, args)) return false;
    entry = std::move(out);
    return true;
}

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

// What one file said, while it stays the same file with the same size and
// times.
struct InstalledApps::Cached {
    enum class Kind { APPLICATION, OTHER, TOO_LARGE };
    off_t size;
    timespec modified;
    timespec changed;
    Kind kind;
    AppEntry entry;  // without id and file, which belong to each name of it
    bool seen;       // by the current scan
};

struct InstalledApps::Scan {
    timespec start;
    const std::atomic<bool>* stop;
    std::set<std::pair<dev_t, ino_t>> folders;
    std::set<std::string> ids;
    std::vector<AppEntry> apps;
    bool limited = false;

    // Asked to stop, or a bound reached: the rest is not read.
    bool Stopped() const { return limited || (stop && stop->load(std::memory_order_relaxed)); }
};

InstalledApps::InstalledApps(ScanSettings settings, Log log)
    : settings_(settings), log_(std::move(log)) {}

InstalledApps::~InstalledApps() = default;

std::vector<AppEntry> InstalledApps::Find(const std::vector<std::string>& dataDirs,
                                          const std::atomic<bool>* stop) {
    Scan scan;
    // Read before any file is: no file time of this scan is later.
    clock_gettime(CLOCK_REALTIME, &scan.start);
    scan.stop = stop;
    stats_ = ScanStats();
    for (auto& item : cache_) item.second.seen = false;

    for (const auto& dir : dataDirs) {
        if (scan.Stopped()) break;
        std::string path = dir + "/applications";
        // Never blocks on a FIFO or a device: O_DIRECTORY refuses them before
        // they are opened.
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ReadFolder(fd, path, "", 0, scan);
    }
    // Forget the files that this scan did not see, so that the cache never
    // holds more than one scan's worth.
    for (auto it = cache_.begin(); it != cache_.end();)
        it = it->second.seen ? std::next(it) : cache_.erase(it);

    stats_.limited = scan.limited;
    if (scan.limited && !limitReported_ && log_)
        log_("the application folders hold more than " + std::to_string(settings_.maxFolders) +
             " folders or " + std::to_string(settings_.maxEntries) +
             " desktop entries; the rest is not read");
    limitReported_ = scan.limited;
    return std::move(scan.apps);
}

// Reads the folder open at fd (which it closes) and its subfolders, whose
// ids get the folder names joined with '-' as a prefix.
void InstalledApps::ReadFolder(int fd, const std::string& path, const std::string& idPrefix,
                               int depth, Scan& scan) {
    struct stat st;
    // Each folder once, by identity: links and loops lead to a folder that
    // was read already.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) ||
        !scan.folders.insert({st.st_dev, st.st_ino}).second) {
        close(fd);
        return;
    }
    if (stats_.folders >= settings_.maxFolders) {
        scan.limited = true;
        close(fd);
        return;
    }
    ++stats_.folders;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    std::vector<std::pair<std::string, unsigned char>> items;
    while (struct dirent* item = readdir(dir)) {
        std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        // No folder may hold more names than a scan reads entries.
        if (items.size() >= settings_.maxEntries) {
            scan.limited = true;
            break;
        }
        items.emplace_back(std::move(name), item->d_type);
    }
    std::sort(items.begin(), items.end());

    const int at = dirfd(dir);
    for (const auto& item : items) {
        if (scan.Stopped()) break;
        const std::string& name = item.first;
        unsigned char type = item.second;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            // What a link leads to, without opening it.
            struct stat target;
            if (fstatat(at, name.c_str(), &target, 0) != 0) continue;
            type = S_ISDIR(target.st_mode) ? DT_DIR : S_ISREG(target.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            if (depth >= settings_.maxDepth) continue;
            int child = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
            if (child >= 0) ReadFolder(child, path + "/" + name, idPrefix + name + "-", depth + 1, scan);
        } else if (type == DT_REG && EndsWith(name, ".desktop")) {
            std::string id = idPrefix + name;
            if (!scan.ids.insert(id).second) continue;
            if (stats_.entries >= settings_.maxEntries) {
                scan.limited = true;
                break;
            }
            // Non-blocking, so that a FIFO or a leased file put in its place
            // since the folder was read cannot hold the scan; fstat below
            // then turns away anything but a regular file.
            int file = openat(at, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (file < 0) continue;
            ++stats_.entries;
            ReadFile(file, id, path + "/" + name, scan);
        }
    }
    closedir(dir);
}

// Reads the entry open at fd (which it closes), or takes it from the cache.
void InstalledApps::ReadFile(int fd, const std::string& id, const std::string& path, Scan& scan) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    auto it = cache_.find({st.st_dev, st.st_ino});
    bool unchanged = it != cache_.end() && it->second.size == st.st_size &&
                     Same(it->second.modified, st.st_mtim) && Same(it->second.changed, st.st_ctim);
    const int64_t settledBefore = Nanoseconds(scan.start) - settings_.recentMargin.count();
    bool settled = Nanoseconds(st.st_mtim) < settledBefore && Nanoseconds(st.st_ctim) < settledBefore;
    if (!unchanged || !settled) {
        bool reportedAlready = unchanged && it->second.kind == Cached::Kind::TOO_LARGE;
        Cached cached{st.st_size, st.st_mtim, st.st_ctim, Cached::Kind::OTHER, AppEntry(), false};
        std::string text;
        bool tooLarge = static_cast<uintmax_t>(st.st_size) > settings_.maxEntryBytes;
        if (!tooLarge && ReadAll(fd, settings_.maxEntryBytes, text, tooLarge) &&
            ParseEntry(text.data(), text.size(), cached.entry))
            cached.kind = Cached::Kind::APPLICATION;
        if (tooLarge) {
            cached.kind = Cached::Kind::TOO_LARGE;
            if (!reportedAlready && log_)
                log_("skipping " + path + ": larger than the " +
                     std::to_string(settings_.maxEntryBytes) + " bytes a desktop entry may have");
        }
        ++stats_.parsed;
        it = cache_.insert_or_assign({st.st_dev, st.st_ino}, std::move(cached)).first;
    }
    close(fd);
    it->second.seen = true;
    if (it->second.kind != Cached::Kind::APPLICATION) return;
    const AppEntry& parsed = it->second.entry;
    // What TryExec is for: the entry does not count while its program is
    // not there, which no file time tells.
    if (!parsed.tryExec.empty() && FindProgram(parsed.tryExec).empty()) return;
    scan.apps.push_back(parsed);
    scan.apps.back().id = id;
    scan.apps.back().file = path;
}

std::string SpecifierName(const std::string& specifier) { return specifier.substr(0, specifier.find('-')); }

std::string SpecifierVersion(const std::string& specifier) {
    size_t hyphen = specifier.find('-');
    return hyphen == std::string::npos ? std::string() : specifier.substr(hyphen + 1);
}

int CompareVersions(const std::string& a, const std::string& b) {
    // glibc's version order: digit runs compare by value.
    return strverscmp(a.c_str(), b.c_str());
}

const AppEntry* MatchApp(const std::vector<AppEntry>& apps, const std::string& specifier) {
    if (specifier.empty()) return nullptr;
    if (specifier.find('-') != std::string::npos) {
        for (const auto& app : apps)
            if (app.specifier == specifier) return &app;
        return nullptr;
    }
    const AppEntry* best = nullptr;
    for (const auto& app : apps) {
        if (SpecifierName(app.specifier) != specifier) continue;
        if (!best || CompareVersions(SpecifierVersion(app.specifier), SpecifierVersion(best->specifier)) > 0)
            best = &app;
    }
    return best;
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

std::string QuoteArgument(const std::string& arg) {
    // Inside double quotes only these four need a backslash.
    static constexpr std::string_view ESCAPED = "\"`$\\";
    std::string quoted(1, '"');
    for (char c : arg) {
        if (ESCAPED.find(c) != std::string_view::npos) quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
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

bool LaunchArguments(const AppEntry& entry, const std::string& cmdLine, std::vector<std::string>& args) {
    std::vector<std::string> out;
    std::vector<std::string> extra;
    if (!ExecArguments(entry, out) || !SplitCommandLine(cmdLine, extra)) return false;
    out.insert(out.end(), extra.begin(), extra.end());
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
