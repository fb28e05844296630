// Measurements as the routes compute them, JSON included: region statistics over a whole
// 2048 × 2048 × 3 16-bit frame (with and without a raster binary layer, whose objects the
// answer lists), the same region shape over the 21 planes of a 512 × 512 × 3 Z-stack, a
// 256-vertex polygon over the 4-megapixel frame, and a 2000-point line profile. For
// comparison, the straightforward statistics of the whole frame: every sample read through
// value() into binary64 sums.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "server/models/document.h"
#include "server/models/measure.h"
#include "tqvfile/tqv.h"
#include "tqvfile/writer.h"

namespace {

using tqv::DType;
using tqv::FrameView;
using tqvserver::PointXY;
using tqvserver::Shape;
using tqvserver::ShapeKind;

FrameView makeFrame(uint64_t side, uint64_t seed) {
  FrameView v = FrameView::zeros(DType::u16, side, side, 3);
  std::mt19937 rng(static_cast<uint32_t>(seed));
  for (uint64_t y = 0; y < side; ++y)
    for (uint64_t x = 0; x < side; ++x)
      for (uint64_t c = 0; c < 3; ++c) {
        const double s = 1500.0 + 1200.0 * std::sin(0.01 * static_cast<double>(x * (c + 1))) *
                                      std::cos(0.013 * static_cast<double>(y + 100 * c));
        const auto v16 = static_cast<uint16_t>(std::clamp(s + static_cast<double>(rng() % 400), 0.0, 4095.0));
        std::memcpy(v.mutablePtr(y, x, c), &v16, sizeof v16);
      }
  return v;
}

// A file of `frames` frames of side × side × 3 16-bit samples, with or without a raster layer.
std::string writeFile(const std::string& name, uint64_t side, uint64_t frames, bool layer) {
  const std::string p = (std::filesystem::temp_directory_path() / name).string();
  tqv::TqvWriter w(p, false);
  w.setImageAttributes(tqv::ImageAttributes::create(static_cast<uint32_t>(side), static_cast<uint32_t>(side), 3, 12,
                                                    static_cast<uint32_t>(frames)));
  tqv::PictureMetadata pm;
  pm.makeValid(3);
  pm.bCalibrated = true;
  pm.dCalibration = 0.1625;
  w.setPictureMetadata(pm);
  for (uint64_t f = 0; f < frames; ++f) w.setImage(f, makeFrame(side, 42 + f));
  if (layer) {
    tqv::BinaryRasterMetadataItem item;
    item.binWidth = item.binHeight = static_cast<int64_t>(side);
    item.binTileWidth = item.binTileHeight = 1024;
    item.binLayerId = 1;
    item.binName = "Nuclei";
    item.binUuid = "{layer-1}";
    item.binComp = "Segmentation";
    tqv::BinaryRasterMetadata meta;
    meta.append(item);
    w.setChunk(tqv::TQV_CHUNK_NAME_BinaryMetadata_v2, meta.to_json());
    tqv::LabelArray labels(side, side);
    for (uint64_t y = 0; y < side; ++y)
      for (uint64_t x = 0; x < side; ++x) labels.row(y)[x] = ((x / 64 + y / 64) % 3 == 0) ? uint32_t(1 + x / 64) : 0;
    for (uint64_t f = 0; f < frames; ++f) w.chunker().setBinaryRasterData(1, f, labels);
  }
  w.finalize();
  return p;
}

std::shared_ptr<tqvserver::WebTqvProvider> provider(const std::string& path) {
  auto p = std::make_shared<tqvserver::WebTqvProvider>(path, tqvserver::shellProviderSettings());
  p->open();
  return p;
}

const std::string& frameFile(bool layer) {
  static const std::string plain = writeFile("tqv_bench_measure_2048.tqv", 2048, 1, false);
  static const std::string layered = writeFile("tqv_bench_measure_2048_layer.tqv", 2048, 1, true);
  return layer ? layered : plain;
}

const std::string& stackFile() {
  static const std::string path = writeFile("tqv_bench_measure_z21.tqv", 512, 21, false);
  return path;
}

Shape wholeFrame(double side) { return Shape{ShapeKind::rect, {{0, 0}, {side, side}}}; }

void BM_RegionStatsWholeFrame(benchmark::State& state) {
  auto p = provider(frameFile(state.range(0) != 0));
  const Shape shape = wholeFrame(2048);
  for (auto _ : state) {
    auto j = tqvserver::regionStats(p->reader(), {0}, shape);
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations() * 2048 * 2048 * 3);
}
BENCHMARK(BM_RegionStatsWholeFrame)->ArgName("layer")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The straightforward way, for comparison: value() per sample, binary64 sums.
void BM_RegionStatsStraightforward(benchmark::State& state) {
  auto p = provider(frameFile(false));
  for (auto _ : state) {
    const FrameView f = p->reader().image(0);
    double sum[3] = {}, sq[3] = {}, mn[3] = {INFINITY, INFINITY, INFINITY}, mx[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (uint64_t y = 0; y < f.height(); ++y)
      for (uint64_t x = 0; x < f.width(); ++x)
        for (uint64_t c = 0; c < 3; ++c) {
          const double v = f.value(y, x, c);
          sum[c] += v, sq[c] += v * v, mn[c] = std::min(mn[c], v), mx[c] = std::max(mx[c], v);
        }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(sq);
    benchmark::DoNotOptimize(mn);
    benchmark::DoNotOptimize(mx);
  }
}
BENCHMARK(BM_RegionStatsStraightforward)->Unit(benchmark::kMillisecond);

// An ellipse over most of each plane, all 21 planes in one request (the over-Z plot).
void BM_RegionStatsZStack(benchmark::State& state) {
  auto p = provider(stackFile());
  std::vector<int64_t> planes;
  for (int64_t z = 0; z < 21; ++z) planes.push_back(z);
  const Shape shape = state.range(0) ? wholeFrame(512) : Shape{ShapeKind::ellipse, {{10.5, 20.25}, {500.5, 490}}};
  for (auto _ : state) {
    auto j = tqvserver::regionStats(p->reader(), planes, shape);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_RegionStatsZStack)->ArgName("whole")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// A star-shaped polygon of 256 vertices spanning the 4-megapixel frame.
void BM_RegionStatsPolygon(benchmark::State& state) {
  auto p = provider(frameFile(false));
  Shape shape{ShapeKind::polygon, {}};
  for (int i = 0; i < 256; ++i) {
    const double a = 2 * M_PI * i / 256, r = i % 2 ? 1020.0 : 700.0 + 300.0 * std::sin(5 * a);
    shape.points.push_back({1024 + r * std::cos(a), 1024 + r * std::sin(a)});
  }
  for (auto _ : state) {
    auto j = tqvserver::regionStats(p->reader(), {0}, shape);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_RegionStatsPolygon)->Unit(benchmark::kMillisecond);

// A diagonal line of 2000 points, with and without the layer's labels along it.
void BM_LineProfile(benchmark::State& state) {
  auto p = provider(frameFile(state.range(0) != 0));
  const double d = 1999.0 / std::sqrt(2.0);
  for (auto _ : state) {
    auto j = tqvserver::lineProfile(p->reader(), 0, PointXY{20.5, 30.5}, PointXY{20.5 + d + 0.1, 30.5 + d + 0.1});
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_LineProfile)->ArgName("layer")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
