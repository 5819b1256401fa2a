/*
 * Loops ::write over a shrinking view, dropping each written prefix until nothing remains.
 */
#include "fd_util.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quelvant {

void writeAllTo(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // Stopping on zero as well keeps a write that makes no progress from spinning forever.
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace quelvant
