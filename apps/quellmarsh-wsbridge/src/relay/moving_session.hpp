#pragma once

#include "relay/held_datagrams.hpp"
#include "relay/route.hpp"

#include <memory>
#include <utility>
#include <unistd.h>

namespace qm {

// A session on its way from the worker that kept it to the connection that
// resumes it: its route, its UDP socket's descriptor (the same source port)
// and what the server sent while no client was there. Closed if it never
// arrives.
struct MovingSession {
    Route route;
    int udp_descriptor = -1;
    std::unique_ptr<HeldDatagrams> held;

    MovingSession(Route r, int descriptor, std::unique_ptr<HeldDatagrams> h)
        : route(std::move(r)), udp_descriptor(descriptor), held(std::move(h)) {}
    MovingSession(const MovingSession&) = delete;
    MovingSession& operator=(const MovingSession&) = delete;
    ~MovingSession() {
        if (udp_descriptor >= 0) ::close(udp_descriptor);
    }
    int take_descriptor() { return std::exchange(udp_descriptor, -1); }
};

}  // namespace qm
