// A connection's life: the HTTP requests it carries, and, once one of them is
// upgraded, the relay connection with its reader, teardown and writer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "connection/limits.hpp"
#include "connection/poller.hpp"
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

struct ArrivalTimer;

// An accepted socket that waits for its request in its I/O thread's Poller
// set, outside Asio's reactor, so that the usual upgrade never registers it
// there. Made on the accept thread, which adds it to the set (Poller::Kind::Arrival).
struct Arrived {
    int fd;
    tcp::endpoint peer;
    Arrival arrival;
    Services* svc;
    std::size_t io;
    Poller* poller;
    // With a handshake timeout: the timer that the request races, shared with
    // the timer's wait (the listener's).
    std::shared_ptr<ArrivalTimer> timer{};
};

// The handshake timeout's timer of an Arrived, on its thread. Whichever comes
// first, the request or the deadline, marks it settled; the other then does
// nothing. The deadline takes the descriptor out of the set (no event for it
// follows) and answers 408.
struct ArrivalTimer {
    explicit ArrivalTimer(asio::io_context& ctx) : timer(ctx) {}
    asio::steady_timer timer;
    Arrived* arrived = nullptr;  // until settled
};
// Its request begins to arrive (Poller::dispatch, on its thread): as
// startHttpSession, and the Arrived is let go.
void arrivalReady(void* arrived, std::uint32_t events);

// The handshake timeout while the connection is still HTTP: 408, one
// non-blocking attempt to send it, and the end of the connection.
void answerHandshakeTimeout(Socket& socket);
// The same on a descriptor that no Asio socket holds; it is closed.
void answerHandshakeTimeout(int fd);

// The relay connection on an upgraded socket: makes the Client and starts its
// reader, which lives in its completions from here on; the teardown cancels the
// connection once the reader has ended. `initial` holds the bytes that followed
// the upgrade request. The descriptor `fd` waits in `poller`'s set from here
// on: `inPoller` when it is there already (an Arrived's).
void serveWebSocket(Services& s, Poller& poller, int fd, bool inPoller, std::string initial,
                    std::string ip, std::size_t io, Arrival arrival);
// The same for a socket that Asio's reactor held (the HTTP session's): it
// leaves the reactor for the poller's set.
void serveWebSocket(Services& s, Socket socket, std::string initial, std::string ip, std::size_t io,
                    Arrival arrival);

// "host:port", "[v6]:port"; IPv4 peers of a dual-stack socket as IPv4.
std::string peerAddress(const tcp::endpoint& peer);

}  // namespace quelvant
