// The inner loops of tile rendering, shared by render.cpp (which plans a render) and
// render_kernels.cpp (which runs a plan). A plan is a flat description of the arithmetic: where
// each channel's samples are, and per output plane the ordered list of mixing steps. The
// kernels work on blocks of up to kBlock pixels of one row, held in float64 buffers that stay in
// the first-level cache, and never change the arithmetic: every value is the same binary64
// result as the per-pixel formula.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "tqvfile/frame_view.h"

namespace tqvserver::detail {

/// Pixels of one row handled together.
inline constexpr int kBlock = 256;

/// v <= 0 (and NaN) gives 0 before a gamma is applied: a sample at or below the window's low end
/// is black whatever the gamma, instead of the power of a negative number (no real result).
inline double clampBeforeGamma(double v) { return v > 0.0 ? v : 0.0; }

/// pow(clampBeforeGamma((sample [+ offset]) * m), gamma) for every possible sample of an element
/// type with at most 65536 values (u8, i8, u16, i16, f16), filled on demand over the index
/// range a render meets. Index = sample (u8, u16), sample + 128 (i8), sample + 32768 (i16), the
/// bit pattern (f16). Each entry is exactly the value the formula gives for that sample.
class GammaTable {
 public:
  GammaTable(tqv::DType dtype, bool hasOffset, double offset, double m, double gamma);

  bool matches(tqv::DType dtype, bool hasOffset, double offset, double m, double gamma) const;
  const double* values() const { return values_.get(); }
  /// Makes sure entries lo..hi (inclusive) are filled.
  void cover(int32_t lo, int32_t hi) {
    if (lo < lo_ || hi > hi_) fill(lo, hi);
  }
  static bool supports(tqv::DType t);
  static int32_t indexBias(tqv::DType t);

 private:
  void fill(int32_t lo, int32_t hi);
  double compute(int32_t index) const;

  tqv::DType dtype_;
  bool hasOffset_;
  double offset_, m_, gamma_;
  int32_t size_;
  int32_t lo_ = 0, hi_ = -1;  // filled range, empty at first
  std::unique_ptr<double[]> values_;
};

struct ChannelSource {
  tqv::DType dtype = tqv::DType::u8;
  const uint8_t* data = nullptr;  // element (0, 0)
  int64_t rowStride = 0, pixelStride = 0;
  bool hasOffset = false;
  double offset = 0.0;
  bool needValues = false;   // sample [+ offset] as float64
  bool needIndices = false;  // table indices
};

/// Where a step's v comes from: (sample [+ offset]) * m; a gamma table; one constant for every
/// pixel; pow(clampBeforeGamma((sample [+ offset]) * m), gamma) computed per sample.
enum class ValueSource : uint8_t { Linear, Table, Constant, Power };
/// How v enters the plane: the first contribution sets it, later ones add (orthogonal colours)
/// or screen-blend: plane + v - plane * v.
enum class MixOp : uint8_t { Set, Add, Screen };

struct MixStep {
  uint32_t channel = 0;
  ValueSource source = ValueSource::Linear;
  MixOp op = MixOp::Set;
  double m = 0.0, gamma = 1.0, constant = 0.0;
  GammaTable* table = nullptr;
  // Table values used by several steps (a channel of the same colour part in several planes,
  // such as white) are looked up once per block into a buffer: its slot, or -1; the first
  // step using it fills it.
  int32_t slot = -1;
  bool fillsSlot = false;
};

struct LayerSource {
  const uint32_t* data = nullptr;  // rows × columns, packed
  std::array<double, 3> m{};       // colour × scale per plane
};

enum class Sink : uint8_t { Rgb8, Planes };

struct RenderPlan {
  uint64_t rows = 0, columns = 0;
  std::vector<ChannelSource> channels;
  std::array<std::vector<MixStep>, 3> steps;  // per plane R, G, B; none: a plane of zeros
  bool overlay = false;
  std::vector<LayerSource> layers;
  Sink sink = Sink::Rgb8;
  uint8_t* rgb = nullptr;  // rows × columns × 3, rows rgbRowStride bytes apart
  int64_t rgbRowStride = 0;
  std::array<double*, 3> planes{};  // rows × columns each, packed
  /// Scratch of at least scratchDoubles() doubles and scratchIndices() indices.
  double* scratch = nullptr;
  int32_t* indexScratch = nullptr;
  uint32_t slots = 0;

  size_t scratchDoubles() const { return (channels.size() + 3 + 3 + 1 + slots) * kBlock; }
  size_t scratchIndices() const { return channels.size() * kBlock; }
};

/// Runs a plan over all its rows (best instruction set of the machine).
void runRenderPlan(const RenderPlan& plan);

/// dst (rows × columns × 3 packed) = src with its first and third components exchanged.
void swapFirstAndThird(const tqv::FrameView& src, uint8_t* dst);

}  // namespace tqvserver::detail
