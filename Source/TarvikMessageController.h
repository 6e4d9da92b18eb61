// SPDX-License-Identifier: MIT
// The process-wide dispatcher and the adapter through which events of the
// service manager reach it. Errors are handled as TarvikMessageCommon.h
// says at its top.
#ifndef TARVIK_MESSAGE_CONTROLLER_H
#define TARVIK_MESSAGE_CONTROLLER_H

#include "ServiceManagerAPI.h"
#include "TarvikMessageLib.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace impl {

// A list of non-owning listener pointers in registration order. Events are
// delivered on the launcher's thread while the application changes the list,
// so it is copied on write: a delivery walks a snapshot that no change can
// release or reorder underneath it.
class ListenerList {
public:
    using Snapshot = std::shared_ptr<const std::vector<api::ITarvikMessageListener*>>;

    ListenerList();

    void Add(api::ITarvikMessageListener* listener);
    // Removes the first registration of the listener; false when there is none.
    bool Remove(api::ITarvikMessageListener* listener);
    void Clear();
    Snapshot Get() const;
    bool Contains(api::ITarvikMessageListener* listener) const;

private:
    mutable std::mutex mutex;
    Snapshot list;
};

// Events are delivered on the launcher's threads. Before the dispatcher is
// torn down it closes this gate and waits until no delivery holds a pass on
// another thread, so none touches the dispatcher while it goes. A delivery
// on the closing thread's own stack (a listener that deletes the dispatcher)
// is not waited for: it finds the gate closed once its listener returns and
// stops there. No lock is held while a delivery runs.
class DeliveryGate {
public:
    // Held for the length of one delivery.
    class Pass {
    public:
        explicit Pass(std::shared_ptr<DeliveryGate> gate);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        // False when the gate was already closed: the delivery must not run.
        bool Entered() const { return entered; }

    private:
        std::shared_ptr<DeliveryGate> gate;
        bool entered;
    };

    bool IsOpen() const;
    // Closes the gate for good and waits for the passes of other threads.
    void Close();

private:
    mutable std::mutex mutex;
    std::condition_variable drained;
    bool open = true;
    size_t passes = 0;
};

using DeliveryGatePtr = std::shared_ptr<DeliveryGate>;

class TARVIK_API ZOLTEventListener : public zolt::servicemgr::api4::IEventDataListener {
public:
    ZOLTEventListener(ListenerList* messageListeners, ListenerList* errorListeners,
                      DeliveryGatePtr gate);
    ~ZOLTEventListener() override;

    void Finished(zolt::servicemgr::api4::EventData& event) override;

private:
    ListenerList* messageListeners;
    ListenerList* errorListeners;
    DeliveryGatePtr gate;
};

class TARVIK_API TarvikMessageDispatcher : public api::ITarvikMessageDispatcher {
public:
    static const char* const ZOLT_SERVICE_ID;

    TarvikMessageDispatcher(const char* appId, api::ITarvikMessageListener* messageListener,
                            api::ITarvikMessageListener* errorListener);
    ~TarvikMessageDispatcher() override;

    TarvikMessageDispatcher(const TarvikMessageDispatcher&) = delete;
    TarvikMessageDispatcher& operator=(const TarvikMessageDispatcher&) = delete;

    void Send(const api::TarvikMessage& message) const override;
    void AddMessageListener(api::ITarvikMessageListener* listener) override;
    void RemoveMessageListener(api::ITarvikMessageListener* listener) override;
    void AddErrorListener(api::ITarvikMessageListener* listener) override;
    void RemoveErrorListener(api::ITarvikMessageListener* listener) override;
    void RefreshEndPoints(void (*callback)(void*), void* argument,
                          bool checkServiceOnly) override;
    bool IsRefreshPending() const override;
    size_t GetEndPointsCount() const override;
    void GetEndPoints(api::EndPoint* out) const override;
    api::EndPoint GetEndPointByIndex(size_t index) override;
    size_t GetEndPointsByAppIdCount(const char* appId) const override;
    void GetEndPointsByAppId(const char* appId, api::EndPoint* out) const override;
    size_t GetEndPointsBySpecifierCount(const char* specifier) const override;
    void GetEndPointsBySpecifier(const char* specifier, api::EndPoint* out) const override;
    api::EndPoint GetSelfEndPoint() override;
    void GetTargetSpecifiers() const override;
    void LaunchApp(const char* specifier, bool focus, const char* cmdLine) const override;
    void IsAppInstalled(const char* specifier) const override;
    void IsAppRunning(const char* specifier) const override;
    void GetAppPath(const char* specifier) const override;
    bool IsDispatcherReady() override;

    void SetUpZOLTListener();
    void AddListener(api::ITarvikMessageListener* listener, ListenerList& list);
    void RemoveListener(api::ITarvikMessageListener* listener, ListenerList& list);
    void SetEndPoints(api::EndPoint source, size_t count, api::EndPoint* endpoints);
    void SetDispatcherReady();

    // The live dispatcher, or null. Read it through Instance() and write it
    // through SetInstance(): both take s_instanceMutex.
    static TarvikMessageDispatcher* s_instance;
    static std::mutex s_instanceMutex;
    static TarvikMessageDispatcher* Instance();
    static void SetInstance(TarvikMessageDispatcher* dispatcher);

private:
    // What the destructor does; also undoes a construction that failed.
    // Kept out of the exported interface.
    __attribute__((visibility("hidden"))) void TearDown() noexcept;
    // Runs fn() over the directory under the state lock, unless a refresh is
    // pending; returns false when it did not run.
    template <typename Fn>
    bool WithDirectory(Fn fn) const;
    // Counts the directory's endpoints whose application id satisfies match,
    // assigning each, in directory order, to out[0], out[1], ... when out is
    // not null.
    template <typename Match>
    size_t Matching(Match match, api::EndPoint* out) const;

    zolt::servicemgr::api4::IServiceManagerAPI* client;
    ZOLTEventListener* eventAdapter;
    ListenerList messageListeners;
    ListenerList errorListeners;
    char* appId;
    api::EndPoint* endPoints;
    size_t endPointCount;
    api::EndPoint selfEndPoint;
    bool refreshPending;
    void (*refreshCallback)(void*);
    void* refreshCallbackArgument;
    bool ready;

    // Guards the event adapter and the directory fields with their flags and
    // callback. Never held while the launcher, a listener or the refresh
    // callback runs.
    mutable std::mutex stateMutex;
    DeliveryGatePtr gate;
};

}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_MESSAGE_CONTROLLER_H
