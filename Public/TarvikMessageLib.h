// SPDX-License-Identifier: MIT
// TarvikMessage4: typed messages between cooperating desktop applications.
//
// Every text getter follows one convention: ask the size (which counts the
// terminating NUL), supply a buffer of at least that many bytes, call the
// getter. A null buffer receives nothing. Objects returned by a factory
// function or by Clone() belong to the caller.
#ifndef TARVIK_MESSAGE_LIB_H
#define TARVIK_MESSAGE_LIB_H

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define TARVIK_API
#else
#define TARVIK_API __attribute__((visibility("default")))
#endif

namespace brenlo {
namespace tarvik {

namespace impl {
class TarvikMessageCommon;
class GetEndPointsMessage;
class TarvikMessageDispatcher;
class ZOLTEventListener;
}  // namespace impl

namespace api {

enum MessageScope : std::int32_t { SUITE = 0, HOST = 1 };

enum EncodingFormat : std::int32_t { BASE64 = 0, BINX_BASE64 = 1 };

class MessageUtil;

// Abstract base of every message: scope, type, sender's application id, and
// the XML envelope that embeds the concrete class's <data> element.
class TARVIK_API TarvikMessage {
public:
    static const char* const TYPE_PREFIX;  // "tarvik."

    TarvikMessage(const TarvikMessage& other);
    // Virtual because factories and Clone() hand out base pointers, and deleting one must run the
    // concrete class's destructor to free its own texts.
    virtual ~TarvikMessage();

    virtual TarvikMessage* Clone() const = 0;
    // Virtual, while GetAppIdSize() is not: an override that writes some other text must still fit
    // the size reported there.
    virtual void GetAppId(char* buffer) const;
    virtual size_t GetDataSize() const = 0;
    virtual void GetData(char* buffer) const = 0;
    // Takes the data element as text. MessageUtil::CreateMessage passes a temporary string, so an
    // implementation must copy what it keeps and hold no pointer into it.
    virtual void SetData(const char* xml) = 0;
    // Sizing and writing are two separate virtual calls, so a class that overrides one has to
    // override the other to match, or ToXml() runs past the caller's buffer.
    virtual size_t GetXmlSize() const;
    virtual void ToXml(char* buffer) const;

    size_t GetAppIdSize() const;
    size_t GetTypeSize() const;
    void GetType(char* buffer) const;
    MessageScope GetScope() const;

protected:
    TarvikMessage();
    // Assigning through the base would share the owned texts of two objects;
    // each concrete class assigns its own fields instead.
    TarvikMessage& operator=(const TarvikMessage&) = delete;

    MessageScope scope;
    char* type;
    char* appId;

    friend class MessageUtil;
};

// The address of one participant: an endpoint id and an application id.
class TARVIK_API EndPoint {
public:
    // Also what a plain default-constructed endpoint holds and what Create() returns on failure,
    // so comparing against it detects both. An endpoint whose two texts really read "INVALID"
    // compares equal as well.
    static const EndPoint INVALID_ENDPOINT;  // "INVALID" / "INVALID"

    EndPoint();
    EndPoint(const EndPoint& other);
    // impl::endpoints::Adopt destroys an endpoint and builds a new one in its place, which holds
    // only for objects that are exactly an EndPoint and not a derived class.
    virtual ~EndPoint();
    EndPoint& operator=(const EndPoint& other);

    // Compares both texts byte by byte, so case counts: "a1" with "KWBX" differs from "a1" with
    // "kwbx". A null text equals an empty one.
    bool operator==(const EndPoint& other) const;
    bool operator!=(const EndPoint& other) const;

    // Expects an endPoint root with the children endPointId and appId. Both are looked up before
    // either is stored, so a missing one gives the whole invalid endpoint and not a half-filled
    // one.
    static EndPoint Create(const char* xml);

    // Runs the same writer as ToXml() with no buffer, so the two agree as long as no setter is
    // called in between.
    size_t GetXmlSize() const;
    void ToXml(char* buffer) const;

