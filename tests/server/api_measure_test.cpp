// Measurements over HTTP: the samples along a line and the statistics of a region over frames,
// each checked against values worked out pixel by pixel from the samples the file was written
// from (membership by the pixel centre tested directly for every pixel of the image); and the
// refusals of both routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "server_support.h"

namespace {

using namespace servertest;
using json = nlohmann::ordered_json;

/// 70 × 50, three 16-bit channels (some samples near the top of the range, so that sums are
/// large), three frames, two raster layers, calibrated.
DocSpec measuredDoc() {
  DocSpec d;
  d.width = 70;
  d.height = 50;
  d.comps = 3;
  d.bits = 16;
  d.frames = 3;
  d.calibration = 0.25;
  d.channels = {{"DAPI", 0xFF0000}, {"GFP", 0x00FF00}, {"Cy5", 0x0000FF}};
  d.sample = [](uint64_t f, uint64_t y, uint64_t x, uint64_t c) {
    // About one sample in 13 takes the 16-bit maximum and the rest stay below 4096, so a region's
    // minimum, maximum and sum all depend on exactly which pixels it covers.
    const uint32_t h = mix(f, y, x, c);
    return h % 13 == 0 ? 65535.0 : double(h % 4096);
  };
  d.layers = {{4, 0x00FFFF, "Nuclei",
               [](uint64_t f, uint64_t y, uint64_t x) -> uint32_t {
                 // Labels form a checkerboard of 10 × 10 squares that flips from frame to frame,
                 // with 0 as background. Seven squares fit across the width, so each labelled
                 // square gets its own id: x 25, y 13 in frame 0 gives 2 + 1 = 3, odd, hence id 1
                 // + 2 + 7 = 10, while frame 1 has 0 there.
                 return (x / 10 + y / 10 + f) % 2 ? static_cast<uint32_t>(1 + x / 10 + 7 * (y / 10)) : 0u;
               }},
              {9, 0xFF00FF, "Spots", [](uint64_t, uint64_t y, uint64_t x) -> uint32_t {
                 // Ids start at 70000 and so do not fit in 16 bits. They depend on x alone, so one
                 // id recurs down a column and a region must list it once.
                 return (x * y) % 11 == 0 ? 70000u + static_cast<uint32_t>(x) : 0u;
               }}};
  return d;
}

// Shares one served document between the helpers of a test. A test calls open() before anything
// else, because the request helpers dereference served_ without checking it.
class ServerMeasure : public ::testing::Test {
 protected:
  // The first call creates the served document; a later call in the same test swaps the new
  // document in under the given name instead of building another ServedDoc.
  void open(const DocSpec& d, const std::string& name) {
    if (served_)
      served_->replace(d, name);
    else
      served_ = std::make_unique<ServedDoc>(d, name);
  }
  // A failed request is recorded but does not end the test. The caller then gets a null value, so
  // its next look at a member fails as well.
  json getJson(const std::string& query) {
    const Answer a = get(served_->client(), query);
    EXPECT_EQ(a.status, 200) << query << ": " << a.body;
    EXPECT_EQ(a.contentType, "application/json");
    return a.status == 200 ? json::parse(a.body) : json();
  }
  /// The same route and parameters as a POST, the parameters but doc_id as members of a JSON
  /// body (for queries too long for a request line).
  Answer post(const std::string& query) {
    // The query must contain a '?', since the route is everything before it and the parameters
    // everything after it. The parameters are decoded here and travel as JSON strings, numbers
    // included, so x0=1 becomes "x0":"1". A name given twice keeps its last value.
    const size_t q = query.find('?');
    json body = json::object();
    std::string docId = "any";
    httplib::Params params;
    httplib::detail::parse_query_text(query.substr(q + 1), params);
    for (const auto& [k, v] : params)
      if (k == "doc_id")
        docId = v;
      else
        body[k] = v;
    auto r = served_->client().Post((query.substr(0, q) + "?doc_id=" + docId).c_str(), body.dump(), "application/json");
    Answer a;
    // Without a response there is no status or body to copy, so the default Answer goes back and
    // the caller's status check has to catch it.
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    a.contentType = r->get_header_value("Content-Type");
    return a;
  }
  /// The status of a request that fails, and the one error line it wrote (500 only). Long queries
  /// go as POST.
  std::pair<int, std::string> failure(const std::string& query) {
    // Lines left by earlier requests are taken out first; otherwise front() below could return the
    // message of a previous case.
    served_->server().takeErrorLines();
    // The list of 4097 frames is over 8000 characters and goes as POST, while the 1025 short
    // vertices come to roughly 5000 and still go as GET.
    const Answer a = query.size() > 6000 ? post(query) : get(served_->client(), query);
    const std::vector<std::string> lines = served_->server().takeErrorLines();
    return {a.status, lines.empty() ? std::string() : lines.front()};
  }
  std::unique_ptr<ServedDoc> served_;
};

// ---- line profiles ------------------------------------------------------------------------

std::string num(double v) {
  // 17 significant digits bring a double back unchanged, so the server works with the same
  // coordinates as the expected values here. The longest such text, with sign and exponent, is 24
  // characters and fits the buffer.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Ends are passed on unchecked, which lets the refusal tests send points outside the image.
std::string lineUrl(uint64_t frame, double x0, double y0, double x1, double y1) {
  return "/api/v1/line_profile?doc_id=any&seqindex=" + std::to_string(frame) + "&x0=" + num(x0) + "&y0=" + num(y0) +
         "&x1=" + num(x1) + "&y1=" + num(y1);
}

// Recomputes each point of the line independently and compares position, samples and labels with
// the functions the document was written from.
TEST_F(ServerMeasure, LineProfilesAreTheNearestPixelsSamplesAndLabels) {
  const DocSpec d = measuredDoc();
  open(d, "line.tqv");
  struct Case {
    const char* name;
    uint64_t frame;
    double x0, y0, x1, y1;
  };
  // The set covers both directions of travel, lines led by x and by y, lines of one point, and
  // ends exactly on the far edges, where rounding down alone would give a pixel outside the image.
  const Case cases[] = {
      {"horizontal", 0, 0.5, 10.5, 60.5, 10.5},
      {"vertical, upwards", 1, 33.5, 49.5, 33.5, 2.5},
      {"diagonal with fractional ends", 2, 3.2, 4.7, 50.9, 40.1},
      {"steep, right to left", 0, 69.99, 0.01, 12.3, 49.9},
      {"a single point", 1, 10.3, 5.5, 10.3, 5.5},
      {"shorter than a pixel", 1, 10.3, 5.5, 10.9, 5.2},
      {"along the far edges", 2, 70, 0, 70, 50},
      {"corner to corner", 0, 0, 0, 70, 50},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const json j = getJson(lineUrl(k.frame, k.x0, k.y0, k.x1, k.y1));
    const double L = std::hypot(k.x1 - k.x0, k.y1 - k.y0);
    // One point per whole pixel of length plus one for the start: the horizontal case is 60 long
    // and has 61 points, and the 0.67 pixel case has 1.
    const size_t n = static_cast<size_t>(std::floor(L)) + 1;
    ASSERT_EQ(j["points"].get<size_t>(), n);
    EXPECT_DOUBLE_EQ(j["length_px"].get<double>(), L);
    EXPECT_DOUBLE_EQ(j["length_um"].get<double>(), L * 0.25);
    ASSERT_EQ(j["x"].size(), n);
    ASSERT_EQ(j["y"].size(), n);
    ASSERT_EQ(j["values"].size(), 3u);
    ASSERT_EQ(j["binaries"].size(), 2u);
    for (size_t i = 0; i < n; ++i) {
      // Evenly spaced, both ends included; the far edge belongs to the last pixel.
      const double t = n == 1 ? 0.0 : double(i) / double(n - 1);
      // The last point takes the second end itself, so rounding in t cannot push it into a
      // neighbouring pixel. With a single point this means the second end too; for the short case
      // (10.9, 5.2) falls in pixel (10, 5), the same as the first end.
      const double x = i + 1 == n ? k.x1 : k.x0 + (k.x1 - k.x0) * t;
      const double y = i + 1 == n ? k.y1 : k.y0 + (k.y1 - k.y0) * t;
      // An x of exactly 70 in this 70 pixel wide image rounds down to 70 and is brought back to
      // column 69.
      const auto px = std::min<uint64_t>(uint64_t(std::floor(x)), d.width - 1);
      const auto py = std::min<uint64_t>(uint64_t(std::floor(y)), d.height - 1);
      ASSERT_EQ(j["x"][i].get<uint64_t>(), px) << "point " << i;
      ASSERT_EQ(j["y"][i].get<uint64_t>(), py) << "point " << i;
      for (uint64_t c = 0; c < 3; ++c)
        ASSERT_EQ(j["values"][c][i].get<double>(), d.sample(k.frame, py, px, c)) << "point " << i << " channel " << c;
      // Layers are matched by their position in the document, not by the numbers 4 and 9 they
      // carry.
      for (size_t l = 0; l < 2; ++l)
        ASSERT_EQ(j["binaries"][l][i].get<uint32_t>(), d.layers[l].label(k.frame, py, px)) << "point " << i;
    }
    // Checks the start against the given end directly, without the interpolation used in the loop.
    EXPECT_EQ(j["x"].front().get<uint64_t>(), std::min<uint64_t>(uint64_t(k.x0), d.width - 1));
  }
}

TEST_F(ServerMeasure, LineProfilesOfFloatAndUncalibratedImages) {
  DocSpec fl;
  fl.width = 16;
  fl.height = 8;
  fl.comps = 2;
  fl.bits = 32;
  fl.channels = {{"A", 0xFFFFFF}, {"B", 0x00FF00}};
  fl.sample = [](uint64_t, uint64_t y, uint64_t x, uint64_t c) {
    // Only the second channel has NaN, in every third column of the row the profile runs along, so
    // nulls must appear in one channel while the other keeps all its numbers.
    if (c == 1 && y == 2 && x % 3 == 0) return std::nan("");
    return (double(x) - 7.25) * 0.5 + double(y) * 100.0 + double(c) * 1e-3;
  };
  open(fl, "float.tqv");
  // The line spans the full width of 16, which gives 17 points exactly one pixel apart. The last
  // one lies on the far edge and repeats column 15.
  const json j = getJson(lineUrl(0, 0, 2.5, 16, 2.5));
  ASSERT_EQ(j["points"], 17);
  EXPECT_TRUE(j["length_um"].is_null()) << "uncalibrated";
  EXPECT_EQ(j["binaries"], json::array());
  for (size_t i = 0; i < 17; ++i) {
    const uint64_t x = std::min<uint64_t>(i, 15);
    // The file holds 32-bit floats, so the expected value is rounded to float before it is
    // compared as a double.
    const float a = float(fl.sample(0, 2, x, 0));
    EXPECT_EQ(j["values"][0][i].get<double>(), double(a));
    if (x % 3 == 0)
      EXPECT_TRUE(j["values"][1][i].is_null()) << "NaN has no JSON number";
    else
      EXPECT_EQ(j["values"][1][i].get<double>(), double(float(fl.sample(0, 2, x, 1))));
  }
}

// A missing parameter is answered with 422. One that is present but unusable gives 500 with an
// error line, and that line must name the offending part.
TEST_F(ServerMeasure, LineProfileRefusals) {
  open(measuredDoc(), "line.tqv");
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string mentions;
  };
  // For parameters lineUrl cannot produce: text that is no number, and names left out.
  const std::string base = "/api/v1/line_profile?doc_id=a&seqindex=0";
  const Case cases[] = {
      {"first end left of the image", lineUrl(0, -0.01, 5, 10, 5), 500, "first end"},
      {"second end below the image", lineUrl(0, 1, 5, 10, 50.01), 500, "second end"},
      {"second end beyond the width", lineUrl(0, 1, 5, 70.5, 5), 500, "second end"},
      {"a frame that does not exist", lineUrl(3, 1, 1, 2, 2), 500, "out of bounds"},
      {"not a number", base + "&x0=abc&y0=1&x1=2&y1=2", 500, "x0"},
      {"NaN", base + "&x0=nan&y0=1&x1=2&y1=2", 500, "first end"},
      {"missing y1", base + "&x0=1&y0=1&x1=2", 422, ""},
      {"missing seqindex", "/api/v1/line_profile?doc_id=a&x0=1&y0=1&x1=2&y1=2", 422, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto [status, line] = failure(k.query);
    EXPECT_EQ(status, k.status);
    // A 422 leaves no error line to look at, which is why those cases carry an empty text.
    if (k.status == 500) {
      EXPECT_NE(line.find(k.mentions), std::string::npos) << line;
    }
  }
  // The longest line has 65 536 points; one more pixel of length is refused.
  DocSpec wide;
  // Wider than the point limit, so that the second request below is refused for its length and not
  // for leaving the image.
  wide.width = 70000;
  wide.height = 1;
  wide.bits = 8;
  wide.channels = {{"Mono", 0xFFFFFF}};
  wide.sample = [](uint64_t, uint64_t, uint64_t x, uint64_t) { return double(x % 251); };
  open(wide, "wide.tqv");
  // A length of 65535.5 rounds down to 65535 and gives 65536 points, the most allowed. The last
  // falls in column 65535, whose sample is 65535 % 251 = 24. A length of 65536 would need 65537
  // points.
  const json j = getJson(lineUrl(0, 0, 0.5, 65535.5, 0.5));
  ASSERT_EQ(j["points"], 65536);
  EXPECT_EQ(j["values"][0][65535], 65535 % 251);
  const auto [status, line] = failure(lineUrl(0, 0, 0.5, 65536, 0.5));
  EXPECT_EQ(status, 500);
  EXPECT_NE(line.find("65536"), std::string::npos) << line;
}

// ---- regions --------------------------------------------------------------------------------

struct Pt {
  double x, y;
};

/// Whether the centre (cx, cy) is inside the shape, tested directly.
bool insideShape(const std::string& shape, const std::vector<Pt>& p, double cx, double cy) {
  // The corners may come in any order. The low edges are included and the high ones are not: from
  // (2.5, 3.5) to (7.5, 9.5) the centres 2.5 to 6.5 and 3.5 to 8.5 count, 5 × 6 = 30 pixels.
  if (shape == "rect") {
    return std::min(p[0].x, p[1].x) <= cx && cx < std::max(p[0].x, p[1].x) && std::min(p[0].y, p[1].y) <= cy &&
           cy < std::max(p[0].y, p[1].y);
  }
  if (shape == "ellipse") {
    // The two points are opposite corners of the bounding box, and a centre exactly on the outline
    // is inside. For corners (10, 10) and (30, 20) the radii are 10 and 5: centre (10.5, 15.5)
    // gives 0.9025 + 0.01 and is in, (10.5, 17.5) gives 0.9025 + 0.25 and is out.
    const double xc = (p[0].x + p[1].x) / 2, yc = (p[0].y + p[1].y) / 2;
    const double rx = std::fabs(p[1].x - p[0].x) / 2, ry = std::fabs(p[1].y - p[0].y) / 2;
    const double tx = (cx - xc) / rx, ty = (cy - yc) / ry;
    return tx * tx + ty * ty <= 1.0;
  }
  // Even-odd: count the edges crossing the ray to +x strictly right of the centre.
  bool in = false;
  // j trails i by one and starts at the last vertex, which closes the polygon. Comparing both ends
  // with > counts a vertex on the ray for one side only and skips horizontal edges, so the
  // division never has a zero divisor. Centres on a left or top edge are in, those on a right or
  // bottom edge out: the rectangle from (3.5, 3.5) to (13.5, 8.5) holds 10 × 5 = 50 pixels.
  for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++)
    if ((p[i].y > cy) != (p[j].y > cy) && cx < (p[j].x - p[i].x) * (cy - p[i].y) / (p[j].y - p[i].y) + p[i].x) in = !in;
  return in;
}

// Accumulates one channel of one frame. NaN samples are only counted, in nan; everything else
// describes the n remaining samples. The values are kept because the variance needs a second pass
// once the mean is known, and isum, filled for integer images only, gives the exact sum.
struct ChannelStats {
  uint64_t n = 0, nan = 0;
  long double sum = 0;
  __int128 isum = 0;
  double mn = INFINITY, mx = -INFINITY;
  std::vector<double> values;
};

// Expected answer for one shape. The outer index of frames and ids is the position in the
// requested list, not the frame number, so repeated and unordered frames work.
struct RegionTruth {
  uint64_t pixels = 0;
  // The bounds start inverted so that the first pixel inside sets all four. x1 and y1 are
  // exclusive, one past the last pixel.
  int64_t x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  std::vector<std::vector<ChannelStats>> frames;     // [frame][channel]
  std::vector<std::vector<std::set<uint32_t>>> ids;  // [frame][layer]
};

/// Every pixel of the image tested, every statistic summed in long double from the samples as
/// the file stores them.
RegionTruth truthOf(const DocSpec& d, const std::string& shape, const std::vector<Pt>& pts,
                    const std::vector<uint64_t>& frames, bool floats) {
  RegionTruth t;
  for (uint64_t f : frames) {
    std::vector<ChannelStats> chans(d.comps);
    std::vector<std::set<uint32_t>> ids(d.layers.size());
    uint64_t pixels = 0;
    for (uint64_t y = 0; y < d.height; ++y)
      for (uint64_t x = 0; x < d.width; ++x) {
        // Pixel x covers x to x + 1, so its centre lies at x + 0.5; the shape is tested there in
        // image coordinates.
        if (!insideShape(shape, pts, double(x) + 0.5, double(y) + 0.5)) continue;
        ++pixels;
        t.x0 = std::min<int64_t>(t.x0, x), t.x1 = std::max<int64_t>(t.x1, x + 1);
        t.y0 = std::min<int64_t>(t.y0, y), t.y1 = std::max<int64_t>(t.y1, y + 1);
        for (uint64_t c = 0; c < d.comps; ++c) {
          double v = d.sample(f, y, x, c);
          if (floats) v = double(float(v));
          ChannelStats& s = chans[c];
          // NaN has to be set aside before the sums, since a single one would turn the sum and
          // everything derived from it into NaN.
          if (std::isnan(v)) {
            ++s.nan;
            continue;
          }
          ++s.n;
          s.sum += v;
          if (!floats) s.isum += static_cast<int64_t>(v);
          s.mn = std::min(s.mn, v), s.mx = std::max(s.mx, v);
          s.values.push_back(v);
        }
        // Label 0 means no object and is left out. The set removes repeats and yields the ids in
        // ascending order, which is the order the answer is compared in.
        for (size_t l = 0; l < d.layers.size(); ++l)
          if (const uint32_t id = d.layers[l].label(f, y, x)) ids[l].insert(id);
      }
    // Assigned and not added up: the shape covers the same pixels in every frame, so the count is
    // that of one frame.
    t.pixels = pixels;
    t.frames.push_back(std::move(chans));
    t.ids.push_back(std::move(ids));
  }
  return t;
}

std::string pointsText(const std::vector<Pt>& pts) {
  std::string s;
  for (const Pt& p : pts) s += (s.empty() ? "" : ",") + num(p.x) + "," + num(p.y);
  return s;
}

// Frames are written in the order given, repeats included, and nothing is checked, so invalid
// shapes and lists reach the server as they are.
std::string regionUrl(const std::vector<uint64_t>& frames, const std::string& shape, const std::vector<Pt>& pts) {
  std::string list;
  for (uint64_t f : frames) list += (list.empty() ? "" : ",") + std::to_string(f);
  return "/api/v1/region_stats?doc_id=any&seqindexes=" + list + "&shape=" + shape + "&points=" + pointsText(pts);
}

// Compares a whole answer with the expected values. Each channel needs at least one sample that is
// not NaN, or the mean here becomes 0 / 0. A calibration of zero or less stands for an
// uncalibrated image, whose area must be null. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void expectRegion(const json& j, const DocSpec& d, const RegionTruth& t, const std::vector<uint64_t>& frames,
                  bool floats, double calibration) {
  ASSERT_EQ(j["pixels"].get<uint64_t>(), t.pixels);
  if (calibration > 0)
    EXPECT_DOUBLE_EQ(j["area_um2"].get<double>(), double(t.pixels) * calibration * calibration);
  else
    EXPECT_TRUE(j["area_um2"].is_null());
  // The answer gives left, top, width and height: the rectangle on pixel centres covers columns 2
  // to 6 and rows 3 to 8, so its bounds are [2, 3, 5, 6].
  EXPECT_EQ(j["bounds"], json({t.x0, t.y0, t.x1 - t.x0, t.y1 - t.y0}));
  ASSERT_EQ(j["frames"].size(), frames.size());
  for (size_t k = 0; k < frames.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(frames[k]));
    const json& fr = j["frames"][k];
    EXPECT_EQ(fr["seqindex"].get<uint64_t>(), frames[k]);
    ASSERT_EQ(fr["channels"].size(), d.comps);
    for (uint64_t c = 0; c < d.comps; ++c) {
      SCOPED_TRACE("channel " + std::to_string(c));
      const ChannelStats& s = t.frames[k][c];
      const json& ch = fr["channels"][c];
      const long double mean = s.sum / s.n;
      long double var = 0;
      for (double v : s.values) var += (v - mean) * (v - mean);
      // Divided by n, not n - 1: the deviation is that of the region's own pixels, not an estimate
      // from a sample.
      var /= s.n;
      // The tolerance is relative for means above 1 and absolute below, so values near zero do not
      // demand an impossible precision.
      EXPECT_NEAR(ch["mean"].get<double>(), double(mean), 1e-9 * std::max(1.0, std::fabs(double(mean))));
      EXPECT_NEAR(ch["std"].get<double>(), double(std::sqrt(var)), 1e-9 * std::max(1.0, double(std::sqrt(var))));
      EXPECT_EQ(ch["min"].get<double>(), s.mn);
      EXPECT_EQ(ch["max"].get<double>(), s.mx);
      // Float sums depend on rounding and get a tolerance. Integer sums must match to the last
      // digit, and only float images report a nan count.
      if (floats) {
        EXPECT_NEAR(ch["sum"].get<double>(), double(s.sum), 1e-9 * std::fabs(double(s.sum)));
        EXPECT_EQ(ch["nan"].get<uint64_t>(), s.nan);
      } else {
        ASSERT_TRUE(ch["sum"].is_number_integer()) << "integer sums are exact whole numbers";
        EXPECT_EQ(ch["sum"].get<int64_t>(), static_cast<int64_t>(s.isum));
        EXPECT_FALSE(ch.contains("nan"));
      }
    }
    ASSERT_EQ(fr["objects"].size(), d.layers.size());
    for (size_t l = 0; l < d.layers.size(); ++l) {
      // Compared as a list, so order and repeats matter as well as membership.
      const std::vector<uint32_t> want(t.ids[k][l].begin(), t.ids[k][l].end());
      EXPECT_EQ(fr["objects"][l].get<std::vector<uint32_t>>(), want) << "layer " << l;
    }
  }
}

