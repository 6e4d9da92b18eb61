// SPDX-License-Identifier: MIT
// A temporary folder tree of desktop entries and programs for the tests.
#ifndef TARVIK_TESTS_SUPPORT_TEST_TREE_H
#define TARVIK_TESTS_SUPPORT_TEST_TREE_H

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvik {
namespace test {

class TestTree {
public:
    TestTree() {
        char name[] = "/tmp/tarvik-tool-XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        root_ = name;
    }
    ~TestTree() {
        std::string command = "rm -rf '" + root_ + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
    TestTree(const TestTree&) = delete;
    TestTree& operator=(const TestTree&) = delete;

    const std::string& Root() const { return root_; }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

    // Writes the file, making its folders; returns its absolute path.
    std::string Write(const std::string& relative, const std::string& text, mode_t mode = 0644) const {
        std::string path = Path(relative);
        for (size_t at = root_.size() + 1; (at = path.find('/', at)) != std::string::npos; ++at)
            mkdir(path.substr(0, at).c_str(), 0755);
        std::string aside = path + ".new";
        {
            std::ofstream out(aside, std::ios::binary | std::ios::trunc);
            out << text;
        }
        chmod(aside.c_str(), mode);
        // Replaced whole, as editors and package managers do.
        std::rename(aside.c_str(), path.c_str());
        return path;
    }

    void Remove(const std::string& relative) const { unlink(Path(relative).c_str()); }

    bool Exists(const std::string& relative) const {
        struct stat st;
        return lstat(Path(relative).c_str(), &st) == 0;
    }

    std::string Read(const std::string& relative) const {
        std::ifstream in(Path(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Polls for the file with a generous deadline.
    bool WaitFor(const std::string& relative, std::chrono::seconds limit = std::chrono::seconds(30)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!Exists(relative)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    std::string root_;
};

// A desktop entry of ours.
inline std::string Entry(const std::string& code, const std::string& specifier, const std::string& exec,
                         const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=Test " + code + "\nExec=" + exec +
           "\nX-Tarvik-AppCode=" + code + "\nX-Tarvik-TargetSpecifier=" + specifier + "\n" + extra;
}

// Arguments as the recording program wrote them, each ended by a NUL.
inline std::vector<std::string> SplitRecorded(const std::string& text) {
    std::vector<std::string> args;
    size_t begin = 0;
    for (size_t at; (at = text.find('\0', begin)) != std::string::npos; begin = at + 1)
        args.push_back(text.substr(begin, at - begin));
    return args;
}

}  // namespace test
}  // namespace tarvik

#endif  // TARVIK_TESTS_SUPPORT_TEST_TREE_H
