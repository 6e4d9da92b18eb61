// SPDX-License-Identifier: MIT
// Applications built on the library exchange messages through the whole
// stack: library, launcher, private bus and the activated service manager.
// Each application is a tarvik_itest_app process driven line by line.
#include "Payload.h"
#include "PrivateBus.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tarvik {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// One ENDPOINTS reply taken apart. The entries of all keep the order of the reply, and self is
// expected among them once the application is registered.
struct EndPoints {
    std::string self;  // id/apphex
    std::vector<std::string> all;
};

// Cuts at the first slash, so "n1/4142" gives "n1". The suite command takes bare ids as
// destinations, while the replies carry id and application id together.
std::string IdOf(const std::string& endPoint) { return endPoint.substr(0, endPoint.find('/')); }

// Each test gets a fresh fixture, and so its own bus and processes. Commands go to a child's
// input, and Expect picks the answer out of its output by prefix, whatever other lines come
// between.
class AppsTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, but TearDown still runs.
    void SetUp() override { ASSERT_TRUE(bus.Ok()) << bus.Error(); }

    // A running, ready application with that application id.
    Child& Start(const std::string& appId) {
        // The id travels in hex because it may hold bytes that are not text; the application's
        // main turns it back.
        apps.push_back(std::make_unique<Child>(
            std::vector<std::string>{ProgramFolder() + "/tarvik_itest_app", "--app-id", Hex(appId)},
            BusEnvironment(bus.Address())));
        // The vector holds pointers, so this reference stays good when a later Start makes the
        // vector grow. It ends when the entry leaves apps.
        Child& app = *apps.back();
        EXPECT_EQ(app.Expect("CREATED"), "CREATED") << app.Transcript();
        app.Send("ready");
        // NOT-READY does not begin with READY, so Expect passes over it and comes back empty,
        // which fails here with the transcript.
        EXPECT_EQ(app.Expect("READY"), "READY") << app.Transcript();
        return app;
    }

    // One round trip. A reply of "ENDPOINTS-TIMEOUT" also matches the prefix; it leaves self
    // empty, count 0 and the list empty, so the size check holds and RefreshUntil can ask again.
    EndPoints Refresh(Child& app) {
        app.Send("refresh");
        std::istringstream line(app.Expect("ENDPOINTS"));
        std::string word;
        size_t count = 0;
        EndPoints result;
        line >> word >> result.self >> count;
        while (line >> word) result.all.push_back(word);
        // For "ENDPOINTS a/41 2 a/41 b/42" self is a/41 and two entries follow, which must agree
        // with the 2.
        EXPECT_EQ(result.all.size(), count);
        return result;
    }

    // Refreshes until the list has count endpoints, including our own.
    EndPoints RefreshUntil(Child& app, size_t count) {
        // Running out of time is no failure here: the last list goes back to the caller, whose own
        // checks then show the difference.
        auto deadline = Clock::now() + WAIT_LIMIT;
        EndPoints now;
        do {
            now = Refresh(app);
            bool hasSelf = false;
            // The right count alone is not enough, as the list could have that length and still
            // lack this application.
            for (const auto& e : now.all) hasSelf = hasSelf || e == now.self;
            if (now.all.size() == count && hasSelf) break;
        } while (Clock::now() < deadline);
        return now;
    }

    // The line the receiver prints for a host message; for a suite message the caller adds a space
    // and the source. The payload is made again from size and seed, so only its hash crosses the
    // pipe.
    static std::string Received(const std::string& type, const std::string& appId, size_t size,
                                uint32_t seed) {
        return "MSG " + type + " " + Hex(appId) + " " + std::to_string(size) + " " +
               HashText(MakePayload(size, seed));
    }

    // SENT means that the library's Send returned, not that anything arrived. The assertion leaves
    // only this helper; the test itself goes on.
    void Send(Child& app, const std::string& command) {
        app.Send(command);
        ASSERT_EQ(app.Expect("SENT"), "SENT") << app.Transcript();
    }

    void TearDown() override {
        for (auto& app : apps) {
            if (app->Send("quit")) app->Expect("BYE");
            EXPECT_EQ(app->Finish(), 0) << app->Transcript();
        }
        // The applications are gone before the service manager is stopped, so its reports cover
        // their departure too.
        apps.clear();
        EXPECT_EQ(bus.StopServiceAndCollectReports(), "");
    }

    // Declared before apps and therefore destroyed after it: the children go first, then their
    // bus.
    PrivateBus bus;
    std::vector<std::unique_ptr<Child>> apps;
};

