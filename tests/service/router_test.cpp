// SPDX-License-Identifier: MIT
// The service's directory and its rules, without a bus: registration (one
// endpoint per name and connection, the per-connection bound, socket
// names), application ids, connections that go, a restart's saved
// directory, who hears of a change, and the endpoint-list answer.
#include "BusProtocol.h"
#include "CopyOut.h"
#include "GetEndPointsMessage.h"
#include "MessageXml.h"
#include "Router.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

using namespace tarvik::service;
using namespace tarvik::test;
using brenlo::tarvik::impl::CopyOut;
using brenlo::tarvik::impl::GetEndPointsMessage;

namespace {

// A well-formed socket name is 32 lowercase hexadecimal digits and ".sock". The first constant
// lacks the suffix and is therefore refused by itself; the other two are valid and differ, so a
// change of socket can be seen.
const std::string SOCKET_A(32, 'a');
const std::string SOCKET_B = std::string(32, 'b') + ".sock";
const std::string SOCKET = SOCKET_A + ".sock";

// A router of prefix "p" with these endpoints, registered in this order
// (their ids are p-1, p-2, ...).
struct Entry {
    const char* connection;
    const char* eventName;
    const char* appId;
};
// Results are not checked here, so the entries must be valid and must not repeat a name on one
// connection, or the ids would no longer match their positions. All get the same process and
// socket, as the tests using this look only at names, ids and application ids.
Router RouterWith(std::initializer_list<Entry> entries) {
    Router router("p");
    Endpoint e;
    for (const Entry& entry : entries)
        router.Register(entry.connection, 1, entry.eventName, entry.appId, SOCKET, e);
    return router;
}

// One call of Register and what it must give.
struct Step {
    const char* connection;
    const char* eventName;
    const char* appId;
    std::string socketName;
    RegisterResult result;
    const char* id;          // the endpoint's id afterwards ("" for none)
    const char* appIdAfter;  // its application id afterwards
};

// The steps run in order on one router, so each starts from what the earlier ones left behind.
struct RegisterCase {
    const char* name;
    std::vector<Step> steps;
};

using R = RegisterResult;

class Registration : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(Registration, FollowsTheRules) {
    Router router("p");
    int n = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        Endpoint endpoint;
        // Differs at each step, 101 then 102 and so on, so a repeated registration that kept the
        // old process would be noticed.
        const pid_t pid = 100 + n;
        EXPECT_EQ(router.Register(step.connection, pid, step.eventName, step.appId, step.socketName, endpoint),
                  step.result);
        // Looked up after refusals too: a refused call must leave an endpoint that was already
        // there as it was, and must not create one where there was none.
        const Endpoint* own = router.Own(step.connection, step.eventName);
        if (*step.id == '\0') {
            EXPECT_EQ(own, nullptr);
            continue;
        }
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->id, step.id);
        EXPECT_EQ(own->appId, step.appIdAfter);
        // The output endpoint is only checked where the call succeeded. After a refusal just the
        // directory's own entry counts.
        if (step.result != R::NEW && step.result != R::SAME) continue;
        EXPECT_EQ(endpoint.id, step.id);
        EXPECT_EQ(endpoint.appId, step.appIdAfter);
        EXPECT_EQ(endpoint.socketName, step.socketName);
        EXPECT_EQ(endpoint.pid, pid) << "the latest registration's process";
    }
}

