/*
 * Exercises the two well plate records of the library, the plate description and the per-frame
 * well table, through the bytes they are stored as. Small helpers build those bytes in memory:
 * JSON text is deflated for the frame table, and a node tree is encoded for the description, so
 * the tests need no sample file. The good paths check decoded values, defaults and name fallbacks.
 * The failure paths check both the exception type and a fragment of its message, so rewording an
 * error can break them.
 */
#include "tqvfile/wellplate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/zlib_stream.h"
#include "tqvfile/errors.h"
#include "tqvfile/lite_variant.h"

using namespace tqv;
using ::testing::HasSubstr;

namespace {

std::string zjson(const std::string& text) {
  return detail::zlibDeflate(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Wells are numbered row by row on a plate four columns wide: well 5 gets column 1 and row 1, well
// 9 gets column 1 and row 2. The expectations on the parsed table rely on this layout.
std::string frame(int seq, int well, const std::string& extra = "") {
  return "{\"plateIndex\": 0, \"plateUuid\": \"u-1\", \"seqIndex\": " + std::to_string(seq) +
         ", \"wellIndex\": " + std::to_string(well) + ", \"wellName\": \"W" + std::to_string(well) +
         "\", \"wellColIndex\": " + std::to_string(well % 4) + ", \"wellRowIndex\": " + std::to_string(well / 4) +
         extra + "}";
}

std::string plateDescChunk(const std::vector<std::pair<std::string, LVValue>>& fields) {
  LVNode desc;
  // Whatever is not a string is tagged INT32, so a floating-point field would need its own case
  // here.
  for (const auto& [k, v] : fields) desc.add(k, v, v.isString() ? LVType::STRING : LVType::INT32);
  LVNode tree;
  tree.addLevel("PlateDesc", desc);
  return encode_lv(tree);
}

}  // namespace

TEST(Wellplate, DescriptionReadsPlateDescOrDefaults) {
  auto d = WellplateDesc::from_lv(plateDescChunk(
      {{"name", "96 well"}, {"rows", 8}, {"columns", 12}, {"rowNaming", "letter"}, {"columnNaming", "number"}}));
  EXPECT_EQ(d.name, "96 well");
  EXPECT_EQ(d.rows, 8);
  EXPECT_EQ(d.columns, 12);
  EXPECT_EQ(d.rowNaming, "letter");
  EXPECT_EQ(d.columnNaming, "number");

  // A tree without a PlateDesc level is no error: its rows value is ignored and the result equals
  // a default description.
  LVNode other;
  other.addLevel("Other", LVNode().add("rows", 3, LVType::INT32));
  EXPECT_EQ(WellplateDesc::from_lv(encode_lv(other)), WellplateDesc{});

  // An undeclared key inside PlateDesc is refused, and the message must name it. Frame table items
  // differ: there such keys are dropped.
  try {
    WellplateDesc::from_lv(plateDescChunk({{"rows", 8}, {"wells", 96}}));
    FAIL() << "undeclared key accepted";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("wells"));
  }
}

TEST(Wellplate, FrameInfoCountsDistinctWells) {
  std::string text = "[";
  // Twelve frames over the wells 0, 5 and 9, so a count of frames (12) cannot pass for a count of
  // distinct wells (3).
  const int wells[] = {0, 0, 0, 0, 5, 5, 5, 5, 9, 9, 9, 9};
  for (int i = 0; i < 12; ++i) text += (i ? ", " : "") + frame(i, wells[i]);
  text += "]";
  auto info = WellplateFrameInfo::from_json(zjson(text));
  ASSERT_EQ(info.size(), 12u);
  EXPECT_EQ(info.nwells(), 3u);
  EXPECT_EQ(info[5].seqIndex, 5);
  EXPECT_EQ(info[5].wellIndex, 5);
  EXPECT_EQ(info[5].wellName, "W5");
  EXPECT_EQ(info[5].wellColIndex, 1);
  EXPECT_EQ(info[9].wellRowIndex, 2);
  EXPECT_EQ(info.at(11).plateUuid, "u-1");
  EXPECT_THROW(info.at(12), InvalidArgumentError);

  auto empty = WellplateFrameInfo::from_json(zjson("[]"));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.nwells(), 0u);
}

