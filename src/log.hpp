// The process's one logger: every diagnostic is one line on standard error,
// "YYYY/MM/DD HH:MM:SS message\n" in local time, written with a single write
// under the logger's lock so that lines of concurrent threads never mix.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quelvant {

// Writes one log line; adds the line feed unless the message ends with one.
void logLine(std::string_view message);

// Writes one log line, then ends the process with exit status 1, running no clean-up.
[[noreturn]] void logFatal(std::string_view message);

// The stamp in front of every line, for the given time: "2026/12/16 02:54:00 ".
std::string logStamp(long long unixSeconds);

// Peer-supplied text inside a log line: control bytes (below 0x20, and 0x7F)
// become \n, \r, \t or \xNN so that a peer can neither break a line nor forge
// one; every other byte stays as it is.
std::string escapeControl(std::string_view peerText);

// Completion of a detached task: an exception that escapes one is a bug, not
// control flow. It is logged, that task ends, and the process goes on.
struct LogEscaped {
    void operator()(std::exception_ptr e) const;
};

}  // namespace quelvant
