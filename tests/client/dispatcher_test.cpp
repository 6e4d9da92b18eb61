// SPDX-License-Identifier: MIT
// The dispatcher against the fake launcher: creation and the singleton,
// registration, sending, routing, the endpoint directory with its refresh
// and readiness, the request shortcuts, and deletion while events arrive.
#include "ClientFixture.h"
#include "GetEndPointsMessage.h"
#include "TarvikMessageController.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace brenlo::tarvik::api;
using brenlo::tarvik::impl::GetEndPointsMessage;
using brenlo::tarvik::impl::TarvikMessageDispatcher;
using namespace tarvik_client_test;

namespace {

using Dispatcher = std::unique_ptr<ITarvikMessageDispatcher>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Upper limit for the waits on another thread. Waits end as soon as their condition holds, so a
// passing run does not spend this time; it bounds how long a hanging one blocks.
constexpr std::chrono::seconds kDeadline(30);

// Takes ownership of what Create returns, so the dispatcher is deleted at the end of the test's
// scope. While one dispatcher lives, Create hands out that same object; calling Make a second time
// then would give it two owners and delete it twice. A failed creation gives an empty pointer.
Dispatcher Make(const char* appId, ITarvikMessageListener* message = nullptr,
                ITarvikMessageListener* error = nullptr) {
    return Dispatcher(ITarvikMessageDispatcher::Create(appId, message, error));
}

// The events passed to DispatchEvent, in recorded order. fake::Reset clears the record, so the
// tests that loop over cases can expect their own event at index 0.
std::vector<fake::Event> Sent() {
    std::vector<fake::Event> events;
    for (const fake::Call& call : fake::Calls("DispatchEvent")) events.push_back(call.event);
    return events;
}

// The endpoint-list requests sent so far, as their check-only flags.
std::vector<bool> EndPointRequests() {
    std::vector<bool> requests;
    for (const fake::Event& event : Sent()) {
        if (event.type != "tarvik.GetEndPoints") continue;
        // The flag is read back by the library's own message class rather than by searching the
        // text, so this helper does not depend on how the XML is laid out. An event without data
        // is parsed as empty text.
        GetEndPointsMessage request;
        request.SetData(event.data.value_or("").c_str());
        requests.push_back(request.GetCheckServiceOnly());
    }
    return requests;
}

// One string per endpoint keeps expectations short: id "e1" with app id "VRQA" becomes "e1/VRQA",
// and the invalid endpoint reads "INVALID/INVALID".
std::string Describe(const EndPoint& e) { return IdOf(e) + "/" + AppIdOf(e); }

// Asks for the count first because GetEndPoints fills a buffer the caller has sized. The two calls
// must see the same directory, which holds here because the tests using this deliver replies on
// their own thread. With a full refresh pending the count is 0 and the result is empty.
std::vector<std::string> Directory(ITarvikMessageDispatcher& d) {
    std::vector<EndPoint> out(d.GetEndPointsCount());
    d.GetEndPoints(out.data());
    std::vector<std::string> result;
    for (const EndPoint& e : out) result.push_back(Describe(e));
    return result;
}

// Holds before the first reply as well as during a pending full refresh, so a test that must tell
// the two apart also checks IsRefreshPending. "VRQA" and "varqen" are asked for because kThree has
// entries for both, which makes a count of 0 mean that the directory is hidden.
bool LooksEmpty(ITarvikMessageDispatcher& d) {
    return d.GetEndPointsCount() == 0 && d.GetSelfEndPoint() == EndPoint::INVALID_ENDPOINT &&
           d.GetEndPointByIndex(0) == EndPoint::INVALID_ENDPOINT &&
           d.GetEndPointsByAppIdCount("VRQA") == 0 && d.GetEndPointsBySpecifierCount("varqen") == 0;
}

// Counts its calls and remembers the argument.
struct RefreshProbe {
    // Static, so that it can be passed as a plain function pointer; the argument must be the
    // address of a RefreshProbe that outlives the refresh. The count goes up before the action
    // runs, so an action sees calls == 1 during the first call. Nothing is touched after the
    // action, which may have deleted the dispatcher.
    static void Callback(void* argument) {
        auto* probe = static_cast<RefreshProbe*>(argument);
        ++probe->calls;
        if (probe->action) probe->action();
    }
    // A plain int is enough: the tests that read it deliver the reply on their own thread.
    int calls = 0;
    std::function<void()> action;
};

// Polls about once a millisecond and tests the predicate before looking at the clock, so a
// condition that already holds returns at once. The steady clock keeps the limit independent of
// changes to the system time. The predicate must be safe to call while other threads change what
// it reads.
template <typename Predicate>
bool WaitFor(Predicate predicate) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---------------------------------------------------------------------------

using DispatcherCreation = FakeLauncherTest;

TEST_F(DispatcherCreation, SecondCreateReturnsTheSameAndIgnoresItsArguments) {
    MessageCollector first, second, secondError;
    Dispatcher d = Make("FIRST", &first);
    ASSERT_TRUE(d);
    EXPECT_EQ(TarvikMessageDispatcher::Instance(), d.get());
    // Compared as a raw pointer and not wrapped with Make: it is the object that d already owns.
    EXPECT_EQ(ITarvikMessageDispatcher::Create("SECOND", &second, &secondError), d.get());
    // One ordinary event and one error event. The first dispatcher was made without an error
    // listener, so the error goes to nobody and first ends with one message, not two; the
    // listeners of the second Create get neither.
    fake::Deliver(MakeEvent("tarvik.IsAppRunning", ""));
    fake::Deliver(MakeEvent("tarvik.ErrorMessage", ""));
    EXPECT_EQ(first.received.size(), 1u);
    EXPECT_TRUE(second.received.empty());
    EXPECT_TRUE(secondError.received.empty());
    d->GetTargetSpecifiers();
    EXPECT_EQ(Sent().at(0).appId, "FIRST");
    EXPECT_EQ(fake::Count("RegisterForEvents"), 1u);
}

TEST_F(DispatcherCreation, MissingOrEmptyAppIdSendsUnknown) {
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "UNKNOWN"}, {"", "UNKNOWN"}, {"APP1", "APP1"}, {" ", " "}};
    for (const auto& c : cases) {
        // The dispatcher of the previous pass is gone by now, since d lives inside the loop body.
        // Otherwise Create would return it with its old application id. The last case, a single
        // space, shows that the id is compared with the empty string without trimming.
        fake::Reset();
        Dispatcher d = Make(c.first);
        ASSERT_TRUE(d);
        d->IsAppRunning("varqen");
        // Streaming a null char pointer is undefined, hence the replacement text for the first
        // case.
        EXPECT_EQ(Sent().at(0).appId, c.second) << (c.first ? c.first : "(null)");
    }
}

