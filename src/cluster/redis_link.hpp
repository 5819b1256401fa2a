// One pipelined connection to Redis over a socket that Asio owns, on one of
// the server's own io_contexts (no thread of its own). hiredis only reads
// replies (redisReader) and formats commands (redisFormatCommandArgv); its
// async context is not used: it aborts on the first sharded pub/sub message.
// The integer replies of commands nobody waits on (publishes) are taken from
// the read buffer without it, and such commands share one pending entry.
//
// Commands may be queued from any thread; bytes go out in the order they were
// queued, and replies come back in that order, so each command's handler is
// called with its own reply (FIFO). A link in subscriber mode also receives
// messages nobody asked for: those go to the handler of their channel.
//
// A link is up once Redis has answered the PING it sends first on each
// connection (a path that accepts but carries nothing is never up); commands
// queued meanwhile go out behind that PING. With a liveness deadline, a link
// that has waited that long for any answer (to a command, or to the PING it
// sends when idle) is taken for lost: a path that stops carrying bytes but
// stays open is noticed.
//
// A link that fails (connection lost, protocol error, no answer in time) fails
// every command still waiting (the handler gets nullptr), forgets its
// subscriptions, tells its owner, and connects again after a back-off. Nothing
// is replayed: a command that may or may not have run is the owner's to judge.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay/payload.hpp"

struct redisReply;
struct redisReader;

namespace quelvant::cluster {

namespace asio = boost::asio;

struct LinkOptions {
    std::string host;
    std::uint16_t port = 0;
    std::chrono::milliseconds connectTimeout{2000};  // the connection and the first PING's answer
    // Longest wait for an answer once up; 0: none (a frozen path holds what waits).
    std::chrono::milliseconds liveness{0};
    std::chrono::milliseconds backoffMin{50};  // doubled after each failed attempt
    std::chrono::milliseconds backoffMax{1000};
    // What one read takes at most: a subscriber link reads a node's share of
    // every room it follows, one read per hand-off to the hub.
    std::size_t readBytes = 512 * 1024;
};

class RedisLink {
  public:
    // The reply, or nullptr when the link failed before it came. Runs on the
    // link's io_context; the reply is freed when the handler returns.
    using ReplyHandler = std::function<void(const redisReply*)>;
    // A message published on a subscribed channel (RESP2 "message" or "smessage").
    using PushHandler = std::function<void(std::string_view channel, std::string_view message)>;
    // Up once a connection has answered its first PING, down when an up one is
    // lost; on the link's io_context.
    using StateHandler = std::function<void(bool up)>;

    RedisLink(asio::io_context& ctx, LinkOptions options);
    // The io_context must not run the link's handlers any more (stopped, or
    // the link was stopped and its handlers have run).
    ~RedisLink();
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;

    // Called once the messages and replies of one read have been handed on,
    // with the function that lets the link read again: a subscriber reads no
    // more from Redis until whoever takes its messages has taken them. Set
    // before start.
    using ReadGate = std::function<void(std::function<void()> resume)>;
    void setAfterRead(ReadGate gate) { afterRead_ = std::move(gate); }
    // A shard channel's subscription ended by Redis itself (its slot moved to
    // another node): the channel's handler is forgotten, then this is called.
    // Set before start.
    using DropHandler = std::function<void(std::string_view channel)>;
    void setOnDropped(DropHandler dropped) { onDropped_ = std::move(dropped); }

    // Connects, and keeps connecting after each loss. Any thread, once.
    void start(StateHandler onState);
    // Closes the connection and connects no more; waiting commands fail. Any thread.
    void stop();

    bool up() const noexcept { return up_.load(std::memory_order_acquire); }
    // Why the last connection or attempt ended ("" before any did).
    std::string lastError();
    // Bytes queued and not yet written; once 0, the link holds no payload reference.
    std::size_t queuedBytes() const noexcept { return queued_.load(std::memory_order_acquire); }

    // Calls `drained` (on the link's io_context) once no more than `mark`
    // bytes are queued: at once when that is so now, or when the connection
    // is lost (which empties the queue).
    void whenDrained(std::size_t mark, std::function<void()> drained);

    // Whether its last read filled the read buffer with more waiting on the
    // socket: the link is behind what Redis sends it.
    bool behind() const noexcept { return behind_.load(std::memory_order_relaxed); }
    // Calls `caughtUp` (on the link's io_context) once a read leaves room in
    // the buffer, or the connection is lost: at once when not behind now.
    void whenCaughtUp(std::function<void()> caughtUp);

    // Queues one command. While the link is down the handler is called with
    // nullptr at once (on the link's io_context): a command is never held for a
    // connection that may come later. An empty handler ignores the reply.
    void command(std::span<const std::string_view> args, ReplyHandler handler = {});
    void command(std::initializer_list<std::string_view> args, ReplyHandler handler = {}) {
        command(std::span<const std::string_view>(args.begin(), args.size()), std::move(handler));
    }
    // ASKING, then the command, with nothing between them (a Redis Cluster
    // node's answer ASK names the node that takes the command once so asked).
    // The handler gets the command's reply.
    void askingCommand(std::span<const std::string_view> args, ReplyHandler handler);
    // `verb channel <head><payload>` (SPUBLISH or PUBLISH) written with one
    // gather write from the shared payload buffer as it is: nothing is copied
    // but the small head. The link keeps the reference until it is written.
    // `prefix` is publishPrefix(verb, channel), made once per channel: a
    // publish allocates nothing.
    using Prefix = std::shared_ptr<const std::string>;
    static Prefix publishPrefix(std::string_view verb, std::string_view channel);
    void publish(const Prefix& prefix, std::string_view head, PayloadRef payload,
                 ReplyHandler handler = {});
    void publish(std::string_view verb, std::string_view channel, std::string_view head,
                 PayloadRef payload, ReplyHandler handler = {}) {
        publish(publishPrefix(verb, channel), head, std::move(payload), std::move(handler));
    }

