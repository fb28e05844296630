/*
 * Turns a zlib-compressed JSON array into a list of per-frame items and answers lookups on that
 * list. from_json inflates the bytes and lets FrameTableReader receive the parse events; each
 * object directly inside the outer array fills a map, which from_map turns into an item when the
 * object closes. The lv_fields tables tie key names to struct members. wellCompactName is in
 * neither table, so _post_init picks it up from the unknown fields.
 */
#include "tqvfile/wellplate.h"

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "internal/zlib_stream.h"
#include "tqvfile/errors.h"

namespace tqv {
namespace {

// Tells container() which keys need a scalar: an object under wellName is refused, while one under
// an unlisted key is skipped. wellCompactName belongs here although lv_fields lacks it, because
// _post_init reads it.
bool isItemKey(const std::string& key) {
  static const char* const kKeys[] = {"plateIndex", "plateUuid",    "seqIndex",     "wellIndex",
                                      "wellName",   "wellColIndex", "wellRowIndex", "wellCompactName"};
  for (const char* k : kKeys)
    if (key == k) return true;
  return false;
}

/// Builds the items while the JSON text is parsed, so that no document tree is held and the
/// number of items can be bounded before they are all in memory.
class FrameTableReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit FrameTableReader(size_t maxItems) : maxItems_(maxItems) {}
  std::vector<WellplateFrameInfoItem> items;

  bool null() override { return value(LVValue(), "null"); }
  bool boolean(bool v) override { return value(v, "boolean"); }
  bool number_integer(number_integer_t v) override { return value(static_cast<int64_t>(v), "number"); }
  bool number_unsigned(number_unsigned_t v) override { return value(static_cast<uint64_t>(v), "number"); }
  bool number_float(number_float_t v, const string_t&) override { return value(static_cast<double>(v), "number"); }
  bool string(string_t& v) override { return value(std::move(v), "string"); }
  // JSON text has no binary values; the override is needed because the SAX interface declares it
  // pure virtual.
  bool binary(binary_t&) override { return value(LVValue(), "binary"); }

  bool start_object(std::size_t) override {
    // Depth 1 means directly inside the outer array, so a new item starts from an empty map and
    // inherits nothing from the one before. In [{"a":{"b":1}}] the inner object opens at depth 2
    // and its 1 arrives at depth 3, where value() drops it.
    if (depth_ == 1)
      current_ = LVMap{};
    else
      container("object");
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    // Tested after the decrement: 1 means an item has closed, while a nested object leaves 2 or
    // more. With maxItems_ = 2, the third item throws here before it is stored.
    if (depth_ == 1) {
      if (items.size() >= maxItems_)
        throw ValueError("well plate frame info: more than " + std::to_string(maxItems_) + " items");
      items.push_back(WellplateFrameInfoItem::from_map(current_));
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ != 0) container("array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 2) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw RuntimeError(std::string("well plate frame info is not valid JSON: ") + e.what());
  }

 private:
  // A scalar: an entry of the current item, ignored deeper down, refused elsewhere.
  bool value(LVValue v, const char* kind) {
    if (depth_ == 0) throw ValueError(std::string("well plate frame info: expected an array, got a ") + kind);
    if (depth_ == 1)
      throw ValueError("well plate frame info: item " + std::to_string(items.size()) + " is a " + kind +
                       ", not an object");
    if (depth_ == 2 && !v.isNull()) current_.set(key_, std::move(v));  // null leaves the default
    return true;
  }
  // An object or array inside an item is ignored, unless it stands where a field value belongs.
  void container(const char* kind) {
    if (depth_ == 0) throw ValueError(std::string("well plate frame info: expected an array, got an ") + kind);
    if (depth_ == 1)
      throw ValueError("well plate frame info: item " + std::to_string(items.size()) + " is an " + kind +
                       ", not an object");
    if (depth_ == 2 && isItemKey(key_))
      throw ValueError("WellplateFrameInfoItem." + key_ + ": expected a number or text, got an " + kind);
  }

  size_t maxItems_;
  // Number of open containers: 0 before the outer array, 1 between items, 2 among an item's own
  // entries.
  size_t depth_ = 0;
  std::string key_;
  LVMap current_;
};

}  // namespace

const LVFieldTable<WellplateDesc>& WellplateDesc::lv_fields() {
  using W = WellplateDesc;
  static const LVFieldTable<W> t = {
      LV_field<W>("name", &W::name, LVType::STRING),
      LV_field<W>("rows", &W::rows, LVType::INT64),
      LV_field<W>("columns", &W::columns, LVType::INT64),
      LV_field<W>("rowNaming", &W::rowNaming, LVType::STRING),
      LV_field<W>("columnNaming", &W::columnNaming, LVType::STRING),
  };
  return t;
}

const LVFieldTable<WellplateFrameInfoItem>& WellplateFrameInfoItem::lv_fields() {
  using W = WellplateFrameInfoItem;
  static const LVFieldTable<W> t = {
      LV_field<W>("plateIndex", &W::plateIndex, LVType::INT64),
      LV_field<W>("plateUuid", &W::plateUuid, LVType::STRING),
      LV_field<W>("seqIndex", &W::seqIndex, LVType::INT64),
      LV_field<W>("wellIndex", &W::wellIndex, LVType::INT64),
      LV_field<W>("wellName", &W::wellName, LVType::STRING),
      LV_field<W>("wellColIndex", &W::wellColIndex, LVType::INT64),
      LV_field<W>("wellRowIndex", &W::wellRowIndex, LVType::INT64),
  };
  return t;
}

void WellplateFrameInfoItem::_post_init() {
  // The compact name is a fallback: a wellName that is already filled wins.
  if (const LVValue* compact = _unknown_fields.get("wellCompactName"))
    if (wellName.empty() && !compact->isNull()) wellName = LVTraits<std::string>::fromLV(*compact);
  // Must come after the lookup above, which reads this map.
  _unknown_fields = LVMap{};
}

WellplateFrameInfo::WellplateFrameInfo(const LVList& items) {
  items_.reserve(items.size());
  for (const auto& v : items) items_.push_back(WellplateFrameInfoItem::from_value(v));
}

WellplateFrameInfo WellplateFrameInfo::from_json(std::span<const uint8_t> data, uint64_t maxJsonBytes,
                                                 size_t maxItems) {
  const std::string text = detail::zlibInflate(data, maxJsonBytes);
  FrameTableReader reader(maxItems);
  // The returned flag can be dropped because the handlers either return true or throw, and
  // parse_error throws as well.
  nlohmann::json::sax_parse(text, &reader);
  return WellplateFrameInfo(std::move(reader.items));
}

const WellplateFrameInfoItem& WellplateFrameInfo::at(size_t i) const {
  if (i >= items_.size())
    throw InvalidArgumentError("frame info item " + std::to_string(i) + " out of range (" +
                               std::to_string(items_.size()) + " items)");
  return items_[i];
}

// Counts distinct wellIndex values, so items with indices 0, 0 and 3 give 2. The plate plays no
// part: the same index on two plates counts once.
size_t WellplateFrameInfo::nwells() const {
  std::unordered_set<int64_t> wells;
  for (const auto& item : items_) wells.insert(item.wellIndex);
  return wells.size();
}

}  // namespace tqv
