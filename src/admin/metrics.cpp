/*
 * Produces the server's metrics page in the Prometheus text format. readProcessStats reads CPU
 * time, memory, start time and descriptor counts from /proc and getrlimit. sumCounters adds up the
 * per-thread counters of a CounterRegistry into totals, turning status and close-code slots into
 * label/count lists. renderMetrics writes every family through a Writer from hub statistics,
 * thread totals and, when given, cluster and process figures. Label values pass through
 * escapeLabelValue before they reach the text.
 */
#include "admin/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quelvant::admin {

namespace {

// The close codes this server sends of its own accord: listed at 0 before the
// first, so that a rate over them starts from the first scrape.
constexpr unsigned kOwnCloseCodes[] = {1000, 1001, 1002, 1008, 1009};

// Formats with std::to_chars' shortest form that reads back to the same double, so 500000 ns / 1e9
// prints as "0.0005" and not with trailing digits.
std::string number(double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
}

// Accumulates the exposition text in order. Each family's HELP and TYPE lines are written once,
// before that family's samples. gauge and counter are a family with a single unlabelled sample.
class Writer {
  public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    // One sample; `labels` is the text between the braces, already escaped.
    void sample(std::string_view name, std::string_view labels, std::string_view value) {
        // Gives a line such as quelvant_registrations_total{role="backend",result="accepted"} 3.
        out_.append(name);
        if (!labels.empty()) out_.append("{").append(labels).append("}");
        out_.append(" ").append(value).append("\n");
    }
    void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
        // The temporary from std::to_string lives until the end of this full expression, so the
        // view stays valid through the call.
        sample(name, labels, std::string_view(std::to_string(value)));
    }
    void gauge(std::string_view name, std::string_view help, std::uint64_t v) {
        family(name, "gauge", help);
        sample(name, {}, v);
    }
    void counter(std::string_view name, std::string_view help, std::uint64_t v) {
        family(name, "counter", help);
        sample(name, {}, v);
    }
    // Moves the text out; meant to be called once, after the last sample.
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

// Builds one name="value" pair, e.g. label("role", "backend") gives role="backend"; pairs are
// joined with commas by the caller.
std::string label(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + escapeLabelValue(value) + "\"";
}

// A counter split by one label.
struct LabelledCounter {
    std::string_view name;
    std::string_view help;
    std::string_view label;
    const LabelCounts& values;
};

}  // namespace

// Escapes only backslash, double quote and newline, the three the label syntax reserves; e.g. a"b
// becomes a\"b. reserve is just a lower bound.
std::string escapeLabelValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Returns nullopt when /proc/self/stat has no ')', has fewer than 22 fields after it, or a field
// fails to parse as a number.
std::optional<ProcessStats> readProcessStats() {
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields follow the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    // f[k] is field k+3 of the stat line, so f[11] and f[12] are fields 14 and 15, f[19] is field
    // 22 and f[21] is field 24 (resident pages); 22 entries are needed for f[21].
    std::vector<std::string> f;  // f[0] is field 3 (state)
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 22) return std::nullopt;
    // Clock ticks per second: with 100, utime 250 and stime 50 give 3.0 CPU seconds.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    ProcessStats p;
    try {
        p.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
        const double startTicks = std::stod(f[19]);                   // starttime
        // Resident size is counted in pages: 1000 pages of 4096 bytes give 4096000.
        p.residentBytes = static_cast<std::uint64_t>(std::stod(f[21]) * page);
        // btime in /proc/stat is the boot time in epoch seconds; if it is not found, bootTime
        // stays 0 and the start time is only seconds since boot.
        std::ifstream system("/proc/stat");
        double bootTime = 0;
        for (std::string key; system >> key;) {
            if (key == "btime") {
                system >> bootTime;
                break;
            }
        }
        p.startTimeSeconds = bootTime + startTicks / tick;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Skips "." and ".." by their leading dot. When the directory cannot be opened, openFds keeps
    // its default.
    if (DIR* d = ::opendir("/proc/self/fd")) {
        std::uint64_t n = 0;
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
        p.openFds = n - 1;  // less the one reading the directory
    }
    rlimit lim{};
    // The soft limit, rlim_cur, is the one that bounds new descriptors.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) p.maxFds = lim.rlim_cur;
    return p;
}