TEST_F(DispatcherCreation, NullWithoutLauncherFileThenSucceeds) {
    // With no launcher file the creation gives null and leaves no instance registered. The failure
    // is not remembered: once the file is there, the next Create with the same arguments succeeds.
    EmptySlot();
    MessageCollector listener;
    EXPECT_EQ(ITarvikMessageDispatcher::Create("APP", &listener, nullptr), nullptr);
    EXPECT_EQ(TarvikMessageDispatcher::Instance(), nullptr);
    PutLauncher("full");
    Dispatcher d = Make("APP", &listener);
    EXPECT_TRUE(d);
}

// A construction that fails (here: the registration of a listener given to
// Create) leaves nothing behind; without a listener nothing is looked up.
TEST_F(DispatcherCreation, FailedConstructionGivesNull) {
    // In these rows the creation fails exactly when a listener is given, because a listener forces
    // the registration inside the constructor. Without one, even a file that is not a library goes
    // unnoticed at this point.
    struct Case {
        const char* slot;
        bool withListener;
        bool created;
    };
    const Case cases[] = {
        {"non-library", true, false},
        {"no-register", true, false},
        {"non-library", false, true},
        {"no-register", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.slot) + (c.withListener ? " with listener" : ""));
        fake::Reset();
        if (std::string(c.slot) == "non-library")
            PutNonLibrary();
        else
            PutLauncher(c.slot);
        MessageCollector listener;
        Dispatcher d = Make("APP", c.withListener ? &listener : nullptr);
        EXPECT_EQ(d != nullptr, c.created);
        // Covers both outcomes in one check: after a failure both sides are null, after a success
        // both are the new dispatcher.
        EXPECT_EQ(TarvikMessageDispatcher::Instance(), d.get());
        // The dispatcher is released before the launcher is unloaded. After that each load must
        // have its unload, also when the constructor gave up halfway.
        d.reset();
        zolt::servicemgr::api4::ServiceManager::Unload();
        EXPECT_EQ(fake::Loads(), fake::Unloads()) << "the launcher was left loaded";
    }
}

TEST_F(DispatcherCreation, AfterDeletionCreateBuildsAFreshDispatcher) {
    MessageCollector old, fresh;
    // The temporary owner is reset at once, so OLD is created and deleted within this line. Its
    // listener must not hear the later event, and the next Create must take its own arguments
    // instead of returning a leftover instance.
    Make("OLD", &old).reset();
    EXPECT_EQ(TarvikMessageDispatcher::Instance(), nullptr);
    Dispatcher d = Make("NEW", &fresh);
    fake::Deliver(MakeEvent("tarvik.IsAppRunning", ""));
    EXPECT_TRUE(old.received.empty());
    EXPECT_EQ(fresh.received.size(), 1u);
    d->GetAppPath("x");
    EXPECT_EQ(Sent().at(0).appId, "NEW");
}

// ---------------------------------------------------------------------------

using DispatcherRegistration = FakeLauncherTest;

TEST_F(DispatcherRegistration, RegistersOnceAtTheFirstNeed) {
    // Each entry is one kind of call that needs incoming events and so has to cause the
    // registration by itself. A fresh dispatcher per entry keeps one trigger from hiding a missing
    // registration in another.
    const std::pair<const char*, std::function<void(ITarvikMessageDispatcher&)>> triggers[] = {
        {"message listener", [](ITarvikMessageDispatcher& d) {
             // Static because the dispatcher keeps the pointer after this lambda has returned; a
             // local collector would be gone by then.
             static MessageCollector l;
             d.AddMessageListener(&l);
         }},
        {"error listener", [](ITarvikMessageDispatcher& d) {
             static MessageCollector l;
             d.AddErrorListener(&l);
         }},
        {"full refresh", [](ITarvikMessageDispatcher& d) { d.RefreshEndPoints(nullptr, nullptr, false); }},
        {"check-only refresh", [](ITarvikMessageDispatcher& d) { d.RefreshEndPoints(nullptr, nullptr, true); }},
        {"readiness", [](ITarvikMessageDispatcher& d) { d.IsDispatcherReady(); }},
    };
    for (const auto& trigger : triggers) {
        SCOPED_TRACE(trigger.first);
        fake::Reset();
        Dispatcher d = Make("APP");
        // Neither a null listener nor a request that is merely sent needs incoming events, so
        // after both calls the registration count must still be 0 while one event has gone out.
        d->AddMessageListener(nullptr);
        d->IsAppRunning("x");
        EXPECT_EQ(fake::Count("RegisterForEvents"), 0u) << "registered without a need";
        EXPECT_EQ(Sent().size(), 1u) << "sending needs no registration";
        trigger.second(*d);
        // Further listeners and another refresh after the trigger must reuse the registration
        // already made; the single recorded call below proves it.
        MessageCollector more;
        d->AddMessageListener(&more);
        d->AddErrorListener(&more);
        d->RefreshEndPoints(nullptr, nullptr, false);
        const auto calls = fake::Calls("RegisterForEvents");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].texts.at(0), TarvikMessageDispatcher::ZOLT_SERVICE_ID);
        EXPECT_NE(calls[0].context, nullptr);
    }
}

