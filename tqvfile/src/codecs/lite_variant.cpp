/*
 * Converts between a binary tree of typed, named items and in-memory values, in both directions.
 * Decoding walks a byte reader recursively and builds nested LVMap objects, which keep insertion
 * order; encoding walks an LVNode tree and returns the bytes. Both sides must agree on the item
 * layout: a type byte, a name length byte, a UTF-16 name with terminator, then the payload. The
 * LVValue accessors convert between number kinds where the value fits and throw otherwise, and the
 * encoder relies on them for its range checks.
 */
#include "tqvfile/lite_variant.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "internal/byte_reader.h"
#include "internal/text.h"
#include "internal/zlib_stream.h"
#include "tqvfile/errors.h"

namespace tqv {

// Codes outside the table give a fixed text instead of an error, so this can be used freely while
// building error messages.
std::string get_name(int code) {
  switch (code) {
    case -2:
      return "DO_NOT_ENCODE";
    case -1:
      return "ENCODING_NOT_IMPLEMENTED";
    case 0:
      return "UNKNOWN";
    case 1:
      return "BOOL";
    case 2:
      return "INT32";
    case 3:
      return "UINT32";
    case 4:
      return "INT64";
    case 5:
      return "UINT64";
    case 6:
      return "DOUBLE";
    case 7:
      return "VOIDPOINTER";
    case 8:
      return "STRING";
    case 9:
      return "BYTEARRAY";
    case 10:
      return "DEPRECATED";
    case 11:
      return "LEVEL";
    case 76:
      return "COMPRESS";
    default:
      return "NOT EQxLiteVariantType TYPE";
  }
}

// ---------------------------------------------------------------------------------------------
// LVMap / LVValue

LVMap::LVMap(std::initializer_list<std::pair<std::string, LVValue>> items) {
  // Going through set means that a repeated key keeps its first position and takes the last value.
  for (const auto& [k, v] : items) set(k, v);
}

// Rebuilds the hash index only when its size differs from the key count. That test is enough
// because set adds to a built index and pop empties it; new code that changes keys_ must do the
// same.
void LVMap::index() const {
  if (index_.size() == keys_.size()) return;
  index_.clear();
  for (size_t i = 0; i < keys_.size(); ++i) index_.emplace(keys_[i], i);
}

size_t LVMap::find(std::string_view key) const {
  // Up to 16 keys are compared one by one, so small maps never build the index.
  if (keys_.size() <= 16) {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == key) return i;
    return npos;
  }
  index();
  auto it = index_.find(std::string(key));
  return it == index_.end() ? npos : it->second;
}

const LVValue* LVMap::get(std::string_view key) const {
  size_t i = find(key);
  return i == npos ? nullptr : &values_[i];
}
LVValue* LVMap::get(std::string_view key) {
  size_t i = find(key);
  return i == npos ? nullptr : &values_[i];
}
const LVValue& LVMap::at(std::string_view key) const {
  const LVValue* v = get(key);
  if (!v) throw ValueError("missing key '" + std::string(key) + "'");
  return *v;
}

// Overwriting leaves the key at its old position, so insertion order is that of the first set.
void LVMap::set(std::string key, LVValue value) {
  size_t i = find(key);
  if (i != npos) {
    values_[i] = std::move(value);
    return;
  }
  keys_.push_back(std::move(key));
  values_.push_back(std::move(value));
  // An empty index means it has not been built yet, and the next lookup in a large map fills it. A
  // built one is extended here so that its size keeps matching keys_.
  if (!index_.empty()) index_.emplace(keys_.back(), keys_.size() - 1);
}

std::optional<LVValue> LVMap::pop(std::string_view key) {
  size_t i = find(key);
  if (i == npos) return std::nullopt;
  LVValue v = std::move(values_[i]);
  keys_.erase(keys_.begin() + static_cast<ptrdiff_t>(i));
  values_.erase(values_.begin() + static_cast<ptrdiff_t>(i));
  // Erasing shifts the position of every later key, so the stored positions can no longer be used.
  index_.clear();
  return v;
}

