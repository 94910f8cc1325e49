/*
 * Sums the workers' counters into a MetricsSnapshot and prints it as Prometheus text. Both halves
 * are generated from QM_METRICS, so each row's member is added and shown without code of its own
 * here. Call add once per worker, have the remaining figures set by their owners, then call
 * render_metrics. Derived families are computed from the finished snapshot by the small functions
 * below, whose names the table uses.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace qm {

namespace {

// The two overloads let one macro serve every row: a family without a label is a single cell, one
// with a label an array of them.
template <class T>
void accumulate(T& sum, const SingleWriter<T>& cell) {
    // A relaxed read of a cell its worker may be changing, so figures in one scrape need not
    // belong to the same instant.
    sum += cell.get();
}

template <class T, std::size_t N>
void accumulate(std::array<T, N>& sums, const std::array<SingleWriter<T>, N>& cells) {
    for (std::size_t i = 0; i < N; ++i) sums[i] += cells[i].get();
}

// The figures of the derived families.
std::uint64_t accepted(const MetricsSnapshot& s) { return s.connections_total + s.refused_by_limit; }
const std::vector<std::uint64_t>& accepted_by_each_worker(const MetricsSnapshot& s) { return s.accepted_by_worker; }
// Gathers two separate tallies into one labelled family. The indexes come from the enum, so each
// count lands beside its own label text.
PerLabel<std::uint64_t, RefusalReason> refused(const MetricsSnapshot& s) {
    PerLabel<std::uint64_t, RefusalReason> by_reason{};
    by_reason[static_cast<std::size_t>(RefusalReason::limit)] = s.refused_by_limit;
    by_reason[static_cast<std::size_t>(RefusalReason::per_ip_limit)] = s.refused_per_address;
    return by_reason;
}
std::uint64_t buffered_input(const MetricsSnapshot& s) { return s.buffered_input_bytes; }
std::uint64_t budget_refusals(const MetricsSnapshot& s) { return s.budget_refusals; }
std::uint64_t sessions_detached(const MetricsSnapshot& s) { return s.sessions_detached; }
// Takes a pointer to a member, so one template covers both the integer and the double figures.
template <auto Field>
auto process_figure(const MetricsSnapshot& s) {
    return s.process.*Field;
}

// Whatever is not a Gauge is announced as a counter; a new cell type would need its own case.
template <class Cell>
constexpr std::string_view type_of = std::is_same_v<Cell, Gauge> ? "gauge" : "counter";

void announce(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The label type picks the form at compile time. Doubled braces print as one, so a worker's line
// looks like quellmarsh_worker_connections_total{worker="0"} 12.
template <class Label, class Values>
void samples(std::string& out, std::string_view name, const Values& values, Features features) {
    if constexpr (std::is_same_v<Label, Unlabelled>) {
        fmt::format_to(std::back_inserter(out), "{} {}\n", name, values);
    } else if constexpr (std::is_same_v<Label, ByWorker>) {
        for (std::size_t i = 0; i < values.size(); ++i)
            fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", name, LabelSet<Label>::name, i, values[i]);
    } else {
        static_assert(LabelSet<Label>::values.size() == std::tuple_size_v<Values>, "one sample per label value");
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Just the label sets that declare shown_with are filtered. A skipped value still uses
            // up its index, so the later ones keep their own text.
            if constexpr (requires { LabelSet<Label>::shown_with; })
                if (!features.has(LabelSet<Label>::shown_with[i])) continue;
            fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", name, LabelSet<Label>::name,
                           LabelSet<Label>::values[i], values[i]);
        }
    }
}

}  // namespace

// Adding the same worker twice would count it twice. Each call also appends one entry to
// accepted_by_worker, so the order of calls decides the worker numbers, which should stay the same
// from scrape to scrape.
void MetricsSnapshot::add(const ConnectionCounters& worker) {
#define QM_ADD_COUNTED(feature, member, ...) accumulate(member, worker.member);
#define QM_ADD_TALLIED(member, ...) accumulate(member, worker.member);
#define QM_NOTHING(...)
    QM_METRICS(QM_ADD_COUNTED, QM_ADD_TALLIED, QM_NOTHING)
#undef QM_ADD_COUNTED
#undef QM_ADD_TALLIED
#undef QM_NOTHING
    accepted_by_worker.push_back(worker.connections_total.get() + worker.refused_by_limit.get());
}

std::string render_metrics(const MetricsSnapshot& s) {
    std::string out;
#define QM_RENDER_COUNTED(feature, member, cell, label, name, help) \
    if (s.features.has(Feature::feature)) {                         \
        announce(out, name, type_of<cell>, help);                   \
        samples<label>(out, name, s.member, s.features);            \
    }
// Calls the row's value function on the snapshot. The type is a bare word in the table, turned
// into a string by #type.
#define QM_RENDER_DERIVED(feature, value, label, name, type, help) \
    if (s.features.has(Feature::feature)) {                        \
        announce(out, name, #type, help);                          \
        samples<label>(out, name, value(s), s.features);           \
    }
#define QM_NOTHING(...)
    // TALLIED rows print nothing themselves; their sums show up through DERIVED rows.
    QM_METRICS(QM_RENDER_COUNTED, QM_NOTHING, QM_RENDER_DERIVED)
#undef QM_RENDER_COUNTED
#undef QM_RENDER_DERIVED
#undef QM_NOTHING
    return out;
}

}  // namespace qm
