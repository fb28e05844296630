// Plates and positions over HTTP: the layout of written plate files against the tables written
// into them, the stage positions of multipoint loops, pictures of one frame (size, pyramid level
// read, display) and of a whole plate (each cell the picture of the right frame), and refusals.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "experiment_levels.h"
#include "server_support.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/experiment/loop_parameters.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/wellplate.h"
#include "tqvfile/writer.h"

namespace {

using namespace servertest;
using json = nlohmann::ordered_json;

// A status other than 200 is recorded together with the body, but the helper carries on, so a
// refusal whose body is not JSON then throws from the parse and ends the test. The ordered JSON
// type keeps keys in the order received, so later comparisons of dumped text also check key order.
json getJson(httplib::Client& c, const std::string& path) {
  const Answer a = get(c, path);
  EXPECT_EQ(a.status, 200) << path << ": " << a.body;
  return json::parse(a.body);
}

// The status and content type are soft expectations, because a function that returns a value
// cannot use the fatal ASSERT macros. The decoding runs even when they have failed.
Rgb8 getPng(httplib::Client& c, const std::string& path) {
  const Answer a = get(c, path);
  EXPECT_EQ(a.status, 200) << path << ": " << a.body;
  EXPECT_EQ(a.contentType, "image/png");
  return decodePng(a.body);
}

// Letters without a zero digit, from a 0-based index: 0 gives A, 25 gives Z. For 27, n starts at
// 28, (28 - 1) % 26 = 1 puts B last, then n becomes 27 / 26 = 1 and puts A in front: AB. A
// negative index down to -1 gives an empty string.
std::string letters(int64_t i) {
  std::string s;
  for (int64_t n = i + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
  return s;
}

/// A frame's line of the plate table.
struct TableRow {
  // All four numbers are 0-based, and rows are built positionally in this order. The well index
  // counts row by row: row 1, column 2 of a plate with 3 columns is 5.
  int64_t seq, wellIndex, row, column;
  std::string name;
};

// Every line gets the same plate index and uuid, so all the wells written through this helper
// belong to one plate. The JSON array is stored zlib-compressed.
std::string plateTable(const std::vector<TableRow>& rows) {
  json a = json::array();
  for (const TableRow& r : rows)
    a.push_back({{"plateIndex", 0},
                 {"plateUuid", "{plate-0}"},
                 {"seqIndex", r.seq},
                 {"wellIndex", r.wellIndex},
                 {"wellName", r.name},
                 {"wellColIndex", r.column},
                 {"wellRowIndex", r.row}});
  return zlibCompress(a.dump());
}

// The namings matter only where a test varies them. The defaults describe the usual A1 style, with
// letters for rows and numbers for columns.
std::string plateDesc(int64_t rows, int64_t columns, const std::string& rowNaming = "letter",
                      const std::string& columnNaming = "number") {
  tqv::WellplateDesc p;
  p.name = "Screen 7";
  p.rows = rows;
  p.columns = columns;
  p.rowNaming = rowNaming;
  p.columnNaming = columnNaming;
  return p.to_lv();
}

// ---- layout ------------------------------------------------------------------------------------

TEST(ServerPlateLayout, WellsAndFieldsFollowTheWrittenTables) {
  // A 96-well plate with 8 wells imaged, 3 fields each, 2 time points. The acquisition visits
  // the wells in its own order (not row by row), so a well's "w" differs from its place.
  const std::vector<std::pair<int64_t, int64_t>> visited = {{7, 11}, {0, 5},  {3, 3}, {0, 0},
                                                            {7, 0},  {2, 11}, {4, 8}, {1, 2}};
  // P counts the multipoint positions, 8 wells × 3 fields = 24, so there are 48 frames. Time is
  // the outer loop: frame = t * P + w * F + f.
  const uint32_t F = 3, T = 2, P = static_cast<uint32_t>(visited.size()) * F;
  DocSpec d;
  d.width = 16;
  d.height = 16;
  d.frames = T * P;
  d.channels = {{"Mono", 0xFFFFFF}};
  // Only the layout and the metadata are requested below, so no pixels are written.
  d.writeFrames = false;
  d.experiment = std::make_shared<const tqv::ExperimentLevel>(timeLevel(T, {pointsLevel(P)}));
  std::vector<TableRow> table;
  for (uint32_t seq = 0; seq < d.frames; ++seq) {
    // The remainder drops the time point and the division drops the field: frame 29 is position 5
    // of time 1, 5 / 3 = 1, so visited[1] = (0, 5), well A6.
    const auto [row, column] = visited[seq % P / F];
    table.push_back({seq, row * 12 + column, row, column, letters(row) + std::to_string(column + 1)});
  }
  d.chunks = {{"CustomData|WellPlateDesc_0!", plateDesc(8, 12)},
              {"CustomData|WellPlateFrameInfoZJSON!", plateTable(table)}};
  ServedDoc served(d, "plate96.tqv");
  const json layout = getJson(served.client(), "/api/v1/plate_layout?doc_id=x");

  // The expectation, from the tables written above.
  json wells = json::array();
  // The map sorts by (row, column) while its values keep the visiting order. Well A1 was visited
  // fourth, so it comes first in the expected list with w 3 and, for field 0, frames 9 and 33.
  std::map<std::pair<int64_t, int64_t>, uint32_t> wOf;
  for (uint32_t w = 0; w < visited.size(); ++w) wOf[visited[w]] = w;
  for (const auto& [place, w] : wOf) {  // row-major
    json fields = json::array();
    for (uint32_t f = 0; f < F; ++f) fields.push_back({{"m", f}, {"seqindexes", {w * F + f, P + w * F + f}}});
    wells.push_back({{"name", letters(place.first) + std::to_string(place.second + 1)},
                     {"row", place.first},
                     {"column", place.second},
                     {"wellIndex", place.first * 12 + place.second},
                     {"w", w},
                     {"fields", fields}});
  }
  json rowNames = json::array(), columnNames = json::array();
  for (int i = 0; i < 8; ++i) rowNames.push_back(letters(i));
  for (int i = 0; i < 12; ++i) columnNames.push_back(std::to_string(i + 1));
  // Compared as dumped text, so the keys must stand here in the order in which the server writes
  // them.
  const json plate = {{"index", 0},    {"name", "Screen 7"},   {"uuid", "{plate-0}"},        {"rows", 8},
                      {"columns", 12}, {"rowNames", rowNames}, {"columnNames", columnNames}, {"wells", wells}};
  ASSERT_EQ(layout["plates"].size(), 1u);
  EXPECT_EQ(layout["plates"][0].dump(), plate.dump());
  // Each well's "w" is the one of its frames in the document's loop indexes.
  const json meta = getJson(served.client(), "/api/v1/image_metadata?doc_id=x");
  // This ties the two answers together: the frame numbers from the layout are used to index the
  // metadata's loop list, which must give back the same w and m.
  for (const json& well : layout["plates"][0]["wells"])
    for (const json& field : well["fields"])
      for (const json& seq : field["seqindexes"]) {
        EXPECT_EQ(meta["allLoopIndices"][seq.get<size_t>()]["w"], well["w"]);
        EXPECT_EQ(meta["allLoopIndices"][seq.get<size_t>()]["m"], field["m"]);
      }
  // The loop has no stored points: one position per point, split into wells, without coordinates.
  ASSERT_EQ(layout["positions"].size(), P);
  // Position 5 splits into w = 5 / 3 = 1 and m = 5 % 3 = 2. Its name is made from the position
  // index.
  EXPECT_EQ(layout["positions"][5].dump(), R"({"m":2,"w":1,"name":"#5","x":null,"y":null,"z":null})");
}

TEST(ServerPlateLayout, RowAndColumnNamesComeFromTheWellNamesThenTheNaming) {
  // The last three strings are the JSON text expected for the row names, the column names and the
  // names of the wells, in the order the wells are returned.
  struct Case {
    const char* name;
    std::string rowNaming, columnNaming;
    int64_t descRows, descColumns;
    std::vector<TableRow> wells;  // seq = position in the list
    std::string rowNames, columnNames, wellNames;
  };
  // A well name sets the labels of its own row and column, and the naming fills the rest: C07 and
  // D09 in columns 0 and 2 give 7 and 9 without leading zeros, and column 1 gets B from letter
  // naming. The wells keep their full names. Row 27 widens the plate to 28 rows, ending in AB.
  // With 100000 described rows, the size comes from the wells left after dropping row -1 and
  // column 9999, so the 2 described columns shrink to 1 as well.
  const std::vector<Case> cases = {
      {"names agree with the naming",
       "letter",
       "number",
       2,
       3,
       {{0, 0, 0, 0, "A1"}, {1, 5, 1, 2, "B3"}},
       R"(["A","B"])",
       R"(["1","2","3"])",
       R"(["A1","B3"])"},
      {"names disagree: the names win where they say",
       "number",
       "letter",
       2,
       3,
       {{0, 0, 0, 0, "C07"}, {1, 5, 1, 2, "D09"}},
       R"(["C","D"])",
       R"(["7","B","9"])",
       R"(["C07","D09"])"},
      {"row and column numbers",
       "letter",
       "number",
       2,
       3,
       {{0, 5, 1, 2, "R2C3"}},
       R"(["A","2"])",
       R"(["1","2","3"])",
       R"(["R2C3"])"},
      {"no names: the naming names the wells",
       "number",
       "letter",
       2,
       3,
       {{0, 5, 1, 2, ""}},
       R"(["1","2"])",
       R"(["A","B","C"])",
       R"(["2C"])"},
      {"no naming: letters and numbers",
       "",
       "",
       1,
       2,
       {{0, 1, 0, 1, "well two"}},
       R"(["A"])",
       R"(["1","2"])",
       R"(["well two"])"},
      {"wells beyond the description widen the plate",
       "letter",
       "number",
       1,
       1,
       {{0, 0, 27, 1, ""}},
       R"(["A","B","C","D","E","F","G","H","I","J","K","L","M","N","O","P","Q","R","S","T","U","V","W","X","Y","Z","AA","AB"])",
       R"(["1","2"])",
       R"(["AB2"])"},
      {"a description beyond reason is not believed; wells outside are left out",
       "letter",
       "number",
       100000,
       2,
       {{0, 0, 0, 0, ""}, {1, 1, -1, 0, "neg"}, {2, 2, 0, 9999, "far"}},
       R"(["A"])",
       R"(["1"])",
       R"(["A1"])"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DocSpec d;
    d.width = d.height = 16;
    // One frame per table line, as the sequence index of each line is its place in the list.
    d.frames = static_cast<uint32_t>(k.wells.size());
    d.writeFrames = false;
    d.chunks = {{"CustomData|WellPlateDesc_0!", plateDesc(k.descRows, k.descColumns, k.rowNaming, k.columnNaming)},
                {"CustomData|WellPlateFrameInfoZJSON!", plateTable(k.wells)}};
    ServedDoc served(d, "names.tqv");
    const json layout = getJson(served.client(), "/api/v1/plate_layout?doc_id=x");
    ASSERT_EQ(layout["plates"].size(), 1u);
    const json& p = layout["plates"][0];
    EXPECT_EQ(p["rowNames"].dump(), k.rowNames);
    EXPECT_EQ(p["columnNames"].dump(), k.columnNames);
    // The counts must agree with the name lists, including where the plate was widened or its
    // description set aside.
    EXPECT_EQ(p["rows"], p["rowNames"].size());
    EXPECT_EQ(p["columns"], p["columnNames"].size());
    json names = json::array();
    for (const json& w : p["wells"]) {
      names.push_back(w["name"]);
      // Without an experiment there is no loop dimension to name.
      EXPECT_EQ(w["w"], nullptr);
      // The frame number is copied from the answer itself, so this checks the shape only: exactly
      // one field, with a null m, holding exactly one frame.
      EXPECT_EQ(w["fields"].dump(),
                json::array({{{"m", nullptr}, {"seqindexes", {w["fields"][0]["seqindexes"][0]}}}}).dump());
    }
    EXPECT_EQ(names.dump(), k.wellNames);
  }
}

TEST(ServerPlateLayout, FilesWithoutPlateAndMultipointPositions) {
  struct Point {
    double x, y, z;
    std::string name;
  };
  const std::vector<Point> points = {
      {100.5, -20, 1500.25, "first"}, {200, 30, 1501, "skipped"}, {300, 40, 1502, ""}, {-5, 6.5, 1499, "last"}};
  // Builds a multipoint loop over the four points. The Z coordinates are stored even when useZ is
  // false, so the null z expected in that case comes from the flag and not from absent data.
  auto level = [&](bool useZ, bool withValid) {
    tqv::ExperimentXYPosLoop m;
    m.uiCount = 4;
    m.bUseZ = useZ;
    std::vector<tqv::ExperimentXYPosLoopPoint> pts;
    for (const Point& p : points) {
      tqv::ExperimentXYPosLoopPoint q;
      q.dPosX = p.x;
      q.dPosY = p.y;
      q.dPosZ = p.z;
      q.dPosName = p.name;
      pts.push_back(q);
    }
    m.Points = tqv::LVRecordSeq<tqv::ExperimentXYPosLoopPoint>(std::move(pts));
    // The flag string below needs its explicit length of 4: its second byte is zero, and a plain C
    // string would end there after one flag.
    tqv::ExperimentLevel l = tqv::ExperimentLevel::create(m);
    // The second iteration was not acquired: three positions, the first, third and fourth point.
    if (withValid) l.pItemValid = tqv::LVFlagBytes(std::string("\x01\x00\x01\x01", 4));
    return std::make_shared<const tqv::ExperimentLevel>(l);
  };
  struct Case {
    const char* name;
    std::shared_ptr<const tqv::ExperimentLevel> experiment;
    uint32_t frames;
    std::string positions;
  };
  // Positions are numbered after leaving out points that were not acquired. The unnamed third
  // point is therefore #2 when all four count, but #1 with m 1 when the second is skipped. Loops
  // without points yield an empty list.
  const std::vector<Case> cases = {
      {"no experiment", nullptr, 1, "[]"},
      {"time and Z only", std::make_shared<const tqv::ExperimentLevel>(timeLevel(2, {zLevel(3, 1.0)})), 6, "[]"},
      {"points with Z", level(true, false), 4,
       R"([{"m":0,"name":"first","x":100.5,"y":-20.0,"z":1500.25},{"m":1,"name":"skipped","x":200.0,"y":30.0,"z":1501.0},)"
       R"({"m":2,"name":"#2","x":300.0,"y":40.0,"z":1502.0},{"m":3,"name":"last","x":-5.0,"y":6.5,"z":1499.0}])"},
      {"points without Z, one not acquired", level(false, true), 3,
       R"([{"m":0,"name":"first","x":100.5,"y":-20.0,"z":null},{"m":1,"name":"#1","x":300.0,"y":40.0,"z":null},)"
       R"({"m":2,"name":"last","x":-5.0,"y":6.5,"z":null}])"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DocSpec d;
    d.width = d.height = 16;
    d.frames = k.frames;
    d.writeFrames = false;
    d.experiment = k.experiment;
    ServedDoc served(d, "points.tqv");
    const json layout = getJson(served.client(), "/api/v1/plate_layout?doc_id=x");
    // The exact text demands an empty array, not null or a missing key.
    EXPECT_EQ(layout["plates"].dump(), "[]");
    EXPECT_EQ(layout["positions"].dump(), k.positions);
  }
}

// ---- pictures ----------------------------------------------------------------------------------

/// A byte of the white mono rendering of a sample through the window 0 … high.
uint8_t shade(double sample, double high) {
  // The result is truncated, not rounded: with high = 4095.9375, a sample of 1000 gives 62.26 and
  // so 62. Reordering the arithmetic may move a value across a whole number and change the byte.
  const double v = (sample + 0.0) * (1.0 * (1.0 / (high - 0.0))) * 255.0;
  // Clamping comes before the cast, since converting a double outside the range of the byte type
  // is undefined.
  return v > 0 ? static_cast<uint8_t>(std::min(v, 255.0)) : 0;
}

// A square 16-bit frame of one component with the same value everywhere, so that any averaging or
// resizing of it leaves the value unchanged.
FrameView constantFrame(uint64_t side, uint16_t value) {
  FrameView f = FrameView::zeros(DType::u16, side, side, 1);
  for (uint64_t y = 0; y < side; ++y)
    for (uint64_t x = 0; x < side; ++x) std::memcpy(f.mutablePtr(y, x, 0), &value, sizeof value);
  return f;
}

TEST(ServerPlatePictures, ThumbnailsReadTheCoarsestStoredLevelThatIsLargeEnough) {
  // Full frame 3000 everywhere; stored levels 64 (1000) and 32 (2000), unlike the frame, so the
  // picture tells which was read; level 16 not stored.
  tqvtest::TempDir dir;
  const std::string path = dir.file("levels.tqv");
  {
    // The writer lives in its own block, so it is finalized and destroyed before the server opens
    // the path.
    tqv::TqvWriter w(path, false);
    w.setImageAttributes(tqv::ImageAttributes::create(128, 128, 1, 16, 1));
    tqv::PictureMetadata pm;
    pm.makeValid(1);
    pm.sPicturePlanes.sPlaneNew[0].uiColor = 0xFFFFFF;
    w.setPictureMetadata(pm);
    w.setImage(0, constantFrame(128, 3000));
    w.chunker().setDownsampledImage(0, 64, constantFrame(64, 1000));
    w.chunker().setDownsampledImage(0, 32, constantFrame(32, 2000));
    w.finalize();
  }
  tqvserver::set_file_model(path, tqvserver::shellProviderSettings());
  TestServer server;
  const auto client = server.client();
  // The upper end of the window for a gain of 16, matching the display parameter sent with the
  // requests: 65535 / 16 = 4095.9375.
  const double high = 65535.0 / 16.0;
  struct Case {
    int size;
    double value;  // of the level read
  };
  // The smallest stored level not below the requested size is expected: 16 and 32 read level 32,
  // 33 and 64 read level 64. From 65 on no stored level is large enough, so the full frame is
  // read, and at 512 it is enlarged from 128.
  for (const Case& k : std::vector<Case>{{16, 2000}, {32, 2000}, {33, 1000}, {64, 1000}, {65, 3000}, {512, 3000}}) {
    SCOPED_TRACE(k.size);
    const Rgb8 png = getPng(*client, "/api/v1/thumbnail?doc_id=x&seqindex=0&size=" + std::to_string(k.size) +
                                         lutsParam("[16.0]") + "&format=png");
    ASSERT_EQ(png.width, static_cast<uint32_t>(k.size));
    ASSERT_EQ(png.height, static_cast<uint32_t>(k.size));
    const uint8_t want = shade(k.value, high);
    // White mono gives equal red, green and blue, so the whole picture must hold a single byte
    // value: 124 for level 32, 62 for level 64, 186 for the full frame. Any blending between
    // levels would add a second one.
    std::set<uint8_t> seen(png.pixels.begin(), png.pixels.end());
    EXPECT_EQ(seen, std::set<uint8_t>{want});
  }
}

TEST(ServerPlatePictures, ThumbnailIsTheFrameAveragedAndShownAsATile) {
  // 64 × 48 fitted into 32: 32 × 24, each pixel the rounded mean of a 2 × 2 block; and into 20:
  // 20 × 15 from uneven blocks. Both through the same window and colours as a tile.
  DocSpec d;
  d.width = 64;
  d.height = 48;
  d.comps = 2;
  // Colours carry red in the lowest byte, so 0x0000FF is red and 0x00FF00 is green.
  d.channels = {{"Green", 0x00FF00}, {"Red", 0x0000FF}};
  // The largest samples are 63 * 37 + 47 * 11 = 2848 and 47 * 51 = 2397, both below the window's
  // end at 4095.9375, so no clipping hides a wrong mean.
  d.sample = [](uint64_t, uint64_t y, uint64_t x, uint64_t c) {
    return c == 0 ? double(x * 37 + y * 11) : double(y * 51);
  };
  ServedDoc served(d, "gradient.tqv");
  const double high = 65535.0 / 16.0;
  for (const auto& [size, tw, th] : std::vector<std::array<uint32_t, 3>>{{32, 32, 24}, {20, 20, 15}}) {
    SCOPED_TRACE(size);
    const Rgb8 png = getPng(served.client(), "/api/v1/thumbnail?doc_id=x&seqindex=0&size=" + std::to_string(size) +
                                                 lutsParam("[16.0, 16.0]") + "&format=png");
    ASSERT_EQ(png.width, tw);
    ASSERT_EQ(png.height, th);
    // Starts at zero, and blue stays there because neither channel has a blue part.
    Rgb8 want{tw, th, std::vector<uint8_t>(size_t{tw} * th * 3, 0)};
    for (uint32_t y = 0; y < th; ++y)
      for (uint32_t x = 0; x < tw; ++x) {
        // Integer bounds make neighbouring blocks meet without gap or overlap. At height 15, row 0
        // covers source rows 0 to 2, while row 4 covers 4 * 48 / 15 = 12 up to, but not including,
        // 16, so blocks are 3 or 4 samples long.
        const uint64_t y0 = y * 48 / th, y1 = (y + 1) * 48 / th, x0 = x * 64 / tw, x1 = (x + 1) * 64 / tw;
        double mean[2] = {0, 0};
        for (uint64_t c = 0; c < 2; ++c) {
          for (uint64_t yy = y0; yy < y1; ++yy)
            for (uint64_t xx = x0; xx < x1; ++xx) mean[c] += d.sample(0, yy, xx, c);
          // The mean is rounded to a whole sample before it goes through the window. Applying the
          // window first and averaging afterwards could give other bytes.
          mean[c] = std::round(mean[c] / double((y1 - y0) * (x1 - x0)));
        }
        uint8_t* px = &want.pixels[(size_t{y} * tw + x) * 3];
        px[0] = shade(mean[1], high);  // red from the second channel
        px[1] = shade(mean[0], high);  // green from the first
      }
    expectSameImage(png, want);
  }
}

/// A plate of 2 × 3 wells, (1, 1) empty, 2 fields, 2 time points, 64 × 48 frames each with a
/// value of its own; the table leaves out the second field of well B3.
struct SheetPlate {
  static constexpr uint32_t F = 2, T = 2;
  // The order here is the order of acquisition, so an index into this list is the well's place in
  // the multipoint loop. P() is 5 * 2 = 10, giving 20 frames.
  std::vector<std::pair<int64_t, int64_t>> wells = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 2}};
  uint32_t P() const { return static_cast<uint32_t>(wells.size()) * F; }
  // Time is the outer loop, then wells, then fields: time 1, well 1, field 1 is 10 + 2 + 1 = 13.
  uint64_t seq(uint32_t t, uint32_t well, uint32_t field) const { return uint64_t{t} * P() + well * F + field; }
  // False for frames 9 and 19, which are field 1 of well 4 at the two time points. These frames
  // exist in the file but have no line in the table.
  bool listed(uint64_t s) const { return !(s % P() / F == 4 && s % F == 1); }

  DocSpec doc() const {
    DocSpec d;
    d.width = 64;
    d.height = 48;
    d.frames = T * P();
    d.channels = {{"Mono", 0xFFFFFF}};
    // Values within a frame span only 0 to 110 while frames lie 200 apart, so no two frames share
    // a sample value, and a cell taken from the wrong frame can be told apart.
    d.sample = [](uint64_t f, uint64_t y, uint64_t x, uint64_t) { return double(200 * f + x + y); };
    d.experiment = std::make_shared<const tqv::ExperimentLevel>(timeLevel(T, {pointsLevel(P())}));
    std::vector<TableRow> table;
    for (uint32_t s = 0; s < d.frames; ++s) {
      if (!listed(s)) continue;
      const auto [row, column] = wells[s % P() / F];
      table.push_back({s, row * 3 + column, row, column, letters(row) + std::to_string(column + 1)});
    }
    d.chunks = {{"CustomData|WellPlateDesc_0!", plateDesc(2, 3)},
                {"CustomData|WellPlateFrameInfoZJSON!", plateTable(table)}};
    return d;
  }
};

TEST(ServerPlatePictures, EachCellOfThePlateSheetIsItsWellsThumbnail) {
  const SheetPlate plate;
  ServedDoc served(plate.doc(), "sheet.tqv");
  httplib::Client& c = served.client();
  // The same display text goes to the sheet and to the thumbnails, which makes their pixels
  // comparable. It also asks for PNG, which is lossless; JPEG would not allow an exact comparison.
  const std::string display = lutsParam(R"([{"gain": 8, "offset": -100, "gamma": 0.8}])") + "&format=png";
  const uint32_t cell = 32;
  // Asked at time 1, field 2 of well A2: every well shows its field 2 at time 1, B3 (without a
  // field 2) its field 1, B2 (no frames) nothing.
  for (const auto& [t, field] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {0, 0}}) {
    SCOPED_TRACE("time " + std::to_string(t) + ", field " + std::to_string(field));
    const uint64_t asked = plate.seq(t, 1, field);
    const Rgb8 sheet = getPng(c, "/api/v1/plate_sheet?doc_id=x&seqindex=" + std::to_string(asked) +
                                     "&cell=" + std::to_string(cell) + display);
    // The cells adjoin without borders or labels: 3 columns by 2 rows of 32 pixels make 96 × 64.
    ASSERT_EQ(sheet.width, 3 * cell);
    ASSERT_EQ(sheet.height, 2 * cell);
    for (int64_t row = 0; row < 2; ++row)
      for (int64_t column = 0; column < 3; ++column) {
        SCOPED_TRACE("well " + std::to_string(row) + ", " + std::to_string(column));
        // Black stands for both the margins around a thumbnail and a whole cell whose well has no
        // frames.
        Rgb8 want{cell, cell, std::vector<uint8_t>(size_t{cell} * cell * 3, 0)};
        const auto it = std::find(plate.wells.begin(), plate.wells.end(), std::make_pair(row, column));
        if (it != plate.wells.end()) {
          const auto well = static_cast<uint32_t>(it - plate.wells.begin());
          // For well B3 at time 1, field 1 would be frame 19, which is not listed, so field 0 and
          // frame 18 are expected. The time stays the one asked for.
          const uint32_t f = plate.listed(plate.seq(t, well, field)) ? field : 0;
          const Rgb8 thumb = getPng(c, "/api/v1/thumbnail?doc_id=x&seqindex=" + std::to_string(plate.seq(t, well, f)) +
                                           "&size=" + std::to_string(cell) + display);
          // The copy below relies on these sizes: the thumbnail is as wide as the cell, so rows
          // need no sideways offset, and (32 - 24) / 2 = 4 rows remain above it.
          ASSERT_EQ(thumb.width, 32u);
          ASSERT_EQ(thumb.height, 24u);
          for (uint32_t y = 0; y < thumb.height; ++y)  // centred: 4 rows above
            std::memcpy(&want.pixels[(size_t{y + 4} * cell) * 3], &thumb.pixels[size_t{y} * thumb.width * 3],
                        thumb.width * 3);
        }
        Rgb8 got{cell, cell, {}};
        for (uint32_t y = 0; y < cell; ++y) {
          // Cuts the cell out of the sheet row by row. The first pixel of row 1, column 2 is at
          // (32 * 96 + 64) * 3 = byte 9408.
          const uint8_t* from = &sheet.pixels[((row * cell + y) * sheet.width + column * cell) * 3];
          got.pixels.insert(got.pixels.end(), from, from + cell * 3);
        }
        expectSameImage(got, want);
      }
  }
  // JPEG by default.
  const Answer jpeg = get(c, "/api/v1/plate_sheet?doc_id=x&seqindex=0&cell=16");
  EXPECT_EQ(jpeg.status, 200);
  EXPECT_EQ(jpeg.contentType, "image/jpeg");
}

TEST(ServerPlatePictures, RefusalsHaveTheirStatus) {
  const SheetPlate plate;
  ServedDoc served(plate.doc(), "refusals.tqv");
  httplib::Client& c = served.client();
  // Frame 9: inside the file's range, but absent from the plate table.
  const std::string unlisted = std::to_string(plate.seq(0, 4, 1));
  struct Case {
    std::string path;
    int status;
    // Stays null where only the status is checked.
    const char* reason = nullptr;
  };
  // A missing required parameter answers 422, whereas a value that is present but unusable answers
  // 500. The sizes tried lie just outside the limits, 16 to 256 for a cell and 16 to 512 for a
  // thumbnail, and index 20 is the first one past the 20 frames.
  const std::vector<Case> cases = {
      {"/api/v1/plate_layout", 422},
      {"/api/v1/plate_sheet?doc_id=x&seqindex=0", 422},
      {"/api/v1/plate_sheet?doc_id=x&cell=32", 422},
      {"/api/v1/thumbnail?doc_id=x&seqindex=0", 422},
      {"/api/v1/plate_sheet?doc_id=x&seqindex=0&cell=15", 500, "cell 15 is outside 16"},
      {"/api/v1/plate_sheet?doc_id=x&seqindex=0&cell=257", 500, "cell 257 is outside"},
      {"/api/v1/plate_sheet?doc_id=x&seqindex=0&cell=abc", 500},
      {"/api/v1/plate_sheet?doc_id=x&seqindex=20&cell=32", 500, "index 20 is out of bounds for 20 frames"},
      {"/api/v1/plate_sheet?doc_id=x&seqindex=" + unlisted + "&cell=32", 500, "lies on no plate"},
      {"/api/v1/plate_sheet?doc_id=x&seqindex=0&cell=32&format=gif", 500, "Unknown format: gif"},
      {"/api/v1/thumbnail?doc_id=x&seqindex=0&size=15", 500, "size 15 is outside"},
      {"/api/v1/thumbnail?doc_id=x&seqindex=0&size=513", 500, "size 513 is outside"},
      {"/api/v1/thumbnail?doc_id=x&seqindex=-1&size=64", 500, "out of bounds"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(get(c, k.path).status, k.status);
    if (k.reason) {
      // The reason is looked for in the server's error lines, not in the response. Exactly one
      // line is expected per refused request, so lines left over from an earlier request would
      // break the count.
      const auto lines = served.server().takeErrorLines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(k.reason), std::string::npos) << lines[0];
    }
    // Discards what cases without a reason may have logged, so that the next case starts from an
    // empty list.
    served.server().takeErrorLines();
  }
  // A file without a plate has no sheet, but its frames have thumbnails.
  DocSpec plain;
  plain.channels = {{"Mono", 0xFFFFFF}};
  // The same server and client go on with the new document, so the requests below reuse c.
  served.replace(plain, "plain.tqv");
  EXPECT_EQ(get(c, "/api/v1/plate_sheet?doc_id=x&seqindex=0&cell=32").status, 500);
  const auto lines = served.server().takeErrorLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("The document has no well plate"), std::string::npos) << lines[0];
  EXPECT_EQ(get(c, "/api/v1/thumbnail?doc_id=x&seqindex=0&size=64").status, 200);
}

}  // namespace
