// The upgrade as a peer sees it over a raw socket: each refusal with its exact
// answer and log line, the order of the checks, the 101 answer, and the frame
// stream that starts right behind the request.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

namespace qtest {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kHost = "Host: 127.0.0.1\r\n";
const std::string kUp = "Upgrade: websocket\r\n";
const std::string kConn = "Connection: Upgrade\r\n";
const std::string kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
const std::string kVer = "Sec-WebSocket-Version: 13\r\n";
const std::string kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";  // RFC 6455 1.3
const std::string kBadOrigin = "Origin: http://[::1\r\n";
const std::string kViolation = "WebSocket protocol violation: ";
const Headers kUpgradeHeaders = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};

std::string request(const std::string& headers, const std::string& line = "GET / HTTP/1.1",
                    const std::string& body = "") {
    return line + "\r\n" + headers + "\r\n" + body;
}

std::string badKey(const std::string& key) {
    return kViolation + "invalid Sec-WebSocket-Key \"" + key +
           "\", must be a 16 byte base64 encoded string";
}

// ---- refusals -----------------------------------------------------------------

struct Refusal {
    std::string name;
    std::string request;
    std::string status;  // code and reason phrase
    std::string text;    // the refusal text; for 403 only its start (the parser's words follow)
    Headers extra{};
    bool keepsConnection = true;
};

