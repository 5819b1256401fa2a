#include "cluster/redis_link.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

namespace quelvant::cluster {

namespace {

// One gather write takes at most this much, so that a long queue is written
// in turns and replies are read in between.
constexpr std::size_t kBatchOuts = 256;
constexpr std::size_t kBatchBytes = 256 * 1024;
// Batches written at once in one turn before the thread's other work.
constexpr int kTurnBatches = 4;
// Payloads up to this size are copied beside their heads: cheaper than a
// piece of their own in the gather write.
constexpr std::size_t kCopyMax = 2048;
constexpr std::string_view kCrlf = "\r\n";

bool isString(const redisReply* r, std::string_view s) {
    return (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) &&
           std::string_view(r->str, r->len) == s;
}

constexpr std::string_view kPing = "*1\r\n$4\r\nPING\r\n";

// PING's answer: +PONG, or ["pong", ""] on a link in subscriber mode (RESP2).
bool isPong(const redisReply* r) {
    if (r->type == REDIS_REPLY_ARRAY) return r->elements >= 1 && isString(r->element[0], "pong");
    return isString(r, "PONG");
}

// The reader holds nothing of a reply: no byte unparsed, no reply begun (a
// reader that looked for the next reply and found no byte stays at its first
// task, with no type).
bool readerIdle(const redisReader* r) {
    return r->pos == r->len && (r->ridx == -1 || (r->ridx == 0 && r->rstack[0].type == -1));
}

// "$<n>\r\n" written at `at`, which has room for kBulkLengthMax chars; returns its end.
constexpr std::size_t kBulkLengthMax = 24;
char* putBulkLength(char* at, std::size_t n) {
    *at++ = '$';
    at = std::to_chars(at, at + 20, n).ptr;
    return std::copy(kCrlf.begin(), kCrlf.end(), at);
}

void appendBulkLength(std::string& out, std::size_t n) {
    char buf[kBulkLengthMax];
    out.append(buf, putBulkLength(buf, n));
}

}  // namespace

RedisLink::RedisLink(asio::io_context& ctx, LinkOptions options)
    : ctx_(ctx),
      options_(std::move(options)),
      socket_(ctx),
      resolver_(ctx),
      timer_(ctx),
      backoff_(options_.backoffMin),
      reader_(redisReaderCreate()),
      in_(options_.readBytes) {}

RedisLink::~RedisLink() {
    redisReaderFree(reader_);
}

void RedisLink::start(StateHandler onState) {
    asio::post(ctx_, [this, h = std::move(onState)]() mutable {
        onState_ = std::move(h);
        if (state_ == State::Idle) connect();
    });
}

void RedisLink::stop() {
    asio::post(ctx_, [this] {
        fail("stopped");  // closes, fails what waits
        state_ = State::Stopped;
        timer_.cancel();
    });
}

void RedisLink::connect() {
    state_ = State::Connecting;
    const std::uint64_t gen = ++generation_;
    timer_.expires_after(options_.connectTimeout);
    timer_.async_wait([this, gen](boost::system::error_code ec) {
        if (ec || gen != generation_ || (state_ != State::Connecting && state_ != State::Greeting))
            return;
        // Too slow: give up this attempt.
        fail(state_ == State::Connecting ? "connect timed out" : "no answer to PING");
    });
    resolver_.async_resolve(
        options_.host, std::to_string(options_.port),
        [this, gen](boost::system::error_code ec, asio::ip::tcp::resolver::results_type hosts) {
            if (gen != generation_ || state_ != State::Connecting) return;
            if (ec) return fail(ec.message());
            asio::async_connect(socket_, hosts,
                                [this, gen](boost::system::error_code ec2, const auto&) {
                                    if (gen != generation_ || state_ != State::Connecting) return;
                                    if (ec2) return fail(ec2.message());
                                    onConnected();
                                });
        });
}

// Connected; the link is up once Redis answers a PING on it, within what is
// left of the connect timeout. Commands queued meanwhile follow the PING.
void RedisLink::onConnected() {
    state_ = State::Greeting;
    boost::system::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);  // flush writes at once what the socket takes
    redisReaderFree(reader_);  // a fresh reader: nothing half-read from the last connection
    reader_ = redisReaderCreate();
    {
        std::lock_guard lock(mu_);
        open_ = true;
    }
    const std::uint64_t gen = generation_;
    ping([this, gen](const redisReply* r) {
        if (r != nullptr && gen == generation_) greeted(r);
    });
    read();
}

