// SPDX-License-Identifier: MIT
#include "GetEndPointsMessage.h"

#include "EndPointListRequest.h"
#include "TarvikMessageCommon.h"

#include <utility>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace impl {

using api::EndPoint;

// Holds a source endpoint, an owned array of endpoints with its count, and a flag, and converts
// them to and from a data element. The flag can be set by a caller, while the source and the array
// come from SetData, copying or assignment. Readers take the count first and then have the array
// copied into their own storage. A null array goes with a count of zero, which lets the loops run
// without a null check.
const char* const GetEndPointsMessage::TYPE = "tarvik.GetEndPoints";

GetEndPointsMessage::GetEndPointsMessage()
    : result(nullptr), source(), resultCount(0), checkServiceOnly(false) {
    TarvikMessageCommon::SetString(TYPE, &type);
}

GetEndPointsMessage::GetEndPointsMessage(const GetEndPointsMessage& other)
    : TarvikMessage(other), result(nullptr), source(other.source), resultCount(0),
      checkServiceOnly(other.checkServiceOnly) {
    // source is a member: it is destroyed again if the copy of the list fails.
    result = CopyEndPoints(other.result, other.resultCount).release();
    // The count follows the array that was really made, so a null array is never paired with a
    // count above zero.
    resultCount = result != nullptr ? other.resultCount : 0;
}

GetEndPointsMessage& GetEndPointsMessage::operator=(const GetEndPointsMessage& other) {
    if (this == &other) return *this;
    // The copy and the source assignment may fail; both happen before the
    // target changes. The target's type, application id and scope are its own.
    GetEndPointsMessage copy(other);
    source = copy.source;
    // From here on there are only swaps; the copy ends up with the old array and frees it on
    // return.
    std::swap(result, copy.result);
    std::swap(resultCount, copy.resultCount);
    std::swap(checkServiceOnly, copy.checkServiceOnly);
    return *this;
}

GetEndPointsMessage::~GetEndPointsMessage() { delete[] result; }

api::TarvikMessage* GetEndPointsMessage::Clone() const { return new GetEndPointsMessage(*this); }

// Works one way: only SetData or an assignment can make the flag false again.
void GetEndPointsMessage::SetCheckServiceOnly() { checkServiceOnly = true; }

bool GetEndPointsMessage::GetCheckServiceOnly() const { return checkServiceOnly; }

EndPoint GetEndPointsMessage::GetSourceEndPoint() const { return source; }

size_t GetEndPointsMessage::GetResultCount() const { return resultCount; }

// The caller's array needs room for GetResultCount elements, as its size is not passed on.
void GetEndPointsMessage::GetResult(EndPoint* out) const {
    TarvikMessageCommon::GetEndPoints(out, result, resultCount);
}

namespace {

// Binds the message's fields to the shared writer, which takes the source and the list as
// callbacks. Sizing and writing both come through here, so their output has the same length. With
// a count of zero the result pointer is not read.
size_t WriteData(XmlWriter& writer, bool checkServiceOnly, const EndPoint& source,
                 const EndPoint* result, size_t count) {
    return endpointlist::WriteData(
        writer, checkServiceOnly, [&](XmlWriter& w) { w.Embed(source); },
        [&](XmlWriter& w) {
            for (size_t i = 0; i < count; ++i) w.Embed(result[i]);
        });
}

}  // namespace

size_t GetEndPointsMessage::GetDataSize() const {
    XmlWriter counter(nullptr);
    return WriteData(counter, checkServiceOnly, source, result, resultCount);
}

void GetEndPointsMessage::GetData(char* buffer) const {
    if (buffer == nullptr) return;
    XmlWriter writer(buffer);
    WriteData(writer, checkServiceOnly, source, result, resultCount);
}

void GetEndPointsMessage::SetData(const char* xml) {
    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    bool references;
    if (!xml::Parse(document, xml, buffer, &references)) return;
    rapidxml::xml_node<char>* data = xml::Child(&document, "data");
    rapidxml::xml_node<char>* resultNode = xml::Child(data, "result");
    rapidxml::xml_node<char>* listNode = xml::Child(resultNode, "endPoints");
    rapidxml::xml_node<char>* sourceNode = xml::Child(resultNode, "source");
    rapidxml::xml_node<char>* flagNode = xml::Child(data, "checkServiceOnly");
    // The list and the source sit inside the result element, but the flag is its sibling. If one
    // of the three is missing, the message stays as it was.
    if (listNode == nullptr || sourceNode == nullptr || flagNode == nullptr) return;

    // All four fields change together: everything new is built first, and
    // nothing after that can fail.
    EndPointTexts newSource = xml::SingleEndPoint(sourceNode, references);
    size_t newCount = 0;
    std::unique_ptr<EndPoint[]> newResult = xml::EndPointArray(listNode, &newCount, references);
    endpoints::Adopt(source, newSource);
    delete[] result;
    // The smart pointer owned the new array until here, so a failure while building it leaks
    // nothing; now the message owns it.
    result = newResult.release();
    resultCount = newCount;
    checkServiceOnly = xml::IsTrue(flagNode);
}

}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo
