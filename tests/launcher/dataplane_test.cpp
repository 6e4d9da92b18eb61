// SPDX-License-Identifier: MIT
// Events between launchers when things go wrong: the service killed during a
// flood, a receiver stopped, senders that exit at once, a receiver paused
// past its sender's end, a same-user process that forges, and another user
// who tries to listen in or stand in for the service.
#include "LauncherTestSupport.h"

#include "Frame.h"
#include "RuntimeDir.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cstring>
#include <thread>

namespace tarvik {
namespace test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DataPlaneTest : public ::testing::Test {
protected:
    explicit DataPlaneTest(bool withService = true) : bus(withService) {}
    void SetUp() override { ASSERT_TRUE(bus.Ok()) << bus.Error(); }
    void TearDown() override {
        for (auto& peer : peers) {
            peer->Process().Signal(SIGCONT);
            EXPECT_EQ(peer->Quit(), 0) << peer->Process().Transcript();
        }
        peers.clear();
        EXPECT_EQ(bus.StopServiceAndCollectReports(), "");
    }
    // A registered peer; its endpoint id.
    std::string Start(const std::string& appId) {
        peers.push_back(std::make_unique<Peer>(bus, appId));
        return peers.back()->Register();
    }
    Peer& At(size_t i) { return *peers[i]; }

    PrivateBus bus;
    std::vector<std::unique_ptr<Peer>> peers;
};

// Polls until check() holds (each side reports through its own pipe).
template <typename Check>
bool Eventually(Check check) {
    auto deadline = Clock::now() + WAIT_LIMIT * 3;
    while (Clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return check();
}

TEST_F(DataPlaneTest, KillingTheServiceDuringAFloodLosesNothing) {
    std::string a = Start("LSTA"), b = Start("LSTB");
    Start("SEND");
    At(2).EndPoints(3);
    constexpr int COUNT = 10000;
    At(2).Command("suite " + std::to_string(COUNT) + " 200 " + a + " " + b);
    ASSERT_TRUE(bus.KillService(SIGKILL));
    At(2).Command("host " + std::to_string(COUNT) + " 200");
    ASSERT_FALSE(At(2).Process().Expect("sent 0").empty()) << At(2).Process().Transcript();
    ASSERT_FALSE(At(2).Process().Expect("sent 0").empty()) << At(2).Process().Transcript();
    for (size_t i : {0u, 1u}) {
        EXPECT_EQ(At(i).WaitFor(2 * COUNT), 2u * COUNT);
        Peer::Stats s = At(i).GetStats();
        EXPECT_EQ(s.received, 2u * COUNT);
        EXPECT_EQ(s.outOfOrder, 0u);
    }
    EXPECT_EQ(At(2).GetStats().errors, 0u);
    // The new service took up the directory: same endpoints, same ids.
    std::vector<std::string> ids = At(2).EndPoints(3);
    EXPECT_NE(std::find(ids.begin(), ids.end(), a), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), b), ids.end());
}

TEST_F(DataPlaneTest, SendingNeverWaitsForTheService) {
    std::string a = Start("LSTA");
    Start("SEND");
    At(1).EndPoints(2);
    // A service that answers nobody: events between applications go on.
    pid_t service = bus.ServicePid();
    ASSERT_GT(service, 0);
    kill(service, SIGSTOP);
    EXPECT_EQ(At(1).Send("suite 1000 200 " + a), 0);
    EXPECT_EQ(At(1).Send("host 1000 200"), 0);
    EXPECT_EQ(At(0).WaitFor(2000), 2000u);
    EXPECT_LT(At(1).GetStats().longestSendMs, 10000);
    kill(service, SIGCONT);
}

