#include "TarvikMessageLib.h"

#include "TarvikMessageCommon.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace api {

using impl::TarvikMessageCommon;
using impl::XmlWriter;

namespace {

const char* const INVALID_TEXT = "INVALID";

// A new owned copy of the text, or null for null.
char* Duplicate(const char* text) {
    char* copy = nullptr;
    TarvikMessageCommon::SetString(text, &copy);
    return copy;
}

// Absent compares as empty.
bool SameText(const char* a, const char* b) {
    return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

size_t WriteEndPoint(XmlWriter& writer, const char* id, const char* appId) {
    writer.Tag("<endPoint>");
    writer.Element("<endPointId>", id, "</endPointId>");
    writer.Element("<appId>", appId, "</appId>");
    writer.Tag("</endPoint>");
    return writer.Finish();
}

}  // namespace

// The first object the library builds when it is loaded (the application
// table follows at 102): messages and the dispatcher copy it from their own
// constructors, so it must exist before any of them, in any link order.
__attribute__((init_priority(101))) const EndPoint EndPoint::INVALID_ENDPOINT;

EndPoint::EndPoint() : id(nullptr), appId(nullptr) {
    std::unique_ptr<char[]> newId(Duplicate(INVALID_TEXT));
    appId = Duplicate(INVALID_TEXT);
    id = newId.release();
}

EndPoint::EndPoint(const EndPoint& other) : id(nullptr), appId(nullptr) {
    std::unique_ptr<char[]> newId(Duplicate(other.id));
    appId = Duplicate(other.appId);
    id = newId.release();
}

EndPoint::~EndPoint() {
    delete[] id;
    delete[] appId;
}

EndPoint& EndPoint::operator=(const EndPoint& other) {
    if (this == &other) return *this;
    // Both copies exist before anything changes: a failed allocation leaves
    // the target as it was.
    std::unique_ptr<char[]> newId(Duplicate(other.id));
    std::unique_ptr<char[]> newAppId(Duplicate(other.appId));
    delete[] id;
    delete[] appId;
    id = newId.release();
    appId = newAppId.release();
    return *this;
}

bool EndPoint::operator==(const EndPoint& other) const {
    return this == &other || (SameText(id, other.id) && SameText(appId, other.appId));
}

bool EndPoint::operator!=(const EndPoint& other) const { return !(*this == other); }

EndPoint EndPoint::Create(const char* xml) {
    EndPoint endPoint;
    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    if (!TarvikMessageCommon::ParseXml(document, xml, buffer)) return endPoint;
    rapidxml::xml_node<char>* node = impl::xml::Child(&document, "endPoint");
    rapidxml::xml_node<char>* idNode = impl::xml::Child(node, "endPointId");
    rapidxml::xml_node<char>* appIdNode = impl::xml::Child(node, "appId");
    if (idNode == nullptr || appIdNode == nullptr) return endPoint;
    endPoint.SetId(impl::xml::Text(idNode));
    endPoint.SetAppId(impl::xml::Text(appIdNode));
    return endPoint;
}

size_t EndPoint::GetXmlSize() const {
    XmlWriter counter(nullptr);
    return WriteEndPoint(counter, id, appId);
}

void EndPoint::ToXml(char* buffer) const {
    if (buffer == nullptr) return;
    XmlWriter writer(buffer);
    WriteEndPoint(writer, id, appId);
}

size_t EndPoint::GetIdSize() const { return TarvikMessageCommon::GetStringSize(id, true); }
void EndPoint::GetId(char* buffer) const { TarvikMessageCommon::GetString(buffer, id); }
void EndPoint::SetId(const char* newId) { TarvikMessageCommon::SetString(newId, &id); }

size_t EndPoint::GetAppIdSize() const { return TarvikMessageCommon::GetStringSize(appId, true); }
void EndPoint::GetAppId(char* buffer) const { TarvikMessageCommon::GetString(buffer, appId); }
void EndPoint::SetAppId(const char* newAppId) { TarvikMessageCommon::SetString(newAppId, &appId); }

}  // namespace api
}  // namespace tarvik
}  // namespace brenlo