TEST_F(ServerMeasure, RegionStatisticsOfEachShape) {
  const DocSpec d = measuredDoc();
  open(d, "region.tqv");
  struct Case {
    const char* name;
    std::string shape;
    std::vector<Pt> pts;
  };
  // Several shapes put corners, edges or vertices exactly on pixel centres, where the edge rules
  // decide. The triangle, for instance, keeps 20 pixels in its first row, 19 in the next and so on
  // down to 1, 210 in all. Others reach past the image, where only existing pixels may count.
  const std::vector<Case> cases = {
      {"rectangle with fractional corners", "rect", {{10.5, 20}, {40.25, 33.7}}},
      {"rectangle given by the other corners", "rect", {{40.25, 20}, {10.5, 33.7}}},
      {"rectangle on pixel centres: min in, max out", "rect", {{2.5, 3.5}, {7.5, 9.5}}},
      {"the whole image", "rect", {{0, 0}, {70, 50}}},
      {"rectangle clipped by the image", "rect", {{-10, -7.3}, {15.2, 12}}},
      {"ellipse", "ellipse", {{12.3, 8.1}, {52.7, 41.9}}},
      {"ellipse on whole-pixel corners", "ellipse", {{10, 10}, {30, 20}}},
      {"ellipse clipped by the image", "ellipse", {{50, 30}, {95, 70}}},
      {"concave polygon",
       "polygon",
       {{5, 5}, {60, 5}, {60, 45}, {40.5, 45}, {40.5, 15.5}, {20, 15.5}, {20, 45}, {5, 45}}},
      {"pentagram: crossing edges leave a hole", "polygon", {{35, 2}, {55, 47}, {5, 17}, {65, 17}, {15, 47}}},
      {"triangle with edges through pixel centres", "polygon", {{0.5, 0.5}, {20.5, 0.5}, {0.5, 20.5}}},
      {"polygon with horizontal edges on centres", "polygon", {{3.5, 3.5}, {13.5, 3.5}, {13.5, 8.5}, {3.5, 8.5}}},
      {"polygon reaching outside", "polygon", {{-20, 25}, {35, -30}, {90, 25}, {35, 80}}},
  };
  const std::vector<uint64_t> frames = {1};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const json j = getJson(regionUrl(frames, k.shape, k.pts));
    const RegionTruth t = truthOf(d, k.shape, k.pts, frames, false);
    // An empty region is refused by the server and has no mean, so a case covering nothing would
    // be a mistake in the table.
    ASSERT_GT(t.pixels, 0u);
    expectRegion(j, d, t, frames, false, 0.25);
  }
  // The pentagram's inner pentagon is outside by the even-odd rule, and the triangle's
  // hypotenuse centres are inside only on one side of the ray: both worked out above.
  const json star = getJson(regionUrl(frames, "polygon", cases[9].pts));
  EXPECT_LT(star["pixels"].get<uint64_t>(),
            truthOf(d, "polygon", {{35, 2}, {55, 47}, {15, 47}}, frames, false).pixels +
                truthOf(d, "polygon", {{5, 17}, {65, 17}, {35, 40}}, frames, false).pixels);
}