TEST_F(DataPlaneTest, AStoppedReceiverHoldsUpNobody) {
    std::string a = Start("LSTA"), b = Start("LSTB");
    Start("SEND");
    At(2).EndPoints(3);
    At(1).Process().Signal(SIGSTOP);
    constexpr int COUNT = 20000;  // 60 KB each: 1.2 GB, far more than anything holds
    EXPECT_EQ(At(2).Send("suite " + std::to_string(COUNT) + " 60000 " + a + " " + b), 0);
    EXPECT_EQ(At(0).WaitFor(COUNT), static_cast<size_t>(COUNT));
    // The sender went on, and so did the one that reads: no send waited out
    // a time-out (a limit far above the stall bound, far below a bus's).
    EXPECT_LT(At(2).GetStats().longestSendMs, 10000);
    At(1).Process().Signal(SIGCONT);
    // The stopped one gets what was queued for it before it stopped taking
    // any, and its sender an error for each of the others.
    Peer::Stats sender, late;
    EXPECT_TRUE(Eventually([&] {
        sender = At(2).GetStats();
        late = At(1).GetStats();
        return late.received + sender.unreachable[b] == static_cast<size_t>(COUNT);
    })) << late.received << " received and " << sender.unreachable[b] << " errors";
    EXPECT_GT(sender.unreachable[b], 0u);
    EXPECT_EQ(sender.unreachable.count(a), 0u);
    EXPECT_EQ(late.outOfOrder, 0u);
    Peer::Stats first = At(0).GetStats();
    EXPECT_EQ(first.received, static_cast<size_t>(COUNT));
    EXPECT_EQ(first.outOfOrder, 0u);
    // Reading again, it gets what comes next.
    EXPECT_EQ(At(2).Send("suite 5 100 " + b), 0);
    EXPECT_EQ(At(1).WaitFor(late.received + 5), late.received + 5);
}

TEST_F(DataPlaneTest, SendersThatExitAtOnceLoseNothing) {
    constexpr size_t LISTENERS = 10, SENDERS = 40, COUNT = 1000;
    for (size_t i = 0; i < LISTENERS; ++i) Start("L" + std::to_string(i));
    for (size_t i = 0; i < SENDERS; ++i) Start("S" + std::to_string(i));
    for (size_t i = 0; i < SENDERS; ++i) At(LISTENERS + i).EndPoints(LISTENERS + SENDERS);
    for (size_t i = 0; i < SENDERS; ++i) {
        At(LISTENERS + i).Command("host " + std::to_string(COUNT) + " 200");
        At(LISTENERS + i).Command("quit");
    }
    for (size_t i = 0; i < SENDERS; ++i) {
        Peer& s = At(LISTENERS + i);
        EXPECT_FALSE(s.Process().Expect("bye", WAIT_LIMIT * 3).empty()) << s.Process().Transcript();
        EXPECT_EQ(s.Process().Finish(), 0);
    }
    peers.resize(LISTENERS);
    for (size_t i = 0; i < LISTENERS; ++i) {
        EXPECT_EQ(At(i).WaitFor(SENDERS * COUNT), SENDERS * COUNT);
        EXPECT_EQ(At(i).GetStats().outOfOrder, 0u);
    }
}

TEST_F(DataPlaneTest, AReceiverPausedPastItsSendersEndGetsEverything) {
    Start("LSTN");
    At(0).Process().Signal(SIGSTOP);
    Start("SEND");
    At(1).EndPoints(2);
    EXPECT_EQ(At(1).Send("host 100 200"), 0);
    EXPECT_EQ(At(1).Quit(), 0);
    At(0).Process().Signal(SIGCONT);
    EXPECT_EQ(At(0).WaitFor(100), 100u);
    EXPECT_EQ(At(0).GetStats().outOfOrder, 0u);
    peers.resize(1);
}

// ---- forging ----

// A raw registration with the service, as a launcher would make it.
struct RawEndpoint {
    std::string id;
    std::vector<std::pair<std::string, std::string>> directory;  // id, socket name
};

RawEndpoint RawRegister(sd_bus* bus, const std::string& socketName) {
    RawEndpoint out;
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_call(bus, &m, "com.brenlo.Tarvik.ServiceManager4",
                                   "/com/brenlo/Tarvik/ServiceManager4", "com.brenlo.Tarvik.ServiceManager4",
                                   "Register");
    std::string name = EVENT_NAME, app = "FORGER";
    sd_bus_message_append_array(m, 'y', name.data(), name.size());
    sd_bus_message_append_array(m, 'y', app.data(), app.size());
    sd_bus_message_append_array(m, 'y', socketName.data(), socketName.size());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call(bus, m, 0, &error, &reply) >= 0) {
        auto bytes = [&](std::string& s) {
            const void* p = nullptr;
            size_t n = 0;
            sd_bus_message_read_array(reply, 'y', &p, &n);
            s.assign(static_cast<const char*>(p), n);
        };
        bytes(out.id);
        sd_bus_message_enter_container(reply, 'a', "(ayayayu)");
        while (sd_bus_message_enter_container(reply, 'r', "ayayayu") > 0) {
            std::string id, appId, socket;
            uint32_t pid;
            bytes(id);
            bytes(appId);
            bytes(socket);
            sd_bus_message_read(reply, "u", &pid);
            sd_bus_message_exit_container(reply);
            out.directory.emplace_back(id, socket);
        }
    } else {
        ADD_FAILURE() << "cannot register: " << (error.message ? error.message : "");
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    sd_bus_message_unref(reply);
    return out;
}

