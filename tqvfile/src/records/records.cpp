/*
 * Helpers for moving between decoded values and records. plainToNode() and addPlainEntry() call
 * each other to rebuild nested lists and maps as a node tree, in which only containers survive.
 * sequenceElements() lets lists and index-keyed maps be read alike, and firstRecordOfVariant()
 * extracts the leading record of variant data.
 */
#include "tqvfile/records.h"

#include "tqvfile/log.h"
#include "tqvfile/variant.h"

namespace tqv::lvdetail {

void addPlainEntry(LVNode& node, std::variant<std::string, int64_t> key, const LVValue& v, const std::string& path) {
  // The text is made before key is moved into the node; it extends the path, for example to
  // "a[b][3]".
  std::string keyText =
      std::holds_alternative<std::string>(key) ? std::get<std::string>(key) : std::to_string(std::get<int64_t>(key));
  if (v.isNull()) return;
  if (v.isMap() || v.isList()) {
    node.addLevel(std::move(key), plainToNode(v, path + "[" + keyText + "]"));
    return;
  }
  // A bare scalar carries no stored type, so it is reported and left out.
  logWarning("WARNING: " + path + "[" + keyText + "]: no type found for value of type " + v.kindName() + ".");
}

LVNode plainToNode(const LVValue& value, const std::string& path) {
  LVNode node;
  if (value.isList()) {
    const auto& l = value.asList();
    for (size_t i = 0; i < l.size(); ++i) addPlainEntry(node, static_cast<int64_t>(i), l[i], path);
  } else if (value.isMap()) {
    const auto& m = value.asMap();
    for (size_t i = 0; i < m.size(); ++i) addPlainEntry(node, m.keyAt(i), m.valueAt(i), path);
  }
  return node;
}

// Index keys are an 'i' and ten digits, such as "i0000000003". An empty map answers false, so
// sequenceElements() tests for it separately.
bool isIndexKeyedMap(const LVMap& m) {
  if (m.empty()) return false;
  for (const auto& k : m.keys()) {
    if (k.size() != 11 || k[0] != 'i') return false;
    for (size_t i = 1; i < 11; ++i)
      if (k[i] < '0' || k[i] > '9') return false;
  }
  return true;
}

// The pointers refer into v, which must outlive them; order is as stored, not sorted by key.
std::vector<const LVValue*> sequenceElements(const LVValue& v) {
  std::vector<const LVValue*> out;
  if (v.isList()) {
    for (const auto& e : v.asList()) out.push_back(&e);
  } else if (v.isMap()) {
    const auto& m = v.asMap();
    if (!m.empty() && !isIndexKeyedMap(m)) throw TypeError("expected a sequence, got a mapping");
    for (size_t i = 0; i < m.size(); ++i) out.push_back(&m.valueAt(i));
  } else {
    throw TypeError("expected a sequence, got " + v.kindName());
  }
  return out;
}

void fieldError(const char* typeName, const std::string& key, const std::string& what) {
  if (key.empty()) throw ValueError(std::string(typeName) + ": " + what);
  throw ValueError(std::string(typeName) + "." + key + ": " + what);
}

}  // namespace tqv::lvdetail

namespace tqv {

LVMap firstRecordOfVariant(std::span<const uint8_t> data) {
  LVValue v = decode_var(data);
  const LVValue* first = nullptr;
  if (v.isList() && !v.asList().empty())
    first = &v.asList().front();
  else if (v.isMap() && !v.asMap().empty())
    first = &v.asMap().valueAt(0);
  if (!first || first->isNull()) return {};
  if (!first->isMap()) throw ValueError("variant data holds no record: first element is " + first->kindName());
  // Returned as a copy, because first points into the local v.
  return first->asMap();
}

}  // namespace tqv
