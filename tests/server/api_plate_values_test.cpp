// Plate values over HTTP: every measure and statistic of a written plate file against values
// worked out from the sample, label and recorded-data functions the file was written from
// (wells without frames, wells with different field counts, a missing frame); batches of wells
// give the values of one request; the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "experiment_levels.h"
#include "server_support.h"
#include "tools/variant_xml.h"
#include "tqvfile/chunk_names.h"
#include "tqvfile/wellplate.h"

namespace {

using namespace servertest;
using json = nlohmann::ordered_json;

// A 4 x 6 plate with 5 wells imaged over 11 points (fields as the layout makes them of the plate
// table); 2 time points; frame 3 (B2 at the first time point) is missing from the file.
struct PlateDoc {
  DocSpec d;
  std::vector<std::pair<int64_t, int64_t>> wellOfPoint;  // (row, column) per point
  uint32_t points = 0;
  std::vector<double> temperature;  // a recorded column, per frame
};

PlateDoc plateDoc() {
  PlateDoc p;
  p.wellOfPoint = {{0, 0}, {0, 0}, {0, 0}, {1, 1}, {1, 1}, {2, 2}, {2, 2}, {3, 3}, {3, 3}, {0, 5}, {0, 5}};
  p.points = static_cast<uint32_t>(p.wellOfPoint.size());
  const uint32_t T = 2;
  DocSpec& d = p.d;
  d.width = 40;
  d.height = 30;
  d.comps = 2;
  d.bits = 16;
  d.frames = T * p.points;
  d.channels = {{"A", 0xFF0000}, {"B", 0x00FF00}};
  d.experiment = std::make_shared<const tqv::ExperimentLevel>(timeLevel(T, {pointsLevel(p.points)}));
  d.frameMissing = [](uint64_t f) { return f == 3; };
  d.sample = [](uint64_t f, uint64_t y, uint64_t x, uint64_t c) {
    const uint32_t h = mix(f, y, x, c);
    return static_cast<double>(h % 13 == 0 ? 60000 : h % 3000);
  };
  // f + 1 squares of 4 x 4 in a row, ids 10, 20, …
  d.layers = {{3, 0x00FFFF, "Cells", [](uint64_t f, uint64_t y, uint64_t x) -> uint32_t {
                 const uint64_t k = x / 5;
                 return y >= 2 && y < 6 && x % 5 < 4 && k <= f % 7 ? static_cast<uint32_t>(10 * (k + 1)) : 0u;
               }}};
  json table = json::array();
  for (uint32_t seq = 0; seq < d.frames; ++seq) {
    const auto [row, col] = p.wellOfPoint[seq % p.points];
    table.push_back({{"plateIndex", 0},
                     {"plateUuid", "{plate-0}"},
                     {"seqIndex", seq},
                     {"wellIndex", row * 6 + col},
                     {"wellName", std::string(1, static_cast<char>('A' + row)) + std::to_string(col + 1)},
                     {"wellColIndex", col},
                     {"wellRowIndex", row}});
  }
  tqv::WellplateDesc desc;
  desc.name = "Assay";
  desc.rows = 4;
  desc.columns = 6;
  desc.rowNaming = "letter";
  desc.columnNaming = "number";
  for (uint32_t seq = 0; seq < d.frames; ++seq) p.temperature.push_back(36.0 + 0.125 * seq);
  d.chunks = {{"CustomData|WellPlateDesc_0!", desc.to_lv()},
              {"CustomData|WellPlateFrameInfoZJSON!", zlibCompress(table.dump())},
              {std::string(tqv::TQV_CHUNK_NAME_CustomDataVar),
               tqvtool::recordedDataXml({{"TEMP", "Temperature", "°C", 3, d.frames}})},
              {"CustomData|TEMP!", tqvtool::f64Array(p.temperature)}};
  return p;
}

// The statistic of channel c of frame f, worked out sample by sample.
double expectedIntensity(const DocSpec& d, uint64_t f, uint64_t c, const std::string& stat) {
  std::vector<double> v;
  for (uint64_t y = 0; y < d.height; ++y)
    for (uint64_t x = 0; x < d.width; ++x) v.push_back(d.sample(f, y, x, c));
  long double sum = 0;
  for (double x : v) sum += x;
  const double mean = static_cast<double>(sum / v.size());
  if (stat == "mean") return mean;
  if (stat == "sum") return static_cast<double>(sum);
  if (stat == "max") return *std::max_element(v.begin(), v.end());
  if (stat == "std") {
    long double sq = 0;
    for (double x : v) sq += (x - mean) * (x - mean);
    return std::sqrt(static_cast<double>(sq / v.size()));
  }
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Objects of frame f: their pixel counts by id.
std::map<uint32_t, double> objectPixels(const DocSpec& d, uint64_t f) {
  std::map<uint32_t, double> out;
  for (uint64_t y = 0; y < d.height; ++y)
    for (uint64_t x = 0; x < d.width; ++x)
      if (const uint32_t id = d.layers[0].label(f, y, x)) out[id] += 1;
  return out;
}

class ServerPlateValues : public ::testing::Test {
 protected:
  void SetUp() override { served_ = std::make_unique<ServedDoc>(doc_.d, "assay.tqv"); }
  json values(const std::string& query, int status = 200) {
    const Answer a = get(served_->client(), "/api/v1/plate_values?doc_id=x" + query);
    EXPECT_EQ(a.status, status) << query << ": " << a.body;
    return a.status == 200 ? json::parse(a.body) : json();
  }
  /// The frame of each well's fields at time point t, by well name, from the plate layout (the
  /// first of the field's frames at that time point; absent where the file lacks it).
  std::map<std::string, std::vector<std::optional<uint64_t>>> fieldFrames(uint32_t t) {
    std::map<std::string, std::vector<std::optional<uint64_t>>> out;
    const json layout = json::parse(get(served_->client(), "/api/v1/plate_layout?doc_id=x").body);
    for (const json& w : layout["plates"][0]["wells"]) {
      auto& fields = out[w["name"].get<std::string>()];
      for (const json& f : w["fields"]) {
        std::optional<uint64_t> seq;
        for (const json& s : f["seqindexes"])
          if (!seq && s.get<uint64_t>() / doc_.points == t) seq = s.get<uint64_t>();
        if (seq && doc_.d.frameMissing(*seq)) seq.reset();
        fields.push_back(seq);
      }
    }
    return out;
  }
  PlateDoc doc_ = plateDoc();
  std::unique_ptr<ServedDoc> served_;
};

TEST_F(ServerPlateValues, EveryMeasureAndStatisticIsTheWrittenFramesOne) {
  struct Case {
    std::string query;
    std::function<double(uint64_t seq)> want;
  };
  const DocSpec& d = doc_.d;
  std::vector<Case> cases;
  for (const char* stat : {"mean", "median", "sum", "max", "std"})
    cases.push_back({std::string("&measure=intensity&channel=1&stat=") + stat,
                     [&, stat](uint64_t f) { return expectedIntensity(d, f, 1, stat); }});
  cases.push_back(
      {"&measure=objects&binlayer=0&stat=count", [&](uint64_t f) { return double(objectPixels(d, f).size()); }});
  cases.push_back({"&measure=objects&binlayer=0&column=pixels&stat=sum", [&](uint64_t f) {
                     double s = 0;
                     for (const auto& [id, n] : objectPixels(d, f)) s += n;
                     return s;
                   }});
  cases.push_back({"&measure=objects&binlayer=0&column=id&stat=median", [&](uint64_t f) {
                     std::vector<double> ids;
                     for (const auto& [id, n] : objectPixels(d, f)) ids.push_back(id);
                     return ids.size() % 2 ? ids[ids.size() / 2] : (ids[ids.size() / 2 - 1] + ids[ids.size() / 2]) / 2;
                   }});
  cases.push_back({"&measure=recorded&column=TEMP", [&](uint64_t f) { return doc_.temperature[f]; }});
  for (uint32_t t = 0; t < 2; ++t) {
    const uint64_t seqindex = t * doc_.points + 5;  // C3's first field at time point t
    const auto frames = fieldFrames(t);
    for (const Case& c : cases) {
      const json v = values("&seqindex=" + std::to_string(seqindex) + c.query);
      ASSERT_EQ(v["wells"].size(), 5u) << c.query;
      double lo = INFINITY, hi = -INFINITY;
      for (const json& w : v["wells"]) {
        const auto& want = frames.at(w["name"].get<std::string>());
        ASSERT_EQ(w["fields"].size(), want.size()) << c.query << " " << w["name"];
        double sum = 0;
        int n = 0;
        for (size_t k = 0; k < want.size(); ++k) {
          if (!want[k]) {
            EXPECT_TRUE(w["fields"][k].is_null()) << c.query << " " << w["name"];
            continue;
          }
          const double e = c.want(*want[k]);
          EXPECT_NEAR(w["fields"][k].get<double>(), e, 1e-9 * std::max(1.0, std::abs(e)))
              << c.query << " " << w["name"] << " " << k;
          sum += e, ++n;
        }
        EXPECT_NEAR(w["value"].get<double>(), sum / n, 1e-9 * std::max(1.0, std::abs(sum / n))) << c.query;
        lo = std::min(lo, sum / n), hi = std::max(hi, sum / n);
      }
      EXPECT_NEAR(v["min"].get<double>(), lo, 1e-9 * std::max(1.0, std::abs(lo)));
      EXPECT_NEAR(v["max"].get<double>(), hi, 1e-9 * std::max(1.0, std::abs(hi)));
    }
  }
  // Where they lie, as the layout says.
  const json v = values("&seqindex=0&measure=intensity&channel=0");
  std::set<std::string> names;
  for (const json& w : v["wells"])
    names.insert(w["name"].get<std::string>() + "@" + w["row"].dump() + "," + w["col"].dump());
  EXPECT_EQ(names, (std::set<std::string>{"A1@0,0", "B2@1,1", "C3@2,2", "D4@3,3", "A6@0,5"}));
}

TEST_F(ServerPlateValues, BatchesGiveTheValuesOfOneRequestAndRefusalsAreNamed) {
  const json all = values("&seqindex=0&measure=intensity&channel=0&stat=median");
  json batched = json::array();
  for (const char* batch : {"3,0", "4", "1,2"}) {
    const json part = values(std::string("&seqindex=0&measure=intensity&channel=0&stat=median&wells=") + batch);
    for (const json& w : part["wells"]) batched.push_back(w);
  }
  std::sort(batched.begin(), batched.end(), [](const json& a, const json& b) { return a["index"] < b["index"]; });
  EXPECT_EQ(batched, all["wells"]);
  // The missing frame's field has no value; its well's value is that of its other field.
  for (const json& w : all["wells"])
    if (w["name"] == "B2") {
      EXPECT_TRUE(w["fields"][1].is_null()) << w.dump();
      EXPECT_EQ(w["value"], w["fields"][0]);
    }
  // Asked again (cached), the same.
  EXPECT_EQ(values("&seqindex=0&measure=intensity&channel=0&stat=median"), all);

  for (const auto& [query, message] : std::vector<std::pair<std::string, std::string>>{
           {"&seqindex=0&measure=volume", "measure must be"},
           {"&seqindex=0&measure=intensity&channel=5", "channel 5"},
           {"&seqindex=0&measure=intensity", "needs a channel"},
           {"&seqindex=0&measure=intensity&channel=0&stat=mode", "stat for intensity"},
           {"&seqindex=0&measure=objects&binlayer=4", "binlayer 4"},
           {"&seqindex=0&measure=objects&binlayer=0&column=volume&stat=mean", "no numeric column volume"},
           {"&seqindex=0&measure=recorded&column=PRESSURE", "no column PRESSURE"},
           {"&seqindex=0&measure=intensity&channel=0&wells=9", "well 9"},
       }) {
    const Answer a = get(served_->client(), "/api/v1/plate_values?doc_id=x" + query);
    EXPECT_EQ(a.status, 500) << query;
  }
  auto lines = served_->server().takeErrorLines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_NE(lines[6].find("no column PRESSURE"), std::string::npos) << lines[6];
  EXPECT_EQ(get(served_->client(), "/api/v1/plate_values?doc_id=x&seqindex=0").status, 422);
  // A file without a plate says so.
  DocSpec plain;
  served_->replace(plain, "plain.tqv");
  EXPECT_EQ(get(served_->client(), "/api/v1/plate_values?doc_id=x&seqindex=0&measure=intensity&channel=0").status, 500);
  lines = served_->server().takeErrorLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no well plate"), std::string::npos) << lines[0];
}

}  // namespace

namespace {

// The plate sheet with every field: each well's cell a montage of its fields' pictures, each as
// the thumbnail of that frame at the montage's size.
TEST_F(ServerPlateValues, TheSheetShowsEveryFieldOfAWell) {
  const std::string luts = lutsParam("[16.0, 16.0]");
  const Answer sheet =
      get(served_->client(), "/api/v1/plate_sheet?doc_id=x&seqindex=0&cell=64&fields=all&format=png" + luts);
  ASSERT_EQ(sheet.status, 200) << sheet.body;
  const Rgb8 s = decodePng(sheet.body);
  ASSERT_EQ(s.width, 6u * 64);
  const json layout = json::parse(get(served_->client(), "/api/v1/plate_layout?doc_id=x").body);
  size_t compared = 0;
  for (const json& w : layout["plates"][0]["wells"]) {
    ASSERT_EQ(w["fields"].size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
      const uint64_t seq = w["fields"][k]["seqindexes"][0].get<uint64_t>();
      if (doc_.d.frameMissing(seq)) continue;
      const Answer t = get(served_->client(),
                           "/api/v1/thumbnail?doc_id=x&size=32&format=png&seqindex=" + std::to_string(seq) + luts);
      ASSERT_EQ(t.status, 200);
      const Rgb8 thumb = decodePng(t.body);
      // Fitted and centred in the field's 32 x 32 square of the well's cell (2 x 2 grid).
      const uint64_t top = w["row"].get<uint64_t>() * 64 + (k / 2) * 32 + (32 - thumb.height) / 2;
      const uint64_t left = w["column"].get<uint64_t>() * 64 + (k % 2) * 32 + (32 - thumb.width) / 2;
      for (uint32_t y = 0; y < thumb.height; ++y)
        ASSERT_EQ(std::memcmp(&s.pixels[((top + y) * s.width + left) * 3], &thumb.pixels[size_t{y} * thumb.width * 3],
                              thumb.width * 3),
                  0)
            << w["name"] << " field " << k << " row " << y;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 9u);
}

}  // namespace
