/*
 * Implements a blocking WebSocket client over a loopback TCP socket for tests. The bytes received
 * are gathered in the buffer in_, and receiveBy and fill add to it until a deadline.
 * readHttpResponse and readFrame each remove exactly one complete message from the front of it, so
 * bytes that arrive behind a 101 answer wait there for the next readFrame. Sending goes through
 * buildFrame and sendRaw with no checks, so a test can send any frame bits or any raw bytes.
 * upgrade must come before frames are exchanged, and join performs upgrade plus the room
 * handshake.
 */
#include "ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>

#include "client_frame.hpp"

namespace qtest {

// Big-endian from the first two payload bytes: 0x03 0xE8 gives 1000. Payloads shorter than two
// bytes give 1005.
unsigned Frame::closeCode() const {
    if (payload.size() < 2) return 1005;
    return (static_cast<unsigned>(static_cast<unsigned char>(payload[0])) << 8) |
           static_cast<unsigned char>(payload[1]);
}

std::string Frame::closeReason() const {
    return payload.size() < 2 ? "" : payload.substr(2);
}

std::string buildFrame(std::uint8_t opcode, std::string_view payload, bool fin, bool mask,
                       std::uint8_t rsv) {
    std::array<char, 4> key{};
    if (mask) {
        // A thread_local generator with a fixed seed gives each thread the same sequence of keys
        // on every run. Unmasked frames keep the all-zero key.
        static thread_local std::mt19937 rng(12345);
        for (auto& k : key) k = static_cast<char>(rng());
    }
    return clientFrame(opcode, payload, {.fin = fin, .rsv = rsv, .masked = mask}, key);
}

// Only the low 16 bits of code are kept; 1000 becomes the bytes 0x03 0xE8.
std::string closePayload(unsigned code, std::string_view reason) {
    std::string p;
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xff));
    return p.append(reason);
}

std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    // Bytes cycle through 23 values from seed, so with 'a' they run 'a'..'w' and start again.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    return s;
}

RawClient::RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // When the connection fails, fd_ becomes -1 so ok() reports false.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Turns off Nagle's algorithm, so a small frame goes out at once instead of waiting to be
    // joined with later data.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() {
    closeNow();
}

// Resetting fd_ makes a later call, or the destructor, do nothing.
void RawClient::closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Half-closes the sending side: the server reads end of stream, while this client can still
// receive.
void RawClient::shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

void RawClient::sendRaw(std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. On
        // any error the rest is dropped silently.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

long RawClient::receiveBy(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or failure counts as the deadline passing; at most 64 KiB is taken per call.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    char buf[65536];
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return 0;
    in_.append(buf, static_cast<std::size_t>(r));
    return static_cast<long>(r);
}

bool RawClient::fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    while (in_.size() < n)
        if (receiveBy(deadline) <= 0) return false;
    return true;
}

std::string RawClient::readHttpResponse(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    // Each time the head is still incomplete, fill asks for one more byte than is buffered, so a
    // single receive is enough to look again.
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(in_.size() + 1, deadline)) return {};
    std::string head = in_.substr(0, end + 4);
    std::size_t body = 0;
    // Looks at the start of each line after a CRLF and compares its first 15 characters,
    // lower-cased, with "content-length:"; "Content-Length: 5" gives a 5-byte body. Without the
    // header the body length is 0.
    for (std::size_t p = 0; (p = head.find("\r\n", p)) != std::string::npos; p += 2) {
        static constexpr std::string_view kLen = "content-length:";
        std::string line = head.substr(p + 2, kLen.size());
        for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line == kLen) body = std::strtoul(head.c_str() + p + 2 + kLen.size(), nullptr, 10);
    }
    // Only head plus body are removed from in_; any bytes after them stay for readFrame.
    if (!fill(head.size() + body, deadline)) return {};
    std::string resp = in_.substr(0, head.size() + body);
    in_.erase(0, head.size() + body);
    return resp;
}

bool RawClient::upgrade(const std::string& path, const std::string& extraHeaders) {
    // The key is a fixed value. Each header in extraHeaders must end in its own CRLF, because the
    // final CRLF here ends the head.
    sendRaw("GET " + path +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n" +
            extraHeaders + "\r\n");
    const std::string resp = readHttpResponse();
    return resp.rfind("HTTP/1.1 101 ", 0) == 0;
}

bool RawClient::join(std::string_view room, bool backend, bool expectAck) {
    if (!upgrade()) return false;
    // The room id goes into the JSON exactly as given.
    std::string msg = "{\"roomId\":\"" + std::string(room) +
                      "\",\"isBackend\":" + (backend ? "true" : "false") + "}";
    sendText(msg);
    if (!expectAck) return true;
    auto f = readFrame();
    // The acknowledgement must be a text frame whose payload is exactly {"status":"ok"}.
    return f && f->opcode == 1 && f->payload == R"({"status":"ok"})";
}

std::optional<Frame> RawClient::readFrame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!fill(2, deadline)) return std::nullopt;
    // Nothing is consumed until the whole frame is buffered, so after a timeout a partial frame
    // stays in in_ and a later call continues from it.
    const auto b0 = static_cast<unsigned char>(in_[0]), b1 = static_cast<unsigned char>(in_[1]);
    std::size_t hdr = 2;
    // Length 126 means 2 more length bytes, 127 means 8 more, and a set mask bit adds a 4-byte
    // key. With b1 = 0x7e followed by 0x01 0x00, the payload is 256 bytes.
    std::uint64_t len = b1 & 0x7f;
    if (len == 126) hdr += 2;
    if (len == 127) hdr += 8;
    if (b1 & 0x80) hdr += 4;
    if (!fill(hdr, deadline)) return std::nullopt;
    if ((b1 & 0x7f) == 126) {
        len = (static_cast<std::uint64_t>(static_cast<unsigned char>(in_[2])) << 8) |
              static_cast<unsigned char>(in_[3]);
    } else if ((b1 & 0x7f) == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
    }
    if (!fill(hdr + len, deadline)) return std::nullopt;
    Frame f;
    f.fin = b0 & 0x80;
    f.rsv = b0 & 0x70;
    f.opcode = b0 & 0x0f;
    f.masked = b1 & 0x80;
    // A masked payload is returned as it was received; masked only records the bit.
    f.payload = in_.substr(hdr, len);
    in_.erase(0, hdr + len);
    return f;
}

std::optional<Frame> RawClient::readClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Each call gets only the time left, so skipped data frames use up the same overall
        // timeout.
        auto f = readFrame(left);
        if (!f) return std::nullopt;
        if (f->opcode == 8) return f;
    }
}

bool RawClient::waitEof(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Data that arrives before the end is appended to in_, not discarded. A reset also ends in
        // 0 and counts as the end.
        const long r = receiveBy(deadline);
        if (r < 0) return false;
        if (r == 0) return true;
    }
}

}  // namespace qtest
