/*
 * Serves the admin port on the server's own io_context and thread. An accept loop spawns one
 * Session per connection, up to the connection limit. A Session reads until a whole request head
 * arrives within the idle bound and the head size cap, parses it, routes it to an Answer and
 * serializes it, and repeats while the peer keeps the connection alive. Routes that need hub state
 * wait in fromHub, which posts the hub's callback back to the session's executor, so open_ and
 * every session run on the server's thread alone. A malformed, oversized or body-carrying request
 * gets one error reply, and then the connection closes.
 */
#include "admin/server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <memory>
#include <string_view>

#include "admin/metrics.hpp"
#include "asio_util.hpp"
#include "hub/hub.hpp"
#include "json_util.hpp"
#include "log.hpp"
#include "readiness.hpp"

#ifndef QUELVANT_VERSION
// The version string reported in /metrics when the build defines none.
#define QUELVANT_VERSION "unknown"
#endif

namespace quelvant::admin {

namespace {

using namespace asio::experimental::awaitable_operators;

std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Header names compare without regard to case; the size check comes first, so std::equal never
// reads past b.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips only spaces and tabs, the optional white space around a header value.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// keepAlive starts true, as HTTP/1.1 defaults; valid stays false unless parseHead reaches its end.
struct Request {
    std::string method;
    std::string target;
    bool keepAlive = true;
    bool valid = false;  // a request line and headers this server can take
};

// The head without its closing empty line. Bodies are not taken: a request
// announcing one is refused, so that what follows it is never read as a request.
Request parseHead(std::string_view head) {
    Request r;
    const auto lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    // The first space ends the method and the last one starts the version, so "GET /a HTTP/1.1"
    // gives method GET and target /a; a line with a single space has sp1 == sp2 and is refused.
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2) return r;
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string_view version = line.substr(sp2 + 1);
    // HTTP/1.0 always closes after the reply, since no header below sets keepAlive back to true;
    // any other version leaves valid false.
    if (version == "HTTP/1.0") {
        r.keepAlive = false;
    } else if (version != "HTTP/1.1") {
        return r;
    }
    // Only origin-form targets are taken: an absolute URL or "*" fails here.
    if (r.method.empty() || r.target.empty() || r.target.front() != '/') return r;
    std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view h = rest.substr(0, end);
        rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
        const auto colon = h.find(':');
        // A header line without a colon, or with an empty name, voids the whole head.
        if (colon == std::string_view::npos || colon == 0) return r;
        const std::string_view name = h.substr(0, colon);
        const std::string_view value = trim(h.substr(colon + 1));
        if (equalsNoCase(name, "transfer-encoding")) return r;
        // Only the exact value "0" passes, so "00" or " 5" is refused as a body announcement.
        if (equalsNoCase(name, "content-length") && value != "0") return r;
        if (equalsNoCase(name, "connection")) {
            const std::string v = lower(std::string(value));
            // "close" anywhere in the lowercased value counts, for example "Keep-Alive, Close".
            if (v.find("close") != std::string::npos) r.keepAlive = false;
        }
    }
    r.valid = true;
    return r;
}

// Every view assigned to contentType or allow here is a literal or a constant, so an Answer can
// outlive the code that built it.
struct Answer {
    unsigned status = 200;
    std::string_view contentType = "text/plain; charset=utf-8";
    std::string body;
    std::string_view allow;  // for 405
};

Answer text(unsigned status, std::string body) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// Covers the statuses this file sends; any other prints "Unknown".
std::string_view reasonPhrase(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

std::string serialize(const Answer& a, bool withBody, bool keepAlive) {
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " ";
    out.append(reasonPhrase(a.status)).append("\r\nContent-Type: ").append(a.contentType);
    // The length is the body's even when withBody is false, so a HEAD reply announces the length
    // GET would send.
    out.append("\r\nContent-Length: ").append(std::to_string(a.body.size()));
    out.append("\r\nCache-Control: no-store");
    if (!a.allow.empty()) out.append("\r\nAllow: ").append(a.allow);
    if (!keepAlive) out.append("\r\nConnection: close");
    out.append("\r\n\r\n");
    if (withBody) out.append(a.body);
    return out;
}

// Runs `start(callback)`, which calls the callback from a hub event with the
// result, and resumes the coroutine on its own executor with that result.
template <class T, class Start>
asio::awaitable<T> fromHub(Start start) {
    // The handler is moved into a shared_ptr so the callback handed to start can be copied while
    // the handler itself moves. Posting to the handler's executor resumes the coroutine on the
    // server's thread rather than on the hub's. start must call the callback exactly once for the
    // coroutine to resume.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
        [start](auto handler) mutable {
            auto ex = asio::get_associated_executor(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            start([h, ex](T v) {
                asio::post(ex, [h, v = std::move(v)]() mutable { (*h)(std::move(v)); });
            });
        },
        asio::use_awaitable);
}

// Takes the rooms by value so that each id can be repaired in place; writes
// {"rooms":[{"id":…,"members":…,"backend":…}]} followed by a newline.
std::string roomsJson(std::vector<RoomInfo> rooms) {
    boost::json::array list;
    list.reserve(rooms.size());
    for (RoomInfo& r : rooms) {
        jsonutil::repairUtf8(r.id);  // JSON text is UTF-8, whatever bytes a room id holds
        list.push_back(boost::json::object{{"id", r.id},
                                           {"members", static_cast<std::uint64_t>(r.members)},
                                           {"backend", r.backendHere}});
    }
    return boost::json::serialize(boost::json::object{{"rooms", std::move(list)}}) + "\n";
}

}  // namespace

