// Values under the cursor and histograms over HTTP: the raw samples and layer ids of one pixel,
// and per-channel histograms of the sampled frame, checked against the samples the files were
// written from; and their refusals.
#include <gtest/gtest.h>

#include "server_support.h"

namespace {

using namespace servertest;
using json = nlohmann::ordered_json;

/// 70 × 50, three 12-bit channels in 16-bit words (some samples above 12 bits), two frames,
/// two raster layers.
DocSpec layeredDoc() {
  DocSpec d;
  d.width = 70;
  d.height = 50;
  d.comps = 3;
  d.bits = 12;
  d.frames = 2;
  d.channels = {{"DAPI", 0xFF0000}, {"GFP", 0x00FF00}, {"Cy5", 0x0000FF}};
  d.sample = [](uint64_t f, uint64_t y, uint64_t x, uint64_t c) {
    const uint32_t h = mix(f, y, x, c);
    return h % 97 == 0 ? 5000.0 : double(h % 4096);  // 5000: beyond the 12-bit data range
  };
  d.layers = {{4, 0x00FFFF, "Nuclei",
               [](uint64_t f, uint64_t y, uint64_t x) -> uint32_t {
                 // Blocks of 10 x 10 pixels in a chessboard that flips with the frame. Seven
                 // blocks fit across, so the formula gives each labelled block its own id: (13,
                 // 27) in frame 0 is 1 + 1 + 7 x 2 = 16.
                 return (x / 10 + y / 10 + f) % 2 ? static_cast<uint32_t>(1 + x / 10 + 7 * (y / 10)) : 0u;
               }},
              {9, 0xFF00FF, "Spots", [](uint64_t, uint64_t y, uint64_t x) -> uint32_t {
                 // Ids from 70000 up do not fit into 16 bits, so an id cut to a 16-bit word on its
                 // way to the answer would show.
                 return (x * y) % 11 == 0 ? 70000u + static_cast<uint32_t>(x) : 0u;
               }}};
  return d;
}

// Googletest builds a new fixture for each test, so served_ starts empty. A test has to call open
// before client, server or getJson, which use served_ without a check.
class ServerValues : public ::testing::Test {
 protected:
  // The first document starts the server; later ones replace it on the same server.
  void open(const DocSpec& d, const std::string& name = "v.tqv") {
    if (served_)
      served_->replace(d, name);
    else
      served_ = std::make_unique<ServedDoc>(d, name);
  }
  httplib::Client& client() { return served_->client(); }
  TestServer& server() { return served_->server(); }
  json getJson(const std::string& query) {
    const Answer a = get(client(), query);
    // These are EXPECTs because a fatal ASSERT cannot stand in a function that returns a value.
    // After a refusal the caller gets a null json, and the error text is not parsed.
    EXPECT_EQ(a.status, 200) << query << ": " << a.body;
    EXPECT_EQ(a.contentType, "application/json");
    return a.status == 200 ? json::parse(a.body) : json();
  }
  std::unique_ptr<ServedDoc> served_;
};

std::string pixelUrl(uint64_t frame, int64_t x, int64_t y) {
  return "/api/v1/pixel_values?doc_id=any&seqindex=" + std::to_string(frame) + "&x=" + std::to_string(x) +
         "&y=" + std::to_string(y);
}

TEST_F(ServerValues, PixelValuesAreTheWrittenSamplesAndLayerIds) {
  const DocSpec d = layeredDoc();
  open(d);
  // The order is frame, x, y, whereas sample and label take frame, y, x. (13, 27) is asked in both
  // frames because the chessboard flips: its first layer has id 16 in frame 0 and 0 in frame 1.
  const std::vector<std::array<uint64_t, 3>> pixels = {{0, 0, 0},  {0, 69, 49}, {0, 13, 27}, {1, 13, 27},
                                                       {1, 0, 49}, {0, 69, 0},  {1, 44, 0},  {0, 11, 22}};
  int layerHits = 0, bigIds = 0;
  for (const auto& [f, x, y] : pixels) {
    SCOPED_TRACE(std::to_string(f) + ": " + std::to_string(x) + ", " + std::to_string(y));
    const json j = getJson(pixelUrl(f, int64_t(x), int64_t(y)));
    EXPECT_EQ(j["x"], x);
    EXPECT_EQ(j["y"], y);
    ASSERT_EQ(j["values"].size(), 3u);
    for (uint64_t c = 0; c < 3; ++c) {
      EXPECT_TRUE(j["values"][c].is_number_integer()) << "integer samples are JSON integers";
      EXPECT_EQ(j["values"][c].get<double>(), d.sample(f, y, x, c)) << "channel " << c;
    }
    ASSERT_EQ(j["binaries"].size(), 2u);
    for (size_t l = 0; l < 2; ++l) {
      const uint32_t want = d.layers[l].label(f, y, x);
      EXPECT_EQ(j["binaries"][l].get<uint32_t>(), want) << "layer " << l;
      layerHits += want != 0;
      bigIds += want >= 70000;
    }
  }
  // Without these two counts the test could pass on a table that meets nothing but background. The
  // eight pixels give nine ids other than 0, five of them from 70000 up.
  EXPECT_GT(layerHits, 3) << "the table meets objects of both layers";
  EXPECT_GT(bigIds, 0);
  // Keys in this order, and nothing else.
  const json j = getJson(pixelUrl(0, 1, 2));
  std::vector<std::string> keys;
  // json is the ordered kind in this file, which keeps keys as they stand in the answer. The
  // default kind would sort them and hide a changed order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "values", "binaries"}));
}

TEST_F(ServerValues, PixelValuesOfRgbAndFloatFiles) {
  DocSpec rgb;
  rgb.width = 33;
  rgb.height = 21;
  rgb.comps = 3;
  rgb.bits = 8;
  rgb.rgbPlane = true;
  rgb.sample = [](uint64_t, uint64_t y, uint64_t x, uint64_t c) { return double((x * 7 + y * 3 + c * 50) % 256); };
  open(rgb, "rgb.tqv");
  for (const auto& [x, y] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {32, 20}, {17, 5}}) {
    const json j = getJson(pixelUrl(0, x, y));
    // Component order as stored (blue, green, red for an RGB camera), no layers.
    ASSERT_EQ(j["values"].size(), 3u);
    // At (17, 5) the components are 134, 184 and 234. Unlike tiles, which turn blue, green, red
    // into red, green, blue, this route keeps the file's order.
    for (uint64_t c = 0; c < 3; ++c) EXPECT_EQ(j["values"][c], int64_t(rgb.sample(0, y, x, c)));
    EXPECT_EQ(j["binaries"], json::array());
  }

