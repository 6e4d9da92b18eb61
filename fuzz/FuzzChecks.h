// SPDX-License-Identifier: MIT
// Checks shared by the fuzz harnesses. Every reader takes text from other
// processes, so besides "no crash" each harness verifies what the readers'
// results promise: every size query equals the bytes its getter writes, a
// copy writes what its original writes, and writing a message or endpoint
// and reading it back settles on a fixed point. A broken promise aborts, so
// that libFuzzer (or the corpus replay) reports it.
#ifndef TARVIK_FUZZ_CHECKS_H
#define TARVIK_FUZZ_CHECKS_H

#include "GetEndPointsMessage.h"
#include "TarvikMessageCommon.h"
#include "TarvikMessageLib.h"

#include <rapidxml/rapidxml_print.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace tarvik_fuzz {

using brenlo::tarvik::api::EndPoint;
using brenlo::tarvik::api::ErrorMessage;
using brenlo::tarvik::api::GetAppPathMessage;
using brenlo::tarvik::api::GetTargetSpecifiersMessage;
using brenlo::tarvik::api::HostMessage;
using brenlo::tarvik::api::IsAppInstalledMessage;
using brenlo::tarvik::api::IsAppRunningMessage;
using brenlo::tarvik::api::LaunchAppMessage;
using brenlo::tarvik::api::MessageUtil;
using brenlo::tarvik::api::SuiteMessage;
using brenlo::tarvik::api::TarvikMessage;
using brenlo::tarvik::impl::GetEndPointsMessage;

using MessagePtr = std::unique_ptr<TarvikMessage>;

