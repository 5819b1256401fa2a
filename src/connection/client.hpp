// One accepted relay connection: the member the hub sees (its send queue, room,
// peer address) and the connection's own two sides. Shared: held by the
// reader's pending work, the writer's and the hub's rooms; destroyed when the
// last holder lets go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection/limits.hpp"
#include "connection/websocket.hpp"
#include "relay/member.hpp"
#include "relay/message.hpp"

namespace quelvant {

class Client final : public Member, public ConnOwner {
  public:
    Client(Poller& poller, int fd, std::string initial, std::string peer, std::size_t io,
           const Timeouts& timeouts = kDefaultTimeouts)
        : Member(std::move(peer), static_cast<std::uint32_t>(io)),
          conn(*this, poller, fd, std::move(initial), send, ip, timeouts) {}

    void requestClose(std::uint16_t code, std::string_view reason) override {
        conn.hubClose(code, reason);
    }
    void requestDroppedClose(std::uint16_t code, std::string_view reason) override {
        conn.hubClose(code, reason, /*dropQueued=*/true);
    }
    std::size_t wakeWriter() override { return conn.wake(); }

    WsConn conn;

    // A backend's reader state while relaying (the connection's thread only),
    // made on first use: a client never relays.
    struct Relaying {
        std::vector<Message> batch;          // handed to the hub, untouched until it completes
        std::optional<std::string> failure;  // read right behind a batch, acted on after it
    };
    std::unique_ptr<Relaying> relaying;
    // Its place in the connection counts, given back with the Client; only with
    // bounds on the connections.
    std::unique_ptr<ConnSlot> slot;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace quelvant