// A single timer serves both reads and writes, which never overlap because each session is one
// sequential coroutine. buf keeps bytes read but not yet used, which may already hold the start of
// the next pipelined request.
struct Server::Session {
    Server& srv;
    tcp::socket socket;
    asio::steady_timer timer;
    std::string buf;

    // One read into buf by `due`; false when it failed or the time ran out.
    asio::awaitable<bool> readMore(std::chrono::steady_clock::time_point due) {
        char chunk[1024];
        timer.expires_at(due);
        // The || operator waits for whichever finishes first and cancels the other; index 0 means
        // the read won.
        auto r = co_await (socket.async_read_some(asio::buffer(chunk), use_result) ||
                           timer.async_wait(use_result));
        if (r.index() != 0) co_return false;
        auto [ec, n] = std::get<0>(r);
        if (ec) co_return false;
        buf.append(chunk, n);
        co_return true;
    }

    asio::awaitable<bool> write(const std::string& bytes) {
        // Each write gets its own idle bound, counted from now.
        timer.expires_after(srv.limits_.idle);
        auto r = co_await (asio::async_write(socket, asio::buffer(bytes), use_result) ||
                           timer.async_wait(use_result));
        co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
    }

    asio::awaitable<Answer> route(const Request& req) {
        boost::system::result<boost::urls::url_view> url =
            boost::urls::parse_origin_form(req.target);
        if (!url) co_return text(400, "bad request target\n");
        // The path is compared still percent-encoded, so "/metric%73" does not match /metrics and
        // gets 404.
        const std::string_view path = url->encoded_path();
        enum { Metrics, Healthz, Readyz, Rooms, None } which = None;
        if (path == "/metrics") which = Metrics;
        if (path == "/healthz") which = Healthz;
        if (path == "/readyz") which = Readyz;
        if (path == "/rooms") which = Rooms;
        // Unknown paths answer 404 before the method is checked: POST /x gets 404, while POST
        // /metrics gets 405.
        if (which == None) co_return text(404, "not found\n");
        if (req.method != "GET" && req.method != "HEAD") {
            Answer a = text(405, "method not allowed\n");
            a.allow = "GET, HEAD";
            co_return a;
        }
        switch (which) {
            case Healthz:
                co_return text(200, "ok");
            case Readyz:
                // notReady's reason becomes the 503 body.
                if (auto why = srv.src_.readiness.notReady())
                    co_return text(503, std::string(*why));
                co_return text(200, "ready");
            case Metrics: {
                MetricsInput in;
                in.hub = co_await fromHub<HubSnapshot>(
                    [&hub = srv.src_.hub](auto done) { hub.snapshot(std::move(done)); });
                in.threads = sumCounters(srv.src_.counters);
                in.process = readProcessStats();
                // An empty function means the node is not in cluster mode, and no cluster series
                // are written.
                if (srv.src_.cluster) in.cluster = srv.src_.cluster();
                in.version = QUELVANT_VERSION;
                Answer a = text(200, renderMetrics(in));
                a.contentType = kMetricsContentType;
                co_return a;
            }
            case Rooms: {
                std::size_t limit = srv.limits_.defaultRooms;
                // When limit appears more than once, the last occurrence wins.
                for (const auto& p : url->params()) {
                    if (p.key != "limit") continue;
                    std::uint64_t n = 0;
                    const auto* end = p.value.data() + p.value.size();
                    auto [at, ec] = std::from_chars(p.value.data(), end, n);
                    // from_chars takes no sign, so "-1" is an invalid argument, and "12x" stops
                    // early with at != end; both get 400. limit=5000 with maxRooms 1000 gives
                    // 1000, and limit=0 asks the hub for none.
                    if (p.value.empty() || ec == std::errc::invalid_argument || at != end)
                        co_return text(400, "limit: expected a whole number\n");
                    // Out of range is as good as above the cap.
                    limit = ec == std::errc::result_out_of_range
                                ? srv.limits_.maxRooms
                                : static_cast<std::size_t>(
                                      std::min<std::uint64_t>(n, srv.limits_.maxRooms));
                }
                auto rooms = co_await fromHub<std::vector<RoomInfo>>(
                    [&hub = srv.src_.hub, limit](auto done) {
                        hub.largestRooms(limit, std::move(done));
                    });
                Answer a = text(200, roomsJson(std::move(rooms)));
                a.contentType = "application/json";
                co_return a;
            }
            case None:
                break;
        }
        co_return text(404, "not found\n");
    }