  DocSpec fl;
  fl.width = 16;
  fl.height = 8;
  fl.comps = 2;
  fl.bits = 32;  // float32
  fl.channels = {{"A", 0xFFFFFF}, {"B", 0x00FF00}};
  fl.sample = [](uint64_t, uint64_t y, uint64_t x, uint64_t c) {
    if (c == 1 && x == 3 && y == 2) return std::nan("");
    return (double(x) - 7.25) * 0.5 + double(y) * 100.0 + double(c) * 1e-3;
  };
  open(fl, "float.tqv");
  json j = getJson(pixelUrl(0, 5, 4));
  EXPECT_TRUE(j["values"][0].is_number_float());
  // The file holds float32, so the expected value takes the same rounding. At (5, 4) component 0
  // is 398.875, exact in a float, but component 1 adds 0.001, which a float can only approximate.
  EXPECT_EQ(j["values"][0].get<double>(), double(float(fl.sample(0, 4, 5, 0))));
  EXPECT_EQ(j["values"][1].get<double>(), double(float(fl.sample(0, 4, 5, 1))));
  j = getJson(pixelUrl(0, 3, 2));
  EXPECT_TRUE(j["values"][1].is_null()) << "a NaN sample has no JSON number";
}

// The expected histogram, worked out from the samples: edges low + (high - low) × i / bins, a
// value in the bin whose half-open interval holds it (the last also holds high), values
// beyond either end in the end bins.
struct Expected {
  std::vector<double> edges;
  // Indexed by component, then by bin. The edges above are shared by all components.
  std::vector<std::vector<uint64_t>> counts;
  std::vector<double> mins, maxs;
};

