// The first message of every connection: {"roomId": "...", "isBackend": bool}, and with signed
// tokens configured also "token": "<JWT>". Pure decoding; no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelvant {

struct InitPayload {
    std::string RoomID;      // "roomId"; empty when absent or null
    bool IsBackend = false;  // "isBackend"; false when absent or null
    std::string Token;       // "token", only when asked for; empty when absent or null
};

// Decodes one handshake message. Returns the error text when the payload is
// not exactly one JSON value (white space around it allowed), when the value is
// neither an object nor null, or when a field has the wrong JSON type. Without `withToken`,
// "token" is a member like any other the decoder does not know: ignored, whatever its type.
std::optional<std::string> decodeInitPayload(std::string_view payload, InitPayload& out,
                                             bool withToken = false);

// The handshake message as the log shows it while tokens are configured: the value of every
// member whose name matches "token" (as the decoder matches names, at any depth, and also in a
// message that is not valid JSON) replaced by [redacted], the rest unchanged. nullopt when there
// is nothing to replace. A string keeps its quotes; an array, an object or a bare word is
// replaced whole; null, true, false and numbers, which carry no token, stay.
std::optional<std::string> redactTokens(std::string_view payload);

}  // namespace quelvant
