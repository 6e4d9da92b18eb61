// The service manager against its D-Bus protocol, with plain sd-bus clients
// in place of the launcher, on a private bus that activates the service.
#include "TestBus.h"

#include "GetEndPointsMessage.h"
#include "TarvikMessageLib.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tarvik {
namespace test {
namespace {

namespace api = brenlo::tarvik::api;
namespace impl = brenlo::tarvik::impl;
using Clock = std::chrono::steady_clock;

const char* const NAME = "com.brenlo.Tarvik.ServiceManager4";
const char* const PATH = "/com/brenlo/Tarvik/ServiceManager4";
const char* const ENDPOINT_PATH = "/com/brenlo/Tarvik/Endpoint";
const char* const EVENT_NAME = "com.brenlo.tarvik.Messaging4";

struct Received {
    std::string member;
    std::string eventName;
    std::string type;
    int32_t scope = 0;
    std::string appId;
    std::string auxText;
    std::string data;
    bool sealed = false;
};

int ReadBytes(sd_bus_message* m, std::string& out) {
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r >= 0) out.assign(static_cast<const char*>(data), size);
    return r;
}

int AppendBytes(sd_bus_message* m, const std::string& bytes) {
    return sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
}

int Memfd(const std::string& bytes, bool seal) {
    int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (seal) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

// One application's connection, speaking the protocol as a launcher does.
class RawClient {
public:
    explicit RawClient(const std::string& address) {
        if (sd_bus_new(&bus_) < 0) return;
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        if (sd_bus_start(bus_) < 0) return;
        sd_bus_add_match(bus_, nullptr,
                         "type='signal',interface='com.brenlo.Tarvik.ServiceManager4'",
                         &RawClient::OnSignal, this);
    }
    ~RawClient() { Close(); }

    void Close() {
        if (bus_) sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }

    std::string UniqueName() {
        const char* unique = nullptr;
        sd_bus_get_unique_name(bus_, &unique);
        return unique ? unique : "";
    }

    // The new endpoint's id; empty with errorName set on failure.
    std::string Register(const std::string& eventName = EVENT_NAME) {
        sd_bus_message* m = nullptr;
        sd_bus_message_new_method_call(bus_, &m, NAME, PATH, NAME, "Register");
        AppendBytes(m, eventName);
        std::string id;
        sd_bus_message* reply = Call(m);
        if (reply) ReadBytes(reply, id);
        sd_bus_message_unref(reply);
        return id;
    }

    bool Unregister(const std::string& eventName = EVENT_NAME) {
        sd_bus_message* m = nullptr;
        sd_bus_message_new_method_call(bus_, &m, NAME, PATH, NAME, "Unregister");
        AppendBytes(m, eventName);
        sd_bus_message* reply = Call(m);
        sd_bus_message_unref(reply);
        return reply != nullptr;
    }

    // Dispatch (fd < 0) or DispatchFd; true when the service accepted it.
    bool Dispatch(const std::string& type, const std::string& appId, const std::string& data,
                  int fd = -1, const std::string& eventName = EVENT_NAME) {
        sd_bus_message* m = nullptr;
        sd_bus_message_new_method_call(bus_, &m, NAME, PATH, NAME,
                                       fd >= 0 ? "DispatchFd" : "Dispatch");
        AppendBytes(m, eventName);
        AppendBytes(m, type);
        sd_bus_message_append(m, "i", 0);
        AppendBytes(m, appId);
        AppendBytes(m, "");
        if (fd >= 0)
            sd_bus_message_append(m, "h", fd);
        else
            AppendBytes(m, data);
        sd_bus_message* reply = Call(m);
        sd_bus_message_unref(reply);
        return reply != nullptr;
    }

    bool Broadcast(const std::string& type, const std::string& appId, const std::string& data) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(bus_, &m, ENDPOINT_PATH, NAME, "Broadcast");
        if (r >= 0) r = AppendBytes(m, EVENT_NAME);
        if (r >= 0) r = AppendBytes(m, type);
        if (r >= 0) r = sd_bus_message_append(m, "i", 1);
        if (r >= 0) r = AppendBytes(m, appId);
        if (r >= 0) r = AppendBytes(m, "");
        if (r >= 0) r = AppendBytes(m, data);
        if (r >= 0) r = sd_bus_send(bus_, m, nullptr);
        sd_bus_message_unref(m);
        return r >= 0;
    }

    // The next event from the service (broadcasts of others are skipped).
    bool Next(Received& out, Clock::duration limit = WAIT_LIMIT) {
        auto deadline = Clock::now() + limit;
        while (events_.empty()) {
            int r = sd_bus_process(bus_, nullptr);
            if (r < 0) return false;
            if (r > 0) continue;
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            if (sd_bus_wait(bus_, static_cast<uint64_t>(left.count())) < 0) return false;
        }
        out = events_.front();
        events_.pop_front();
        return true;
    }

    std::string errorName;

private:
    sd_bus_message* Call(sd_bus_message* m) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        errorName.clear();
        int r = sd_bus_call(bus_, m, 60 * 1000000ull, &error, &reply);
        if (r < 0) errorName = error.name ? error.name : "errno";
        sd_bus_error_free(&error);
        sd_bus_message_unref(m);
        return r < 0 ? nullptr : reply;
    }

