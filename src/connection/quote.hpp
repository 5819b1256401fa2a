// Double-quoted rendering of peer bytes inside protocol texts and log lines:
// printable characters (valid UTF-8 included) as they are; quote, backslash,
// non-printable characters and invalid UTF-8 bytes as backslash escapes
// (\a \b \f \n \r \t \v, \xNN for other bytes below 0x80 and invalid bytes,
// \uNNNN / \UNNNNNNNN for non-printable runes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelvant {

std::string quote(std::string_view bytes);

// Peer text in a log line shows at most this many bytes of its rendering; a
// longer one is cut there, between two characters or escapes, and followed by
// "...(N bytes)", N being the length of the peer text itself. A peer then
// cannot make a line much longer than its fixed parts, however much it sends.
inline constexpr std::size_t kLogPeerTextLimit = 256;

// quote() for a log line: the text between the quotes cut as above, the marker
// behind the closing quote.
std::string quoteForLog(std::string_view bytes);

// The rendering of peer text inside a log line (log.hpp, Escaped), cut as
// above: printable characters as they are, quote and backslash included;
// \n \r \t by name; other control bytes and invalid UTF-8 bytes as \xNN;
// other non-printable characters (C1 controls, U+2028, U+2029, ...) as
// \uNNNN / \UNNNNNNNN, so that no reader of the log splits a line there.
// `received`, when given, is the N of the cut marker in place of the length of `bytes`.
void appendLogEscaped(std::string& out, std::string_view bytes,
                      std::size_t received = std::string_view::npos);

}  // namespace quelvant