// Slot i of statuses counts status kFirstStatus + i, and slot i of codes counts close code
// kFirstCode + i. Each thread's counters are added in via forEach before any list is built.
ThreadTotals sumCounters(const CounterRegistry& registry) {
    std::vector<std::uint64_t> statuses(ThreadCounters::kLastStatus - ThreadCounters::kFirstStatus +
                                        1);
    std::vector<std::uint64_t> codes(ThreadCounters::kLastCode - ThreadCounters::kFirstCode + 1);
    std::uint64_t opened = 0, ended = 0;
    ThreadTotals t;
    registry.forEach([&](const ThreadCounters& c) {
        // Per-thread arrays share the same slot layout as these vectors, so index i means the same
        // status or code in both.
        for (std::size_t i = 0; i < statuses.size(); ++i) statuses[i] += c.httpResponses[i].get();
        for (std::size_t i = 0; i < codes.size(); ++i) codes[i] += c.closes[i].get();
        opened += c.wsOpened.get();
        ended += c.wsEnded.get();
        t.acceptErrors += c.acceptErrors.get();
        // Refusals keep their fixed index order; renderMetrics attaches names to them by that
        // index.
        for (std::size_t i = 0; i < t.refusals.size(); ++i) t.refusals[i] += c.refusals[i].get();
    });
    // Only statuses seen at least once are listed, in ascending order.
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        if (statuses[i] != 0)
            t.httpResponses.emplace_back(std::to_string(ThreadCounters::kFirstStatus + i),
                                         statuses[i]);
    }
    // Own close codes come first and always, zero or not, in kOwnCloseCodes order; each must lie
    // in kFirstCode..kLastCode to index codes.
    for (unsigned code : kOwnCloseCodes)
        t.closes.emplace_back(std::to_string(code), codes[code - ThreadCounters::kFirstCode]);
    // Any other code is listed only when nonzero, ascending, so no code appears twice.
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto code = static_cast<unsigned>(ThreadCounters::kFirstCode + i);
        if (codes[i] != 0 && std::find(std::begin(kOwnCloseCodes), std::end(kOwnCloseCodes),
                                       code) == std::end(kOwnCloseCodes))
            t.closes.emplace_back(std::to_string(code), codes[i]);
    }
    // Each thread's own two counts are read apart: an end may be seen before its start.
    t.connections = opened > ended ? opened - ended : 0;
    return t;
}

