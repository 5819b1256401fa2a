// The node's connections, for the drain that stops it: each I/O thread keeps
// the WebSocket connections and HTTP sessions it runs, touched by that thread
// only, so tracking takes no lock. Made only when the node drains on a stop
// signal ("shutdown" in config.json).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "connection/socket.hpp"

namespace quelvant {

class Client;

class ConnRegistry {
  public:
    explicit ConnRegistry(std::size_t threads) : threads_(threads) {}
    ConnRegistry(const ConnRegistry&) = delete;
    ConnRegistry& operator=(const ConnRegistry&) = delete;

    // On the connection's thread `io`. A client is tracked from its upgrade
    // until its teardown has ended it.
    void add(std::size_t io, Client& c);
    void remove(std::size_t io, Client& c);
    void addHttp(std::size_t io, Socket& s) { threads_[io].http.insert(&s); }
    void removeHttp(std::size_t io, Socket& s) { threads_[io].http.erase(&s); }

    // Once closing has begun, no connection is let in: new HTTP sessions end at
    // once and a new WebSocket connection is closed with 1001 "Going away".
    bool closing() const { return closing_.load(std::memory_order_acquire); }
    // From any thread, once: sets closing() and calls the listener's stop.
    void beginClosing();
    // The listener's way to stop accepting, called by beginClosing (at once if
    // closing has begun already); an empty function takes it back.
    void onClosing(std::function<void()> stopListening);

    struct Entry {
        std::weak_ptr<Client> client;
        bool backend = false;
    };
    // On thread `io`, after beginClosing: its WebSocket connections, and its
    // HTTP sessions are ended (their reads end; each session closes itself).
    std::vector<Entry> takeThread(std::size_t io);

    // WebSocket connections tracked now.
    std::size_t live() const { return live_.load(std::memory_order_acquire); }
    // Waits until none is tracked or `deadline` passes; true when none is.
    bool waitEmpty(std::chrono::steady_clock::time_point deadline);

  private:
    struct Thread {
        std::unordered_set<Client*> clients;
        std::unordered_set<Socket*> http;
    };
    std::vector<Thread> threads_;
    std::atomic<std::size_t> live_{0};
    std::atomic<bool> closing_{false};
    std::mutex mu_;  // guards stop_, and live_ reaching 0 for waitEmpty
    std::condition_variable empty_;
    std::function<void()> stop_;
};

}  // namespace quelvant