TEST_F(DispatcherRegistration, BothListenersOfCreateRegisterOnce) {
    MessageCollector message, error;
    Dispatcher d = Make("APP", &message, &error);
    EXPECT_EQ(fake::Count("RegisterForEvents"), 1u);
    // An error event with both listeners in place: it goes to the error listener alone, and no
    // copy reaches the message listener.
    fake::Deliver(MakeEvent("tarvik.ErrorMessage", ""));
    EXPECT_EQ(error.received.size(), 1u);
    EXPECT_TRUE(message.received.empty());
}

// A registration that fails after creation reaches the caller and is never
// tried again, even once a good launcher is in place.
TEST_F(DispatcherRegistration, FailedRegistrationIsNotRetried) {
    PutLauncher("no-register");
    Dispatcher d = Make("APP");
    ASSERT_TRUE(d);
    MessageCollector first, second;
    // Written as try and catch instead of EXPECT_THROW so that the text can be compared too: it
    // has to name the function that could not be resolved.
    try {
        d->AddMessageListener(&first);
        ADD_FAILURE() << "no resolve error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), ResolveError("RegisterForEvents"));
    }
    // Drops the launcher that lacks the function, so the complete one put in its place could be
    // loaded. The count of 0 at the end therefore shows that no new attempt was made, not that an
    // attempt failed again.
    zolt::servicemgr::api4::ServiceManager::Unload();
    PutLauncher("full");
    // Later calls return quietly although nothing is registered: the one exception above is the
    // caller's whole notice that no events will arrive through this dispatcher.
    EXPECT_NO_THROW(d->AddMessageListener(&second));
    EXPECT_NO_THROW(d->RefreshEndPoints(nullptr, nullptr, false));
    EXPECT_EQ(fake::Count("RegisterForEvents"), 0u);
}

// ---------------------------------------------------------------------------

using DispatcherSending = FakeLauncherTest;

// The record carries the message's type, scope and data element and the
// dispatcher's own application id, never the message's.
TEST_F(DispatcherSending, RecordFieldsComeFromTheMessageAndTheDispatcher) {
    IsAppRunningMessage running;
    running.SetTargetSpecifier("varqen");
    HostMessage host("tarvik.HostMessage.note");
    host.SetPayload("bytes", 5);
    SuiteMessage suite("tarvik.SuiteMessage.note");
    suite.SetPayload("x");
    ErrorMessage error;
    LaunchAppMessage launch;
    launch.SetCmdLine("a<b");
    // Messages of different classes, with and without content set, go through the same Send.
    // launch carries a character that XML must escape, and error is sent as constructed, so the
    // data element is checked even for an untouched message.
    TarvikMessage* const messages[] = {&running, &host, &suite, &error, &launch};

    Dispatcher d = Make("ME");
    for (TarvikMessage* message : messages) {
        SCOPED_TRACE(TypeOf(*message));
        // Clears the recorded calls but leaves the dispatcher usable, so calls[0] below belongs to
        // the current message.
        fake::Reset();
        // Gives the message a foreign application id. If Send copied the id from the message, the
        // check for "ME" below would fail.
        MessageUtil::SetAppId(*message, "SOMEONE-ELSE");
        d->Send(*message);
        const auto calls = fake::Calls("DispatchEvent");
        ASSERT_EQ(calls.size(), 1u);
        const fake::Call& call = calls[0];
        EXPECT_EQ(call.texts.at(0), TarvikMessageDispatcher::ZOLT_SERVICE_ID);
        EXPECT_EQ(call.event.type, TypeOf(*message));
        EXPECT_EQ(call.event.data, DataOf(*message));
        // rfind with start position 0 can match at position 0 alone, which makes this a prefix
        // test. Missing data turns into an empty string and fails it.
        EXPECT_EQ(call.event.data.value_or("").rfind("<data>", 0), 0u) << "not the data element";
        EXPECT_EQ(call.event.scope, static_cast<std::int32_t>(message->GetScope()));
        EXPECT_EQ(call.event.appId, "ME");
        // The auxiliary fields have fixed values whatever the message is. The first text is
        // present but empty, while the second is absent; the optional type keeps those two states
        // apart.
        EXPECT_EQ(call.event.auxText, "");
        EXPECT_EQ(call.event.auxCode, 0);
        EXPECT_EQ(call.event.auxText2, std::nullopt);
    }
}

TEST_F(DispatcherSending, ResolveErrorReachesTheCaller) {
    // The launcher can be loaded but lacks DispatchEvent. Creation still works, as nothing is sent
    // then; the error appears at the first request and passes through the shortcut to its caller.
    PutLauncher("no-dispatch");
    Dispatcher d = Make("ME");
    try {
        d->IsAppInstalled("x");
        ADD_FAILURE() << "no resolve error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), ResolveError("DispatchEvent"));
    }
}

// ---------------------------------------------------------------------------

using DispatcherRouting = FakeLauncherTest;

