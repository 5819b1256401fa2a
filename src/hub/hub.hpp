// The relay hub: rooms, their members and their backends, changed only on the
// hub's own thread, one event at a time. Connections reach it only through the
// three hand-offs, each of which resumes the caller once the hub has handled
// the item; that wait is what holds back a backend faster than the hub.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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
    asio::awaitable<void> register_(const ClientPtr& c);
    asio::awaitable<void> unregister(const ClientPtr& c);
    // Messages of one backend that one read brought in, in order; the caller
    // keeps `batch` alive and untouched until the hand-off completes.
    template <class Token>
    auto broadcast(std::vector<Message>& batch, Token&& token) {
        return handOff([this, b = &batch] { onBroadcast(*b); }, std::forward<Token>(token));
    }

    // The event loop; runs on the calling thread and never returns.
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
                asio::post(ctx_, [this, h = std::move(handler), w = std::move(w), ex]() mutable {
                    w();
                    if (!fence_) {
                        asio::post(ex, std::move(h));
                        return;
                    }
                    // A relay completes once every woken writer has had its turn,
                    // so a backend never runs ahead of the threads that write for it.
                    auto fence = std::move(fence_);
                    fence->done = [h = std::make_shared<decltype(h)>(std::move(h)), ex]() mutable {
                        asio::post(ex, std::move(*h));
                    };
                    fence->release();
                });
            },
            token, std::move(work));
    }

    void onRegister(const ClientPtr& c);
    void onUnregister(const ClientPtr& c);
    void onBroadcast(std::vector<Message>& batch);
    void addMember(MemberSet& set, const ClientPtr& c);
    void removeMember(MemberSet& set, Client& c);
    void flushWakes(bool fenced = false);

    asio::io_context ctx_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    IoPool& io_;

    RoomMap<MemberSet> rooms;
    RoomMap<ClientPtr> backend;
    // Writers to wake, by I/O thread; a relay to a small room allocates no list.
    using WakeList = boost::container::small_vector<ClientPtr, 8>;
    std::vector<WakeList> wakes_;
    std::vector<Payload*> relay_;                 // the payloads of the event being relayed
    std::shared_ptr<Fence> fence_;                // set by a fenced flushWakes for handOff
};

inline asio::awaitable<void> Hub::register_(const ClientPtr& c) {
    return handOff([this, c] { onRegister(c); }, asio::use_awaitable);
}

inline asio::awaitable<void> Hub::unregister(const ClientPtr& c) {
    return handOff([this, c] { onUnregister(c); }, asio::use_awaitable);
}

std::unique_ptr<Hub> NewHub(IoPool& io);

}  // namespace quelvant
