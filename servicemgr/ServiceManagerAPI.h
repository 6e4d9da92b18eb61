// SPDX-License-Identifier: MIT
// Client of the local service manager, reached through its launcher library.
// Its failures are std::runtime_error with one of the fixed texts below
// (ZOLT_NOT_INSTALLED, FATAL_ERROR, or the resolve error naming the missing
// function); the status records of the service manager are passed on and
// never judged.
#ifndef ZOLT_SERVICEMGR_SERVICE_MANAGER_API_H
#define ZOLT_SERVICEMGR_SERVICE_MANAGER_API_H

#include "BoundaryTypes.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#ifndef TARVIK_API
// Declares a C++ client that wraps the launcher's C functions in an abstract interface with owned
// strings. Create returns a ServiceManager; each of its requests looks up a launcher function by
// name, calls it, copies the returned record and gives the original back to the launcher to free.
// Events come the other way, through EventDataCallback to a listener. The loaded library is shared
// by the whole process, so terminating or deleting one client shuts it down for the others too,
// until a later lookup loads it again.
#define TARVIK_API __attribute__((visibility("default")))
#endif

namespace zolt {
namespace servicemgr {
namespace api4 {

// Product-cycle code given to the identity service; only zero and non-zero
// are told apart.
enum KELProductCycleInfo : std::int32_t { KEL_RELEASE = 0, KEL_PRERELEASE = 1 };

// An owned copy of an EventData_ record, usable after the launcher's record is freed. The field
// order differs from the C record, so copy field by field.
struct EventData {
    std::string type;
    std::string appId;
    std::int32_t scope = 0;
    std::string auxText;
    std::string data;
    // Filled in on delivered events; DispatchEvent passes neither this nor auxText2 on.
    std::int32_t auxCode = 0;
    std::string auxText2;
};

// A non-zero code raises no exception, so callers must check it. The auxCode of the C record is
// not carried over.
struct Status {
    std::int32_t code = 0;
    std::string text;
};

struct UpdateExtensionsData {
    std::string firstText;
    std::int32_t code = 0;
    std::string secondText;
};

class TARVIK_API IEventDataListener {
public:
    virtual ~IEventDataListener() = 0;
    // Runs on whatever thread the launcher calls from. The event is a local of the callback, so
    // copy what must outlast the call. Exceptions thrown here are swallowed, and events marked as
    // broken do not arrive.
    virtual void Finished(EventData& event) = 0;
};

class TARVIK_API IServiceManagerAPI {
public:
    virtual ~IServiceManagerAPI() = 0;
    // Takes effect at the next QISConnect, which passes true for code 0 and false otherwise;
    // nothing is sent to the launcher before that.
    virtual void SetProductCycleInfo(KELProductCycleInfo code) = 0;
    // result receives the same text as the returned status.
    virtual Status QISConnect(const std::string& first, std::string& result) = 0;
    virtual Status QISDisconnect(const std::string& first, const std::string& second) = 0;
    virtual Status QISFetchAccessToken(const std::string& t1, const std::string& t2,
                                       const std::string& t3, const std::string& t4,
                                       const std::string& t5, const std::string& t6,
                                       const std::string& t7) = 0;
    // Unlike QISConnect, the text is handed over in result alone, and the returned status has an
    // empty text.
    virtual Status QISFetchAccounts(const std::string& first, const std::string& second,
                                    const std::string& third, std::string& result) = 0;
    virtual Status QISSetProxyCredentials(const std::string& first, const std::string& second,
                                          const std::string& third) = 0;
    // The listener is kept as a raw pointer and not owned, so it must live as long as events can
    // be delivered. A null listener is allowed: its records are freed and nobody is told.
    virtual Status RegisterForEvents(std::string eventName, IEventDataListener* listener) = 0;
    virtual Status DispatchEvent(std::string eventName, EventData& event) = 0;
    virtual UpdateExtensionsData CheckForUpdates(std::string first, std::string second,
                                                 std::string third) = 0;
    // Loads the library if necessary to find Terminate2, and calls that without holding the lock,
    // since it waits for a running callback that may need it.
    virtual void Terminate() = 0;

