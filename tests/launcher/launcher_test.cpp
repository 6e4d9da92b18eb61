// SPDX-License-Identifier: MIT
// The launcher library loaded into the test process, on a private bus of its
// own per test with the build tree's service manager: its stubs and records,
// failing at once without bus or service, events between two processes,
// delivery order, termination (from inside a callback too), fork, and
// renewal when the service starts late or restarts.
#include "LauncherTestSupport.h"

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THREAD_SANITIZER 1
#endif
#endif
#ifndef THREAD_SANITIZER
#define THREAD_SANITIZER 0
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADDRESS_SANITIZER 1
#endif
#endif
#ifndef ADDRESS_SANITIZER
#define ADDRESS_SANITIZER 0
#endif

namespace tarvik {
namespace test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

LauncherApi& api = Api();
// The numbered host events that peers send.
const char* const SEQ = "tarvik.HostMessage.seq";

class LauncherTest : public ::testing::Test {
protected:
    explicit LauncherTest(bool withService = true) : bus(withService) {}

    void SetUp() override {
        ASSERT_TRUE(bus.Ok()) << bus.Error();
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
        ASSERT_EQ(api.Load(LAUNCHER_PATH), "");
    }

    void TearDown() override {
        for (auto& peer : peers) EXPECT_EQ(peer->Quit(), 0) << peer->Process().Transcript();
        peers.clear();
        if (api.handle) {
            api.Terminate2();
            dlclose(api.handle);
            api.handle = nullptr;
        }
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        EXPECT_EQ(bus.StopServiceAndCollectReports(), "");
    }

    Peer& StartPeer(const std::string& appId = "peer") {
        peers.push_back(std::make_unique<Peer>(bus, appId));
        peers.back()->Register();
        return *peers.back();
    }

    PrivateBus bus;
    std::vector<std::unique_ptr<Peer>> peers;
    // Members, so that they outlive the Terminate2 of TearDown.
    Collector collector;
    Collector second;
};

class LauncherWithoutServiceTest : public LauncherTest {
protected:
    LauncherWithoutServiceTest() : LauncherTest(false) {}
};

// The error events that reached the collector: "CODE TYPE REASON".
std::vector<std::string> Errors(Collector& c) {
    std::vector<std::string> out;
    for (const auto& e : c.Events("tarvik.ErrorMessage"))
        out.push_back(Between(e.data, "<error>", "</error>") + " " + Between(e.data, "<type>", "</type>") + " " +
                      Between(e.data, "<reason>", "</reason>"));
    return out;
}

TEST_F(LauncherTest, IdentityAndUpdateStubsSayServiceNotAvailable) {
    std::vector<Status_> records = {
        api.QISConnect("a", true),
        api.QISDisconnect("a", "b"),
        api.QISFetchAccessToken("1", "2", "3", "4", "5", "6", "7"),
        api.QISFetchAccounts("a", "b", "c"),
        api.QISSetProxyCredentials("a", "b", "c"),
    };
    for (auto& status : records) {
        EXPECT_NE(status.code, 0);
        EXPECT_NE(Text(status.text).find("service not available"), std::string::npos);
        api.FreeStatusData(&status);
        EXPECT_EQ(status.text, nullptr);
        api.FreeStatusData(&status);  // once released, a second call does nothing
    }
    UpdateExtensionsData_ update{};
    api.CheckForUpdates("a", nullptr, "c", &update);
    EXPECT_NE(update.code, 0);
    EXPECT_NE(Text(update.firstText).find("service not available"), std::string::npos);
    UpdateExtensionsData_ copy = update;
    api.FreeUpdateExtensionsData(&update);
    api.FreeUpdateExtensionsData(&copy);  // the same texts again: released once only

    // Texts the launcher did not hand out are not its to release.
    char own[] = "not the launcher's";
    Status_ foreign{1, own, 0};
    api.FreeStatusData(&foreign);
    EventData_ event{};
    event.type = own;
    api.FreeEventData(&event);
    EXPECT_STREQ(own, "not the launcher's");
}

TEST_F(LauncherTest, NoSessionBusFailsAtOnceWithTheCause) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvik/bus", 1);
    StatusOutcome reg = Register(collector);
    EXPECT_EQ(reg.code, NO_BUS);
    EXPECT_NE(reg.text.find("session bus"), std::string::npos) << reg.text;
    for (const char* type : {"tarvik.HostMessage.x", "tarvik.IsAppRunning"}) {
        StatusOutcome sent = Dispatch(type, "<data></data>");
        EXPECT_EQ(sent.code, NO_BUS) << type;
        EXPECT_NE(sent.text.find("session bus"), std::string::npos) << sent.text;
    }
    // The application hears of it too, with the type and the cause.
    ASSERT_TRUE(collector.WaitFor(2, "tarvik.ErrorMessage"));
    auto errors = Errors(collector);
    EXPECT_EQ(errors[0].rfind("BusUnavailable tarvik.HostMessage.x cannot connect to the session bus", 0), 0u)
        << errors[0];
    EXPECT_EQ(errors[1].rfind("BusUnavailable tarvik.IsAppRunning ", 0), 0u) << errors[1];
}

