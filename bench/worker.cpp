// The loop of one load-generator thread and the write side of its connections:
// non-blocking connect, the upgrade request, publishing (window or rate mode), and the
// phases the main thread steers it through. The read side is worker_read.cpp's.
#include "worker.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>

namespace quelvant::bench {

namespace {

constexpr size_t kRateBacklog = 4 << 20;  // rate mode: bytes a backend may queue
constexpr uint64_t kRateBurst = 1024;     // rate mode: catch-up per timer tick
char timer_tag;                           // epoll data of the rate timer

}  // namespace

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

Worker::Worker(const Config& cfg, const std::atomic<int>& phase, unsigned id)
    : cfg_(cfg),
      phase_(phase),
      rng_(std::random_device{}() ^ (uint64_t(id) << 32)),
      rbuf_(kMaxFrame + 16 + kReadChunk),
      payload_(cfg.payload, 0) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (cfg.port_lo != 0 && cfg.port_hi > cfg.port_lo && cfg.workers > 0) {
        uint32_t share = (uint32_t(cfg.port_hi - cfg.port_lo) + 1) / cfg.workers;
        port_lo_ = uint16_t(cfg.port_lo + id * share);
        port_hi_ = uint16_t(port_lo_ + share - 1);
        next_port_ = uint16_t(port_lo_ + rng_.next() % share);
    }
}

Worker::~Worker() {
    if (timer_ >= 0) ::close(timer_);
    if (ep_ >= 0) ::close(ep_);
}

void Worker::note_error(const std::string& e) {
    if (first_error.empty()) first_error = e;
}

void Worker::watch(Conn* c, uint32_t events) {
    if (c->events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    epoll_ctl(ep_, c->events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c->fd, &ev);
    c->events = events;
}

// Takes the next free local port of this worker's share of the ephemeral range. Left to
// itself, connect() searches the range for a port whose 4-tuple is unused, a search that
// grows with every connection to the same server; thousands of connections then spend most
// of their time there. A port that is taken (a listener, another worker) is skipped.
void Worker::bind_local_port(int fd) {
    if (port_lo_ == 0) return;
    uint32_t span = uint32_t(port_hi_ - port_lo_) + 1;
    for (uint32_t tries = 0; tries < span; ++tries) {
        if (next_port_ < port_lo_ || next_port_ > port_hi_) next_port_ = port_lo_;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(next_port_++);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) return;
        if (errno != EADDRINUSE) return;  // connect() then picks a port itself
    }
}

void Worker::open(Conn* c) {
    c->t_start = now_ns();
    c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        fail(c, std::string("socket: ") + std::strerror(errno));
        return;
    }
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bind_local_port(c->fd);
    ++pending_;
    c->st = Conn::St::Connecting;
    const sockaddr_in& to = cfg_.addrs[c->node];
    int r = ::connect(c->fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (r != 0 && errno != EINPROGRESS) {
        fail(c, std::string("connect: ") + std::strerror(errno));
        return;
    }
    watch(c, EPOLLIN | EPOLLOUT);  // writable once the connect has finished
}

void Worker::start_connects(const std::vector<Conn*>& list, size_t& next) {
    while (next < list.size() && pending_ < cfg_.concurrency) open(list[next++]);
}

void Worker::fail(Conn* c, const std::string& why) {
    note_error(why);
    if (c->st != Conn::St::Open && c->st != Conn::St::Closed) {
        if (c->st != Conn::St::Idle) --pending_;
        ++(c->backend ? failed_b_ : failed_c_);
    } else if (c->st == Conn::St::Open) {
        ++closed_;
    }
    finish(c);
}

void Worker::finish(Conn* c) {
    if (c->fd >= 0) {
        ::close(c->fd);  // also leaves the epoll set
        c->fd = -1;
    }
    c->st = Conn::St::Closed;
    c->events = 0;
    c->out.clear();
    c->out_off = 0;
}

void Worker::flush(Conn* c) {
    while (c->out_off < c->out.size()) {
        ssize_t w = ::write(c->fd, c->out.data() + c->out_off, c->out.size() - c->out_off);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            fail(c, std::string("write: ") + std::strerror(errno));
            return;
        }
        c->out_off += size_t(w);
    }
    if (c->out_off == c->out.size()) {
        c->out.clear();
        c->out_off = 0;
        watch(c, EPOLLIN);
    } else {
        watch(c, EPOLLIN | EPOLLOUT);
    }
}

void Worker::send_frame(Conn* c, uint8_t op, const uint8_t* p, size_t n) {
    append_client_frame(c->out, op, p, n, uint32_t(rng_.next()));
    flush(c);
}

void Worker::on_event(Conn* c, uint32_t ev) {
    if (c->st == Conn::St::Closed) return;
    if (c->st == Conn::St::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            fail(c, std::string("connect: ") + std::strerror(err));
            return;
        }
        if (!(ev & EPOLLOUT)) return;
        uint8_t raw[16];
        for (size_t i = 0; i < 16; i += 8) put_u64le(raw + i, rng_.next());
        std::string key = base64(raw, 16);
        c->expect_accept = accept_key(key);
        c->out = "GET / HTTP/1.1\r\nHost: " + cfg_.host_headers[c->node] +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                 "\r\nSec-WebSocket-Version: 13\r\n\r\n";
        c->out_off = 0;
        c->st = Conn::St::Upgrading;
        flush(c);
        return;
    }
    if (ev & EPOLLOUT) {
        flush(c);
        if (c->st == Conn::St::Closed) return;
        if (c->backend && cfg_.rate == 0 && c->out.empty()) publish_window(c);
    }
    if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(c);
}