Expected expectedHistogram(const DocSpec& d, uint64_t frame, uint64_t step, double low, double high, uint32_t bins) {
  Expected e;
  // The last edge is high itself, since the formula could miss it by rounding. expectHistogram
  // compares edges for exact equality, so multiplying before dividing matters: another order may
  // differ in the last bit.
  for (uint32_t i = 0; i <= bins; ++i)
    e.edges.push_back(i == bins ? high : low + (high - low) * double(i) / double(bins));
  e.counts.assign(d.comps, std::vector<uint64_t>(bins, 0));
  e.mins.assign(d.comps, INFINITY);
  e.maxs.assign(d.comps, -INFINITY);
  for (uint64_t y = 0; y < d.height; y += step)
    for (uint64_t x = 0; x < d.width; x += step)
      for (uint64_t c = 0; c < d.comps; ++c) {
        const double v = d.sample(frame, y, x, c);
        // Taken before the value is sorted into a bin, so the extremes may lie outside low to
        // high.
        e.mins[c] = std::min(e.mins[c], v);
        e.maxs[c] = std::max(e.maxs[c], v);
        uint32_t b = 0;
        // Both ends are settled first, so the search runs for low < v < high, where some interval
        // holds v; any other value would run past the edges. With 7 bins over 0 to 4095 the first
        // inner edge is 585: 584 goes to bin 0, 585 to bin 1, 5000 to bin 6. NaN fails both
        // comparisons and would be counted in bin 0.
        if (v >= high) {
          b = bins - 1;
        } else if (v > low) {
          while (!(e.edges[b] <= v && v < e.edges[b + 1])) ++b;
        }
        ++e.counts[c][b];
      }
  return e;
}

void expectHistogram(const json& j, const Expected& e) {
  // Sizes are asserted before the elements because the loops below index the answer by the
  // expected sizes. A failed ASSERT leaves this helper, not the test that called it.
  ASSERT_EQ(j["channels"].size(), e.counts.size());
  for (size_t c = 0; c < e.counts.size(); ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    const json& ch = j["channels"][c];
    ASSERT_EQ(ch["edges"].size(), e.edges.size());
    for (size_t i = 0; i < e.edges.size(); ++i) ASSERT_EQ(ch["edges"][i].get<double>(), e.edges[i]) << "edge " << i;
    ASSERT_EQ(ch["counts"].size(), e.counts[c].size());
    for (size_t i = 0; i < e.counts[c].size(); ++i)
      ASSERT_EQ(ch["counts"][i].get<uint64_t>(), e.counts[c][i]) << "bin " << i;
    EXPECT_EQ(ch["min"].get<double>(), e.mins[c]);
    EXPECT_EQ(ch["max"].get<double>(), e.maxs[c]);
  }
}

TEST_F(ServerValues, HistogramsCountTheSampledValues) {
  const DocSpec d = layeredDoc();
  open(d);
  struct Case {
    const char* name;
    uint64_t frame;
    std::string bins;  // empty: not given
    uint32_t n;
  };
  for (const Case& k : {Case{"default 256 bins", 0, "", 256}, Case{"one bin per 12-bit value", 1, "4096", 4096},
                        Case{"7 bins", 0, "7", 7}, Case{"one bin", 1, "1", 1}, Case{"1000 bins", 0, "1000", 1000}}) {
    SCOPED_TRACE(k.name);
    std::string url = "/api/v1/image_histogram?doc_id=x&seqindex=" + std::to_string(k.frame);
    if (!k.bins.empty()) url += "&bins=" + k.bins;
    const json j = getJson(url);
    EXPECT_EQ(j["low"], 0);
    EXPECT_EQ(j["high"], 4095);
    EXPECT_EQ(j["step"], 1);
    // The edges come from the 12-bit data range and not from the extremes of the samples, so the
    // samples of 5000 are counted in the last bin.
    const Expected e = expectedHistogram(d, k.frame, 1, 0, 4095, k.n);
    expectHistogram(j, e);
    EXPECT_TRUE(j["channels"][0]["min"].is_number_integer());
    EXPECT_EQ(j["channels"][0]["max"], 5000) << "the sampled extreme, beyond the data range";
    uint64_t total = 0;
    for (const auto& n : j["channels"][2]["counts"]) total += n.get<uint64_t>();
    EXPECT_EQ(total, uint64_t{70} * 50) << "every sample counts once";
  }
  // With a bin per value, the count of value v is the number of its samples.
  const json j = getJson("/api/v1/image_histogram?doc_id=x&seqindex=0&bins=4096");
  // 4096 bins over 0 to 4095 are slightly narrower than 1. Bin v starts at v - v / 4096 and ends
  // above v, so each whole number has its own bin; 4095 closes the last one. Samples of 5000 join
  // it, which the min below copies.
  std::vector<uint64_t> direct(4096, 0);
  for (uint64_t y = 0; y < d.height; ++y)
    for (uint64_t x = 0; x < d.width; ++x) ++direct[static_cast<size_t>(std::min(4095.0, d.sample(0, y, x, 1)))];
  for (size_t v = 0; v < 4096; ++v) ASSERT_EQ(j["channels"][1]["counts"][v].get<uint64_t>(), direct[v]) << v;
}

