// SPDX-License-Identifier: MIT
// The fixture of the client tests: the launcher slot that the library under
// test loads from, and listeners that record what reaches them.
#ifndef TARVIK_TESTS_CLIENT_FIXTURE_H
#define TARVIK_TESTS_CLIENT_FIXTURE_H

#include "CopyOut.h"
#include "FakeLauncherControl.h"
#include "MessageCollector.h"
#include "MessageXml.h"
#include "ServiceManagerAPI.h"
#include "TarvikMessageLib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvik_client_test {

namespace fs = std::filesystem;

// Files are renamed into the slot, never rewritten in place: a library that
// is still mapped keeps its old file.
inline void PutFileInSlot(const std::function<void(const fs::path&)>& write) {
    const fs::path slot(FAKE_SLOT);
    fs::create_directories(slot.parent_path());
    const fs::path next = slot.string() + ".next";
    write(next);
    fs::rename(next, slot);
}

// The fake launcher built as variant ("full", "no-register", "no-dispatch",
// "no-free-status", "no-terminate").
inline void PutLauncher(const std::string& variant) {
    PutFileInSlot([&](const fs::path& target) {
        fs::copy_file(fs::path(FAKE_LAUNCHERS) / variant / "ServiceManager-Launcher.so", target,
                      fs::copy_options::overwrite_existing);
    });
}

inline void PutNonLibrary() {
    PutFileInSlot([](const fs::path& target) {
        std::ofstream(target) << "not a shared library\n";
    });
}

inline void EmptySlot() {
    std::error_code ignored;
    fs::remove(FAKE_SLOT, ignored);
}

// Every test starts with the complete fake in the slot and a clean record
// of calls, and leaves no launcher loaded.
class FakeLauncherTest : public testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        PutLauncher("full");
    }
    void TearDown() override {
        zolt::servicemgr::api4::ServiceManager::Unload();
        fake::Reset();
        EmptySlot();
    }
};

// The resolve error for a launcher function.
inline std::string ResolveError(const std::string& function) {
    return "ZOLT Lib resolve error. Function not found:  " + function;
}

using tarvik::test::MessageCollector;
using tarvik::test::TypeOf;

inline std::string AppIdOf(const brenlo::tarvik::api::TarvikMessage& m) {
    return brenlo::tarvik::impl::CopyOut(m.GetAppIdSize(), [&](char* b) { m.GetAppId(b); });
}
inline std::string DataOf(const brenlo::tarvik::api::TarvikMessage& m) {
    return brenlo::tarvik::impl::CopyOut(m.GetDataSize(), [&](char* b) { m.GetData(b); });
}
inline std::string IdOf(const brenlo::tarvik::api::EndPoint& e) {
    return brenlo::tarvik::impl::CopyOut(e.GetIdSize(), [&](char* b) { e.GetId(b); });
}
inline std::string AppIdOf(const brenlo::tarvik::api::EndPoint& e) {
    return brenlo::tarvik::impl::CopyOut(e.GetAppIdSize(), [&](char* b) { e.GetAppId(b); });
}

using tarvik::test::EndPointXml;

// An endpoint-list reply: source first, then the listed (id, appId) pairs.
inline fake::Event EndPointsReply(const std::pair<std::string, std::string>& source,
                                  const std::vector<std::pair<std::string, std::string>>& list,
                                  bool checkServiceOnly = false) {
    std::string endPoints;
    for (const auto& entry : list) endPoints += EndPointXml(entry.first, entry.second);
    fake::Event event;
    event.type = "tarvik.GetEndPoints";
    event.appId = "SERVICE";
    event.data = tarvik::test::EndPointListData(checkServiceOnly ? "true" : "false",
                                                EndPointXml(source.first, source.second), endPoints);
    return event;
}

inline fake::Event MakeEvent(const std::string& type, const std::string& data,
                             const std::string& appId = "SENDER") {
    fake::Event event;
    event.type = type;
    event.appId = appId;
    event.data = data;
    return event;
}

}  // namespace tarvik_client_test

#endif  // TARVIK_TESTS_CLIENT_FIXTURE_H
