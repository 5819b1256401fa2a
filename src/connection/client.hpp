// One accepted connection as the hub and its own two sides see it. Shared:
// held by the request's reader, the writer's pending work and the hub's rooms;
// destroyed when the last holder lets go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <optional>
#include <vector>

#include "connection/send_queue.hpp"
#include "connection/websocket.hpp"
#include "hub/message.hpp"

namespace quelvant {

struct Client : std::enable_shared_from_this<Client> {
    Client(Socket socket, std::string initial, std::string peer, std::size_t io)
        : conn(*this, std::move(socket), std::move(initial)), ip(std::move(peer)), ioIndex(io) {}

    WsConn conn;
    // Written by the reader before the register hand-off; afterwards only by
    // the hub, before that hand-off completes, so it is stable once the reader resumes.
    std::string roomID;
    bool isBackend = false;
    SendQueue send;
    std::string ip;  // peer address for log lines, "host:port" / "[v6]:port"
    std::size_t ioIndex;  // the I/O thread that runs this connection

    // Reader state while relaying (the connection's thread only).
    std::vector<Message> batch;              // handed to the hub, untouched until it completes
    std::optional<std::string> readFailure;  // read right behind a batch, acted on after it

    // Hub-owned: read and written on the hub's thread only.
    bool refused = false;  // a backend refused for its room: cut off from every room
    std::uint32_t memberIndex = std::numeric_limits<std::uint32_t>::max();
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace quelvant
