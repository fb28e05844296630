/*
 * Keeps one process-wide atomic switch for timing; a timer built while it was on prints its
 * scope's elapsed seconds when destroyed, and others stay silent.
 */
#include "server/utils/timer.h"

#include <cstdio>

namespace tqvserver {

namespace {
std::atomic<bool> gDebugTiming{false};
}

void setDebugTiming(bool on) { gDebugTiming.store(on, std::memory_order_relaxed); }
bool debugTiming() { return gDebugTiming.load(std::memory_order_relaxed); }

ScopedTimer::~ScopedTimer() {
  if (!name_) return;
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
  std::printf("%s() took: %.4fs\n", name_, d.count());
  std::fflush(stdout);
}

}  // namespace tqvserver
