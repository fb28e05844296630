/*
 * Checks the picture metadata record and its planes from default values through repair, reading
 * and writing. Input arrives as mappings, as LiteVariant bytes under the key SQxPictureMetadata,
 * or as XML variant text, and the tests pin how older keys, item order, enumerations and limits
 * are handled on the way in. rich builds a well-filled record that the repair, writing and
 * round-trip tests start from. Other tests cover colour conversion, the Julian day clock and the
 * error messages, which errorOf captures as text.
 */
#include "tqvfile/metadata.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tqvfile/errors.h"
#include "tqvfile/lite_variant.h"

namespace tqv {
namespace {

using F = PicturePlaneModalityFlags;
using Names = std::vector<std::string>;
using Colors = std::vector<std::array<double, 3>>;

// The pieces are joined without escaping, so tags and values must not contain quotes, ampersands
// or angle brackets.
std::string scalar(const std::string& tag, const std::string& runtype, const std::string& value) {
  return "<" + tag + " runtype=\"" + runtype + "\" value=\"" + value + "\"/>";
}
std::string level(const std::string& tag, const std::string& body) {
  return "<" + tag + " runtype=\"CLxLiteVariant\">" + body + "</" + tag + ">";
}
// from_var takes the first element below the root as the record, so the body sits in one unnamed
// level.
std::string variantDoc(const std::string& body) { return "<variant>" + level("no_name", body) + "</variant>"; }

// Returns an empty string if nothing was thrown, so looking for a non-empty message fails in that
// case. Exceptions outside the TqvError family pass through and fail the test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const TqvError& e) {
    return e.what();
  }
  return "";
}

// extra is taken by value, so the caller's mapping stays as it was; the description is set last.
LVMap plane(const char* description, LVMap extra = {}) {
  extra.set("sDescription", description);
  return extra;
}

// Builds a record with values away from their defaults at several depths: scalars, enumerations,
// bytes, nested records and sequences. An equality check after a round trip would otherwise miss a
// field that is dropped and silently replaced by its default.
PictureMetadata rich() {
  PictureMetadata md;
  md.dTimeAbsolute = 2459000.25;
  md.eTimeSource = PictureMetadataTimeSourceType::etsNIDAQ;
  md.dCalibration = 0.325;
  md.bCalibrated = true;
  md.ePictureXAxis = PictureMetadataAxisDescription::eaxdT;
  // The explicit length 3 is needed: the data starts with a zero byte, and a string built from the
  // bare literal would stop there and be empty.
  md.baOpticalPathsCorrections = LVBytes{std::string("\x00\x01\xff", 3)};
  PictureMetadataPhysicalQuantity q;
  q.wsName = "Temperature";
  q.dValue = 37.0;
  md.pPhysicalVar = {q, q};
  md.uiPhysicalVarCount = 2;
  // This has to come before the plane fields are set. It creates the two planes that are indexed
  // below and resets the sample settings to a single default one.
  md.makeValid(2);
  auto& planes = md.sPicturePlanes;
  planes.eRepresentation = PictureMetadataPicturePlanesRepresentation::eRepHDR;
  planes.sPlaneNew[0].sDescription = "DAPI";
  planes.sPlaneNew[0].uiColor = 0xFF0000;
  // With bits 60, 8 and 0 set the value needs more than 53 significant bits, so a conversion to
  // double would lose the lowest one.
  planes.sPlaneNew[0].uiModalityMask = F::modFluorescence | F::modCamera | (uint64_t{1} << 60);
  planes.sPlaneNew[0].sizeObjFullChip_cx = 2048;
  planes.sPlaneNew[0].sizeObjFullChip_cy = 1536;
  planes.sPlaneNew[1].sDescription = "FITC";
  planes.sPlaneNew[1].uiSampleIndex = 1;
  planes.sPlaneNew[1].pFluorescentProbe.m_sName = "GFP";
  OpticalSpectrumPoint p;
  p.eType = OpticalSpectrumPointType::eSptPeak;
  p.dWavelength = 510;
  planes.sPlaneNew[1].pFluorescentProbe.m_EmissionSpectrum.pPoint = {p};
  SampleSettings s;
  s.pCameraSetting.CameraUserName = "Cam";
  s.sOpticalConfigs = LVSeq<SampleSettingsOC, LVSeqStoredOrAbsent>{SampleSettingsOC{}};
  // makeValid already left one sample setting, so this is the second, at index 1. It matches
  // uiSampleIndex of the second plane and the count of 2 set below.
  planes.sSampleSetting.push_back(s);
  planes.uiSampleCount = 2;
  return md;
}

