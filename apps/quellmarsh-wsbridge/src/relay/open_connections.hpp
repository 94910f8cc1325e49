#pragma once

#include "relay/client_stream.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace qm {

class OpenConnections;

// One accepted connection from its start on a worker to its closing line, as
// a stop sees it. Lives in the connection's own frame and is linked into its
// worker's OpenConnections; one thread only.
class OpenConnection {
public:
    OpenConnection(const Executor& executor, const std::string& peer);
    ~OpenConnection();
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

    // Writes the connection's closing line, unless a stop's deadline has
    // written it already. A connection a stop ended gives the stop as its
    // reason, whatever the step it was in made of the interruption.
    void end(const Result<void>& outcome);

private:
    friend class OpenConnections;
    friend class StopTarget;
    void go_away();
    void cut_off();

    OpenConnections& registry_;
    const std::string& peer_;
    // What a stop closes; kept current by a StopTarget.
    ClientStream* client_ = nullptr;
    UdpSocket* udp_ = nullptr;
    bool upgraded_ = false;
    bool going_away_ = false;
    bool line_written_ = false;
    OpenConnection* prev_ = nullptr;
    OpenConnection* next_ = nullptr;
};

// Tells a connection's OpenConnection what a stop must close as the
// connection reaches each stage, and forgets it all when the stream goes.
// Without an OpenConnection (a connection run outside any registry) it does
// nothing.
class StopTarget {
public:
    StopTarget(OpenConnection* open, ClientStream& client) : open_(open) {
        if (open_) open_->client_ = &client;
    }
    ~StopTarget() {
        if (!open_) return;
        open_->client_ = nullptr;
        open_->udp_ = nullptr;
    }
    StopTarget(const StopTarget&) = delete;
    StopTarget& operator=(const StopTarget&) = delete;

    // From here on a stop sends a close frame before it ends the stream.
    void upgraded() {
        if (open_) open_->upgraded_ = true;
    }
    // The relay's UDP socket, closed by a stop along with the stream.
    void relaying(UdpSocket& udp) {
        if (open_) open_->udp_ = &udp;
    }

private:
    OpenConnection* open_;
};

// The open connections of one worker's io_context.
class OpenConnections : public asio::execution_context::service {
public:
    using key_type = OpenConnections;
    static asio::execution_context::id id;

    explicit OpenConnections(asio::execution_context& context) : service(context) {}

    std::size_t size() const { return size_; }

    // Ends every open connection as a stop does (a close with 1001 once
    // upgraded, the TCP stream closed at once unless the client has output
    // still to read) and calls `all_ended` once the last of them has ended:
    // at once when there is none.
    void stop_all(std::function<void()> all_ended);

    // The stop's deadline: every connection still here gets its closing line
    // now, and `all_ended` will not be called. Returns how many there were.
    std::size_t cut_off();

private:
    friend class OpenConnection;
    void add(OpenConnection& connection);
    void remove(OpenConnection& connection);
    void shutdown() override {}

    OpenConnection* first_ = nullptr;
    std::size_t size_ = 0;
    std::function<void()> all_ended_;
};

inline OpenConnections& open_connections(asio::io_context& context) {
    return asio::use_service<OpenConnections>(context);
}

}  // namespace qm