// Order matters: two maps with the same pairs in a different order are unequal. The index is left
// out because it is only a cache.
bool LVMap::operator==(const LVMap& o) const { return keys_ == o.keys_ && values_ == o.values_; }

// Accepts both integer alternatives and bool. An unsigned value above the int64_t maximum throws
// rather than wrapping to a negative number.
int64_t LVValue::asInt() const {
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<uint64_t>(&v)) {
    if (*p > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw ValueError("integer " + std::to_string(*p) + " out of range");
    return static_cast<int64_t>(*p);
  }
  if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
  throw TypeError("expected an integer, got " + kindName());
}

uint64_t LVValue::asUInt() const {
  if (auto p = std::get_if<uint64_t>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) {
    if (*p < 0) throw ValueError("integer " + std::to_string(*p) + " is negative");
    return static_cast<uint64_t>(*p);
  }
  if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
  throw TypeError("expected an integer, got " + kindName());
}

// Integers beyond 2^53 may be rounded here, since a double cannot hold all of them exactly.
double LVValue::asDouble() const {
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<uint64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<bool>(&v)) return *p ? 1.0 : 0.0;
  throw TypeError("expected a number, got " + kindName());
}

bool LVValue::asBool() const {
  if (auto p = std::get_if<bool>(&v)) return *p;
  // Numbers count as true unless they equal zero, so NaN is true. Text is refused, unlike in
  // truthy.
  if (isInt() || isDouble()) return asDouble() != 0.0;
  throw TypeError("expected a boolean, got " + kindName());
}

const std::string& LVValue::asString() const {
  if (auto p = std::get_if<std::string>(&v)) return *p;
  throw TypeError("expected text, got " + kindName());
}
const LVBytes& LVValue::asBytes() const {
  if (auto p = std::get_if<LVBytes>(&v)) return *p;
  throw TypeError("expected bytes, got " + kindName());
}
const LVList& LVValue::asList() const {
  if (auto p = std::get_if<LVList>(&v)) return *p;
  throw TypeError("expected a sequence, got " + kindName());
}
const LVMap& LVValue::asMap() const {
  if (auto p = std::get_if<LVMap>(&v)) return *p;
  throw TypeError("expected a mapping, got " + kindName());
}
LVMap& LVValue::asMap() {
  if (auto p = std::get_if<LVMap>(&v)) return *p;
  throw TypeError("expected a mapping, got " + kindName());
}

std::string LVValue::kindName() const {
  // Indexed by the variant's active alternative, so the order must follow the declaration of v.
  // "int" appears twice because signed and unsigned integers are separate alternatives.
  static const char* const kNames[] = {"NoneType", "bool", "int", "int", "float", "str", "bytes", "list", "dict"};
  return kNames[v.index()];
}

// Null, false, zero and empty text, bytes, lists and maps are false; everything else is true.
bool LVValue::truthy() const {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return false;
        else if constexpr (std::is_same_v<T, bool>)
          return x;
        else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
          return x != 0;
        else if constexpr (std::is_same_v<T, double>)
          return x != 0.0;
        else if constexpr (std::is_same_v<T, LVBytes>)
          return !x.data.empty();
        else
          return !x.empty();
      },
      v);
}

// Integers compare by value across the signed and unsigned alternatives, so a signed 5 equals an
// unsigned 5. Signs are compared first because asUInt throws on negatives. Other kinds must hold
// the same alternative to be equal.
bool LVValue::operator==(const LVValue& o) const {
  if (isInt() && o.isInt()) {
    bool neg = std::holds_alternative<int64_t>(v) && std::get<int64_t>(v) < 0;
    bool oneg = std::holds_alternative<int64_t>(o.v) && std::get<int64_t>(o.v) < 0;
    if (neg != oneg) return false;
    return neg ? asInt() == o.asInt() : asUInt() == o.asUInt();
  }
  return v == o.v;
}

