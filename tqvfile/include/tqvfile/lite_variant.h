// LiteVariant: the little-endian binary key/value format of most metadata chunks.
//
// decode_lv turns a chunk payload into an LVMap (an insertion-ordered tree of LVValue);
// encode_lv turns an LVNode (names or element indexes to typed scalars or nested levels)
// back into bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tqv {

/// The LiteVariant type codes. The two negative codes only mark record fields that are never
/// written; they never appear in data.
enum class EQxLiteVariantType : int {
  DO_NOT_ENCODE = -2,
  ENCODING_NOT_IMPLEMENTED = -1,
  UNKNOWN = 0,
  BOOL = 1,
  INT32 = 2,
  UINT32 = 3,
  INT64 = 4,
  UINT64 = 5,
  DOUBLE = 6,
  VOIDPOINTER = 7,
  STRING = 8,
  BYTEARRAY = 9,
  DEPRECATED = 10,
  LEVEL = 11,
  COMPRESS = 76,
};
using LVType = EQxLiteVariantType;

/// Name of a type code ("VOIDPOINTER"), or "NOT EQxLiteVariantType TYPE" for any other number.
std::string get_name(int code);
inline std::string get_name(LVType t) { return get_name(static_cast<int>(t)); }

struct LVValue;
class LVMap;
using LVList = std::vector<LVValue>;

/// Raw bytes (byte arrays, void pointers).
struct LVBytes {
  std::string data;
  bool operator==(const LVBytes&) const = default;
};

/// Insertion-ordered mapping from text keys to values.
class LVMap {
 public:
  LVMap() = default;
  LVMap(std::initializer_list<std::pair<std::string, LVValue>> items);

  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  bool contains(std::string_view key) const { return find(key) != npos; }
  /// Position of key in insertion order, or npos.
  size_t find(std::string_view key) const;
  const LVValue* get(std::string_view key) const;
  LVValue* get(std::string_view key);
  const LVValue& at(std::string_view key) const;  // throws ValueError naming the key
  /// Sets key: a new key goes to the end, an existing key keeps its place.
  void set(std::string key, LVValue value);
  /// Removes key (keeping the order of the others); returns the value if it was there.
  std::optional<LVValue> pop(std::string_view key);

  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<LVValue>& values() const { return values_; }
  const std::string& keyAt(size_t i) const { return keys_[i]; }
  const LVValue& valueAt(size_t i) const;
  LVValue& valueAt(size_t i);

  bool operator==(const LVMap& o) const;

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  void index() const;
  std::vector<std::string> keys_;
  std::vector<LVValue> values_;
  // Built once a map grows past a few entries, so large decoded levels stay linear.
  mutable std::unordered_map<std::string, size_t> index_;
};

/// One decoded value: null, boolean, integer (signed or unsigned 64-bit), binary64, UTF-8 text,
/// bytes, sequence or mapping.
struct LVValue {
  using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, LVBytes, LVList, LVMap>;
  Variant v;

  LVValue() = default;
  LVValue(std::nullptr_t) {}
  LVValue(bool b) : v(b) {}
  LVValue(int i) : v(static_cast<int64_t>(i)) {}
  LVValue(long i) : v(static_cast<int64_t>(i)) {}
  LVValue(long long i) : v(static_cast<int64_t>(i)) {}
  LVValue(unsigned i) : v(static_cast<uint64_t>(i)) {}
  LVValue(unsigned long i) : v(static_cast<uint64_t>(i)) {}
  LVValue(unsigned long long i) : v(static_cast<uint64_t>(i)) {}
  LVValue(double d) : v(d) {}
  LVValue(const char* s) : v(std::string(s)) {}
  LVValue(std::string s) : v(std::move(s)) {}
  LVValue(LVBytes b) : v(std::move(b)) {}
  LVValue(LVList l) : v(std::move(l)) {}
  LVValue(LVMap m) : v(std::move(m)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v); }
  bool isBool() const { return std::holds_alternative<bool>(v); }
  bool isInt() const { return std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v); }
  bool isDouble() const { return std::holds_alternative<double>(v); }
  bool isNumber() const { return isInt() || isDouble() || isBool(); }
  bool isString() const { return std::holds_alternative<std::string>(v); }
  bool isBytes() const { return std::holds_alternative<LVBytes>(v); }
  bool isList() const { return std::holds_alternative<LVList>(v); }
  bool isMap() const { return std::holds_alternative<LVMap>(v); }

  /// Integer value (booleans count as 0/1); throws TypeError for other kinds, ValueError out of range.
  int64_t asInt() const;
  uint64_t asUInt() const;
  /// Any number as binary64.
  double asDouble() const;
  bool asBool() const;  // booleans and numbers (non-zero is true)
  const std::string& asString() const;
  const LVBytes& asBytes() const;
  const LVList& asList() const;
  const LVMap& asMap() const;
  LVMap& asMap();

  /// "NoneType", "bool", "int", "float", "str", "bytes", "list", "dict": for messages.
  std::string kindName() const;
  /// Python-like truth: false for null, false, 0, 0.0, empty text, bytes, list and map.
  bool truthy() const;

  /// Integers compare by value whatever their signedness; NaN equals nothing.
  bool operator==(const LVValue& o) const;
};

inline const LVValue& LVMap::valueAt(size_t i) const { return values_[i]; }
inline LVValue& LVMap::valueAt(size_t i) { return values_[i]; }

/// Encoder input: an ordered mapping whose keys are names (text) or element indexes (written as
/// unnamed items) and whose values are a typed scalar or a nested level.
struct LVNode {
  struct Entry {
    std::variant<std::string, int64_t> key;
    LVValue value;  // the scalar, when level is empty
    LVType type = LVType::UNKNOWN;
    std::shared_ptr<LVNode> level;  // set for a nested level
  };
  std::vector<Entry> entries;

  LVNode& add(std::variant<std::string, int64_t> key, LVValue value, LVType type) {
    entries.push_back({std::move(key), std::move(value), type, nullptr});
    return *this;
  }
  LVNode& addLevel(std::variant<std::string, int64_t> key, LVNode node) {
    entries.push_back({std::move(key), {}, LVType::LEVEL, std::make_shared<LVNode>(std::move(node))});
    return *this;
  }
  size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  const Entry* find(std::string_view key) const;
};

/// Limits on what a decode may allocate or nest; fuzzers lower them.
struct LVLimits {
  uint64_t maxInflatedBytes = 1ull << 30;
  int maxDepth = 200;
};

/// Decodes the first item of data into a one-entry mapping {name: value}; empty data gives an
/// empty mapping. Throws RuntimeError for unknown type codes, truncated fixed-width values,
/// invalid names and bad compressed remainders.
LVMap decode_lv(std::span<const uint8_t> data, const LVLimits& limits = {});
inline LVMap decode_lv(std::string_view data, const LVLimits& limits = {}) {
  return decode_lv(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), limits);
}

/// Encodes every top-level entry of tree as one item, nothing before, between or after.
std::string encode_lv(const LVNode& tree);

}  // namespace tqv
