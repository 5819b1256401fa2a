// Test fixtures for cluster mode: a redis-server of the test's own on a free
// loopback port (no persistence, data in a temporary directory), a synchronous
// command helper to look at its keys, and a TCP proxy the test can freeze, to
// cut a node off from Redis without closing its connection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct redisReply;

namespace qtest {

using namespace std::chrono_literals;

struct ReplyFree {
    void operator()(redisReply* r) const;
};
using RedisReply = std::unique_ptr<redisReply, ReplyFree>;

class RedisServer {
  public:
    // Starts redis-server (with `extraArgs` after the fixture's own) and waits
    // (bounded) until it answers PING; throws otherwise.
    explicit RedisServer(std::vector<std::string> extraArgs = {});
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    bool running() const { return pid_ > 0; }

    // Ends the server (SIGKILL: no shutdown work) and waits for it.
    void stop();
    // Starts it again on the same port, empty; waits until it answers.
    void start();

    // One command on a fresh connection; nullptr when the server cannot be reached.
    RedisReply call(const std::vector<std::string>& args) const;
    // The reply as text: a string, status or error as it is, an integer in
    // decimal, nil as "(nil)", an array as its elements joined by ' '.
    std::string text(const std::vector<std::string>& args) const;
    // The `calls` of INFO commandstats' cmdstat_<command>, 0 before the first.
    long calls(const std::string& command) const;

  private:
    bool waitReady(std::chrono::milliseconds timeout) const;

    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::vector<std::string> extraArgs_;
};

// A Redis Cluster of `primaries` nodes and no replicas, each a RedisServer of
// its own (cluster bus on a free port), joined with redis-cli --cluster create;
// ready once every node says cluster_state:ok. Throws when it is not within
// a bound.
class RedisCluster {
  public:
    explicit RedisCluster(int primaries = 3);
    RedisCluster(const RedisCluster&) = delete;
    RedisCluster& operator=(const RedisCluster&) = delete;

    std::size_t size() const { return nodes_.size(); }
    RedisServer& node(std::size_t i) { return *nodes_[i]; }
    // The index of the node serving `slot`, as that node's own CLUSTER SLOTS says; -1 if none.
    int ownerOf(int slot) const;
    std::string nodeId(std::size_t i) const;
    // Moves `slot` from node `from` to node `to` with its keys, as an operator
    // would (SETSLOT IMPORTING / MIGRATING, MIGRATE, SETSLOT NODE on every
    // node); false with `why` set when a step failed.
    bool moveSlot(int slot, std::size_t from, std::size_t to, std::string& why);
    // The `calls` of INFO commandstats' cmdstat_<name>: node `node`'s, or
    // summed over the nodes.
    long calls(const std::string& command, int node = -1) const;

  private:
    std::vector<std::unique_ptr<RedisServer>> nodes_;
};

// Forwards loopback connections to 127.0.0.1:<target>. freeze() stops moving
// bytes both ways (connections stay open, new ones are accepted and joined to
// the target but carry nothing) until thaw(); cut() closes every connection.
class FreezableProxy {
  public:
    explicit FreezableProxy(int target);
    ~FreezableProxy();
    FreezableProxy(const FreezableProxy&) = delete;
    FreezableProxy& operator=(const FreezableProxy&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Returns once the proxy forwards nothing more: what is sent after it stays held.
    void freeze();
    void thaw();
    void cut();
    // How many connections are open now.
    int connections();

  private:
    void loop();
    void wake();

    int target_;
    int port_ = 0;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::atomic<bool> frozen_{false};
    std::atomic<bool> frozenSeen_{false};  // the loop's view of frozen_, as of its last turn
    std::atomic<bool> cut_{false};
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::pair<int, int>> pairs_;  // (client, upstream)
    std::thread thread_;
};

}  // namespace qtest