// Returns the first entry with this text key; entries with integer keys are passed over. The
// pointer refers into entries and is lost when that container reallocates.
const LVNode::Entry* LVNode::find(std::string_view key) const {
  for (const auto& e : entries)
    if (auto s = std::get_if<std::string>(&e.key); s && *s == key) return &e;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

using detail::ByteReader;

// Zero padding to ten digits makes text order match numeric order: 12 becomes "i0000000012".
std::string sequenceKey(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "i%010zu", i);
  return buf;
}

class Decoder {
 public:
  explicit Decoder(const LVLimits& limits) : limits_(limits) {}

  // _decode_lv: decodes `count` consecutive items of r into one mapping.
  LVMap _decode_lv(ByteReader& r, uint64_t count, int depth) {
    // Both nested levels and compressed items add to the depth, so this bounds the recursion for
    // either kind of nesting.
    if (depth > limits_.maxDepth)
      throw RuntimeError("LiteVariant levels nested deeper than " + std::to_string(limits_.maxDepth));
    LVMap out;
    for (uint64_t n = 0; n < count; ++n) {
      // Taken before the header is read, because a level's stored length counts from its type
      // byte.
      size_t itemStart = r.pos();
      auto [name, type] = _chunk_name_and_dtype(r);
      if (type < 0) break;  // data exhausted
      LVValue value;
      if (type == static_cast<int>(LVType::COMPRESS)) {
        // The type and name length bytes are already consumed; the zlib stream starts after ten
        // more bytes and runs to the end of this reader.
        r.skipUpTo(10);
        // The limit caps the inflated size, which the compressed size says little about.
        std::string inflated = detail::zlibInflate(r.rest(), limits_.maxInflatedBytes);
        r.seek(r.pos() + r.remaining());
        ByteReader inner(detail::asBytes(inflated));
        // The decompressed item replaces whatever this call decoded before it.
        return _decode_lv(inner, 1, depth + 1);
      }
      if (type == static_cast<int>(LVType::LEVEL)) {
        auto itemCount = r.le<uint32_t>();
        auto length = r.le<uint64_t>();
        // For a level named "a" this is 2 header bytes, 4 name bytes, 4 for the count and 8 for
        // the length, so 18. The body is what remains of length after that.
        uint64_t consumed = r.pos() - itemStart;
        if (length < consumed)
          throw CorruptFileError(r.offset(), "LiteVariant level '" + name + "' shorter than its header");
        auto body = r.takeUpTo(length - consumed);
        // r has already moved past the body, so its size is subtracted to give the sub-reader the
        // position where the body began. Offsets in error messages then stay relative to the same
        // start as those of r.
        ByteReader br(body, r.offset() - body.size());
        LVMap m = _decode_lv(br, itemCount, depth + 1);
        // One 8-byte offset per child follows the body and is not included in length. The children
        // are read in sequence, so the table is skipped, even where it is cut short.
        r.skipUpTo(8ull * itemCount);
        // A sole empty key means that all children were unnamed, so the level is a sequence and
        // gets generated position keys. No single item decodes to a list, so a list here can only
        // come from store merging several unnamed children.
        if (m.size() == 1 && m.keyAt(0).empty()) {
          LVMap seq;
          const LVValue& only = m.valueAt(0);
          if (only.isList()) {
            const auto& l = only.asList();
            for (size_t i = 0; i < l.size(); ++i) seq.set(sequenceKey(i), l[i]);
          } else {
            seq.set(sequenceKey(0), only);
          }
          value = std::move(seq);
        } else {
          value = std::move(m);
        }
      } else {
        value = readScalar(r, type);
      }
      store(out, std::move(name), std::move(value));
    }
    return out;
  }

