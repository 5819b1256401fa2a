// A connection's life: the HTTP requests it carries, and, once one of them is
// upgraded, the relay connection with its reader, teardown and writer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string>

#include "connection/limits.hpp"
#include "connection/services.hpp"
#include "connection/socket.hpp"

namespace quelvant {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Hub;

// Serves the HTTP/1.x requests of one accepted TCP connection; the routed ones
// go to the WebSocket accept, and the first accepted upgrade becomes a relay
// connection that lasts until the connection ends. `io` names its I/O thread.
// `peer` is the address that accept reported.
// Runs on that thread once the request begins to arrive. `arrival` goes with
// the connection until its end.
void startHttpSession(Socket socket, const tcp::endpoint& peer, Services& s, std::size_t io,
                      Arrival arrival);

// The handshake timeout while the connection is still HTTP: 408, one
// non-blocking attempt to send it, and the end of the connection.
void answerHandshakeTimeout(Socket& socket);

// The relay connection on an upgraded socket: makes the Client and starts its
// reader, which lives in its completions from here on; the teardown cancels the
// connection once the reader has ended. `initial` holds the bytes that followed
// the upgrade request.
void serveWebSocket(Services& s, Socket socket, std::string initial, std::string ip, std::size_t io,
                    Arrival arrival);

// "host:port", "[v6]:port"; IPv4 peers of a dual-stack socket as IPv4.
std::string peerAddress(const tcp::endpoint& peer);

}  // namespace quelvant
