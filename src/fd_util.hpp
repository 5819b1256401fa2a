// Whole-buffer writes to a descriptor, for the log and the start-up banner: ::write rather than
// stdio, so that no buffer of ours holds output back behind later output.
#pragma once

#include <string_view>

namespace quelvant {

// Writes all of `data` to `fd`, again after EINTR and after a partial write. Gives up silently on
// any other error (or a write of nothing): its callers have nowhere left to report it.
void writeAllTo(int fd, std::string_view data) noexcept;

}  // namespace quelvant
