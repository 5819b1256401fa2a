// The process's one logger: every diagnostic is one line on standard error,
// "YYYY/MM/DD HH:MM:SS message\n" in local time, written with a single write
// under the logger's lock so that lines of concurrent threads never mix.
#pragma once

#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quelvant {

// Peer-supplied text as a part of a log line, so that a peer can neither break
// a line nor forge one: control bytes as \n, \r, \t or \xNN, bytes that are
// not valid UTF-8 as \xNN, and other characters that quote() does not show as
// they are (C1 controls, U+2028, U+2029, ...) as \uNNNN; printable text stays
// as it is. Past 256 bytes of that rendering it is cut, at a whole character or
// escape, and followed by "...(N bytes)" with the length of the peer text
// (connection/quote.hpp, appendLogEscaped).
struct Escaped {
    std::string_view text;
    // The length "...(N bytes)" names when `text` stands in for what the peer sent (the
    // handshake with its tokens redacted); npos: text's own.
    std::size_t received = std::string_view::npos;
};

// One part of a log line: text as it is, or peer text to escape.
struct LogPart {
    template <class T>
    requires std::convertible_to<const T&, std::string_view> LogPart(const T& t) : text(t) {}
    LogPart(Escaped e) : text(e.text), escape(true), received(e.received) {}
    std::string_view text;
    bool escape = false;
    std::size_t received = std::string_view::npos;
};

void logParts(std::initializer_list<LogPart> parts);

// Writes one log line made of the parts, in order; adds the line feed unless
// the message ends with one. The line is put together in a buffer of the
// thread, so logging allocates nothing.
template <class... Parts>
void logLine(const Parts&... parts) {
    logParts({LogPart(parts)...});
}

// Writes one log line, then ends the process with exit status 1, running no clean-up.
// Lines that a deferral of this thread kept go out first.
[[noreturn]] void logFatal(std::string_view message);

// Keeps the lines that this thread logs while it is open instead of writing
// them, so that code holding a lock others wait for (the hub's events) never
// waits for log I/O: write() sends them once the lock is given back, all in one
// write, after those of every deferral that took its turn before. Only one
// event's lines are kept at a time, so a crash loses at most those. A deferral
// opened inside another keeps nothing of its own: the outer one has the lines,
// and the inner one's turn.
class LogDeferral {
  public:
    // How an outer deferral's lines are written when no event inside it took a turn.
    enum class Order {
        Turn,  // after every deferral that took its turn before (an event's lines)
        None,  // at once, as lines logged outside any deferral are
    };
    explicit LogDeferral(Order order = Order::Turn);
    ~LogDeferral() { write(); }
    LogDeferral(const LogDeferral&) = delete;
    LogDeferral& operator=(const LogDeferral&) = delete;

    // Whether lines are kept.
    bool pending() const;
    // Fixes where the kept lines go among other deferrals' lines: after those of
    // every deferral that took its turn before. Called while the lock is still
    // held, so that lines go out in the order of the events that made them.
    void takeTurn();
    // Ends the deferral and writes the kept lines, once every earlier turn's are out.
    void write();

  private:
    bool owner_;
    Order order_;
};

// For tests: where the lines go instead of standard error, called under the
// logger's lock with whole lines; an empty function sends them to standard
// error again.
using LogSink = std::function<void(std::string_view bytes)>;
void setLogSink(LogSink sink);

// The stamp in front of every line, for the given time: "2026/12/16 02:54:00 ".
std::string logStamp(long long unixSeconds);

// The text of a caught exception: what() for a std::exception, else nothing.
std::optional<std::string> exceptionText(std::exception_ptr e);

// Completion of a detached task: an exception that escapes one is a bug, not
// control flow. It is logged, that task ends, and the process goes on.
struct LogTaskException {
    void operator()(std::exception_ptr e) const;
};

}  // namespace quelvant
