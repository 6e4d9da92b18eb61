// The whole stack: host messages sent and received through the library's
// public API (dispatcher, service-manager client, launcher, bus), with the
// service manager running. Events arrive on the launcher's delivery thread;
// replies (pongs, acknowledgements, the next ping) are sent from there, so
// that the figures hold no hand-over between the harness's own threads.
#include "Roles.h"

#include <TarvikMessageLib.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace tarvik {
namespace bench {
namespace {

using brenlo::tarvik::api::HostMessage;
using brenlo::tarvik::api::ITarvikMessageDispatcher;
using brenlo::tarvik::api::ITarvikMessageListener;
using brenlo::tarvik::api::TarvikMessage;

const char kProbe[] = "tarvik.HostMessage.bench.probe";
const char kHello[] = "tarvik.HostMessage.bench.hello";
const char kData[] = "tarvik.HostMessage.bench.data";
const char kAck[] = "tarvik.HostMessage.bench.ack";
const char kPing[] = "tarvik.HostMessage.bench.ping";
const char kPong[] = "tarvik.HostMessage.bench.pong";
const char kQuit[] = "tarvik.HostMessage.bench.quit";

std::string TypeOf(const TarvikMessage& m) {
    std::string t(m.GetTypeSize(), '\0');
    m.GetType(&t[0]);
    t.resize(std::strlen(t.c_str()));
    return t;
}

std::string PayloadOf(const HostMessage& m) {
    std::string p(m.GetPayloadSize(), '\0');
    m.GetPayload(&p[0]);
    p.pop_back();
    return p;
}

std::unique_ptr<HostMessage> Make(const char* type, const char* bytes, size_t length) {
    auto m = std::make_unique<HostMessage>(type);
    m->SetPayload(bytes, length);
    return m;
}

std::unique_ptr<HostMessage> MakeText(const char* type, const std::string& text) {
    return Make(type, text.data(), text.size());
}

// Leaves without running the launcher's shutdown: used only when the run has
// already failed and the launcher may be what hangs.
[[noreturn]] void Abandon(const char* why) {
    std::fprintf(stderr, "bench: %s\n", why);
    std::fflush(stderr);
    _exit(1);
}

class StackSender : public ITarvikMessageListener {
public:
    explicit StackSender(const RoleArgs& args)
        : args_(args), hello_(args.listeners, false), acked_(args.listeners, 0) {}

    void Attach(ITarvikMessageDispatcher* d) { dispatcher_ = d; }

    void OnMessage(TarvikMessage& message) override {
        if (!HostMessage::IsHostMessage(message)) return;
        auto& host = static_cast<HostMessage&>(message);
        const std::string type = TypeOf(message);
        if (type == kPong) {
            // Only this thread touches the round-trip state once the first ping left.
            auto now = Clock::now();
            if (rounds_ == 0 && PayloadOf(host).size() != args_.payload) broken_ = true;
            if (rounds_ >= args_.warmup) samples_.push_back(Seconds(now - t0_) * 1e6);
            if (++rounds_ < args_.warmup + args_.count) {
                t0_ = Clock::now();
                dispatcher_->Send(*ping_);
            } else {
                std::lock_guard<std::mutex> lock(mutex_);
                pingPongDone_ = true;
                cv_.notify_all();
            }
        } else if (type == kAck) {
            unsigned long long index = 0, count = 0;
            if (std::sscanf(PayloadOf(host).c_str(), "%llu %llu", &index, &count) != 2 ||
                index >= acked_.size())
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            acked_[index] = std::max<uint64_t>(acked_[index], count);
            cv_.notify_all();
        } else if (type == kHello) {
            unsigned long long index = 0;
            if (std::sscanf(PayloadOf(host).c_str(), "%llu", &index) != 1 ||
                index >= hello_.size())
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            if (!hello_[index]) {
                hello_[index] = true;
                ++hellos_;
                cv_.notify_all();
            }
        }
    }

    int Run() {
        const auto deadline = Clock::now() + std::chrono::seconds(args_.deadlineSeconds);
        auto probe = MakeText(kProbe, "");
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (hellos_ < args_.listeners) {
                if (Clock::now() >= deadline) Abandon("receivers did not answer");
                lock.unlock();
                dispatcher_->Send(*probe);
                lock.lock();
                cv_.wait_for(lock, std::chrono::milliseconds(20));
            }
        }

