// The whole stack: host or suite messages sent and received through the
// library's public API (dispatcher, service-manager client, launcher, the
// connections between launchers), with the service manager running. Events
// arrive on the launcher's thread; replies (pongs, acknowledgements, the next
// ping) are sent from there, so that the figures hold no hand-over between
// the harness's own threads.
#include "Roles.h"

#include <TarvikMessageLib.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarvik {
namespace bench {
namespace {

using brenlo::tarvik::api::EndPoint;
using brenlo::tarvik::api::HostMessage;
using brenlo::tarvik::api::ITarvikMessageDispatcher;
using brenlo::tarvik::api::ITarvikMessageListener;
using brenlo::tarvik::api::SuiteMessage;
using brenlo::tarvik::api::TarvikMessage;

const char kProbe[] = "tarvik.HostMessage.bench.probe";
const char kHello[] = "tarvik.HostMessage.bench.hello";
const char kData[] = "tarvik.HostMessage.bench.data";
const char kSuiteData[] = "tarvik.SuiteMessage.bench.data";
const char kAck[] = "tarvik.HostMessage.bench.ack";
const char kPing[] = "tarvik.HostMessage.bench.ping";
const char kPong[] = "tarvik.HostMessage.bench.pong";
const char kQuit[] = "tarvik.HostMessage.bench.quit";

// The buffer is as long as GetTypeSize() says and is then cut at the first NUL. Without the cut a
// trailing terminator would stay part of the string, and no comparison with the constants above,
// whose length ends at their NUL, would match.
std::string TypeOf(const TarvikMessage& m) {
    std::string t(m.GetTypeSize(), '\0');
    m.GetType(&t[0]);
    t.resize(std::strlen(t.c_str()));
    return t;
}

// Unlike TypeOf this does not cut at the first NUL, since test payloads are binary and their
// length is what gets checked. GetPayloadSize() counts one byte beyond the payload, which
// pop_back() removes: "3 128" is reported as 6 and returned as 5 characters. The size must be at
// least 1, as pop_back() on an empty string is undefined.
template <typename Message>
std::string PayloadOf(const Message& m) {
    std::string p(m.GetPayloadSize(), '\0');
    m.GetPayload(&p[0]);
    p.pop_back();
    return p;
}

// The payload's length as a receiving application finds it: decoded.
size_t PayloadLength(TarvikMessage& m) {
    // The minus one drops the same extra byte as in PayloadOf. Whatever is not a host message is
    // cast to a suite message, so call this only once the type is known to be one of the two data
    // types.
    if (HostMessage::IsHostMessage(m)) return static_cast<HostMessage&>(m).GetPayloadSize() - 1;
    return static_cast<SuiteMessage&>(m).GetPayloadSize() - 1;
}

// The length is passed separately, so the bytes may contain NULs and need no terminator.
std::unique_ptr<HostMessage> Make(const char* type, const char* bytes, size_t length) {
    auto m = std::make_unique<HostMessage>(type);
    m->SetPayload(bytes, length);
    return m;
}

std::unique_ptr<HostMessage> MakeText(const char* type, const std::string& text) {
    return Make(type, text.data(), text.size());
}

// Both sides build the id here: the receiver registers under it and the sender looks it up in
// MakeData. Receiver 3 is "bench.receiver.3".
std::string AppIdOf(size_t receiver) {
    return "bench.receiver." + std::to_string(receiver);
}

// Declared ahead because StackSender passes it as a callback, while its body needs the complete
// class.
void Refreshed(void* argument);

// Leaves without running the launcher's shutdown: used only when the run has
// already failed and the launcher may be what hangs.
[[noreturn]] void Abandon(const char* why) {
    std::fprintf(stderr, "bench: %s\n", why);
    // _exit() does not flush stdio, so the message is pushed out by hand. Figures still buffered
    // for stdout are dropped.
    std::fflush(stderr);
    _exit(1);
}

// Run() drives the measurement on the main thread while OnMessage() reacts on the delivery thread.
// They meet through mutex_ and cv_: probes go out until each receiver has said hello, then the
// message is built and the pattern runs, and last the quit message lets the receivers finish.
// Attach() must come before either of them, as both send through dispatcher_.
class StackSender : public ITarvikMessageListener {
public:
    // Both vectors get their final size here, one slot per receiver, so OnMessage() can check an
    // index against size() without the lock.
    explicit StackSender(const RoleArgs& args)
        : args_(args), hello_(args.listeners, false), acked_(args.listeners, 0) {}

