// The I/O threads: one io_context per thread, each run by exactly one thread,
// so that everything a connection does runs on one thread without strands.
// The hub has no io_context: it is a serial executor (hub/serial.hpp) whose
// queue the hub thread works through.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace quelvant {

namespace asio = boost::asio;

class IoPool {
  public:
    explicit IoPool(std::size_t threads);
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;
    ~IoPool();

    std::size_t size() const { return contexts_.size(); }
    asio::io_context& context(std::size_t i) { return *contexts_[i]; }
    // Round robin over the threads, for each new connection.
    std::size_t pick() { return next_++ % contexts_.size(); }

    // Starts one thread per context; they run until the process ends.
    void start();

  private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

}  // namespace quelvant
