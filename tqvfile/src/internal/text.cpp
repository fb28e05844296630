/*
 * Converts text between UTF-16 bytes, UTF-8 and code points. decode16 and decodeOne do the
 * decoding, and the public functions differ mainly in how they treat malformed input: the strict
 * ones return nullopt or throw, the lossy ones drop the bad units or bytes and carry on. No
 * replacement character is inserted, so lossy output can be shorter than its input suggests.
 */
#include "internal/text.h"

#include "tqvfile/errors.h"

namespace tqv::detail {
namespace {

template <bool Lossy>
std::optional<std::vector<char32_t>> decode16(std::span<const uint8_t> b) {
  std::vector<char32_t> out;
  size_t n = b.size();
  if (n % 2 != 0) {
    if constexpr (!Lossy) return std::nullopt;
    n -= 1;
  }
  // Without a byte order mark the data is read as little-endian. A mark at the start sets the
  // order and is not part of the output.
  bool big = false;
  size_t i = 0;
  if (n >= 2) {
    if (b[0] == 0xFF && b[1] == 0xFE) {
      i = 2;
    } else if (b[0] == 0xFE && b[1] == 0xFF) {
      big = true;
      i = 2;
    }
  }
  out.reserve((n - i) / 2);
  auto unit = [&](size_t k) -> char16_t {
    return big ? static_cast<char16_t>((b[k] << 8) | b[k + 1]) : static_cast<char16_t>(b[k] | (b[k + 1] << 8));
  };
  while (i < n) {
    char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i < n) {
        char16_t l = unit(i);
        if (l >= 0xDC00 && l <= 0xDFFF) {
          i += 2;
          // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (l - 0xDC00));
          continue;
        }
      }
      // The following unit has not been consumed, so D83D 0041 still yields the letter A on the
      // next round.
      if constexpr (Lossy) continue;
      return std::nullopt;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      if constexpr (Lossy) continue;
      return std::nullopt;
    }
    out.push_back(u);
  }
  return out;
}

// Does not validate c. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or -1.
long decodeOne(std::string_view s, size_t& i) {
  // Requires i < s.size(). On failure i stays where it was, so a caller that wants to continue
  // must advance it.
  auto c0 = static_cast<uint8_t>(s[i]);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  int len;
  char32_t cp;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2;
    cp = c0 & 0x1F;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3;
    cp = c0 & 0x0F;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4;
    cp = c0 & 0x07;
  } else {
    // A continuation byte in lead position, or F8 and above.
    return -1;
  }
  if (i + static_cast<size_t>(len) > s.size()) return -1;
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point allowed for each length, indexed by len. It refuses overlong forms: C0 80
  // decodes to 0, below the 0x80 needed for two bytes.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<size_t>(len);
  return static_cast<long>(cp);
}

}  // namespace

std::optional<std::vector<char32_t>> utf16ToCodePoints(std::span<const uint8_t> bytes) {
  return decode16<false>(bytes);
}

// Dereferencing is fine because the lossy instance has no path that returns nullopt.
std::vector<char32_t> utf16ToCodePointsLossy(std::span<const uint8_t> bytes) { return *decode16<true>(bytes); }

// count limits code points, not bytes, and may exceed the size of cps.
std::string codePointsToUtf8(const std::vector<char32_t>& cps, size_t count) {
  std::string s;
  s.reserve(count);
  for (size_t i = 0; i < count && i < cps.size(); ++i) appendUtf8(s, cps[i]);
  return s;
}

std::optional<std::vector<char32_t>> utf8ToCodePoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    long cp = decodeOne(s, i);
    if (cp < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

std::string utf8Lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    long cp = decodeOne(s, i);
    if (cp < 0) {
      // Skip a single byte and retry, so valid text after a broken sequence survives: 61 E2 82 62
      // gives "ab".
      ++i;
      continue;
    }
    appendUtf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

std::string utf8ToUtf16le(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  size_t i = 0;
  while (i < s.size()) {
    long v = decodeOne(s, i);
    if (v < 0) throw ValueError("text is not valid UTF-8");
    auto cp = static_cast<char32_t>(v);
    auto put = [&](char32_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    // The reverse of decode16: 0x1F600 less 0x10000 is 0xF600, which splits into D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// Counts 16-bit units, so a code point above 0xFFFF counts as two. Invalid UTF-8 throws, as in
// utf8ToUtf16le.
size_t utf16Length(std::string_view s) { return utf8ToUtf16le(s).size() / 2; }

}  // namespace tqv::detail
