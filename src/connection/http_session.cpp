// The HTTP/1.x side of one TCP connection: reads requests (bounded headers,
// unbounded bodies), gives the server's own answers, runs the WebSocket
// accept on routed requests, and hands an accepted upgrade to serveWebSocket.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "asio_util.hpp"
#include "connection/close_reasons.hpp"
#include "connection/http.hpp"
#include "connection/registry.hpp"
#include "connection/serve.hpp"
#include "counters.hpp"
#include "log.hpp"

namespace quelvant {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

enum class Next { Continue, Close, Upgraded };

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The head's size is bounded by the reader rather than by the parser, whose own
// count misses bytes it has not consumed yet; the body is read in pieces.
void setUpParser(Parser& parser) {
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    parser.body_limit(boost::none);
    parser.eager(false);
}

// Room for one read of a request. Most upgrade requests fit in one; a larger
// head takes more reads, and the buffer grows as it needs to.
constexpr std::size_t kReadChunk = 2048;

// Answers are small and the socket's send buffer is usually empty: the first
// attempt is a plain non-blocking send, without a trip through the event loop.
asio::awaitable<bool> writeAll(Socket& s, const std::string& bytes) {
    boost::system::error_code ec;
    const std::size_t sent = s.write_some(asio::buffer(bytes), ec);
    if (!ec && sent == bytes.size()) co_return true;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    auto [wec, n] = co_await asio::async_write(s, asio::buffer(bytes) + sent, use_result);
    co_return !wec;
}

// Reads and throws away the rest of a request's body, so that the connection
// can carry the next request.
asio::awaitable<bool> discardBody(Socket& s, beast::flat_buffer& buf, Parser& p) {
    std::array<char, 4096> sink;
    while (!p.is_done()) {
        p.get().body().data = sink.data();
        p.get().body().size = sink.size();
        auto [ec, n] = co_await bhttp::async_read(s, buf, p, use_result);
        if (ec == bhttp::error::need_buffer) continue;
        if (ec) co_return false;
    }
    co_return true;
}

// Waits until the buffer holds the request line, so that it can be checked
// before the parser sees it. False when the peer went away first.
asio::awaitable<bool> readRequestLine(Socket& s, beast::flat_buffer& buf, std::string_view& line,
                                      std::size_t limit) {
    std::size_t start = 0;    // past the empty lines before the request line
    std::size_t scanned = 0;  // where the search for the line's end goes on
    for (;;) {
        std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
        // RFC 9112 2.2: empty lines before the request line are ignored.
        while (start < data.size() && (data[start] == '\r' || data[start] == '\n')) ++start;
        // Each byte is looked at once, however many reads a long line takes.
        auto end = data.find("\r\n", std::max(start, scanned));
        if (end != std::string_view::npos) {
            buf.consume(start);  // the parser, too, starts at the request line
            line = std::string_view(static_cast<const char*>(buf.data().data()), end - start);
            co_return true;
        }
        scanned = data.empty() ? 0 : data.size() - 1;  // a CR at the end may meet its LF next
        if (buf.size() > limit) {
            line = {};
            co_return true;  // the parser refuses it as too large
        }
        auto [ec, n] = co_await s.async_read_some(buf.prepare(kReadChunk), use_result);
        if (ec) co_return false;
        buf.commit(n);
    }
}

enum class HeadRead { Done, NeedMore, Gone, TooLarge, Malformed };

struct HeadStep {
    HeadRead state;
    std::size_t used;  // bytes the parser took from the front of the input
};

// Feeds the parser the head bytes at hand; the parser takes none until the
// whole head is there. `parsed` is what it took before this call. A head past
// `limit` is refused whether it comes in one line or in many. Never Gone.
HeadStep parseHead(Parser& parser, asio::const_buffer data, std::size_t parsed, std::size_t limit) {
    std::size_t used = 0;
    if (data.size() > 0) {
        boost::system::error_code ec;
        try {
            used = parser.put(data, ec);
        } catch (const std::length_error&) {
            // The header store keeps each value under 64 KiB.
            return {HeadRead::TooLarge, 0};
        }
        parsed += used;
        if (ec && ec != bhttp::error::need_more) return {HeadRead::Malformed, used};
        if (parser.is_header_done()) {
            return {parsed > limit ? HeadRead::TooLarge : HeadRead::Done, used};
        }
    }
    if (parsed + data.size() - used > limit) return {HeadRead::TooLarge, used};
    return {HeadRead::NeedMore, used};
}

// Reads until the request's head is parsed (or refused).
asio::awaitable<HeadRead> readHead(Socket& s, beast::flat_buffer& buf, Parser& parser,
                                   std::size_t limit) {
    std::size_t parsed = 0;  // head bytes the parser has consumed
    for (;;) {
        const HeadStep step = parseHead(parser, buf.data(), parsed, limit);
        buf.consume(step.used);
        parsed += step.used;
        if (step.state != HeadRead::NeedMore) co_return step.state;
        auto [ec, n] = co_await s.async_read_some(buf.prepare(kReadChunk), use_result);
        if (ec) co_return HeadRead::Gone;
        buf.commit(n);
    }
}

// An accepted upgrade: its 101 answer, ready to write.
struct Upgrade {
    std::string answer;
};

using Decision = std::variant<Upgrade, http::Response>;

// What the server does with a request whose head is in: the server's own
// answer, the upgrade, or the upgrade's refusal (logged here). Every request
// comes here once, whichever way its head was read.
Decision decide(const bhttp::request_header<>& req) {
    if (auto answer = http::serverAnswer(req)) return std::move(*answer);
    auto check = http::checkUpgrade(req);
    if (const auto* accept = std::get_if<std::string>(&check)) {
        return Upgrade{http::switchingProtocols(*accept)};
    }
    auto& refusal = std::get<http::Refusal>(check);
    // The peer's value in it is quoted and cut already.
    logLine("Upgrade error: ", ws::kAcceptFailed, refusal.logText);
    return std::move(refusal.response);
}

// `decided`: the decision upgradeAtOnce made on this request, whose head is
// read again here (a parser cannot move) but not decided again.
asio::awaitable<Next> handleRequest(Socket& s, beast::flat_buffer& buf,
                                    std::optional<Decision> decided, std::size_t headLimit) {
    std::string_view line;
    if (!co_await readRequestLine(s, buf, line, headLimit)) co_return Next::Close;
    if (auto answer = http::checkRequestLine(line)) {
        ThreadCounters::countStatus(answer->status);
        const std::string out = http::serialize(*answer, 11);
        co_await writeAll(s, out);
        co_return Next::Close;
    }

    Parser parser;
    setUpParser(parser);
    const HeadRead head = co_await readHead(s, buf, parser, headLimit);
    if (head == HeadRead::Gone) co_return Next::Close;
    if (head != HeadRead::Done) {
        const auto answer =
            head == HeadRead::TooLarge ? http::headersTooLarge() : http::badRequest();
        ThreadCounters::countStatus(answer.status);
        if (head == HeadRead::TooLarge && headLimit < http::kHeaderLimit)
            ThreadCounters::count(Refusal::HeaderBytes);
        const std::string out = http::serialize(answer, 11);
        co_await writeAll(s, out);
        co_return Next::Close;
    }
    const auto& req = parser.get();
    const unsigned version = req.version();

    Decision decision = decided ? std::move(*decided) : decide(req.base());
    if (const auto* upgrade = std::get_if<Upgrade>(&decision)) {
        ThreadCounters::countStatus(101);
        if (!co_await writeAll(s, upgrade->answer)) co_return Next::Close;
        co_return Next::Upgraded;
    }
    auto& answer = std::get<http::Response>(decision);
    const bool keepAlive = req.keep_alive() && !answer.close;
    answer.close = !keepAlive;
    if (!co_await discardBody(s, buf, parser)) co_return Next::Close;
    ThreadCounters::countStatus(answer.status);
    const std::string out = http::serialize(answer, version);
    if (!co_await writeAll(s, out)) co_return Next::Close;
    co_return keepAlive ? Next::Continue : Next::Close;
}

// Ends a connection that the HTTP side still holds.
void closeSession(Socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(Socket::shutdown_send, ec);
    socket.close(ec);
}

std::size_t headLimitOf(const Services& svc) {
    return svc.limits ? svc.limits->headLimit : http::kHeaderLimit;
}

// The handshake timeout over an HTTP session: when it passes, the session's
// pending read or write is cancelled, and any later read finds the end of the
// input (a read that had completed unseen is followed by one that fails); the
// session then answers 408. The timer's state is shared with its wait, which
// may come after the session has ended.
class HandshakeWatch {
  public:
    HandshakeWatch(Services& svc, Socket& socket, const Arrival& arrival) {
        if (!svc.limits || svc.limits->timeouts.handshake.count() == 0) return;
        state_ = std::make_shared<State>(socket);
        state_->timer.expires_at(arrival.at + svc.limits->timeouts.handshake);
        state_->timer.async_wait([st = state_](const boost::system::error_code& ec) {
            if (ec || st->done) return;
            st->late = true;
            boost::system::error_code ignored;
            st->socket->shutdown(Socket::shutdown_receive, ignored);
            st->socket->cancel(ignored);
        });
    }
    HandshakeWatch(const HandshakeWatch&) = delete;
    HandshakeWatch& operator=(const HandshakeWatch&) = delete;
    ~HandshakeWatch() { stop(); }

