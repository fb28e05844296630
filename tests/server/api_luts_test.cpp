// Automatic display ranges over HTTP: the running estimate per document, narrowed frame by
// frame, restarted when the percentiles change, with its sampling steps and percentiles.
#include <gtest/gtest.h>

#include "server_support.h"

namespace {

using namespace servertest;
using json = nlohmann::ordered_json;

json autoLuts(httplib::Client& c, const std::string& query) {
  const Answer a = get(c, "/api/v1/image_auto_luts?doc_id=d&" + query);
  EXPECT_EQ(a.status, 200) << query << ": " << a.body;
  EXPECT_EQ(a.contentType, "application/json");
  return a.status == 200 ? json::parse(a.body) : json();
}

/// 12-bit, 64 × 32: frame 0 runs from 100 to 1500, frame 1 from 80 to 2000, each sample value
/// once or twice in a scrambled order.
DocSpec rampDoc() {
  DocSpec d;
  d.width = 64;
  d.height = 32;
  d.bits = 12;
  d.frames = 2;
  d.channels = {{"Mono", 0xFFFFFF}};
  d.sample = [](uint64_t f, uint64_t y, uint64_t x, uint64_t) {
    const uint64_t i = (y * 64 + x) * 7919 % 2048;
    return f == 0 ? 100.0 + double(i % 1401) : 80.0 + double(i % 1921);
  };
  return d;
}

// The percentile of the samples as the estimate takes it: linear between order statistics.
double percentileOf(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double pos = p / 100.0 * double(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(pos));
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - double(lo));
}

std::vector<double> samplesOf(const DocSpec& d, uint64_t frame) {
  std::vector<double> v;
  for (uint64_t y = 0; y < d.height; ++y)
    for (uint64_t x = 0; x < d.width; ++x) v.push_back(d.sample(frame, y, x, 0));
  return v;
}

class ServerAutoLuts : public ::testing::Test {
 protected:
  void open(const DocSpec& d) { served_ = std::make_unique<ServedDoc>(d, "luts.tqv"); }
  httplib::Client& client() { return served_->client(); }
  std::unique_ptr<ServedDoc> served_;
};

TEST_F(ServerAutoLuts, NarrowsFrameByFrameAndRestartsForOtherPercentiles) {
  const DocSpec d = rampDoc();
  open(d);
  auto& c = client();
  // Both percentiles 0: the extremes of the frame.
  json l = autoLuts(c, "seqindex=0&loperc=0&hiperc=0");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_DOUBLE_EQ(l[0]["gain"].get<double>(), 4095.0 / 1500.0);  // 2.73
  EXPECT_EQ(l[0]["offset"].dump(), "-100");
  // A second frame with a wider spread leaves the window as it is.
  l = autoLuts(c, "seqindex=1&loperc=0&hiperc=0");
  EXPECT_DOUBLE_EQ(l[0]["gain"].get<double>(), 4095.0 / 1500.0);
  EXPECT_EQ(l[0]["offset"].dump(), "-100");
  l = autoLuts(c, "seqindex=0&loperc=0&hiperc=0");
  EXPECT_EQ(l[0]["offset"].dump(), "-100");

  // Other percentiles start over from the data range: frame 0 at (0.1, 0), then frame 1 at
  // (0.2, 0) gives frame 1's own window (a lower black level and a higher white level than
  // frame 0 allowed).
  l = autoLuts(c, "seqindex=0&loperc=0.1&hiperc=0");
  EXPECT_NEAR(-l[0]["offset"].get<double>(), percentileOf(samplesOf(d, 0), 0.1), 1e-9);
  EXPECT_DOUBLE_EQ(l[0]["gain"].get<double>(), 4095.0 / 1500.0);
  l = autoLuts(c, "seqindex=1&loperc=0.2&hiperc=0");
  const double low1 = percentileOf(samplesOf(d, 1), 0.2);
  EXPECT_LT(low1, percentileOf(samplesOf(d, 0), 0.1));
  EXPECT_NEAR(-l[0]["offset"].get<double>(), low1, 1e-9);
  EXPECT_DOUBLE_EQ(l[0]["gain"].get<double>(), 4095.0 / 2000.0);

  l = autoLuts(c, "seqindex=0&loperc=0.2&hiperc=0");  // narrowed by frame 0 as well
  EXPECT_DOUBLE_EQ(l[0]["gain"].get<double>(), 4095.0 / 1500.0);

  // A tile without LUTs asks with no percentiles, which restarts the estimate too: frame 1
  // alone gives its own window again.
  ASSERT_EQ(get(c, "/api/v1/image_rgb_tile?doc_id=d&seqindex=0&reqpower=6&tilex=0&tiley=0").status, 200);
  l = autoLuts(c, "seqindex=1&loperc=0.2&hiperc=0");
  EXPECT_NEAR(-l[0]["offset"].get<double>(), low1, 1e-9);
  EXPECT_DOUBLE_EQ(l[0]["gain"].get<double>(), 4095.0 / 2000.0);
}

