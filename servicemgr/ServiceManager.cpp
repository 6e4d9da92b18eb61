// SPDX-License-Identifier: MIT
// The service-manager client: loads the launcher library on first use,
// looks every function up afresh by name, and passes records across.
#include "ServiceManagerAPI.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>

#include <mutex>
#include <stdexcept>

namespace zolt {
namespace servicemgr {
namespace api4 {

const char* const EMPTY_STRING = "";
const char* const ZOLT_NOT_INSTALLED = "ZOLT is not installed";
const char* const FATAL_ERROR = "A fatal internal error occured";

namespace {

// The launcher calls back on a thread of its own while application threads
// call in, so loading and unloading are serialised. The lock is never held
// while the launcher runs: a callback may come back into the client.
std::mutex handleMutex;
void* handle = nullptr;

// The launcher library, loaded on first need; handleMutex held.
void* LoadedHandle() {
    if (handle == nullptr) handle = ::dlopen(GetLibraryPath().c_str(), RTLD_LAZY | RTLD_LOCAL);
    return handle;
}

// What the launcher calls per event. Its caller is the launcher's own
// (possibly C) code, through which nothing may unwind: a broken event or a
// throwing listener ends here.
void DeliverEvent(void* context, EventData_& record) noexcept {
    try {
        ServiceManager::EventDataCallback(context, record);
    } catch (...) {
    }
}

// Gives a record back to the launcher through its free function of that
// name, once its texts are copied.
void FreeRecord(const char* name, void* record) {
    FreeRecordFn_ gFkt;
    ServiceManager::Resolve(name, gFkt);
    gFkt(record);
}

}  // namespace

IEventDataListener::~IEventDataListener() {}

IServiceManagerAPI::~IServiceManagerAPI() {}

bool fileExists(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return true;
    // Only a plain absence counts as missing; anything else (a denied
    // permission, say) surfaces later as a resolve error.
    return errno != ENOENT;
}

bool isServiceManagerInstalled() { return fileExists(GetLibraryPath()); }

bool IServiceManagerAPI::ServiceManagerExists() { return isServiceManagerInstalled(); }

IServiceManagerAPI* IServiceManagerAPI::Create(KELProductCycleInfo code) {
    return ServiceManager::Create(code);
}

IServiceManagerAPI* IServiceManagerAPI::Create() { return ServiceManager::Create(); }

IServiceManagerAPI* ServiceManager::Create(KELProductCycleInfo code) {
    return new ServiceManager(code);
}

IServiceManagerAPI* ServiceManager::Create() { return new ServiceManager(); }

ServiceManager::ServiceManager(KELProductCycleInfo code) : productCycle(code) {
    if (!isServiceManagerInstalled()) throw std::runtime_error(ZOLT_NOT_INSTALLED);
}

// A client made without a code behaves as a release build until
// SetProductCycleInfo says otherwise; the field is never left unset.
ServiceManager::ServiceManager() : ServiceManager(KEL_RELEASE) {}

ServiceManager::~ServiceManager() { DoTerminate(); }

void ServiceManager::SetProductCycleInfo(KELProductCycleInfo code) { productCycle = code; }

void* ServiceManager::Resolve(const char* name) {
    std::lock_guard<std::mutex> lock(handleMutex);
    void* loaded = LoadedHandle();
    return loaded != nullptr ? ::dlsym(loaded, name) : nullptr;
}

void ServiceManager::Unload() {
    std::lock_guard<std::mutex> lock(handleMutex);
    if (handle != nullptr) ::dlclose(handle);
    handle = nullptr;
}

void ServiceManager::Terminate() { DoTerminate(); }

void ServiceManager::DoTerminate() {
    void* loaded = nullptr;
    Terminate2Fn_ gFkt = nullptr;
    {
        std::lock_guard<std::mutex> lock(handleMutex);
        loaded = LoadedHandle();
        if (loaded == nullptr) return;
        gFkt = reinterpret_cast<Terminate2Fn_>(::dlsym(loaded, "Terminate2"));
    }
    if (gFkt == nullptr) return;
    // Terminate2 waits for a running callback, which may itself need the lock.
    gFkt();
    std::lock_guard<std::mutex> lock(handleMutex);
    // Another termination may have closed (and a lookup reopened) the
    // library meanwhile; close only the handle this call looked through.
    if (handle == loaded) {
        ::dlclose(handle);
        handle = nullptr;
    }
}

std::string ServiceManager::CopyResultString(char* text) {
    return std::string(text != nullptr ? text : EMPTY_STRING);
}

Status ServiceManager::CopyStatus(Status_* record) {
    Status status;
    status.code = record->code;
    status.text = CopyResultString(record->text);
    FreeRecord("FreeStatusData", record);
    return status;
}

UpdateExtensionsData ServiceManager::CopyUpdateExtensionsData(UpdateExtensionsData_* record) {
    UpdateExtensionsData data;
    data.firstText = CopyResultString(record->firstText);
    data.code = record->code;
    data.secondText = CopyResultString(record->secondText);
    FreeRecord("FreeUpdateExtensionsData", record);
    return data;
}

void ServiceManager::CopyEventData(EventData& target, EventData_* record) {
    target.type = CopyResultString(const_cast<char*>(record->type));
    target.scope = record->scope;
    target.appId = CopyResultString(const_cast<char*>(record->appId));
    target.auxText = CopyResultString(const_cast<char*>(record->auxText));
    target.data = CopyResultString(const_cast<char*>(record->data));
    target.auxCode = record->auxCode;
    target.auxText2 = CopyResultString(const_cast<char*>(record->auxText2));
    const bool failed = record->failure != 0;
    FreeRecord("FreeEventData", record);
    if (failed) throw std::runtime_error(FATAL_ERROR);
}

void ServiceManager::EventDataCallback(void* context, EventData_& record) {
    EventData event;
    CopyEventData(event, &record);
    // A registration without a listener still has its records released.
    if (context != nullptr) static_cast<IEventDataListener*>(context)->Finished(event);
}

Status ServiceManager::RegisterForEvents(std::string eventName, IEventDataListener* listener) {
    Status_ status = {};
    RegisterForEventsFn_ gFkt;
    Resolve("RegisterForEvents", gFkt);
    EventCallbackControl_ control;
    control.callback = &DeliverEvent;
    control.context = listener;
    gFkt(eventName.c_str(), control, &status);
    return CopyStatus(&status);
}

Status ServiceManager::DispatchEvent(std::string eventName, EventData& event) {
    Status_ status = {};
    EventData_ record = {};
    record.type = event.type.c_str();
    record.scope = event.scope;
    record.appId = event.appId.c_str();
    record.auxText = event.auxText.c_str();
    record.data = event.data.c_str();
    DispatchEventFn_ gFkt;
    Resolve("DispatchEvent", gFkt);
    // A synchronous callback may delete this client: nothing below touches it.
    gFkt(eventName.c_str(), &record, &status);
    return CopyStatus(&status);
}

UpdateExtensionsData ServiceManager::CheckForUpdates(std::string first, std::string second,
                                                     std::string third) {
    UpdateExtensionsData_ record = {};
    CheckForUpdatesFn_ gFkt;
    Resolve("CheckForUpdates", gFkt);
    gFkt(first.c_str(), second.c_str(), third.c_str(), &record);
    return CopyUpdateExtensionsData(&record);
}

Status ServiceManager::QISConnect(const std::string& first, std::string& result) {
    const bool flag = productCycle == 0;
    QISConnectFn_ fkt;
    Resolve("QISConnect", fkt);
    Status_ record = fkt(first.c_str(), flag);
    Status status = CopyStatus(&record);
    result = status.text;
    return status;
}

Status ServiceManager::QISDisconnect(const std::string& first, const std::string& second) {
    QISDisconnectFn_ fkt;
    Resolve("QISDisconnect", fkt);
    Status_ record = fkt(first.c_str(), second.c_str());
    return CopyStatus(&record);
}

Status ServiceManager::QISFetchAccessToken(const std::string& t1, const std::string& t2,
                                           const std::string& t3, const std::string& t4,
                                           const std::string& t5, const std::string& t6,
                                           const std::string& t7) {
    QISFetchAccessTokenFn_ fkt;
    Resolve("QISFetchAccessToken", fkt);
    Status_ record = fkt(t1.c_str(), t2.c_str(), t3.c_str(), t4.c_str(), t5.c_str(), t6.c_str(),
                         t7.c_str());
    return CopyStatus(&record);
}

Status ServiceManager::QISFetchAccounts(const std::string& first, const std::string& second,
                                        const std::string& third, std::string& result) {
    QISFetchAccountsFn_ fkt;
    Resolve("QISFetchAccounts", fkt);
    Status_ record = fkt(first.c_str(), second.c_str(), third.c_str());
    Status status = CopyStatus(&record);
    result = status.text;
    status.text = EMPTY_STRING;
    return status;
}

Status ServiceManager::QISSetProxyCredentials(const std::string& first, const std::string& second,
                                              const std::string& third) {
    QISSetProxyCredentialsFn_ fkt;
    Resolve("QISSetProxyCredentials", fkt);
    Status_ record = fkt(first.c_str(), second.c_str(), third.c_str());
    return CopyStatus(&record);
}

}  // namespace api4
}  // namespace servicemgr
}  // namespace zolt
