/*
 * Maps the text records of an image to their stored keys and to JSON. One key table drives both
 * directions for ImageTextInfo, so a text added there reaches lv_fields() and to_dict() together.
 * AppInfo has its own field table and a reader that tolerates damaged data.
 */
#include "tqvfile/textinfo.h"

#include <array>
#include <exception>
#include <nlohmann/json.hpp>

namespace tqv {
namespace {

// Pairs a pointer to a member with its two names, letting loops reach each text without naming it.
struct TextInfoKey {
  std::string ImageTextInfo::*member;
  const char* fileKey;
  const char* jsonKey;
};

// The array size is part of the type, so adding an entry means changing the count in both places.
const std::array<TextInfoKey, 14>& textInfoKeys() {
  using T = ImageTextInfo;
  static const std::array<TextInfoKey, 14> keys = {{
      {&T::sImageID, "TextInfoItem_0", "imageId"},
      {&T::sType, "TextInfoItem_1", "type"},
      {&T::sGroup, "TextInfoItem_2", "group"},
      {&T::sSampleID, "TextInfoItem_3", "sampleId"},
      {&T::sAuthor, "TextInfoItem_4", "author"},
      {&T::sDescription, "TextInfoItem_5", "description"},
      {&T::sCapturing, "TextInfoItem_6", "capturing"},
      {&T::sSampling, "TextInfoItem_7", "sampling"},
      {&T::sLocation, "TextInfoItem_8", "location"},
      {&T::sDate, "TextInfoItem_9", "date"},
      {&T::sConclusion, "TextInfoItem_10", "conclusion"},
      {&T::sInfo1, "TextInfoItem_11", "info1"},
      {&T::sInfo2, "TextInfoItem_12", "info2"},
      {&T::sOptics, "TextInfoItem_13", "optics"},
  }};
  return keys;
}

}  // namespace

const LVFieldTable<ImageTextInfo>& ImageTextInfo::lv_fields() {
  // The lambda runs once, on the first call; later calls share the finished table.
  static const LVFieldTable<ImageTextInfo> t = [] {
    LVFieldTable<ImageTextInfo> f;
    for (const auto& k : textInfoKeys()) f.push_back(LV_field<ImageTextInfo>(k.fileKey, k.member, LVType::STRING));
    return f;
  }();
  return t;
}

nlohmann::ordered_json ImageTextInfo::to_dict() const {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  // The ordered JSON type keeps the table's order in the output.
  for (const auto& k : textInfoKeys()) d[k.jsonKey] = this->*k.member;
  return d;
}

const LVFieldTable<AppInfo>& AppInfo::lv_fields() {
  using A = AppInfo;
  static const LVFieldTable<A> t = {
      LV_field<A>("m_SWNameString", &A::m_SWNameString, LVType::STRING),
      LV_field<A>("m_GrabberString", &A::m_GrabberString, LVType::STRING),
      LV_field<A>("m_VersionString", &A::m_VersionString, LVType::STRING),
      LV_field<A>("m_CopyrightString", &A::m_CopyrightString, LVType::STRING),
      LV_field<A>("m_CompanyString", &A::m_CompanyString, LVType::STRING),
      LV_field<A>("m_NFRString", &A::m_NFRString, LVType::STRING),
  };
  return t;
}

AppInfo AppInfo::from_var(std::span<const uint8_t> data) noexcept {
  try {
    return LVRecord<AppInfo>::from_var(data);
  } catch (const std::exception&) {
    // Data that cannot be decoded yields a default record, so a caller cannot tell it from an
    // empty one.
    return AppInfo{};
  }
}

}  // namespace tqv
