/*
 * Maps each row to its bound from the Timeouts it was given and keeps the single timer at the
 * earliest armed row. arm() asks for a re-arm only when that time moves earlier, and clear()
 * leaves the wait alone. fired() then settles the liveness rows and reports what is left. Each
 * row's index in at_ is its Deadline value, so expired() turns a slot back into a row.
 */
#include "connection/deadlines.hpp"

#include <algorithm>

namespace quelvant {

std::chrono::milliseconds Deadlines::bound(Deadline d) const {
    switch (d) {
        case Deadline::Write:
        case Deadline::ControlPayload:
            return timeouts_->control;
        case Deadline::CloseWait:
            return timeouts_->closeWait;
        case Deadline::CloseCleanup:
            return timeouts_->closeCleanup;
        case Deadline::Handshake:
            return timeouts_->handshake;
        case Deadline::Idle:
        case Deadline::PingWait:
            return timeouts_->ping;
    }
    return {};
}

Deadlines::TimePoint Deadlines::earliest() const {
    return *std::min_element(at_.begin(), at_.end());
}

Timer Deadlines::arm(Deadline d, TimePoint from) {
    const auto b = bound(d);
    // A zero bound turns the row off, as the default handshake and ping bounds do.
    if (b == std::chrono::milliseconds::zero()) return Timer::Keep;
    // The cleanup yields to a close wait and is never pushed later once armed.
    if (d == Deadline::CloseCleanup && (armed(Deadline::CloseWait) || armed(d))) return Timer::Keep;
    if (d == Deadline::CloseWait) clear(Deadline::CloseCleanup);
    at_[index(d)] = from + b;
    const TimePoint next = earliest();
    // An armed wait at or before `next` fires in time, and fired() then re-reads the table.
    if (next >= timerAt_) return Timer::Keep;
    timerAt_ = next;
    return Timer::Arm;
}

Deadline Deadlines::expired() const {
    // The index of the smallest slot, cast back to its row; on a tie the lower row wins.
    return static_cast<Deadline>(std::min_element(at_.begin(), at_.end()) - at_.begin());
}

Timer Deadlines::fired(TimePoint now) {
    timerAt_ = kNever;
    bool ping = false;
    // The liveness rows: heard since armed, the row moves on from then on.
    const auto livenessDue = [&](Deadline d) {
        return armed(d) && at(d) <= now && heard_ <= since(d);
    };
    for (Deadline d : {Deadline::Idle, Deadline::PingWait}) {
        // Heard after being armed, so not due yet: with a 30000 ms ping bound and the peer heard
        // at 20 s, Idle moves to 50 s and PingWait is dropped.
        if (armed(d) && at(d) <= now && heard_ > since(d)) {
            clear(d);
            at_[index(Deadline::Idle)] = heard_ + bound(Deadline::Idle);
        }
    }
    if (livenessDue(Deadline::Idle)) {
        clear(Deadline::Idle);
        // Silence for a whole Idle bound: a ping goes out and its answer is awaited one bound from
        // now.
        at_[index(Deadline::PingWait)] = now + bound(Deadline::PingWait);
        ping = true;
    }
    const TimePoint due = earliest();
    if (due == kNever) return ping ? Timer::Ping : Timer::Keep;
    // Some row other than a liveness row that moved on is at or past due.
    if (now >= due) return Timer::Expired;
    timerAt_ = due;
    return ping ? Timer::Ping : Timer::Arm;
}

void Deadlines::clearAll() {
    at_.fill(kNever);
    timerAt_ = kNever;
}

}  // namespace quelvant