// An empty application id on a repeated registration keeps the old one, so VRQA stays, while KWBX
// replaces it. The bad socket names each break one rule: a path, nothing, no suffix, capitals, a
// letter beyond f, something after the suffix, a slash in place of a digit. Each case's name
// becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Router, Registration,
    ::testing::Values(
        RegisterCase{"NewIdsArePrefixAndCounter",
                     {{":1.1", "n", "VRQA", SOCKET, R::NEW, "p-1", "VRQA"},
                      {":1.2", "n", "KWBX", SOCKET_B, R::NEW, "p-2", "KWBX"}}},
        RegisterCase{"OnePerNameAndConnection",
                     {{":1.1", "n", "VRQA", SOCKET, R::NEW, "p-1", "VRQA"},
                      {":1.1", "n", "VRQA", SOCKET, R::SAME, "p-1", "VRQA"},
                      {":1.1", "other", "VRQA", SOCKET, R::NEW, "p-2", "VRQA"}}},
        RegisterCase{"AgainTakesTheNewSocketAndAnyNewApplicationId",
                     {{":1.1", "n", "VRQA", SOCKET, R::NEW, "p-1", "VRQA"},
                      {":1.1", "n", "", SOCKET_B, R::SAME, "p-1", "VRQA"},
                      {":1.1", "n", "KWBX", SOCKET_B, R::SAME, "p-1", "KWBX"}}},
        RegisterCase{"BadSocketNamesAreRefused",
                     {{":1.1", "n", "A", "../../etc/passwd", R::BAD_SOCKET, "", ""},
                      {":1.1", "n", "A", "", R::BAD_SOCKET, "", ""},
                      {":1.1", "n", "A", SOCKET_A, R::BAD_SOCKET, "", ""},
                      {":1.1", "n", "A", std::string(32, 'A') + ".sock", R::BAD_SOCKET, "", ""},
                      {":1.1", "n", "A", std::string(31, 'a') + "g.sock", R::BAD_SOCKET, "", ""},
                      {":1.1", "n", "A", SOCKET + "x", R::BAD_SOCKET, "", ""},
                      {":1.1", "n", "A", "/" + SOCKET_A.substr(1) + ".sock", R::BAD_SOCKET, "", ""},
                      // Refusals use no id.
                      {":1.1", "n", "A", SOCKET, R::NEW, "p-1", "A"}}},
        RegisterCase{"AnEndpointsSocketMustStayALaunchers",
                     {{":1.1", "n", "A", SOCKET, R::NEW, "p-1", "A"},
                      {":1.1", "n", "A", "x.sock", R::BAD_SOCKET, "p-1", "A"}}}),
    [](const ::testing::TestParamInfo<RegisterCase>& info) { return std::string(info.param.name); });

TEST(Router, AConnectionHoldsABoundedNumberOfEndpoints) {
    Router router("p");
    Endpoint e;
    const size_t bound = tarvik::protocol::MAX_ENDPOINTS_PER_CONNECTION;
    for (size_t i = 0; i < bound; ++i)
        ASSERT_EQ(router.Register(":1.1", 1, "n" + std::to_string(i), "", SOCKET, e), R::NEW) << i;
    // The bound applies to new names only. Repeating n7 adds nothing and so still works on a full
    // connection.
    EXPECT_EQ(router.Register(":1.1", 1, "one more", "", SOCKET, e), R::TOO_MANY);
    EXPECT_EQ(router.Register(":1.1", 1, "n7", "", SOCKET, e), R::SAME) << "the ones it has stay";
    EXPECT_EQ(router.Register(":1.2", 1, "one more", "", SOCKET, e), R::NEW)
        << "another connection's own bound";
    // The full connection's endpoints and the single one of :1.2. Neither the refused call nor the
    // repeated one added to the count.
    EXPECT_EQ(router.EndpointCount(), bound + 1);
}

