/*
 * Feeds hand-built maps of stored values to SampleSettings::from_map and checks what the accessors
 * return, what is rejected and what is written back. Most cases then pass the record through the
 * binary encoding and compare the result with the original. Between them the tests pin down three
 * outcomes for odd input: an error that names the field, a value kept in memory but left out of
 * the output, and a key held among the unknown fields.
 */
#include <gtest/gtest.h>

#include "tqvfile/errors.h"
#include "tqvfile/lite_variant.h"
#include "tqvfile/metadata/sample_settings.h"

namespace tqv {
namespace {

// Stores the record under the single key "r", encodes and decodes the tree, then rebuilds an R
// from what sits under that key. A difference from the input therefore means that writing,
// encoding or reading lost something.
template <class R>
R lvRoundTrip(const R& r) {
  LVNode tree;
  tree.addLevel("r", r.to_serializable_dict());
  return R::from_value(decode_lv(encode_lv(tree)).at("r"));
}

// One optical configuration in its stored form. The key defaults to 0, as the tests look at the
// name.
LVMap oc(const char* name, uint32_t key = 0) { return LVMap{{"uiOCTypeKey", key}, {"sOpticalConfigName", name}}; }

TEST(MetadataSampleSettings, DefaultsAndAccessors) {
  const SampleSettings d;
  EXPECT_EQ(d.objectiveMagnification(), 0.0);
  EXPECT_EQ(d.objectiveNumericAperture(), 0.0);
  EXPECT_EQ(d.refractiveIndex(), 0.0);
  EXPECT_EQ(d.dRelayLensZoom, 1.0);
  EXPECT_EQ(d.dCameraCalibrationZoom, 1.0);
  EXPECT_TRUE(d.opticalConfigurations().empty());
  EXPECT_EQ(d.cameraName(), "");

  const auto s = SampleSettings::from_map({
      {"pCameraSetting", LVMap{{"CameraUserName", "Cam 1"}, {"CameraUniqueName", "u"}}},
      {"pDeviceSetting", LVMap{{"m_sMicroscopeFullName", "Scope X"}}},
      {"pObjectiveSetting", LVMap{{"wsObjectiveName", "Plan 20x"},
                                  {"wsObjectiveCode", "P20"},
                                  {"dObjectiveMag", 20.0},
                                  {"dObjectiveNA", 0.75},
                                  {"dRefractIndex", 1.0}}},
      {"sOpticalConfigs", LVList{oc("DAPI"), oc("GFP", 2)}},
  });
  EXPECT_EQ(s.cameraName(), "Cam 1");
  EXPECT_EQ(s.microscopeName(), "Scope X");
  EXPECT_EQ(s.objectiveName(), "Plan 20x");
  EXPECT_EQ(s.objectiveCode(), "P20");
  EXPECT_EQ(s.objectiveMagnification(), 20.0);
  EXPECT_EQ(s.objectiveNumericAperture(), 0.75);
  EXPECT_EQ(s.refractiveIndex(), 1.0);
  // Names come out in stored order; the differing type keys, 0 and 2, do not affect it.
  EXPECT_EQ(s.opticalConfigurations(), (std::vector<std::string>{"DAPI", "GFP"}));
  EXPECT_EQ(lvRoundTrip(s), s);
}

TEST(MetadataSampleSettings, OpticalConfigsForms) {
  struct Case {
    const char* name;
    LVValue stored;
    std::optional<std::vector<std::string>> configs;  // absent: sOpticalConfigs is absent
  };
  // A mapping is read in the order its entries are stored, not by key: i0000000001 comes first
  // here and gives B before A. One entry that is not a mapping makes the whole sequence absent, so
  // A is not kept on its own.
  const Case cases[] = {
      {"mapping in stored order", LVMap{{"i0000000001", oc("B")}, {"i0000000000", oc("A")}},
       std::vector<std::string>{"B", "A"}},
      {"mapping with a plain number", LVMap{{"i0000000000", oc("A")}, {"i0000000001", 5}}, std::nullopt},
      {"empty mapping", LVMap{}, std::vector<std::string>{}},
      {"list", LVList{oc("A"), oc("B")}, std::vector<std::string>{"A", "B"}},
      {"null", LVValue{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = SampleSettings::from_map({{"sOpticalConfigs", c.stored}});
    EXPECT_EQ(s.sOpticalConfigs.has_value(), c.configs.has_value());
    // An absent sequence and an empty one both give no names, so has_value above is what tells
    // them apart.
    EXPECT_EQ(s.opticalConfigurations(), c.configs.value_or(std::vector<std::string>{}));
    // An absent sequence is not written; a present one is, and reads back the same.
    EXPECT_EQ(s.to_serializable_dict().find("sOpticalConfigs") != nullptr, c.configs.has_value());
    const SampleSettings back = lvRoundTrip(s);
    EXPECT_EQ(back.opticalConfigurations(), s.opticalConfigurations());
    // Whole records are compared just where a sequence was accepted; for the others the names
    // alone must match.
    if (c.configs) {
      EXPECT_EQ(back, s);
    }
  }
}

TEST(MetadataSampleSettings, StrictNestedRecordsAndDroppedKeys) {
  struct Case {
    const char* name;
    LVMap data;
    const char* mentions;
  };
  // Errors name the record type and the key, so a message leads to the nested record at fault.
  const Case cases[] = {
      {"objective key", {{"pObjectiveSetting", LVMap{{"dZoom", 2.0}}}}, "ObjectiveSetting.dZoom: unexpected key"},
      {"configuration key",
       {{"sOpticalConfigs", LVList{LVMap{{"sOpticalConfigName", "A"}, {"x", 1}}}}},
       "SampleSettingsOC.x: unexpected key"},
      {"configuration not a mapping", {{"sOpticalConfigs", LVList{LVValue(5)}}}, "sOpticalConfigs"},
      {"wrong kind", {{"dExposureTime", "long"}}, "SampleSettings.dExposureTime"},
      {"camera not a mapping", {{"pCameraSetting", 3}}, "SampleSettings.pCameraSetting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      SampleSettings::from_map(c.data);
      // Reached when from_map accepts the bad data, which would otherwise pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }

  // Unlike the objective and the configurations, the top level and the camera tolerate keys they
  // do not know. Each holds its own leftovers, while eRepresentation and sOpticalConfigName do not
  // appear among them.
  const auto s = SampleSettings::from_map({{"eRepresentation", 0},
                                           {"sOpticalConfigName", "x"},
                                           {"sKept", 1},
                                           {"pCameraSetting", LVMap{{"CameraExtra", 2}}}});
  EXPECT_EQ(s._unknown_fields, (LVMap{{"sKept", 1}}));
  EXPECT_EQ(s.pCameraSetting._unknown_fields, (LVMap{{"CameraExtra", 2}}));
}

TEST(MetadataSampleSettings, NotEncodableMatrixIsHeldButNotWritten) {
  const auto s =
      SampleSettings::from_map({{"matCameraToStage", LVMap{{"a", 1.0}}}, {"baScanArea", LVBytes{"\x01\x02"}}});
  EXPECT_EQ(s.matCameraToStage, LVValue(LVMap{{"a", 1.0}}));
  const LVNode node = s.to_serializable_dict();
  EXPECT_EQ(node.find("matCameraToStage"), nullptr);
  ASSERT_NE(node.find("baScanArea"), nullptr);
  // The matrix was left out of the output, so it reads back as an empty map, while the two bytes
  // of the scan area survive.
  const SampleSettings back = lvRoundTrip(s);
  EXPECT_EQ(back.baScanArea, LVBytes{"\x01\x02"});
  EXPECT_EQ(back.matCameraToStage, LVValue(LVMap{}));
}

}  // namespace
}  // namespace tqv
