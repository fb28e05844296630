// Tile rendering against a straightforward per-pixel rendering written here, byte for byte
// (and value for value for the float64 working image), over a table of channel counts, element
// types, layouts, colours, shifts, gammas and layers; plus the fixed points a user sees and the
// encoders.
#include "server/models/render.h"

#include <gtest/gtest.h>
#include <spng.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "server/utils/timer.h"
#include "tqvfile/errors.h"

namespace {

using tqv::DType;
using tqv::FrameView;
using tqv::LabelArray;
using tqvserver::RgbColor;

// ---- the straightforward rendering ------------------------------------------------------------

struct Planes {
  // The three vectors hold R, G and B row by row, so pixel (y, x) sits at index y * columns + x in
  // each of them.
  uint64_t rows = 0, columns = 0;
  std::vector<double> p[3];
};

// The reference that the renderer is compared with: one pixel and one channel at a time, in
// double. Since the results are compared bit for bit, the order of the arithmetic here is part of
// the expectation; regrouping a product or a sum can change the last bit and fail the tests.
Planes straightMix(const std::vector<FrameView>& src, const std::vector<RgbColor>& colors,
                   const std::vector<double>& scales, const std::vector<double>* offsets,
                   const std::vector<double>* gammas, bool forceOrthogonal) {
  // Sums each colour part over the channels. If no part exceeds 1.0, full-scale channels cannot
  // push a plane past 1, so plain adding is used. Green plus red gives (1, 1, 0) and is added; two
  // whites give (2, 2, 2) and are blended.
  double sum[3] = {0, 0, 0};
  for (const auto& c : colors)
    for (int k = 0; k < 3; ++k) sum[k] += c[k];
  const bool orthogonal = forceOrthogonal || (sum[0] <= 1.0 && sum[1] <= 1.0 && sum[2] <= 1.0);
  Planes out;
  out.rows = src[0].height();
  out.columns = src[0].width();
  for (auto& p : out.p) p.assign(out.rows * out.columns, 0.0);
  for (uint64_t y = 0; y < out.rows; ++y)
    for (uint64_t x = 0; x < out.columns; ++x)
      for (size_t j = 0; j < src.size(); ++j) {
        // Reads component 0 only, so each entry of src has to be a single-component view of the
        // same size as src[0].
        const double sample = src[j].value(y, x, 0);
        for (int k = 0; k < 3; ++k) {
          // The offset shifts the sample before the colour and scale are applied. Sample 7 with
          // offset -5, scale 0.25 and a colour part of 1 gives 0.5. Colour times scale is
          // bracketed so that this product is rounded first.
          double v =
              offsets ? (sample + (*offsets)[j]) * (colors[j][k] * scales[j]) : sample * (colors[j][k] * scales[j]);
          // The comparison is false for NaN as well, so a NaN sample becomes 0 here, whereas
          // without gammas it stays NaN in the plane. With a negative gamma the clamped 0 turns
          // into infinity instead of black.
          if (gammas) v = std::pow(v > 0.0 ? v : 0.0, (*gammas)[j]);  // at or below the low end: black
          double& plane = out.p[k][y * out.columns + x];
          // The first channel is assigned, not combined with the zero-filled plane: blending
          // infinity into 0 would compute 0 × inf and give NaN, and adding -0.0 to 0.0 would lose
          // the sign that the bitwise comparison sees.
          if (j == 0)
            plane = v;
          else if (orthogonal)
            plane = plane + v;
          else
            plane = plane + v - plane * v;
        }
      }
  return out;
}

// Applies the label layers to an already mixed image, in place. Each layer must hold at least rows
// * columns labels in the same row order, as one index serves both the labels and the planes.
void straightOverlay(Planes& img, const std::vector<LabelArray>& layers, const std::vector<RgbColor>& colors,
                     const std::vector<double>& scales) {
  for (uint64_t i = 0; i < img.rows * img.columns; ++i) {
    double layer[3] = {0, 0, 0};
    // Any label above 0 counts fully, whatever its value. Overlapping layers add their colours
    // without a clamp, so a part may exceed 1 until straightByte limits it.
    for (size_t b = 0; b < layers.size(); ++b)
      for (int k = 0; k < 3; ++k) layer[k] += (layers[b].data[i] > 0 ? 1.0 : 0.0) * (colors[b][k] * scales[b]);
    // The mask depends on the summed colour, not on the labels: a pixel covered only by a black or
    // zero-scaled layer keeps its image value. Elsewhere a covered pixel is half image, half layer
    // colour, so image 0.5 under layer 1.0 gives 0.75.
    const double mask = layer[0] + layer[1] + layer[2] > 0.0 ? 0.5 : 0.0;
    for (int k = 0; k < 3; ++k) img.p[k][i] = img.p[k][i] * (1.0 - mask) + layer[k] * mask;
  }
}

// Converts by cutting off, not rounding: 0.5 becomes 127.5 and then 127. Negative values give 0,
// and values above 1, infinity included, give 255.
uint8_t straightByte(double v) {
  double y = v * 255.0;
  // Written as a negated comparison because NaN fails every ordering test; it has to be caught
  // before the cast, which is undefined for NaN.
  if (!(y > 0.0)) return 0;  // also NaN
  if (y > 255.0) y = 255.0;
  return static_cast<uint8_t>(std::trunc(y));
}

// Turns the three separate planes into interleaved RGB, pixel i taking bytes 3i to 3i + 2, the
// same order in which bytesOf reads a rendered frame.
std::vector<uint8_t> straightBytes(const Planes& img) {
  std::vector<uint8_t> out(img.rows * img.columns * 3);
  for (uint64_t i = 0; i < img.rows * img.columns; ++i)
    for (int k = 0; k < 3; ++k) out[i * 3 + k] = straightByte(img.p[k][i]);
  return out;
}

// Copies through at() pixel by pixel, so a frame whose rows are further apart than their width
// still gives a packed vector. The checks are EXPECT because gtest's ASSERT macros cannot be used
// in a function that returns a value.
std::vector<uint8_t> bytesOf(const FrameView& rgb) {
  EXPECT_EQ(rgb.dtype(), DType::u8);
  EXPECT_EQ(rgb.components(), 3u);
  std::vector<uint8_t> out;
  for (uint64_t y = 0; y < rgb.height(); ++y)
    for (uint64_t x = 0; x < rgb.width(); ++x)
      for (uint64_t c = 0; c < 3; ++c) out.push_back(rgb.at<uint8_t>(y, x, c));
  return out;
}

// Any two NaN values count as equal, since their payload and sign carry no meaning here. All other
// values must agree in every bit, so 0.0 and -0.0 differ.
bool sameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// Reports the first differing pixel rather than 200 000 lines.
void expectSameBytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, uint64_t columns) {
  // Stops before the loop could read past the shorter vector. The ASSERT leaves only this helper;
  // the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) {
      // Byte index i is taken apart again: for i = 700 and 232 columns, the pixel is 233, which is
      // row 1, column 1, and the plane is 700 % 3 = 1.
      ADD_FAILURE() << "first difference at row " << i / 3 / columns << " column " << i / 3 % columns << " plane "
                    << i % 3 << ": " << int(got[i]) << " instead of " << int(want[i]);
      return;
    }
}

