// Tile rendering: one 256 × 256 tile of a 2048 × 2048 frame with three interleaved 16-bit
// channels (12-bit camera data), rendered to 8-bit RGB and encoded as JPEG or PNG, with and
// without gammas; render only; and, for comparison, the straightforward per-pixel rendering.
// Each iteration renders a different tile of the frame, as a viewer asking for a view does.
// Then the provider's statistics of the same frame written to a file: the automatic display
// range with percentiles (and, for comparison, the sorting selection it replaced), the values
// of one pixel, and the per-channel histogram.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "server/models/document.h"
#include "server/models/render.h"
#include "server/models/stats.h"
#include "tqvfile/tqv.h"
#include "tqvfile/writer.h"

namespace {

using tqv::DType;
using tqv::FrameView;
using tqvserver::RgbColor;

constexpr uint64_t kFrame = 2048, kTile = 256, kChannels = 3;

const FrameView& frame() {
  static const FrameView f = [] {
    FrameView v = FrameView::zeros(DType::u16, kFrame, kFrame, kChannels);
    std::mt19937 rng(42);
    for (uint64_t y = 0; y < kFrame; ++y)
      for (uint64_t x = 0; x < kFrame; ++x)
        for (uint64_t c = 0; c < kChannels; ++c) {
          // Smooth structure plus noise, within 12 bits.
          const double s = 1500.0 + 1200.0 * std::sin(0.01 * static_cast<double>(x * (c + 1))) *
                                        std::cos(0.013 * static_cast<double>(y + 100 * c));
          const auto v16 = static_cast<uint16_t>(std::clamp(s + static_cast<double>(rng() % 400), 0.0, 4095.0));
          std::memcpy(v.mutablePtr(y, x, c), &v16, sizeof v16);
        }
    return v;
  }();
  return f;
}

struct TileArgs {
  std::vector<FrameView> channels;
  std::vector<RgbColor> colors = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  std::vector<double> scales = {1.0 / 4095 * 1.3, 1.0 / 4095 * 0.9, 1.0 / 4095 * 1.1};
  std::vector<double> offsets = {-100.0, -50.0, -120.0};
  std::vector<double> noShifts = {0.0, 0.0, 0.0};
  std::vector<double> gammas = {0.6, 1.4, 0.8};
};

// The tiles of the frame in turn, each as three component views of the crop.
class Tiles {
 public:
  explicit Tiles(bool blended) {
    if (blended) args_.colors = {{1, 1, 1}, {0, 1, 1}, {1, 0, 1}};
  }
  const TileArgs& next() {
    const uint64_t per = kFrame / kTile;
    const uint64_t t = i_++ % (per * per);
    const FrameView tile =
        frame().crop({static_cast<int64_t>((t % per) * kTile), static_cast<int64_t>((t / per) * kTile), kTile, kTile});
    args_.channels.clear();
    for (uint64_t c = 0; c < kChannels; ++c) args_.channels.push_back(tile.component(c));
    return args_;
  }

