// SPDX-License-Identifier: MIT
// The service manager against its D-Bus protocol, with plain sd-bus clients
// in place of the launcher, on a private bus that activates the service.
#include "MessageXml.h"
#include "PrivateBus.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tarvik {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

const char* const NAME = "com.brenlo.Tarvik.ServiceManager4";
const char* const PATH = "/com/brenlo/Tarvik/ServiceManager4";
const char* const EVENT_NAME = "com.brenlo.tarvik.Messaging4";
// A bare file name with no directory part. No socket is created under it here: the tests only
// check that the service hands the name on in EndpointAdded.
const std::string SOCKET = "0123456789abcdef0123456789abcdef.sock";

// One received signal, copied out of its message so that it outlives it. Fields of other types are
// dropped.
struct Signal {
    std::string member;
    std::vector<std::string> texts;  // the byte arrays, in order
    uint32_t number = 0;             // the pid of EndpointAdded
};

// The protocol's texts travel as byte arrays, not D-Bus strings, which would have to be valid
// UTF-8.
int AppendBytes(sd_bus_message* m, const std::string& bytes) {
    return sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
}

// One launcher's connection, speaking the protocol as a launcher does.
class RawClient {
public:
    // A failed step leaves the object without a working connection and reports nothing, so a test
    // notices at its first call. The match is added before any registration, so no later signal is
    // missed. It keeps the this pointer, so the object must stay where it was built.
    explicit RawClient(const std::string& address) {
        if (sd_bus_new(&bus_) < 0) return;
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        if (sd_bus_start(bus_) < 0) return;
        sd_bus_add_match(bus_, nullptr, "type='signal',interface='com.brenlo.Tarvik.ServiceManager4'",
                         &RawClient::OnSignal, this);
    }
    ~RawClient() { Close(); }
    // Ending the connection is how a test makes a client's endpoints go away. The null pointer
    // lets the destructor run after an explicit Close.
    void Close() {
        if (bus_) sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }

    struct Registered {
        std::string id;
        std::vector<std::string> ids;  // the directory's endpoint ids, in order
        std::string error;             // the error name on failure
    };
    Registered Register(const std::string& eventName = EVENT_NAME, const std::string& appId = "",
                        const std::string& socket = SOCKET) {
        sd_bus_message* m = nullptr;
        sd_bus_message_new_method_call(bus_, &m, NAME, PATH, NAME, "Register");
        AppendBytes(m, eventName);
        AppendBytes(m, appId);
        AppendBytes(m, socket);
        Registered out;
        // Call releases m. On an error the reply is null, and id and ids stay empty.
        sd_bus_message* reply = Call(m, out.error);
        if (reply) {
            out.id = ReadBytes(reply);
            sd_bus_message_enter_container(reply, 'a', "(ayayayu)");
            // Entering a struct returns 0 at the end of the array, which ends the loop.
            while (sd_bus_message_enter_container(reply, 'r', "ayayayu") > 0) {
                out.ids.push_back(ReadBytes(reply));
                // The fields not kept still have to be read, because sd-bus refuses to leave a
                // struct with members unread.
                ReadBytes(reply);
                ReadBytes(reply);
                uint32_t pid;
                sd_bus_message_read(reply, "u", &pid);
                sd_bus_message_exit_container(reply);
            }
        }
        sd_bus_message_unref(reply);
        return out;
    }

    // An error is dropped here; a test sees success only by the EndpointAdded that follows on
    // another connection.
    void SetAppId(const std::string& appId, const std::string& eventName = EVENT_NAME) {
        sd_bus_message* m = nullptr;
        sd_bus_message_new_method_call(bus_, &m, NAME, PATH, NAME, "SetAppId");
        AppendBytes(m, eventName);
        AppendBytes(m, appId);
        std::string error;
        sd_bus_message_unref(Call(m, error));
    }

    // Request (fd < 0) or RequestFd; the error name, empty on success.
    std::string Request(const std::string& type, const std::string& data, int fd = -1,
                        const std::string& appId = "TEST") {
        sd_bus_message* m = nullptr;
        // The two methods differ only in the last argument: the data itself, or a descriptor to
        // read it from. sd-bus duplicates the descriptor, so the caller still owns its own and
        // closes it.
        sd_bus_message_new_method_call(bus_, &m, NAME, PATH, NAME, fd >= 0 ? "RequestFd" : "Request");
        AppendBytes(m, EVENT_NAME);
        AppendBytes(m, type);
        sd_bus_message_append(m, "i", 0);
        AppendBytes(m, appId);
        AppendBytes(m, "");
        if (fd >= 0)
            sd_bus_message_append(m, "h", fd);
        else
            AppendBytes(m, data);
        std::string error;
        sd_bus_message_unref(Call(m, error));
        return error;
    }