TEST_F(DispatcherRouting, EventsReachTheRightListeners) {
    // toMessage is the count expected at each of the two message listeners, not their sum. The
    // rows also fix how types match: a suffix after the HostMessage and SuiteMessage types is
    // accepted, a change of letter case is not, and broken data does not stop a delivery. The
    // endpoint-list reply is consumed by the dispatcher and reaches no listener.
    struct Case {
        std::string type;
        std::string data;
        size_t toMessage;
        size_t toError;
    };
    const Case cases[] = {
        {"tarvik.IsAppRunning",
         "<data><targetSpecifier>x</targetSpecifier><result>true</result></data>", 1, 0},
        {"tarvik.ErrorMessage", "<data><error>AppNotInstalled</error></data>", 0, 1},
        {"tarvik.HostMessage.custom", "", 1, 0},
        {"tarvik.SuiteMessage.custom", "", 1, 0},
        {"tarvik.GetTargetSpecifiers", "<data><result></result></data>", 1, 0},
        {"tarvik.LaunchApp", "<data><broken", 1, 0},
        {"tarvik.Unknown", "", 0, 0},
        {"tarvik.errormessage", "", 0, 0},
        {"tarvik.GetEndPoints", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        fake::Reset();
        MessageCollector one, two, error;
        Dispatcher d = Make("ME", &one, &error);
        d->AddMessageListener(&two);
        // The sender's id differs from the dispatcher's own "ME", so the check in the loop below
        // shows that received messages carry the id from the event.
        fake::Deliver(MakeEvent(c.type, c.data, "SENDER"));
        EXPECT_EQ(one.received.size(), c.toMessage);
        EXPECT_EQ(two.received.size(), c.toMessage);
        EXPECT_EQ(error.received.size(), c.toError);
        for (MessageCollector* l : {&one, &two, &error}) {
            for (const auto& m : l->received) {
                EXPECT_EQ(TypeOf(*m), c.type) << "the full type is kept";
                EXPECT_EQ(AppIdOf(*m), "SENDER");
            }
        }
    }
}

TEST_F(DispatcherRouting, MessageIsTypedAndFilled) {
    MessageCollector listener;
    Dispatcher d = Make("ME", &listener);
    // The result is true here because false is the default: a true value can come from nowhere but
    // the parsed data. The second event has unreadable data and must still arrive, as a message of
    // the right class with its default content.
    fake::Deliver(MakeEvent("tarvik.IsAppRunning",
                            "<data><targetSpecifier>x</targetSpecifier><result>true</result></data>"));
    fake::Deliver(MakeEvent("tarvik.IsAppRunning", "<data><unreadable"));
    ASSERT_EQ(listener.received.size(), 2u);
    auto* filled = dynamic_cast<IsAppRunningMessage*>(listener.received[0].get());
    ASSERT_NE(filled, nullptr);
    EXPECT_TRUE(filled->GetResult());
    auto* fresh = dynamic_cast<IsAppRunningMessage*>(listener.received[1].get());
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->GetResult());
    // Comparing with a newly constructed message shows that a failed parse leaves no half-read
    // values behind.
    EXPECT_EQ(DataOf(*fresh), DataOf(IsAppRunningMessage()));
}

TEST_F(DispatcherRouting, DuplicatesAndRemovals) {
    MessageCollector listener, error, stranger;
    Dispatcher d = Make("ME", &listener, &error);
    // The listener now stands twice on the message list and, after the next line, once on the
    // error list. The lists are separate, so the ordinary event that follows reaches it twice and
    // not three times.
    d->AddMessageListener(&listener);
    d->AddErrorListener(&listener);
    fake::Deliver(MakeEvent("tarvik.GetAppPath", ""));
    EXPECT_EQ(listener.received.size(), 2u) << "registered twice, called twice";
    // Takes out one of the two entries, so the next ordinary event raises the count from 2 to 3.
    // Removing a listener that was not added changes nothing.
    d->RemoveMessageListener(&listener);
    d->RemoveMessageListener(&stranger);
    d->RemoveErrorListener(&stranger);
    fake::Deliver(MakeEvent("tarvik.GetAppPath", ""));
    EXPECT_EQ(listener.received.size(), 3u);
    d->RemoveMessageListener(&error);  // only on the error list: stays there
    d->RemoveMessageListener(&listener);
    // The message list is empty by now, so this event adds nothing. The error event after it
    // reaches both entries of the error list: listener goes from 3 to 4 and error from 0 to 1.
    fake::Deliver(MakeEvent("tarvik.GetAppPath", ""));
    fake::Deliver(MakeEvent("tarvik.ErrorMessage", ""));
    EXPECT_EQ(listener.received.size(), 4u) << "still on the error list";
    EXPECT_EQ(error.received.size(), 1u);
}

