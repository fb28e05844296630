/*
 * Keeps one running estimate pair per component and tightens it each time a frame not yet seen is
 * asked for. A request first checks its arguments, then takes the lock, starts over if the
 * percentile pair changed, samples the frame if it is new, and returns copies of both estimate
 * lists. The result therefore depends on the frames visited since the last restart, not on the
 * requested frame alone.
 */
#include "server/models/auto_range.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "server/models/frame_items.h"
#include "server/models/stats.h"
#include "tqvfile/attributes.h"
#include "tqvfile/reader.h"

namespace tqvserver {

std::pair<std::vector<double>, std::vector<double>> AutoRange::estimate(const tqv::TqvReader& r, int64_t index,
                                                                        std::optional<double> loperc,
                                                                        std::optional<double> hiperc) {
  const auto& ia = r.imageAttributes();
  checkSequenceIndex(ia, index);
  if (loperc && *loperc > 100) throw std::runtime_error("Percentiles must be in the range [0, 100]");
  if (hiperc && *hiperc > 100) throw std::runtime_error("Percentiles must be in the range [0, 100]");
  std::lock_guard lock(mutex_);
  // An absent percentile and a negative one both leave their end untouched, yet they compare as
  // different here, so switching between them also starts over.
  if (std::make_pair(loperc, hiperc) != percentiles_) {
    percentiles_ = {loperc, hiperc};
    haveFlags_ = false;
  }
  // The flag is set only after all three lists are filled, so if reading the data range throws,
  // the next call sets them up again.
  if (!haveFlags_) {
    const auto [low, high] = r.imageDataRange();
    framesVisited_.assign(ia.uiSequenceCount, false);
    lowEstimates_.assign(ia.uiComp, low);
    highEstimates_.assign(ia.uiComp, high);
    haveFlags_ = true;
  }
  if (!framesVisited_[static_cast<size_t>(index)]) {
    const bool useLow = loperc && *loperc >= 0, useHigh = hiperc && *hiperc >= 0;
    const uint64_t step = samplingStep(ia.powSize());
    // The frame is read once per percentile pair even when no percentile asks for statistics,
    // so a damaged frame fails here as it would with percentiles.
    const tqv::FrameView frame = r.image(static_cast<uint64_t>(index));
    if (useLow || useHigh) {
      const uint64_t comps = std::min<uint64_t>(frame.components(), lowEstimates_.size());
      if (worthCounting(frame, step)) {
        // Integers of up to 16 bits: order statistics from value counts, no sorting.
        const std::vector<ValueCounts> counts = countSampledValues(frame, step);
        for (uint64_t c = 0; c < comps; ++c) {
          if (counts[c].total == 0) continue;
          // Taking the larger value lets the low end only rise: frames giving 90, 120 and 100
          // leave it at 120. Percentile 0 means the plain smallest sample.
          if (useLow)
            lowEstimates_[c] = std::max(lowEstimates_[c],
                                        *loperc == 0 ? counts[c].smallest() : percentileOfCounts(counts[c], *loperc));
          // hiperc counts down from the top, so 0.5 asks for the 99.5th percentile. Taking the
          // smaller value lets the high end only fall.
          if (useHigh)
            highEstimates_[c] = std::min(
                highEstimates_[c], *hiperc == 0 ? counts[c].largest() : percentileOfCounts(counts[c], 100.0 - *hiperc));
        }
      } else {
        for (uint64_t c = 0; c < comps; ++c) {
          std::vector<double> samples = sampledValues(frame, step, c);
          if (samples.empty()) continue;
          double smallest = INFINITY, largest = -INFINITY;
          for (double v : samples) {
            smallest = std::min(smallest, v);
            largest = std::max(largest, v);
          }
          if (useLow)
            lowEstimates_[c] =
                std::max(lowEstimates_[c], *loperc == 0 ? smallest : percentileOfValues(samples, *loperc));
          if (useHigh)
            highEstimates_[c] =
                std::min(highEstimates_[c], *hiperc == 0 ? largest : percentileOfValues(samples, 100.0 - *hiperc));
        }
      }
    }
    // Marked last, so a frame whose reading threw stays unvisited and is tried again by the next
    // request.
    framesVisited_[static_cast<size_t>(index)] = true;
  }
  return {lowEstimates_, highEstimates_};
}

}  // namespace tqvserver
