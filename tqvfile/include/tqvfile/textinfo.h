// Texts that describe a file in words: the free-text fields a user fills in when saving an image,
// and which acquisition software wrote the file.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "tqvfile/records.h"

namespace tqv {

/// The fourteen user texts of a file, stored under the keys "TextInfoItem_0" ... "TextInfoItem_13";
/// any other key fails the construction.
struct ImageTextInfo : LVRecord<ImageTextInfo> {
  static constexpr const char* kTypeName = "ImageTextInfo";
  static constexpr const char* kLVKey = "SQxImageTextInfo";
  static constexpr bool kStrict = true;

  std::string sImageID;
  std::string sType;
  std::string sGroup;
  std::string sSampleID;
  std::string sAuthor;
  std::string sDescription;
  std::string sCapturing;
  std::string sSampling;
  std::string sLocation;
  std::string sDate;
  std::string sConclusion;
  std::string sInfo1;
  std::string sInfo2;
  std::string sOptics;

  static const LVFieldTable<ImageTextInfo>& lv_fields();

  /// The texts under their JSON keys ("imageId", "type", ..., "optics"), in field order.
  nlohmann::ordered_json to_dict() const;
};

/// Which acquisition software wrote the file.
struct AppInfo : LVRecord<AppInfo> {
  static constexpr const char* kTypeName = "AppInfo";
  static constexpr bool kStrict = true;

  std::string m_SWNameString;
  std::string m_GrabberString;
  std::string m_VersionString;
  std::string m_CopyrightString;
  std::string m_CompanyString;
  std::string m_NFRString;

  static const LVFieldTable<AppInfo>& lv_fields();

  /// Decodes an XML variant chunk. Never fails: data that cannot be read (none at all, bad XML,
  /// unexpected keys) gives the empty record.
  static AppInfo from_var(std::span<const uint8_t> data) noexcept;
  static AppInfo from_var(std::string_view data) noexcept {
    return from_var(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }

  /// Software name and version, separated by one blank.
  std::string software() const { return m_SWNameString + " " + m_VersionString; }
};

}  // namespace tqv
