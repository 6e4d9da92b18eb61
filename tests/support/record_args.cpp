// SPDX-License-Identifier: MIT
// Test program: records how it was started. Usage: record_args OUTFILE ARGS...
// OUTFILE receives ARGS, each followed by a NUL; OUTFILE.info receives the
// session, the open descriptors, where 0 to 2 lead, the blocked and
// ignored signals, and two environment variables. Both appear whole (written aside, then renamed), so a
// test may poll for OUTFILE.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool WriteWhole(const std::string& path, const std::string& text) {
    std::string aside = path + ".part";
    {
        std::ofstream out(aside, std::ios::binary);
        out << text;
        if (!out) return false;
    }
    return std::rename(aside.c_str(), path.c_str()) == 0;
}

std::string Link(const std::string& path) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
}

std::string StatusLine(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, std::char_traits<char>::length(key), key) == 0) {
            size_t at = line.find_first_not_of(" \t", std::char_traits<char>::length(key));
            return at == std::string::npos ? std::string() : line.substr(at);
        }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string args;
    for (int i = 2; i < argc; ++i) {
        args += argv[i];
        args += '\0';
    }

    std::ostringstream info;
    info << "pid=" << getpid() << "\nsid=" << getsid(0) << "\n";
    for (int fd = 0; fd < 3; ++fd) info << "fd" << fd << "=" << Link("/proc/self/fd/" + std::to_string(fd)) << "\n";
    info << "fds=";
    if (DIR* dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        std::vector<int> fds;
        while (struct dirent* item = readdir(dir))
            if (item->d_name[0] != '.' && std::atoi(item->d_name) != own)
                fds.push_back(std::atoi(item->d_name));
        closedir(dir);
        std::sort(fds.begin(), fds.end());
        for (size_t i = 0; i < fds.size(); ++i) info << (i ? " " : "") << fds[i];
    }
    info << "\nblocked=" << StatusLine("SigBlk:") << "\nignored=" << StatusLine("SigIgn:") << "\n";
    for (const char* name : {"DBUS_STARTER_ADDRESS", "TARVIK_TEST_MARK"}) {
        const char* value = std::getenv(name);
        info << name << "=" << (value ? value : "(unset)") << "\n";
    }

    if (!WriteWhole(std::string(argv[1]) + ".info", info.str())) return 1;
    return WriteWhole(argv[1], args) ? 0 : 1;
}
