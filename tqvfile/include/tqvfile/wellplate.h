// Well plates: the plate description (name, rows, columns and how they are named) and the
// per-frame table saying which plate and well each frame belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tqvfile/records.h"

namespace tqv {

/// The plate description, stored under "PlateDesc" in its LiteVariant chunk.
struct WellplateDesc : LVRecord<WellplateDesc> {
  static constexpr const char* kTypeName = "WellplateDesc";
  static constexpr const char* kLVKey = "PlateDesc";
  static constexpr bool kStrict = true;

  std::string name;
  int64_t rows = 0;
  int64_t columns = 0;
  std::string rowNaming;
  std::string columnNaming;

  static const LVFieldTable<WellplateDesc>& lv_fields();
};

/// Plate and well of one frame. Keys other than the fields are ignored and not kept, except
/// "wellCompactName", which names the well when "wellName" is empty.
struct WellplateFrameInfoItem : LVRecord<WellplateFrameInfoItem> {
  static constexpr const char* kTypeName = "WellplateFrameInfoItem";
  static constexpr bool kStrict = false;

  int64_t plateIndex = 0;
  std::string plateUuid;
  int64_t seqIndex = 0;
  int64_t wellIndex = 0;
  std::string wellName;
  int64_t wellColIndex = 0;
  int64_t wellRowIndex = 0;

  static const LVFieldTable<WellplateFrameInfoItem>& lv_fields();
  void _post_init();
};

/// The frame table: one item per frame, in the order stored.
class WellplateFrameInfo {
 public:
  /// The largest decompressed frame table accepted, in bytes, and the most items taken from it.
  static constexpr uint64_t kMaxJsonBytes = uint64_t{256} << 20;
  static constexpr size_t kMaxItems = size_t{1} << 22;

  WellplateFrameInfo() = default;
  explicit WellplateFrameInfo(std::vector<WellplateFrameInfoItem> items) : items_(std::move(items)) {}
  /// Each element must be a mapping of item keys; ValueError otherwise.
  explicit WellplateFrameInfo(const LVList& items);

  /// Decodes the chunk: a zlib stream of UTF-8 JSON text holding an array of item objects.
  /// RuntimeError when the data is no zlib stream, larger than maxJsonBytes once inflated, or
  /// no JSON (invalid UTF-8 included); ValueError when the JSON is no array of objects with
  /// fields of the right kinds, or holds more than maxItems items.
  static WellplateFrameInfo from_json(std::span<const uint8_t> data, uint64_t maxJsonBytes = kMaxJsonBytes,
                                      size_t maxItems = kMaxItems);
  static WellplateFrameInfo from_json(std::string_view data, uint64_t maxJsonBytes = kMaxJsonBytes,
                                      size_t maxItems = kMaxItems) {
    return from_json(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), maxJsonBytes,
                     maxItems);
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const WellplateFrameInfoItem& operator[](size_t i) const { return items_[i]; }
  /// InvalidArgumentError out of range.
  const WellplateFrameInfoItem& at(size_t i) const;
  std::vector<WellplateFrameInfoItem>::const_iterator begin() const { return items_.begin(); }
  std::vector<WellplateFrameInfoItem>::const_iterator end() const { return items_.end(); }
  void push_back(WellplateFrameInfoItem item) { items_.push_back(std::move(item)); }
  const std::vector<WellplateFrameInfoItem>& items() const { return items_; }

  /// The number of distinct wellIndex values.
  size_t nwells() const;

  bool operator==(const WellplateFrameInfo&) const = default;

 private:
  std::vector<WellplateFrameInfoItem> items_;
};

}  // namespace tqv
