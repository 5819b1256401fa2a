#include "listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <memory>

#include "asio_util.hpp"
#include "connection/http.hpp"
#include "connection/limits.hpp"
#include "connection/registry.hpp"
#include "connection/serve.hpp"
#include "counters.hpp"
#include "log.hpp"

namespace quelvant {

namespace {

// Failures of one accept that leave the listener sound: out of descriptors or
// memory.
bool temporary(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ENOSPC:
        case EPROTO:
        case EPERM:
            return true;
        default:
            return false;
    }
}

// A peer that gave up while still in the backlog is no failure of the listener.
bool retryAtOnce(const boost::system::error_code& ec) {
    return ec == asio::error::interrupted || ec == asio::error::would_block ||
           ec == asio::error::try_again || ec == asio::error::connection_aborted;
}

std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Connections taken from the backlog before the loop waits again.
constexpr int kAcceptBurst = 64;

// Gives an accepted connection to its I/O thread. No post: the descriptor
// joins the thread's Poller set from here, and the thread's own event loop
// starts the HTTP session when the request arrives. A post would wake that
// thread through its interrupter and then contend for its scheduler's lock.
// Not Asio's reactor: the usual upgrade would have to take it out again.
// False with `ec` when the set refused it; the descriptor is closed then.
bool handOver(int fd, const tcp::endpoint& peer, Arrival arrival, Services& svc, IoPool& pool,
              std::size_t io, boost::system::error_code& ec) {
    Poller& poller = asio::use_service<Poller>(pool.context(io));
    auto a = std::make_unique<Arrived>(Arrived{fd, peer, std::move(arrival), &svc, io, &poller});
    // Its events go to the I/O thread once it is in the set: nothing here
    // touches it after that. A failed wait leaves the failure to the session's
    // first read.
    if (!poller.add(fd, a.get(), Poller::Kind::Arrival, Poller::kArrivalEvents, ec)) {
        ::close(fd);
        return false;
    }
    a.release();
    return true;
}

// The same with a handshake timeout: the request races a timer. One post, so
// that the timer's wait and the descriptor's entry are both set up on the
// connection's thread, where each one's end touches the other.
void handOverTimed(int fd, const tcp::endpoint& peer, Arrival arrival, Services& svc, IoPool& pool,
                   std::size_t io) {
    asio::io_context& ctx = pool.context(io);
    Poller& poller = asio::use_service<Poller>(ctx);
    auto a = std::make_unique<Arrived>(Arrived{fd, peer, std::move(arrival), &svc, io, &poller});
    a->timer = std::make_shared<ArrivalTimer>(ctx);
    a->timer->timer.expires_at(a->arrival.at + svc.limits->timeouts.handshake);
    asio::post(ctx, [p = a.release()] {
        std::unique_ptr<Arrived> owned(p);
        const std::shared_ptr<ArrivalTimer> t = p->timer;
        t->arrived = p;
        t->timer.async_wait([t](const boost::system::error_code& ec) {
            if (ec || !t->arrived) return;  // the request came first
            std::unique_ptr<Arrived> late(std::exchange(t->arrived, nullptr));
            late->timer.reset();
            late->poller->remove(late->fd);
            answerHandshakeTimeout(late->fd);
        });
        boost::system::error_code aec;
        if (!p->poller->add(p->fd, p, Poller::Kind::Arrival, Poller::kArrivalEvents, aec)) {
            // As a connection that ends before its request: closed, counted nowhere.
            t->arrived = nullptr;
            t->timer.cancel();
            p->timer.reset();
            ::close(p->fd);
            return;
        }
        owned.release();  // the set's entry holds it now
    });
}

// Refuses a connection over the connection limits at once, on the accept loop:
// what the peer sent already is read once (bounded), so that the close ends
// TCP with a FIN rather than a reset that could overtake the answer; the answer
// is one non-blocking send. Nothing here can wait for the peer.
void refuseAtAccept(int fd, ConnCounts::Verdict why) {
    const bool full = why == ConnCounts::Verdict::NodeFull;
    ThreadCounters::count(full ? Refusal::Connections : Refusal::ConnectionsPerIp);
    ThreadCounters::countStatus(full ? 503 : 429);
    const std::string answer =
        http::serialize(http::tooManyConnections(full ? 503 : 429), 11);  // its own Date
    std::array<char, 4096> sink;
    [[maybe_unused]] const ssize_t got = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    [[maybe_unused]] const ssize_t sent =
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

// Takes one connection from the backlog, non-blocking from the start: its
// descriptor, or -1 with `ec` set. The socket inherits TCP_NODELAY from the
// listener.
int acceptOne(tcp::acceptor& acceptor, tcp::endpoint& peer, boost::system::error_code& ec) {
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    const int fd =
        ::accept4(acceptor.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return fd;
    }
    ec.clear();
    peer.resize(len);
    return fd;
}

asio::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor, Services& svc, IoPool& io,
                                        std::string where) {
    asio::steady_timer pause(acceptor.get_executor());
    int failures = 0;
    tcp::endpoint peer;  // from accept itself: no system call to ask for it later
    boost::system::error_code ec;
    acceptor.non_blocking(true, ec);  // a drained backlog answers at once
    for (;;) {
        if (!acceptor.is_open()) co_return std::string();  // stopped for the drain
        // Everything already in the backlog, then a wait for more.
        for (int n = 0; n < kAcceptBurst; ++n) {
            const int fd = acceptOne(acceptor, peer, ec);
            if (ec) break;
            Arrival arrival;
            if (svc.limits) {
                arrival.at = std::chrono::steady_clock::now();
                const auto verdict = svc.limits->counts.admit(peer.address(), arrival.slot);
                if (verdict != ConnCounts::Verdict::Admitted) {
                    refuseAtAccept(fd, verdict);
                    continue;
                }
            }
            // The next I/O thread in turn. Only a connection takes a turn, so
            // that the threads share connections that come one at a time.
            const std::size_t t = io.pick();
            if (svc.limits && svc.limits->timeouts.handshake.count() != 0) {
                handOverTimed(fd, peer, std::move(arrival), svc, io, t);
            } else if (!handOver(fd, peer, std::move(arrival), svc, io, t, ec)) {
                break;
            }
            failures = 0;
        }
        if (!ec || retryAtOnce(ec)) {
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_result);
                if (!acceptor.is_open()) co_return std::string();
                ec = wec;
            }
            if (!ec || retryAtOnce(ec)) continue;
        }
        if (!temporary(ec)) co_return "accept tcp " + where + ": " + lower(ec.message());
        const auto d = acceptBackoff(++failures);
        if (auto* c = ThreadCounters::current()) c->acceptErrors.add();
        logLine("http: Accept error: accept tcp ", where, ": accept4: ", lower(ec.message()),
                "; retrying in ", formatDuration(d));
        pause.expires_after(d);
        co_await pause.async_wait(use_result);
    }
}

}  // namespace