TEST_F(ServerMeasure, RegionStatisticsOverSeveralFramesKeepTheirOrder) {
  const DocSpec d = measuredDoc();
  open(d, "region.tqv");
  const std::vector<Pt> pts = {{3.3, 4.4}, {66.6, 7.7}, {44.4, 48.8}, {7.7, 30.3}};
  // Out of order and with frame 0 twice: the answer must hold four entries in just this order,
  // neither sorted nor merged.
  const std::vector<uint64_t> frames = {2, 0, 1, 0};
  const json j = getJson(regionUrl(frames, "polygon", pts));
  expectRegion(j, d, truthOf(d, "polygon", pts, frames, false), frames, false, 0.25);
  // The frames differ (the layer's objects alternate between frames).
  EXPECT_NE(j["frames"][0]["objects"][0], j["frames"][2]["objects"][0]);
}

TEST_F(ServerMeasure, RegionStatisticsOfFloatAndRgbImages) {
  DocSpec fl;
  fl.width = 40;
  fl.height = 30;
  fl.comps = 2;
  fl.bits = 32;
  fl.frames = 2;
  fl.channels = {{"A", 0xFFFFFF}, {"B", 0x00FF00}};
  fl.sample = [](uint64_t f, uint64_t y, uint64_t x, uint64_t c) {
    // The NaN pixels move with the frame, so counts or sums carried over from one frame to the
    // next would show.
    if (c == 1 && (x + y + f) % 7 == 0) return std::nan("");
    return (double(x) - 7.25) * 0.5 + double(y) * 100.0 + double(c) * 1e-3 + 1e4 * double(f);
  };
  open(fl, "float.tqv");
  const std::vector<Pt> pts = {{3.3, 2.2}, {31.9, 27.1}};
  const std::vector<uint64_t> frames = {0, 1};
  const json j = getJson(regionUrl(frames, "ellipse", pts));
  const RegionTruth t = truthOf(fl, "ellipse", pts, frames, true);
  // Makes sure the ellipse really covers NaN samples; without them the nan count would be tested
  // against zero only.
  ASSERT_GT(t.frames[0][1].nan, 0u);
  expectRegion(j, fl, t, frames, true, -1);

  DocSpec rgb;
  rgb.width = 33;
  rgb.height = 21;
  rgb.comps = 3;
  rgb.bits = 8;
  rgb.rgbPlane = true;
  rgb.calibration = 0.5;
  rgb.sample = [](uint64_t, uint64_t y, uint64_t x, uint64_t c) { return double((x * 7 + y * 3 + c * 50) % 256); };
  open(rgb, "rgb.tqv");
  const std::vector<Pt> rect = {{1.5, 2.5}, {30.1, 19}};
  // The centres 1.5 to 29.5 and 2.5 to 18.5 are inside, 29 × 17 = 493 pixels, or 123.25 µm² at 0.5
  // µm per pixel.
  const json r = getJson(regionUrl({0}, "rect", rect));
  expectRegion(r, rgb, truthOf(rgb, "rect", rect, {0}, false), {0}, false, 0.5);
}

