/*
 * Checks the modality bit set of a picture plane: how a 64-bit mask turns into display texts, how
 * older numeric values and free-form names turn into masks, and how a plane record answers
 * questions about its mask. The last test puts a mask into a PicturePlaneDesc and sends it through
 * the LiteVariant writer and reader, so bits without a text are covered too. Most checks are
 * table-driven, with SCOPED_TRACE naming the row that failed.
 */
#include <gtest/gtest.h>

#include <set>

#include "tqvfile/errors.h"
#include "tqvfile/lite_variant.h"
#include "tqvfile/metadata.h"

namespace tqv {
namespace {

using F = PicturePlaneModalityFlags;
using Texts = std::vector<std::string>;

// For 274 = 256 + 16 + 2 the list is Brightfield (2), Phase (16), Camera (256). Bits without a
// text, such as 128 or bit 63, add nothing and raise no error, so an empty list does not mean an
// empty mask.
TEST(MetadataModality, ToStrListFollowsTableOrderAndSkipsUnnamedBits) {
  struct Case {
    uint64_t flags;
    Texts texts;
  };
  const Case cases[] = {
      {258, {"Brightfield", "Camera"}},
      {274, {"Brightfield", "Phase", "Camera"}},
      {8 | 32, {"DIC", "NAMC"}},
      {64 | 32768, {"ISIM", "RCM"}},
      {F::modSTED, {}},
      {128, {}},
      {0, {}},
      {F::modSora | F::modDeepSIM | F::modPMT_GaAs, {"SORA", "DeepSIM", "PMTGaAs"}},
      {uint64_t{1} << 63 | F::modTORMEXDetector, {"TORMEX"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(F::to_str_list(c.flags), c.texts);
  }
  // Every named bit but modSTED adds exactly one text.
  EXPECT_EQ(F::to_str_list(~uint64_t{0}).size(), 39u);
}

// 7 covers bits 0 to 2, and 56 = 8 + 16 + 32 covers the bits whose texts are DIC, Phase and NAMC.
TEST(MetadataModality, MasksHaveTheirValues) {
  EXPECT_EQ(F::modMaskLight, 7u);
  EXPECT_EQ(F::modMaskContrast, 56u);
  EXPECT_EQ(F::modMaskAcqHWType, 138513530688u);
  EXPECT_EQ(F::modMaskDetector, 275546898432u);
}

TEST(MetadataModality, FromModalityMapsOlderValues) {
  // The position is the older value, 0 to 12. The mapping cannot be inverted: 2 and 9 both give
  // 513 = 512 + 1.
  const uint64_t expected[] = {257, 258, 513, 1025, 2049, 66049, 18, 34, 2097665, 513, 4194817, 8389121, 8193};
  for (int64_t v = 0; v < 13; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(F::from_modality(v).value, expected[v]);
    EXPECT_EQ(F::from_modality(static_cast<PicturePlaneModality>(v)).value, expected[v]);
  }
  // Values outside the table do not throw; they fall back to 257, the mask of value 0.
  for (int64_t v : {int64_t{13}, int64_t{-1}, int64_t{1} << 40}) EXPECT_EQ(F::from_modality(v).value, 257u);
}

TEST(MetadataModality, FromModalityStringNormalizes) {
  struct Case {
    const char* text;
    uint64_t flags;
  };
  const Case cases[] = {
      {"Unknown", 0},
      {"UNDEFINED", 0},
      {"spinning-disc", 1025},
      {"WIDE-FIELD", 257},
      {"wide field", 257},
      {"widefield", 257},
      {"Confocal Fluo", 513},
      {"confocal,trans", 16777730},
      {"csu w1 sora", 1073741825},
      {"TORMEX", 274877907457},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(F::from_modality_string(c.text).value, c.flags);
  }
  // Each listed name has to survive the normalization itself, or a name offered by modality_list
  // could not be parsed back.
  for (const auto& [name, flags] : F::modality_string_map()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(F::from_modality_string(name), flags);
  }
  for (const char* bad : {"Confocal", "", "Wide field fluo"}) {
    SCOPED_TRACE(bad);
    try {
      F::from_modality_string(bad);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // The message quotes the text as passed in, with its capitals and spaces, not a normalized
      // form.
      EXPECT_EQ(std::string(e.what()), std::string("Non-recognized modality string: ") + bad);
    }
  }
}

TEST(MetadataModality, ModalityListIsTheNamesInOrder) {
  const Texts names = F::modality_list();
  ASSERT_EQ(names.size(), 19u);
  EXPECT_EQ(names.front(), "Undefined");
  EXPECT_EQ(names.back(), "TORMEX");
  EXPECT_EQ(names[1], "Wide-field");
  EXPECT_EQ(F::modality_string_map()[8].second.value, 16777730u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 19u);
}

// Contrast is true if any of the bits 8, 16 or 32 is set, independently of the light bits, so 16 |
// 2 is both brightfield and contrast.
TEST(MetadataModality, PlaneAccessors) {
  struct Case {
    uint64_t mask;
    bool fluo, bright, dark, contrast;
  };
  const Case cases[] = {
      {16 | 2, false, true, false, true},
      {1, true, false, false, false},
      {4 | 8, false, false, true, true},
      {32, false, false, false, true},
      {uint64_t{1} << 63, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    PicturePlaneDesc p;
    p.uiModalityMask = c.mask;
    EXPECT_EQ(p.isFluorescence(), c.fluo);
    EXPECT_EQ(p.isBrightfield(), c.bright);
    EXPECT_EQ(p.isDarkfield(), c.dark);
    EXPECT_EQ(p.isContrast(), c.contrast);
    EXPECT_EQ(p.modalityList(), F::to_str_list(c.mask));
  }
}

TEST(MetadataModality, UnnamedBitsSurviveReadingAndWriting) {
  // Bits 63 and 0 together do not fit the 53-bit significand of a double, so a detour through
  // floating point on the way out or back would lose the low bits.
  const uint64_t mask = uint64_t{1} << 63 | uint64_t{1} << 7 | uint64_t{1} << 50 | F::modFluorescence;
  PicturePlaneDesc p;
  p.uiModalityMask = mask;
  LVNode tree;
  tree.addLevel("p", p.to_serializable_dict());
  const PicturePlaneDesc back = PicturePlaneDesc::from_value(decode_lv(encode_lv(tree)).at("p"));
  EXPECT_EQ(back.uiModalityMask.value, mask);
  EXPECT_EQ(back, p);

  // Integers of either signedness and integral floats keep their bits; other kinds fail by key.
  EXPECT_EQ(PicturePlaneDesc::from_map({{"uiModalityMask", int64_t{-1}}}).uiModalityMask.value, ~uint64_t{0});
  EXPECT_EQ(PicturePlaneDesc::from_map({{"uiModalityMask", 258.0}}).uiModalityMask.value, 258u);
  // A bool is refused although it could pass for 0 or 1, and 2.5 is refused because it has a
  // fraction.
  for (const LVValue& bad : {LVValue("x"), LVValue(2.5), LVValue(true), LVValue(LVMap{})}) {
    SCOPED_TRACE(bad.kindName());
    try {
      PicturePlaneDesc::from_map({{"uiModalityMask", bad}});
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("PicturePlaneDesc.uiModalityMask"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tqv