// wellCompactName stands in when wellName is absent, empty or null; when both hold text, wellName
// wins. Undeclared keys are accepted but leave nothing in _unknown_fields.
TEST(Wellplate, ItemKeysBeyondTheFields) {
  struct Case {
    const char* what;
    std::string json;
    std::string wellName;
  };
  const Case cases[] = {
      {"compact name only", R"([{"wellIndex": 1, "wellCompactName": "A1"}])", "A1"},
      {"both names", R"([{"wellName": "A01", "wellCompactName": "A1"}])", "A01"},
      {"empty name", R"([{"wellName": "", "wellCompactName": "B2"}])", "B2"},
      {"null name", R"([{"wellName": null, "wellCompactName": "C3"}])", "C3"},
      {"undeclared key", R"([{"wellName": "D4", "tilt": 0.5, "extra": {"a": [1, 2]}}])", "D4"},
      {"UTF-8 name", "[{\"wellName\": \"\xC2\xB5-well \\u00e9\"}]", "\xC2\xB5-well \xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = WellplateFrameInfo::from_json(zjson(c.json));
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].wellName, c.wellName);
    EXPECT_TRUE(info[0]._unknown_fields.empty());
  }
}

TEST(Wellplate, FrameInfoBuiltFromMappingsOrItems) {
  WellplateFrameInfo info(LVList{LVMap{{"wellIndex", 3}, {"wellCompactName", "A3"}}, LVMap{{"wellIndex", 4}}});
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].wellName, "A3");
  // Appending a copy of the second item gives the wells 3, 4 and 4: three items but still two
  // distinct wells.
  info.push_back(info[1]);
  EXPECT_EQ(info.size(), 3u);
  EXPECT_EQ(info.nwells(), 2u);
  EXPECT_THROW(WellplateFrameInfo(LVList{LVMap{}, 7}), ValueError);
  EXPECT_EQ(WellplateFrameInfo(info.items()), info);
}

TEST(Wellplate, DamagedFrameTablesFailWithTypedErrors) {
  struct Case {
    const char* what;
    std::string data;
    bool runtime;  // RuntimeError, else ValueError
    const char* message;
  };
  // Half of a valid stream, so the header is intact and the failure must come from the missing
  // end.
  const std::string truncated = zjson("[" + frame(0, 1) + "]");
  const Case cases[] = {
      {"not zlib", "[{\"wellIndex\": 1}]", true, "decompressing"},
      {"truncated stream", truncated.substr(0, truncated.size() / 2), true, "truncated"},
      {"not JSON", zjson("[{wellIndex: 1}]"), true, "not valid JSON"},
      {"not UTF-8", zjson("[{\"wellName\": \"\xFF\xFE\"}]"), true, "not valid JSON"},
      {"empty text", zjson(""), true, "not valid JSON"},
      {"object, not array", zjson("{\"wellIndex\": 1}"), false, "expected an array"},
      {"number, not array", zjson("12"), false, "expected an array"},
      {"trailing text", zjson("[] []"), true, "not valid JSON"},
      {"nested array item", zjson("[[{\"wellIndex\": 1}]]"), false, "item 0"},
      {"element not an object", zjson("[{\"wellIndex\": 1}, 7]"), false, "item 1"},
      {"index as text", zjson("[{\"wellIndex\": \"five\"}]"), false, "wellIndex"},
      {"index fractional", zjson("[{\"wellIndex\": 1.5}]"), false, "wellIndex"},
      {"index out of range", zjson("[{\"seqIndex\": 18446744073709551615}]"), false, "seqIndex"},
      {"name as array", zjson("[{\"wellName\": [1]}]"), false, "wellName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      WellplateFrameInfo::from_json(c.data);
      FAIL() << "accepted";
    } catch (const RuntimeError& e) {
      EXPECT_TRUE(c.runtime) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    } catch (const ValueError& e) {
      EXPECT_FALSE(c.runtime) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(Wellplate, InflatedSizeAndItemCountAreCapped) {
  // The brackets and 5000 spaces inflate to 5002 bytes, which fits a cap of 6000 and exceeds one
  // of 4096.
  std::string text = "[" + std::string(5000, ' ') + "]";
  EXPECT_EQ(WellplateFrameInfo::from_json(zjson(text), 6000).size(), 0u);
  const std::string three = zjson("[{}, {\"wellIndex\": 2}, {}]");
  // The item cap is inclusive: three items pass with a cap of 3 and fail with 2. The two empty
  // objects share the default well index, hence two distinct wells.
  EXPECT_EQ(WellplateFrameInfo::from_json(three, 100, 3).nwells(), 2u);
  try {
    WellplateFrameInfo::from_json(three, 100, 2);
    FAIL() << "item cap ignored";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("more than 2 items"));
  }
  try {
    WellplateFrameInfo::from_json(zjson(text), 4096);
    FAIL() << "cap ignored";
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("larger than 4096"));
  }
}
