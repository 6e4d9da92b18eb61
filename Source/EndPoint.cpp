// SPDX-License-Identifier: MIT
#include "TarvikMessageLib.h"

#include "TarvikMessageCommon.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace api {

using impl::TarvikMessageCommon;
using impl::XmlWriter;

namespace {

// Absent compares as empty.
bool SameText(const char* a, const char* b) {
    return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

size_t WriteEndPoint(XmlWriter& writer, const char* id, const char* appId) {
    writer.EndPointElement(id, appId);
    return writer.Finish();
}

// While set, endpoints default-constructed on this thread take their texts
// from this source instead of copying "INVALID": the readers build whole
// lists with their final texts, without making and dropping two copies of
// "INVALID" per entry. Against plain construction (default endpoints, then
// SetId and SetAppId, and an assigned source) this and Adopt below take a
// quarter to a third off reading endpoint lists: SetData of a suite message
// with four endpoints 0.73 -> 0.60 us, of a reply with 100 endpoints
// 18.9 -> 13.4 us (codec benchmark).
thread_local impl::endpoints::TextSource* t_source = nullptr;

}  // namespace

// The first object the library builds when it is loaded (the application
// table follows at 102): messages and the dispatcher copy it from their own
// constructors, so it must exist before any of them, in any link order.
__attribute__((init_priority(101))) const EndPoint EndPoint::INVALID_ENDPOINT;

EndPoint::EndPoint() : id(nullptr), appId(nullptr) {
    impl::EndPointTexts texts = t_source != nullptr ? t_source->Next() : impl::InvalidTexts();
    id = texts.id.release();
    appId = texts.appId.release();
}

EndPoint::EndPoint(const EndPoint& other) : id(nullptr), appId(nullptr) {
    impl::SetStringPair(other.id, &id, other.appId, &appId);
}

EndPoint::~EndPoint() {
    delete[] id;
    delete[] appId;
}

EndPoint& EndPoint::operator=(const EndPoint& other) {
    if (this == &other) return *this;
    // Both copies exist before anything changes: a failed allocation leaves
    // the target as it was.
    impl::SetStringPair(other.id, &id, other.appId, &appId);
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

namespace impl {
namespace endpoints {

using api::EndPoint;

namespace {

// Sets the thread's source for as long as it lives.
class SourceScope {
public:
    explicit SourceScope(TextSource* source) { api::t_source = source; }
    ~SourceScope() { api::t_source = nullptr; }
    SourceScope(const SourceScope&) = delete;
    SourceScope& operator=(const SourceScope&) = delete;
};

class OneTexts : public TextSource {
public:
    explicit OneTexts(EndPointTexts& texts) : texts(texts) {}
    EndPointTexts Next() override { return std::move(texts); }

private:
    EndPointTexts& texts;
};

}  // namespace

void Adopt(EndPoint& target, EndPointTexts& texts) noexcept {
    // The same endpoint again, built over the old one; taking over the texts
    // cannot fail, where an assignment would copy them (see t_source).
    OneTexts source(texts);
    target.~EndPoint();
    SourceScope scope(&source);
    new (&target) EndPoint();
}

std::unique_ptr<EndPoint[]> NewArray(TextSource& source, size_t count) {
    // When an element fails, array-new destroys those before it and frees
    // the array.
    SourceScope scope(&source);
    return std::unique_ptr<EndPoint[]>(new EndPoint[count]);
}

}  // namespace endpoints
}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo
