// SPDX-License-Identifier: MIT
#include "Delivery.h"

#include "ErrorNotification.h"
#include "TarvikMessageLib.h"
#include "XmlWriter.h"

namespace tarvik {
namespace launcher {

namespace api = brenlo::tarvik::api;
namespace impl = brenlo::tarvik::impl;
using impl::XmlWriter;

namespace {

struct DeliveredRecord {
    EventData_ record;  // first, so that its address is the wrapper's
    std::unique_ptr<protocol::MappedData> mapped;
};

// The record this thread's innermost running callback was given, null outside callbacks. Being
// thread_local, it lets ReleaseDeliveredRecord recognise that record by address without a lock.
thread_local DeliveredRecord* t_current = nullptr;

// An error notification's data element; content(writer) writes what its
// fault element holds.
template <typename Content>
std::string ErrorData(const char* code, Content content) {
    return impl::WriteString(
        [&](XmlWriter& writer) { return impl::error::WriteDataWithFault(writer, code, content); });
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

// Copies the matching controls under the lock and calls them after releasing it, so a callback may
// itself call Add or Has without deadlocking on the mutex. A callback added meanwhile first sees a
// later event.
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
        // Tested before each callback: the one that sets it still runs to its end. If the loop
        // stops early, the mapping not yet handed over goes with the parameter.
        if (stopped) return;
        // A fresh record per callback, because releasing one nulls its pointers, and the next
        // callback must still find the data.
        DeliveredRecord delivered{};
        EventData_& record = delivered.record;
        // The record borrows these pointers without copying, so the event's buffers must outlive
        // the loop.
        record.type = event.type.data;
        record.scope = event.scope;
        record.appId = event.appId.data;
        record.auxText = event.auxText.data;
        record.data = data;
        record.auxCode = 0;
        record.auxText2 = nullptr;
        // Null data is flagged as a failure. With three targets, only the one at index 2 gets the
        // mapping below; releasing the records of 0 and 1 leaves the data mapped.
        record.failure = data ? 0 : 1;
        // The last callback holds the mapping alone, so that freeing its
        // record releases large data at once.
        if (i + 1 == targets.size()) delivered.mapped = std::move(mapped);
        // Deliveries can nest on one thread when a callback leads to another; the outer record
        // becomes current again afterwards.
        DeliveredRecord* outer = t_current;
        t_current = &delivered;
        try {
            targets[i].callback(targets[i].context, record);
        } catch (...) {
            // A failing listener must not end the application or delivery.
        }
        // Reached after an exception too, so t_current is not left pointing at a record that has
        // gone out of scope.
        t_current = outer;
    }
}

bool ReleaseDeliveredRecord(void* record) {
    DeliveredRecord* current = t_current;
    // Only the innermost delivery matches; the record of an outer one gets false until the inner
    // one ends.
    if (current == nullptr || record != &current->record) return false;
    // The record itself lives on Deliver's stack, so only the mapping is released. Nulling the
    // pointers keeps them from referring to unmapped memory, and a repeated call within the
    // callback does no harm.
    current->mapped.reset();
    EventData_& r = current->record;
    r.type = r.appId = r.auxText = r.data = r.auxText2 = nullptr;
    return true;
}

std::string FailureData(const std::string& code, const std::string& type, const std::string& reason) {
    return ErrorData(code.c_str(), [&](XmlWriter& fault) {
        fault.Element("<type>", type.c_str(), "</type>");
        fault.Element("<reason>", reason.c_str(), "</reason>");
    });
}

std::string UnreachableData(const protocol::RouteEndPoint& receiver) {
    return ErrorData(api::ErrorMessage::DESTINATION_UNREACHABLE_ERROR, [&](XmlWriter& fault) {
        fault.EndPointElement(receiver.id.c_str(), receiver.appId.c_str());
    });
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
