/*
 * Turns server responses into forms the tests can compare: raw HTTP responses split into status
 * line, headers and body; frames as one line of text; exact log lines with their date and time
 * stamp skipped. readToEnd drains a connection into such frame lines and records when the stream
 * ended, and secondsBetween measures the time between two such moments. The frame lines come from
 * describe, which frameText, closeText and emptyCloseText also use, so the lines a test expects
 * and the lines it reads are built the same way. Log checks read the server's error stream through
 * errLines and match a whole line, not a substring.
 */
#include "wire_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>
#include <thread>

namespace qtest {

namespace {

// Compares header names ASCII-case-insensitively, so "content-type" and "Content-Type" match, but
// names of different lengths never do.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// "YYYY/MM/DD HH:MM:SS " in front of every log line.
constexpr std::size_t kStamp = 20;

// A line matches only when nothing follows the text, so a 25-character line matches only a
// 5-character text that fills it from offset 20.
bool lineIs(const std::string& line, const std::string& text) {
    return line.size() == kStamp + text.size() && line.compare(kStamp, text.size(), text) == 0;
}

// Bytes outside printable ASCII, and also the quote and the backslash, are written as \x with two
// lowercase hex digits (a newline shows as \x0a), so every shown payload fits on one line. Longer
// payloads collapse to their size and a 64-bit FNV-1a hash, e.g. "200 bytes #…".
std::string shown(std::string_view p) {
    if (p.size() > 130) {  // a close reason (at most 123 bytes) is always shown
        std::uint64_t h = 1469598103934665603ull;  // FNV-1a: equal text means equal bytes
        for (unsigned char c : p) h = (h ^ c) * 1099511628211ull;
        return std::to_string(p.size()) + " bytes #" + std::to_string(h);
    }
    std::string s = "\"";
    for (unsigned char c : p) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            s += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            s += "\\x";
            s += kHex[c >> 4];
            s += kHex[c & 15];
        }
    }
    return s + "\"";
}

}  // namespace

// Returns values in the order the header lines arrived; an absent header gives an empty vector.
std::vector<std::string> HttpResponse::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (sameName(n, name)) out.push_back(v);
    return out;
}

HttpResponse parseHttpResponse(std::string_view raw) {
    HttpResponse r;
    // Without the blank line that ends the head, the result keeps valid false and every field
    // empty.
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return r;
    // Keeping the final CRLF means every header line, the last one too, ends in CRLF, so the find
    // in the loop below always succeeds.
    std::string_view head = raw.substr(0, headEnd + 2);
    r.body = std::string(raw.substr(headEnd + 4));
    auto eol = head.find("\r\n");
    r.statusLine = std::string(head.substr(0, eol));
    head.remove_prefix(eol + 2);
    while (!head.empty()) {
        eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        const auto colon = line.find(':');
        // A header line without a colon stops parsing with valid still false, but the headers read
        // so far are kept.
        if (colon == std::string_view::npos) return r;
        // Surrounding spaces and tabs are trimmed from the value; the name is kept exactly as
        // sent.
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    r.valid = true;
    return r;
}

std::string peerTag(const RawClient& c) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// The flags are appended after the kind, so a masked unfinished text frame "hi" reads: text "hi"
// MASKED NOFIN.
std::string describe(const Frame& f) {
    std::string s;
    switch (f.opcode) {
        case 1:
            s = "text " + shown(f.payload);
            break;
        case 2:
            s = "binary " + shown(f.payload);
            break;
        case 8:
            // A one-byte close payload is not empty, so it shows as close 1005 "" (closeCode and
            // closeReason need two bytes).
            s = f.payload.empty()
                    ? "close (empty)"
                    : "close " + std::to_string(f.closeCode()) + " " + shown(f.closeReason());
            break;
        case 9:
            s = "ping " + shown(f.payload);
            break;
        case 10:
            s = "pong " + shown(f.payload);
            break;
        default:
            s = "opcode " + std::to_string(f.opcode) + " " + shown(f.payload);
    }
    if (f.masked) s += " MASKED";
    if (!f.fin) s += " NOFIN";
    if (f.rsv) s += " RSV";
    return s;
}

std::string frameText(std::uint8_t opcode, std::string_view payload) {
    Frame f;
    f.opcode = opcode;
    f.payload = std::string(payload);
    return describe(f);
}

std::string closeText(unsigned code, std::string_view reason) {
    Frame f;
    f.opcode = 8;
    f.payload = closePayload(code, reason);
    return describe(f);
}

std::string emptyCloseText() {
    Frame f;
    f.opcode = 8;
    return describe(f);
}

// The log is counted before the deadline is checked, so even a zero timeout looks at it once;
// otherwise it polls every 5 ms.
bool waitExactLog(Server& s, const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (countExactLog(s, text) > 0) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
}

int countExactLog(Server& s, const std::string& text) {
    int n = 0;
    for (const auto& l : s.errLines()) n += lineIs(l, text);
    return n;
}

Ending readToEnd(RawClient& c, std::chrono::milliseconds timeout) {
    Ending e;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // At least 1 ms is asked for, so a deadline that has already passed still allows one short
        // read attempt.
        auto f = c.readFrame(std::max(left, 1ms));
        if (f) {
            e.frames.push_back(describe(*f));
            continue;
        }
        e.at = std::chrono::steady_clock::now();
        // readFrame gives up early only when the stream ended.
        e.eof = e.at < deadline;
        return e;
    }
}

double secondsBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
    // Negative when `to` comes before `from`.
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace qtest