// Writes families in a fixed order: gauges, hub counters, registrations, labelled counters, the
// event histogram, then the optional cluster and process sections and build info.
std::string renderMetrics(const MetricsInput& in) {
    Writer w;
    const HubStats& hs = in.hub.stats;

    w.gauge("quelvant_connections", "Upgraded WebSocket connections not yet ended.",
            in.threads.connections);
    w.gauge("quelvant_rooms", "Rooms with at least one member.", in.hub.rooms);
    w.gauge("quelvant_backends", "Rooms whose backend is connected to this node.", in.hub.backends);
    w.gauge("quelvant_members", "Members of rooms, backends and clients.", hs.members);

    w.counter("quelvant_messages_received_total", "Backend messages taken for relay.",
              hs.messagesReceived);
    w.counter("quelvant_deliveries_total", "Message copies queued to room members.", hs.deliveries);
    w.counter("quelvant_delivery_bytes_total", "Payload bytes of the copies queued to members.",
              hs.deliveryBytes);
    w.counter("quelvant_members_dropped_total",
              "Members dropped from their room for falling too far behind.", hs.membersDropped);
    w.counter("quelvant_accept_errors_total", "Failed accepts on the relay port.",
              in.threads.acceptErrors);

    w.family("quelvant_registrations_total", "counter", "Room registrations by role and outcome.");
    static constexpr std::string_view kResults[] = {"accepted", "backend_exists", "no_backend"};
    // Backend (1) is written before client (0); registrations is indexed [role][result], and
    // kResults names results in HubStats index order, giving four samples.
    for (int role = 1; role >= 0; --role) {
        for (std::size_t r = 0; r < HubStats::kResults; ++r) {
            // A backend is never refused for want of one, nor a client for having one.
            if ((role == 1 && r == HubStats::NoBackend) ||
                (role == 0 && r == HubStats::BackendExists))
                continue;
            w.sample(
                "quelvant_registrations_total",
                label("role", role ? "backend" : "client") + "," + label("result", kResults[r]),
                hs.registrations[static_cast<std::size_t>(role)][r]);
        }
    }

    // Every reason is listed, seen or not, so that a rate over it starts at zero.
    LabelCounts refusals;
    // kRefusals must follow Refusal's index order, since slot i of in.threads.refusals is named
    // kRefusals[i]; the assert keeps the counts equal, and too_slow from hub stats is added last.
    static constexpr std::string_view kRefusals[] = {
        "connections",  "connections_per_ip", "handshake_timeout", "header_bytes",
        "ping_timeout", "room_id_bytes",      "unauthorized"};
    static_assert(std::size(kRefusals) == static_cast<std::size_t>(Refusal::kCount));
    for (std::size_t i = 0; i < std::size(kRefusals); ++i)
        refusals.emplace_back(kRefusals[i], in.threads.refusals[i]);
    refusals.emplace_back("too_slow", hs.tooSlowCloses);

    // The counters split by one label: each is one entry here.
    const LabelledCounter labelled[] = {
        {"quelvant_limit_refusals_total",
         "Connections refused or closed by a limit or a token check, by reason.", "reason",
         refusals},
        {"quelvant_closes_total", "Close frames the server sent, by close code.", "code",
         in.threads.closes},
        {"quelvant_http_responses_total",
         "HTTP answers of the relay port by status, its 101 upgrades included.", "status",
         in.threads.httpResponses},
    };
    // One HELP/TYPE pair per counter, then one sample per list entry in list order.
    for (const LabelledCounter& c : labelled) {
        w.family(c.name, "counter", c.help);
        for (const auto& [value, n] : c.values) w.sample(c.name, label(c.label, value), n);
    }

    constexpr std::string_view hist = "quelvant_hub_event_seconds";
    w.family(hist, "histogram", "Time the hub spends on one event.");
    std::uint64_t cumulative = 0;
    const EventHistogram& h = hs.events;
    // Buckets hold per-range counts; adding them makes each le sample cumulative as the format
    // requires. A bound of 500000 ns is written as le="0.0005".
    for (std::size_t i = 0; i < h.kBoundsNs.size(); ++i) {
        cumulative += h.buckets[i];
        w.sample("quelvant_hub_event_seconds_bucket",
                 label("le", number(static_cast<double>(h.kBoundsNs[i]) / 1e9)), cumulative);
    }
    // The +Inf bucket takes the total event count.
    w.sample("quelvant_hub_event_seconds_bucket", label("le", "+Inf"), h.count);
    w.sample("quelvant_hub_event_seconds_sum", {},
             std::string_view(number(static_cast<double>(h.sumNs) / 1e9)));
    w.sample("quelvant_hub_event_seconds_count", {}, h.count);

    // The cluster families are left out entirely when no cluster counts are given.
    if (in.cluster) {
        const cluster::Counts& c = *in.cluster;
        w.gauge("quelvant_cluster_links_up", "This node's links to Redis connected now (of 2).",
                c.linksUp);
        w.counter("quelvant_cluster_frames_published_total",
                  "Messages of this node's backends published to Redis.", c.published);
        w.counter("quelvant_cluster_frames_received_total",
                  "Messages (a run's each) and departures read from the channels of rooms "
                  "whose backend is elsewhere.",
                  c.received);
        w.counter("quelvant_cluster_gaps_total",
                  "Relays of a room interrupted: a sequence gap or the subscriber link lost.",
                  c.gaps);
        constexpr std::string_view claims = "quelvant_cluster_lease_claims_total";
        w.family(claims, "counter", "Backends' claims of a room's lease, by result.");
        static constexpr std::string_view kClaimResults[] = {"won", "lost", "unavailable"};
        // Keeps the result names and the claims array the same length.
        static_assert(std::size(kClaimResults) == cluster::Counts::kClaims);
        for (std::size_t i = 0; i < std::size(kClaimResults); ++i)
            w.sample(claims, label("result", kClaimResults[i]), c.claims[i]);
        w.counter("quelvant_cluster_lease_renewals_total", "Leases renewed.", c.renewals);
        w.counter("quelvant_cluster_leases_lost_total",
                  "Leases given up or taken while their backend stayed (1013 Lease lost).",
                  c.leasesLost);
    }

    // Process families appear only when readProcessStats succeeded.
    if (in.process) {
        const ProcessStats& p = *in.process;
        w.family("process_cpu_seconds_total", "counter", "User and system CPU time, in seconds.");
        w.sample("process_cpu_seconds_total", {}, std::string_view(number(p.cpuSeconds)));
        w.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", p.residentBytes);
        w.gauge("process_open_fds", "Open file descriptors.", p.openFds);
        w.gauge("process_max_fds", "Most file descriptors the process may open.", p.maxFds);
        w.family("process_start_time_seconds", "gauge",
                 "Start time of the process since the Unix epoch, in seconds.");
        w.sample("process_start_time_seconds", {}, std::string_view(number(p.startTimeSeconds)));
    }

    // A constant 1 whose only information is the version label.
    w.family("quelvant_build_info", "gauge", "The running build: always 1.");
    w.sample("quelvant_build_info", label("version", in.version), std::uint64_t{1});
    return w.take();
}

}  // namespace quelvant::admin