 private:
  TileArgs args_;
  uint64_t i_ = 0;
};

// As the provider renders: without gamma, gains only (shifts of 0); with gamma, LUT records
// (a shift, a gain and a gamma per channel).
FrameView render(const TileArgs& a, bool gamma) {
  if (gamma) return tqvserver::render_nparray_into_rgb(a.channels, a.colors, a.scales, a.offsets, a.gammas);
  return tqvserver::render_nparray_into_rgb(a.channels, a.colors, a.scales, a.noShifts, std::nullopt);
}

void BM_RenderTile(benchmark::State& state, bool gamma, bool blended, const char* format) {
  frame();
  Tiles tiles(blended);
  for (auto _ : state) {
    FrameView rgb = render(tiles.next(), gamma);
    if (format) {
      auto encoded = tqvserver::_rgb_to_jpeg_bytes(rgb, format);
      benchmark::DoNotOptimize(encoded.second.data());
    } else {
      benchmark::DoNotOptimize(rgb.data());
    }
  }
}
BENCHMARK_CAPTURE(BM_RenderTile, Jpeg, false, false, "jpeg");
BENCHMARK_CAPTURE(BM_RenderTile, JpegGamma, true, false, "jpeg");
BENCHMARK_CAPTURE(BM_RenderTile, Png, false, false, "png");
BENCHMARK_CAPTURE(BM_RenderTile, PngGamma, true, false, "png");
BENCHMARK_CAPTURE(BM_RenderTile, RenderOnly, false, false, nullptr);
BENCHMARK_CAPTURE(BM_RenderTile, RenderOnlyGamma, true, false, nullptr);
BENCHMARK_CAPTURE(BM_RenderTile, RenderOnlyBlended, false, true, nullptr);
BENCHMARK_CAPTURE(BM_RenderTile, RenderOnlyBlendedGamma, true, true, nullptr);

void BM_RenderTileOverlay(benchmark::State& state) {
  frame();
  Tiles tiles(false);
  std::vector<tqv::LabelArray> layers(1);
  layers[0].height = layers[0].width = kTile;
  layers[0].data.resize(kTile * kTile);
  for (uint64_t i = 0; i < kTile * kTile; ++i) layers[0].data[i] = (i / 7) % 3 == 0 ? 5 : 0;
  const std::vector<RgbColor> layerColors = {{1, 1, 0}};
  const std::vector<double> layerScales = {1.0};
  for (auto _ : state) {
    const TileArgs& a = tiles.next();
    FrameView rgb = tqvserver::render_nparray_into_overlay_rgb(a.channels, a.colors, a.scales, a.noShifts, std::nullopt,
                                                               layers, layerColors, layerScales);
    auto encoded = tqvserver::_rgb_to_jpeg_bytes(rgb, "jpeg");
    benchmark::DoNotOptimize(encoded.second.data());
  }
}
BENCHMARK(BM_RenderTileOverlay);

// The straightforward way: per pixel, per channel, per plane, a pow per sample with gammas,
// a freshly allocated float64 working image and 8-bit result per tile.
std::vector<uint8_t> straightforward(const TileArgs& a, bool gamma) {
  const uint64_t h = a.channels[0].height(), w = a.channels[0].width();
  std::vector<double> planes(3 * h * w, 0.0);
  for (size_t j = 0; j < a.channels.size(); ++j)
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t x = 0; x < w; ++x) {
        const double sample = a.channels[j].value(y, x, 0);
        for (int k = 0; k < 3; ++k) {
          double v = gamma ? (sample + a.offsets[j]) * (a.colors[j][k] * a.scales[j])
                           : sample * (a.colors[j][k] * a.scales[j]);
          if (gamma) v = std::pow(v > 0.0 ? v : 0.0, a.gammas[j]);
          double& p = planes[(static_cast<uint64_t>(k) * h + y) * w + x];
          p = j == 0 ? v : p + v;
        }
      }
  std::vector<uint8_t> out(h * w * 3);
  for (uint64_t i = 0; i < h * w; ++i)
    for (int k = 0; k < 3; ++k)
      out[i * 3 + static_cast<uint64_t>(k)] =
          static_cast<uint8_t>(std::clamp(planes[static_cast<uint64_t>(k) * h * w + i] * 255.0, 0.0, 255.0));
  return out;
}

