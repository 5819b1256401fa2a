// The graceful stop ("shutdown" in config.json): on SIGTERM or SIGINT the node
// turns not ready, stops accepting, ends its HTTP sessions and closes every
// WebSocket connection with 1001 "Going away", spread evenly over the drain
// time (clients first, backends last, so that members still get what their
// backend sends until their own turn), then exits with status 0. A second
// signal ends the process at once with status 1.
#pragma once

#include <chrono>

namespace quelvant {

class ConnRegistry;
class IoPool;
class Readiness;

// Blocks SIGTERM and SIGINT in the calling thread and every thread it makes
// from then on, so that only the drain's own thread takes them. Called before
// any other thread is made.
void blockStopSignals();

// Starts the thread that waits for the signals and carries out the drain.
// Everything it is given lives until the process ends.
void startDrain(std::chrono::milliseconds drain, IoPool& io, ConnRegistry& conns,
                Readiness& readiness);

}  // namespace quelvant