void RedisLink::greeted(const redisReply* r) {
    if (!isPong(r)) return fail(describeReply(r));  // e.g. NOAUTH, LOADING
    timer_.cancel();
    state_ = State::Up;
    backoff_ = options_.backoffMin;
    up_.store(true, std::memory_order_release);
    answered_ = false;
    quietSince_ = Clock::now();
    armLiveness();
    if (onState_) onState_(true);
}

void RedisLink::ping(ReplyHandler handler) {
    enqueue(Out{std::string(kPing), {}}, std::move(handler));
}

// Every quarter of the deadline: a link waiting for an answer that has heard
// none since the last look is silent; silent for the whole deadline, it is
// lost. Idle for a whole quarter, it sends a PING so that silence can show.
// No clock is read on the command path: the reply only marks `answered_`.
void RedisLink::armLiveness() {
    if (options_.liveness.count() <= 0) return;
    const std::uint64_t gen = generation_;
    timer_.expires_after(std::max(options_.liveness / 4, std::chrono::milliseconds(1)));
    timer_.async_wait([this, gen](boost::system::error_code ec) {
        if (ec || gen != generation_ || state_ != State::Up) return;
        checkLiveness();
    });
}

void RedisLink::checkLiveness() {
    const Clock::time_point now = Clock::now();
    bool waiting = false;
    {
        std::lock_guard lock(mu_);
        waiting = !replies_.empty();
    }
    // Not reading: the owner holds the link's messages, and answers may wait unread.
    if (!waiting || answered_ || !reading_) {
        quietSince_ = now;
    } else if (now - quietSince_ >= options_.liveness) {
        return fail("no answer for " + std::to_string(options_.liveness.count()) + " ms");
    }
    if (!waiting && !answered_) {
        const std::uint64_t gen = generation_;
        ping([this, gen](const redisReply* r) {
            if (r != nullptr && gen == generation_ && !isPong(r))
                fail("PING answered " + describeReply(r));
        });
    }
    answered_ = false;
    armLiveness();
}

// The connection (or the attempt) is over: everything waiting fails, and a
// new attempt follows after the back-off unless the link was stopped.
std::string RedisLink::lastError() {
    std::lock_guard lock(mu_);
    return lastError_;
}

void RedisLink::fail(std::string why) {
    if (!connected() && state_ != State::Connecting) return;
    const bool wasUp = state_ == State::Up;
    ++generation_;
    boost::system::error_code ignored;
    resolver_.cancel();
    socket_.close(ignored);
    timer_.cancel();
    up_.store(false, std::memory_order_release);
    std::deque<Pending> failed;
    {
        std::lock_guard lock(mu_);
        open_ = false;
        lastError_ = std::move(why);
        std::size_t bytes = 0;
        for (std::size_t i = outHead_; i < out_.size(); ++i) bytes += sizeOf(out_[i]);
        out_.clear();
        outHead_ = 0;
        queued_.fetch_sub(bytes, std::memory_order_release);
        failed.swap(replies_);
        channels_.clear();
        subscriber_ = false;
    }
    {
        std::unique_lock lock(mu_);
        wakeDrained(lock);
    }
    setBehind(false);
    state_ = State::Waiting;
    scheduleReconnect();
    failAll(std::move(failed));
    if (wasUp && onState_) onState_(false);
}

void RedisLink::scheduleReconnect() {
    timer_.expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, options_.backoffMax);
    timer_.async_wait([this](boost::system::error_code ec) {
        if (ec || state_ != State::Waiting) return;
        connect();
    });
}

void RedisLink::failAll(std::deque<Pending> handlers) {
    for (Pending& p : handlers)
        if (p.handler && !p.skip) p.handler(nullptr);
}

void RedisLink::enqueue(Out out, ReplyHandler handler, std::string unsubscribes, bool asking) {
    std::unique_lock lock(mu_);
    if (!open_) {
        lock.unlock();
        if (handler) asio::post(ctx_, [h = std::move(handler)] { h(nullptr); });
        return;
    }
    queued_.fetch_add(sizeOf(out), std::memory_order_relaxed);
    out_.push_back(std::move(out));
    if (asking) replies_.push_back({{}, {}, true});
    if (!handler && !asking && unsubscribes.empty() && !replies_.empty() &&
        replies_.back().anonymous() && replies_.back().count < UINT32_MAX) {
        ++replies_.back().count;  // one more reply nobody waits for: no entry of its own
    } else {
        replies_.push_back({std::move(handler), std::move(unsubscribes)});
    }
    if (!flushPosted_) {
        flushPosted_ = true;
        asio::post(ctx_, [this] { flush(); });
    }
}

