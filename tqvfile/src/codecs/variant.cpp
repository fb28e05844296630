#include "tqvfile/variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <pugixml.hpp>
#include <string>
#include <utility>

#include "internal/text.h"
#include "tqvfile/errors.h"
#include "tqvfile/log.h"

namespace tqv {
namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string_view stripBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

enum class Digits { None, Ok, Malformed };

// Reads digits with single underscores between them (as in "1_000") from s at i, appending the
// digits alone to out. An underscore that does not stand between two digits is malformed.
Digits readDigits(std::string_view s, size_t& i, std::string& out) {
  if (i >= s.size() || !isDigit(s[i])) return Digits::None;
  while (i < s.size()) {
    if (isDigit(s[i])) {
      out.push_back(s[i++]);
    } else if (s[i] == '_') {
      if (i + 1 >= s.size() || !isDigit(s[i + 1])) return Digits::Malformed;
      ++i;
    } else {
      break;
    }
  }
  return Digits::Ok;
}

// The value stored in an element, by its "runtype" attribute. Any runtype not listed (or none)
// makes the element a container.
enum class Runtype { Container, Bool, Text, Float, SignedInt, UnsignedInt };

Runtype runtypeOf(std::string_view rt) {
  if (rt == "bool") return Runtype::Bool;
  if (rt == "CQxByteArray" || rt == "CQxStringW" || rt == "unknown") return Runtype::Text;
  if (rt == "double" || rt == "float") return Runtype::Float;
  if (rt == "qx_int32" || rt == "qx_int64") return Runtype::SignedInt;
  if (rt == "qx_uint32" || rt == "qx_uint64") return Runtype::UnsignedInt;
  return Runtype::Container;
}

// Tags of unnamed list elements.
bool isIndexLike(std::string_view tag) {
  return tag.empty() || tag == "no_name" || tag == "BinaryItem" || tag == "TextInfoItem" || tag == "Wavelength" ||
         tag == "MinSrc" || tag == "MaxSrc";
}

std::string indexKey(size_t position) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "i%010zu", position);
  return buf;
}

// Element names and attribute values as valid UTF-8: numeric character references such as
// "&#xD800;" can put bytes into the parsed tree that are not.
std::string textOf(const char* s) { return detail::utf8Lossy(s); }

// Integer runtypes keep the text's value whatever the declared width (as the 64-bit decoded tree
// can hold it); only values outside both 64-bit ranges are refused.
LVValue integerValue(const std::string& text, bool unsignedRuntype, const std::string& tag, std::string_view runtype) {
  auto fail = [&](const std::string& why) -> ValueError {
    return ValueError(why + " '" + text + "' in element " + tag + " (runtype " + std::string(runtype) + ")");
  };
  std::string_view s = stripBlanks(text);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  if (readDigits(s, i, digits) != Digits::Ok || i != s.size()) throw fail("Invalid integer");
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) throw fail("Integer out of range");
  if (negative) {
    constexpr uint64_t kMinMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    if (magnitude > kMinMagnitude) throw fail("Integer out of range");
    if (magnitude == 0) return LVValue(static_cast<int64_t>(0));
    return LVValue(static_cast<int64_t>(-static_cast<int64_t>(magnitude - 1) - 1));
  }
  if (unsignedRuntype || magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return LVValue(magnitude);
  return LVValue(static_cast<int64_t>(magnitude));
}

// A scalar element without a "value" attribute reads as if the attribute were empty: empty text
// for the text runtypes, false for "bool", NaN for the floating runtypes, and a ValueError for the
// integer runtypes (an empty text is no integer), so a damaged record is not silently read as 0.
LVValue scalarValue(Runtype kind, const pugi::xml_node& element, const std::string& tag, std::string_view runtype) {
  pugi::xml_attribute attr = element.attribute("value");
  std::string text = textOf(attr.value());
  switch (kind) {
    case Runtype::Bool: {
      std::string lower;
      for (char c : text) lower.push_back(lowerAscii(c));
      return LVValue(lower == "1" || lower == "true");
    }
    case Runtype::Text:
      return LVValue(std::move(text));
    case Runtype::Float:
      return LVValue(_float_or_nan(text));
    case Runtype::SignedInt:
    case Runtype::UnsignedInt:
      if (!attr) throw ValueError("Element " + tag + " of runtype " + std::string(runtype) + " has no value attribute");
      return integerValue(text, kind == Runtype::UnsignedInt, tag, runtype);
    case Runtype::Container:
      break;
  }
  return {};
}

