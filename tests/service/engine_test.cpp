// SPDX-License-Identifier: MIT
// The application-request engine on an sd-event loop: answers come back on
// the loop in order, a full queue is answered at once, stopping ends a
// request in progress, and launches use the bus (a private one here) for
// D-Bus activation and systemd scopes.
#include "AppsFixture.h"
#include "SessionBus.h"
#include "PrivateBus.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

using namespace tarvik::service;
using namespace tarvik::test;
namespace api = brenlo::tarvik::api;

namespace {

using Clock = std::chrono::steady_clock;

// Tests use this program as an Exec line with an output path as its first argument. It leaves the
// arguments it was given in that file, and a "pid=" line in the file of the same name plus
// ".info".
const std::string RECORDER = TARVIK_RECORD_ARGS;


// One request's answers, once they came.
struct Answer {
    bool done = false;
    std::vector<OutgoingEvent> events;
    // The callback holds a bare pointer to this Answer, so the Answer has to stay where it is
    // until the engine has answered or is gone. The events are stored before done is set, so
    // whoever waits on done can read them.
    AppRequestEngine::Done Sink() {
        return [this](std::vector<OutgoingEvent> answers) {
            events = std::move(answers);
            done = true;
        };
    }
};

// The test's own thread runs the loop, and only inside RunUntil, Ask or a direct sd_event_run.
// Between those calls no answer can arrive, so a test can submit several requests and check that
// nothing has come yet.
class Engine : public AppsTest {
protected:
    void SetUp() override {
        AppsTest::SetUp();
        ASSERT_GE(sd_event_new(&loop), 0);
    }
    void TearDown() override {
        // The engine was built on the loop's pointer, so it is destroyed while the loop still
        // exists. A loop that was never made is fine here, since sd_event_unref accepts null.
        engine.reset();
        sd_event_unref(loop);
    }

    // Separate from SetUp because most tests first write their desktop entries and adjust the
    // settings. Without an address the engine gets NO_BUS, so only the tests that start a
    // PrivateBus involve D-Bus.
    void Start(AppRequestSettings settings, const std::string& address = NO_BUS) {
        engine = std::make_unique<AppRequestEngine>(loop, address, std::move(settings));
    }

    // Runs the loop until ready() or the deadline.
    bool RunUntil(const std::function<bool()>& ready) {
        auto deadline = Clock::now() + WAIT_LIMIT;
        // The condition is tested before the clock, so one that already holds succeeds without
        // running the loop at all.
        while (!ready()) {
            if (Clock::now() > deadline) return false;
            // The timeout is in microseconds. An idle loop wakes every 0.1 s to look at the
            // condition and the deadline again, which matters for conditions that no loop event
            // announces.
            if (sd_event_run(loop, 100000) < 0) return false;
        }
        return true;
    }

    // Turns the callback into a return value by running the loop until the answer is there. Other
    // sources on the loop are served meanwhile, which is how a FakeDesktop can reply to the engine
    // during a launch. An sd-event loop cannot be run from its own handlers, so this is for the
    // test body only.
    std::vector<OutgoingEvent> Ask(const std::string& type, const std::string& data) {
        Answer answer;
        engine->Submit(type, data, answer.Sink());
        EXPECT_TRUE(RunUntil([&] { return answer.done; })) << type;
        return answer.events;
    }

    // A program whose exec waits for the lease, and its entry.
    std::string SlowProgram() {
        // The script itself ends at once, so the time a launch takes depends only on how long the
        // test keeps its Lease on this file.
        std::string program = tree.Write("bin/slow", "#!/bin/sh\nexit 0\n", 0755);
        tree.Write("sys1/applications/slow.desktop", Entry("GRSP", "slow", program));
        return program;
    }

