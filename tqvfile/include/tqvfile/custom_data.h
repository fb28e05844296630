// User-level data carried by a file: the custom description (a form filled in at acquisition)
// and recorded data (one column per recorded quantity, one row per frame).
#pragma once

#include <cstdint>
#include <ctime>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tqvfile/records.h"

namespace tqv {

enum class CustomDescriptionItemType : int32_t {
  Unknown = 0,
  Check = 1,
  Number = 2,
  Text = 3,
  Selection = 4,
  LongText = 5,
  Date = 6
};

/// One form item; fields that do not apply to its type are absent.
struct CustomDescriptionItem {
  CustomDescriptionItemType type = CustomDescriptionItemType::Unknown;
  int64_t id = 0;
  std::string name;
  std::string desc;
  bool isEmpty = false;
  bool isDefaultEmpty = false;
  bool isMandatory = false;
  bool isEnabled = false;
  std::optional<int64_t> checked;                  // Check
  std::optional<double> value;                     // Number
  std::optional<std::string> unit;                 // Number
  std::optional<int64_t> format;                   // Number (0 fixed, else exponent), Date
  std::optional<int64_t> digits;                   // Number
  std::optional<std::string> text;                 // Text, LongText
  std::optional<int64_t> selected;                 // Selection
  std::optional<std::vector<std::string>> labels;  // Selection
  std::optional<std::time_t> date;                 // Date: seconds since 1970-01-01 00:00 UTC

  /// Builds an item from its stored mapping (content under "CQxText" when present).
  static CustomDescriptionItem fromMapping(const LVMap& m);
  /// The item's value as the information view shows it; absent for Unknown items.
  std::optional<std::string> valueAsText() const;
};

struct CustomDescription {
  std::string name;
  std::vector<CustomDescriptionItem> items;

  /// "sName" and one item per value of the level "vData".
  static CustomDescription fromMapping(const LVMap& m);
  /// The value under "CQxCustomDescription" of a LiteVariant chunk.
  static CustomDescription from_lv(std::span<const uint8_t> data);
  static CustomDescription from_lv(std::string_view data) {
    return from_lv(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
};

enum class RecordedDataType : int32_t { eUnknown = 0, eString = 1, eInt = 2, eDouble = 3 };
inline bool lvEnumValid(RecordedDataType, int64_t v) { return v >= 0 && v <= 3; }
inline const char* lvEnumName(RecordedDataType) { return "RecordedDataType"; }

/// One recorded-data column.
struct RecordedDataItem : LVRecord<RecordedDataItem> {
  static constexpr const char* kTypeName = "RecordedDataItem";
  static constexpr bool kStrict = true;

  std::string ID;
  std::string Desc;
  std::string Unit;
  RecordedDataType Type = RecordedDataType::eUnknown;
  int64_t Group = 0;
  int64_t Size = 0;
  /// Size values: texts, 32-bit integers or binary64 numbers; null when absent.
  LVValue Data;

  static const LVFieldTable<RecordedDataItem>& lv_fields();

  /// A column from its description ("ID", "Desc", "Unit", "Type", "Group", "Size") and its data
  /// chunk payload; absent for eUnknown columns. A missing payload gives an empty column. A Size
  /// above 2^24 rows, or number data shorter than Size values, is a ValueError.
  static std::optional<RecordedDataItem> from_desc_and_data(const LVMap& desc,
                                                            const std::optional<std::string_view>& data);
  /// The values (empty when absent).
  const LVList& data() const;
};

class RecordedData {
 public:
  RecordedData() = default;
  explicit RecordedData(std::vector<RecordedDataItem> columns) : columns_(std::move(columns)) {}
  /// Columns from a sequence of mappings whose keys are column fields.
  static RecordedData fromValue(const LVValue& seq);

  /// Position of the first column with this ID, or -1.
  int64_t findById(std::string_view id) const;
  /// The largest Size; ValueError for a table without columns.
  int64_t rowCount() const;
  /// Moves "INDEX", "ACQTIME", "X", "Y", "Z", "Z1", "Z2", "ZFK_OFFSET", "ZFK_STATUS" to the
  /// front in that order; the others keep their relative order.
  void sort();
  /// {"coldefs": [...], "rowdata": [...]} for the recorded-data grid.
  nlohmann::ordered_json to_table() const;

  size_t size() const { return columns_.size(); }
  bool empty() const { return columns_.empty(); }
  const RecordedDataItem& operator[](size_t i) const { return columns_[i]; }
  auto begin() const { return columns_.begin(); }
  auto end() const { return columns_.end(); }
  void append(RecordedDataItem c) { columns_.push_back(std::move(c)); }
  void insert(size_t at, RecordedDataItem c) {
    columns_.insert(columns_.begin() + static_cast<ptrdiff_t>(std::min(at, columns_.size())), std::move(c));
  }

 private:
  std::vector<RecordedDataItem> columns_;
};

}  // namespace tqv
