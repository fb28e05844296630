// Fuzzes the binary layer metadata decoders on the same bytes: the RLE layers' XML variant
// document and the raster layers' JSON. What decodes must also write and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "tqvfile/binary_layers.h"
#include "tqvfile/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  try {
    const tqv::BinaryRleMetadata rle = tqv::BinaryRleMetadata::from_var(bytes);
    for (const auto& item : rle) {
      try {
        const std::string name = item.dataChunkName(3);
        if (item.dataChunkNameRegex().match(name) != 3u) std::abort();
      } catch (const tqv::ValueError&) {
        // a tag outside ASCII names no chunk
      }
    }
    (void)rle.dataChunkNameRegexDict();
    const tqv::BinaryRasterMetadata derived = rle.makeRasterMetadata(100, 60);
    if (tqv::BinaryRasterMetadata::from_json(derived.to_json()) != derived) std::abort();
  } catch (const tqv::TqvError&) {
    // expected for junk input
  }
  try {
    const tqv::BinaryRasterMetadata raster = tqv::BinaryRasterMetadata::from_json(bytes);
    if (tqv::BinaryRasterMetadata::from_json(raster.to_json()) != raster) std::abort();
    for (const auto& item : raster) (void)item.makeDownsampled(512);
  } catch (const tqv::TqvError&) {
  }
  return 0;
}
