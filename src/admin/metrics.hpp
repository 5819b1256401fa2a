// The admin listener's /metrics: the node's counts gathered from their owners
// (the hub, each thread's counter block, /proc) and written in the Prometheus
// text format, version 0.0.4.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/counts.hpp"
#include "counters.hpp"
#include "hub/stats.hpp"

namespace quelvant::admin {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The process as /proc tells it.
struct ProcessStats {
    double cpuSeconds = 0;        // user and system time
    double startTimeSeconds = 0;  // since the Unix epoch
    std::uint64_t residentBytes = 0;
    std::uint64_t openFds = 0;
    std::uint64_t maxFds = 0;
};
// Nothing when /proc cannot be read.
std::optional<ProcessStats> readProcessStats();

// Label value -> count, in the order written.
using LabelCounts = std::vector<std::pair<std::string, std::uint64_t>>;

// The sums of every thread's counter block.
struct ThreadTotals {
    LabelCounts httpResponses;  // by status, only those seen
    LabelCounts closes;         // by code: the codes the server sends itself, then any other seen
    std::uint64_t acceptErrors = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(Refusal::kCount)> refusals{};
    std::uint64_t connections = 0;  // upgraded and not yet ended
};
ThreadTotals sumCounters(const CounterRegistry& registry);

struct MetricsInput {
    HubSnapshot hub;
    ThreadTotals threads;
    std::optional<ProcessStats> process;
    std::optional<cluster::Counts> cluster;  // in cluster mode only: else no cluster series
    std::string_view version;
};

// The whole exposition.
std::string renderMetrics(const MetricsInput& in);

// A label value as the text format writes it inside quotes: \\, \" and \n escaped.
std::string escapeLabelValue(std::string_view v);

}  // namespace quelvant::admin
