// The message layer on one socket: whole-message reads with the size limit,
// pongs, the layer's own close frames, frame writes that never interleave,
// and the close operation with its bounded closing handshake.
// Runs on the connection's I/O thread; only hubClose() may be
// called from the hub's thread. It knows its owner only as what keeps it alive.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "connection/close_reasons.hpp"
#include "connection/closing.hpp"
#include "connection/deadlines.hpp"
#include "connection/frame.hpp"
#include "connection/poller.hpp"
#include "relay/payload.hpp"
#include "relay/send_queue.hpp"

namespace quelvant {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The owner of a WsConn, which holds it, derives from this: a pending
// completion of the connection keeps the owner alive without knowing its type.
class ConnOwner : public std::enable_shared_from_this<ConnOwner> {
  protected:
    ~ConnOwner() = default;
};

struct ReadResult {
    bool ok = false;
    PayloadRef payload;  // null when payloads are not kept
    std::string error;   // when !ok: the read failure text
};

class DeadlineQueue;

class WsConn {
  public:
    using Clock = std::chrono::steady_clock;

    // What a wait resumes: called with the owner, and `arg` as the wait was given it.
    using Resume = void (*)(std::shared_ptr<ConnOwner> owner, void* arg);

    // `fd`: the connected, non-blocking socket, which the connection owns from
    // here on; it waits on `poller`'s set (its I/O thread's). `initial`: bytes
    // that followed the upgrade request, the start of the frame stream. `send`,
    // the payloads to write, and `peer`, the peer's address for log lines,
    // belong to `owner` and outlive the connection; so must `timeouts`.
    WsConn(ConnOwner& owner, Poller& poller, int fd, std::string initial, SendQueue& send,
           const std::string& peer, const Timeouts& timeouts = kDefaultTimeouts);
    WsConn(const WsConn&) = delete;
    WsConn& operator=(const WsConn&) = delete;
    ~WsConn();

    // Puts the descriptor in the poller's set, once the owner is shared:
    // `takeOver` when it is there already for the accepted socket's first
    // wait (its entry only changes hands). From here until the transport ends
    // the connection keeps its owner alive. A failure ends the transport.
    void attach(bool takeOver);
    // An event of the poller's set for this connection (Poller::dispatch only).
    void polled(std::uint32_t events);
    // A reference that keeps the connection past the current handler (an event
    // of the poller's batch that waits for a later turn).
    std::shared_ptr<WsConn> held() { return keepAlive(); }

    // Read operation, without waiting: true with `out` (the next whole data
    // message, or the failure) when it is complete in buffered input or in what
    // the socket holds now; false when the caller must wait for input
    // (receiveThen) and try again.
    bool tryRead(ReadResult& out);
    // Waits until the socket has input (or has ended, or the transport is
    // closed), then calls fn(owner, arg); the next tryRead reads it. The wait
    // is a flag and what to resume, in the connection: nothing on the heap, no
    // system call. When the last read stopped because the turn's input budget
    // was spent, the input is already there: fn runs on a later turn of the
    // event loop instead. A wait that the transport's end cuts short
    // completes after the current handler, never inline.
    void receiveThen(Resume fn, void* arg);
    asio::io_context::executor_type executor() const { return poller_->executor(); }

    // The next event that is already complete in buffered input, without
    // waiting: false when there is none. Lets a backend hand over at once what
    // one read brought in.
    bool readBuffered(ReadResult& out);
    // The whole messages of the usual kind that come next in buffered input,
    // decoded into one sealed run (FrameReader::nextRun): at most `max`
    // messages, `lead` (a sealed payload the caller holds, or null) the first
    // of them, within the turn's budget. False when not one frame is taken.
    // Stops at anything else, which readBuffered then takes: a backend's batch
    // is gathered without a read event per message.
    bool takeRun(std::size_t max, std::uint8_t opcode, const Payload* lead, ws::SealedRun& out) {
        if (!hasPending() || closing_.closed() || turnSpent() ||
            (timing_ && timing_->table.armed(Deadline::ControlPayload)))
            return false;
        const std::size_t frames =
            std::min<std::size_t>(max - (lead ? 1 : 0), kTurnFrames - turnFrames_);
        auto in = std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(in_->pending.data()) + in_->pendingOff,
            in_->pending.size() - in_->pendingOff);
        if (frames == 0 || !in_->reader.nextRun(in, frames, opcode, lead, out)) return false;
        turnFrames_ += static_cast<std::uint32_t>(out.messages - (lead ? 1 : 0));
        keepRest(in, true);
        return true;
    }
    // Whether later messages are kept (a backend's) or only counted (a client's).
    void keepPayloads(bool keep) {
        keep_ = keep;
        if (in_) in_->reader.keepPayloads(keep);
    }
    // A new turn of the event loop for the reader: its input budget starts again.
    void newTurn() {
        turnFrames_ = 0;
        turnBytes_ = 0;
        yield_ = false;
    }