TEST_F(AppsTest, HostAndSuiteMessagesBothWaysArriveByteForByte) {
    // The literal is split because a hex escape takes every hex digit that follows: in one piece,
    // \xfeA would be read as a single escape. The id is deliberately not valid UTF-8.
    const std::string idA = std::string("\xff\xfe", 2) + "A\x80";
    const std::string idB = "KWBX";
    Child& a = Start(idA);
    Child& b = Start(idB);
    // Both sides wait until they see two endpoints, so nothing is sent before the other one is
    // registered.
    std::string selfA = RefreshUntil(a, 2).self;
    std::string selfB = RefreshUntil(b, 2).self;

    uint32_t seed = 1;
    // An empty payload, a single byte, a size just below 4096, and 1 MiB (1048576 bytes).
    for (size_t size : {size_t(0), size_t(1), size_t(4093), size_t(1) << 20}) {
        ++seed;
        Send(a, "host tarvik.HostMessage.data " + std::to_string(size) + " " + std::to_string(seed));
        EXPECT_EQ(b.Expect("MSG"), Received("tarvik.HostMessage.data", idA, size, seed));
        Send(b, "host tarvik.HostMessage.data " + std::to_string(size) + " " + std::to_string(seed));
        EXPECT_EQ(a.Expect("MSG"), Received("tarvik.HostMessage.data", idB, size, seed));

        // A suite message names its destination by id, and the receiver's line ends with the
        // endpoint of the sender.
        Send(a, "suite tarvik.SuiteMessage.data " + std::to_string(size) + " " +
                    std::to_string(seed) + " " + IdOf(selfB));
        EXPECT_EQ(b.Expect("MSG"),
                  Received("tarvik.SuiteMessage.data", idA, size, seed) + " " + selfA);
        Send(b, "suite tarvik.SuiteMessage.data " + std::to_string(size) + " " +
                    std::to_string(seed) + " " + IdOf(selfA));
        EXPECT_EQ(a.Expect("MSG"),
                  Received("tarvik.SuiteMessage.data", idB, size, seed) + " " + selfB);
    }
}

TEST_F(AppsTest, Payloads200MiBArriveWhole) {
    Child& a = Start("GRSP");
    Child& b = Start("MVRT");
    std::string selfA = RefreshUntil(a, 2).self;
    std::string selfB = RefreshUntil(b, 2).self;
    // 209715200 bytes, which still fits a 32-bit unsigned value.
    const size_t size = 200u << 20;
    Send(a, "host tarvik.HostMessage.big " + std::to_string(size) + " 7");
    // Only the arrival gets four minutes; the SENT before it keeps the usual limit.
    EXPECT_EQ(b.Expect("MSG", std::chrono::minutes(4)),
              Received("tarvik.HostMessage.big", "GRSP", size, 7));
    Send(b, "suite tarvik.SuiteMessage.big " + std::to_string(size) + " 8 " + IdOf(selfA));
    EXPECT_EQ(a.Expect("MSG", std::chrono::minutes(4)),
              Received("tarvik.SuiteMessage.big", "MVRT", size, 8) + " " + selfB);
}

TEST_F(AppsTest, EveryoneSeesAllEndpointsUntilOneIsKilled) {
    Child& a = Start("KWBX");
    Child& b = Start("TLMN");
    Child& c = Start("BQLE");
    std::vector<std::string> selves;
    std::vector<std::string> first;
    for (Child* app : {&a, &b, &c}) {
        EndPoints e = RefreshUntil(*app, 3);
        ASSERT_EQ(e.all.size(), 3u) << app->Transcript();
        // The first application's list is the measure for the other two, order included.
        if (first.empty()) first = e.all;
        EXPECT_EQ(e.all, first);
        selves.push_back(e.self);
    }
    // Each its own, in registration order, with its application id.
    EXPECT_EQ(selves, first);
    EXPECT_EQ(selves[1].substr(selves[1].find('/') + 1), Hex("TLMN"));

    // SIGKILL leaves the application no chance to sign off, so its endpoint has to vanish without
    // its help.
    c.Kill(SIGKILL);
    EndPoints after = RefreshUntil(a, 2);
    EXPECT_EQ(after.all, (std::vector<std::string>{selves[0], selves[1]}));
    // TearDown expects exit status 0 from all that is left in apps, which a killed process cannot
    // give. c is the last entry, as Start appends.
    apps.pop_back();
}

TEST_F(AppsTest, DirectedSuiteMessageReachesOnlyItsDestinations) {
    Child& a = Start("KWBX");
    Child& b = Start("TLMN");
    Child& c = Start("BQLE");
    for (Child* app : {&a, &b, &c}) RefreshUntil(*app, 3);
    EndPoints e = RefreshUntil(a, 3);

    // e.all[1] is b, because the list is in registration order and Start waits for READY before
    // the next application starts.
    Send(a, "suite tarvik.SuiteMessage.only 10 1 " + IdOf(e.all[1]) + " ghost-endpoint");
    EXPECT_EQ(b.Expect("MSG"), Received("tarvik.SuiteMessage.only", "KWBX", 10, 1) + " " + e.self);
    std::string error = a.Expect("ERROR");
    // rfind with position 0 matches only at the beginning, so the rest of the fault text is left
    // open.
    EXPECT_EQ(error.rfind("ERROR DestinationUnreachable <fault><endPoint><endPointId>ghost-endpoint"
                          "</endPointId>",
                          0),
              0u)
        << error;

    // Through the same road, so that it comes after anything sent before.
    Send(a, "suite tarvik.SuiteMessage.all 3 2");
    // Had the directed message reached c as well, its line would be the first MSG here and the
    // comparison would fail.
    EXPECT_EQ(c.Expect("MSG"), Received("tarvik.SuiteMessage.all", "KWBX", 3, 2) + " " + e.self);
    EXPECT_EQ(b.Expect("MSG"), Received("tarvik.SuiteMessage.all", "KWBX", 3, 2) + " " + e.self);
}

