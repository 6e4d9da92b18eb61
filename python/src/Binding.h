// SPDX-License-Identifier: MIT
// Shared parts of the extension tarvik._tarvik: how texts cross between the
// library's byte strings and Python's str, and the two halves of the module.
#ifndef TARVIK_PYTHON_BINDING_H
#define TARVIK_PYTHON_BINDING_H

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

namespace tarvik {
namespace python {

// A text of the library: bytes without NUL. It is str on the Python side,
// decoded as UTF-8 with surrogateescape, so that any bytes (a path or an id
// in another encoding) come back to the library exactly as they were.
struct Text {
    std::string bytes;
    const char* c_str() const { return bytes.c_str(); }
};

// A text copied out with a getter of the size-query convention.
template <class Object, class Owner>
Text ReadText(const Object& object, size_t (Owner::*size)() const, void (Owner::*get)(char*) const) {
    const size_t n = (object.*size)();
    std::string buffer(n, '\0');
    if (n > 0) (object.*get)(&buffer[0]);
    buffer.resize(n > 0 ? strnlen(buffer.data(), n - 1) : 0);
    return Text{std::move(buffer)};
}

void BindMessages(pybind11::module_& module);
void BindDispatcher(pybind11::module_& module);

}  // namespace python
}  // namespace tarvik

namespace pybind11 {
namespace detail {

template <>
struct type_caster<tarvik::python::Text> {
    PYBIND11_TYPE_CASTER(tarvik::python::Text, const_name("str"));

    bool load(handle source, bool) {
        if (!PyUnicode_Check(source.ptr())) return false;
        object encoded = reinterpret_steal<object>(
            PyUnicode_AsEncodedString(source.ptr(), "utf-8", "surrogateescape"));
        if (!encoded) throw error_already_set();
        const char* data = PyBytes_AS_STRING(encoded.ptr());
        const size_t length = static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr()));
        // The library's texts end at their first NUL: refuse rather than cut.
        if (std::memchr(data, '\0', length)) throw value_error("embedded null character");
        value.bytes.assign(data, length);
        return true;
    }

    static handle cast(const tarvik::python::Text& text, return_value_policy, handle) {
        PyObject* decoded = PyUnicode_DecodeUTF8(text.bytes.data(),
                                                 static_cast<Py_ssize_t>(text.bytes.size()),
                                                 "surrogateescape");
        if (!decoded) throw error_already_set();
        return decoded;
    }
};

}  // namespace detail
}  // namespace pybind11

#endif  // TARVIK_PYTHON_BINDING_H
