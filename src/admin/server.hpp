// The admin listener: plain HTTP/1.1 for the operator on its own address and
// port, served by a thread and io_context of its own, away from the relay's
// I/O threads. GET or HEAD of /metrics, /healthz, /readyz and /rooms.
// What a peer of this port can hold is bounded: the request head's size, the
// time it may stay idle or slow, and the number of connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "cluster/counts.hpp"
#include "config.hpp"

namespace quelvant {

class Hub;
class CounterRegistry;
class Readiness;

namespace admin {

struct Limits {
    std::size_t headBytes = 8192;           // request line and headers
    std::chrono::milliseconds idle{10000};  // for each read or write
    std::size_t connections = 32;           // more are closed as they come
    std::size_t defaultRooms = 100;         // /rooms without ?limit=
    std::size_t maxRooms = 1000;            // /rooms?limit= above this is cut to it
};

// Where the parts of the node the routes read live; all outlive the server.
struct Sources {
    Hub& hub;
    const CounterRegistry& counters;
    const Readiness& readiness;
    std::function<cluster::Counts()> cluster{};  // in cluster mode only: any thread
};

class Server {
  public:
    Server(const AdminConfig& config, Sources sources, Limits limits = {});
    ~Server();  // stops serving: the server's thread ends before its state goes
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens: nothing, or the error text for the fatal line
    // ("listen tcp 127.0.0.1:9090: bind: address already in use").
    std::optional<std::string> listen();
    // "127.0.0.1:9090", "[::1]:9090": where it listens, the port as bound.
    std::string address() const;
    // Serves on a thread of its own until the process ends or the server is destroyed.
    void start();

  private:
    const AdminConfig config_;
    Sources src_;
    Limits limits_;
    boost::asio::io_context ctx_{1};
    boost::asio::ip::tcp::acceptor acceptor_{ctx_};
    std::size_t open_ = 0;  // connections now, on the server's thread only
    std::thread thread_;

    struct Session;
    friend struct Session;
};

}  // namespace admin
}  // namespace quelvant
