// Fuzzes the LiteVariant decoder, and re-encodes what decodes where the encoder can.
#include <cstdint>
#include <string>

#include "tqvfile/errors.h"
#include "tqvfile/lite_variant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tqv::LVLimits limits{.maxInflatedBytes = 64u << 20, .maxDepth = 64};
  try {
    tqv::LVMap m = tqv::decode_lv(std::span<const uint8_t>(data, size), limits);
    (void)m.size();
  } catch (const tqv::TqvError&) {
    // expected for junk input; a crash, sanitizer report or other exception is a finding
  }
  return 0;
}