// ---- test data --------------------------------------------------------------------------------

template <class T>
void store(FrameView& f, uint64_t y, uint64_t x, uint64_t c, T v) {
  // Copies the raw bytes of v, so T must be exactly the frame's element type. Callers therefore
  // cast or name T; a plain int literal would write four bytes into a one-byte sample.
  std::memcpy(f.mutablePtr(y, x, c), &v, sizeof v);
}

// A frame of pseudo-random samples over the type's interesting range (negative values for the
// signed types; a few NaN and infinities for the float types).
FrameView randomFrame(DType t, uint64_t h, uint64_t w, uint64_t c, uint32_t seed) {
  FrameView f = FrameView::zeros(t, h, w, c);
  // A fixed seed makes the samples repeatable, so a reported pixel can be found again in the next
  // run.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x)
      for (uint64_t k = 0; k < c; ++k) {
        const double u = unit(rng);
        // Drawn for every sample, even for the integer types that ignore it, so each sample takes
        // the same draws whatever the type.
        const uint32_t special = rng() % 97;
        switch (t) {
          case DType::u8:
            // u lies in [0, 1), so the product stays below 256 and the cast fits. The signed cases
            // shift the same span down by half: for i8, -128 up to just under 128.
            store(f, y, x, k, static_cast<uint8_t>(u * 256));
            break;
          case DType::i8:
            store(f, y, x, k, static_cast<int8_t>(u * 256 - 128));
            break;
          case DType::u16:
            store(f, y, x, k, static_cast<uint16_t>(u * 65536));
            break;
          case DType::i16:
            store(f, y, x, k, static_cast<int16_t>(u * 65536 - 32768));
            break;
          case DType::u32:
            store(f, y, x, k, static_cast<uint32_t>(u * 4294967295.0));
            break;
          case DType::i32:
            store(f, y, x, k, static_cast<int32_t>(u * 4294967295.0 - 2147483648.0));
            break;
          case DType::i64:
            // Stays within ±5e11 rather than the full 64-bit range; integers of that size are
            // exact in a double, in which the reference does its arithmetic.
            store(f, y, x, k, static_cast<int64_t>(u * 1e12 - 5e11));
            break;
          case DType::f16:
          case DType::f32:
          case DType::f64: {
            // Spans -0.2 to 1.2, beyond a 0 … 1 window at both ends, so the clamps to 0 and 255
            // are exercised. Roughly one sample in 97 each then becomes NaN, plus infinity or
            // minus infinity.
            double v = u * 1.4 - 0.2;
            if (special == 0) v = std::numeric_limits<double>::quiet_NaN();
            if (special == 1) v = std::numeric_limits<double>::infinity();
            if (special == 2) v = -std::numeric_limits<double>::infinity();
            if (t == DType::f16) store(f, y, x, k, tqv::float16{tqv::floatToHalf(static_cast<float>(v))});
            if (t == DType::f32) store(f, y, x, k, static_cast<float>(v));
            if (t == DType::f64) store(f, y, x, k, v);
            break;
          }
        }
      }
  return f;
}

// Window scale that spans the type's range (floats: 0 … 1).
double fullScale(DType t) {
  // The signed types scale by their largest positive value, so negative samples come out below 0
  // and end up black. The i64 case uses 5e11 because randomFrame draws that type only up to there.
  switch (t) {
    case DType::u8:
      return 1.0 / 255.0;
    case DType::i8:
      return 1.0 / 127.0;
    case DType::u16:
      return 1.0 / 65535.0;
    case DType::i16:
      return 1.0 / 32767.0;
    case DType::u32:
      return 1.0 / 4294967295.0;
    case DType::i32:
      return 1.0 / 2147483647.0;
    case DType::i64:
      return 1.0 / 5e11;
    default:
      return 1.0;
  }
}

enum class Layout { Interleaved, Separate, Cropped };
const char* layoutName(Layout l) {
  return l == Layout::Interleaved ? "interleaved" : l == Layout::Separate ? "separate" : "cropped";
}

// The channels as the renderer gets them: components of one interleaved frame, separate planes,
// or components of a crop of a larger interleaved frame (row stride larger than the row).
std::vector<FrameView> makeChannels(DType t, size_t n, uint64_t h, uint64_t w, Layout layout, uint32_t seed) {
  // Separate planes get seeds seed, seed + 1 and so on; with one shared seed all channels would
  // hold the same samples and a mixed-up channel would go unnoticed.
  std::vector<FrameView> out;
  if (layout == Layout::Separate) {
    for (size_t j = 0; j < n; ++j) out.push_back(randomFrame(t, h, w, 1, seed + static_cast<uint32_t>(j)));
    return out;
  }
  FrameView whole = layout == Layout::Cropped ? randomFrame(t, h + 9, w + 13, n, seed) : randomFrame(t, h, w, n, seed);
  // The arguments are x, y, width and height. The larger frame has 13 spare columns and 9 spare
  // rows, so starting at column 7 and row 5 leaves a margin on all four sides.
  if (layout == Layout::Cropped) whole = whole.crop({7, 5, static_cast<int64_t>(w), static_cast<int64_t>(h)});
  for (size_t j = 0; j < n; ++j) out.push_back(whole.component(j));
  return out;
}

