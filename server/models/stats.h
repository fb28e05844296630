// Statistics of a frame's sampled pixels, shared by the automatic display range and the
// histogram route. Both look at every step-th row and every step-th column of the
// full-resolution frame, starting with the first, step = max(1, powSize / 1024): about a
// million samples per component for square images, whatever their size.
//
// Integer samples of at most 16 bits (uint8, int8, uint16, int16) are counted: one pass over
// the samples fills a table of how often each value occurs, from which order statistics,
// extremes and histograms follow exactly without sorting. Other element types keep their
// samples as binary64 values (NaN left out) and select order statistics with nth_element.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tqvfile/frame_view.h"

namespace tqvserver {

/// max(1, powSize / 1024).
uint64_t samplingStep(uint64_t powSize);

/// Whether countSampledValues takes the element type (integers of at most 16 bits).
bool isCountable(tqv::DType t);
/// Whether counting pays for a frame: a countable type, and count tables (one per component)
/// no larger than four entries per sample, so a frame of few pixels and many components never
/// costs more memory than its samples do.
bool worthCounting(const tqv::FrameView& frame, uint64_t step);

/// How often each value of the element type occurs among one component's samples. Value v is
/// counted at counts[v - minValue].
struct ValueCounts {
  int64_t minValue = 0;
  std::vector<uint32_t> counts;
  uint64_t total = 0;

  /// The value at sorted position k (0-based, k < total).
  double kth(uint64_t k) const;
  /// Smallest and largest value counted (total > 0).
  double smallest() const;
  double largest() const;
};

/// Per component, the counts of the sampled values. The element type must be countable.
std::vector<ValueCounts> countSampledValues(const tqv::FrameView& frame, uint64_t step);

/// The sampled values of component c as binary64, NaN left out.
std::vector<double> sampledValues(const tqv::FrameView& frame, uint64_t step, uint64_t c);

/// Percentile p (0 … 100) with linear interpolation between the two neighbouring order
/// statistics at position p / 100 × (n − 1): a + (b − a) × fraction. Both forms give the same
/// binary64 result for the same samples. The values form reorders its argument; an empty set
/// of samples is an error.
double percentileOfCounts(const ValueCounts& counts, double p);
double percentileOfValues(std::vector<double>& values, double p);

/// A histogram of bins equal bins from low to high: edges[i] = low + (high − low) × i / bins,
/// the last edge exactly high. A value v falls in bin i when edges[i] ≤ v < edges[i + 1]; the
/// last bin also takes high. Values below low count in the first bin, values above high in the
/// last (so every sample counts once); NaN is left out. When high is not above low, every value
/// counts in the first bin except values above high, which count in the last.
class HistogramBins {
 public:
  HistogramBins(double low, double high, uint32_t bins);
  uint32_t binOf(double v) const;
  const std::vector<double>& edges() const { return edges_; }
  uint32_t bins() const { return bins_; }

 private:
  double low_, high_;
  uint32_t bins_;
  std::vector<double> edges_;
};

}  // namespace tqvserver