// Changes made by a listener take effect without skipping or repeating the
// listeners that stay; a removed listener is not called any more.
TEST_F(DispatcherRouting, ListChangesDuringANotification) {
    MessageCollector a, b, c, added;
    Dispatcher d = Make("ME", &a);
    d->AddMessageListener(&b);
    d->AddMessageListener(&c);
    a.action = [&](TarvikMessage&) {
        // The collector stores a message before running its action, so the size is 1 in the first
        // call. Should the listener be called again in spite of its removal, the changes below are
        // not repeated.
        if (a.received.size() != 1) return;
        // b is removed before its turn and must be left out of this same notification. Then a
        // removes itself while it is being called, which must not make the loop skip c.
        d->RemoveMessageListener(&b);
        d->RemoveMessageListener(&a);
        d->AddMessageListener(&added);
        // Calls back into the dispatcher from a listener: both the request and the query have to
        // return here instead of blocking on something the notification holds. The refresh is
        // still pending, so the count is 0.
        d->RefreshEndPoints(nullptr, nullptr, false);
        EXPECT_EQ(d->GetEndPointsCount(), 0u);
    };
    fake::Deliver(MakeEvent("tarvik.GetAppPath", ""));
    EXPECT_EQ(a.received.size(), 1u);
    EXPECT_TRUE(b.received.empty());
    EXPECT_EQ(c.received.size(), 1u);
    EXPECT_TRUE(added.received.empty()) << "added during the notification";
    // The second event sees the changed list, c followed by added: c goes from 1 to 2, added gets
    // its first message, and a and b stay as they were.
    fake::Deliver(MakeEvent("tarvik.GetAppPath", ""));
    EXPECT_EQ(a.received.size(), 1u);
    EXPECT_TRUE(b.received.empty());
    EXPECT_EQ(c.received.size(), 2u);
    EXPECT_EQ(added.received.size(), 1u);
}

TEST_F(DispatcherRouting, ThrowingListenerEndsThatDelivery) {
    MessageCollector thrower, after;
    // The exception has to stop inside the dispatcher's callback and not pass into the launcher
    // that called it. It also ends the loop over the listeners, so the one behind the thrower
    // misses this event.
    thrower.action = [](TarvikMessage&) { throw std::runtime_error("listener"); };
    Dispatcher d = Make("ME", &thrower);
    d->AddMessageListener(&after);
    EXPECT_NO_THROW(fake::Deliver(MakeEvent("tarvik.GetAppPath", "")));
    EXPECT_EQ(thrower.received.size(), 1u);
    EXPECT_TRUE(after.received.empty());
    // Even a delivery cut short by an exception must leave nothing that the fake launcher counts
    // as outstanding.
    EXPECT_EQ(fake::Outstanding(), 0u);
}

// ---------------------------------------------------------------------------

using DispatcherRefresh = FakeLauncherTest;

// e1 and e3 have different app ids but both answer to the specifier "varqen", while e2 belongs to
// another application. The order matters to the tests that compare the whole directory.
const Pairs kThree = {{"e1", "VRQA"}, {"e2", "KWBX"}, {"e3", "VRQX"}};

TEST_F(DispatcherRefresh, EmptyBeforeAnyReply) {
    Dispatcher d = Make("ME");
    EXPECT_FALSE(d->IsRefreshPending());
    EXPECT_TRUE(LooksEmpty(*d));
}

TEST_F(DispatcherRefresh, ReplyInstallsTheDirectoryThenRunsTheCallbackOnce) {
    MessageCollector listener;
    Dispatcher d = Make("ME", &listener);
    RefreshProbe probe;
    std::vector<std::string> seen;
    // Runs inside the callback and records what a client would see there. The new directory must
    // already be installed and the pending state cleared, since a pending refresh makes the
    // queries answer as if there were no endpoints.
    probe.action = [&] {
        seen = Directory(*d);
        EXPECT_FALSE(d->IsRefreshPending());
    };
    d->RefreshEndPoints(&RefreshProbe::Callback, &probe, false);
    EXPECT_TRUE(d->IsRefreshPending());
    // The flag false marks a request for the full list; a check-only request would show true.
    EXPECT_EQ(EndPointRequests(), std::vector<bool>{false});
    fake::Deliver(EndPointsReply({"me", "VRQA"}, kThree));
    EXPECT_FALSE(d->IsRefreshPending());
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"e1/VRQA", "e2/KWBX", "e3/VRQX"}));
    EXPECT_EQ(Describe(d->GetSelfEndPoint()), "me/VRQA");
    EXPECT_TRUE(listener.received.empty()) << "the reply reached a listener";

    // An unrequested reply is installed too; the callback is not run again.
    fake::Deliver(EndPointsReply({"me2", "KWBX"}, {{"x", "JENT"}}));
    EXPECT_EQ(Directory(*d), std::vector<std::string>{"x/JENT"});
    EXPECT_EQ(Describe(d->GetSelfEndPoint()), "me2/KWBX");
    EXPECT_EQ(probe.calls, 1);
}

TEST_F(DispatcherRefresh, PendingRefreshHidesAFilledDirectory) {
    Dispatcher d = Make("ME");
    d->RefreshEndPoints(nullptr, nullptr, false);
    fake::Deliver(EndPointsReply({"me", "VRQA"}, kThree));
    ASSERT_EQ(d->GetEndPointsCount(), 3u);
    // This second request gets no reply in the test. From here on the three endpoints just counted
    // are hidden, not shown as outdated data.
    d->RefreshEndPoints(nullptr, nullptr, false);
    EXPECT_TRUE(LooksEmpty(*d));
    std::vector<EndPoint> out(1);
    // A marked element shows whether a query writes to the caller's buffer. While the refresh is
    // pending all three must leave it alone, in line with the count of 0 they report.
    out[0].SetId("untouched");
    d->GetEndPoints(out.data());
    d->GetEndPointsByAppId("VRQA", out.data());
    d->GetEndPointsBySpecifier("varqen", out.data());
    EXPECT_EQ(IdOf(out[0]), "untouched");
}

TEST_F(DispatcherRefresh, SecondFullRefreshWhilePendingIsDropped) {
    Dispatcher d = Make("ME");
    RefreshProbe first, second;
    d->RefreshEndPoints(&RefreshProbe::Callback, &first, false);
    // Dropped together with its callback: no second request goes out, and the reply runs the first
    // callback alone. A caller that refreshes during a pending refresh is not told when the list
    // arrives.
    d->RefreshEndPoints(&RefreshProbe::Callback, &second, false);
    EXPECT_EQ(EndPointRequests().size(), 1u);
    fake::Deliver(EndPointsReply({"me", "VRQA"}, {}));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
}

