// SPDX-License-Identifier: MIT
// The service-manager client against the fake launcher: installation test,
// loading and lookup, termination, record copying and release, and the
// identity and update pass-through.
#include "ClientFixture.h"

#include <stdexcept>

using namespace zolt::servicemgr::api4;
using namespace tarvik_client_test;

// C linkage leaves the name unmangled, so the definition can sit in a C source.
// BoundaryRecords.UsableFromC calls it and wants a result above zero.
extern "C" size_t tarvik_boundary_c_check(void);

namespace {

using Client = std::unique_ptr<IServiceManagerAPI>;

// Remembers every event it is given.
class EventRecorder : public IEventDataListener {
public:
    // The event is an lvalue, so push_back stores a copy that the tests can still inspect once the
    // delivery has ended.
    void Finished(EventData& event) override { events.push_back(event); }
    std::vector<EventData> events;
};

// Turns the outcome of an action into text, so that one comparison checks both that something was
// thrown and what it says. Only std::runtime_error and classes derived from it are caught; an
// exception of another type passes through to the test.
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    // Differs from the expected messages, so a missing throw shows up as a plain mismatch.
    return "(nothing thrown)";
}

using ServiceManagerLoading = FakeLauncherTest;

TEST_F(ServiceManagerLoading, NoFileMeansNotInstalled) {
    EmptySlot();
    EXPECT_EQ(GetLibraryPath(), FAKE_SLOT);
    EXPECT_FALSE(IServiceManagerAPI::ServiceManagerExists());
    EXPECT_FALSE(isServiceManagerInstalled());
    // The delete matters only if Create returns after all: the client is then released instead of
    // leaked.
    EXPECT_EQ(MessageOf([] { delete IServiceManagerAPI::Create(); }), "ZOLT is not installed");
    EXPECT_EQ(MessageOf([] { delete IServiceManagerAPI::Create(KEL_PRERELEASE); }),
              "ZOLT is not installed");
    EXPECT_STREQ(ZOLT_NOT_INSTALLED, "ZOLT is not installed");
    // The answer must come from looking at the path, without an attempt to load anything.
    EXPECT_EQ(fake::Loads(), 0u);
}

TEST_F(ServiceManagerLoading, FileExistsFailsOnlyForAbsence) {
    struct Case {
        std::string path;
        bool exists;
    };
    // The suffix ".absent" names a neighbour that does not exist, while "/below" uses the file
    // itself as if it were a folder.
    const Case cases[] = {
        {FAKE_SLOT, true},
        {std::string(FAKE_SLOT) + ".absent", false},
        // stat fails with ENOTDIR: not an absence, so it counts as present.
        {std::string(FAKE_SLOT) + "/below", true},
    };
    for (const Case& c : cases) EXPECT_EQ(fileExists(c.path), c.exists) << c.path;
}

// Creating a client is lazy: it needs the file to be there but neither loads it nor calls into it.
// The checks run while the client is alive, because its deletion at the end of the scope would
// load the library.
TEST_F(ServiceManagerLoading, CreationDoesNotLoad) {
    Client client(IServiceManagerAPI::Create());
    EXPECT_TRUE(IServiceManagerAPI::ServiceManagerExists());
    EXPECT_EQ(fake::Loads(), 0u);
    EXPECT_TRUE(fake::Calls().empty());
}

