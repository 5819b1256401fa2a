// Helpers for the integration tests; see test_util.hpp.
#include "test_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qtest {

std::string peerAddr(const RawClient& c) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // getsockname gives the client socket's own local address, which is the peer address the
    // server sees for this connection; "?" if the socket cannot be queried.
    if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

std::string tagged(const RawClient& c, std::string_view text) {
    return "[" + peerAddr(c) + "] " + std::string(text);
}

std::string initMsg(std::string_view room, bool backend) {
    std::string s = "{\"roomId\":\"";
    for (unsigned char ch : room) {
        if (ch == '"' || ch == '\\') {
            s += '\\';
            s += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            s += buf;
        } else {
            s += static_cast<char>(ch);
        }
    }
    return s + "\",\"isBackend\":" + (backend ? "true" : "false") + "}";
}

bool joinWith(RawClient& c, std::string_view handshake, std::uint8_t opcode, bool expectAck) {
    // Fails before sending when the connection or the WebSocket upgrade failed; the handshake goes
    // out as one frame of the given opcode, so a join can also be tried with a binary or other
    // frame.
    if (!c.ok() || !c.upgrade()) return false;
    c.send(opcode, handshake);
    if (!expectAck) return true;
    // The first frame within 8 s must be a text frame whose payload is exactly {"status":"ok"};
    // any other frame fails the join.
    auto f = c.readFrame(8s);
    return f && f->opcode == 1 && f->payload == R"({"status":"ok"})";
}

::testing::AssertionResult nextIsClose(RawClient& c, unsigned code, std::string_view reason,
                                       std::chrono::milliseconds timeout) {
    // Only the very next frame counts; a data frame before the close is a failure, not skipped.
    auto f = c.readFrame(timeout);
    if (!f) return ::testing::AssertionFailure() << "no frame (timeout or end of stream)";
    if (f->opcode != 8)
        return ::testing::AssertionFailure()
               << "opcode " << int(f->opcode) << " payload \"" << f->payload.substr(0, 60)
               << "\" before the close frame";
    if (f->closeCode() != code || f->closeReason() != reason)
        return ::testing::AssertionFailure()
               << "close " << f->closeCode() << " \"" << f->closeReason() << "\"";
    // On a match the close is echoed back, finishing the closing handshake from the client's side.
    answerClose(c, *f);
    return ::testing::AssertionSuccess();
}

void answerClose(RawClient& c, const Frame& close) {
    // The received payload is sent unchanged, so code and reason are echoed.
    c.send(8, close.payload);
}

::testing::AssertionResult endsWithoutFrame(RawClient& c, std::chrono::milliseconds within) {
    // Any frame within the window fails; otherwise the elapsed time tells a timeout apart from end
    // of stream.
    const auto start = std::chrono::steady_clock::now();
    if (auto f = c.readFrame(within)) {
        auto r = ::testing::AssertionFailure() << "opcode " << int(f->opcode);
        if (f->opcode == 8) r << " close " << f->closeCode() << " \"" << f->closeReason() << "\"";
        return r << " before the end of the stream";
    }
    // readFrame gives up before its time only when the stream ended.
    if (std::chrono::steady_clock::now() - start >= within)
        return ::testing::AssertionFailure()
               << "TCP stream still open after " << within.count() << " ms";
    return ::testing::AssertionSuccess();
}

std::string numberedPayload(int i, std::size_t size) {
    char head[16];
    // For i = 42 head is "#000042#", exactly 8 characters, which overwrite the start of the
    // filler; the payload keeps size bytes.
    std::snprintf(head, sizeof head, "#%06d#", i);
    std::string p = pattern(size, 'A');
    p.replace(0, 8, head, 8);
    return p;
}

int numberOf(const std::string& payload) {
    // atoi on "000042#..." stops at the second '#' and gives 42; payloads shorter than 8 bytes or
    // not starting with '#' give -1.
    return payload.size() >= 8 && payload[0] == '#' ? std::atoi(payload.c_str() + 1) : -1;
}