        const std::vector<char> bytes = FillBytes(args_.payload, 7);
        if (args_.pattern == Pattern::PingPong) {
            ping_ = Make(kPing, bytes.data(), bytes.size());
            if (ping_->GetDataSize() - 1 != args_.bytes) Abandon("data element of unexpected size");
            samples_.reserve(args_.count);
            t0_ = Clock::now();
            dispatcher_->Send(*ping_);
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_until(lock, deadline, [&] { return pingPongDone_; }))
                Abandon("no pong");
            Percentiles p = ComputePercentiles(samples_);
            std::printf("p50_us=%.3f p99_us=%.3f mean_us=%.3f samples=%zu\n", p.p50, p.p99,
                        p.mean, samples_.size());
        } else {
            auto data = Make(kData, bytes.data(), bytes.size());
            if (data->GetDataSize() - 1 != args_.bytes) Abandon("data element of unexpected size");
            auto t0 = Clock::now();
            for (size_t i = 0; i < args_.count; ++i) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    if (!cv_.wait_until(lock, deadline,
                                        [&] { return i - MinAcked(acked_) < args_.window; }))
                        Abandon("receivers stopped acknowledging");
                }
                dispatcher_->Send(*data);
            }
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_until(lock, deadline, [&] { return MinAcked(acked_) == args_.count; }))
                Abandon("not every message arrived");
            double elapsed = Seconds(Clock::now() - t0);
            double delivered = static_cast<double>(args_.count * args_.listeners);
            std::printf("msgs_per_s=%.1f elapsed_s=%.4f delivered=%.0f\n", delivered / elapsed,
                        elapsed, delivered);
        }
        std::fflush(stdout);
        dispatcher_->Send(*MakeText(kQuit, ""));
        if (broken_) {
            std::fprintf(stderr, "bench: a reply arrived with the wrong payload\n");
            return 1;
        }
        return 0;
    }

private:
    RoleArgs args_;
    ITarvikMessageDispatcher* dispatcher_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<bool> hello_;
    size_t hellos_ = 0;
    std::vector<uint64_t> acked_;
    bool pingPongDone_ = false;
    // Round-trip state, owned by the delivery thread after the first ping.
    std::unique_ptr<HostMessage> ping_;
    size_t rounds_ = 0;
    Clock::time_point t0_;
    std::vector<double> samples_;
    bool broken_ = false;
};

class StackReceiver : public ITarvikMessageListener {
public:
    explicit StackReceiver(const RoleArgs& args) : args_(args) {
        const std::vector<char> bytes = FillBytes(args.payload, 11);
        pong_ = Make(kPong, bytes.data(), bytes.size());
        hello_ = MakeText(kHello, std::to_string(args.index));
    }

    void Attach(ITarvikMessageDispatcher* d) { dispatcher_ = d; }

    void OnMessage(TarvikMessage& message) override {
        if (!HostMessage::IsHostMessage(message)) return;
        auto& host = static_cast<HostMessage&>(message);
        const std::string type = TypeOf(message);
        if (type == kData) {
            if (count_ == 0 && PayloadOf(host).size() != args_.payload) broken_ = true;
            ++count_;
            if (count_ % args_.ackEvery == 0 || count_ == args_.count)
                dispatcher_->Send(*MakeText(
                    kAck, std::to_string(args_.index) + " " + std::to_string(count_)));
        } else if (type == kPing) {
            if (!pinged_ && PayloadOf(host).size() != args_.payload) broken_ = true;
            pinged_ = true;
            dispatcher_->Send(*pong_);
        } else if (type == kProbe) {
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
    bool pinged_ = false;
    bool broken_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool quit_ = false;
};

template <typename Role>
int RunRole(const RoleArgs& args, const std::string& appId) {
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

int RunStackReceiver(const RoleArgs& args) {
    return RunRole<StackReceiver>(args, "bench.receiver." + std::to_string(args.index));
}

}  // namespace bench
}  // namespace tarvik