void RedisLink::whenDrained(std::size_t mark, std::function<void()> drained) {
    std::lock_guard lock(mu_);
    if (queued_.load(std::memory_order_relaxed) <= mark) {
        asio::post(ctx_, std::move(drained));
        return;
    }
    drainWaiters_.emplace_back(mark, std::move(drained));
}

// Calls the waiters whose mark the queue is under now; `lock` holds mu_ and is
// let go for the calls.
void RedisLink::wakeDrained(std::unique_lock<std::mutex>& lock) {
    if (drainWaiters_.empty()) return;
    const std::size_t queued = queued_.load(std::memory_order_relaxed);
    std::vector<std::function<void()>> ready;
    std::erase_if(drainWaiters_, [&](auto& w) {
        if (queued > w.first) return false;
        ready.push_back(std::move(w.second));
        return true;
    });
    lock.unlock();
    for (auto& f : ready) f();
    lock.lock();
}

void RedisLink::whenCaughtUp(std::function<void()> caughtUp) {
    std::lock_guard lock(mu_);
    if (!behind_.load(std::memory_order_relaxed)) {
        asio::post(ctx_, std::move(caughtUp));
        return;
    }
    caughtUpWaiters_.push_back(std::move(caughtUp));
}

void RedisLink::setBehind(bool behind) {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(mu_);
        behind_.store(behind, std::memory_order_relaxed);
        if (!behind) ready.swap(caughtUpWaiters_);
    }
    for (auto& f : ready) f();
}

void RedisLink::command(std::span<const std::string_view> args, ReplyHandler handler) {
    enqueue(Out{format(args), {}}, std::move(handler));
}

void RedisLink::askingCommand(std::span<const std::string_view> args, ReplyHandler handler) {
    static constexpr std::string_view kAsking = "*1\r\n$6\r\nASKING\r\n";
    enqueue(Out{std::string(kAsking) + format(args), {}}, std::move(handler), {}, true);
}

std::string RedisLink::format(std::span<const std::string_view> args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (std::string_view a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    char* cmd = nullptr;
    const int n =
        redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
    if (n < 0) throw std::bad_alloc();
    std::string out(cmd, static_cast<std::size_t>(n));
    redisFreeCommand(cmd);
    return out;
}

RedisLink::Prefix RedisLink::publishPrefix(std::string_view verb, std::string_view channel) {
    std::string h;
    h.reserve(32 + verb.size() + channel.size());
    h += "*3\r\n";
    appendBulkLength(h, verb.size());
    h += verb;
    h += kCrlf;
    appendBulkLength(h, channel.size());
    h += channel;
    h += kCrlf;
    return std::make_shared<const std::string>(std::move(h));
}

void RedisLink::publish(const Prefix& prefix, std::string_view head, PayloadRef payload,
                        ReplyHandler handler) {
    Out out;
    const std::size_t length = head.size() + payload->size();
    if (head.size() > kTail - kBulkLengthMax) {
        // A head too long for the tail: formatted as a whole.
        out.head = *prefix;
        appendBulkLength(out.head, length);
        out.head += head;
    } else {
        char* t = putBulkLength(out.tail, length);
        t = std::copy(head.begin(), head.end(), t);
        out.tailSize = static_cast<std::uint8_t>(t - out.tail);
        out.prefix = prefix;
    }
    out.payload = std::move(payload);
    enqueue(std::move(out), std::move(handler));
}

void RedisLink::subscribe(std::string_view verb, std::string_view channel, PushHandler onMessage,
                          ReplyHandler confirmed) {
    {
        std::lock_guard lock(mu_);
        if (open_) {
            subscriber_ = true;
            channels_[std::string(channel)] =
                std::make_shared<const PushHandler>(std::move(onMessage));
        }
    }
    command({verb, channel}, std::move(confirmed));
}

void RedisLink::unsubscribe(std::string_view verb, std::string_view channel,
                            ReplyHandler confirmed) {
    {
        std::lock_guard lock(mu_);
        channels_.erase(std::string(channel));
    }
    const std::string_view args[] = {verb, channel};
    enqueue(Out{format(args), {}}, std::move(confirmed),
            verb == "SUNSUBSCRIBE" ? std::string(channel) : std::string());
}

// Writes what is queued, in batches: each batch's heads and small payloads
// are copied into one piece (a gather write takes at most 64 pieces per
// system call), a larger payload is written from its shared buffer. A batch
// goes out at once while the socket takes it; only the rest of one it cannot
// take waits for a completion.
void RedisLink::flush() {
    for (int batch = 0;; ++batch) {
        {
            std::lock_guard lock(mu_);
            if (outHead_ == out_.size() || !connected()) {
                flushPosted_ = false;
                return;
            }
            if (batch == kTurnBatches) {  // the thread's other work first
                asio::post(ctx_, [this] { flush(); });
                return;
            }
            std::size_t bytes = 0;
            while (outHead_ < out_.size() && writing_.size() < kBatchOuts && bytes < kBatchBytes) {
                bytes += sizeOf(out_[outHead_]);
                writing_.push_back(std::move(out_[outHead_++]));
            }
            // The queue keeps its storage: emptied, or its written front
            // dropped once it is the larger part.
            if (outHead_ == out_.size()) {
                out_.clear();
                outHead_ = 0;
            } else if (outHead_ >= 4 * kBatchOuts && 2 * outHead_ >= out_.size()) {
                out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outHead_));
                outHead_ = 0;
            }
        }
        gather();
        boost::system::error_code ec;
        const std::size_t n = asio::write(socket_, bufs_, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return writeRest(n);
        written();
        if (ec) {
            {
                std::lock_guard lock(mu_);
                flushPosted_ = false;  // no write in flight
            }
            return fail(ec.message());
        }
    }
}