TEST_F(AppsTest, IsAppRunningAnswersFromLiveEndpoints) {
    Child& a = Start("KWBX");
    Start("VRQA");
    // A specifier is not an application id: VRQA itself answers 0 although the application with
    // that id is running.
    struct Case {
        const char* specifier;
        int running;
    } cases[] = {{"varqen", 1}, {"varqen-2", 1}, {"kawbex", 1}, {"yoskival", 0}, {"VRQA", 0}};
    for (const auto& c : cases) {
        // Sent without waiting for SENT, since this command prints none; the answer comes through
        // the listener.
        a.Send(std::string("running ") + c.specifier);
        EXPECT_EQ(a.Expect("RUNNING"),
                  std::string("RUNNING ") + c.specifier + " " + std::to_string(c.running));
    }
}

TEST_F(AppsTest, ApplicationsGoOnAfterTheServiceRestarts) {
    Child& a = Start("KWBX");
    Child& b = Start("TLMN");
    std::string before = RefreshUntil(a, 2).self;
    ASSERT_TRUE(bus.KillService(SIGKILL));

    // The new service takes up the directory of the old one: both keep
    // their endpoints, and a source from before is still the sender's own.
    EndPoints fromB = RefreshUntil(b, 2);
    ASSERT_EQ(fromB.all.size(), 2u) << b.Transcript();
    // Without ids the message has no destination list, and b still receives it.
    Send(a, "suite tarvik.SuiteMessage.stale 4 2");
    EXPECT_EQ(b.Expect("MSG"), Received("tarvik.SuiteMessage.stale", "KWBX", 4, 2) + " " + before);

    EndPoints e = RefreshUntil(a, 2);
    EXPECT_EQ(e.self, before);
    Send(a, "suite tarvik.SuiteMessage.again 5 3 " + IdOf(fromB.self));
    EXPECT_EQ(b.Expect("MSG"), Received("tarvik.SuiteMessage.again", "KWBX", 5, 3) + " " + e.self);
    Send(b, "host tarvik.HostMessage.again 6 4");
    EXPECT_EQ(a.Expect("MSG"), Received("tarvik.HostMessage.again", "TLMN", 6, 4));
}

TEST_F(AppsTest, ThrowingListenerAndListenerDeletingItsDispatcher) {
    Child& a = Start("KWBX");
    Child& b = Start("TLMN");
    Child& c = Start("BQLE");
    // The OK shows that the flag is set before a sends anything; otherwise the message could
    // overtake the command.
    b.Send("throw-next");
    ASSERT_EQ(b.Expect("OK"), "OK");
    c.Send("delete-on tarvik.HostMessage.bye");
    ASSERT_EQ(c.Expect("OK"), "OK");

    Send(a, "host tarvik.HostMessage.bye 1 1");
    // The listener prints before it throws, so the line arrives in spite of the exception.
    EXPECT_EQ(b.Expect("MSG"), Received("tarvik.HostMessage.bye", "KWBX", 1, 1));
    EXPECT_EQ(c.Expect("MSG"), Received("tarvik.HostMessage.bye", "KWBX", 1, 1));
    EXPECT_EQ(c.Expect("DELETED"), "DELETED");
    Send(a, "host tarvik.HostMessage.next 2 2");
    EXPECT_EQ(b.Expect("MSG"), Received("tarvik.HostMessage.next", "KWBX", 2, 2));
    // alive is answered without a dispatcher, so c can reply after deleting its own. It shows that
    // both processes survived.
    for (Child* app : {&b, &c}) {
        app->Send("alive");
        EXPECT_EQ(app->Expect("ALIVE"), "ALIVE") << app->Transcript();
    }
}

TEST_F(AppsTest, TenThousandMessagesArriveCompleteAndInOrderAtTwoListeners) {
    Child& a = Start("KWBX");
    Child& b = Start("TLMN");
    Child& c = Start("BQLE");
    const int count = 10000;
    Send(a, "burst tarvik.HostMessage.seq " + std::to_string(count));
    for (Child* app : {&b, &c}) {
        int next = 0;
        std::string line;
        // The limit holds for each line, not for the whole run. A lost, doubled or swapped message
        // shows at once: after SEQ 41 only SEQ 42 will do.
        while (next < count && app->ReadLine(line)) {
            if (line.compare(0, 4, "SEQ ") != 0) continue;
            ASSERT_EQ(line, "SEQ " + std::to_string(next)) << "out of order";
            ++next;
        }
        // When the output ends early, next tells how many arrived.
        EXPECT_EQ(next, count);
    }
}

}  // namespace
}  // namespace test
}  // namespace tarvik
