// SPDX-License-Identifier: MIT
// The process-wide dispatcher for Python.
//
// Threads: listeners run on the launcher's delivery thread, which takes the
// GIL only to call Python. Every call into the dispatcher runs with the GIL
// released, because the library may block there or wait for a delivery,
// and a delivery may be waiting for the GIL.
#include "Binding.h"

#include <TarvikMessageLib.h>

#include <pybind11/stl.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace py = pybind11;
using namespace brenlo::tarvik::api;

namespace tarvik {
namespace python {

namespace {

using Clock = std::chrono::steady_clock;
using MessagePtr = std::unique_ptr<TarvikMessage>;

struct NotInstalled : std::runtime_error {
    NotInstalled() : std::runtime_error("the service manager's launcher is not installed") {}
};

bool Finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// The Python thread state of a delivery thread, kept from one delivery to
// the next instead of made and destroyed for each, and released when the
// thread ends.
struct KeptThreadState {
    bool kept = false;
    ~KeptThreadState() {
        if (!kept || !Py_IsInitialized() || Finalizing()) return;
        py::gil_scoped_acquire gil;
        gil.dec_ref();  // the destructor's own dec_ref then deletes it
    }
};

thread_local KeptThreadState keptThreadState;

// Whether this thread is running a listener: a wait there would wait for
// its own thread.
thread_local bool delivering = false;

// What a listener given as an object or a callable is called through.
py::object ListenerCall(py::handle listener) {
    py::object method = py::getattr(listener, "on_message", py::none());
    if (!method.is_none() && PyCallable_Check(method.ptr())) return method;
    if (PyCallable_Check(listener.ptr())) return py::reinterpret_borrow<py::object>(listener);
    throw py::type_error("a listener is a callable or an object with an on_message method");
}

// The Python listeners of one kind (messages or errors) behind one library
// listener: a delivery takes the GIL once, makes one Python message and
// hands it to each in registration order. The list is replaced whole under
// the GIL, so a listener added or removed meanwhile does not disturb a
// delivery that is walking it.
class Hub final : public ITarvikMessageListener, public std::enable_shared_from_this<Hub> {
public:
    bool registered = false;  // with the library; under the GIL

    void Add(py::handle listener, py::handle call) {
        py::list grown(entries_);
        grown.append(py::make_tuple(listener, call));
        entries_ = py::tuple(grown);
        active_.store(true, std::memory_order_release);
    }

    // The first registration of that listener (the object itself or an
    // equal one, such as the same bound method).
    void Remove(py::handle listener) {
        py::list kept;
        bool removed = false;
        for (py::handle entry : entries_) {
            py::handle given = PyTuple_GET_ITEM(entry.ptr(), 0);
            if (!removed && (given.is(listener) || given.equal(listener))) {
                removed = true;
                continue;
            }
            kept.append(entry);
        }
        entries_ = py::tuple(kept);
        active_.store(!entries_.empty(), std::memory_order_release);
    }

    void OnMessage(TarvikMessage& message) override {
        // Without listeners, or once the interpreter is going away, a
        // delivery does not wait for the GIL at all.
        if (!active_.load(std::memory_order_acquire) || Finalizing()) return;
        MessagePtr copy;
        try {
            // The library's message lives only for this call; Python may keep it.
            copy.reset(message.Clone());
        } catch (...) {
            return;
        }
        py::gil_scoped_acquire gil;
        if (!keptThreadState.kept) {
            gil.inc_ref();
            keptThreadState.kept = true;
        }
        // Declared after the GIL: released before it, with the GIL held.
        std::shared_ptr<Hub> keep = shared_from_this();
        const bool outer = delivering;
        delivering = true;
        try {
            Deliver(std::move(copy));
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("tarvik: delivering a message");
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            PyErr_WriteUnraisable(nullptr);
        } catch (...) {
        }
        delivering = outer;
    }

private:
    void Deliver(MessagePtr copy) {
        py::tuple entries = entries_;
        if (entries.empty()) return;
        py::object wrapped = py::cast(std::move(copy));
        for (py::handle entry : entries) {
            py::handle given = PyTuple_GET_ITEM(entry.ptr(), 0);
            py::handle call = PyTuple_GET_ITEM(entry.ptr(), 1);
            try {
                call(wrapped);
            } catch (py::error_already_set& e) {
                // Printed as sys.unraisablehook does; the next listener runs.
                e.discard_as_unraisable(py::reinterpret_borrow<py::object>(given));
            }
        }
    }