  // _chunk_name_and_dtype: item header and name; ("", -1) when the data is exhausted.
  std::pair<std::string, int> _chunk_name_and_dtype(ByteReader& r) {
    if (r.atEnd()) return {"", -1};
    auto type = r.le<uint8_t>();
    auto nameLen = r.le<uint8_t>();
    if (type == static_cast<int>(LVType::DEPRECATED) || type == static_cast<int>(LVType::UNKNOWN))
      throw RuntimeError("Unknown data type in metadata header: " + std::to_string(type));
    // A compressed item carries no name; its name length byte is read but ignored.
    if (type == static_cast<int>(LVType::COMPRESS)) return {"", type};
    // The length byte counts UTF-16 code units including the terminator, hence two bytes for each.
    auto raw = r.take(2ull * nameLen);
    auto cps = detail::utf16ToCodePoints(raw);
    if (!cps) throw RuntimeError("LiteVariant item name is not valid UTF-16 at pos " + std::to_string(r.offset()));
    // Drops the terminator, which is the last code point. A name length of 0 gives an empty name.
    size_t keep = cps->empty() ? 0 : cps->size() - 1;
    return {detail::codePointsToUtf8(*cps, keep), type};
  }

 private:
  static LVValue readScalar(ByteReader& r, int type) {
    switch (static_cast<LVType>(type)) {
      case LVType::BOOL:
        return _unpack_bool(r);
      case LVType::INT32:
        return _unpack_int32(r);
      case LVType::UINT32:
        return _unpack_uint32(r);
      case LVType::INT64:
        return _unpack_int64(r);
      case LVType::UINT64:
        return _unpack_uint64(r);
      case LVType::DOUBLE:
        return _unpack_double(r);
      case LVType::VOIDPOINTER:
        return _unpack_void_pointer(r);
      case LVType::STRING:
        return _unpack_string(r);
      case LVType::BYTEARRAY:
        return _unpack_bytearray(r);
      default:
        return LVValue{};  // no reader: null, no payload consumed
    }
  }

  static LVValue _unpack_bool(ByteReader& r) { return r.le<uint8_t>() != 0; }
  // Narrow integers are widened to 64 bits, so the declared width is not kept in the decoded
  // value.
  static LVValue _unpack_int32(ByteReader& r) { return static_cast<int64_t>(r.le<int32_t>()); }
  static LVValue _unpack_uint32(ByteReader& r) { return static_cast<uint64_t>(r.le<uint32_t>()); }
  static LVValue _unpack_int64(ByteReader& r) { return r.le<int64_t>(); }
  static LVValue _unpack_uint64(ByteReader& r) { return r.le<uint64_t>(); }
  static LVValue _unpack_double(ByteReader& r) { return r.le<double>(); }
  static LVValue _unpack_void_pointer(ByteReader& r) { return _unpack_bytearray(r); }
  static LVValue _unpack_bytearray(ByteReader& r) {
    auto n = r.le<uint64_t>();
    auto b = r.take(n);
    return LVBytes{std::string(reinterpret_cast<const char*>(b.data()), b.size())};
  }
  static LVValue _unpack_string(ByteReader& r) {
    auto rest = r.rest();
    size_t n = 0;
    bool terminated = false;
    // Steps in whole code units, so only an aligned zero pair ends the text. The bytes 41 00 00 00
    // are "A" plus terminator: the zeros at positions 1 and 2 are not mistaken for the end.
    // Without a terminator, everything left in the reader is taken, including an odd last byte.
    while (n < rest.size() && !terminated) {
      size_t step = rest.size() - n >= 2 ? 2 : 1;
      terminated = step == 2 && rest[n] == 0 && rest[n + 1] == 0;
      n += step;
    }
    // Saved before take moves the reader, so that the error names the start of the text.
    uint64_t at = r.offset();
    auto bytes = r.take(n);
    if (auto cps = detail::utf16ToCodePoints(bytes)) {
      size_t keep = cps->empty() ? 0 : cps->size() - 1;
      return detail::codePointsToUtf8(*cps, keep);
    }
    std::string_view sv(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (detail::utf8ToCodePoints(sv)) return std::string(sv);
    throw RuntimeError("LiteVariant text is neither UTF-16 nor UTF-8 at pos " + std::to_string(at));
  }

  // Keeps every item when names repeat. A second "a" is stored as "a#1" and a third as "a#2",
  // skipping suffixes already in use, while unnamed items are gathered in a list under the empty
  // key.
  static void store(LVMap& out, std::string name, LVValue value) {
    size_t at = out.find(name);
    if (at == LVMap::npos) {
      out.set(std::move(name), std::move(value));
      return;
    }
    if (name.empty()) {
      LVValue& prev = out.valueAt(at);
      // The first repeat turns the single stored value into a one-element list; later ones only
      // append.
      if (!prev.isList()) prev = LVList{std::move(prev)};
      std::get<LVList>(prev.v).push_back(std::move(value));
      return;
    }
    for (uint64_t k = 1;; ++k) {
      std::string key = name + "#" + std::to_string(k);
      if (!out.contains(key)) {
        out.set(std::move(key), std::move(value));
        return;
      }
    }
  }

  // Held by reference, so the limits must outlive the decoder.
  const LVLimits& limits_;
};

}  // namespace