[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void Require(bool ok, const char* what) {
    if (!ok) Fail(what);
}

// Written one byte past the promised size; a getter that overruns by one
// byte clobbers it (AddressSanitizer catches anything further).
constexpr char CANARY = '\x5a';

// Runs a copy-out getter on a buffer of size + 1 bytes and checks that it
// wrote exactly size bytes ending in a NUL: the library's CopyOut trusts
// that promise, this tests it. Returns the bytes before the NUL, which may
// themselves hold NULs (payloads).
template <class Getter>
std::string CheckedCopy(size_t size, Getter get, const char* what) {
    Require(size >= 1, what);
    std::vector<char> buffer(size + 1, CANARY);
    get(buffer.data());
    Require(buffer[size] == CANARY, what);
    Require(buffer[size - 1] == '\0', what);
    return std::string(buffer.data(), size - 1);
}

// The same for a text: no NUL may come before the last byte either.
template <class Getter>
std::string CheckedText(size_t size, Getter get, const char* what) {
    std::string text = CheckedCopy(size, get, what);
    Require(std::strlen(text.c_str()) == text.size(), what);
    return text;
}

inline bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// True for a non-empty text of XML white space only, which reads back empty.
inline bool IsBlank(const std::string& text) {
    return !text.empty() && text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Element nesting of XML text as the library writes it (no comments, no
// markup inside values, which are escaped).
inline size_t XmlDepth(const std::string& xml) {
    size_t depth = 0, deepest = 0;
    for (size_t i = 0; i < xml.size(); ++i) {
        if (xml[i] != '<') continue;
        if (i + 1 < xml.size() && xml[i + 1] == '/') {
            if (depth) --depth;
            continue;
        }
        deepest = std::max(deepest, ++depth);
        size_t close = xml.find('>', i);
        if (close != std::string::npos && close > i && xml[close - 1] == '/' && depth) --depth;
    }
    return deepest;
}

// Checks an endpoint's getters; returns its XML form.
inline std::string CheckEndPoint(const EndPoint& endPoint) {
    std::string id = CheckedText(endPoint.GetIdSize(), [&](char* b) { endPoint.GetId(b); },
                                 "EndPoint::GetIdSize == bytes of GetId");
    std::string appId = CheckedText(endPoint.GetAppIdSize(), [&](char* b) { endPoint.GetAppId(b); },
                                    "EndPoint::GetAppIdSize == bytes of GetAppId");
    std::string xml = CheckedText(endPoint.GetXmlSize(), [&](char* b) { endPoint.ToXml(b); },
                                  "EndPoint::GetXmlSize == bytes of ToXml");
    endPoint.ToXml(nullptr);
    Require(xml.rfind("<endPoint><endPointId>", 0) == 0 && EndsWith(xml, "</appId></endPoint>"),
            "EndPoint::ToXml writes one endPoint element");
    Require(xml.size() >= 61 + id.size() + appId.size(), "EndPoint::ToXml holds both texts");

    EndPoint copy(endPoint);
    Require(copy == endPoint && !(copy != endPoint), "a copied endpoint equals its original");
    EndPoint assigned;
    assigned = endPoint;
    Require(assigned == endPoint, "an assigned endpoint equals its source");
    return xml;
}

// Writes an endpoint and reads it back: unchanged unless a text was white
// space only (it reads back empty), and stable from the second round on.
inline void CheckEndPointRoundTrip(const EndPoint& endPoint) {
    std::string xml = CheckEndPoint(endPoint);
    EndPoint second = EndPoint::Create(xml.c_str());
    std::string secondXml = CheckEndPoint(second);
    EndPoint third = EndPoint::Create(secondXml.c_str());
    Require(third == second, "endpoint XML read back settles after one round");

    std::string id = CheckedText(endPoint.GetIdSize(), [&](char* b) { endPoint.GetId(b); }, "GetId");
    std::string appId =
        CheckedText(endPoint.GetAppIdSize(), [&](char* b) { endPoint.GetAppId(b); }, "GetAppId");
    if (!IsBlank(id) && !IsBlank(appId))
        Require(second == endPoint, "endpoint XML reads back as the same endpoint");
}

inline void CheckEndPointList(size_t count, void (*fill)(const void*, EndPoint*), const void* owner) {
    if (count == 0) return;
    std::unique_ptr<EndPoint[]> list(new EndPoint[count]);
    fill(owner, list.get());
    for (size_t i = 0; i < count; ++i) CheckEndPoint(list[i]);
}

template <class Message>
void CheckPayload(const Message& message) {
    CheckedCopy(message.GetPayloadSize(), [&](char* b) { message.GetPayload(b); },
            "GetPayloadSize == bytes of GetPayload");
    message.GetPayload(nullptr);
}

template <class Message>
void CheckTargetSpecifier(const Message& message) {
    CheckedText(message.GetTargetSpecifierSize(), [&](char* b) { message.GetTargetSpecifier(b); },
                "GetTargetSpecifierSize == bytes of GetTargetSpecifier");
}

// The getters of the concrete classes.
inline void CheckOwnFields(const TarvikMessage& message) {
    if (auto* m = dynamic_cast<const HostMessage*>(&message)) {
        Require(m->GetScope() == brenlo::tarvik::api::HOST, "a host message has scope HOST");
        Require(HostMessage::IsHostMessage(*m), "a factory-made host message has the host prefix");
        CheckPayload(*m);
        return;
    }
    Require(message.GetScope() == brenlo::tarvik::api::SUITE, "every other message has scope SUITE");
    if (auto* m = dynamic_cast<const SuiteMessage*>(&message)) {
        Require(SuiteMessage::IsSuiteMessage(*m), "a factory-made suite message has the suite prefix");
        CheckPayload(*m);
        CheckEndPoint(m->GetSource());
        CheckEndPointList(
            m->GetDestinationCount(),
            [](const void* o, EndPoint* out) { static_cast<const SuiteMessage*>(o)->GetDestinations(out); },
            m);
    } else if (auto* m = dynamic_cast<const GetEndPointsMessage*>(&message)) {
        CheckEndPoint(m->GetSourceEndPoint());
        CheckEndPointList(
            m->GetResultCount(),
            [](const void* o, EndPoint* out) { static_cast<const GetEndPointsMessage*>(o)->GetResult(out); },
            m);
    } else if (auto* m = dynamic_cast<const GetTargetSpecifiersMessage*>(&message)) {
        size_t count = m->GetResultCount();
        for (size_t i = 0; i < count; ++i)
            CheckedText(m->GetResultSize(i), [&](char* b) { m->GetResult(i, b); },
                        "GetResultSize(i) == bytes of GetResult(i)");
        Require(m->GetResultSize(count) == 0, "GetResultSize past the end is 0");
        char untouched = CANARY;
        m->GetResult(count, &untouched);
        Require(untouched == CANARY, "GetResult past the end writes nothing");
    } else if (auto* m = dynamic_cast<const GetAppPathMessage*>(&message)) {
        CheckTargetSpecifier(*m);
        CheckedText(m->GetResultSize(), [&](char* b) { m->GetResult(b); },
                    "GetResultSize == bytes of GetResult");
    } else if (auto* m = dynamic_cast<const IsAppInstalledMessage*>(&message)) {
        CheckTargetSpecifier(*m);
    } else if (auto* m = dynamic_cast<const IsAppRunningMessage*>(&message)) {
        CheckTargetSpecifier(*m);
    } else if (auto* m = dynamic_cast<const LaunchAppMessage*>(&message)) {
        CheckTargetSpecifier(*m);
        CheckedText(m->GetCmdLineSize(), [&](char* b) { m->GetCmdLine(b); },
                    "GetCmdLineSize == bytes of GetCmdLine");
    } else if (auto* m = dynamic_cast<const ErrorMessage*>(&message)) {
        CheckedText(m->GetErrorSize(), [&](char* b) { m->GetError(b); }, "GetErrorSize == bytes of GetError");
        CheckedText(m->GetFaultSize(), [&](char* b) { m->GetFault(b); }, "GetFaultSize == bytes of GetFault");
    } else {
        Fail("the factory made a message of an unknown class");
    }
}

inline std::string DataOf(const TarvikMessage& message) {
    return CheckedText(message.GetDataSize(), [&](char* b) { message.GetData(b); },
                       "GetDataSize == strlen(GetData) + 1");
}

// Checks every getter of a message; returns its envelope.
inline std::string CheckMessage(const TarvikMessage& message) {
    std::string type = CheckedText(message.GetTypeSize(), [&](char* b) { message.GetType(b); },
                                   "GetTypeSize == bytes of GetType");
    CheckedText(message.GetAppIdSize(), [&](char* b) { message.GetAppId(b); },
                "GetAppIdSize == bytes of GetAppId");
    std::string data = DataOf(message);
    std::string xml = CheckedText(message.GetXmlSize(), [&](char* b) { message.ToXml(b); },
                                  "GetXmlSize == strlen(ToXml) + 1");
    message.GetData(nullptr);
    message.ToXml(nullptr);
    Require(data.rfind("<data>", 0) == 0 && EndsWith(data, "</data>"), "GetData writes one data element");
    Require(xml.rfind("<message><extensionId></extensionId><type>", 0) == 0 && EndsWith(xml, data + "</message>"),
            "ToXml embeds the data element unchanged");
    CheckOwnFields(message);
    return xml;
}

// A copy made by Clone or by assignment writes what the original writes;
// assignment leaves the target's type and application id alone.
template <class Message>
void CheckAssignment(const TarvikMessage& message, Message&& target) {
    auto& source = dynamic_cast<const std::decay_t<Message>&>(message);
    std::string typeBefore = CheckedText(target.GetTypeSize(), [&](char* b) { target.GetType(b); }, "GetType");
    target = source;
    Require(DataOf(target) == DataOf(message), "an assigned message writes the source's data");
    std::string typeAfter = CheckedText(target.GetTypeSize(), [&](char* b) { target.GetType(b); }, "GetType");
    Require(typeAfter == typeBefore, "assignment keeps the target's type");
    Require(target.GetAppIdSize() == 1, "assignment keeps the target's application id");
    const auto& self = target;
    target = self;
    Require(DataOf(target) == DataOf(message), "self-assignment changes nothing");
}

inline void CheckCopies(const TarvikMessage& message, const std::string& xml) {
    MessagePtr clone(message.Clone());
    Require(clone != nullptr, "Clone gives a message");
    const TarvikMessage& cloned = *clone;
    Require(typeid(cloned) == typeid(message), "Clone gives the same class");
    Require(CheckMessage(*clone) == xml, "Clone writes the same envelope");

    if (dynamic_cast<const HostMessage*>(&message))
        CheckAssignment(message, HostMessage((std::string(HostMessage::TYPE_PREFIX) + "target").c_str()));
    else if (dynamic_cast<const SuiteMessage*>(&message))
        CheckAssignment(message, SuiteMessage((std::string(SuiteMessage::TYPE_PREFIX) + "target").c_str()));
    else if (dynamic_cast<const GetEndPointsMessage*>(&message))
        CheckAssignment(message, GetEndPointsMessage());
    else if (dynamic_cast<const GetTargetSpecifiersMessage*>(&message))
        CheckAssignment(message, GetTargetSpecifiersMessage());
    else if (dynamic_cast<const GetAppPathMessage*>(&message))
        CheckAssignment(message, GetAppPathMessage());
    else if (dynamic_cast<const IsAppInstalledMessage*>(&message))
        CheckAssignment(message, IsAppInstalledMessage());
    else if (dynamic_cast<const IsAppRunningMessage*>(&message))
        CheckAssignment(message, IsAppRunningMessage());
    else if (dynamic_cast<const LaunchAppMessage*>(&message))
        CheckAssignment(message, LaunchAppMessage());
    else if (dynamic_cast<const ErrorMessage*>(&message))
        CheckAssignment(message, ErrorMessage());
}

// The whole set of checks for a message that came from a reader: getters,
// copies, and the envelope read back by the factory. A text of white space
// only reads back empty, so the envelope need not come back identical the
// first time, but from the second round on it must.
inline void CheckMessageRoundTrip(const TarvikMessage& message) {
    std::string xml = CheckMessage(message);
    CheckCopies(message, xml);

    MessagePtr second(MessageUtil::CreateMessage(xml.c_str()));
    if (!second) {
        // An error message's fault is stored XML that the envelope nests two
        // levels deeper than its data element; near the parser's depth bound
        // the envelope may be too deep to read.
        auto* error = dynamic_cast<const ErrorMessage*>(&message);
        Require(error && XmlDepth(xml) > brenlo::tarvik::impl::TarvikMessageCommon::MAX_XML_DEPTH,
                "the factory reads back the envelope that ToXml wrote");
        return;
    }
    const TarvikMessage& readBack = *second;
    Require(typeid(readBack) == typeid(message), "the envelope reads back as the same class");
    std::string secondXml = CheckMessage(*second);
    std::string type = CheckedText(message.GetTypeSize(), [&](char* b) { message.GetType(b); }, "GetType");
    std::string secondType =
        CheckedText(second->GetTypeSize(), [&](char* b) { second->GetType(b); }, "GetType");
    Require(secondType == type, "the envelope reads back with the same type");

    MessagePtr third(MessageUtil::CreateMessage(secondXml.c_str()));
    Require(third != nullptr, "the factory reads back a re-written envelope");
    Require(CheckMessage(*third) == secondXml, "envelope read back settles after one round");
}

// The parse's nesting guard: its quick bound may answer "within" only where
// its full walk does. Small limits, so that fuzzed texts reach them.
inline void CheckNestingBound(const std::string& text) {
    namespace xml = brenlo::tarvik::impl::xml;
    const size_t length = std::strlen(text.c_str());
    for (size_t limit : {0, 1, 2, 3, 5, 8, 16})
        if (xml::QuickNestingWithin(text.c_str(), length, limit))
            Require(xml::NestingWithin(text.c_str(), limit), "the quick nesting bound agrees with the walk");
}

// The element printed back to text by rapidxml, NUL bytes and all.
inline std::string Printed(const rapidxml::xml_node<char>* node) {
    std::string text;
    rapidxml::print(std::back_inserter(text), *node, rapidxml::print_no_indenting);
    return text;
}

// What EndPoint::Create makes of each "endPoint" child printed back: the
// entries of an endpoint list by their definition.
inline std::vector<std::string> ListAsPrinted(rapidxml::xml_node<char>* parent) {
    std::vector<std::string> list;
    if (parent == nullptr) return list;
    for (rapidxml::xml_node<char>* n = parent->first_node("endPoint"); n; n = n->next_sibling("endPoint"))
        list.push_back(CheckEndPoint(EndPoint::Create(Printed(n).c_str())));
    return list;
}

inline std::string SourceAsPrinted(rapidxml::xml_node<char>* parent) {
    std::vector<std::string> list = ListAsPrinted(parent);
    return list.size() == 1 ? list[0] : CheckEndPoint(EndPoint::INVALID_ENDPOINT);
}

inline void RequireList(size_t count, void (*fill)(const void*, EndPoint*), const void* owner,
                        const std::vector<std::string>& want, const char* what) {
    Require(count == want.size(), what);
    if (count == 0) return;
    std::unique_ptr<EndPoint[]> list(new EndPoint[count]);
    fill(owner, list.get());
    for (size_t i = 0; i < count; ++i) Require(CheckEndPoint(list[i]) == want[i], what);
}

// The readers that take an element as its printed form (the entries of an
// endpoint list or a source, the error message's fault) read it in place.
// That must give what reading the printed form gives: where printing leaves
// something out, so does the reader, and a fault that would print with a NUL
// (cut there, so unreadable) is not read. message has read text by SetData;
// before is its data from before.
inline void CheckReadsAsPrinted(const TarvikMessage& message, const std::string& text,
                                const std::string& before) {
    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    if (!brenlo::tarvik::impl::TarvikMessageCommon::ParseXml(document, text.c_str(), buffer)) return;
    rapidxml::xml_node<char>* data = document.first_node("data");
    if (data == nullptr) return;
    const auto child = [](rapidxml::xml_node<char>* parent, const char* name) {
        return parent != nullptr ? parent->first_node(name) : nullptr;
    };

    if (auto* m = dynamic_cast<const SuiteMessage*>(&message)) {
        Require(CheckEndPoint(m->GetSource()) == SourceAsPrinted(child(data, "source")),
                "a suite source reads as its printed form");
        RequireList(
            m->GetDestinationCount(),
            [](const void* o, EndPoint* out) { static_cast<const SuiteMessage*>(o)->GetDestinations(out); }, m,
            ListAsPrinted(child(data, "destinations")), "suite destinations read as their printed form");
    } else if (auto* m = dynamic_cast<const GetEndPointsMessage*>(&message)) {
        rapidxml::xml_node<char>* result = child(data, "result");
        rapidxml::xml_node<char>* list = child(result, "endPoints");
        rapidxml::xml_node<char>* source = child(result, "source");
        if (list == nullptr || source == nullptr || child(data, "checkServiceOnly") == nullptr) return;
        Require(CheckEndPoint(m->GetSourceEndPoint()) == SourceAsPrinted(source),
                "a reply's source reads as its printed form");
        RequireList(
            m->GetResultCount(),
            [](const void* o, EndPoint* out) { static_cast<const GetEndPointsMessage*>(o)->GetResult(out); }, m,
            ListAsPrinted(list), "a reply's endpoints read as their printed form");
    } else if (auto* m = dynamic_cast<const ErrorMessage*>(&message)) {
        rapidxml::xml_node<char>* error = child(data, "error");
        rapidxml::xml_node<char>* fault = child(data, "fault");
        if (error == nullptr || fault == nullptr) return;
        const std::string printed = Printed(fault);
        const std::string readable = printed.c_str();  // what a reader of the printed text sees
        ErrorMessage second;
        second.SetData(("<data><error/>" + readable + "</data>").c_str());
        const bool secondRead = second.GetFaultSize() > 1;
        if (readable.size() != printed.size()) {
            Require(DataOf(message) == before, "a fault that prints with a NUL is not read");
            Require(!secondRead, "a fault printed up to a NUL does not read");
            return;
        }
        Require(secondRead, "a printed fault reads");
        Require(CheckedText(m->GetFaultSize(), [&](char* b) { m->GetFault(b); }, "GetFault") == printed,
                "the fault is read as its printed form");
        Require(CheckedText(m->GetErrorSize(), [&](char* b) { m->GetError(b); }, "GetError") ==
                    std::string(error->value()),
                "the error is read along with its fault");
    }
}

}  // namespace tarvik_fuzz

#endif  // TARVIK_FUZZ_CHECKS_H