    // Checks just that the library file is there. Errors other than "no such file" count as
    // present and show up later when a function is looked up.
    static bool ServiceManagerExists();
    // The caller owns the result and deletes it. Throws ZOLT_NOT_INSTALLED if the library file is
    // absent, but does not load it yet.
    static IServiceManagerAPI* Create(KELProductCycleInfo code);
    static IServiceManagerAPI* Create();
};

class TARVIK_API ServiceManager : public IServiceManagerAPI {
public:
    static IServiceManagerAPI* Create(KELProductCycleInfo code);
    static IServiceManagerAPI* Create();

    explicit ServiceManager(KELProductCycleInfo code);
    ServiceManager();
    ~ServiceManager() override;

    void SetProductCycleInfo(KELProductCycleInfo code) override;
    Status QISConnect(const std::string& first, std::string& result) override;
    Status QISDisconnect(const std::string& first, const std::string& second) override;
    Status QISFetchAccessToken(const std::string& t1, const std::string& t2,
                               const std::string& t3, const std::string& t4,
                               const std::string& t5, const std::string& t6,
                               const std::string& t7) override;
    Status QISFetchAccounts(const std::string& first, const std::string& second,
                            const std::string& third, std::string& result) override;
    Status QISSetProxyCredentials(const std::string& first, const std::string& second,
                                  const std::string& third) override;
    Status RegisterForEvents(std::string eventName, IEventDataListener* listener) override;
    Status DispatchEvent(std::string eventName, EventData& event) override;
    UpdateExtensionsData CheckForUpdates(std::string first, std::string second,
                                         std::string third) override;
    void Terminate() override;

    // Null means either that the library could not be loaded or that it lacks the function; the
    // template overload turns both into an exception.
    static void* Resolve(const char* name);
    template <typename T>
    static void Resolve(const char* name, T& slot);
    // Closes the library without calling Terminate2, unlike Terminate.
    static void Unload();

    // May throw, so the launcher is given a noexcept wrapper around it instead of this function.
    static void EventDataCallback(void* context, EventData_& record);
    // Frees the record before throwing FATAL_ERROR for a non-zero failure, so a broken event does
    // not leak.
    static void CopyEventData(EventData& target, EventData_* record);
    // Consumes the record: its texts are gone afterwards, and the caller must not read it again.
    static Status CopyStatus(Status_* record);
    static std::string CopyResultString(char* text);
    static UpdateExtensionsData CopyUpdateExtensionsData(UpdateExtensionsData_* record);

private:
    // Static and non-virtual, so the destructor can share it with Terminate.
    static void DoTerminate();

    KELProductCycleInfo productCycle;
};

// Looks the function up afresh on every call; a missing one is an error.
template <typename T>
void ServiceManager::Resolve(const char* name, T& slot) {
    // The type comes from the caller's slot and is not checked against the library, so it must
    // match the signature in BoundaryTypes.h.
    slot = reinterpret_cast<T>(Resolve(name));
    if (slot == nullptr)
        throw std::runtime_error(std::string("ZOLT Lib resolve error. Function not found:  ") + name);
}

TARVIK_API std::string GetLibraryPath();
TARVIK_API bool fileExists(const std::string& path);
TARVIK_API bool isServiceManagerInstalled();

TARVIK_API extern const char* const EMPTY_STRING;
TARVIK_API extern const char* const ZOLT_NOT_INSTALLED;  // "ZOLT is not installed"
TARVIK_API extern const char* const FATAL_ERROR;         // "A fatal internal error occured"

}  // namespace api4
}  // namespace servicemgr
}  // namespace zolt

#endif  // ZOLT_SERVICEMGR_SERVICE_MANAGER_API_H