    static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<RawClient*>(userdata);
        Received event;
        event.member = sd_bus_message_get_member(m);
        if (event.member != "Event" && event.member != "EventFd") return 0;
        ReadBytes(m, event.eventName);
        ReadBytes(m, event.type);
        sd_bus_message_read(m, "i", &event.scope);
        ReadBytes(m, event.appId);
        ReadBytes(m, event.auxText);
        if (event.member == "EventFd") {
            int fd = -1;
            sd_bus_message_read(m, "h", &fd);
            int seals = fcntl(fd, F_GET_SEALS);
            event.sealed = seals >= 0 && (seals & F_SEAL_WRITE) && (seals & F_SEAL_SHRINK);
            struct stat st;
            fstat(fd, &st);
            event.data.resize(static_cast<size_t>(st.st_size));
            size_t done = 0;
            while (done < event.data.size()) {
                ssize_t n = pread(fd, &event.data[done], event.data.size() - done,
                                  static_cast<off_t>(done));
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
        } else {
            ReadBytes(m, event.data);
        }
        self->events_.push_back(std::move(event));
        return 0;
    }

    sd_bus* bus_ = nullptr;
    std::deque<Received> events_;
};

std::string Id(const api::EndPoint& e) {
    std::vector<char> text(e.GetIdSize());
    e.GetId(text.data());
    return text.data();
}

std::string AppId(const api::EndPoint& e) {
    std::vector<char> text(e.GetAppIdSize());
    e.GetAppId(text.data());
    return text.data();
}

std::string SuiteData(const std::string& sourceId, const std::vector<std::string>& destinations,
                      const std::string& payload = "suite payload") {
    api::SuiteMessage m("tarvik.SuiteMessage.test");
    m.SetPayload(payload.data(), payload.size());
    if (!sourceId.empty()) {
        api::EndPoint source;
        source.SetId(sourceId.c_str());
        source.SetAppId("");
        m.SetSource(source);
    }
    std::vector<api::EndPoint> list(destinations.size());
    for (size_t i = 0; i < destinations.size(); ++i) {
        list[i].SetId(destinations[i].c_str());
        list[i].SetAppId("");
    }
    m.SetDestinations(list.data(), list.size());
    std::vector<char> data(m.GetDataSize());
    m.GetData(data.data());
    return data.data();
}

std::string RequestData(bool checkOnly) {
    impl::GetEndPointsMessage m;
    if (checkOnly) m.SetCheckServiceOnly();
    std::vector<char> data(m.GetDataSize());
    m.GetData(data.data());
    return data.data();
}

