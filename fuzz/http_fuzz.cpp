// Fuzz target for the HTTP side: arbitrary bytes go through the request-line check the session
// runs before parsing, then through Beast's request parser (set up as in the session),
// and a parsed head through serverAnswer and checkUpgrade; every answer is serialized.
// cleanPath gets the raw bytes and the parsed target. Besides sanitizer findings it checks that
// a clean path is canonical, that a 301 never leads to another 301, and the answers' shapes.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "connection/http.hpp"
#include "fuzz_check.hpp"

namespace {

namespace bhttp = boost::beast::http;
namespace qhttp = quelvant::http;
using quelvant::fuzz::show;

std::string_view headerValue(const qhttp::Response& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return {};
}

void checkSerialized(const qhttp::Response& r, unsigned version) {
    const std::string out = qhttp::serialize(r, version);
    const std::string d = show(out);
    FUZZ_CHECK(out.rfind("HTTP/1.1 " + std::to_string(r.status) + " ", 0) == 0, d);
    const auto end = out.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos, d);
    FUZZ_CHECK(out.substr(end + 4) == r.body, d);
    // Header values come from the request (Location): no bare CR or LF may split a line.
    for (std::size_t i = 0; i < end; ++i) {
        if (out[i] == '\r') FUZZ_CHECK(out[i + 1] == '\n', d);
        if (out[i] == '\n') FUZZ_CHECK(i > 0 && out[i - 1] == '\r', d);
    }
}

// Properties of the canonical path of `path`.
void checkCleanPath(std::string_view path) {
    const std::string clean = qhttp::cleanPath(path);
    const std::string d = show(path) + " -> " + show(clean);
    FUZZ_CHECK(!clean.empty() && clean.front() == '/', d);
    FUZZ_CHECK(clean.find("//") == std::string::npos, d);
    FUZZ_CHECK(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos,
               d);
    FUZZ_CHECK(!clean.ends_with("/.") && !clean.ends_with("/.."), d);
    if (!path.empty() && clean != "/") FUZZ_CHECK(clean.ends_with('/') == path.ends_with('/'), d);
    FUZZ_CHECK(qhttp::cleanPath(clean) == clean, d);
}

void checkRequest(const bhttp::request_header<>& req) {
    const std::string target(req.target());
    checkCleanPath(target);
    const unsigned version = req.version();

    if (const auto answer = qhttp::serverAnswer(req)) {
        const std::string d = show(target) + " -> " + std::to_string(answer->status);
        FUZZ_CHECK(answer->status == 200 || answer->status == 301 || answer->status == 400, d);
        checkSerialized(*answer, version);
        if (answer->status != 301) return;
        // The new location is canonical: asking for it is not redirected again.
        const std::string location(headerValue(*answer, "Location"));
        const std::string_view path = std::string_view(location).substr(0, location.find('?'));
        FUZZ_CHECK(qhttp::cleanPath(path) == path, d + " Location " + show(location));
        bhttp::request_header<> again = req;
        again.target(location);
        const auto second = qhttp::serverAnswer(again);
        FUZZ_CHECK(!second || second->status != 301, d + " then again for " + show(location));
        return;
    }

    const auto decision = qhttp::checkUpgrade(req);
    if (const auto* accept = std::get_if<std::string>(&decision)) {
        // base64 of a 20-byte SHA-1 (RFC 6455 4.2.2).
        FUZZ_CHECK(accept->size() == 28 && accept->back() == '=', show(*accept));
        const std::string out = qhttp::switchingProtocols(*accept);
        FUZZ_CHECK(out.ends_with("\r\n\r\n"), show(out));
        return;
    }
    const auto& refusal = std::get<qhttp::Refusal>(decision);
    const unsigned s = refusal.response.status;
    FUZZ_CHECK(s == 400 || s == 403 || s == 405 || s == 426, std::to_string(s));
    FUZZ_CHECK(refusal.response.body == refusal.text + "\n", show(refusal.text));
    checkSerialized(refusal.response, version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The session checks the first line ending in CRLF, empty lines before it skipped.
    std::size_t start = 0;
    while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n')) ++start;
    const std::size_t eol = bytes.find("\r\n", start);
    const std::string_view line =
        bytes.substr(start, eol == std::string_view::npos ? eol : eol - start);
    if (const auto answer = qhttp::checkRequestLine(line)) {
        FUZZ_CHECK(answer->status == 505 && answer->close, show(line));
        checkSerialized(*answer, 11);
    }
    checkCleanPath(bytes);

    // Parsed as the session does: the head's size is bounded by the session's own count, and
    // a header value of 64 KiB or more (Beast throws length_error) is refused as too large.
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    parser.eager(false);
    boost::beast::error_code ec;
    try {
        parser.put(boost::asio::buffer(data, size), ec);
    } catch (const std::length_error&) {
        return 0;
    }
    if (ec == bhttp::error::need_more) parser.put_eof(ec);
    if (parser.is_header_done()) checkRequest(parser.get().base());
    return 0;
}