    asio::awaitable<void> run() {
        for (;;) {
            // The whole head is due within the bound, however its bytes trickle in.
            const auto due = std::chrono::steady_clock::now() + srv.limits_.idle;
            std::size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                // Checked before each read, so buf grows to at most headBytes plus one chunk.
                if (buf.size() > srv.limits_.headBytes) {
                    co_await write(serialize(text(431, "request head too large\n"), true, false));
                    co_return;
                }
                if (!co_await readMore(due)) co_return;
            }
            // The final read can bring in the terminator past the cap: with headBytes 8192 and end
            // at 8190, end + 4 = 8194 exceeds it, and the reply is 431.
            if (end + 4 > srv.limits_.headBytes) {
                co_await write(serialize(text(431, "request head too large\n"), true, false));
                co_return;
            }
            const Request req = parseHead(std::string_view(buf).substr(0, end));
            // Drops the head and its blank line; any bytes after them stay in buf for the next
            // turn of the loop.
            buf.erase(0, end + 4);
            if (!req.valid) {
                // After an invalid head, the position of the next request is unknown, so the
                // connection closes.
                co_await write(serialize(text(400, "bad request\n"), true, false));
                co_return;
            }
            const Answer a = co_await route(req);
            if (!co_await write(serialize(a, req.method != "HEAD", req.keepAlive))) co_return;
            if (!req.keepAlive) co_return;
        }
    }
};

Server::Server(const AdminConfig& config, Sources sources, Limits limits)
    : config_(config), src_(sources), limits_(limits) {}

std::optional<std::string> Server::listen() {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(config_.address, ec);
    const std::string where = (addr.is_v6() ? "[" + config_.address + "]" : config_.address) + ":" +
                              std::to_string(config_.port);
    // On a parse error the address is not v6, so where carries no brackets.
    if (ec) return "listen tcp " + where + ": invalid address";
    const tcp::endpoint ep(addr, config_.port);
    acceptor_.open(ep.protocol(), ec);
    if (ec) return "listen tcp " + where + ": socket: " + lower(ec.message());
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) return "listen tcp " + where + ": bind: " + lower(ec.message());
    // The backlog of 64 bounds connections waiting for accept, apart from Limits::connections.
    acceptor_.listen(64, ec);
    if (ec) return "listen tcp " + where + ": listen: " + lower(ec.message());
    return std::nullopt;
}

std::string Server::address() const {
    boost::system::error_code ec;
    const tcp::endpoint ep = acceptor_.local_endpoint(ec);
    const std::string host = ep.address().to_string();
    // Shows the port as bound, which differs from config_.port when that is 0.
    return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

void Server::start() {
    asio::co_spawn(
        ctx_,
        [this]() -> asio::awaitable<void> {
            asio::steady_timer pause(ctx_);
            for (;;) {
                auto [ec, socket] = co_await acceptor_.async_accept(use_result);
                // The pause keeps a persistent accept error from spinning the thread.
                if (ec) {
                    // Out of descriptors, say: the relay goes on, and so does this after a pause.
                    pause.expires_after(std::chrono::milliseconds(100));
                    co_await pause.async_wait(use_result);
                    continue;
                }
                // A socket above the limit is dropped unanswered, and its destructor closes it.
                if (open_ >= limits_.connections) continue;  // closed as it goes out of scope
                ++open_;
                auto s = std::make_shared<Session>(
                    Session{*this, std::move(socket), asio::steady_timer(ctx_), {}});
                // The completion handler holds s, keeping the Session alive until run ends; open_
                // drops then, on this thread. Exceptions are logged.
                asio::co_spawn(ctx_, s->run(), [this, s](std::exception_ptr e) {
                    --open_;
                    if (e) LogTaskException{}(e);
                });
            }
        },
        LogTaskException{});
    thread_ = std::thread([this] { ctx_.run(); });
}

Server::~Server() {
    // The io_context is stopped before the join, so that no handler runs while the members are
    // destroyed.
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace quelvant::admin
