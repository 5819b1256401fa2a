// A room's member as the hub sees it: all that the hub may touch of a
// connection. The hub reads and writes the fields directly (the relay path
// pushes into `send` with no call through the interface); it calls the two
// virtual functions only to close a member and to wake its parked writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "relay/send_queue.hpp"

namespace quelvant {

class Member {
  public:
    static constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();

    Member(std::string peer, std::uint32_t io) : ip(std::move(peer)), ioIndex(io) {}
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // Hub: the close operation with this code and reason. Claims the closing at
    // once and carries it out on the member's own thread; never waits for the peer.
    virtual void requestClose(std::uint16_t code, std::string_view reason) = 0;
    // Hub: the same for a member dropped for a full queue; what is still queued
    // is given back unwritten, without a failed write's log line for each.
    virtual void requestDroppedClose(std::uint16_t code, std::string_view reason) {
        requestClose(code, reason);
    }
    // Fan-out, on the member's I/O thread: its send queue asked for a wake-up
    // (something was pushed while the writer was parked, or the queue was
    // closed). Returns the bytes the writer wrote in this turn.
    virtual std::size_t wakeWriter() = 0;

    // Only the hub pushes and closes; only the member's writer takes.
    SendQueue send;
    // Written by the connection before the register hand-off; afterwards only
    // by the hub, before that hand-off completes, so it is stable once the
    // connection resumes.
    std::string roomID;
    std::string ip;         // peer address for log lines, "host:port" / "[v6]:port"
    std::uint32_t ioIndex;  // the I/O thread that runs this member

    // Hub-owned: read and written inside the hub's events only (`refused` also by a connection
    // that refuses itself before its first hand-off, which then carries the mark to the hub).
    std::uint32_t memberIndex = kNoIndex;  // its place in the room's member list
    bool isBackend = false;                // written with roomID
    bool refused = false;  // a backend refused for its room: cut off from every room

  protected:
    ~Member() = default;  // owned through MemberPtr, made as its connection's type
};

using MemberPtr = std::shared_ptr<Member>;

}  // namespace quelvant
