// SPDX-License-Identifier: MIT
// Message XML written and taken apart by hand, for the tests of every part:
// an oracle apart from the library's writer and readers, so that a test
// compares the library with the form itself and not with its own code.
#ifndef TARVIK_TESTS_SUPPORT_MESSAGE_XML_H
#define TARVIK_TESTS_SUPPORT_MESSAGE_XML_H

#include <string>
#include <vector>

namespace tarvik {
namespace test {

// Text as XML character data: the five reserved characters as entity
// references, every other byte unchanged.
inline std::string XmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// The XML form of an endpoint, its texts written as given (already XML).
inline std::string EndPointXml(const std::string& id, const std::string& appId) {
    return "<endPoint><endPointId>" + id + "</endPointId><appId>" + appId + "</appId></endPoint>";
}

// The invalid endpoint's XML form.
const std::string INVALID_XML = EndPointXml("INVALID", "INVALID");

// An endpoint-list data element: the check-only flag's text, then the
// source's and the list's XML as given.
inline std::string EndPointListData(const std::string& flag, const std::string& source,
                                    const std::string& list) {
    return "<data><checkServiceOnly>" + flag + "</checkServiceOnly><result><source>" + source +
           "</source><endPoints>" + list + "</endPoints></result></data>";
}

// An endpoint-list request as the library writes it.
inline std::string EndPointListRequest(bool checkServiceOnly = false) {
    return EndPointListData(checkServiceOnly ? "true" : "false", INVALID_XML, "");
}

// A suite message's data element: the payload element's text, then the
// source's and the destinations' XML as given.
inline std::string SuiteData(const std::string& payload, const std::string& source,
                             const std::string& destinations) {
    return "<data><payload>" + payload + "</payload><payloadEncoding>BASE64</payloadEncoding><source>" +
           source + "</source><destinations>" + destinations + "</destinations></data>";
}

// The first text between open and close; empty when there is none.
inline std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    size_t a = text.find(open);
    if (a == std::string::npos) return "";
    a += open.size();
    size_t b = text.find(close, a);
    return b == std::string::npos ? "" : text.substr(a, b - a);
}

// The endpoint ids of XML holding endpoints, in order (for an endpoint
// list: the source first).
inline std::vector<std::string> ListedIds(const std::string& xml) {
    const std::string open = "<endPointId>";
    std::vector<std::string> ids;
    for (size_t at = 0; (at = xml.find(open, at)) != std::string::npos;) {
        at += open.size();
        ids.push_back(xml.substr(at, xml.find('<', at) - at));
    }
    return ids;
}

}  // namespace test
}  // namespace tarvik

#endif  // TARVIK_TESTS_SUPPORT_MESSAGE_XML_H
