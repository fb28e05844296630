// Statistics of sampled frames: order statistics from value counts and from selection are the
// same binary64 numbers as sorting every sample gives, over a table of element types, sampling
// steps and percentiles; histogram bins agree with their edges for every value.
#include "server/models/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace {

using tqv::DType;
using tqv::FrameView;

// A frame of element type t with values spread over the type's range, many repeated, the
// extremes present, and NaN in float frames.
FrameView randomFrame(DType t, uint64_t h, uint64_t w, uint64_t comps, uint32_t seed) {
  FrameView f = FrameView::zeros(t, h, w, comps);
  std::mt19937_64 rng(seed);
  tqv::visitDType(t, [&](auto tag) {
    using T = decltype(tag);
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t x = 0; x < w; ++x)
        for (uint64_t c = 0; c < comps; ++c) {
          // One draw decides both whether the element is a special value and what it holds, so a
          // seed and a size fix the whole frame.
          const uint64_t r = rng();
          if constexpr (std::is_same_v<T, tqv::float16>) {
            // Sixteenths between −125 and 125 need at most 11 significant bits, so half precision
            // holds each one exactly; only 4001 such values exist, which makes ties likely.
            const float v = r % 50 == 0 ? NAN : static_cast<float>(static_cast<int64_t>(r % 4001) - 2000) / 16.0f;
            const uint16_t bits = tqv::floatToHalf(v);
            std::memcpy(f.mutablePtr(y, x, c), &bits, 2);
          } else if constexpr (std::is_floating_point_v<T>) {
            T v = static_cast<T>(static_cast<double>(static_cast<int64_t>(r % 200001) - 100000) * 0.37);
            if (r % 61 == 0) v = std::numeric_limits<T>::quiet_NaN();
            // Comes after the NaN test, so a draw divisible by both 61 and 97 ends as −0.0, which
            // counts as a number equal to 0.0.
            if (r % 97 == 0) v = static_cast<T>(-0.0);
            std::memcpy(f.mutablePtr(y, x, c), &v, sizeof v);
          } else {
            // The shift in the last branch leaves 53 bits, which binary64 holds exactly; narrower
            // types keep only the low bits.
            T v;
            // The first match wins: a draw divisible by 53 and 59 gives the minimum, and component
            // 1 still gets both extremes besides its 0 to 6.
            if (r % 53 == 0)
              v = std::numeric_limits<T>::min();
            else if (r % 59 == 0)
              v = std::numeric_limits<T>::max();
            else if (c == 1)
              v = static_cast<T>(r % 7);  // few distinct values, many ties
            else
              v = static_cast<T>(r >> 11);
            std::memcpy(f.mutablePtr(y, x, c), &v, sizeof v);
          }
        }
  });
  return f;
}

// The straightforward way: every sampled value, NaN left out, sorted; linear between the two
// order statistics around p / 100 × (n − 1).
double sortedPercentile(const FrameView& f, uint64_t step, uint64_t c, double p) {
  // Needs at least one sample that is not NaN, because size − 1 is unsigned. With 5 samples and p
  // = 33.3, pos is 1.332, so the result lies 0.332 of the way from v[1] to v[2].
  std::vector<double> v;
  for (uint64_t y = 0; y < f.height(); y += step)
    for (uint64_t x = 0; x < f.width(); x += step) {
      const double s = f.value(y, x, c);
      if (!std::isnan(s)) v.push_back(s);
    }
  std::sort(v.begin(), v.end());
  const double pos = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = std::min(static_cast<size_t>(std::floor(pos)), v.size() - 1);
  const double frac = pos - static_cast<double>(lo);
  // At p = 100 pos is n − 1 and no next sample exists, so the order statistic is returned as it
  // is; the same holds for a single sample.
  if (frac == 0.0 || lo + 1 >= v.size()) return v[lo];
  // Results are compared with ==, so the order of these operations matters: another form of the
  // same interpolation may round differently.
  return v[lo] + (v[lo + 1] - v[lo]) * frac;
}

