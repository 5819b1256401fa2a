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
    }
    return {};
}

Deadlines::TimePoint Deadlines::earliest() const {
    return *std::min_element(at_.begin(), at_.end());
}

Timer Deadlines::arm(Deadline d, TimePoint from) {
    const auto b = bound(d);
    if (b == std::chrono::milliseconds::zero()) return Timer::Keep;
    if (d == Deadline::CloseCleanup && (armed(Deadline::CloseWait) || armed(d))) return Timer::Keep;
    if (d == Deadline::CloseWait) clear(Deadline::CloseCleanup);
    at_[index(d)] = from + b;
    const TimePoint next = earliest();
    if (next >= timerAt_) return Timer::Keep;
    timerAt_ = next;
    return Timer::Arm;
}

Timer Deadlines::fired(TimePoint now) {
    timerAt_ = kNever;
    const TimePoint due = earliest();
    if (due == kNever) return Timer::Keep;
    if (now >= due) return Timer::Expired;
    timerAt_ = due;
    return Timer::Arm;
}

void Deadlines::clearAll() {
    at_.fill(kNever);
    timerAt_ = kNever;
}

}  // namespace quelvant
