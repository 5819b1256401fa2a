/*
 * Runs throwaway redis-server processes for the tests, each on a free loopback port with its own
 * temporary directory and no persistence, and talks to them through hiredis with a fresh
 * connection per command. RedisCluster starts several such servers in cluster mode, joins them
 * with redis-cli and waits until every node reports a whole cluster; it then finds slot owners,
 * moves slots by hand and sums command counters. FreezableProxy relays TCP between accepted
 * clients and a target port on its own thread. The test thread steers it through flags and a wake
 * pipe, and the connection list is shared under mu_.
 */
#include "redis_server.hpp"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "server.hpp"

namespace qtest {

// Deleter for RedisReply: hands the reply back to hiredis's freeReplyObject.
void ReplyFree::operator()(redisReply* r) const {
    freeReplyObject(r);
}

// The directory and port are chosen once, and start() after stop() reuses both. Throws if the
// directory cannot be made or the server does not come up.
RedisServer::RedisServer(std::vector<std::string> extraArgs) : extraArgs_(std::move(extraArgs)) {
    char tmpl[] = "/tmp/quelvant-redis-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    port_ = freePort();
    start();
}

// Kills the server, then removes its directory through the shell; the shell's status is ignored.
RedisServer::~RedisServer() {
    stop();
    std::string cmd = "rm -rf '" + dir_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

void RedisServer::start() {
    // Does nothing while a child is running.
    if (pid_ > 0) return;
    const std::string port = std::to_string(port_);
    const std::string log = dir_ + "/redis.log";
    // Nothing kept on disk, nothing shared with a system server.
    std::vector<std::string> args{"redis-server",
                                  "--port",
                                  port,
                                  "--bind",
                                  "127.0.0.1",
                                  "--save",
                                  "",
                                  "--appendonly",
                                  "no",
                                  "--dir",
                                  dir_,
                                  "--logfile",
                                  log,
                                  "--daemonize",
                                  "no"};
    // The caller's extra flags follow the fixed ones on the command line.
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    std::vector<char*> argv;
    // argv points into args, which the child holds in its own copy after fork until execvp.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    // A child whose exec fails exits with 127, which waitReady sees as an exited child.
    if (pid_ == 0) {
        ::execvp("redis-server", argv.data());
        ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // On failure the child is killed and reaped before the throw, and pid_ goes back to -1.
    if (!waitReady(10s)) {
        stop();
        throw std::runtime_error("redis-server did not answer PING on port " + port);
    }
}

// SIGKILL gives no graceful shutdown; waitpid reaps the child, and pid_ = -1 lets start() run
// again.
void RedisServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
}

// Polls every 20 ms, and an exited child fails at once. A PONG is accepted only when CONFIG GET
// dir, rendered as "dir <path>", names this server's directory.
bool RedisServer::waitReady(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) return false;  // exited (port taken?)
        RedisReply r = call({"PING"});
        if (r && r->type == REDIS_REPLY_STATUS && std::string(r->str, r->len) == "PONG") {
            // Ours, not another test's that took the port first.
            return text({"CONFIG", "GET", "dir"}) == "dir " + dir_;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Opens a new connection per command with a 2 s connect and I/O timeout, and passes each argument
// with its length so an argument may hold any bytes. Returns null when the connection fails; the
// reply itself may also be null on an I/O error.
RedisReply RedisServer::call(const std::vector<std::string>& args) const {
    const timeval tv{2, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
    if (c == nullptr) return nullptr;
    if (c->err) {
        redisFree(c);
        return nullptr;
    }
    redisSetTimeout(c, tv);
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
    redisFree(c);
    return RedisReply(r);
}

namespace {

// Flattens a reply to one line. Strings, status and error replies come out as text and integers in
// decimal; arrays are rendered recursively and joined with single spaces, so CONFIG GET dir gives
// "dir /tmp/...". Any other type gives "(?)".
std::string render(const redisReply* r) {
    switch (r->type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_ERROR:
            return std::string(r->str, r->len);
        case REDIS_REPLY_INTEGER:
            return std::to_string(r->integer);
        case REDIS_REPLY_NIL:
            return "(nil)";
        case REDIS_REPLY_ARRAY: {
            std::string out;
            for (size_t i = 0; i < r->elements; ++i) {
                if (i) out += ' ';
                out += render(r->element[i]);
            }
            return out;
        }
    }
    return "(?)";
}

}  // namespace

std::string RedisServer::text(const std::vector<std::string>& args) const {
    RedisReply r = call(args);
    // "(unreachable)" stands for no reply at all, whether the connection or the command failed.
    return r ? render(r.get()) : "(unreachable)";
}

// ---- RedisCluster ----

namespace {

// Runs a program to its end, at most `timeout`; its exit status, or -1.
int runBounded(std::vector<std::string> args, std::chrono::milliseconds timeout) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child's stdout and stderr go to /dev/null, keeping the program's output out of the
        // test log.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) return -1;
    // Polls every 20 ms; past the timeout the child is killed with SIGKILL and reaped, giving -1.
    const auto end = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    while (::waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Death by a signal gives -1, and a failed exec gives 127.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

RedisCluster::RedisCluster(int primaries) {
    std::vector<std::string> create{"redis-cli", "--cluster", "create"};
    // Each node is a RedisServer in cluster mode; nodes.conf is resolved in each node's own --dir,
    // so no two nodes share it.
    for (int i = 0; i < primaries; ++i) {
        // The bus port is given: the default (port + 10000) may be out of range.
        nodes_.push_back(std::make_unique<RedisServer>(
            std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file",
                                     "nodes.conf", "--cluster-port", std::to_string(freePort())}));
        create.push_back(nodes_.back()->address());
    }
    // No replicas are made, and --cluster-yes answers redis-cli's confirmation prompt; the tool
    // gets 30 s.
    for (std::string a : {"--cluster-replicas", "0", "--cluster-yes"}) create.push_back(a);
    if (runBounded(create, 30s) != 0) throw std::runtime_error("redis-cli --cluster create failed");
    // Every node agrees the cluster is whole, and knows each slot's owner.
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Waits up to 30 s, polling every 50 ms. Each node's CLUSTER SLOTS ranges must add up to all
    // 16384 slots; for example, three primaries holding 0-5460, 5461-10922 and 10923-16383 give
    // 5461 + 5462 + 5461 = 16384.
    for (;;) {
        bool ok = true;
        for (const auto& n : nodes_)
            ok = ok && n->text({"CLUSTER", "INFO"}).find("cluster_state:ok") != std::string::npos;
        for (std::size_t i = 0; ok && i < nodes_.size(); ++i) {
            RedisReply slots = nodes_[i]->call({"CLUSTER", "SLOTS"});
            long covered = 0;
            if (slots && slots->type == REDIS_REPLY_ARRAY)
                for (std::size_t k = 0; k < slots->elements; ++k)
                    covered += slots->element[k]->element[1]->integer -
                               slots->element[k]->element[0]->integer + 1;
            // Assigning rather than and-ing is enough, because the loop condition already stops at
            // the first false.
            ok = covered == 16384;
        }
        if (ok) return;
        if (std::chrono::steady_clock::now() > end)
            throw std::runtime_error("the Redis Cluster did not reach cluster_state:ok");
        std::this_thread::sleep_for(50ms);
    }
}

// Asks the first node that answers CLUSTER SLOTS and maps the master port of the range holding
// `slot` to a node index. Gives -1 when no node answers, when the answering node has no range for
// the slot, or when the port belongs to no node. Once one node has answered, later nodes are not
// asked.
int RedisCluster::ownerOf(int slot) const {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        RedisReply slots = nodes_[i]->call({"CLUSTER", "SLOTS"});
        if (!slots || slots->type != REDIS_REPLY_ARRAY) continue;
        for (std::size_t k = 0; k < slots->elements; ++k) {
            const redisReply* e = slots->element[k];
            if (e->element[0]->integer > slot || e->element[1]->integer < slot) continue;
            // Element 2 of a range entry is its master as [ip, port, ...], so element 1 of that is
            // the port.
            const long long port = e->element[2]->element[1]->integer;
            for (std::size_t j = 0; j < nodes_.size(); ++j)
                if (nodes_[j]->port() == port) return static_cast<int>(j);
        }
        return -1;
    }
    return -1;
}

std::string RedisCluster::nodeId(std::size_t i) const {
    // Gives "(unreachable)" if the node does not answer.
    return nodes_[i]->text({"CLUSTER", "MYID"});
}

// Moves a slot by hand: the target is marked IMPORTING and the source MIGRATING, keys are copied
// over in batches, then every node is told the new owner. Returns false at the first reply other
// than OK or NOKEY, with `why` holding the step name and that reply.
bool RedisCluster::moveSlot(int slot, std::size_t from, std::size_t to, std::string& why) {
    const std::string s = std::to_string(slot);
    const std::string fromId = nodeId(from), toId = nodeId(to);
    auto step = [&why](const std::string& got, const std::string& what) {
        // NOKEY is MIGRATE's answer when none of the listed keys exists on the source, which still
        // counts as done.
        if (got == "OK" || got == "NOKEY") return true;
        why = what + ": " + got;
        return false;
    };
    if (!step(nodes_[to]->text({"CLUSTER", "SETSLOT", s, "IMPORTING", fromId}), "IMPORTING") ||
        !step(nodes_[from]->text({"CLUSTER", "SETSLOT", s, "MIGRATING", toId}), "MIGRATING"))
        return false;
    // At most 100 rounds of up to 100 keys each; a round that finds the slot empty ends the loop.
    for (int round = 0; round < 100; ++round) {
        RedisReply keys = nodes_[from]->call({"CLUSTER", "GETKEYSINSLOT", s, "100"});
        if (!keys || keys->type != REDIS_REPLY_ARRAY) {
            why = "GETKEYSINSLOT failed";
            return false;
        }
        if (keys->elements == 0) break;
        // The empty key followed by a KEYS list is MIGRATE's multi-key form; 0 is the target
        // database and 5000 the timeout in milliseconds.
        std::vector<std::string> migrate{
            "MIGRATE", "127.0.0.1", std::to_string(nodes_[to]->port()), "", "0", "5000", "KEYS"};
        for (std::size_t k = 0; k < keys->elements; ++k)
            migrate.emplace_back(keys->element[k]->str, keys->element[k]->len);
        if (!step(nodes_[from]->text(migrate), "MIGRATE")) return false;
    }
    // The new owner first, then the old, then the rest, as redis-cli does.
    std::vector<std::size_t> order{to, from};
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (i != to && i != from) order.push_back(i);
    for (std::size_t i : order)
        if (!step(nodes_[i]->text({"CLUSTER", "SETSLOT", s, "NODE", toId}), "SETSLOT NODE"))
            return false;
    return true;
}

// Reads the call count from INFO commandstats: "cmdstat_get:calls=7,..." gives 7 for "get", and
// the colon in the search key keeps "get" from matching cmdstat_getex. Gives 0 when there is no
// entry or the server is unreachable, so the name must be spelled as INFO prints it.
long RedisServer::calls(const std::string& command) const {
    const std::string key = "cmdstat_" + command + ":calls=";
    const std::string stats = text({"INFO", "commandstats"});
    const auto at = stats.find(key);
    return at == std::string::npos ? 0 : std::strtol(stats.c_str() + at + key.size(), nullptr, 10);
}

long RedisCluster::calls(const std::string& command, int node) const {
    long sum = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        // A negative node sums over every node; otherwise only that index counts.
        if (node >= 0 && static_cast<std::size_t>(node) != i) continue;
        sum += nodes_[i]->calls(command);
    }
    return sum;
}

// ---- FreezableProxy ----

FreezableProxy::FreezableProxy(int target) : target_(target) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 in the zeroed address lets the kernel pick a free loopback port, read back below with
    // getsockname.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("proxy: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The non-blocking pipe lets other threads interrupt the loop's poll.
    if (::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("proxy: pipe");
    // The loop thread starts last, once every descriptor it uses exists.
    thread_ = std::thread([this] { loop(); });
}

FreezableProxy::~FreezableProxy() {
    // Setting stop_ and waking the loop makes it exit without waiting out the 200 ms poll. The
    // join comes before the descriptors are closed, so the loop never uses a closed one.
    stop_ = true;
    wake();
    thread_.join();
    for (auto [a, b] : pairs_) {
        ::close(a);
        ::close(b);
    }
    ::close(listenFd_);
    ::close(wakeFd_[0]);
    ::close(wakeFd_[1]);
}

void FreezableProxy::wake() {
    // One byte makes the pipe readable; if the pipe is full the write fails, but the pipe is then
    // readable anyway.
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_[1], &c, 1);
}

// Waits up to about 500 ms for the loop to report a turn begun with the flag set.
void FreezableProxy::freeze() {
    frozen_ = true;
    wake();
    // A turn under way may still forward what it read before; the next one sees the flag.
    for (int i = 0; i < 500 && !frozenSeen_; ++i) std::this_thread::sleep_for(1ms);
}

void FreezableProxy::thaw() {
    frozen_ = false;
    wake();
}

// The loop closes every pair and clears cut_; this waits up to about 5 s for that.
void FreezableProxy::cut() {
    cut_ = true;
    wake();
    for (int i = 0; i < 500 && cut_; ++i) std::this_thread::sleep_for(10ms);
}

// Number of live relayed connections, read under mu_ because the loop thread changes pairs_.
int FreezableProxy::connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(pairs_.size());
}

namespace {

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, and partial sends
// are resumed until all n bytes are out.
bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

// Each turn applies a pending cut and takes a snapshot of the freeze flag and the pairs. It then
// polls with a 200 ms cap, drains the wake pipe, accepts at most one connection and forwards what
// the pairs have ready.
void FreezableProxy::loop() {
    char buf[65536];
    while (!stop_) {
        if (cut_) {
            std::lock_guard lock(mu_);
            for (auto [a, b] : pairs_) {
                ::close(a);
                ::close(b);
            }
            pairs_.clear();
            cut_ = false;
        }
        // fds[0] is the wake pipe and fds[1] the listener; pair i uses fds[2 + 2i] for the
        // accepted side and fds[3 + 2i] for the target side, so pair 1 sits at 4 and 5.
        std::vector<pollfd> fds{{wakeFd_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        // The flag is read once per turn so the poll set and the forwarding step agree;
        // frozenSeen_ tells freeze() that this turn honours it.
        const bool frozen = frozen_;
        frozenSeen_ = frozen;
        std::vector<std::pair<int, int>> pairs;
        {
            std::lock_guard lock(mu_);
            pairs = pairs_;
        }
        // While frozen, the pair sockets are not polled, so bytes wait in kernel buffers; new
        // connections are still accepted.
        if (!frozen) {
            for (auto [a, b] : pairs) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
        }
        // A failed poll, such as one cut short by a signal, just starts the next turn.
        if (::poll(fds.data(), fds.size(), 200) < 0) continue;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // The pipe is non-blocking, so the drain stops once it is empty.
            while (::read(wakeFd_[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                // Each accepted client gets its own new connection to the target; if that connect
                // fails, both sockets are closed and the client sees its connection end.
                int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<uint16_t>(target_));
                if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    std::lock_guard lock(mu_);
                    pairs_.emplace_back(c, u);
                } else {
                    ::close(u);
                    ::close(c);
                }
            }
        }
        if (frozen) continue;
        std::vector<std::pair<int, int>> dead;
        for (size_t i = 0; i < pairs.size(); ++i) {
            for (int side = 0; side < 2; ++side) {
                const pollfd& f = fds[2 + 2 * i + static_cast<size_t>(side)];
                // Hang-up and error count too, so the read below returns 0 or fails and the pair
                // is dropped.
                if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int from = side == 0 ? pairs[i].first : pairs[i].second;
                const int to = side == 0 ? pairs[i].second : pairs[i].first;
                ssize_t n = ::read(from, buf, sizeof buf);
                // End of stream, a read error or a failed write drops the whole pair; the break
                // keeps it from being listed twice.
                if (n <= 0 || !writeAll(to, buf, static_cast<size_t>(n))) {
                    dead.push_back(pairs[i]);
                    break;
                }
            }
        }
        if (!dead.empty()) {
            // pairs_ changes only under mu_, since connections() reads it from another thread.
            std::lock_guard lock(mu_);
            for (auto d : dead) {
                std::erase(pairs_, d);
                ::close(d.first);
                ::close(d.second);
            }
        }
    }
}

}  // namespace qtest
