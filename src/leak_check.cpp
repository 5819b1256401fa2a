// SIGUSR2 -> LeakSanitizer's recoverable check, in AddressSanitizer builds only.
#include "leak_check.hpp"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#include <signal.h>
#include <unistd.h>

#include <string_view>
#include <thread>
#endif

namespace quelvant {

void startLeakCheckOnSignal() {
#ifdef __SANITIZE_ADDRESS__
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    // If the mask cannot be set, no waiting thread starts, so SIGUSR2 keeps its default action of
    // ending the process.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            // The recoverable check leaves the process running, so each later SIGUSR2 runs another
            // check; a nonzero result means leaks were found.
            const int leaked = __lsan_do_recoverable_leak_check();
            const std::string_view line =
                leaked ? "leak check done: leaks found\n" : "leak check done\n";
            // A failed or short write is ignored.
            [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
        }
    }).detach();
#endif
}

}  // namespace quelvant
