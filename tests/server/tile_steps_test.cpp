// The steps of a tile one by one, on files written by the library: choosing the level and
// rectangle, reading channels and layers, resolving the windows from each LUT form, rendering.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "server/models/tile.h"
#include "server_support.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/reader.h"

namespace {

using namespace servertest;
using tqvserver::ChannelWindows;
using tqvserver::LutRecord;
using tqvserver::Luts;

/// 300 × 200 (power 9), two 12-bit channels, two frames, one raster layer.
DocSpec stepsDoc() {
  DocSpec d;
  d.width = 300;
  d.height = 200;
  d.comps = 2;
  d.bits = 12;
  d.frames = 2;
  d.channels = {{"A", 0x0000FF}, {"B", 0x00FF00}};
  // Each of the four indices enters the value, so a wrong frame, row, column or channel shows; the
  // modulus keeps it within 12 bits. Frame 1, y 10, x 261, channel 1 gives 1827 + 30 + 500 + 1 =
  // 2358.
  d.sample = [](uint64_t f, uint64_t y, uint64_t x, uint64_t c) {
    return double((x * 7 + y * 3 + c * 500 + f) % 4096);
  };
  d.layers = {{5, 0xFF00FF, "Cells", [](uint64_t, uint64_t y, uint64_t x) -> uint32_t { return (x + y) % 9 == 0; }}};
  return d;
}

// Each test gets its own folder and freshly written file. The member order matters: path_ is built
// from dir_, and reader_ comes last so that it is destroyed before dir_ removes the folder under
// it.
class TileSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    writeDoc(path_, doc_);
    reader_ = std::make_unique<tqv::TqvReader>(tqv::FileLikeObject(path_));
  }
  tqvtest::TempDir dir_;
  const std::string path_ = dir_.file("steps.tqv");
  const DocSpec doc_ = stepsDoc();
  std::unique_ptr<tqv::TqvReader> reader_;
};

TEST_F(TileSteps, LevelAndRectangleOrTheReasonThereIsNone) {
  struct Case {
    const char* name;
    int64_t index, reqpower, tilex, tiley;
    bool full;
    uint64_t downsize;
    tqv::Rect rect;
    const char* error;  // nullptr: accepted
  };
  // At power 9 tile x 1 starts at pixel 256. The rectangle stays 256 × 256 although the image ends
  // at 300; clipping comes with the read. Power 8 halves the image to 150 × 100, so tile 2,
  // starting at 512, lies outside.
  const Case cases[] = {
      {"full resolution", 1, 9, 1, 0, true, 1, {256, 0, 256, 256}, nullptr},
      {"a level below", 0, 8, 0, 0, false, 256, {0, 0, 256, 256}, nullptr},
      {"frame past the last", 2, 9, 0, 0, true, 1, {}, "index 2 is out of bounds for 2 frames"},
      {"negative frame", -1, 9, 0, 0, true, 1, {}, "index -1 is out of bounds for 2 frames"},
      {"tile past the level", 0, 8, 2, 0, true, 1, {}, "tile (2, 0) is outside the level"},
      {"negative tile", 0, 9, 0, -1, true, 1, {}, "tile (0, -1) is outside the level"},
      {"power above the image", 0, 10, 0, 0, true, 1, {}, "Requested power too high (over max 9): 10"},
      {"negative power", 0, -1, 0, 0, true, 1, {}, "Unexpected downsize: -1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.error) {
      try {
        tqvserver::chooseLevelAndRect(*reader_, k.index, k.reqpower, k.tilex, k.tiley, 256);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), k.error);
      }
      continue;
    }
    const tqvserver::TilePlace p = tqvserver::chooseLevelAndRect(*reader_, k.index, k.reqpower, k.tilex, k.tiley, 256);
    EXPECT_EQ(p.index, static_cast<uint64_t>(k.index));
    EXPECT_EQ(p.level.full, k.full);
    if (!k.full) {
      EXPECT_EQ(p.level.downsize, k.downsize);
    }
    EXPECT_EQ(p.rect.x, k.rect.x);
    EXPECT_EQ(p.rect.y, k.rect.y);
    EXPECT_EQ(p.rect.w, k.rect.w);
    EXPECT_EQ(p.rect.h, k.rect.h);
  }
}

TEST_F(TileSteps, ReadsTheClippedTileAndTheSelectedLayers) {
  const tqvserver::TilePlace place = tqvserver::chooseLevelAndRect(*reader_, 1, 9, 1, 0, 256);
  struct Case {
    uint64_t selbinaries;
    bool asked;
    size_t layers;
  };
  // The selection is a bit mask: 1 picks the first layer, 2 the second. Asking for a layer the
  // file does not have still sets layersAsked, with no layer read.
  for (const Case& k : {Case{0, false, 0}, Case{1, true, 1}, Case{2, true, 0} /* no second layer */}) {
    SCOPED_TRACE(k.selbinaries);
    const tqvserver::TileItems items = tqvserver::readChannelsAndLayers(*reader_, place, k.selbinaries);
    // The 256 wide rectangle starts at 256 and is cut at the right edge, 300, which leaves 44
    // columns; all 200 rows fit.
    ASSERT_EQ(items.channels.width(), 300u - 256u);
    ASSERT_EQ(items.channels.height(), 200u);
    ASSERT_EQ(items.channels.components(), 2u);
    // Indices are row, column, channel within the tile, so column 5 is image column 261 and the
    // value is 2358.
    EXPECT_EQ(items.channels.at<uint16_t>(10, 5, 1), doc_.sample(1, 10, 256 + 5, 1));
    EXPECT_EQ(items.layersAsked, k.asked);
    ASSERT_EQ(items.layers.size(), k.layers);
    ASSERT_EQ(items.layerColors.size(), k.layers);
    if (k.layers) {
      EXPECT_EQ(items.layers[0].at(10, 5), doc_.layers[0].label(1, 10, 256 + 5));
      EXPECT_EQ(items.layerColors[0], fractions(0xFF00FF));
    }
  }
}