    // The next signal of the member, waiting for it; empty member when none came.
    Signal Next(const std::string& member, Clock::duration limit = WAIT_LIMIT) {
        // A signal that is returned is also removed, so repeated calls walk through them in order
        // of arrival, while those of other members stay for later calls. The queue is searched
        // before the deadline is checked, so what the last Pump brought in still counts.
        auto deadline = Clock::now() + limit;
        for (;;) {
            for (auto it = signals_.begin(); it != signals_.end(); ++it)
                if (it->member == member) {
                    Signal s = *it;
                    signals_.erase(it);
                    return s;
                }
            if (Clock::now() >= deadline) return {};
            Pump(50000);
        }
    }
    // Whatever arrives within a short while.
    size_t Count(const std::string& member) {
        // The wait lasts 200 ms at most and ends early when traffic arrives. Counted signals stay
        // queued for Next.
        Pump(200000);
        size_t n = 0;
        for (const auto& s : signals_) n += s.member == member;
        return n;
    }

private:
    sd_bus_message* Call(sd_bus_message* m, std::string& error) {
        // A timeout of 0 means the sd-bus default. The error string is written only on failure, so
        // callers pass in an empty one and read empty as success; "failed" stands in when there is
        // no error name. The request is released in either case, and the caller owns the reply.
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // A signal that arrives meanwhile is kept by sd-bus and read by Pump.
        if (sd_bus_call(bus_, m, 0, &e, &reply) < 0) error = e.name ? e.name : "failed";
        sd_bus_error_free(&e);
        sd_bus_message_unref(m);
        return reply;
    }
    void Pump(uint64_t usec) {
        // Signals set aside during a call are handled before waiting for new traffic. OnSignal
        // runs inside these loops, on the calling thread, so the queue needs no lock.
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, usec);
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
    }
    // The array points into the message, so it is copied before the message goes. A failed read
    // and an empty array both give an empty string.
    static std::string ReadBytes(sd_bus_message* m) {
        const void* p = nullptr;
        size_t n = 0;
        if (sd_bus_message_read_array(m, 'y', &p, &n) < 0) return "";
        return std::string(static_cast<const char*>(p), n);
    }
    static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        Signal s;
        s.member = sd_bus_message_get_member(m);
        for (;;) {
            char type;
            const char* contents;
            // Peeking returns 0 once the last argument has been read.
            if (sd_bus_message_peek_type(m, &type, &contents) <= 0) break;
            if (type == 'a') {
                s.texts.push_back(ReadBytes(m));
            } else if (type == 'u') {
                sd_bus_message_read(m, "u", &s.number);
            } else {
                // Without a type string this skips exactly one element, which keeps the loop
                // moving.
                sd_bus_message_skip(m, nullptr);
            }
        }
        static_cast<RawClient*>(userdata)->signals_.push_back(s);
        return 0;
    }

    sd_bus* bus_ = nullptr;
    // Filled by OnSignal in order of arrival, emptied one by one by Next.
    std::vector<Signal> signals_;
};

// Each test has a bus of its own. Clients are locals of the test body, so they are closed before
// TearDown stops the service, and any report it returns fails the test.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.Ok()) << bus.Error(); }
    void TearDown() override { EXPECT_EQ(bus.StopServiceAndCollectReports(), ""); }
    PrivateBus bus;
};

// The method's reply carries no list: the answer comes as a separate Event signal, with the data
// in the last of its five texts. EXPECT does not stop the test, so the size is checked again
// before indexing.
std::vector<std::string> AskEndPoints(RawClient& c, bool checkOnly = false) {
    EXPECT_EQ(c.Request("tarvik.GetEndPoints", EndPointListRequest(checkOnly)), "");
    Signal answer = c.Next("Event");
    EXPECT_EQ(answer.texts.size(), 5u);
    return answer.texts.size() == 5 ? ListedIds(answer.texts[4]) : std::vector<std::string>();
}