    py::tuple entries_;  // of (listener as given, what to call); under the GIL
    std::atomic<bool> active_{false};
};

enum Kinds { MESSAGES = 1, ERRORS = 2, BOTH = 3 };

// Counts the forks this process came out of. A forked child has a copy of
// the dispatcher, but no launcher threads, and locks that a thread of the
// parent may have held: there it is left alone.
std::atomic<unsigned> forks{0};

class Dispatcher {
public:
    explicit Dispatcher(const Text& appId) {
        if (forkedWhileOpen_)
            throw std::runtime_error("this process was forked from one with an open dispatcher, and the "
                                     "library keeps one per process");
        if (live_) throw std::runtime_error("a dispatcher is open in this process already; close it first");
        auto messages = std::make_shared<Hub>();
        auto errors = std::make_shared<Hub>();
        live_ = this;
        ITarvikMessageDispatcher* created;
        {
            py::gil_scoped_release nogil;
            created = ITarvikMessageDispatcher::Create(appId.bytes.empty() ? nullptr : appId.c_str(),
                                                       nullptr, nullptr);
        }
        if (!created) {
            live_ = nullptr;
            throw NotInstalled();
        }
        dispatcher_ = created;
        messages_ = std::move(messages);
        errors_ = std::move(errors);
    }

    ~Dispatcher() {
        try {
            Close();
        } catch (...) {
        }
        if (live_ == this) live_ = nullptr;
    }

    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    static void AfterForkInChild() {
        forks.fetch_add(1, std::memory_order_relaxed);
        // The library's one dispatcher of this process is the parent's copy.
        if (live_) forkedWhileOpen_ = true;
    }

    // The one open dispatcher, closed before the interpreter goes away.
    static void CloseLive() {
        if (live_) live_->Close();
    }

    void Close() {
        if (Inherited()) {
            // Only let go: the library's copy is the parent's.
            state_ = State::Closed;
            dispatcher_ = nullptr;
            messages_.reset();
            errors_.reset();
            return;
        }
        if (depth_ > 0) throw std::runtime_error("close() cannot run inside another call of the dispatcher");
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(mutex_);
            // A second close, also one from a listener while the first waits
            // for that listener, returns at once.
            if (state_ != State::Open) return;
            state_ = State::Closing;
            changed_.notify_all();
            changed_.wait(lock, [this] { return inFlight_ == 0; });
            lock.unlock();
            // Waits for deliveries on other threads; they may need the GIL.
            delete dispatcher_;
        }
        dispatcher_ = nullptr;
        messages_.reset();
        errors_.reset();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = State::Closed;
        }
        if (live_ == this) live_ = nullptr;
    }

    bool Closed() const {
        if (Inherited()) return true;
        std::lock_guard<std::mutex> lock(mutex_);
        return state_ != State::Open;
    }

    // Runs fn on the library's dispatcher with the GIL released.
    template <class Fn>
    decltype(auto) Call(Fn fn) {
        Use use(*this);
        py::gil_scoped_release nogil;
        return fn(*dispatcher_);
    }

    void Send(const TarvikMessage& message) {
        Use use(*this);
        // Sent from a copy: another Python thread may change the message
        // while the GIL is released.
        MessagePtr copy(message.Clone());
        py::gil_scoped_release nogil;
        dispatcher_->Send(*copy);
    }

    void AddListener(py::handle listener, int kinds) {
        py::object call = ListenerCall(listener);
        Use use(*this);
        std::vector<std::shared_ptr<Hub>> newcomers;
        for (int kind : {MESSAGES, ERRORS}) {
            if (!(kinds & kind)) continue;
            const std::shared_ptr<Hub>& hub = kind == MESSAGES ? messages_ : errors_;
            hub->Add(listener, call);
            if (!hub->registered) {
                hub->registered = true;
                newcomers.push_back(hub);
            }
        }
        py::gil_scoped_release nogil;
        for (const auto& hub : newcomers) {
            if (hub == messages_)
                dispatcher_->AddMessageListener(hub.get());
            else
                dispatcher_->AddErrorListener(hub.get());
        }
    }

    void RemoveListener(py::handle listener, int kinds) {
        if (Closed()) return;
        if (kinds & MESSAGES) messages_->Remove(listener);
        if (kinds & ERRORS) errors_->Remove(listener);
    }

    void Refresh(bool checkServiceOnly, std::optional<double> timeout) {
        if (delivering)
            throw std::runtime_error("refresh() cannot wait in a listener: the answer comes on the thread "
                                     "that runs it");
        Use use(*this);
        const Clock::time_point deadline = Deadline(timeout);
        bool answered;
        {
            py::gil_scoped_release nogil;
            if (checkServiceOnly) {
                dispatcher_->RefreshEndPoints(&Dispatcher::OnRefreshed, this, true);
                answered = AwaitReady(deadline);
            } else {
                answered = AwaitRefresh(deadline);
            }
        }
        if (!answered) {
            PyErr_SetString(PyExc_TimeoutError, checkServiceOnly ? "the service manager did not answer"
                                                                 : "the endpoint list did not arrive");
            throw py::error_already_set();
        }
    }

