#include "relay/open_connections.hpp"

#include "relay/connection.hpp"

#include <utility>

namespace qm {

asio::execution_context::id OpenConnections::id;

void OpenConnections::add(Connection& connection) {
    connection.next_ = first_;
    if (first_ != nullptr) first_->prev_ = &connection;
    first_ = &connection;
    ++size_;
}

void OpenConnections::remove(Connection& connection) {
    if (connection.prev_ != nullptr)
        connection.prev_->next_ = connection.next_;
    else
        first_ = connection.next_;
    if (connection.next_ != nullptr) connection.next_->prev_ = connection.prev_;
    --size_;
    if (size_ == 0 && all_ended_) std::exchange(all_ended_, nullptr)();
}

void OpenConnections::stop_all(std::function<void()> all_ended) {
    all_ended_ = std::move(all_ended);
    // Stopping only closes sockets and so queues the connections'
    // completions: none leaves the list while it is walked.
    for (Connection* connection = first_; connection != nullptr; connection = connection->next_) connection->stop();
    if (size_ == 0 && all_ended_) std::exchange(all_ended_, nullptr)();
}

std::size_t OpenConnections::cut_off() {
    all_ended_ = nullptr;
    for (Connection* connection = first_; connection != nullptr; connection = connection->next_)
        connection->cut_off();
    return size_;
}

}  // namespace qm
