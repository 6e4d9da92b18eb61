// SPDX-License-Identifier: MIT
/* Records and functions of the service manager's launcher library.
 * Usable from C and C++, so that a launcher library can be written against
 * it. Texts are NUL-terminated bytes; a null text counts as empty. */
#ifndef ZOLT_SERVICEMGR_BOUNDARY_TYPES_H
#define ZOLT_SERVICEMGR_BOUNDARY_TYPES_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Status_ {
    int32_t code;
    char* text;
    int32_t auxCode;
} Status_;

typedef struct EventData_ {
    const char* type;
    int32_t scope;
    const char* appId;
    const char* auxText;
    const char* data;
    int32_t auxCode;
    const char* auxText2;
    int32_t failure; /* non-zero: the event is broken */
} EventData_;

typedef struct UpdateExtensionsData_ {
    char* firstText;
    int32_t code;
    char* secondText;
} UpdateExtensionsData_;

/* Called once per delivered event; the record is valid for the call only. */
#ifdef __cplusplus
typedef void (*EventCallback_)(void* context, EventData_& record);
#else
typedef void (*EventCallback_)(void* context, EventData_* record);
#endif

typedef struct EventCallbackControl_ {
    EventCallback_ callback;
    void* context;
} EventCallbackControl_;

/* Signatures of the launcher's exported functions, looked up by name. */
typedef void (*RegisterForEventsFn_)(const char* eventName, EventCallbackControl_ control,
                                     Status_* status);
typedef void (*DispatchEventFn_)(const char* eventName, EventData_* event, Status_* status);
typedef void (*CheckForUpdatesFn_)(const char* first, const char* second, const char* third,
                                   UpdateExtensionsData_* result);
typedef Status_ (*QISConnectFn_)(const char* first, bool flag);
typedef Status_ (*QISDisconnectFn_)(const char* first, const char* second);
typedef Status_ (*QISFetchAccessTokenFn_)(const char* t1, const char* t2, const char* t3,
                                          const char* t4, const char* t5, const char* t6,
                                          const char* t7);
typedef Status_ (*QISFetchAccountsFn_)(const char* first, const char* second, const char* third);
typedef Status_ (*QISSetProxyCredentialsFn_)(const char* first, const char* second,
                                             const char* third);
typedef void (*FreeRecordFn_)(void* record);
typedef void (*Terminate2Fn_)(void);

/* A launcher library defines ZOLT_LAUNCHER_PROTOTYPES before including this
 * header to have its definitions checked against the signatures above. */
#ifdef ZOLT_LAUNCHER_PROTOTYPES
#define ZOLT_LAUNCHER_EXPORT __attribute__((visibility("default")))
ZOLT_LAUNCHER_EXPORT void RegisterForEvents(const char* eventName, EventCallbackControl_ control,
                                            Status_* status);
ZOLT_LAUNCHER_EXPORT void DispatchEvent(const char* eventName, EventData_* event, Status_* status);
ZOLT_LAUNCHER_EXPORT void CheckForUpdates(const char* first, const char* second, const char* third,
                                          UpdateExtensionsData_* result);
ZOLT_LAUNCHER_EXPORT Status_ QISConnect(const char* first, bool flag);
ZOLT_LAUNCHER_EXPORT Status_ QISDisconnect(const char* first, const char* second);
ZOLT_LAUNCHER_EXPORT Status_ QISFetchAccessToken(const char* t1, const char* t2, const char* t3,
                                                 const char* t4, const char* t5, const char* t6,
                                                 const char* t7);
ZOLT_LAUNCHER_EXPORT Status_ QISFetchAccounts(const char* first, const char* second,
                                              const char* third);
ZOLT_LAUNCHER_EXPORT Status_ QISSetProxyCredentials(const char* first, const char* second,
                                                    const char* third);
ZOLT_LAUNCHER_EXPORT void FreeEventData(void* record);
ZOLT_LAUNCHER_EXPORT void FreeStatusData(void* record);
ZOLT_LAUNCHER_EXPORT void FreeUpdateExtensionsData(void* record);
ZOLT_LAUNCHER_EXPORT void Terminate2(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZOLT_SERVICEMGR_BOUNDARY_TYPES_H */
