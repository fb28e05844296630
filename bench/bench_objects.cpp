// The object table as the routes, the tool and the Python module compute it: the demo frame
// (2048 × 2048 × 3 16-bit, its nuclei layer of about 160 objects), and a 16384 × 16384 8-bit
// frame with 50 000 objects on a tiled layer, whose heap in use after the table is reported
// beside the frame's size (the frame is a view of the mapped file, the labels are read in
// strips of tile rows).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "analysis/object_table.h"
#include "server/models/document.h"
#include "tools/demo.h"
#include "tqvfile/tqv.h"
#include "tqvfile/writer.h"

namespace {

std::string scratch(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / "tqv-bench-objects";
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

const std::string& demoFile() {
  static const std::string path = [] {
    const std::string p = scratch("demo.tqv");
    tqvtool::DemoOptions o;
    o.framesT = 1;
    o.planesZ = 1;
    o.force = true;
    tqvtool::writeDemo(p, o);
    return p;
  }();
  return path;
}

void BM_ObjectTable_DemoFrame(benchmark::State& state) {
  tqv::TqvReader r(demoFile());
  size_t objects = 0;
  for (auto _ : state) {
    const auto t = tqvanalysis::objectTable(r, 0, 0);
    objects = t.count();
    benchmark::DoNotOptimize(t.perChannel.data());
  }
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["Mpixel/s"] = benchmark::Counter(2048.0 * 2048.0 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ObjectTable_DemoFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// 50 000 discs of radius 20 on a 16384 × 16384 grid (spacing ~73 pixels), uncompressed 8-bit
// samples, a tiled layer of 1024-pixel tiles.
const std::string& largeFile() {
  static const std::string path = [] {
    const std::string p = scratch("large-objects.tqv");
    if (std::filesystem::exists(p)) return p;
    constexpr uint32_t W = 16384, H = 16384, step = 73, radius = 20;
    tqv::TqvWriter w(p, false);
    const tqv::ImageAttributes ia = tqv::ImageAttributes::create(W, H, 1, 8, 1);
    w.setImageAttributes(ia);
    tqv::PictureMetadata pm;
    pm.makeValid(1);
    w.setPictureMetadata(pm);
    tqv::FrameView frame = tqv::FrameView::zeros(tqv::DType::u8, H, W, 1);
    tqv::LabelArray labels(H, W);
    uint32_t id = 0;
    for (uint32_t cy = step / 2; cy + radius < H && id < 50000; cy += step)
      for (uint32_t cx = step / 2; cx + radius < W && id < 50000; cx += step) {
        ++id;
        for (int dy = -static_cast<int>(radius); dy <= static_cast<int>(radius); ++dy)
          for (int dx = -static_cast<int>(radius); dx <= static_cast<int>(radius); ++dx)
            if (dx * dx + dy * dy <= static_cast<int>(radius * radius)) labels.row(cy + dy)[cx + dx] = id;
      }
    std::mt19937 rng(5);
    for (uint64_t y = 0; y < H; ++y) {
      uint8_t* row = frame.mutablePtr(y, 0, 0);
      for (uint64_t x = 0; x < W; ++x) row[x] = static_cast<uint8_t>(rng() & 0xFF);
    }
    w.setImage(0, frame);
    tqv::BinaryRasterMetadataItem item;
    item.binWidth = W;
    item.binHeight = H;
    item.binTileWidth = item.binTileHeight = 1024;
    item.binLayerId = 1;
    item.binName = "Cells";
    item.binUuid = "{cells}";
    item.binComp = "Segmentation";
    tqv::BinaryRasterMetadata meta;
    meta.append(item);
    w.setChunk(tqv::TQV_CHUNK_NAME_BinaryMetadata_v2, meta.to_json());
    w.chunker().setBinaryRasterData(1, 0, labels);
    w.finalize();
    return p;
  }();
  return path;
}

void BM_ObjectTable_Large(benchmark::State& state) {
  tqv::TqvReader r(largeFile());
  size_t objects = 0, heap = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    const auto t = tqvanalysis::objectTable(r, 0, 0);
    heap = mallinfo2().uordblks - before;
    objects = t.count();
    benchmark::DoNotOptimize(t.perChannel.data());
  }
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["table_MiB"] = static_cast<double>(heap) / (1 << 20);
  state.counters["frame_MiB"] = 16384.0 * 16384.0 / (1 << 20);
}
BENCHMARK(BM_ObjectTable_Large)->Unit(benchmark::kMillisecond)->Iterations(3);

// A whole view of tiles (the demo frame's 64 full-resolution 256-pixel tiles, JPEG as the page asks) with the
// nuclei layer: plain (the layer's own style), coloured by a column, and coloured, filtered and
// with a selection. The table is measured once and kept, as the server keeps it.
void BM_ObjectTiles(benchmark::State& state) {
  auto p = std::make_shared<tqvserver::WebTqvProvider>(demoFile(), tqvserver::shellProviderSettings());
  p->open();
  std::vector<tqvserver::LayerStyle> styles(1);
  if (state.range(0) >= 1) styles[0].colorby = tqvserver::ObjectColorBy{"mean_1", "viridis", 300, 700};
  if (state.range(0) >= 2) {
    styles[0].filter = {{"pixels", 2000, 5000}};
    styles[0].selected = {3, 17, 40, 41, 99};
  }
  const std::vector<tqvserver::LutRecord> luts(3, tqvserver::LutRecord{16.0, 0.0, 1.0});
  for (auto _ : state)
    for (int ty = 0; ty < 8; ++ty)
      for (int tx = 0; tx < 8; ++tx) {
        auto tile = p->get_image_rgb_tile(0, 11, tx, ty, 0xFFFFFFFF, 1, luts, false, std::string("jpeg"), styles);
        benchmark::DoNotOptimize(tile.bytes.data());
      }
  state.SetLabel(state.range(0) == 0 ? "plain layer" : state.range(0) == 1 ? "colour by" : "colour, filter, selection");
}
BENCHMARK(BM_ObjectTiles)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