TEST(SampleStats, PercentilesEqualTheSortedSamplesExactly) {
  const std::vector<double> percentiles = {0.0,  0.1,  0.5,  1.0,  2.5,  10.0, 33.3,
                                           50.0, 66.7, 90.0, 99.0, 99.5, 99.9, 100.0};
  struct Case {
    DType type;
    uint64_t h, w, step;
  };
  const Case cases[] = {{DType::u8, 97, 131, 1},   {DType::i8, 64, 64, 2},   {DType::u16, 300, 211, 1},
                        {DType::u16, 301, 299, 3}, {DType::i16, 120, 77, 1}, {DType::u32, 90, 90, 1},
                        {DType::i32, 81, 49, 2},   {DType::i64, 40, 70, 1},  {DType::f16, 88, 61, 1},
                        {DType::f32, 100, 100, 2}, {DType::f64, 73, 111, 1}, {DType::u16, 1, 1, 1}};
  uint32_t seed = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(tqv::dtypeName(k.type)) + " " + std::to_string(k.h) + " x " + std::to_string(k.w) +
                 " step " + std::to_string(k.step));
    const FrameView f = randomFrame(k.type, k.h, k.w, 2, seed++);
    std::vector<tqvserver::ValueCounts> counts;
    if (tqvserver::isCountable(k.type)) {
      counts = tqvserver::countSampledValues(f, k.step);
      ASSERT_EQ(counts.size(), 2u);
    }
    for (uint64_t c = 0; c < 2; ++c) {
      for (double p : percentiles) {
        SCOPED_TRACE("component " + std::to_string(c) + ", percentile " + std::to_string(p));
        const double want = sortedPercentile(f, k.step, c, p);
        // Taken anew for each percentile, so that any reordering a selection does in place cannot
        // carry over to the next one.
        std::vector<double> values = tqvserver::sampledValues(f, k.step, c);
        EXPECT_EQ(tqvserver::percentileOfValues(values, p), want);
        if (!counts.empty()) {
          EXPECT_EQ(tqvserver::percentileOfCounts(counts[c], p), want);
          EXPECT_EQ(counts[c].smallest(), sortedPercentile(f, k.step, c, 0.0));
          EXPECT_EQ(counts[c].largest(), sortedPercentile(f, k.step, c, 100.0));
        }
      }
      if (!counts.empty()) {
        // Rounded-up division counts the sampled rows and columns: 301 × 299 at step 3 takes 101 ×
        // 100 = 10100 samples.
        EXPECT_EQ(counts[c].total, ((k.h + k.step - 1) / k.step) * ((k.w + k.step - 1) / k.step));
      }
    }
  }
  EXPECT_FALSE(tqvserver::isCountable(DType::u32));
  EXPECT_THROW(tqvserver::countSampledValues(randomFrame(DType::f32, 4, 4, 1, 9), 1), std::invalid_argument);
  tqvserver::ValueCounts none;
  EXPECT_THROW(tqvserver::percentileOfCounts(none, 50.0), std::runtime_error);
}

TEST(SampleStats, SamplingStepFollowsThePowerOfTwoSize) {
  // One step per 1024 pixels of the size, with 1 as the floor: 512 gives 1, 2048 gives 2 and 65536
  // gives 64.
  for (const auto& [pow, step] :
       std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {512, 1}, {1024, 1}, {2048, 2}, {4096, 4}, {65536, 64}}) {
    EXPECT_EQ(tqvserver::samplingStep(pow), step) << pow;
  }
}

TEST(SampleStats, EveryValueFallsInTheBinItsEdgesGive) {
  struct Case {
    double low, high;
    uint32_t bins;
  };
  for (const Case& k : {Case{0, 4095, 256}, Case{0, 4095, 4096}, Case{0, 255, 256}, Case{0, 255, 4096}, Case{0, 9, 4},
                        Case{0, 65535, 1000}, Case{-128, 127, 7}, Case{0, 4095, 1}}) {
    SCOPED_TRACE(std::to_string(k.low) + " … " + std::to_string(k.high) + " in " + std::to_string(k.bins));
    const tqvserver::HistogramBins hb(k.low, k.high, k.bins);
    const auto& e = hb.edges();
    ASSERT_EQ(e.size(), k.bins + 1u);
    EXPECT_EQ(e.front(), k.low);
    EXPECT_EQ(e.back(), k.high);
    for (double v = k.low; v <= k.high; v += 1.0) {
      const uint32_t b = hb.binOf(v);
      ASSERT_LT(b, k.bins);
      ASSERT_LE(e[b], v) << v;
      // Bins include their lower edge and exclude the upper one, except the last, which also takes
      // k.high.
      if (b + 1 < k.bins) {
        ASSERT_LT(v, e[b + 1]) << v;
      }
    }
    // Values outside the range are clamped to the nearest end bin.
    EXPECT_EQ(hb.binOf(k.low - 5), 0u);
    EXPECT_EQ(hb.binOf(k.high + 0.5), k.bins - 1);
  }
  // With bins no wider than one value, each integer has a bin of its own.
  const tqvserver::HistogramBins own(0, 4095, 4096);
  // 4095 lies on the last edge: with equal widths, 4095 × 4096 / 4095 = 4096 would be one past the
  // last bin, so it must land in 4095.
  for (uint32_t v = 0; v < 4096; ++v) ASSERT_EQ(own.binOf(v), v);
  // An empty range puts everything in the first bin, except what lies above it.
  const tqvserver::HistogramBins flat(3.0, 3.0, 8);
  EXPECT_EQ(flat.binOf(3.0), 0u);
  EXPECT_EQ(flat.binOf(-1.0), 0u);
  EXPECT_EQ(flat.binOf(4.0), 7u);
}

}  // namespace