// Here an empty application id is a value like another and clears the old one, unlike in Register,
// where it leaves the old one alone.
TEST(Router, SetAppIdTellsWhetherItChanged) {
    Router router = RouterWith({{":1.1", "n", "VRQA"}});
    struct Case {
        const char* connection;
        const char* eventName;
        const char* appId;
        bool changed;
        const char* now;  // the endpoint's application id afterwards
    };
    // The cases share one router and build on each other: VRQA stays, becomes KWBX, then empty.
    // The last two name an endpoint that does not exist, which counts as no change.
    for (const Case& c : {Case{":1.1", "n", "VRQA", false, "VRQA"}, Case{":1.1", "n", "KWBX", true, "KWBX"},
                          Case{":1.1", "n", "", true, ""}, Case{":1.1", "other", "X", false, ""},
                          Case{":1.9", "n", "X", false, ""}}) {
        SCOPED_TRACE(std::string(c.connection) + " " + c.eventName + " " + c.appId);
        Endpoint out;
        EXPECT_EQ(router.SetAppId(c.connection, c.eventName, c.appId, out), c.changed);
        // Looks at the one real endpoint whatever the case asked for, so a call for another name
        // or connection that wrote to it by mistake would show.
        EXPECT_EQ(router.Own(":1.1", "n")->appId, c.now);
        if (c.changed) {
            EXPECT_EQ(out.id, "p-1");
            EXPECT_EQ(out.appId, c.now);
        }
    }
}

TEST(Router, ADroppedConnectionTakesItsEndpointsAndTheirIdsAreNotGivenAgain) {
    // The dropped connection's endpoints are p-1 and p-3, with another's between them, so removal
    // has to pick them out and keep the order of the rest.
    Router router =
        RouterWith({{":1.1", "n", "A"}, {":1.2", "n", "B"}, {":1.1", "m", "A"}, {":1.3", "n", "C"}});

    std::vector<Endpoint> gone = router.DropConnection(":1.1");
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[0].id, "p-1");
    EXPECT_EQ(gone[1].id, "p-3");
    // Dropping a connection that has nothing left is harmless and reports no endpoints, so nobody
    // would be told of a change twice.
    EXPECT_TRUE(router.DropConnection(":1.1").empty());
    std::vector<std::string> left;
    for (const auto& endpoint : router.All()) left.push_back(endpoint.id);
    EXPECT_EQ(left, (std::vector<std::string>{"p-2", "p-4"})) << "in registration order";

    Endpoint e;
    EXPECT_EQ(router.Register(":1.1", 1, "n", "A", SOCKET, e), R::NEW);
    // The counter goes on from 4 although p-1 and p-3 are free again. An old id held by someone
    // else can thus never come to mean a new endpoint.
    EXPECT_EQ(e.id, "p-5");
}

// Sound in all respects by default, so that each entry in the test below fails for the one reason
// it is there to show.
Endpoint Saved(const char* id, const char* connection, const char* eventName,
               const std::string& socket = SOCKET) {
    Endpoint e;
    e.id = id;
    e.connection = connection;
    e.eventName = eventName;
    e.appId = "A";
    e.socketName = socket;
    e.pid = 7;
    return e;
}

TEST(Router, ARestoredDirectoryKeepsOnlyLiveSoundEndpoints) {
    // The prefix differs from the saved ids' prefix, so ids given after the restart cannot clash
    // with restored ones, although the counter starts at 1 again.
    Router router("q");
    // Entries are judged in order and the first sound one wins. p-3 and p-5 are both :1.3 under n,
    // and p-5 is kept because the refused p-3 does not take the place. The second list holds the
    // connections still alive.
    router.Restore({Saved("p-1", ":1.1", "n"), Saved("p-2", ":1.2", "n"),          // :1.2 has gone
                    Saved("p-3", ":1.3", "n", "../x"),                           // no launcher's socket
                    Saved("p-1", ":1.3", "m"),                                   // an id twice
                    Saved("p-4", ":1.1", "n"),                                   // a second of :1.1 for n
                    Saved("p-5", ":1.3", "n"), Saved("p-6", ":1.1", "m")},
                   {":1.1", ":1.3"});
    std::vector<std::string> kept;
    for (const auto& endpoint : router.All()) kept.push_back(endpoint.id);
    EXPECT_EQ(kept, (std::vector<std::string>{"p-1", "p-5", "p-6"}));
    // Registering again keeps a restored endpoint.
    Endpoint e;
    // Counts as a repeated registration, so a client that registers again after the restart keeps
    // the id others may know it by.
    EXPECT_EQ(router.Register(":1.3", 7, "n", "", SOCKET, e), R::SAME);
    EXPECT_EQ(e.id, "p-5");
    EXPECT_EQ(router.Register(":1.9", 7, "n", "", SOCKET, e), R::NEW);
    EXPECT_EQ(e.id, "q-1");
}

