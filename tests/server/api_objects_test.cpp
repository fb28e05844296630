// Object tables over HTTP: every column of every object checked against values worked out
// object by object from the label and sample functions the file was written from (pixel
// lists, 4-neighbour edges, moments in binary64), for tiled and run-length coded layers and
// for 16-bit, float (with NaN) and 8-bit RGB samples; the CSV form, the summary over frames,
// the refusals; and tiles drawn by object values (colour by, filter, selection) against a
// whole-image reference.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "server/models/colormaps.h"
#include "server_support.h"

namespace {

using namespace servertest;
using json = nlohmann::ordered_json;

// Objects of frame f on a 300 × 270 image (tiles of 256, so some lie over tile edges): a
// rectangle over four tiles and one touching it, a disc, a diagonal bar, one on the left
// border, a single pixel in the far corner (frame 0 only), ids far apart.
uint32_t cellAt(uint64_t f, uint64_t y, uint64_t x) {
  // The coordinates become signed because the shape tests subtract centres, and an unsigned X - 40
  // would wrap for x below 40. F moves or grows some shapes, so the two frames give different
  // tables.
  const auto X = static_cast<int64_t>(x), Y = static_cast<int64_t>(y), F = static_cast<int64_t>(f);
  // With F = 0 this covers x 250 to 269 and y 240 to 261, so it crosses x = 256 and y = 256. It
  // has 20 × 22 = 440 pixels.
  if (X >= 250 + F && X < 270 + F && Y >= 240 && Y < 262) return 7;
  if (X >= 270 + F && X < 280 + F && Y >= 240 && Y < 262) return 12;
  if ((X - 40) * (X - 40) + (Y - 40) * (Y - 40) <= 15 * 15) return 1000;
  // The two bounds are distances across and along the diagonal, which gives a bar of 207 pixels
  // leaning at 45 degrees, so the covariance xy term is not zero. The id exceeds the signed 32-bit
  // range and must stay unsigned through storage and JSON.
  if (std::abs((X - 120) - (Y - 60)) < 4 && std::abs((X - 120) + (Y - 60)) < 30) return 4000000000u;
  if (X < 10 && Y >= 100 && Y < 130 + F) return 65536;
  if (f == 0 && X == 299 && Y == 269) return 3;
  return 0;
}

DocSpec objectDoc(bool rle, int bits, uint32_t comps, bool rgb) {
  DocSpec d;
  d.width = 300;
  d.height = 270;
  d.comps = comps;
  d.bits = bits;
  d.rgbPlane = rgb;
  d.frames = 2;
  d.calibration = 0.5;
  for (uint32_t c = 0; c < comps; ++c) d.channels.push_back({"ch" + std::to_string(c), 0xFFFFFFu >> (8 * (c % 3))});
  // bits is captured by value because the function is kept in the returned spec and called long
  // after this function has ended.
  d.sample = [bits](uint64_t f, uint64_t y, uint64_t x, uint64_t c) {
    const uint32_t h = mix(f, y, x, c);
    // One hash in seven gives NaN. The rest are multiples of 0.125 from -20 to 104.875, which a
    // 32-bit float holds exactly, so minimum and maximum can be compared without a tolerance.
    if (bits == 32) return h % 7 == 0 ? NAN : static_cast<double>(h % 1000) / 8.0 - 20.0;
    if (bits == 8) return static_cast<double>(h % 256);
    return h % 11 == 0 ? 65535.0 : static_cast<double>(h % 4096);
  };
  // Requests name a layer by its position in this list: binlayer=0 is Cells and binlayer=1 is
  // Empty, whatever the leading 5 and 9 are.
  d.layers = {{5, 0x00FFFF, "Cells", cellAt, rle},
              {9, 0xFF00FF, "Empty", [](uint64_t, uint64_t, uint64_t) { return 0u; }, rle}};
  return d;
}

// What a table should hold for one object, from its pixels.
struct Expected {
  uint64_t n = 0, perimeter = 0;
  // The starting values lose against the first pixel. x1 and y1 are exclusive, so the width is x1
  // - x0 with no added one.
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = -1, y1 = -1;
  double cx = 0, cy = 0, mxx = 0, myy = 0, mxy = 0;
  bool border = false;
  std::vector<std::vector<double>> samples;  // per channel, the samples that are not NaN
  std::vector<uint64_t> nans;
};

// Works in two passes per object, since the central moments need the finished centroid. The map
// keeps ids ascending, and the test relies on that as the row order of the served table.
std::map<uint32_t, Expected> expectedObjects(const DocSpec& d, const LayerSpec& l, uint64_t f) {
  std::map<uint32_t, Expected> out;
  std::map<uint32_t, std::vector<std::pair<int64_t, int64_t>>> pixels;
  // Positions outside the image read as background, so callers may probe neighbours without
  // checking bounds first.
  auto label = [&](int64_t y, int64_t x) -> uint32_t {
    if (y < 0 || x < 0 || y >= d.height || x >= d.width) return 0;
    return l.label(f, static_cast<uint64_t>(y), static_cast<uint64_t>(x));
  };
  for (int64_t y = 0; y < d.height; ++y)
    for (int64_t x = 0; x < d.width; ++x)
      if (const uint32_t id = label(y, x)) pixels[id].push_back({x, y});
  for (const auto& [id, list] : pixels) {
    Expected e;
    e.samples.resize(d.comps);
    e.nans.assign(d.comps, 0);
    for (const auto& [x, y] : list) {
      ++e.n;
      // Pixel centres lie at half coordinates, so the single pixel at x = 299 has its centroid at
      // 299.5.
      e.cx += x + 0.5, e.cy += y + 0.5;
      e.x0 = std::min(e.x0, x), e.y0 = std::min(e.y0, y), e.x1 = std::max(e.x1, x + 1), e.y1 = std::max(e.y1, y + 1);
      // Counts exposed pixel sides, not boundary pixels: a lone pixel has perimeter 4 and the 20 ×
      // 22 rectangle has 84. Sides on the image border count, and a side shared by two touching
      // objects counts for both.
      for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
        if (y + dy < 0 || x + dx < 0 || y + dy >= d.height || x + dx >= d.width || label(y + dy, x + dx) != id)
          ++e.perimeter;
      e.border = e.border || x == 0 || y == 0 || x == d.width - 1 || y == d.height - 1;
      for (uint32_t c = 0; c < d.comps; ++c) {
        double v = d.sample(f, static_cast<uint64_t>(y), static_cast<uint64_t>(x), c);
        // Narrows the value to what a 32-bit file can hold before anything is computed from it.
        if (d.bits == 32) v = static_cast<float>(v);
        if (std::isnan(v))
          ++e.nans[c];
        else
          e.samples[c].push_back(v);
      }
    }
    // The sums must become means before the next loop, which measures each pixel's distance from
    // the centroid.
    e.cx /= static_cast<double>(e.n), e.cy /= static_cast<double>(e.n);
    for (const auto& [x, y] : list) {
      const double dx = x + 0.5 - e.cx, dy = y + 0.5 - e.cy;
      e.mxx += dx * dx, e.myy += dy * dy, e.mxy += dx * dy;
    }
    // Dividing by n makes these population moments, so an object of one pixel gets zeros rather
    // than a division by zero.
    e.mxx /= static_cast<double>(e.n), e.myy /= static_cast<double>(e.n), e.mxy /= static_cast<double>(e.n);
    out[id] = std::move(e);
  }
  return out;
}

// The tolerance is relative above 1 and absolute below it: 440 may be off by 4.4e-7, 0.1 by 1e-9.
// A failed ASSERT leaves only this helper, so the caller goes on to the next column, and a null is
// reported instead of throwing in get.
void expectNear(const json& v, double want, const std::string& what) {
  ASSERT_TRUE(v.is_number()) << what << ": " << v.dump();
  EXPECT_NEAR(v.get<double>(), want, 1e-9 * std::max(1.0, std::abs(want))) << what;
}

struct Case {
  const char* name;
  bool rle;
  int bits;
  uint32_t comps;
  bool rgb;
};

class ServerObjects : public ::testing::TestWithParam<Case> {};

TEST_P(ServerObjects, EveryColumnOfEveryObjectAgreesWithItsPixels) {
  const Case& k = GetParam();
  const DocSpec d = objectDoc(k.rle, k.bits, k.comps, k.rgb);
  ServedDoc served(d);
  for (uint64_t f = 0; f < d.frames; ++f) {
    const Answer a =
        get(served.client(), "/api/v1/object_table?doc_id=x&seqindex=" + std::to_string(f) + "&binlayer=0");
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(a.contentType, "application/json");
    const json t = json::parse(a.body);
    const auto want = expectedObjects(d, d.layers[0], f);
    EXPECT_EQ(t["seqindex"], f);
    EXPECT_EQ(t["binlayer"], 0);
    EXPECT_EQ(t["layer"], "Cells");
    EXPECT_EQ(t["calibration"], 0.5);
    // Must stop the test on a mismatch, because the loop below indexes every column by row.
    ASSERT_EQ(t["count"], want.size());
    ASSERT_EQ(t["channels"].size(), d.comps);
    const json& c = t["columns"];
    size_t row = 0;
    // Rows are matched by position, not looked up by id, so this also checks that the table is
    // sorted by ascending id.
    for (const auto& [id, e] : want) {
      const std::string at = std::string(k.name) + " frame " + std::to_string(f) + " id " + std::to_string(id) + " ";
      EXPECT_EQ(c["id"][row], id) << at;
      EXPECT_EQ(c["pixels"][row], e.n) << at;
      // The area of one pixel is the calibration squared, 0.5 × 0.5 = 0.25, so 440 pixels make
      // 110.
      expectNear(c["area_um2"][row], static_cast<double>(e.n) * 0.25, at + "area");
      expectNear(c["centroid_x"][row], e.cx, at + "centroid_x");
      expectNear(c["centroid_y"][row], e.cy, at + "centroid_y");
      EXPECT_EQ(c["bbox_x"][row], e.x0) << at;
      EXPECT_EQ(c["bbox_y"][row], e.y0) << at;
      EXPECT_EQ(c["bbox_w"][row], e.x1 - e.x0) << at;
      EXPECT_EQ(c["bbox_h"][row], e.y1 - e.y0) << at;
      EXPECT_EQ(c["perimeter_px"][row], e.perimeter) << at;
      expectNear(c["perimeter_um"][row], static_cast<double>(e.perimeter) * 0.5, at + "perimeter_um");
      // The perimeter is the count of pixel sides, so even a disc stays well below 1: the one of
      // radius 15 has 709 pixels and perimeter 124, which gives about 0.58.
      expectNear(c["circularity"][row], 4 * M_PI * static_cast<double>(e.n) / double(e.perimeter * e.perimeter),
                 at + "circularity");
      EXPECT_EQ(c["touches_border"][row], e.border) << at;
      // The axes: the variance along the reported orientation is the larger eigenvalue, across
      // it the smaller, and the two add up to the trace.
      const double major = c["major_axis_px"][row], minor = c["minor_axis_px"][row];
      // An axis is four times the square root of its variance, so squaring and dividing by 16 gets
      // the variance back. The 22 rows of id 7 have variance (22² - 1) / 12 = 40.25, hence a major
      // axis of about 25.38.
      const double l1 = major * major / 16, l2 = minor * minor / 16;
      const double th = c["orientation_deg"][row].get<double>() * M_PI / 180;
      // The range is open below and closed above, so an upright object has exactly one valid
      // answer, 90 and not -90 degrees.
      EXPECT_GT(th, -M_PI / 2) << at;
      EXPECT_LE(th, M_PI / 2) << at;
      // The variance of the pixels projected on the unit vector (cos, sin). Testing this instead
      // of the angle itself accepts any orientation for the disc and the single pixel, whose
      // variance is the same in all directions.
      const double along = e.mxx * std::cos(th) * std::cos(th) + 2 * e.mxy * std::sin(th) * std::cos(th) +
                           e.myy * std::sin(th) * std::sin(th);
      EXPECT_NEAR(along, l1, 1e-7 * std::max(1.0, l1)) << at;
      EXPECT_NEAR(l1 + l2, e.mxx + e.myy, 1e-7 * std::max(1.0, l1)) << at;
      EXPECT_GE(l1, l2) << at;
      // The guard is for the single pixel, where both variances are zero and the quotient would be
      // 0 / 0; its eccentricity is defined as 0.
      expectNear(c["eccentricity"][row], l1 > 0 ? std::sqrt(1 - l2 / l1) : 0.0, at + "eccentricity");
      for (uint32_t ch = 0; ch < d.comps; ++ch) {
        const auto& s = e.samples[ch];
        // An object whose samples are all NaN in this channel has no mean, and JSON cannot carry
        // NaN, so null is expected. The remaining statistics need at least one sample.
        if (s.empty()) {
          EXPECT_TRUE(c["mean"][ch][row].is_null()) << at;
          continue;
        }
        long double sum = 0;
        for (double v : s) sum += v;
        const double mean = static_cast<double>(sum / s.size());
        // The mean is already final here, and dividing by the sample count below gives the
        // population deviation, not the n - 1 form.
        long double sq = 0;
        for (double v : s) sq += (v - mean) * (v - mean);
        expectNear(c["mean"][ch][row], mean, at + "mean");
        EXPECT_NEAR(c["std"][ch][row].get<double>(), std::sqrt(static_cast<double>(sq / s.size())), 1e-7) << at;
        EXPECT_EQ(c["min"][ch][row].get<double>(), *std::min_element(s.begin(), s.end())) << at;
        EXPECT_EQ(c["max"][ch][row].get<double>(), *std::max_element(s.begin(), s.end())) << at;
        if (k.bits == 32) {
          expectNear(c["sum"][ch][row], static_cast<double>(sum), at + "sum");
          EXPECT_EQ(c["nan"][ch][row], e.nans[ch]) << at;
        } else {
          // Integer samples must give an exact sum written as a JSON integer; only float layers
          // are allowed a tolerance.
          EXPECT_TRUE(c["sum"][ch][row].is_number_integer()) << at;
          EXPECT_EQ(c["sum"][ch][row].get<int64_t>(), static_cast<int64_t>(sum)) << at;
        }
      }
      ++row;
    }
    // The nan column exists only for float samples, since integer ones cannot hold NaN.
    if (k.bits != 32) {
      EXPECT_FALSE(c.contains("nan"));
    }
  }
  // A layer without any object in the frame.
  const Answer empty = get(served.client(), "/api/v1/object_table?doc_id=x&seqindex=1&binlayer=1");
  ASSERT_EQ(empty.status, 200) << empty.body;
  const json e = json::parse(empty.body);
  EXPECT_EQ(e["count"], 0);
  EXPECT_EQ(e["layer"], "Empty");
  // With no objects the columns are still present and empty. Per-channel columns keep one empty
  // list per channel, so two channels give [[], []].
  EXPECT_EQ(e["columns"]["id"], json::array());
  EXPECT_EQ(e["columns"]["mean"], json(std::vector<json>(d.comps, json::array())));
}

// The four cases vary encoding, sample type and channel count together instead of covering every
// combination. The names become part of the test names, so they must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Layers, ServerObjects,
                         ::testing::Values(Case{"tiled16", false, 16, 2, false}, Case{"rle16", true, 16, 2, false},
                                           Case{"float", false, 32, 1, false}, Case{"rgb8", true, 8, 3, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Splits a CSV text into rows of fields (quoted fields unquoted).
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  // Starts with one row holding one empty field, so rows.back().back() is valid from the first
  // character on, even when that is a separator.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quoted) {
      // A doubled quote inside quotes is one literal quote and must be tested before the closing
      // quote. Thus "a ""b""" reads as a "b".
      if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"')
        rows.back().back() += '"', ++i;
      else if (ch == '"')
        quoted = false;
      else
        rows.back().back() += ch;
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ',') {
      rows.back().emplace_back();
    } else if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // Only CR followed by LF ends a row; either character alone stays in the field. The new row
      // again starts with one empty field.
      rows.emplace_back(1);
      ++i;
    } else {
      rows.back().back() += ch;
    }
  }
  // A final line end leaves a row with one empty field behind, which is no record and would upset
  // the row count.
  if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  return rows;
}

