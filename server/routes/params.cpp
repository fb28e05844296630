/*
 * Converts parameter texts to numbers, lists and JSON without keeping any state between calls.
 * parseDecimal and parseHex share parseInt, parseIndexList puts each item of splitList through
 * parseDecimal, and parseLutText decodes Base64 before parsing JSON. Bad input throws ParamError,
 * except in parseFloat, which returns nothing so that the caller can word the message.
 */
#include "server/routes/params.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tqvserver {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The 99 lies above both bases in use, so the caller's single test against the base rejects
// foreign characters as well as "a" in a decimal number.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

int64_t parseInt(std::string_view original, int base) {
  std::string_view s = trimBlanks(original);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // The sign comes before the prefix, as in "-0x1f" (-31). One "_" may follow the prefix; "0x"
  // alone leaves no digits and fails.
  if (base == 16 && s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    if (!s.empty() && s.front() == '_') s.remove_prefix(1);
  }
  auto fail = [&]() -> int64_t {
    throw ParamError("invalid literal for int() with base " + std::to_string(base) + ": '" + std::string(original) +
                     "'");
  };
  if (s.empty()) return fail();
  uint64_t v = 0;
  // True at the start and after each "_": "1_000" is 1000, while "_1" and "1__0" fail in the loop
  // and "1_" fails after it.
  bool lastUnderscore = true;  // no leading "_"
  for (char c : s) {
    if (c == '_') {
      if (lastUnderscore) return fail();
      lastUnderscore = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return fail();
    lastUnderscore = false;
    // Tested before multiplying, because unsigned arithmetic would wrap silently: v * base + d
    // fits exactly when v is at most (max - d) / base.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      throw ParamError("number too large: '" + std::string(original) + "'");
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (lastUnderscore) return fail();
  if (neg) {
    // The negative side reaches one further: -9223372036854775808 is accepted, while the positive
    // side ends at 9223372036854775807.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
      throw ParamError("number too large: '" + std::string(original) + "'");
    // Negated while still unsigned, since the lowest value has no positive int64_t counterpart to
    // negate.
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    throw ParamError("number too large: '" + std::string(original) + "'");
  return static_cast<int64_t>(v);
}

}  // namespace

int64_t parseDecimal(std::string_view text) { return parseInt(text, 10); }
int64_t parseHex(std::string_view text) { return parseInt(text, 16); }

std::optional<double> parseFloat(std::string_view text) {
  std::string s(trimBlanks(text));
  if (s.empty()) return std::nullopt;
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view body = lower;
  // Used for infinity only; finite numbers go to strtod with their sign still in the text.
  double sign = 1.0;
  if (body.front() == '+' || body.front() == '-') {
    sign = body.front() == '-' ? -1.0 : 1.0;
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Digits, optional fraction, optional exponent; nothing else (no hex, no blanks inside).
  size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  // Digits on either side of the point are enough: ".5" and "5." pass, "." and "e3" do not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t e = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++e;
    if (e == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The scan above has accepted the whole text, so no end pointer is needed. A value beyond the
  // range of double, such as "1e999", comes back as infinity.
  return std::strtod(s.c_str(), nullptr);
}

std::string decodeBase64Lenient(std::string_view text) {
  static const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t symbols = 0, pads = 0;
  for (char c : text) {
    if (c == '=') {
      ++pads;
      continue;
    }
    int v = value(c);
    if (v < 0) continue;
    if (pads > 0) throw ParamError("Invalid base64: data after padding");
    ++symbols;
    // Each symbol adds six bits, and a byte leaves as soon as eight are waiting. For "QQ==" the
    // two values of 16 make 1040 in 12 bits; shifted right by 4 this is 65, "A". Bits already
    // written are harmless in acc, as the mask drops them.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  size_t rem = symbols % 4;
  // A lone last symbol holds too few bits for a byte and always fails; two need at least two "=",
  // three at least one. Surplus padding is accepted.
  if (rem == 1 || (rem == 2 && pads < 2) || (rem == 3 && pads < 1)) throw ParamError("Incorrect padding");
  return out;
}

nlohmann::json parseLutText(std::string_view text) {
  std::string raw = decodeBase64Lenient(text);
  try {
    return nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    throw ParamError(std::string("luts is not valid JSON: ") + e.what());
  }
}

std::vector<std::string_view> splitList(std::string_view text) {
  std::vector<std::string_view> items;
  size_t start = 0;
  // There is one more item than there are commas: "1," gives "1" and an empty item, and an empty
  // text gives one empty item.
  while (true) {
    const size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

std::vector<int64_t> parseIndexList(std::string_view text, const char* name, size_t most) {
  const std::vector<std::string_view> items = splitList(text);
  // Counted before any item is parsed, so an overlong list is refused without converting it.
  if (items.size() > most)
    throw ParamError(std::string(name) + " names more than " + std::to_string(most) +
                     " frames: " + std::to_string(items.size()));
  std::vector<int64_t> indexes;
  indexes.reserve(items.size());
  // Duplicates are kept, and one bad item fails the whole list. An empty text fails here too,
  // through its single empty item.
  for (std::string_view item : items) indexes.push_back(parseDecimal(item));
  return indexes;
}

}  // namespace tqvserver
