// The I/O thread's own epoll set for its relay connections. A descriptor here
// costs the kernel's entry and nothing of Asio's: no per-socket reactor state
// and no operation on the heap while it waits. Asio's reactor watches the set
// through one pending operation of the poller's own; when the set is ready,
// its entries are fetched in one batch and each goes to its owner.
#pragma once

#include <sys/epoll.h>

// Asio's reactor header needs the io_context's first.
#include <boost/asio/io_context.hpp>
//
#include <array>
#include <atomic>
#include <boost/asio/detail/reactor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace quelvant {

namespace asio = boost::asio;

class Poller : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    // Who an entry belongs to: a relay connection (WsConn), or an accepted
    // socket whose request has not arrived yet (its owner in serve.hpp).
    enum class Kind : std::uint8_t { Conn = 0, Arrival = 1 };
    // Edge-triggered, registered once: a wait costs no system call.
    static constexpr std::uint32_t kConnEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    static constexpr std::uint32_t kArrivalEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

    explicit Poller(asio::io_context& ctx);
    ~Poller() override;

    asio::io_context::executor_type executor() const { return ctx_.get_executor(); }

    // From any thread: `fd` joins the set, its events going to `entry`. False
    // with `ec` on failure (the descriptor is left to the caller).
    bool add(int fd, void* entry, Kind kind, std::uint32_t events, boost::system::error_code& ec);
    // Gives a descriptor of the set to another entry; the kernel looks at the
    // descriptor again, so readiness that is there already is reported anew.
    bool modify(int fd, void* entry, Kind kind, std::uint32_t events,
                boost::system::error_code& ec);
    // Takes `fd` out of the set (before it is handed to Asio's reactor); no
    // event for it comes after this call. Closing the descriptor does as much.
    void remove(int fd);

    // Ready entries fetched in one wake-up at most; the rest follow on the next.
    static constexpr int kBatch = 128;
    // A batch's connections may each bring costly work (a large handshake
    // message to decode, a long write): past this much time in one batch, the
    // rest of its connections' events wait for later turns of the thread, this
    // much time each, with other work and newer events between them, so that
    // a batch cannot hold the thread for 128 connections' turns.
    static constexpr std::chrono::microseconds kBatchTime{1000};

  private:
    // The wait on the set, as an operation of Asio's reactor: it fetches the
    // ready entries itself, first at once (when the last fetch filled the
    // batch or an edge came meanwhile) and otherwise on the set's next edge. A
    // wait for readiness would be re-armed with an epoll_ctl every time.
    struct Fetch;
    struct LateRun;
    void shutdown() override;
    void wait();
    void dispatch();

    asio::io_context& ctx_;
    asio::detail::reactor& reactor_;
    asio::detail::reactor::per_descriptor_data reactorData_ = nullptr;
    int epfd_ = -1;
    bool stopped_ = false;
    std::unique_ptr<Fetch> fetch_;
    int fetched_ = 0;
    std::array<epoll_event, kBatch> events_;
    // What another thread made before adding it (an Arrived) is seen by this
    // thread through the kernel; this pairs the two for ThreadSanitizer,
    // which does not see that.
    std::atomic<std::uint64_t> added_{0};
};

}  // namespace quelvant