// A tree without the expected root key is no error: the result is a default record with no planes.
// The dCalibration of 2.0 stored under the other key must not leak in, hence the check for -1.0.
TEST(MetadataPictureMetadata, DefaultsAndMissingRootItem) {
  const auto before = std::chrono::system_clock::now();
  LVNode tree;
  tree.addLevel("SQxOther", LVNode{}.add("dCalibration", 2.0, LVType::DOUBLE));
  const PictureMetadata md = PictureMetadata::from_lv(encode_lv(tree));
  const auto after = std::chrono::system_clock::now();
  EXPECT_FALSE(md.valid());
  EXPECT_TRUE(md.channels().empty());
  EXPECT_EQ(md.dCalibration, -1.0);
  EXPECT_EQ(md.dTemperK, 293.0);
  EXPECT_EQ(md.ePictureYAxis, PictureMetadataAxisDescription::eaxdY);
  EXPECT_EQ(md.dStgLgCT11, 1.0);
  EXPECT_EQ(md.dStgLgCT22, 1.0);
  // A record built without a time holds its creation time as a Julian day number.
  auto jdn = [](auto t) { return std::chrono::duration<double>(t.time_since_epoch()).count() / 86400.0 + 2440587.5; };
  // The clock is read before and after the construction, so the stored time must fall between the
  // two. Near 2.46 million, neighbouring doubles lie about 5e-10 apart, and the slack of 1e-9 days
  // absorbs that rounding.
  EXPECT_GE(md.dTimeAbsolute, jdn(before) - 1e-9);
  EXPECT_LE(md.dTimeAbsolute, jdn(after) + 1e-9);

  const PicturePlaneDesc p;
  EXPECT_EQ(p.uiCompCount, 1u);
  EXPECT_EQ(p.uiModalityMask, F::modFluorescence);
  // 16738818 is 0xFF6A02, which has red in the lowest byte: red 2, green 106, blue 255.
  EXPECT_EQ(p.uiColor, 16738818u);
  EXPECT_EQ(p.dPinholeDiameter, -1.0);
  EXPECT_EQ(p.iChannelSeriesIndex, -1);
}

// Three components become one RGB brightfield plane that holds all three. Other counts become that
// many fluorescence planes of one component each, named Mono for a single plane and Channel_1,
// Channel_2 and so on for more. Zero leaves no planes and a record that is not valid.
TEST(MetadataPictureMetadata, MakeValidBuildsPlanesFromComponentCount) {
  struct Case {
    uint64_t comps;
    Names descriptions;
    uint64_t mask;
    bool rgb;
    Names channelNames, componentNames;
    Colors colors;
  };
  // The default plane colour as fractions of 255, in the order red, green, blue.
  const std::array<double, 3> def{2 / 255.0, 106 / 255.0, 1.0};
  const Case cases[] = {
      {3, {"RGB"}, F::modBrightfield, true, {"RGB"}, {"Blue", "Green", "Red"}, {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}},
      {1, {"Mono"}, F::modFluorescence, false, {"Mono"}, {"Mono"}, {def}},
      {2,
       {"Channel_1", "Channel_2"},
       F::modFluorescence,
       false,
       {"Channel_1", "Channel_2"},
       {"Channel_1", "Channel_2"},
       {def, def}},
      {0, {}, F::modFluorescence, false, {}, {}, {}},
      {4,
       {"Channel_1", "Channel_2", "Channel_3", "Channel_4"},
       F::modFluorescence,
       false,
       {"Channel_1", "Channel_2", "Channel_3", "Channel_4"},
       {"Channel_1", "Channel_2", "Channel_3", "Channel_4"},
       {def, def, def, def}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comps);
    // Starting from the filled record shows that the repair replaces planes and sample settings
    // and does not merge into them: two settings shrink to one default, and the old names and
    // colours are gone.
    PictureMetadata md = rich();
    md.makeValid(c.comps);
    EXPECT_EQ(md.valid(), c.comps > 0);
    EXPECT_EQ(md.sPicturePlanes.uiCount, c.descriptions.size());
    EXPECT_EQ(md.sPicturePlanes.uiCompCount, c.comps);
    EXPECT_EQ(md.sPicturePlanes.uiSampleCount, 1u);
    ASSERT_EQ(md.sPicturePlanes.sSampleSetting.size(), 1u);
    EXPECT_EQ(md.sPicturePlanes.sSampleSetting[0], SampleSettings{});
    Names descriptions;
    for (const auto& p : md.channels()) {
      descriptions.push_back(p.sDescription);
      EXPECT_EQ(p.uiModalityMask, c.mask);
      EXPECT_EQ(p.uiColor, PicturePlaneDesc::kDefaultColor);
      EXPECT_EQ(p.uiSampleIndex, 0u);
      EXPECT_EQ(p.uiCompCount, c.comps == 3 ? 3u : 1u);
    }
    EXPECT_EQ(descriptions, c.descriptions);
    EXPECT_EQ(md.isRgb(), c.rgb);
    EXPECT_EQ(md.channelNames(), c.channelNames);
    // An RGB plane lists its components as Blue, Green, Red, so the first colour is {0, 0, 1}.
    // Names and colours have to keep the same order, since callers can only match them by index.
    EXPECT_EQ(md.componentNames(), c.componentNames);
    EXPECT_EQ(md.componentColors(), c.colors);
  }
}