// A file that is not a library: creation works, every typed lookup names its
// function with the two blanks, and nothing is cached between attempts.
TEST_F(ServiceManagerLoading, NonLibraryGivesResolveErrorPerFunction) {
    PutNonLibrary();
    Client client(IServiceManagerAPI::Create());
    EventRecorder listener;
    std::string text;
    EventData event;
    // The lambdas capture by reference, so the client, listener, text and event must outlive this
    // table.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"RegisterForEvents", [&] { client->RegisterForEvents("name", &listener); }},
        {"DispatchEvent", [&] { client->DispatchEvent("name", event); }},
        {"CheckForUpdates", [&] { client->CheckForUpdates("a", "b", "c"); }},
        {"QISConnect", [&] { client->QISConnect("a", text); }},
        {"QISDisconnect", [&] { client->QISDisconnect("a", "b"); }},
        {"QISFetchAccessToken",
         [&] { client->QISFetchAccessToken("1", "2", "3", "4", "5", "6", "7"); }},
        {"QISFetchAccounts", [&] { client->QISFetchAccounts("a", "b", "c", text); }},
        {"QISSetProxyCredentials", [&] { client->QISSetProxyCredentials("a", "b", "c"); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MessageOf(c.second), ResolveError(c.first));
        EXPECT_EQ(MessageOf(c.second), ResolveError(c.first)) << "second attempt";
    }
    // Asked directly, Resolve answers a failed lookup with null, where the typed calls above
    // throw.
    EXPECT_EQ(ServiceManager::Resolve("Terminate2"), nullptr);
    // Once a library is in place, the very next lookup loads it.
    PutLauncher("full");
    EXPECT_NE(ServiceManager::Resolve("Terminate2"), nullptr);
    EXPECT_EQ(fake::LoadedVariant(), "full");
}

// Deletion terminates even a client that was never used: the library is loaded just so that
// Terminate2 can be called, and is then unloaded. The counts of one and the empty variant name pin
// down that whole cycle.
TEST_F(ServiceManagerLoading, DeletingUnusedClientLoadsTerminatesAndUnloads) {
    delete IServiceManagerAPI::Create();
    EXPECT_EQ(fake::Loads(), 1u);
    EXPECT_EQ(fake::Count("Terminate2"), 1u);
    EXPECT_EQ(fake::Unloads(), 1u);
    EXPECT_EQ(fake::LoadedVariant(), "");
}

// The loaded library is shared and not counted per client, so deleting the first client unloads it
// under the second. The second must keep working all the same, by loading again.
TEST_F(ServiceManagerLoading, DeletingOneOfTwoClientsUnloadsForBoth) {
    Client first(IServiceManagerAPI::Create());
    Client second(IServiceManagerAPI::Create());
    first->QISDisconnect("a", "b");
    first.reset();
    EXPECT_EQ(fake::Unloads(), 1u);
    // A function pointer kept from the first load would be dangling here, so this call has to look
    // the function up afresh, which makes the second load.
    second->QISDisconnect("c", "d");
    EXPECT_EQ(fake::Loads(), 2u);
    EXPECT_EQ(fake::Count("QISDisconnect"), 2u);
    second.reset();
    EXPECT_EQ(fake::Count("Terminate2"), 2u);
    EXPECT_EQ(fake::Unloads(), 2u);
}

// Terminate leaves no mark on the client that would spare its deletion the same work: load, call
// Terminate2, unload. Each count therefore goes from 1 to 2.
TEST_F(ServiceManagerLoading, TerminateThenDeleteTerminatesTwice) {
    Client client(IServiceManagerAPI::Create());
    client->Terminate();
    EXPECT_EQ(fake::Count("Terminate2"), 1u);
    EXPECT_EQ(fake::Unloads(), 1u);
    client.reset();
    EXPECT_EQ(fake::Loads(), 2u);
    EXPECT_EQ(fake::Count("Terminate2"), 2u);
    EXPECT_EQ(fake::Unloads(), 2u);
}

// Unloading after a deletion depends on Terminate2 being found. Without it the deletion still
// loads the library, throws nothing, and leaves it in place.
TEST_F(ServiceManagerLoading, WithoutTerminate2TheLibraryStaysLoaded) {
    PutLauncher("no-terminate");
    delete IServiceManagerAPI::Create();
    EXPECT_EQ(fake::Loads(), 1u);
    EXPECT_EQ(fake::Unloads(), 0u);
    EXPECT_EQ(fake::LoadedVariant(), "no-terminate");
    // Unload works without Terminate2, and calling it here leaves no library loaded behind this
    // test.
    ServiceManager::Unload();
    EXPECT_EQ(fake::Unloads(), 1u);
}

