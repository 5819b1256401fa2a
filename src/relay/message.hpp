// One payload addressed to a room, as a backend's reader hands it to the hub.
#pragma once

#include <string_view>

#include "relay/payload.hpp"

namespace quelvant {

class Member;

// `sender` lets the hub hold back what a backend refused for its room hands over.
struct Message {
    std::string_view RoomID;
    PayloadRef Data;
    Member* sender = nullptr;
};

}  // namespace quelvant
