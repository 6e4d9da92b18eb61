// SPDX-License-Identifier: MIT
// The C++ side of the Python benchmark: the same sender and receiver of host
// messages as host_roles.py, written against the library's public API, so
// that the two pairs differ only in the language.
//
//   tarvik_python_bench_roles tx|rx COUNT PAYLOAD_BYTES WINDOW ACK_EVERY
//
// The sender probes until the receiver answers, then sends COUNT messages of
// PAYLOAD_BYTES with at most WINDOW unacknowledged, and prints
// "msgs_per_s=<figure>". The receiver acknowledges every ACK_EVERY messages
// and the last, and ends at the sender's quit message.
#include <CopyOut.h>
#include <TarvikMessageLib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

using namespace brenlo::tarvik::api;
using Clock = std::chrono::steady_clock;

// Measures host message throughput between two processes, with one Role class playing either side
// as args_.sender says. Run registers the role as a listener and then waits on changed_, while
// OnMessage reacts to deliveries and records hello_, acked_ and quit_ under mutex_. The sender
// goes through probe, hello, data paced by acknowledgements, and quit; the receiver does its work
// in OnMessage and only waits for the quit in Run.
const char kProbe[] = "tarvik.HostMessage.pybench.probe";
const char kHello[] = "tarvik.HostMessage.pybench.hello";
const char kData[] = "tarvik.HostMessage.pybench.data";
const char kAck[] = "tarvik.HostMessage.pybench.ack";
const char kQuit[] = "tarvik.HostMessage.pybench.quit";
// Bounds the whole run: Run turns it into one deadline that its waits share.
const auto kLimit = std::chrono::seconds(120);

struct Args {
    bool sender = false;
    unsigned long count = 0;
    size_t payload = 0;
    unsigned long window = 0;
    unsigned long ackEvery = 0;
};

// A type that needs more than 64 bytes is longer than any of the constants above, so it counts as
// no match without being copied.
bool Is(const TarvikMessage& message, const char* type) {
    char buffer[64];
    if (message.GetTypeSize() > sizeof buffer) return false;
    message.GetType(buffer);
    return std::strcmp(buffer, type) == 0;
}

std::string PayloadOf(const HostMessage& message) {
    return brenlo::tarvik::impl::CopyOut(message.GetPayloadSize(),
                                         [&](char* buffer) { message.GetPayload(buffer); });
}

HostMessage Make(const char* type, const std::string& payload) {
    HostMessage message(type);
    message.SetPayload(payload.data(), payload.size());
    return message;
}

class Role : public ITarvikMessageListener {
public:
    explicit Role(const Args& args) : args_(args) {}

    void OnMessage(TarvikMessage& message) override {
        if (!HostMessage::IsHostMessage(message)) return;
        if (args_.sender) {
            if (Is(message, kHello)) {
                Update([&] { hello_ = true; });
            } else if (Is(message, kAck)) {
                unsigned long count = std::strtoul(PayloadOf(static_cast<HostMessage&>(message)).c_str(), nullptr, 10);
                // An acknowledgement carries a running total, not an increment, so max ignores one
                // that arrives late with a smaller number.
                Update([&] { acked_ = std::max(acked_, count); });
            }
        } else if (Is(message, kData)) {
            ++received_;
            // With COUNT 10 and ACK_EVERY 4, this answers at 4, 8 and 10. Without the answer at
            // the last message, acked_ would stay at 8 and the sender's final wait would time out.
            if (received_ % args_.ackEvery == 0 || received_ == args_.count)
                dispatcher_->Send(Make(kAck, std::to_string(received_)));
        } else if (Is(message, kProbe)) {
            // Several probes may each draw a hello; setting hello_ again changes nothing.
            dispatcher_->Send(Make(kHello, ""));
        } else if (Is(message, kQuit)) {
            Update([&] { quit_ = true; });
        }
    }

