// The JSON routes over HTTP on loopback: image metadata, image information with its data URLs,
// recorded data and volume information, for files written here with and without experiment,
// Z-stacks, wells, RGB and binary layers.
#include <gtest/gtest.h>

#include "experiment_levels.h"
#include "server_support.h"
#include "tqvfile/custom_data.h"
#include "tqvfile/textinfo.h"
#include "tqvfile/wellplate.h"

namespace {

using namespace servertest;
using json = nlohmann::ordered_json;

// The checks are EXPECTs because ASSERT needs a function that returns void. A body that is not
// JSON makes parse throw, which fails the test. The ordered type keeps the keys as they were sent,
// so comparing dumps also checks their order.
json getJson(httplib::Client& c, const std::string& path) {
  const Answer a = get(c, path);
  EXPECT_EQ(a.status, 200) << path;
  EXPECT_EQ(a.contentType, "application/json") << path;
  return json::parse(a.body);
}

/// The JSON text of a "data:application/json;base64," URL.
std::string dataUrlText(const json& url) {
  const std::string prefix = "data:application/json;base64,";
  const std::string s = url.get<std::string>();
  EXPECT_EQ(s.rfind(prefix, 0), 0u) << s.substr(0, 40);
  auto text = base64Decode(s.substr(prefix.size()));
  EXPECT_TRUE(text) << "not strict Base64 with padding";
  return text.value_or("");
}

// Separators ", " and ": " outside strings, ASCII only.
void expectPythonStyleText(const std::string& text) {
  // The scan tracks whether it is inside a string, so only separators between tokens are checked.
  // The escaped flag covers the character after a backslash, which keeps \" from ending the
  // string: in "a\",b" the comma still counts as text.
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << "raw non-ASCII byte at " << i;
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        inString = false;
      }
      continue;
    }
    if (ch == '"') inString = true;
    if (ch == ',' || ch == ':') {
      // For a separator at the very end, text[i + 1] reads the string's terminating zero, which is
      // allowed and fails the comparison.
      ASSERT_EQ(text[i + 1], ' ') << "separator without blank at " << i << ": " << text;
    }
  }
}

DocSpec twoChannelDoc() {
  DocSpec d;
  d.width = 1000;
  d.height = 700;
  d.comps = 2;
  d.bits = 12;
  d.frames = 1;
  // Packed colours hold red in the lowest byte: 0xFF0000 is blue and comes out as #0000ff in the
  // metadata.
  d.channels = {{"DAPI", 0xFF0000}, {"\xC2\xB5-GFP \xF0\x9F\x98\x80", 0x00FF00}};  // "µ-GFP 😀"
  d.calibration = 0.5;
  d.writeFrames = false;  // missing frames read as zeros; the JSON does not read frames
  return d;
}

TEST(ServerJson, FileWithoutExperiment) {
  const DocSpec d = twoChannelDoc();
  ServedDoc served(d, "plain.tqv");
  const std::string& path = served.path();
  httplib::Client& c = served.client();

  const json meta = getJson(c, "/api/v1/image_metadata?doc_id=0123");
  // The larger side, 1000, lies between 512 and 1024, so full resolution is power 10, while the
  // volume level stays at 9. Without an experiment there are no loops, hence the empty index list
  // and the null position.
  const json want = json::parse(R"({"width":1000,"height":700,"bitdepth":12,"calibration":0.5,"is3d":false,
      "isRgb":false,"channelNames":["DAPI","µ-GFP 😀"],"channelColors":["#0000ff","#00ff00"],"binaryNames":[],
      "binaryColors":[],"allLoopIndices":[],"initialLoopPos":null,"imageTileSize":256,"volumeReqPower":9})");
  EXPECT_EQ(meta.dump(), want.dump());  // key order included
  // Compact UTF-8: no blanks between tokens, non-ASCII characters as themselves.
  const Answer raw = get(c, "/api/v1/image_metadata?doc_id=x");
  EXPECT_NE(raw.body.find("\"channelNames\":[\"DAPI\",\"\xC2\xB5-GFP \xF0\x9F\x98\x80\"]"), std::string::npos)
      << raw.body;

  const json info = getJson(c, "/api/v1/image_info?doc_id=0123");
  // A second reader, opened on the same file beside the server, supplies expected values, so the
  // route is compared with the reader and not with numbers written here.
  tqv::TqvReader reader(path);
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  std::vector<std::string> wantKeys;
  for (const auto& [k, v] : reader.generalImageInfo().items()) wantKeys.push_back(k);
  // The count guards the comparison below: if the reader gave no keys, an answer lacking the same
  // keys would pass unnoticed.
  ASSERT_EQ(wantKeys.size(), 12u);
  for (const char* k : {"imageTextInfo", "experimentData", "customMetadata", "acquisitionDetails"})
    wantKeys.push_back(k);
  EXPECT_EQ(keys, wantKeys);
  for (const auto& [k, v] : reader.generalImageInfo().items()) EXPECT_EQ(info[k], v) << k;
  EXPECT_EQ(info["imageTextInfo"], json::object());
  EXPECT_EQ(info["experimentData"], json::array());
  EXPECT_EQ(info["customMetadata"], json::array());
  const std::string details = dataUrlText(info["acquisitionDetails"]);
  expectPythonStyleText(details);
  EXPECT_EQ(json::parse(details), reader.pictureMetadata().sPicturePlanes.to_table());
  // µ as one escape, the emoji beyond the basic plane as its two UTF-16 units.
  EXPECT_NE(details.find("\\u00b5-GFP \\ud83d\\ude00"), std::string::npos) << details;

  EXPECT_EQ(getJson(c, "/api/v1/image_recorded_data?doc_id=0123"), reader.recordedData().to_table());
  // A file without a Z loop has no volume; the route answers this with status 200 and a JSON null,
  // not with an error.
  EXPECT_TRUE(getJson(c, "/api/v1/volume_info?doc_id=0123&seqindex=0&reqpower=9").is_null());
}

