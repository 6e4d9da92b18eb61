// SPDX-License-Identifier: MIT
// The launcher's listening socket and the connections other launchers make
// to it, as their receiver. Everything here runs on the I/O thread.
//
// A connection is accepted only from a process of our own user, and bound to
// the endpoints that the directory (as the service reported it) says that
// process holds; until the directory knows them the connection is not read.
// Events are accepted only under the sender's own endpoint: a suite message
// whose source names any other endpoint, an answer that only the service may
// give, or any malformed frame closes the connection.
#ifndef TARVIK_LAUNCHER_INBOUND_H
#define TARVIK_LAUNCHER_INBOUND_H

#include "Common.h"
#include "Directory.h"

#include "Frame.h"
#include "Memfd.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvik {
namespace launcher {

class Inbound {
public:
    class Host {
    public:
        // The directory; only the I/O thread changes it, so it reads it as is.
        virtual const Directory& CurrentDirectory() const = 0;
        // Hands one event to the registrations of its name; data null when
        // the data could not be mapped.
        virtual void DeliverEvent(const protocol::EventView& event, const char* data,
                                  std::unique_ptr<protocol::MappedData> mapped) = 0;
        // False once the launcher is terminating: events are then dropped.
        virtual bool Delivering() const = 0;
        // Adds (or changes, or removes with events < 0) a socket in the poll
        // set; key identifies the connection when it is ready.
        virtual void Watch(int fd, int events, void* key) = 0;

    protected:
        ~Host() = default;
    };

    explicit Inbound(Host& host);
    ~Inbound();
    Inbound(const Inbound&) = delete;
    Inbound& operator=(const Inbound&) = delete;

    // Listens at a new socket in folder.
    Result Listen(const std::string& folder);
    const std::string& SocketName() const { return socketName_; }
    int ListenFd() const { return listenFd_; }
    bool IsListener(void* key) const { return key == this; }

    void OnAcceptable();
    // key: what Watch was given for a connection.
    void OnReadable(void* key);
    // The directory changed: connections waiting for it are looked at again.
    void OnDirectoryChanged();
    // Earliest time a waiting connection gives up (Clock::time_point::max()
    // when none), and the work due then.
    Clock::time_point Deadline() const;
    void OnDeadline(Clock::time_point now);

    // Stops listening (the socket file goes) and closes every connection.
    void Close();
    // Frees connections closed during this turn of the loop, once no event
    // of the turn can name them.
    void ReleaseClosed();

    size_t ConnectionCount() const { return connections_.size(); }

private:
    struct Connection;
    void Accept(int fd);
    void Read(Connection& c);
    // Handles the frames already read; false once the connection closed or
    // must wait.
    bool HandleFrames(Connection& c);
    void TryBind(Connection& c);
    bool HandleEvent(Connection& c, const protocol::EventView& event);
    void Refuse(Connection& c, const std::string& reason);
    void Drop(Connection& c);

    Host& host_;
    int listenFd_ = -1;
    std::string folder_;
    std::string socketName_;
    std::map<Connection*, std::unique_ptr<Connection>> connections_;
    std::vector<std::unique_ptr<Connection>> closed_;
};

}  // namespace launcher
}  // namespace tarvik

#endif  // TARVIK_LAUNCHER_INBOUND_H
