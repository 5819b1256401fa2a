// A connection's deadlines in one table, driving its one timer. Pure: times
// come in as arguments, so tests run it on a clock of their own. A deadline
// that passes ends the connection (how depends on the row); the liveness rows
// instead ask for a ping first.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quelvant {

// The bounds, today's values by default; tests inject short ones.
struct Timeouts {
    std::chrono::milliseconds control{5000};        // close frame or pong out; control payload in
    std::chrono::milliseconds closeWait{5000};      // the peer's close frame, once ours is out
    std::chrono::milliseconds closeCleanup{15000};  // a later close waiting for the first
    std::chrono::milliseconds handshake{0};         // the handshake message in; zero: off
    std::chrono::milliseconds ping{0};  // silence before a ping, then before giving up; zero: off
};

inline constexpr Timeouts kDefaultTimeouts{};

enum class Deadline : std::uint8_t {
    Write,           // a queued close frame or pong is written
    ControlPayload,  // a control frame's payload is in, once its header is
    CloseWait,       // the peer's close frame is in, once ours is written
    CloseCleanup,    // a close waits for the first one, before any close wait is armed
    Handshake,       // the handshake message is in
    Idle,            // liveness: a ping is sent unless the peer was heard meanwhile
    PingWait,        // liveness: the peer is heard after the ping
};
inline constexpr std::size_t kDeadlines = 7;

// What the timer must do after a change to the table.
enum class Timer : std::uint8_t {
    Keep,     // the armed wait (or none) covers the table
    Arm,      // wait until timerAt(), replacing any armed wait
    Expired,  // a deadline has passed (expired() says which): end the connection
    Ping,     // send a ping; the wait for the answer is armed: wait until timerAt()
};

class Deadlines {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    static constexpr TimePoint kNever = TimePoint::max();

    explicit Deadlines(const Timeouts& t = kDefaultTimeouts) : timeouts_(&t) {}
    explicit Deadlines(const Timeouts&&) = delete;  // kept by reference: never a temporary

    bool armed(Deadline d) const { return at_[index(d)] != kNever; }
    TimePoint at(Deadline d) const { return at_[index(d)]; }
    // When an armed deadline was armed from (at() less its bound).
    TimePoint since(Deadline d) const { return at(d) - bound(d); }
    std::chrono::milliseconds bound(Deadline d) const;

    // Arms `d` to pass its bound after `from`, replacing its earlier time. The
    // close wait replaces the cleanup; the cleanup is not armed beside an
    // armed close wait or again; a bound of zero arms nothing.
    // The timer is re-armed only when the earliest deadline moves earlier.
    Timer arm(Deadline d, TimePoint from);
    // The armed wait stays as it is and looks at the table again when it fires:
    // a peer whose every frame arms and clears a deadline (a ping and its pong)
    // costs no timer call per frame.
    void clear(Deadline d) { at_[index(d)] = kNever; }
    // The peer was heard from at `t`. Only kept: the liveness rows look at it
    // when they come due, so that a busy peer costs no table or timer work.
    void heard(TimePoint t) { heard_ = t; }
    // The armed wait fired at `now`: Expired, Ping, a new wait for what is
    // left, or Keep with nothing armed. A liveness row that comes due after the
    // peer was heard moves on to one bound after that; an Idle row that comes
    // due in silence becomes the PingWait row (Ping).
    Timer fired(TimePoint now);
    // After Expired: the passed row, the earliest one. It stays armed until cleared.
    Deadline expired() const;
    // The transport has ended: nothing is armed, no wait is wanted.
    void clearAll();

    // The armed wait's time; kNever when none is armed.
    TimePoint timerAt() const { return timerAt_; }
    TimePoint earliest() const;

  private:
    static std::size_t index(Deadline d) { return static_cast<std::size_t>(d); }

    const Timeouts* timeouts_;
    std::array<TimePoint, kDeadlines> at_{kNever, kNever, kNever, kNever, kNever, kNever, kNever};
    TimePoint timerAt_ = kNever;
    TimePoint heard_{};
};

}  // namespace quelvant
