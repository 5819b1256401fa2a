// One payload addressed to a room, as a backend's reader hands it to the hub.
#pragma once

#include <string_view>

#include "connection/payload.hpp"

namespace quelvant {

struct Client;

// `sender` lets the hub hold back what a backend refused for its room hands over.
struct Message {
    std::string_view RoomID;
    PayloadRef Data;
    Client* sender = nullptr;
};

}  // namespace quelvant