// Reads one top-level item and ignores bytes after it. Empty input gives an empty map.
LVMap decode_lv(std::span<const uint8_t> data, const LVLimits& limits) {
  ByteReader r(data);
  Decoder d(limits);
  return d._decode_lv(r, 1, 0);
}

// ---------------------------------------------------------------------------------------------
// Encoding

namespace {

using detail::putLE;

std::string keyText(const std::variant<std::string, int64_t>& key) {
  if (auto s = std::get_if<std::string>(&key)) return *s;
  return std::to_string(std::get<int64_t>(key));
}

// Integer keys are written as an empty name, just the terminator, and so come back from decoding
// as sequence items. The limit of 254 units leaves room for the terminator within the one-byte
// length.
std::string encodedName(const std::variant<std::string, int64_t>& key) {
  std::string name = std::holds_alternative<std::string>(key) ? std::get<std::string>(key) : std::string();
  std::string u16 = detail::utf8ToUtf16le(name);
  if (u16.size() / 2 > 254) throw ValueError("LiteVariant name longer than 254 code units: " + name);
  u16.append(2, '\0');
  return u16;
}

// Converts to the target width or throws, with bools counting as 0 or 1. For INT32, 3000000000
// exceeds 2147483647 and is refused instead of wrapping. The sign is tested first because asUInt
// throws its own error on negatives.
template <class T>
T checkedInt(const LVValue& v, LVType type) {
  if (!v.isInt() && !v.isBool()) throw TypeError("Can not encode " + v.kindName() + " as " + get_name(type) + ".");
  if constexpr (std::is_signed_v<T>) {
    bool neg = std::holds_alternative<int64_t>(v.v) && std::get<int64_t>(v.v) < 0;
    if (!neg && v.asUInt() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      throw ValueError("integer out of range for " + get_name(type));
    int64_t x = v.asInt();
    if (x < std::numeric_limits<T>::min()) throw ValueError("integer out of range for " + get_name(type));
    return static_cast<T>(x);
  } else {
    bool neg = std::holds_alternative<int64_t>(v.v) && std::get<int64_t>(v.v) < 0;
    if (neg || v.asUInt() > std::numeric_limits<T>::max())
      throw ValueError("integer out of range for " + get_name(type));
    return static_cast<T>(v.asUInt());
  }
}

void _encode_bool(std::string& o, const LVValue& v) { o.push_back(v.asBool() ? '\x01' : '\x00'); }
void _encode_int32(std::string& o, const LVValue& v) { putLE(o, checkedInt<int32_t>(v, LVType::INT32)); }
void _encode_uint32(std::string& o, const LVValue& v) { putLE(o, checkedInt<uint32_t>(v, LVType::UINT32)); }
void _encode_int64(std::string& o, const LVValue& v) { putLE(o, checkedInt<int64_t>(v, LVType::INT64)); }
void _encode_uint64(std::string& o, const LVValue& v) { putLE(o, checkedInt<uint64_t>(v, LVType::UINT64)); }
void _encode_double(std::string& o, const LVValue& v) { putLE(o, v.asDouble()); }
void _encode_string(std::string& o, const LVValue& v) {
  o += detail::utf8ToUtf16le(v.asString());
  o.append(2, '\0');
}
void _encode_bytes(std::string& o, const LVValue& v) {
  // Text is accepted as well as bytes and is written as its stored bytes, without conversion to
  // UTF-16.
  const std::string& b = v.isBytes() ? v.asBytes().data : v.asString();
  putLE(o, static_cast<uint64_t>(b.size()));
  o += b;
}

using Writer = void (*)(std::string&, const LVValue&);
// Returns null for types that have no writer, which the caller turns into an error. Levels do not
// pass through here, since they are recognized by e.level.
Writer writerFor(LVType t) {
  switch (t) {
    case LVType::BOOL:
      return _encode_bool;
    case LVType::INT32:
      return _encode_int32;
    case LVType::UINT32:
      return _encode_uint32;
    case LVType::INT64:
      return _encode_int64;
    case LVType::UINT64:
      return _encode_uint64;
    case LVType::DOUBLE:
      return _encode_double;
    case LVType::STRING:
      return _encode_string;
    case LVType::BYTEARRAY:
      return _encode_bytes;
    default:
      return nullptr;
  }
}

// _encode_lv: the entries of one mapping; with parentNameBytes, also each entry's offset from
// the first byte of the enclosing level item.
std::string _encode_lv(const LVNode& tree, std::optional<size_t> parentNameBytes,
                       std::vector<std::pair<std::string, uint64_t>>* offsets, int depth) {
  if (depth > 200) throw ValueError("LiteVariant tree nested too deeply");
  std::string out;
  for (const auto& e : tree.entries) {
    // The 14 is the fixed part of the parent's header: type 1, name length 1, count 4 and length
    // 8. Under a parent named "a", whose encoded name takes 4 bytes, the first child is at offset
    // 18.
    if (parentNameBytes && offsets) offsets->emplace_back(keyText(e.key), out.size() + *parentNameBytes + 14);
    std::string name = encodedName(e.key);
    auto units = static_cast<uint8_t>(name.size() / 2);
    if (e.level) {
      std::vector<std::pair<std::string, uint64_t>> childOffsets;
      // The body is built first because its size goes into the header written before it.
      std::string body = _encode_lv(*e.level, name.size(), &childOffsets, depth + 1);
      out.push_back(static_cast<char>(LVType::LEVEL));
      out.push_back(static_cast<char>(units));
      out += name;
      putLE(out, static_cast<uint32_t>(e.level->entries.size()));
      // Covers header, name and body but not the offset table, matching what the decoder subtracts
      // and skips.
      putLE(out, static_cast<uint64_t>(body.size() + name.size() + 14));
      out += body;
      // The offset table is ordered by key text while the body keeps entry order. Integer keys
      // sort as text too, so "10" comes before "9"; equal keys stay in entry order.
      std::stable_sort(childOffsets.begin(), childOffsets.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, off] : childOffsets) putLE(out, off);
      continue;
    }
    Writer w = writerFor(e.type);
    if (!w) throw ValueError("Can not convert type " + get_name(e.type) + ".");
    out.push_back(static_cast<char>(static_cast<int>(e.type)));
    out.push_back(static_cast<char>(units));
    out += name;
    w(out, e.value);
  }
  return out;
}

}  // namespace

// Top-level entries are written one after another with no enclosing level and no offset table.
// decode_lv reads a single item, so a tree meant for it needs one root entry.
std::string encode_lv(const LVNode& tree) { return _encode_lv(tree, std::nullopt, nullptr, 0); }

}  // namespace tqv
