// SPDX-License-Identifier: MIT
// How the tool writes messages and endpoints: as envelope lines or as JSON.
#ifndef TARVIK_TOOL_OUTPUT_H
#define TARVIK_TOOL_OUTPUT_H

#include "TarvikMessageLib.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tarvik {
namespace tool {

std::string TypeOf(const brenlo::tarvik::api::TarvikMessage& message);
std::string AppIdOf(const brenlo::tarvik::api::TarvikMessage& message);
std::string IdOf(const brenlo::tarvik::api::EndPoint& endPoint);
std::string AppIdOf(const brenlo::tarvik::api::EndPoint& endPoint);
// The target specifier of an application request or answer; empty for
// other messages.
std::string SpecifierOf(const brenlo::tarvik::api::TarvikMessage& message);
// The decoded payload of a host or suite message; empty for others.
std::string PayloadOf(const brenlo::tarvik::api::TarvikMessage& message);
// An error notification's code and its fault element.
std::string ErrorOf(const brenlo::tarvik::api::ErrorMessage& message);
std::string FaultOf(const brenlo::tarvik::api::ErrorMessage& message);

// The envelope on one line: line breaks (base64 payloads hold them) as
// character references, which an XML reader turns back into the same text.
std::string EnvelopeLine(const brenlo::tarvik::api::TarvikMessage& message);

// Every field of the message. A payload that is valid UTF-8 is given as
// text ("payloadFormat": "text"), any other as base64 ("base64").
nlohmann::json MessageJson(const brenlo::tarvik::api::TarvikMessage& message);
nlohmann::json EndPointJson(const brenlo::tarvik::api::EndPoint& endPoint);
// One line of JSON. Texts that are not UTF-8 (application ids are bytes)
// get U+FFFD in place of the bytes that are not.
std::string JsonLine(const nlohmann::json& value);

// Base64 without line breaks.
std::string Base64(const std::string& bytes);

}  // namespace tool
}  // namespace tarvik

#endif  // TARVIK_TOOL_OUTPUT_H