    sd_event* loop = nullptr;
    std::unique_ptr<AppRequestEngine> engine;
};

TEST_F(Engine, AnswersArriveOnTheLoopInTheOrderAsked) {
    tree.Write("sys1/applications/v.desktop", Entry("VRQA", "varqen-24", "varqen-bin"));
    Start(Settings());
    std::vector<int> order;
    std::vector<std::vector<OutgoingEvent>> answers(4);
    const std::thread::id loopThread = std::this_thread::get_id();
    bool onLoop = true;
    auto sink = [&](int index) {
        // The index is copied because sink's parameter is gone by the time the answer comes. The
        // rest are locals of the test and may be captured by reference. They need no lock as long
        // as answers come on this thread, which is what onLoop checks; once false it stays false.
        return [&, index](std::vector<OutgoingEvent> events) {
            onLoop = onLoop && std::this_thread::get_id() == loopThread;
            order.push_back(index);
            answers[index] = std::move(events);
        };
    };
    // The four requests differ in kind, and the third fails, so the order has to hold across quick
    // answers, errors and the separate IsAppRunning entry point.
    engine->Submit("tarvik.IsAppInstalled", Request("varqen"), sink(0));
    engine->Submit("tarvik.GetTargetSpecifiers", "<data><result></result></data>", sink(1));
    engine->Submit("tarvik.GetAppPath", Request("kawbex"), sink(2));
    engine->SubmitIsAppRunning(Request("varqen"), {"VRQX"}, sink(3));
    EXPECT_TRUE(order.empty()) << "an answer came from inside Submit";
    // Fatal on purpose: the checks below index into each answer's events, which would be empty if
    // one had not come.
    ASSERT_TRUE(RunUntil([&] { return order.size() == 4; }));

    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(onLoop);
    EXPECT_TRUE(Parse<api::IsAppInstalledMessage>(answers[0][0]).GetResult());
    EXPECT_EQ(Parse<api::GetTargetSpecifiersMessage>(answers[1][0]).GetResultCount(), 1u);
    ASSERT_EQ(answers[2].size(), 2u);  // the answer, then the error notification
    EXPECT_EQ(ErrorCode(answers[2][1]), "AppNotInstalled");
    // The installed entry has the code VRQA, yet the live code VRQX counts as varqen, so this
    // answer comes from the library's table and not from the entry.
    EXPECT_TRUE(Parse<api::IsAppRunningMessage>(answers[3][0]).GetResult());
}

// A specifier is matched by its name without the number. The entry says ecobasic-2, so a request
// for ecobasic-7 with ECOB live is true, while ecover, which merely starts alike, is false. An
// empty name, as in "" or "-2", matches nothing.
TEST_F(Engine, IsAppRunningCountsTheTableAndTheInstalledEntriesCodes) {
    tree.Write("sys1/applications/eco.desktop", Entry("ECOB", "ecobasic-2", "varqen-bin"));
    tree.Write("sys1/applications/mine.desktop", Entry("KWBX", "mykawbex", "varqen-bin"));
    Start(Settings());
    struct Case {
        const char* specifier;
        std::vector<std::string> live;
        bool running;
    } cases[] = {
        {"ecobasic", {"ECOB"}, true},           // by its own entry
        {"ecobasic-7", {"TLMN", "ECOB"}, true},  // the name counts, as with the table
        {"ecobasic", {"ECOX"}, false},
        {"ecover", {"ECOB"}, false},
        {"varqen", {"VRQX"}, true},  // by the library's table
        {"kawbex", {"KWBX"}, true},  // a code the table knows keeps its name
        {"mykawbex", {"KWBX"}, true},  // and gains the entry's
        {"ecobasic", {}, false},
        {"", {"ECOB"}, false},
        {"-2", {"ECOB"}, false},
    };
    for (const auto& c : cases) {
        Answer answer;
        engine->SubmitIsAppRunning(Request(c.specifier), c.live, answer.Sink());
        ASSERT_TRUE(RunUntil([&] { return answer.done; }));
        // Not running is an ordinary answer, so even the false cases give one event and no error
        // notification after it.
        ASSERT_EQ(answer.events.size(), 1u);
        EXPECT_EQ(answer.events[0].type, "tarvik.IsAppRunning");
        auto message = Parse<api::IsAppRunningMessage>(answer.events[0]);
        // The specifier comes back exactly as asked, number included, even where an entry with
        // another number decided the result.
        EXPECT_EQ(Specifier(message), c.specifier);
        EXPECT_EQ(message.GetResult(), c.running) << c.specifier;
    }
}

TEST_F(Engine, RequestsBeyondTheQueueBoundAreAnsweredServiceBusyAtOnce) {
    const std::string program = SlowProgram();
    Lease lease(program);
    ASSERT_TRUE(lease.Held());
    AppRequestSettings settings = Settings();
    // The request being worked on does not count against the limit. With a limit of 1, the launch
    // runs, IsAppInstalled takes the one waiting place, and the two requests after it are refused.
    settings.queueLimit = 1;
    Start(settings);

    Answer slow, waiting, refused, specifiers;
    engine->Submit("tarvik.LaunchApp", LaunchRequest("slow", ""), slow.Sink());
    // A broken lease shows that the launch has left the queue and reached its exec. Submitting
    // sooner could find it still in the only waiting place, and IsAppInstalled would then be
    // refused instead of queued.
    ASSERT_TRUE(lease.WaitBroken()) << "the launch did not start";
    engine->Submit("tarvik.IsAppInstalled", Request("slow"), waiting.Sink());
    engine->Submit("tarvik.LaunchApp", LaunchRequest("slow", "--x"), refused.Sink());
    engine->Submit("tarvik.GetTargetSpecifiers", "<data><result></result></data>", specifiers.Sink());
    // Refusals do not wait their turn: both arrive while the launch is still held and the request
    // queued before them is unanswered.
    ASSERT_TRUE(RunUntil([&] { return refused.done && specifiers.done; }));
    EXPECT_FALSE(slow.done);
    EXPECT_FALSE(waiting.done);

    // Answered as a refusal in the request's own form, then why.
    ASSERT_EQ(refused.events.size(), 2u);
    auto launch = Parse<api::LaunchAppMessage>(refused.events[0]);
    EXPECT_EQ(Specifier(launch), "slow");
    EXPECT_FALSE(launch.GetResult());
    EXPECT_EQ(ErrorCode(refused.events[1]), "ServiceBusy");
    EXPECT_NE(refused.events[1].data.find("<fault><targetSpecifier>slow</targetSpecifier><text>too many"),
              std::string::npos)
        << refused.events[1].data;
    // A refused GetTargetSpecifiers has no result flag to clear, so its refusal is an empty list,
    // followed by the notification.
    ASSERT_EQ(specifiers.events.size(), 2u);
    EXPECT_EQ(Parse<api::GetTargetSpecifiersMessage>(specifiers.events[0]).GetResultCount(), 0u);

    // Letting go of the lease lets the exec proceed. The launch then finishes and the queued
    // request gets its real answer, so refusing others did no harm to accepted ones.
    lease.Release();
    ASSERT_TRUE(RunUntil([&] { return slow.done && waiting.done; }));
    EXPECT_TRUE(LaunchResult(slow.events));
    EXPECT_TRUE(Parse<api::IsAppInstalledMessage>(waiting.events[0]).GetResult());
}

TEST_F(Engine, StoppingEndsARequestInProgressAndDropsItsAnswer) {
    const std::string program = SlowProgram();
    Lease lease(program);
    ASSERT_TRUE(lease.Held());
    AppRequestSettings settings = Settings();
    // Far beyond the test's own patience, so that only stopping the engine, and not the launch's
    // time limit, can end the request.
    settings.launchLimit = std::chrono::minutes(5);
    Start(settings);
    Answer slow, later;
    engine->Submit("tarvik.LaunchApp", LaunchRequest("slow", ""), slow.Sink());
    engine->Submit("tarvik.IsAppInstalled", Request("slow"), later.Sink());
    // Makes sure that one request is in progress and the other still queued when the engine stops.
    // The lease stays held to the end, so the launch cannot finish by itself.
    ASSERT_TRUE(lease.WaitBroken());

    engine.reset();
    // The worker ended (it was not left behind), and nobody was answered.
    EXPECT_EQ(log.Count("still in progress"), 0u) << log.All();
    // Exactly one, for the launch that was interrupted. The request still in the queue is dropped
    // without a line of its own.
    EXPECT_EQ(log.Count("Operation canceled"), 1u) << log.All();
    // A zero timeout handles what is already pending and does not wait. An answer posted to the
    // loop before the engine went would show up here.
    sd_event_run(loop, 0);
    EXPECT_FALSE(slow.done);
    EXPECT_FALSE(later.done);
}

// A user's systemd manager and a D-Bus activatable application, as far as a
// launch needs them, served on the test's loop.
class FakeDesktop {
public:
    // Being a bus client makes sd-bus say Hello and get a unique name, without which no well-known
    // name could be requested later. If starting or attaching fails, sd_bus_unref returns null,
    // and Ok() reports it.
    FakeDesktop(const std::string& address, sd_event* loop) {
        if (sd_bus_new(&bus_) < 0) return;
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        if (sd_bus_start(bus_) < 0 || sd_bus_attach_event(bus_, loop, 0) < 0) bus_ = sd_bus_unref(bus_);
    }
    // Runs at the end of the test body, before TearDown drops the loop, so detaching is still
    // valid. Flushing then sends replies that are still queued before the connection closes.
    ~FakeDesktop() {
        if (bus_) {
            sd_bus_detach_event(bus_);
            sd_bus_flush_close_unref(bus_);
        }
    }
    bool Ok() const { return bus_ != nullptr; }

