/*
 * Defines what the bridge reports: the label enums, their printed texts, the opt-in features and
 * the table of metrics. Code that uses QM_METRICS passes one macro for each kind of row and gets
 * them expanded in table order; that is how the counter members, the snapshot's sums and the
 * scrape text come from one list. An enum's numeric value is the index into both its counter array
 * and its LabelSet texts, so the two must change together. A DERIVED row also needs the function
 * it names to be visible where the scrape is rendered.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qm {

// handshake_failed uses the stage as an index into handshake_failures, whose length is taken from
// LabelSet<HandshakeStage>::values. A stage added here without a text there would index past the
// end: tls is 3, the last slot of four.
enum class HandshakeStage : std::uint8_t { upgrade, handshake, policy, tls };
// Indexes datagrams and payload_bytes together: relayed(Direction::to_client, 100) adds 1 to
// datagrams[1] and 100 to payload_bytes[1]. The WebTransport stream frames are split by it too.
enum class Direction : std::uint8_t { to_server, to_client };
// A new reason needs an entry in both arrays of its LabelSet, the text and the feature that shows
// it.
enum class DropReason : std::uint8_t { source_ip, source_port, rate };
// Tells apart the two deadlines counted in one family: the handshake's, and the client's silence
// once relaying.
enum class TimeoutPhase : std::uint8_t { handshake, idle };
// Shared by two families that fill it differently: WebSocket refusals are two tallies put together
// by refused() at scrape time, while WebTransport refusals are counted directly in an array with
// one cell per reason.
enum class RefusalReason : std::uint8_t { limit, per_ip_limit };
// ConnectionCounters has no method for this one, so whoever counts a resume has to index `resumes`
// with the cast value.
enum class ResumeResult : std::uint8_t { resumed, refused };

// What a row needs turned on to appear in a scrape: a family of an opt-in
// feature is left out when the feature is off, so that a bridge without it
// exposes exactly what it did before the feature existed.
enum class Feature : std::uint8_t { always, resume, webtransport, datagram_quota };

// A small set of features held as bits and passed by value. A default one has no opt-in feature
// on, so a scrape then shows just the families marked always.
class Features {
public:
    // Leaves the object as it is and returns a copy, so the result must be used. Calls chain:
    // Features{}.with(Feature::resume).with(Feature::datagram_quota) holds 2 | 8 = 10.
    constexpr Features with(Feature feature) const {
        Features more = *this;
        more.bits_ |= bit(feature);
        return more;
    }
    // Feature::always is answered without looking at the bits, so it holds even for an empty set
    // and nobody has to turn it on.
    constexpr bool has(Feature feature) const { return feature == Feature::always || (bits_ & bit(feature)) != 0; }

private:
    // The enumerator's value is the bit's position: webtransport is 2, giving 4. Eight bits leave
    // room for values up to 7; a value of 8 would give 256, which the cast cuts to 0, and that
    // feature would read as off however often it was turned on.
    static constexpr std::uint8_t bit(Feature feature) { return std::uint8_t(1u << static_cast<unsigned>(feature)); }
    std::uint8_t bits_ = 0;
};

// A family's label and its values, in the order of the enum that indexes them.
template <class Label>
struct LabelSet;

// One sample, without a label.
struct Unlabelled {};

// One sample per worker thread, in the order the workers were added.
struct ByWorker {};

// Each specialization serves two purposes: the size of `values` sets how many cells PerLabel gives
// a worker, and its texts are what the scrape prints.
template <>
struct LabelSet<HandshakeStage> {
    static constexpr std::string_view name = "stage";
    // The order has to follow the enum. Swapping two texts still compiles but puts counts under
    // the wrong label, and giving fewer texts than the declared size leaves empty ones at the end.
    static constexpr std::array<std::string_view, 4> values = {"upgrade", "handshake", "policy", "tls"};
};
// Both texts are printed even at zero, as nothing here hides a value; a count in cell 1 appears as
// direction="to_client".
template <>
struct LabelSet<Direction> {
    static constexpr std::string_view name = "direction";
    static constexpr std::array<std::string_view, 2> values = {"to_server", "to_client"};
};
// The one label set with shown_with, which samples() detects by its presence. While datagram_quota
// is off the rate sample is left out, but its cell still exists and is still summed.
template <>
struct LabelSet<DropReason> {
    static constexpr std::string_view name = "reason";
    // Runs in parallel with shown_with below: entry 2 of both belongs to DropReason::rate.
    static constexpr std::array<std::string_view, 3> values = {"source_ip", "source_port", "rate"};
    // A sample appears only while its value's feature is on.
    static constexpr std::array<Feature, 3> shown_with = {Feature::always, Feature::always, Feature::datagram_quota};
};
// The text "handshake" also occurs among the stages, but there it is under the label "stage" and
// in another family, so the two do not mix.
template <>
struct LabelSet<TimeoutPhase> {
    static constexpr std::string_view name = "phase";
    static constexpr std::array<std::string_view, 2> values = {"handshake", "idle"};
};
// Uses the same label name as DropReason. They stay apart because each is printed under its own
// families' names.
template <>
struct LabelSet<RefusalReason> {
    static constexpr std::string_view name = "reason";
    static constexpr std::array<std::string_view, 2> values = {"limit", "per_ip_limit"};
};
// Labels a resume family, so its samples appear only while Feature::resume is on; the row's
// feature decides that, not this set.
template <>
struct LabelSet<ResumeResult> {
    static constexpr std::string_view name = "result";
    static constexpr std::array<std::string_view, 2> values = {"resumed", "refused"};
};
// Has no `values`, because the number of workers is known only at run time: samples() walks a
// vector and prints the index. It therefore fits DERIVED rows but not COUNTED ones, where PerLabel
// needs a fixed size at compile time.
template <>
struct LabelSet<ByWorker> {
    static constexpr std::string_view name = "worker";
};

}  // namespace qm

// Every metric, once, in the order a scrape lists them. Three kinds of row:
//   COUNTED(feature, member, cell, label, name, help): each worker counts it
//     in ConnectionCounters::member (a Counter or Gauge, one per label
//     value), the scrape sums the workers and exposes the sum as it is.
//   TALLIED(member, cell): counted and summed the same way, but exposed only
//     through a DERIVED family.
//   DERIVED(feature, value, label, name, type, help): exposed; value(snapshot)
//     gives its samples, one or one per label value.
// A family is exposed only while its Feature is on.
#define QM_METRICS(COUNTED, TALLIED, DERIVED)                                                                          \
    TALLIED(connections_total, Counter)                                                                                \
    /* Written by the worker's accept loop, as accept_errors is. */                                                    \
    TALLIED(refused_by_limit, Counter)                                                                                 \
    TALLIED(refused_per_address, Counter)                                                                              \
    DERIVED(always, accepted, Unlabelled, "quellmarsh_connections_total", counter,                                     \
            "WebSocket connections accepted.")                                                                         \
    DERIVED(always, accepted_by_each_worker, ByWorker, "quellmarsh_worker_connections_total", counter,                 \
            "WebSocket connections accepted by each worker thread; the kernel spreads them.")                          \
    COUNTED(always, connections_open, Gauge, Unlabelled, "quellmarsh_connections_open",                                \
            "Connections accepted and not yet ended.")                                                                 \
    COUNTED(always, connections_relaying, Gauge, Unlabelled, "quellmarsh_connections_relaying",                        \
            "Open connections past a successful handshake.")                                                           \
    COUNTED(always, handshake_failures, Counter, HandshakeStage, "quellmarsh_handshake_failures_total",                \
            "Connections ended before relaying: a failed TLS handshake, a refused upgrade, a failed handshake, "       \
            "or an origin or destination the policy does not allow.")                                                  \
    COUNTED(always, closed_before_request, Counter, Unlabelled,                                                        \
            "quellmarsh_connections_closed_before_request_total",                                                      \
            "Connections that ended before their first byte, as port checks do; not handshake failures.")              \
    COUNTED(always, datagrams, Counter, Direction, "quellmarsh_datagrams_total", "Datagrams relayed.")                 \
    COUNTED(always, payload_bytes, Counter, Direction, "quellmarsh_payload_bytes_total",                               \
            "Payload bytes of the datagrams relayed.")                                                                 \
    COUNTED(always, datagrams_dropped, Counter, DropReason, "quellmarsh_datagrams_dropped_total",                      \
            "Datagrams from the game server side dropped for their source.")                                           \
    COUNTED(always, timeouts, Counter, TimeoutPhase, "quellmarsh_timeouts_total",                                      \
            "Connections ended by a deadline: the handshake's, or the client's silence while relaying.")               \
    DERIVED(always, refused, RefusalReason, "quellmarsh_connections_refused_total", counter,                           \
            "Connections accepted and closed at once, unserved.")                                                      \
    COUNTED(always, pings_sent, Counter, Unlabelled, "quellmarsh_pings_sent_total",                                    \
            "Pings sent to clients that had been silent.")                                                             \
    DERIVED(resume, sessions_detached, Unlabelled, "quellmarsh_sessions_detached", gauge,                              \
            "Sessions kept after their connection dropped without a close, for their client to resume.")               \
    COUNTED(resume, resumes, Counter, ResumeResult, "quellmarsh_resumes_total",                                        \
            "Hellos that presented a resume token: the session taken over, or refused (a token unknown, expired "      \
            "or used, or another route).")                                                                             \
    COUNTED(resume, sessions_expired, Counter, Unlabelled, "quellmarsh_sessions_expired_total",                        \
            "Detached sessions whose resume window ended before their client came back.")                              \
    COUNTED(resume, held_datagrams_dropped, Counter, Unlabelled, "quellmarsh_held_datagrams_dropped_total",            \
            "Datagrams from the game server dropped while their session was detached: past what it may hold, or "      \
            "over the memory budget.")                                                                                 \
    COUNTED(webtransport, wt_sessions_total, Counter, Unlabelled, "quellmarsh_webtransport_sessions_total",          \
            "WebTransport sessions accepted: QUIC connections let in.")                                                \
    COUNTED(webtransport, wt_sessions_open, Gauge, Unlabelled, "quellmarsh_webtransport_sessions_open",               \
            "WebTransport sessions accepted and not yet ended.")                                                       \
    COUNTED(webtransport, wt_sessions_relaying, Gauge, Unlabelled, "quellmarsh_webtransport_sessions_relaying",       \
            "Open WebTransport sessions past a successful handshake.")                                                 \
    COUNTED(webtransport, wt_refused, Counter, RefusalReason, "quellmarsh_webtransport_sessions_refused_total",       \
            "QUIC connections refused at their first packet for a connection limit, unanswered.")                      \
    COUNTED(webtransport, wt_datagrams_blocked, Counter, Unlabelled,                                                   \
            "quellmarsh_webtransport_datagrams_blocked_total",                                                         \
            "Datagrams to WebTransport clients dropped because QUIC congestion control held them back.")               \
    COUNTED(webtransport, wt_stream_frames, Counter, Direction, "quellmarsh_webtransport_stream_frames_total",         \
            "Frames too big for their session's datagrams, carried on its streams instead.")                           \
    COUNTED(always, accept_errors, Counter, Unlabelled, "quellmarsh_accept_errors_total",                              \
            "Failed accepts on the WebSocket listener.")                                                               \
    DERIVED(always, buffered_input, Unlabelled, "quellmarsh_buffered_input_bytes", gauge,                              \
            "Bytes held in incoming messages not yet complete, across all connections.")                               \
    DERIVED(always, budget_refusals, Unlabelled, "quellmarsh_budget_refusals_total", counter,                          \
            "Connections failed because their incoming message did not fit the memory budget.")                        \
    DERIVED(always, process_figure<&ProcessStats::resident_memory_bytes>, Unlabelled,                                  \
            "process_resident_memory_bytes",                                                                           \
            gauge, "Resident memory size in bytes.")                                                                   \
    DERIVED(always, process_figure<&ProcessStats::open_fds>, Unlabelled, "process_open_fds", gauge,                    \
            "Number of open file descriptors.")                                                                        \
    DERIVED(always, process_figure<&ProcessStats::max_fds>, Unlabelled, "process_max_fds", gauge,                      \
            "Maximum number of open file descriptors.")                                                                \
    DERIVED(always, process_figure<&ProcessStats::cpu_seconds>, Unlabelled, "process_cpu_seconds_total", counter,      \
            "Total user and system CPU time spent in seconds.")                                                        \
    DERIVED(always, process_figure<&ProcessStats::start_time_seconds>, Unlabelled, "process_start_time_seconds",       \
            gauge,                                                                                                     \
            "Start time of the process since unix epoch in seconds.")