    bool WaitReady(std::optional<double> timeout) {
        Use use(*this);
        // In a listener it only tells: the answer comes on this very thread.
        const Clock::time_point deadline = delivering ? Clock::now() : Deadline(timeout);
        py::gil_scoped_release nogil;
        return AwaitReady(deadline);
    }

    bool RefreshPending() {
        return Call([](ITarvikMessageDispatcher& d) { return d.IsRefreshPending(); });
    }

    // A count and its fill must see the same directory, and the library
    // fills as many endpoints as it holds: the directory lock keeps our own
    // refreshes from installing a new list between the two.
    std::vector<EndPoint> EndPoints() {
        return Call([this](ITarvikMessageDispatcher& d) {
            std::lock_guard<std::mutex> lock(directory_);
            std::vector<EndPoint> out(d.GetEndPointsCount());
            if (!out.empty()) d.GetEndPoints(out.data());
            return out;
        });
    }

    // The endpoints that match a key (an application id or a specifier),
    // with the count and fill operations of that kind of key.
    std::vector<EndPoint> Matching(const Text& key,
                                   size_t (ITarvikMessageDispatcher::*count)(const char*) const,
                                   void (ITarvikMessageDispatcher::*fill)(const char*, EndPoint*) const) {
        return Call([&](ITarvikMessageDispatcher& d) {
            std::lock_guard<std::mutex> lock(directory_);
            std::vector<EndPoint> out((d.*count)(key.c_str()));
            if (!out.empty()) (d.*fill)(key.c_str(), out.data());
            return out;
        });
    }

    EndPoint SelfEndPoint() {
        return Call([](ITarvikMessageDispatcher& d) { return d.GetSelfEndPoint(); });
    }

private:
    enum class State { Open, Closing, Closed };

    // One call in flight: close() waits for it before the library's
    // dispatcher goes.
    class Use {
    public:
        explicit Use(Dispatcher& d) : d_(d) {
            if (d.Inherited()) throw std::runtime_error("the dispatcher belongs to the process that forked this one");
            std::lock_guard<std::mutex> lock(d.mutex_);
            if (d.state_ != State::Open) throw std::runtime_error("the dispatcher is closed");
            ++d.inFlight_;
            ++depth_;
        }
        ~Use() {
            std::lock_guard<std::mutex> lock(d_.mutex_);
            --d_.inFlight_;
            --depth_;
            d_.changed_.notify_all();
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        Dispatcher& d_;
    };

    bool Inherited() const { return forks.load(std::memory_order_relaxed) != generation_; }

    static Clock::time_point Deadline(std::optional<double> timeout) {
        if (!timeout) return Clock::now() + std::chrono::hours(24 * 365);
        if (!(*timeout >= 0)) throw py::value_error("timeout must be a non-negative number of seconds");
        return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                  std::min(*timeout, 3.0e7)));
    }

    static void OnRefreshed(void* self) {
        auto* d = static_cast<Dispatcher*>(self);
        std::lock_guard<std::mutex> lock(d->mutex_);
        ++d->refreshes_;
        d->changed_.notify_all();
    }