std::chrono::milliseconds acceptBackoff(int failures) {
    std::chrono::milliseconds d{5};
    for (int i = 1; i < failures && d < std::chrono::seconds(1); ++i) d *= 2;
    return std::min<std::chrono::milliseconds>(d, std::chrono::seconds(1));
}

std::string formatDuration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

std::string listenAndServe(const std::string& addr, Services& svc, IoPool& io) {
    // addr is ":" followed by the configured port, possibly out of range.
    long long port = -1;
    const std::string digits = addr.substr(1);
    auto [ptr, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (perr != std::errc() || ptr != digits.data() + digits.size() || port < 0 || port > 65535)
        return "listen tcp: address " + digits + ": invalid port";

    asio::io_context ctx(1);
    tcp::acceptor acceptor(ctx);
    boost::system::error_code ec;
    const auto p = static_cast<unsigned short>(port);
    // Every local address: a dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
    tcp::endpoint ep(tcp::v6(), p);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
        acceptor = tcp::acceptor(ctx);
        ep = tcp::endpoint(tcp::v4(), p);
        acceptor.open(ep.protocol(), ec);
        if (ec) return "listen tcp " + addr + ": socket: " + lower(ec.message());
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Accepted sockets inherit it: relayed frames go out at once, and no
    // connection needs a system call of its own to set it.
    acceptor.set_option(tcp::no_delay(true), ec);
    acceptor.bind(ep, ec);
    if (ec) return "listen tcp " + addr + ": bind: " + lower(ec.message());
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "listen tcp " + addr + ": listen: " + lower(ec.message());

    const std::string where = (ep.protocol() == tcp::v6() ? "[::]:" : "0.0.0.0:") +
                              std::to_string(acceptor.local_endpoint(ec).port());
    // The drain stops the listener from its own thread: new connections are refused.
    if (svc.conns) {
        svc.conns->onClosing([&ctx, &acceptor] {
            asio::post(ctx, [&acceptor] {
                boost::system::error_code cec;
                acceptor.close(cec);
            });
        });
    }
    std::string error;
    asio::co_spawn(ctx, acceptLoop(acceptor, svc, io, where),
                   [&](std::exception_ptr e, std::string result) {
                       error = e ? "accept loop failed" : std::move(result);
                       ctx.stop();
                   });
    ctx.run();
    if (svc.conns) svc.conns->onClosing(nullptr);
    return error;
}

}  // namespace quelvant