    size_t GetIdSize() const;
    void GetId(char* buffer) const;
    void SetId(const char* id);

    size_t GetAppIdSize() const;
    void GetAppId(char* buffer) const;
    void SetAppId(const char* appId);

private:
    char* id;
    char* appId;
};

// Request and answer share this class: the data element carries the specifier together with the
// path found. The result has no setter, so a receiver fills it through SetData().
class TARVIK_API GetAppPathMessage : public TarvikMessage {
public:
    // MessageUtil::CreateMessageByType compares this text in full, so a new message class needs
    // its own branch there before it can be created from an envelope.
    static const char* const TYPE;  // "tarvik.GetAppPath"

    GetAppPathMessage();
    GetAppPathMessage(const GetAppPathMessage& other);
    // Written by hand because the base's assignment is deleted, which would delete a defaulted one
    // too; it has to take over the base's fields itself.
    GetAppPathMessage& operator=(const GetAppPathMessage& other);
    ~GetAppPathMessage() override;

    TarvikMessage* Clone() const override;
    size_t GetDataSize() const override;
    void GetData(char* buffer) const override;
    void SetData(const char* xml) override;

    void SetTargetSpecifier(const char* specifier);
    size_t GetTargetSpecifierSize() const;
    void GetTargetSpecifier(char* buffer) const;
    size_t GetResultSize() const;
    void GetResult(char* buffer) const;

private:
    char* result;
    char* targetSpecifier;
};

class TARVIK_API IsAppInstalledMessage : public TarvikMessage {
public:
    static const char* const TYPE;  // "tarvik.IsAppInstalled"

    IsAppInstalledMessage();
    IsAppInstalledMessage(const IsAppInstalledMessage& other);
    IsAppInstalledMessage& operator=(const IsAppInstalledMessage& other);
    ~IsAppInstalledMessage() override;

    TarvikMessage* Clone() const override;
    size_t GetDataSize() const override;
    void GetData(char* buffer) const override;
    void SetData(const char* xml) override;

    void SetTargetSpecifier(const char* specifier);
    size_t GetTargetSpecifierSize() const;
    void GetTargetSpecifier(char* buffer) const;
    // A bool cannot tell "no" from "not answered yet", so read it only from a message that came
    // back as an answer.
    bool GetResult() const;

private:
    char* targetSpecifier;
    bool result;
};

class TARVIK_API IsAppRunningMessage : public TarvikMessage {
public:
    static const char* const TYPE;  // "tarvik.IsAppRunning"

    IsAppRunningMessage();
    IsAppRunningMessage(const IsAppRunningMessage& other);
    IsAppRunningMessage& operator=(const IsAppRunningMessage& other);
    ~IsAppRunningMessage() override;

    TarvikMessage* Clone() const override;
    size_t GetDataSize() const override;
    void GetData(char* buffer) const override;
    void SetData(const char* xml) override;

    void SetTargetSpecifier(const char* specifier);
    size_t GetTargetSpecifierSize() const;
    void GetTargetSpecifier(char* buffer) const;
    bool GetResult() const;

private:
    char* targetSpecifier;
    bool result;
};

// The specifier, command line and focus flag have setters and describe the launch; the result has
// none and can only be read.
class TARVIK_API LaunchAppMessage : public TarvikMessage {
public:
    static const char* const TYPE;  // "tarvik.LaunchApp"

    LaunchAppMessage();
    LaunchAppMessage(const LaunchAppMessage& other);
    LaunchAppMessage& operator=(const LaunchAppMessage& other);
    ~LaunchAppMessage() override;

    TarvikMessage* Clone() const override;
    size_t GetDataSize() const override;
    void GetData(char* buffer) const override;
    void SetData(const char* xml) override;

