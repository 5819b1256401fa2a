#include "log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "connection/quote.hpp"
#include "fd_util.hpp"

namespace quelvant {
namespace {

// Held only across one write, which takes less time than a sleep and a wake-up:
// a waiter spins a little before it sleeps (glibc's adaptive mutex).
class LogLock {
  public:
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }

  private:
    pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};
LogLock logMutex;
LogSink sink;  // guarded by logMutex; empty: standard error

// Called under logMutex.
void writeAll(std::string_view s) {
    if (sink) {
        sink(s);
        return;
    }
    writeAllTo(STDERR_FILENO, s);
}

// A thread's buffers keep their capacity for the next line or event, up to this.
constexpr std::size_t kKeptCapacity = 64 * 1024;

// The lines of this thread's open deferral, and their place among other deferrals' lines.
struct Deferred {
    bool open = false;
    bool hasTurn = false;
    unsigned long long turn = 0;
    std::string lines;
};
thread_local Deferred deferred;

// Deferrals write in the order they took their turns: the first turn not yet
// written (guarded by logMutex), and who waits for it.
std::atomic<unsigned long long> nextTurn{0};
unsigned long long turnNow = 0;
int turnWaiters = 0;
std::condition_variable_any turnDone;

// The stamp of the current second, formatted once per second and thread.
std::string_view currentStamp() {
    thread_local std::time_t second = -1;
    thread_local std::string stamp;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        stamp = logStamp(static_cast<long long>(now));
        second = now;
    }
    return stamp;
}

// The whole line in a buffer of the thread; its capacity stays for the next.
const std::string& formatLine(std::initializer_list<LogPart> parts) {
    thread_local std::string line;
    if (line.capacity() > kKeptCapacity) std::string().swap(line);  // after a rare long line
    line.assign(currentStamp());
    for (const auto& p : parts) {
        if (p.escape) {
            appendLogEscaped(line, p.text, p.received);
        } else {
            line.append(p.text);
        }
    }
    if (line.back() != '\n') line.push_back('\n');
    return line;
}

}  // namespace

std::string logStamp(long long unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void logParts(std::initializer_list<LogPart> parts) {
    const std::string& line = formatLine(parts);
    if (deferred.open) {
        deferred.lines += line;
        return;
    }
    std::lock_guard lock(logMutex);
    writeAll(line);
}

void logFatal(std::string_view message) {
    const std::string& line = formatLine({message});
    std::lock_guard lock(logMutex);
    if (!deferred.lines.empty()) writeAll(deferred.lines);  // the event in progress logged these
    writeAll(line);
    std::_Exit(1);
}

LogDeferral::LogDeferral(Order order) : owner_(!deferred.open), order_(order) {
    deferred.open = true;
}

bool LogDeferral::pending() const {
    return owner_ && !deferred.lines.empty();
}

void LogDeferral::takeTurn() {
    // Without lines there is nothing to order; lines logged later take a turn in write().
    // An inner deferral's turn is the outer one's: its lines are there.
    if (deferred.hasTurn || deferred.lines.empty()) return;
    deferred.turn = nextTurn.fetch_add(1, std::memory_order_relaxed);
    deferred.hasTurn = true;
}

void LogDeferral::write() {
    if (!owner_) return;
    owner_ = false;
    deferred.open = false;
    if (!deferred.hasTurn && deferred.lines.empty()) return;  // nothing to write, no turn held
    // Without a turn, an unordered deferral's lines go out at once, as lines
    // logged outside any deferral do.
    const bool ordered = deferred.hasTurn || order_ == Order::Turn;
    if (ordered && !deferred.hasTurn)
        deferred.turn = nextTurn.fetch_add(1, std::memory_order_relaxed);
    const unsigned long long turn = deferred.turn;
    deferred.hasTurn = false;
    std::string lines;
    lines.swap(deferred.lines);  // the thread's buffer is free again, for whatever logs meanwhile
    bool wake = false;
    {
        std::unique_lock lock(logMutex);
        if (ordered && turnNow != turn) {
            ++turnWaiters;
            turnDone.wait(lock, [turn] { return turnNow == turn; });
            --turnWaiters;
        }
        writeAll(lines);
        if (ordered) {
            ++turnNow;
            wake = turnWaiters > 0;
        }
    }
    if (wake) turnDone.notify_all();
    // The buffer's capacity stays for the next event, unless a rare big one left it large.
    lines.clear();
    if (deferred.lines.empty() && lines.capacity() <= kKeptCapacity) deferred.lines.swap(lines);
}

void setLogSink(LogSink s) {
    std::lock_guard lock(logMutex);
    sink = std::move(s);
}

std::optional<std::string> exceptionText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return std::nullopt;
    }
}

void LogTaskException::operator()(std::exception_ptr e) const {
    if (!e) return;
    if (const auto what = exceptionText(e))
        logLine("internal error: a connection task ended with: ", *what);
    else
        logLine("internal error: a connection task ended with an unknown exception");
}

}  // namespace quelvant
