// Metadata records: plain structs whose members carry the file's key names, each described once
// by a static field table. The table drives construction from decoded key/value data (lenient
// or strict), the read-only mapping view, and conversion back to the LiteVariant encoder's input.
//
//   struct Point : LVRecord<Point> {
//     static constexpr const char* kTypeName = "Point";
//     static constexpr bool kStrict = false;
//     double dX = 0.0;
//     static const LVFieldTable<Point>& lv_fields() {
//       static const LVFieldTable<Point> t = {LV_field("dX", &Point::dX, LVType::DOUBLE)};
//       return t;
//     }
//   };
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tqvfile/errors.h"
#include "tqvfile/lite_variant.h"

namespace tqv {

/// Field types that are read but never written.
inline bool isNotEncodedType(LVType t) {
  return t == LVType::UNKNOWN || t == LVType::ENCODING_NOT_IMPLEMENTED || t == LVType::DO_NOT_ENCODE;
}

/// One field's contribution to the encoder's input.
struct LVSerialized {
  enum Kind { Skip, Scalar, Level } kind = Skip;
  LVValue value;
  LVType type = LVType::UNKNOWN;
  LVNode node;
};

/// Base of every record: keys given at construction that name no field, in the order given.
struct LVSerializable {
  LVMap _unknown_fields;
  /// The post-construction step; records override it to convert or move older keys.
  void _post_init() {}
};

namespace lvdetail {
/// Conversion of one plain mapping (or sequence) to encoder input, warning on untyped scalars.
LVNode plainToNode(const LVValue& value, const std::string& path);
/// Adds one untyped entry: nested mappings and sequences become levels, scalars are dropped
/// with a warning.
void addPlainEntry(LVNode& node, std::variant<std::string, int64_t> key, const LVValue& v, const std::string& path);
/// The sequence form: an LVList, or a mapping keyed "i0000000000", "i0000000001", ...
bool isIndexKeyedMap(const LVMap& m);
std::vector<const LVValue*> sequenceElements(const LVValue& v);
[[noreturn]] void fieldError(const char* typeName, const std::string& key, const std::string& what);
}  // namespace lvdetail

/// Conversion between a member type and decoded values. Specialised below for scalars, text,
/// bytes, raw values, enumerations, optionals, nested records and sequences. serialize(value,
/// type, path, key) gets the owning record's path and the field's key: mappings and sequences
/// continue the path with "[key]", nested records with "." and their type name.
template <class T, class = void>
struct LVTraits;

template <class D>
struct LVFieldDesc {
  std::string name;
  LVType type;
  std::function<void(D&, const LVValue&)> set;
  std::function<LVValue(const D&)> plain;
  std::function<LVSerialized(const D&, const std::string&)> serialize;
};
template <class D>
using LVFieldTable = std::vector<LVFieldDesc<D>>;

/// Declares a field: its key (= member name), the member, and the type it is written with.
template <class D, class B, class T>
LVFieldDesc<D> LV_field(std::string name, T B::*member, LVType type) {
  static_assert(std::is_base_of_v<B, D>);
  std::string key = name;  // the desc takes name first (braced initialisation runs left to right)
  return LVFieldDesc<D>{std::move(name), type,
                        [member](D& r, const LVValue& v) { static_cast<B&>(r).*member = LVTraits<T>::fromLV(v); },
                        [member](const D& r) { return LVTraits<T>::toPlain(static_cast<const B&>(r).*member); },
                        [member, type, key = std::move(key)](const D& r, const std::string& path) {
                          if (isNotEncodedType(type)) return LVSerialized{};
                          return LVTraits<T>::serialize(static_cast<const B&>(r).*member, type, path, key);
                        }};
}

/// The fields of base record B, re-declared for derived record D (base fields come first).
template <class D, class B>
LVFieldTable<D> LV_inherit() {
  LVFieldTable<D> out;
  for (const auto& f : B::lv_fields()) {
    out.push_back(LVFieldDesc<D>{
        f.name, f.type, [s = f.set](D& r, const LVValue& v) { s(static_cast<B&>(r), v); },
        [p = f.plain](const D& r) { return p(static_cast<const B&>(r)); },
        [z = f.serialize](const D& r, const std::string& path) { return z(static_cast<const B&>(r), path); }});
  }
  return out;
}

/// What decode_var returns for a top-level record: its first element.
LVMap firstRecordOfVariant(std::span<const uint8_t> data);

template <class D, class Base = LVSerializable>
struct LVRecord : Base {
  /// Builds a record from keyword values: lenient (unknown keys kept aside) or strict (unknown
  /// keys refused), then runs the post-construction step. Errors name the record and key.
  static D from_map(const LVMap& kw) {
    D r;
    for (size_t i = 0; i < kw.size(); ++i) {
      const std::string& key = kw.keyAt(i);
      const LVFieldDesc<D>* f = findField(key);
      if (!f) {
        if (D::kStrict) lvdetail::fieldError(D::kTypeName, key, "unexpected key");
        r._unknown_fields.set(key, kw.valueAt(i));
        continue;
      }
      try {
        f->set(r, kw.valueAt(i));
      } catch (const TqvError& e) {
        lvdetail::fieldError(D::kTypeName, key, e.what());
      }
    }
    r._post_init();
    return r;
  }
  static D from_value(const LVValue& v) {
    if (!v.isMap()) lvdetail::fieldError(D::kTypeName, "", "expected a mapping, got " + v.kindName());
    return from_map(v.asMap());
  }