    void SetTargetSpecifier(const char* specifier);
    size_t GetTargetSpecifierSize() const;
    void GetTargetSpecifier(char* buffer) const;
    void SetCmdLine(const char* cmdLine);
    size_t GetCmdLineSize() const;
    void GetCmdLine(char* buffer) const;
    void SetFocus(bool focus);
    bool GetFocus() const;
    bool GetResult() const;

private:
    char* targetSpecifier;
    char* cmdLine;
    bool focus;
    bool result;
};

class TARVIK_API ErrorMessage : public TarvikMessage {
public:
    static const char* const TYPE;                           // "tarvik.ErrorMessage"
    static const char* const APP_NOT_INSTALLED_ERROR;        // "AppNotInstalled"
    static const char* const DESTINATION_UNREACHABLE_ERROR;  // "DestinationUnreachable"

    ErrorMessage();
    ErrorMessage(const ErrorMessage& other);
    ErrorMessage& operator=(const ErrorMessage& other);
    ~ErrorMessage() override;

    TarvikMessage* Clone() const override;
    size_t GetDataSize() const override;
    void GetData(char* buffer) const override;
    void SetData(const char* xml) override;

    size_t GetErrorSize() const;
    void GetError(char* buffer) const;
    // The whole <fault> element as XML text.
    size_t GetFaultSize() const;
    void GetFault(char* buffer) const;

private:
    char* error;
    char* fault;
};

// Free-form message of scope HOST carrying arbitrary bytes as base64 text.
class TARVIK_API HostMessage : public TarvikMessage {
public:
    // A type that starts with this prefix becomes a HostMessage in CreateMessageByType, so
    // "tarvik.HostMessage.Ping" needs no class or branch of its own.
    static const char* const TYPE_PREFIX;  // "tarvik.HostMessage."

    explicit HostMessage(const char* type);
    HostMessage(const HostMessage& other);
    HostMessage& operator=(const HostMessage& other);
    ~HostMessage() override;

    TarvikMessage* Clone() const override;
    size_t GetDataSize() const override;
    void GetData(char* buffer) const override;
    void SetData(const char* xml) override;

    static bool IsHostMessage(const TarvikMessage& message);

    // The explicit length lets the payload contain NUL bytes; the overload below has only a
    // terminator to go by, so it suits plain text.
    void SetPayload(const char* data, size_t length);
    void SetPayload(const char* text);
    // Decoded bytes plus one NUL; 1 when there is no decodable payload.
    size_t GetPayloadSize() const;
    // Take the byte count from GetPayloadSize() minus one, not from strlen. The bytes 'a', 0, 'b'
    // give a size of 4, while strlen on the buffer stops at 1.
    void GetPayload(char* buffer) const;

private:
    char* payload;
    EncodingFormat payloadEncoding;
};

// Free-form message of scope SUITE with a payload, a source endpoint and
// destination endpoints.
class TARVIK_API SuiteMessage : public TarvikMessage {
public:
    static const char* const TYPE_PREFIX;  // "tarvik.SuiteMessage."

    explicit SuiteMessage(const char* type);
    SuiteMessage(const SuiteMessage& other);
    SuiteMessage& operator=(const SuiteMessage& other);
    ~SuiteMessage() override;

    TarvikMessage* Clone() const override;
    size_t GetDataSize() const override;
    void GetData(char* buffer) const override;
    void SetData(const char* xml) override;

    static bool IsSuiteMessage(const TarvikMessage& message);

    void SetPayload(const char* data, size_t length);
    void SetPayload(const char* text);
    size_t GetPayloadSize() const;
    void GetPayload(char* buffer) const;

    void SetSource(const EndPoint& endPoint);
    EndPoint GetSource() const;
    void SetDestination(const EndPoint& endPoint);
    void SetDestinations(const EndPoint* list, size_t count);
    size_t GetDestinationCount() const;
    void GetDestinations(EndPoint* out) const;

private:
    char* payload;
    EncodingFormat payloadEncoding;
    EndPoint source;
    // Owned array whose length is destinationCount; the two must change together. The list reader
    // returns null with a count of 0 for an empty list.
    EndPoint* destinations;
    size_t destinationCount;
};

class TARVIK_API GetTargetSpecifiersMessage : public TarvikMessage {
public:
    static const char* const TYPE;  // "tarvik.GetTargetSpecifiers"