TEST_F(ServerMeasure, IntegerSumsAreExactBeyondDoublePrecision) {
  // 1700 × 1500 unsigned 32-bit samples near 2^32: the sum passes 2^53, where a double can no
  // longer hold every whole number.
  DocSpec big;
  big.width = 1700;
  big.height = 1500;
  big.comps = 1;
  big.bits = 31;  // 32-bit unsigned words
  big.channels = {{"Mono", 0xFFFFFF}};
  // Samples run from 0xFFFFFFF0 to 0xFFFFFFFF, the largest 32-bit value, so reading them as signed
  // or converting them to float would change the results.
  big.sample = [](uint64_t, uint64_t y, uint64_t x, uint64_t) { return double(0xFFFFFFF0u + (x * 3 + y) % 16); };
  open(big, "big.tqv");
  // Row 0 has its centre at 0.5, above the top edge at 0.7, and row 1499 lies below the bottom
  // one. That leaves 1700 × 1498 = 2,546,600 pixels and a sum of about 1.09e16, against 9.0e15 for
  // 2^53.
  const std::vector<Pt> pts = {{0.2, 0.7}, {1699.9, 1499.2}};
  __int128 sum = 0;
  std::vector<int64_t> values;
  for (uint64_t y = 0; y < big.height; ++y)
    for (uint64_t x = 0; x < big.width; ++x)
      if (insideShape("rect", pts, double(x) + 0.5, double(y) + 0.5)) {
        values.push_back(static_cast<int64_t>(big.sample(0, y, x, 0)));
        sum += values.back();
      }
  const uint64_t n = values.size();
  const long double mean = static_cast<long double>(sum) / n;
  long double var = 0;
  for (int64_t v : values) var += (v - mean) * (v - mean);
  var /= n;
  // Guards the premise of the test: with a smaller image the sum would fit a double and an inexact
  // summation could pass unnoticed.
  ASSERT_GT(sum, static_cast<__int128>(1) << 53);
  const json j = getJson(regionUrl({0}, "rect", pts));
  ASSERT_EQ(j["pixels"].get<uint64_t>(), n);
  const json& ch = j["frames"][0]["channels"][0];
  ASSERT_TRUE(ch["sum"].is_number_integer());
  EXPECT_EQ(ch["sum"].get<int64_t>(), static_cast<int64_t>(sum));
  EXPECT_NEAR(ch["mean"].get<double>(), double(mean), 1e-6);
  // The samples differ by at most 15 around 4.3 billion. Subtracting the squared mean from a mean
  // of squares in double would lose the variance altogether, so this tolerance demands a more
  // careful computation.
  EXPECT_NEAR(ch["std"].get<double>(), double(std::sqrt(var)), 1e-9);
  EXPECT_EQ(ch["min"], 0xFFFFFFF0u);
  EXPECT_EQ(ch["max"], 0xFFFFFFFFu);
}