void RedisLink::gather() {
    std::size_t staged = 0;
    for (const Out& o : writing_)
        staged += sizeOf(o) - (o.payload && o.payload->size() > kCopyMax ? o.payload->size() : 0);
    stage_.clear();
    stage_.reserve(staged);  // no reallocation below: the pieces point into it
    bufs_.clear();
    const char* from = stage_.data();
    auto cut = [&] {
        const char* to = stage_.data() + stage_.size();
        if (to > from) bufs_.emplace_back(from, static_cast<std::size_t>(to - from));
        from = to;
    };
    for (const Out& o : writing_) {
        if (o.prefix) {
            stage_ += *o.prefix;
            stage_.append(o.tail, o.tailSize);
        } else {
            stage_ += o.head;
        }
        if (!o.payload) continue;
        if (o.payload->size() > kCopyMax) {
            cut();
            bufs_.emplace_back(o.payload->data(), o.payload->size());
        } else {
            stage_.append(o.payload->view());
        }
        stage_ += kCrlf;
    }
    cut();
}

// The batch is out (or its connection gone): its references and its count go.
void RedisLink::written() {
    std::size_t bytes = 0;
    for (const Out& o : writing_) bytes += sizeOf(o);
    writing_.clear();  // the payloads' references go before the count says so
    queued_.fetch_sub(bytes, std::memory_order_release);
    std::unique_lock lock(mu_);
    wakeDrained(lock);
}

// The socket took `done` bytes of the batch: the rest once it takes more.
void RedisLink::writeRest(std::size_t done) {
    std::size_t i = 0;
    while (i < bufs_.size() && done >= bufs_[i].size()) done -= bufs_[i++].size();
    bufs_.erase(bufs_.begin(), bufs_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!bufs_.empty()) bufs_.front() += done;
    const std::uint64_t gen = generation_;
    asio::async_write(socket_, bufs_, [this, gen](boost::system::error_code ec, std::size_t) {
        written();
        if (gen == generation_ && !ec) return flush();
        if (gen == generation_) fail(ec.message());
        // A write of a lost connection: the next connection's queue, if any,
        // is written now that no write is in flight.
        std::lock_guard lock(mu_);
        if (outHead_ < out_.size() && connected()) {
            asio::post(ctx_, [this] { flush(); });
        } else {
            flushPosted_ = false;
        }
    });
}