// The endpoint list that client receives for its request.
impl::GetEndPointsMessage EndPoints(RawClient& client, const std::string& appId = "",
                                    bool checkOnly = false) {
    impl::GetEndPointsMessage reply;
    EXPECT_TRUE(client.Dispatch("tarvik.GetEndPoints", appId, RequestData(checkOnly)))
        << client.errorName;
    Received event;
    EXPECT_TRUE(client.Next(event));
    EXPECT_EQ(event.type, "tarvik.GetEndPoints");
    EXPECT_EQ(event.appId, "");
    reply.SetData(event.data.c_str());
    return reply;
}

std::vector<std::string> ResultIds(const impl::GetEndPointsMessage& reply) {
    std::vector<api::EndPoint> list(reply.GetResultCount());
    reply.GetResult(list.data());
    std::vector<std::string> ids;
    for (const auto& e : list) ids.push_back(Id(e));
    return ids;
}

bool IsRunning(RawClient& client, const std::string& specifier) {
    api::IsAppRunningMessage request;
    request.SetTargetSpecifier(specifier.c_str());
    std::vector<char> data(request.GetDataSize());
    request.GetData(data.data());
    EXPECT_TRUE(client.Dispatch("tarvik.IsAppRunning", "", data.data())) << client.errorName;
    Received event;
    EXPECT_TRUE(client.Next(event));
    EXPECT_EQ(event.type, "tarvik.IsAppRunning");
    api::IsAppRunningMessage answer;
    answer.SetData(event.data.c_str());
    std::vector<char> echoed(answer.GetTargetSpecifierSize());
    answer.GetTargetSpecifier(echoed.data());
    EXPECT_EQ(std::string(echoed.data()), specifier);
    return answer.GetResult();
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.Ok()) << bus.Error();
        for (auto& c : clients) {
            c = std::make_unique<RawClient>(bus.Address());
            ids.push_back(c->Register());
            ASSERT_FALSE(ids.back().empty()) << c->errorName;
        }
    }

    void TearDown() override {
        for (auto& c : clients) c.reset();
        EXPECT_EQ(bus.StopServiceAndCollectReports(), "");
    }

    // A marker from the sender to everyone: what a client receives before
    // it was sent to that client before the marker.
    void Mark(RawClient& sender) { ASSERT_TRUE(sender.Dispatch("tarvik.Marker", "", "mark")); }
    void ExpectNextIsMarker(RawClient& client) {
        Received event;
        ASSERT_TRUE(client.Next(event));
        EXPECT_EQ(event.type, "tarvik.Marker");
    }

    PrivateBus bus;
    std::unique_ptr<RawClient> clients[3];
    std::vector<std::string> ids;
};

TEST_F(ServiceTest, EndpointListInRegistrationOrderWithOwnSource) {
    RawClient& a = *clients[0];
    impl::GetEndPointsMessage reply = EndPoints(a, "KWBX");
    EXPECT_EQ(ResultIds(reply), ids);
    EXPECT_EQ(Id(reply.GetSourceEndPoint()), ids[0]);
    EXPECT_EQ(AppId(reply.GetSourceEndPoint()), "KWBX");
    EXPECT_FALSE(reply.GetCheckServiceOnly());

    // The same prefix, distinct ids.
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(ids[0].substr(0, ids[0].find('-')), ids[2].substr(0, ids[2].find('-')));

    impl::GetEndPointsMessage check = EndPoints(*clients[1], "", true);
    EXPECT_TRUE(check.GetCheckServiceOnly());
    EXPECT_EQ(check.GetResultCount(), 0u);

    // Answers go to the requester only.
    Mark(a);
    ExpectNextIsMarker(*clients[1]);
    ExpectNextIsMarker(*clients[2]);
}

TEST_F(ServiceTest, ClosedConnectionLosesItsEndpointAndIdsAreNeverReused) {
    std::string second = clients[1]->Register();
    clients[1]->Close();
    auto deadline = Clock::now() + WAIT_LIMIT;
    std::vector<std::string> now;
    do {
        now = ResultIds(EndPoints(*clients[0]));
    } while (now.size() != 2 && Clock::now() < deadline);
    EXPECT_EQ(now, (std::vector<std::string>{ids[0], ids[2]}));

    RawClient late(bus.Address());
    std::string id = late.Register();
    for (const auto& old : ids) EXPECT_NE(id, old);
    EXPECT_NE(id, second);
    EXPECT_EQ(ResultIds(EndPoints(late)), (std::vector<std::string>{ids[0], ids[2], id}));
}

