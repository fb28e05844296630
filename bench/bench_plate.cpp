// Plates: the layout of a 1536-well plate (4 fields per well) from a freshly opened file (the
// frame table decompressed and parsed, wells grouped, the JSON answer written), from a reader
// that has its frame table, and as the route answers it over loopback; and the picture
// of a 384-well, 4-field plate of 512 × 512 frames at 64-pixel cells (every well read from its
// stored 256 level, fitted, rendered and the sheet encoded as JPEG); for comparison the same
// 384 pictures rendered and encoded one by one as thumbnails.
// The plate files are written once by the demo writer into the temporary folder (TQV_BENCH_DIR
// overrides it) and kept for later runs.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "server/models/document.h"
#include "server/models/plate.h"
#include "server/models/render.h"
#include "server/viewer_server.h"
#include "tools/demo.h"
#include "tqvfile/reader.h"

namespace {

std::string plateFile(uint32_t wells, uint32_t side) {
  const char* dir = std::getenv("TQV_BENCH_DIR");
  const std::filesystem::path folder = dir ? dir : std::filesystem::temp_directory_path();
  const std::string path =
      (folder / ("tqv-bench-plate" + std::to_string(wells) + "-" + std::to_string(side) + ".tqv")).string();
  if (!std::filesystem::exists(path)) {
    tqvtool::DemoOptions o;
    o.plateWells = wells;
    o.fields = 4;
    o.width = o.height = side;
    o.framesT = 1;
    o.planesZ = 1;
    tqvtool::writeDemo(path, o);
  }
  return path;
}

void BM_PlateLayout1536Cold(benchmark::State& state) {
  // The layout does not read frames: small ones keep the file small.
  const std::string path = plateFile(1536, 32);
  size_t bytes = 0;
  for (auto _ : state) {
    tqv::TqvReader reader(path);
    const tqvserver::PlateLayout layout = tqvserver::buildPlateLayout(reader);
    bytes = layout.jsonText.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlateLayout1536Cold)->Unit(benchmark::kMillisecond);

void BM_PlateLayout1536Build(benchmark::State& state) {
  // The reader has read its frame table: the grouping and the answer's text alone.
  tqv::TqvReader reader(plateFile(1536, 32));
  (void)tqvserver::buildPlateLayout(reader);
  for (auto _ : state) benchmark::DoNotOptimize(tqvserver::buildPlateLayout(reader).jsonText.size());
}
BENCHMARK(BM_PlateLayout1536Build)->Unit(benchmark::kMillisecond);

void BM_PlateLayout1536Route(benchmark::State& state) {
  // GET /api/v1/plate_layout over loopback as the page asks it (the layout kept after the first).
  tqvserver::set_file_model(plateFile(1536, 32), tqvserver::shellProviderSettings());
  tqvserver::ServerOptions o;
  o.resDir = "/nonexistent";
  tqvserver::ViewerServer server(o);
  const int port = server.bind();
  std::thread serving([&] { server.listen(); });
  httplib::Client client("127.0.0.1", port);
  client.set_default_headers({{"X-TQV-Key", server.key()}});
  client.set_keep_alive(true);
  size_t bytes = 0;
  if (auto first = client.Get("/api/v1/plate_layout?doc_id=x"); !first || first->status != 200)
    state.SkipWithError("plate_layout failed");
  for (auto _ : state) {
    auto r = client.Get("/api/v1/plate_layout?doc_id=x");
    bytes = r ? r->body.size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  server.stop();
  serving.join();
  tqvserver::set_file_model(std::nullopt);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlateLayout1536Route)->Unit(benchmark::kMillisecond);

struct Plate384 {
  std::shared_ptr<tqvserver::WebTqvProvider> provider;
  std::shared_ptr<const tqvserver::PlateLayout> layout;
  tqvserver::PictureDisplay display;
  Plate384() {
    provider = std::make_shared<tqvserver::WebTqvProvider>(plateFile(384, 512), tqvserver::shellProviderSettings());
    provider->open();
    layout = tqvserver::plateLayoutOf(provider);
    display.luts = std::vector<tqvserver::LutRecord>{{16, -100, 1}, {16, -100, 1}, {16, -100, 1}};
  }
};

Plate384& plate384() {
  static Plate384 p;
  return p;
}

void BM_PlateSheet384Cell64(benchmark::State& state) {
  Plate384& p = plate384();
  size_t bytes = 0;
  for (auto _ : state) {
    const tqv::FrameView sheet = tqvserver::renderPlateSheet(*p.provider, *p.layout, 0, 64, p.display);
    bytes = tqvserver::_rgb_to_jpeg_bytes(sheet, "jpeg").second.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlateSheet384Cell64)->Unit(benchmark::kMillisecond);

void BM_Thumbnails384OneByOne(benchmark::State& state) {
  Plate384& p = plate384();
  for (auto _ : state) {
    for (const tqvserver::PlateWell& well : p.layout->plates.at(0).wells) {
      const auto seq = static_cast<int64_t>(well.fields.at(0).seqindexes.at(0));
      const tqv::FrameView t = tqvserver::renderThumbnail(*p.provider, seq, 64, p.display);
      benchmark::DoNotOptimize(tqvserver::_rgb_to_jpeg_bytes(t, "jpeg").second.size());
    }
  }
}
BENCHMARK(BM_Thumbnails384OneByOne)->Unit(benchmark::kMillisecond);

}  // namespace