// A case with n channels takes the first n colours. No part of this palette sums above 1 for any n
// up to 4, the fourth colour being black. The second palette exceeds 1 from two channels on; its
// first colour alone sums to exactly 1, so a single channel is added even in a case marked as
// blended.
const std::vector<RgbColor> kOrthogonal = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 0, 0}};
const std::vector<RgbColor> kNonOrthogonal = {{1, 1, 1}, {0, 1, 1}, {1, 0.5, 0}, {0.2, 0.8, 0.4}};

// One row of the test table. The orthogonal flag only picks the palette in argumentsFor; whether
// channels are added or blended still follows from the colour sums.
struct MixCase {
  DType dtype;
  size_t channels;
  uint64_t rows, columns;
  Layout layout;
  bool orthogonal;
  bool offsets;
  bool gammas;
};

std::string describe(const MixCase& c) {
  return std::string(tqv::dtypeName(c.dtype)) + " x" + std::to_string(c.channels) + " " + std::to_string(c.rows) + "x" +
         std::to_string(c.columns) + " " + layoutName(c.layout) + (c.orthogonal ? " orthogonal" : " blended") +
         (c.offsets ? " shifted" : "") + (c.gammas ? " gamma" : "");
}

// Offsets and gammas are filled in either way, and the two flags decide whether they are handed
// on. The pointers for the reference and the spans for the renderer refer to the vectors inside
// this object, so it must outlive their use.
struct Arguments {
  std::vector<FrameView> src;
  std::vector<RgbColor> colors;
  std::vector<double> scales, offsets, gammas;
  bool withOffsets = false, withGammas = false;

  const std::vector<double>* off() const { return withOffsets ? &offsets : nullptr; }
  const std::vector<double>* gam() const { return withGammas ? &gammas : nullptr; }
  std::optional<std::span<const double>> offsetSpan() const {
    return withOffsets ? std::optional<std::span<const double>>(offsets) : std::nullopt;
  }
  std::optional<std::span<const double>> gammaSpan() const {
    return withGammas ? std::optional<std::span<const double>>(gammas) : std::nullopt;
  }
};

// Builds the inputs of one case; the same c and seed give the same inputs. The tables below have
// four entries, so c.channels may be at most 4.
Arguments argumentsFor(const MixCase& c, uint32_t seed) {
  Arguments a;
  a.src = makeChannels(c.dtype, c.channels, c.rows, c.columns, c.layout, seed);
  const auto& palette = c.orthogonal ? kOrthogonal : kNonOrthogonal;
  // Gains above 1 drive bright samples over the top of the window: with 3.0, everything above a
  // third of the range is clipped in the bytes.
  const double gains[] = {1.0, 1.7, 0.6, 3.0};
  // Shifts that move part of the samples below the window's low end.
  const double range = tqv::dtypeIsFloat(c.dtype) ? 1.0 : 1.0 / fullScale(c.dtype);
  // In sample units: for u8 the first channel moves by about -25.5, so samples 0 to 25 fall below
  // zero. The positive and zero shifts cover channels where that does not happen.
  const double shifts[] = {-0.1 * range, 0.05 * range, -0.3 * range, 0.0};
  const double gammas[] = {0.45, 2.2, 1.0, 0.7};
  for (size_t j = 0; j < c.channels; ++j) {
    a.colors.push_back(palette[j]);
    a.scales.push_back(fullScale(c.dtype) * gains[j]);
    a.offsets.push_back(shifts[j]);
    a.gammas.push_back(gammas[j]);
  }
  a.withOffsets = c.offsets;
  a.withGammas = c.gammas;
  return a;
}

std::vector<MixCase> mixCases() {
  std::vector<MixCase> cases;
  const DType types[] = {DType::u8, DType::u16, DType::i16, DType::f32, DType::f16};
  for (DType t : types)
    for (size_t n = 1; n <= 4; ++n)
      for (int flags = 0; flags < 8; ++flags) {
        // The three bits of flags run through all combinations: bit 0 turns gammas on and also
        // picks the cropped layout, bit 1 turns offsets on, bit 2 selects the overlapping palette.
        // Flags 5 with three channels is thus cropped, blended, with gamma and without offsets. A
        // single channel is always a plane of its own.
        const Layout layout = n == 1 ? Layout::Separate : flags & 1 ? Layout::Cropped : Layout::Interleaved;
        // Five types, four channel counts and eight flag values make 160 cases here.
        cases.push_back({t, n, 17, 232, layout, (flags & 4) == 0, (flags & 2) != 0, (flags & 1) != 0});
      }
  // Other element types, a full tile, a row wider than one block, and a separate-plane layout.
  for (DType t : {DType::i8, DType::u32, DType::i32, DType::i64, DType::f64}) {
    cases.push_back({t, 3, 9, 31, Layout::Interleaved, false, true, true});
    cases.push_back({t, 2, 9, 31, Layout::Cropped, true, true, false});
  }
  cases.push_back({DType::u16, 3, 256, 256, Layout::Cropped, true, false, false});
  cases.push_back({DType::u16, 3, 256, 256, Layout::Cropped, false, true, true});
  cases.push_back({DType::u8, 3, 3, 600, Layout::Separate, false, true, true});
  cases.push_back({DType::u16, 4, 5, 517, Layout::Separate, true, true, false});
  return cases;
}

// ---- mixing ---------------------------------------------------------------------------------

TEST(RenderMixing, WorkingImageAndBytesMatchThePerPixelFormula) {
  // Moves on with every case, so no two cases share their samples.
  uint32_t seed = 1;
  for (const MixCase& c : mixCases()) {
    SCOPED_TRACE(describe(c));
    const Arguments a = argumentsFor(c, seed++);

    const auto work =
        tqvserver::_render_nparray_into_rgb(a.src, a.colors, a.scales, a.offsetSpan(), a.gammaSpan(), false);
    const Planes want = straightMix(a.src, a.colors, a.scales, a.off(), a.gam(), false);
    // The sizes are asserted first, as the loop below indexes the planes by the case's rows and
    // columns.
    ASSERT_EQ(work.rows, c.rows);
    ASSERT_EQ(work.columns, c.columns);
    for (int k = 0; k < 3; ++k)
      for (uint64_t i = 0; i < c.rows * c.columns; ++i)
        if (!sameDouble(work.planes[k][i], want.p[k][i])) {
          // Only the first difference in each plane is reported; the break leaves the pixel loop
          // and the next plane is still checked.
          ADD_FAILURE() << "plane " << k << " pixel " << i << ": " << work.planes[k][i] << " instead of "
                        << want.p[k][i];
          break;
        }

    // The same arguments go through the byte-producing function, whose result must equal the
    // working image clamped and cut off by straightByte.
    const FrameView rgb = tqvserver::render_nparray_into_rgb(a.src, a.colors, a.scales, a.offsetSpan(), a.gammaSpan());
    ASSERT_EQ(rgb.height(), c.rows);
    ASSERT_EQ(rgb.width(), c.columns);
    expectSameBytes(bytesOf(rgb), straightBytes(want), c.columns);
  }
}

