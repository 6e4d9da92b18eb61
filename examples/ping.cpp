// SPDX-License-Identifier: MIT
// tarvik_example_ping: an application ("KWBX", kawbex) that finds the pong
// application among the live endpoints, pings it with a host message and a
// suite message, asks whether "tolmanic" runs, says bye and ends. Exit
// status 0 when every answer came.
#include "ExampleCommon.h"

#include <memory>

using namespace example;

namespace {

const char* const ME = "ping";

// Prints what a message carries and passes only its type on to the inbox. main therefore learns
// that an answer came, not what it said.
class Listener : public ITarvikMessageListener {
public:
    explicit Listener(Inbox& inbox) : inbox_(inbox) {}

    void OnMessage(TarvikMessage& message) override {
        const std::string type = TypeOf(message);
        if (auto* host = dynamic_cast<HostMessage*>(&message)) {
            Say(ME, "received host message " + type + " from " + AppIdOf(message) + ": \"" +
                        PayloadOf(*host) + "\"");
        } else if (auto* suite = dynamic_cast<SuiteMessage*>(&message)) {
            Say(ME, "received suite message " + type + " from endpoint " +
                        IdOf(suite->GetSource()) + ": \"" + PayloadOf(*suite) + "\"");
        } else if (auto* running = dynamic_cast<IsAppRunningMessage*>(&message)) {
            Say(ME, "is " + SpecifierOf(*running) + " running? " + (running->GetResult() ? "yes" : "no"));
        } else if (type == ErrorMessage::TYPE) {
            // Unlike the branches above, this cast is unchecked and rests on the type text
            // compared just before.
            Say(ME, "error: " + ErrorOf(static_cast<ErrorMessage&>(message)));
        }
        // Comes after the printing, so the message's line is written before its type can end a
        // wait in main. Types that no branch handles are put in too.
        inbox_.Put(type);
    }

private:
    // Held by reference, so the inbox must outlive the listener.
    Inbox& inbox_;
};

// The pong application's endpoint, once a refresh lists it.
bool FindPong(ITarvikMessageDispatcher& dispatcher, EndPoint& pong) {
    // One deadline covers all the rounds: 30 seconds from here in total, not for each refresh.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (RefreshAndWait(dispatcher, deadline)) {
        size_t count = dispatcher.GetEndPointsBySpecifierCount("tolmanic");
        if (count > 0) {
            // The count sizes the buffer that the next call fills, and being above 0 it makes
            // found[0] valid. With several matches the first one is taken.
            std::vector<EndPoint> found(count);
            dispatcher.GetEndPointsBySpecifier("tolmanic", found.data());
            pong = found[0];
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

int main() {
    Inbox inbox;
    Listener listener(inbox);
    // Declared after the inbox and the listener, so it is destroyed before them on every return
    // and the listener it was given outlives it.
    std::unique_ptr<ITarvikMessageDispatcher> dispatcher(
        ITarvikMessageDispatcher::Create("KWBX", &listener, &listener));
    if (!dispatcher) {
        Say(ME, "the service manager's launcher is not installed");
        return 1;
    }
    if (!WaitUntilReady(*dispatcher)) {
        Say(ME, "the service manager does not answer");
        return 1;
    }
    EndPoint pong;
    if (!FindPong(*dispatcher, pong)) {
        Say(ME, "no pong application among the endpoints");
        return 1;
    }
    Say(ME, std::to_string(dispatcher->GetEndPointsCount()) + " endpoints; pong is " + IdOf(pong) +
                ", we are " + IdOf(dispatcher->GetSelfEndPoint()));

    int status = 0;
    HostMessage host(HostType("ping").c_str());
    host.SetPayload("ping over the host");
    dispatcher->Send(host);
    // A missing answer only marks the run as failed. The later steps still run, so the bye that
    // ends pong is sent either way.
    if (!inbox.WaitFor(HostType("pong"))) status = 1;

    SuiteMessage suite(SuiteType("ping").c_str());
    suite.SetPayload("ping for pong only");
    // Pong addresses its suite reply to this source, so without it the answer would have no way
    // back here.
    suite.SetSource(dispatcher->GetSelfEndPoint());
    suite.SetDestination(pong);
    dispatcher->Send(suite);
    if (!inbox.WaitFor(SuiteType("pong"))) status = 1;

    dispatcher->IsAppRunning("tolmanic");
    // Any result counts as an answer: a "no" is printed by the listener and leaves the status at
    // 0.
    if (!inbox.WaitFor(IsAppRunningMessage::TYPE)) status = 1;

    HostMessage bye(HostType("bye").c_str());
    bye.SetPayload("thanks");
    dispatcher->Send(bye);
    Say(ME, status == 0 ? "every answer came; bye" : "an answer is missing");
    return status;
}