// (tag, value) of one element. depth counts the element levels below the root.
std::pair<std::string, LVValue> _node_name_value(const pugi::xml_node& element, int depth, int maxDepth) {
  if (depth > maxDepth)
    throw RuntimeError("XML variant document nested deeper than " + std::to_string(maxDepth) + " levels");
  std::string tag = textOf(element.name());
  std::string_view runtype = element.attribute("runtype").value();
  Runtype kind = runtypeOf(runtype);
  if (kind != Runtype::Container) return {std::move(tag), scalarValue(kind, element, tag, runtype)};

  LVMap map;
  size_t kept = 0;
  size_t position = 0;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    size_t p = position++;
    auto [key, value] = _node_name_value(child, depth + 1, maxDepth);
    if (isIndexLike(key)) {
      // Empty or false list elements are left out; the others keep their position in the key,
      // so the gaps stay visible.
      if (!value.truthy()) continue;
      key = indexKey(p);
      ++kept;
    }
    if (map.contains(key)) logWarning("Duplicate key " + key + " in " + tag);
    map.set(std::move(key), std::move(value));
  }
  if (kept > 0 && map.size() == kept) {
    LVList list;
    list.reserve(map.size());
    for (size_t i = 0; i < map.size(); ++i) list.push_back(std::move(map.valueAt(i)));
    return {std::move(tag), LVValue(std::move(list))};
  }
  return {std::move(tag), LVValue(std::move(map))};
}

// One parse attempt; on failure returns false and describes why in error.
bool tryParse(pugi::xml_document& doc, const void* bytes, size_t size, pugi::xml_encoding encoding,
              std::string& error) {
  pugi::xml_parse_result result = doc.load_buffer(bytes, size, pugi::parse_default, encoding);
  if (!result) {
    error = std::string(result.description()) + " at offset " + std::to_string(result.offset);
    return false;
  }
  // The parser accepts several top-level elements; a well-formed document has exactly one, and
  // with more it would be a guess which one holds the record.
  pugi::xml_node root = doc.document_element();
  for (pugi::xml_node n = root.next_sibling(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) {
      error = "More than one document element at offset " + std::to_string(n.offset_debug());
      return false;
    }
  }
  return true;
}

}  // namespace

double _float_or_nan(std::string_view text) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::string_view s = stripBlanks(text);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string_view word = s.substr(i);
  if (equalsIgnoreCase(word, "inf") || equalsIgnoreCase(word, "infinity")) return negative ? -kInf : kInf;
  if (equalsIgnoreCase(word, "nan")) return kNaN;

  std::string intDigits, fracDigits, expDigits;
  Digits hasInt = readDigits(s, i, intDigits);
  if (hasInt == Digits::Malformed) return kNaN;
  Digits hasFrac = Digits::None;
  if (i < s.size() && s[i] == '.') {
    ++i;
    hasFrac = readDigits(s, i, fracDigits);
    if (hasFrac == Digits::Malformed) return kNaN;
  }
  if (hasInt != Digits::Ok && hasFrac != Digits::Ok) return kNaN;
  bool expNegative = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    if (readDigits(s, i, expDigits) != Digits::Ok) return kNaN;
  }
  if (i != s.size()) return kNaN;

  std::string clean = intDigits.empty() ? "0" : intDigits;
  if (!fracDigits.empty()) clean += "." + fracDigits;
  if (!expDigits.empty()) clean += (expNegative ? "e-" : "e") + expDigits;
  double value = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude: the position of the
    // first non-zero digit relative to the point, plus the exponent (saturated).
    int64_t lead = 0;
    size_t nz = intDigits.find_first_not_of('0');
    if (nz != std::string::npos) {
      lead = static_cast<int64_t>(intDigits.size() - nz);
    } else {
      size_t fz = fracDigits.find_first_not_of('0');
      if (fz == std::string::npos) return negative ? -0.0 : 0.0;
      lead = -static_cast<int64_t>(fz);
    }
    int64_t exponent = 0;
    for (char c : expDigits) {
      exponent = exponent * 10 + (c - '0');
      if (exponent > 1'000'000'000) break;
    }
    if (expNegative) exponent = -exponent;
    value = lead + exponent > 0 ? kInf : 0.0;
  } else if (ec != std::errc() || end != clean.data() + clean.size()) {
    return kNaN;
  }
  return negative ? -value : value;
}

LVValue decode_var(std::span<const uint8_t> data, const VarLimits& limits) {
  std::string bytes(reinterpret_cast<const char*>(data.data()), data.size());
  // The declaration is dropped with whatever encoding it names: files in the wild name encodings
  // their bytes do not have.
  if (bytes.starts_with("<?xml")) {
    size_t end = bytes.find("?>");
    if (end != std::string::npos) bytes.erase(0, end + 2);
  }

  pugi::xml_document doc;
  std::string error;
  bool ok = tryParse(doc, bytes.data(), bytes.size(), pugi::encoding_auto, error);
  if (!ok) {
    std::string text = detail::utf8Lossy(bytes);
    ok = tryParse(doc, text.data(), text.size(), pugi::encoding_utf8, error);
  }
  if (!ok) {
    auto units = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::string text = detail::codePointsToUtf8(detail::utf16ToCodePointsLossy(units));
    ok = tryParse(doc, text.data(), text.size(), pugi::encoding_utf8, error);
  }
  if (!ok) throw RuntimeError("Could not parse XML variant document: " + error);

  return _node_name_value(doc.document_element(), 0, limits.maxDepth).second;
}

}  // namespace tqv
