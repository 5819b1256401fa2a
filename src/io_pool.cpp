#include "io_pool.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "connection/poller.hpp"

namespace quelvant {

IoPool::IoPool(std::size_t threads) {
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) {
        // Hint 1: each context is run by one thread. The reactor keeps its locks
        // all the same, and must: the accept thread registers sockets and queues
        // their first wait on these contexts, and the hub posts to them.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
        // Asio makes a context's socket service and reactor (three descriptors)
        // with its first socket. Made here, so that a first connection that
        // arrives while descriptors run out is refused like any other rather
        // than throwing out of the accept loop.
        asio::ip::tcp::socket warm(*contexts_.back());
        // The thread's epoll set for its relay connections (and one descriptor
        // more), made here for the same reason.
        asio::use_service<Poller>(*contexts_.back());
    }
}

IoPool::~IoPool() {
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void IoPool::start() {
    for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
}

}  // namespace quelvant
