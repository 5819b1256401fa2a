// The socket type of an accepted connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "asio_util.hpp"

namespace quelvant {

// Bound to its I/O thread's io_context by type: the concrete executor makes the
// socket and each of its pending operations smaller than the type-erased default,
// which counts for every idle connection.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

// Takes a descriptor that accept4 returned with SOCK_NONBLOCK, that nothing else
// holds, into a socket of `ctx`. The socket knows it is non-blocking without
// asking the kernel again, and its close leaves the epoll entry to the kernel
// (the last close of a descriptor removes it). On failure the descriptor is
// closed and `ec` says why.
Socket adoptAccepted(asio::io_context& ctx, const tcp& protocol, int fd,
                     boost::system::error_code& ec);

}  // namespace quelvant