// After termination the next operation loads whatever the path now holds.
TEST_F(ServiceManagerLoading, ReloadsReplacedLibraryAfterTermination) {
    Client client(IServiceManagerAPI::Create());
    EventData event;
    // Loads the library that is in place at the start and uses its DispatchEvent, so there is a
    // lookup that could wrongly be remembered.
    client->DispatchEvent("name", event);
    client->Terminate();
    PutLauncher("no-dispatch");
    // The new variant lacks DispatchEvent; the error shows that the function of the first library
    // is not used again.
    EXPECT_EQ(MessageOf([&] { client->DispatchEvent("name", event); }),
              ResolveError("DispatchEvent"));
    EXPECT_EQ(fake::LoadedVariant(), "no-dispatch");
}

TEST(BoundaryRecords, UsableFromC) { EXPECT_GT(tarvik_boundary_c_check(), 0u); }

using ServiceManagerRecords = FakeLauncherTest;

// Status records of every kind: code and text copied (null text as empty),
// the record handed back exactly once, at the address the launcher filled.
TEST_F(ServiceManagerRecords, StatusCopiedAndFreedOnce) {
    EventRecorder listener;
    EventData event;
    struct Case {
        std::string function;
        std::int32_t code;
        fake::Text text;
        std::function<Status(IServiceManagerAPI&)> call;
    };
    // The rows mix null, empty and ordinary texts with negative, zero and positive codes, so
    // neither a code nor a text can be mistaken for the other's absence.
    const Case cases[] = {
        {"DispatchEvent", 7, std::nullopt,
         [&](IServiceManagerAPI& c) { return c.DispatchEvent("name", event); }},
        {"RegisterForEvents", -3, "refused",
         [&](IServiceManagerAPI& c) { return c.RegisterForEvents("name", &listener); }},
        {"QISDisconnect", 2, "bye", [](IServiceManagerAPI& c) { return c.QISDisconnect("a", "b"); }},
        {"QISSetProxyCredentials", 0, "",
         [](IServiceManagerAPI& c) { return c.QISSetProxyCredentials("a", "b", "c"); }},
        {"QISFetchAccessToken", 9, "token",
         [](IServiceManagerAPI& c) { return c.QISFetchAccessToken("1", "2", "3", "4", "5", "6", "7"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Clears what the previous row recorded, so that the checks below can ask for exactly one
        // call. It has to come before SetStatus, which prepares the answer for this row.
        fake::Reset();
        fake::SetStatus(c.function, c.code, c.text);
        Client client(IServiceManagerAPI::Create());
        const Status status = c.call(*client);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.text, c.text.value_or(""));
        const auto frees = fake::Calls("FreeStatusData");
        // ASSERT leaves the test at once, so frees[0] is not read from an empty list.
        ASSERT_EQ(frees.size(), 1u);
        const auto calls = fake::Calls(c.function);
        ASSERT_EQ(calls.size(), 1u);
        // A call entry without a record address has nothing to compare; the outstanding and
        // bad-free counts still cover that row.
        if (calls[0].record != nullptr) {
            EXPECT_EQ(frees[0].record, calls[0].record);
            EXPECT_TRUE(calls[0].zeroed) << "status record not zero-filled";
        }
        EXPECT_EQ(fake::Outstanding(), 0u);
        EXPECT_EQ(fake::BadFrees(), 0u);
    }
}

// FreeStatusData is missed only when the record is due for release. By then the launcher has done
// the dispatch, so the caller gets an exception although the event went out, and one record stays
// outstanding.
TEST_F(ServiceManagerRecords, MissingFreeStatusDataFailsAfterTheCall) {
    PutLauncher("no-free-status");
    Client client(IServiceManagerAPI::Create());
    EventData event;
    EXPECT_EQ(MessageOf([&] { client->DispatchEvent("name", event); }),
              ResolveError("FreeStatusData"));
    EXPECT_EQ(fake::Count("DispatchEvent"), 1u);
    EXPECT_EQ(fake::Outstanding(), 1u) << "the record cannot be released";
}

// Only type, scope, application id, auxText and data travel; the pointers
// come from the event's own texts.
TEST_F(ServiceManagerRecords, DispatchEventPassesTheRecord) {
    Client client(IServiceManagerAPI::Create());
    EventData event;
    event.type = "t";
    event.appId = "app";
    event.scope = 1;
    event.auxText = "aux";
    event.data = "<data/>";
    // These two are set to show that they stay behind: the launcher must see 0 and a null text,
    // not 5 and "second".
    event.auxCode = 5;
    event.auxText2 = "second";
    client->DispatchEvent("the.name", event);
    const auto calls = fake::Calls("DispatchEvent");
    ASSERT_EQ(calls.size(), 1u);
    const fake::Call& call = calls[0];
    EXPECT_EQ(call.texts.at(0), "the.name");
    EXPECT_EQ(call.event.type, "t");
    EXPECT_EQ(call.event.scope, 1);
    EXPECT_EQ(call.event.appId, "app");
    EXPECT_EQ(call.event.auxText, "aux");
    EXPECT_EQ(call.event.data, "<data/>");
    EXPECT_EQ(call.event.auxCode, 0);
    // The fake tells a null pointer (nullopt) from an empty text, so this would fail if "" were
    // sent.
    EXPECT_EQ(call.event.auxText2, std::nullopt);
    EXPECT_EQ(call.event.failure, 0);
    EXPECT_TRUE(call.zeroed);
}

TEST_F(ServiceManagerRecords, DeliveredRecordsReachTheListenerAndAreFreedOnce) {
    Client client(IServiceManagerAPI::Create());
    EventRecorder listener;
    client->RegisterForEvents("the.name", &listener);
    const auto registrations = fake::Calls("RegisterForEvents");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].texts.at(0), "the.name");
    // The listener itself travels as the context, the same pointer that EventDataCallback takes as
    // its first argument. The listener must therefore live as long as records can be delivered to
    // it.
    EXPECT_EQ(registrations[0].context, static_cast<void*>(&listener));
    EXPECT_NE(registrations[0].callback, nullptr);

    fake::Event full;
    full.type = "t";
    full.scope = 1;
    full.appId = "app";
    full.auxText = "aux";
    full.data = "d";
    full.auxCode = 4;
    full.auxText2 = "aux2";
    fake::Deliver(full);
    fake::Deliver(fake::Event{});  // every text null

    // Guards the two index accesses below, and shows that each delivery reached the listener once.
    ASSERT_EQ(listener.events.size(), 2u);
    const EventData& first = listener.events[0];
    EXPECT_EQ(first.type, "t");
    EXPECT_EQ(first.scope, 1);
    EXPECT_EQ(first.appId, "app");
    EXPECT_EQ(first.auxText, "aux");
    EXPECT_EQ(first.data, "d");
    EXPECT_EQ(first.auxCode, 4);
    EXPECT_EQ(first.auxText2, "aux2");
    // Texts that were null in the record arrive as empty strings, so a listener needs no null
    // checks.
    const EventData& empty = listener.events[1];
    EXPECT_EQ(empty.type, "");
    EXPECT_EQ(empty.appId, "");
    EXPECT_EQ(empty.data, "");
    EXPECT_EQ(empty.auxText2, "");
    EXPECT_EQ(fake::Count("FreeEventData"), 2u);
    EXPECT_EQ(fake::Outstanding(), 0u);
    EXPECT_EQ(fake::BadFrees(), 0u);
}

