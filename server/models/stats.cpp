/*
 * Reduces the samples of a frame to order statistics and histogram bins, looking at every step-th
 * row and column. Samples take one of two routes: small integer types can be tallied per component
 * into one counter for each possible value, while sampledValues collects one component as doubles
 * for any type tqv::visitDType dispatches. Each route has its own percentile function, and both
 * interpolate linearly between neighbouring ranks. worthCounting helps choose the route and must
 * come first for types that countSampledValues would reject with an exception. HistogramBins
 * stands apart and maps single values to bins.
 */
#include "server/models/stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace tqvserver {

// Integer division keeps the step at 1 up to a size of 2047; 4096 gives 4.
uint64_t samplingStep(uint64_t powSize) { return std::max<uint64_t>(1, powSize / 1024); }

bool isCountable(tqv::DType t) {
  return t == tqv::DType::u8 || t == tqv::DType::i8 || t == tqv::DType::u16 || t == tqv::DType::i16;
}

// The table pays off once there are at least a quarter as many samples as entries: 64 for 8-bit
// types, 16384 for 16-bit ones. Step 0 is refused before it can divide.
bool worthCounting(const tqv::FrameView& frame, uint64_t step) {
  if (!isCountable(frame.dtype()) || step == 0) return false;
  const uint64_t samples = ((frame.height() + step - 1) / step) * ((frame.width() + step - 1) / step);
  const uint64_t entries = uint64_t{1} << (8 * tqv::dtypeSize(frame.dtype()));
  return samples >= entries / 4;
}

// k counts from 0 in ascending order. With counts {2, 0, 1}, k = 0 and 1 give index 0 and k = 2
// gives index 2; minValue then turns the index back into a sample value.
double ValueCounts::kth(uint64_t k) const {
  uint64_t seen = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    seen += counts[i];
    if (seen > k) return static_cast<double>(static_cast<int64_t>(i) + minValue);
  }
  throw std::out_of_range("order statistic " + std::to_string(k) + " of " + std::to_string(total) + " samples");
}

double ValueCounts::smallest() const {
  for (size_t i = 0; i < counts.size(); ++i)
    if (counts[i]) return static_cast<double>(static_cast<int64_t>(i) + minValue);
  throw std::out_of_range("no samples");
}

double ValueCounts::largest() const {
  for (size_t i = counts.size(); i-- > 0;)
    if (counts[i]) return static_cast<double>(static_cast<int64_t>(i) + minValue);
  throw std::out_of_range("no samples");
}

namespace {

template <class T>
void countTyped(const tqv::FrameView& f, uint64_t step, std::vector<ValueCounts>& out) {
  using U = std::make_unsigned_t<T>;
  constexpr int64_t bias = std::is_signed_v<T> ? -static_cast<int64_t>(std::numeric_limits<T>::min()) : 0;
  const uint64_t comps = f.components();
  std::vector<uint32_t*> tables(comps);
  for (uint64_t c = 0; c < comps; ++c) {
    out[c].minValue = -bias;
    out[c].counts.assign(size_t{1} << (8 * sizeof(T)), 0);
    tables[c] = out[c].counts.data();
  }
  const int64_t rs = f.rowStride(), ps = f.pixelStride(), cs = f.compStride();
  const int64_t xs = ps * static_cast<int64_t>(step);
  // Rounded up to match a walk from 0: width 10 with step 4 visits columns 0, 4 and 8.
  const uint64_t columns = (f.width() + step - 1) / step;
  uint64_t rows = 0;
  for (uint64_t y = 0; y < f.height(); y += step, ++rows) {
    const uint8_t* p = f.data() + static_cast<int64_t>(y) * rs;
    if (comps == 1) {
      uint32_t* t = tables[0];
      for (uint64_t i = 0; i < columns; ++i, p += xs) {
        T v;
        std::memcpy(&v, p, sizeof v);
        // Flipping the top bit of a signed type equals adding the bias, so table order is numeric
        // order: for int8_t, -128 lands at 0, -1 at 127 and 0 at 128. For unsigned types the bias
        // is 0 and nothing changes.
        ++t[static_cast<U>(v) ^ static_cast<U>(bias)];
      }
    } else {
      for (uint64_t i = 0; i < columns; ++i, p += xs)
        for (uint64_t c = 0; c < comps; ++c) {
          T v;
          std::memcpy(&v, p + static_cast<int64_t>(c) * cs, sizeof v);
          ++tables[c][static_cast<U>(v) ^ static_cast<U>(bias)];
        }
    }
  }
  // The total is per component, not summed over them.
  for (auto& vc : out) vc.total = rows * columns;
}

}  // namespace