// The three overlapping colours sum to (2, 2.5, 2) and would be blended; passing true as the last
// argument must make the renderer add them all the same.
TEST(RenderMixing, ForcedOrthogonalAddsEvenOverlappingColours) {
  const MixCase c{DType::u16, 3, 11, 40, Layout::Interleaved, false, true, true};
  const Arguments a = argumentsFor(c, 99);
  const auto work = tqvserver::_render_nparray_into_rgb(a.src, a.colors, a.scales, a.offsetSpan(), a.gammaSpan(), true);
  const Planes added = straightMix(a.src, a.colors, a.scales, a.off(), a.gam(), true);
  const Planes blended = straightMix(a.src, a.colors, a.scales, a.off(), a.gam(), false);
  size_t differ = 0;
  for (int k = 0; k < 3; ++k)
    for (size_t i = 0; i < added.p[k].size(); ++i) {
      EXPECT_TRUE(sameDouble(work.planes[k][i], added.p[k][i]));
      differ += !sameDouble(added.p[k][i], blended.p[k][i]);
    }
  EXPECT_GT(differ, 0u);  // the case really tells adding from blending
}

TEST(RenderMixing, OverflowingWindowsMatchToo) {
  // Windows so narrow that values overflow to infinity, whose blends give NaN: colour parts of
  // zero then matter (inf × 0), and nothing may be left out.
  for (bool gammas : {false, true})
    for (bool orthogonal : {false, true}) {
      SCOPED_TRACE(std::string(gammas ? "gamma " : "") + (orthogonal ? "orthogonal" : "blended"));
      MixCase c{DType::u16, 3, 6, 37, Layout::Interleaved, orthogonal, true, gammas};
      Arguments a = argumentsFor(c, 321);
      // With 1e305, a shifted sample of about 1800 already exceeds the largest double, near
      // 1.8e308, and u16 samples reach 65535. The small middle scale keeps one finite channel
      // between the two that overflow.
      a.scales = {1e305, 1e-3, 1e306};
      // A colour part of 0 gives v = 0 for every sample, and 0 to the power -0.5 is infinity. So a
      // channel contributes even to planes its colour does not touch, and skipping zero parts
      // would give a different image.
      if (gammas) a.gammas = {-0.5, 2.0, 0.3};  // a negative gamma turns 0 into infinity
      const auto got =
          bytesOf(tqvserver::render_nparray_into_rgb(a.src, a.colors, a.scales, a.offsetSpan(), a.gammaSpan()));
      const Planes want = straightMix(a.src, a.colors, a.scales, a.off(), a.gam(), false);
      expectSameBytes(got, straightBytes(want), c.columns);
      const auto work =
          tqvserver::_render_nparray_into_rgb(a.src, a.colors, a.scales, a.offsetSpan(), a.gammaSpan(), false);
      size_t nonFinite = 0;
      for (int k = 0; k < 3; ++k)
        for (size_t i = 0; i < want.p[k].size(); ++i) {
          EXPECT_TRUE(sameDouble(work.planes[k][i], want.p[k][i])) << k << " " << i;
          nonFinite += !std::isfinite(want.p[k][i]);
        }
      // Makes sure that the inputs really overflowed; otherwise the comparison above would pass
      // without testing it.
      EXPECT_GT(nonFinite, 0u);
    }
}

TEST(RenderMixing, OrthogonalColoursAreAddedOthersScreenBlended) {
  // Two channels sampled at half intensity.
  FrameView half = FrameView::zeros(DType::u8, 1, 1, 2);
  store<uint8_t>(half, 0, 0, 0, 128);
  store<uint8_t>(half, 0, 0, 1, 128);
  const std::vector<FrameView> src = {half.component(0), half.component(1)};
  const std::vector<double> scales = {1.0 / 256, 1.0 / 256};

  // The parts sum to (1, 1, 0), so the channels are added. Each plane gets 128 / 256 = 0.5 from
  // one channel, and 127.5 is cut to 127.
  const std::vector<RgbColor> greenRed = {{0, 1, 0}, {1, 0, 0}};
  EXPECT_EQ(bytesOf(tqvserver::render_nparray_into_rgb(src, greenRed, scales, std::nullopt, std::nullopt)),
            (std::vector<uint8_t>{127, 127, 0}));
  const std::vector<RgbColor> white = {{1, 1, 1}, {1, 1, 1}};
  // 0.5 + 0.5 − 0.25 = 0.75 → 191, where adding would saturate at 255.
  EXPECT_EQ(bytesOf(tqvserver::render_nparray_into_rgb(src, white, scales, std::nullopt, std::nullopt)),
            (std::vector<uint8_t>{191, 191, 191}));
}

TEST(RenderMixing, TwelveBitWhiteChannelAtGainOne) {
  FrameView f = FrameView::zeros(DType::u16, 1, 3, 1);
  store<uint16_t>(f, 0, 0, 0, 4095);
  store<uint16_t>(f, 0, 1, 0, 2048);
  store<uint16_t>(f, 0, 2, 0, 0);
  const std::vector<FrameView> src = {f};
  const std::vector<RgbColor> white = {{1, 1, 1}};
  // The window's top divided by the gain, minus its low end, inverted: here 1 / 4095. The top
  // sample has to reach 1.0 in full, because bytes are cut off and even 0.9999 would give 254.
  // Sample 2048 gives 0.50012, which is 127.5 and then 127.
  const std::vector<double> scales = {1.0 / (4095.0 / 1.0 - 0.0)};
  EXPECT_EQ(bytesOf(tqvserver::render_nparray_into_rgb(src, white, scales, std::nullopt, std::nullopt)),
            (std::vector<uint8_t>{255, 255, 255, 127, 127, 127, 0, 0, 0}));
}