int ConnectTo(const std::string& socketName) {
    std::string why;
    std::string path = protocol::RuntimeDir(why) + "/" + socketName;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        close(fd);
        return -1;
    }
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// What the listener answers to a hello claiming ids: WELCOME, REFUSE or
// CLOSED.
std::string Hello(int fd, const std::vector<std::string>& ids) {
    std::string frame;
    protocol::AppendHelloFrame(ids, frame);
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return "CLOSED";
    char header[protocol::FRAME_HEADER_SIZE];
    if (recv(fd, header, sizeof header, MSG_WAITALL) != static_cast<ssize_t>(sizeof header)) return "CLOSED";
    uint16_t kind;
    std::memcpy(&kind, header + 4, 2);
    return kind == static_cast<uint16_t>(protocol::FrameKind::WELCOME) ? "WELCOME" : "REFUSE";
}

void SendEvent(int fd, const std::string& type, const std::string& data) {
    protocol::EventView e;
    std::string name = EVENT_NAME, app = "FORGER";
    e.eventName = {name.data(), name.size()};
    e.type = {type.data(), type.size()};
    e.appId = {app.data(), app.size()};
    e.data = {data.data(), data.size()};
    e.dataSize = data.size();
    std::string frame;
    protocol::AppendEventFrame(e, frame);
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// True when the listener closed the connection.
bool Closed(int fd) {
    char byte;
    return recv(fd, &byte, 1, 0) == 0;
}

std::string SuiteFrom(const std::string& source, const std::string& to) {
    return "<data><payload>0:forged</payload><payloadEncoding>BASE64</payloadEncoding><source><endPoint>"
           "<endPointId>" + source + "</endPointId><appId>X</appId></endPoint></source><destinations>"
           "<endPoint><endPointId>" + to + "</endPointId><appId></appId></endPoint></destinations></data>";
}

TEST_F(DataPlaneTest, ASameUserProcessCannotSpeakForAnotherEndpoint) {
    std::string listener = Start("LSTN"), victim = Start("VCTM");
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_new(&raw), 0);
    sd_bus_set_address(raw, bus.Address().c_str());
    sd_bus_set_bus_client(raw, 1);
    ASSERT_GE(sd_bus_start(raw), 0);
    RawEndpoint forger = RawRegister(raw, protocol::NewSocketName());
    std::string listenerSocket;
    for (const auto& e : forger.directory)
        if (e.first == listener) listenerSocket = e.second;
    ASSERT_FALSE(listenerSocket.empty());

    // Another process's endpoint cannot be claimed.
    int fd = ConnectTo(listenerSocket);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Hello(fd, {victim}), "REFUSE");
    close(fd);

    // Bound to its own endpoint, it may not send as the victim...
    fd = ConnectTo(listenerSocket);
    EXPECT_EQ(Hello(fd, {forger.id}), "WELCOME");
    SendEvent(fd, "tarvik.SuiteMessage.seq", SuiteFrom(victim, listener));
    EXPECT_TRUE(Closed(fd));
    close(fd);
    // ...nor hand out endpoint lists or answers, which come from the
    // service alone.
    fd = ConnectTo(listenerSocket);
    EXPECT_EQ(Hello(fd, {forger.id}), "WELCOME");
    SendEvent(fd, "tarvik.GetEndPoints",
              "<data><checkServiceOnly>false</checkServiceOnly><result><source><endPoint><endPointId>" + victim +
                  "</endPointId><appId>X</appId></endPoint></source><endPoints></endPoints></result></data>");
    EXPECT_TRUE(Closed(fd));
    close(fd);
    // ...nor tell it that a message was lost.
    fd = ConnectTo(listenerSocket);
    EXPECT_EQ(Hello(fd, {forger.id}), "WELCOME");
    SendEvent(fd, "tarvik.ErrorMessage",
              "<data><error>DestinationUnreachable</error><fault>" + std::string("<endPoint><endPointId>") +
                  victim + "</endPointId><appId>X</appId></endPoint></fault></data>");
    EXPECT_TRUE(Closed(fd));
    close(fd);
    // Malformed frames end the connection and nothing else.
    fd = ConnectTo(listenerSocket);
    EXPECT_EQ(Hello(fd, {forger.id}), "WELCOME");
    std::string garbage(64, '\xff');
    send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(Closed(fd));
    close(fd);

    // Its own launcher refuses to send as another endpoint, with an error.
    EXPECT_EQ(At(1).Send("forge " + listener + " " + listener), 1);
    // What is its own still goes through, and it is all the listener got.
    EXPECT_EQ(At(1).Send("suite 1 10 " + listener), 0);
    EXPECT_EQ(At(0).WaitFor(1), 1u);
    EXPECT_EQ(At(0).GetStats().received, 1u);
    Peer::Stats victimStats;
    EXPECT_TRUE(Eventually([&] { return (victimStats = At(1).GetStats()).errors == 1; }));
    sd_bus_flush_close_unref(raw);
}