TEST(TileWindows, EachLutFormGivesItsWindows) {
  const std::pair<double, double> range{0.0, 4095.0};
  int automaticCalls = 0;
  const tqvserver::AutomaticWindows automatic = [&] {
    ++automaticCalls;
    return std::make_pair(std::vector<double>{100.0, 200.0}, std::vector<double>{1000.0, 4095.0});
  };
  // A gain g ends the window at 4095 / g: 2 gives 2047.5. A gain of 0 has no finite end, so it
  // gives an infinite high and marks the channel hidden.
  const ChannelWindows gains =
      tqvserver::resolveChannelWindows(Luts{std::vector<double>{2.0, 0.0}}, 2, range, automatic);
  EXPECT_EQ(gains.lows, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(gains.highs[0], 4095.0 / 2.0);
  EXPECT_TRUE(std::isinf(gains.highs[1]));
  EXPECT_EQ(gains.hidden, (std::vector<bool>{false, true}));
  EXPECT_FALSE(gains.gammas);
  EXPECT_FALSE(gains.untouched);

  // Each record is gain, offset, gamma. The window starts at the negated offset, −10 giving 10,
  // and ends at 4095 divided by the gain alone: 4 gives 1023.75. The offset itself is kept as the
  // shift.
  const ChannelWindows records = tqvserver::resolveChannelWindows(
      Luts{std::vector<LutRecord>{{1.0, -10.0, 0.5}, {4.0, 0.0, 2.0}}}, 2, range, automatic);
  EXPECT_EQ(records.lows, (std::vector<double>{10.0, 0.0}));
  EXPECT_EQ(records.highs, (std::vector<double>{4095.0, 4095.0 / 4.0}));
  EXPECT_EQ(records.shifts, (std::vector<double>{-10.0, 0.0}));
  ASSERT_TRUE(records.gammas);
  EXPECT_EQ(*records.gammas, (std::vector<double>{0.5, 2.0}));
  EXPECT_EQ(automaticCalls, 0) << "explicit LUTs never estimate";

  // Without a LUT the callback supplies lows and highs, and the shifts are the negated lows.
  const ChannelWindows none = tqvserver::resolveChannelWindows(Luts{}, 2, range, automatic);
  EXPECT_EQ(automaticCalls, 1);
  EXPECT_EQ(none.lows, (std::vector<double>{100.0, 200.0}));
  EXPECT_EQ(none.highs, (std::vector<double>{1000.0, 4095.0}));
  EXPECT_EQ(none.shifts, (std::vector<double>{-100.0, -200.0}));

  // Gain 1 on both channels gives the full range as window, which changes nothing and is flagged
  // as untouched.
  const ChannelWindows full =
      tqvserver::resolveChannelWindows(Luts{std::vector<double>{1.0, 1.0}}, 2, range, automatic);
  EXPECT_TRUE(full.untouched);

  struct Refusal {
    const char* name;
    Luts luts;
    const char* error;
  };
  // Both channels need an entry, so a list of one is refused. In the last case offset −4095 puts
  // the low at 4095, equal to the high of 4095 / 1, and the window has no width to divide by.
  for (const Refusal& k :
       {Refusal{"fewer gains than channels", Luts{std::vector<double>{1.0}}, "list index out of range"},
        Refusal{"fewer records than channels", Luts{std::vector<LutRecord>{{1.0, 0.0, 1.0}}},
                "list index out of range"},
        Refusal{"an empty window", Luts{std::vector<LutRecord>{{1.0, 0.0, 1.0}, {1.0, -4095.0, 1.0}}},
                "float division by zero"}}) {
    SCOPED_TRACE(k.name);
    try {
      tqvserver::resolveChannelWindows(k.luts, 2, range, automatic);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), k.error);
    }
  }
}

TEST_F(TileSteps, RenderedStepsMatchTheStraightforwardRendering) {
  // The reference renderer works from this description, while the calls below repeat some of its
  // numbers, so both must change together.
  TileAsk ask;
  ask.frame = 1;
  ask.reqpower = 9;
  ask.tilex = 1;
  ask.selbins = 1;
  ask.luts = TileAsk::Luts::Records;
  ask.records = {{1.5, -100.0, 0.8}, {2.0, 0.0, 1.0}};
  const tqvserver::TilePlace place = tqvserver::chooseLevelAndRect(*reader_, 1, 9, 1, 0, 256);
  const tqvserver::TileItems items = tqvserver::readChannelsAndLayers(*reader_, place, ask.selbins);
  std::vector<LutRecord> records;
  for (const auto& r : ask.records) records.push_back({r[0], r[1], r[2]});
  const ChannelWindows windows = tqvserver::resolveChannelWindows(Luts{records}, 2, reader_->imageDataRange(), [] {
    return std::make_pair(std::vector<double>{}, std::vector<double>{});
  });
  const tqvserver::TileLook look{reader_->pictureMetadata().componentColors(), false, false, -1, false};
  const tqv::FrameView rgb = tqvserver::renderTile(items, windows, look);
  // PNG is lossless, so decoding gives back the rendered pixels for the comparison.
  const auto [media, png] = tqvserver::_rgb_to_jpeg_bytes(rgb, "png");
  EXPECT_EQ(media, "image/png");
  expectSameImage(decodePng(png), straightTile(doc_, ask, 256));
}

}  // namespace