TEST_F(ServerValues, HistogramsOfFramesWithManySamplesCountValues) {
  // 130 × 130 16-bit samples: enough samples for counting each value (the same result as for
  // fewer samples, other path), values spread over all 16 bits with a 14-bit data range.
  DocSpec d;
  d.width = 130;
  d.height = 130;
  d.comps = 2;
  d.bits = 14;
  d.channels = {{"A", 0x0000FF}, {"B", 0x00FF00}};
  d.sample = [](uint64_t, uint64_t y, uint64_t x, uint64_t c) {
    const uint32_t h = mix(1, y, x, c);
    // About three quarters of the first component lie above 16383 and pile up in the last bin,
    // while the second component stays inside the data range.
    return double(c == 0 ? h % 65536 : h % 16384);
  };
  open(d, "many.tqv");
  for (uint32_t bins : {256u, 4096u, 3u}) {
    SCOPED_TRACE(bins);
    const json j = getJson("/api/v1/image_histogram?doc_id=x&seqindex=0&bins=" + std::to_string(bins));
    EXPECT_EQ(j["high"], 16383);
    expectHistogram(j, expectedHistogram(d, 0, 1, 0, 16383, bins));
  }
}

TEST_F(ServerValues, HistogramsOfLargeFramesSampleEveryStepthRowAndColumn) {
  // 2100 pixels wide: power-of-two size 4096, so every 4th row and column; 8-bit samples.
  DocSpec d;
  d.width = 2100;
  d.height = 30;
  d.comps = 2;
  d.bits = 8;
  d.channels = {{"A", 0x0000FF}, {"B", 0x00FF00}};
  d.sample = [](uint64_t, uint64_t y, uint64_t x, uint64_t c) { return double(mix(0, y, x, c) % 256); };
  open(d, "wide.tqv");
  const json j = getJson("/api/v1/image_histogram?doc_id=x&seqindex=0&bins=16");
  EXPECT_EQ(j["step"], 4);
  expectHistogram(j, expectedHistogram(d, 0, 4, 0, 255, 16));
  uint64_t total = 0;
  for (const auto& n : j["channels"][0]["counts"]) total += n.get<uint64_t>();
  // Columns 0, 4, ... 2096 are 525 and rows 0, 4, ... 28 are 8. A step that does not divide the
  // height still counts the row it starts on, so 30 rows give 8 and not 7.
  EXPECT_EQ(total, uint64_t{525} * 8);
}