TEST(RenderMixing, FractionalGammaBelowTheLowEndIsBlack) {
  // Samples 0 … 9 shifted by −5: the first six are at or below the window's low end.
  FrameView f = FrameView::zeros(DType::i16, 1, 10, 1);
  for (int x = 0; x < 10; ++x) store<int16_t>(f, 0, static_cast<uint64_t>(x), 0, static_cast<int16_t>(x));
  const std::vector<FrameView> src = {f};
  const std::vector<RgbColor> white = {{1, 1, 1}};
  // Sample 6 gives (6 - 5) × 0.25 = 0.25, whose root 0.5 becomes byte 127; sample 9 reaches
  // exactly 1.0 and byte 255. Without the clamp, samples 0 to 4 would raise a negative base to 0.5
  // and give NaN.
  const std::vector<double> scales = {0.25}, offsets = {-5.0}, gammas = {0.5};
  const auto work = tqvserver::_render_nparray_into_rgb(src, white, scales, offsets, gammas, false);
  const auto bytes = bytesOf(tqvserver::render_nparray_into_rgb(src, white, scales, offsets, gammas));
  for (int x = 0; x < 10; ++x) {
    SCOPED_TRACE(x);
    const double want = x <= 5 ? 0.0 : std::sqrt((x - 5) * 0.25);
    EXPECT_EQ(work.at(0, 0, static_cast<uint64_t>(x)), want);
    EXPECT_EQ(bytes[static_cast<size_t>(x) * 3], static_cast<uint8_t>(std::min(255.0, want * 255.0)));
  }
}

TEST(RenderMixing, GammaTablesFollowTheSamplesOfEachTile) {
  // Same display settings, tiles whose samples lie in different ranges, rendered one after the
  // other on one thread: the tables built for the first tile must serve the later ones exactly.
  const std::vector<RgbColor> colors = {{1, 0.5, 0}, {0, 0.5, 1}};
  // The first channel's offset of -200 puts all samples up to 200 at or below its low end, so in
  // the first tile only the second channel contributes.
  const std::vector<double> scales = {1.0 / 3000, 1.0 / 5000}, offsets = {-200.0, 100.0}, gammas = {0.6, 1.8};
  struct Range {
    int lo, hi;
  };
  for (DType t : {DType::u16, DType::i16}) {
    // The order matters: a narrow range first, then one reaching far beyond it on both sides, then
    // one lying wholly below the first, then negative samples. A table fitted only to the first
    // tile's samples would not cover the later ones.
    for (Range r : {Range{100, 200}, Range{0, 30000}, Range{50, 60}, Range{-30000, 300}}) {
      if (t == DType::u16 && r.lo < 0) continue;
      SCOPED_TRACE(std::string(tqv::dtypeName(t)) + " " + std::to_string(r.lo) + ".." + std::to_string(r.hi));
      FrameView f = FrameView::zeros(t, 8, 64, 2);
      std::mt19937 rng(static_cast<uint32_t>(r.hi));
      for (uint64_t y = 0; y < 8; ++y)
        for (uint64_t x = 0; x < 64; ++x)
          for (uint64_t k = 0; k < 2; ++k) {
            // Both ends are included: for 100 … 200 the remainder is taken by 101.
            const int v = r.lo + static_cast<int>(rng() % static_cast<uint32_t>(r.hi - r.lo + 1));
            if (t == DType::u16)
              store(f, y, x, k, static_cast<uint16_t>(v));
            else
              store(f, y, x, k, static_cast<int16_t>(v));
          }
      const std::vector<FrameView> src = {f.component(0), f.component(1)};
      const auto got = bytesOf(tqvserver::render_nparray_into_rgb(src, colors, scales, offsets, gammas));
      expectSameBytes(got, straightBytes(straightMix(src, colors, scales, &offsets, &gammas, false)), 64);
    }
  }
}

TEST(RenderMixing, ImagesKeptByTheCallerAreNotOverwritten) {
  const MixCase c{DType::u16, 3, 16, 48, Layout::Interleaved, true, false, false};
  const Arguments a = argumentsFor(c, 5), b = argumentsFor(c, 6);
  std::vector<FrameView> kept;
  // All six images stay alive while a and b alternate. If a later call wrote into the pixels of an
  // earlier result, an image kept from a would show b.
  for (int i = 0; i < 6; ++i) {
    const Arguments& x = i % 2 ? b : a;
    kept.push_back(tqvserver::render_nparray_into_rgb(x.src, x.colors, x.scales, x.offsetSpan(), x.gammaSpan()));
  }
  const auto wantA = straightBytes(straightMix(a.src, a.colors, a.scales, a.off(), a.gam(), false));
  const auto wantB = straightBytes(straightMix(b.src, b.colors, b.scales, b.off(), b.gam(), false));
  // If both inputs rendered alike, overwriting could not be seen, so the test stops here.
  ASSERT_NE(wantA, wantB);
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bytesOf(kept[i]), i % 2 ? wantB : wantA);
  }
}

