// The socket type of an accepted connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quelvant {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Bound to its I/O thread's io_context by type: the concrete executor makes the
// socket and each of its pending operations smaller than the type-erased default,
// which counts for every idle connection.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

}  // namespace quelvant