    void Attach(ITarvikMessageDispatcher* d) { dispatcher_ = d; }

    void OnRefreshed() {
        std::lock_guard<std::mutex> lock(mutex_);
        refreshed_ = true;
        cv_.notify_all();
    }

    void OnMessage(TarvikMessage& message) override {
        if (!HostMessage::IsHostMessage(message)) return;
        auto& host = static_cast<HostMessage&>(message);
        const std::string type = TypeOf(message);
        if (type == kPong) {
            // Only this thread touches the round-trip state once the first ping left.
            auto now = Clock::now();
            // The clock was read before this check and t0_ is read again after it, so decoding the
            // first pong is in no sample.
            if (rounds_ == 0 && PayloadOf(host).size() != args_.payload) broken_ = true;
            // The first warmup rounds are not recorded. With warmup 5 and count 10, pongs 0 to 4
            // are skipped, 5 to 14 give the ten samples in microseconds, and no sixteenth ping is
            // sent.
            if (rounds_ >= args_.warmup) samples_.push_back(Seconds(now - t0_) * 1e6);
            if (++rounds_ < args_.warmup + args_.count) {
                t0_ = Clock::now();
                dispatcher_->Send(*ping_);
            } else {
                // Setting the flag under the lock also publishes samples_ and broken_ to Run(),
                // which reads them after it has seen the flag.
                std::lock_guard<std::mutex> lock(mutex_);
                pingPongDone_ = true;
                cv_.notify_all();
            }
        } else if (type == kAck) {
            unsigned long long index = 0, count = 0;
            // An acknowledgement reads "index count". One that does not parse, or names a receiver
            // outside the run, is dropped before it can index the vector.
            if (std::sscanf(PayloadOf(host).c_str(), "%llu %llu", &index, &count) != 2 ||
                index >= acked_.size())
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            // Counts are cumulative, and the maximum keeps a late, lower one from moving the
            // window back.
            acked_[index] = std::max<uint64_t>(acked_[index], count);
            cv_.notify_all();
        } else if (type == kHello) {
            unsigned long long index = 0;
            if (std::sscanf(PayloadOf(host).c_str(), "%llu", &index) != 1 ||
                index >= hello_.size())
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            // Probes are repeated, so one receiver may answer several times. It counts once, or
            // hellos_ could reach the listener count while another receiver is still missing.
            if (!hello_[index]) {
                hello_[index] = true;
                ++hellos_;
                cv_.notify_all();
            }
        }
    }

    int Run() {
        // One deadline covers all waits of the run; it does not start afresh with each step.
        const auto deadline = Clock::now() + std::chrono::seconds(args_.deadlineSeconds);
        auto probe = MakeText(kProbe, "");
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (hellos_ < args_.listeners) {
                if (Clock::now() >= deadline) Abandon("receivers did not answer");
                // The lock is released while sending, because the handler needs it to record a
                // hello. A probe sent before a receiver listens gets no answer, hence another one
                // after 20 ms or at the next wake-up.
                lock.unlock();
                dispatcher_->Send(*probe);
                lock.lock();
                cv_.wait_for(lock, std::chrono::milliseconds(20));
            }
        }

