#include "connection/poller.hpp"

#include <unistd.h>

#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "connection/serve.hpp"
#include "connection/websocket.hpp"

namespace quelvant {

asio::execution_context::id Poller::id;

namespace {

// Entries are at least 8-byte aligned: the low bit carries the kind.
std::uint64_t tagged(void* entry, Poller::Kind kind) {
    return reinterpret_cast<std::uintptr_t>(entry) | static_cast<std::uintptr_t>(kind);
}

boost::system::error_code lastError() {
    return {errno, boost::system::system_category()};
}

}  // namespace

// Asio's reactor runs perform() when the set has an edge (or at once, when
// the last fetch may have left entries); complete() then runs on the thread as
// any handler. The poller owns the operation and starts it again after each
// batch. These are Asio's internals, read in 1.81: another Boost must be read again.
static_assert(BOOST_VERSION == 108100, "Poller::Fetch is an operation of Asio 1.81's reactor");
struct Poller::Fetch : asio::detail::reactor_op {
    explicit Fetch(Poller& p) : reactor_op({}, &Fetch::perform, &Fetch::complete), poller(p) {}

    static status perform(reactor_op* base) {
        Poller& p = static_cast<Fetch*>(base)->poller;
        const int n = ::epoll_wait(p.epfd_, p.events_.data(), kBatch, 0);
        if (n <= 0) return not_done;  // nothing after all (or EINTR): the next edge
        p.fetched_ = n;
        // A full batch may have left entries: the next start fetches at once.
        return n < kBatch ? done_and_exhausted : done;
    }
    static void complete(void* owner, asio::detail::operation* base,
                         const boost::system::error_code& ec, std::size_t) {
        // Without an owner the io_context destroys it: the poller frees it.
        if (!owner || ec) return;
        static_cast<Fetch*>(base)->poller.dispatch();
    }

    Poller& poller;
};

// The events of a batch that took too long, a turn's time at a time: each
// turn goes behind whatever came meanwhile (newer events among it).
struct Poller::LateRun {
    asio::io_context& ctx;
    std::vector<std::pair<std::shared_ptr<WsConn>, std::uint32_t>> events;
    std::size_t next = 0;

    static void turn(std::shared_ptr<LateRun> run) {
        const auto start = std::chrono::steady_clock::now();
        while (run->next < run->events.size()) {
            auto [conn, ev] = std::move(run->events[run->next++]);
            conn->polled(ev);
            if (run->next < run->events.size() &&
                std::chrono::steady_clock::now() - start >= kBatchTime) {
                asio::io_context& ctx = run->ctx;
                asio::post(ctx, [run = std::move(run)]() mutable { turn(std::move(run)); });
                return;
            }
        }
    }
};

Poller::Poller(asio::io_context& ctx)
    : service(ctx), ctx_(ctx), reactor_(asio::use_service<asio::detail::reactor>(ctx)) {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    if (const int err = reactor_.register_descriptor(epfd_, reactorData_)) {
        ::close(epfd_);
        throw std::system_error(err, std::generic_category(), "poller");
    }
    // The io_context runs the reactor only once something asks it to.
    reactor_.init_task();
    fetch_ = std::make_unique<Fetch>(*this);
    wait();
}

Poller::~Poller() {
    if (!stopped_) shutdown();
    ::close(epfd_);
}

void Poller::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    // The set stays open until the service goes: connections torn down with
    // the io_context may still take their descriptors out of it. The pending
    // fetch is abandoned to the io_context, which destroys it without running it.
    reactor_.deregister_descriptor(epfd_, reactorData_, false);
    reactor_.cleanup_descriptor_data(reactorData_);
}

bool Poller::add(int fd, void* entry, Kind kind, std::uint32_t events,
                 boost::system::error_code& ec) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tagged(entry, kind);
    added_.fetch_add(1, std::memory_order_release);
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
    ec = lastError();
    return false;
}

bool Poller::modify(int fd, void* entry, Kind kind, std::uint32_t events,
                    boost::system::error_code& ec) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tagged(entry, kind);
    if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    ec = lastError();
    return false;
}

void Poller::remove(int fd) {
    epoll_event ev{};
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
}

void Poller::wait() {
    if (stopped_) return;
    fetch_->ec_ = {};
    reactor_.start_op(asio::detail::reactor::read_op, epfd_, reactorData_, fetch_.get(), true,
                      true);
}

void Poller::dispatch() {
    const int n = std::exchange(fetched_, 0);
    [[maybe_unused]] const std::uint64_t added = added_.load(std::memory_order_acquire);
    // A connection that an earlier entry of this batch ended is still alive:
    // it lets its last reference go by a post, after this handler.
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<LateRun> late;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t d = events_[static_cast<std::size_t>(i)].data.u64;
        const std::uint32_t events = events_[static_cast<std::size_t>(i)].events;
        void* entry = reinterpret_cast<void*>(static_cast<std::uintptr_t>(d & ~std::uint64_t{1}));
        if ((d & 1) == static_cast<std::uint64_t>(Kind::Arrival)) {
            arrivalReady(entry, events);
        } else if (late) {
            late->events.emplace_back(static_cast<WsConn*>(entry)->held(), events);
        } else {
            static_cast<WsConn*>(entry)->polled(events);
            // The clock is read every 8 entries.
            if (i % 8 == 7 && std::chrono::steady_clock::now() - start >= kBatchTime)
                late = std::make_shared<LateRun>(LateRun{ctx_, {}});
        }
    }
    if (late)
        asio::post(ctx_, [run = std::move(late)]() mutable { LateRun::turn(std::move(run)); });
    wait();
}

}  // namespace quelvant
