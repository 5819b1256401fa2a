// The admin listener ("admin" in config.json): its routes, its bounds, what
// /metrics counts after a relay, /rooms, and its exposition as promtool and a
// real Prometheus server read it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "admin/server.hpp"
#include "counters.hpp"
#include "hub/hub.hpp"
#include "readiness.hpp"
#include "test_util.hpp"

using namespace qtest;

namespace {

// Builds a server config with the relay on the given port and the admin object spliced in as raw
// JSON text. For example, adminConfig(8080) yields {"port": 8080, "admin": {"port": 0}}. Port 0
// lets the admin listener take any free port, which adminPort reads back afterwards.
std::string adminConfig(int port, std::string_view admin = R"({"port": 0})") {
    return "{\"port\": " + std::to_string(port) + ", \"admin\": " + std::string(admin) + "}";
}

// Takes the first value of the named header, or "(none)" when the header is absent. A missing
// header therefore differs from an empty one, and two missing headers still compare equal in the
// HEAD check.
std::string header(const HttpResponse& r, std::string_view name) {
    const auto v = r.values(name);
    return v.empty() ? std::string("(none)") : v.front();
}

// ---- the routes ------------------------------------------------------------------------

struct RouteCase {
    const char* name;
    std::string request;  // "METHOD target", or raw bytes when it ends with an empty line
    // Compared against the status line's first 12 characters, so only the three-digit code is
    // checked and the reason phrase is ignored.
    unsigned status;
    // Expected body, compared exactly; "*" skips the comparison, for /metrics, whose counts change
    // between requests.
    std::string body;
    std::string contentType;  // "" when not checked
};
// Lets gtest show a failing case by its name instead of a byte dump of the struct.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

// kText is the type of plain answers and of every error body; kProm is the Prometheus text
// exposition type that /metrics and its HEAD carry.
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kProm = "text/plain; version=0.0.4; charset=utf-8";

// All route cases share one relay server, started once for the suite, so no case may leave state
// behind that changes another case's answer.
class AdminRoutes : public ::testing::TestWithParam<RouteCase> {
  protected:
    static void SetUpTestSuite() { server_ = new Server(adminConfig(freePort())); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A static raw pointer, because gtest's suite hooks are static; it owns the server from
    // SetUpTestSuite until TearDownTestSuite deletes it.
    static Server* server_;
};
Server* AdminRoutes::server_ = nullptr;

TEST_P(AdminRoutes, AnswersWithStatusBodyAndType) {
    const RouteCase& c = GetParam();
    const int admin = adminPort(*server_);
    // A port of 0 or less means the admin listener never came up; the server's stderr is printed
    // to show why.
    ASSERT_GT(admin, 0) << server_->errText();
    HttpResponse r;
    // A request ending in an empty line is sent byte for byte, so a malformed head reaches the
    // server unchanged. Any other request is split at its first space, so "HEAD /metrics" becomes
    // method "HEAD" and target "/metrics".
    if (c.request.ends_with("\r\n\r\n")) {
        r = parseHttpResponse(httpExchange(admin, c.request));
    } else {
        const auto sp = c.request.find(' ');
        r = httpGet(admin, c.request.substr(sp + 1), c.request.substr(0, sp));
    }
    ASSERT_TRUE(r.valid) << c.request;
    // "HTTP/1.1 " is 9 characters, and the 3 digits after it make 12.
    EXPECT_EQ(r.statusLine.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    if (c.body != "*") {
        EXPECT_EQ(r.body, c.body);
    }
    if (!c.contentType.empty()) {
        EXPECT_EQ(header(r, "Content-Type"), c.contentType);
    }
    // A HEAD answer is compared with a fresh GET of the same target: same Content-Type, and a
    // Content-Length equal to the GET body's size.
    if (c.request.starts_with("HEAD ")) {
        // The headers of the GET, without its body.
        const HttpResponse get = httpGet(admin, c.request.substr(5));
        EXPECT_EQ(header(r, "Content-Type"), header(get, "Content-Type"));
        if (c.request.find("metrics") == std::string::npos) {  // its counts move between the two
            EXPECT_EQ(header(r, "Content-Length"), std::to_string(get.body.size()));
        }
    } else {
        // On every other answer, Content-Length must match the number of body bytes actually read.
        EXPECT_EQ(header(r, "Content-Length"), std::to_string(r.body.size()));
    }
}

// The name callback names each instance after RouteCase::name, so names must be unique and valid
// gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Admin, AdminRoutes,
    ::testing::Values(
        RouteCase{"Healthz", "GET /healthz", 200, "ok", kText},
        RouteCase{"HealthzHead", "HEAD /healthz", 200, "", kText},
        RouteCase{"Readyz", "GET /readyz", 200, "ready", kText},
        RouteCase{"ReadyzWithQuery", "GET /readyz?verbose=1", 200, "ready", kText},
        RouteCase{"Metrics", "GET /metrics", 200, "*", kProm},
        RouteCase{"MetricsHead", "HEAD /metrics", 200, "", kProm},
        RouteCase{"RoomsNone", "GET /rooms", 200, "{\"rooms\":[]}\n", "application/json"},
        RouteCase{"RoomsLimitNotANumber", "GET /rooms?limit=ten", 400,
                  "limit: expected a whole number\n", kText},
        RouteCase{"RoomsLimitNegative", "GET /rooms?limit=-1", 400,
                  "limit: expected a whole number\n", kText},
        RouteCase{"RoomsLimitEmpty", "GET /rooms?limit=", 400, "limit: expected a whole number\n",
                  kText},
        RouteCase{"Root", "GET /", 404, "not found\n", kText},
        RouteCase{"UnknownPath", "GET /status", 404, "not found\n", kText},
        RouteCase{"LongerPath", "GET /metricsx", 404, "not found\n", kText},
        RouteCase{"TrailingSlash", "GET /healthz/", 404, "not found\n", kText},
        RouteCase{"PostToKnownPath", "POST /metrics", 405, "method not allowed\n", kText},
        RouteCase{"DeleteToKnownPath", "DELETE /readyz", 405, "method not allowed\n", kText},
        RouteCase{"PostToUnknownPath", "POST /nope", 404, "not found\n", kText},
        RouteCase{"UnknownVersion", "GET /healthz HTTP/2.0\r\n\r\n", 400, "bad request\n", kText},
        RouteCase{"NoVersion", "GET /healthz\r\n\r\n", 400, "bad request\n", kText},
        RouteCase{"AbsoluteTarget", "GET http://x/healthz HTTP/1.1\r\n\r\n", 400, "bad request\n",
                  kText},
        RouteCase{"WithBody", "POST /healthz HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 400,
                  "bad request\n", kText},
        RouteCase{"Chunked", "POST /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
                  "bad request\n", kText},
        RouteCase{"HeaderWithoutColon", "GET /healthz HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400,
                  "bad request\n", kText}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Prometheus keeps its connection: answers follow one another on it, in order.
TEST(Admin, KeepsTheConnectionForTheNextRequest) {
    Server s(adminConfig(freePort()));
    const int admin = adminPort(s);
    RawClient c(admin);
    ASSERT_TRUE(c.ok());
    // Three requests are pipelined in one write; the server must answer them in order on the same
    // connection, without waiting for each to be read.
    c.sendRaw(
        "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /readyz HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(parseHttpResponse(c.readHttpResponse()).body, "ok");
    EXPECT_EQ(parseHttpResponse(c.readHttpResponse()).body, "ready");
    // A 404 leaves the connection open, which the HTTP/1.0 request after it relies on.
    EXPECT_EQ(parseHttpResponse(c.readHttpResponse()).statusLine, "HTTP/1.1 404 Not Found");
    c.sendRaw("GET /healthz HTTP/1.0\r\n\r\n");  // 1.0 without keep-alive: answered, then closed
    EXPECT_EQ(parseHttpResponse(c.readHttpResponse()).body, "ok");
    EXPECT_TRUE(c.waitEof(3s));
}

// What one peer of the admin port may hold is bounded: its head, and how many
// connections it keeps open.
TEST(Admin, RefusesALargeHeadAndConnectionsPastTheBound) {
    Server s(adminConfig(freePort()));
    const int admin = adminPort(s);
    // A 9000-byte header pushes the head past the admin listener's bound; the answer must be 431,
    // and the connection is closed after it.
    const std::string big = "GET /healthz HTTP/1.1\r\nX-Pad: " + pattern(9000) + "\r\n\r\n";
    const HttpResponse r = parseHttpResponse(httpExchange(admin, big));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(header(r, "Connection"), "close");

    std::vector<std::unique_ptr<RawClient>> idle;
    // Holds 32 idle connections open, the number this test expects one peer to be allowed; each is
    // accepted and sends nothing.
    for (int i = 0; i < 32; ++i) {
        idle.push_back(std::make_unique<RawClient>(admin));
        ASSERT_TRUE(idle.back()->ok());
    }
    // Accepted in turn after the 32: closed without an answer.
    EXPECT_EQ(httpExchange(admin, "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n", 5s), "");
    // One gone, one more is served.
    idle.front()->closeNow();
    bool served = false;
    // Retries for up to 100 × 50 ms (5 s), because a place frees only once the server notices the
    // close.
    for (int i = 0; i < 100 && !served; ++i) {
        served = httpGet(admin, "/healthz").body == "ok";
        if (!served) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served);
    // The relay goes on whatever the admin port holds.
    EXPECT_TRUE(stillRelays(s.port()));
}

// The bounds of the admin port with short ones, on a server of this process: a
// peer that sends nothing, or its head too slowly, is cut off; readiness follows its reasons.
TEST(AdminBounds, CutsOffIdleAndSlowPeersAndFollowsReadiness) {
    using namespace quelvant;
    boost::asio::io_context unused;  // the hub wakes no writer here
    // The hub gets a single io_context that is never run, which is enough because this test relays
    // nothing.
    Hub hub{std::vector<boost::asio::io_context*>{&unused}};
    CounterRegistry counters;
    Readiness readiness;
    // The admin server is built in this process with a 300 ms idle bound and room for 2
    // connections, so both bounds are reached quickly and readiness can be set directly.
    admin::Server srv(AdminConfig{0, "127.0.0.1"}, admin::Sources{hub, counters, readiness},
                      admin::Limits{.idle = 300ms, .connections = 2});
    // The test treats a false result from listen as success; start then begins serving on the
    // bound address.
    ASSERT_FALSE(srv.listen());
    srv.start();
    const std::string where = srv.address();
    ASSERT_EQ(where.rfind("127.0.0.1:", 0), 0u) << where;
    const int port = std::atoi(where.c_str() + where.rfind(':') + 1);

    // idle and slow take both places of the bound of 2.
    RawClient idle(port), slow(port);
    const auto start = std::chrono::steady_clock::now();
    slow.sendRaw("GET /hea");
    std::this_thread::sleep_for(100ms);
    slow.sendRaw("lthz HTTP/1.1\r\n");
    std::this_thread::sleep_for(100ms);
    slow.sendRaw("Host: x\r\n");  // bytes keep coming, but the whole head is due in 300 ms
    EXPECT_TRUE(idle.waitEof(5s));
    EXPECT_TRUE(slow.waitEof(5s));
    const double took = secondsBetween(start, std::chrono::steady_clock::now());
    // The lower bound, 0.25 s, sits under the 300 ms limit to leave scheduling slack; the upper
    // bound of 3 s shows the limit cut both peers off, not the 5 s wait.
    EXPECT_GT(took, 0.25);
    EXPECT_LT(took, 3.0);
    // Both places free again: a third and fourth are served.
    RawClient a(port), b(port);
    for (RawClient* c : {&a, &b}) {
        c->sendRaw("GET /healthz HTTP/1.1\r\n\r\n");
        EXPECT_EQ(parseHttpResponse(c->readHttpResponse()).body, "ok");
    }
    // Past the two, closed unanswered while both stay open.
    EXPECT_EQ(httpExchange(port, "GET /healthz HTTP/1.1\r\n\r\n", 3s), "");

    a.closeNow();
    b.closeNow();
    // Draining is set only after a and b close, so /readyz can get a place once the server has
    // seen the closes.
    readiness.set(Readiness::Draining);
    HttpResponse r;
    for (int i = 0; i < 100 && !r.valid; ++i) {  // a place frees once the server sees the close
        r = httpGet(port, "/readyz");
        if (!r.valid) std::this_thread::sleep_for(20ms);
    }
    // Draining answers 503 with its reason as the body.
    EXPECT_EQ(r.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r.body, "draining");
    // A drain is named before a lost cluster link, which is named once the drain is not.
    readiness.set(Readiness::ClusterUnavailable);
    EXPECT_EQ(httpGet(port, "/readyz").body, "draining");
    readiness.clear(Readiness::Draining);
    r = httpGet(port, "/readyz");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r.body, "cluster unavailable");
    readiness.clear(Readiness::ClusterUnavailable);
    // With both reasons cleared, /readyz is back to "ready".
    EXPECT_EQ(httpGet(port, "/readyz").body, "ready");
}

TEST(Admin, StartLineNamesTheAddressAndABusyPortIsFatal) {
    // The admin port is chosen up front, so the start line can be checked for its exact address.
    const int want = freePort();
    {
        Server s(adminConfig(freePort(), "{\"port\": " + std::to_string(want) + "}"));
        ASSERT_TRUE(s.waitForLog("Admin server started on")) << s.errText();
        const auto lines = s.errLines();
        ASSERT_GE(lines.size(), 2u);
        // The relay's start line is logged first and the admin's second.
        EXPECT_EQ(messageOf(lines[0]).rfind("WebSocket relay server started on :", 0), 0u);
        EXPECT_EQ(messageOf(lines[1]), "Admin server started on 127.0.0.1:" + std::to_string(want));
        EXPECT_EQ(httpGet(want, "/healthz").body, "ok");
    }
    // A port another socket listens on.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string busy = std::to_string(ntohs(a.sin_port));
    // waitReady is false because this server is expected to exit rather than become ready.
    Server s(adminConfig(freePort(), "{\"port\": " + busy + "}"), /*waitReady=*/false);
    EXPECT_EQ(s.waitExit(8s), 1) << s.errText();
    ::close(fd);
    const auto lines = s.errLines();
    // Exactly two lines are expected: the relay's start line, then the bind error that ends the
    // process.
    ASSERT_EQ(lines.size(), 2u) << s.errText();
    EXPECT_EQ(messageOf(lines[1]),
              "listen tcp 127.0.0.1:" + busy + ": bind: address already in use");
}

// ---- what /metrics counts --------------------------------------------------------------

TEST(AdminMetrics, CountRegistrationsClosesDeliveriesAndAnswersOfASmallRelay) {
    Server s(adminConfig(freePort()));
    const int admin = adminPort(s);
    // b is the backend of room "r" and c1 and c2 its clients; lost joins a room with no backend,
    // and second tries to be a second backend of "r".
    RawClient b(s.port()), c1(s.port()), c2(s.port()), lost(s.port()), second(s.port());
    ASSERT_TRUE(b.join("r", true));
    ASSERT_TRUE(c1.join("r", false));
    ASSERT_TRUE(c2.join("r", false));
    ASSERT_TRUE(lost.join("nowhere", false, false));  // 1008 "No backend"
    ASSERT_TRUE(second.join("r", true, false));       // 1008 "Backend already exists"
    ASSERT_TRUE(nextIsClose(lost, 1008, "No backend"));
    ASSERT_TRUE(nextIsClose(second, 1008, "Backend already exists"));
    // The relay port's own answers: a redirect and a refused upgrade.
    RawClient h(s.port());
    // On the relay port, "//x" is answered with a 301, and "/" without an upgrade is refused.
    h.sendRaw("GET //x HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(parseHttpResponse(h.readHttpResponse()).statusLine.substr(0, 12), "HTTP/1.1 301");
    h.sendRaw("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // Characters 9 to 11 of "HTTP/1.1 NNN Reason" hold the status code; it is kept as a label
    // value, so the test does not fix which code the refusal uses.
    const std::string refused = parseHttpResponse(h.readHttpResponse()).statusLine.substr(9, 3);
    ASSERT_FALSE(refused.empty());

    // Three messages of 5, 7 and 300 bytes; the room has three members, the backend among them.
    const std::string msgs[] = {"hello", "goodbye", pattern(300)};
    for (const auto& m : msgs) b.sendBinary(m);
    // Every member, the backend included, receives all three messages, in the order they were
    // sent.
    for (RawClient* m : {&c1, &c2, &b}) {
        for (const auto& want : msgs) {
            auto f = m->readFrame();
            ASSERT_TRUE(f);
            EXPECT_EQ(f->payload, want);
        }
    }
    // metricsReach polls until every series has its value. Deliveries are 3 messages × 3 members =
    // 9, and bytes are 3 × 312 = 936. Five upgrades (b, c1, c2, lost and second) give five 101s,
    // even though lost and second are then closed with 1008.
    EXPECT_TRUE(metricsReach(
        admin,
        {
            {"quelvant_connections", 3},
            {"quelvant_rooms", 1},
            {"quelvant_backends", 1},
            {"quelvant_members", 3},
            {"quelvant_messages_received_total", 3},
            {"quelvant_deliveries_total", 9},
            {"quelvant_delivery_bytes_total", 3 * (5 + 7 + 300)},
            {"quelvant_members_dropped_total", 0},
            {R"(quelvant_registrations_total{role="backend",result="accepted"})", 1},
            {R"(quelvant_registrations_total{role="backend",result="backend_exists"})", 1},
            {R"(quelvant_registrations_total{role="client",result="accepted"})", 2},
            {R"(quelvant_registrations_total{role="client",result="no_backend"})", 1},
            {R"(quelvant_closes_total{code="1008"})", 2},
            {R"(quelvant_closes_total{code="1000"})", 0},
            {R"(quelvant_http_responses_total{status="101"})", 5},
            {R"(quelvant_http_responses_total{status="301"})", 1},
            {"quelvant_http_responses_total{status=\"" + refused + "\"}", 1},
        }))
        << s.errText();

    // A client that closes: the echo of its 1000. Then the backend leaves: c2 gets
    // 1000 "Backend disconnected", the backend the echo of its own close.
    ASSERT_TRUE(closeCleanly(c1));
    // Opcode 8 is a close frame; this is the backend leaving with code 1000.
    b.send(8, closePayload(1000));
    ASSERT_TRUE(nextIsClose(c2, 1000, "Backend disconnected"));
    // Three 1000 closes are counted: the echo to c1, c2's "Backend disconnected", and the echo of
    // the backend's own close.
    EXPECT_TRUE(metricsReach(admin, {{R"(quelvant_closes_total{code="1000"})", 3},
                                     {"quelvant_rooms", 0},
                                     {"quelvant_backends", 0}}));
    // c2 answers its close, so no connection or member remains.
    c2.send(8, closePayload(1000));
    EXPECT_TRUE(metricsReach(admin, {{"quelvant_connections", 0}, {"quelvant_members", 0}}));
    const std::string text = scrape(admin);
    const double events = metricValue(text, "quelvant_hub_event_seconds_count").value_or(0);
    EXPECT_GE(events, 8) << "registrations, relays and leaves are hub events";
    EXPECT_EQ(text.find("quelvant_cluster_"), std::string::npos) << "no cluster series alone";
    // Buckets are cumulative, up to +Inf, which holds every event.
    std::istringstream lines(text);
    double previous = 0;
    int buckets = 0;
    // Bucket lines are selected by prefix, and each value is parsed from after the last space. The
    // values must never decrease, and more than two buckets are expected.
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("quelvant_hub_event_seconds_bucket{", 0) != 0) continue;
        const double v = std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
        EXPECT_GE(v, previous) << line;
        previous = v;
        ++buckets;
    }
    EXPECT_GT(buckets, 2);
    // The +Inf bucket must equal _count, since every event falls in it.
    EXPECT_EQ(metricValue(text, R"(quelvant_hub_event_seconds_bucket{le="+Inf"})"), events);
    // The version label is built by literal concatenation with the QUELVANT_TEST_VERSION macro.
    EXPECT_EQ(metricValue(text, R"(quelvant_build_info{version=")" QUELVANT_TEST_VERSION R"("})"),
              1)
        << text;
    EXPECT_GT(metricValue(text, "process_open_fds").value_or(0), 0);
    EXPECT_GT(metricValue(text, "process_resident_memory_bytes").value_or(0), 0);
    EXPECT_GT(metricValue(text, "process_start_time_seconds").value_or(0), 1.5e9);
}

// What the limits refuse is counted by reason, every reason listed from the start.
TEST(AdminMetrics, CountLimitRefusalsByReason) {
    // The limits are small enough to trip: room ids of at most 4 bytes, heads of at most 1024
    // bytes, and a handshake due within 300 ms.
    Server s(R"({"port": )" + std::to_string(freePort()) +
             R"(, "admin": {"port": 0}, "limits": {"maxRoomIdBytes": 4, "maxHeaderBytes": 1024,
                "handshakeTimeoutMs": 300}})");
    const int admin = adminPort(s);
    // Series at 0 must already be present before any refusal, which shows every reason is listed
    // from the start.
    EXPECT_TRUE(
        metricsReach(admin, {{R"(quelvant_limit_refusals_total{reason="too_slow"})", 0},
                             {R"(quelvant_limit_refusals_total{reason="connections"})", 0}}));
    RawClient longId(s.port());
    // "12345" is 5 bytes, one more than maxRoomIdBytes.
    ASSERT_TRUE(longId.join("12345", false, false));
    ASSERT_TRUE(nextIsClose(longId, 1008, "Room id too long"));
    RawClient bigHead(s.port());
    // A 2000-byte header exceeds maxHeaderBytes of 1024, so the relay answers 431.
    bigHead.sendRaw("GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n");
    EXPECT_EQ(parseHttpResponse(bigHead.readHttpResponse()).statusLine.substr(0, 12),
              "HTTP/1.1 431");
    RawClient silent(s.port());  // says nothing: 408 once the handshake time is up
    EXPECT_EQ(parseHttpResponse(silent.readHttpResponse()).statusLine.substr(0, 12),
              "HTTP/1.1 408");
    // No test here causes an "unauthorized" refusal, so that series must stay at 0 while the other
    // three reach 1.
    EXPECT_TRUE(
        metricsReach(admin, {{R"(quelvant_limit_refusals_total{reason="room_id_bytes"})", 1},
                             {R"(quelvant_limit_refusals_total{reason="header_bytes"})", 1},
                             {R"(quelvant_limit_refusals_total{reason="handshake_timeout"})", 1},
                             {R"(quelvant_limit_refusals_total{reason="unauthorized"})", 0},
                             {R"(quelvant_http_responses_total{status="431"})", 1},
                             {R"(quelvant_http_responses_total{status="408"})", 1}}))
        << s.errText();
}

// /rooms: the largest rooms first, cut at the limit, ids of any bytes as valid JSON.
TEST(AdminRooms, ListsTheLargestFirstWithTheirIdsAsJson) {
    Server s(adminConfig(freePort()));
    const int admin = adminPort(s);
    // Quote, backslash, line feed and a byte that is not UTF-8 (which the handshake
    // already turns into U+FFFD): the list must still be valid JSON.
    const std::string odd = "q\"\\\n\xff";
    std::vector<std::unique_ptr<RawClient>> conns;
    // Each connection is kept in conns so its room stays populated for the whole test; joinWith
    // sends the init message built by initMsg.
    auto join = [&](const std::string& room, bool backend) {
        conns.push_back(std::make_unique<RawClient>(s.port()));
        RawClient& c = *conns.back();
        return joinWith(c, initMsg(room, backend));
    };
    ASSERT_TRUE(join("big", true));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(join("big", false));
    ASSERT_TRUE(join("mid", true));
    ASSERT_TRUE(join("mid", false));
    ASSERT_TRUE(join(odd, true));

    // Fetches a room list, parses it as JSON and flattens each room into "id/members/here|away"
    // for simple comparison. If parsing fails, it records the failure and returns an empty list.
    auto rooms = [&](std::string_view target) {
        const HttpResponse r = httpGet(admin, target);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        boost::system::error_code ec;
        auto v = boost::json::parse(r.body, ec);  // fails on anything but valid UTF-8 JSON
        EXPECT_FALSE(ec) << r.body;
        std::vector<std::string> out;
        if (ec) return out;
        for (const auto& room : v.at("rooms").as_array()) {
            out.push_back(std::string(room.at("id").as_string()) + "/" +
                          std::to_string(room.at("members").as_int64()) + "/" +
                          (room.at("backend").as_bool() ? "here" : "away"));
        }
        return out;
    };
    using V = std::vector<std::string>;
    // Ordered by member count: big has 4 (backend plus 3 clients), mid has 2, and the odd room has
    // 1. The 0xff byte comes back as the UTF-8 encoding of U+FFFD.
    EXPECT_EQ(rooms("/rooms"), (V{"big/4/here", "mid/2/here", "q\"\\\n\xEF\xBF\xBD/1/here"}));
    EXPECT_EQ(rooms("/rooms?limit=2"), (V{"big/4/here", "mid/2/here"}));
    // A limit of 0 is valid and gives an empty list, not a 400.
    EXPECT_EQ(rooms("/rooms?limit=0"), V{});
    // A limit too large for a 64-bit integer is still accepted and lists every room, here all
    // three.
    EXPECT_EQ(rooms("/rooms?limit=99999999999999999999"), rooms("/rooms"));
}

// ---- the exposition as Prometheus' own tools read it ------------------------------------

// A busy exposition: every family with samples, labels of every kind.
void relaySome(Server& s, RawClient& b, RawClient& c, int n) {
    // The backend sends n text frames m0, m1, …, and the client must read them back in that order.
    ASSERT_TRUE(b.join("prom", true));
    ASSERT_TRUE(c.join("prom", false));
    for (int i = 0; i < n; ++i) b.sendText("m" + std::to_string(i));
    for (int i = 0; i < n; ++i) {
        auto f = c.readFrame();
        ASSERT_TRUE(f);
        ASSERT_EQ(f->payload, "m" + std::to_string(i));
    }
    (void)s;
}

TEST(AdminPrometheus, PromtoolAcceptsTheExposition) {
    // have checks that the tool's path exists; without promtool the test is skipped rather than
    // failed.
    if (!have("/usr/bin/promtool")) GTEST_SKIP() << "promtool not installed (Debian: prometheus)";
    Server s(adminConfig(freePort()));
    const int admin = adminPort(s);
    RawClient b(s.port()), c(s.port()), lost(s.port());
    relaySome(s, b, c, 3);
    // The refused join adds no_backend and 1008 series, so labelled families carry samples.
    ASSERT_TRUE(lost.join("none", false, false));
    ASSERT_TRUE(nextIsClose(lost, 1008, "No backend"));
    const std::string text = scrape(admin);
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(promtoolAccepts(text, s.dir()));
}

// A Prometheus server of its own on a free loopback port, data in a temp dir.
class Prometheus {
  public:
    // Writes a config that scrapes the admin port every second, then forks the server process.
    Prometheus(const std::string& dir, int target) : port_(freePort()) {
        std::ofstream(dir + "/prometheus.yml")
            << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
               "scrape_configs:\n  - job_name: quelvant\n    static_configs:\n"
               "      - targets: ['127.0.0.1:"
            << target << "']\n";
        pid_ = ::fork();
        // In the child, stderr goes to a log file before exec; _exit(127) runs only if execl
        // fails, and _exit skips the exit handlers the child inherited from the test process.
        if (pid_ == 0) {
            const std::string cfg = "--config.file=" + dir + "/prometheus.yml";
            const std::string data = "--storage.tsdb.path=" + dir + "/prometheus-data";
            const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
            const std::string log = dir + "/prometheus.log";
            std::freopen(log.c_str(), "w", stderr);
            ::execl("/usr/bin/prometheus", "prometheus", cfg.c_str(), data.c_str(), listen.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Sends SIGTERM and polls for up to 200 × 25 ms (5 s); then it sends SIGKILL and waits
    // blocking, so the child is always reaped.
    ~Prometheus() {
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(25ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

    bool waitReady(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            // /-/ready answers 200 once Prometheus can serve queries.
            if (httpGet(port_, "/-/ready").statusLine.substr(0, 12) == "HTTP/1.1 200") return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // The value of an instant query whose answer is one sample.
    std::optional<double> query(const std::string& expr) {
        // The expression goes into the URL unescaped, which works for the bare metric names used
        // here.
        const HttpResponse r = httpGet(port_, "/api/v1/query?query=" + expr);
        boost::system::error_code ec;
        auto v = boost::json::parse(r.body, ec);
        if (ec || !v.is_object()) return std::nullopt;
        const auto* data = v.as_object().if_contains("data");
        if (!data) return std::nullopt;
        const auto& result = data->at("result").as_array();
        // Only single-series answers are used; a sample's value is [timestamp, "number as
        // string"], so index 1 is parsed.
        if (result.size() != 1) return std::nullopt;
        return std::strtod(std::string(result[0].at("value").as_array()[1].as_string()).c_str(),
                           nullptr);
    }

  private:
    int port_;
    // Stays -1 until the fork assigns the child's pid.
    pid_t pid_ = -1;
};

TEST(AdminPrometheus, ARealServerScrapesTheRelayedCount) {
    if (!have("/usr/bin/prometheus"))
        GTEST_SKIP() << "prometheus not installed (Debian: prometheus)";
    Server s(adminConfig(freePort()));
    const int admin = adminPort(s);
    Prometheus prom(s.dir(), admin);
    ASSERT_TRUE(prom.waitReady(30s)) << "prometheus did not become ready";
    constexpr int kMessages = 25;
    RawClient b(s.port()), c(s.port());
    relaySome(s, b, c, kMessages);
    // Scraped every second: the count shows within a few scrapes.
    std::optional<double> got;
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Polls every 250 ms for up to 30 s, until the scraped count equals kMessages.
    while (std::chrono::steady_clock::now() < end) {
        got = prom.query("quelvant_messages_received_total");
        if (got == kMessages) break;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(got, kMessages);
    // Each message reaches two members, the backend and the client, so deliveries are 2 × 25 = 50.
    EXPECT_EQ(prom.query("quelvant_deliveries_total"), 2 * kMessages);
    // up is 1 when the most recent scrape of the target succeeded.
    EXPECT_EQ(prom.query("up"), 1);
}

}  // namespace