void BM_RenderTileStraightforward(benchmark::State& state, bool gamma) {
  frame();
  Tiles tiles(false);
  for (auto _ : state) {
    auto out = straightforward(tiles.next(), gamma);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK_CAPTURE(BM_RenderTileStraightforward, RenderOnly, false);
BENCHMARK_CAPTURE(BM_RenderTileStraightforward, RenderOnlyGamma, true);

void BM_RenderEncodeOnly(benchmark::State& state, const char* format) {
  frame();
  Tiles tiles(false);
  const FrameView rgb = render(tiles.next(), false).copy();
  for (auto _ : state) {
    auto encoded = tqvserver::_rgb_to_jpeg_bytes(rgb, format);
    benchmark::DoNotOptimize(encoded.second.data());
  }
}
BENCHMARK_CAPTURE(BM_RenderEncodeOnly, Jpeg, "jpeg");
BENCHMARK_CAPTURE(BM_RenderEncodeOnly, Png, "png");

// ---- statistics of a 2048 x 2048 x 3 16-bit frame ----------------------------------------------

// The frame above in a file of its own with a raster binary layer, written once.
const std::string& statsFile() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "tqv_bench_stats_2048.tqv").string();
    tqv::TqvWriter w(p, false);
    w.setImageAttributes(tqv::ImageAttributes::create(kFrame, kFrame, kChannels, 12, 1));
    tqv::PictureMetadata pm;
    pm.makeValid(3);
    w.setPictureMetadata(pm);
    w.setImage(0, frame());
    tqv::BinaryRasterMetadataItem item;
    item.binWidth = item.binHeight = kFrame;
    item.binTileWidth = item.binTileHeight = 1024;
    item.binLayerId = 1;
    item.binName = "Nuclei";
    item.binUuid = "{layer-1}";
    item.binComp = "Segmentation";
    tqv::BinaryRasterMetadata meta;
    meta.append(item);
    w.setChunk(tqv::TQV_CHUNK_NAME_BinaryMetadata_v2, meta.to_json());
    tqv::LabelArray labels(kFrame, kFrame);
    for (uint64_t y = 0; y < kFrame; ++y)
      for (uint64_t x = 0; x < kFrame; ++x) labels.row(y)[x] = ((x / 64 + y / 64) % 3 == 0) ? uint32_t(1 + x / 64) : 0;
    w.chunker().setBinaryRasterData(1, 0, labels);
    w.finalize();
    return p;
  }();
  return path;
}

std::shared_ptr<tqvserver::WebTqvProvider> statsProvider() {
  auto p = std::make_shared<tqvserver::WebTqvProvider>(statsFile(), tqvserver::shellProviderSettings());
  p->open();
  return p;
}

// Percentiles as the page asks on every new frame. Two pairs in turn, so every call starts the
// estimate over and samples the frame again.
void BM_AutoLutsPercentiles(benchmark::State& state) {
  auto p = statsProvider();
  bool other = false;
  for (auto _ : state) {
    auto luts = p->get_auto_luts(0, 0.1, other ? 0.2 : 0.1);
    other = !other;
    benchmark::DoNotOptimize(luts);
  }
}
BENCHMARK(BM_AutoLutsPercentiles)->Unit(benchmark::kMillisecond);

// The selection the counting replaced, for comparison: every sample read through value(),
// collected as binary64 and selected with nth_element, per component and percentile.
double previousPercentile(std::vector<double>& v, double p) {
  const double pos = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = std::min(static_cast<size_t>(std::floor(pos)), v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
  const double a = v[lo];
  const double frac = pos - static_cast<double>(lo);
  if (frac == 0.0 || lo + 1 >= v.size()) return a;
  const double b = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(lo) + 1, v.end());
  return a + (b - a) * frac;
}

void BM_AutoLutsPreviousSelection(benchmark::State& state) {
  auto p = statsProvider();
  const tqv::TqvReader& r = p->reader();
  const uint64_t step = tqvserver::samplingStep(r.imageAttributes().powSize());
  std::vector<double> samples;
  for (auto _ : state) {
    const tqv::FrameView f = r.image(0);
    double lows[3], highs[3];
    for (uint64_t c = 0; c < f.components(); ++c) {
      samples.clear();
      for (uint64_t y = 0; y < f.height(); y += step)
        for (uint64_t x = 0; x < f.width(); x += step) samples.push_back(f.value(y, x, c));
      lows[c] = previousPercentile(samples, 0.1);
      highs[c] = previousPercentile(samples, 99.9);
    }
    benchmark::DoNotOptimize(lows);
    benchmark::DoNotOptimize(highs);
  }
}
BENCHMARK(BM_AutoLutsPreviousSelection)->Unit(benchmark::kMillisecond);

// The values under the cursor: one pixel of the frame and of the layer, anywhere in the frame.
void BM_PixelValues(benchmark::State& state) {
  auto p = statsProvider();
  std::mt19937 rng(7);
  for (auto _ : state) {
    auto j = p->get_pixel_values(0, rng() % kFrame, rng() % kFrame);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_PixelValues)->Unit(benchmark::kMicrosecond);

// The histogram of the frame, 256 bins and 4096 bins, JSON included.
void BM_ImageHistogram(benchmark::State& state) {
  auto p = statsProvider();
  for (auto _ : state) {
    auto j = p->get_image_histogram(0, state.range(0));
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_ImageHistogram)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