// The extra mapping is applied to each new plane and takes precedence over what makeValid would
// fill in, so both planes are called X and not Channel_1 and Channel_2.
TEST(MetadataPictureMetadata, MakeValidPlaneFieldsAndLimits) {
  PictureMetadata md;
  md.makeValid(2, LVMap{{"uiColor", 255u}, {"dPinholeDiameter", 5.0}, {"sDescription", "X"}});
  ASSERT_EQ(md.channels().size(), 2u);
  for (const auto& p : md.channels()) {
    EXPECT_EQ(p.uiColor, 255u);
    EXPECT_EQ(p.dPinholeDiameter, 5.0);
    EXPECT_EQ(p.sDescription, "X");
  }

  // The copy is taken after the successful call, as the reference for the four refused calls that
  // follow.
  const PictureMetadata kept = md;
  // A misspelled field and a value of the wrong kind are both refused, and the message names the
  // field.
  EXPECT_NE(errorOf([&] { md.makeValid(1, LVMap{{"uiBogus", 1}}); }).find("uiBogus"), std::string::npos);
  EXPECT_NE(errorOf([&] { md.makeValid(1, LVMap{{"uiColor", "red"}}); }).find("uiColor"), std::string::npos);
  EXPECT_THROW(md.makeValid(PictureMetadataPicturePlanes::kMaxPlanes + 1), ValueError);
  // 2^32 would become 0 if it were cut to 32 bits before the limit check, and the call would then
  // pass as a request for no planes.
  EXPECT_THROW(md.makeValid(uint64_t{1} << 32), ValueError);
  EXPECT_EQ(md, kept);  // a refused repair changes nothing
}

