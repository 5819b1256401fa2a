#include "connection/poller.hpp"

#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstdint>
#include <system_error>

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

Poller::Poller(asio::io_context& ctx) : service(ctx), ctx_(ctx), watch_(ctx.get_executor()) {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    boost::system::error_code ec;
    watch_.assign(epfd_, ec);  // closed with it
    if (ec) {
        ::close(epfd_);
        throw std::system_error(ec, "poller");
    }
    wait();
}

Poller::~Poller() = default;

void Poller::shutdown() {
    // The set stays open until the service goes: connections torn down with
    // the io_context may still take their descriptors out of it.
    boost::system::error_code ec;
    watch_.cancel(ec);
}

bool Poller::add(int fd, void* entry, Kind kind, std::uint32_t events,
                 boost::system::error_code& ec) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tagged(entry, kind);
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
    watch_.async_wait(asio::posix::descriptor_base::wait_read,
                      [this](const boost::system::error_code& ec) {
                          if (!ec) dispatch();
                      });
}

void Poller::dispatch() {
    epoll_event ev[kBatch];
    int n = ::epoll_wait(epfd_, ev, kBatch, 0);
    if (n < 0) n = 0;  // EINTR: the wait below fires again at once
    // A connection that an earlier entry of this batch ended is still alive:
    // it lets its last reference go by a post, after this handler.
    for (int i = 0; i < n; ++i) {
        const std::uint64_t d = ev[i].data.u64;
        void* entry = reinterpret_cast<void*>(static_cast<std::uintptr_t>(d & ~std::uint64_t{1}));
        if ((d & 1) == static_cast<std::uint64_t>(Kind::Arrival)) {
            arrivalReady(entry, ev[i].events);
        } else {
            static_cast<WsConn*>(entry)->polled(ev[i].events);
        }
    }
    // Re-armed with the set's readiness looked at again: entries left beyond
    // the batch fire it at once.
    wait();
}

}  // namespace quelvant
