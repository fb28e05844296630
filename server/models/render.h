// Tile rendering: maps each shown channel through its display window and gamma, mixes the
// channels by their colours into float64 R, G, B planes, draws binary layers over them, converts
// to 8-bit RGB and encodes JPEG or PNG.
//
// The arithmetic per pixel, channel j and plane k (R, G, B), all in binary64:
//   v = (sample + o_j) × (colour_j[k] × s_j)        (without shifts: sample × (colour_j[k] × s_j))
//   with gammas: v = pow(max(v, 0), g_j)           (v ≤ 0 or NaN becomes 0 first, see below)
//   first channel: plane = v; later: plane + v (orthogonal colours) or plane + v − plane × v
// and for 8 bits: plane × 255.0, clipped to 0 … 255 (NaN gives 0), truncated toward zero.
//
// Gamma below the window: a sample at or below the window's low end gives v ≤ 0, whose power
// under a fractional gamma has no real value. The microscopist expects such a pixel to be black,
// as it is without a gamma, so with gammas v is clamped to ≥ 0 before the power (only then: the
// plain path keeps negative v, which the final clip turns to 0 anyway).
//
// The implementation works row block by row block with per-thread buffers, vectorises the mixing
// (AVX2 where the machine has it) and looks gamma powers up in per-thread tables for 8- and
// 16-bit samples; every output byte equals the straightforward per-pixel computation above.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tqvfile/binary_layers.h"
#include "tqvfile/frame_view.h"

namespace tqvserver {

/// (r, g, b), each a fraction 0 … 1.
using RgbColor = std::array<double, 3>;

/// Three float64 planes R, G, B of rows × columns values, each packed row by row.
struct WorkingImage {
  uint64_t rows = 0, columns = 0;
  std::array<std::vector<double>, 3> planes;

  double at(int plane, uint64_t y, uint64_t x) const { return planes[plane][y * columns + x]; }
};

/// True when, summed over all colours in order, the red, the green and the blue parts each stay
/// at or below 1.0 (then channels are added rather than screen-blended).
bool is_colors_orthogonal(std::span<const RgbColor> colors);

/// Mixes the channels into the working image. src: one rows × columns × 1 array per channel (any
/// element type, any strides, all the same size); colors, scales and, when given, offsets and
/// gammas: one per channel. InvalidArgumentError for no channel or mismatched sizes.
WorkingImage _render_nparray_into_rgb(std::span<const tqv::FrameView> src, std::span<const RgbColor> colors,
                                      std::span<const double> scales, std::optional<std::span<const double>> offsets,
                                      std::optional<std::span<const double>> gammas, bool force_orthogonal);

/// Mixes (colours not forced orthogonal) and converts to 8 bits: a rows × columns × 3 array of
/// uint8 in R, G, B order, packed. Its memory is reused by later renders on the same thread once
/// every copy of the returned view is gone. `orthogonal`, when given, replaces the decision
/// taken from `colors` (the provider leaves hidden channels out but mixes as if they were there).
tqv::FrameView render_nparray_into_rgb(std::span<const tqv::FrameView> src, std::span<const RgbColor> colors,
                                       std::span<const double> scales, std::optional<std::span<const double>> offsets,
                                       std::optional<std::span<const double>> gammas,
                                       std::optional<bool> orthogonal = std::nullopt);

/// As render_nparray_into_rgb, with binary layers drawn over the colour image: the layer image
/// is the sum of bincolors[b] × binscales[b] over the layers whose label is above 0 at a pixel;
/// where it is not black (R + G + B > 0) the pixel is the average of the colour image and the
/// layer image. No layers: the plain rendering.
tqv::FrameView render_nparray_into_overlay_rgb(std::span<const tqv::FrameView> src, std::span<const RgbColor> colors,
                                               std::span<const double> scales,
                                               std::optional<std::span<const double>> offsets,
                                               std::optional<std::span<const double>> gammas,
                                               std::span<const tqv::LabelArray> binsrc,
                                               std::span<const RgbColor> bincolors, std::span<const double> binscales,
                                               std::optional<bool> orthogonal = std::nullopt);

/// The 8-bit RGB pass-through: a stored rows × columns × 3 uint8 tile (blue, green, red) copied
/// with its first and third components exchanged (red, green, blue), no arithmetic.
tqv::FrameView _passthrough_8bit_rgb(const tqv::FrameView& raw);

/// Encodes a rows × columns × 3 uint8 RGB array: format (any case) "jpeg" gives ("image/jpeg",
/// JPEG bytes at quality 75 with 4:2:0 subsampling), "png" gives ("image/png", PNG bytes at the
/// codec's default settings). Any other format fails with "Unknown format: <format>" (lower-cased).
std::pair<std::string, std::string> _rgb_to_jpeg_bytes(const tqv::FrameView& rgb, std::string_view format);

}  // namespace tqvserver