    GetTargetSpecifiersMessage();
    GetTargetSpecifiersMessage(const GetTargetSpecifiersMessage& other);
    GetTargetSpecifiersMessage& operator=(const GetTargetSpecifiersMessage& other);
    ~GetTargetSpecifiersMessage() override;

    TarvikMessage* Clone() const override;
    size_t GetDataSize() const override;
    void GetData(char* buffer) const override;
    void SetData(const char* xml) override;

    size_t GetResultCount() const;
    // 0 for an index past the end.
    size_t GetResultSize(unsigned long index) const;
    void GetResult(unsigned long index, char* buffer) const;

private:
    // An owned array of owned texts: a copy needs a new array and new texts, or two destructors
    // would free the same memory.
    char** results;
    size_t resultCount;
};

// Turns type strings and envelope texts into messages.
class TARVIK_API MessageUtil {
public:
    MessageUtil() = delete;

    static TarvikMessage* CreateMessage(const char* xml);
    static TarvikMessage* CreateMessageByType(const char* type);
    static void SetAppId(TarvikMessage& message, const char* appId);
};

class TARVIK_API ITarvikMessageListener {
public:
    // The reference gives the listener no ownership; one that needs the message later should take
    // a Clone().
    virtual void OnMessage(TarvikMessage& message) = 0;

protected:
    // Protected and not virtual, so a listener cannot be deleted through this interface: its
    // lifetime stays with the program that registered it.
    ~ITarvikMessageListener() = default;
};

// The process-wide dispatcher. Create() returns the one instance (or null
// when the service manager is not installed); delete it to end messaging.
class TARVIK_API ITarvikMessageDispatcher {
public:
    static ITarvikMessageDispatcher* Create(const char* appId,
                                            ITarvikMessageListener* messageListener,
                                            ITarvikMessageListener* errorListener);

    virtual ~ITarvikMessageDispatcher() {}

    virtual void Send(const TarvikMessage& message) const = 0;
    virtual void AddMessageListener(ITarvikMessageListener* listener) = 0;
    virtual void RemoveMessageListener(ITarvikMessageListener* listener) = 0;
    virtual void AddErrorListener(ITarvikMessageListener* listener) = 0;
    virtual void RemoveErrorListener(ITarvikMessageListener* listener) = 0;
    // The callback is a plain function, so state reaches it through argument, which must stay
    // valid until the callback has run.
    virtual void RefreshEndPoints(void (*callback)(void*), void* argument,
                                  bool checkServiceOnly) = 0;
    virtual bool IsRefreshPending() const = 0;
    virtual size_t GetEndPointsCount() const = 0;
    virtual void GetEndPoints(EndPoint* out) const = 0;
    virtual EndPoint GetEndPointByIndex(size_t index) = 0;
    virtual size_t GetEndPointsByAppIdCount(const char* appId) const = 0;
    virtual void GetEndPointsByAppId(const char* appId, EndPoint* out) const = 0;
    virtual size_t GetEndPointsBySpecifierCount(const char* specifier) const = 0;
    virtual void GetEndPointsBySpecifier(const char* specifier, EndPoint* out) const = 0;
    virtual EndPoint GetSelfEndPoint() = 0;
    // This and the four requests below return void, so no answer can be read from the call itself;
    // the message classes of the same names are the ones that hold results.
    virtual void GetTargetSpecifiers() const = 0;
    virtual void LaunchApp(const char* specifier, bool focus, const char* cmdLine) const = 0;
    virtual void IsAppInstalled(const char* specifier) const = 0;
    virtual void IsAppRunning(const char* specifier) const = 0;
    virtual void GetAppPath(const char* specifier) const = 0;
    virtual bool IsDispatcherReady() = 0;
};

}  // namespace api
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_MESSAGE_LIB_H