    // Arms the deadlines a connection has from its start: the handshake message
    // is due one bound after `accepted` (when the TCP connection was accepted),
    // and the liveness pings begin. Both only when their bounds are set.
    void startDeadlines(Clock::time_point accepted);
    // The handshake message has been read: its deadline ends.
    void handshakeRead() {
        handshakeDue_ = false;
        clearDeadline(Deadline::Handshake);
    }

    // Write operation for the acknowledgement: queued as one text frame;
    // a failure is logged with "[%s] Error writing response: %v".
    void writeAck(std::string_view text);

    // Close operation, on the connection's thread (the teardown). Returns its result.
    asio::awaitable<bool> close(std::uint16_t code, std::string_view reason);
    // Close operation decided on the hub's thread: claims the closing at once
    // and hands it to the connection's thread; a failure is logged there.
    // `dropQueued`: the payloads still queued behind the close frame are given
    // back quietly (a member dropped for a full queue) rather than each logged
    // as a failed write.
    void hubClose(std::uint16_t code, std::string_view reason, bool dropQueued = false);

    // The send queue has something (or was closed) while the writer was parked.
    std::size_t wake();  // the bytes the writer wrote
    // The connection context is cancelled: the writer stops, the transport closes.
    void cancel();

    // The writer: frames of the layer first, then batches from the send queue.
    // Writes at most about kWriterTurnBytes before it lets the thread serve
    // others (the rest follows on a later turn); returns the bytes it wrote.
    std::size_t writePump();

    // Input one connection may take in one turn of its thread's event loop:
    // frames of every kind (pings, pongs and frames that complete no message
    // included) and bytes read. Past either, the reader yields, so that no peer
    // can hold the thread however it sends.
    static constexpr std::uint32_t kTurnFrames = 1024;
    static constexpr std::size_t kTurnBytes = 256 * 1024;
    static constexpr std::size_t kWriterTurnBytes = 256 * 1024;

  private:
    // Close: this side's own close frame, the close operation's or the layer's
    // 1009/1002 (there is only ever one); Echo: the answer to the peer's.
    enum class Out : std::uint8_t { Ack, Pong, Ping, Close, Echo };
    struct OutFrame {
        Out kind;
        std::string bytes;
    };
    // A batch being written.
    struct Flight {
        std::vector<OutFrame> control;      // layer frames in it
        std::vector<TakenFrames> payloads;  // frame runs in it
        std::vector<iovec> iov;
        std::size_t at = 0;  // first entry not fully written
        bool done() const { return at == iov.size(); }
    };
    // Made when a first deadline is armed: an idle connection has none. The
    // waits of every connection of an io_context are one queue with one timer
    // (DeadlineQueue): a connection holds its table and its place there only.
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;
    struct Timing {
        Timing(const Timeouts& t, DeadlineQueue& q) : table(t), queue(&q) {}
        Deadlines table;
        DeadlineQueue* queue;
        std::uint32_t slot = kNoSlot;  // its entry in the queue, while a wait is armed
    };

    // The reader's state while input is in progress: a frame or message begun,
    // bytes that outlived a read, a failed wait. Made when input arrives and let
    // go when the connection goes back to waiting with nothing begun, so that an
    // idle connection holds none of it.
    struct Input {
        explicit Input(bool keep) : reader(ws::kMaxMessage) { reader.keepPayloads(keep); }
        ws::FrameReader reader;
        std::string pending;  // unread input that outlived a read
        std::size_t pendingOff = 0;
    };
    Input& input() {
        if (!in_) in_ = std::make_unique<Input>(keep_);
        return *in_;
    }
    // The reader's state for questions only: an idle connection's is a reader at rest.
    const ws::FrameReader& reader() const;
    // Lets the input state go when nothing of it is needed until the next input.
    void restInput();
    bool hasPending() const { return in_ && in_->pendingOff < in_->pending.size(); }

