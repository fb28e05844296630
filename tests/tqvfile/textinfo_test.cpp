/*
 * Builds small text-info and application-info payloads in memory and checks the records decoded
 * from them. Payloads come in two forms: a binary tree from encode_lv, read by from_lv, and an XML
 * variant string, read by from_var. The two records treat bad input differently: ImageTextInfo
 * throws ValueError for a key it does not declare, while AppInfo falls back to its default record.
 */
#include "tqvfile/textinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tqvfile/errors.h"
#include "tqvfile/lite_variant.h"

using namespace tqv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The items sit one level below top, so passing another top gives a well-formed chunk that lacks
// the expected entry.
std::string textInfoChunk(const std::vector<std::pair<std::string, std::string>>& items,
                          const std::string& top = "SQxImageTextInfo") {
  LVNode info;
  for (const auto& [k, v] : items) info.add(k, v, LVType::STRING);
  LVNode tree;
  tree.addLevel(top, info);
  return encode_lv(tree);
}

// The value is pasted in unescaped, so it must not contain quotes, ampersands or angle brackets.
std::string scalar(const std::string& tag, const std::string& value) {
  return "<" + tag + " runtype=\"CQxStringW\" value=\"" + value + "\"/>";
}
std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?><variant runtype=\"CLxListVariant\">"
         "<no_name runtype=\"CLxListVariant\">" +
         body + "</no_name></variant>";
}

}  // namespace

TEST(TextInfo, OneItemFillsOneFieldAndTheDictHasAllFourteenKeys) {
  auto t = ImageTextInfo::from_lv(textInfoChunk({{"TextInfoItem_5", "cells"}}));
  EXPECT_EQ(t.sDescription, "cells");
  EXPECT_EQ(t.sImageID, "");
  EXPECT_EQ(t.sOptics, "");
  nlohmann::ordered_json d = t.to_dict();
  std::vector<std::string> keys;
  for (const auto& item : d.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("imageId", "type", "group", "sampleId", "author", "description", "capturing",
                                "sampling", "location", "date", "conclusion", "info1", "info2", "optics"));
  EXPECT_EQ(d["description"], "cells");
  EXPECT_EQ(d["author"], "");
}

TEST(TextInfo, EveryFileKeyMapsToItsField) {
  std::vector<std::pair<std::string, std::string>> items;
  // Each value carries its own index, so two swapped fields show up.
  for (int i = 0; i < 14; ++i) items.emplace_back("TextInfoItem_" + std::to_string(i), "v" + std::to_string(i));
  auto t = ImageTextInfo::from_lv(textInfoChunk(items));
  // The position in this array is the mapping under test: slot 5 is sDescription, so
  // TextInfoItem_5 must land there as "v5".
  const std::string* fields[] = {&t.sImageID,     &t.sType,      &t.sGroup,    &t.sSampleID, &t.sAuthor,
                                 &t.sDescription, &t.sCapturing, &t.sSampling, &t.sLocation, &t.sDate,
                                 &t.sConclusion,  &t.sInfo1,     &t.sInfo2,    &t.sOptics};
  for (int i = 0; i < 14; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*fields[i], "v" + std::to_string(i));
  }
  EXPECT_EQ(t.to_dict()["optics"], "v13");
  EXPECT_EQ(t.to_dict()["imageId"], "v0");
}

TEST(TextInfo, MissingEntryGivesEmptyTextsAndUndeclaredKeysFail) {
  EXPECT_EQ(ImageTextInfo::from_lv(textInfoChunk({{"TextInfoItem_1", "x"}}, "SQxOther")), ImageTextInfo{});
  try {
    // The declared indices run from 0 to 13, so 14 is the first one past the end; the valid item
    // before it does not rescue the call.
    ImageTextInfo::from_lv(textInfoChunk({{"TextInfoItem_1", "x"}, {"TextInfoItem_14", "y"}}));
    FAIL() << "undeclared key accepted";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("TextInfoItem_14"));
  }
}

TEST(TextInfo, ReadsTheXmlVariantForm) {
  auto t = ImageTextInfo::from_var(doc(scalar("TextInfoItem_4", "Ann") + scalar("TextInfoItem_9", "2021-03-04")));
  EXPECT_EQ(t.sAuthor, "Ann");
  EXPECT_EQ(t.sDate, "2021-03-04");
  EXPECT_THROW(ImageTextInfo::from_var(doc(scalar("Bogus", "x"))), ValueError);
}

TEST(AppInfo, SoftwareIsNameAndVersion) {
  auto a = AppInfo::from_var(
      doc(scalar("m_SWNameString", "Acquire") + scalar("m_VersionString", "5.2") + scalar("m_CompanyString", "Lab")));
  EXPECT_EQ(a.m_SWNameString, "Acquire");
  EXPECT_EQ(a.m_CompanyString, "Lab");
  EXPECT_EQ(a.software(), "Acquire 5.2");
}

TEST(AppInfo, AnythingUnreadableGivesTheEmptyRecord) {
  struct Case {
    const char* what;
    std::string data;
  };
  const Case cases[] = {
      {"missing chunk", ""},
      {"extra element", doc(scalar("m_SWNameString", "Acquire") + scalar("m_Extra", "x"))},
      {"bad XML", "<variant><no_name"},
      {"binary junk", std::string("\x00\xFF\x13\x37", 4)},
      {"bad integer", doc("<m_SWNameString runtype=\"qx_int32\" value=\"x\"/>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppInfo a = AppInfo::from_var(c.data);
    EXPECT_EQ(a, AppInfo{});
    // The single space is the separator that remains between an empty name and an empty version.
    EXPECT_EQ(a.software(), " ");
  }
  EXPECT_EQ(AppInfo{}.software(), " ");
}
