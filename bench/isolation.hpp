// The isolation scenario of the load generator (isolation.cpp): an unrelated pair's
// latency, new pairs and the server's memory before, during and after one attack.
#pragma once

#include "report.hpp"

namespace quelvant::bench {

// Runs the scenario that `o` names (o.attack_case) and prints its JSON line; the exit
// status for main: 0 when it ran to its end.
int run_isolation(const Options& o);

}  // namespace quelvant::bench