TEST(ServerJson, TimeLapseOverAZStack) {
  DocSpec d;
  d.width = 200;
  d.height = 100;
  // The 63 frames are 3 time points of 21 planes. The plane runs fastest, so a frame is t × 21 +
  // z: frame 22 is t 1, z 1 and frame 62 is t 2, z 20.
  d.frames = 63;
  d.channels = {{"Mono", 0xFFFFFF}};
  d.experiment = std::make_shared<const tqv::ExperimentLevel>(timeLevel(3, {zLevel(21, 0.5)}));
  d.writeFrames = false;
  tqv::ImageTextInfo text;
  text.sAuthor = "Zo\xC3\xAB";  // "Zoë"
  text.sDescription = "cells";
  d.textInfo = std::make_shared<const tqv::ImageTextInfo>(text);
  ServedDoc served(d, "tz.tqv");
  const std::string& path = served.path();
  httplib::Client& c = served.client();

  const json meta = getJson(c, "/api/v1/image_metadata?doc_id=a");
  EXPECT_EQ(meta["is3d"], true);
  EXPECT_EQ(meta["volumeReqPower"], 8);  // 200 × 100: power 8 is below 9
  ASSERT_EQ(meta["allLoopIndices"].size(), 63u);
  EXPECT_EQ(meta["allLoopIndices"][0].dump(), R"({"t":0,"z":0})");
  EXPECT_EQ(meta["allLoopIndices"][22].dump(), R"({"t":1,"z":1})");
  EXPECT_EQ(meta["allLoopIndices"][62].dump(), R"({"t":2,"z":20})");
  EXPECT_EQ(meta["initialLoopPos"].dump(), R"({"t":0,"z":10})");  // the stack's home plane

  const json info = getJson(c, "/api/v1/image_info?doc_id=a");
  EXPECT_EQ(info["imageTextInfo"]["author"], "Zo\xC3\xAB");
  EXPECT_EQ(info["imageTextInfo"]["description"], "cells");
  tqv::TqvReader reader(path);
  // The chain runs from the outermost loop inwards, the same order as experimentData, so index i
  // means the same loop in both.
  const auto levels = reader.experiment()->chain();
  ASSERT_EQ(info["experimentData"].size(), 2u);
  const char* classNames[] = {"time", "z-stack"};
  const char* loopNames[] = {"Time Loop", "Z-Stack Loop"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json& e = info["experimentData"][i];
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ClassName", "LoopName", "InfoData"}));
    EXPECT_EQ(e["ClassName"], classNames[i]);
    EXPECT_EQ(e["LoopName"], loopNames[i]);
    const std::string table = dataUrlText(e["InfoData"]);
    expectPythonStyleText(table);
    EXPECT_EQ(json::parse(table), levels[i]->to_table());
  }
  // Frames in the second time point describe their own stack; indexes outside the frames
  // describe the stack of frame 0.
  const json v = getJson(c, "/api/v1/volume_info?doc_id=a&seqindex=30&reqpower=8");
  // Frame 30 = 21 + 9 lies in the second time point, so its stack runs from frame 21 to 41.
  ASSERT_EQ(v["slices"].size(), 21u);  // 21 planes: all of them (fewer than 32)
  for (size_t z = 0; z < 21; ++z) EXPECT_EQ(v["slices"][z]["seqIndex"], 21 + z);
  // The tile route answers 500 for a frame index out of range; this route accepts it and falls
  // back to the first stack.
  for (const char* idx : {"-5", "63", "1000"}) {
    const json v0 = getJson(c, std::string("/api/v1/volume_info?doc_id=a&reqpower=8&seqindex=") + idx);
    ASSERT_EQ(v0["slices"].size(), 21u) << idx;
    EXPECT_EQ(v0["slices"][20]["seqIndex"], 20) << idx;
  }
}

