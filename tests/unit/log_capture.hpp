// The logger's output captured for a test instead of going to standard error:
// each write as it came, and, on request, writes held until the test lets them go.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

namespace quelvant {

class CapturedLog {
  public:
    CapturedLog() {
        setLogSink([this](std::string_view bytes) { take(bytes); });
    }
    ~CapturedLog() {
        letGo();
        setLogSink({});
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // From now on a write that contains `text` waits until letGo().
    void hold(std::string text) {
        std::lock_guard lock(m_);
        held_ = std::move(text);
    }
    void letGo() {
        {
            std::lock_guard lock(m_);
            held_.clear();
        }
        cv_.notify_all();
    }
    // How many writes wait to be let go.
    int waiting() const {
        std::lock_guard lock(m_);
        return waiting_;
    }

    // The writes that have gone through, in order.
    std::vector<std::string> writes() const {
        std::lock_guard lock(m_);
        return writes_;
    }

    // The messages of the lines written so far (the date and time stamp in front
    // of each checked, then left out).
    std::vector<std::string> messages() const {
        static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
        std::vector<std::string> out;
        for (const std::string& w : writes()) {
            std::size_t at = 0;
            while (at < w.size()) {
                const std::size_t end = w.find('\n', at);
                const std::string line = w.substr(at, end - at);
                out.push_back(line.size() >= 20 && std::regex_match(line.substr(0, 20), stamp)
                                  ? line.substr(20)
                                  : "(no stamp) " + line);
                if (end == std::string::npos) break;
                at = end + 1;
            }
        }
        return out;
    }

  private:
    void take(std::string_view bytes) {
        std::unique_lock lock(m_);
        if (!held_.empty() && bytes.find(held_) != std::string_view::npos) {
            ++waiting_;
            cv_.wait(lock, [this] { return held_.empty(); });
            --waiting_;
        }
        writes_.emplace_back(bytes);
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::string held_;
    int waiting_ = 0;
    std::vector<std::string> writes_;
};

}  // namespace quelvant