TEST(RenderMixing, ThreadsRenderIndependently) {
  std::vector<MixCase> cases = {{DType::u16, 3, 40, 100, Layout::Cropped, false, true, true},
                                {DType::u8, 2, 40, 100, Layout::Interleaved, true, true, true},
                                {DType::f32, 3, 40, 100, Layout::Separate, false, false, true}};
  std::vector<Arguments> args;
  std::vector<std::vector<uint8_t>> want;
  for (size_t i = 0; i < cases.size(); ++i) {
    args.push_back(argumentsFor(cases[i], 40 + static_cast<uint32_t>(i)));
    const Arguments& a = args.back();
    // The expected bytes are computed before any thread starts; from then on args and want are
    // only read, so the threads need no lock.
    want.push_back(straightBytes(straightMix(a.src, a.colors, a.scales, a.off(), a.gam(), false)));
  }
  // One counter per thread, each written by its own thread only and read after the joins. The test
  // macros are left to the main thread.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Threads start at different cases and step through all three, so different settings are
        // rendered side by side and each thread keeps switching between element types.
        const size_t i = static_cast<size_t>(t + round) % args.size();
        const Arguments& a = args[i];
        auto rgb = tqvserver::render_nparray_into_rgb(a.src, a.colors, a.scales, a.offsetSpan(), a.gammaSpan());
        if (bytesOf(rgb) != want[i]) ++mismatches[static_cast<size_t>(t)];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(RenderMixing, IsColorsOrthogonal) {
  struct Case {
    std::vector<RgbColor> colors;
    bool orthogonal;
  };
  // No colours at all count as orthogonal, and a sum of exactly 1.0 still does. In the last two
  // cases a single part, blue at 1.01 and green at 1.6, is enough to refuse.
  const Case cases[] = {
      {{}, true},
      {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, true},
      {{{0.5, 0.5, 0}, {0.5, 0.5, 1}}, true},  // sums of exactly 1.0
      {{{1, 1, 1}}, true},
      {{{1, 1, 1}, {0, 0, 0.01}}, false},
      {{{0, 1, 0}, {0, 0.6, 0}, {0, 0, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colors.size());
    EXPECT_EQ(tqvserver::is_colors_orthogonal(c.colors), c.orthogonal);
  }
}

TEST(RenderMixing, RefusesMismatchedArguments) {
  // Each call below breaks a single rule: no channels, too few colours, scales, offsets or gammas,
  // planes of different widths, and a channel with three components.
  const std::vector<FrameView> two = {FrameView::zeros(DType::u8, 4, 4, 1), FrameView::zeros(DType::u8, 4, 4, 1)};
  const std::vector<RgbColor> c1 = {{1, 1, 1}}, c2 = {{1, 1, 1}, {1, 1, 1}};
  const std::vector<double> s1 = {1.0}, s2 = {1.0, 1.0};
  const std::vector<FrameView> uneven = {FrameView::zeros(DType::u8, 4, 4, 1), FrameView::zeros(DType::u8, 4, 5, 1)};
  const std::vector<FrameView> multi = {FrameView::zeros(DType::u8, 4, 4, 3)};
  using tqvserver::render_nparray_into_rgb;
  EXPECT_THROW(render_nparray_into_rgb({}, {}, {}, std::nullopt, std::nullopt), tqv::InvalidArgumentError);
  EXPECT_THROW(render_nparray_into_rgb(two, c1, s2, std::nullopt, std::nullopt), tqv::InvalidArgumentError);
  EXPECT_THROW(render_nparray_into_rgb(two, c2, s1, std::nullopt, std::nullopt), tqv::InvalidArgumentError);
  EXPECT_THROW(render_nparray_into_rgb(two, c2, s2, s1, std::nullopt), tqv::InvalidArgumentError);
  EXPECT_THROW(render_nparray_into_rgb(two, c2, s2, std::nullopt, s1), tqv::InvalidArgumentError);
  EXPECT_THROW(render_nparray_into_rgb(uneven, c2, s2, std::nullopt, std::nullopt), tqv::InvalidArgumentError);
  EXPECT_THROW(render_nparray_into_rgb(multi, c1, s1, std::nullopt, std::nullopt), tqv::InvalidArgumentError);
  // The layer is consistent in itself, 3 × 4 with 12 labels, so only its height, which differs
  // from the 4 × 4 image, can be the reason for the error.
  LabelArray wrong;
  wrong.height = 3;
  wrong.width = 4;
  wrong.data.assign(12, 1);
  const std::vector<LabelArray> layers = {wrong};
  EXPECT_THROW(tqvserver::render_nparray_into_overlay_rgb(two, c2, s2, std::nullopt, std::nullopt, layers, c1, s1),
               tqv::InvalidArgumentError);
}

TEST(RenderMixing, DebugTimingNamesEachStep) {
  const std::vector<FrameView> src = {FrameView::zeros(DType::u8, 2, 2, 1)};
  const std::vector<RgbColor> white = {{1, 1, 1}};
  const std::vector<double> scales = {1.0};
  tqvserver::setDebugTiming(true);
  testing::internal::CaptureStdout();
  auto rgb = tqvserver::render_nparray_into_rgb(src, white, scales, std::nullopt, std::nullopt);
  tqvserver::_rgb_to_jpeg_bytes(rgb, "png");
  // Switched off again before the output is examined, so the setting does not carry over into
  // later tests; the second capture shows that rendering then prints nothing.
  tqvserver::setDebugTiming(false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("render_nparray_into_rgb() took: "), std::string::npos) << out;
  EXPECT_NE(out.find("_rgb_to_jpeg_bytes() took: "), std::string::npos) << out;
  testing::internal::CaptureStdout();
  tqvserver::render_nparray_into_rgb(src, white, scales, std::nullopt, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---- overlays -------------------------------------------------------------------------------

LabelArray randomLayer(uint64_t h, uint64_t w, uint32_t seed) {
  LabelArray l;
  l.height = h;
  l.width = w;
  l.data.resize(h * w);
  std::mt19937 rng(seed);
  // About a third of the pixels are labelled, with values from 1 to 1000. Two such layers give
  // pixels in neither, in one and in both.
  for (auto& v : l.data) v = rng() % 3 == 0 ? 1 + rng() % 1000 : 0;
  return l;
}

TEST(RenderOverlay, MatchesThePerPixelFormula) {
  const std::vector<RgbColor> layerColors = {{1, 1, 0}, {0, 0.5, 1}};
  const std::vector<double> layerScales = {1.0, 0.8};
  uint32_t seed = 500;
  for (const MixCase& c : mixCases()) {
    // Two element types, one integer and one float, are enough here, as the overlay works on the
    // mixed image; the other types are covered by the mixing test.
    if (c.dtype != DType::u16 && c.dtype != DType::f32) continue;
    for (size_t nLayers = 0; nLayers <= 2; ++nLayers) {
      SCOPED_TRACE(describe(c) + " layers " + std::to_string(nLayers));
      const Arguments a = argumentsFor(c, seed++);
      std::vector<LabelArray> layers;
      for (size_t b = 0; b < nLayers; ++b) layers.push_back(randomLayer(c.rows, c.columns, seed++));
      // Takes the first nLayers colours and scales, so their counts match the number of layers.
      const std::vector<RgbColor> lc(layerColors.begin(), layerColors.begin() + static_cast<std::ptrdiff_t>(nLayers));
      const std::vector<double> ls(layerScales.begin(), layerScales.begin() + static_cast<std::ptrdiff_t>(nLayers));
      const FrameView rgb = tqvserver::render_nparray_into_overlay_rgb(a.src, a.colors, a.scales, a.offsetSpan(),
                                                                       a.gammaSpan(), layers, lc, ls);
      // Not const, because straightOverlay changes the mixed planes in place.
      Planes want = straightMix(a.src, a.colors, a.scales, a.off(), a.gam(), false);
      straightOverlay(want, layers, lc, ls);
      expectSameBytes(bytesOf(rgb), straightBytes(want), c.columns);
      // Without layers the mask is 0 everywhere, so the overlay function must give exactly the
      // plain rendering.
      if (nLayers == 0) {
        const FrameView plain =
            tqvserver::render_nparray_into_rgb(a.src, a.colors, a.scales, a.offsetSpan(), a.gammaSpan());
        EXPECT_EQ(bytesOf(rgb), bytesOf(plain));
      }
    }
  }
}

TEST(RenderOverlay, PixelsInsideLayersAverageImageAndLayerColours) {
  FrameView grey = FrameView::zeros(DType::u8, 1, 4, 1);
  for (uint64_t x = 0; x < 4; ++x) store<uint8_t>(grey, 0, x, 0, 128);  // 0.5 in every plane
  const std::vector<FrameView> src = {grey};
  const std::vector<RgbColor> white = {{1, 1, 1}};
  const std::vector<double> scales = {1.0 / 256};
  LabelArray red, blue;
  red.height = blue.height = 1;
  red.width = blue.width = 4;
  // Pixel 0 lies in neither layer, pixel 1 in red only, pixel 2 in both and pixel 3 in blue only.
  // The labels 7 and 3 differ to show that their values have no effect.
  red.data = {0, 7, 7, 0};
  blue.data = {0, 0, 3, 3};
  const std::vector<LabelArray> layers = {red, blue};
  const std::vector<RgbColor> layerColors = {{1, 0, 0}, {0, 0, 1}};
  const std::vector<double> layerScales = {1.0, 1.0};
  const auto got = bytesOf(tqvserver::render_nparray_into_overlay_rgb(src, white, scales, std::nullopt, std::nullopt,
                                                                      layers, layerColors, layerScales));
  // Outside: grey 127. Red only: (0.5 + 1) / 2, 0.5 / 2, 0.5 / 2. Both: layer colour (1, 0, 1).
  EXPECT_EQ(got, (std::vector<uint8_t>{127, 127, 127, 191, 63, 63, 191, 63, 191, 63, 63, 191}));
}

// ---- 8-bit RGB pass-through -------------------------------------------------------------------

TEST(RenderPassthrough, ExchangesFirstAndThirdComponentsExactly) {
  const FrameView whole = randomFrame(DType::u8, 40, 50, 3, 77);
  // The crop has rows of 33 pixels inside rows of 50, so code that took the pixels as one unbroken
  // run would fail on it.
  for (const FrameView& raw : {whole, whole.crop({3, 4, 33, 21})}) {
    SCOPED_TRACE(raw.width());
    const FrameView rgb = tqvserver::_passthrough_8bit_rgb(raw);
    ASSERT_EQ(rgb.height(), raw.height());
    ASSERT_EQ(rgb.width(), raw.width());
    for (uint64_t y = 0; y < raw.height(); ++y)
      for (uint64_t x = 0; x < raw.width(); ++x) {
        ASSERT_EQ(rgb.at<uint8_t>(y, x, 0), raw.at<uint8_t>(y, x, 2));
        ASSERT_EQ(rgb.at<uint8_t>(y, x, 1), raw.at<uint8_t>(y, x, 1));
        ASSERT_EQ(rgb.at<uint8_t>(y, x, 2), raw.at<uint8_t>(y, x, 0));
      }
  }
  EXPECT_THROW(tqvserver::_passthrough_8bit_rgb(FrameView::zeros(DType::u16, 2, 2, 3)), tqv::InvalidArgumentError);
}

// ---- encoding -------------------------------------------------------------------------------

TEST(RenderEncoding, JpegDecodesToTheImageSize) {
  // The frame is wider than the 232 columns encoded, so the crops start at different columns and
  // have gaps between their rows. The three spellings of the format show that case does not
  // matter.
  const FrameView whole = randomFrame(DType::u8, 30, 240, 3, 3);
  struct Case {
    FrameView rgb;
    const char* format;
  };
  for (const Case& c : {Case{whole.crop({0, 0, 232, 17}), "jpeg"}, Case{whole.crop({4, 9, 232, 17}), "JPEG"},
                        Case{whole.crop({8, 0, 232, 17}).copy(), "Jpeg"}}) {
    const FrameView& rgb = c.rgb;
    const char* format = c.format;
    SCOPED_TRACE(format);
    const auto [type, bytes] = tqvserver::_rgb_to_jpeg_bytes(rgb, format);
    EXPECT_EQ(type, "image/jpeg");
    tjhandle h = tjInitDecompress();
    int w = 0, hgt = 0, sub = -1, cs = -1;
    ASSERT_EQ(
        tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &w, &hgt, &sub, &cs),
        0);
    EXPECT_EQ(w, 232);
    EXPECT_EQ(hgt, 17);
    // With 4:2:0, JPEG works in blocks of 16 × 16 pixels. Neither 232 = 14 × 16 + 8 nor 17 = 16 +
    // 1 is a multiple, so the image has partial blocks at its right and bottom edges.
    EXPECT_EQ(sub, TJSAMP_420);
    std::vector<unsigned char> pixels(static_cast<size_t>(w * hgt * 3));
    EXPECT_EQ(tjDecompress2(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), pixels.data(), w, 0,
                            hgt, TJPF_RGB, 0),
              0);
    tjDestroy(h);
  }
}

TEST(RenderEncoding, ImagesLargerThanATileEncodeToo) {
  const uint64_t w = 2100, h = 1500;
  // TurboJPEG's worst-case size for this image is about 9.5 million bytes, above the 8 MiB
  // (8388608) compared with. The assertion fails if someone shrinks the image so far that the test
  // loses its point.
  ASSERT_GT(tjBufSize(static_cast<int>(w), static_cast<int>(h), TJSAMP_420), 8ul << 20);
  FrameView rgb = FrameView::zeros(DType::u8, h, w, 3);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x) store<uint8_t>(rgb, y, x, 0, static_cast<uint8_t>(x ^ y));
  const auto bytes = tqvserver::_rgb_to_jpeg_bytes(rgb, "jpeg").second;
  tjhandle hd = tjInitDecompress();
  int dw = 0, dh = 0, sub = -1, cs = -1;
  ASSERT_EQ(
      tjDecompressHeader3(hd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &dw, &dh, &sub, &cs),
      0);
  tjDestroy(hd);
  EXPECT_EQ(dw, static_cast<int>(w));
  EXPECT_EQ(dh, static_cast<int>(h));
}

TEST(RenderEncoding, JpegOfAFlatColourKeepsTheColour) {
  FrameView rgb = FrameView::zeros(DType::u8, 16, 16, 3);
  for (uint64_t y = 0; y < 16; ++y)
    for (uint64_t x = 0; x < 16; ++x) {
      // Three clearly different values, so exchanged channels cannot pass: with red and blue
      // swapped, the first byte would be near 90 instead of 200. The tolerance of 3 allows for
      // JPEG's rounding.
      store<uint8_t>(rgb, y, x, 0, 200);
      store<uint8_t>(rgb, y, x, 1, 30);
      store<uint8_t>(rgb, y, x, 2, 90);
    }
  const auto bytes = tqvserver::_rgb_to_jpeg_bytes(rgb, "jpeg").second;
  tjhandle h = tjInitDecompress();
  std::vector<unsigned char> px(16 * 16 * 3);
  ASSERT_EQ(tjDecompress2(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), px.data(), 16, 0, 16,
                          TJPF_RGB, 0),
            0);
  tjDestroy(h);
  EXPECT_NEAR(px[0], 200, 3);  // R stays R: the channel order is right
  EXPECT_NEAR(px[1], 30, 3);
  EXPECT_NEAR(px[2], 90, 3);
}

// Returns packed RGB and sets w and h from the PNG header. Failures are recorded with EXPECT, as
// the function returns a value, so decoding goes on to the end and the context is always freed.
std::vector<uint8_t> decodePng(const std::string& bytes, uint32_t& w, uint32_t& h) {
  spng_ctx* ctx = spng_ctx_new(0);
  EXPECT_EQ(spng_set_png_buffer(ctx, bytes.data(), bytes.size()), 0);
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  w = ihdr.width;
  h = ihdr.height;
  size_t size = 0;
  // The output size has to be asked for in the same format that is then decoded, or the buffer
  // would not fit: RGB8 takes w × h × 3 bytes.
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size), 0);
  std::vector<uint8_t> out(size);
  EXPECT_EQ(spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGB8, 0), 0);
  spng_ctx_free(ctx);
  return out;
}