TEST(ServerJson, VolumeGeometryOfTheWorkedExamples) {
  // Rows with a refusal fill the expected numbers with zeros; the loop leaves such a row before
  // they would be compared.
  struct Case {
    const char* name;
    uint32_t width, height, planes;
    double calibration, zStep;
    int reqpower;
    size_t slices, step;
    int64_t xCount, yCount;
    double xSize, zSize;
    size_t tilesPerSlice;
    const char* refusal = nullptr;  // the reason of a 500 answer, in its error line
  };
  // The depth is (planes - 1) × zStep even when planes are skipped: 199 × 0.5 = 99.5 in the first
  // row, though its last slice is plane 198. The number of slices is rounded up, 200 / 3 giving
  // 67. A width is level pixels times ratio times calibration: 512 × 4 × 0.1625 = 332.8. The
  // uncalibrated row ignores its step of 3.0, and 9 steps of 1 give 9.0. In the last row a width
  // of 1 at a ratio of 4 leaves no pixel.
  const Case cases[] = {
      // 2048² at 0.1625 µm/px, 200 planes 0.5 µm apart, level 9: planes wanted 85, step 3.
      {"fine stack", 2048, 2048, 200, 0.1625, 0.5, 9, 67, 3, 512, 512, 332.8, 99.5, 4},
      // 40 planes 2 µm apart: 32 planes wanted, step 2.
      {"coarse stack", 2048, 2048, 40, 0.1625, 2.0, 9, 20, 2, 512, 512, 332.8, 78.0, 4},
      // Uncalibrated: sizes in pixels of the level times the ratio, z steps of 1.
      {"uncalibrated", 1000, 600, 10, -1, 3.0, 8, 10, 1, 250, 150, 1000.0, 9.0, 1},
      // Edge tiles are clipped: a 600-pixel level has tiles of 256, 256 and 88.
      {"clipped tiles", 1200, 300, 4, 1.0, 1.0, 10, 4, 1, 600, 150, 1200.0, 3.0, 3},
      // The full-resolution level: a ratio of 1.
      {"full resolution", 600, 40, 3, 1.0, 1.0, 10, 3, 1, 600, 40, 600.0, 2.0, 3},
      // Refused levels: larger than a volume is made of, above the frame's size, below 2^2, and
      // one of no pixels (a column image reduced below one pixel's width).
      {"level above the volume limit", 4096, 8, 2, 1.0, 1.0, 12, 0, 0, 0, 0, 0, 0, 0,
       "ValueError: Requested power too high for a volume (over max 11): 12"},
      {"level above the frame", 1000, 600, 2, 1.0, 1.0, 11, 0, 0, 0, 0, 0, 0, 0,
       "ValueError: Unexpected downsize: 2048"},
      {"level 1", 1000, 600, 2, 1.0, 1.0, 1, 0, 0, 0, 0, 0, 0, 0, "ValueError: Unexpected downsize: 2"},
      {"level of no pixels", 1, 2048, 2, 1.0, 1.0, 9, 0, 0, 0, 0, 0, 0, 0, "float division by zero"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DocSpec d;
    d.width = k.width;
    d.height = k.height;
    d.frames = k.planes;
    d.bits = 8;
    d.calibration = k.calibration;
    d.experiment = std::make_shared<const tqv::ExperimentLevel>(zLevel(k.planes, k.zStep));
    d.writeFrames = false;  // the geometry reads no frame
    ServedDoc served(d, "z.tqv");
    httplib::Client& c = served.client();
    const std::string query = "/api/v1/volume_info?doc_id=z&seqindex=0&reqpower=" + std::to_string(k.reqpower);
    if (k.refusal) {
      served.server().takeErrorLines();
      EXPECT_EQ(get(c, query).status, 500);
      const std::vector<std::string> lines = served.server().takeErrorLines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(k.refusal), std::string::npos) << lines[0];
      continue;
    }
    const json v = getJson(c, query);
    std::vector<std::string> keys;
    for (const auto& [key, val] : v.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"xCount", "yCount", "zCount", "xSize", "ySize", "zSize", "slices"}));
    EXPECT_EQ(v["xCount"], k.xCount);
    EXPECT_EQ(v["yCount"], k.yCount);
    EXPECT_EQ(v["zCount"], k.slices);
    EXPECT_DOUBLE_EQ(v["xSize"].get<double>(), k.xSize);
    // Pixels are square, so the height follows from the pixel size of the width: 1200 / 600 × 150
    // = 300 in the row with clipped tiles.
    EXPECT_DOUBLE_EQ(v["ySize"].get<double>(), k.xSize / k.xCount * k.yCount);
    EXPECT_DOUBLE_EQ(v["zSize"].get<double>(), k.zSize);
    ASSERT_EQ(v["slices"].size(), k.slices);
    for (size_t s = 0; s < k.slices; ++s) {
      const json& slice = v["slices"][s];
      // seqIndex counts frames, not slices: with a step of 3 the slices name frames 0, 3, 6 and so
      // on up to 198.
      ASSERT_EQ(slice["seqIndex"], s * k.step);
      ASSERT_EQ(slice["tiles"].size(), k.tilesPerSlice);
    }
    // The tile grid: rows first, clipped at the level's edges.
    int64_t area = 0;
    for (const json& t : v["slices"][0]["tiles"]) {
      EXPECT_EQ(t.dump().find("\"x\""), 1u);  // keys x, y, w, h, reqPower, xTile, yTile
      EXPECT_EQ(t["xTile"].get<int64_t>() * 256, t["x"].get<int64_t>());
      EXPECT_EQ(t["yTile"].get<int64_t>() * 256, t["y"].get<int64_t>());
      // In the 600-pixel level the third tile starts at x = 512 and is min(256, 600 - 512) = 88
      // pixels wide.
      EXPECT_EQ(t["w"], std::min<int64_t>(256, k.xCount - t["x"].get<int64_t>()));
      EXPECT_EQ(t["h"], std::min<int64_t>(256, k.yCount - t["y"].get<int64_t>()));
      EXPECT_EQ(t["reqPower"], k.reqpower);
      area += t["w"].get<int64_t>() * t["h"].get<int64_t>();
    }
    // The clipped tiles must add up to the whole level: (256 + 256 + 88) × 150 = 90000 = 600 ×
    // 150. A missing or repeated tile would change the sum.
    EXPECT_EQ(area, k.xCount * k.yCount);
  }
}

