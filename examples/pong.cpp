// SPDX-License-Identifier: MIT
// tarvik_example_pong: an application ("TLMN", tolmanic) that answers each
// ping: a host message with a host message to everyone, a suite message with
// a suite message to its sender. It ends when it receives the host message
// "tarvik.HostMessage.bye", or after a minute.
#include "ExampleCommon.h"

#include <atomic>
#include <memory>

using namespace example;

namespace {

const char* const ME = "pong";

// Replies from within OnMessage, while main does nothing but wait for the bye.
class Listener : public ITarvikMessageListener {
public:
    explicit Listener(Inbox& inbox) : inbox_(inbox) {}
    // A separate step because Create takes the listener, which must therefore exist before the
    // dispatcher does.
    void SetDispatcher(ITarvikMessageDispatcher* dispatcher) { dispatcher_ = dispatcher; }

    void OnMessage(TarvikMessage& message) override {
        const std::string type = TypeOf(message);
        if (auto* host = dynamic_cast<HostMessage*>(&message)) {
            Say(ME, "received host message " + type + " from " + AppIdOf(message) + ": \"" +
                        PayloadOf(*host) + "\"");
            // Only the ping type is answered. A pong or a bye is printed and put in the inbox, so
            // replies cannot set off further replies.
            if (type == HostType("ping")) {
                HostMessage reply(HostType("pong").c_str());
                // The request's text is echoed: "ping over the host" comes back as "pong to ping
                // over the host".
                reply.SetPayload(("pong to " + PayloadOf(*host)).c_str());
                dispatcher_.load()->Send(reply);
            }
            inbox_.Put(type);
        } else if (auto* suite = dynamic_cast<SuiteMessage*>(&message)) {
            EndPoint source = suite->GetSource();
            Say(ME, "received suite message " + type + " from endpoint " + IdOf(source) + ": \"" +
                        PayloadOf(*suite) + "\"");
            if (type == SuiteType("ping")) {
                SuiteMessage reply(SuiteType("pong").c_str());
                reply.SetPayload(("pong to " + PayloadOf(*suite)).c_str());
                reply.SetSource(dispatcher_.load()->GetSelfEndPoint());
                // The sender's endpoint becomes the destination and our own the source, so the
                // reply goes to the one that asked.
                reply.SetDestination(source);
                dispatcher_.load()->Send(reply);
            }
            inbox_.Put(type);
        } else if (type == ErrorMessage::TYPE) {
            Say(ME, "error: " + ErrorOf(static_cast<ErrorMessage&>(message)));
        }
    }

private:
    Inbox& inbox_;
    // Atomic, so that storing the pointer in main and loading it in OnMessage may happen on
    // different threads. It is not owned here; main's unique_ptr holds the dispatcher.
    std::atomic<ITarvikMessageDispatcher*> dispatcher_{nullptr};
};

}  // namespace

int main() {
    Inbox inbox;
    Listener listener(inbox);
    // Destroyed before the listener and the inbox, being declared after them, so OnMessage's
    // targets outlive it.
    std::unique_ptr<ITarvikMessageDispatcher> dispatcher(
        ITarvikMessageDispatcher::Create("TLMN", &listener, &listener));
    if (!dispatcher) {
        Say(ME, "the service manager's launcher is not installed");
        return 1;
    }
    listener.SetDispatcher(dispatcher.get());
    if (!WaitUntilReady(*dispatcher)) {
        Say(ME, "the service manager does not answer");
        return 1;
    }
    // Our own endpoint, the source of our suite replies.
    RefreshAndWait(*dispatcher, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    Say(ME, "ready as endpoint " + IdOf(dispatcher->GetSelfEndPoint()));

    // Released by the bye type that OnMessage puts in the inbox. Pings do not extend the 60
    // seconds, and running out of them gives exit status 1, while a bye gives 0.
    if (!inbox.WaitFor(HostType("bye"), std::chrono::seconds(60))) {
        Say(ME, "nobody said bye; ending");
        return 1;
    }
    Say(ME, "bye");
    return 0;
}