TEST_F(DispatcherRefresh, ReadinessCheckReplacesTheWaitingCallback) {
    Dispatcher d = Make("ME");
    RefreshProbe probe;
    d->RefreshEndPoints(&RefreshProbe::Callback, &probe, false);
    // Not a pure query: as long as the service has not answered, it sends a check-only request,
    // and that request overwrites the stored callback. The full reply below still installs the
    // list and ends the pending state, but the probe is not called.
    EXPECT_FALSE(d->IsDispatcherReady());
    EXPECT_TRUE(d->IsRefreshPending()) << "a check-only request leaves the pending state alone";
    fake::Deliver(EndPointsReply({"me", "VRQA"}, kThree));
    EXPECT_EQ(probe.calls, 0);
    EXPECT_FALSE(d->IsRefreshPending());
}

TEST_F(DispatcherRefresh, CallbackMayStartTheNextRefresh) {
    Dispatcher d = Make("ME");
    RefreshProbe probe;
    probe.action = [&] {
        // Works because the pending state is cleared before the callback runs; otherwise this
        // request would be dropped as a second one. The first reply leads to calls == 1 and a new
        // request, the second to calls == 2, where the condition stops the chain.
        if (probe.calls == 1) d->RefreshEndPoints(&RefreshProbe::Callback, &probe, false);
    };
    d->RefreshEndPoints(&RefreshProbe::Callback, &probe, false);
    fake::Deliver(EndPointsReply({"me", "VRQA"}, kThree));
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(d->IsRefreshPending());
    EXPECT_EQ(EndPointRequests().size(), 2u);
    fake::Deliver(EndPointsReply({"me", "VRQA"}, {}));
    EXPECT_EQ(probe.calls, 2);
    EXPECT_FALSE(d->IsRefreshPending());
}

TEST_F(DispatcherRefresh, CheckOnlyCallbackWaitsForAFullReply) {
    Dispatcher d = Make("ME");
    RefreshProbe probe;
    // A check-only request stores its callback but sets no pending state. The check-only answer
    // makes the dispatcher ready without running the callback, which stays stored until a full
    // reply comes, here one that no full request asked for.
    d->RefreshEndPoints(&RefreshProbe::Callback, &probe, true);
    EXPECT_EQ(EndPointRequests(), std::vector<bool>{true});
    EXPECT_FALSE(d->IsRefreshPending());
    fake::Deliver(EndPointsReply({"me", "VRQA"}, kThree, true));
    EXPECT_EQ(probe.calls, 0);
    EXPECT_TRUE(d->IsDispatcherReady());
    EXPECT_EQ(d->GetEndPointsCount(), 0u) << "a check-only answer installs nothing";
    EXPECT_EQ(d->GetSelfEndPoint(), EndPoint::INVALID_ENDPOINT);
    fake::Deliver(EndPointsReply({"me", "VRQA"}, kThree));
    EXPECT_EQ(probe.calls, 1);
}