TEST(RenderEncoding, PngDecodesToExactlyTheInputBytes) {
  const FrameView whole = randomFrame(DType::u8, 30, 240, 3, 11);
  for (const FrameView& rgb : {whole.crop({0, 0, 232, 17}), whole.crop({5, 9, 100, 21})}) {
    SCOPED_TRACE(rgb.width());
    const auto [type, bytes] = tqvserver::_rgb_to_jpeg_bytes(rgb, "PNG");
    EXPECT_EQ(type, "image/png");
    uint32_t w = 0, h = 0;
    const auto pixels = decodePng(bytes, w, h);
    EXPECT_EQ(w, rgb.width());
    EXPECT_EQ(h, rgb.height());
    // PNG is lossless, so every byte must come back, unlike in the JPEG tests. Both images are
    // crops, whose row gaps must not end up in the file.
    EXPECT_EQ(pixels, bytesOf(rgb));
  }
}

// Runs the whole path of a tile, from u16 samples through mixing and encoding to decoded pixels,
// and compares it with the reference alone.
TEST(RenderEncoding, RenderedTileRoundTripsThroughPng) {
  const MixCase c{DType::u16, 3, 17, 232, Layout::Cropped, false, true, true};
  const Arguments a = argumentsFor(c, 8);
  const FrameView rgb = tqvserver::render_nparray_into_rgb(a.src, a.colors, a.scales, a.offsetSpan(), a.gammaSpan());
  uint32_t w = 0, h = 0;
  EXPECT_EQ(decodePng(tqvserver::_rgb_to_jpeg_bytes(rgb, "png").second, w, h),
            straightBytes(straightMix(a.src, a.colors, a.scales, a.off(), a.gam(), false)));
}