  /// The read-only mapping view: field names in declaration order, values as plain data.
  LVMap asMap() const {
    LVMap m;
    for (const auto& f : D::lv_fields()) m.set(f.name, f.plain(self()));
    return m;
  }
  /// Value of one field as plain data; throws ValueError for a name that is not a field.
  LVValue operator[](std::string_view key) const {
    const auto* f = findField(key);
    if (!f) throw ValueError(std::string(D::kTypeName) + " has no field '" + std::string(key) + "'");
    return f->plain(self());
  }
  bool contains(std::string_view key) const { return findField(key) != nullptr; }
  size_t size() const { return D::lv_fields().size(); }
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (const auto& f : D::lv_fields()) k.push_back(f.name);
    return k;
  }

  /// The record as encoder input. parent_path only feeds warnings about untyped values.
  LVNode to_serializable_dict(const std::string& parent_path = "") const {
    const std::string path = parent_path.empty() ? std::string(D::kTypeName) : parent_path;
    LVNode node;
    for (const auto& f : D::lv_fields()) {
      LVSerialized s = f.serialize(self(), path);
      if (s.kind == LVSerialized::Scalar)
        node.add(f.name, std::move(s.value), s.type);
      else if (s.kind == LVSerialized::Level)
        node.addLevel(f.name, std::move(s.node));
    }
    return node;
  }

