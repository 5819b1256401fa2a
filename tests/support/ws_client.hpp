// A deliberately plain WebSocket client for tests: blocking loopback socket,
// hand-built frames (any bits, masked or not), raw bytes when a test needs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qtest {

using namespace std::chrono_literals;

struct Frame {
    bool fin = true;
    std::uint8_t rsv = 0;  // bits 0x40 0x20 0x10
    std::uint8_t opcode = 0;
    bool masked = false;
    std::string payload;

    // A close frame's code (1005 when empty) and reason.
    unsigned closeCode() const;
    std::string closeReason() const;
};

// The bytes of one client frame (client_frame.hpp), masked with a key of a seeded generator.
std::string buildFrame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                       bool mask = true, std::uint8_t rsv = 0);
// A close frame's payload: code in network order, then the reason.
std::string closePayload(unsigned code, std::string_view reason = {});
// `n` bytes of a repeating pattern.
std::string pattern(std::size_t n, char seed = 'a');

class RawClient {
  public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    void sendRaw(std::string_view bytes);
    // Reads one HTTP response (head and Content-Length body); empty on timeout/EOF.
    std::string readHttpResponse(std::chrono::milliseconds timeout = 5s);
    // Sends a valid upgrade request and reads the answer; true on 101.
    bool upgrade(const std::string& path = "/", const std::string& extraHeaders = {});
    // Upgrade, handshake message, and (expectAck) the acknowledgement.
    bool join(std::string_view room, bool backend, bool expectAck = true);

    void send(std::uint8_t opcode, std::string_view payload, bool fin = true, bool mask = true,
              std::uint8_t rsv = 0) {
        sendRaw(buildFrame(opcode, payload, fin, mask, rsv));
    }
    void sendText(std::string_view s) { send(1, s); }
    void sendBinary(std::string_view s) { send(2, s); }

    // The next frame from the server; nullopt on timeout or end of stream.
    std::optional<Frame> readFrame(std::chrono::milliseconds timeout = 5s);
    // The next close frame, skipping data frames; nullopt if none comes.
    std::optional<Frame> readClose(std::chrono::milliseconds timeout = 5s);
    // True once the server has ended the TCP stream (EOF or reset) within the time.
    bool waitEof(std::chrono::milliseconds timeout = 5s);
    // Stops reading: the receive buffer fills and the server's writes stall.
    void shutdownWrite();
    void closeNow();  // drops the TCP connection without a close frame
    int fd() const { return fd_; }

  private:
    bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);
    // One receive into in_: the bytes read, 0 at the end of the stream (or an
    // error), -1 when the deadline passed first.
    long receiveBy(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string in_;
};

}  // namespace qtest
