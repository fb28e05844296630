// Projections along a loop dimension and orthogonal slices through a Z-stack, through the real
// server: each against a straightforward computation over the written frames, rendered as a
// tile of the same data is.
#include <gtest/gtest.h>

#include "experiment_levels.h"
#include "server_support.h"

namespace {

using namespace servertest;
using json = nlohmann::json;

// A failed request yields an empty image and the test goes on, so a caller that indexes the pixels
// has to assert the size first.
Rgb8 pngOf(httplib::Client& c, const std::string& url) {
  const Answer a = get(c, url);
  EXPECT_EQ(a.status, 200) << url << ": " << a.body;
  // EXPECT_EQ does not stop the function, so this return keeps an error body away from the PNG
  // decoder.
  if (a.status != 200) return {};
  EXPECT_EQ(a.contentType, "image/png");
  return decodePng(a.body);
}

// Takes one {gain, offset, gamma} triple per channel, in channel order. Callers append the result
// directly after another parameter's value.
std::string luts(const std::vector<std::array<double, 3>>& recs) {
  json j = json::array();
  for (const auto& r : recs) j.push_back({{"gain", r[0]}, {"offset", r[1]}, {"gamma", r[2]}});
  return lutsParam(j.dump());
}

// Deterministic, so a reference can recompute any sample instead of storing frames. For example 1
// gives 20737779, which is 3827 after the 12-bit modulo in stackDoc.
uint64_t scramble(uint64_t v) { return (v * 2654435761u) >> 7; }

// 3 channels of 12 bits in 16, 300 × 90, 2 time points × 5 planes (frame = t × 5 + z).
DocSpec stackDoc() {
  DocSpec d;
  d.width = 300;
  d.height = 90;
  d.comps = 3;
  d.bits = 12;
  // Has to equal the product of the loops below, 2 × 5.
  d.frames = 10;
  d.channels = {{"DAPI", 0xFF0000}, {"FITC", 0x00FF00}, {"Cy5", 0x0000FF}};
  // Time is the outer loop and Z the inner one, so consecutive frames are consecutive planes:
  // frame 7 is t 1, z 2.
  d.experiment = std::make_shared<tqv::ExperimentLevel>(timeLevel(2, {zLevel(5, 0.5)}));
  d.sample = [](uint64_t f, uint64_t y, uint64_t x, uint64_t c) {
    // The modulo keeps samples within the 12 bits declared above. The frame term makes planes
    // differ, so a projection over the wrong planes shows up.
    return double(scramble(x * 7 + y * 1301 + c * 101 + f * 7717) % 4096);
  };
  return d;
}

// One request and the range its reference uses. The asked range goes into the URL as it stands,
// while the clamped one drives the local computation, so 99 … -3 is checked against 0 … 4.
struct ProjCase {
  const char* what;
  const char* method;
  // Only its time point matters to the reference: 5 and 7 both select the stack of frames 5 to 9.
  uint64_t seqindex;
  int64_t from, to;    // as asked
  int64_t zFrom, zTo;  // as clamped
  int tilex;
  std::vector<std::array<double, 3>> records;  // empty: no LUTs
};

// The straightforward projection of d's frames t × 5 + zFrom … zTo (absent frames as zeros),
// as a one-frame document the tests' own renderer draws.
DocSpec projected(const DocSpec& d, uint64_t t, int64_t zFrom, int64_t zTo, const std::string& method) {
  // Starting from a copy keeps size, channels and bit depth, so the reference differs from a
  // normal tile in its samples only.
  DocSpec p = d;
  p.frames = 1;
  // The loops describe all frames of d and would not fit a document of one frame.
  p.experiment = nullptr;
  // Missing frames are already folded into the samples below. Left in place, the predicate would
  // be asked about this document's frame 0, which means something else.
  p.frameMissing = nullptr;
  // Everything is captured by value because the returned document outlives the arguments.
  p.sample = [d, t, zFrom, zTo, method](uint64_t, uint64_t y, uint64_t x, uint64_t c) {
    // Each start value is neutral for its method, so the first plane replaces or adds to it
    // without a special case.
    double acc = method == "min" ? INFINITY : method == "max" ? -INFINITY : 0.0;
    for (int64_t z = zFrom; z <= zTo; ++z) {
      const uint64_t f = t * 5 + uint64_t(z);
      // An absent plane still takes part: it pulls a minimum of non-negative samples to 0 and
      // counts in the mean's divisor.
      const double v = d.frameMissing && d.frameMissing(f) ? 0.0 : d.sample(f, y, x, c);
      acc = method == "min" ? std::min(acc, v) : method == "max" ? std::max(acc, v) : acc + v;
    }
    // The range is inclusive, so planes 2 … 3 divide by 2. The mean stays fractional here and is
    // not rounded before the LUTs are applied.
    return method == "mean" ? acc / double(zTo - zFrom + 1) : acc;
  };
  return p;
}

// Sends the range unclamped and leaves the LUT parameter out when there are no records. Row 0 of
// the tiles is enough, as the documents used here are less than 256 pixels high.
std::string projUrl(const ProjCase& k, int reqpower) {
  return "/api/v1/projection_tile?doc_id=x&seqindex=" + std::to_string(k.seqindex) +
         "&reqpower=" + std::to_string(reqpower) + "&tilex=" + std::to_string(k.tilex) +
         "&tiley=0&dim=z&from=" + std::to_string(k.from) + "&to=" + std::to_string(k.to) + "&method=" + k.method +
         (k.records.empty() ? "" : luts(k.records)) + "&format=png";
}

// Serves the document once and runs every case at full resolution, comparing the server's PNG with
// a local drawing of the projected samples.
void checkProjections(const DocSpec& d, const std::vector<ProjCase>& cases) {
  ServedDoc served(d, "stack.tqv");
  auto& c = served.client();
  const int P = powSizeBaseOf(d);
  for (const ProjCase& k : cases) {
    SCOPED_TRACE(k.what);
    const Rgb8 got = pngOf(c, projUrl(k, P));
    TileAsk ask;
    ask.tilex = k.tilex;
    if (!k.records.empty()) {
      ask.luts = TileAsk::Luts::Records;
      ask.records = k.records;
    }
    // The 5 is stackDoc's plane count. A document with another stack size needs a seqindex for
    // which this division still gives the right time point, such as 0. The last argument is the
    // tile size, so tile 1 of a 300-pixel row holds columns 256 to 299.
    expectSameImage(got, straightTile(projected(d, k.seqindex / 5, k.zFrom, k.zTo, k.method), ask, 256));
  }
}

TEST(ServerProjection, EveryMethodOverRangesMatchesTheStraightforwardProjection) {
  const std::vector<std::array<double, 3>> recs = {{1.5, -40, 0.8}, {1.0, 0, 1.0}, {2.0, -100, 1.3}};
  checkProjections(stackDoc(), {
                                   {"max, all planes, no LUTs", "max", 2, 0, 4, 0, 4, 0, {}},
                                   {"min, a sub-range of t 1", "min", 7, 1, 3, 1, 3, 1, recs},
                                   {"mean with gammas", "mean", 0, 0, 4, 0, 4, 0, recs},
                                   {"mean of a sub-range, no LUTs", "mean", 9, 2, 3, 2, 3, 1, {}},
                                   {"range given backwards and beyond the stack", "max", 5, 99, -3, 0, 4, 0, recs},
                               });
}

TEST(ServerProjection, AMissingFrameReadsAsZeros) {
  DocSpec d = stackDoc();
  // Frame 2 is plane 2 of time point 0. With it the minimum is 0 everywhere, the maximum comes
  // from the other planes, and the mean of planes 1 … 3 adds two planes but divides by three.
  d.frameMissing = [](uint64_t f) { return f == 2; };
  const std::vector<std::array<double, 3>> recs = {{1.0, 0, 1.0}, {1.0, 0, 1.0}, {1.0, 0, 1.0}};
  checkProjections(d, {
                          {"max", "max", 0, 0, 4, 0, 4, 0, recs},
                          {"min", "min", 0, 0, 4, 0, 4, 1, recs},
                          {"mean", "mean", 1, 1, 3, 1, 3, 0, recs},
                      });
}

TEST(ServerProjection, RgbImages) {
  DocSpec d;
  d.width = 64;
  d.height = 40;
  d.comps = 3;
  d.bits = 8;
  d.rgbPlane = true;
  d.frames = 4;
  d.experiment = std::make_shared<tqv::ExperimentLevel>(zLevel(4, 1.0));
  d.sample = [](uint64_t f, uint64_t y, uint64_t x, uint64_t c) {
    // Modulo 256 keeps samples in the 8-bit range declared above.
    return double(scramble(x + y * 64 + c * 7 + f * 911) % 256);
  };
  // No LUTs: the pass-through of 8-bit RGB, as for a tile.
  checkProjections(d, {{"max", "max", 0, 0, 3, 0, 3, 0, {}},
                       {"mean", "mean", 0, 0, 3, 0, 3, 0, {{1.0, 0, 1.0}, {2.0, 0, 1.0}, {1.0, -5, 0.5}}}});
}

TEST(ServerProjection, OnePlaneIsExactlyThatPlanesTileAndFloatImagesProject) {
  DocSpec d;
  d.width = 40;
  d.height = 30;
  d.bits = 32;  // float
  d.frames = 3;
  d.channels = {{"Ratio", 0xFFFFFF}};
  d.experiment = std::make_shared<tqv::ExperimentLevel>(zLevel(3, 1.0));
  d.sample = [](uint64_t f, uint64_t y, uint64_t x, uint64_t) {
    // The cast gives the reference the precision of a stored 32-bit sample. Values go below zero,
    // down to -15.375 at the origin of frame 2.
    return double(float((double(x) - 20.5) * 0.25 * double(f + 1) + double(y) * 0.125));
  };
  ServedDoc served(d, "float.tqv");
  auto& c = served.client();
  const int P = powSizeBaseOf(d);
  const std::string lut = luts({{1.0, 10.0, 0.9}});
  for (const char* method : {"max", "min", "mean"}) {
    for (int z = 0; z < 3; ++z) {
      // The maximum, minimum and mean of a single plane are all that plane, so whole PNG bodies
      // can be compared. seqindex stays 0 while from and to move, which shows that the range picks
      // the plane.
      const Answer proj = get(c, "/api/v1/projection_tile?doc_id=x&seqindex=0&reqpower=" + std::to_string(P) +
                                     "&tilex=0&tiley=0&dim=z&from=" + std::to_string(z) + "&to=" + std::to_string(z) +
                                     "&method=" + method + lut + "&format=png");
      const Answer tile = get(c, "/api/v1/image_rgb_tile?doc_id=x&seqindex=" + std::to_string(z) +
                                     "&reqpower=" + std::to_string(P) + "&tilex=0&tiley=0" + lut + "&format=png");
      ASSERT_EQ(proj.status, 200) << proj.body;
      EXPECT_EQ(proj.body, tile.body) << method << " of plane " << z;
    }
  }
  // Over all planes, against the straightforward maximum drawn with the file's data range.
  const json hist = json::parse(get(c, "/api/v1/image_histogram?doc_id=x&seqindex=0").body);
  // The upper end of the data range is taken from the server, because the white level of a float
  // image depends on it.
  const double high = hist["high"].get<double>();
  const Rgb8 got = pngOf(c, "/api/v1/projection_tile?doc_id=x&seqindex=1&reqpower=" + std::to_string(P) +
                                "&tilex=0&tiley=0&dim=z&from=0&to=2&method=max" + lut + "&format=png");
  // Stops here if the image is empty or of the wrong width, since the loop below indexes its
  // pixels.
  ASSERT_EQ(got.width, d.width);
  // Maps -10 to 0 and high / gain to 1, repeating the LUT's gain of 1.0 and offset of 10.0.
  const double s = 1.0 / (high / 1.0 - -10.0);
  for (uint32_t y = 0; y < d.height; y += 7)
    for (uint32_t x = 0; x < d.width; ++x) {
      double m = -INFINITY;
      for (uint64_t f = 0; f < 3; ++f) m = std::max(m, d.sample(f, y, x, 0));
      // Clamped before the power, as a negative base with exponent 0.9 gives NaN.
      double v = std::pow(std::max((m + 10.0) * (1.0 * s), 0.0), 0.9) * 255.0;
      // Truncates rather than rounds, so 254.9 becomes 254. The cap comes first because converting
      // a double outside the range of uint8_t is undefined.
      const auto want = static_cast<uint8_t>(v > 255.0 ? 255.0 : v);
      ASSERT_EQ(got.pixels[(y * got.width + x) * 3], want) << "x " << x << " y " << y;
    }
}

TEST(ServerProjection, LayersAreThoseOfTheAskedFrameAndErrorsAreAnswered) {
  DocSpec d = stackDoc();
  d.layers = {
      {7, 0x0000FF, "Cells", [](uint64_t f, uint64_t y, uint64_t x) { return uint32_t(f == 6 && x < 30 && y < 20); }}};
  ServedDoc served(d, "layers.tqv");
  auto& c = served.client();
  const int P = powSizeBaseOf(d);
  const std::string base = "/api/v1/projection_tile?doc_id=x&reqpower=" + std::to_string(P) +
                           "&tilex=0&tiley=0&dim=z&from=0&to=4&format=png";
  const std::string style = "&binstyle=" + urlEscape(base64Encode(R"([{"color":"#ffffff","opacity":1}])"));
  // Frames 5 and 6 share time point 1, so both requests project the same planes and differ only in
  // the layer. The object lies in frame 6 alone and covers pixel (5, 5), which is checked below.
  const Rgb8 withLayer = pngOf(c, base + "&seqindex=6&method=min&selbinlayers=1" + style);
  const Rgb8 otherFrame = pngOf(c, base + "&seqindex=5&method=min&selbinlayers=1" + style);
  ASSERT_EQ(withLayer.width, 256u);
  EXPECT_EQ(withLayer.pixels[(5 * 256 + 5) * 3], 255) << "frame 6 has the object";
  EXPECT_NE(otherFrame.pixels[(5 * 256 + 5) * 3 + 1], 255) << "frame 5 has none";
  struct Case {
    const char* what;
    std::string url;
    int status;
  };
  // The base URL has neither seqindex nor method, so a case can leave one out. Absent parameters
  // answer 422, unusable values 500.
  const Case cases[] = {
      {"unknown method", base + "&seqindex=0&method=median", 500},
      {"unknown dimension",
       "/api/v1/projection_tile?doc_id=x&seqindex=0&reqpower=9&tilex=0&tiley=0&dim=q&from=0&to=1&method=max", 500},
      {"frame out of range", base + "&seqindex=10&method=max", 500},
      {"missing method", base + "&seqindex=0", 422},
      {"missing dim", "/api/v1/projection_tile?doc_id=x&seqindex=0&reqpower=9&tilex=0&tiley=0&from=0&to=1&method=max",
       422},
  };
  for (const Case& k : cases) EXPECT_EQ(get(c, k.url).status, k.status) << k.what;
  // Only the three answers with 500 leave an error line; the two with 422 and the successful tiles
  // leave none.
  EXPECT_EQ(served.server().takeErrorLines().size(), 3u);
}

TEST(ServerProjection, ValuesUnderTheCursorAreTheProjectedOnes) {
  DocSpec d = stackDoc();
  // Frame 6 is plane 1 of time point 1, inside the range asked for below.
  d.frameMissing = [](uint64_t f) { return f == 6; };
  ServedDoc served(d, "values.tqv");
  auto& c = served.client();
  for (const char* method : {"max", "min", "mean"})
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{299, 89}, std::pair{123, 45}}) {
      // Frame 7 selects time point 1 and -2 … 3 is clamped to 0 … 3, so frames 5 to 8 are
      // projected. The answer reports the clamped range.
      const Answer a = get(c, "/api/v1/projection_values?doc_id=x&seqindex=7&x=" + std::to_string(x) +
                                  "&y=" + std::to_string(y) + "&dim=z&from=-2&to=3&method=" + method);
      ASSERT_EQ(a.status, 200) << a.body;
      const json j = json::parse(a.body);
      EXPECT_EQ(j["from"], 0);
      EXPECT_EQ(j["to"], 3);
      const DocSpec p = projected(d, 1, 0, 3, method);
      // Raw values without LUTs, compared exactly: the samples are integers, so the sums are exact
      // and the mean is a single division by 4.
      for (uint64_t ch = 0; ch < 3; ++ch)
        EXPECT_EQ(j["values"][ch].get<double>(), p.sample(0, uint64_t(y), uint64_t(x), ch)) << method << " " << ch;
    }
  // Column 300 is the first one outside the image.
  EXPECT_EQ(get(c, "/api/v1/projection_values?doc_id=x&seqindex=0&x=300&y=0&dim=z&from=0&to=4&method=max").status, 500);
}

// ---- orthogonal slices --------------------------------------------------------------------------

TEST(ServerOrtho, SlicesAreRowsAndColumnsOfThePlanes) {
  // The reference is built from the server's own tiles, so this checks that slices agree with what
  // tiles show.
  const DocSpec d = stackDoc();
  ServedDoc served(d, "ortho.tqv");
  auto& c = served.client();
  const int P = powSizeBaseOf(d);
  const std::string lut = luts({{1.5, -40, 0.8}, {1.0, 0, 1.0}, {2.0, -100, 1.3}});
  // Full resolution, 300 × 90, and the next level down, 150 × 45.
  for (int reqpower : {P, P - 1}) {
    const uint64_t lw = reqpower == P ? d.width : d.width / 2, lh = reqpower == P ? d.height : d.height / 2;
    // Frame 8 is z 3 of time point 1; its slice still has to cover all five planes of that time
    // point.
    for (uint64_t seq : {uint64_t{0}, uint64_t{8}}) {
      const uint64_t t = seq / 5;
      // The planes' tiles at that level, as the viewer draws them (a tile is the whole level here
      // except at full resolution, where the level is two tiles wide).
      std::vector<Rgb8> planes;
      for (uint64_t z = 0; z < 5; ++z) {
        Rgb8 whole;
        whole.width = uint32_t(lw);
        whole.height = uint32_t(lh);
        whole.pixels.resize(lw * lh * 3);
        // Two tiles at full resolution, the second 44 pixels wide, and one at half resolution.
        for (uint64_t tx = 0; tx * 256 < lw; ++tx) {
          const Rgb8 tile = pngOf(c, "/api/v1/image_rgb_tile?doc_id=x&seqindex=" + std::to_string(t * 5 + z) +
                                         "&reqpower=" + std::to_string(reqpower) + "&tilex=" + std::to_string(tx) +
                                         "&tiley=0" + lut + "&format=png");
          // Copied row by row because the strides differ: the level's width in the target, the
          // tile's own width in the source.
          for (uint64_t y = 0; y < tile.height; ++y)
            std::memcpy(&whole.pixels[(y * lw + tx * 256) * 3], &tile.pixels[y * tile.width * 3], tile.width * 3);
        }
        planes.push_back(whole);
      }
      for (uint64_t pos : {uint64_t{0}, uint64_t{13}, lh - 1}) {
        const Rgb8 xz = pngOf(c, "/api/v1/ortho_slice?doc_id=x&seqindex=" + std::to_string(seq) +
                                     "&axis=xz&pos=" + std::to_string(pos) + "&reqpower=" + std::to_string(reqpower) +
                                     lut + "&format=png");
        Rgb8 want;
        want.width = uint32_t(lw);
        // One pixel row per plane with z 0 on top; the Z step does not stretch the slice.
        want.height = 5;
        for (uint64_t z = 0; z < 5; ++z)
          want.pixels.insert(want.pixels.end(), planes[z].pixels.begin() + long(pos * lw * 3),
                             planes[z].pixels.begin() + long((pos + 1) * lw * 3));
        SCOPED_TRACE("xz at row " + std::to_string(pos) + ", level " + std::to_string(reqpower));
        expectSameImage(xz, want);
      }
      // The first column, one inside and the last, which is 299 or 149 depending on the level.
      for (uint64_t pos : {uint64_t{0}, uint64_t{77}, lw - 1}) {
        const Rgb8 yz = pngOf(c, "/api/v1/ortho_slice?doc_id=x&seqindex=" + std::to_string(seq) +
                                     "&axis=yz&pos=" + std::to_string(pos) + "&reqpower=" + std::to_string(reqpower) +
                                     lut + "&format=png");
        Rgb8 want;
        want.width = 5;
        want.height = uint32_t(lh);
        // Here a plane is a column, so pixels are gathered row by row across the planes.
        for (uint64_t y = 0; y < lh; ++y)
          for (uint64_t z = 0; z < 5; ++z)
            for (int k = 0; k < 3; ++k) want.pixels.push_back(planes[z].pixels[(y * lw + pos) * 3 + k]);
        SCOPED_TRACE("yz at column " + std::to_string(pos) + ", level " + std::to_string(reqpower));
        expectSameImage(yz, want);
      }
    }
  }
}

TEST(ServerOrtho, RefusesFilesWithoutZLayersAndPositionsOutside) {
  DocSpec flat;
  flat.width = 32;
  flat.height = 16;
  flat.frames = 3;
  flat.channels = {{"Mono", 0xFFFFFF}};
  // Several frames but only a time loop, so the refusal rests on the missing Z loop and not on the
  // frame count.
  flat.experiment = std::make_shared<tqv::ExperimentLevel>(timeLevel(3));
  ServedDoc served(flat, "flat.tqv");
  auto& c = served.client();
  const std::string q = "/api/v1/ortho_slice?doc_id=x&seqindex=0&reqpower=5";
  EXPECT_EQ(get(c, q + "&axis=xz&pos=1").status, 500) << "no Z dimension";
  // Swaps the document under the running server, so the same client goes on with a file that has a
  // Z loop.
  served.replace(stackDoc(), "stack.tqv");
  const std::string s = "/api/v1/ortho_slice?doc_id=x&seqindex=0&reqpower=9";
  // A valid request first, so the refusals below come from the one parameter each case changes.
  EXPECT_EQ(get(c, s + "&axis=xz&pos=3").status, 200);
  const struct {
    const char* what;
    std::string url;
    int status;
  } cases[] = {
      {"binary layers", s + "&axis=xz&pos=3&selbinlayers=1", 500},
      {"row below the level", s + "&axis=xz&pos=90", 500},
      {"column beyond the level", s + "&axis=yz&pos=300", 500},
      {"negative position", s + "&axis=yz&pos=-1", 500},
      {"unknown axis", s + "&axis=xy&pos=1", 500},
      {"missing axis", s + "&pos=1", 422},
  };
  for (const auto& k : cases) EXPECT_EQ(get(c, k.url).status, k.status) << k.what;
}

}  // namespace
