// The HTTP side of a connection, as pure functions on requests and answers:
// the server's own answers, the upgrade checks and the 101 answer. No I/O;
// the request loop that uses them lives in http_session.cpp.
#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quelvant::http {

namespace bhttp = boost::beast::http;

struct Response {
    unsigned status = 200;
    // Headers besides Content-Length (always written from body.size()) and Date.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool close = false;  // close the TCP connection once the answer is written
};

// Bounds of the request reader: request line and headers together.
inline constexpr std::size_t kHeaderLimit = 1048576 + 4096;

// Checks the request line before the parser sees it, which refuses versions it
// does not know: a well-formed "HTTP/x.y" other than 1.0 and 1.1 gets 505.
// `line` is the request line without its CRLF. nullopt: go on parsing.
std::optional<Response> checkRequestLine(std::string_view line);

// Answers for requests the parser refused: 400 (malformed), 431 (too large).
Response badRequest();
Response headersTooLarge();
// The limits' answers: the handshake took too long (408); the node (503) or the
// peer's address (429) has too many connections, with "Retry-After: 1".
Response requestTimeout();
Response tooManyConnections(unsigned status);

// Answers decided before routing: 400 for an HTTP/1.1 request without Host,
// OPTIONS * (200, empty body), any other method with target * (400), and 301
// to the canonical path (query kept) for a path that is not canonical; CONNECT
// is exempt from the path rule. nullopt: the request goes to the handler.
std::optional<Response> serverAnswer(const bhttp::request_header<>& req);

// The canonical form of a path: repeated slashes folded, "." and ".." resolved,
// a trailing slash kept, "" -> "/".
std::string cleanPath(std::string_view path);

struct Refusal {
    Response response;  // status, the two fixed headers, the row's headers, text + "\n"
    std::string text;   // the refusal text
    // The same text for the log line (behind "failed to accept WebSocket connection: "),
    // with the peer's value cut as in every log line (quoteForLog).
    std::string logText;
};

// The upgrade checks in their fixed order; the first that fails decides.
// On success returns the Sec-WebSocket-Accept value for the request's key.
std::variant<std::string, Refusal> checkUpgrade(const bhttp::request_header<>& req);

// The whole 101 answer, ready to write.
std::string switchingProtocols(std::string_view acceptValue);

// An answer as bytes, in the request's HTTP version (10 or 11).
std::string serialize(const Response& response, unsigned version);

}  // namespace quelvant::http
