#pragma once

#include "base/net.hpp"

#include <cstddef>
#include <functional>

namespace qm {

class Connection;

// The open connections of one worker's io_context, from accept to end: a
// connection adds itself when it is made and removes itself when it goes.
// One thread only.
class OpenConnections : public asio::execution_context::service {
public:
    using key_type = OpenConnections;
    static asio::execution_context::id id;

    explicit OpenConnections(asio::execution_context& context) : service(context) {}

    std::size_t size() const { return size_; }

    // Stops every open connection and calls `all_ended` once the last of
    // them has gone: at once when there is none.
    void stop_all(std::function<void()> all_ended);

    // The stop's deadline: every connection still here is cut off, and
    // `all_ended` will not be called. Returns how many there were.
    std::size_t cut_off();

private:
    friend class Connection;
    void add(Connection& connection);
    void remove(Connection& connection);
    void shutdown() override {}

    Connection* first_ = nullptr;
    std::size_t size_ = 0;
    std::function<void()> all_ended_;
};

inline OpenConnections& open_connections(asio::execution_context& context) {
    return asio::use_service<OpenConnections>(context);
}

}  // namespace qm
