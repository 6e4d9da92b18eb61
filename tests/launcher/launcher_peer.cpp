// A second application for the launcher's tests: it loads the launcher and
// either echoes every event it receives or sends a numbered series.
//   launcher_peer LAUNCHER echo EVENTNAME
//   launcher_peer LAUNCHER send EVENTNAME COUNT   (sends after a line on stdin)
//   launcher_peer LAUNCHER burst EVENTNAME COUNT  (the same with 32 KiB events,
//                                                  then Terminate2 and exit at once)
// It prints "ready" once registered and ends at the end of its input.
#include "LauncherApi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

LauncherApi api;
std::string eventName;

struct Copy {
    std::string type, appId, auxText, data;
    int32_t scope = 0;
};

void Echo(void*, EventData_& record) {
    auto text = [](const char* p) { return std::string(p ? p : ""); };
    Copy copy{text(record.type), text(record.appId), text(record.auxText), text(record.data),
              record.scope};
    bool failed = record.failure != 0;
    api.FreeEventData(&record);
    if (failed) return;
    EventData_ out{};
    out.type = copy.type.c_str();
    out.scope = copy.scope;
    out.appId = copy.appId.c_str();
    out.auxText = copy.auxText.c_str();
    out.data = copy.data.c_str();
    Status_ status{};
    api.DispatchEvent(eventName.c_str(), &out, &status);
    if (status.code != 0) std::fprintf(stderr, "peer: echo failed: %s\n", status.text);
    api.FreeStatusData(&status);
}

void Ignore(void*, EventData_& record) { api.FreeEventData(&record); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s LAUNCHER echo|send EVENTNAME [COUNT]\n", argv[0]);
        return 2;
    }
    std::string error = api.Load(argv[1]);
    if (!error.empty()) {
        std::fprintf(stderr, "peer: %s\n", error.c_str());
        return 1;
    }
    std::string mode = argv[2];
    eventName = argv[3];
    Status_ status{};
    api.RegisterForEvents(eventName.c_str(), {mode == "echo" ? Echo : Ignore, nullptr}, &status);
    api.FreeStatusData(&status);
    std::cout << "ready" << std::endl;

    std::string line;
    if (mode == "send" || mode == "burst") {
        long count = argc > 4 ? std::atol(argv[4]) : 0;
        if (!std::getline(std::cin, line)) return 1;
        for (long i = 0; i < count; ++i) {
            std::string data = std::to_string(i);
            if (mode == "burst") data.resize(32u << 10, '.');
            EventData_ out{};
            out.type = "tarvik.HostMessage.seq";
            out.appId = "peer";
            out.data = data.c_str();
            Status_ sent{};
            api.DispatchEvent(eventName.c_str(), &out, &sent);
            if (sent.code != 0) std::fprintf(stderr, "peer: send failed: %s\n", sent.text);
            api.FreeStatusData(&sent);
        }
        std::cout << "sent" << std::endl;
        if (mode == "burst") {
            // What was accepted must go out even when the process ends now.
            api.Terminate2();
            dlclose(api.handle);
            return 0;
        }
    }
    while (std::getline(std::cin, line)) {
    }
    api.Terminate2();
    dlclose(api.handle);
    return 0;
}