// Planes are sorted by the number in their key, while sample settings are left as stored. The rows
// also fix what happens when the older key sPlane appears: it replaces sPlaneNew if it holds a
// mapping or a list.
TEST(MetadataPictureMetadata, PlaneSequencesAndOlderKeys) {
  // Twelve planes stored in text order of their names come back in number order.
  LVMap twelve;
  // This is the order a text sort gives, with a10 and a11 ahead of a2, so reading the items as
  // they come would put the eleventh plane third.
  for (const char* k : {"a0", "a1", "a10", "a11", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"})
    twelve.set(k, plane(k));
  const auto planes = PictureMetadataPicturePlanes::from_map({{"sPlaneNew", twelve}});
  Names order;
  for (const auto& p : planes.sPlaneNew) order.push_back(p.sDescription);
  EXPECT_EQ(order, (Names{"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "a11"}));

  struct Case {
    const char* name;
    LVMap data;
    Names descriptions;
    bool kept;  // "sPlane" left in _unknown_fields
  };
  const Case cases[] = {
      {"older name wins",
       {{"sPlaneNew", LVMap{{"a0", plane("new")}}}, {"sPlane", LVMap{{"a1", plane("old1")}, {"a0", plane("old0")}}}},
       {"old0", "old1"},
       false},
      {"older name as list", {{"sPlane", LVList{plane("x"), plane("y")}}}, {"x", "y"}, false},
      {"older name not a sequence", {{"sPlaneNew", LVList{plane("new")}}, {"sPlane", 3}}, {"new"}, true},
      {"empty mapping", {{"sPlaneNew", LVMap{}}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = PictureMetadataPicturePlanes::from_map(c.data);
    Names got;
    for (const auto& p : r.sPlaneNew) got.push_back(p.sDescription);
    EXPECT_EQ(got, c.descriptions);
    // An sPlane that was used up must not stay among the unknown fields. The value 3 is not a
    // sequence, so it is kept there and the planes from sPlaneNew stand.
    EXPECT_EQ(r._unknown_fields.contains("sPlane"), c.kept);
  }

  // Sample settings keep their stored order.
  const auto settings = PictureMetadataPicturePlanes::from_map(
      {{"sSampleSetting", LVMap{{"a1", LVMap{{"sSpecSettings", "one"}}}, {"a0", LVMap{{"sSpecSettings", "zero"}}}}}});
  ASSERT_EQ(settings.sSampleSetting.size(), 2u);
  EXPECT_EQ(settings.sSampleSetting[0].sSpecSettings, "one");
}

// An older eModality is translated through the same table as from_modality: 1 gives 258, 6 gives
// 18, and 40 lies outside and gives 257. It overrides uiModalityMask when both are present. The
// two dotted chip size keys land in members spelled with an underscore.
TEST(MetadataPictureMetadata, PlaneOlderKeys) {
  struct Case {
    const char* name;
    LVMap data;
    uint64_t mask;
    int32_t cx, cy;
  };
  const Case cases[] = {
      {"older modality", {{"eModality", 1}}, 258, 0, 0},
      {"older modality wins over mask", {{"uiModalityMask", 4u}, {"eModality", 6}}, 18, 0, 0},
      {"older modality out of table", {{"eModality", 40}}, 257, 0, 0},
      {"chip size keys", {{"sizeObjFullChip.cx", 2048}, {"sizeObjFullChip.cy", 1024}}, 1, 2048, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is copied so that three more older keys can be added to it. They are dropped on
    // reading, which is why no unknown fields may remain.
    LVMap data = c.data;
    data.set("sOpticalConfigName", "x");
    data.set("sOpticalConfigFull", "y");
    data.set("sCameraSetting", LVMap{{"a", 1}});
    const auto p = PicturePlaneDesc::from_map(data);
    EXPECT_EQ(p.uiModalityMask.value, c.mask);
    EXPECT_EQ(p.sizeObjFullChip_cx, c.cx);
    EXPECT_EQ(p.sizeObjFullChip_cy, c.cy);
    EXPECT_TRUE(p._unknown_fields.empty());
  }
  EXPECT_NE(errorOf([] {
              PicturePlaneDesc::from_map({{"eModality", "x"}});
            }).find("PicturePlaneDesc.eModality"),
            std::string::npos);
  // 1e12 has no fraction but does not fit the 32-bit member, so it is refused and not wrapped.
  EXPECT_NE(errorOf([] {
              PicturePlaneDesc::from_map({{"sizeObjFullChip.cx", 1e12}});
            }).find("sizeObjFullChip.cx"),
            std::string::npos);
}

// The keys dProjectiveMag, uiCon20(L and sCameraSetting vanish without trace, while sUnknown is
// kept. The record's dPinholeRadius moves to dPinholeDiameter of both planes with its number
// unchanged.
TEST(MetadataPictureMetadata, RecordLevelOlderKeysAndStrictQuantity) {
  const auto md = PictureMetadata::from_map({
      {"sPicturePlanes", LVMap{{"sPlaneNew", LVList{plane("a"), plane("b")}}}},
      {"dPinholeRadius", 25.0},
      {"dProjectiveMag", 1.0},
      {"uiCon20(L", 3},
      {"sCameraSetting", LVMap{}},
      {"sUnknown", 7},
      {"pPhysicalVar",
       LVMap{{"i0000000001", LVMap{{"wsName", "B"}, {"uiIntepretation", 3}}}, {"i0000000000", LVMap{{"wsName", "A"}}}}},
  });
  for (const auto& p : md.channels()) EXPECT_EQ(p.dPinholeDiameter, 25.0);
  EXPECT_EQ(md._unknown_fields, (LVMap{{"sUnknown", 7}}));
  ASSERT_EQ(md.pPhysicalVar.size(), 2u);
  EXPECT_EQ(md.pPhysicalVar[0].wsName, "B");  // stored order
  EXPECT_EQ(md.pPhysicalVar[0].uiIntepretation, LVValue(3));
  // The interpretation is read but never written.
  const LVNode q = md.pPhysicalVar[0].to_serializable_dict();
  EXPECT_EQ(q.find("uiIntepretation"), nullptr);
  EXPECT_NE(q.find("wsName"), nullptr);

  // Physical quantities refuse undeclared keys, unlike the record that contains them.
  EXPECT_NE(errorOf([] {
              PictureMetadata::from_map({{"pPhysicalVar", LVList{LVMap{{"wsUnit", "K"}}}}});
            }).find("PictureMetadataPhysicalQuantity.wsUnit: unexpected key"),
            std::string::npos);
}

// Messages start with the record and field, such as PictureMetadata.eTimeSource, followed by the
// offending number. The accepted representations have a gap: 2 is valid and 1 is not, so a check
// against a lower and an upper bound would not do.
TEST(MetadataPictureMetadata, EnumerationValuesOutOfRangeFail) {
  struct Case {
    const char* name;
    LVMap data;
    const char* mentions;
  };
  const Case cases[] = {
      {"representation 1",
       {{"sPicturePlanes", LVMap{{"eRepresentation", 1u}}}},
       "1 is not a valid PictureMetadataPicturePlanesRepresentation"},
      {"time source", {{"eTimeSource", 2}}, "PictureMetadata.eTimeSource: 2 is not a valid"},
      {"x axis", {{"ePictureXAxis", 5}}, "PictureMetadata.ePictureXAxis: 5 is not a valid"},
      {"y axis", {{"ePictureYAxis", -1}}, "PictureMetadata.ePictureYAxis: -1 is not a valid"},
      {"colour text",
       {{"sPicturePlanes", LVMap{{"sPlaneNew", LVList{LVMap{{"uiColor", "red"}}}}}}},
       "PicturePlaneDesc.uiColor"},
      {"count negative", {{"sPicturePlanes", LVMap{{"uiCount", -1}}}}, "PictureMetadataPicturePlanes.uiCount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = errorOf([&] { PictureMetadata::from_map(c.data); });
    EXPECT_NE(e.find(c.mentions), std::string::npos) << e;
  }
  // A stored representation of 1 fails the read of the chunk.
  LVNode planes;
  // The value is written as raw LiteVariant because the typed record has no enumerator for it. The
  // error must reach the caller of from_lv and not be swallowed in favour of a default record.
  planes.add("eRepresentation", 1u, LVType::UINT32);
  LVNode body;
  body.addLevel("sPicturePlanes", planes);
  LVNode tree;
  tree.addLevel("SQxPictureMetadata", body);
  EXPECT_THROW(PictureMetadata::from_lv(encode_lv(tree)), ValueError);
  EXPECT_EQ(
      PictureMetadata::from_map({{"sPicturePlanes", LVMap{{"eRepresentation", 2u}}}}).sPicturePlanes.eRepresentation,
      PictureMetadataPicturePlanesRepresentation::eRepHDR);
}

// uiColor keeps red in bits 0 to 7, green in 8 to 15 and blue in 16 to 23, whereas the HTML form
// puts red first. So 0x00102030 gives red 0x30, green 0x20, blue 0x10 and the text #302010.
TEST(MetadataPictureMetadata, ColourForms) {
  struct Case {
    uint32_t color;
    std::array<int, 3> tuple;
    const char* html;
  };
  const Case cases[] = {
      {255, {255, 0, 0}, "#ff0000"},
      {PicturePlaneDesc::kDefaultColor, {2, 106, 255}, "#026aff"},
      {0xFF00FF00u, {0, 255, 0}, "#00ff00"},  // bits 24-31 ignored
      {0x00102030u, {0x30, 0x20, 0x10}, "#302010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.color);
    PicturePlaneDesc p;
    p.uiColor = c.color;
    EXPECT_EQ(p.colorAsTuple(), c.tuple);
    EXPECT_EQ(p.colorAsHtmlString(), c.html);
    const auto f = p.colorAsClampedTuple();
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(f[i], c.tuple[i] / 255.0);
  }
  // A plane of two components contributes one name and one colour.
  PictureMetadata md;
  // Three components in total are not enough for RGB: here they are spread over two planes. The
  // stored counts are supplied by hand, because this path does not go through makeValid.
  md.sPicturePlanes = PictureMetadataPicturePlanes::from_map(
      {{"uiCount", 2},
       {"uiCompCount", 3},
       {"sPlaneNew", LVList{plane("pair", {{"uiCompCount", 2}, {"uiColor", 255}}), plane("one")}}});
  EXPECT_TRUE(md.valid());
  EXPECT_FALSE(md.isRgb());
  EXPECT_EQ(md.componentNames(), (Names{"pair", "one"}));
  EXPECT_EQ(md.componentColors().front(), (std::array<double, 3>{1, 0, 0}));
  EXPECT_EQ(md.channelNames(), (Names{"pair", "one"}));
}

// Accepts a known colour name in any letter case, or six hex digits with at most one leading #.
// The bytes are swapped on the way: orange is ffa500 in HTML and becomes 0x00a5ff.
TEST(MetadataPictureMetadata, CalculateColor) {
  struct Case {
    const char* text;
    std::optional<uint32_t> color;
  };
  const Case cases[] = {
      {"red", 255},
      {"#00FF00", 65280},
      {"Blue", 16711680},
      {"gRaY", 0x808080},
      {"orange", 0x00a5ff},
      {"a52a2a", 0x2a2aa5},
      {"#026aff", PicturePlaneDesc::kDefaultColor},
      {"Teal", std::nullopt},
      {"#12345", std::nullopt},
      {"##123456", std::nullopt},
      {"#12345g", std::nullopt},
      {"", std::nullopt},
      {"#1234567", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.color) {
      EXPECT_EQ(calculateColor(c.text), *c.color);
    } else {
      // The whole message is compared, so a missing exception, which yields an empty string, also
      // fails here. The rejected text is quoted unchanged, including when it is empty.
      EXPECT_EQ(errorOf([&] { calculateColor(c.text); }), std::string("Invalid HTML color string: '") + c.text + "'");
    }
  }
}

// 2440587.5 is the Julian day of the Unix epoch, and 86400 is the number of seconds in a day. The
// tolerance is one second expressed in days, to cover the time between the two clock reads.
TEST(MetadataPictureMetadata, JulianDayOfNow) {
  const double unix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(jdn_now(), unix / 86400.0 + 2440587.5, 1.0 / 86400);
  EXPECT_GT(jdn_now(), 2460000.0);  // after 2023-02-24
}

// Decodes the written bytes into plain mappings, not into a record, so that key names and their
// order can be seen. A read through from_lv would hide both.
TEST(MetadataPictureMetadata, WritingNamesItemsAndPutsChipSizeLast) {
  PictureMetadata md = rich();
  const LVMap decoded = decode_lv(md.to_lv());
  ASSERT_EQ(decoded.keys(), (Names{"SQxPictureMetadata"}));
  const LVMap& top = decoded.at("SQxPictureMetadata").asMap();
  const LVMap& planes = top.at("sPicturePlanes").asMap();
  EXPECT_EQ(planes.at("sPlaneNew").asMap().keys(), (Names{"a0", "a1"}));
  EXPECT_EQ(planes.at("sSampleSetting").asMap().keys(), (Names{"a0", "a1"}));
  // rich never sets this member, and its key is then left out of the output entirely.
  EXPECT_FALSE(planes.contains("sExperimentSetting"));
  const LVMap& a0 = planes.at("sPlaneNew").asMap().at("a0").asMap();
  const auto& keys = a0.keys();
  ASSERT_GE(keys.size(), 2u);
  // The chip size is written height first, under dotted names. The spelling with an underscore
  // belongs to the member alone and must not appear in the output.
  EXPECT_EQ(keys[keys.size() - 2], "sizeObjFullChip.cy");
  EXPECT_EQ(keys.back(), "sizeObjFullChip.cx");
  EXPECT_EQ(a0.at("sizeObjFullChip.cx"), LVValue(2048));
  EXPECT_EQ(a0.at("sizeObjFullChip.cy"), LVValue(1536));
  EXPECT_FALSE(a0.contains("sizeObjFullChip_cx"));
  EXPECT_EQ(a0.at("uiModalityMask"), LVValue(F::modFluorescence | F::modCamera | (uint64_t{1} << 60)));
  // Fields in declaration order.
  EXPECT_EQ(top.keys().front(), "dTimeAbsolute");
  EXPECT_EQ(top.keys().back(), "baOpticalPathsCorrections");
}

// Goes through bytes and through the mapping view, since the two take different routes to the same
// record.
TEST(MetadataPictureMetadata, RoundTrips) {
  const PictureMetadata md = rich();
  const PictureMetadata back = PictureMetadata::from_lv(md.to_lv());
  EXPECT_EQ(back, md);
  EXPECT_EQ(back.channels()[0].sizeObjFullChip_cx, 2048);
  EXPECT_EQ(back.channels()[1].pFluorescentProbe.m_EmissionSpectrum.pPoint[0].dWavelength, 510.0);
  // Writing the record that was read must give identical bytes, which also catches a change in
  // type or order that record equality could miss.
  EXPECT_EQ(back.to_lv(), md.to_lv());
  EXPECT_EQ(PictureMetadata::from_map(md.asMap()), md);
  EXPECT_EQ(PictureMetadata::from_lv(PictureMetadata{}.to_lv()).channels().size(), 0u);

  // Twelve planes survive writing in their order ("a2" before "a10").
  PictureMetadata many;
  many.makeValid(12);
  const PictureMetadata manyBack = PictureMetadata::from_lv(many.to_lv());
  EXPECT_EQ(manyBack.channelNames(), many.channelNames());
  // Names count from 1 and indexes from 0, so index 10 holds Channel_11. Under text ordering of
  // the keys it would sit at index 2.
  EXPECT_EQ(manyBack.channelNames()[10], "Channel_11");
}

// Mixes current and older keys in one document: plane a0 carries a mask and dotted chip size keys,
// plane a1 an older eModality, and the record a dPinholeRadius. XML input has to pass through the
// same key handling as mappings do.
TEST(MetadataPictureMetadata, FromXmlVariant) {
  // The mask is 2^63 + 1, which neither a signed 64-bit integer nor a double can hold exactly, so
  // the text has to be parsed as an unsigned 64-bit number.
  const std::string planeA = level(
      "a0", scalar("sDescription", "CQxStringW", "DAPI") + scalar("uiColor", "qx_uint32", "16711680") +
                scalar("uiModalityMask", "qx_uint64", "9223372036854775809") +
                scalar("sizeObjFullChip.cx", "qx_int32", "2048") + scalar("sizeObjFullChip.cy", "qx_int32", "2044"));
  const std::string planeB =
      level("a1", scalar("sDescription", "CQxStringW", "Bright") + scalar("eModality", "qx_int32", "1") +
                      scalar("uiSampleIndex", "qx_uint32", "0"));
  const std::string setting = level(
      "a0", level("pCameraSetting", scalar("CameraUserName", "CQxStringW", "Cam A")) +
                level("sOpticalConfigs", level("no_name", scalar("sOpticalConfigName", "CQxStringW", "DAPI")) +
                                             level("no_name", scalar("sOpticalConfigName", "CQxStringW", "GFP"))) +
                level("pObjectiveSetting",
                      scalar("dObjectiveMag", "double", "40") + scalar("bTiltingNosepiece", "bool", "true")));
  const std::string doc = variantDoc(
      scalar("dTimeAbsolute", "double", "2459000.5") + scalar("dCalibration", "double", "0.65") +
      scalar("bCalibrated", "bool", "true") + scalar("eTimeSource", "qx_int32", "1") +
      level("sPicturePlanes", scalar("uiCount", "qx_uint32", "2") + scalar("uiCompCount", "qx_uint32", "2") +
                                  level("sPlaneNew", planeA + planeB) + scalar("uiSampleCount", "qx_uint32", "1") +
                                  level("sSampleSetting", setting)) +
      scalar("dPinholeRadius", "double", "30") + scalar("baOpticalPathsCorrections", "CQxByteArray", "xy"));
  const PictureMetadata md = PictureMetadata::from_var(doc);
  EXPECT_EQ(md.dTimeAbsolute, 2459000.5);
  EXPECT_EQ(md.dCalibration, 0.65);
  EXPECT_TRUE(md.bCalibrated);
  EXPECT_EQ(md.eTimeSource, PictureMetadataTimeSourceType::etsNIDAQ);
  EXPECT_EQ(md.baOpticalPathsCorrections, LVBytes{"xy"});
  ASSERT_TRUE(md.valid());
  EXPECT_EQ(md.channelNames(), (Names{"DAPI", "Bright"}));
  EXPECT_EQ(md.channels()[0].uiModalityMask.value, (uint64_t{1} << 63) | 1);
  EXPECT_EQ(md.channels()[0].sizeObjFullChip_cx, 2048);
  // 16711680 is 0xFF0000, and the highest of the three bytes is blue, hence #0000ff.
  EXPECT_EQ(md.channels()[0].colorAsHtmlString(), "#0000ff");
  // Plane a1 has no mask of its own; eModality 1 is translated to 258 = 256 + 2, and the 2 makes
  // it brightfield.
  EXPECT_EQ(md.channels()[1].uiModalityMask.value, 258u);
  EXPECT_TRUE(md.channels()[1].isBrightfield());
  for (const auto& p : md.channels()) EXPECT_EQ(p.dPinholeDiameter, 30.0);
  // One sample setting is stored, at index 0, so 1 is not its position. Plane a1 refers to that
  // setting through its uiSampleIndex of 0.
  EXPECT_EQ(md.cameraName(1), "Cam A");
  // Both configurations share the tag no_name, so the reader must keep repeated tags as separate
  // items in document order.
  EXPECT_EQ(md.opticalConfigurations(), (Names{"DAPI", "GFP"}));
  EXPECT_EQ(md.objectiveMagnification(), 40.0);
  EXPECT_TRUE(md.sPicturePlanes.sSampleSetting[0].pObjectiveSetting.bTiltingNosepiece);
  // Written and read back as LiteVariant, the record is equal.
  EXPECT_EQ(PictureMetadata::from_lv(md.to_lv()), md);

  // Older files: planes under "sPlane".
  const PictureMetadata older = PictureMetadata::from_var(variantDoc(
      level("sPicturePlanes", scalar("uiCount", "qx_uint32", "1") + scalar("uiCompCount", "qx_uint32", "1") +
                                  level("sPlane", level("a0", scalar("sDescription", "CQxStringW", "Old"))))));
  EXPECT_EQ(older.channelNames(), (Names{"Old"}));
  EXPECT_TRUE(older.valid());
}

// Covers failures at three stages: text that is not XML, a root whose first element is missing or
// is no level, and record fields that are refused by name, kind or value. An objective setting
// rejects undeclared keys even when it is nested three levels deep.
TEST(MetadataPictureMetadata, BadXmlVariantDocuments) {
  struct Case {
    const char* name;
    std::string doc;
    const char* mentions;
  };
  const Case cases[] = {
      {"empty root", "<variant></variant>", "holds no record"},
      {"scalar first element", "<variant>" + scalar("x", "qx_int32", "1") + "</variant>", "holds int"},
      {"undeclared key in strict objective",
       variantDoc(
           level("sPicturePlanes",
                 level("sSampleSetting", level("a0", level("pObjectiveSetting", scalar("dBogus", "double", "1")))))),
       "ObjectiveSetting.dBogus: unexpected key"},
      {"representation 1", variantDoc(level("sPicturePlanes", scalar("eRepresentation", "qx_uint32", "1"))),
       "1 is not a valid PictureMetadataPicturePlanesRepresentation"},
      {"text for a number", variantDoc(scalar("dCalibration", "CQxStringW", "small")), "PictureMetadata.dCalibration"},
      {"not XML", "<variant", "Could not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = errorOf([&] { PictureMetadata::from_var(c.doc); });
    EXPECT_NE(e.find(c.mentions), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace tqv
