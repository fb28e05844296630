// Fuzzes the parsing of the API's query parameters as the routes see them: whole numbers in
// decimal and hexadecimal, floating numbers, lenient Base64, the LUT text (Base64 of JSON) and
// the LUT shapes made of the parsed value, also of JSON given directly. Only the parsers'
// exceptions are expected.
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>

#include "server/models/document.h"
#include "server/routes/params.h"

namespace {

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

// Reads every value of a classified LUT, so that a malformed record shows under the sanitizers.
double touch(const tqvserver::Luts& luts) {
  double sum = 0;
  if (const auto* gains = std::get_if<std::vector<double>>(&luts))
    for (double g : *gains) sum += g;
  if (const auto* records = std::get_if<std::vector<tqvserver::LutRecord>>(&luts))
    for (const auto& r : *records) sum += r.gain + r.offset + r.gamma;
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  volatile double sink = 0;
  guarded([&] { sink = sink + static_cast<double>(tqvserver::parseDecimal(text)); });
  guarded([&] { sink = sink + static_cast<double>(tqvserver::parseHex(text)); });
  guarded([&] {
    if (auto v = tqvserver::parseFloat(text)) sink = sink + (std::isnan(*v) ? 0.0 : 1.0);
  });
  guarded([&] { sink = sink + static_cast<double>(tqvserver::decodeBase64Lenient(text).size()); });
  guarded([&] { sink = sink + touch(tqvserver::classifyLuts(tqvserver::parseLutText(text))); });
  guarded([&] { sink = sink + touch(tqvserver::classifyLuts(nlohmann::json::parse(text))); });
  return 0;
}