TEST_F(ServerValues, HistogramsOfFloatDataLeaveNaNOut) {
  DocSpec d;
  d.width = 40;
  d.height = 20;
  d.comps = 1;
  d.bits = 32;
  d.channels = {{"F", 0xFFFFFF}};
  d.sample = [](uint64_t, uint64_t y, uint64_t x, uint64_t) {
    if ((x + y) % 13 == 0) return std::nan("");
    // The sine is stretched to about -3.25 to 3.75. Rounding through float matches what the file
    // stores, so the expected extremes can be compared exactly.
    return double(float(std::sin(double(x * 40 + y)) * 3.5 + 0.25));
  };
  // The stored range of the float data, narrower than the samples: the ends are clipped.
  std::string range(8, '\0');
  const float lo = -2.0f, hi = 3.0f;
  // The chunk body is two float32 values, low before high, copied in the machine's own byte order.
  std::memcpy(range.data(), &lo, 4);
  std::memcpy(range.data() + 4, &hi, 4);
  d.chunks.push_back({tqv::formatChunkName(tqv::TQV_CHUNK_FORMAT_FloatCompRangeCache_1p, {0}), range});
  open(d, "float.tqv");
  const json j = getJson("/api/v1/image_histogram?doc_id=x&seqindex=0&bins=50");
  const double low = j["low"].get<double>(), high = j["high"].get<double>();
  EXPECT_EQ(low, -2.0);
  EXPECT_EQ(high, 3.0);
  const Expected e = [&] {
    DocSpec finite = d;
    finite.sample = [&d](uint64_t f, uint64_t y, uint64_t x, uint64_t c) {
      const double v = d.sample(f, y, x, c);
      return std::isnan(v) ? -1e300 : v;  // counted in bin 0 below, then taken out again
    };
    Expected x = expectedHistogram(finite, 0, 1, low, high, 50);
    uint64_t nans = 0;
    for (uint64_t y = 0; y < d.height; ++y)
      for (uint64_t xx = 0; xx < d.width; ++xx) nans += std::isnan(d.sample(0, y, xx, 0));
    // Undoes the replacement values: their number leaves bin 0, and the minimum, which they had
    // pulled down to -1e300, is worked out again from the real samples. The maximum needs no
    // repair, as -1e300 lies below all of them.
    x.counts[0][0] -= nans;
    x.mins[0] = INFINITY;
    for (uint64_t y = 0; y < d.height; ++y)
      for (uint64_t xx = 0; xx < d.width; ++xx)
        if (!std::isnan(d.sample(0, y, xx, 0))) x.mins[0] = std::min(x.mins[0], d.sample(0, y, xx, 0));
    return x;
  }();
  expectHistogram(j, e);
  // These four checks make sure that the data reaches past the stored range on both sides, so the
  // clipping into the end bins is really put to the test.
  EXPECT_LT(e.mins[0], low);
  EXPECT_GT(e.maxs[0], high);
  EXPECT_GT(e.counts[0][0], 0u);
  EXPECT_GT(e.counts[0][49], 0u);
}

