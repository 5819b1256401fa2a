// The first message of every connection: {"roomId": "...", "isBackend": bool}.
// Pure decoding; no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelvant {

struct InitPayload {
    std::string RoomID;      // "roomId"; empty when absent or null
    bool IsBackend = false;  // "isBackend"; false when absent or null
};

// Decodes one handshake message. Returns the error text when the payload is
// not exactly one JSON value (white space around it allowed), when the value is
// neither an object nor null, or when a field has the wrong JSON type.
std::optional<std::string> decodeInitPayload(std::string_view payload, InitPayload& out);

}  // namespace quelvant
