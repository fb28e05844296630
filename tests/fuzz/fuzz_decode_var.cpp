// Fuzzes the XML variant decoder: every byte string must decode or fail with a typed error.
#include <cstdint>
#include <span>

#include "tqvfile/errors.h"
#include "tqvfile/variant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tqv::VarLimits limits{.maxDepth = 64};
  try {
    tqv::LVValue v = tqv::decode_var(std::span<const uint8_t>(data, size), limits);
    (void)v.truthy();
  } catch (const tqv::TqvError&) {
    // expected for junk input; a crash, sanitizer report or other exception is a finding
  }
  return 0;
}