TEST_F(DispatcherRefresh, ThinRepliesStillReplaceTheSelfEndPoint) {
    // self is written in the form that Describe gives. The replies without a usable self endpoint
    // must put the invalid endpoint in place of the earlier one rather than keep it.
    struct Case {
        const char* name;
        fake::Event reply;
        std::string self;
    };
    const Case cases[] = {
        {"zero endpoints", EndPointsReply({"me", "VRQA"}, {}), "me/VRQA"},
        {"no result part",
         MakeEvent("tarvik.GetEndPoints", "<data><checkServiceOnly>false</checkServiceOnly></data>"),
         "INVALID/INVALID"},
        {"not XML", MakeEvent("tarvik.GetEndPoints", "garbage"), "INVALID/INVALID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        Dispatcher d = Make("ME");
        d->RefreshEndPoints(nullptr, nullptr, false);
        // Installs three endpoints and another self endpoint first. Without them, a count of 0
        // after the thin reply could simply mean that nothing had ever been installed.
        fake::Deliver(EndPointsReply({"old", "KWBX"}, kThree));
        RefreshProbe probe;
        d->RefreshEndPoints(&RefreshProbe::Callback, &probe, false);
        fake::Deliver(c.reply);
        // Even a reply that cannot be parsed counts as a full one: it ends the refresh and runs
        // the callback, so a client is not left waiting on bad data.
        EXPECT_EQ(probe.calls, 1);
        EXPECT_EQ(d->GetEndPointsCount(), 0u);
        EXPECT_EQ(Describe(d->GetSelfEndPoint()), c.self);
    }
}

// ---------------------------------------------------------------------------

using DispatcherReadiness = FakeLauncherTest;

TEST_F(DispatcherReadiness, EachCallAsksUntilTheServiceAnswers) {
    Dispatcher d = Make("ME");
    EXPECT_FALSE(d->IsDispatcherReady());
    EXPECT_FALSE(d->IsDispatcherReady());
    // Two calls before any answer make two check-only requests. After the answer the state is
    // kept: two more calls return true and the number of requests stays at 2.
    EXPECT_EQ(EndPointRequests(), (std::vector<bool>{true, true}));
    fake::Deliver(EndPointsReply({"me", "VRQA"}, {}, true));
    EXPECT_TRUE(d->IsDispatcherReady());
    EXPECT_TRUE(d->IsDispatcherReady());
    EXPECT_EQ(EndPointRequests().size(), 2u);
}

TEST_F(DispatcherReadiness, AnswerDuringTheRequestMakesReadyAtOnce) {
    // The answer arrives on the same thread while IsDispatcherReady is still sending its request.
    // For the call to return true, it has to read the ready state after the send, and the send
    // must allow a delivery nested inside it.
    fake::SetDispatchHook([](const fake::Call& call) {
        if (call.event.type == "tarvik.GetEndPoints")
            fake::Deliver(EndPointsReply({"me", "VRQA"}, {}, true));
    });
    Dispatcher d = Make("ME");
    EXPECT_TRUE(d->IsDispatcherReady());
    EXPECT_EQ(EndPointRequests().size(), 1u);
}

// ---------------------------------------------------------------------------

using DispatcherQueries = FakeLauncherTest;

TEST_F(DispatcherQueries, ByIndexAppIdAndSpecifier) {
    Dispatcher d = Make("ME");
    d->RefreshEndPoints(nullptr, nullptr, false);
    fake::Deliver(EndPointsReply({"me", "VRQA"}, {{"e1", "VRQA"},
                                                  {"e2", "VRQX"},
                                                  {"e3", "KWBX"},
                                                  {"e4", "ZZZZ"},
                                                  {"e5", "VRQA"}}));
    ASSERT_EQ(d->GetEndPointsCount(), 5u);
    EXPECT_EQ(IdOf(d->GetEndPointByIndex(0)), "e1");
    EXPECT_EQ(IdOf(d->GetEndPointByIndex(4)), "e5");
    // With five endpoints the valid indexes are 0 to 4. Index 5 is the first one past the end and
    // the converted -1 is the largest size_t; both give the invalid endpoint.
    EXPECT_EQ(d->GetEndPointByIndex(5), EndPoint::INVALID_ENDPOINT);
    EXPECT_EQ(d->GetEndPointByIndex(static_cast<size_t>(-1)), EndPoint::INVALID_ENDPOINT);
    // A null output array is accepted and ignored, also when there are endpoints to copy.
    d->GetEndPoints(nullptr);

    using Ids = std::vector<std::string>;
    // App ids must match as a whole and in the same letter case, so "vrqa" and "VRQ" find nothing.
    // Matches keep the order of the directory, and "ZZZZ" is found although the application table
    // does not know it.
    const std::pair<const char*, Ids> byAppId[] = {
        {"VRQA", {"e1", "e5"}}, {"vrqa", {}}, {"ZZZZ", {"e4"}}, {"", {}}, {"VRQ", {}}};
    for (const auto& c : byAppId) {
        std::vector<EndPoint> out(d->GetEndPointsByAppIdCount(c.first));
        d->GetEndPointsByAppId(c.first, out.data());
        Ids ids;
        for (const EndPoint& e : out) ids.push_back(IdOf(e));
        EXPECT_EQ(ids, c.second) << "app id " << c.first;
    }
    // Only the part before the first hyphen counts: "varqen-24" is looked up as "varqen" and finds
    // e1, e2 and e5, and "kawbex-1-2" is looked up as "kawbex" and finds e3. Letter case matters
    // here too.
    const std::pair<const char*, Ids> bySpecifier[] = {
        {"varqen", {"e1", "e2", "e5"}},
        {"varqen-24", {"e1", "e2", "e5"}},
        {"kawbex-1-2", {"e3"}},
        {"Varqen", {}},
        {"unheard", {}},
        // The name before the first hyphen is empty: the endpoints that the
        // application table does not know.
        {"-varqen", {"e4"}},
        {"", {"e4"}},
    };
    for (const auto& c : bySpecifier) {
        std::vector<EndPoint> out(d->GetEndPointsBySpecifierCount(c.first));
        d->GetEndPointsBySpecifier(c.first, out.data());
        Ids ids;
        for (const EndPoint& e : out) ids.push_back(IdOf(e));
        EXPECT_EQ(ids, c.second) << "specifier " << c.first;
    }
    EXPECT_EQ(d->GetEndPointsByAppIdCount(nullptr), 0u);
    EXPECT_EQ(d->GetEndPointsBySpecifierCount(nullptr), 0u);
    // A default endpoint equals the invalid one, so the last check notices a write by either call
    // with a null key. The two calls after them turn it round, with a valid key and no output
    // array.
    EndPoint out;
    d->GetEndPointsByAppId(nullptr, &out);
    d->GetEndPointsBySpecifier(nullptr, &out);
    d->GetEndPointsByAppId("VRQA", nullptr);
    d->GetEndPointsBySpecifier("varqen", nullptr);
    EXPECT_EQ(out, EndPoint::INVALID_ENDPOINT);
}

// ---------------------------------------------------------------------------

using DispatcherShortcuts = FakeLauncherTest;

TEST_F(DispatcherShortcuts, EachSendsOneFilledRequest) {
    // data is the complete text expected in the event, so element order, escaping and default
    // values are fixed as well. Null strings are sent as empty ones, spaces are kept, and & and
    // the quote are escaped. The expected scope is taken from a default message, so it follows the
    // message class.
    struct Case {
        std::function<void(ITarvikMessageDispatcher&)> call;
        std::string type;
        std::string data;
        MessageScope scope;
    };
    const Case cases[] = {
        {[](ITarvikMessageDispatcher& d) { d.IsAppRunning(nullptr); }, "tarvik.IsAppRunning",
         "<data><targetSpecifier></targetSpecifier><result>false</result></data>",
         IsAppRunningMessage().GetScope()},
        {[](ITarvikMessageDispatcher& d) { d.IsAppInstalled("varqen-24"); },
         "tarvik.IsAppInstalled",
         "<data><targetSpecifier>varqen-24</targetSpecifier><result>false</result></data>",
         IsAppInstalledMessage().GetScope()},
        {[](ITarvikMessageDispatcher& d) { d.GetAppPath(" a&b "); }, "tarvik.GetAppPath",
         "<data><targetSpecifier> a&amp;b </targetSpecifier><result></result></data>",
         GetAppPathMessage().GetScope()},
        {[](ITarvikMessageDispatcher& d) { d.LaunchApp("varqen", true, nullptr); },
         "tarvik.LaunchApp",
         "<data><targetSpecifier>varqen</targetSpecifier><cmdLine></cmdLine><focus>true</focus>"
         "<result>false</result></data>",
         LaunchAppMessage().GetScope()},
        {[](ITarvikMessageDispatcher& d) { d.LaunchApp("", false, "--open \"f\""); },
         "tarvik.LaunchApp",
         "<data><targetSpecifier></targetSpecifier><cmdLine>--open &quot;f&quot;</cmdLine>"
         "<focus>false</focus><result>false</result></data>",
         LaunchAppMessage().GetScope()},
        {[](ITarvikMessageDispatcher& d) { d.GetTargetSpecifiers(); },
         "tarvik.GetTargetSpecifiers", "<data><result></result></data>",
         GetTargetSpecifiersMessage().GetScope()},
    };
    MessageCollector listener;
    Dispatcher d = Make("ME", &listener);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        fake::Reset();
        c.call(*d);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, c.type);
        EXPECT_EQ(sent[0].data, c.data);
        EXPECT_EQ(sent[0].scope, static_cast<std::int32_t>(c.scope));
        EXPECT_EQ(sent[0].appId, "ME");
    }
    // The requests went out through the same dispatcher, yet none was handed to its own listener.
    EXPECT_TRUE(listener.received.empty());
}