    bool ServeSystemd() {
        // Static because sd-bus keeps using the table after the call. The handlers receive this
        // object as their user data, so it must not move while the connection lives.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("StartTransientUnit", "ssa(sv)a(sa(sv))", "o", &FakeDesktop::OnStartTransientUnit, 0),
            SD_BUS_VTABLE_END};
        // The object is in place before the name is requested, so a caller that sees the name
        // owned also finds the method. Until this runs, the bus has no systemd as far as the
        // engine can tell.
        return sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/systemd1",
                                        "org.freedesktop.systemd1.Manager", vtable, this) >= 0 &&
               sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0) >= 0;
    }

    // The path is derived from the name, for example /org/example/Eco_ver for org.example.Eco-ver,
    // because a hyphen is not allowed in an object path.
    bool ServeApplication(const std::string& name) {
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Activate", "a{sv}", "", &FakeDesktop::OnActivate, 0),
            SD_BUS_VTABLE_END};
        return sd_bus_add_object_vtable(bus_, nullptr, apps::ApplicationPath(name).c_str(),
                                        "org.freedesktop.Application", vtable, this) >= 0 &&
               sd_bus_request_name(bus_, name.c_str(), 0) >= 0;
    }

    // "unit mode pid,pid", one per StartTransientUnit.
    std::vector<std::string> scopes;
    // The object paths that were activated.
    std::vector<std::string> activated;

