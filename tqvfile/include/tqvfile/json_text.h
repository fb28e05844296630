// JSON text in the form the page's information tables and the binary layer metadata use:
// ", " between elements, ": " after keys, every character outside ASCII as a \u escape (UTF-16
// units beyond the basic plane), non-finite numbers as NaN, Infinity and -Infinity, floating
// numbers in their shortest round-trip form (exponent below 1e-4 and from 1e16 on).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tqv {

std::string asciiJson(const nlohmann::ordered_json& value);
/// One text value with its quotes, escaped as above.
std::string asciiJsonString(const std::string& utf8);

}  // namespace tqv