    // Subscriber mode: `verb` is SSUBSCRIBE or SUBSCRIBE; `onMessage` gets the
    // channel's messages from now until unsubscribe or the link's loss, and
    // `confirmed` the server's confirmation (nullptr when the link failed).
    void subscribe(std::string_view verb, std::string_view channel, PushHandler onMessage,
                   ReplyHandler confirmed = {});
    // `verb` is SUNSUBSCRIBE or UNSUBSCRIBE; no message of the channel is
    // handed on once this is called.
    void unsubscribe(std::string_view verb, std::string_view channel, ReplyHandler confirmed = {});

  private:
    // A publish's bulk length (at most 24 chars) and a head of up to 24 bytes.
    static constexpr std::size_t kTail = 48;
    struct Out {
        std::string head;  // a formatted command; empty for a publish
        // A publish: its channel's prefix, then the message's bulk length and
        // head (`tail`), then the payload, followed by "\r\n".
        Prefix prefix{};
        PayloadRef payload{};
        std::uint8_t tailSize = 0;
        char tail[kTail]{};
    };
    // A command's handler; `unsubscribes` names the channel of an
    // SUNSUBSCRIBE, whose confirmation is then the reply and not a drop.
    // Commands whose replies nobody waits for (publishes) share one entry.
    struct Pending {
        ReplyHandler handler;
        std::string unsubscribes{};
        bool skip = false;        // ASKING's reply, nobody's
        std::uint32_t count = 1;  // replies it stands for: more only without a handler
        bool anonymous() const noexcept { return !handler && !skip && unsubscribes.empty(); }
    };
    // Greeting: connected, the first PING not answered yet.
    enum class State : std::uint8_t { Idle, Connecting, Greeting, Up, Waiting, Stopped };
    using Clock = std::chrono::steady_clock;

    static std::string format(std::span<const std::string_view> args);
    void enqueue(Out out, ReplyHandler handler, std::string unsubscribes = {}, bool asking = false);
    void connect();
    void onConnected();
    void greeted(const redisReply* r);
    bool connected() const noexcept { return state_ == State::Greeting || state_ == State::Up; }
    void ping(ReplyHandler handler);
    void armLiveness();
    void checkLiveness();
    void fail(std::string why);
    void scheduleReconnect();
    void flush();
    void gather();
    void written();
    void writeRest(std::size_t done);
    void read();
    bool dispatch(redisReply* r);
    void takeIntegerReplies(std::string_view& data);
    void failAll(std::deque<Pending> handlers);
    static std::size_t sizeOf(const Out& o);
    void wakeDrained(std::unique_lock<std::mutex>& lock);
    void setBehind(bool behind);

    asio::io_context& ctx_;
    LinkOptions options_;
    asio::ip::tcp::socket socket_;
    asio::ip::tcp::resolver resolver_;
    asio::steady_timer timer_;
    StateHandler onState_;
    ReadGate afterRead_;
    DropHandler onDropped_;
    std::chrono::milliseconds backoff_;
    redisReader* reader_;
    std::vector<char> in_;
    State state_ = State::Idle;     // on the io_context
    std::uint64_t generation_ = 0;  // one per connection: a stale completion is ignored
    // The liveness check's view, on the io_context: a reply came since its last
    // look; a read is pending (not held for the owner); waiting in silence since.
    bool answered_ = false;
    bool reading_ = false;
    Clock::time_point quietSince_{};

    std::atomic<bool> up_{false};
    std::atomic<std::size_t> queued_{0};
    std::atomic<bool> behind_{false};  // written under mu_

    // Shared by the queuing threads and the link's io_context.
    std::mutex mu_;
    bool open_ = false;         // commands are taken
    bool flushPosted_ = false;  // a flush is posted or a write is in flight
    bool subscriber_ = false;   // has subscribed: arrays of "message" are messages
    std::vector<Out> out_;      // not yet written from outHead_ on
    std::size_t outHead_ = 0;
    std::deque<Pending> replies_;  // one per command written or queued, in order
    std::unordered_map<std::string, std::shared_ptr<const PushHandler>> channels_;
    std::string lastError_;
    std::vector<std::pair<std::size_t, std::function<void()>>> drainWaiters_;
    std::vector<std::function<void()>> caughtUpWaiters_;

    // On the io_context: the batch being written, its heads and small
    // payloads copied into one piece, and the pieces of its gather write.
    std::vector<Out> writing_;
    std::string stage_;
    std::vector<asio::const_buffer> bufs_;
};

// A short description of a reply, for log lines and errors: the error text,
// or the type of an unexpected reply.
std::string describeReply(const redisReply* r);

}  // namespace quelvant::cluster
