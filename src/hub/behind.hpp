// What stands behind the hub: who is a room's backend beyond this hub
// (RoomDirectory), and where copies of a backend's messages go (Broker).
// The hub asks the directory only when it has no backend of its own for a
// room, and only on registrations and departures, never on the relay path;
// a hub without a broker pays one null check per hand-off.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "hub/handoff.hpp"
#include "relay/member.hpp"
#include "relay/message.hpp"

namespace quelvant {

class RoomDirectory {
  public:
    enum class Answer : std::uint8_t {
        Yes,
        No,
        Later,        // the answer comes through Hub::answer; the register hand-off waits for it
        Unavailable,  // whoever knows cannot be asked now: refused, fail closed
    };

    virtual ~RoomDirectory() = default;

    // A backend registers for `room`, which has no backend on this hub: may it
    // be the room's backend?
    virtual Answer claim(std::string_view room, const MemberPtr& backend) = 0;
    // A client registers for `room`, which has no backend on this hub: has it
    // one elsewhere?
    virtual Answer lookup(std::string_view room, const MemberPtr& client) = 0;
    // This hub's backend for `room` is gone: its claim ends.
    virtual void release(std::string_view room) = 0;
    // This hub has no member of `room` left (after a lookup, also when it was refused).
    virtual void vacated(std::string_view) {}
};

// The in-process default: there is no other hub. A claim is granted, a room
// without a backend here has none at all, and a release has nothing to tell.
class LocalDirectory final : public RoomDirectory {
  public:
    Answer claim(std::string_view, const MemberPtr&) override { return Answer::Yes; }
    Answer lookup(std::string_view, const MemberPtr&) override { return Answer::No; }
    void release(std::string_view) override {}
};

class Broker {
  public:
    virtual ~Broker() = default;

    // The messages of one hand-off, in order, all for batch.front().RoomID,
    // before this hub's members get them. Runs inside the hub's event, so it
    // must not wait; it takes a reference (Payload::addRef) of each payload
    // it keeps, and changes none. False: the sender may no longer publish for
    // the room (its claim lapsed); the hub relays nothing of the batch and
    // ends the backend (Hub::leaseLost).
    virtual bool publish(std::span<const Message> batch) = 0;
    // After a publish: when what it holds back is over its bound, it takes the
    // hand-off's completion (HandOff::later) and calls it once it has drained,
    // and returns true; the sender reads nothing meanwhile. Inside the event too.
    virtual bool holdUntilDrained(HandOff&) { return false; }
};

}  // namespace quelvant