TEST(ServerObjectRoutes, CsvSummaryAndRefusals) {
  DocSpec d = objectDoc(false, 16, 2, false);
  // The comma and the quotes force the CSV writer to quote and double; the name has to be set
  // before the document is written.
  d.channels[1].first = "GFP, \"bright\"";
  ServedDoc served(d);
  const json t = json::parse(get(served.client(), "/api/v1/object_table?doc_id=x&seqindex=0&binlayer=0").body);

  // CSV: the JSON's numbers, read back exactly; channel names quoted where they must be.
  const Answer csv = get(served.client(), "/api/v1/object_table?doc_id=x&seqindex=0&binlayer=0&format=csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.contentType, "text/csv; charset=utf-8");
  EXPECT_NE(csv.body.find(",\"mean_GFP, \"\"bright\"\"\","), std::string::npos);
  const auto rows = parseCsv(csv.body);
  ASSERT_EQ(rows.size(), 1 + t["count"].get<size_t>());
  const auto& header = rows[0];
  for (size_t r = 1; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), header.size());
    for (size_t col = 0; col < header.size(); ++col) {
      const std::string& h = header[col];
      // The split is used only when the whole header is not a column, since names such as area_um2
      // contain an underscore themselves. mean_ch0 splits at the first underscore into mean and
      // ch0, so a channel name may hold further ones.
      const size_t us = h.find('_');
      json want;
      if (t["columns"].contains(h)) {
        want = t["columns"][h][r - 1];
      } else {
        const std::string base = h.substr(0, us), channel = h.substr(us + 1);
        const size_t ch = channel == "ch0" ? 0 : 1;
        want = t["columns"][base][ch][r - 1];
      }
      // Booleans and integers are compared as text. Doubles are parsed and must be equal to the
      // last bit, so the CSV has to carry enough digits for a full round trip.
      if (want.is_boolean())
        EXPECT_EQ(rows[r][col], want.get<bool>() ? "true" : "false");
      else if (want.is_number_integer())
        EXPECT_EQ(rows[r][col], want.dump()) << h;
      else
        EXPECT_EQ(std::stod(rows[r][col]), want.get<double>()) << h;
    }
  }

  // The channel table names every channel as the file does; values the file lacks are null.
  const json ch = json::parse(get(served.client(), "/api/v1/channel_info?doc_id=x").body);
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[1]["index"], 1);
  EXPECT_EQ(ch[1]["name"], "GFP, \"bright\"");
  for (const char* key : {"excitation_nm", "emission_nm", "exposure_ms"}) EXPECT_TRUE(ch[0].contains(key)) << key;

  // The summary: the frames in the order asked, each the brief of its table.
  const Answer s = get(served.client(), "/api/v1/object_summary?doc_id=x&seqindexes=1,0,1&binlayer=0");
  ASSERT_EQ(s.status, 200) << s.body;
  const json sum = json::parse(s.body);
  // A frame asked for twice is reported twice; duplicates are not merged.
  ASSERT_EQ(sum["frames"].size(), 3u);
  EXPECT_EQ(sum["frames"][0]["seqindex"], 1);
  EXPECT_EQ(sum["frames"][1]["seqindex"], 0);
  EXPECT_EQ(sum["frames"][1]["count"], 6);
  EXPECT_EQ(sum["frames"][0]["count"], 5);  // the corner pixel is only in frame 0
  std::vector<double> px;
  for (const auto& p : t["columns"]["pixels"]) px.push_back(p.get<double>());
  std::sort(px.begin(), px.end());
  // Frame 0 has six objects of 1, 207, 220, 300, 440 and 709 pixels, so the median is (220 + 300)
  // / 2 = 260.
  EXPECT_EQ(sum["frames"][1]["median_pixels"].get<double>(), (px[2] + px[3]) / 2);
  // The frame's value is the plain average of the six object means, not weighted by pixel count.
  double meanOfMeans = 0;
  for (const auto& m : t["columns"]["mean"][1]) meanOfMeans += m.get<double>() / 6;
  EXPECT_NEAR(sum["frames"][1]["mean"][1].get<double>(), meanOfMeans, 1e-9 * meanOfMeans);
  const json none = json::parse(get(served.client(), "/api/v1/object_summary?doc_id=x&seqindexes=0&binlayer=1").body);
  EXPECT_EQ(none["frames"][0]["count"], 0);
  EXPECT_TRUE(none["frames"][0]["mean_pixels"].is_null());

  // A required parameter that is absent gives 422. One that is present with an unusable value,
  // including an empty list, gives 500.
  struct Refusal {
    std::string query;
    int status;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"/api/v1/object_table?doc_id=x&seqindex=0", 422},
           {"/api/v1/object_table?doc_id=x&binlayer=0", 422},
           {"/api/v1/object_table?doc_id=x&seqindex=0&binlayer=2", 500},
           {"/api/v1/object_table?doc_id=x&seqindex=0&binlayer=-1", 500},
           {"/api/v1/object_table?doc_id=x&seqindex=2&binlayer=0", 500},
           {"/api/v1/object_table?doc_id=x&seqindex=0&binlayer=0&format=xml", 500},
           {"/api/v1/object_summary?doc_id=x&binlayer=0", 422},
           {"/api/v1/object_summary?doc_id=x&seqindexes=&binlayer=0", 500},
           {"/api/v1/object_summary?doc_id=x&seqindexes=0,9&binlayer=0", 500},
       }) {
    const Answer a = get(served.client(), r.query);
    EXPECT_EQ(a.status, r.status) << r.query << ": " << a.body;
  }
  // 4096 frames in a POST body; one more is refused.
  std::string many = "1";
  for (int i = 1; i < 4096; ++i) many += ",1";
  auto postSummary = [&](const std::string& list) {
    const json body = {{"seqindexes", list}, {"binlayer", 0}};
    auto r = served.client().Post("/api/v1/object_summary?doc_id=x", body.dump(), "application/json");
    // No reply at all becomes status -1, so a broken connection fails the comparison instead of
    // dereferencing an empty result.
    return r ? std::pair{r->status, r->body} : std::pair{-1, std::string()};
  };
  const auto [okStatus, okBody] = postSummary(many);
  ASSERT_EQ(okStatus, 200) << okBody;
  EXPECT_EQ(json::parse(okBody)["frames"].size(), 4096u);
  EXPECT_EQ(postSummary(many + ",0").first, 500);
  // Six of the queries above end in 500 and the list of 4097 frames adds the seventh; the 422
  // replies log nothing.
  EXPECT_EQ(served.server().takeErrorLines().size(), 7u);  // one line per 500
}

