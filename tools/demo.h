// Demo data for the tqv tool: a synthetic fluorescence time-lapse Z-stack of cultured cells,
// written with TqvWriter and the library's own encoders.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tqvtool {

struct DemoOptions {
  uint32_t width = 2048;
  uint32_t height = 2048;
  uint32_t framesT = 3;
  uint32_t planesZ = 4;
  uint64_t seed = 1;
  bool force = false;  // replace an existing file
  /// A plate screen instead of the time x Z demo: 96, 384 or 1536 wells (0: no plate), each
  /// with `fields` stage positions, the planes of each field as planesZ says.
  uint32_t plateWells = 0;
  uint32_t fields = 1;

  static constexpr uint32_t kMinSide = 16;
  static constexpr uint32_t kMaxSide = 16384;
  static constexpr uint32_t kMaxLoop = 1000;
  static constexpr uint32_t kMaxFields = 64;
  /// Raw frame bytes the demo refuses to go beyond.
  static constexpr uint64_t kMaxRawBytes = uint64_t{4} << 30;
};

struct DemoResult {
  uint64_t frames = 0;
  uint64_t cells = 0;
  uint64_t wells = 0;
};

/// Rows and columns of a plate of `wells` wells (96, 384 or 1536); {0, 0} for any other count.
std::pair<uint32_t, uint32_t> plateGeometry(uint32_t wells);

/// Writes the demo file; the same options always give the same bytes. A failure removes what
/// was written and throws.
DemoResult writeDemo(const std::string& path, const DemoOptions& options);

}  // namespace tqvtool
