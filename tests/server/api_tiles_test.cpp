// Tiles over HTTP: decoded PNG tiles compared pixel for pixel with a straightforward rendering
// of the same samples (channel selection, mono, the three forms of LUTs, layers, pyramid levels,
// edge tiles), the 8-bit RGB pass-through, the encodings, and a few values worked out by hand.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "server_support.h"

namespace {

using namespace servertest;

// Mixes four coordinates into 32 repeatable pseudo-random bits. A sample function built on it
// feeds both the written file and the expected picture, so the same coordinates have to give the
// same value on each call; a stateful generator would make the two disagree. The products wrap
// modulo 2^64, which is well defined for unsigned integers.
uint32_t hashOf(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full ^
               (c + 1) * 0x165667B19E3779F9ull ^ (d + 7) * 0x27D4EB2F165667C5ull;
  // The shifts bring the well-mixed high bits down into the low ones, on which the callers depend:
  // they take the result modulo 16, 200 or 256.
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

/// 600 × 400, three 12-bit channels in 16-bit words, two frames, two raster layers. The third
/// colour overlaps the others, so the channels are screen-blended.
DocSpec threeChannelDoc() {
  DocSpec d;
  d.width = 600;
  d.height = 400;
  d.comps = 3;
  d.bits = 12;
  d.frames = 2;
  // Colours are packed with red in the lowest byte: 0xFF0000 is blue, 0x00FF00 green, and 0x0080FF
  // red 255 with green 128, an orange. GFP and Cy5 therefore share the green plane.
  d.channels = {{"DAPI", 0xFF0000}, {"GFP", 0x00FF00}, {"Cy5", 0x0080FF}};
  d.sample = [](uint64_t f, uint64_t y, uint64_t x, uint64_t c) {
    // Smooth ramps plus noise, with some samples at the top of the range.
    const uint32_t h = hashOf(f, y, x, c);
    const double ramp = (x * 5 + y * 3 + c * 700 + f * 300) % 4096;
    // About one sample in sixteen is pinned to 4095. The others get 0 to 199 of noise, and fmod
    // folds a sum past the range back to its start: 4095 + 199 becomes 198, so no sample leaves 12
    // bits.
    return (h % 16 == 0) ? 4095.0 : std::fmod(ramp + h % 200, 4096.0);
  };
  d.layers = {{3, 0x00FFFF, "Nuclei",
               [](uint64_t f, uint64_t y, uint64_t x) -> uint32_t {
                 // Blocks of 20 x 20 pixels, one in three labelled, in a pattern that moves with
                 // the frame. The label grows by 1 every 100 columns: in frame 0 the top block at
                 // column 60 has 1 and the one at column 540 has 6. 0 means no object.
                 return ((x / 20 + y / 20 + f) % 3 == 0) ? static_cast<uint32_t>(1 + x / 100) : 0u;
               }},
              {7, 0xFF00FF, "Cells", [](uint64_t, uint64_t y, uint64_t x) -> uint32_t {
                 // The coordinates are unsigned, so they become doubles before the subtraction;
                 // left of column 300 the difference would otherwise wrap to a huge number. The
                 // disc crosses the tile borders at 256 in both directions.
                 const double dx = double(x) - 300, dy = double(y) - 200;
                 return dx * dx + dy * dy < 150.0 * 150.0 ? 5u : 0u;
               }}};
  return d;
}

// ask drives both the URL and the expected rendering, while extra goes into the URL alone: a case
// that fills extra and leaves ask untouched claims that the added text does not change the tile.
// format has to name PNG, because runTileCases checks for image/png and decodes the body as such.
struct TileCase {
  const char* name;
  TileAsk ask;
  int levelDown = 0;  // 0: full resolution, 1: the level below
  std::string extra;  // raw query text appended
  std::string format = "png";
};

// Serves the document once and asks for the tiles in turn. A refused request fails the ASSERT,
// which leaves this helper, so the cases after it do not run.
void runTileCases(const DocSpec& d, const std::vector<TileCase>& cases) {
  ServedDoc served(d, "tiles.tqv");
  httplib::Client& c = served.client();
  const int P = powSizeBaseOf(d);
  for (const TileCase& k : cases) {
    SCOPED_TRACE(k.name);
    TileAsk ask = k.ask;
    // The power depends on the document, so a case gives just the distance from full resolution: a
    // width of 600 needs 1024, P is 10, and levelDown 1 asks for 9. It is set before both uses, so
    // the URL and the expected picture name the same level.
    ask.reqpower = P - k.levelDown;
    const std::string url = tileUrl(ask, ask.reqpower, k.format) + k.extra;
    const Answer a = get(c, url);
    ASSERT_EQ(a.status, 200) << url;
    EXPECT_EQ(a.contentType, "image/png");
    EXPECT_TRUE(a.chunked) << "tile bodies are streamed";
    expectSameImage(decodePng(a.body), straightTile(d, ask, 256));
  }
}

TEST(ServerTiles, MatchTheStraightforwardRendering) {
  using L = TileAsk::Luts;
  std::vector<TileCase> cases;
  // setup edits a default ask in place, so a case states what differs from a plain request. The
  // name is kept as a bare pointer and has to outlive the cases, as a string literal does.
  auto add = [&](const char* name, auto&& setup, int levelDown = 0, std::string extra = "") {
    TileCase k{name, {}, levelDown, std::move(extra)};
    setup(k.ask);
    cases.push_back(std::move(k));
  };
  add("all channels, automatic range", [](TileAsk&) {});
  // Tile column 2 starts at pixel 512 and tile row 1 at pixel 256, which leaves 600 - 512 = 88
  // columns and 400 - 256 = 144 rows.
  add("edge tile, clipped to 88 x 144", [](TileAsk& a) { a.tilex = 2, a.tiley = 1; });
  add("second frame", [](TileAsk& a) { a.frame = 1, a.tilex = 1; });
  // selchannels counts from 0, so 1 is GFP. An index with no channel behind it, such as 7 or 0xF
  // here, stands for all channels.
  add("one channel in its colour", [](TileAsk& a) { a.selchannels = 1; });
  add("one channel in grey", [](TileAsk& a) { a.selchannels = 2, a.mono = true; });
  add("mono ignored with all channels", [](TileAsk& a) { a.selchannels = 0xF, a.mono = true; });
  add("index above the channel count shows all", [](TileAsk& a) { a.selchannels = 7; });
  add("gains", [](TileAsk& a) { a.luts = L::Gains, a.gains = {1.0, 2.0, 0.5}, a.frame = 1; });
  add("gains with extra entries", [](TileAsk& a) { a.luts = L::Gains, a.gains = {3.0, 1.0, 1.5, 9.0}; });
  add("LUT records with offsets and gammas", [](TileAsk& a) {
    a.luts = L::Records;
    a.records = {{1.5, -100.0, 0.5}, {1.0, 0.0, 1.0}, {3.0, -1000.0, 2.2}};
  });
  add("one channel of LUT records in grey", [](TileAsk& a) {
    a.luts = L::Records, a.selchannels = 0, a.mono = true;
    a.records = {{2.0, -50.0, 0.8}, {1.0, 0.0, 1.0}, {1.0, 0.0, 1.0}};
  });
  // selbins is a bit mask over the layers in their listed order: 1 is the first, 2 the second, 3
  // both. 4 sets a bit that no layer answers to.
  add("first layer", [](TileAsk& a) { a.selbins = 1, a.tilex = 1; });
  add("both layers with gains", [](TileAsk& a) {
    a.selbins = 3, a.tilex = 1, a.luts = L::Gains, a.gains = {1.0, 1.0, 4.0};
  });
  add("second layer, second frame, one channel", [](TileAsk& a) { a.selbins = 2, a.frame = 1, a.selchannels = 0; });
  add("a mask selecting no layer draws nothing", [](TileAsk& a) { a.selbins = 4; });
  add(
      "level below, layers", [](TileAsk& a) { a.selbins = 3, a.tilex = 1; }, 1);
  add(
      "level below, LUT records",
      [](TileAsk& a) {
        a.luts = L::Records, a.records = {{1.2, -10.0, 0.7}, {2.0, -20.0, 1.3}, {0.8, 0.0, 1.0}};
      },
      1);
  // Integers without a fraction are no gains: the automatic range is used.
  add(
      "whole numbers are not gains", [](TileAsk&) {}, 0, lutsParam("[2, 3, 4]"));
  add(
      "a single number is no LUT", [](TileAsk&) {}, 0, lutsParam("2.0"));
  add(
      "mixed shapes are no LUT", [](TileAsk&) {}, 0, lutsParam("[2.0, {\"gain\": 1.0}]"));
  runTileCases(threeChannelDoc(), cases);
}

TEST(ServerTiles, LutTextWithBlanksAndUnescapedCharacters) {
  // "[2.0, 2.0, 2.0]" in Base64 with characters outside the alphabet spread through it.
  const DocSpec d = threeChannelDoc();
  ServedDoc served(d, "t.tqv");
  httplib::Client& c = served.client();
  const std::string b64 = base64Encode("[2.0, 2.0, 2.0]");
  TileAsk ask;
  ask.reqpower = powSizeBaseOf(d);
  ask.luts = TileAsk::Luts::Gains;
  ask.gains = {2.0, 2.0, 2.0};
  const Rgb8 want = straightTile(d, ask, 256);
  // The base URL carries no LUTs, so the loop can append its own raw text. The expected picture
  // keeps the gains of 2; if the server gave up on a text and fell back to the automatic range,
  // the comparison would fail.
  TileAsk plain = ask;
  plain.luts = TileAsk::Luts::None;
  const std::string base = tileUrl(plain, ask.reqpower);
  for (const std::string& text : {b64, b64.substr(0, 5) + "%20" + b64.substr(5), "%0A" + b64 + "!!",
                                  b64.substr(0, 3) + "+" + b64.substr(3) /* a blank */}) {
    SCOPED_TRACE(text);
    const Answer a = get(c, base + "&luts=" + text);
    ASSERT_EQ(a.status, 200);
    expectSameImage(decodePng(a.body), want);
  }
}

TEST(ServerTiles, EightBitRgbPassesThroughUnchanged) {
  DocSpec d;
  d.width = 300;
  d.height = 200;
  d.comps = 3;
  d.bits = 8;
  d.rgbPlane = true;
  d.sample = [](uint64_t f, uint64_t y, uint64_t x, uint64_t c) { return double(hashOf(f, y, x, c) % 256); };
  d.layers = {};
  ServedDoc served(d, "rgb.tqv");
  httplib::Client& c = served.client();
  const int P = powSizeBaseOf(d);

  // Stored blue, green, red come back as red, green, blue, every value exactly.
  TileAsk ask;
  // Tile 1 begins at column 256 and a width of 300 leaves it 44 columns, so column x of the tile
  // is column 256 + x of the document. Output plane p is stored component 2 - p.
  ask.tilex = 1;
  const Answer plain = get(c, tileUrl(ask, P));
  ASSERT_EQ(plain.status, 200);
  const Rgb8 got = decodePng(plain.body);
  ASSERT_EQ(got.width, 44u);
  ASSERT_EQ(got.height, 200u);
  for (uint32_t y = 0; y < got.height; ++y)
    for (uint32_t x = 0; x < got.width; ++x)
      for (int p = 0; p < 3; ++p)
        ASSERT_EQ(got.pixels[(y * got.width + x) * 3 + p], d.sample(0, y, 256 + x, 2 - p)) << y << "," << x;

  // Gains of exactly 1.0 are untouched windows: the same bytes.
  TileAsk ones = ask;
  ones.luts = TileAsk::Luts::Gains;
  ones.gains = {1.0, 1.0, 1.0};
  EXPECT_EQ(get(c, tileUrl(ones, P)).body, plain.body);

  // Anything else goes through the arithmetic.
  using L = TileAsk::Luts;
  const std::vector<std::pair<const char*, TileAsk>> arithmetic = {
      {"a gain of 2",
       [&] {
         TileAsk a = ask;
         a.luts = L::Gains, a.gains = {1.0, 2.0, 1.0};
         return a;
       }()},
      {"one channel",
       [&] {
         TileAsk a = ask;
         a.selchannels = 0;
         return a;
       }()},
      {"one channel in grey",
       [&] {
         TileAsk a = ask;
         a.selchannels = 2, a.mono = true;
         return a;
       }()},
      {"LUT records",
       [&] {
         TileAsk a = ask;
         // Gain 1, offset 0 and gamma 1 ask for no change, yet they arrive as records and not as
         // gains, so the answer is held against straightTile and not against the stored bytes.
         a.luts = L::Records, a.records = {{1, 0, 1}, {1, 0, 1}, {1, 0, 1}};
         return a;
       }()},
      {"a layer mask without layers",
       [&] {
         TileAsk a = ask;
         a.selbins = 1;
         return a;
       }()},
  };
  for (const auto& [name, a] : arithmetic) {
    SCOPED_TRACE(name);
    TileAsk full = a;
    // tileUrl gets the power as an argument, but straightTile is handed just the ask, so the copy
    // has to carry it too.
    full.reqpower = P;
    const Answer r = get(c, tileUrl(full, P));
    ASSERT_EQ(r.status, 200);
    expectSameImage(decodePng(r.body), straightTile(d, full, 256));
  }
}

TEST(ServerTiles, ValuesWorkedOutByHand) {
  struct Case {
    const char* name;
    std::vector<uint32_t> colors;  // packed, one per channel
    std::vector<double> samples;   // one per channel, 12-bit
    std::string query;
    std::array<uint8_t, 3> pixel;
  };
  // With a gain alone, a sample v becomes v x gain / 4095, limited to 1, then times 255 with the
  // fraction cut off. Two whites at 2048 are 0.5001 each; screening gives 0.5001 + 0.5001 - 0.2501
  // = 0.7501, or 191. Offset -100 at gain 1 gives (1100 - 100) / (4095 - 100) = 0.2503, or 63.
  // Gamma 0.5 takes the root of 1024 / 4095, 0.5001, or 127.
  const Case cases[] = {
      {"white at the top of 12 bits", {0xFFFFFF}, {4095}, lutsParam("[1.0]"), {255, 255, 255}},
      {"white at 2048 truncates 127.53", {0xFFFFFF}, {2048}, lutsParam("[1.0]"), {127, 127, 127}},
      {"gain 2 saturates", {0xFFFFFF}, {3000}, lutsParam("[2.0]"), {255, 255, 255}},
      {"green and red are added", {0x00FF00, 0x0000FF}, {2048, 2048}, "", {127, 127, 0}},
      {"two whites are screen-blended", {0xFFFFFF, 0xFFFFFF}, {2048, 2048}, "", {191, 191, 191}},
      {"offset raises the black level",
       {0xFFFFFF},
       {1100},
       lutsParam(R"([{"gain": 1.0, "offset": -100.0, "gamma": 1.0}])"),
       {63, 63, 63}},
      {"below the black level with a fractional gamma is black",
       {0xFFFFFF},
       {50},
       lutsParam(R"([{"gain": 1.0, "offset": -100.0, "gamma": 0.5}])"),
       {0, 0, 0}},
      {"gamma 0.5 of a quarter",
       {0xFFFFFF},
       {1024},
       lutsParam(R"([{"gain": 1.0, "offset": 0.0, "gamma": 0.5}])"),
       {127, 127, 127}},
  };
  // The sample of 50 under a black level of 100 is negative before the gamma, and a fractional
  // power of a negative number is NaN. That case therefore needs the value held at 0 before the
  // power is taken.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DocSpec d;
    d.width = 3;
    d.height = 2;
    d.comps = static_cast<uint32_t>(k.colors.size());
    d.bits = 12;
    for (uint32_t col : k.colors) d.channels.push_back({"ch", col});
    d.sample = [&](uint64_t, uint64_t, uint64_t, uint64_t c) { return k.samples[c]; };
    ServedDoc served(d, "tiny.tqv");
    httplib::Client& c = served.client();
    // A 3 x 2 image fits into 4 x 4, so power 2 is full resolution and tile (0, 0) is the entire
    // image.
    const Answer a =
        get(c, "/api/v1/image_rgb_tile?doc_id=x&seqindex=0&reqpower=2&tilex=0&tiley=0&format=png" + k.query);
    ASSERT_EQ(a.status, 200) << a.body;
    const Rgb8 img = decodePng(a.body);
    ASSERT_EQ(img.width, 3u);
    ASSERT_EQ(img.height, 2u);
    EXPECT_EQ(img.pixels[0], k.pixel[0]);
    EXPECT_EQ(img.pixels[1], k.pixel[1]);
    EXPECT_EQ(img.pixels[2], k.pixel[2]);
  }
}

// A gain of 0 hides its channel (an infinitely wide window): the tile is the limit of the
// formula, the same as the straightforward rendering with scale 0, and the same picture as a
// file holding only the other channels. Orthogonality is still decided over every shown colour.
TEST(ServerTiles, GainZeroHidesItsChannel) {
  using L = TileAsk::Luts;
  const DocSpec d = threeChannelDoc();
  ServedDoc served(d, "three.tqv");
  const std::string& path = served.path();
  // The same samples without the second channel (GFP), and without the first (DAPI).
  auto without = [&](uint64_t drop) {
    DocSpec two = d;
    two.comps = 2;
    two.channels.erase(two.channels.begin() + static_cast<std::ptrdiff_t>(drop));
    // Components from the dropped one on move up by one: with drop 1, components 0 and 1 read 0
    // and 2 of the full document. d is held by reference and has to outlive the copies.
    two.sample = [&d, drop](uint64_t f, uint64_t y, uint64_t x, uint64_t c) {
      return d.sample(f, y, x, c < drop ? c : c + 1);
    };
    return two;
  };
  const DocSpec noGfp = without(1), noDapi = without(0);
  const std::string pathNoGfp = served.file("no-gfp.tqv"), pathNoDapi = served.file("no-dapi.tqv");
  writeDoc(pathNoGfp, noGfp);
  writeDoc(pathNoDapi, noDapi);
  httplib::Client& c = served.client();
  const int P = powSizeBaseOf(d);

  struct Case {
    const char* name;
    TileAsk three;               // asked of the three-channel file
    std::optional<TileAsk> two;  // the same picture asked of a two-channel file
    // Set together with two and null without it, so twoPath and twoDoc may be followed just where
    // two has a value.
    const std::string* twoPath = nullptr;
    const DocSpec* twoDoc = nullptr;
  };
  auto ask = [&](L luts, std::vector<double> gains, std::vector<std::array<double, 3>> records, uint64_t bins = 0) {
    TileAsk a;
    a.reqpower = P;
    a.tilex = 1;
    a.luts = luts;
    a.gains = std::move(gains);
    a.records = std::move(records);
    a.selbins = bins;
    return a;
  };
  const std::vector<Case> cases = {
      // Cy5 (orange) with GFP (green) is screen-blended; without GFP, DAPI (blue) and Cy5 share
      // no plane, so adding and screening agree and the two-channel file shows the same.
      {"records hide the second channel",
       ask(L::Records, {}, {{1.5, -100.0, 0.8}, {0.0, -50.0, 1.3}, {2.0, -300.0, 1.0}}),
       ask(L::Records, {}, {{1.5, -100.0, 0.8}, {2.0, -300.0, 1.0}}), &pathNoGfp, &noGfp},
      {"gains hide the first channel", ask(L::Gains, {0.0, 1.5, 2.0}, {}), ask(L::Gains, {1.5, 2.0}, {}), &pathNoDapi,
       &noDapi},
      {"hidden channel with layers", ask(L::Gains, {1.0, 0.0, 1.0}, {}, 3), ask(L::Gains, {1.0, 1.0}, {}, 3),
       &pathNoGfp, &noGfp},
      {"all gains 0", ask(L::Gains, {0.0, 0.0, 0.0}, {}), std::nullopt},
      {"all records of gain 0", ask(L::Records, {}, {{0.0, -10.0, 1.0}, {0.0, 0.0, 0.5}, {0.0, 0.0, 2.0}}),
       std::nullopt},
      {"all hidden, layers over black", ask(L::Gains, {0.0, 0.0, 0.0}, {}, 3), std::nullopt},
      {"the one selected channel hidden",
       [&] {
         TileAsk a = ask(L::Gains, {1.0, 0.0, 1.0}, {});
         a.selchannels = 1;
         return a;
       }(),
       std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The pass before may have left a two-channel file in the server, so the three-channel one is
    // put back first.
    tqvserver::set_file_model(path, tqvserver::shellProviderSettings());
    const Answer a = get(c, tileUrl(k.three, P));
    ASSERT_EQ(a.status, 200) << a.body;
    const Rgb8 got = decodePng(a.body);
    expectSameImage(got, straightTile(d, k.three, 256));
    if (k.two) {
      tqvserver::set_file_model(*k.twoPath, tqvserver::shellProviderSettings());
      const Answer b = get(c, tileUrl(*k.two, P));
      ASSERT_EQ(b.status, 200) << b.body;
      EXPECT_EQ(b.body, a.body) << "the hidden channel leaves the other two as a two-channel file shows them";
      expectSameImage(decodePng(b.body), straightTile(*k.twoDoc, *k.two, 256));
    }
    // In this table, a case with neither layers nor a two-channel twin hides every channel it
    // shows. A new case without a twin has to keep to that or this check will fail.
    if (k.three.selbins == 0 && !k.two) {
      for (uint8_t v : got.pixels) ASSERT_EQ(v, 0) << "every channel hidden: black";
    }
  }

  // Hidden channels still count for the blending: two nearly half-red channels add (their red
  // parts sum to 0.996) when they are the only ones, but are screen-blended beside a hidden white one.
  DocSpec halves;
  halves.width = 4;
  halves.height = 2;
  halves.comps = 3;
  halves.bits = 12;
  halves.channels = {{"A", 0x00007F}, {"B", 0x00007F}, {"W", 0xFFFFFF}};
  halves.sample = [](uint64_t, uint64_t, uint64_t x, uint64_t ch) {
    // The hidden channel sits at the top of its range, so a trace of it in the result would
    // brighten the tile clearly.
    return ch == 2 ? 4095.0 : 1000.0 + 700.0 * double(x);
  };
  const std::string pathHalves = served.file("halves.tqv");
  writeDoc(pathHalves, halves);
  tqvserver::set_file_model(pathHalves, tqvserver::shellProviderSettings());
  TileAsk h;
  h.reqpower = powSizeBaseOf(halves);
  h.luts = L::Gains;
  h.gains = {1.0, 1.0, 0.0};
  const Answer a = get(c, tileUrl(h, h.reqpower));
  ASSERT_EQ(a.status, 200);
  const Rgb8 got = decodePng(a.body);
  expectSameImage(got, straightTile(halves, h, 256));
  // Pixel 0: two samples of 1000 at 127/255 red each, screen-blended, not added.
  const double v = 1000.0 * (127.0 / 255.0 / 4095.0);
  // v is about 0.1216. Screening gives 0.2285, or 58 after truncation, and adding gives 0.2432, or
  // 62, so the two ways of blending can be told apart in this pixel.
  EXPECT_EQ(got.pixels[0], static_cast<uint8_t>((v + v - v * v) * 255.0));
  EXPECT_NE(got.pixels[0], static_cast<uint8_t>((v + v) * 255.0));
}

TEST(ServerTiles, EncodingsAndTheirMediaTypes) {
  const DocSpec d = threeChannelDoc();
  ServedDoc served(d, "enc.tqv");
  httplib::Client& c = served.client();
  const std::string base = "/api/v1/image_rgb_tile?doc_id=x&seqindex=0&reqpower=10&tilex=2&tiley=1";
  struct Case {
    const char* format;  // nullptr: none given
    const char* type;
  };
  for (const Case& k : {Case{nullptr, "image/jpeg"}, Case{"jpeg", "image/jpeg"}, Case{"JPEG", "image/jpeg"},
                        Case{"png", "image/png"}, Case{"PNG", "image/png"}}) {
    SCOPED_TRACE(k.format ? k.format : "(none)");
    const Answer a = get(c, base + (k.format ? std::string("&format=") + k.format : ""));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, k.type);
    EXPECT_TRUE(a.chunked);
    if (std::string(k.type) == "image/png") {
      const Rgb8 img = decodePng(a.body);
      EXPECT_EQ(img.width, 88u);
      EXPECT_EQ(img.height, 144u);
    } else {
      // JPEG is lossy, so the pixels are not compared; the header is enough for the size. hh is
      // the height, as h is already the decompressor.
      tjhandle h = tjInitDecompress();
      int w = 0, hh = 0, sub = 0, cs = 0;
      ASSERT_EQ(tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(a.body.data()),
                                    static_cast<unsigned long>(a.body.size()), &w, &hh, &sub, &cs),
                0);
      tjDestroy(h);
      EXPECT_EQ(w, 88);
      EXPECT_EQ(hh, 144);
    }
  }
}

}  // namespace
