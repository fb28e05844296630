// The automatic display range: per component, a low and a high estimate that each visited frame
// narrows towards the given percentiles of its sampled pixels, kept for as long as the same
// percentiles are asked. One per document; concurrent requests share it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tqv {
class TqvReader;
}

namespace tqvserver {

class AutoRange {
 public:
  /// Percentiles in per cent of each end (absent or negative: that end stays at the data range).
  using Percentiles = std::pair<std::optional<double>, std::optional<double>>;
  /// (low estimates, high estimates) per component once frame index has been visited. Another
  /// percentile pair than the last one starts over from the data range. The lock is held for
  /// the whole estimate, so a frame is visited once however many requests ask at once.
  std::pair<std::vector<double>, std::vector<double>> estimate(const tqv::TqvReader& r, int64_t index,
                                                               std::optional<double> loperc,
                                                               std::optional<double> hiperc);

 private:
  std::mutex mutex_;
  std::vector<double> lowEstimates_, highEstimates_;
  std::vector<bool> framesVisited_;
  bool haveFlags_ = false;
  Percentiles percentiles_;
};

}  // namespace tqvserver