TEST_F(ServiceTest, UnregisterRemovesEveryEndpointOfTheName) {
    clients[1]->Register();
    ASSERT_TRUE(clients[1]->Unregister()) << clients[1]->errorName;
    EXPECT_EQ(ResultIds(EndPoints(*clients[0])), (std::vector<std::string>{ids[0], ids[2]}));
    EXPECT_FALSE(clients[1]->Unregister());
    EXPECT_EQ(clients[1]->errorName, "com.brenlo.Tarvik.ServiceManager4.Error.NotRegistered");
}

TEST_F(ServiceTest, OtherTypesReachEveryOtherEndpointUnchangedAndNeverEcho) {
    const std::string appId = std::string("\xff\xfe", 2) + "-not-utf8";
    const std::string data("<data>\x01\x80 bytes</data>", 21);
    ASSERT_TRUE(clients[0]->Dispatch("tarvik.Custom", appId, data));
    for (int i : {1, 2}) {
        Received event;
        ASSERT_TRUE(clients[i]->Next(event));
        EXPECT_EQ(event.type, "tarvik.Custom");
        EXPECT_EQ(event.appId, appId);
        EXPECT_EQ(event.data, data);
        EXPECT_EQ(event.eventName, EVENT_NAME);
    }
    // Another event name reaches nobody registered for this one.
    ASSERT_TRUE(clients[0]->Dispatch("tarvik.Custom", "", "x", -1, "other.name"));
    Mark(*clients[1]);
    ExpectNextIsMarker(*clients[0]);
    ExpectNextIsMarker(*clients[2]);
}

TEST_F(ServiceTest, DirectedSuiteMessageAndUnreachableDestination) {
    RawClient& a = *clients[0];
    const std::string ghost = ids[0] + "999";
    std::string data = SuiteData(ids[0], {ids[1], ghost});
    ASSERT_TRUE(a.Dispatch("tarvik.SuiteMessage.test", "GRSP", data)) << a.errorName;

    Received event;
    ASSERT_TRUE(clients[1]->Next(event));
    EXPECT_EQ(event.type, "tarvik.SuiteMessage.test");
    EXPECT_EQ(event.data, data);

    ASSERT_TRUE(a.Next(event));
    EXPECT_EQ(event.type, "tarvik.ErrorMessage");
    api::ErrorMessage error;
    error.SetData(event.data.c_str());
    std::vector<char> code(error.GetErrorSize());
    error.GetError(code.data());
    EXPECT_STREQ(code.data(), "DestinationUnreachable");
    std::vector<char> fault(error.GetFaultSize());
    error.GetFault(fault.data());
    EXPECT_NE(std::string(fault.data()).find("<endPointId>" + ghost + "</endPointId>"),
              std::string::npos)
        << fault.data();

    // Not to the third one; without destinations, to every other one.
    ASSERT_TRUE(a.Dispatch("tarvik.SuiteMessage.test", "GRSP", SuiteData("", {})));
    ASSERT_TRUE(clients[2]->Next(event));
    EXPECT_EQ(event.type, "tarvik.SuiteMessage.test");
    ASSERT_TRUE(clients[1]->Next(event));
    EXPECT_EQ(event.type, "tarvik.SuiteMessage.test");
    Mark(*clients[1]);
    ExpectNextIsMarker(a);
}

TEST_F(ServiceTest, SuiteMessageCannotClaimAnotherSource) {
    EXPECT_FALSE(clients[0]->Dispatch("tarvik.SuiteMessage.test", "", SuiteData(ids[1], {})));
    EXPECT_EQ(clients[0]->errorName, "com.brenlo.Tarvik.ServiceManager4.Error.AccessDenied");
    Mark(*clients[0]);
    ExpectNextIsMarker(*clients[1]);

    // An id of nobody, as an application holds it after a restart of the
    // service, does not stop the message.
    const std::string stale = SuiteData("0123456789abcdef-1", {});
    ASSERT_TRUE(clients[0]->Dispatch("tarvik.SuiteMessage.test", "", stale)) << clients[0]->errorName;
    Received event;
    ASSERT_TRUE(clients[1]->Next(event));
    EXPECT_EQ(event.data, stale);
}