private:
    // Reads the unit name, the mode and the properties, and leaves the auxiliary units at the end
    // unread. A negative return makes sd-bus send the caller an error, so a malformed call fails
    // the request instead of being recorded.
    static int OnStartTransientUnit(sd_bus_message* m, void* self, sd_bus_error*) {
        const char* unit = nullptr;
        const char* mode = nullptr;
        std::string line;
        int r = sd_bus_message_read(m, "ss", &unit, &mode);
        if (r < 0) return r;
        line = std::string(unit) + " " + mode + " ";
        r = sd_bus_message_enter_container(m, 'a', "(sv)");
        // Entering gives 1 for an element, 0 at the end of the array and a negative number on
        // error. The one variable r carries any failure out of the nested steps and stops the
        // loop.
        while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "sv")) > 0) {
            const char* name = nullptr;
            r = sd_bus_message_read(m, "s", &name);
            if (r >= 0 && std::string(name) == "PIDs") {
                const void* pids = nullptr;
                size_t size = 0;
                r = sd_bus_message_enter_container(m, 'v', "au");
                if (r >= 0) r = sd_bus_message_read_array(m, 'u', &pids, &size);
                // The size is in bytes and each PID is a 32-bit number, so 8 bytes give two PIDs,
                // written as "41,42,".
                for (size_t i = 0; r >= 0 && i < size / 4; ++i)
                    line += std::to_string(static_cast<const uint32_t*>(pids)[i]) + ",";
                if (r >= 0) r = sd_bus_message_exit_container(m);
            } else if (r >= 0) {
                // A property's value has to be consumed even when it is of no interest, since
                // sd-bus refuses to leave a container that still has unread content.
                r = sd_bus_message_skip(m, "v");
            }
            if (r >= 0) r = sd_bus_message_exit_container(m);
        }
        if (r < 0) return r;
        static_cast<FakeDesktop*>(self)->scopes.push_back(line);
        return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
    }

    static int OnActivate(sd_bus_message* m, void* self, sd_bus_error*) {
        // Noting the path tells applications apart, since the same handler serves each name. The
        // platform data in the argument is ignored.
        static_cast<FakeDesktop*>(self)->activated.push_back(sd_bus_message_get_path(m));
        return sd_bus_reply_method_return(m, "");
    }

    sd_bus* bus_ = nullptr;
};

// In "a=1\npid=42\n" the key is at 4 and the line ends at 10, so 10 - 4 - 4 = 2 characters are
// taken: "42". Without a final newline the rest of the text is taken, and without the key the
// result is "?".
std::string RecordedPid(const std::string& info) {
    size_t at = info.find("pid=");
    return at == std::string::npos ? "?" : info.substr(at + 4, info.find('\n', at) - at - 4);
}

