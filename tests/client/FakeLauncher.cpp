// SPDX-License-Identifier: MIT
// The fake launcher library: the twelve exported functions of the service
// manager's launcher, forwarding to the control library that keeps the state.
// Built once per variant; FAKE_WITHOUT_<name> leaves one function out.
#define ZOLT_LAUNCHER_PROTOTYPES
#include "BoundaryTypes.h"
#include "FakeLauncherControl.h"

#ifndef FAKE_VARIANT
#error "FAKE_VARIANT must name the variant"
#endif

namespace {

// Reports library loads and C calls to the fake's control functions. The constructor runs when the
// loader maps the library and the destructor when it is unmapped, so a load is counted before a
// caller can look up an export. Functions that fill a record pass the caller's pointer on, while
// those that return a Status_ by value share ReturnStatus, which tells them apart by the name
// given as text.
__attribute__((constructor)) void OnLoad() { fake::impl::Loaded(FAKE_VARIANT); }
__attribute__((destructor)) void OnUnload() { fake::impl::Unloaded(FAKE_VARIANT); }

}  // namespace

extern "C" {

#ifndef FAKE_WITHOUT_RegisterForEvents
void RegisterForEvents(const char* eventName, EventCallbackControl_ control, Status_* status) {
    fake::impl::RegisterForEvents(eventName, control, status);
}
#endif

#ifndef FAKE_WITHOUT_DispatchEvent
void DispatchEvent(const char* eventName, EventData_* event, Status_* status) {
    fake::impl::DispatchEvent(eventName, event, status);
}
#endif

void CheckForUpdates(const char* first, const char* second, const char* third,
                     UpdateExtensionsData_* result) {
    fake::impl::CheckForUpdates(first, second, third, result);
}

Status_ QISConnect(const char* first, bool flag) {
    // The array lives only for this call; ReturnStatus copies the texts before it returns.
    const char* const texts[] = {first};
    return fake::impl::ReturnStatus("QISConnect", texts, 1, flag);
}

Status_ QISDisconnect(const char* first, const char* second) {
    const char* const texts[] = {first, second};
    return fake::impl::ReturnStatus("QISDisconnect", texts, 2, false);
}

Status_ QISFetchAccessToken(const char* t1, const char* t2, const char* t3, const char* t4,
                            const char* t5, const char* t6, const char* t7) {
    const char* const texts[] = {t1, t2, t3, t4, t5, t6, t7};
    // The count must equal the array length, since ReturnStatus reads exactly that many pointers.
    // The name is also the key for SetStatus: a different spelling here would miss the configured
    // status and give code 0 with a null text.
    return fake::impl::ReturnStatus("QISFetchAccessToken", texts, 7, false);
}

Status_ QISFetchAccounts(const char* first, const char* second, const char* third) {
    const char* const texts[] = {first, second, third};
    return fake::impl::ReturnStatus("QISFetchAccounts", texts, 3, false);
}

Status_ QISSetProxyCredentials(const char* first, const char* second, const char* third) {
    const char* const texts[] = {first, second, third};
    return fake::impl::ReturnStatus("QISSetProxyCredentials", texts, 3, false);
}

void FreeEventData(void* record) { fake::impl::FreeEventData(record); }

#ifndef FAKE_WITHOUT_FreeStatusData
void FreeStatusData(void* record) { fake::impl::FreeStatusData(record); }
#endif

void FreeUpdateExtensionsData(void* record) { fake::impl::FreeUpdateExtensionsData(record); }

#ifndef FAKE_WITHOUT_Terminate2
void Terminate2(void) { fake::impl::Terminate2(); }
#endif

}  // extern "C"
