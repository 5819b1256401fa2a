// The load generator's command line: each flag, its default, and the defaults that a
// scenario name brings (fanout, rooms, latency, connect, isolation).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "report.hpp"

namespace quelvant::bench {

// Writes to standard error, so it never mixes with the JSON line that a run prints on standard
// output; main prints it and exits with 2 whenever parse_options returns false.
void print_usage() {
    std::fprintf(stderr,
                 "usage: loadgen --port N [options]\n"
                 "  --host A          server address (127.0.0.1)\n"
                 "  --pid P           server pid, for its CPU time and resident memory\n"
                 "  --nodes P1,P2,..  cluster: the nodes' ports on --host (instead of --port);\n"
                 "                    room i's backend on node i mod N, its members round\n"
                 "                    robin over the nodes from the next one\n"
                 "  --also-pids P,..  more pids whose CPU time counts with --pid's (other\n"
                 "                    nodes, Redis)\n"
                 "  --label NAME      server name in the output\n"
                 "  --scenario S      fanout (1 room x 1000 clients), rooms (100 x 10),\n"
                 "                    latency (fanout at --rate), connect (--connections),\n"
                 "                    isolation (below)\n"
                 "  --rooms R --clients N   rooms, clients per room (each room has a backend)\n"
                 "  --connections C   connect: clients to open (19000)\n"
                 "  --payload B       bytes per message, 16..32768 (64)\n"
                 "  --window W        unacknowledged messages per backend (128)\n"
                 "  --batch K         least window refill, in messages (half the window)\n"
                 "  --rate R          messages per second per backend (latency scenario)\n"
                 "  --warmup S --duration S   seconds of warm-up and of measurement (1, 5)\n"
                 "  --max-messages M  messages per backend at most (20000000)\n"
                 "  --threads T       load-generator threads (1)\n"
                 "  --concurrency K   connections being set up at once (256)\n"
                 "  --timeout S       the whole scenario at most (120)\n"
                 "  --hist            add the latency histogram to the JSON line\n"
                 "isolation (--scenario isolation, with --pid): an unrelated pair's latency, new\n"
                 "pairs and the server's memory before, during and after one attack:\n"
                 "  --case C          ping-flood (pings before any handshake message, never\n"
                 "                    reading), pong-flood (125-byte pings, pongs never read),\n"
                 "                    room-flood (1 KiB as fast as it goes to --members),\n"
                 "                    bad-ids (--members join a 32 KB non-UTF-8 room id, then\n"
                 "                    its backend leaves)\n"
                 "  --before S --attack S --after S   the three windows (5, 10, 10)\n"
                 "  --members M       room-flood 10000, bad-ids 2000 (fewer if descriptors are\n"
                 "                    short)\n"
                 "  --probe-rate R    the pair's messages per second (50)\n"
                 "  --new-pair-ms T --new-pair-bound S   a new pair every T ms, served within\n"
                 "                    S seconds (200, 2)\n"
                 "  --rss-limit-mib M the server is killed once its RSS passes M (2048)\n");
}

namespace {

// Cuts a comma list at every comma and keeps empty pieces: "9001,,9003" gives "9001", "", "9003",
// and an empty list gives one empty string. When no comma is left, substr(from, npos - from) takes
// the rest of the string.
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t comma = list.find(',', from);
        out.push_back(list.substr(from, comma - from));
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

}  // namespace

// Reads the flags left to right; each flag except --hist takes the next argument as its value. A
// repeated flag overwrites the earlier value, except --nodes and --also-pids, which append.
// Scenario defaults are applied only after the whole scan, so the order of --scenario and --rooms
// on the command line does not matter. Any false return means the caller prints usage and exits.
bool parse_options(int argc, char** argv, Options& o) {
    bool rooms_set = false, clients_set = false;
    // No end pointer is checked, so a non-numeric value reads as 0 and "12abc" reads as 12. A zero
    // is caught only where a range check below covers that option.
    auto u64 = [](const std::string& v) { return std::strtoull(v.c_str(), nullptr, 10); };
    auto f64 = [](const std::string& v) { return std::strtod(v.c_str(), nullptr); };
    // A linear table of flag name and setter. Each setter writes straight into o through the
    // captured reference.
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> flags = {
        {"--port", [&](const std::string& v) { o.port = int(u64(v)); }},
        {"--host", [&](const std::string& v) { o.host = v; }},
        {"--pid", [&](const std::string& v) { o.pid = pid_t(u64(v)); }},
        {"--nodes",
         [&](const std::string& v) {
             // Each piece goes through u64, so an empty piece becomes port 0. The port loop after
             // the scenario checks rejects that.
             for (const std::string& p : split(v)) o.nodes.push_back(int(u64(p)));
             // Sets --port to the first node, so the final port check passes when only --nodes is
             // given. A later --port on the command line would overwrite it.
             if (!o.nodes.empty()) o.port = o.nodes.front();
         }},
        {"--also-pids",
         [&](const std::string& v) {
             for (const std::string& p : split(v)) o.also_pids.push_back(pid_t(u64(p)));
         }},
        {"--label", [&](const std::string& v) { o.label = v; }},
        {"--scenario", [&](const std::string& v) { o.scenario = v; }},
        {"--rooms", [&](const std::string& v) { o.rooms = u64(v), rooms_set = true; }},
        {"--clients", [&](const std::string& v) { o.clients = u64(v), clients_set = true; }},
        {"--connections", [&](const std::string& v) { o.connections = u64(v); }},
        {"--payload", [&](const std::string& v) { o.payload = u64(v); }},
        {"--window", [&](const std::string& v) { o.window = uint32_t(u64(v)); }},
        {"--batch", [&](const std::string& v) { o.batch = uint32_t(u64(v)); }},
        {"--rate", [&](const std::string& v) { o.rate = f64(v); }},
        {"--warmup", [&](const std::string& v) { o.warmup_s = f64(v); }},
        {"--duration", [&](const std::string& v) { o.duration_s = f64(v); }},
        {"--max-messages", [&](const std::string& v) { o.max_messages = u64(v); }},
        {"--threads", [&](const std::string& v) { o.threads = unsigned(u64(v)); }},
        {"--concurrency", [&](const std::string& v) { o.concurrency = u64(v); }},
        {"--timeout", [&](const std::string& v) { o.timeout_s = f64(v); }},
        {"--case", [&](const std::string& v) { o.attack_case = v; }},
        {"--before", [&](const std::string& v) { o.before_s = f64(v); }},
        {"--attack", [&](const std::string& v) { o.attack_s = f64(v); }},
        {"--after", [&](const std::string& v) { o.after_s = f64(v); }},
        {"--members", [&](const std::string& v) { o.members = u64(v); }},
        {"--probe-rate", [&](const std::string& v) { o.probe_rate = f64(v); }},
        {"--new-pair-ms", [&](const std::string& v) { o.new_pair_ms = f64(v); }},
        {"--new-pair-bound", [&](const std::string& v) { o.new_pair_bound_s = f64(v); }},
        {"--rss-limit-mib", [&](const std::string& v) { o.rss_limit_mib = f64(v); }},
    };
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--hist") {
            o.hist = true;
            continue;
        }
        auto f = std::find_if(flags.begin(), flags.end(), [&](auto& e) { return e.first == k; });
        if (f == flags.end()) {
            std::fprintf(stderr, "loadgen: unknown option %s\n", k.c_str());
            return false;
        }
        // Checked before ++i, so the value is never read past the end of argv.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "loadgen: %s needs a value\n", k.c_str());
            return false;
        }
        f->second(argv[++i]);
    }
    // Scenario defaults fill only what the command line left unset. The "fanout" case has no
    // branch and keeps the Options defaults.
    if (o.scenario == "rooms") {
        if (!rooms_set) o.rooms = 100;
        if (!clients_set) o.clients = 10;
    } else if (o.scenario == "connect") {
        if (!rooms_set) o.rooms = 1;
        // The connect scenario has one room whose clients are the --connections count. With that
        // room's backend, --connections 19000 opens 19001 sockets.
        if (!clients_set) o.clients = o.connections;
    } else if (o.scenario == "latency") {
        if (o.rate <= 0) {
            std::fprintf(stderr, "loadgen: the latency scenario needs --rate\n");
            return false;
        }
    } else if (o.scenario == "isolation") {
        const std::string& c = o.attack_case;
        if (c != "ping-flood" && c != "pong-flood" && c != "room-flood" && c != "bad-ids") {
            std::fprintf(stderr,
                         "loadgen: isolation needs --case ping-flood, pong-flood, "
                         "room-flood or bad-ids\n");
            return false;
        }
        // Only 0 counts as unset. room-flood becomes 10000, bad-ids becomes 2000, and the two
        // flood cases of pings and pongs stay at 0.
        if (o.members == 0) o.members = c == "room-flood" ? 10000 : c == "bad-ids" ? 2000 : 0;
        // A members value of 1 is rejected, while 0 passes, which is possible only for ping-flood
        // and pong-flood after the defaulting above.
        if (o.pid == 0 || o.probe_rate <= 0 || o.new_pair_ms <= 0 || o.attack_s <= 0 ||
            o.before_s <= 0 || o.after_s <= 0 || (o.members < 2 && o.members != 0)) {
            std::fprintf(stderr, "loadgen: isolation needs --pid and positive windows\n");
            return false;
        }
    } else if (o.scenario != "fanout") {
        std::fprintf(stderr, "loadgen: unknown scenario %s\n", o.scenario.c_str());
        return false;
    }
    // Checked after the scenario branch because --case and --nodes may come in either order.
    if (!o.nodes.empty() && o.scenario == "isolation") {
        std::fprintf(stderr, "loadgen: isolation runs against one server, not --nodes\n");
        return false;
    }
    for (int p : o.nodes) {
        if (p <= 0 || p > 65535) {
            std::fprintf(stderr, "loadgen: bad port in --nodes\n");
            return false;
        }
    }
    // An unset batch becomes half the window and at least 1. For example, window 128 gives 64, and
    // window 1 gives max(1, 0) = 1.
    if (o.batch == 0) o.batch = std::max(1u, o.window / 2);
    // Caps the refill size at the window: --batch 500 with --window 128 gives 128. With window 0
    // this gives batch 0, and the next check rejects the run on the window anyway.
    o.batch = std::min(o.batch, o.window);
    // These are the common range checks that every scenario needs. The port check covers --port
    // and, through the assignment in --nodes, the first node. Payload is held to 16..32768 bytes,
    // as the usage text states.
    if (o.port <= 0 || o.port > 65535 || o.rooms == 0 || o.threads == 0 || o.window == 0 ||
        o.payload < 16 || o.payload > 32768 || o.duration_s <= 0 || o.timeout_s <= 0 ||
        o.concurrency == 0) {
        std::fprintf(stderr, "loadgen: bad or missing option\n");
        return false;
    }
    return true;
}

}  // namespace quelvant::bench
