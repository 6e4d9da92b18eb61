// SPDX-License-Identifier: MIT
// Small helpers of the unit tests: every text is read through its size query
// into a buffer of exactly that size (so ASan catches a getter that writes
// more), and checked to end at its first NUL.
#ifndef TARVIK_UNIT_TEST_UTIL_H
#define TARVIK_UNIT_TEST_UTIL_H

#include "MessageXml.h"
#include "TarvikMessageLib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace tarvik_test {

// Calls get(buffer) with a buffer of size bytes prefilled with a marker, and
// checks that the text fills it exactly: its NUL is the last byte. (The
// library's CopyOut trusts the size; the tests check it.)
template <typename Get>
std::string Read(size_t size, Get get) {
    EXPECT_GT(size, 0u);
    std::vector<char> buffer(size, '\x7f');
    get(buffer.data());
    EXPECT_EQ(buffer.back(), '\0');
    EXPECT_EQ(std::strlen(buffer.data()) + 1, size) << "size query and written text disagree";
    return std::string(buffer.data());
}

// The dynamic class of a message.
inline const std::type_info& ClassOf(const brenlo::tarvik::api::TarvikMessage& m) { return typeid(m); }

// Self-assignment, written so that compilers do not flag it as a slip.
template <typename T>
void AssignToItself(T& object) {
    const T& same = object;
    object = same;
}

inline std::string Data(const brenlo::tarvik::api::TarvikMessage& m) {
    return Read(m.GetDataSize(), [&](char* b) { m.GetData(b); });
}

inline std::string Xml(const brenlo::tarvik::api::TarvikMessage& m) {
    return Read(m.GetXmlSize(), [&](char* b) { m.ToXml(b); });
}

inline std::string Type(const brenlo::tarvik::api::TarvikMessage& m) {
    return Read(m.GetTypeSize(), [&](char* b) { m.GetType(b); });
}

inline std::string AppId(const brenlo::tarvik::api::TarvikMessage& m) {
    return Read(m.GetAppIdSize(), [&](char* b) { m.GetAppId(b); });
}

inline std::string Xml(const brenlo::tarvik::api::EndPoint& e) {
    return Read(e.GetXmlSize(), [&](char* b) { e.ToXml(b); });
}

inline std::string Id(const brenlo::tarvik::api::EndPoint& e) {
    return Read(e.GetIdSize(), [&](char* b) { e.GetId(b); });
}

inline std::string AppId(const brenlo::tarvik::api::EndPoint& e) {
    return Read(e.GetAppIdSize(), [&](char* b) { e.GetAppId(b); });
}

inline brenlo::tarvik::api::EndPoint MakeEndPoint(const char* id, const char* appId) {
    brenlo::tarvik::api::EndPoint e;
    e.SetId(id);
    e.SetAppId(appId);
    return e;
}

// The XML forms of endpoints, written by hand.
using tarvik::test::EndPointXml;
using tarvik::test::INVALID_XML;

// Text nested depth elements deep: <a><a>...</a></a>.
inline std::string Nested(size_t depth, const std::string& inner = "") {
    std::string text;
    text.reserve(depth * 7 + inner.size());
    for (size_t i = 0; i < depth; ++i) text += "<a>";
    text += inner;
    for (size_t i = 0; i < depth; ++i) text += "</a>";
    return text;
}

}  // namespace tarvik_test

#endif  // TARVIK_UNIT_TEST_UTIL_H