TEST_F(LauncherWithoutServiceTest, WithoutServiceEverythingFailsAtOnceWithTheCause) {
    EXPECT_EQ(Register(collector).code, 0);
    // Events wait for their receivers, a request for the service: neither
    // can be had, and both say so as soon as the bus does.
    EXPECT_EQ(Dispatch("tarvik.HostMessage.x", "data").code, 0);
    EXPECT_EQ(Dispatch("tarvik.GetEndPoints", "<data></data>").code, 0);
    ASSERT_TRUE(collector.WaitFor(2, "tarvik.ErrorMessage"));
    for (const auto& e : Errors(collector)) {
        EXPECT_EQ(e.rfind("ServiceUnavailable ", 0), 0u) << e;
        EXPECT_NE(e.find("ServiceUnknown"), std::string::npos) << e;
    }
    auto errors = Errors(collector);
    EXPECT_TRUE(errors[0].find("tarvik.HostMessage.x") != std::string::npos ||
                errors[1].find("tarvik.HostMessage.x") != std::string::npos);
}

TEST_F(LauncherTest, RefusesWhatCannotTravel) {
    Register(collector);
    Status_ status{};
    api.DispatchEvent(EVENT_NAME, nullptr, &status);
    EXPECT_NE(Take(status).code, 0);
    api.RegisterForEvents(EVENT_NAME, {nullptr, nullptr}, &status);
    EXPECT_NE(Take(status).code, 0);
    StatusOutcome big = Dispatch("tarvik.HostMessage." + std::string(9u << 20, 'x'), "data");
    EXPECT_EQ(big.code, TOO_LARGE);
    EXPECT_NE(big.text.find("too large"), std::string::npos) << big.text;
    StatusOutcome request = Dispatch("tarvik.LaunchApp", std::string(2u << 20, 'x'));
    EXPECT_EQ(request.code, TOO_LARGE);
    ASSERT_TRUE(collector.WaitFor(2, "tarvik.ErrorMessage"));
    EXPECT_EQ(Errors(collector)[1].rfind("MessageTooLarge tarvik.LaunchApp ", 0), 0u) << Errors(collector)[1];
    // A null status record is allowed.
    api.DispatchEvent(EVENT_NAME, nullptr, nullptr);
}

// The launcher's threads, by name, with their blocked-signal masks.
std::vector<std::pair<std::string, unsigned long long>> LauncherThreads() {
    std::vector<std::pair<std::string, unsigned long long>> threads;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return threads;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("tarvik-", 0) != 0) continue;
        std::ifstream status(base + "/status");
        std::string line;
        unsigned long long mask = 0;
        while (std::getline(status, line))
            if (line.rfind("SigBlk:", 0) == 0) mask = std::stoull(line.substr(7), nullptr, 16);
        threads.emplace_back(name, mask);
    }
    closedir(dir);
    return threads;
}

TEST_F(LauncherTest, OneThreadThatBlocksSignalsAndSurvivesTheBusGoingAway) {
    Register(collector);
    EndPointsOf(collector, 1);
    auto threads = LauncherThreads();
    ASSERT_EQ(threads.size(), 1u);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD})
        EXPECT_TRUE(threads[0].second & (1ull << (sig - 1))) << "takes signal " << sig;

    // The bus ends: requests fail with a text, and the process lives on.
    bus.StopBus();
    StatusOutcome o{0, ""};
    auto until = Clock::now() + WAIT_LIMIT;
    while (Clock::now() < until) {
        o = Dispatch("tarvik.GetEndPoints", "");
        if (o.code != 0) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(o.code, NO_BUS);
    EXPECT_FALSE(o.text.empty());
    api.Terminate2();
    EXPECT_TRUE(LauncherThreads().empty());
}

