// The HTTP side of a connection as pure functions: the answers the server gives
// by itself (400, 431, 505, OPTIONS *, the 301 to a canonical path), the
// WebSocket upgrade checks with their refusals, and the 101 answer.
#include "connection/http.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>
#include <iterator>

#include "connection/quote.hpp"

namespace quelvant::http {

namespace {

using bhttp::field;

// Space and tab, the only blanks allowed around header values and around the items of a comma
// list.
constexpr std::string_view kBlanks = " \t";

// Returns an empty view when the text is all blanks; otherwise it cuts blanks from both ends, so "
// a b\t" becomes "a b" and inner blanks stay.
std::string_view trimBlanks(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// The value of the header's first line, or "" when the header is absent.
std::string_view firstValue(const bhttp::request_header<>& req, field name) {
    const auto it = req.find(name);
    return it == req.end() ? std::string_view{} : std::string_view(it->value());
}

// Counts the request's lines with this header name; used to refuse duplicate Host and duplicate
// Sec-WebSocket-Key lines, which a single lookup cannot see.
std::size_t lineCount(const bhttp::request_header<>& req, field name) {
    const auto [first, last] = req.equal_range(name);
    return static_cast<std::size_t>(std::distance(first, last));
}

// Whether any line of the header, split at commas, holds `token` (RFC 7230 7:
// a list header may be sent as several lines; tokens compare case-insensitively).
bool hasToken(const bhttp::request_header<>& req, field name, std::string_view token) {
    const auto [first, last] = req.equal_range(name);
    for (auto it = first; it != last; ++it) {
        std::string_view rest(it->value());
        while (true) {
            // When no comma is left, substr(0, npos) takes the whole rest, so the last item is
            // still checked before the loop ends. For "keep-alive, Upgrade" the items are
            // "keep-alive" and " Upgrade", and the second matches once trimmed; empty items such
            // as in "a,,b" never match.
            const auto comma = rest.find(',');
            if (boost::beast::iequals(trimBlanks(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// Only the standard base64 alphabet; '=' is checked apart by position, and the URL-safe '-' and
// '_' are refused.
bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// RFC 6455 4.2.1: the key is 16 bytes in base64 (RFC 4648 4, padded), which is
// always 22 data characters and "==". The 4 spare bits of the last data
// character are not checked, as RFC 4648 3.5 leaves to the decoder: they
// change no decoded byte.
bool isKey16(std::string_view key) {
    // 16 bytes are 128 bits; 22 characters of 6 bits carry 132, hence 24 characters in all, ending
    // with exactly two padding signs.
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (std::size_t i = 0; i < 22; ++i) {
        if (!isBase64Char(key[i])) return false;
    }
    return true;
}

std::string reasonPhrase(unsigned status) {
    return std::string(bhttp::obsolete_reason(bhttp::int_to_status(status)));
}

// The version is major * 10 + minor, so 11 gives "HTTP/1.1" and 10 gives "HTTP/1.0".
std::string protocolText(unsigned version) {
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// A refusal's text twice: for the answer, with the peer's value quoted whole;
// for the log line, with at most kLogPeerTextLimit bytes of it (quoteForLog).
struct Text {
    std::string answer;
    std::string log;
};

// For texts that carry no peer value, so the answer and the log line are the same.
Text fixedText(std::string_view text) {
    return {std::string(text), std::string(text)};
}

// Only `value` is quoted, whole for the answer and cut for the log; `before` and `after` go into
// both unchanged.
Text withValue(std::string_view before, std::string_view value, std::string_view after = {}) {
    std::string answer(before), log(before);
    answer += quote(value);
    log += quoteForLog(value);
    answer += after;
    log += after;
    return {std::move(answer), std::move(log)};
}

// The two fixed headers come first and `extra` follows in its order; the body is the answer text
// plus a newline, while `text` keeps it without one.
Refusal refuse(unsigned status, Text text,
               std::vector<std::pair<std::string, std::string>> extra = {}) {
    Refusal r;
    r.response.status = status;
    r.response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                          {"X-Content-Type-Options", "nosniff"}};
    for (auto& h : extra) r.response.headers.push_back(std::move(h));
    r.response.body = text.answer + "\n";
    r.text = std::move(text.answer);
    r.logText = std::move(text.log);
    return r;
}

// Unlike refuse, this adds no X-Content-Type-Options header.
Response plainText(unsigned status, std::string body, bool close) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = std::move(body);
    r.close = close;
    return r;
}

// "HTTP/" 1*7DIGIT "." 1*7DIGIT; on success the two numbers.
bool parseVersion(std::string_view proto, unsigned long& major, unsigned long& minor) {
    constexpr std::string_view kPrefix = "HTTP/";
    if (proto.substr(0, kPrefix.size()) != kPrefix) return false;
    proto.remove_prefix(kPrefix.size());
    // Reads the longest run of digits and accepts 1 to 7 of them. "HTTP/1.1" gives 1 and 1;
    // "HTTP/1." fails on an empty minor, "HTTP/1.1 " fails because text is left after the minor.
    const auto number = [&proto](unsigned long& out) {
        std::size_t n = 0;
        out = 0;
        while (n < proto.size() && proto[n] >= '0' && proto[n] <= '9') {
            out = out * 10 + static_cast<unsigned long>(proto[n] - '0');
            ++n;
        }
        proto.remove_prefix(n);
        return n >= 1 && n <= 7;
    };
    if (!number(major) || proto.empty() || proto.front() != '.') return false;
    proto.remove_prefix(1);
    return number(minor) && proto.empty();
}

// Used for the href of the 301 body; both quote signs are escaped as well as the angle brackets
// and ampersand, so the location cannot close the attribute or open a tag.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// RFC 7231 7.1.1.1: IMF-fixdate, always in GMT and English.
std::string httpDate(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The time is split into the day and the seconds since midnight of that day; c_encoding counts
    // Sunday as 0, which matches the order of kDays.
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(now - day)};
    // An IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT" has 29 characters, well inside the
    // buffer.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02ld:%02ld:%02lld GMT",
                  kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                  static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                  static_cast<long long>(hms.seconds().count()));
    return buf;
}

}  // namespace

std::optional<Response> checkRequestLine(std::string_view line) {
    // The method runs to the first space and the target to the second; each must be non-empty, and
    // everything after the second space is taken as the version. So "GET /a b HTTP/1.1" fails to
    // parse as a version and is left to the parser rather than answered here.
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
    unsigned long major = 0;
    unsigned long minor = 0;
    if (!parseVersion(line.substr(sp2 + 1), major, minor)) return std::nullopt;
    // "HTTP/1.0" and "HTTP/1.1" pass, as does "HTTP/1.01", which reads as minor 1; "HTTP/2.0" or
    // "HTTP/0.9" gets 505.
    if (major == 1 && minor <= 1) return std::nullopt;
    return plainText(505, "505 HTTP Version Not Supported", true);
}

Response badRequest() {
    return plainText(400, "400 Bad Request", true);
}

Response headersTooLarge() {
    return plainText(431, "431 Request Header Fields Too Large", true);
}

Response requestTimeout() {
    return plainText(408, "408 Request Timeout", true);
}

// The caller picks the status, 503 or 429, and its reason phrase is looked up.
Response tooManyConnections(unsigned status) {
    Response r = plainText(status, std::to_string(status) + " " + reasonPhrase(status), true);
    r.headers.emplace_back("Retry-After", "1");
    return r;
}

std::optional<Response> serverAnswer(const bhttp::request_header<>& req) {
    // RFC 7230 5.4: a request with several Host lines, or an HTTP/1.1 request
    // with none, gets 400.
    const std::size_t hosts = lineCount(req, field::host);
    // An HTTP/1.0 request may come without Host; one Host line is required only from 1.1 on.
    if (hosts == 0 && req.version() >= 11) {
        return plainText(400, "400 Bad Request: missing required Host header", true);
    }
    if (hosts > 1) return plainText(400, "400 Bad Request: too many Host headers", true);

    const std::string_view method = req.method_string();
    const std::string_view target = req.target();
    if (target == "*") {
        // A default Response: status 200, no headers, empty body, connection kept.
        if (method == "OPTIONS") return Response{};
        // Only OPTIONS may use the asterisk form (RFC 7230 5.3.4).
        const bool close = req.version() >= 11;
        Response r = plainText(400, "400 Bad Request", close);
        // The explicit header keeps serialize from adding its own Connection line; for an HTTP/1.0
        // request close stays false, and serialize then sends keep-alive.
        if (close) r.headers.emplace_back("Connection", "close");
        return r;
    }
    // CONNECT names an authority, not a path (RFC 7231 4.3.6).
    if (method == "CONNECT") return std::nullopt;

    std::string_view path;
    std::optional<std::string_view> query;
    // The path is everything before the first '?'; it stays percent-encoded, as in the absolute
    // form, so cleanPath never reads "%2E%2E" as "..".
    if (!target.empty() && target.front() == '/') {  // origin-form
        const auto q = target.find('?');
        path = target.substr(0, q);
        if (q != std::string_view::npos) query = target.substr(q + 1);
    } else {  // absolute-form; RFC 7230 5.3 allows no other form here
        const auto uri = boost::urls::parse_uri(target);
        if (!uri) return badRequest();
        path = uri->encoded_path();
        if (uri->has_query()) query = uri->encoded_query();
    }
    const std::string clean = cleanPath(path);
    if (clean == path) return std::nullopt;

    std::string location = clean;
    if (query) location += "?" + std::string(*query);
    Response r;
    r.status = 301;
    r.headers = {{"Location", location}, {"Content-Type", "text/html; charset=utf-8"}};
    // A HEAD answer carries no body (RFC 7231 4.3.2).
    if (method != "HEAD") {
        r.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n";
    }
    return r;
}

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> segments;
    std::string_view rest = path;
    // Empty segments, which come from repeated or trailing slashes, and "." are dropped; ".."
    // removes the previous segment and is ignored at the root, so "/../a" becomes "/a".
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(seg);
    }
    std::string out;
    for (const auto seg : segments) {
        out += '/';
        out += seg;
    }
    // This return comes before path.back(), which keeps an empty path from being read; "", "/" and
    // "//" all give "/".
    if (out.empty()) return "/";
    // A trailing slash is kept only when the input's last byte is a slash: "/a/./b/../" gives
    // "/a/", but "/a/." gives "/a".
    if (path.back() == '/') out += '/';
    return out;
}

std::variant<std::string, Refusal> checkUpgrade(const bhttp::request_header<>& req) {
    constexpr std::string_view kViolation = "WebSocket protocol violation: ";
    // Sent with the 426 refusals, so the client learns which headers an upgrade needs.
    const std::vector<std::pair<std::string, std::string>> upgradeHeaders = {
        {"Connection", "Upgrade"}, {"Upgrade", "websocket"}};

    if (req.version() < 11) {
        return refuse(426, withValue(std::string(kViolation) +
                                         "handshake request must be at least HTTP/1.1: ",
                                     protocolText(req.version())));
    }
    if (!hasToken(req, field::connection, "Upgrade")) {
        return refuse(426,
                      withValue(std::string(kViolation) + "Connection header ",
                                firstValue(req, field::connection), " does not contain Upgrade"),
                      upgradeHeaders);
    }
    if (!hasToken(req, field::upgrade, "websocket")) {
        return refuse(426,
                      withValue(std::string(kViolation) + "Upgrade header ",
                                firstValue(req, field::upgrade), " does not contain websocket"),
                      upgradeHeaders);
    }
    if (req.method_string() != "GET") {
        return refuse(
            405, withValue(std::string(kViolation) + "handshake request method is not GET but ",
                           req.method_string()));
    }
    // Only the first Sec-WebSocket-Version line counts; when it is absent the value is "", which
    // fails and is quoted as an empty value.
    const std::string_view version = firstValue(req, field::sec_websocket_version);
    if (version != "13") {
        return refuse(
            400,
            withValue("unsupported WebSocket protocol version (only 13 is supported): ", version),
            {{"Sec-WebSocket-Version", "13"}});
    }
    const std::size_t keys = lineCount(req, field::sec_websocket_key);
    if (keys == 0)
        return refuse(400, fixedText(std::string(kViolation) + "missing Sec-WebSocket-Key"));
    if (keys > 1) {
        return refuse(400,
                      fixedText(std::string(kViolation) + "multiple Sec-WebSocket-Key headers"));
    }
    // Blanks around the key are cut before its shape is checked, and the accept value is computed
    // from this trimmed key.
    const std::string_view key = trimBlanks(firstValue(req, field::sec_websocket_key));
    if (!isKey16(key)) {
        return refuse(400, withValue(std::string(kViolation) + "invalid Sec-WebSocket-Key ", key,
                                     ", must be a 16 byte base64 encoded string"));
    }
    // Every origin is allowed; only one that is not a URI reference is refused.
    const std::string_view origin = firstValue(req, field::origin);
    // An absent or empty Origin skips the check.
    if (!origin.empty()) {
        const auto parsed = boost::urls::parse_uri_reference(origin);
        if (!parsed) {
            return refuse(403, withValue("failed to parse Origin header ", origin,
                                         ": " + parsed.error().message()));
        }
    }

    // Beast's helper builds the accept value as RFC 6455 defines it, from the key and the
    // protocol's fixed GUID.
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    return std::string(accept.data(), accept.size());
}

// A complete 101 head with no body, so it has no Date and no Content-Length, unlike answers from
// serialize.
std::string switchingProtocols(std::string_view acceptValue) {
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    out += acceptValue;
    out += "\r\n\r\n";
    return out;
}

std::string serialize(const Response& response, unsigned version) {
    // RFC 7230 2.6: the status line names the highest version the server
    // speaks, whatever the request's; `version` only decides persistence.
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      reasonPhrase(response.status) + "\r\n";
    // RFC 7231 7.1.1.2: an origin server with a clock sends Date.
    out += "Date: " + httpDate(std::chrono::system_clock::now()) + "\r\n";
    bool hasConnection = false;
    for (const auto& [name, value] : response.headers) {
        // Names compare case-insensitively; a Connection header from the caller stops serialize
        // from adding one of its own below.
        hasConnection = hasConnection || boost::beast::iequals(name, "Connection");
        out += name + ": " + value + "\r\n";
    }
    // Always written, so a HEAD answer whose body was left empty gets "Content-Length: 0".
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (!hasConnection) {
        if (response.close) {
            out += "Connection: close\r\n";
        } else if (version == 10) {
            // RFC 7230 A.1.2: an HTTP/1.0 peer closes unless told the
            // connection persists.
            out += "Connection: keep-alive\r\n";
        }
    }
    out += "\r\n";
    out += response.body;
    return out;
}

}  // namespace quelvant::http
