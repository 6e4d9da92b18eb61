// SPDX-License-Identifier: MIT
// The launcher's twelve functions, looked up in a loaded copy of the library,
// as the service-manager client does.
#ifndef TARVIK_TESTS_LAUNCHER_API_H
#define TARVIK_TESTS_LAUNCHER_API_H

#include "BoundaryTypes.h"

#include <dlfcn.h>

#include <string>

// The pointers are null until Load fills them, so call through them only after it returned an
// empty string. The library is not closed here and stays loaded.
struct LauncherApi {
    void* handle = nullptr;
    RegisterForEventsFn_ RegisterForEvents = nullptr;
    DispatchEventFn_ DispatchEvent = nullptr;
    CheckForUpdatesFn_ CheckForUpdates = nullptr;
    QISConnectFn_ QISConnect = nullptr;
    QISDisconnectFn_ QISDisconnect = nullptr;
    QISFetchAccessTokenFn_ QISFetchAccessToken = nullptr;
    QISFetchAccountsFn_ QISFetchAccounts = nullptr;
    QISSetProxyCredentialsFn_ QISSetProxyCredentials = nullptr;
    // The three record-freeing functions share one type, so only the looked-up name tells them
    // apart.
    FreeRecordFn_ FreeEventData = nullptr;
    FreeRecordFn_ FreeStatusData = nullptr;
    FreeRecordFn_ FreeUpdateExtensionsData = nullptr;
    Terminate2Fn_ Terminate2 = nullptr;

    // Loads the library and every function; the error text on failure.
    std::string Load(const char* path) {
        // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded
        // later.
        handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
        if (!handle) return dlerror();
        std::string missing;
        // The cast takes its type from the slot, and dlsym knows nothing of signatures, so the
        // types in BoundaryTypes.h must match the library. A missing function doesn't stop the
        // search.
        auto get = [&](const char* name, auto& slot) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
            if (!slot) missing += std::string(" ") + name;
        };
        get("RegisterForEvents", RegisterForEvents);
        get("DispatchEvent", DispatchEvent);
        get("CheckForUpdates", CheckForUpdates);
        get("QISConnect", QISConnect);
        get("QISDisconnect", QISDisconnect);
        get("QISFetchAccessToken", QISFetchAccessToken);
        get("QISFetchAccounts", QISFetchAccounts);
        get("QISSetProxyCredentials", QISSetProxyCredentials);
        get("FreeEventData", FreeEventData);
        get("FreeStatusData", FreeStatusData);
        get("FreeUpdateExtensionsData", FreeUpdateExtensionsData);
        get("Terminate2", Terminate2);
        // Names every absent function at once, as in "missing: QISConnect Terminate2".
        return missing.empty() ? std::string() : "missing:" + missing;
    }
};

#endif  // TARVIK_TESTS_LAUNCHER_API_H