// A broken record is released, never delivered, and the callback raises the
// fatal error; what the launcher calls stops that error at its edge.
TEST_F(ServiceManagerRecords, FailedRecordIsFreedAndNotDelivered) {
    Client client(IServiceManagerAPI::Create());
    EventRecorder listener;
    client->RegisterForEvents("name", &listener);
    fake::Event broken;
    broken.type = "t";
    // A nonzero failure field is what marks the record as broken, even though its type is filled
    // in.
    broken.failure = 1;
    fake::Deliver(broken);
    EXPECT_TRUE(listener.events.empty());
    EXPECT_EQ(fake::Count("FreeEventData"), 1u);
    EXPECT_EQ(fake::Outstanding(), 0u);

    // Called directly, the callback lets the error out, so its message can be checked here. The
    // same record sent through the registered pointer further down must throw nothing.
    EventData_ record{};
    record.failure = 1;
    EXPECT_EQ(MessageOf([&] { ServiceManager::EventDataCallback(&listener, record); }),
              "A fatal internal error occured");
    EXPECT_STREQ(FATAL_ERROR, "A fatal internal error occured");
    EXPECT_TRUE(listener.events.empty());
    const auto frees = fake::Calls("FreeEventData");
    ASSERT_EQ(frees.size(), 2u);
    // The first release belongs to the delivery above; the second must name this very record, not
    // a copy of it.
    EXPECT_EQ(frees[1].record, &record);

    const EventCallback_ registered = fake::Calls("RegisterForEvents")[0].callback;
    // The registered pointer is what the launcher calls, and a C++ exception must not travel into
    // its code.
    EXPECT_NO_THROW(registered(&listener, record));
    EXPECT_TRUE(listener.events.empty());
}