void RedisLink::read() {
    const std::uint64_t gen = generation_;
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(in_), [this, gen](boost::system::error_code ec, std::size_t n) {
            if (gen != generation_) return;
            reading_ = false;
            if (ec == asio::error::eof) return fail("closed by Redis");
            if (ec) return fail(ec.message());
            // Behind: the read filled the buffer and more is waiting already
            // (a read that filled it exactly may have taken all there was).
            bool behind = n == in_.size();
            if (behind) {
                boost::system::error_code unused;
                behind = socket_.available(unused) > 0;
            }
            if (behind || behind_.load(std::memory_order_relaxed)) setBehind(behind);
            std::string_view data(in_.data(), n);
            // Nothing half-read in the reader: the replies
            // to publishes at the front are taken at once.
            if (readerIdle(reader_)) takeIntegerReplies(data);
            if (!data.empty() && redisReaderFeed(reader_, data.data(), data.size()) != REDIS_OK)
                return fail("protocol error");
            for (;;) {
                void* reply = nullptr;
                if (redisReaderGetReply(reader_, &reply) != REDIS_OK) return fail("protocol error");
                if (reply == nullptr) break;
                auto* r = static_cast<redisReply*>(reply);
                const bool ok = dispatch(r);
                freeReplyObject(r);
                if (!ok) return fail("a reply to no command");
                if (gen != generation_) return;  // a handler stopped the link
            }
            if (!afterRead_) return read();
            afterRead_([this, gen] {
                asio::post(ctx_, [this, gen] {
                    if (gen == generation_ && connected()) read();
                });
            });
        });
}

// Takes the integer replies (":<n>\r\n") at the front of `data` that answer
// commands nobody waits on (a publish's count of receivers), without making a
// reply object for each; stops at anything else, which the reader parses.
void RedisLink::takeIntegerReplies(std::string_view& data) {
    std::lock_guard lock(mu_);
    while (data.size() >= 4 && data[0] == ':' && !replies_.empty() &&
           replies_.front().anonymous()) {
        std::size_t i = 1;
        if (data[i] == '-') ++i;
        const std::size_t digits = i;
        while (i < data.size() && data[i] >= '0' && data[i] <= '9') ++i;
        if (i == digits || i + 1 >= data.size() || data[i] != '\r' || data[i + 1] != '\n') break;
        data.remove_prefix(i + 2);
        if (--replies_.front().count == 0) replies_.pop_front();
        answered_ = true;
    }
}

// Hands one reply to its command's handler, or a message to its channel's.
// False when the reply answers nothing (the stream is out of step).
bool RedisLink::dispatch(redisReply* r) {
    ReplyHandler handler;
    std::shared_ptr<const PushHandler> push;
    std::string dropped;
    bool isDrop = false;
    {
        std::lock_guard lock(mu_);
        const bool message =
            subscriber_ && r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
            (isString(r->element[0], "smessage") || isString(r->element[0], "message"));
        if (message) {
            const redisReply* ch = r->element[1];
            auto it = channels_.find(std::string(ch->str, ch->len));
            if (it != channels_.end()) push = it->second;
        } else {
            // Redis drops a shard channel's subscribers itself when the slot
            // moves: a confirmation nobody asked for, told apart from the
            // answer to our own SUNSUBSCRIBE of that channel, which is next.
            if (subscriber_ && r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
                isString(r->element[0], "sunsubscribe") &&
                r->element[1]->type == REDIS_REPLY_STRING) {
                const std::string_view ch(r->element[1]->str, r->element[1]->len);
                if (replies_.empty() || replies_.front().unsubscribes != ch) {
                    dropped.assign(ch);
                    isDrop = channels_.erase(dropped) > 0;
                    if (!isDrop) return true;
                }
            }
            if (!isDrop) {
                if (replies_.empty()) return false;
                Pending& p = replies_.front();
                if (p.count > 1) {
                    --p.count;  // anonymous: no handler to take
                } else {
                    handler = std::move(p.handler);
                    replies_.pop_front();
                }
                answered_ = true;
            }
        }
    }
    if (isDrop) {
        if (onDropped_) onDropped_(dropped);
    } else if (push) {
        const redisReply* ch = r->element[1];
        const redisReply* m = r->element[2];
        (*push)(std::string_view(ch->str, ch->len), std::string_view(m->str, m->len));
    } else if (handler) {
        handler(r);
    }
    return true;
}

std::size_t RedisLink::sizeOf(const Out& o) {
    return o.head.size() + (o.prefix ? o.prefix->size() + o.tailSize : 0) +
           (o.payload ? o.payload->size() + kCrlf.size() : 0);
}

std::string describeReply(const redisReply* r) {
    if (r == nullptr) return "connection lost";
    switch (r->type) {
        case REDIS_REPLY_ERROR:
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_STRING:
            return std::string(r->str, r->len);
        case REDIS_REPLY_INTEGER:
            return std::to_string(r->integer);
        case REDIS_REPLY_NIL:
            return "nil";
        case REDIS_REPLY_ARRAY:
            return "array of " + std::to_string(r->elements);
    }
    return "unknown reply";
}

}  // namespace quelvant::cluster