TEST_F(ServerValues, RefusalsAndTheirReasons) {
  open(layeredDoc());
  struct Case {
    const char* name;
    std::string path;
    int status;
    const char* reason;  // in the error line of a 500
  };
  const std::string px = "/api/v1/pixel_values?doc_id=x";
  const std::string hist = "/api/v1/image_histogram?doc_id=x";
  // A missing parameter is answered with 422, one that is present but unusable with 500. The huge
  // y is the largest signed 64-bit number, for which a bounds check that first adds 1 would
  // overflow.
  const std::vector<Case> cases = {
      {"x past the right edge", px + "&seqindex=0&x=70&y=0", 500, "pixel (70, 0) is outside the image of 70 x 50"},
      {"y past the bottom", px + "&seqindex=0&x=0&y=50", 500, "pixel (0, 50) is outside the image of 70 x 50"},
      {"negative x", px + "&seqindex=0&x=-1&y=3", 500, "pixel (-1, 3) is outside the image"},
      {"huge y", px + "&seqindex=0&x=1&y=9223372036854775807", 500, "is outside the image"},
      {"frame past the last", px + "&seqindex=2&x=0&y=0", 500, "index 2 is out of bounds for 2 frames"},
      {"negative frame", px + "&seqindex=-1&x=0&y=0", 500, "index -1 is out of bounds"},
      {"x not a number", px + "&seqindex=0&x=abc&y=0", 500, "invalid literal for int() with base 10: 'abc'"},
      {"x with a fraction", px + "&seqindex=0&x=1.5&y=0", 500, "invalid literal for int() with base 10: '1.5'"},
      {"missing x", px + "&seqindex=0&y=0", 422, nullptr},
      {"missing y", px + "&seqindex=0&x=0", 422, nullptr},
      {"missing seqindex", px + "&x=0&y=0", 422, nullptr},
      {"missing doc_id", "/api/v1/pixel_values?seqindex=0&x=0&y=0", 422, nullptr},
      {"bins=0", hist + "&seqindex=0&bins=0", 500, "bins must be between 1 and 4096: 0"},
      {"bins=4097", hist + "&seqindex=0&bins=4097", 500, "bins must be between 1 and 4096: 4097"},
      {"negative bins", hist + "&seqindex=0&bins=-5", 500, "bins must be between 1 and 4096: -5"},
      {"bins not a number", hist + "&seqindex=0&bins=many", 500, "invalid literal for int() with base 10: 'many'"},
      {"histogram of a frame past the last", hist + "&seqindex=5", 500, "index 5 is out of bounds for 2 frames"},
      {"histogram without seqindex", hist, 422, nullptr},
  };
  // Empties the log first, so the line counted in the first pass belongs to that request.
  server().takeErrorLines();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Answer a = get(client(), k.path);
    EXPECT_EQ(a.status, k.status) << a.body;
    const std::vector<std::string> lines = server().takeErrorLines();
    // A 422 leaves no line in the error log, and its reason is null, so the search for the reason
    // further down must not be reached.
    if (k.status == 422) {
      EXPECT_TRUE(lines.empty());
      EXPECT_NE(a.body.find("field required"), std::string::npos) << a.body;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("500 GET ") + k.path), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(k.reason), std::string::npos) << lines[0];
    // This request has to log nothing itself: the next pass counts whatever lines have gathered
    // since the last take.
    EXPECT_EQ(get(client(), pixelUrl(0, 1, 1)).status, 200);  // still serving
  }

  // The no-document state fails both routes.
  tqvserver::set_file_model(std::nullopt, tqvserver::shellProviderSettings());
  // Both requests were valid for the document just taken away, so the failure comes from its
  // absence alone.
  for (const std::string& q : {pixelUrl(0, 0, 0), hist + "&seqindex=0"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(get(client(), q).status, 500);
    const std::vector<std::string> lines = server().takeErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no file"), std::string::npos) << lines[0];
  }
}

}  // namespace

namespace {

// Many components in few pixels: the answer's size is bounded, and the statistics cost what
// the samples do (no count table per component larger than the samples call for).
TEST_F(ServerValues, ManyComponentsInFewPixels) {
  DocSpec d;
  d.width = 3;
  d.height = 2;
  d.comps = 1100;
  d.bits = 16;
  d.sample = [](uint64_t, uint64_t y, uint64_t x, uint64_t c) { return double((c * 37 + y * 3 + x) % 65536); };
  open(d, "comps.tqv");
  // 1100 components x 1000 bins make 1.1 million counts and are answered; the 4.5 million of 4096
  // bins below are refused, although each number of bins is allowed by itself.
  const json j = getJson("/api/v1/image_histogram?doc_id=x&seqindex=0&bins=1000");
  ASSERT_EQ(j["channels"].size(), 1100u);
  // The smallest sample of a component is at row 0, column 0, as the other pixels add at most 5.
  // For component 1099 it is 40663, with no wrap at 65536.
  EXPECT_EQ(j["channels"][1099]["min"], (1099 * 37) % 65536);
  server().takeErrorLines();
  EXPECT_EQ(get(client(), "/api/v1/image_histogram?doc_id=x&seqindex=0&bins=4096").status, 500);
  const auto lines = server().takeErrorLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("a histogram of 1100 components x 4096 bins is too large"), std::string::npos) << lines[0];
  const json luts = getJson("/api/v1/image_auto_luts?doc_id=x&seqindex=0&loperc=0&hiperc=0");
  ASSERT_EQ(luts.size(), 1100u);
  // With loperc 0 nothing is cut off at the dark end, so the offset is minus the smallest sample:
  // 5 x 37 = 185 gives -185.
  EXPECT_EQ(luts[5]["offset"], -int64_t((5 * 37) % 65536));
}

}  // namespace
