// The process from outside: config.json and what each form of it leads to,
// the banner and the fatal lines, the log line stamp, and the HTTP server's
// own answers on a raw socket.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "server.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

namespace qtest {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string& banner() {
    static const std::string b = readFile(QUELVANT_TEST_DATA "/banner/quelvant.larry3d.txt");
    return b;
}

// Each open descriptor of process `pid` with what it refers to ("socket:[N]",
// "anon_inode:[eventpoll]", a path...).
std::map<int, std::string> descriptors(pid_t pid) {
    std::map<int, std::string> out;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd/";
    DIR* d = ::opendir(fdDir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256];
        const ssize_t n = ::readlink((fdDir + e->d_name).c_str(), target, sizeof target - 1);
        out[std::atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
    }
    ::closedir(d);
    return out;
}

// TCP ports on which process `pid` listens: its socket inodes matched in /proc/net.
std::set<int> listeningPorts(pid_t pid) {
    std::set<std::string> inodes;
    for (const auto& [fd, t] : descriptors(pid))
        if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            ls >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            if (state != "0A" || !inodes.count(inode)) continue;
            ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

bool connects(int family, int port) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    bool ok = false;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ::close(fd);
    return ok;
}

// The one port the server listens on, once it listens (0 if it never does).
int waitListening(Server& s) {
    for (int i = 0; i < 800; ++i) {
        auto ports = listeningPorts(s.pid());
        if (ports.size() == 1) return *ports.begin();
        if (!ports.empty() || !s.running()) return 0;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// For each epoll instance of the process (the listener's and one per I/O
// thread), how many sockets it watches. An I/O thread's connections are in
// its poller's set, which the thread's own epoll watches: counted as the
// thread's.
std::vector<int> socketsPerEpoll(pid_t pid) {
    const auto fds = descriptors(pid);
    std::map<int, int> sockets;             // by epoll descriptor, its own
    std::map<int, std::vector<int>> inner;  // the epolls it watches
    std::set<int> watched;
    for (const auto& [fd, t] : fds) {
        if (t != "anon_inode:[eventpoll]") continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
        sockets[fd] = 0;
        for (std::string line; std::getline(info, line);) {
            int tfd = -1;
            if (std::sscanf(line.c_str(), "tfd: %d", &tfd) != 1) continue;
            const auto it = fds.find(tfd);
            if (it == fds.end()) continue;
            if (it->second.rfind("socket:", 0) == 0) ++sockets[fd];
            if (it->second == "anon_inode:[eventpoll]") {
                inner[fd].push_back(tfd);
                watched.insert(tfd);
            }
        }
    }
    std::vector<int> counts;
    for (const auto& [fd, n] : sockets) {
        if (watched.count(fd)) continue;
        int total = n;
        for (int e : inner[fd]) total += sockets[e];
        counts.push_back(total);
    }
    return counts;
}

// "YYYY/MM/DD HH:MM:SS " in local time, within a few minutes of now.
::testing::AssertionResult stamped(const std::string& line) {
    static const std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^ ])");
    if (!std::regex_search(line, re)) return ::testing::AssertionFailure() << "stamp: " << line;
    std::tm tm{};
    std::istringstream in(line.substr(0, 19));
    in >> std::get_time(&tm, "%Y/%m/%d %H:%M:%S");
    tm.tm_isdst = -1;
    const double off = std::difftime(std::mktime(&tm), std::time(nullptr));
    if (in.fail() || off < -300 || off > 60)
        return ::testing::AssertionFailure() << "not local time now: " << line;
    return ::testing::AssertionSuccess();
}

std::string withPort(std::string config, int port) {
    for (std::size_t p; (p = config.find("$P")) != std::string::npos;)
        config.replace(p, 2, std::to_string(port));
    return config;
}

// config.json forms that start the server.
struct AcceptedConfig {
    const char* name;
    std::string config;  // "$P" stands for a free port
    bool fixedPort;      // listens on $P, else on a port the system chose (":0")
};
void PrintTo(const AcceptedConfig& c, std::ostream* os) {
    *os << c.name;
}

class StartupAccepted : public ::testing::TestWithParam<AcceptedConfig> {};

TEST_P(StartupAccepted, ListensAndServes) {
    const AcceptedConfig& ac = GetParam();
    const int free = freePort();
    Server s(withPort(ac.config, free), /*waitReady=*/false);
    const std::string addr = ac.fixedPort ? ":" + std::to_string(free) : ":0";
    ASSERT_TRUE(logged(s, "WebSocket relay server started on " + addr));
    const int port = waitListening(s);
    ASSERT_NE(port, 0) << s.errText();
    if (ac.fixedPort) {
        EXPECT_EQ(port, free);
    }
    // Every local address: IPv4 and IPv6 loopback both answer.
    EXPECT_TRUE(connects(AF_INET, port));
    EXPECT_TRUE(connects(AF_INET6, port));
    EXPECT_TRUE(stillRelays(port));
    EXPECT_TRUE(s.running());
    EXPECT_EQ(s.outText(), banner());
    for (const auto& l : s.errLines()) EXPECT_TRUE(stamped(l));
}

INSTANTIATE_TEST_SUITE_P(
    Config, StartupAccepted,
    ::testing::Values(
        AcceptedConfig{"Port", R"({"port": $P, "name": "x", "nested": {"port": 1}, "list": [1]})",
                       true},
        AcceptedConfig{"UpperCase", R"({"PORT": $P})", true},
        AcceptedConfig{"LaterPortWins", R"({"port": 1, "Port": $P})", true},
        AcceptedConfig{"NullKeepsTheEarlierValue", R"({"port": $P, "port": null})", true},
        AcceptedConfig{"GarbageAfterTheObject", "{\"port\": $P}\n}}} [oops \xff\xfe", true},
        AcceptedConfig{"WhiteSpaceFirst", " \t\r\n{\"port\":$P}", true},
        AcceptedConfig{"PortNull", R"({"port": null})", false},
        AcceptedConfig{"EmptyObject", "{}", false}, AcceptedConfig{"LiteralNull", "null", false},
        AcceptedConfig{"OtherMembersOnly", R"({"host": "x", "ports": 80})", false}),
    [](const auto& tp) { return std::string(tp.param.name); });

// config.json forms that end the process: the banner, then one fatal line, status 1.
struct Fatal {
    const char* name;
    std::optional<std::string> config;  // nullopt: no config.json at all
    std::string message;                // the whole message, or its start when prefixOnly
    bool prefixOnly;
};
void PrintTo(const Fatal& c, std::ostream* os) {
    *os << c.name;
}

class StartupFatal : public ::testing::TestWithParam<Fatal> {};

TEST_P(StartupFatal, ExitsWithOneFatalLine) {
    const Fatal& fc = GetParam();
    Server s(fc.config, /*waitReady=*/false);
    ASSERT_EQ(s.waitExit(8s), 1) << s.errText();
    const auto lines = s.errLines();
    ASSERT_EQ(lines.size(), 1u) << s.errText();
    EXPECT_TRUE(stamped(lines[0]));
    if (fc.prefixOnly) {
        EXPECT_EQ(messageOf(lines[0]).rfind(fc.message, 0), 0u) << lines[0];
        EXPECT_GT(messageOf(lines[0]).size(), fc.message.size()) << lines[0];
    } else {
        EXPECT_EQ(messageOf(lines[0]), fc.message);
    }
    EXPECT_EQ(s.outText(), banner());
}

INSTANTIATE_TEST_SUITE_P(
    Config, StartupFatal,
    ::testing::Values(
        Fatal{"NoFile", std::nullopt,
              "Failed to open config file: open config.json: no such file or directory", false},
        Fatal{"EmptyFile", "", "Failed to parse config file: EOF", false},
        Fatal{"OnlyWhiteSpace", " \n\t ", "Failed to parse config file: EOF", false},
        Fatal{"CutOff", R"({"port": 80)", "Failed to parse config file: unexpected EOF", false},
        Fatal{"CutOffInName", R"({"po)", "Failed to parse config file: unexpected EOF", false},
        Fatal{"PortString", R"({"port": "8080"})", "Failed to parse config file: ", true},
        Fatal{"PortFraction", R"({"port": 8080.0})", "Failed to parse config file: ", true},
        Fatal{"PortExponent", R"({"port": 8e3})", "Failed to parse config file: ", true},
        Fatal{"PortBoolean", R"({"port": true})", "Failed to parse config file: ", true},
        Fatal{"PortOutOfInt64", R"({"port": 9223372036854775808})",
              "Failed to parse config file: ", true},
        Fatal{"TypeErrorThenCutOff", R"({"port": "x", "a": )",
              "Failed to parse config file: unexpected EOF", false},
        Fatal{"TopLevelNumber", "8080", "Failed to parse config file: ", true},
        Fatal{"TopLevelArray", R"([{"port": 8080}])", "Failed to parse config file: ", true},
        Fatal{"TrailingComma", R"({"port": 8080,})", "Failed to parse config file: ", true},
        Fatal{"ByteOrderMark", "\xef\xbb\xbf{\"port\": 8080}",
              "Failed to parse config file: ", true},
        // A section asked for and not valid: the node never starts without the feature.
        Fatal{"SectionMemberType", R"({"port": 0, "admin": {"port": "9090"}})",
              "Failed to parse config file: admin.port: expected integer", false},
        Fatal{"SectionCrossCheck",
              R"({"cluster": {"redis": "127.0.0.1:6379", "leaseTtlMs": 4000, "renewMs": 2000}})",
              "Failed to parse config file: cluster.renewMs: must be less than half of "
              "cluster.leaseTtlMs",
              false},
        Fatal{"SectionSecretNotShown",
              R"({"auth": {"algorithm": "RS256", "publicKeyFile": "k.pem", "secret": "hunter2"}})",
              "Failed to parse config file: auth.secret: not allowed with RS256", false}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Ports that cannot be listened on: the start line, then the listener's fatal line.
struct BadPort {
    const char* name;
    std::string value;
};
void PrintTo(const BadPort& c, std::ostream* os) {
    *os << c.name;
}

class StartupBadPort : public ::testing::TestWithParam<BadPort> {};

TEST_P(StartupBadPort, LogsTheStartLineThenFailsToListen) {
    const BadPort& bp = GetParam();
    Server s("{\"port\": " + bp.value + "}", /*waitReady=*/false);
    ASSERT_EQ(s.waitExit(8s), 1) << s.errText();
    const auto lines = s.errLines();
    ASSERT_EQ(lines.size(), 2u) << s.errText();
    EXPECT_EQ(messageOf(lines[0]), "WebSocket relay server started on :" + bp.value);
    EXPECT_NE(lines[1].find("listen"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("tcp"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(bp.value), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("invalid port"), std::string::npos) << lines[1];
    for (const auto& l : lines) EXPECT_TRUE(stamped(l));
}

INSTANTIATE_TEST_SUITE_P(Config, StartupBadPort,
                         ::testing::Values(BadPort{"TooLarge", "70000"}, BadPort{"Negative", "-1"}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(Startup, PortInUseIsFatalAfterTheStartLine) {
    Server first;
    Server second("{\"port\": " + std::to_string(first.port()) + "}", /*waitReady=*/false);
    ASSERT_EQ(second.waitExit(8s), 1) << second.errText();
    const auto lines = second.errLines();
    ASSERT_EQ(lines.size(), 2u) << second.errText();
    EXPECT_EQ(messageOf(lines[0]),
              "WebSocket relay server started on :" + std::to_string(first.port()));
    EXPECT_NE(lines[1].find("listen tcp"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("address already in use"), std::string::npos) << lines[1];
    EXPECT_TRUE(stamped(lines[1]));
    EXPECT_TRUE(stillRelays(first.port()));  // the first one is untouched
}

// Running out of descriptors is a temporary accept failure: logged, retried with a
// pause that doubles, and served again once descriptors are free.
TEST(Startup, AcceptFailureIsRetriedWithBackOff) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    std::unique_ptr<Server> s;
    {
        // The child inherits the low limit; this process gets its own back at once.
        rlimit low = old;
        low.rlim_cur = 24;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        try {
            s = std::make_unique<Server>("{\"port\": " + std::to_string(freePort()) + "}",
                                         /*waitReady=*/false);
        } catch (...) {
        }
        ::setrlimit(RLIMIT_NOFILE, &old);
    }
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->waitForLog("WebSocket relay server started on"));
    const int port = waitListening(*s);
    ASSERT_NE(port, 0) << s->errText();

    std::vector<std::unique_ptr<RawClient>> hogs;
    for (int i = 0; i < 30; ++i) hogs.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(s->waitForLog("; retrying in 1s")) << s->errText();
    std::vector<std::string> pauses;
    for (const auto& l : s->errLines()) {
        if (messageOf(l).rfind("http: Accept error: ", 0) != 0) continue;
        EXPECT_NE(l.find("too many open files; retrying in "), std::string::npos) << l;
        EXPECT_TRUE(stamped(l));
        pauses.push_back(l.substr(l.rfind(' ') + 1));
    }
    const std::vector<std::string> doubling = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                               "160ms", "320ms", "640ms", "1s"};
    ASSERT_GE(pauses.size(), doubling.size());
    EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + 9), doubling);

    hogs.clear();
    EXPECT_TRUE(stillRelays(port)) << s->errText();
    EXPECT_TRUE(s->running()) << s->errText();
}

// Descriptors that run out while the very first connections arrive: each I/O
// thread still has what it needs for them, and the server serves again once
// descriptors are free.
TEST(Startup, DescriptorsRunningOutAtTheFirstConnectionsLeaveTheServerServing) {
    // Not the fixture's readiness probe: these have to be the first connections.
    Server s("{\"port\": " + std::to_string(freePort()) + "}", /*waitReady=*/false);
    ASSERT_TRUE(s.waitForLog("WebSocket relay server started on"));
    const int port = waitListening(s);
    ASSERT_NE(port, 0) << s.errText();
    // The limit bounds descriptor numbers: leave exactly two free numbers below it.
    std::set<int> used;
    for (const auto& [fd, t] : descriptors(s.pid())) used.insert(fd);
    int limit = 0;
    for (int freeBelow = 0; freeBelow < 2; ++limit)
        if (!used.count(limit)) ++freeBelow;
    rlimit old{};
    ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(limit);  // room for two connections, no more
    ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<std::unique_ptr<RawClient>> first;
    for (int i = 0; i < 6; ++i) first.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(s.waitForLog("http: Accept error: ")) << s.errText();
    ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    first.clear();
    EXPECT_TRUE(stillRelays(port)) << s.errText();
    EXPECT_TRUE(s.running()) << s.errText();
}

// Too few descriptors to start the I/O threads: a fatal line and status 1, not an abort.
// Connections that arrive one at a time are shared among the I/O threads: an
// accept that finds the backlog empty takes no thread's turn (it used to, and
// every such connection went to the same thread).
TEST(Startup, ConnectionsArrivingOneAtATimeAreSharedAmongTheIoThreads) {
    Server s;
    const auto idle = socketsPerEpoll(s.pid());
    if (idle.size() < 3) GTEST_SKIP() << "one I/O thread on this machine";
    const int threads = static_cast<int>(idle.size()) - 1;  // one epoll is the listener's
    const int clients = 6 * threads;
    std::vector<std::unique_ptr<RawClient>> open;
    for (int i = 0; i < clients; ++i) {
        open.push_back(std::make_unique<RawClient>(s.port()));
        ASSERT_TRUE(open.back()->join("one-at-a-time", i == 0));
    }
    const auto counts = socketsPerEpoll(s.pid());
    int total = 0;
    for (int c : counts) total += c;
    EXPECT_GE(total, clients + 1);  // and the listening socket
    std::string shares;
    for (int c : counts) shares += std::to_string(c) + " ";
    EXPECT_LE(*std::max_element(counts.begin(), counts.end()), clients / threads + 1)
        << "sockets per epoll: " << shares;
}

// Freed memory goes back to the system without anyone asking: the allocator's background
// thread runs in the server. It is missing when the build did not link jemalloc or
// jemalloc never read the server's settings.
TEST(Startup, TheAllocatorsBackgroundThreadReturnsFreedMemory) {
#ifndef QUELVANT_JEMALLOC
    GTEST_SKIP() << "built without jemalloc (a sanitizer build keeps its own allocator)";
#else
    Server s;
    const std::string tasks = "/proc/" + std::to_string(s.pid()) + "/task/";
    std::string names;
    for (int i = 0; i < 200; ++i) {  // at most 2 s: the thread may start after the start line
        names.clear();
        DIR* d = ::opendir(tasks.c_str());
        ASSERT_NE(d, nullptr);
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(tasks + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names += name + " ";
        }
        ::closedir(d);
        if (names.find("jemalloc_bg_thd ") != std::string::npos) return;
        std::this_thread::sleep_for(10ms);
    }
    FAIL() << "threads: " << names;
#endif
}

TEST(Startup, NoDescriptorsForTheThreadsIsAFatalLine) {
    char tmpl[] = "/tmp/quelvant-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::ofstream(dir + "/config.json") << "{\"port\": 0}";
    // The limit for the server alone: standard streams, config.json and little more.
    const std::string cmd = "cd '" + dir +
                            "' && sh -c 'ulimit -n 6 && exec " QUELVANT_BINARY
                            "' >/dev/null 2>err.txt </dev/null";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(dir + "/err.txt");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    [[maybe_unused]] int cleaned = std::system(("rm -rf '" + dir + "'").c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Too many open files"), std::string::npos) << lines.back();
    EXPECT_TRUE(stamped(lines.back()));
}

// --- The HTTP server's own answers -------------------------------------------------

std::string header(const std::string& response, std::string name) {
    std::string lower = response;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto p = lower.find("\r\n" + name + ":");
    if (p == std::string::npos) return "<absent>";
    auto v = p + 3 + name.size();
    while (v < response.size() && response[v] == ' ') ++v;
    return response.substr(v, response.find("\r\n", v) - v);
}

std::string statusOf(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

std::string bodyOf(const std::string& response) {
    const auto p = response.find("\r\n\r\n");
    return p == std::string::npos ? "" : response.substr(p + 4);
}

struct OwnAnswer {
    const char* name;
    std::string request;
    std::string status;                   // the status line's start
    std::string headerName, headerValue;  // one header that must be there, if named
    bool reachesHandler;                  // the request was routed to the upgrade
};
void PrintTo(const OwnAnswer& c, std::ostream* os) {
    *os << c.name;
}

class HttpAnswer : public ::testing::TestWithParam<OwnAnswer> {};

TEST_P(HttpAnswer, IsTheServersOwn) {
    const OwnAnswer& oa = GetParam();
    Server s;
    RawClient c(s.port());
    c.sendRaw(oa.request);
    const std::string resp = c.readHttpResponse(8s);
    ASSERT_FALSE(resp.empty()) << "no response";
    EXPECT_EQ(statusOf(resp).rfind(oa.status, 0), 0u) << resp;
    if (!oa.headerName.empty()) {
        EXPECT_EQ(header(resp, oa.headerName), oa.headerValue) << resp;
    }
    if (oa.reachesHandler) {
        EXPECT_TRUE(s.waitForLog("Upgrade error: "));
    }
    EXPECT_TRUE(stillRelays(s.port()));
    EXPECT_EQ(s.countLog("Upgrade error: "), oa.reachesHandler ? 1 : 0) << s.errText();
}

INSTANTIATE_TEST_SUITE_P(
    Http, HttpAnswer,
    ::testing::Values(
        OwnAnswer{"MalformedRequestLine", "GARBAGE\r\n\r\n", "HTTP/1.1 400", "", "", false},
        OwnAnswer{"MalformedHeader", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
                  "HTTP/1.1 400", "", "", false},
        OwnAnswer{"NoHost", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400", "", "", false},
        OwnAnswer{"Http20", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505", "", "", false},
        OwnAnswer{"Http12", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 505", "", "", false},
        OwnAnswer{"DotDotKeepsQuery", "GET /a/../b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 301",
                  "Location", "/b?x=1", false},
        OwnAnswer{"DoubleSlash", "GET //b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 301", "Location",
                  "/b", false},
        OwnAnswer{"DotKeepsTrailingSlash", "GET /a/./b/ HTTP/1.1\r\nHost: x\r\n\r\n",
                  "HTTP/1.1 301", "Location", "/a/b/", false},
        OwnAnswer{"OptionsStar", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200",
                  "Content-Length", "0", false},
        OwnAnswer{"GetStar", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", "Connection",
                  "close", false},
        OwnAnswer{"CanonicalPathWithQuery", "GET /x/y?z=1 HTTP/1.1\r\nHost: x\r\n\r\n",
                  "HTTP/1.1 426", "Upgrade", "websocket", true},
        OwnAnswer{"Http10", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.", "", "", true}),
    [](const auto& tp) { return std::string(tp.param.name); });

constexpr std::size_t kHeaderLimit = 1 << 20;

// A request whose line and headers take `total` bytes, in header lines of at most
// `lineBytes` each.
std::string requestWithHeadBytes(std::size_t total, std::size_t lineBytes) {
    std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; r.size() + 2 < total; ++i) {
        const std::string name = "X-Fill-" + std::to_string(i) + ": ";
        const std::size_t room = std::min(lineBytes, total - 2 - r.size());
        if (room < name.size() + 3) {
            r.back() = ' ';  // too little left for a line: pad the last value instead
            r += std::string(total - 2 - r.size() - 1, 'f') + "\n";
            break;
        }
        r += name + std::string(room - name.size() - 2, 'f') + "\r\n";
    }
    r += "\r\n";
    return r;
}

class HttpHeadSize : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HttpHeadSize, OversizedHeadIsRefusedWith431AndClosed) {
    Server s;
    RawClient c(s.port());
    const std::string req = requestWithHeadBytes(kHeaderLimit + 4096 + 4096, GetParam());
    // Sent from another thread: the server may answer and close before it all went.
    std::thread sender([&] { c.sendRaw(req); });
    const std::string resp = c.readHttpResponse(8s);
    EXPECT_EQ(statusOf(resp).rfind("HTTP/1.1 431", 0), 0u) << statusOf(resp);
    EXPECT_TRUE(c.waitEof(8s));
    sender.join();
    EXPECT_TRUE(stillRelays(s.port()));
    EXPECT_TRUE(s.running()) << s.errText();
}

TEST_P(HttpHeadSize, HeadJustUnderTheLimitIsRouted) {
    Server s;
    RawClient c(s.port());
    const std::string req = requestWithHeadBytes(kHeaderLimit - 512, GetParam());
    ASSERT_EQ(req.size(), kHeaderLimit - 512);
    c.sendRaw(req);
    const std::string resp = c.readHttpResponse(8s);
    EXPECT_EQ(statusOf(resp).rfind("HTTP/1.1 426", 0), 0u) << statusOf(resp);
    EXPECT_TRUE(c.upgrade());  // the same connection goes on
    EXPECT_TRUE(stillRelays(s.port()));
    EXPECT_TRUE(s.running()) << s.errText();
}

// Header lines of 60000 bytes (near the longest value the server stores), or of 1000.
INSTANTIATE_TEST_SUITE_P(Http, HttpHeadSize, ::testing::Values(60000, 1000), [](const auto& tp) {
    return std::string(tp.param == 1000 ? "ManyLines" : "LongLines");
});

// One header value is stored up to 64 KiB; a longer one gets 431 like an oversized
// head, and never takes the server down.
TEST(Http, HeaderValueLimit) {
    Server s;
    {
        RawClient c(s.port());
        c.sendRaw("GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(65000, 'v') + "\r\n\r\n");
        EXPECT_EQ(statusOf(c.readHttpResponse(8s)).rfind("HTTP/1.1 426", 0), 0u);
    }
    RawClient c(s.port());
    c.sendRaw("GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70000, 'v') + "\r\n\r\n");
    EXPECT_EQ(statusOf(c.readHttpResponse(8s)).rfind("HTTP/1.1 431", 0), 0u);
    EXPECT_TRUE(c.waitEof(8s));
    EXPECT_TRUE(stillRelays(s.port()));
    EXPECT_TRUE(s.running()) << s.errText();
}

TEST(Http, LargeBodyIsAcceptedAndTheConnectionStaysUsable) {
    Server s;
    RawClient c(s.port());
    constexpr std::size_t kBody = 9'000'000;
    std::thread sender([&] {
        c.sendRaw("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
                  "\r\n\r\n" + std::string(kBody, 'b'));
    });
    const std::string resp = c.readHttpResponse(8s);
    sender.join();
    EXPECT_EQ(statusOf(resp).rfind("HTTP/1.1 426", 0), 0u) << statusOf(resp);
    c.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusOf(c.readHttpResponse(8s)).rfind("HTTP/1.1 426", 0), 0u);
}

TEST(Http, RefusedUpgradeLeavesTheConnectionUsable) {
    Server s;
    RawClient c(s.port());
    c.sendRaw("GET /first HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
    const std::string resp = c.readHttpResponse(8s);
    EXPECT_EQ(statusOf(resp).rfind("HTTP/1.1 426", 0), 0u) << resp;
    EXPECT_EQ(bodyOf(resp),
              "WebSocket protocol violation: Connection header \"keep-alive\" does not contain "
              "Upgrade\n");
    EXPECT_TRUE(logged(s,
                       "Upgrade error: failed to accept WebSocket connection: WebSocket "
                       "protocol violation: Connection header \"keep-alive\" does not "
                       "contain Upgrade"));
    // The same socket upgrades and joins.
    ASSERT_TRUE(c.upgrade("/second"));
    c.sendText(initMsg("again", true));
    auto ack = c.readFrame(8s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->payload, R"({"status":"ok"})");
    c.sendText("echo");
    auto f = c.readFrame(8s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "echo");
}

}  // namespace
}  // namespace qtest
