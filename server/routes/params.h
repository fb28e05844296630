// Parsing of the API's query parameters, all of which arrive as text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tqvserver {

/// A parameter text that does not parse (answered with status 500 by the routes).
class ParamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Decimal whole number: surrounding blanks, an optional sign, digits with single "_" between.
int64_t parseDecimal(std::string_view text);
/// Hexadecimal whole number, either case, optional "0x" prefix (and sign, blanks).
int64_t parseHex(std::string_view text);
/// A floating number ("1", "-2.5e3", "nan", "inf"); nothing when the text is not one.
std::optional<double> parseFloat(std::string_view text);
/// Standard Base64 with "=" padding; characters outside the alphabet are skipped.
std::string decodeBase64Lenient(std::string_view text);
/// The comma-separated items of a list parameter; an empty item is kept (and fails to parse).
std::vector<std::string_view> splitList(std::string_view text);
/// A list of frame indexes ("0,3,7"): 1 to `most` decimal whole numbers, the order kept.
std::vector<int64_t> parseIndexList(std::string_view text, const char* name, size_t most);
/// The LUT text: Base64 of UTF-8 JSON, parsed.
nlohmann::json parseLutText(std::string_view text);

}  // namespace tqvserver
