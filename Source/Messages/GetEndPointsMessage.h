// SPDX-License-Identifier: MIT
// The endpoint-list request and reply, internal to the library.
#ifndef TARVIK_GET_END_POINTS_MESSAGE_H
#define TARVIK_GET_END_POINTS_MESSAGE_H

#include "TarvikMessageLib.h"

namespace brenlo {
namespace tarvik {
namespace impl {

class TARVIK_API GetEndPointsMessage : public api::TarvikMessage {
public:
    static const char* const TYPE;  // "tarvik.GetEndPoints"

    GetEndPointsMessage();
    GetEndPointsMessage(const GetEndPointsMessage& other);
    GetEndPointsMessage& operator=(const GetEndPointsMessage& other);
    ~GetEndPointsMessage() override;

    api::TarvikMessage* Clone() const override;
    size_t GetDataSize() const override;
    void GetData(char* buffer) const override;
    void SetData(const char* xml) override;

    void SetCheckServiceOnly();
    // Read by the router, which installs only replies without the flag.
    bool GetCheckServiceOnly() const;
    api::EndPoint GetSourceEndPoint() const;
    size_t GetResultCount() const;
    void GetResult(api::EndPoint* out) const;

private:
    api::EndPoint* result;
    api::EndPoint source;
    size_t resultCount;
    bool checkServiceOnly;
};

}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_GET_END_POINTS_MESSAGE_H
