// Prints a load-generator result: the JSON line that the runner collects and the short
// line that a person reads.
#include "report.hpp"

#include <cstdio>
#include <string>

namespace quelvant::bench {

std::string json_escape(const std::string& s) {
    std::string o;
    for (char ch : s) {
        auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            o += '\\';
            o += ch;
        } else if (u < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", u);
            o += b;
        } else {
            o += ch;
        }
    }
    return o;
}

// %.6g keeps six significant digits, so 0.5 prints "0.5" and 1234567 prints "1.23457e+06". The -1
// markers used for unknown values print as "-1".
std::string num(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

namespace {

// Histogram values are nanoseconds; dividing by 1e3 reports microseconds, so a p99 of 1500 ns
// appears as 1.5.
std::string percentiles_us(const Histogram& h) {
    return "{\"count\":" + std::to_string(h.count()) +
           ",\"p50\":" + num(double(h.quantile(0.5)) / 1e3) +
           ",\"p99\":" + num(double(h.quantile(0.99)) / 1e3) +
           ",\"p999\":" + num(double(h.quantile(0.999)) / 1e3) +
           ",\"max\":" + num(double(h.max()) / 1e3) + "}";
}

// 12345678 -> "12.3M"
std::string si(double v) {
    // Thresholds pick the unit: 12345678 gives "12.35M", 1500 gives "1.5k", and 999 gives "999".
    char b[32];
    if (v >= 1e9)
        std::snprintf(b, sizeof b, "%.2fG", v / 1e9);
    else if (v >= 1e6)
        std::snprintf(b, sizeof b, "%.2fM", v / 1e6);
    else if (v >= 1e3)
        std::snprintf(b, sizeof b, "%.1fk", v / 1e3);
    else
        std::snprintf(b, sizeof b, "%.0f", v);
    return b;
}

// From 10 ms up, whole milliseconds are shown; from 1 to 10 ms, two decimals; below that, whole
// microseconds. So 15000000 gives "15ms", 2500000 gives "2.50ms", and 42000 gives "42us".
std::string us(uint64_t ns) {
    char b[32];
    if (ns >= 10000000)
        std::snprintf(b, sizeof b, "%.0fms", double(ns) / 1e6);
    else if (ns >= 1000000)
        std::snprintf(b, sizeof b, "%.2fms", double(ns) / 1e6);
    else
        std::snprintf(b, sizeof b, "%.0fus", double(ns) / 1e3);
    return b;
}

}  // namespace

// The result is required to carry its Options, since `r.opt` is dereferenced without a check. The
// JSON line goes to stdout and is flushed at once so the collecting runner sees it; the
// human-readable line goes to stderr.
void print_result(const Result& r) {
    const Options& o = *r.opt;
    // Only the scenario named "connect" reports connection-setup figures; every other scenario
    // falls to the traffic branch below.
    bool connect = o.scenario == "connect";
    std::string j = "{\"scenario\":\"" + json_escape(o.scenario) + "\"";
    j += ",\"server\":\"" + json_escape(o.label) + "\"";
    if (!o.nodes.empty()) j += ",\"nodes\":" + std::to_string(o.nodes.size());
    // "ok" depends only on the error string. The stricter "clean" below also requires every
    // counter of failure or message damage to be zero.
    j += ",\"ok\":" + std::string(r.error.empty() ? "true" : "false");
    // clean: every connection acknowledged and every message reached every member once,
    // in order
    bool clean = r.error.empty() && r.failed == 0 && r.closed_by_server == 0 && r.lost == 0 &&
                 r.duplicates == 0 && r.reordered == 0 && r.members_short == 0 &&
                 r.protocol_errors == 0;
    j += ",\"clean\":" + std::string(clean ? "true" : "false");
    j += ",\"error\":\"" + json_escape(r.error) + "\"";
    j += ",\"rooms\":" + std::to_string(o.rooms);
    j += ",\"clients_per_room\":" + std::to_string(o.clients);
    // Each room counts its clients plus its one backend, so 2 rooms with 1000 clients each give
    // 2002 members.
    j += ",\"members\":" + std::to_string(o.rooms * (o.clients + 1));
    j += ",\"payload\":" + std::to_string(o.payload);
    j += ",\"threads\":" + std::to_string(o.threads);
    j += ",\"failed\":" + std::to_string(r.failed);
    j += ",\"closed_by_server\":" + std::to_string(r.closed_by_server);
    j += ",\"protocol_errors\":" + std::to_string(r.protocol_errors);
    j += ",\"server_rss_kib\":" + std::to_string(r.rss_after_kib);
    if (connect) {
        double conns = double(r.connected);
        j += ",\"connections\":" + std::to_string(r.connected);
        j += ",\"connect_s\":" + num(r.connect_s);
        // A zero connect time reports 0 per second instead of dividing by zero.
        j += ",\"conns_per_s\":" + num(r.connect_s > 0 ? conns / r.connect_s : 0);
        // CPU seconds times 1e6 over connections gives microseconds per connection, so 0.5 s over
        // 10000 connections gives 50. The value is -1 when the server's CPU time is unknown
        // (negative) or nothing connected.
        j += ",\"server_cpu_us_per_conn\":" + num(r.server_cpu_connect_s >= 0 && conns > 0
                                                      ? r.server_cpu_connect_s * 1e6 / conns
                                                      : -1);
        j += ",\"rss_before_kib\":" + std::to_string(r.rss_before_kib);
        j += ",\"rss_after_kib\":" + std::to_string(r.rss_after_kib);
        // Growth in KiB times 1024 over connections gives bytes each: 100000 to 120000 KiB over
        // 10000 connections gives 2048. The value is -1 if either reading is missing, and it can
        // go negative if resident memory shrank.
        double per = r.rss_before_kib >= 0 && r.rss_after_kib >= 0 && conns > 0
                         ? double(r.rss_after_kib - r.rss_before_kib) * 1024 / conns
                         : -1;
        j += ",\"rss_per_conn_bytes\":" + num(per);
        j += ",\"probe_delivered\":" + std::to_string(r.probe_delivered);
        j += ",\"connect_latency_us\":" + percentiles_us(r.connect_latency);
    } else {
        // Any positive rate means rate mode; zero means window mode.
        j += ",\"mode\":\"" + std::string(o.rate > 0 ? "rate" : "window") + "\"";
        j += ",\"window\":" + std::to_string(o.window);
        j += ",\"batch\":" + std::to_string(o.batch);
        j += ",\"rate\":" + num(o.rate);
        j += ",\"measure_s\":" + num(r.measure_s);
        j += ",\"sent\":" + std::to_string(r.sent);
        j += ",\"msgs_per_s\":" + num(r.msgs_per_s);
        j += ",\"deliveries_per_s\":" + num(r.deliveries_per_s);
        j += ",\"mb_per_s\":" + num(r.mb_per_s);
        j += ",\"latency_us\":" + percentiles_us(r.latency);
        j += ",\"lost\":" + std::to_string(r.lost);
        j += ",\"duplicates\":" + std::to_string(r.duplicates);
        j += ",\"reordered\":" + std::to_string(r.reordered);
        j += ",\"members_short\":" + std::to_string(r.members_short);
        j += ",\"server_cpu_pct\":" + num(r.server_cpu_pct);
        j += ",\"loadgen_cpu_pct\":" + num(r.loadgen_cpu_pct);
        // The raw buckets are emitted as [value_ns, count] pairs. The `first` flag keeps a comma
        // off the first pair.
        if (o.hist) {
            j += ",\"latency_hist_ns\":[";
            bool first = true;
            r.latency.for_each_bucket([&](uint64_t v, uint64_t n) {
                j += (first ? "[" : ",[") + std::to_string(v) + "," + std::to_string(n) + "]";
                first = false;
            });
            j += "]";
        }
    }
    j += "}";
    std::printf("%s\n", j.c_str());
    std::fflush(stdout);

    // The label and scenario go in unescaped here, since this line is not JSON.
    std::string h = "[" + o.label + "] " + o.scenario + " ";
    if (connect) {
        h += std::to_string(r.connected) + " conns in " + num(r.connect_s) + " s (" +
             si(r.connect_s > 0 ? double(r.connected) / r.connect_s : 0) + "/s), connect p99 " +
             us(r.connect_latency.quantile(0.99)) + ", rss " + std::to_string(r.rss_before_kib) +
             " -> " + std::to_string(r.rss_after_kib) + " KiB, probe " +
             std::to_string(r.probe_delivered);
    } else {
        h += std::to_string(o.rooms) + "x" + std::to_string(o.clients) + " " +
             std::to_string(o.payload) + "B: " + si(r.deliveries_per_s) + " deliveries/s, " +
             num(r.mb_per_s) + " MB/s, " + si(r.msgs_per_s) + " msgs/s; latency p50 " +
             us(r.latency.quantile(0.5)) + " p99 " + us(r.latency.quantile(0.99)) + " p99.9 " +
             us(r.latency.quantile(0.999)) + " max " + us(r.latency.max()) + "; lost " +
             std::to_string(r.lost) + " dup " + std::to_string(r.duplicates) + " reord " +
             std::to_string(r.reordered) + " short " + std::to_string(r.members_short) +
             "; server cpu " + num(r.server_cpu_pct) + "% rss " + std::to_string(r.rss_after_kib) +
             " KiB; loadgen cpu " + num(r.loadgen_cpu_pct) + "%";
    }
    // The error comes last, so the figures before it stay in the same place whether or not the run
    // failed.
    if (!r.error.empty()) h += "; ERROR: " + r.error;
    std::fprintf(stderr, "%s\n", h.c_str());
}

}  // namespace quelvant::bench