        std::unique_ptr<TarvikMessage> data;
        if (args_.pattern != Pattern::PingPong) {
            data = MakeData(deadline);
            // GetDataSize() also counts one extra byte. A host message must have exactly the
            // planned length to be comparable with the baselines; a suite message has its own
            // length, which is reported instead.
            dataBytes_ = data->GetDataSize() - 1;
            if (!args_.suite && dataBytes_ != args_.bytes) Abandon("data element of unexpected size");
        }
        if (args_.pattern == Pattern::Peak) {
            // The peak of building the message (payload and its encoding
            // side by side), then, from what the message alone holds, the
            // peak of sending it.
            const long built = PeakResidentKib();
            // The order matters: the build peak has to be read before the reset discards it, and
            // the reset has to precede the send.
            const long holding = ResidentKib();
            ResetPeakResident();
            dispatcher_->Send(*data);
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate runs with mutex_ held. The plan has a single message here, so a
            // minimum of 1 means that each receiver has acknowledged it.
            if (!cv_.wait_until(lock, deadline, [&] { return MinAcked(acked_) == 1; }))
                Abandon("the message did not arrive");
            const long sending = PeakResidentKib();
            std::printf("hwm_kib=%ld built_kib=%ld holding_kib=%ld send_kib=%ld data_bytes=%zu\n",
                        std::max(built, sending), built, holding, sending, dataBytes_);
        } else if (args_.pattern == Pattern::PingPong) {
            const std::vector<char> bytes = FillBytes(args_.payload, 7);
            ping_ = Make(kPing, bytes.data(), bytes.size());
            if (ping_->GetDataSize() - 1 != args_.bytes) Abandon("data element of unexpected size");
            // Room for all samples up front keeps the vector from reallocating between two pings.
            samples_.reserve(args_.count);
            // Set before the send, since the pong can reach the delivery thread before Send()
            // returns here.
            t0_ = Clock::now();
            dispatcher_->Send(*ping_);
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_until(lock, deadline, [&] { return pingPongDone_; }))
                Abandon("no pong");
            PrintRoundTrips(samples_);
        } else {
            CpuSpan cpu;
            cpu.Begin();
            auto t0 = Clock::now();
            for (size_t i = 0; i < args_.count; ++i) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    // At most window messages may be unacknowledged by the slowest receiver. With
                    // window 4 and nothing acknowledged, i = 3 passes but i = 4 waits, as 4 - 0 <
                    // 4 is false; an acknowledgement of 1 lets it go. ackEvery must not exceed the
                    // window, or both sides would wait for each other. The lock ends with this
                    // block, so that the handler can run during the send.
                    if (!cv_.wait_until(lock, deadline,
                                        [&] { return i - MinAcked(acked_) < args_.window; }))
                        Abandon("receivers stopped acknowledging");
                }
                dispatcher_->Send(*data);
            }
            std::unique_lock<std::mutex> lock(mutex_);
            // The receiver also acknowledges its last message when count is no multiple of
            // ackEvery, so the minimum does reach count.
            if (!cv_.wait_until(lock, deadline, [&] { return MinAcked(acked_) == args_.count; }))
                Abandon("not every message arrived");
            PrintThroughput(args_, t0, cpu,
                            " data_bytes=" + std::to_string(dataBytes_) + " refreshes=" + std::to_string(refreshes_));
        }
        std::fflush(stdout);
        // The receivers' Run() waits for this message, so it goes out even when the payload check
        // has failed.
        dispatcher_->Send(*MakeText(kQuit, ""));
        if (broken_) {
            std::fprintf(stderr, "bench: a reply arrived with the wrong payload\n");
            return 1;
        }
        return 0;
    }

private:
    // A host message, or a suite message from our own endpoint to every
    // receiver's, as the directory names them.
    std::unique_ptr<TarvikMessage> MakeData(Clock::time_point deadline) {
        std::vector<char> bytes = FillBytes(args_.payload, 7);
        // A host message carries no addresses, so the directory is not needed.
        if (!args_.suite) return Make(kData, bytes.data(), bytes.size());
        // A receiver's application id reaches the service with its first
        // message (its hello), which may still be on the way: ask again.
        std::vector<EndPoint> to;
        while (to.size() < args_.listeners) {
            if (Clock::now() >= deadline) Abandon("a receiver is not in the endpoint list once");
            ++refreshes_;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Cleared before the request, because the callback may come before the wait below
                // begins. Clearing it afterwards could erase the answer.
                refreshed_ = false;
            }
            // The callback keeps a pointer to this object. A timeout below ends the process
            // instead of returning, so a late callback cannot meet a destroyed sender.
            dispatcher_->RefreshEndPoints(Refreshed, this, false);
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!cv_.wait_until(lock, deadline, [&] { return refreshed_; }))
                    Abandon("no endpoint list");
            }
            // Starting from nothing each time keeps receivers found in an incomplete round from
            // being listed twice.
            to.clear();
            for (size_t i = 0; i < args_.listeners; ++i) {
                const std::string appId = AppIdOf(i);
                std::vector<EndPoint> found(dispatcher_->GetEndPointsByAppIdCount(appId.c_str()));
                // Exactly one endpoint per id is accepted. None, or more than one, leaves the list
                // short and leads to another round.
                if (found.size() != 1) break;
                dispatcher_->GetEndPointsByAppId(appId.c_str(), found.data());
                to.push_back(found[0]);
            }
            if (to.size() < args_.listeners) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto m = std::make_unique<SuiteMessage>(kSuiteData);
        m->SetPayload(bytes.data(), bytes.size());
        m->SetSource(dispatcher_->GetSelfEndPoint());
        m->SetDestinations(to.data(), to.size());
        return m;
    }

    RoleArgs args_;
    ITarvikMessageDispatcher* dispatcher_ = nullptr;
    // Guards refreshed_, hello_, hellos_, acked_ and pingPongDone_. The bits of a vector<bool>
    // share storage, so hello_ needs the lock even for different receivers.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool refreshed_ = false;
    size_t dataBytes_ = 0;
    size_t refreshes_ = 0;  // endpoint lists asked for until every receiver was in one
    std::vector<bool> hello_;
    size_t hellos_ = 0;
    // Per receiver index, the highest number of messages it has acknowledged. The minimum over it
    // moves the window.
    std::vector<uint64_t> acked_;
    bool pingPongDone_ = false;
    // Round-trip state, owned by the delivery thread after the first ping.
    std::unique_ptr<HostMessage> ping_;
    size_t rounds_ = 0;
    Clock::time_point t0_;
    std::vector<double> samples_;
    bool broken_ = false;
};

