// Helpers for the integration tests; see hub_util.hpp.
#include "hub_util.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace qtest {

std::string peerAddr(const RawClient& c) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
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

// Fails if the connection or the WebSocket upgrade failed, and sends the handshake with the
// caller's opcode. Without an expected ack it succeeds once the handshake is sent. Otherwise the
// first frame within 8 s must be a text frame whose payload is exactly {"status":"ok"}.
bool joinWith(RawClient& c, std::string_view handshake, std::uint8_t opcode, bool expectAck) {
    if (!c.ok() || !c.upgrade()) return false;
    c.send(opcode, handshake);
    if (!expectAck) return true;
    auto f = c.readFrame(8s);
    return f && f->opcode == 1 && f->payload == R"({"status":"ok"})";
}

::testing::AssertionResult nextIsClose(RawClient& c, unsigned code, std::string_view reason,
                                       std::chrono::milliseconds timeout) {
    // Only the very next frame counts: a data or ping frame arriving first is a failure, not
    // skipped.
    auto f = c.readFrame(timeout);
    if (!f) return ::testing::AssertionFailure() << "no frame (timeout or end of stream)";
    if (f->opcode != 8)
        return ::testing::AssertionFailure()
               << "opcode " << int(f->opcode) << " payload \"" << f->payload.substr(0, 60)
               << "\" before the close frame";
    if (f->closeCode() != code || f->closeReason() != reason)
        return ::testing::AssertionFailure() << "close " << f->closeCode() << " \""
                                             << f->closeReason() << "\"";
    // On a match the close is echoed back, completing the closing handshake from the client side.
    answerClose(c, *f);
    return ::testing::AssertionSuccess();
}

// Echoes the received close payload, so the answer carries the same code and reason.
void answerClose(RawClient& c, const Frame& close) { c.send(8, close.payload); }

::testing::AssertionResult endsWithoutFrame(RawClient& c, std::chrono::milliseconds within) {
    // Success means no frame at all and a stream that ended before `within` ran out; any frame, a
    // close included, is a failure.
    const auto start = std::chrono::steady_clock::now();
    if (auto f = c.readFrame(within)) {
        auto r = ::testing::AssertionFailure() << "opcode " << int(f->opcode);
        if (f->opcode == 8) r << " close " << f->closeCode() << " \"" << f->closeReason() << "\"";
        return r << " before the end of the stream";
    }
    // readFrame gives up before its time only when the stream ended.
    if (std::chrono::steady_clock::now() - start >= within)
        return ::testing::AssertionFailure() << "TCP stream still open after " << within.count()
                                             << " ms";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult closeCleanly(RawClient& c) {
    // Starts a normal close with code 1000 and expects a close answer carrying 1000 within 8 s.
    // The server must then end the TCP stream within a further 8 s with no frame after that
    // answer.
    c.send(8, closePayload(1000));
    auto f = c.readClose(8s);
    if (!f) return ::testing::AssertionFailure() << "no close answer";
    if (f->closeCode() != 1000)
        return ::testing::AssertionFailure() << "close answer " << f->closeCode();
    return endsWithoutFrame(c, 8s);
}

::testing::AssertionResult nothingArrives(RawClient& c, std::chrono::milliseconds quiet) {
    // Passes when no frame arrives within `quiet`; an ended stream also passes, since readFrame
    // then yields no frame.
    if (auto f = c.readFrame(quiet))
        return ::testing::AssertionFailure()
               << "unexpected frame opcode " << int(f->opcode) << " payload \""
               << f->payload.substr(0, 60) << "\" (" << f->payload.size() << " bytes)";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult answersPing(RawClient& c, std::string_view payload) {
    // Frames other than a pong or a close are skipped, so relayed data may arrive before the pong;
    // the loop ends at a pong, a close, or 8 s without any frame.
    c.send(9, payload);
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
    // A process-wide counter gives each probe its own room (probe-0, probe-1 and so on), so a
    // probe never shares a room with an earlier one.
    static std::atomic<int> n{0};
    const std::string room = "probe-" + std::to_string(n++);
    RawClient backend(port), client(port);
    if (!backend.join(room, true)) return ::testing::AssertionFailure() << "probe backend";
    if (!client.join(room, false)) return ::testing::AssertionFailure() << "probe client";
    backend.sendBinary("probe " + room);
    // The probe must come back on both sockets, the sending backend's included.
    for (RawClient* c : {&backend, &client}) {
        auto f = c->readFrame(8s);
        if (!f || f->opcode != 2 || f->payload != "probe " + room)
            return ::testing::AssertionFailure() << "probe message not relayed";
    }
    // Both probe connections are closed cleanly, so a passing probe leaves none open.
    if (auto r = closeCleanly(client); !r) return r;
    return closeCleanly(backend);
}

// Drops a fixed 20-character prefix from a log line; a shorter line gives an empty message.
std::string messageOf(const std::string& line) {
    return line.size() >= 20 ? line.substr(20) : std::string();
}

::testing::AssertionResult logged(Server& s, std::string_view message,
                                  std::chrono::milliseconds timeout) {
    // Polls the error lines every 5 ms for one whose message equals `message` exactly. The lines
    // are checked once more after the deadline passes, and only then does it fail, printing the
    // whole log.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const auto& l : s.errLines())
            if (messageOf(l) == message) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() > end)
            return ::testing::AssertionFailure() << "no log line \"" << message << "\"; log:\n"
                                                 << s.errText();
        std::this_thread::sleep_for(5ms);
    }
}

// Counts lines whose message equals `message` exactly, not as a substring.
int countMessage(Server& s, std::string_view message) {
    int n = 0;
    for (const auto& l : s.errLines()) n += messageOf(l) == message;
    return n;
}

::testing::AssertionResult waitCount(Server& s, std::string_view message, int n,
                                     std::chrono::milliseconds timeout) {
    // Waits until at least n lines are there, then demands exactly n. For n = 2, three lines fail
    // at once, and one line fails after the timeout.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (countMessage(s, message) < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    const int seen = countMessage(s, message);
    if (seen != n)
        return ::testing::AssertionFailure() << seen << " lines \"" << message << "\", want " << n
                                             << "; log:\n" << s.errText();
    return ::testing::AssertionSuccess();
}

// Unlike the exact-match helpers, this searches for a substring, starting at index `from`; it
// returns the first matching index, or -1.
int lineIndex(Server& s, std::string_view needle, int from) {
    const auto lines = s.errLines();
    for (std::size_t i = static_cast<std::size_t>(from); i < lines.size(); ++i)
        if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
}

}  // namespace qtest
