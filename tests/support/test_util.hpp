// Helpers shared by the integration tests on top of the server fixture and the
// raw client: peer addresses as the server logs them, handshakes with any bytes,
// close-frame checks, the "a fresh pair still relays" probe, log lines by their
// message, HTTP answers split into parts, frames as comparable text, and reading
// a connection to its end with the time it ended.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server.hpp"
#include "ws_client.hpp"

namespace qtest {

// The address the server writes for this connection: "127.0.0.1:<local port>".
std::string peerAddr(const RawClient& c);
// "[<addr>] <text>": the start of a connection's log message.
std::string tagged(const RawClient& c, std::string_view text);

// A handshake message with a JSON-escaped room id.
std::string initMsg(std::string_view room, bool backend);
// Upgrade, then send `handshake` as one message of type `opcode`; with expectAck,
// true only when the next frame is the acknowledgement.
bool joinWith(RawClient& c, std::string_view handshake, std::uint8_t opcode = 1,
              bool expectAck = true);

// The next frame is a close frame with this code and reason (no data frame first).
::testing::AssertionResult nextIsClose(RawClient& c, unsigned code, std::string_view reason,
                                       std::chrono::milliseconds timeout = 8s);
// Echoes a received close frame's payload back, as a peer must (RFC 6455 5.5.1).
void answerClose(RawClient& c, const Frame& close);
// No frame follows and the TCP stream ends within `within`: a closing handshake
// that is complete carries one close frame each way (RFC 6455 5.5.1), so a
// server that answered an answer would show here.
::testing::AssertionResult endsWithoutFrame(RawClient& c, std::chrono::milliseconds within = 2s);
// Sends close 1000, expects the echo and the end of the TCP stream.
::testing::AssertionResult closeCleanly(RawClient& c);

// A payload of `size` bytes (about 32 KiB by default) that carries its sequence number
// up front ("#000042#...").
std::string numberedPayload(int i, std::size_t size = 32 * 1024 - 16);
// The sequence number that a numbered payload carries up front, or -1.
int numberOf(const std::string& payload);
// Reads `count` binary frames carrying first..first+count-1; with `payloadOf`, each
// payload must also be payloadOf(its number) byte for byte.
::testing::AssertionResult readsInOrder(RawClient& c, int first, int count,
                                        std::string (*payloadOf)(int) = nullptr);
// No frame arrives within `quiet` (the peer is not sent anything more).
::testing::AssertionResult nothingArrives(RawClient& c, std::chrono::milliseconds quiet);
// A ping is answered with a pong of the same payload: the server still reads this peer.
::testing::AssertionResult answersPing(RawClient& c, std::string_view payload = "alive?");

// A new backend and client in a room of their own relay one message, then leave.
::testing::AssertionResult stillRelays(int port);

// The message of a log line: what follows the 20-character date and time stamp.
std::string messageOf(const std::string& line);
// Waits until a log line's message is exactly `message`.
::testing::AssertionResult logged(Server& s, std::string_view message,
                                  std::chrono::milliseconds timeout = 8s);
// How many log lines have exactly this message.
int countMessage(Server& s, std::string_view message);
// Waits until exactly `n` log lines have this message (and checks it stays at n).
::testing::AssertionResult waitCount(Server& s, std::string_view message, int n,
                                     std::chrono::milliseconds timeout = 8s);

// Index of the first log line containing `needle` at or after `from`, or -1.
int lineIndex(Server& s, std::string_view needle, int from = 0);

// ---- the wire contract: HTTP answers, frames as text, a connection's end ----

struct HttpResponse {
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    bool valid = false;

    // Values of every line of the header `name` (any letter case).
    std::vector<std::string> values(std::string_view name) const;
};

// Splits one raw HTTP response (head and body) as RawClient::readHttpResponse returns it.
HttpResponse parseHttpResponse(std::string_view raw);

// A frame as one line: kind, payload (or its size) and any bit a server frame
// must not have (masked, FIN clear, RSV).
std::string describe(const Frame& f);
// The expected description of a server frame.
std::string frameText(std::uint8_t opcode, std::string_view payload);
std::string closeText(unsigned code, std::string_view reason);
std::string emptyCloseText();

// Everything the server sends until it ends the TCP stream or `timeout` passes.
struct Ending {
    std::vector<std::string> frames;  // described
    bool eof = false;
    std::chrono::steady_clock::time_point at;  // when the end (or the timeout) was seen
};
Ending readToEnd(RawClient& c, std::chrono::milliseconds timeout);

double secondsBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to);

// ---- plain HTTP to the admin listener and other loopback servers ----

// Sends `request` on a new loopback connection and reads until the peer ends the
// stream or `timeout` passes: everything that came.
std::string httpExchange(int port, std::string_view request,
                         std::chrono::milliseconds timeout = 5s);
// `method target` with Connection: close, its answer split.
HttpResponse httpGet(int port, std::string_view target, std::string_view method = "GET");
// The admin listener's port, from its start line ("Admin server started on 127.0.0.1:PORT").
int adminPort(Server& s);

// ---- the admin listener's /metrics ----

bool have(const char* path);  // an executable file
// The value of one series, "name" or "name{labels}" as written, in an exposition.
std::optional<double> metricValue(const std::string& text, std::string_view series);
std::string scrape(int admin);
// Scrapes until every series has its value (counts reach the hub and the
// threads a moment after the peer sees their effect).
::testing::AssertionResult metricsReach(int admin,
                                        const std::vector<std::pair<std::string, double>>& want,
                                        std::chrono::milliseconds timeout = 8s);
// `promtool check metrics` on the exposition (written into `dir`); needs /usr/bin/promtool.
::testing::AssertionResult promtoolAccepts(const std::string& text, const std::string& dir);

}  // namespace qtest
