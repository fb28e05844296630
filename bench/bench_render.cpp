// Tile rendering: one 256 × 256 tile of a 2048 × 2048 frame with three interleaved 16-bit
// channels (12-bit camera data), rendered to 8-bit RGB and encoded as JPEG or PNG, with and
// without gammas; render only; and, for comparison, the straightforward per-pixel rendering.
// Each iteration renders a different tile of the frame, as a viewer asking for a view does.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>

#include "server/models/render.h"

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

}  // namespace