// ---- tiles drawn by object values ------------------------------------------------------------

Rgb8 tilePng(ServedDoc& served, int64_t tx, int64_t ty, const std::string& extra) {
  const Answer a =
      get(served.client(), "/api/v1/image_rgb_tile?doc_id=x&seqindex=0&reqpower=9&tilex=" + std::to_string(tx) +
                               "&tiley=" + std::to_string(ty) + "&format=png" + extra);
  // EXPECT is used because ASSERT cannot return from a function with a result. PNG is lossless, so
  // the decoded pixels can be compared by value.
  EXPECT_EQ(a.status, 200) << a.body;
  return decodePng(a.body);
}

TEST(ServerObjectStyles, ColourByFilterAndSelectionMatchAWholeImageReference) {
  const DocSpec d = objectDoc(false, 16, 2, false);
  ServedDoc served(d);
  const json t = json::parse(get(served.client(), "/api/v1/object_table?doc_id=x&seqindex=0&binlayer=0").body);
  std::map<uint32_t, size_t> rowOf;
  for (size_t i = 0; i < t["columns"]["id"].size(); ++i) rowOf[t["columns"]["id"][i].get<uint32_t>()] = i;
  const auto& viridis = tqvserver::colorMapNamed("viridis");
  const json& mean1 = t["columns"]["mean"][1];
  const json& pixels = t["columns"]["pixels"];
  const double lo = 300, hi = 700;

  struct Style {
    const char* name;
    json record;
    bool colour, filter, select;
  };
  const std::vector<Style> styles = {
      {"colorby",
       {{"opacity", 0.6}, {"colorby", {{"column", "mean_1"}, {"colormap", "viridis"}, {"min", lo}, {"max", hi}}}},
       true,
       false,
       false},
      {"filter",
       {{"opacity", 0.6}, {"filter", json::array({{{"column", "pixels"}, {"min", 2}, {"max", 500}}})}},
       false,
       true,
       false},
      {"selected", {{"opacity", 0.6}, {"selected", {7, 3}}}, false, false, true},
      {"all three",
       {{"opacity", 0.6},
        {"colorby", {{"column", "mean_1"}, {"colormap", "viridis"}, {"min", lo}, {"max", hi}}},
        {"filter", json::array({{{"column", "pixels"}, {"min", 2}, {"max", 500}}})},
        {"selected", {7, 12}}},
       true,
       true,
       true},
  };
  const std::array<double, 3> layerColour = fractions(0x00FFFF);
  for (const Style& st : styles) {
    // The style is a JSON array with one record for the one layer shown. Base64 may contain +, /
    // and =, so it has to be escaped for the query.
    const std::string extra = "&selbinlayers=1&binstyle=" + urlEscape(base64Encode(json::array({st.record}).dump()));
    // Both filter bounds are inclusive. In frame 0 the range 2 to 500 hides id 3 (1 pixel) and id
    // 1000 (709 pixels). The id is tested first because rowOf[0] would insert an entry pointing at
    // row 0.
    auto shown = [&](uint32_t id) {
      return id != 0 && (!st.filter || (pixels[rowOf[id]] >= 2 && pixels[rowOf[id]] <= 500));
    };
    auto label = [&](int64_t y, int64_t x) -> uint32_t {
      if (x < 0 || y < 0 || x >= d.width || y >= d.height) return 0;
      const uint32_t id = cellAt(0, static_cast<uint64_t>(y), static_cast<uint64_t>(x));
      return shown(id) ? id : 0;
    };
    const std::set<uint32_t> selected =
        st.select ? std::set<uint32_t>(st.record["selected"].begin(), st.record["selected"].end())
                  : std::set<uint32_t>{};
    size_t white = 0;
    for (int64_t ty = 0; ty < 2; ++ty)
      for (int64_t tx = 0; tx < 2; ++tx) {
        // The tile without layers is the background that the reference blends over, so the
        // rendering of the image itself is not under test here.
        const Rgb8 base = tilePng(served, tx, ty, "");
        const Rgb8 got = tilePng(served, tx, ty, extra);
        ASSERT_EQ(got.width, base.width);
        ASSERT_EQ(got.height, base.height);
        size_t wrong = 0;
        for (uint32_t y = 0; y < got.height; ++y)
          for (uint32_t x = 0; x < got.width; ++x) {
            // Tile pixels map one to one to image pixels. The reference works in image
            // coordinates, so an object cut by a tile edge is still judged as a whole.
            const int64_t X = tx * 256 + x, Y = ty * 256 + y;
            const uint32_t id = label(Y, X);
            const uint8_t* b = &base.pixels[(size_t{y} * base.width + x) * 3];
            uint8_t want[3] = {b[0], b[1], b[2]};
            if (id != 0) {
              std::array<double, 3> colour = layerColour;
              if (st.colour) {
                const double v = mean1[rowOf[id]].get<double>();
                // Values outside the range take the end colours. A mean of 500 gives f = 0.5 and
                // 127.5, which lround takes to entry 128.
                const double f = std::clamp((v - lo) / (hi - lo), 0.0, 1.0);
                const auto& m = viridis.colors[static_cast<size_t>(std::lround(f * 255))];
                colour = {m[0] / 255.0, m[1] / 255.0, m[2] / 255.0};
              }
              // Opacity 0.6 leaves 0.4 of the background: a base of 100 becomes 40 where the
              // colour is 0 and 193 where it is 1.
              for (int k = 0; k < 3; ++k)
                want[k] = static_cast<uint8_t>(std::floor((b[k] / 255.0 * 0.4 + colour[k] * 0.6) * 255 + 0.5));
              // The twelve offsets are all those within two horizontal or vertical steps, so the
              // outline is two pixels wide and lies inside the object. Neighbours come from the
              // whole image, so a tile seam draws no line, while the image border does.
              bool edge = false;
              for (auto [dx, dy] : {std::pair{1, 0},
                                    {-1, 0},
                                    {0, 1},
                                    {0, -1},
                                    {2, 0},
                                    {-2, 0},
                                    {0, 2},
                                    {0, -2},
                                    {1, 1},
                                    {1, -1},
                                    {-1, 1},
                                    {-1, -1}})
                edge = edge || label(Y + dy, X + dx) != id;
              if (selected.count(id) && edge) want[0] = want[1] = want[2] = 255, ++white;
            }
            const uint8_t* g = &got.pixels[(size_t{y} * got.width + x) * 3];
            // One step per component is tolerated for rounding differences; anything more counts
            // as a wrong pixel.
            if (std::abs(g[0] - want[0]) > 1 || std::abs(g[1] - want[1]) > 1 || std::abs(g[2] - want[2]) > 1) ++wrong;
          }
        EXPECT_EQ(wrong, 0u) << st.name << " tile " << tx << "," << ty;
      }
    // Makes sure the outline was really exercised: ids 7 and 3 alone give 152 + 1 white pixels,
    // and styles without a selection give none.
    EXPECT_EQ(white > 100, st.select) << st.name << ": " << white;
  }
  // Unknown columns and colour maps are refused.
  for (const json& bad :
       {json{{"colorby", {{"column", "nope"}, {"min", 0}, {"max", 1}}}},
        json{{"colorby", {{"column", "pixels"}, {"colormap", "rainbow"}, {"min", 0}, {"max", 1}}}},
        json{{"filter", json::array({{{"column", "pixels"}, {"min", 0}}})}}, json{{"selected", {0}}}}) {
    // The last two records are refused for other reasons: a filter range without its max, and a
    // selection of id 0, which is the background.
    const Answer a =
        get(served.client(),
            "/api/v1/image_rgb_tile?doc_id=x&seqindex=0&reqpower=9&tilex=0&tiley=0&selbinlayers=1&binstyle=" +
                urlEscape(base64Encode(json::array({bad}).dump())));
    EXPECT_EQ(a.status, 500) << bad.dump();
  }
}

}  // namespace

