/*
 * Runs the server binary as a child process for a test and gives the test its output. The
 * constructor writes config.json into a fresh temporary directory, forks, and in the child points
 * standard error and standard output at two pipes before exec. The reader thread (pump) drains
 * both pipes into err_ and out_ under mu_, and every log query works on a copy of err_ taken under
 * that lock. running() reaps the child without blocking and keeps its status, waitExit() polls it
 * and then gives pump time to finish, and the destructor kills the child, reaps it and joins the
 * reader before removing the directory.
 */
#include "server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#ifndef QUELVANT_BINARY
#error "QUELVANT_BINARY must name the server binary"
#endif

namespace qtest {

namespace {

// Whether a loopback TCP port can be bound now.
bool bindable(int port) {
    // A throwaway socket: only whether bind succeeds on the loopback address matters, and close
    // releases the port again, so nothing holds it for the caller.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Below the kernel's ephemeral range: the port the kernel hands out for bind(0) is
// one it may give the next outgoing connection too (the tests open thousands), and
// then the server finds it taken. Picked at random, so that test processes running
// side by side rarely try the same one.
int freePort() {
    // The first number in ip_local_port_range is the low end of the ephemeral range; 32768 is used
    // when the file is absent or unreadable.
    int ephemeralLow = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &ephemeralLow) != 1) ephemeralLow = 32768;
        std::fclose(f);
    }
    // Seeded once per process with the pid mixed in, so test processes started together draw
    // different sequences.
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    // With the low end at 32768 the draw is from 10000 to 32767; when the range starts at 12000 or
    // below, or 200 draws are all unbindable, the kernel's own choice below is taken instead.
    if (ephemeralLow > 12000) {
        std::uniform_int_distribution<int> pick(10000, ephemeralLow - 1);
        for (int i = 0; i < 200; ++i)
            if (const int port = pick(rng); bindable(port)) return port;
    }
    // Fallback: bind to port 0 and read back the port the kernel assigned.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The config holds only the port, in the exact `"port": N` form the main constructor parses back.
Server::Server() : Server(std::string("{\"port\": ") + std::to_string(freePort()) + "}") {}

Server::Server(std::optional<std::string> configJson, bool waitReady) {
    // mkdtemp replaces the six X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/quelvant-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    if (configJson) {
        std::ofstream(dir_ + "/config.json") << *configJson;
        // The key with its quotes, colon and space is 8 characters, so for {"port": 20123} atoi
        // starts at 20123 and stops at the brace; a config with other spacing leaves port_ at 0.
        auto p = configJson->find("\"port\": ");
        if (p != std::string::npos) port_ = std::atoi(configJson->c_str() + p + 8);
    }
    int errPipe[2], outPipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the exec'd binary; dup2 onto 1 and 2 in the
    // child gives copies without that flag, so those survive exec.
    if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    // Child: exit status 127 when the directory change or the exec fails.
    if (pid_ == 0) {
        ::dup2(errPipe[1], 2);
        ::dup2(outPipe[1], 1);
        // The binary runs with the temporary directory as its working directory, where config.json
        // was just written.
        if (::chdir(dir_.c_str()) != 0) ::_exit(127);
        ::execl(QUELVANT_BINARY, QUELVANT_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    errFd_ = errPipe[0];
    outFd_ = outPipe[0];
    // The reader starts before any wait, since waitForLog only sees what pump has collected.
    reader_ = std::thread([this] { pump(); });
    // Without waitReady the constructor returns right after starting the reader, skipping the port
    // check below as well.
    if (waitReady && !waitForLog("WebSocket relay server started on", 10s)) {
        const std::string err = errText();
        ::kill(pid_, SIGKILL);
        waitExit(5s);
        reader_.join();  // a throw with the reader still running would end the test binary
        throw std::runtime_error("server did not start: " + err);
    }
    if (waitReady) {
        // The start line comes just before listening; wait until the port answers.
        for (int i = 0; i < 500; ++i) {
            // Up to 500 tries 10 ms apart, about 5 s; if none connects, the constructor still
            // returns normally.
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port_));
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (ok) break;
            std::this_thread::sleep_for(10ms);
        }
    }
}

void Server::pump() {
    char buf[4096];
    for (;;) {
        // The pollfd set is rebuilt each turn; a closed pipe has fd -1, which poll ignores, and
        // the thread ends once both pipes are closed.
        pollfd fds[2] = {{errFd_, POLLIN, 0}, {outFd_, POLLIN, 0}};
        int live = 0;
        for (auto& f : fds) live += f.fd >= 0;
        if (live == 0) return;
        // The 200 ms timeout only bounds each wait; a poll error ends the reader.
        if (::poll(fds, 2, 200) < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // POLLHUP and POLLERR are handled by reading too, so the last read returns 0 or an
            // error and the pipe is closed below.
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // The fd is cleared under mu_ because waitExit checks both fds under the same lock.
            std::lock_guard lock(mu_);
            if (n <= 0) {
                ::close(fds[i].fd);
                (i == 0 ? errFd_ : outFd_) = -1;
                continue;
            }
            (i == 0 ? err_ : out_).append(buf, static_cast<size_t>(n));
        }
    }
}

Server::~Server() {
    // Killed first so the pipes reach end of file and the reader can be joined.
    if (running()) {
        ::kill(pid_, SIGKILL);
        waitExit(5s);
    }
    if (reader_.joinable()) reader_.join();
    std::string cmd = "rm -rf '" + dir_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

bool Server::running() {
    // waitpid can collect a child only once, so the first result is kept in exited_ and status_.
    if (exited_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        // A death by signal reads as 128 plus the signal number, as shells report it: SIGKILL
        // gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

std::optional<int> Server::waitExit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        // Checks every 5 ms; on nullopt the process is left running.
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    // Let the pipe reader collect the last output.
    for (int i = 0; i < 200; ++i) {
        {
            // Up to 200 waits of 5 ms, about 1 s, for pump to reach end of file on both pipes, so
            // errText and outText then hold all the process wrote.
            std::lock_guard lock(mu_);
            if (errFd_ < 0 && outFd_ < 0) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

std::string Server::errText() {
    std::lock_guard lock(mu_);
    return err_;
}

std::string Server::outText() {
    std::lock_guard lock(mu_);
    return out_;
}

std::vector<std::string> Server::errLines() {
    // Splits a copy of err_: "a\nb" gives two lines, "a\n" one, and a last line without a line
    // feed is kept.
    std::string all = errText();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\n') {
            lines.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < all.size()) lines.push_back(all.substr(start));
    return lines;
}

std::optional<std::string> Server::waitForLog(const std::string& needle,
                                              std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each turn rescans the whole log, so a line written before the call also counts; the
        // deadline is checked after the scan, so even a zero timeout looks once.
        for (auto& l : errLines())
            if (l.find(needle) != std::string::npos) return l;
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

int Server::countLog(const std::string& needle) {
    int n = 0;
    // A line counts once however often it contains the needle.
    for (auto& l : errLines()) n += l.find(needle) != std::string::npos;
    return n;
}

}  // namespace qtest