// The counters, flags and CPU span are changed in OnMessage() without a lock. Run() reads them
// after it has seen quit_ under mutex_, which orders those reads after the handler's writes.
class StackReceiver : public ITarvikMessageListener {
public:
    explicit StackReceiver(const RoleArgs& args) : args_(args) {
        // The reply is built once, before any ping, so that building it is no part of a round
        // trip. For other patterns pong_ stays null, so sender and receiver must be started with
        // the same pattern.
        if (args.pattern == Pattern::PingPong) {
            const std::vector<char> bytes = FillBytes(args.payload, 11);
            pong_ = Make(kPong, bytes.data(), bytes.size());
        }
        hello_ = MakeText(kHello, std::to_string(args.index));
    }

    void Attach(ITarvikMessageDispatcher* d) { dispatcher_ = d; }

    void OnMessage(TarvikMessage& message) override {
        const std::string type = TypeOf(message);
        if (type == kData || type == kSuiteData) {
            cpu_.Begin();
            // Every payload of a large message is decoded, as its receiver
            // would; of small ones the first, so that the check costs nothing.
            if ((count_ == 0 || args_.pattern == Pattern::Peak) && PayloadLength(message) != args_.payload)
                broken_ = true;
            ++count_;
            // With ackEvery 64 and count 300 this acknowledges 64, 128, 192, 256 and finally 300.
            // ackEvery must not be zero; main() raises it to at least 1.
            if (count_ % args_.ackEvery == 0 || count_ == args_.count)
                dispatcher_->Send(*MakeText(
                    kAck, std::to_string(args_.index) + " " + std::to_string(count_)));
            if (count_ == args_.count) cpu_.End();
            return;
        }
        // Suite data has been handled above; any other suite message ends here, before the cast to
        // HostMessage.
        if (!HostMessage::IsHostMessage(message)) return;
        auto& host = static_cast<HostMessage&>(message);
        if (type == kPing) {
            if (!pinged_ && PayloadOf(host).size() != args_.payload) broken_ = true;
            pinged_ = true;
            dispatcher_->Send(*pong_);
        } else if (type == kProbe) {
            // Taken at the first probe, before the sender builds its data message, as the level to
            // compare the later peak with. Repeated probes leave it alone; -1 means not yet taken.
            if (baseKib_ < 0) baseKib_ = PeakResidentKib();
            dispatcher_->Send(*hello_);
        } else if (type == kQuit) {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            cv_.notify_all();
        }
    }

    int Run() {
        const auto deadline = Clock::now() + std::chrono::seconds(args_.deadlineSeconds);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [&] { return quit_; }))
            Abandon("receiver was never told to stop");
        std::printf("%s received=%llu hwm_kib=%ld base_kib=%ld\n", cpu_.Figures().c_str(),
                    static_cast<unsigned long long>(count_), PeakResidentKib(), baseKib_);
        if (broken_) {
            std::fprintf(stderr, "bench: receiver %zu got a wrong payload\n", args_.index);
            return 1;
        }
        return 0;
    }

