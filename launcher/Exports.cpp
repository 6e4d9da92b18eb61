// SPDX-License-Identifier: MIT
// The twelve functions that the service-manager client looks up by name.
#define ZOLT_LAUNCHER_PROTOTYPES
#include "BoundaryTypes.h"

#include "Delivery.h"
#include "Launcher.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

using tarvik::launcher::Launcher;
using tarvik::launcher::Result;
namespace launcher = tarvik::launcher;

namespace {

const char* const IDENTITY_UNAVAILABLE = "identity service not available";
const char* const UPDATE_UNAVAILABLE = "update service not available";

// Process-wide state. Never destroyed: a delivery thread may still finish
// while the process exits.
struct Global {
    std::mutex mutex;
    std::shared_ptr<Launcher> launcher;
    pid_t pid = 0;  // the process that started it
    // This process, kept by the fork handlers: getpid() is a system call,
    // too costly for every event.
    pid_t self = 0;

    std::mutex textMutex;
    std::unordered_set<char*> texts;  // texts handed out and not yet freed
};

Global& G() {
    static auto* g = new Global;
    return *g;
}

// A forked child inherits the parent's launcher but none of its threads; it
// must not touch the connection, and no lock may stay held in it.
// The launcher's own threads and locks are never touched in the child.
void ForkPrepare() {
    G().mutex.lock();
    G().textMutex.lock();
}
void ForkParent() {
    G().textMutex.unlock();
    G().mutex.unlock();
}
void ForkChild() {
    G().self = getpid();
    G().textMutex.unlock();
    G().mutex.unlock();
}

void InstallForkHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        {
            std::lock_guard<std::mutex> lock(G().mutex);
            G().self = getpid();
        }
        pthread_atfork(ForkPrepare, ForkParent, ForkChild);
    });
}

char* NewText(const std::string& text) {
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (!p) return nullptr;
    std::memcpy(p, text.c_str(), text.size() + 1);
    try {
        std::lock_guard<std::mutex> lock(G().textMutex);
        G().texts.insert(p);
    } catch (...) {
        std::free(p);
        return nullptr;
    }
    return p;
}

// Releases a text this library handed out; anything else, or a text freed
// already, is left alone.
void FreeText(char* text) {
    if (!text) return;
    bool ours;
    {
        std::lock_guard<std::mutex> lock(G().textMutex);
        ours = G().texts.erase(text) != 0;
    }
    if (ours) std::free(text);
}

void Fill(Status_* status, const Result& result) {
    if (!status) return;
    status->code = result.code;
    status->text = result.code == launcher::STATUS_OK ? nullptr : NewText(result.text);
    status->auxCode = 0;
}

Status_ Unavailable(const char* text) {
    Status_ status{};
    Fill(&status, {launcher::STATUS_NO_SERVICE, text});
    return status;
}

// The launcher of this process, started on first use.
std::shared_ptr<Launcher> Acquire(Result& error) {
    InstallForkHandlers();
    Global& g = G();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.launcher) {
        if (g.pid != g.self) {
            error = {launcher::STATUS_FORKED,
                     "the launcher is not usable in a forked child of process " +
                         std::to_string(g.pid) + " before Terminate2"};
            return nullptr;
        }
        return g.launcher;
    }
    g.launcher = Launcher::Start(error);
    if (g.launcher) g.pid = g.self;
    return g.launcher;
}

// One call of the application on this process's launcher: unless missing
// names an argument it lacks, use(launcher) makes the result, which goes to
// status, as does why there is no launcher. Nothing is thrown across the
// exported functions; an exception's own text is the failure's.
template <typename Use>
void Serve(Status_* status, const char* missing, Use use) {
    try {
        if (missing) {
            Fill(status, {launcher::STATUS_INVALID_ARGUMENT, missing});
            return;
        }
        Result error;
        std::shared_ptr<Launcher> l = Acquire(error);
        Fill(status, l ? use(*l) : error);
    } catch (const std::bad_alloc&) {
        Fill(status, {launcher::STATUS_FAILED, "out of memory"});
    } catch (const std::exception& e) {
        Fill(status, {launcher::STATUS_FAILED, e.what()});
    } catch (...) {
        Fill(status, {launcher::STATUS_FAILED, "unknown failure"});
    }
}

}  // namespace

extern "C" {

void RegisterForEvents(const char* eventName, EventCallbackControl_ control, Status_* status) {
    Serve(status, control.callback ? nullptr : "no callback given",
          [&](Launcher& l) { return l.Register(eventName ? eventName : "", control); });
}

void DispatchEvent(const char* eventName, EventData_* event, Status_* status) {
    Serve(status, event ? nullptr : "no event given",
          [&](Launcher& l) { return l.Dispatch(eventName ? eventName : "", *event); });
}

void CheckForUpdates(const char*, const char*, const char*, UpdateExtensionsData_* result) {
    if (!result) return;
    result->firstText = NewText(UPDATE_UNAVAILABLE);
    result->code = launcher::STATUS_NO_SERVICE;
    result->secondText = nullptr;
}

Status_ QISConnect(const char*, bool) { return Unavailable(IDENTITY_UNAVAILABLE); }

Status_ QISDisconnect(const char*, const char*) { return Unavailable(IDENTITY_UNAVAILABLE); }

Status_ QISFetchAccessToken(const char*, const char*, const char*, const char*, const char*,
                            const char*, const char*) {
    return Unavailable(IDENTITY_UNAVAILABLE);
}

Status_ QISFetchAccounts(const char*, const char*, const char*) {
    return Unavailable(IDENTITY_UNAVAILABLE);
}

Status_ QISSetProxyCredentials(const char*, const char*, const char*) {
    return Unavailable(IDENTITY_UNAVAILABLE);
}

void FreeEventData(void* record) {
    if (record) launcher::ReleaseDeliveredRecord(record);
}

void FreeStatusData(void* record) {
    if (!record) return;
    auto* status = static_cast<Status_*>(record);
    FreeText(status->text);
    status->text = nullptr;
}

void FreeUpdateExtensionsData(void* record) {
    if (!record) return;
    auto* data = static_cast<UpdateExtensionsData_*>(record);
    FreeText(data->firstText);
    FreeText(data->secondText);
    data->firstText = nullptr;
    data->secondText = nullptr;
}

void Terminate2(void) {
    std::shared_ptr<Launcher> l;
    bool inChild = false;
    {
        Global& g = G();
        std::lock_guard<std::mutex> lock(g.mutex);
        l = std::move(g.launcher);
        // getpid(), not the cached pid: this runs once, and it holds even in
        // a child forked without the fork handlers.
        inChild = l && g.pid != getpid();
    }
    if (inChild) {
        // Its threads and connection belong to the parent: forget it without
        // touching it (no join, no close, no free of shared state).
        new std::shared_ptr<Launcher>(std::move(l));
        return;
    }
    if (l) l->Stop();
    l.reset();
    // An I/O thread left to end by itself (Terminate2 from within a
    // callback) may still be in its callback: none runs once we return.
    if (!Launcher::OnIoThread()) Launcher::WaitForDetachedThreads();
}

}  // extern "C"
