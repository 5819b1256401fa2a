/*
 * Tracks each I/O thread's WebSocket clients and HTTP sockets for the drain. add and remove keep
 * live_ in step with the client sets, and remove wakes waitEmpty once closing has begun and the
 * count reaches zero. beginClosing and onClosing meet under mu_, so the listener's stop runs once,
 * whichever comes first.
 */
#include "connection/registry.hpp"

#include "connection/client.hpp"

namespace quelvant {

void ConnRegistry::add(std::size_t io, Client& c) {
    threads_[io].clients.insert(&c);
    live_.fetch_add(1, std::memory_order_acq_rel);
}

void ConnRegistry::remove(std::size_t io, Client& c) {
    // A client not in the set leaves live_ untouched, so a second remove cannot count it twice.
    if (threads_[io].clients.erase(&c) == 0) return;
    if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1 && closing()) {
        std::lock_guard lock(mu_);  // so that a waiter between its check and its wait sees it
        empty_.notify_all();
    }
}

void ConnRegistry::beginClosing() {
    std::function<void()> stop;
    {
        std::lock_guard lock(mu_);
        // Only the first call goes on. The stop is run outside the lock.
        if (closing_.exchange(true, std::memory_order_acq_rel)) return;
        stop = std::move(stop_);
    }
    if (stop) stop();
}

void ConnRegistry::onClosing(std::function<void()> stopListening) {
    {
        std::lock_guard lock(mu_);
        // Checked under mu_, where beginClosing sets closing_: the stop is either stored and taken
        // there, or called here.
        if (!closing()) {
            stop_ = std::move(stopListening);
            return;
        }
    }
    if (stopListening) stopListening();
}

std::vector<ConnRegistry::Entry> ConnRegistry::takeThread(std::size_t io) {
    Thread& t = threads_[io];
    std::vector<Entry> out;
    out.reserve(t.clients.size());
    for (Client* c : t.clients) {
        // Alive: a client leaves the set in its teardown, on this thread.
        out.push_back(Entry{std::static_pointer_cast<Client>(c->shared_from_this()), c->isBackend});
    }
    for (Socket* s : t.http) {
        boost::system::error_code ec;
        s->shutdown(Socket::shutdown_both, ec);
    }
    return out;
}

bool ConnRegistry::waitEmpty(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return empty_.wait_until(lock, deadline, [this] { return live() == 0; });
}

}  // namespace quelvant
