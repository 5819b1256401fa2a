// Names the coroutines that drive Asio share: the namespace alias, tcp, and
// use_result.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quelvant {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The completion token that hands a coroutine the error code with the results
// (`auto [ec, n] = co_await ...`): a failed read or accept is an ordinary
// outcome here, not an exception.
inline constexpr auto use_result = asio::as_tuple(asio::use_awaitable);

}  // namespace quelvant
