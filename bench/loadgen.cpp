// Load generator for the room relay: many WebSocket clients from one process, steered
// through connect, warm-up, measurement and drain; prints one JSON line per scenario on
// standard output and one line for people on standard error.
//
// usage: loadgen --port N [--scenario fanout|rooms|latency|connect|isolation] [options]
// (options.cpp)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "isolation.hpp"
#include "proc_stats.hpp"
#include "report.hpp"
#include "worker.hpp"

namespace quelvant::bench {
namespace {

// Raises the soft open-file limit to the hard one: the connect scenario needs ~19000 fds.
void raise_fd_limit() {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

double self_cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double secs(uint64_t a, uint64_t b) {
    return double(b - a) / 1e9;
}

struct Totals {
    uint64_t acked_b = 0, acked_c = 0, failed_b = 0, failed_c = 0;
    uint64_t recv = 0, bytes = 0, sent = 0, closed = 0, proto = 0;
    int seen_min = int(Phase::Stop);  // the earliest phase that some worker is still in
};

class Run {
  public:
    explicit Run(const Options& o) : o_(o) {}

    int go();

  private:
    Totals totals() const;
    // Polls `done` every millisecond until it holds or `limit_s` passes (or the deadline).
    double servers_cpu() const;
    bool wait_for(const std::function<bool(const Totals&)>& done, double limit_s);
    void set_phase(Phase p) { phase_.store(int(p), std::memory_order_release); }
    std::string first_error() const;
    void traffic(Result& r);
    void connect_probe(Result& r);
    void tally(Result& r);
    void close_all();

    const Options& o_;
    Config cfg_;
    std::atomic<int> phase_{int(Phase::Idle)};
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<Conn*> backend_of_room_;
    std::vector<std::unique_ptr<Worker>> workers_;
    uint64_t deadline_ = 0;
    uint64_t members_per_room_ = 0;
};

Totals Run::totals() const {
    Totals t;
    for (auto& w : workers_) {
        const Counters& c = w->counters;
        t.seen_min = std::min(t.seen_min, c.phase_seen.load(std::memory_order_acquire));
        t.proto += c.protocol_errors.load(std::memory_order_relaxed);
        t.acked_b += c.acked_backends.load(std::memory_order_relaxed);
        t.acked_c += c.acked_clients.load(std::memory_order_relaxed);
        t.failed_b += c.failed_backends.load(std::memory_order_relaxed);
        t.failed_c += c.failed_clients.load(std::memory_order_relaxed);
        t.recv += c.recv_msgs.load(std::memory_order_relaxed);
        t.bytes += c.recv_bytes.load(std::memory_order_relaxed);
        t.sent += c.sent_msgs.load(std::memory_order_relaxed);
        t.closed += c.closed_by_server.load(std::memory_order_relaxed);
    }
    return t;
}

// The CPU seconds of the server (--pid) and of every process that serves with it
// (--also-pids: the other nodes, Redis); -1 without --pid.
double Run::servers_cpu() const {
    if (!o_.pid) return -1;
    double sum = proc_cpu_seconds(o_.pid);
    for (pid_t p : o_.also_pids) sum += proc_cpu_seconds(p);
    return sum;
}

bool Run::wait_for(const std::function<bool(const Totals&)>& done, double limit_s) {
    uint64_t until = std::min(deadline_, now_ns() + uint64_t(limit_s * 1e9));
    for (;;) {
        if (done(totals())) return true;
        if (now_ns() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string Run::first_error() const {
    for (auto& w : workers_) {
        if (!w->first_error.empty()) return w->first_error;
    }
    return "";
}

int Run::go() {
    Result r;
    r.opt = &o_;
    deadline_ = now_ns() + uint64_t(o_.timeout_s * 1e9);
    const std::vector<int> ports = o_.nodes.empty() ? std::vector<int>{o_.port} : o_.nodes;
    for (int port : ports) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        if (inet_pton(AF_INET, o_.host.c_str(), &a.sin_addr) != 1) {
            std::fprintf(stderr, "loadgen: bad --host %s\n", o_.host.c_str());
            return 2;
        }
        cfg_.addrs.push_back(a);
        cfg_.host_headers.push_back(o_.host + ":" + std::to_string(port));
    }
    cfg_.payload = o_.payload;
    cfg_.window = o_.window;
    cfg_.batch = o_.batch;
    cfg_.rate = o_.rate;
    cfg_.max_messages = o_.scenario == "connect" ? 1 : o_.max_messages;
    cfg_.concurrency = std::max<size_t>(1, o_.concurrency / o_.threads);
    local_port_range(cfg_.port_lo, cfg_.port_hi);
    cfg_.workers = o_.threads;
    // Room ids unique to this run, so a server's leftovers from an earlier run never meet it.
    std::string prefix =
        "bench-" + std::to_string(getpid()) + "-" + std::to_string(now_ns() % 1000000) + "-";
    for (size_t i = 0; i < o_.rooms; ++i) cfg_.rooms.push_back(prefix + std::to_string(i));
    members_per_room_ = o_.clients + 1;

    for (unsigned i = 0; i < o_.threads; ++i) {
        workers_.push_back(std::make_unique<Worker>(cfg_, phase_, i));
    }
    size_t next_worker = 0;
    for (uint32_t room = 0; room < o_.rooms; ++room) {
        for (size_t k = 0; k < members_per_room_; ++k) {
            auto c = std::make_unique<Conn>();
            c->room = room;
            c->backend = k == 0;
            // Cluster: the backend on node room mod N, its members round robin from the next.
            c->node = uint16_t((room + k) % ports.size());
            if (c->backend) backend_of_room_.push_back(c.get());
            workers_[next_worker++ % workers_.size()]->add(c.get());
            conns_.push_back(std::move(c));
        }
    }
    std::vector<std::thread> threads;
    for (auto& w : workers_) threads.emplace_back([&w] { w->run(); });

    const uint64_t nb = o_.rooms, nc = o_.rooms * o_.clients;
    set_phase(Phase::ConnectBackends);
    wait_for([&](const Totals& t) { return t.acked_b + t.failed_b >= nb; }, o_.timeout_s);
    Totals t = totals();
    if (t.acked_b < nb) {
        r.error = "backends: " + std::to_string(t.acked_b) + " of " + std::to_string(nb) +
                  " acknowledged";
    } else {
        r.rss_before_kib = o_.pid ? proc_rss_kib(o_.pid) : -1;
        const double cpu0 = servers_cpu();
        uint64_t t0 = now_ns();
        set_phase(Phase::ConnectClients);
        wait_for([&](const Totals& x) { return x.acked_c + x.failed_c >= nc; }, o_.timeout_s);
        r.connect_s = secs(t0, now_ns());
        const double cpu1 = servers_cpu();
        if (cpu0 >= 0 && cpu1 >= 0) r.server_cpu_connect_s = cpu1 - cpu0;
        t = totals();
        r.connected = t.acked_c;
        if (t.acked_c < nc) {
            r.error = "clients: " + std::to_string(t.acked_c) + " of " + std::to_string(nc) +
                      " acknowledged";
        } else if (o_.scenario == "connect") {
            connect_probe(r);
        } else {
            traffic(r);
        }
    }
    set_phase(Phase::Stop);
    for (auto& th : threads) th.join();
    tally(r);
    close_all();
    print_result(r);
    return r.error.empty() ? 0 : 1;
}

// The connect scenario: resident memory once the server has settled with every client
// registered, then one message from the backend to check that every client is a member.
void Run::connect_probe(Result& r) {
    if (o_.pid) {
        long last = -2;
        for (int i = 0; i < 20; ++i) {  // settled: two samples 50 ms apart agree (<= 1 s)
            long rss = proc_rss_kib(o_.pid);
            if (rss == last) break;
            last = rss;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        r.rss_after_kib = last;
    }
    set_phase(Phase::Send);
    uint64_t want = members_per_room_ * o_.rooms;
    wait_for([&](const Totals& t) { return t.recv >= want; }, 10);
    r.probe_delivered = totals().recv;
    set_phase(Phase::Drain);
}

// Warm-up, measurement, drain: the figures of the traffic scenarios.
void Run::traffic(Result& r) {
    const uint64_t expect_per_msg = members_per_room_;
    set_phase(Phase::Send);
    wait_for([](const Totals&) { return false; }, o_.warmup_s);

    Totals a = totals();
    double cpu_a = servers_cpu(), self_a = self_cpu_seconds();
    uint64_t t0 = now_ns();
    set_phase(Phase::Measure);
    uint64_t cap = cfg_.max_messages * o_.rooms;
    // Ends early only once the count bound is reached and every copy has arrived.
    wait_for([&](const Totals& x) { return x.sent >= cap && x.recv >= x.sent * expect_per_msg; },
             o_.duration_s);
    Totals b = totals();
    uint64_t t1 = now_ns();
    double cpu_b = servers_cpu(), self_b = self_cpu_seconds();
    r.rss_after_kib = o_.pid ? proc_rss_kib(o_.pid) : -1;
    set_phase(Phase::Drain);
    // Until every worker has left Measure it may still publish, so its counts are not final.
    wait_for([](const Totals& x) { return x.seen_min >= int(Phase::Drain); }, 5);

    r.measure_s = secs(t0, t1);
    r.msgs_per_s = double(b.sent - a.sent) / r.measure_s;
    r.deliveries_per_s = double(b.recv - a.recv) / r.measure_s;
    r.mb_per_s = double(b.bytes - a.bytes) / r.measure_s / 1e6;
    if (cpu_a >= 0 && cpu_b >= 0) r.server_cpu_pct = (cpu_b - cpu_a) / r.measure_s * 100;
    r.loadgen_cpu_pct = (self_b - self_a) / r.measure_s * 100;

    // Drain: wait until every copy of every sent message has arrived, or nothing has moved
    // for a second, at most 30 s (a slow server may hold a whole window per member).
    uint64_t last_recv = 0, last_move = now_ns();
    wait_for(
        [&](const Totals& x) {
            if (x.recv != last_recv) {
                last_recv = x.recv;
                last_move = now_ns();
            }
            return x.recv >= x.sent * expect_per_msg || now_ns() - last_move > 1000000000ull;
        },
        30);
}

void Run::tally(Result& r) {
    Totals t = totals();
    r.sent = t.sent;
    r.closed_by_server = t.closed;
    r.protocol_errors = t.proto;
    r.failed = t.failed_b + t.failed_c;
    for (auto& w : workers_) {
        r.latency.merge(w->latency);
        r.connect_latency.merge(w->connect_latency);
    }
    for (auto& c : conns_) {
        if (!c->acked) continue;
        uint64_t expected = backend_of_room_[c->room]->sent;
        const SeqTracker& s = c->seq;
        if (s.distinct() < expected) {
            r.lost += expected - s.distinct();
            ++r.members_short;
        }
        r.duplicates += s.duplicates();
        r.reordered += s.reordered();
    }
    // Workers have stopped: their error texts can be read now.
    std::string why = first_error();
    if (!why.empty() && !r.error.empty()) r.error += "; " + why;
    if (r.error.empty() && r.failed > 0) r.error = why;
}

// Clients first, so the server never closes a room's members because its backend left.
// An abortive close (RST) leaves no TIME_WAIT behind, which keeps the ephemeral port range
// free for the next scenario against the same server.
void Run::close_all() {
    linger lg{1, 0};
    for (int pass = 0; pass < 2; ++pass) {
        for (auto& c : conns_) {
            if (c->fd < 0 || c->backend != (pass == 1)) continue;
            setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::close(c->fd);
            c->fd = -1;
        }
    }
}

}  // namespace
}  // namespace quelvant::bench

int main(int argc, char** argv) {
    using namespace quelvant::bench;
    Options o;
    if (!parse_options(argc, argv, o)) {
        print_usage();
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    raise_fd_limit();
    // Last resort if a phase bound were ever missed: the process never outlives this.
    alarm(unsigned(o.timeout_s) + 30);
    if (o.scenario == "isolation") return run_isolation(o);
    Run run(o);
    return run.go();
}
