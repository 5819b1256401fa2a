// Helpers for the wire-contract tests: HTTP answers split into parts, frames
// as comparable text, the address the server logs for a client, exact log
// lines, and reading a connection to its end with the time it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server.hpp"
#include "ws_client.hpp"

namespace qtest {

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

// "127.0.0.1:port" of the client's end, as the server's log lines name it.
std::string peerTag(const RawClient& c);

// A frame as one line: kind, payload (or its size) and any bit a server frame
// must not have (masked, FIN clear, RSV).
std::string describe(const Frame& f);
// The expected description of a server frame.
std::string frameText(std::uint8_t opcode, std::string_view payload);
std::string closeText(unsigned code, std::string_view reason);
std::string emptyCloseText();

// Waits until a log line reads exactly `text` behind its date and time.
bool waitExactLog(Server& s, const std::string& text, std::chrono::milliseconds timeout = 10s);
// Log lines that read exactly `text` behind their date and time.
int countExactLog(Server& s, const std::string& text);

// Everything the server sends until it ends the TCP stream or `timeout` passes.
struct Ending {
    std::vector<std::string> frames;  // described
    bool eof = false;
    std::chrono::steady_clock::time_point at;  // when the end (or the timeout) was seen
};
Ending readToEnd(RawClient& c, std::chrono::milliseconds timeout);

double secondsBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to);

}  // namespace qtest