TEST_F(ServerMeasure, RegionRefusals) {
  open(measuredDoc(), "region.tqv");
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string mentions;
  };
  const std::string base = "/api/v1/region_stats?doc_id=a";
  std::string tooMany = "0";
  // One leading 0 and 4096 more entries make 4097 frames, one over the limit.
  for (int i = 0; i < 4096; ++i) tooMany += ",1";
  std::string manyVertices;
  // 1025 vertices, again one too many. Their small whole coordinates keep the text short enough
  // for a GET request.
  for (int i = 0; i < 1025; ++i) manyVertices += (i ? "," : "") + std::to_string(i % 60) + "," + std::to_string(i % 7);
  // An empty list counts as present and gives 500, not 422. Likewise inf is read as a number and
  // refused for not being finite, and 1e300, though finite, for its size. The thin rectangle from
  // 5.6 to 5.9 falls between the centres 5.5 and 6.5.
  const Case cases[] = {
      {"a region between pixel centres", regionUrl({0}, "rect", {{5.6, 5}, {5.9, 20}}), 500, "holds no pixel"},
      {"a region outside the image", regionUrl({0}, "ellipse", {{100, 100}, {200, 200}}), 500, "holds no pixel"},
      {"a flat ellipse", regionUrl({0}, "ellipse", {{10, 10}, {30, 10}}), 500, "holds no pixel"},
      {"a polygon of two vertices", regionUrl({0}, "polygon", {{1, 1}, {20, 20}}), 500, "3 to 1024"},
      {"a rectangle of three points", regionUrl({0}, "rect", {{1, 1}, {20, 20}, {3, 3}}), 500, "two corners"},
      {"an odd count of numbers", base + "&seqindexes=0&shape=rect&points=1,2,3", 500, "pairs"},
      {"a point that is no number", base + "&seqindexes=0&shape=rect&points=1,2,x,4", 500, "points"},
      {"an infinite point", base + "&seqindexes=0&shape=rect&points=1,2,inf,4", 500, "finite"},
      {"a vertex far beyond any image", base + "&seqindexes=0&shape=polygon&points=1,2,1e300,4,-1e300,9", 500,
       "too far"},
      {"an unknown shape", base + "&seqindexes=0&shape=circle&points=1,2,3,4", 500, "circle"},
      {"a frame that does not exist", base + "&seqindexes=0,3&shape=rect&points=1,2,3,4", 500, "out of bounds"},
      {"an empty frame list", base + "&seqindexes=&shape=rect&points=1,2,3,4", 500, "ParamError"},
      {"4097 frames", base + "&seqindexes=" + tooMany + "&shape=rect&points=1,2,30,40", 500, "4096"},
      {"1025 vertices", base + "&seqindexes=0&shape=polygon&points=" + manyVertices, 500, "1024"},
      {"missing points", base + "&seqindexes=0&shape=rect", 422, ""},
      {"missing shape", base + "&seqindexes=0&points=1,2,3,4", 422, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto [status, line] = failure(k.query);
    EXPECT_EQ(status, k.status);
    if (k.status == 500) {
      EXPECT_NE(line.find(k.mentions), std::string::npos) << line;
    }
  }
  // A body that is no JSON object.
  served_->server().takeErrorLines();
  // Form-style text in place of JSON: it must be refused as a body, with a single error line, and
  // not be read as parameters.
  auto bad = served_->client().Post("/api/v1/region_stats?doc_id=a", "seqindexes=0&shape=rect", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  const std::vector<std::string> lines = served_->server().takeErrorLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("not a JSON object"), std::string::npos) << lines[0];
  EXPECT_EQ(post(base + "&shape=rect&points=1,2,3,4").status, 422) << "seqindexes missing from the body";

  // 4096 frames and 1024 vertices are accepted, in a body: longer than a request line.
  std::string most = "0";
  // Cycles through the three existing frames, so the request is refused neither for a missing
  // frame nor for its count.
  for (int i = 1; i < 4096; ++i) most += "," + std::to_string(i % 3);
  const std::string longQuery = base + "&seqindexes=" + most + "&shape=rect&points=1,2,3,4";
  EXPECT_EQ(get(served_->client(), longQuery).status, 414) << "the HTTP server's request line limit";
  Answer a = post(longQuery);
  ASSERT_EQ(a.status, 200) << a.body;
  json j = json::parse(a.body);
  ASSERT_EQ(j["frames"].size(), 4096u);
  // Entry 4095 asks for frame 4095 % 3 = 0 again, so its channels must equal those of entry 0.
  EXPECT_EQ(j["frames"][4095]["seqindex"], 4095 % 3);
  EXPECT_EQ(j["frames"][4095]["channels"], j["frames"][0]["channels"]);
  // A star of 1024 vertices with fractional coordinates, against the straightforward count.
  std::vector<Pt> star;
  for (int i = 0; i < 1024; ++i) {
    // The radius alternates between 11.456 and 24.123, giving 512 thin spikes. Around (35.25,
    // 25.75) the star stays within the 70 × 50 image, so clipping plays no part and the even-odd
    // rule alone decides.
    const double t = 2 * M_PI * i / 1024, r = i % 2 ? 24.123 : 11.456;
    star.push_back({35.25 + r * std::cos(t), 25.75 + r * std::sin(t)});
  }
  // Sent with post() directly, because 1024 vertices printed with up to 17 digits per coordinate
  // are far too long for a request line.
  a = post(regionUrl({0}, "polygon", star));
  ASSERT_EQ(a.status, 200) << a.body;
  const DocSpec d = measuredDoc();
  expectRegion(json::parse(a.body), d, truthOf(d, "polygon", star, {0}, false), {0}, false, 0.25);
}

}  // namespace