TEST_F(LauncherTest, EventsArriveByteForByteAndNeverComeBack) {
    Register(collector);
    Peer& peer = StartPeer();
    peer.Command("echo");
    ASSERT_FALSE(peer.Process().Expect("echoing").empty());
    EndPointsOf(collector, 2);

    struct Case {
        std::string type, appId, auxText;
        size_t dataSize;
        int32_t scope;
    };
    const std::vector<Case> cases = {
        {"tarvik.HostMessage.empty", "", "", 0, 0},
        {"tarvik.HostMessage.\xc3\x28\xff", "app\xff\xfe\x80id", "aux\x01", 17, 1},
        {"tarvik.HostMessage.inline-limit", "app", "", 64u << 10, 1},
        {"tarvik.HostMessage.memfd", "app", "x", (64u << 10) + 1, 1},
        {"tarvik.HostMessage.mib", "app", "", 1u << 20, 1},
        {"tarvik.HostMessage.huge", "app", "", 200u << 20, 1},
    };
    unsigned seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        collector.Clear();
        std::string data = Pattern(c.dataSize, ++seed);
        ASSERT_EQ(Dispatch(c.type, data, c.appId, c.auxText, c.scope).code, 0);
        ASSERT_TRUE(collector.WaitFor(1));
        auto events = collector.Events();
        ASSERT_EQ(events.size(), 1u);  // the echo only: never our own event
        const Received& r = events[0];
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.appId, c.appId);
        EXPECT_EQ(r.auxText, c.auxText);
        EXPECT_EQ(r.scope, c.scope);
        EXPECT_EQ(r.failure, 0);
        EXPECT_TRUE(r.auxText2Null);
        EXPECT_EQ(r.data.size(), data.size());
        EXPECT_TRUE(r.data == data);
    }
}

TEST_F(LauncherTest, EventsArriveInOrderPastThrowingCallbacks) {
    constexpr int COUNT = 2000;
    collector.hook = [](const Received& r) {
        if (r.type == SEQ && std::stoi(r.data) % 7 == 0) throw std::runtime_error("listener failed");
    };
    Register(collector);
    EndPointsOf(collector, 1);
    Peer& peer = StartPeer();
    peer.EndPoints(2);
    EXPECT_EQ(peer.Send("host " + std::to_string(COUNT) + " 8"), 0);
    ASSERT_TRUE(collector.WaitFor(COUNT, SEQ));
    auto events = collector.Events(SEQ);
    ASSERT_EQ(events.size(), static_cast<size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ(std::stoi(events[i].data), i);
        ASSERT_EQ(events[i].appId, "peer");
    }
}

// Far more than a socket holds, sent by a process that terminates right
// after the last: none lost, none reordered.
TEST_F(LauncherTest, BurstBeforeTerminateArrivesWholeAndInOrder) {
    constexpr int COUNT = 600;  // 32 KiB each
    Register(collector);
    EndPointsOf(collector, 1);
    Peer& peer = StartPeer();
    peer.EndPoints(2);
    EXPECT_EQ(peer.Send("host " + std::to_string(COUNT) + " 32768"), 0);
    EXPECT_EQ(peer.Quit(), 0);
    peers.clear();
    ASSERT_TRUE(collector.WaitFor(COUNT, SEQ));
    auto events = collector.Events(SEQ);
    ASSERT_EQ(events.size(), static_cast<size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ(std::stoi(events[i].data), i) << "event " << i;
        ASSERT_EQ(events[i].data.size(), 32768u);
    }
}

