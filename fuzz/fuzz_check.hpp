// What every fuzz target shares: a check that reports the broken property and aborts, so that
// libFuzzer saves the input as a crash, and small helpers to describe values in that report.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quelvant::fuzz {

[[noreturn]] inline void checkFailed(const char* what, const char* file, int line,
                                     std::string_view detail) {
    std::fprintf(stderr, "\n==FUZZ CHECK FAILED== %s:%d: %s\n%.*s\n", file, line, what,
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Printable form of arbitrary bytes for a failure report.
inline std::string show(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out + "\"";
}

}  // namespace quelvant::fuzz

#define FUZZ_CHECK(cond, detail)                                                       \
    do {                                                                               \
        if (!(cond)) ::quelvant::fuzz::checkFailed(#cond, __FILE__, __LINE__, detail); \
    } while (0)