::testing::AssertionResult readsInOrder(RawClient& c, int first, int count,
                                        std::string (*payloadOf)(int)) {
    // Each of count frames must come within 8 s of the previous read, be binary, carry the
    // expected number and, when payloadOf is given, equal its payload byte for byte.
    for (int i = first; i < first + count; ++i) {
        auto f = c.readFrame(8s);
        if (!f) return ::testing::AssertionFailure() << "no frame " << i;
        if (f->opcode != 2 || numberOf(f->payload) != i ||
            (payloadOf && f->payload != payloadOf(i)))
            return ::testing::AssertionFailure()
                   << "frame " << i << ": opcode " << int(f->opcode) << " number "
                   << numberOf(f->payload) << " size " << f->payload.size();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult closeCleanly(RawClient& c) {
    // Starts the closing handshake with 1000; the answer must carry 1000 too, and the server must
    // then end the stream without another frame.
    c.send(8, closePayload(1000));
    auto f = c.readClose(8s);
    if (!f) return ::testing::AssertionFailure() << "no close answer";
    if (f->closeCode() != 1000)
        return ::testing::AssertionFailure() << "close answer " << f->closeCode();
    return endsWithoutFrame(c, 8s);
}

::testing::AssertionResult nothingArrives(RawClient& c, std::chrono::milliseconds quiet) {
    // Passes only if the quiet time elapses with no frame; an end of stream within it also passes.
    if (auto f = c.readFrame(quiet))
        return ::testing::AssertionFailure()
               << "unexpected frame opcode " << int(f->opcode) << " payload \""
               << f->payload.substr(0, 60) << "\" (" << f->payload.size() << " bytes)";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult answersPing(RawClient& c, std::string_view payload) {
    c.send(9, payload);
    // Frames other than pong or close, such as relayed data, are skipped; each read waits up to 8
    // s afresh.
    for (;;) {
        auto f = c.readFrame(8s);
        if (!f) return ::testing::AssertionFailure() << "no pong";
        if (f->opcode == 10) {
            if (f->payload != payload)
                return ::testing::AssertionFailure() << "pong payload " << f->payload;
            return ::testing::AssertionSuccess();
        }
        if (f->opcode == 8)
            return ::testing::AssertionFailure()
                   << "close " << f->closeCode() << " \"" << f->closeReason() << "\" instead";
    }
}

::testing::AssertionResult stillRelays(int port) {
    // A process-wide counter gives each probe a room of its own, so no probe meets a room used
    // earlier in this process.
    static std::atomic<int> n{0};
    const std::string room = "probe-" + std::to_string(n++);
    RawClient backend(port), client(port);
    if (!backend.join(room, true)) return ::testing::AssertionFailure() << "probe backend";
    if (!client.join(room, false)) return ::testing::AssertionFailure() << "probe client";
    // Both backend and client must receive the message as a binary frame within 8 s; both
    // connections are then closed cleanly.
    backend.sendBinary("probe " + room);
    for (RawClient* c : {&backend, &client}) {
        auto f = c->readFrame(8s);
        if (!f || f->opcode != 2 || f->payload != "probe " + room)
            return ::testing::AssertionFailure() << "probe message not relayed";
    }
    if (auto r = closeCleanly(client); !r) return r;
    return closeCleanly(backend);
}

std::string messageOf(const std::string& line) {
    // Drops the first 20 characters of a log line; a shorter line yields an empty message.
    return line.size() >= 20 ? line.substr(20) : std::string();
}

::testing::AssertionResult logged(Server& s, std::string_view message,
                                  std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Compares the whole message after the prefix, not a substring as waitForLog does; on
        // timeout the failure carries the full log.
        for (const auto& l : s.errLines())
            if (messageOf(l) == message) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() > end)
            return ::testing::AssertionFailure() << "no log line \"" << message << "\"; log:\n"
                                                 << s.errText();
        std::this_thread::sleep_for(5ms);
    }
}

int countMessage(Server& s, std::string_view message) {
    int n = 0;
    for (const auto& l : s.errLines()) n += messageOf(l) == message;
    return n;
}

::testing::AssertionResult waitCount(Server& s, std::string_view message, int n,
                                     std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Waits until at least n lines appear, then requires exactly n, so a count already above n
    // fails at once.
    while (countMessage(s, message) < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    const int seen = countMessage(s, message);
    if (seen != n)
        return ::testing::AssertionFailure()
               << seen << " lines \"" << message << "\", want " << n << "; log:\n"
               << s.errText();
    return ::testing::AssertionSuccess();
}

int lineIndex(Server& s, std::string_view needle, int from) {
    const auto lines = s.errLines();
    // Searching from a given index lets a test look for a line after an earlier match; -1 when
    // none follows.
    for (std::size_t i = static_cast<std::size_t>(from); i < lines.size(); ++i)
        if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
}

namespace {

bool sameName(std::string_view a, std::string_view b) {
    // ASCII case-insensitive comparison, used for header names.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string shown(std::string_view p) {
    // Payloads over 130 bytes are shown as size and a 64-bit hash, so long frames can be compared
    // in test output without being printed.
    if (p.size() > 130) {  // a close reason (at most 123 bytes) is always shown
        std::uint64_t h = 1469598103934665603ull;  // FNV-1a: equal text means equal bytes
        for (unsigned char c : p) h = (h ^ c) * 1099511628211ull;
        return std::to_string(p.size()) + " bytes #" + std::to_string(h);
    }
    std::string s = "\"";
    for (unsigned char c : p) {
        // Printable ASCII other than quote and backslash is kept; every other byte becomes \xHH,
        // so a line feed shows as \x0a and a quote as \x22.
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

// Every header with that name, in received order, ignoring case; empty when none.
std::vector<std::string> HttpResponse::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (sameName(n, name)) out.push_back(v);
    return out;
}

HttpResponse parseHttpResponse(std::string_view raw) {
    HttpResponse r;
    // Without the blank line that ends the head, as in a truncated read, the result stays invalid
    // and empty.
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return r;
    // The head keeps the CRLF of its last line, so every line ends in CRLF and the loop splits
    // them alike; the body is everything after the blank line, with no regard for Content-Length
    // or chunking.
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
        // A header line without a colon stops parsing with valid still false, keeping the headers
        // read so far.
        if (colon == std::string_view::npos) return r;
        std::string_view value = line.substr(colon + 1);
        // Spaces and tabs around the value are trimmed; the name is kept as sent.
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // A head with only a status line is valid with no headers.
    r.valid = true;
    return r;
}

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
            // A close with an empty payload has no code, so it is shown apart from close frames
            // that carry one.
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
    // Masking, a missing FIN and set RSV bits are appended as markers, so comparing texts also
    // checks them.
    if (f.masked) s += " MASKED";
    if (!f.fin) s += " NOFIN";
    if (f.rsv) s += " RSV";
    return s;
}

// The text describe gives a frame with this opcode and payload and its other fields at their
// defaults, to compare with what was received.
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

// An opcode-8 frame with no payload, shown as "close (empty)".
std::string emptyCloseText() {
    Frame f;
    f.opcode = 8;
    return describe(f);
}

Ending readToEnd(RawClient& c, std::chrono::milliseconds timeout) {
    Ending e;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // At least 1 ms, so a read still happens after the deadline; frames are collected as text
        // until a read returns nothing.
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
    return std::chrono::duration<double>(to - from).count();
}

std::string httpExchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Returns what arrived: empty when connect or send fails, otherwise the bytes read until the
    // peer closes, a read fails or the deadline passes; MSG_NOSIGNAL keeps a closed peer from
    // raising SIGPIPE.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buf[8192];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // Each poll waits only for what is left of the overall deadline, so slowly trickling
            // data cannot stretch the exchange past timeout.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

HttpResponse httpGet(int port, std::string_view target, std::string_view method) {
    // Connection: close lets the exchange end at end of stream rather than run out its timeout.
    return parseHttpResponse(httpExchange(port, std::string(method) + " " + std::string(target) +
                                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                    "Connection: close\r\n\r\n"));
}

int adminPort(Server& s) {
    // Waits up to the default 10 s for the start line and reads the number after its last colon;
    // -1 if the line never appears.
    const auto line = s.waitForLog("Admin server started on 127.0.0.1:");
    if (!line) return -1;
    return std::atoi(line->c_str() + line->rfind(':') + 1);
}

bool have(const char* path) {
    // True when the path exists and this process may execute it.
    return ::access(path, X_OK) == 0;
}

std::optional<double> metricValue(const std::string& text, std::string_view series) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // A line matches only if it starts with series followed by a space: series "x" matches "x
        // 3", giving 3, but not "x_total 3"; a labelled series must include its labels exactly as
        // printed.
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
            line[series.size()] == ' ')
            return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
    return std::nullopt;
}

std::string scrape(int admin) {
    return httpGet(admin, "/metrics").body;
}

::testing::AssertionResult metricsReach(int admin,
                                        const std::vector<std::pair<std::string, double>>& want,
                                        std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string text;
    for (;;) {
        text = scrape(admin);
        bool all = true;
        // Exact comparison; an absent series never equals a wanted value, and the whole set is
        // scraped again every 50 ms until all match or time runs out.
        for (const auto& [series, v] : want) all = all && metricValue(text, series) == v;
        if (all) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(50ms);
    }
    auto failure = ::testing::AssertionFailure();
    // The failure lists only the series that differ in the last scrape, with their value or
    // (absent).
    for (const auto& [series, v] : want) {
        const auto got = metricValue(text, series);
        if (got != v)
            failure << series << ": want " << v << ", got "
                    << (got ? std::to_string(*got) : std::string("(absent)")) << "\n";
    }
    return failure;
}

::testing::AssertionResult promtoolAccepts(const std::string& text, const std::string& dir) {
    const std::string file = dir + "/metrics.txt";
    // promtool reads the text from a file in the given directory on standard input, and its
    // standard error is merged into the captured output.
    std::ofstream(file) << text;
    const std::string cmd = "/usr/bin/promtool check metrics < '" + file + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return ::testing::AssertionFailure() << "cannot run " << cmd;
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose returns the raw wait status, so any nonzero value, from promtool or the shell, fails.
    const int status = ::pclose(p);
    if (status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << status << ": " << out << "\n" << text;
}

}  // namespace qtest