std::vector<Refusal> refusals() {
    const std::string all = kHost + kUp + kConn + kKey + kVer;
    const std::string http10 =
        kViolation + "handshake request must be at least HTTP/1.1: \"HTTP/1.0\"";
    const std::string notGet = kViolation + "handshake request method is not GET but ";
    const std::string version = "unsupported WebSocket protocol version (only 13 is supported): ";
    const std::string missingKey = kViolation + "missing Sec-WebSocket-Key";
    const std::string twoKeys = kViolation + "multiple Sec-WebSocket-Key headers";
    const std::string origin = "failed to parse Origin header \"http://[::1\": ";
    return {
        {"Http10", request(all, "GET / HTTP/1.0"), "426 Upgrade Required", http10, {}, false},
        {"ConnectionKeepAliveOnly",
         request(kHost + kUp + "Connection: keep-alive\r\n" + kKey + kVer), "426 Upgrade Required",
         kViolation + "Connection header \"keep-alive\" does not contain Upgrade", kUpgradeHeaders},
        {"ConnectionAbsent", request(kHost + kUp + kKey + kVer), "426 Upgrade Required",
         kViolation + "Connection header \"\" does not contain Upgrade", kUpgradeHeaders},
        {"ConnectionFirstLineQuoted",
         request(kHost + kUp + "Connection: foo, bar\r\nConnection: baz\r\n" + kKey + kVer),
         "426 Upgrade Required",
         kViolation + "Connection header \"foo, bar\" does not contain Upgrade", kUpgradeHeaders},
        {"UpgradeOther", request(kHost + "Upgrade: h2c\r\n" + kConn + kKey + kVer),
         "426 Upgrade Required", kViolation + "Upgrade header \"h2c\" does not contain websocket",
         kUpgradeHeaders},
        {"UpgradeAbsent", request(kHost + kConn + kKey + kVer), "426 Upgrade Required",
         kViolation + "Upgrade header \"\" does not contain websocket", kUpgradeHeaders},
        {"UpgradeLongerToken", request(kHost + "Upgrade: websockets\r\n" + kConn + kKey + kVer),
         "426 Upgrade Required",
         kViolation + "Upgrade header \"websockets\" does not contain websocket", kUpgradeHeaders},
        {"Post", request(all + "Content-Length: 5\r\n", "POST / HTTP/1.1", "hello"),
         "405 Method Not Allowed", notGet + "\"POST\""},
        {"LowercaseGet", request(all, "get / HTTP/1.1"), "405 Method Not Allowed",
         notGet + "\"get\""},
        {"Version8",
         request(kHost + kUp + kConn + kKey + "Sec-WebSocket-Version: 8\r\n"),
         "400 Bad Request",
         version + "\"8\"",
         {{"Sec-WebSocket-Version", "13"}}},
        {"VersionAbsent",
         request(kHost + kUp + kConn + kKey),
         "400 Bad Request",
         version + "\"\"",
         {{"Sec-WebSocket-Version", "13"}}},
        {"VersionFirstLineDecides",
         request(kHost + kUp + kConn + kKey + "Sec-WebSocket-Version: 8\r\n" + kVer),
         "400 Bad Request",
         version + "\"8\"",
         {{"Sec-WebSocket-Version", "13"}}},
        {"KeyMissing", request(kHost + kUp + kConn + kVer), "400 Bad Request", missingKey},
        {"TwoValidKeys",
         request(kHost + kUp + kConn + kKey + "Sec-WebSocket-Key: x3JJHMbDL1EzLkh9GBhXDw==\r\n" +
                 kVer),
         "400 Bad Request", twoKeys},
        {"KeyNotBase64", request(kHost + kUp + kConn + "Sec-WebSocket-Key: abc\r\n" + kVer),
         "400 Bad Request", badKey("abc")},
        {"KeyUnpadded",
         request(kHost + kUp + kConn + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n" + kVer),
         "400 Bad Request", badKey("dGhlIHNhbXBsZSBub25jZQ")},
        {"KeyOf15Bytes",
         request(kHost + kUp + kConn + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n" + kVer),
         "400 Bad Request", badKey("AAAAAAAAAAAAAAAAAAAA")},
        {"KeyOf17Bytes",
         request(kHost + kUp + kConn + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n" + kVer),
         "400 Bad Request", badKey("AAAAAAAAAAAAAAAAAAAAAAA=")},
        {"OriginUnparsable", request(kHost + kUp + kConn + kKey + kVer + kBadOrigin),
         "403 Forbidden", origin},

        // The order of the checks: the first failing one answers.
        {"OrderVersionBeforeConnection",
         request(kHost + kKey, "POST / HTTP/1.0"),
         "426 Upgrade Required",
         http10,
         {},
         false},
        {"OrderUpgradeBeforeMethod",
         request(kHost + "Upgrade: h2c\r\n" + kConn + kKey, "POST / HTTP/1.1"),
         "426 Upgrade Required", kViolation + "Upgrade header \"h2c\" does not contain websocket",
         kUpgradeHeaders},
        {"OrderMethodBeforeVersion", request(kHost + kUp + kConn + kBadOrigin, "PUT / HTTP/1.1"),
         "405 Method Not Allowed", notGet + "\"PUT\""},
        {"OrderVersionBeforeKey",
         request(kHost + kUp + kConn + kBadOrigin),
         "400 Bad Request",
         version + "\"\"",
         {{"Sec-WebSocket-Version", "13"}}},
        {"OrderMissingKeyBeforeOrigin", request(kHost + kUp + kConn + kVer + kBadOrigin),
         "400 Bad Request", missingKey},
        {"OrderTwoKeysBeforeKeyForm",
         request(kHost + kUp + kConn + "Sec-WebSocket-Key: a\r\nSec-WebSocket-Key: b\r\n" + kVer +
                 kBadOrigin),
         "400 Bad Request", twoKeys},
        {"OrderKeyFormBeforeOrigin",
         request(kHost + kUp + kConn + "Sec-WebSocket-Key: abc\r\n" + kVer + kBadOrigin),
         "400 Bad Request", badKey("abc")},
    };
}

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class UpgradeRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(UpgradeRefusal, AnswerLogAndConnection) {
    const Refusal& row = GetParam();
    Server server;
    RawClient c(server.port());
    ASSERT_TRUE(c.ok());
    c.sendRaw(row.request);
    const HttpResponse r = parseHttpResponse(c.readHttpResponse());
    ASSERT_TRUE(r.valid) << "no answer";
    // The version in the status line is the server's own; code and phrase are fixed.
    EXPECT_EQ(r.statusLine.substr(0, 7), "HTTP/1.");
    EXPECT_EQ(r.statusLine.substr(std::min<std::size_t>(9, r.statusLine.size())), row.status);
    EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});
    EXPECT_EQ(r.values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    for (const auto& [name, value] : row.extra)
        EXPECT_EQ(r.values(name), std::vector<std::string>{value}) << name;
    EXPECT_TRUE(r.values("Sec-WebSocket-Accept").empty());

    const std::string logPrefix = "Upgrade error: failed to accept WebSocket connection: ";
    if (row.status.rfind("403", 0) == 0) {
        // The URL parser's description is its own; it follows the fixed start.
        ASSERT_EQ(r.body.rfind(row.text, 0), 0u) << r.body;
        EXPECT_GT(r.body.size(), row.text.size() + 1);
        EXPECT_EQ(r.body.back(), '\n');
        const std::string text = r.body.substr(0, r.body.size() - 1);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_TRUE(logged(server, logPrefix + text, 10s)) << server.errText();
    } else {
        EXPECT_EQ(r.body, row.text + "\n");
        EXPECT_TRUE(logged(server, logPrefix + row.text, 10s)) << server.errText();
    }

    // A refusal leaves an ordinary HTTP connection behind.
    if (row.keepsConnection) {
        EXPECT_TRUE(c.join("after-refusal", true)) << "no upgrade on the same connection";
    } else {
        EXPECT_TRUE(c.waitEof(5s));
    }
}

INSTANTIATE_TEST_SUITE_P(Upgrade, UpgradeRefusal, testing::ValuesIn(refusals()),
                         [](const auto& p) { return p.param.name; });

// A long value is answered whole but logged cut: at most 256 bytes of its
// quoting, then its full length.
TEST(UpgradeRefusalLog, LongOriginIsCutInTheLogLine) {
    Server server;
    RawClient c(server.port());
    ASSERT_TRUE(c.ok());
    const std::string origin = "http://[" + std::string(60000, 'a');
    c.sendRaw(request(kHost + kUp + kConn + kKey + kVer + "Origin: " + origin + "\r\n"));
    const HttpResponse r = parseHttpResponse(c.readHttpResponse());
    ASSERT_TRUE(r.valid) << "no answer";
    const std::string start = "failed to parse Origin header \"" + origin + "\": ";
    ASSERT_EQ(r.body.rfind(start, 0), 0u);
    const std::string words = r.body.substr(start.size(), r.body.size() - start.size() - 1);
    EXPECT_TRUE(logged(server,
                       "Upgrade error: failed to accept WebSocket connection: "
                       "failed to parse Origin header \"" +
                           origin.substr(0, 256) + "\"...(60008 bytes): " + words,
                       10s))
        << server.errText().substr(0, 1000);
    for (const auto& l : server.errLines()) EXPECT_LE(l.size(), 512u) << l.substr(0, 100);
}

// ---- accepted upgrades -------------------------------------------------------------

struct Accepted {
    std::string name;
    std::string request;
    std::string accept;  // Sec-WebSocket-Accept the key calls for (RFC 6455 4.2.2)
};

std::vector<Accepted> accepted() {
    const std::string rest = kKey + kVer;
    return {
        {"Plain", request(kHost + kUp + kConn + rest), kRfcAccept},
        {"OtherKey",
         request(kHost + kUp + kConn + "Sec-WebSocket-Key: x3JJHMbDL1EzLkh9GBhXDw==\r\n" + kVer),
         "HSmrc0sMlYUkAGmm5OPpG2HaGWk="},
        {"KeyWithBlanks",
         request(kHost + kUp + kConn + "Sec-WebSocket-Key: \t AQIDBAUGBwgJCgsMDQ4PEA== \t\r\n" +
                 kVer),
         "C/0nmHhBztSRGR1CwL6Tf4ZjwpY="},
        {"ConnectionKeepAliveUpgrade",
         request(kHost + kUp + "Connection: keep-alive, Upgrade\r\n" + rest), kRfcAccept},
        {"ConnectionTokenOnSecondLine",
         request(kHost + kUp + "Connection: keep-alive\r\nConnection: upgrade\r\n" + rest),
         kRfcAccept},
        {"ConnectionTokenBlanks", request(kHost + kUp + "Connection: foo ,  UPGRADE  \r\n" + rest),
         kRfcAccept},
        {"UpgradeMixedCase", request(kHost + "Upgrade: WebSocket\r\n" + kConn + rest), kRfcAccept},
        {"UpgradeUpperCase", request(kHost + "Upgrade: WEBSOCKET\r\n" + kConn + rest), kRfcAccept},
        {"UpgradeList", request(kHost + "Upgrade: h2c, websocket\r\n" + kConn + rest), kRfcAccept},
        {"OriginNull", request(kHost + kUp + kConn + rest + "Origin: null\r\n"), kRfcAccept},
        {"OriginEmpty", request(kHost + kUp + kConn + rest + "Origin: \r\n"), kRfcAccept},
        {"OriginOtherHost",
         request(kHost + kUp + kConn + rest + "Origin: https://elsewhere.example:8443\r\n"),
         kRfcAccept},
        {"OriginSecondLineIgnored",
         request(kHost + kUp + kConn + rest + "Origin: http://a.example\r\n" + kBadOrigin),
         kRfcAccept},
        {"OffersSubprotocolAndDeflate",
         request(kHost + kUp + kConn + rest +
                 "Sec-WebSocket-Protocol: chat, superchat\r\n"
                 "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"),
         kRfcAccept},
        {"PathQueryAndHostIgnored",
         request("Host: other.example:1\r\n" + kUp + kConn + rest, "GET /any/room?x=1 HTTP/1.1"),
         kRfcAccept},
    };
}

void PrintTo(const Accepted& a, std::ostream* os) {
    *os << a.name;
}

class UpgradeAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(UpgradeAccepted, SwitchesProtocols) {
    const Accepted& row = GetParam();
    Server server;
    RawClient c(server.port());
    ASSERT_TRUE(c.ok());
    c.sendRaw(row.request);
    const HttpResponse r = parseHttpResponse(c.readHttpResponse());
    ASSERT_TRUE(r.valid) << "no answer";
    EXPECT_EQ(r.statusLine, "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(r.values("Upgrade"), std::vector<std::string>{"websocket"});
    EXPECT_EQ(r.values("Connection"), std::vector<std::string>{"Upgrade"});
    EXPECT_EQ(r.values("Sec-WebSocket-Accept"), std::vector<std::string>{row.accept});
    EXPECT_TRUE(r.values("Sec-WebSocket-Protocol").empty());
    EXPECT_TRUE(r.values("Sec-WebSocket-Extensions").empty());
    EXPECT_TRUE(r.body.empty());
    // The frame stream starts right behind the answer.
    c.sendText(R"({"roomId":"r","isBackend":true})");
    auto ack = c.readFrame();
    ASSERT_TRUE(ack);
    EXPECT_EQ(describe(*ack), R"(text "{\x22status\x22:\x22ok\x22}")");
    EXPECT_EQ(server.countLog("Upgrade error"), 0);
}

INSTANTIATE_TEST_SUITE_P(Upgrade, UpgradeAccepted, testing::ValuesIn(accepted()),
                         [](const auto& p) { return p.param.name; });

// A request that arrives over several reads: an empty line first, the request
// line cut inside and between its CR and LF.
TEST(Upgrade, RequestArrivingInPieces) {
    Server server;
    RawClient c(server.port());
    ASSERT_TRUE(c.ok());
    const std::string req = "\r\n" + request(kHost + kUp + kConn + kKey + kVer);
    const std::size_t cr = req.find("\r\n", 2);
    for (auto [from, to] : {std::pair<std::size_t, std::size_t>{0, 1},
                            {1, 7},
                            {7, cr + 1},
                            {cr + 1, cr + 2},
                            {cr + 2, req.size()}}) {
        c.sendRaw(req.substr(from, to - from));
        std::this_thread::sleep_for(30ms);  // each piece in a read of its own
    }
    const HttpResponse r = parseHttpResponse(c.readHttpResponse());
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 101 Switching Protocols");
}

// Bytes behind the request, in the same write, are the start of the frame
// stream: the handshake message is read and a ping answered in order.
TEST(Upgrade, FramesInTheSameWriteAsTheRequest) {
    Server server;
    for (std::size_t split : {std::size_t{0}, std::size_t{3}}) {
        // A room of its own each time: the first pass's backend may still be leaving.
        const std::string hello = buildFrame(
            1, R"({"roomId":"split-)" + std::to_string(split) + R"(","isBackend":true})");
        if (split == 0) split = hello.size();
        SCOPED_TRACE("request + " + std::to_string(split) + " bytes of the first frame");
        RawClient c(server.port());
        ASSERT_TRUE(c.ok());
        c.sendRaw(request(kHost + kUp + kConn + kKey + kVer) + hello.substr(0, split));
        const HttpResponse r = parseHttpResponse(c.readHttpResponse());
        ASSERT_TRUE(r.valid);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 101 Switching Protocols");
        c.sendRaw(hello.substr(split) + buildFrame(9, "p1"));
        std::vector<std::string> got;
        for (int i = 0; i < 2; ++i) {
            auto f = c.readFrame();
            ASSERT_TRUE(f) << "frame " << i;
            got.push_back(describe(*f));
        }
        EXPECT_EQ(got, (std::vector<std::string>{R"(text "{\x22status\x22:\x22ok\x22}")",
                                                 R"(pong "p1")"}));
        c.sendRaw(buildFrame(8, closePayload(1000)));
        Ending e = readToEnd(c, 5s);
        EXPECT_EQ(e.frames, std::vector<std::string>{closeText(1000, "")});
        EXPECT_TRUE(e.eof);
    }
}

// A refused request followed by a valid one in the same write: the second is
// answered with 101 and the frames behind it are read.
TEST(Upgrade, PipelinedAfterRefusal) {
    Server server;
    RawClient c(server.port());
    ASSERT_TRUE(c.ok());
    c.sendRaw(request(kHost + kUp + kConn + kKey + "Sec-WebSocket-Version: 8\r\n") +
              request(kHost + kUp + kConn + kKey + kVer) +
              buildFrame(1, R"({"roomId":"p","isBackend":true})"));
    const HttpResponse first = parseHttpResponse(c.readHttpResponse());
    EXPECT_EQ(first.statusLine, "HTTP/1.1 400 Bad Request");
    const HttpResponse second = parseHttpResponse(c.readHttpResponse());
    EXPECT_EQ(second.statusLine, "HTTP/1.1 101 Switching Protocols");
    auto ack = c.readFrame();
    ASSERT_TRUE(ack);
    EXPECT_EQ(describe(*ack), R"(text "{\x22status\x22:\x22ok\x22}")");
}

}  // namespace
}  // namespace qtest