// ---------------------------------------------------------------------------

using DispatcherDeletion = FakeLauncherTest;

// The application deletes the dispatcher while the launcher's thread
// delivers: once the deletion returns, no callback runs or will run.
TEST_F(DispatcherDeletion, NoCallbackAfterDeletionReturns) {
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    // A local struct cannot use the variables of the enclosing function, so it gets pointers to
    // the counters. inside is above 0 for as long as a call runs, and the yield makes it likelier
    // that the deletion meets a running call.
    struct Counting : ITarvikMessageListener {
        std::atomic<int>* inside;
        std::atomic<int>* calls;
        void OnMessage(TarvikMessage&) override {
            ++*inside;
            ++*calls;
            std::this_thread::yield();
            --*inside;
        }
    } listener;
    listener.inside = &inside;
    listener.calls = &calls;
    fake::StartThread();
    Dispatcher d = Make("ME", &listener);
    // Far more events than the test waits for, so the deletion starts after some deliveries have
    // run and probably while others are still queued.
    for (int i = 0; i < 2000; ++i) fake::Post(MakeEvent("tarvik.GetAppPath", ""));
    ASSERT_TRUE(WaitFor([&] { return calls.load() > 10; }));
    d.reset();
    // Read right after the deletion without any waiting: the deletion itself has to wait for a
    // callback running on the other thread.
    EXPECT_EQ(inside.load(), 0);
    EXPECT_FALSE(fake::ThreadRunning());
    EXPECT_EQ(fake::CallbacksRunning(), 0u);
    EXPECT_EQ(fake::Registrations(), 0u);
    EXPECT_EQ(fake::Outstanding(), 0u);
}

// A listener, or the refresh callback, deletes the dispatcher on the
// delivery thread: Terminate2 there must not wait for itself.
TEST_F(DispatcherDeletion, DeletionFromInsideACallbackOnTheDeliveryThread) {
    const char* const ways[] = {"listener", "refresh callback"};
    for (const std::string way : ways) {
        SCOPED_TRACE(way);
        fake::Reset();
        fake::StartThread();
        MessageCollector listener, later;
        // Kept as a raw pointer because the callback deletes the object; an owning pointer here
        // would delete it again.
        ITarvikMessageDispatcher* d = ITarvikMessageDispatcher::Create("ME", &listener, nullptr);
        ASSERT_NE(d, nullptr);
        // Stands behind the deleting listener on the list. The notification loop must therefore
        // stop once the dispatcher is gone and not go on to this entry.
        d->AddMessageListener(&later);
        RefreshProbe probe;
        listener.action = [&](TarvikMessage&) { delete d; };
        probe.action = [&] { delete d; };
        if (way == "listener") {
            fake::Post(MakeEvent("tarvik.GetAppPath", ""));
        } else {
            // In this variant the probe does the deletion, so the listener must not delete too if
            // the ordinary event posted last should reach it.
            listener.action = nullptr;
            d->RefreshEndPoints(&RefreshProbe::Callback, &probe, false);
            fake::Post(EndPointsReply({"me", "VRQA"}, kThree));
        }
        // Queued behind the event that causes the deletion. It must be discarded, as there is no
        // dispatcher left to take it.
        fake::Post(MakeEvent("tarvik.GetAppPath", ""));
        // The checks below look at state changed on the delivery thread, so they have to wait
        // until that thread has ended. A Terminate2 that waited for its own thread would show up
        // here as a timeout.
        EXPECT_TRUE(fake::WaitThreadEnded(kDeadline));
        EXPECT_EQ(TarvikMessageDispatcher::Instance(), nullptr);
        EXPECT_EQ(fake::Count("Terminate2"), 1u);
        EXPECT_TRUE(later.received.empty()) << "called after the dispatcher was deleted";
        // One message when the listener itself deletes, none when the refresh callback has deleted
        // the dispatcher before the ordinary event.
        EXPECT_LE(listener.received.size(), 1u);
    }
}

}  // namespace
