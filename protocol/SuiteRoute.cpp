// SPDX-License-Identifier: MIT
#include "SuiteRoute.h"

#include "CopyOut.h"
#include "TarvikMessageLib.h"

namespace tarvik {
namespace protocol {

namespace api = brenlo::tarvik::api;

namespace {

// A cursor over canonical text: each step either matches exactly or
// fails, and then the caller falls back to the full reader.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // Text that ends inside the literal is a mismatch, and the cursor moves only on a match.
    bool Literal(std::string_view literal) {
        if (text_.compare(at_, literal.size(), literal) != 0) return false;
        at_ += literal.size();
        return true;
    }
    bool Peek(std::string_view literal) const { return text_.compare(at_, literal.size(), literal) == 0; }
    // Plain text up to the next '<': no entity reference, so that it reads
    // as exactly these bytes.
    bool PlainText(std::string_view& out) {
        // The '<' stays unread for the next Literal. An empty element succeeds with an empty out.
        size_t end = text_.find('<', at_);
        if (end == std::string_view::npos) return false;
        out = text_.substr(at_, end - at_);
        if (out.find('&') != std::string_view::npos) return false;
        at_ = end;
        return true;
    }
    bool AtEnd() const { return at_ == text_.size(); }

private:
    std::string_view text_;
    // Stays at or below text_.size(), because it moves only over text already matched or found;
    // beyond it, compare and substr would throw.
    size_t at_ = 0;
};

// Tags must follow each other without whitespace, and out is written only once the whole element
// has matched.
bool EndPointElement(Scanner& s, RouteEndPoint& out) {
    std::string_view id, appId;
    if (!s.Literal("<endPoint><endPointId>") || !s.PlainText(id) || !s.Literal("</endPointId><appId>") ||
        !s.PlainText(appId) || !s.Literal("</appId></endPoint>"))
        return false;
    out.id.assign(id);
    out.appId.assign(appId);
    return true;
}

RouteEndPoint FromEndPoint(const api::EndPoint& e) {
    using brenlo::tarvik::impl::CopyOut;
    return {CopyOut(e.GetIdSize(), [&](char* buffer) { e.GetId(buffer); }),
            CopyOut(e.GetAppIdSize(), [&](char* buffer) { e.GetAppId(buffer); })};
}

}  // namespace

// Builds the route in a local and moves it out at the end, so route is untouched when the result
// is false.
bool ReadCanonicalSuiteRoute(std::string_view data, SuiteRoute& route) {
    Scanner s(data);
    std::string_view ignored;
    SuiteRoute out;
    if (!s.Literal("<data><payload>") || !s.PlainText(ignored) ||
        !s.Literal("</payload><payloadEncoding>") || !s.PlainText(ignored) ||
        !s.Literal("</payloadEncoding><source>") || !EndPointElement(s, out.source) ||
        !s.Literal("</source><destinations>"))
        return false;
    // Each pass consumes a whole endPoint or returns, so the loop ends on truncated text too. A
    // list with no entries is accepted.
    while (!s.Peek("</destinations>")) {
        out.destinations.emplace_back();
        if (!EndPointElement(s, out.destinations.back())) return false;
    }
    // Anything after the closing tag, even a newline, makes the form non-canonical.
    if (!s.Literal("</destinations></data>") || !s.AtEnd()) return false;
    route = std::move(out);
    return true;
}

SuiteRoute ReadSuiteRouteFully(const char* data) {
    api::SuiteMessage message(api::SuiteMessage::TYPE_PREFIX);
    message.SetData(data);
    SuiteRoute route;
    route.source = FromEndPoint(message.GetSource());
    size_t count = message.GetDestinationCount();
    // GetDestinations takes no length, so the vector must have the count's size before the fill.
    std::vector<api::EndPoint> destinations(count);
    message.GetDestinations(destinations.data());
    for (const auto& d : destinations) route.destinations.push_back(FromEndPoint(d));
    return route;
}

SuiteRoute ReadSuiteRoute(const char* data) {
    SuiteRoute route;
    // A string_view cannot be built from a null pointer, hence the test. Null, like any text the
    // fast path declines, goes to the full reader.
    if (data && ReadCanonicalSuiteRoute(std::string_view(data), route)) return route;
    return ReadSuiteRouteFully(data);
}

}  // namespace protocol
}  // namespace tarvik