    // Waits without the GIL until time or the dispatcher closes (and throws
    // then). A signal handler that raises (Ctrl-C) ends the wait as well.
    void Pause(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
        changed_.wait_until(lock, until, [this] { return state_ != State::Open; });
        if (state_ != State::Open) throw std::runtime_error("the dispatcher was closed");
        // Not holding our lock: a call that holds the GIL may be waiting for it.
        lock.unlock();
        {
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        lock.lock();
    }

    bool AwaitRefresh(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        const unsigned long before = refreshes_;
        lock.unlock();
        {
            std::lock_guard<std::mutex> directory(directory_);
            dispatcher_->RefreshEndPoints(&Dispatcher::OnRefreshed, this, false);
        }
        lock.lock();
        for (;;) {
            if (refreshes_ != before) return true;
            const Clock::time_point now = Clock::now();
            if (now >= deadline) return false;
            Pause(lock, std::min(deadline, now + std::chrono::milliseconds(20)));
            if (refreshes_ != before) return true;
            // A readiness check, or a refresh that was pending before ours,
            // keeps our callback from being called: the flag still tells.
            lock.unlock();
            const bool pending = dispatcher_->IsRefreshPending();
            lock.lock();
            if (!pending) return true;
        }
    }

    bool AwaitReady(Clock::time_point deadline) {
        // Each check that finds the dispatcher not ready asks the service
        // once more, so the pauses grow.
        auto pause = std::chrono::milliseconds(2);
        for (;;) {
            if (dispatcher_->IsDispatcherReady()) return true;
            const Clock::time_point now = Clock::now();
            if (now >= deadline) return false;
            std::unique_lock<std::mutex> lock(mutex_);
            Pause(lock, std::min(deadline, now + pause));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }

    static inline Dispatcher* live_ = nullptr;  // under the GIL
    static inline bool forkedWhileOpen_ = false;
    static inline thread_local int depth_ = 0;  // calls in flight on this thread

    const unsigned generation_ = forks.load(std::memory_order_relaxed);
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Open;
    unsigned inFlight_ = 0;
    unsigned long refreshes_ = 0;
    std::mutex directory_;
    ITarvikMessageDispatcher* dispatcher_ = nullptr;
    std::shared_ptr<Hub> messages_;
    std::shared_ptr<Hub> errors_;
};

}  // namespace

void BindDispatcher(py::module_& m) {
    pthread_atfork(nullptr, nullptr, &Dispatcher::AfterForkInChild);
    py::register_exception<NotInstalled>(m, "NotInstalledError", PyExc_RuntimeError);
    m.def("_close_live", &Dispatcher::CloseLive);

    py::class_<Dispatcher> cls(m, "Dispatcher",
                               "The process-wide dispatcher, as a context manager: open while the "
                               "object lives, ended by close() or on leaving the with block.");
    cls.def(py::init<const Text&>(), py::arg("app_id") = Text{})
        .def("close", &Dispatcher::Close)
        .def_property_readonly("closed", &Dispatcher::Closed)
        .def("__enter__", [](py::handle self) { return py::reinterpret_borrow<py::object>(self); })
        .def("__exit__", [](Dispatcher& self, py::args) { self.Close(); })
        .def("send", &Dispatcher::Send, py::arg("message"));

    struct ListenerMethods {
        const char* add;
        const char* remove;
        int kinds;
    };
    for (const ListenerMethods& methods : {ListenerMethods{"add_listener", "remove_listener", BOTH},
                                           ListenerMethods{"add_message_listener", "remove_message_listener", MESSAGES},
                                           ListenerMethods{"add_error_listener", "remove_error_listener", ERRORS}}) {
        const int kinds = methods.kinds;
        cls.def(methods.add, [kinds](Dispatcher& self, py::handle l) { self.AddListener(l, kinds); },
                py::arg("listener"));
        cls.def(methods.remove, [kinds](Dispatcher& self, py::handle l) { self.RemoveListener(l, kinds); },
                py::arg("listener"));
    }

    cls.def("refresh", &Dispatcher::Refresh, py::arg("check_service_only") = false, py::arg("timeout") = 25.0)
        .def("wait_ready", &Dispatcher::WaitReady, py::arg("timeout") = 25.0)
        .def_property_readonly("refresh_pending", &Dispatcher::RefreshPending)
        .def("endpoints", &Dispatcher::EndPoints)
        .def("endpoints_by_app_id",
             [](Dispatcher& self, const Text& appId) {
                 return self.Matching(appId, &ITarvikMessageDispatcher::GetEndPointsByAppIdCount,
                                      &ITarvikMessageDispatcher::GetEndPointsByAppId);
             },
             py::arg("app_id"))
        .def("endpoints_by_specifier",
             [](Dispatcher& self, const Text& specifier) {
                 return self.Matching(specifier, &ITarvikMessageDispatcher::GetEndPointsBySpecifierCount,
                                      &ITarvikMessageDispatcher::GetEndPointsBySpecifier);
             },
             py::arg("specifier"))
        .def_property_readonly("self_endpoint", &Dispatcher::SelfEndPoint)
        .def("is_app_running",
             [](Dispatcher& self, const Text& s) { self.Call([&](auto& d) { d.IsAppRunning(s.c_str()); }); },
             py::arg("specifier"))
        .def("is_app_installed",
             [](Dispatcher& self, const Text& s) { self.Call([&](auto& d) { d.IsAppInstalled(s.c_str()); }); },
             py::arg("specifier"))
        .def("get_app_path",
             [](Dispatcher& self, const Text& s) { self.Call([&](auto& d) { d.GetAppPath(s.c_str()); }); },
             py::arg("specifier"))
        .def("launch_app",
             [](Dispatcher& self, const Text& s, bool focus, const Text& cmdLine) {
                 self.Call([&](auto& d) { d.LaunchApp(s.c_str(), focus, cmdLine.c_str()); });
             },
             py::arg("specifier"), py::arg("focus") = false, py::arg("cmd_line") = Text{})
        .def("get_target_specifiers",
             [](Dispatcher& self) { self.Call([](auto& d) { d.GetTargetSpecifiers(); }); });
}

}  // namespace python
}  // namespace tarvik