private:
    RoleArgs args_;
    ITarvikMessageDispatcher* dispatcher_ = nullptr;
    std::unique_ptr<HostMessage> pong_;
    std::unique_ptr<HostMessage> hello_;
    uint64_t count_ = 0;
    CpuSpan cpu_;
    long baseKib_ = -1;
    bool pinged_ = false;
    bool broken_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool quit_ = false;
};

void Refreshed(void* argument) {
    static_cast<StackSender*>(argument)->OnRefreshed();
}

template <typename Role>
int RunRole(const RoleArgs& args, const std::string& appId) {
    // The role is declared before the dispatcher is created and outlives the delete below, so the
    // listener pointer stays valid as long as the dispatcher exists.
    Role role(args);
    ITarvikMessageDispatcher* d = ITarvikMessageDispatcher::Create(appId.c_str(), nullptr, nullptr);
    if (!d) {
        std::fprintf(stderr, "bench: no dispatcher (is the launcher built?)\n");
        return 1;
    }
    // Attach before the listener goes in: events may arrive at once.
    role.Attach(d);
    d->AddMessageListener(&role);
    int status = role.Run();
    delete d;
    return status;
}

}  // namespace

int RunStackSender(const RoleArgs& args) {
    return RunRole<StackSender>(args, "bench.sender");
}

// The id has to come from AppIdOf, or the suite sender would never find this receiver in the
// endpoint list.
int RunStackReceiver(const RoleArgs& args) {
    return RunRole<StackReceiver>(args, AppIdOf(args.index));
}

namespace {

// Listens, and so is registered; answers nothing.
class Idle : public ITarvikMessageListener {
public:
    void OnMessage(TarvikMessage&) override {}
};

// A flag that is set once and can be waited for. Done is static so that it fits the library's
// callback, which passes the object back as a void pointer.
struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    static void Done(void* argument) {
        auto* w = static_cast<Wait*>(argument);
        std::lock_guard<std::mutex> lock(w->mutex);
        w->done = true;
        w->cv.notify_all();
    }
};

}  // namespace

int RunStackIdle(const RoleArgs& args) {
    const auto deadline = Clock::now() + std::chrono::seconds(args.deadlineSeconds);
    Idle idle;
    ITarvikMessageDispatcher* d = ITarvikMessageDispatcher::Create("bench.idle", nullptr, nullptr);
    if (!d) Abandon("no dispatcher (is the launcher built?)");
    d->AddMessageListener(&idle);
    // Lives on this stack frame while the library holds its address. That holds because a timeout
    // below leaves through Abandon() and does not return.
    Wait refreshed;
    d->RefreshEndPoints(Wait::Done, &refreshed, false);
    {
        std::unique_lock<std::mutex> lock(refreshed.mutex);
        if (!refreshed.cv.wait_until(lock, deadline, [&] { return refreshed.done; }))
            Abandon("no endpoint list");
    }
    // Start-up work should not count as idle cost, so the measurement waits until the dispatcher
    // reports that it is ready.
    while (!d->IsDispatcherReady()) {
        if (Clock::now() >= deadline) Abandon("the dispatcher never became ready");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The library's threads, without this one, which only sleeps.
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    // The thread figures are read first here and last after the sleep, so their span encloses that
    // of the process CPU time.
    const ThreadsUse before = ThreadsOf(getpid(), self);
    const double cpu0 = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(args.idleSeconds));
    const double cpu = CpuSeconds() - cpu0;
    const ThreadsUse after = ThreadsOf(getpid(), self);
    // Thread time is kept in nanoseconds and printed in microseconds: a difference of 2500000
    // becomes 2500.000.
    std::printf("idle_s=%.3f cpu_us=%.0f thread_cpu_us=%.3f wakeups=%llu threads=%zu\n",
                args.idleSeconds, cpu * 1e6,
                static_cast<double>(after.cpuNs - before.cpuNs) / 1e3,
                static_cast<unsigned long long>(after.switches - before.switches), after.threads);
    std::fflush(stdout);
    delete d;
    return 0;
}

}  // namespace bench
}  // namespace tarvik
