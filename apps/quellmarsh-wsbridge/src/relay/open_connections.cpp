#include "relay/open_connections.hpp"

#include "base/log.hpp"

#include <utility>

namespace qm {

namespace {

// The closing line's reason for every connection a stop ended.
constexpr std::string_view GOING_AWAY = "going away";

void log_closing_line(const std::string& peer, const Result<void>& outcome) {
    if (outcome)
        QM_INFO("[{}] connection closed", peer);
    else
        QM_INFO("[{}] connection ended: {}", peer, outcome.error().one_line());
}

}  // namespace

asio::execution_context::id OpenConnections::id;

OpenConnection::OpenConnection(const Executor& executor, const std::string& peer)
    : registry_(open_connections(executor.context())), peer_(peer) {
    registry_.add(*this);
}

OpenConnection::~OpenConnection() { registry_.remove(*this); }

void OpenConnection::end(const Result<void>& outcome) {
    if (line_written_) return;
    line_written_ = true;
    if (going_away_)
        log_closing_line(peer_, Error(std::string(GOING_AWAY)));
    else
        log_closing_line(peer_, outcome);
}

void OpenConnection::go_away() {
    // A closed stream: the connection is already on its way out by itself.
    if (going_away_ || client_ == nullptr || !client_->socket.is_open()) return;
    going_away_ = true;
    if (udp_ != nullptr) {
        error_code ignored;
        udp_->close(ignored);
    }
    // Either way the waits of whatever step the connection is in complete
    // with an error, and the connection ends.
    if (!upgraded_) return close_now(client_->socket);
    send_close(*client_, ws::close_code::going_away);
    if (!client_->output.pending() || udp_ == nullptr) return close_now(client_->socket);
    // Relaying, with datagrams the client has not read yet: they and the
    // close behind them go out as the client reads, within the grace period.
    // Reading stops now, which ends the half that reads.
    client_->draining = true;
    error_code ignored;
    client_->socket.shutdown(tcp::socket::shutdown_receive, ignored);
}

void OpenConnection::cut_off() {
    // What still waits here (a host lookup) cannot be interrupted; its
    // streams are closed already, or closed now if output still drains.
    go_away();
    if (client_ != nullptr && client_->draining) close_now(client_->socket);
    going_away_ = true;
    end(Result<void>{});
}

void OpenConnections::add(OpenConnection& connection) {
    connection.next_ = first_;
    if (first_ != nullptr) first_->prev_ = &connection;
    first_ = &connection;
    ++size_;
}

void OpenConnections::remove(OpenConnection& connection) {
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
    // Closing only queues the connections' completions, so none leaves the
    // list while it is walked.
    for (OpenConnection* connection = first_; connection != nullptr; connection = connection->next_)
        connection->go_away();
    if (size_ == 0 && all_ended_) std::exchange(all_ended_, nullptr)();
}

std::size_t OpenConnections::cut_off() {
    all_ended_ = nullptr;
    for (OpenConnection* connection = first_; connection != nullptr; connection = connection->next_)
        connection->cut_off();
    return size_;
}

}  // namespace qm
