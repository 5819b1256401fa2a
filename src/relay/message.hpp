// One payload addressed to a room, as a backend's reader hands it to the hub;
// or many at once, already sealed as the hub would seal them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/payload.hpp"

namespace quelvant {

class Member;

// `sender` lets the hub hold back what a backend refused for its room hands over.
// Usually `Data` is one message's payload, its frame header written in front
// (Payload::sealFrame). A reader that decodes straight into a run instead
// (`messages` > 0) hands over the frames of `messages` messages back to back in
// `Data` from its data() on, `ends[i]` where message i's frame ends (counted
// from data(), alive as long as `Data`), `payloadBytes` their payloads' bytes.
struct Message {
    std::string_view RoomID;
    PayloadRef Data;
    Member* sender = nullptr;
    std::uint32_t messages = 0;
    const std::uint32_t* ends = nullptr;
    std::uint64_t payloadBytes = 0;

    // The messages it carries.
    std::size_t count() const { return messages ? messages : 1; }
};

}  // namespace quelvant
