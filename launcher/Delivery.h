// SPDX-License-Identifier: MIT
// Handing events to the registered callbacks, and the error events the
// launcher itself originates for what could not travel.
#ifndef TARVIK_LAUNCHER_DELIVERY_H
#define TARVIK_LAUNCHER_DELIVERY_H

#include "Common.h"

#include "BusEvent.h"
#include "Memfd.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik {
namespace launcher {

class Registrations {
public:
    void Add(const std::string& eventName, EventCallbackControl_ control);
    bool Has(const std::string& eventName) const;
    // Calls every callback registered for the event's name, in registration
    // order, with a record valid for the call; stops early once `stopped`
    // is set (Terminate2 from a callback). mapped: the data of a memfd,
    // released when the callback frees its record.
    void Deliver(const protocol::EventView& event, const char* data,
                 std::unique_ptr<protocol::MappedData> mapped, const std::atomic<bool>& stopped) const;

private:
    struct Registration {
        std::string eventName;
        EventCallbackControl_ control;
    };
    mutable std::mutex mutex_;
    std::vector<Registration> list_;
};

// Releases what a record that the current thread is delivering holds;
// false for any other address.
bool ReleaseDeliveredRecord(void* record);

// The data element of a tarvik.ErrorMessage: error code, and a fault naming
// the message's type and the cause in words.
std::string FailureData(const std::string& code, const std::string& type, const std::string& reason);
// The data element of a DestinationUnreachable error for one receiver.
std::string UnreachableData(const protocol::RouteEndPoint& receiver);
// A complete error event for the registrations of eventName.
protocol::OwnedEvent ErrorEvent(const std::string& eventName, std::string data);

}  // namespace launcher
}  // namespace tarvik

#endif  // TARVIK_LAUNCHER_DELIVERY_H
