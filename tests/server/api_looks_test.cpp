// Channel looks in the LUT records of a tile request (a colour replacing the channel's, colour
// maps, inversion) and mask styles (colour, opacity, outline), through the real server.
#include <gtest/gtest.h>

#include "server_support.h"

namespace {

using namespace servertest;
using json = nlohmann::json;

Rgb8 pngTile(httplib::Client& c, const std::string& url) {
  const Answer a = get(c, url);
  EXPECT_EQ(a.status, 200) << url << ": " << a.body;
  if (a.status != 200) return {};
  EXPECT_EQ(a.contentType, "image/png");
  return decodePng(a.body);
}

std::array<uint8_t, 3> pixel(const Rgb8& img, uint32_t x, uint32_t y) {
  const uint8_t* p = &img.pixels[(size_t{y} * img.width + x) * 3];
  return {p[0], p[1], p[2]};
}

std::string tileBase(int reqpower, int tilex = 0, int tiley = 0) {
  return "/api/v1/image_rgb_tile?doc_id=d&seqindex=0&reqpower=" + std::to_string(reqpower) +
         "&tilex=" + std::to_string(tilex) + "&tiley=" + std::to_string(tiley) + "&format=png";
}

std::string b64Param(const char* name, const json& j) {
  return std::string("&") + name + "=" + urlEscape(base64Encode(j.dump()));
}

// Two 8-bit channels, red and green; records with gain 255/256 give the window 0 … 256 (a scale
// of exactly 1/256, so every expected byte below is exact).
DocSpec twoChannels() {
  DocSpec d;
  d.width = 40;
  d.height = 20;
  d.comps = 2;
  d.bits = 8;
  d.channels = {{"Red", 0x0000FF}, {"Green", 0x00FF00}};
  d.sample = [](uint64_t, uint64_t y, uint64_t x, uint64_t c) { return c == 0 ? double(x * 6) : double(y * 12); };
  return d;
}
constexpr double kGain256 = 255.0 / 256.0;

json records(size_t n, double gain, double offset, double gamma) {
  json j = json::array();
  for (size_t i = 0; i < n; ++i) j.push_back({{"gain", gain}, {"offset", offset}, {"gamma", gamma}});
  return j;
}

TEST(ServerLutLooks, ColourReplacesTheChannelColourInTheMix) {
  const DocSpec d = twoChannels();
  ServedDoc served(d, "looks.tqv");
  auto& c = served.client();
  for (double gamma : {1.0, 0.6}) {
    json luts = records(2, kGain256, 0, gamma);
    luts[0]["color"] = "#0000FF";  // blue, either case
    const Rgb8 got = pngTile(c, tileBase(6) + b64Param("luts", luts));
    DocSpec recoloured = d;
    recoloured.channels[0].second = 0xFF0000;  // blue (red in the lowest byte)
    TileAsk ask;
    ask.luts = TileAsk::Luts::Records;
    ask.records = {{kGain256, 0, gamma}, {kGain256, 0, gamma}};
    expectSameImage(got, straightTile(recoloured, ask, 256));
  }
}

TEST(ServerLutLooks, InvertTurnsTheWindowedValueRound) {
  DocSpec d = twoChannels();
  ServedDoc served(d, "invert.tqv");
  auto& c = served.client();
  for (double gamma : {1.0, 0.5}) {
    json luts = records(2, kGain256, 0, gamma);
    luts[0]["invert"] = true;
    const Rgb8 got = pngTile(c, tileBase(6) + "&selchannels=0&channelinmono=1" + b64Param("luts", luts));
    ASSERT_EQ(got.width, d.width);
    for (uint32_t x = 0; x < d.width; ++x) {
      const double v = std::pow(1.0 - d.sample(0, 0, x, 0) / 256.0, gamma);
      const auto want = static_cast<uint8_t>(std::min(255.0, v * 255.0));
      EXPECT_EQ(pixel(got, x, 3), (std::array<uint8_t, 3>{want, want, want})) << "x " << x << " gamma " << gamma;
    }
    // Not inverted, the same channel runs the other way.
    const Rgb8 plain =
        pngTile(c, tileBase(6) + "&selchannels=0&channelinmono=1" + b64Param("luts", records(2, kGain256, 0, gamma)));
    EXPECT_LT(pixel(plain, 1, 0)[0], pixel(plain, 30, 0)[0]);
    EXPECT_GT(pixel(got, 1, 0)[0], pixel(got, 30, 0)[0]);
  }
}

// One 16-bit channel whose first pixels are 0, 256 and 512: in the window 0 … 512 (gain
// 65535 / 512) their windowed values are 0, 0.5 and 1, grey bytes 0, 127 and 255.
DocSpec mapProbe() {
  DocSpec d;
  d.width = 8;
  d.height = 4;
  d.bits = 16;
  d.channels = {{"Cy5", 0xFF00FF}};
  d.sample = [](uint64_t, uint64_t, uint64_t x, uint64_t) { return x == 0 ? 0.0 : x == 1 ? 256.0 : 512.0; };
  return d;
}

TEST(ServerLutLooks, EveryColourMapAtZeroHalfAndOne) {
  ServedDoc served(mapProbe(), "maps.tqv");
  auto& c = served.client();
  const double gain = 65535.0 / 512.0;
  const Rgb8 grey = pngTile(c, tileBase(3) + "&channelinmono=1" + b64Param("luts", records(1, gain, 0, 1)));
  EXPECT_EQ(pixel(grey, 0, 0)[0], 0);
  EXPECT_EQ(pixel(grey, 1, 0)[0], 127);
  EXPECT_EQ(pixel(grey, 2, 0)[0], 255);
  // Entries 0, 127 and 255 of the published tables.
  struct Case {
    const char* name;
    std::array<uint8_t, 3> at0, at127, at255;
  };
  const Case cases[] = {
      {"grays", {0, 0, 0}, {127, 127, 127}, {255, 255, 255}},
      {"fire", {0, 0, 0}, {238, 76, 0}, {255, 255, 255}},
      {"hilo", {0, 0, 255}, {127, 127, 127}, {255, 0, 0}},
      {"viridis", {68, 1, 84}, {33, 144, 141}, {253, 231, 37}},
      {"magma", {0, 0, 4}, {181, 54, 122}, {252, 253, 191}},
      {"inferno", {0, 0, 4}, {186, 54, 85}, {252, 255, 164}},
      {"cividis", {0, 34, 78}, {124, 123, 120}, {254, 232, 56}},
      {"ice", {0, 156, 140}, {215, 91, 245}, {230, 0, 27}},
  };
  for (const Case& k : cases) {
    json luts = records(1, gain, 0, 1);
    luts[0]["colormap"] = k.name;
    const Rgb8 got = pngTile(c, tileBase(3) + b64Param("luts", luts));
    EXPECT_EQ(pixel(got, 0, 0), k.at0) << k.name;
    EXPECT_EQ(pixel(got, 1, 0), k.at127) << k.name;
    EXPECT_EQ(pixel(got, 2, 0), k.at255) << k.name;
    // In mono the map applies the same way.
    const Rgb8 mono = pngTile(c, tileBase(3) + "&channelinmono=1" + b64Param("luts", luts));
    expectSameImage(mono, got);
  }
  // "grays" draws exactly the grey picture.
  json luts = records(1, gain, 0, 1);
  luts[0]["colormap"] = "grays";
  expectSameImage(pngTile(c, tileBase(3) + b64Param("luts", luts)), grey);
}

TEST(ServerLutLooks, HiLoMarksSamplesAtOrBeyondTheWindowEnds) {
  DocSpec d;
  d.width = 6;
  d.height = 2;
  d.bits = 12;
  d.channels = {{"DAPI", 0xFF0000}};
  const double values[] = {50, 100, 300, 511, 512, 700};
  d.sample = [values](uint64_t, uint64_t, uint64_t x, uint64_t) { return values[x]; };
  ServedDoc served(d, "hilo.tqv");
  json luts = records(1, 4095.0 / 512.0, -100, 1);  // the window 100 … 512
  luts[0]["colormap"] = "hilo";
  const Rgb8 got = pngTile(served.client(), tileBase(3) + b64Param("luts", luts));
  const std::array<uint8_t, 3> blue{0, 0, 255}, red{255, 0, 0};
  EXPECT_EQ(pixel(got, 0, 0), blue) << "below the low end";
  EXPECT_EQ(pixel(got, 1, 0), blue) << "at the low end";
  const auto mid = pixel(got, 2, 0), nearTop = pixel(got, 3, 0);
  EXPECT_TRUE(mid[0] == mid[1] && mid[1] == mid[2] && mid[0] > 0 && mid[0] < 255) << int(mid[0]);
  EXPECT_TRUE(nearTop[0] == nearTop[1] && nearTop[1] == nearTop[2]) << "just below the high end is grey";
  EXPECT_EQ(pixel(got, 4, 0), red) << "at the high end";
  EXPECT_EQ(pixel(got, 5, 0), red) << "beyond the high end";
}

TEST(ServerLutLooks, MapsApplyOnlyToAChannelShownAlone) {
  const DocSpec d = twoChannels();
  ServedDoc served(d, "alone.tqv");
  auto& c = served.client();
  json mapped = records(2, kGain256, 0, 1);
  mapped[0]["colormap"] = "fire";
  const json plain = records(2, kGain256, 0, 1);
  // Both channels shown: the map is not used.
  expectSameImage(pngTile(c, tileBase(6) + b64Param("luts", mapped)),
                  pngTile(c, tileBase(6) + b64Param("luts", plain)));
  // Channel 1 hidden by a gain of 0: channel 0 is shown alone and mapped.
  json hidden = mapped;
  hidden[1]["gain"] = 0.0;
  const Rgb8 alone = pngTile(c, tileBase(6) + b64Param("luts", hidden));
  const Rgb8 selected = pngTile(c, tileBase(6) + "&selchannels=0" + b64Param("luts", mapped));
  expectSameImage(alone, selected);
  // Sample 6 × 22 = 132 of 256: grey byte 131, fire's entry 131.
  EXPECT_EQ(pixel(selected, 22, 0), (std::array<uint8_t, 3>{244, 87, 0}));
}

TEST(ServerLutLooks, BadColoursAndUnknownMapsAreRefusedByName) {
  ServedDoc served(twoChannels(), "bad.tqv");
  auto& c = served.client();
  struct Case {
    const char* what;
    json value;
    const char* key;
    const char* named;
  };
  const Case cases[] = {
      {"unknown map", "jet", "colormap", "Unknown colour map: jet"},
      {"map that is not a text", 3, "colormap", "Unknown colour map: 3"},
      {"colour by name", "red", "color", "red"},
      {"short colour", "#12345", "color", "#12345"},
      {"colour with a bad digit", "#12345g", "color", "#12345g"},
      {"invert that is not a boolean", "yes", "invert", "invert"},
  };
  for (const Case& k : cases) {
    json luts = records(2, 1.0, 0, 1);
    luts[1][k.key] = k.value;
    EXPECT_EQ(get(c, tileBase(6) + b64Param("luts", luts)).status, 500) << k.what;
    const auto lines = served.server().takeErrorLines();
    ASSERT_EQ(lines.size(), 1u) << k.what;
    EXPECT_NE(lines[0].find(k.named), std::string::npos) << lines[0];
  }
}

// ---- mask styles ---------------------------------------------------------------------------

// A black 600 × 300 image with one layer: object 1 over x 200 … 319 (across the seam of tiles 0
// and 1) and object 2 right beside it over x 320 … 359, both over y 50 … 149; object 3 at the
// image's left edge over x 0 … 9, y 0 … 9.
uint32_t maskLabel(uint64_t y, uint64_t x) {
  if (y >= 50 && y < 150 && x >= 200 && x < 320) return 1;
  if (y >= 50 && y < 150 && x >= 320 && x < 360) return 2;
  if (y < 10 && x < 10) return 3;
  return 0;
}

DocSpec maskDoc() {
  DocSpec d;
  d.width = 600;
  d.height = 300;
  d.bits = 12;
  d.channels = {{"Mono", 0xFFFFFF}};
  d.layers = {{1, 0x00FFFF, "Nuclei", [](uint64_t, uint64_t y, uint64_t x) { return maskLabel(y, x); }}};
  return d;
}

bool onOutline(const DocSpec& d, int64_t y, int64_t x) {
  auto at = [&](int64_t yy, int64_t xx) -> uint32_t {
    if (yy < 0 || xx < 0 || yy >= int64_t(d.height) || xx >= int64_t(d.width)) return 0;
    return maskLabel(uint64_t(yy), uint64_t(xx));
  };
  const uint32_t v = at(y, x);
  return v != 0 && (at(y - 1, x) != v || at(y + 1, x) != v || at(y, x - 1) != v || at(y, x + 1) != v);
}

TEST(ServerMaskStyles, OutlinesFollowObjectsAcrossTileSeams) {
  const DocSpec d = maskDoc();
  ServedDoc served(d, "outline.tqv");
  auto& c = served.client();
  const json style = json::array({{{"color", "#ff0000"}, {"opacity", 1.0}, {"outline", true}}});
  const int P = powSizeBaseOf(d);
  const std::array<uint8_t, 3> red{255, 0, 0}, black{0, 0, 0};
  size_t outlinePixels = 0;
  for (int tx = 0; tx < 2; ++tx)
    for (int ty = 0; ty < 2; ++ty) {
      const Rgb8 got = pngTile(c, tileBase(P, tx, ty) + "&selbinlayers=1" + b64Param("binstyle", style));
      ASSERT_EQ(got.width, tx == 0 ? 256u : 256u);
      for (uint32_t y = 0; y < got.height; ++y)
        for (uint32_t x = 0; x < got.width; ++x) {
          const int64_t gx = tx * 256 + x, gy = ty * 256 + y;
          const bool edge = onOutline(d, gy, gx);
          outlinePixels += edge;
          if (pixel(got, x, y) != (edge ? red : black)) {
            ADD_FAILURE() << "pixel (" << gx << ", " << gy << ") should be " << (edge ? "outline" : "black");
            return;
          }
        }
    }
  EXPECT_GT(outlinePixels, 400u);
  // Inside object 1 at the seam the outline does not break: (255, 100) and (256, 100) are inside.
  EXPECT_FALSE(onOutline(d, 100, 255));
  EXPECT_FALSE(onOutline(d, 100, 256));
  // Where objects 1 and 2 touch, both draw their edge; the image's edge closes object 3.
  EXPECT_TRUE(onOutline(d, 100, 319) && onOutline(d, 100, 320));
  EXPECT_TRUE(onOutline(d, 5, 0));
}

TEST(ServerMaskStyles, FilledLayersTakeTheirColourAndOpacity) {
  const DocSpec d = maskDoc();
  ServedDoc served(d, "fill.tqv");
  auto& c = served.client();
  const int P = powSizeBaseOf(d);
  struct Case {
    json style;
    std::array<uint8_t, 3> inside;
  };
  const Case cases[] = {
      // Pixel = image × (1 - opacity) + colour × opacity, to the nearest byte (the image is black).
      {json::array({{{"color", "#00ff00"}, {"opacity", 0.25}}}), {0, 64, 0}},
      {json::array({{{"opacity", 1.0}}}), {255, 255, 0}},  // the layer's own colour (yellow)
      {json::array({nullptr}), {128, 128, 0}},             // no record: its colour at half opacity
      {json::array({{{"color", "#ffffff"}, {"opacity", 0.0}}}), {0, 0, 0}},
  };
  for (const Case& k : cases) {
    const Rgb8 got = pngTile(c, tileBase(P) + "&selbinlayers=1" + b64Param("binstyle", k.style));
    EXPECT_EQ(pixel(got, 210, 60), k.inside) << k.style.dump();
    EXPECT_EQ(pixel(got, 100, 100), (std::array<uint8_t, 3>{0, 0, 0})) << k.style.dump();
  }
  // Styles without a selected layer draw nothing.
  expectSameImage(pngTile(c, tileBase(P) + b64Param("binstyle", cases[0].style)), pngTile(c, tileBase(P)));
  // Bad styles are refused.
  for (const json& bad : {json::array({{{"opacity", 2}}}), json::array({{{"outline", "yes"}}}),
                          json::array({{{"color", "green"}}}), json({{"opacity", 1}})}) {
    EXPECT_EQ(get(c, tileBase(P) + "&selbinlayers=1" + b64Param("binstyle", bad)).status, 500) << bad.dump();
    EXPECT_EQ(served.server().takeErrorLines().size(), 1u);
  }
}

}  // namespace
