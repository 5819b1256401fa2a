// What one load-generator run is asked (Options) and what it found (Result), and how the
// result is printed: one JSON line on standard output, one line for people on stderr.
// The command line that fills Options is options.cpp's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "histogram.hpp"

namespace quelvant::bench {

struct Options {
    int port = 0;
    std::string host = "127.0.0.1";
    pid_t pid = 0;
    // Cluster mode: every node's port on `host` (the first is `port`), and the pids of
    // the other processes whose CPU time counts (the other nodes, Redis).
    std::vector<int> nodes;
    std::vector<pid_t> also_pids;
    std::string label = "server";
    std::string scenario = "fanout";
    size_t rooms = 1;
    size_t clients = 1000;  // per room, besides its backend
    size_t connections = 19000;
    size_t payload = 64;
    uint32_t window = 128;
    uint32_t batch = 0;  // 0: half the window
    double rate = 0;
    double warmup_s = 1;
    double duration_s = 5;
    uint64_t max_messages = 20000000;
    unsigned threads = 1;
    size_t concurrency = 256;
    double timeout_s = 120;
    bool hist = false;
    // isolation (isolation.cpp)
    std::string attack_case;  // ping-flood, pong-flood, room-flood, bad-ids
    double before_s = 5, attack_s = 10, after_s = 10;
    size_t members = 0;           // room-flood: 10000, bad-ids: 2000
    double probe_rate = 50;       // the unrelated pair's messages per second
    double new_pair_ms = 200;     // a new backend+client pair this often
    double new_pair_bound_s = 2;  // a new pair counts as served within this
    double rss_limit_mib = 2048;  // the server is killed past this resident size
};

struct Result {
    const Options* opt = nullptr;
    std::string error;  // empty: the scenario ran to its end
    // traffic
    double measure_s = 0, msgs_per_s = 0, deliveries_per_s = 0, mb_per_s = 0;
    double server_cpu_pct = -1, loadgen_cpu_pct = -1;
    uint64_t sent = 0, lost = 0, duplicates = 0, reordered = 0, members_short = 0;
    uint64_t closed_by_server = 0, protocol_errors = 0, failed = 0;
    Histogram latency;
    // connections
    double connect_s = 0;
    double server_cpu_connect_s = -1;  // the server's CPU time over the connect phase
    uint64_t connected = 0, probe_delivered = 0;
    long rss_before_kib = -1, rss_after_kib = -1;
    Histogram connect_latency;
};

void print_result(const Result& r);

// JSON pieces for the result lines: a string's contents escaped, a number as %.6g.
std::string json_escape(const std::string& s);
std::string num(double v);

// The command line (options.cpp): false, after a message on stderr, when it does not parse.
bool parse_options(int argc, char** argv, Options& o);
void print_usage();

}  // namespace quelvant::bench
