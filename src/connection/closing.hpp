// The closing handshake of one connection (RFC 6455 section 7) as a state
// machine, with no socket and no clock: the connection tells it what happened
// (a close operation begins, the reader fails, the peer's close frame is read,
// ours or the echo is written, the transport ends) and carries out the action
// each step returns. Runs on the connection's thread; the hub's claim of the
// close operation is the connection's, not this machine's.
#pragma once

#include <cstdint>
#include <optional>

#include "connection/deadlines.hpp"

namespace quelvant::closing {

enum class Phase : std::uint8_t {
    Open,         // no close frame either way
    CloseQueued,  // 7.1.2 started by us: our close frame is queued, not yet written
    CloseSent,    // 7.1.3 by us: ours is written, the peer's is awaited
    Answering,    // 7.1.3 by the peer (5.5.1): its close frame is in, the echo is queued
    Closed,       // 7.1.4: the transport has ended
};

// The close operation: one per connection, claimed by the hub or the teardown.
struct CloseOp {
    std::uint16_t code = 0;
    bool fromHub = false;  // its failure is logged here; the teardown logs its own
    bool done = false;
    bool result = false;  // once done
    bool operator==(const CloseOp&) const = default;
};

// The peer's valid close frame, once read.
struct PeerClose {
    std::uint16_t code = 0;  // 1005 for an empty close frame
    bool byReader = false;   // by the connection's reader, not by the close wait
    bool operator==(const PeerClose&) const = default;
};

struct State {
    Phase phase = Phase::Open;
    std::optional<CloseOp> op;
    std::optional<PeerClose> peer;
    // The hub asked for a close after the first: it fails when the transport ends.
    bool laterHubClose = false;
    bool operator==(const State&) const = default;
};

// A close frame to queue: ours (the close operation's code and reason), the
// layer's own 1009 or 1002, or the echo of the peer's (same code and reason;
// empty for an empty one). There is only ever one from this side.
enum class Frame : std::uint8_t { None, Close, LayerClose, Echo };

struct Action {
    Frame queue = Frame::None;
    std::optional<Deadline> arm{};  // armed from now, before the frame is queued
    bool endTransport = false;
    std::uint8_t closeFailures = 0;  // "Error closing connection" lines to log
    bool operator==(const Action&) const = default;
};

class Closing {
  public:
    Closing() = default;
    explicit Closing(State s) : s_(s) {}

    const State& state() const { return s_; }
    bool closed() const { return s_.phase == Phase::Closed; }
    // No data frame, and no acknowledgement, may follow a close frame.
    bool mayWriteData() const { return s_.phase == Phase::Open; }

    // 7.1.2 Start the Closing Handshake: the close operation with `code`. It
    // sends no frame when one of ours is already out (the layer's), and
    // succeeds at once when the transport has ended or the peer's close is in.
    Action startClosingHandshake(std::uint16_t code, bool fromHub);
    // 7.1.7 Fail the Connection: the reader failed. Before any close frame,
    // the layer's own close with `sendCode` (0: none, the teardown's close
    // follows); once closing, the transport ends.
    Action failConnection(std::uint16_t sendCode);
    // 7.1.3 by the peer: its close frame was read. Answered with the same code
    // and reason (5.5.1), unless ours is queued (the transport ends behind it)
    // or written (the handshake is complete: no second close frame).
    Action closeFrameReceived(std::uint16_t code, bool byReader);
    // 7.1.3 by us: our close frame is written. The close wait begins when a
    // close operation is under way.
    Action closeFrameSent();
    // The echo of the peer's close frame is written: the transport ends.
    Action echoSent();
    // The hub asked for a close after the first: it fails when the transport ends.
    Action laterHubClose();
    // 7.1.4 the Connection is Closed: the transport has ended (either side, a
    // write failed, a deadline passed, the teardown cancelled). Decides the
    // close operation: the peer's answer with our code, or the connection's
    // own reader taking the peer's close (the transport found closed), is success.
    Action connectionClosed();

  private:
    State s_;
};

}  // namespace quelvant::closing