    bool late() const { return state_ && state_->late; }
    // The session is over or hands the socket on: the timer must not touch it.
    void stop() {
        if (!state_ || state_->done) return;
        state_->done = true;
        state_->timer.cancel();
    }

  private:
    struct State {
        explicit State(Socket& s) : timer(s.get_executor()), socket(&s) {}
        asio::steady_timer timer;
        Socket* socket;
        bool late = false;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};

// The session from the request's first bytes in `buf` on; `decided` as for
// handleRequest, for the first request.
asio::awaitable<void> httpSession(Socket socket, tcp::endpoint peer, Services& svc, std::size_t io,
                                  beast::flat_buffer buf, std::optional<Decision> decided,
                                  Arrival arrival) {
    // Known to the drain while the session lasts, so that a stop ends it.
    struct Tracked {
        ConnRegistry* conns;
        Socket& s;
        std::size_t io;
        ~Tracked() {
            if (conns) conns->removeHttp(io, s);
        }
    } tracked{svc.conns, socket, io};
    if (svc.conns) svc.conns->addHttp(io, socket);
    std::string ip = peerAddress(peer);
    HandshakeWatch watch(svc, socket, arrival);
    const std::size_t headLimit = headLimitOf(svc);
    for (;;) {
        const Next next =
            co_await handleRequest(socket, buf, std::exchange(decided, std::nullopt), headLimit);
        if (next == Next::Continue) continue;
        watch.stop();
        if (watch.late()) {
            // After a 101 no HTTP answer may follow.
            if (next == Next::Upgraded) {
                closeSession(socket);
            } else {
                answerHandshakeTimeout(socket);
            }
            co_return;
        }
        if (next == Next::Close) {
            closeSession(socket);
            co_return;
        }
        // Bytes behind the upgrade request are the start of the frame stream.
        std::string initial(static_cast<const char*>(buf.data().data()), buf.size());
        // The relay connection lives in its own completions: this session's
        // frame is gone while it relays.
        serveWebSocket(svc, std::move(socket), std::move(initial), std::move(ip), io,
                       std::move(arrival));
        co_return;
    }
}

// Sends the rest of a 101 answer that did not go out in one call, then relays.
asio::awaitable<void> finishUpgrade(Socket socket, std::string rest, std::string initial,
                                    std::string ip, Services& svc, std::size_t io,
                                    Arrival arrival) {
    // Part of the 101 is out already: past the handshake timeout, no 408 can follow it.
    HandshakeWatch watch(svc, socket, arrival);
    const bool sent = co_await writeAll(socket, rest);
    watch.stop();
    if (!sent || watch.late()) {
        closeSession(socket);
        co_return;
    }
    serveWebSocket(svc, std::move(socket), std::move(initial), std::move(ip), io,
                   std::move(arrival));
}

// The accepted socket before its first request is decided: a descriptor in
// the I/O thread's Poller set (an Arrived's), or a socket Asio's reactor holds
// (with a handshake timeout, the listener's timed wait needs one).
struct Accepted {
    int fd;
    Poller& poller;
    Socket* socket;  // null while only the poller's set has the descriptor
    tcp protocol;