    int Run(ITarvikMessageDispatcher& dispatcher) {
        // Set before the listener is added, because OnMessage replies through this pointer.
        dispatcher_ = &dispatcher;
        dispatcher.AddMessageListener(this);
        const auto deadline = Clock::now() + kLimit;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!args_.sender) {
            if (!changed_.wait_until(lock, deadline, [&] { return quit_; })) return Fail("no quit message");
            return 0;
        }
        const HostMessage probe = Make(kProbe, "");
        // The receiver may start later than the sender, so the probe is repeated about every 20 ms
        // until a hello arrives.
        while (!hello_) {
            if (Clock::now() > deadline) return Fail("the receiver did not answer");
            // Released around Send, so that Update on the delivery thread can take the mutex
            // meanwhile.
            lock.unlock();
            dispatcher.Send(probe);
            lock.lock();
            changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return hello_; });
        }
        // Built once, before the clock starts, so that the loop times sending and not
        // construction.
        const HostMessage data = Make(kData, std::string(args_.payload, 'x'));
        const auto start = Clock::now();
        for (unsigned long i = 0; i < args_.count; ++i) {
            // i messages are sent so far, so i - acked_ are outstanding: with WINDOW 4 and no
            // acknowledgement yet, i = 0 to 3 pass and i = 4 waits. If ACK_EVERY and COUNT both
            // exceed WINDOW, no acknowledgement falls due and this waits until the deadline.
            if (!changed_.wait_until(lock, deadline, [&] { return i - acked_ < args_.window; }))
                return Fail("the receiver stopped acknowledging");
            lock.unlock();
            dispatcher.Send(data);
            lock.lock();
        }
        // The clock stops at the last acknowledgement, so the figure covers delivery and not just
        // the calls to Send.
        if (!changed_.wait_until(lock, deadline, [&] { return acked_ == args_.count; }))
            return Fail("not every message arrived");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        lock.unlock();
        std::printf("msgs_per_s=%.1f\n", static_cast<double>(args_.count) / seconds);
        std::fflush(stdout);
        dispatcher.Send(Make(kQuit, ""));
        return 0;
    }

private:
    template <class Fn>
    void Update(Fn fn) {
        // The waits in Run test these fields under the same mutex, so a change cannot slip in
        // between a test and its sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        fn();
        changed_.notify_all();
    }

    static int Fail(const char* why) {
        std::fprintf(stderr, "bench: %s\n", why);
        return 1;
    }

    const Args args_;
    // Borrowed: main owns the dispatcher.
    ITarvikMessageDispatcher* dispatcher_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hello_ = false;
    bool quit_ = false;
    unsigned long acked_ = 0;
    unsigned long received_ = 0;  // delivery thread only
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 || (std::strcmp(argv[1], "tx") != 0 && std::strcmp(argv[1], "rx") != 0)) {
        std::fprintf(stderr, "usage: %s tx|rx COUNT PAYLOAD_BYTES WINDOW ACK_EVERY\n", argv[0]);
        return 2;
    }
    Args args;
    args.sender = std::strcmp(argv[1], "tx") == 0;
    args.count = std::strtoul(argv[2], nullptr, 10);
    args.payload = std::strtoul(argv[3], nullptr, 10);
    args.window = std::strtoul(argv[4], nullptr, 10);
    args.ackEvery = std::strtoul(argv[5], nullptr, 10);
    // strtoul gives 0 for text without a number, so that ends here too. A zero ACK_EVERY would
    // divide by zero in OnMessage, and a zero WINDOW would let no message out. An empty payload is
    // allowed.
    if (args.count == 0 || args.window == 0 || args.ackEvery == 0) {
        std::fprintf(stderr, "bench: COUNT, WINDOW and ACK_EVERY must be positive\n");
        return 2;
    }
    Role role(args);
    // Declared after role, so it is destroyed first, while the listener registered with it still
    // exists.
    std::unique_ptr<ITarvikMessageDispatcher> dispatcher(
        ITarvikMessageDispatcher::Create(args.sender ? "pybench.tx" : "pybench.rx", nullptr, nullptr));
    if (!dispatcher) {
        std::fprintf(stderr, "bench: the launcher is not installed\n");
        return 1;
    }
    return role.Run(*dispatcher);
}