namespace {

// Tiles of one view ask for the same table at once: one measurement serves them all alike.
TEST(ServerObjectRoutes, ConcurrentRequestsShareOneTable) {
  const DocSpec d = objectDoc(false, 16, 2, false);
  ServedDoc served(d);
  const std::string style =
      urlEscape(base64Encode(json::array({{{"colorby", {{"column", "pixels"}, {"min", 0}, {"max", 500}}}}}).dump()));
  // Each thread writes only its own element and the vector is never resized, so no lock is needed;
  // the results are read after the joins.
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < bodies.size(); ++i)
    threads.emplace_back([&, i] {
      auto c = served.server().client();
      // Odd threads fetch the table, even ones a tile coloured by it. i / 4 gives tile 0 for
      // threads 0 and 2 and tile 1 for 4 and 6, so each tile is also requested twice.
      const std::string q =
          i % 2 ? "/api/v1/object_table?doc_id=x&seqindex=1&binlayer=0"
                : "/api/v1/image_rgb_tile?doc_id=x&seqindex=1&reqpower=9&tilex=" + std::to_string(i / 4) +
                      "&tiley=0&format=png&selbinlayers=1&binstyle=" + style;
      const Answer a = get(*c, q);
      // A failed request stores its error body, so the comparisons below fail and print the
      // reason.
      bodies[i] = a.status == 200 ? (i % 2 ? a.body : std::string("tile")) : a.body;
    });
  for (auto& t : threads) t.join();
  for (size_t i = 1; i < bodies.size(); i += 2) EXPECT_EQ(bodies[i], bodies[1]);
  for (size_t i = 0; i < bodies.size(); i += 2) EXPECT_EQ(bodies[i], "tile");
  EXPECT_EQ(json::parse(bodies[1])["count"], 5);
}

}  // namespace
