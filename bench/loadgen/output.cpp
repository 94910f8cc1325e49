/*
 * Turns measured figures into the cells of a markdown table. A figure that could not be measured
 * travels as NAN: fmt() shows it as "n/a", while ratio_text() makes it an empty string, which
 * print() shows as a dash.
 */
#include "output.hpp"

#include <algorithm>
#include <cmath>

namespace loadgen {

// The format must take exactly one double; text beyond 63 bytes is cut.
std::string fmt(const char* format, double v) {
    if (std::isnan(v)) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof(buf), format, v);
    return buf;
}

void print(const Row& r, FILE* out) {
    // Returns a pointer into the row's own string, so it takes a reference and the row must
    // outlive the fprintf.
    const auto cell = [](const std::string& s) { return s.empty() ? "—" : s.c_str(); };
    const auto at = [&](std::size_t i) { return i < r.measured.size() ? cell(r.measured[i]) : "—"; };
    std::fprintf(out, "| %s | %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), at(0), at(1), cell(r.direct),
                 cell(r.ratio), cell(r.target), cell(r.verdict));
    // Flushed row by row, so that finished rows survive if the alarm set in main() kills the run.
    std::fflush(out);
}

std::string verdict(bool ok) { return ok ? "PASS" : "**FAIL**"; }

// !(v[1] > 0) catches zero, negative and NAN divisors in one test. {30, 40} gives 0.75.
double ratio_of(const std::vector<double>& v) { return v.size() < 2 || !(v[1] > 0) ? NAN : v[0] / v[1]; }
std::string ratio_text(const std::vector<double>& v) {
    const double r = ratio_of(v);
    return std::isnan(r) ? "" : fmt("%.2f×", r);
}

std::vector<std::string> texts(const std::vector<double>& v, const char* format) {
    return each(v, [&](double x) { return fmt(format, x); });
}

// Leaves direct, target and verdict empty for the caller to fill in.
Row figure_row(std::string figure, const std::vector<double>& v, const char* format) {
    return {std::move(figure), texts(v, format), "", ratio_text(v), "", ""};
}

std::string percentiles(const Latencies& l) {
    return fmt("%.1f", l.us(0.50)) + " / " + fmt("%.1f", l.us(0.99)) + " / " + fmt("%.1f", l.us(0.999)) + " µs";
}

std::string losses(const TrafficResult& r) {
    return std::to_string(r.lost) + " / " + std::to_string(r.late) + " / " + std::to_string(r.bad);
}
// Late answers are shown but do not count against the verdict.
bool lossless(const TrafficResult& r) { return r.lost == 0 && r.bad == 0; }

Row loss_row(const std::string& phase, const std::vector<TrafficResult>& r, const TrafficResult* direct) {
    bool ok = std::all_of(r.begin(), r.end(), lossless) && (!direct || lossless(*direct));
    return {phase + ": answers lost / late / malformed", each(r, losses), direct ? losses(*direct) : "", "",
            "0 lost, 0 malformed", verdict(ok)};
}

// CPU seconds to µs per round trip: 0.5 s over 100000 is 5 µs.
double per_round_trip_us(const TrafficResult& r) {
    return r.round_trips > 0 ? r.w.bridge_cpu / static_cast<double>(r.round_trips) * 1e6 : NAN;
}

double round_trips_per_s(const TrafficResult& r) { return static_cast<double>(r.round_trips) / r.w.wall; }

}  // namespace loadgen
