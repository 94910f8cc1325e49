// The table's rows as the phases print them, and the figures they are made of.
#pragma once

#include "statistics.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace loadgen {

std::string fmt(const char* format, double v);

// | figure | bridge | baseline | direct UDP | bridge÷baseline | target | verdict |
struct Row {
    std::string figure;
    std::vector<std::string> measured;  // one per target
    std::string direct, ratio, target, verdict;
};

void print(const Row& r, FILE* out = stdout);

std::string verdict(bool ok);

// The bridge's figure over the baseline's; empty without a baseline.
double ratio_of(const std::vector<double>& v);
std::string ratio_text(const std::vector<double>& v);

template <class T, class F>
auto each(const std::vector<T>& items, F f) {
    std::vector<decltype(f(items.front()))> out;
    for (const auto& item : items) out.push_back(f(item));
    return out;
}

std::vector<std::string> texts(const std::vector<double>& v, const char* format);

// A figure measured on each target, with the ratio of the first two.
Row figure_row(std::string figure, const std::vector<double>& v, const char* format);

std::string percentiles(const Latencies& l);

// Loopback drops nothing unless a socket buffer overflows: a loss is a finding.
std::string losses(const TrafficResult& r);
bool lossless(const TrafficResult& r);

Row loss_row(const std::string& phase, const std::vector<TrafficResult>& r, const TrafficResult* direct = nullptr);

double per_round_trip_us(const TrafficResult& r);

double round_trips_per_s(const TrafficResult& r);

}  // namespace loadgen