TEST(ServerJson, WellsSplitThePositionLoop) {
  DocSpec d;
  d.frames = 12;  // 4 positions (2 wells of 2) × 3 planes
  d.channels = {{"Mono", 0xFFFFFF}};
  // The experiment itself has only a loop of 4 positions. The wells come from the two custom
  // chunks below, the second of which assigns each frame to a well.
  d.experiment = std::make_shared<const tqv::ExperimentLevel>(pointsLevel(4, {zLevel(3, 1.0)}));
  d.writeFrames = false;
  tqv::WellplateDesc plate;
  plate.name = "Plate";
  plate.rows = 1;
  plate.columns = 2;
  plate.rowNaming = "letter";
  plate.columnNaming = "number";
  d.chunks.push_back({"CustomData|WellPlateDesc_0!", plate.to_lv()});
  std::string table = "[";
  for (int f = 0; f < 12; ++f) {
    // Frames 0 to 5 belong to well 0, named A1, and frames 6 to 11 to well 1, named A2, since a
    // well has 2 positions × 3 planes.
    const int well = f / 6;
    table += (f ? ", " : "") + std::string("{\"seqIndex\": ") + std::to_string(f) +
             ", \"wellIndex\": " + std::to_string(well) + ", \"wellName\": \"A" + std::to_string(well + 1) + "\"}";
  }
  d.chunks.push_back({"CustomData|WellPlateFrameInfoZJSON!", zlibCompress(table + "]")});
  ServedDoc served(d, "plate.tqv");
  httplib::Client& c = served.client();

  const json meta = getJson(c, "/api/v1/image_metadata?doc_id=p");
  ASSERT_EQ(meta["allLoopIndices"].size(), 12u);
  EXPECT_EQ(meta["allLoopIndices"][0].dump(), R"({"w":0,"m":0,"z":0})");
  EXPECT_EQ(meta["allLoopIndices"][4].dump(), R"({"w":0,"m":1,"z":1})");
  // The position index m restarts in each well. Frame 7 = 2 × 3 + 1 is plane 1 of position 2, the
  // first position of well 1, which gives w 1, m 0, z 1.
  EXPECT_EQ(meta["allLoopIndices"][7].dump(), R"({"w":1,"m":0,"z":1})");
  EXPECT_EQ(meta["allLoopIndices"][11].dump(), R"({"w":1,"m":1,"z":2})");
  EXPECT_EQ(meta["initialLoopPos"].dump(), R"({"w":0,"m":0,"z":1})");
  // The stack of a frame in the second well stays in that well and position.
  const json v = getJson(c, "/api/v1/volume_info?doc_id=p&seqindex=10&reqpower=5");
  ASSERT_EQ(v["slices"].size(), 3u);
  for (size_t z = 0; z < 3; ++z) EXPECT_EQ(v["slices"][z]["seqIndex"], 9 + z);
}