    // The close wait's reader: parses buffered input and reads the socket.
    asio::awaitable<ws::ReadEvent> nextEvent();
    // One step of input without waiting: true with an event; false when the
    // socket has to be waited for.
    bool poll(ws::ReadEvent& ev);
    // The close path's wait for input, as an awaitable (receiveThen).
    asio::awaitable<void> readable();
    // The writer's wait for room ended with the transport: its batch fails.
    void writerAborted();
    // The transport has ended: pending waits complete, and the registration's
    // hold on the owner goes, after the current handler.
    void endWaits();
    bool parsePending(ws::ReadEvent& ev);
    bool afterParse(ws::ReadEvent& ev);
    ReadResult toResult(ws::ReadEvent&& ev);
    asio::awaitable<void> drainUntilClosed();
    asio::awaitable<void> waitClosed();
    void peerClosed(const ws::ReadEvent& ev, bool byReader);
    void startClose(std::uint16_t code, std::string_view reason, bool fromHub);
    // Carries out what the closing handshake decided; a close frame it queues
    // carries `code` and `reason` (`empty`: the empty answer to an empty close).
    void act(const closing::Action& a, std::uint16_t code = 0, std::string_view reason = {},
             bool empty = false);
    void queueControl(Out kind, std::string bytes);
    void queuePong(std::string_view payload);
    bool turnSpent() const { return turnFrames_ >= kTurnFrames || turnBytes_ >= kTurnBytes; }
    ws::ReadEvent parseBudgeted(std::span<const std::uint8_t>& in);
    // The batch in flight: the connection's parked one, or the thread's.
    Flight& flight() { return parked_ ? *parked_ : threadFlight(); }
    static Flight& threadFlight();
    // The batch must wait for room: it moves out of the thread's Flight.
    void park();
    // The parked batch is settled: its storage goes back to the thread.
    void unpark();
    bool gatherBatch(Flight& f);
    bool batchWritten(Flight& f, boost::system::error_code ec);
    void closeTransport();
    void armDeadline(Deadline d, Clock::time_point from);
    void clearDeadline(Deadline d) {
        if (timing_) timing_->table.clear(d);
    }
    bool deadlineArmed(Deadline d) const { return timing_ && timing_->table.armed(d); }
    // Waits until the table's timerAt(), replacing the armed wait.
    void waitTimer();
    // The transport has ended: no deadline is armed, and no wait.
    void endTiming();
    // The queue found this connection's wait due at `now`.
    void timerFired(Clock::time_point now);
    friend class DeadlineQueue;
    // The timer found `d` passed: a timeout close for the handshake and the
    // pings, the end of the transport for the others.
    void deadlinePassed(Deadline d);
    // The limits' timeout close, 1008 with `reason`, logged as "[peer] <reason>".
    void timeoutClose(std::string_view reason);
    void sendPing();
    void keepRest(std::span<const std::uint8_t> rest, bool fromPending);
    std::string closedError() const;

    // A handle on this connection that keeps its owner alive.
    std::shared_ptr<WsConn> keepAlive() { return {owner_.shared_from_this(), this}; }

    ConnOwner& owner_;
    SendQueue& send_;
    const std::string& peer_;
    Poller* poller_;
    // The reader's wait: what it resumes (receiveThen).
    Resume resume_ = nullptr;
    void* resumeArg_ = nullptr;
    // The owner, from attach() until the transport ends: an event fetched in the
    // poller's batch never names a connection that is gone.
    std::shared_ptr<ConnOwner> held_;
    std::unique_ptr<Timing> timing_;
    const Timeouts* timeouts_;
    std::unique_ptr<Input> in_;  // null while idle

    // Writer state. A batch is gathered and written in a Flight of the thread
    // (flight()): most writes complete at once, so an idle connection holds
    // none. Only a batch that waits for room in the socket moves into one of
    // the connection's own (parked_), given back once that batch is settled.
    std::vector<OutFrame> control_;   // queued layer frames, in order
    std::unique_ptr<Flight> parked_;  // the batch that waits for room, if any
    bool writing_ = false;            // a write waits for room, or the writer's next turn is posted
    bool writerDone_ = false;         // the send queue is closed and drained
    bool dropQueued_ = false;         // what is queued behind the close frame goes unlogged

    // The reader's budget for this turn, and whether it ran out with input left.
    std::uint32_t turnFrames_ = 0;
    std::uint32_t turnBytes_ = 0;
    int fd_;  // -1 once the transport has ended
    bool yield_ = false;
    bool handshakeDue_ = true;  // the input state is kept until the handshake message is in
    // The waits' flags, a bit each (the record stays within its size class).
    // The socket may have input: set by the poller's events (edge-triggered,
    // so one that came while nobody waited is remembered here), cleared by a
    // read that leaves the socket empty. While it is clear, the next step
    // waits instead of trying a read that would fail.
    bool readReady_ : 1 = false;
    // The peer has shut its side down (or the socket failed): the edge that
    // said so has come, and a short read may leave that end to be read still.
    bool readEnded_ : 1 = false;
    bool readWaiting_ : 1 = false;   // the reader waits (resume_)
    bool writeWaiting_ : 1 = false;  // the writer waits for room (parked_)
    bool keep_ = true;               // message payloads are assembled (a backend's)

    // The close operation is claimed once, by the hub or the teardown: the one
    // part of the closing that another thread touches.
    std::atomic<bool> closeClaimed_{false};
    closing::Closing closing_;  // the closing handshake; closed() once the transport has ended
};

}  // namespace quelvant
