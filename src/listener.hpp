// The TCP listener and accept loop, on the main thread: accepted connections
// are spread over the I/O threads, each served by an HTTP session.
#pragma once

#include <string>

#include "connection/services.hpp"
#include "io_pool.hpp"

namespace quelvant {

// Listens on `addr` (":PORT", every local address, IPv4 and IPv6) and serves
// until a permanent error; returns that error's text. With a connection
// registry, the drain's beginClosing stops it: it returns "" then.
std::string listenAndServe(const std::string& addr, Services& svc, IoPool& io);

// The pause after `failures` temporary accept failures in a row: 5ms doubling up to 1s.
std::chrono::milliseconds acceptBackoff(int failures);
// "5ms", "640ms", "1s".
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace quelvant