    // Ends the connection still on the HTTP side.
    void close() {
        if (socket) {
            closeSession(*socket);
            return;
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);  // which takes it out of the poller's set
    }
    // The HTTP session needs Asio's socket: the descriptor leaves the poller's
    // set for the reactor (rare: the usual request is upgraded at once).
    Socket toAsio(boost::system::error_code& ec) {
        if (socket) return std::move(*socket);
        poller.remove(fd);
        return adoptAccepted(static_cast<asio::io_context&>(poller.executor().context()), protocol,
                             fd, ec);
    }
    void serve(Services& svc, std::string initial, std::string ip, std::size_t io,
               Arrival arrival) {
        if (socket) {
            serveWebSocket(svc, std::move(*socket), std::move(initial), std::move(ip), io,
                           std::move(arrival));
        } else {
            serveWebSocket(svc, poller, fd, true, std::move(initial), std::move(ip), io,
                           std::move(arrival));
        }
    }
};

// The usual first request, handled without a coroutine: a whole upgrade
// request in the first read, accepted, and its answer sent in one call. True
// when it went that way; false, with nothing consumed or sent, for anything
// else, which the session then handles from the start, going on from
// `decided` when the decision was made here.
bool upgradeAtOnce(Accepted& a, const tcp::endpoint& peer, Services& svc, std::size_t io,
                   beast::flat_buffer& buf, std::optional<Decision>& decided, Arrival& arrival) {
    const std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
    const auto end = data.find("\r\n");
    if (data.empty() || data[0] == '\r' || data[0] == '\n' || end == std::string_view::npos ||
        http::checkRequestLine(data.substr(0, end)))
        return false;
    Parser parser;
    setUpParser(parser);
    const HeadStep head = parseHead(parser, buf.data(), 0, headLimitOf(svc));
    if (head.state != HeadRead::Done) return false;
    Decision decision = decide(parser.get().base());
    const auto* upgrade = std::get_if<Upgrade>(&decision);
    ssize_t sent = 0;
    if (upgrade) {
        do {
            sent = ::send(a.fd, upgrade->answer.data(), upgrade->answer.size(), MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
    }
    if (!upgrade || (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        decided = std::move(decision);  // another answer, or nothing went out: the session answers
        return false;
    }
    if (sent < 0) {
        a.close();
        return true;
    }
    ThreadCounters::countStatus(101);
    buf.consume(head.used);
    // Bytes behind the upgrade request are the start of the frame stream.
    std::string initial(static_cast<const char*>(buf.data().data()), buf.size());
    if (static_cast<std::size_t>(sent) < upgrade->answer.size()) {
        // Part of the answer went out: the rest follows, then the relay.
        boost::system::error_code ec;
        Socket socket = a.toAsio(ec);
        if (ec) return true;  // closed by adoptAccepted
        auto ex = socket.get_executor();
        asio::co_spawn(
            ex,
            finishUpgrade(std::move(socket), upgrade->answer.substr(static_cast<std::size_t>(sent)),
                          std::move(initial), peerAddress(peer), svc, io, std::move(arrival)),
            LogTaskException{});
        return true;
    }
    a.serve(svc, std::move(initial), peerAddress(peer), io, std::move(arrival));
    return true;
}

// The request begins to arrive: its first bytes are read at once rather than
// through another wait. A peer already gone ends it here; anything else is
// left to the reads that follow.
void firstRequest(Accepted& a, const tcp::endpoint& peer, Services& svc, std::size_t io,
                  Arrival arrival) {
    beast::flat_buffer buf;
    const ssize_t first = ::recv(a.fd, buf.prepare(kReadChunk).data(), kReadChunk, 0);
    if (first > 0) buf.commit(static_cast<std::size_t>(first));
    const bool gone =
        first == 0 || (first < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    if (gone || (svc.conns && svc.conns->closing())) {  // the node stops: no new session
        a.close();
        return;
    }
    std::optional<Decision> decided;
    bool served = false;
    try {
        served = upgradeAtOnce(a, peer, svc, io, buf, decided, arrival);
    } catch (...) {
        // As for the session's task: this connection ends, the server goes on.
        LogTaskException{}(std::current_exception());
        served = true;  // the relay connection may own the descriptor already
    }
    if (served) return;
    boost::system::error_code ec;
    Socket socket = a.toAsio(ec);
    if (ec) return;  // closed by adoptAccepted
    auto ex = socket.get_executor();
    asio::co_spawn(ex,
                   httpSession(std::move(socket), peer, svc, io, std::move(buf), std::move(decided),
                               std::move(arrival)),
                   LogTaskException{});
}

}  // namespace

void answerHandshakeTimeout(Socket& socket) {
    ThreadCounters::count(Refusal::HandshakeTimeout);
    ThreadCounters::countStatus(408);
    const std::string out = http::serialize(http::requestTimeout(), 11);
    boost::system::error_code ec;
    socket.write_some(asio::buffer(out), ec);  // all or part of it: the peer is late already
    closeSession(socket);
}

void answerHandshakeTimeout(int fd) {
    ThreadCounters::count(Refusal::HandshakeTimeout);
    ThreadCounters::countStatus(408);
    const std::string out = http::serialize(http::requestTimeout(), 11);
    // All or part of it: the peer is late already.
    [[maybe_unused]] const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void startHttpSession(Socket socket, const tcp::endpoint& peer, Services& svc, std::size_t io,
                      Arrival arrival) {
    Accepted a{socket.native_handle(), asio::use_service<Poller>(socket.get_executor().context()),
               &socket, peer.protocol()};
    firstRequest(a, peer, svc, io, std::move(arrival));
}

void arrivalReady(void* arrived, std::uint32_t) {
    std::unique_ptr<Arrived> p(static_cast<Arrived*>(arrived));
    if (p->timer) {
        // The request came first: the timer's wait finds nothing to do.
        p->timer->arrived = nullptr;
        p->timer->timer.cancel();
        p->timer.reset();
    }
    Accepted a{p->fd, *p->poller, nullptr, p->peer.protocol()};
    firstRequest(a, p->peer, *p->svc, p->io, std::move(p->arrival));
}

}  // namespace quelvant