// The order is that of registration, not of the connection names, so :1.2 comes before :1.1. An
// excepted connection without such an endpoint takes nothing away, and an unknown name gives an
// empty list.
TEST(Router, OtherConnectionsNamesEachOnceButTheOneGiven) {
    const Router router =
        RouterWith({{":1.2", "n", ""}, {":1.1", "n", ""}, {":1.3", "m", ""}, {":1.2", "m", ""},
                    {":1.4", "n", ""}});
    struct Case {
        const char* eventName;
        const char* except;
        std::vector<std::string> others;
    };
    for (const Case& c : {Case{"n", ":1.1", {":1.2", ":1.4"}}, Case{"n", ":1.9", {":1.2", ":1.1", ":1.4"}},
                          Case{"m", ":1.2", {":1.3"}}, Case{"none", ":1.1", {}}}) {
        SCOPED_TRACE(std::string(c.eventName) + " but " + c.except);
        EXPECT_EQ(router.OtherConnections(c.eventName, c.except), c.others);
    }
}

TEST(Router, TheEndpointListGivesTheRequestersOwnSourceAndTheNamesEndpointsInOrder) {
    const Router router =
        RouterWith({{":1.2", "n", "B&B"}, {":1.1", "n", "A"}, {":1.1", "m", "A"}, {":1.3", "n", ""}});
    // The endpoints of n only: p-3 is registered under m and left out. The ampersand has to be
    // escaped, and an endpoint without an application id is listed all the same.
    const std::string list = EndPointXml("p-1", "B&amp;B") + EndPointXml("p-2", "A") + EndPointXml("p-4", "");
    struct Case {
        const char* name;
        const char* connection;
        const char* eventName;
        std::string request;
        std::string answer;
    };
    // The source is the asker's own endpoint for that name, or the invalid one if it has none,
    // even if it has endpoints under other names. A check-only request gets neither source nor
    // list. An unreadable request is answered like a plain one, not refused.
    const Case cases[] = {
        {"own source, the name's list", ":1.1", "n", EndPointListRequest(),
         EndPointListData("false", EndPointXml("p-2", "A"), list)},
        {"another name", ":1.1", "m", EndPointListRequest(),
         EndPointListData("false", EndPointXml("p-3", "A"), EndPointXml("p-3", "A"))},
        {"no endpoint of its own", ":1.9", "n", EndPointListRequest(),
         EndPointListData("false", INVALID_XML, list)},
        {"check only", ":1.1", "n", EndPointListRequest(true), EndPointListData("true", INVALID_XML, "")},
        {"unreadable request", ":1.1", "n", "<<", EndPointListData("false", EndPointXml("p-2", "A"), list)},
        {"no such name", ":1.1", "x", EndPointListRequest(), EndPointListData("false", INVALID_XML, "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = router.AnswerEndPoints(c.connection, c.eventName, c.request);
        // The whole text is compared, so the order of elements and the escaping are part of what
        // is fixed here.
        EXPECT_EQ(answer, c.answer);
        // And it reads back as the library reads a reply.
        GetEndPointsMessage reply;
        reply.SetData(answer.c_str());
        // Taking the answer in and writing it out again must give the same text, so the router's
        // XML is in the very form the library itself produces.
        EXPECT_EQ(CopyOut(reply.GetDataSize(), [&](char* b) { reply.GetData(b); }), c.answer);
    }
}

}  // namespace