TEST_F(ServiceTest, IsAppRunningMapsApplicationIdsToSpecifiers) {
    ASSERT_TRUE(clients[1]->Dispatch("tarvik.Custom", "VRQX", ""));
    ASSERT_TRUE(clients[2]->Dispatch("tarvik.Custom", "NOTINTABLE", ""));
    Received event;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(clients[0]->Next(event));
    struct Case {
        const char* specifier;
        bool running;
    } cases[] = {{"varqen", true}, {"varqen-24-x", true}, {"kawbex", false},
                 {"VRQX", false},  {"", false},            {"-varqen", false}};
    for (const auto& c : cases) EXPECT_EQ(IsRunning(*clients[0], c.specifier), c.running) << c.specifier;
}

TEST_F(ServiceTest, ApplicationIdLearnedFromFirstBroadcast) {
    ASSERT_TRUE(clients[1]->Broadcast("tarvik.HostMessage.hello", "JENT", "<data/>"));
    auto deadline = Clock::now() + WAIT_LIMIT;
    bool running = false;
    while (!running && Clock::now() < deadline) running = IsRunning(*clients[0], "jentaro");
    EXPECT_TRUE(running);
}

TEST_F(ServiceTest, LargeDataTravelsInSealedMemfd) {
    std::string data(20u << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
    int fd = Memfd(data, true);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(clients[0]->Dispatch("tarvik.Custom", "", "", fd)) << clients[0]->errorName;
    close(fd);
    Received event;
    ASSERT_TRUE(clients[1]->Next(event));
    EXPECT_EQ(event.member, "EventFd");
    EXPECT_TRUE(event.sealed);
    EXPECT_TRUE(event.data == data);

    // Too large for one message, in memory: the service hands it on in a memfd.
    std::string suite = SuiteData(ids[0], {ids[2]}, std::string(12u << 20, 'p'));
    ASSERT_TRUE(clients[0]->Dispatch("tarvik.SuiteMessage.big", "", suite)) << clients[0]->errorName;
    ASSERT_TRUE(clients[2]->Next(event));
    EXPECT_EQ(event.type, "tarvik.Custom");
    ASSERT_TRUE(clients[2]->Next(event));
    EXPECT_EQ(event.member, "EventFd");
    EXPECT_EQ(event.data.size(), suite.size());
    EXPECT_TRUE(event.data == suite);

    int open = Memfd("unsealed", false);
    EXPECT_FALSE(clients[0]->Dispatch("tarvik.Custom", "", "", open));
    EXPECT_EQ(clients[0]->errorName, "com.brenlo.Tarvik.ServiceManager4.Error.InvalidArgs");
    close(open);
}

TEST_F(ServiceTest, RestartedServiceGivesFreshIds) {
    ASSERT_TRUE(bus.KillService(SIGKILL));
    RawClient again(bus.Address());
    std::string id = again.Register();
    ASSERT_FALSE(id.empty()) << again.errorName;
    EXPECT_NE(id.substr(0, id.find('-')), ids[0].substr(0, ids[0].find('-')));
    EXPECT_EQ(ResultIds(EndPoints(again)), std::vector<std::string>{id});
}

TEST_F(ServiceTest, ConnectionsOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    if (std::string(bus.Kind()) != "dbus-daemon") GTEST_SKIP() << "socket owned by the broker";
    ASSERT_EQ(chmod(bus.Folder().c_str(), 0755), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        RawClient other(bus.Address());
        std::string id = other.Register();
        _exit(id.empty() && other.errorName ==
                                "com.brenlo.Tarvik.ServiceManager4.Error.AccessDenied"
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace test
}  // namespace tarvik
