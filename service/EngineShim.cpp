// Application requests answered on the loop's thread, one per turn.
#include "AppRequests.h"

#include "TarvikMessageCommon.h"
#include "TarvikMessageLib.h"

#include <deque>

namespace tarvik {
namespace service {

namespace api = brenlo::tarvik::api;
namespace impl = brenlo::tarvik::impl;

// The queue behind the engine, tied to a deferred event source that fires in each turn of the loop
// while it is switched on. Add queues a job and switches the source on; Run empties the queue and
// switches it off. No lock guards it, so both belong on the loop's thread.
struct AppRequestEngine::Impl {
    sd_event_source* source = nullptr;
    std::deque<std::function<void()>> work;

    static int Run(sd_event_source*, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        std::deque<std::function<void()>> batch;
        // Jobs added while the batch runs land in the emptied queue and wait for the next turn;
        // the source then stays on for them.
        batch.swap(self->work);
        for (auto& job : batch) job();
        if (self->work.empty()) sd_event_source_set_enabled(self->source, SD_EVENT_OFF);
        return 0;
    }
    void Add(std::function<void()> job) {
        work.push_back(std::move(job));
        sd_event_source_set_enabled(source, SD_EVENT_ON);
    }
};

AppRequestEngine::AppRequestEngine(sd_event* loop, std::string) : impl_(std::make_unique<Impl>()) {
    sd_event_add_defer(loop, &impl_->source, &Impl::Run, impl_.get());
    // A new deferred source starts enabled for one shot; it is kept off until there is work.
    sd_event_source_set_enabled(impl_->source, SD_EVENT_OFF);
}

// Jobs still queued are destroyed without running, so their callbacks are never called.
AppRequestEngine::~AppRequestEngine() { sd_event_source_unref(impl_->source); }

void AppRequestEngine::Submit(std::string type, std::string data, Done done) {
    // The job owns copies of its inputs, and the answer is worked out inside the loop's turn, so a
    // slow request holds up the bus traffic as well.
    impl_->Add([type, data, done] { done(AnswerAppRequest(type, data)); });
}

void AppRequestEngine::SubmitIsAppRunning(std::string data, std::vector<std::string> liveAppIds, Done done) {
    impl_->Add([data, liveAppIds, done] {
        api::IsAppRunningMessage request;
        request.SetData(data.c_str());
        std::vector<char> specifier(request.GetTargetSpecifierSize());
        request.GetTargetSpecifier(specifier.data());
        std::string name = impl::TarvikMessageCommon::GetSpecifierName(specifier.data());
        bool running = false;
        // An empty specifier name matches nothing and yields false, even if an endpoint has an
        // empty application id.
        if (!name.empty())
            for (const auto& appId : liveAppIds)
                if (impl::TarvikMessageCommon::AppIdToSpecifier(appId) == name) running = true;
        std::string data2 = "<data><targetSpecifier>" + XmlEscape(specifier.data()) + "</targetSpecifier><result>" +
                            (running ? "true" : "false") + "</result></data>";
        done({{api::IsAppRunningMessage::TYPE, data2}});
    });
}

}  // namespace service
}  // namespace tarvik