// An exception from the application's own listener is held back at the same edge as the fatal
// error of a broken record. The record here has failure 0, so it does get as far as Finished.
TEST_F(ServiceManagerRecords, ListenerExceptionStopsAtTheCallback) {
    struct Throwing : IEventDataListener {
        void Finished(EventData&) override { throw std::runtime_error("listener"); }
    } listener;
    Client client(IServiceManagerAPI::Create());
    client->RegisterForEvents("name", &listener);
    EventData_ record{};
    const EventCallback_ registered = fake::Calls("RegisterForEvents")[0].callback;
    EXPECT_NO_THROW(registered(&listener, record));
}

// An application that registers no listener still gets its records released.
TEST_F(ServiceManagerRecords, RegistrationWithoutListenerReleasesRecords) {
    Client client(IServiceManagerAPI::Create());
    client->RegisterForEvents("name", nullptr);
    EXPECT_EQ(fake::Deliver(fake::Event{}), 1u);
    // With nobody to tell, the release is the effect that remains; skipping it for a null listener
    // would leave the record outstanding.
    EXPECT_EQ(fake::Count("FreeEventData"), 1u);
    EXPECT_EQ(fake::Outstanding(), 0u);
}

// Building a std::string from a null pointer is undefined behaviour, so the copy has to treat null
// separately and give an empty text.
TEST(ServiceManagerCopy, ResultStringOfNullIsEmpty) {
    EXPECT_EQ(ServiceManager::CopyResultString(nullptr), "");
    char text[] = "kept";
    EXPECT_EQ(ServiceManager::CopyResultString(text), "kept");
    EXPECT_STREQ(EMPTY_STRING, "");
}

using ServiceManagerIdentity = FakeLauncherTest;

// The connect flag is true for the release code and false for the other codes tried, including 5.
// A client created without a code counts as release. The last two rows change the code after
// creation, so the flag must follow the current code and not the first one.
TEST_F(ServiceManagerIdentity, ConnectFlagFollowsTheProductCycleCode) {
    struct Case {
        const char* name;
        std::function<IServiceManagerAPI*()> make;
        std::function<void(IServiceManagerAPI&)> change;
        bool flag;
    };
    const Case cases[] = {
        {"release", [] { return IServiceManagerAPI::Create(KEL_RELEASE); }, nullptr, true},
        {"no code", [] { return IServiceManagerAPI::Create(); }, nullptr, true},
        {"prerelease", [] { return IServiceManagerAPI::Create(KEL_PRERELEASE); }, nullptr, false},
        {"set to 5", [] { return IServiceManagerAPI::Create(); },
         [](IServiceManagerAPI& c) { c.SetProductCycleInfo(static_cast<KELProductCycleInfo>(5)); },
         false},
        {"set back to 0", [] { return IServiceManagerAPI::Create(KEL_PRERELEASE); },
         [](IServiceManagerAPI& c) { c.SetProductCycleInfo(KEL_RELEASE); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        Client client(c.make());
        // A nullptr in the table makes an empty std::function, and calling an empty one throws
        // std::bad_function_call.
        if (c.change) c.change(*client);
        std::string result;
        client->QISConnect("first", result);
        const auto calls = fake::Calls("QISConnect");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].flag, c.flag);
        // The flag travels beside the texts, and the result string is output only, so "first" is
        // the single text the launcher sees.
        EXPECT_EQ(calls[0].texts, std::vector<fake::Text>{"first"});
    }
}