TEST_F(Engine, LaunchesGoIntoAScopeOfTheirOwnWhenAUserManagerIsThere) {
    PrivateBus bus;
    ASSERT_TRUE(bus.Ok()) << bus.Error();
    FakeDesktop desktop(bus.Address(), loop);
    ASSERT_TRUE(desktop.Ok());
    // The hyphen in the entry's file name is deliberate: hyphens separate the parts of the scope's
    // name, so this one has to appear escaped.
    tree.Write("sys1/applications/vendor-rec.desktop", Entry("VRQA", "rec", RECORDER + " " + tree.Path("out")));
    Start(Settings(), bus.Address());

    // No manager: started as it is, and nothing said about it.
    EXPECT_TRUE(LaunchResult(Ask("tarvik.LaunchApp", LaunchRequest("rec", ""))));
    EXPECT_TRUE(tree.WaitFor("out"));
    EXPECT_TRUE(desktop.scopes.empty());
    EXPECT_EQ(log.Count("scope"), 0u) << log.All();

    ASSERT_TRUE(desktop.ServeSystemd());
    // The first launch left this file behind. Unless it is removed, WaitFor would succeed at once
    // and the PID read below could be the first program's.
    tree.Remove("out");
    EXPECT_TRUE(LaunchResult(Ask("tarvik.LaunchApp", LaunchRequest("rec", ""))));
    ASSERT_TRUE(tree.WaitFor("out"));
    std::string pid = RecordedPid(tree.Read("out.info"));
    // With PID 42 the line is "app-tarvik-vendor\x2drec-42.scope fail 42,". The number comes from
    // the program's own record, so the process put into the scope is the very one that became the
    // program.
    EXPECT_EQ(desktop.scopes, std::vector<std::string>{"app-tarvik-vendor\\x2drec-" + pid + ".scope fail " + pid + ","});
}

TEST_F(Engine, DBusActivatableEntriesAreActivatedOnTheBus) {
    PrivateBus bus;
    ASSERT_TRUE(bus.Ok()) << bus.Error();
    FakeDesktop desktop(bus.Address(), loop);
    ASSERT_TRUE(desktop.Ok());
    ASSERT_TRUE(desktop.ServeApplication("org.example.Eco-ver"));
    const std::string activatable = "DBusActivatable=true\n";
    // No Exec line here or in the next entry, so the bus is the only way to start either. The
    // third entry has both ways, but nobody serves its name.
    tree.Write("sys1/applications/org.example.Eco-ver.desktop",
               "[Desktop Entry]\nType=Application\nName=Ecover\n" + activatable +
                   "X-Tarvik-AppCode=ECOV\nX-Tarvik-TargetSpecifier=ecover-24\n");
    tree.Write("sys1/applications/org.example.Gone.desktop",
               "[Desktop Entry]\nType=Application\nName=Gone\n" + activatable +
                   "X-Tarvik-AppCode=GONE\nX-Tarvik-TargetSpecifier=gone\n");
    tree.Write("sys1/applications/org.example.Both.desktop",
               Entry("BOTH", "both", RECORDER + " " + tree.Path("out"), activatable));
    Start(Settings(), bus.Address());

    EXPECT_TRUE(Parse<api::IsAppInstalledMessage>(Ask("tarvik.IsAppInstalled", Request("ecover"))[0]).GetResult());
    EXPECT_TRUE(LaunchResult(Ask("tarvik.LaunchApp", LaunchRequest("ecover", ""))));
    EXPECT_EQ(desktop.activated, std::vector<std::string>{"/org/example/Eco_ver"});

    // Arguments need an Exec line to go to.
    EXPECT_FALSE(LaunchResult(Ask("tarvik.LaunchApp", LaunchRequest("ecover", "--new-window"))));
    EXPECT_EQ(log.Count("org.example.Eco-ver.desktop: D-Bus starts it, so it cannot be given arguments"), 1u)
        << log.All();
    // Arguments make the launch use the Exec line although the entry is activatable. Its name has
    // no owner on the bus, so success can only come from the program itself.
    EXPECT_TRUE(LaunchResult(Ask("tarvik.LaunchApp", LaunchRequest("both", "--new-window"))));
    ASSERT_TRUE(tree.WaitFor("out"));
    EXPECT_EQ(SplitRecorded(tree.Read("out")), std::vector<std::string>{"--new-window"});

    // Nobody owns the name and the bus cannot start it.
    EXPECT_FALSE(LaunchResult(Ask("tarvik.LaunchApp", LaunchRequest("gone", ""))));
    EXPECT_EQ(log.Count("cannot activate org.example.Gone.desktop: org.freedesktop.DBus.Error.ServiceUnknown"), 1u)
        << log.All();
    // Still the one activation from the first launch: neither the refused arguments, nor the Exec
    // launch, nor the missing application reached Activate.
    EXPECT_EQ(desktop.activated.size(), 1u);
}

}  // namespace
