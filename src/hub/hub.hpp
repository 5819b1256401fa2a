// The relay hub: rooms, their members and their backends, changed one event at
// a time under the hub lock. Connections reach it only through the three
// hand-offs, each of which resumes the caller once the hub has handled the item;
// that wait is what holds back a backend faster than the hub.
//
// The hub is one serial executor (hub/serial.hpp): a hand-off that finds it idle,
// with nothing waiting, is handled at once on the thread that makes it; one that
// finds it busy waits in its queue, which the hub threads (`Run`) work through.
// Either way events are handled in the order they were handed over, never two at
// once.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connection/client.hpp"
#include "connection/payload.hpp"
#include "hub/message.hpp"
#include "hub/serial.hpp"
#include "io_pool.hpp"

namespace quelvant {

class Hub {
public:
    explicit Hub(IoPool& io);
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // The hand-offs. Each completes, on the caller's executor, once the hub has
    // taken and handled the item. They take references and are called with named
    // values: GCC 12 mishandles non-trivial temporaries inside co_await expressions.
    template <class Token>
    auto register_(const ClientPtr& c, Token&& token) {
        return handOff([this, c] { onRegister(c); }, std::forward<Token>(token));
    }
    asio::awaitable<void> unregister(const ClientPtr& c);
    // Messages of one backend that one read brought in, in order; the caller
    // keeps `batch` alive and untouched until the hand-off completes.
    template <class Token>
    auto broadcast(std::vector<Message>& batch, Token&& token) {
        return handOff([this, b = &batch] { onBroadcast(*b); }, std::forward<Token>(token));
    }

    // The event loop for hand-offs that found the hub busy; runs on the calling
    // thread and never returns. Two threads run it: while one writes the log
    // lines of the event it ran, the other goes on with the queue.
    void Run();

private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    template <class V>
    using RoomMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
    using MemberSet = std::vector<ClientPtr>;  // each member knows its index: O(1) removal

    // Counts the wake-up posts of one relay; the last to run lets the sender go.
    struct Fence {
        std::atomic<int> left{1};  // one for the hub itself, released once `done` is set
        std::function<void()> done;
        void release() {
            if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) done();
        }
    };

    template <class F, class Token>
    auto handOff(F work, Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this](auto handler, F w) {
                auto ex = asio::get_associated_executor(handler);
                serial_.submit([this, h = std::move(handler), w = std::move(w),
                                ex]() mutable noexcept {
                    w();
                    complete(std::move(h), ex);
                });
            },
            token, std::move(work));
    }

    // Resumes the sender of the event just handled, on its own executor (never
    // inside the hand-off's initiation). A relay completes once every woken writer
    // has had its turn, so a backend never runs ahead of the threads that write for it.
    template <class Handler, class Executor>
    void complete(Handler h, const Executor& ex) {
        if (!fence_) {
            asio::post(ex, std::move(h));
            return;
        }
        auto fence = std::move(fence_);
        fence->done = [h = std::make_shared<Handler>(std::move(h)), ex]() mutable {
            asio::post(ex, std::move(*h));
        };
        fence->release();
    }

    void onRegister(const ClientPtr& c);
    void onUnregister(const ClientPtr& c);
    void onBroadcast(std::vector<Message>& batch);
    void addMember(MemberSet& set, const ClientPtr& c);
    void removeMember(MemberSet& set, Client& c);
    void flushWakes(bool fenced = false);

    Serial serial_;  // the hub lock: every event runs inside it

    IoPool& io_;

    RoomMap<MemberSet> rooms;
    RoomMap<ClientPtr> backend;
    // Writers to wake, by I/O thread; a relay to a small room allocates no list.
    using WakeList = boost::container::small_vector<ClientPtr, 8>;
    std::vector<WakeList> wakes_;
    std::vector<Payload*> relay_;                 // the payloads of the event being relayed
    std::shared_ptr<Fence> fence_;                // set by a fenced flushWakes for complete
};

inline asio::awaitable<void> Hub::unregister(const ClientPtr& c) {
    return handOff([this, c] { onUnregister(c); }, asio::use_awaitable);
}

std::unique_ptr<Hub> NewHub(IoPool& io);

}  // namespace quelvant