TEST(ServerJson, RgbAndBinaryLayers) {
  DocSpec d;
  d.width = 40;
  d.height = 30;
  d.comps = 3;
  d.bits = 8;
  d.rgbPlane = true;
  d.writeFrames = false;
  d.layers = {{3, 0x00FFFF, "Nuclei", [](uint64_t, uint64_t, uint64_t) { return 0u; }},
              {7, 0x8040C0, "Cells", [](uint64_t, uint64_t, uint64_t) { return 0u; }}};
  ServedDoc served(d, "rgb.tqv");
  httplib::Client& c = served.client();
  const json meta = getJson(c, "/api/v1/image_metadata?doc_id=r");
  EXPECT_EQ(meta["isRgb"], true);
  // The spec lists no channels, so these names and colours come with the RGB layout, in the order
  // blue, green, red.
  EXPECT_EQ(meta["channelNames"].dump(), R"(["Blue","Green","Red"])");
  EXPECT_EQ(meta["channelColors"].dump(), R"(["#0000ff","#00ff00","#ff0000"])");
  EXPECT_EQ(meta["binaryNames"].dump(), R"(["Nuclei","Cells"])");
  EXPECT_EQ(meta["binaryColors"].dump(), R"(["#ffff00","#c04080"])");
  EXPECT_EQ(meta["calibration"], 0.0);
  EXPECT_EQ(meta["imageTileSize"], 256);
  EXPECT_EQ(meta["volumeReqPower"], 6);
}

TEST(ServerJson, EveryIdentifierReachesTheOneDocument) {
  // Two opens of the same file leave one working model.
  ServedDoc served(twoChannelDoc(), "plain.tqv");
  tqvserver::set_file_model(served.path(), tqvserver::shellProviderSettings());
  httplib::Client& c = served.client();
  const std::string first = get(c, "/api/v1/image_metadata?doc_id=0123456789abcdef0123456789abcdef").body;
  // Without this check, failed requests with empty bodies would compare equal below and the test
  // would pass.
  EXPECT_FALSE(first.empty());
  // The doc_id has to be present, but its value selects nothing: empty, unknown and
  // percent-encoded values give the same bytes.
  for (const char* id : {"", "other", "%F0%9F%98%80", "a%20b"})
    EXPECT_EQ(get(c, std::string("/api/v1/image_metadata?doc_id=") + id).body, first) << id;
}

TEST(ServerJson, ColourTextOfFractionsAndPackedNumbers) {
  // Fractions are scaled by 255 and cut off, not rounded: 0.5 gives 127.5 and so 7f.
  EXPECT_EQ(tqvserver::color_as_html_string(std::array<double, 3>{0.0, 0.5, 1.0}), "#007fff");
  EXPECT_EQ(tqvserver::color_as_html_string(int64_t{0x0000FF}), "#ff0000");
  // The bytes are written lowest first: 56, 34, 12.
  EXPECT_EQ(tqvserver::color_as_html_string(int64_t{0x123456}), "#563412");
  // 0.999 × 255 = 254.7 gives fe and 0.0039 × 255 = 0.99 gives 00, where rounding would give ff
  // and 01.
  EXPECT_EQ(tqvserver::color_as_html_string(std::array<double, 3>{0.999, 0.0039, 0.0}), "#fe0000");
}

}  // namespace
