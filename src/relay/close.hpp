// The close codes, and the reasons of the closes the hub decides: what the hub
// hands to Member::requestClose and the connection writes in its close frame.
#pragma once

#include <cstdint>
#include <string_view>

namespace quelvant::ws {

// RFC 6455 7.4.1 status codes the server sends or names.
enum CloseCode : std::uint16_t {
    kNormalClosure = 1000,
    kProtocolError = 1002,
    kNoStatusRcvd = 1005,
    kPolicyViolation = 1008,
    kMessageTooBig = 1009,
};

inline constexpr std::string_view kReasonBackendExists = "Backend already exists";
inline constexpr std::string_view kReasonNoBackend = "No backend";
inline constexpr std::string_view kReasonBackendLeft = "Backend disconnected";
// A member dropped for a full queue, when the node closes those (limits.closeDroppedMembers).
inline constexpr std::string_view kReasonTooSlow = "Too slow";

}  // namespace quelvant::ws