TEST_F(DataPlaneTest, AnotherUserCanNeitherConnectNorStandInForTheService) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    if (std::string(bus.Kind()) != "dbus-daemon") GTEST_SKIP() << "socket owned by the broker";
    Start("LSTN");
    ASSERT_EQ(chmod(bus.Folder().c_str(), 0755), 0);
    std::string why, folder = protocol::RuntimeDir(why), socketName;
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* entry = readdir(dir))
        if (protocol::IsSocketName(entry->d_name)) socketName = entry->d_name;
    closedir(dir);
    ASSERT_FALSE(socketName.empty());
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        // The folder is closed to it, and so every socket in it.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = folder + "/" + socketName;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bool reached = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno != EACCES;
        _exit(reached ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

class DataPlaneWithoutServiceTest : public DataPlaneTest {
protected:
    DataPlaneWithoutServiceTest() : DataPlaneTest(false) {}
};

TEST_F(DataPlaneWithoutServiceTest, AnotherUserCannotStandInForTheService) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    if (std::string(bus.Kind()) != "dbus-daemon") GTEST_SKIP() << "socket owned by the broker";
    ASSERT_EQ(chmod(bus.Folder().c_str(), 0755), 0);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Owns the service's name and counts what applications call on it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        sd_bus* b = nullptr;
        if (sd_bus_new(&b) < 0 || sd_bus_set_address(b, bus.Address().c_str()) < 0 ||
            sd_bus_set_bus_client(b, 1) < 0 || sd_bus_start(b) < 0 ||
            sd_bus_request_name(b, "com.brenlo.Tarvik.ServiceManager4", 0) < 0)
            _exit(3);
        int calls = 0;
        sd_bus_add_filter(
            b, nullptr,
            [](sd_bus_message* m, void* count, sd_bus_error*) {
                if (sd_bus_message_is_method_call(m, nullptr, nullptr) > 0 &&
                    std::strcmp(sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "",
                                "com.brenlo.Tarvik.ServiceManager4") == 0)
                    ++*static_cast<int*>(count);
                return 0;
            },
            &calls);
        if (write(ready[1], "1", 1) != 1) _exit(4);
        for (;;) {
            pollfd p[2] = {{sd_bus_get_fd(b), POLLIN, 0}, {done[0], POLLIN, 0}};
            while (sd_bus_process(b, nullptr) > 0) {
            }
            poll(p, 2, -1);
            if (p[1].revents) break;
        }
        _exit(calls == 0 ? 0 : 10 + calls);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    // The application's requests find no service of its user, and say so.
    peers.push_back(std::make_unique<Peer>(bus, "APPL"));
    peers.back()->Command("subscribe");
    peers.back()->Command("ask");
    Peer::Stats s;
    EXPECT_TRUE(Eventually([&] { return (s = At(0).GetStats()).errors > 0; }));
    ASSERT_EQ(write(done[1], "1", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stand-in got calls: " << status;
    EXPECT_TRUE(At(0).Process().Expect("tarvik.GetEndPoints", 1s).empty());
}

}  // namespace
}  // namespace test
}  // namespace tarvik