TEST_F(LauncherTest, TerminateFromWithinCallbackThenUnload) {
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    collector.hook = [&](const Received& r) {
        if (r.type != SEQ || calls++ > 0) return;
        // A listener that deletes its dispatcher: terminate and unload.
        api.Terminate2();
        dlclose(api.handle);
        api.handle = nullptr;
        returned = true;
    };
    Register(collector);
    EndPointsOf(collector, 1);
    Peer& peer = StartPeer();
    peer.EndPoints(2);
    EXPECT_EQ(peer.Send("host 200 8"), 0);
    ASSERT_TRUE(collector.WaitFor(1, SEQ));
    auto until = Clock::now() + WAIT_LIMIT;
    while (!returned && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(returned);

    // The I/O thread may still be on its way out: the code stays mapped.
    void* still = dlopen(LAUNCHER_PATH, RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    if (still) dlclose(still);

    // Loaded again it works, and its Terminate2 waits for the old thread.
    ASSERT_EQ(api.Load(LAUNCHER_PATH), "");
    Register(second);
    EXPECT_EQ(Dispatch("tarvik.HostMessage.x", "data").code, 0);
    api.Terminate2();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(collector.Count(SEQ), 1u);
}

TEST_F(LauncherTest, TerminateWaitsForRunningCallback) {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    collector.hook = [&](const Received& r) {
        if (r.type != SEQ || entered.exchange(true)) return;
        // Long enough that a Terminate2 not waiting would return first.
        std::this_thread::sleep_for(300ms);
        finished = true;
    };
    Register(collector);
    EndPointsOf(collector, 1);
    Peer& peer = StartPeer();
    peer.EndPoints(2);
    peer.Command("host 100 8");
    auto until = Clock::now() + WAIT_LIMIT;
    while (!entered && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(entered);
    api.Terminate2();
    EXPECT_TRUE(finished);
    size_t seen = collector.Count();
    ASSERT_FALSE(peer.Process().Expect("sent").empty());
    EXPECT_EQ(collector.Count(), seen);  // nothing after Terminate2 returned
}

TEST_F(LauncherTest, ForkedChildFailsCleanlyUntilTerminated) {
    Register(collector);
    ASSERT_EQ(Dispatch("tarvik.HostMessage.x", "parent").code, 0);
    // The launcher's thread idle at the fork: a sanitizer's allocator, unlike
    // the C library's, is not made safe for a child that forks while another
    // thread allocates.
    EndPointsOf(collector, 1);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-minded work here; report through the exit code.
        int failures = 0;
        StatusOutcome inherited = Dispatch("tarvik.HostMessage.x", "child");
        failures += inherited.code != FORKED || inherited.text.empty();
        Collector own;
        failures += Register(own).code != FORKED;
        api.Terminate2();  // forgets the parent's launcher
        // The sanitizers cannot start threads in a forked child (their own
        // locks may be held by a thread of the parent that is not there).
        if (!THREAD_SANITIZER && !ADDRESS_SANITIZER) {
            failures += Dispatch("tarvik.HostMessage.x", "child").code != 0;  // a launcher of its own
            api.Terminate2();
        }
        _exit(failures);
    }
    int status = 0;
    auto until = Clock::now() + WAIT_LIMIT;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the forked child hung";
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent goes on unharmed.
    EXPECT_EQ(Dispatch("tarvik.HostMessage.x", "parent").code, 0);
}

// Sends an Event signal of the service's interface, as anyone on the bus
// could, to every connection.
void SpoofServiceEvent(const std::string& address) {
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    sd_bus_set_address(bus, address.c_str());
    sd_bus_set_bus_client(bus, 1);
    ASSERT_GE(sd_bus_start(bus), 0);
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus, &m, "/com/brenlo/Tarvik/ServiceManager4",
                                        "com.brenlo.Tarvik.ServiceManager4", "Event"),
              0);
    std::string name = EVENT_NAME, type = "tarvik.GetEndPoints",
                data = "<data><checkServiceOnly>false</checkServiceOnly><result><source><endPoint><endPointId>"
                       "forged</endPointId><appId>x</appId></endPoint></source><endPoints></endPoints></result></data>";
    sd_bus_message_append_array(m, 'y', name.data(), name.size());
    sd_bus_message_append_array(m, 'y', type.data(), type.size());
    sd_bus_message_append(m, "i", 0);
    sd_bus_message_append_array(m, 'y', "", 0);
    sd_bus_message_append_array(m, 'y', "", 0);
    sd_bus_message_append_array(m, 'y', data.data(), data.size());
    EXPECT_GE(sd_bus_send(bus, m, nullptr), 0);
    sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus);
}

TEST_F(LauncherWithoutServiceTest, RegistersByItselfWhenTheServiceStartsLate) {
    EXPECT_EQ(Register(collector).code, 0);
    SpoofServiceEvent(bus.Address());
    ASSERT_TRUE(bus.StartService());
    std::vector<std::string> ids = EndPointsOf(collector, 1);
    EXPECT_EQ(ids[0], ids[1]);  // our own endpoint is the one listed
    // Only the owner of the service's name speaks for the service.
    SpoofServiceEvent(bus.Address());
    EndPointsOf(collector, 1);
    for (const auto& e : collector.Events("tarvik.GetEndPoints"))
        EXPECT_EQ(e.data.find("forged"), std::string::npos) << e.data;
}

TEST_F(LauncherTest, KeepsItsEndpointWhenTheServiceIsKilled) {
    Register(collector);
    std::string before = EndPointsOf(collector, 1)[0];
    ASSERT_TRUE(bus.KillService(SIGKILL));
    // The launcher starts a new service by itself, which takes up the
    // directory of the old one.
    auto until = Clock::now() + WAIT_LIMIT;
    while (bus.ServicePid() == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_NE(bus.ServicePid(), 0);
    EXPECT_EQ(EndPointsOf(collector, 1)[0], before);
}

}  // namespace
}  // namespace test
}  // namespace tarvik