TEST_F(ServiceManagerIdentity, ConnectAndFetchAccountsHandOutTheText) {
    Client client(IServiceManagerAPI::Create());
    fake::SetStatus("QISConnect", 4, "session");
    fake::SetStatus("QISFetchAccounts", 3, "accounts");
    // Both outputs start as "old", so a call that leaves its output untouched is noticed.
    std::string connected = "old";
    const Status connect = client->QISConnect("first", connected);
    EXPECT_EQ(connected, "session");
    // Connecting reports the text twice, in the output argument and in the status.
    EXPECT_EQ(connect.text, "session");
    EXPECT_EQ(connect.code, 4);

    std::string accounts = "old";
    const Status fetch = client->QISFetchAccounts("a", "b", "c", accounts);
    EXPECT_EQ(accounts, "accounts");
    // Fetching accounts hands the text out through the argument alone; the returned status keeps
    // just the code.
    EXPECT_EQ(fetch.text, "");
    EXPECT_EQ(fetch.code, 3);
    EXPECT_EQ(fake::Calls("QISFetchAccounts")[0].texts,
              (std::vector<fake::Text>{"a", "b", "c"}));
    EXPECT_EQ(fake::Count("FreeStatusData"), 2u);
    EXPECT_EQ(fake::Outstanding(), 0u);
}

// Each argument has a text of its own, so a swapped, repeated or dropped one changes the recorded
// list.
TEST_F(ServiceManagerIdentity, TextsPassInArgumentOrder) {
    Client client(IServiceManagerAPI::Create());
    client->QISDisconnect("d1", "d2");
    client->QISFetchAccessToken("t1", "t2", "t3", "t4", "t5", "t6", "t7");
    client->QISSetProxyCredentials("p1", "p2", "p3");
    client->CheckForUpdates("u1", "u2", "u3");
    const std::pair<const char*, std::vector<fake::Text>> expected[] = {
        {"QISDisconnect", {"d1", "d2"}},
        {"QISFetchAccessToken", {"t1", "t2", "t3", "t4", "t5", "t6", "t7"}},
        {"QISSetProxyCredentials", {"p1", "p2", "p3"}},
        {"CheckForUpdates", {"u1", "u2", "u3"}},
    };
    for (const auto& e : expected) {
        const auto calls = fake::Calls(e.first);
        ASSERT_EQ(calls.size(), 1u) << e.first;
        EXPECT_EQ(calls[0].texts, e.second) << e.first;
    }
}

// The update record has a release function of its own, FreeUpdateExtensionsData, which must get
// the address that was filled. Row one turns two null texts into empty ones with code 6; row two
// keeps a negative code and both texts in their order.
TEST_F(ServiceManagerIdentity, CheckForUpdatesCopiesAndFreesOnce) {
    struct Case {
        std::int32_t code;
        fake::Text first;
        fake::Text second;
    };
    const Case cases[] = {{6, std::nullopt, std::nullopt}, {-1, "one", "two"}};
    for (const Case& c : cases) {
        // Recorded calls and the prepared answer belong to one row; without the reset the second
        // row would count two releases.
        fake::Reset();
        fake::SetUpdate(c.code, c.first, c.second);
        Client client(IServiceManagerAPI::Create());
        const UpdateExtensionsData data = client->CheckForUpdates("a", "b", "c");
        EXPECT_EQ(data.firstText, c.first.value_or(""));
        EXPECT_EQ(data.code, c.code);
        EXPECT_EQ(data.secondText, c.second.value_or(""));
        const auto calls = fake::Calls("CheckForUpdates");
        const auto frees = fake::Calls("FreeUpdateExtensionsData");
        ASSERT_EQ(frees.size(), 1u);
        EXPECT_EQ(frees[0].record, calls.at(0).record);
        EXPECT_TRUE(calls.at(0).zeroed);
        EXPECT_EQ(fake::Outstanding(), 0u);
        EXPECT_EQ(fake::BadFrees(), 0u);
    }
}

}  // namespace