  /// Decodes a LiteVariant chunk: the value under the record's top-level key, or all defaults.
  static D from_lv(std::span<const uint8_t> data) {
    LVMap m = decode_lv(data);
    const LVValue* v = m.get(D::kLVKey);
    if (!v || v->isNull()) return from_map(LVMap{});
    return from_value(*v);
  }
  static D from_lv(std::string_view data) {
    return from_lv(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  /// Decodes an XML variant chunk: the first element of the document.
  static D from_var(std::span<const uint8_t> data) { return from_map(firstRecordOfVariant(data)); }
  static D from_var(std::string_view data) {
    return from_var(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  /// Encodes {top-level key: fields}.
  std::string to_lv() const {
    LVNode tree;
    tree.addLevel(D::kLVKey, to_serializable_dict());
    return encode_lv(tree);
  }

  friend bool operator==(const D& a, const D& b) { return a.asMap() == b.asMap(); }

 private:
  const D& self() const { return static_cast<const D&>(*this); }
  static const LVFieldDesc<D>* findField(std::string_view key) {
    for (const auto& f : D::lv_fields())
      if (f.name == key) return &f;
    return nullptr;
  }
};

// ---- traits -------------------------------------------------------------------------------

template <class T>
concept LVRecordType = requires {
  T::lv_fields();
  T::kTypeName;
};

template <class T>
struct LVTraits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T fromLV(const LVValue& v) {
    if (v.isDouble()) {
      double d = v.asDouble();
      if (!(d == std::floor(d)) || d < static_cast<double>(std::numeric_limits<T>::lowest()) ||
          d > static_cast<double>(std::numeric_limits<T>::max()))
        throw ValueError("expected an integer, got " + std::to_string(d));
      return static_cast<T>(d);
    }
    if constexpr (std::is_signed_v<T>) {
      int64_t x = v.asInt();
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
        throw ValueError("integer " + std::to_string(x) + " out of range");
      return static_cast<T>(x);
    } else {
      uint64_t x = v.asUInt();
      if (x > std::numeric_limits<T>::max()) throw ValueError("integer " + std::to_string(x) + " out of range");
      return static_cast<T>(x);
    }
  }
  static LVValue toPlain(T v) { return LVValue(v); }
  static LVSerialized serialize(T v, LVType t, const std::string&, const std::string&) {
    return {LVSerialized::Scalar, LVValue(v), t, {}};
  }
};

template <>
struct LVTraits<bool> {
  static bool fromLV(const LVValue& v) { return v.asBool(); }
  static LVValue toPlain(bool v) { return v; }
  static LVSerialized serialize(bool v, LVType t, const std::string&, const std::string&) {
    return {LVSerialized::Scalar, v, t, {}};
  }
};

template <>
struct LVTraits<double> {
  static double fromLV(const LVValue& v) { return v.asDouble(); }
  static LVValue toPlain(double v) { return v; }
  static LVSerialized serialize(double v, LVType t, const std::string&, const std::string&) {
    return {LVSerialized::Scalar, v, t, {}};
  }
};

template <>
struct LVTraits<std::string> {
  static std::string fromLV(const LVValue& v) {
    if (v.isBytes()) return v.asBytes().data;
    return v.asString();
  }
  static LVValue toPlain(const std::string& v) { return v; }
  static LVSerialized serialize(const std::string& v, LVType t, const std::string&, const std::string&) {
    return {LVSerialized::Scalar, v, t, {}};
  }
};

template <>
struct LVTraits<LVBytes> {
  static LVBytes fromLV(const LVValue& v) {
    if (v.isString()) return LVBytes{v.asString()};
    return v.asBytes();
  }
  static LVValue toPlain(const LVBytes& v) { return v; }
  static LVSerialized serialize(const LVBytes& v, LVType t, const std::string&, const std::string&) {
    return {LVSerialized::Scalar, v, t, {}};
  }
};

/// A raw value kept exactly as decoded.
template <>
struct LVTraits<LVValue> {
  static LVValue fromLV(const LVValue& v) { return v; }
  static LVValue toPlain(const LVValue& v) { return v; }
  static LVSerialized serialize(const LVValue& v, LVType t, const std::string& path, const std::string& key) {
    if (v.isNull()) return {};
    if (v.isMap() || v.isList())
      return {LVSerialized::Level, {}, LVType::LEVEL, lvdetail::plainToNode(v, path + "[" + key + "]")};
    return {LVSerialized::Scalar, v, t, {}};
  }
};

template <>
struct LVTraits<LVMap> {
  static LVMap fromLV(const LVValue& v) {
    if (v.isNull()) return {};
    return v.asMap();
  }
  static LVValue toPlain(const LVMap& v) { return v; }
  static LVSerialized serialize(const LVMap& v, LVType, const std::string& path, const std::string& key) {
    return {LVSerialized::Level, {}, LVType::LEVEL, lvdetail::plainToNode(LVValue(v), path + "[" + key + "]")};
  }
};

/// Enumerations: written as their integer; reading checks the value with the enumeration's
/// lvEnumValid(E, int64_t), found by argument-dependent lookup.
template <class E>
struct LVTraits<E, std::enable_if_t<std::is_enum_v<E>>> {
  using U = std::underlying_type_t<E>;
  static E fromLV(const LVValue& v) {
    int64_t x = v.isDouble() ? static_cast<int64_t>(LVTraits<int64_t>::fromLV(v)) : v.asInt();
    if (!lvEnumValid(E{}, x)) throw ValueError(std::to_string(x) + " is not a valid " + lvEnumName(E{}));
    return static_cast<E>(x);
  }
  static LVValue toPlain(E v) { return LVValue(static_cast<int64_t>(static_cast<U>(v))); }
  static LVSerialized serialize(E v, LVType t, const std::string&, const std::string&) {
    return {LVSerialized::Scalar, toPlain(v), t, {}};
  }
};

/// Optional fields: absent (null) is not written at all.
template <class T>
struct LVTraits<std::optional<T>> {
  static std::optional<T> fromLV(const LVValue& v) {
    if (v.isNull()) return std::nullopt;
    return LVTraits<T>::fromLV(v);
  }
  static LVValue toPlain(const std::optional<T>& v) { return v ? LVTraits<T>::toPlain(*v) : LVValue{}; }
  static LVSerialized serialize(const std::optional<T>& v, LVType t, const std::string& path, const std::string& key) {
    if (!v) return {};
    return LVTraits<T>::serialize(*v, t, path, key);
  }
};

/// Nested records.
template <LVRecordType R>
struct LVTraits<R> {
  static R fromLV(const LVValue& v) {
    if (v.isNull()) return R::from_map(LVMap{});
    return R::from_value(v);
  }
  static LVValue toPlain(const R& r) { return r.asMap(); }
  static LVSerialized serialize(const R& r, LVType, const std::string& path, const std::string&) {
    return {LVSerialized::Level, {}, LVType::LEVEL, r.to_serializable_dict(path + "." + R::kTypeName)};
  }
};

/// Sequences: read from a list, from a mapping keyed "i0000000000", ... (values in order) or,
/// for records, from one mapping of the element's keys; written as a level of unnamed elements.
template <class T>
struct LVTraits<std::vector<T>> {
  static std::vector<T> fromLV(const LVValue& v) {
    std::vector<T> out;
    if (v.isNull()) return out;
    if constexpr (LVRecordType<T>) {
      if (v.isMap() && !v.asMap().empty() && !lvdetail::isIndexKeyedMap(v.asMap())) {
        out.push_back(T::from_value(v));
        return out;
      }
    }
    for (const LVValue* e : lvdetail::sequenceElements(v)) out.push_back(LVTraits<T>::fromLV(*e));
    return out;
  }
  static LVValue toPlain(const std::vector<T>& v) {
    LVList l;
    l.reserve(v.size());
    for (const auto& e : v) l.push_back(LVTraits<T>::toPlain(e));
    return l;
  }
  static LVSerialized serialize(const std::vector<T>& v, LVType, const std::string& path, const std::string& key) {
    LVSerialized s{LVSerialized::Level, {}, LVType::LEVEL, {}};
    // The sequence is a mapping index -> element one level down the path.
    const std::string seqPath = path + "[" + key + "]";
    for (size_t i = 0; i < v.size(); ++i) {
      if constexpr (LVRecordType<T>) {
        s.node.addLevel(static_cast<int64_t>(i), v[i].to_serializable_dict(seqPath + "." + T::kTypeName));
      } else {
        lvdetail::addPlainEntry(s.node, static_cast<int64_t>(i), LVTraits<T>::toPlain(v[i]), seqPath);
      }
    }
    return s;
  }
};

}  // namespace tqv
