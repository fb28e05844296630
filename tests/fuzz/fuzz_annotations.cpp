// Fuzzes the annotation imports: a body taken as the native JSON, GeoJSON, an ImageJ ROI set (a
// zip) or a single .roi file, and what it gives written out again in every form. Any failure
// must be an AnnotationError; crashes, sanitizer reports, hangs and memory beyond the fuzzer's
// limit are findings.
#include <cstdint>
#include <string_view>

#include "annotations/annotations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const tqvannotations::AnnotationSet set = tqvannotations::parseImport(bytes);
    (void)tqvannotations::toJson(set).dump();
    (void)tqvannotations::toGeoJson(set).dump();
    try {
      (void)tqvannotations::toImageJZip(set).size();
    } catch (const tqvannotations::AnnotationError&) {
      // coordinates beyond what an ImageJ ROI holds
    }
  } catch (const tqvannotations::AnnotationError&) {
  }
  // The ROI decoder alone, on the raw bytes.
  try {
    (void)tqvannotations::fromImageJRoi(bytes, "fuzz.roi").size();
  } catch (const tqvannotations::AnnotationError&) {
  }
  return 0;
}
