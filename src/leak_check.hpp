// Leak checks on demand, for AddressSanitizer builds only: the server never exits
// by itself, so a soak run asks for LeakSanitizer's check while it is still up.
#pragma once

namespace quelvant {

// In an AddressSanitizer build: blocks SIGUSR2 in this thread (call it before any
// other thread starts, so they inherit the mask) and starts a thread that runs a
// leak check on each SIGUSR2, reports to standard error and then writes
// "leak check done". In any other build it does nothing.
void startLeakCheckOnSignal();

}  // namespace quelvant
