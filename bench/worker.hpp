// One load-generator thread: its own epoll loop over its share of the WebSocket client
// connections (connect, upgrade, handshake message, acknowledgement, then publishing or
// counting relayed messages). The main thread steers every worker through `Phase`.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "histogram.hpp"
#include "ws_util.hpp"

namespace quelvant::bench {

enum class Phase : int {
    Idle,
    ConnectBackends,  // open the backends' connections
    ConnectClients,   // open the clients' connections
    Send,             // backends publish (warm-up)
    Measure,          // backends publish, members record latency
    Drain,            // backends stop; members count what is still on the way
    Stop,             // the worker returns
};

// Fixed before the workers start; read by all of them.
struct Config {
    std::vector<sockaddr_in> addrs;         // one per node (one server: one)
    std::vector<std::string> host_headers;  // "127.0.0.1:PORT", one per node
    std::vector<std::string> rooms;         // room ids, one per backend
    size_t payload = 64;                    // bytes per published message, >= 16
    uint32_t window = 128;                  // unacknowledged messages per backend (window mode)
    uint32_t batch = 64;                    // window mode: the least refill but the first
    double rate = 0;                        // messages per second per backend; 0 = window mode
    uint64_t max_messages = 0;              // per backend, for the whole run
    size_t concurrency = 256;               // connections being set up at once, per worker
    uint16_t port_lo = 0, port_hi = 0;      // local ports to bind, split among the workers;
    unsigned workers = 1;                   // 0 leaves the choice to connect()
};

// Per member: which sequence numbers arrived, so loss, duplicates and reordering can be
// told apart. In order costs one compare; a ring of recent arrivals is made only once
// something arrives out of order.
class SeqTracker {
  public:
    void on(uint64_t s) {
        if (s == next_ && !ring_) {
            ++next_;
            ++distinct_;
            return;
        }
        slow(s);
    }
    uint64_t distinct() const { return distinct_; }
    uint64_t duplicates() const { return dups_; }
    uint64_t reordered() const { return reordered_; }
    uint64_t next() const { return next_; }  // one past the highest sequence number seen

  private:
    static constexpr size_t kRing = 65536;
    void slow(uint64_t s);
    uint64_t next_ = 0, distinct_ = 0, dups_ = 0, reordered_ = 0;
    std::unique_ptr<std::bitset<kRing>> ring_;  // bit (s % kRing) set: s arrived
};

struct Conn {
    enum class St : uint8_t { Idle, Connecting, Upgrading, AwaitAck, Open, Closed };
    int fd = -1;
    uint32_t room = 0;
    uint16_t node = 0;  // index into Config::addrs
    bool backend = false;
    St st = St::Idle;
    bool acked = false;
    uint32_t events = 0;      // what epoll watches now
    uint16_t close_code = 0;  // from the server's close frame
    std::string expect_accept;
    std::string inbuf;  // upgrade answer so far, then bytes of an incomplete frame
    std::string out;    // bytes not written yet, from out_off
    size_t out_off = 0;
    uint64_t t_start = 0;  // ns, when the connect began
    SeqTracker seq;
    uint64_t sent = 0;  // backend: messages published
};

// Published by a worker after each loop turn, summed by the main thread.
struct Counters {
    std::atomic<uint64_t> acked_backends{0}, acked_clients{0};
    std::atomic<uint64_t> failed_backends{0}, failed_clients{0};
    std::atomic<uint64_t> recv_msgs{0}, recv_bytes{0}, sent_msgs{0};
    std::atomic<uint64_t> closed_by_server{0}, protocol_errors{0};
    std::atomic<int> phase_seen{0};  // the phase whose entry this worker has carried out
};

uint64_t now_ns();

class Worker {
  public:
    Worker(const Config& cfg, const std::atomic<int>& phase, unsigned id);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void add(Conn* c) { (c->backend ? backends_ : clients_).push_back(c); }
    void run();  // the thread body; returns at Phase::Stop

    Counters counters;
    Histogram latency;          // send to receipt, ns, during Phase::Measure
    Histogram connect_latency;  // connect to acknowledgement, ns
    std::string first_error;    // the first failure seen, for the report

  private:
    static constexpr size_t kReadChunk = 256 * 1024;
    static constexpr size_t kMaxFrame = 1 << 20;  // a larger length means garbage on the wire

    void enter(Phase p);
    void start_connects(const std::vector<Conn*>& list, size_t& next);
    void open(Conn* c);
    void bind_local_port(int fd);
    void on_event(Conn* c, uint32_t ev);
    void on_readable(Conn* c);
    void on_upgrade_answer(Conn* c);
    size_t parse(Conn* c, uint8_t* p, size_t n);
    void on_data(Conn* c, const uint8_t* p, size_t n);
    void on_text(Conn* c, const uint8_t* p, size_t n);
    void on_close_frame(Conn* c, const uint8_t* p, size_t n);
    void fail(Conn* c, const std::string& why);
    void finish(Conn* c);
    void send_frame(Conn* c, uint8_t op, const uint8_t* p, size_t n);
    void flush(Conn* c);
    void watch(Conn* c, uint32_t events);
    void publish_window(Conn* b);
    void publish_rate();
    void publish_counters();
    void note_error(const std::string& e);

    const Config& cfg_;
    const std::atomic<int>& phase_;
    Phase cur_ = Phase::Idle;
    int ep_ = -1, timer_ = -1;
    XorShift rng_;
    std::vector<Conn*> backends_, clients_;
    size_t next_backend_ = 0, next_client_ = 0, pending_ = 0;
    uint16_t port_lo_ = 0, port_hi_ = 0, next_port_ = 0;  // this worker's share
    std::vector<uint8_t> rbuf_;
    std::vector<uint8_t> payload_;  // the published payload before seq and time go in
    uint64_t now_ = 0;              // time of the read being parsed
    uint64_t send_t0_ = 0;          // rate mode: when publishing began
    bool measuring_ = false;
    // Local counts, published to `counters` once per loop turn.
    uint64_t recv_msgs_ = 0, recv_bytes_ = 0, sent_msgs_ = 0, closed_ = 0, proto_ = 0;
    uint64_t acked_b_ = 0, acked_c_ = 0, failed_b_ = 0, failed_c_ = 0;
};

}  // namespace quelvant::bench
