// SPDX-License-Identifier: MIT
#include "State.h"

#include "BusProtocol.h"
#include "RuntimeDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace tarvik {
namespace service {

namespace {

// Turns the endpoint list into a small text file and back. SaveState writes a header line, then
// one line of six space-separated words per endpoint, with each string in hex so that a space or
// newline in it cannot split a word or a line. LoadState checks the header and reads the lines
// back in the same order, so registration order survives, and gives up the whole list when one
// line does not parse. StatePath makes the file name for a bus id.
constexpr char HEADER[] = "tarvik-service-directory 1";
// A directory of the per-connection bound times a generous number of
// connections fits easily; anything larger is not ours.
constexpr size_t MAX_STATE_BYTES = 64u * 1024 * 1024;

// High half first: "/" (0x2f) becomes "2f". A "-" in the input becomes "2d", so the lone "-" for
// an empty string cannot be mistaken for data.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2 + 1);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    // Never an empty word, so that a line always has every field.
    return out.empty() ? "-" : out;
}

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes Hex. An odd length or a character outside 0-9 and a-f is refused, and out may then hold
// the bytes decoded before the bad pair.
bool Unhex(const std::string& text, std::string& out) {
    out.clear();
    if (text == "-") return true;
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = Nibble(text[i]), lo = Nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

}  // namespace

std::string StatePath(const std::string& busId, std::string& error) {
    std::string folder = protocol::RuntimeDir(error);
    if (folder.empty()) return std::string();
    std::string id;
    // Keeping letters and digits alone means that no slash or dot of the id reaches the path:
    // "ab-12/x" gives "service-ab12x.directory".
    for (char c : busId)
        if (std::isalnum(static_cast<unsigned char>(c))) id += c;
    return folder + "/service-" + (id.empty() ? std::string("default") : id) + ".directory";
}

bool SaveState(const std::string& path, const std::vector<Endpoint>& endpoints, std::string& error) {
    std::string text = std::string(HEADER) + "\n";
    for (const auto& e : endpoints)
        text += Hex(e.id) + " " + Hex(e.connection) + " " + std::to_string(e.pid) + " " + Hex(e.eventName) +
                " " + Hex(e.appId) + " " + Hex(e.socketName) + "\n";
    std::string temporary = path + ".new";
    // The temporary file sits beside path because rename cannot cross file systems. O_TRUNC clears
    // what an interrupted save left behind, and O_NOFOLLOW refuses a symbolic link under that
    // name.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // write may take only part of the text, so each round goes on from done.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "cannot write " + temporary + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            close(fd);
            unlink(temporary.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (rename(temporary.c_str(), path.c_str()) < 0) {
        error = "cannot replace " + path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::vector<Endpoint> LoadState(const std::string& path) {
    std::vector<Endpoint> out;
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the S_ISREG test
    // then turns it away.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return out;
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= MAX_STATE_BYTES) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = read(fd, &text[done], text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // If the file ended before its stated size, this cuts off the zero bytes that were never
        // filled.
        text.resize(done);
    }
    close(fd);
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != HEADER) return out;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string id, connection, pid, name, appId, socket, extra;
        Endpoint e;
        // Exactly six words are wanted, so reading a seventh must fail. At most nine digits keep
        // the pid within 999999999, which fits a 32-bit int, so stol cannot throw.
        if (!(words >> id >> connection >> pid >> name >> appId >> socket) || (words >> extra) ||
            !Unhex(id, e.id) || !Unhex(connection, e.connection) || !Unhex(name, e.eventName) ||
            !Unhex(appId, e.appId) || !Unhex(socket, e.socketName) ||
            pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9)
            return {};
        e.pid = static_cast<pid_t>(std::stol(pid));
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace service
}  // namespace tarvik
