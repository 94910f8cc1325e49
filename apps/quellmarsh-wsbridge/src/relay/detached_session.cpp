#include "relay/detached_session.hpp"

#include "protocol/frame.hpp"

namespace qm {

DetachedSession::DetachedSession(std::unique_ptr<Session> session, ws::InputBudget* budget,
                                 ConnectionCounters& metrics, time_point expires_at, std::function<void()> ended)
    : session_(std::move(session)),
      held_(std::make_unique<HeldDatagrams>(budget)),
      metrics_(metrics),
      expires_at_(expires_at),
      ended_(std::move(ended)) {
    session_->attach(*this);
}

error_code DetachedSession::send_frames(UdpInput& in, std::size_t count) {
    for (std::size_t f = 0; f < count; ++f) {
        const auto frame = in.framed[f];
        const auto port = static_cast<std::uint16_t>(frame[0] << 8 | frame[1]);
        if (held_->hold(port, frame.subspan(PORT_PREFIX_BYTES)) != HeldDatagrams::Outcome::held)
            metrics_.held_datagrams_dropped.add();
    }
    return {};
}

void DetachedSession::leave(bool keep_socket) {
    leaving_ = true;
    if (keep_socket)
        session_->pause();
    else
        session_->stop();
}

void DetachedSession::session_ended(Result<void> outcome) {
    if (!leaving_) failure_ = outcome ? Error("the udp path ended") : std::move(outcome).error();
    if (ended_) std::exchange(ended_, nullptr)();
}

}  // namespace qm