// Window mode: message k goes out only once the backend's own copy of message k - window
// has come back, so the server is kept busy without letting members fall behind. The
// window is refilled in batches of at least `batch`, so the server reads many messages at
// once and can hand each member several frames per write, as under real load.
void Worker::publish_window(Conn* b) {
    if (cur_ != Phase::Send && cur_ != Phase::Measure) return;
    uint64_t in_flight = b->sent - b->seq.distinct();
    uint64_t room = in_flight < cfg_.window ? cfg_.window - in_flight : 0;
    room = std::min(room, cfg_.max_messages - std::min(cfg_.max_messages, b->sent));
    if (room == 0 || (room < cfg_.batch && in_flight > 0)) return;
    uint64_t t = now_ns();
    for (uint64_t k = 0; k < room; ++k) {
        put_u64le(payload_.data(), b->sent++);
        put_u64le(payload_.data() + 8, t);
        append_client_frame(b->out, 0x2, payload_.data(), payload_.size(), uint32_t(rng_.next()));
    }
    sent_msgs_ += room;
    flush(b);
}

// Rate mode: each backend keeps to cfg_.rate messages per second from send_t0_, catching
// up at most kRateBurst messages per timer tick.
void Worker::publish_rate() {
    if (cur_ != Phase::Send && cur_ != Phase::Measure) return;
    uint64_t t = now_ns();
    auto due = uint64_t(double(t - send_t0_) * cfg_.rate / 1e9);
    due = std::min(due, cfg_.max_messages);
    for (Conn* b : backends_) {
        if (b->st != Conn::St::Open || b->sent >= due) continue;
        if (b->out.size() - b->out_off > kRateBacklog) continue;
        uint64_t n = std::min(due - b->sent, kRateBurst);
        for (uint64_t k = 0; k < n; ++k) {
            put_u64le(payload_.data(), b->sent++);
            put_u64le(payload_.data() + 8, t);
            append_client_frame(b->out, 0x2, payload_.data(), payload_.size(),
                                uint32_t(rng_.next()));
        }
        sent_msgs_ += n;
        flush(b);
    }
}

void Worker::enter(Phase p) {
    cur_ = p;
    measuring_ = p == Phase::Measure;
    if (p != Phase::Send && p != Phase::Measure) return;
    if (cfg_.rate > 0) {
        if (timer_ < 0 && !backends_.empty()) {
            send_t0_ = now_ns();
            timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
            double period = std::clamp(1e9 / cfg_.rate, 20e3, 1e7);  // 20 us .. 10 ms
            itimerspec its{};
            its.it_interval.tv_sec = time_t(period / 1e9);
            its.it_interval.tv_nsec = long(std::fmod(period, 1e9));
            its.it_value = its.it_interval;
            timerfd_settime(timer_, 0, &its, nullptr);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &timer_tag;
            epoll_ctl(ep_, EPOLL_CTL_ADD, timer_, &ev);
        }
        return;
    }
    for (Conn* b : backends_) {
        if (b->st == Conn::St::Open && b->out.empty()) publish_window(b);
    }
}

void Worker::publish_counters() {
    counters.acked_backends.store(acked_b_, std::memory_order_relaxed);
    counters.acked_clients.store(acked_c_, std::memory_order_relaxed);
    counters.failed_backends.store(failed_b_, std::memory_order_relaxed);
    counters.failed_clients.store(failed_c_, std::memory_order_relaxed);
    counters.recv_msgs.store(recv_msgs_, std::memory_order_relaxed);
    counters.recv_bytes.store(recv_bytes_, std::memory_order_relaxed);
    counters.sent_msgs.store(sent_msgs_, std::memory_order_relaxed);
    counters.closed_by_server.store(closed_, std::memory_order_relaxed);
    counters.protocol_errors.store(proto_, std::memory_order_relaxed);
    counters.phase_seen.store(int(cur_), std::memory_order_release);
}

void Worker::run() {
    std::vector<epoll_event> evs(1024);
    for (;;) {
        auto p = Phase(phase_.load(std::memory_order_acquire));
        if (p != cur_) enter(p);
        if (p == Phase::Stop) break;
        if (p == Phase::ConnectBackends) start_connects(backends_, next_backend_);
        if (p == Phase::ConnectClients) start_connects(clients_, next_client_);
        int n = epoll_wait(ep_, evs.data(), int(evs.size()), 1);
        for (int i = 0; i < n; ++i) {
            void* tag = evs[size_t(i)].data.ptr;
            if (tag == &timer_tag) {
                uint64_t ticks;
                if (::read(timer_, &ticks, sizeof ticks) < 0) continue;
                publish_rate();
                continue;
            }
            on_event(static_cast<Conn*>(tag), evs[size_t(i)].events);
        }
        publish_counters();
    }
    publish_counters();
}

}  // namespace quelvant::bench