#include "connection/closing.hpp"

namespace quelvant::closing {

Action Closing::startClosingHandshake(std::uint16_t code, bool fromHub) {
    s_.op = CloseOp{code, fromHub};
    if (s_.phase == Phase::Closed || s_.peer) {
        // Already closed, or the peer's close frame is in and answered: nothing to send.
        s_.op->done = true;
        s_.op->result = true;
        return {};
    }
    switch (s_.phase) {
        case Phase::Open:
            s_.phase = Phase::CloseQueued;
            return {.queue = Frame::Close, .arm = Deadline::Write};
        case Phase::CloseSent:
            // The layer's 1009 or 1002 was this connection's close frame; a second
            // one would break the peer's closing handshake. Wait for the answer.
            return {.arm = Deadline::CloseWait};
        default:
            // The layer's frame is still queued: the wait begins once it is written.
            return {};
    }
}

Action Closing::failConnection(std::uint16_t sendCode) {
    if (s_.phase == Phase::Closed) return {};  // nothing more goes out
    // Already closing, a close frame queued or out: a broken frame ends it.
    if (s_.phase != Phase::Open) return {.endTransport = true};
    if (sendCode == 0) return {};
    // The layer's own close frame: no data may follow it, but it does not begin
    // the close operation; the teardown's close comes after it.
    s_.phase = Phase::CloseQueued;
    return {.queue = Frame::LayerClose, .arm = Deadline::Write};
}

Action Closing::closeFrameReceived(std::uint16_t code, bool byReader) {
    if (s_.peer) return {};
    s_.peer = PeerClose{code, byReader};
    switch (s_.phase) {
        case Phase::Open:
            // 5.5.1: answer with the same code and reason, then end the TCP connection.
            s_.phase = Phase::Answering;
            return {.queue = Frame::Echo, .arm = Deadline::Write};
        case Phase::CloseSent:
            // The peer answered our close frame: the handshake is complete. 5.5.1
            // asks for no second close frame, and browsers fail a connection that
            // sends one ("Close received after close").
            return {.endTransport = true};
        default:
            // Ours is on its way (the transport ends behind it), or the transport has ended.
            return {};
    }
}

Action Closing::closeFrameSent() {
    if (s_.phase != Phase::CloseQueued) return {};
    s_.phase = Phase::CloseSent;
    Action a;
    // The wait for the peer's answer runs once a close operation is under way.
    if (s_.op) a.arm = Deadline::CloseWait;
    // The peer's close came while ours was queued: the handshake is complete.
    a.endTransport = s_.peer.has_value();
    return a;
}

Action Closing::echoSent() {
    if (s_.phase == Phase::Closed) return {};
    return {.endTransport = true};
}

Action Closing::laterHubClose() {
    if (s_.phase == Phase::Closed) return {.closeFailures = 1};
    s_.laterHubClose = true;  // it waits for the first close to end the transport
    return {};
}

Action Closing::connectionClosed() {
    if (s_.phase == Phase::Closed) return {};
    s_.phase = Phase::Closed;
    Action a;
    if (s_.op && !s_.op->done) {
        CloseOp& op = *s_.op;
        op.done = true;
        op.result = s_.peer && (s_.peer->byReader || s_.peer->code == op.code);
        if (op.fromHub && !op.result) ++a.closeFailures;
    }
    if (s_.laterHubClose) {
        s_.laterHubClose = false;
        ++a.closeFailures;
    }
    return a;
}

}  // namespace quelvant::closing
