#pragma once

#include "metrics/counters.hpp"
#include "relay/held_datagrams.hpp"
#include "relay/session.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace qm {

// A session whose connection dropped without a close, as its own client
// side: what the server sends is held for the client that resumes it.
// One thread only, its worker's.
class DetachedSession final : public SessionClient {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // `ended` is called once the session's path has ended: by a UDP error,
    // or after pause() or stop() once its wait has given up.
    DetachedSession(std::unique_ptr<Session> session, ws::InputBudget* budget, ConnectionCounters& metrics,
                    time_point expires_at, std::function<void()> ended);
    DetachedSession(const DetachedSession&) = delete;
    DetachedSession& operator=(const DetachedSession&) = delete;

    error_code send_frames(UdpInput& in, std::size_t count) override;
    bool backed_up() const override { return false; }
    void wait_writable() override {}
    void frames_sent(Result<void>) override {}
    void session_ended(Result<void> outcome) override;

    time_point expires_at() const { return expires_at_; }
    Session& session() { return *session_; }
    std::unique_ptr<HeldDatagrams> take_held() { return std::move(held_); }
    // Its path ends; with the socket open, to be handed on, or closed.
    void leave(bool keep_socket);
    // Why its path ended by itself, if it did (not by leave()).
    const std::optional<Error>& failure() const { return failure_; }

private:
    std::unique_ptr<Session> session_;
    std::unique_ptr<HeldDatagrams> held_;
    ConnectionCounters& metrics_;
    const time_point expires_at_;
    std::function<void()> ended_;
    std::optional<Error> failure_;
    bool leaving_ = false;
};

}  // namespace qm
