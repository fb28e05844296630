// The other views of a Z-stack: a maximum (and mean) projection tile over 21 planes of a 16-bit,
// 3-channel 2048 × 2048 stack at full resolution, next to one plane's tile with the same display
// (the projection should cost at most a few plane tiles: it reads only the tile's rectangle of
// each plane); and orthogonal slices (XZ, YZ) of the 21 planes at the full 2048-wide level.
// Each iteration asks for another tile, as a view does; the file is written once and kept in
// the system's temporary folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "server/models/document.h"
#include "server/models/ortho.h"
#include "server/models/projection.h"
#include "server/models/tile.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/tqv.h"
#include "tqvfile/writer.h"

namespace {

using tqv::DType;
using tqv::FrameView;

constexpr uint64_t kSide = 2048, kPlanes = 21, kChannels = 3, kTile = 256;

const std::string& stackFile() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "tqv_bench_views_zstack21.tqv").string();
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    if (!ec && size > kSide * kSide * kChannels * 2 * kPlanes) return p;
    tqv::TqvWriter w(p, false);
    w.setImageAttributes(tqv::ImageAttributes::create(kSide, kSide, kChannels, 12, kPlanes));
    tqv::PictureMetadata pm;
    // Three channels of one component each (one plane of three would be an RGB camera's).
    pm.makeValid(1);
    const tqv::PicturePlaneDesc plane = pm.sPicturePlanes.sPlaneNew[0];
    pm.sPicturePlanes.sPlaneNew.push_back(plane);
    pm.sPicturePlanes.sPlaneNew.push_back(plane);
    pm.sPicturePlanes.uiCount = pm.sPicturePlanes.uiCompCount = 3;
    const uint32_t colors[3] = {0xFF0000, 0x00FF00, 0xFF00FF};
    for (int c = 0; c < 3; ++c) pm.sPicturePlanes.sPlaneNew[c].uiColor = colors[c];
    w.setPictureMetadata(pm);
    tqv::ExperimentZStackLoop z;
    z.uiCount = kPlanes;
    z.dZStep = 0.5;
    z.dZHigh = 0.5 * (kPlanes - 1);
    w.setExperiment(tqv::ExperimentLevel::create(z));
    FrameView f = FrameView::zeros(DType::u16, kSide, kSide, kChannels);
    std::mt19937 rng(7);
    for (uint64_t zi = 0; zi < kPlanes; ++zi) {
      for (uint64_t y = 0; y < kSide; ++y)
        for (uint64_t x = 0; x < kSide; ++x)
          for (uint64_t c = 0; c < kChannels; ++c) {
            const double s = 1500.0 + 1200.0 * std::sin(0.01 * double(x * (c + 1)) + 0.2 * double(zi)) *
                                          std::cos(0.013 * double(y + 100 * c));
            const auto v = static_cast<uint16_t>(std::clamp(s + double(rng() % 400), 0.0, 4095.0));
            std::memcpy(f.mutablePtr(y, x, c), &v, sizeof v);
          }
      w.setImage(zi, f);
    }
    w.finalize();
    return p;
  }();
  return path;
}

std::shared_ptr<tqvserver::WebTqvProvider> provider() {
  static auto p = [] {
    auto prov = std::make_shared<tqvserver::WebTqvProvider>(stackFile(), tqvserver::shellProviderSettings());
    prov->open();
    return prov;
  }();
  return p;
}

// LUT records, as the page sends them.
tqvserver::TileDisplay display() {
  tqvserver::TileDisplay d;
  d.luts = std::vector<tqvserver::LutRecord>{{1.3, -100, 0.8}, {0.9, -50, 1.0}, {1.1, -120, 1.2}};
  d.format = "jpeg";
  return d;
}

constexpr int64_t kPerSide = kSide / kTile;

void BM_PlaneTile(benchmark::State& state) {
  auto p = provider();
  const auto d = display();
  int64_t i = 0;
  for (auto _ : state) {
    const int64_t t = i++ % (kPerSide * kPerSide);
    auto tile = p->get_image_rgb_tile(10, 11, t % kPerSide, t / kPerSide, d.selchannels, 0, d.luts, false, d.format);
    benchmark::DoNotOptimize(tile.bytes.data());
  }
}
BENCHMARK(BM_PlaneTile)->Unit(benchmark::kMillisecond);

void BM_ProjectionTile(benchmark::State& state, tqvserver::ProjectionMethod method) {
  auto p = provider();
  const auto d = display();
  tqvserver::ProjectionAsk ask;
  ask.from = 0;
  ask.to = kPlanes - 1;
  ask.method = method;
  int64_t i = 0;
  for (auto _ : state) {
    const int64_t t = i++ % (kPerSide * kPerSide);
    auto tile = tqvserver::get_projection_tile(*p, 10, 11, t % kPerSide, t / kPerSide, ask, d);
    benchmark::DoNotOptimize(tile.bytes.data());
  }
}
BENCHMARK_CAPTURE(BM_ProjectionTile, Max21, tqvserver::ProjectionMethod::Max)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProjectionTile, Mean21, tqvserver::ProjectionMethod::Mean)->Unit(benchmark::kMillisecond);

void BM_OrthoSlice(benchmark::State& state, tqvserver::OrthoAxis axis) {
  auto p = provider();
  const auto d = display();
  int64_t i = 0;
  for (auto _ : state) {
    const int64_t pos = (i++ * 97) % int64_t(kSide);
    auto img = tqvserver::get_ortho_slice(*p, 10, axis, pos, 11, d);
    benchmark::DoNotOptimize(img.bytes.data());
  }
}
BENCHMARK_CAPTURE(BM_OrthoSlice, XZ, tqvserver::OrthoAxis::XZ)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OrthoSlice, YZ, tqvserver::OrthoAxis::YZ)->Unit(benchmark::kMillisecond);

}  // namespace
