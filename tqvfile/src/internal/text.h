// UTF-16 and UTF-8 conversions for names and texts stored in files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tqv::detail {

/// Decodes UTF-16 bytes to code points: little-endian unless a leading byte-order mark says
/// otherwise (the mark is dropped). Returns nothing when the bytes are not valid UTF-16
/// (odd length, unpaired surrogate).
std::optional<std::vector<char32_t>> utf16ToCodePoints(std::span<const uint8_t> bytes);

/// The same, dropping invalid sequences instead of failing.
std::vector<char32_t> utf16ToCodePointsLossy(std::span<const uint8_t> bytes);

std::string codePointsToUtf8(const std::vector<char32_t>& cps, size_t count);
inline std::string codePointsToUtf8(const std::vector<char32_t>& cps) { return codePointsToUtf8(cps, cps.size()); }

/// Validates UTF-8 (no overlongs, no surrogates); returns the code points or nothing.
std::optional<std::vector<char32_t>> utf8ToCodePoints(std::string_view s);

/// UTF-8 with invalid sequences dropped.
std::string utf8Lossy(std::string_view s);

/// UTF-8 text to UTF-16LE bytes (no terminator). Throws ValueError on invalid UTF-8.
std::string utf8ToUtf16le(std::string_view s);

/// Number of UTF-16 code units of valid UTF-8 text.
size_t utf16Length(std::string_view s);

}  // namespace tqv::detail
