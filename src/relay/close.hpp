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
    kTryAgainLater = 1013,  // cluster mode only
};

inline constexpr std::string_view kReasonBackendExists = "Backend already exists";
inline constexpr std::string_view kReasonNoBackend = "No backend";
inline constexpr std::string_view kReasonBackendLeft = "Backend disconnected";
// A member dropped for a full queue, when the node closes those (limits.closeDroppedMembers).
inline constexpr std::string_view kReasonTooSlow = "Too slow";
// Cluster mode (1013): Redis could not be asked, the backend's lease lapsed,
// frames of the room were lost on their way to this node.
inline constexpr std::string_view kReasonClusterUnavailable = "Cluster unavailable";
inline constexpr std::string_view kReasonLeaseLost = "Lease lost";
inline constexpr std::string_view kReasonRelayInterrupted = "Relay interrupted";

}  // namespace quelvant::ws