std::vector<ValueCounts> countSampledValues(const tqv::FrameView& frame, uint64_t step) {
  if (step == 0) throw std::invalid_argument("sampling step 0");
  std::vector<ValueCounts> out(frame.components());
  switch (frame.dtype()) {
    case tqv::DType::u8:
      countTyped<uint8_t>(frame, step, out);
      break;
    case tqv::DType::i8:
      countTyped<int8_t>(frame, step, out);
      break;
    case tqv::DType::u16:
      countTyped<uint16_t>(frame, step, out);
      break;
    case tqv::DType::i16:
      countTyped<int16_t>(frame, step, out);
      break;
    default:
      throw std::invalid_argument(std::string("values of ") + tqv::dtypeName(frame.dtype()) + " are not counted");
  }
  return out;
}

// NaNs are dropped, so the result can be shorter than the sample grid, or empty, which
// percentileOfValues rejects.
std::vector<double> sampledValues(const tqv::FrameView& frame, uint64_t step, uint64_t c) {
  if (step == 0) throw std::invalid_argument("sampling step 0");
  std::vector<double> out;
  out.reserve(((frame.height() + step - 1) / step) * ((frame.width() + step - 1) / step));
  tqv::visitDType(frame.dtype(), [&](auto t) {
    using T = decltype(t);
    for (uint64_t y = 0; y < frame.height(); y += step)
      for (uint64_t x = 0; x < frame.width(); x += step) {
        double v;
        if constexpr (std::is_same_v<T, tqv::float16>) {
          uint16_t bits;
          std::memcpy(&bits, frame.ptr(y, x, c), sizeof bits);
          v = static_cast<double>(tqv::halfToFloat(bits));
        } else {
          v = static_cast<double>(frame.at<T>(y, x, c));
        }
        if (std::isnan(v)) continue;  // no place in an order
        out.push_back(v);
      }
  });
  return out;
}

// p is in percent and must not be negative, as the position is cast to unsigned. With 5 samples, p
// = 90 gives position 3.6: the value of rank 3 plus 0.6 of the gap to rank 4.
double percentileOfCounts(const ValueCounts& counts, double p) {
  const uint64_t n = counts.total;
  if (n == 0) throw std::runtime_error("no samples");
  const double pos = p / 100.0 * static_cast<double>(n - 1);
  const auto lo = std::min(static_cast<uint64_t>(std::floor(pos)), n - 1);
  const double a = counts.kth(lo);
  const double frac = pos - static_cast<double>(lo);
  if (frac == 0.0 || lo + 1 >= n) return a;
  const double b = counts.kth(lo + 1);
  return a + (b - a) * frac;
}

// Reorders v, but keeps its contents, so the same vector can serve further percentiles.
double percentileOfValues(std::vector<double>& v, double p) {
  if (v.empty()) throw std::runtime_error("no samples");
  const double pos = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = std::min(static_cast<size_t>(std::floor(pos)), v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
  const double a = v[lo];
  const double frac = pos - static_cast<double>(lo);
  // Also guards the search below against an empty range, and an exact rank against an infinite
  // neighbour, where infinity times 0 would give NaN.
  if (frac == 0.0 || lo + 1 >= v.size()) return a;
  // After nth_element every sample past lo is at least v[lo]; the smallest of them is next.
  const double b = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(lo) + 1, v.end());
  return a + (b - a) * frac;
}

HistogramBins::HistogramBins(double low, double high, uint32_t bins) : low_(low), high_(high), bins_(bins) {
  if (bins == 0) throw std::invalid_argument("a histogram of no bins");
  edges_.resize(size_t{bins} + 1);
  for (uint32_t i = 0; i < bins; ++i)
    edges_[i] = low + (high - low) * static_cast<double>(i) / static_cast<double>(bins);
  edges_[0] = low;
  // The loop stops short of this edge. It takes high itself because low + (high - low) can round
  // to another value.
  edges_[bins] = high;
}

// A bin includes its lower edge but not its upper one, except that values at or beyond the limits
// go to the end bins. For 0 to 10 in 4 bins, 5.0 belongs to bin 2. An empty or reversed range is
// settled first, which avoids dividing by zero.
uint32_t HistogramBins::binOf(double v) const {
  const uint32_t last = bins_ - 1;
  if (!(high_ > low_)) return v > high_ ? last : 0;
  if (v <= low_) return 0;
  if (v >= high_) return last;
  // The scaled position is within a rounding of the right bin; the edges decide.
  const double f = (v - low_) / (high_ - low_) * static_cast<double>(bins_);
  // Clamping to the last bin keeps edges_[i + 1] within the array.
  auto i = static_cast<uint32_t>(std::min(std::max(f, 0.0), static_cast<double>(last)));
  while (i > 0 && v < edges_[i]) --i;
  while (i < last && v >= edges_[i + 1]) ++i;
  return i;
}

}  // namespace tqvserver
