// Test fixture: the real quelvant binary in a fresh temporary working
// directory with its own config.json, talked to over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qtest {

using namespace std::chrono_literals;

// A loopback TCP port that was free a moment ago.
int freePort();

class Server {
  public:
    // Starts the binary with `configJson` as config.json (nullopt: no file).
    // With waitReady, returns once the start line is on standard error.
    explicit Server(std::optional<std::string> configJson, bool waitReady = true);
    // A server on a free port.
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }

    // Waits for the process to exit; returns its status code, or nullopt on timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    bool running();

    // Standard error so far, split in lines (without line feeds).
    std::vector<std::string> errLines();
    std::string errText();
    std::string outText();
    // Waits until a line of standard error contains `needle`; returns it.
    std::optional<std::string> waitForLog(const std::string& needle,
                                          std::chrono::milliseconds timeout = 10s);
    // Counts lines of standard error that contain `needle`.
    int countLog(const std::string& needle);

  private:
    void pump();

    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    int errFd_ = -1, outFd_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::string err_, out_;
    bool exited_ = false;
    int status_ = 0;
};

}  // namespace qtest
