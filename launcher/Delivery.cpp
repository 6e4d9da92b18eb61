#include "Delivery.h"

#include "TarvikMessageCommon.h"
#include "TarvikMessageLib.h"

#include <cstring>

namespace tarvik {
namespace launcher {

namespace api = brenlo::tarvik::api;
namespace impl = brenlo::tarvik::impl;

namespace {

struct DeliveredRecord {
    EventData_ record;  // first, so that its address is the wrapper's
    std::unique_ptr<protocol::MappedData> mapped;
};

thread_local DeliveredRecord* t_current = nullptr;

// A text as XML character data, written by the library's own writer.
std::string XmlText(const std::string& text) {
    impl::XmlWriter counter(nullptr);
    counter.Text(text.c_str());
    std::string out(counter.Length(), '\0');
    impl::XmlWriter writer(&out[0]);
    writer.Text(text.c_str());
    return out;
}

}  // namespace

void Registrations::Add(const std::string& eventName, EventCallbackControl_ control) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back({eventName, control});
}

bool Registrations::Has(const std::string& eventName) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : list_)
        if (r.eventName == eventName) return true;
    return false;
}

void Registrations::Deliver(const protocol::EventView& event, const char* data,
                            std::unique_ptr<protocol::MappedData> mapped,
                            const std::atomic<bool>& stopped) const {
    std::vector<EventCallbackControl_> targets;
    {
        std::string name(event.eventName.data, event.eventName.size);
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& r : list_)
            if (r.eventName == name) targets.push_back(r.control);
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        if (stopped) return;
        DeliveredRecord delivered{};
        EventData_& record = delivered.record;
        record.type = event.type.data;
        record.scope = event.scope;
        record.appId = event.appId.data;
        record.auxText = event.auxText.data;
        record.data = data;
        record.auxCode = 0;
        record.auxText2 = nullptr;
        record.failure = data ? 0 : 1;
        // The last callback holds the mapping alone, so that freeing its
        // record releases large data at once.
        if (i + 1 == targets.size()) delivered.mapped = std::move(mapped);
        DeliveredRecord* outer = t_current;
        t_current = &delivered;
        try {
            targets[i].callback(targets[i].context, record);
        } catch (...) {
            // A failing listener must not end the application or delivery.
        }
        t_current = outer;
    }
}

bool ReleaseDeliveredRecord(void* record) {
    DeliveredRecord* current = t_current;
    if (current == nullptr || record != &current->record) return false;
    current->mapped.reset();
    EventData_& r = current->record;
    r.type = r.appId = r.auxText = r.data = r.auxText2 = nullptr;
    return true;
}

std::string FailureData(const std::string& code, const std::string& type, const std::string& reason) {
    return "<data><error>" + XmlText(code) + "</error><fault><type>" + XmlText(type) +
           "</type><reason>" + XmlText(reason) + "</reason></fault></data>";
}

std::string UnreachableData(const protocol::RouteEndPoint& receiver) {
    api::EndPoint endPoint;
    endPoint.SetId(receiver.id.c_str());
    endPoint.SetAppId(receiver.appId.c_str());
    std::string xml(endPoint.GetXmlSize(), '\0');
    endPoint.ToXml(&xml[0]);
    xml.pop_back();
    return std::string("<data><error>") + api::ErrorMessage::DESTINATION_UNREACHABLE_ERROR +
           "</error><fault>" + xml + "</fault></data>";
}

protocol::OwnedEvent ErrorEvent(const std::string& eventName, std::string data) {
    protocol::OwnedEvent e;
    e.eventName = eventName;
    e.type = api::ErrorMessage::TYPE;
    e.scope = api::SUITE;
    e.data = std::move(data);
    return e;
}

}  // namespace launcher
}  // namespace tarvik