TEST(RenderEncoding, RefusesOtherFormatsAndEmptyImages) {
  const FrameView rgb = FrameView::zeros(DType::u8, 4, 4, 3);
  struct Case {
    const char* format;
    const char* message;
  };
  // The message gives the format in lower case even when it was passed as GIF, and an empty format
  // is refused like any unknown one.
  for (const Case& c : {Case{"gif", "Unknown format: gif"}, Case{"GIF", "Unknown format: gif"},
                        Case{"svg", "Unknown format: svg"}, Case{"", "Unknown format: "}}) {
    SCOPED_TRACE(c.format);
    try {
      tqvserver::_rgb_to_jpeg_bytes(rgb, c.format);
      // Reached only if the call returned. The try block is used instead of EXPECT_THROW because
      // the text of the message is checked too.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A zero height or a zero width is refused whichever encoder is asked for, with a different
  // error type than the u16 image below, whose element type is wrong.
  EXPECT_THROW(tqvserver::_rgb_to_jpeg_bytes(FrameView::zeros(DType::u8, 0, 4, 3), "jpeg"), tqv::ValueError);
  EXPECT_THROW(tqvserver::_rgb_to_jpeg_bytes(FrameView::zeros(DType::u8, 4, 0, 3), "png"), tqv::ValueError);
  EXPECT_THROW(tqvserver::_rgb_to_jpeg_bytes(FrameView::zeros(DType::u16, 4, 4, 3), "png"), tqv::InvalidArgumentError);
}

}  // namespace
