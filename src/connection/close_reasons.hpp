// Every close code, close reason and error text of the WebSocket layer, in one
// place (the codes and the hub's reasons in relay/close.hpp, which the hub
// shares); code paths refer to these names instead of spelling the words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/close.hpp"

namespace quelvant::ws {

// The teardown's close.
inline constexpr std::string_view kReasonDisconnected = "Disconnected";
// A handshake whose token does not admit it, whatever the verifier's reason.
inline constexpr std::string_view kReasonUnauthorized = "Unauthorized";
// The drain's close of every connection when the node stops.
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::string_view kReasonGoingAway = "Going away";

// The limits' closes (1008).
inline constexpr std::string_view kReasonHandshakeTimeout = "Handshake timeout";
inline constexpr std::string_view kReasonPingTimeout = "Ping timeout";
inline constexpr std::string_view kReasonRoomIdTooLong = "Room id too long";

// The layer's own closes and read failures.
inline constexpr std::size_t kMaxMessage = 32768;

namespace detail {
constexpr std::size_t decimalDigits(std::size_t n) {
    return n < 10 ? 1 : 1 + decimalDigits(n / 10);
}

// "read limited at N bytes", N = limit + 1: the byte that crossed the limit. Built from the
// limit so that the two cannot drift apart.
template <std::size_t Limit>
constexpr auto readLimitedText() {
    constexpr std::string_view head = "read limited at ";
    constexpr std::string_view tail = " bytes";
    constexpr std::size_t digits = decimalDigits(Limit + 1);
    std::array<char, head.size() + digits + tail.size()> text{};
    std::size_t at = 0;
    for (const char c : head) text[at++] = c;
    std::size_t n = Limit + 1;
    for (std::size_t i = at + digits; i-- > at; n /= 10) text[i] = static_cast<char>('0' + n % 10);
    at += digits;
    for (const char c : tail) text[at++] = c;
    return text;
}
inline constexpr auto kReadLimitedText = readLimitedText<kMaxMessage>();
}  // namespace detail

inline constexpr std::string_view kReasonReadLimited(detail::kReadLimitedText.data(),
                                                     detail::kReadLimitedText.size());
inline constexpr std::string_view kReasonContinuationFirst =
    "received continuation frame without text or binary frame";
inline constexpr std::string_view kReasonUnfinished =
    "received new data message without finishing the previous message";
inline constexpr std::string_view kReasonFragmentedControl = "received fragmented control frame";
inline constexpr std::string_view kErrUnmasked = "received unmasked frame from client";

// Prefixes that wrap a read failure, by where it happened.
inline constexpr std::string_view kGetReader =
    "failed to get reader: ";                                  // first frame or between messages
inline constexpr std::string_view kRead = "failed to read: ";  // later frame of a message
inline constexpr std::string_view kFrameHeader = "failed to read frame header: ";
inline constexpr std::string_view kFramePayload = "failed to read frame payload: ";
inline constexpr std::string_view kWriteMsg = "failed to write msg: ";
inline constexpr std::string_view kClosedConn = "use of closed network connection";
inline constexpr std::string_view kAcceptFailed = "failed to accept WebSocket connection: ";

// Texts that carry values.
std::string reasonRsv(bool rsv1, bool rsv2, bool rsv3);
std::string reasonUnknownOpcode(unsigned opcode);
std::string reasonControlLength(std::uint64_t length);
std::string reasonCloseTooSmall(std::string_view payload);
std::string reasonInvalidCloseCode(unsigned code);
std::string errNegativeLength(std::uint64_t rawLength);
std::string errHandleControl(unsigned opcode, std::string_view cause);
std::string errReceivedClose(unsigned code, std::string_view reason);

// "StatusNormalClosure", ..., "StatusCode(N)".
std::string statusName(unsigned code);
// "opText", ..., "opcode(N)".
std::string opcodeName(unsigned opcode);

// Whether a peer may put this code in a close frame (RFC 6455 7.4).
constexpr bool peerMaySend(unsigned code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

}  // namespace quelvant::ws
