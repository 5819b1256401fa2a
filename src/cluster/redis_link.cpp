#include "cluster/redis_link.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace quelvant::cluster {

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
// One gather write takes at most this much, so that a long queue is written
// in turns and replies are read in between.
constexpr std::size_t kBatchOuts = 256;
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr std::string_view kCrlf = "\r\n";

bool isString(const redisReply* r, std::string_view s) {
    return (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) &&
           std::string_view(r->str, r->len) == s;
}

void appendBulkLength(std::string& out, std::size_t n) {
    out += '$';
    out += std::to_string(n);
    out += kCrlf;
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
      in_(kReadBuffer) {}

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
        if (ec || gen != generation_ || state_ != State::Connecting) return;
        fail("connect timed out");  // too slow: give up this attempt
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

void RedisLink::onConnected() {
    timer_.cancel();
    state_ = State::Up;
    backoff_ = options_.backoffMin;
    boost::system::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    redisReaderFree(reader_);  // a fresh reader: nothing half-read from the last connection
    reader_ = redisReaderCreate();
    {
        std::lock_guard lock(mu_);
        open_ = true;
    }
    up_.store(true, std::memory_order_release);
    read();
    if (onState_) onState_(true);
}

// The connection (or the attempt) is over: everything waiting fails, and a
// new attempt follows after the back-off unless the link was stopped.
std::string RedisLink::lastError() {
    std::lock_guard lock(mu_);
    return lastError_;
}

void RedisLink::fail(std::string why) {
    if (state_ == State::Stopped || state_ == State::Waiting || state_ == State::Idle) return;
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
        for (const Out& o : out_) bytes += sizeOf(o);
        out_.clear();
        queued_.fetch_sub(bytes, std::memory_order_release);
        failed.swap(replies_);
        channels_.clear();
        subscriber_ = false;
    }
    {
        std::unique_lock lock(mu_);
        wakeDrained(lock);
    }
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
    replies_.push_back({std::move(handler), std::move(unsubscribes)});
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

void RedisLink::publish(std::string_view verb, std::string_view channel, std::string_view head,
                        PayloadRef payload, ReplyHandler handler) {
    Out out;
    std::string& h = out.head;
    h.reserve(32 + verb.size() + channel.size() + head.size());
    h += "*3\r\n";
    appendBulkLength(h, verb.size());
    h += verb;
    h += kCrlf;
    appendBulkLength(h, channel.size());
    h += channel;
    h += kCrlf;
    appendBulkLength(h, head.size() + payload->size());
    h += head;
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

void RedisLink::flush() {
    std::vector<asio::const_buffer> bufs;
    {
        std::lock_guard lock(mu_);
        if (out_.empty() || state_ != State::Up) {
            flushPosted_ = false;
            return;
        }
        std::size_t bytes = 0;
        while (!out_.empty() && writing_.size() < kBatchOuts && bytes < kBatchBytes) {
            bytes += sizeOf(out_.front());
            writing_.push_back(std::move(out_.front()));
            out_.pop_front();
        }
    }
    bufs.reserve(writing_.size() * 3);
    for (const Out& o : writing_) {
        bufs.emplace_back(o.head.data(), o.head.size());
        if (o.payload) {
            bufs.emplace_back(o.payload->data(), o.payload->size());
            bufs.emplace_back(kCrlf.data(), kCrlf.size());
        }
    }
    const std::uint64_t gen = generation_;
    asio::async_write(socket_, bufs, [this, gen](boost::system::error_code ec, std::size_t) {
        std::size_t bytes = 0;
        for (const Out& o : writing_) bytes += sizeOf(o);
        writing_.clear();  // the payloads' references go before the count says so
        queued_.fetch_sub(bytes, std::memory_order_release);
        {
            std::unique_lock lock(mu_);
            wakeDrained(lock);
        }
        if (gen == generation_ && !ec) return flush();
        if (gen == generation_) fail(ec.message());
        // A write of a lost connection: the next connection's queue, if any,
        // is written now that no write is in flight.
        std::lock_guard lock(mu_);
        if (!out_.empty() && state_ == State::Up) {
            asio::post(ctx_, [this] { flush(); });
        } else {
            flushPosted_ = false;
        }
    });
}

void RedisLink::read() {
    const std::uint64_t gen = generation_;
    socket_.async_read_some(asio::buffer(in_),
                            [this, gen](boost::system::error_code ec, std::size_t n) {
                                if (gen != generation_) return;
                                if (ec == asio::error::eof) return fail("closed by Redis");
                                if (ec) return fail(ec.message());
                                if (redisReaderFeed(reader_, in_.data(), n) != REDIS_OK)
                                    return fail("protocol error");
                                for (;;) {
                                    void* reply = nullptr;
                                    if (redisReaderGetReply(reader_, &reply) != REDIS_OK)
                                        return fail("protocol error");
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
                                        if (gen == generation_ && state_ == State::Up) read();
                                    });
                                });
                            });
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
                handler = std::move(replies_.front().handler);
                replies_.pop_front();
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
    return o.head.size() + (o.payload ? o.payload->size() + kCrlf.size() : 0);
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