TEST_F(ServiceTest, OneEndpointPerNameAnnouncedToTheOthersBeforeItsOwnerHearsOfIt) {
    RawClient a(bus.Address()), b(bus.Address());
    auto ra = a.Register();
    ASSERT_EQ(ra.error, "");
    EXPECT_EQ(ra.ids, std::vector<std::string>{ra.id});
    auto rb = b.Register(EVENT_NAME, "TLMN");
    EXPECT_EQ(rb.ids, (std::vector<std::string>{ra.id, rb.id}));
    // This is the first EndpointAdded in the queue of a, and it is about b, so a was not told of
    // its own registration.
    Signal added = a.Next("EndpointAdded");
    ASSERT_EQ(added.texts.size(), 4u);
    EXPECT_EQ(added.texts[0], EVENT_NAME);
    EXPECT_EQ(added.texts[1], rb.id);
    EXPECT_EQ(added.texts[2], "TLMN");
    EXPECT_EQ(added.texts[3], SOCKET);
    // Both clients live in the test process, so the announced pid is the test's own.
    EXPECT_EQ(added.number, static_cast<uint32_t>(getpid()));
    // A second registration keeps the endpoint; another name has its own.
    EXPECT_EQ(a.Register().id, ra.id);
    EXPECT_NE(a.Register("other.name").id, ra.id);
    // The list: own endpoint as source, then the name's, in registration order.
    EXPECT_EQ(AskEndPoints(a), (std::vector<std::string>{ra.id, ra.id, rb.id}));
    // With checkOnly set, the answer holds the single entry INVALID and no endpoint ids.
    EXPECT_EQ(AskEndPoints(a, true), (std::vector<std::string>{"INVALID"}));
    EXPECT_EQ(b.Count("Event"), 0u);  // answers go to the requester only
}

TEST_F(ServiceTest, AClosedConnectionIsAnnouncedAndIdsAreNeverReused) {
    RawClient a(bus.Address());
    auto ra = a.Register();
    std::string gone;
    {
        // The end of this block closes the connection of b, while its id is kept outside for
        // comparison.
        RawClient b(bus.Address());
        gone = b.Register().id;
    }
    Signal removed = a.Next("EndpointRemoved");
    ASSERT_EQ(removed.texts.size(), 2u);
    EXPECT_EQ(removed.texts[1], gone);
    RawClient c(bus.Address());
    std::string id = c.Register().id;
    EXPECT_NE(id, gone);
    EXPECT_EQ(AskEndPoints(a), (std::vector<std::string>{ra.id, ra.id, id}));
}

TEST_F(ServiceTest, AnApplicationIdChangeIsAnnounced) {
    RawClient a(bus.Address()), b(bus.Address());
    a.Register();
    auto rb = b.Register();
    // Takes the announcement of b's registration off the queue, so that the next EndpointAdded can
    // only come from SetAppId.
    a.Next("EndpointAdded");
    b.SetAppId("KWBX");
    Signal added = a.Next("EndpointAdded");
    ASSERT_EQ(added.texts.size(), 4u);
    EXPECT_EQ(added.texts[1], rb.id);
    EXPECT_EQ(added.texts[2], "KWBX");
    // A request's application id counts too.
    EXPECT_EQ(b.Request("tarvik.GetTargetSpecifiers", "<data></data>", -1, "TLMN"), "");
    // A changed application id is announced by the same signal as a new endpoint. If none came,
    // texts is empty and at() throws, failing the test.
    EXPECT_EQ(a.Next("EndpointAdded").texts.at(2), "TLMN");
}

TEST_F(ServiceTest, IsAppRunningMapsApplicationIdsToSpecifiers) {
    RawClient a(bus.Address()), b(bus.Address());
    a.Register();
    b.Register(EVENT_NAME, "VRQA");
    struct Case {
        const char* specifier;
        const char* result;
    };
    // VRQA answers to both varqen and varqen-24. No endpoint has registered for tolmanic, and an
    // empty specifier matches nothing.
    for (const Case& c : {Case{"varqen", "true"}, Case{"varqen-24", "true"}, Case{"tolmanic", "false"},
                          Case{"", "false"}}) {
        SCOPED_TRACE(c.specifier);
        // The request carries false as its result, so a true in the answer was put there by the
        // service.
        EXPECT_EQ(a.Request("tarvik.IsAppRunning",
                            std::string("<data><targetSpecifier>") + c.specifier +
                                "</targetSpecifier><result>false</result></data>"),
                  "");
        Signal answer = a.Next("Event");
        ASSERT_EQ(answer.texts.size(), 5u);
        EXPECT_NE(answer.texts[4].find(std::string("<result>") + c.result + "</result>"), std::string::npos)
            << answer.texts[4];
    }
}

// The text takes 55 bytes and the rest of the file reads as zeros, so a size of 100 leaves 45 of
// them. The size must be at least 55, or the write would extend the file.
int Memfd(size_t size, bool seal) {
    int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) < 0) return -1;
    const char text[] = "<data><checkServiceOnly>false</checkServiceOnly></data>";
    if (pwrite(fd, text, sizeof text - 1, 0) < 0) return -1;
    // Sealing comes last, since a write seal would refuse the text. The last seal stops the set
    // from being changed afterwards.
    if (seal) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

// VmHWM is the largest resident size the process has had, so memory already given back still
// shows. Returns 0 if the line can't be read.
size_t PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