TEST_F(ServerAutoLuts, PercentilesInterpolateBetweenSamples) {
  DocSpec d;
  d.width = 40;
  d.height = 25;  // 1000 samples: every value 0 … 999 once
  d.bits = 12;
  d.comps = 2;
  d.channels = {{"A", 0x0000FF}, {"B", 0x00FF00}};
  d.sample = [](uint64_t, uint64_t y, uint64_t x, uint64_t c) {
    const double v = double((y * 40 + x) * 7919 % 1000);
    return c == 0 ? v : 2000 + v * 2;
  };
  open(d);
  const json l = autoLuts(client(), "seqindex=0&loperc=10&hiperc=10");
  ASSERT_EQ(l.size(), 2u);
  // Position 0.1 × 999 = 99.9 between 99 and 100; the high end is the 90th percentile, 899.1.
  EXPECT_NEAR(l[0]["offset"].get<double>(), -99.9, 1e-9);
  EXPECT_NEAR(l[0]["gain"].get<double>(), 4095.0 / 899.1, 1e-9);
  EXPECT_NEAR(l[1]["offset"].get<double>(), -(2000 + 199.8), 1e-9);
  EXPECT_NEAR(l[1]["gain"].get<double>(), 4095.0 / (2000 + 1798.2), 1e-9);
  // Keys in order: gain, offset.
  EXPECT_EQ(l[0].dump().find("{\"gain\":"), 0u);
}

TEST_F(ServerAutoLuts, WithoutPercentilesTheFullRange) {
  DocSpec d = rampDoc();
  d.comps = 2;
  d.channels = {{"A", 0x0000FF}, {"B", 0x00FF00}};
  open(d);
  const Answer a = get(client(), "/api/v1/image_auto_luts?doc_id=d&seqindex=1");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"([{"gain":1.0,"offset":0},{"gain":1.0,"offset":0}])");
  // Only the low percentile: the high end stays at the top of the range.
  const json l = autoLuts(client(), "seqindex=0&loperc=0");
  EXPECT_EQ(l[0]["gain"], 1.0);
  EXPECT_EQ(l[0]["offset"].dump(), "-100");
}

TEST_F(ServerAutoLuts, DarkChannelKeepsGainOne) {
  DocSpec d;
  d.bits = 12;
  d.channels = {{"Dark", 0xFFFFFF}};
  open(d);  // every sample 0
  const json l = autoLuts(client(), "seqindex=0&loperc=0&hiperc=0");
  EXPECT_EQ(l[0]["gain"], 1.0);
  EXPECT_EQ(l[0]["offset"].dump(), "0");
}

TEST_F(ServerAutoLuts, LargeImagesAreSampledEverySecondRowAndColumn) {
  // 1025 pixels wide: the power size is 2048, so every 2nd row and column enters the statistics.
  DocSpec d;
  d.width = 1025;
  d.height = 3;
  d.bits = 12;
  d.channels = {{"Mono", 0xFFFFFF}};
  d.sample = [](uint64_t, uint64_t y, uint64_t x, uint64_t) {
    if (y % 2 == 1 || x % 2 == 1) return x == 5 ? 4000.0 : 10.0;  // never sampled
    return x == 1024 ? 1200.0 : 1000.0 + double(x % 7);
  };
  open(d);
  const json l = autoLuts(client(), "seqindex=0&loperc=0&hiperc=0");
  EXPECT_DOUBLE_EQ(l[0]["gain"].get<double>(), 4095.0 / 1200.0);
  EXPECT_EQ(l[0]["offset"].dump(), "-1000");
}

TEST_F(ServerAutoLuts, RefusedRequests) {
  open(rampDoc());
  struct Case {
    const char* query;
    int status;
  };
  for (const Case& k :
       {Case{"seqindex=0&loperc=abc", 422}, Case{"seqindex=0&hiperc=1e", 422}, Case{"seqindex=0&loperc=", 422},
        Case{"loperc=1", 422}, Case{"seqindex=2", 500}, Case{"seqindex=-1", 500}, Case{"seqindex=0&loperc=100.5", 500},
        Case{"seqindex=0&hiperc=101", 500}, Case{"seqindex=x", 500}}) {
    SCOPED_TRACE(k.query);
    EXPECT_EQ(get(client(), std::string("/api/v1/image_auto_luts?doc_id=d&") + k.query).status, k.status);
    EXPECT_EQ(get(client(), "/api/v1/image_auto_luts?doc_id=d&seqindex=0&loperc=0&hiperc=0").status, 200);
  }
}

}  // namespace
