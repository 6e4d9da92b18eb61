// SPDX-License-Identifier: MIT
// The message classes, endpoints and the factory as Python types. Every
// field is a property; texts are str, payloads bytes.
#include "Binding.h"

#include <TarvikMessageLib.h>

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

namespace py = pybind11;
using namespace brenlo::tarvik::api;

namespace tarvik {
namespace python {

namespace {

using MessagePtr = std::unique_ptr<TarvikMessage>;

// Owner is deduced from the member pointers, so it is the class that declares the accessors, which
// may be a base of the bound class; all the pointers passed must name that same class. Leaving out
// set makes the property read-only.
template <class Class, class Owner>
void TextProperty(Class& cls, const char* name, size_t (Owner::*size)() const,
                  void (Owner::*get)(char*) const, void (Owner::*set)(const char*) = nullptr) {
    // The member pointers are captured by value because the lambda lives on in the Python type
    // long after this call returns.
    auto read = [size, get](const Owner& self) { return ReadText(self, size, get); };
    if (set) {
        cls.def_property(name, read,
                         [set](Owner& self, const Text& text) { (self.*set)(text.c_str()); });
    } else {
        cls.def_property_readonly(name, read);
    }
}

// The decoded payload, written straight into a new bytes object: its buffer
// always has room for one NUL after the content, which GetPayload writes.
template <class M>
py::bytes Payload(const M& message) {
    // The size counts the closing NUL, hence the n - 1 below: a payload of 5 bytes gives n = 6 and
    // a bytes object of length 5, whose buffer holds 6.
    const size_t n = message.GetPayloadSize();
    // A null source leaves the content uninitialised; that is allowed only because GetPayload
    // fills it before Python code can see the object.
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n - 1));
    if (!bytes) throw py::error_already_set();
    message.GetPayload(PyBytes_AS_STRING(bytes));
    // Takes over the one reference that PyBytes_FromStringAndSize returned; borrowing here would
    // add a second one and leak the object.
    return py::reinterpret_steal<py::bytes>(bytes);
}

// Holds a Python buffer export for as long as it lives, so the exporter keeps the memory in place;
// a bytearray, for one, refuses to be resized meanwhile. Create and destroy it with the GIL held.
class BufferView {
public:
    explicit BufferView(py::handle object) {
        // Checked first so that the TypeError can name the offending type. A str has no buffer
        // interface and ends here, as does None.
        if (!PyObject_CheckBuffer(object.ptr()))
            throw py::type_error(std::string("a payload is bytes-like (bytes, bytearray, memoryview), not ") +
                                 Py_TYPE(object.ptr())->tp_name);
        // PyBUF_SIMPLE demands contiguous bytes, so a stepped view such as
        // memoryview(b"abcd")[::2] fails with Python's own BufferError. As the constructor throws,
        // the destructor does not run and nothing is released that was not acquired.
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    // A copy would release the same export a second time.
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // Never null: a null pointer would clear the payload instead of setting
    // an empty one.
    const char* Data() const { return view_.len > 0 ? static_cast<const char*>(view_.buf) : ""; }
    // Counts bytes, not items: a buffer of three 2-byte items has size 6.
    size_t Size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
};

// The view outlives the call to the message's SetPayload, so the pointer handed over is valid for
// that call and no longer.
template <class M>
void SetPayload(M& message, py::handle data) {
    BufferView view(data);
    message.SetPayload(view.Data(), view.Size());
}

// M must be given explicitly, while Class is deduced. Assigning None to the property raises
// TypeError, unlike None passed to the constructors, which means no payload.
template <class M, class Class>
void PayloadProperty(Class& cls) {
    cls.def_property("payload", &Payload<M>, &SetPayload<M>);
}

template <class M, class Class>
void TargetSpecifierProperty(Class& cls) {
    cls.attr("TYPE") = M::TYPE;
    TextProperty(cls, "target_specifier", &M::GetTargetSpecifierSize, &M::GetTargetSpecifier,
                 &M::SetTargetSpecifier);
}

// A request with its target specifier given at construction.
template <class M>
std::unique_ptr<M> MakeRequest(const Text& targetSpecifier) {
    auto message = std::make_unique<M>();
    message->SetTargetSpecifier(targetSpecifier.c_str());
    return message;
}

// The order (id, app_id) matches the two-argument constructor, which __reduce__ relies on to
// rebuild an endpoint. __hash__ and __repr__ use the same tuple.
py::tuple Texts(const EndPoint& e) {
    return py::make_tuple(ReadText(e, &EndPoint::GetIdSize, &EndPoint::GetId),
                          ReadText(e, &EndPoint::GetAppIdSize, &EndPoint::GetAppId));
}

// Python receives a new list on each read, so appending to message.destinations does not change
// the message; a whole list has to be assigned.
std::vector<EndPoint> Destinations(const SuiteMessage& message) {
    // The vector must already have its full size, since GetDestinations writes through the bare
    // pointer and is not told the capacity.
    std::vector<EndPoint> out(message.GetDestinationCount());
    message.GetDestinations(out.data());
    return out;
}

// Collects and checks all items before touching the message, so a wrong item leaves the former
// destinations in place. A generator works too, as the items are walked once.
void SetDestinations(SuiteMessage& message, py::iterable endPoints) {
    std::vector<EndPoint> list;
    for (py::handle item : endPoints) {
        // Without this test the cast below would fail with pybind11's cast error, a RuntimeError,
        // rather than a TypeError.
        if (!py::isinstance<EndPoint>(item))
            throw py::type_error(std::string("destinations are EndPoint objects, not ") + Py_TYPE(item.ptr())->tp_name);
        list.push_back(item.cast<EndPoint>());
    }
    message.SetDestinations(list.data(), list.size());
}

std::vector<Text> TargetSpecifiers(const GetTargetSpecifiersMessage& message) {
    std::vector<Text> out;
    for (unsigned long i = 0; i < message.GetResultCount(); ++i) {
        // The size includes the closing NUL. For n = 5 the text is cut at its first NUL but has at
        // most 4 characters; n = 0 skips the read, keeps n - 1 from wrapping round, and still adds
        // an empty entry so that positions match the message's indexes.
        const size_t n = message.GetResultSize(i);
        std::string text(n, '\0');
        if (n > 0) message.GetResult(i, &text[0]);
        text.resize(n > 0 ? strnlen(text.data(), n - 1) : 0);
        out.push_back(Text{std::move(text)});
    }
    return out;
}

void BindEndPoint(py::module_& m) {
    py::class_<EndPoint> cls(m, "EndPoint",
                             "The address of one participant: an endpoint id and an application id. "
                             "An immutable value; EndPoint() is the invalid endpoint.");
    cls.def(py::init<>())
        .def(py::init([](const Text& id, const Text& appId) {
                 EndPoint e;
                 e.SetId(id.c_str());
                 e.SetAppId(appId.c_str());
                 return e;
             }),
             py::arg("id"), py::arg("app_id"));
    TextProperty(cls, "id", &EndPoint::GetIdSize, &EndPoint::GetId);
    TextProperty(cls, "app_id", &EndPoint::GetAppIdSize, &EndPoint::GetAppId);
    // The hash covers both texts, so endpoints that compare equal must agree in both to work as
    // dictionary keys. The repr formats the tuple itself: id "a" and app_id "b" give EndPoint('a',
    // 'b').
    cls.def_property_readonly("valid", [](const EndPoint& e) { return e != EndPoint::INVALID_ENDPOINT; })
        .def("to_xml", [](const EndPoint& e) { return ReadText(e, &EndPoint::GetXmlSize, &EndPoint::ToXml); })
        .def_static("from_xml", [](const Text& xml) { return EndPoint::Create(xml.c_str()); }, py::arg("xml"))
        .def(py::self == py::self)
        .def(py::self != py::self)
        .def("__hash__", [](const EndPoint& e) { return py::hash(Texts(e)); })
        .def("__repr__", [](const EndPoint& e) { return py::str("EndPoint{!r}").format(Texts(e)); })
        .def("__reduce__", [](py::handle self) {
            // Pickling and copying call the returned type with the two texts. Taking the type from
            // self rebuilds a Python subclass as itself, provided its constructor accepts the same
            // two arguments.
            return py::make_tuple(py::type::of(self), Texts(self.cast<const EndPoint&>()));
        });
    // Needs the class registered above, because the value is converted to a Python object right
    // here.
    cls.attr("INVALID") = EndPoint::INVALID_ENDPOINT;
}

void BindBase(py::module_& m) {
    py::enum_<MessageScope>(m, "MessageScope").value("SUITE", SUITE).value("HOST", HOST);
    py::enum_<EncodingFormat>(m, "EncodingFormat").value("BASE64", BASE64).value("BINX_BASE64", BINX_BASE64);

    // No constructor is bound, so Python cannot instantiate the base directly.
    py::class_<TarvikMessage> cls(m, "TarvikMessage",
                                  "Base of every message: its type, its sender's application id and its scope.");
    cls.attr("TYPE_PREFIX") = TarvikMessage::TYPE_PREFIX;
    TextProperty(cls, "type", &TarvikMessage::GetTypeSize, &TarvikMessage::GetType);
    // Written out instead of using TextProperty because the setter is a MessageUtil function, not
    // a member of the message.
    cls.def_property(
        "app_id",
        [](const TarvikMessage& self) {
            return ReadText(self, &TarvikMessage::GetAppIdSize, &TarvikMessage::GetAppId);
        },
        [](TarvikMessage& self, const Text& appId) { MessageUtil::SetAppId(self, appId.c_str()); });
    // The unique_ptr takes ownership of the raw pointer from Clone. A deep copy is the same
    // operation, so the memo is ignored.
    auto clone = [](const TarvikMessage& self) { return MessagePtr(self.Clone()); };
    cls.def_property_readonly("scope", &TarvikMessage::GetScope)
        .def("to_xml", [](const TarvikMessage& self) {
            return ReadText(self, &TarvikMessage::GetXmlSize, &TarvikMessage::ToXml);
        })
        .def("get_data", [](const TarvikMessage& self) {
            return ReadText(self, &TarvikMessage::GetDataSize, &TarvikMessage::GetData);
        })
        .def("set_data", [](TarvikMessage& self, const Text& xml) { self.SetData(xml.c_str()); },
             py::arg("xml"))
        .def("clone", clone)
        .def("__copy__", clone)
        .def("__deepcopy__", [clone](const TarvikMessage& self, py::handle) { return clone(self); },
             py::arg("memo"))
        .def("__repr__", [](py::handle self) {
            // Reads the name and values through Python attributes, so a derived class shows its
            // own name without a repr of its own.
            return py::str("<tarvik.{} type={!r} app_id={!r}>")
                .format(py::type::of(self).attr("__name__"), self.attr("type"), self.attr("app_id"));
        });

    // A null result becomes an empty pointer, which pybind11 hands to Python as None; callers must
    // test for it.
    m.def("create_message", [](const Text& xml) { return MessagePtr(MessageUtil::CreateMessage(xml.c_str())); },
          py::arg("xml"), "A message read from a complete envelope (to_xml()), or None.");
    m.def("create_message_by_type",
          [](const Text& type) { return MessagePtr(MessageUtil::CreateMessageByType(type.c_str())); },
          py::arg("type"), "A new message of the class that the type names, or None.");
}

void BindRequests(py::module_& m) {
    py::class_<GetAppPathMessage, TarvikMessage> path(m, "GetAppPathMessage");
    path.def(py::init(&MakeRequest<GetAppPathMessage>), py::arg("target_specifier") = Text{});
    TargetSpecifierProperty<GetAppPathMessage>(path);
    TextProperty(path, "result", &GetAppPathMessage::GetResultSize, &GetAppPathMessage::GetResult);

    py::class_<IsAppInstalledMessage, TarvikMessage> installed(m, "IsAppInstalledMessage");
    installed.def(py::init(&MakeRequest<IsAppInstalledMessage>), py::arg("target_specifier") = Text{})
        .def_property_readonly("result", &IsAppInstalledMessage::GetResult);
    TargetSpecifierProperty<IsAppInstalledMessage>(installed);

    py::class_<IsAppRunningMessage, TarvikMessage> running(m, "IsAppRunningMessage");
    running.def(py::init(&MakeRequest<IsAppRunningMessage>), py::arg("target_specifier") = Text{})
        .def_property_readonly("result", &IsAppRunningMessage::GetResult);
    TargetSpecifierProperty<IsAppRunningMessage>(running);

    py::class_<LaunchAppMessage, TarvikMessage> launch(m, "LaunchAppMessage");
    launch
        .def(py::init([](const Text& specifier, bool focus, const Text& cmdLine) {
                 // All three values are set even when defaulted, so an omitted cmd_line is set as
                 // an empty text.
                 auto message = MakeRequest<LaunchAppMessage>(specifier);
                 message->SetFocus(focus);
                 message->SetCmdLine(cmdLine.c_str());
                 return message;
             }),
             py::arg("target_specifier") = Text{}, py::arg("focus") = false, py::arg("cmd_line") = Text{})
        .def_property("focus", &LaunchAppMessage::GetFocus, &LaunchAppMessage::SetFocus)
        .def_property_readonly("result", &LaunchAppMessage::GetResult);
    TargetSpecifierProperty<LaunchAppMessage>(launch);
    TextProperty(launch, "cmd_line", &LaunchAppMessage::GetCmdLineSize, &LaunchAppMessage::GetCmdLine,
                 &LaunchAppMessage::SetCmdLine);

    // Has no target specifier, so TYPE is set by hand here instead of through
    // TargetSpecifierProperty.
    py::class_<GetTargetSpecifiersMessage, TarvikMessage> specifiers(m, "GetTargetSpecifiersMessage");
    specifiers.def(py::init<>()).def_property_readonly("result", &TargetSpecifiers);
    specifiers.attr("TYPE") = GetTargetSpecifiersMessage::TYPE;

    py::class_<ErrorMessage, TarvikMessage> error(m, "ErrorMessage");
    error.def(py::init<>());
    error.attr("TYPE") = ErrorMessage::TYPE;
    error.attr("APP_NOT_INSTALLED_ERROR") = ErrorMessage::APP_NOT_INSTALLED_ERROR;
    error.attr("DESTINATION_UNREACHABLE_ERROR") = ErrorMessage::DESTINATION_UNREACHABLE_ERROR;
    TextProperty(error, "error", &ErrorMessage::GetErrorSize, &ErrorMessage::GetError);
    TextProperty(error, "fault", &ErrorMessage::GetFaultSize, &ErrorMessage::GetFault);
}

void BindFreeForm(py::module_& m) {
    py::class_<HostMessage, TarvikMessage> host(m, "HostMessage");
    host.def(py::init([](const Text& type, py::handle payload) {
                 auto message = std::make_unique<HostMessage>(type.c_str());
                 // None leaves the payload unset, whereas b"" sets an empty one.
                 if (!payload.is_none()) SetPayload(*message, payload);
                 return message;
             }),
             py::arg("type"), py::arg("payload") = py::none())
        .def_static("is_host_message", &HostMessage::IsHostMessage, py::arg("message"));
    host.attr("TYPE_PREFIX") = HostMessage::TYPE_PREFIX;
    PayloadProperty<HostMessage>(host);

    py::class_<SuiteMessage, TarvikMessage> suite(m, "SuiteMessage");
    suite
        .def(py::init([](const Text& type, py::handle payload, const EndPoint* source,
                         py::handle destinations) {
                 auto message = std::make_unique<SuiteMessage>(type.c_str());
                 if (!payload.is_none()) SetPayload(*message, payload);
                 // pybind11 passes None as a null pointer, which leaves the source unset.
                 if (source) message->SetSource(*source);
                 // The borrow does not check the type; a value that is not iterable raises
                 // TypeError once SetDestinations starts its loop. The unique_ptr then frees the
                 // unfinished message.
                 if (!destinations.is_none())
                     SetDestinations(*message, py::reinterpret_borrow<py::iterable>(destinations));
                 return message;
             }),
             py::arg("type"), py::arg("payload") = py::none(), py::arg("source") = py::none(),
             py::arg("destinations") = py::none())
        .def_static("is_suite_message", &SuiteMessage::IsSuiteMessage, py::arg("message"))
        .def_property("source", &SuiteMessage::GetSource, &SuiteMessage::SetSource)
        .def_property("destinations", &Destinations, &SetDestinations);
    suite.attr("TYPE_PREFIX") = SuiteMessage::TYPE_PREFIX;
    PayloadProperty<SuiteMessage>(suite);
}

}  // namespace

// BindBase must run before the two functions after it: pybind11 refuses to register a class whose
// base is still unknown. EndPoint comes first so that the SuiteMessage signatures show its Python
// name.
void BindMessages(py::module_& m) {
    BindEndPoint(m);
    BindBase(m);
    BindRequests(m);
    BindFreeForm(m);
}

}  // namespace python
}  // namespace tarvik

// The name must match the extension's file name, since Python derives the init function it looks
// up from it.
PYBIND11_MODULE(_tarvik, m) {
    m.doc() = "TarvikMessage4: typed messages between cooperating desktop applications.";
    // Registers the message types before the dispatcher's bindings run.
    tarvik::python::BindMessages(m);
    tarvik::python::BindDispatcher(m);
}