TEST_F(ServiceTest, RefusesWhatNoRequestNeedsAndStaysSmall) {
    RawClient a(bus.Address());
    a.Register();
    const std::string invalid = "com.brenlo.Tarvik.ServiceManager4.Error.InvalidArgs";
    // One byte over 1 MiB, or 1048577 bytes, sent inline.
    EXPECT_EQ(a.Request("tarvik.GetEndPoints", std::string((1u << 20) + 1, 'x')), invalid);
    // This file is sealed, so only its size can be the reason for refusal; the 100-byte one below
    // is small, so only its missing seals can be.
    int sparse = Memfd(size_t(1) << 30, true);  // 1 GiB that costs nothing to send
    ASSERT_GE(sparse, 0);
    EXPECT_EQ(a.Request("tarvik.GetEndPoints", "", sparse), invalid);
    close(sparse);
    int unsealed = Memfd(100, false);
    EXPECT_EQ(a.Request("tarvik.GetEndPoints", "", unsealed), invalid);
    close(unsealed);
    for (const char* type : {"tarvik.HostMessage.x", "tarvik.SuiteMessage.x", "tarvik.ErrorMessage"})
        EXPECT_EQ(a.Request(type, "<data></data>"), invalid) << type;
    EXPECT_EQ(a.Register(EVENT_NAME, "", "../../etc/passwd").error, invalid);
    // A small memfd request is fine.
    int small = Memfd(100, true);
    EXPECT_EQ(a.Request("tarvik.GetEndPoints", "", small), "");
    close(small);
    // Waiting for the answer makes sure the accepted request is finished before memory is
    // measured.
    EXPECT_EQ(a.Next("Event").texts.size(), 5u);
    size_t peak = PeakKiB(bus.ServicePid());
    RecordProperty("service_peak_kib", std::to_string(peak));
    // The limit is 102400 KiB. Reading the 1 GiB file into memory would push the peak past 1048576
    // KiB.
    EXPECT_LT(peak, 100u * 1024) << "the service read what it refused";
}

TEST_F(ServiceTest, RefusesMoreEndpointsThanAConnectionMayHold) {
    RawClient a(bus.Address());
    // Registers name.0 to name.1023, which fills the limit exactly, so name.1024 is the first one
    // over it.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(a.Register("name." + std::to_string(i)).error, "") << i;
    EXPECT_EQ(a.Register("name.1024").error, "com.brenlo.Tarvik.ServiceManager4.Error.LimitsExceeded");
    EXPECT_EQ(a.Register("name.7").error, "");  // the ones it has stay
    RawClient b(bus.Address());
    // The limit counts per connection: b gets the very name that a was refused.
    EXPECT_EQ(b.Register("name.1024").error, "");
}

TEST_F(ServiceTest, ARestartedServiceTakesUpTheDirectory) {
    RawClient a(bus.Address()), b(bus.Address());
    auto ra = a.Register(EVENT_NAME, "KWBX");
    auto rb = b.Register();
    // Held by pointer so that its connection can be ended at a chosen moment, between the kill and
    // the next start.
    auto gone = std::make_unique<RawClient>(bus.Address());
    gone->Register();
    // SIGKILL can't be caught, so the service has no chance to save or announce anything on its
    // way out.
    ASSERT_TRUE(bus.KillService(SIGKILL));
    gone.reset();  // ends while no service runs
    // The next call starts a new service, which knows both endpoints at once
    // with their ids and application ids, and not the one that went.
    EXPECT_EQ(a.Register().id, ra.id);
    EXPECT_EQ(AskEndPoints(a), (std::vector<std::string>{ra.id, ra.id, rb.id}));
    // The list above already held b before b had made any call to the new service; registering
    // again must return that same id.
    EXPECT_EQ(b.Register().id, rb.id);
}

TEST_F(ServiceTest, ConnectionsOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    if (std::string(bus.Kind()) != "dbus-daemon") GTEST_SKIP() << "socket owned by the broker";
    // The other user must be able to enter the bus folder, or the child would fail before the
    // service could refuse it.
    ASSERT_EQ(chmod(bus.Folder().c_str(), 0755), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        // Connects after the fork and the change of user, so that the bus sees the new user's
        // credentials.
        RawClient other(bus.Address());
        auto r = other.Register();
        // _exit keeps the child from running the fixture's teardown and the rest of the tests.
        // Code 0 means refused as expected, 1 any other outcome, 2 that the user could not be
        // changed.
        _exit(r.id.empty() && r.error == "com.brenlo.Tarvik.ServiceManager4.Error.AccessDenied" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The printed status is the raw wait status: exit code 1 shows as 256, and 2 as 512.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace test
}  // namespace tarvik
