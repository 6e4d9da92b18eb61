// The launcher library on a private bus of its own per test: its stubs and
// records, its failures without bus or service, host broadcasts between two
// processes, delivery order, termination (from inside a callback too), fork,
// and the protocol with a stand-in service manager (activation, renewal,
// refusal, large data).
#include "LauncherApi.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto DEADLINE = 60s;
const char* const EVENT_NAME = "com.brenlo.Tarvik.Test";
constexpr int32_t NO_BUS = 1, NO_SERVICE = 2, TOO_LARGE = 3, REFUSED = 4, FORKED = 6;

LauncherApi api;

std::string Text(const char* p) { return p ? p : ""; }

// A child process with a pipe to its standard input and one from its output.
class Process {
public:
    bool Start(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) return false;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // Dies with the test, so that no bus outlives a failed run.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(in[0], 0);
            dup2(out[1], 1);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        return pid_ > 0;
    }

    // The next line of output, or "" at the deadline or the end.
    std::string ReadLine() {
        auto until = Clock::now() + DEADLINE;
        while (true) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return "";
            struct pollfd p = {output_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(output_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    void Send(const std::string& line) {
        if (write(input_, line.data(), line.size()) < 0) ADD_FAILURE() << "cannot write to child";
    }
    void CloseInput() {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }

    // Waits for the exit status; kills the process at the deadline.
    int Wait() {
        CloseInput();
        if (pid_ < 0) return -1;
        auto until = Clock::now() + DEADLINE;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            Wait();
        }
    }

    ~Process() {
        Stop();
        CloseInput();
        if (output_ >= 0) close(output_);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

struct Received {
    std::string type, appId, auxText, data;
    int32_t scope = 0;
    int32_t failure = 0;
    bool auxText2Null = true;
};

// Events delivered to the test process, in order.
class Collector {
public:
    std::function<void(const Received&)> hook;  // runs after recording, may throw

    static void Callback(void* context, EventData_& record) {
        auto* self = static_cast<Collector*>(context);
        Received r{Text(record.type), Text(record.appId), Text(record.auxText), Text(record.data),
                   record.scope,      record.failure,    record.auxText2 == nullptr};
        api.FreeEventData(&record);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.push_back(r);
            self->cv_.notify_all();
        }
        if (self->hook) self->hook(r);
    }

    // Waits until `count` events of the type arrived.
    bool WaitFor(size_t count, const std::string& type = "") {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_until(lock, Clock::now() + DEADLINE,
                              [&] { return CountLocked(type) >= count; });
    }
    size_t Count(const std::string& type = "") {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(type);
    }
    std::vector<Received> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    size_t CountLocked(const std::string& type) {
        if (type.empty()) return events_.size();
        size_t n = 0;
        for (const auto& e : events_) n += e.type == type;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> events_;
};

struct Outcome {
    int32_t code;
    std::string text;
};

Outcome Take(Status_& status) {
    Outcome o{status.code, Text(status.text)};
    api.FreeStatusData(&status);
    return o;
}

Outcome Register(Collector& collector, const char* name = EVENT_NAME) {
    Status_ status{};
    api.RegisterForEvents(name, {&Collector::Callback, &collector}, &status);
    return Take(status);
}

Outcome Dispatch(const std::string& type, const std::string& data, const std::string& appId = "test",
                 const std::string& auxText = "", int32_t scope = 1) {
    EventData_ event{};
    event.type = type.c_str();
    event.scope = scope;
    event.appId = appId.c_str();
    event.auxText = auxText.c_str();
    event.data = data.c_str();
    Status_ status{};
    api.DispatchEvent(EVENT_NAME, &event, &status);
    return Take(status);
}

// Bytes 1..255 in turn: no NUL, and far from UTF-8.
std::string Pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(1 + (i * 7 + seed) % 255);
    return s;
}

class LauncherTest : public ::testing::Test {
protected:
    virtual const char* Config() const { return BUS_PLAIN_CONF; }

    void SetUp() override {
        ASSERT_TRUE(bus_.Start({"dbus-daemon", std::string("--config-file=") + Config(), "--nofork",
                                "--print-address=1"}));
        address_ = bus_.ReadLine();
        ASSERT_FALSE(address_.empty()) << "dbus-daemon printed no address";
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        std::string error = api.Load(LAUNCHER_PATH);
        ASSERT_EQ(error, "");
    }

    void TearDown() override {
        if (api.handle) {
            api.Terminate2();
            dlclose(api.handle);
            api.handle = nullptr;
        }
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        bus_.Stop();
    }

    // A second application echoing or sending on EVENT_NAME, once registered.
    void StartPeer(Process& peer, const std::string& mode, const std::string& count = "0") {
        ASSERT_TRUE(peer.Start({PEER_PATH, LAUNCHER_PATH, mode, EVENT_NAME, count}));
        ASSERT_EQ(peer.ReadLine(), "ready");
    }

    Process bus_;
    std::string address_;
    // Members, so that they outlive the Terminate2 of TearDown.
    Collector collector;
    Collector second;
};

class LauncherServiceTest : public LauncherTest {
protected:
    const char* Config() const override { return BUS_ACTIVATION_CONF; }
};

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

TEST_F(LauncherTest, NoSessionBusFailsWithText) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvik/bus", 1);
    Outcome reg = Register(collector);
    EXPECT_EQ(reg.code, NO_BUS);
    EXPECT_NE(reg.text.find("session bus"), std::string::npos) << reg.text;
    Outcome sent = Dispatch("tarvik.HostMessage.x", "data");
    EXPECT_EQ(sent.code, NO_BUS);
    EXPECT_NE(sent.text.find("session bus"), std::string::npos) << sent.text;
}

TEST_F(LauncherTest, WithoutServiceOnlyHostBroadcastsAreAccepted) {
    Outcome reg = Register(collector);
    EXPECT_EQ(reg.code, NO_SERVICE);
    EXPECT_NE(reg.text.find("service not available"), std::string::npos) << reg.text;
    for (const char* type : {"tarvik.GetEndPoints", "tarvik.SuiteMessage.x", "tarvik.IsAppRunning"}) {
        Outcome o = Dispatch(type, "<data></data>");
        EXPECT_EQ(o.code, NO_SERVICE) << type;
        EXPECT_NE(o.text.find("service not available"), std::string::npos) << o.text;
    }
    EXPECT_EQ(Dispatch("tarvik.HostMessage.x", "data").code, 0);
    EXPECT_EQ(Dispatch("tarvik.HostMessage.x", Pattern(9u << 20, 1)).code, 0);
}

TEST_F(LauncherTest, RefusesWhatCannotTravel) {
    Status_ status{};
    api.DispatchEvent(EVENT_NAME, nullptr, &status);
    EXPECT_NE(Take(status).code, 0);
    api.RegisterForEvents(EVENT_NAME, {nullptr, nullptr}, &status);
    EXPECT_NE(Take(status).code, 0);
    Outcome big = Dispatch("tarvik.HostMessage." + std::string(9u << 20, 'x'), "data");
    EXPECT_EQ(big.code, TOO_LARGE);
    EXPECT_NE(big.text.find("too large"), std::string::npos) << big.text;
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

TEST_F(LauncherTest, ThreadsBlockSignalsAndSurviveTheBusGoingAway) {
    Register(collector);
    auto threads = LauncherThreads();
    ASSERT_EQ(threads.size(), 2u);
    for (const auto& t : threads)
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD})
            EXPECT_TRUE(t.second & (1ull << (sig - 1))) << t.first << " takes signal " << sig;

    // The bus ends: calls fail with a text, and the process lives on.
    bus_.Stop();
    Outcome o{0, ""};
    auto until = Clock::now() + DEADLINE;
    while (Clock::now() < until) {
        o = Dispatch("tarvik.HostMessage.x", "data");
        if (o.code != 0) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(o.code, NO_BUS);
    EXPECT_FALSE(o.text.empty());
    EXPECT_EQ(Dispatch("tarvik.GetEndPoints", "").code, NO_BUS);
    api.Terminate2();
    EXPECT_TRUE(LauncherThreads().empty());
}

TEST_F(LauncherTest, HostBroadcastsArriveByteForByte) {
    Register(collector);
    Process peer;
    StartPeer(peer, "echo");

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
        ASSERT_EQ(events.size(), 1u);  // the echo only: never our own broadcast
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
    EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(LauncherTest, EventsArriveInOrderPastThrowingCallbacks) {
    constexpr int COUNT = 2000;
    collector.hook = [](const Received& r) {
        if (std::stoi(r.data) % 7 == 0) throw std::runtime_error("listener failed");
    };
    Register(collector);
    Process peer;
    StartPeer(peer, "send", std::to_string(COUNT));
    peer.Send("go\n");
    ASSERT_EQ(peer.ReadLine(), "sent");
    ASSERT_TRUE(collector.WaitFor(COUNT));
    auto events = collector.Events();
    ASSERT_EQ(events.size(), static_cast<size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ(events[i].data, std::to_string(i));
        ASSERT_EQ(events[i].appId, "peer");
    }
    EXPECT_EQ(peer.Wait(), 0);
}

// More than the launcher queues at once, sent as fast as it accepts them by
// a process that terminates right after the last: none lost, none reordered.
TEST_F(LauncherTest, BurstBeforeTerminateArrivesWholeAndInOrder) {
    constexpr int COUNT = 600;  // 32 KiB each: about twice the send queue
    Register(collector);
    Process peer;
    StartPeer(peer, "burst", std::to_string(COUNT));
    peer.Send("go\n");
    ASSERT_EQ(peer.ReadLine(), "sent");
    EXPECT_EQ(peer.Wait(), 0);
    ASSERT_TRUE(collector.WaitFor(COUNT));
    auto events = collector.Events();
    ASSERT_EQ(events.size(), static_cast<size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) {
        std::string expected = std::to_string(i);
        expected.resize(32u << 10, '.');
        ASSERT_TRUE(events[i].data == expected) << "event " << i;
    }
}

TEST_F(LauncherTest, TerminateFromWithinCallbackThenUnload) {
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    collector.hook = [&](const Received&) {
        if (calls++ > 0) return;
        // A listener that deletes its dispatcher: terminate and unload.
        api.Terminate2();
        dlclose(api.handle);
        api.handle = nullptr;
        returned = true;
    };
    Register(collector);
    Process peer;
    StartPeer(peer, "send", "200");
    peer.Send("go\n");
    ASSERT_EQ(peer.ReadLine(), "sent");
    ASSERT_TRUE(collector.WaitFor(1));
    auto until = Clock::now() + DEADLINE;
    while (!returned && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(returned);

    // The delivery thread may still be on its way out: the code stays mapped.
    void* still = dlopen(LAUNCHER_PATH, RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    if (still) dlclose(still);

    // Loaded again it works, and its Terminate2 waits for the old thread.
    ASSERT_EQ(api.Load(LAUNCHER_PATH), "");
    Register(second);
    EXPECT_EQ(Dispatch("tarvik.HostMessage.x", "data").code, 0);
    api.Terminate2();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(collector.Count(), 1u);
    EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(LauncherTest, TerminateWaitsForRunningCallback) {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    collector.hook = [&](const Received&) {
        if (entered.exchange(true)) return;
        // Long enough that a Terminate2 not waiting would return first.
        std::this_thread::sleep_for(300ms);
        finished = true;
    };
    Register(collector);
    Process peer;
    StartPeer(peer, "send", "100");
    peer.Send("go\n");
    auto until = Clock::now() + DEADLINE;
    while (!entered && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(entered);
    api.Terminate2();
    EXPECT_TRUE(finished);
    size_t seen = collector.Count();
    ASSERT_EQ(peer.ReadLine(), "sent");
    EXPECT_EQ(collector.Count(), seen);  // nothing after Terminate2 returned
    EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(LauncherTest, ForkedChildFailsCleanlyUntilTerminated) {
    Register(collector);
    ASSERT_EQ(Dispatch("tarvik.HostMessage.x", "parent").code, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-minded work here; report through the exit code.
        int failures = 0;
        Outcome inherited = Dispatch("tarvik.HostMessage.x", "child");
        failures += inherited.code != FORKED || inherited.text.empty();
        Collector own;
        failures += Register(own).code != FORKED;
        api.Terminate2();  // forgets the parent's launcher
        if (!THREAD_SANITIZER) {  // which cannot start threads in a forked child
            failures += Dispatch("tarvik.HostMessage.x", "child").code != 0;  // a launcher of its own
            api.Terminate2();
        }
        _exit(failures);
    }
    int status = 0;
    auto until = Clock::now() + DEADLINE;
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

TEST_F(LauncherTest, RegistrationRenewedWhenServiceStartsLate) {
    EXPECT_EQ(Register(collector).code, NO_SERVICE);
    Process service;
    ASSERT_TRUE(service.Start({FAKE_SERVICE_PATH}));
    ASSERT_TRUE(collector.WaitFor(1, "tarvik.Registered"));
    // Service events from a connection that does not own the name are not
    // delivered; the spoofer's signal reaches us before the echo asked later.
    Process spoofer;
    ASSERT_TRUE(spoofer.Start({FAKE_SERVICE_PATH, "--spoof", EVENT_NAME}));
    ASSERT_EQ(spoofer.Wait(), 0);
    ASSERT_EQ(Dispatch("tarvik.Echo", "late").code, 0);
    ASSERT_TRUE(collector.WaitFor(1, "tarvik.Echo"));
    EXPECT_EQ(collector.Count("tarvik.Registered"), 1u);
    EXPECT_EQ(collector.Count("tarvik.Spoofed"), 0u);
    EXPECT_EQ(Dispatch("tarvik.Quit", "").code, 0);
    EXPECT_EQ(service.Wait(), 0);
}

TEST_F(LauncherServiceTest, ActivatesServiceRoutesAndRenewsAfterRestart) {
    // The first registration activates the service.
    Outcome reg = Register(collector);
    ASSERT_EQ(reg.code, 0) << reg.text;
    ASSERT_TRUE(collector.WaitFor(1, "tarvik.Registered"));
    std::string firstEndpoint = collector.Events()[0].data;

    // Events of other types travel through the service; its answer is the
    // status, and only its own signals are delivered.
    ASSERT_EQ(Dispatch("tarvik.Echo", "small", "app\xff").code, 0);
    ASSERT_TRUE(collector.WaitFor(1, "tarvik.Echo"));
    std::string large = Pattern((8u << 20) + 5, 3);
    ASSERT_EQ(Dispatch("tarvik.Echo", large).code, 0);
    ASSERT_TRUE(collector.WaitFor(2, "tarvik.Echo"));
    auto events = collector.Events();
    std::vector<Received> echoes;
    for (const auto& e : events)
        if (e.type == "tarvik.Echo") echoes.push_back(e);
    EXPECT_EQ(echoes[0].data, "small");
    EXPECT_EQ(echoes[0].appId, "app\xff");
    EXPECT_TRUE(echoes[1].data == large);
    EXPECT_EQ(echoes[1].failure, 0);

    Outcome refused = Dispatch("tarvik.Refuse", "");
    EXPECT_EQ(refused.code, REFUSED);
    EXPECT_NE(refused.text.find("AccessDenied"), std::string::npos) << refused.text;

    // The service ends; the next event activates it again, and the launcher
    // registers with the new instance by itself.
    ASSERT_EQ(Dispatch("tarvik.Quit", "").code, 0);
    auto until = Clock::now() + DEADLINE;
    Outcome again{-1, ""};
    while (Clock::now() < until) {
        again = Dispatch("tarvik.Echo", "again");
        if (again.code == 0) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(again.code, 0) << again.text;
    ASSERT_TRUE(collector.WaitFor(2, "tarvik.Registered"));
    ASSERT_TRUE(collector.WaitFor(3, "tarvik.Echo"));
    // One endpoint per instance, not one per registration attempt.
    ASSERT_EQ(Dispatch("tarvik.Echo", "sync").code, 0);
    ASSERT_TRUE(collector.WaitFor(4, "tarvik.Echo"));
    EXPECT_EQ(collector.Count("tarvik.Registered"), 2u);
    std::string secondEndpoint;
    for (const auto& e : collector.Events())
        if (e.type == "tarvik.Registered") secondEndpoint = e.data;
    EXPECT_NE(secondEndpoint, firstEndpoint);
}

}  // namespace
