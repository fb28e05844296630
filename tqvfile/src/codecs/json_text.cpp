/*
 * Turns an ordered JSON value into a single line of pure ASCII text, with ", " and ": " as
 * separators and object members in their stored order. One output buffer is passed down the
 * recursive walk in append, and each level adds to its end, with numbers and strings formatted by
 * their own helpers. Object keys and string values share the same escaping. Text that is not valid
 * UTF-8, or a value of a kind with no JSON form, ends the whole conversion with a ValueError.
 */
#include "tqvfile/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/text.h"
#include "tqvfile/errors.h"

namespace tqv {

namespace {

// Takes the shortest digits that read back to the same double, then places the point itself. For
// example 1234.5 gives "1.2345e+03", so the digits are "12345" and the exponent 3, which puts four
// digits before the point. Zero comes out as "0.0" and keeps its sign. NaN and the infinities are
// written as bare words, which strict JSON parsers refuse.
void appendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, so the buffer is large
  // enough and ec needs no check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);  // "-d.ddde+XX", shortest round-trip digits
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t epos = sci.find('e');
  int exp10 = std::stoi(sci.substr(epos + 1));
  std::string digits = sci.substr(0, epos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  if (neg) out.push_back('-');
  // Exponents from -4 to 15 are written without an exponent: 0.0001 stays "0.0001", while 1e16
  // becomes "1e+16".
  if (exp10 >= -4 && exp10 < 16) {
    if (exp10 < 0) {
      out.append("0.");
      out.append(static_cast<size_t>(-exp10 - 1), '0');
      out.append(digits);
    } else if (static_cast<size_t>(exp10) + 1 >= digits.size()) {
      out.append(digits);
      // Pads with zeros up to the units place; 100.0 has the single digit "1" and exponent 2, so
      // two zeros follow. The ".0" keeps the number recognizable as floating point.
      out.append(static_cast<size_t>(exp10) + 1 - digits.size(), '0');
      out.append(".0");
    } else {
      const size_t intDigits = static_cast<size_t>(exp10) + 1;
      out.append(digits, 0, intDigits);
      out.push_back('.');
      out.append(digits, intDigits, std::string::npos);
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  std::snprintf(buf, sizeof buf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
  out += buf;
}

void append(std::string& out, const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(j.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      appendDouble(out, j.get<double>());
      break;
    case nlohmann::json::value_t::string:
      out += asciiJsonString(j.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ", ";
        first = false;
        append(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += asciiJsonString(it.key());
        out += ": ";
        append(out, it.value());
      }
      out.push_back('}');
      break;
    }
    // Binary and discarded values end up here.
    default:
      throw ValueError("value has no JSON text");
  }
}

}  // namespace

// Escapes by code point rather than by byte, so the input must decode as a whole before anything
// is written. The result includes the surrounding quotes.
std::string asciiJsonString(const std::string& utf8) {
  auto cps = detail::utf8ToCodePoints(utf8);
  if (!cps) throw ValueError("text is not valid UTF-8");
  std::string out = "\"";
  char buf[16];
  auto u = [&](unsigned v) {
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
  };
  for (char32_t c : *cps) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0x10000)) {
          u(static_cast<unsigned>(c));
        } else if (c >= 0x10000) {
          const char32_t v = c - 0x10000;
          u(static_cast<unsigned>(0xD800 + (v >> 10)));
          u(static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string asciiJson(const nlohmann::ordered_json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace tqv
