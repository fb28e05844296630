// Sequences of metadata items that may be stored as a list or as a mapping of items.
//
// Writers differ in how they store a sequence: as unnamed items (read back as a mapping keyed
// "i0000000000", "i0000000001", ...), as items named "a0", "a1", ... or, in XML variant data,
// as a list. LVSeq reads all of these forms; its policy says how the items of a mapping are
// ordered and how the sequence is written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tqvfile/records.h"

namespace tqv {

/// Items of a mapping in the order they were stored; written as unnamed items.
struct LVSeqStored {
  static constexpr bool kKeyNumberOrder = false;
  static constexpr const char* kItemPrefix = nullptr;
  static constexpr bool kAbsentUnlessAllMappings = false;
};
/// Items of a mapping ordered by the number that ends each key; written as unnamed items.
struct LVSeqByKeyNumber : LVSeqStored {
  static constexpr bool kKeyNumberOrder = true;
};
/// Items ordered by key number; written as items named "a0", "a1", ...
struct LVSeqNamedByKeyNumber : LVSeqByKeyNumber {
  static constexpr const char* kItemPrefix = "a";
};
/// Items in stored order; written as items named "a0", "a1", ...
struct LVSeqNamedStored : LVSeqStored {
  static constexpr const char* kItemPrefix = "a";
};
/// Items in stored order; an optional sequence of this policy given as a mapping with a value
/// that is not a mapping reads as absent.
struct LVSeqStoredOrAbsent : LVSeqStored {
  static constexpr bool kAbsentUnlessAllMappings = true;
};

/// Positions of the keys of m in key-number order: a key ending in decimal digits compares by
/// the number they form ("a2" before "a10"; equal numbers by the whole key), and comes before
/// keys without such digits, which compare as text. The sort is stable.
std::vector<size_t> lvKeyNumberOrder(const LVMap& m);

template <class T, class Policy = LVSeqStored>
struct LVSeq : std::vector<T> {
  using std::vector<T>::vector;
  LVSeq() = default;
  LVSeq(std::vector<T> v) : std::vector<T>(std::move(v)) {}
};

template <class T, class P>
struct LVTraits<LVSeq<T, P>> {
  static LVSeq<T, P> fromLV(const LVValue& v) {
    LVSeq<T, P> out;
    if (v.isNull()) return out;
    if (v.isList()) {
      const LVList& l = v.asList();
      out.reserve(l.size());
      for (size_t i = 0; i < l.size(); ++i) out.push_back(element(l[i], "[" + std::to_string(i) + "]"));
    } else if (v.isMap()) {
      const LVMap& m = v.asMap();
      out.reserve(m.size());
      if constexpr (P::kKeyNumberOrder) {
        for (size_t i : lvKeyNumberOrder(m)) out.push_back(element(m.valueAt(i), m.keyAt(i)));
      } else {
        for (size_t i = 0; i < m.size(); ++i) out.push_back(element(m.valueAt(i), m.keyAt(i)));
      }
    } else {
      throw TypeError("expected a sequence, got " + v.kindName());
    }
    return out;
  }
  static LVValue toPlain(const LVSeq<T, P>& v) {
    LVList l;
    l.reserve(v.size());
    for (const auto& e : v) l.push_back(LVTraits<T>::toPlain(e));
    return l;
  }
  static LVSerialized serialize(const LVSeq<T, P>& v, LVType, const std::string& path, const std::string& key) {
    LVSerialized s{LVSerialized::Level, {}, LVType::LEVEL, {}};
    const std::string seqPath = path + "[" + key + "]";
    for (size_t i = 0; i < v.size(); ++i) {
      std::variant<std::string, int64_t> item = static_cast<int64_t>(i);
      if constexpr (P::kItemPrefix != nullptr) item = std::string(P::kItemPrefix) + std::to_string(i);
      if constexpr (LVRecordType<T>) {
        s.node.addLevel(std::move(item), v[i].to_serializable_dict(seqPath + "." + T::kTypeName));
      } else {
        lvdetail::addPlainEntry(s.node, std::move(item), LVTraits<T>::toPlain(v[i]), seqPath);
      }
    }
    return s;
  }

 private:
  static T element(const LVValue& e, const std::string& label) {
    try {
      return LVTraits<T>::fromLV(e);
    } catch (const TqvError& ex) {
      throw ValueError("item " + label + ": " + ex.what());
    }
  }
};

/// An optional sequence: absent is not written; see LVSeqStoredOrAbsent for the one policy
/// that can make a present value read as absent.
template <class T, class P>
struct LVTraits<std::optional<LVSeq<T, P>>> {
  static std::optional<LVSeq<T, P>> fromLV(const LVValue& v) {
    if (v.isNull()) return std::nullopt;
    if constexpr (P::kAbsentUnlessAllMappings) {
      if (v.isMap())
        for (const LVValue& item : v.asMap().values())
          if (!item.isMap()) return std::nullopt;
    }
    return LVTraits<LVSeq<T, P>>::fromLV(v);
  }
  static LVValue toPlain(const std::optional<LVSeq<T, P>>& v) {
    return v ? LVTraits<LVSeq<T, P>>::toPlain(*v) : LVValue{};
  }
  static LVSerialized serialize(const std::optional<LVSeq<T, P>>& v, LVType t, const std::string& path,
                                const std::string& key) {
    if (!v) return {};
    return LVTraits<LVSeq<T, P>>::serialize(*v, t, path, key);
  }
};

}  // namespace tqv
