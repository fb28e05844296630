// Timing lines of the tile pipeline: with debug timing on, every timed step writes
// "<name>() took: <seconds, 4 decimals>s" to standard output when it returns.
#pragma once

#include <atomic>
#include <chrono>

namespace tqvserver {

/// Turned on once at start-up when "--debug" is among the arguments.
void setDebugTiming(bool on);
bool debugTiming();

/// Measures the enclosing scope; writes its line on leaving it (inner scopes first).
class ScopedTimer {
 public:
  explicit ScopedTimer(const char* name) : name_(debugTiming() ? name : nullptr) {
    if (name_) start_ = std::chrono::steady_clock::now();
  }
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  const char* name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tqvserver
