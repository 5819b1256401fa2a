#include "connection/socket.hpp"

#include <unistd.h>

#include <boost/version.hpp>

namespace quelvant {

namespace {

// Asio keeps a socket's mode bits in its implementation, which it does not
// expose; a pointer to the protected member, formed through a derived class,
// reaches them on any socket.
// Those names are Asio's internals, read in 1.81: another Boost must be read again.
static_assert(BOOST_VERSION == 108100, "ImplAccess reaches into Asio 1.81's socket internals");
struct ImplAccess : Socket {
    static auto& state(Socket& s) { return (s.*(&ImplAccess::impl_)).get_implementation().state_; }
};

}  // namespace

Socket adoptAccepted(asio::io_context& ctx, const tcp& protocol, int fd,
                     boost::system::error_code& ec) {
    Socket s(ctx);
    s.assign(protocol, fd, ec);  // registers the descriptor with the thread's epoll
    if (ec) {
        ::close(fd);
        return s;
    }
    namespace ops = asio::detail::socket_ops;
    auto& state = ImplAccess::state(s);
    // accept4 set O_NONBLOCK: without these bits Asio would set it again with
    // an ioctl before the first operation.
    state = static_cast<ops::state_type>(state | ops::user_set_non_blocking |
                                         ops::internal_non_blocking);
    // An assigned descriptor might have duplicates elsewhere, so Asio would
    // remove its epoll entry by hand at close; this one has none.
    state = static_cast<ops::state_type>(state & ~ops::possible_dup);
    return s;
}

}  // namespace quelvant
