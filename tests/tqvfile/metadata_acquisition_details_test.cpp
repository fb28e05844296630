/*
 * Checks how picture metadata links planes to the sample settings they were taken with, and how
 * that is shown as a table. Two builders create the records: each plane carries an index into the
 * list of settings, and the tests choose indexes inside and beyond it. The first test reads single
 * values through the accessors, including their fallbacks. The others call to_table and check row
 * order, ids, grouping and the values used when settings are missing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tqvfile/metadata.h"

namespace tqv {
namespace {

using json = nlohmann::ordered_json;
using Names = std::vector<std::string>;

// Only the camera name, the optical configurations and the magnification vary; the other values
// are constants that the tests repeat literally, such as "Scope" and 1.33.
SampleSettings setting(const std::string& camera, const Names& configs = {}, double mag = 20.0) {
  SampleSettings s;
  s.pCameraSetting.CameraUserName = camera;
  s.pDeviceSetting.m_sMicroscopeFullName = "Scope";
  s.pObjectiveSetting.wsObjectiveName = "Plan";
  s.pObjectiveSetting.dObjectiveMag = mag;
  s.pObjectiveSetting.dObjectiveNA = 0.8;
  s.pObjectiveSetting.dRefractIndex = 1.33;
  LVSeq<SampleSettingsOC, LVSeqStoredOrAbsent> ocs;
  for (const auto& name : configs) {
    SampleSettingsOC oc;
    oc.sOpticalConfigName = name;
    ocs.push_back(oc);
  }
  s.sOpticalConfigs = ocs;
  return s;
}

// Each pair is a plane's description, which serves as its channel name, and its index into
// settings. The index is not checked here, so a test can point a plane at a setting that does not
// exist.
PictureMetadata metadata(const std::vector<std::pair<std::string, uint32_t>>& planes,
                         std::vector<SampleSettings> settings) {
  PictureMetadata md;
  for (const auto& [name, index] : planes) {
    PicturePlaneDesc p;
    p.sDescription = name;
    p.uiSampleIndex = index;
    md.sPicturePlanes.sPlaneNew.push_back(p);
  }
  md.sPicturePlanes.sSampleSetting = std::move(settings);
  return md;
}

TEST(MetadataAcquisitionDetails, PerPlaneAccessorsWithFallbacks) {
  const PictureMetadata md = metadata({{"DAPI", 0}, {"FITC", 1}, {"Cy5", 7}},
                                      {setting("Cam A", {"DAPI", "GFP"}, 10), setting("Cam B", {}, 60)});
  struct Case {
    int64_t plane;
    const char* camera;
    double mag;
    Names configs;
  };
  // Negative planes count from the end: of three planes, -2 is plane 1 and so Cam B, and -3 is
  // plane 0. Planes 2 and -1 exist, but their sample index 7 exceeds the two settings; 5 and -4
  // name no plane at all. Both kinds of miss give the same fallbacks: empty text, -1.0 and an
  // empty list.
  const Case cases[] = {
      {0, "Cam A", 10, {"DAPI", "GFP"}},
      {1, "Cam B", 60, {}},
      {-2, "Cam B", 60, {}},
      {-3, "Cam A", 10, {"DAPI", "GFP"}},
      {2, "", -1.0, {}},  // sample index beyond the settings
      {-1, "", -1.0, {}},
      {5, "", -1.0, {}},
      {-4, "", -1.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plane);
    EXPECT_EQ(md.cameraName(c.plane), c.camera);
    EXPECT_EQ(md.objectiveMagnification(c.plane), c.mag);
    EXPECT_EQ(md.opticalConfigurations(c.plane), c.configs);
    // An empty expected camera marks a miss, which works because both settings in this test have a
    // camera name. The remaining expectations follow from this flag.
    const bool found = *c.camera != '\0';
    EXPECT_EQ(md.sampleSettings(c.plane) != nullptr, found);
    EXPECT_EQ(md.microscopeName(c.plane), found ? "Scope" : "");
    EXPECT_EQ(md.objectiveName(c.plane), found ? "Plan" : "");
    EXPECT_EQ(md.objectiveNumericAperture(c.plane), found ? 0.8 : -1.0);
    EXPECT_EQ(md.refractiveIndex(c.plane), found ? 1.33 : -1.0);
  }
  EXPECT_EQ(md.cameraName(), "Cam A");  // plane 0 by default
  // By plane record: its own sample index.
  EXPECT_EQ(md.cameraName(md.channels()[1]), "Cam B");
  // The third record holds sample index 7, so passing the record instead of a plane number ends in
  // the same fallback.
  EXPECT_EQ(md.objectiveMagnification(md.channels()[2]), -1.0);
  // With no settings at all and a plane number past the end, the accessor still returns -1.0
  // rather than failing.
  EXPECT_EQ(metadata({{"A", 0}, {"B", 0}}, {}).objectiveMagnification(5), -1.0);
}

TEST(MetadataAcquisitionDetails, TableRowsGroupedByCameraAndChannel) {
  // Planes listed FITC first: rows are numbered in creation order, then sorted by channel.
  const PictureMetadata md = metadata({{"FITC", 0}, {"DAPI", 0}}, {setting("")});
  const json table = md.sPicturePlanes.to_table();
  std::vector<std::string> keys;
  for (auto it = table.begin(); it != table.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Names{"coldefs", "groups", "rowdata"}));
  EXPECT_EQ(table["coldefs"], json::parse(R"([{"id":"id","hidden":true},{"id":"camera","title":"Camera"},
      {"id":"channel","title":"Channel"},{"id":"feature","title":"Feature"},{"id":"value","title":"Value"}])"));

  // Each plane contributes six rows, one per feature, so two planes give 12.
  const json& rows = table["rowdata"];
  ASSERT_EQ(rows.size(), 12u);
  const Names features{"OC name:",
                       "Microscope name:",
                       "Objective name:",
                       "Objective magnification:",
                       "Objective numerical aperture:",
                       "Refractive index:"};
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const json& r = rows[i];
    std::vector<std::string> rowKeys;
    for (auto it = r.begin(); it != r.end(); ++it) rowKeys.push_back(it.key());
    // The order of keys can be checked because ordered_json keeps insertion order, whereas the
    // default json type would sort them.
    EXPECT_EQ(rowKeys, (Names{"id", "camera", "channel", "feature", "value"}));
    // The setting exists but its camera name is empty, and the table replaces that with a label;
    // the other values are still taken from the setting.
    EXPECT_EQ(r["camera"], "Unknown camera");
    EXPECT_EQ(r["channel"], i < 6 ? "DAPI" : "FITC");
    // Ids are strings given before sorting. FITC was listed first and holds 1 to 6, DAPI holds 7
    // to 12, and sorting puts DAPI on top: row 0 has id "7" and row 6 has id "1".
    EXPECT_EQ(r["id"], std::to_string(i < 6 ? i + 7 : i - 5));
    EXPECT_EQ(r["feature"], features[i % 6]);
  }
  // No optical configurations were given, so the joined list is empty text, not "N/A".
  EXPECT_EQ(rows[0]["value"], "");
  EXPECT_EQ(rows[1]["value"], "Scope");
  EXPECT_EQ(rows[3]["value"], 20.0);
  // Numeric features stay JSON numbers and are not formatted as text.
  EXPECT_TRUE(rows[3]["value"].is_number());
  EXPECT_EQ(rows[5]["value"], 1.33);

  const json& groups = table["groups"];
  ASSERT_EQ(groups.size(), 4u);  // root, the camera, two channels
  EXPECT_EQ(groups[1]["title"], "Unknown camera");
  // Row ranges are half open and refer to the sorted rows: the camera covers 0 up to 12, and its
  // channels split that at 6.
  EXPECT_EQ(groups[1]["rows"], json::array({0, 12}));
  EXPECT_EQ(groups[2]["title"], "DAPI");
  EXPECT_EQ(groups[2]["rows"], json::array({0, 6}));
  EXPECT_EQ(groups[3]["title"], "FITC");
  EXPECT_EQ(groups[3]["rows"], json::array({6, 12}));
}

TEST(MetadataAcquisitionDetails, TableValuesAndMissingSettings) {
  // Cy5 points at setting 3 of a list with one entry, so it has no settings. It is listed first
  // and gets ids 1 to 6, yet ends up in rows 6 to 11: camera is compared before channel, otherwise
  // "Cy5" would precede "GFP".
  const PictureMetadata md = metadata({{"Cy5", 3}, {"GFP", 0}}, {setting("Cam Z", {"DAPI", "GFP"}, 40)});
  const json table = md.sPicturePlanes.to_table();
  const json& rows = table["rowdata"];
  ASSERT_EQ(rows.size(), 12u);
  // "Cam Z" sorts before "Unknown camera".
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(rows[i]["camera"], "Cam Z");
    EXPECT_EQ(rows[i]["channel"], "GFP");
    EXPECT_EQ(rows[i + 6]["camera"], "Unknown camera");
    EXPECT_EQ(rows[i + 6]["channel"], "Cy5");
    // Without settings all six features read "N/A", numeric ones included, so a reader of the
    // table must accept text in those cells.
    EXPECT_EQ(rows[i + 6]["value"], "N/A");
    EXPECT_EQ(rows[i + 6]["id"], std::to_string(i + 1));
  }
  // The cell lists every configuration of the setting, joined by a comma without a space, not just
  // the one matching the channel GFP.
  EXPECT_EQ(rows[0]["value"], "DAPI,GFP");
  EXPECT_EQ(rows[3]["value"], 40.0);
  // The root, two cameras and one channel under each make five groups.
  EXPECT_EQ(table["groups"].size(), 5u);

  // With no planes the root group is still present, with a row count of 0.
  const json empty = PictureMetadataPicturePlanes{}.to_table();
  EXPECT_TRUE(empty["rowdata"].empty());
  ASSERT_EQ(empty["groups"].size(), 1u);
  EXPECT_EQ(empty["groups"][0]["rowcount"], 0);
}

}  // namespace
}  // namespace tqv
