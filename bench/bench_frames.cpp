// Frame and pyramid benchmarks: reading a frame of a mapped file whole and as a tile (a view,
// so the time must not grow with the frame), inflating a lossless frame, and generating the
// pyramid levels of a 4096 x 4096 frame.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>

#include "internal/byte_reader.h"
#include "internal/zlib_stream.h"
#include "support/chunker_access.h"
#include "tqvfile/attributes.h"
#include "tqvfile/file_chunker.h"

namespace {

std::string benchPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("tqv_bench_" + name + ".tqv")).string();
}

// Sample values that vary like a real image (smooth gradients plus texture), so zlib has work.
uint16_t sample(uint64_t y, uint64_t x, uint64_t c) {
  return static_cast<uint16_t>((x * 7 + y * 3 + c * 1000) + ((x * y) >> 6) % 97);
}

tqv::FrameView makeFrame(uint32_t w, uint32_t h, uint32_t comps) {
  tqv::FrameView f = tqv::FrameView::zeros(tqv::DType::u16, h, w, comps);
  for (uint64_t y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint16_t*>(f.mutablePtr(y, 0, 0));
    for (uint64_t x = 0; x < w; ++x)
      for (uint64_t c = 0; c < comps; ++c) row[x * comps + c] = sample(y, x, c);
  }
  return f;
}

// A file with one uncompressed 16-bit frame of size x size x 3, written once per size.
const std::string& frameFile(uint32_t size) {
  static std::map<uint32_t, std::string> files;
  auto it = files.find(size);
  if (it != files.end()) return it->second;
  std::string path = benchPath("frame_" + std::to_string(size));
  auto w = tqv::OrvBinaryIOChunker::open(path, "wb");
  w->setImageAttributes(tqv::ImageAttributes::create(size, size, 3, 16, 1));
  w->setImage(0, makeFrame(size, size, 3));
  w->finalize();
  return files.emplace(size, path).first->second;
}

// Whole frame (range(1) == 0) or a 256 x 256 tile of it, from the mapping.
void BM_FrameViewMapped(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const bool tile = state.range(1) != 0;
  auto r = tqv::OrvBinaryIOChunker::open(frameFile(size), "rb");
  const std::optional<tqv::Rect> rect =
      tile ? std::optional<tqv::Rect>(tqv::Rect{size / 2, size / 2, 256, 256}) : std::nullopt;
  for (auto _ : state) {
    tqv::FrameView v = r->image(0, rect);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetLabel(tile ? "256x256 tile" : "whole frame");
}
BENCHMARK(BM_FrameViewMapped)
    ->ArgNames({"size", "tile"})
    ->Args({512, 0})
    ->Args({2048, 0})
    ->Args({512, 1})
    ->Args({2048, 1});

// For comparison: the same tile when every read copies it out of the file (no mapping).
void BM_FrameTileUnmapped(benchmark::State& state) {
  auto r = tqv::OrvBinaryIOChunker::open(frameFile(2048), "rb", {.nommap = true});
  for (auto _ : state) {
    tqv::FrameView v = r->image(0, tqv::Rect{1024, 1024, 256, 256});
    benchmark::DoNotOptimize(v.data());
  }
  state.SetLabel("2048x2048x3 frame read with pread, then cropped");
}
BENCHMARK(BM_FrameTileUnmapped)->Unit(benchmark::kMillisecond);

void BM_InflateLosslessFrame(benchmark::State& state) {
  static const std::string path = [] {
    std::string p = benchPath("lossless_2048");
    tqv::ImageAttributes a = tqv::ImageAttributes::create(2048, 2048, 1, 16, 1);
    tqv::FrameView f = makeFrame(2048, 2048, 1);
    std::string raw(reinterpret_cast<const char*>(f.data()), a.imageBytes());
    std::string time;
    tqv::detail::putLE(time, -1.0);
    a.eCompression = tqv::ImageAttributesCompression::ictLossLess;
    auto w = tqv::OrvBinaryIOChunker::open(p, "wb");
    w->setImageAttributes(a);
    std::string name = "ImageDataSeq|0!";
    tqv::ChunkerTestAccess::appendChunk(*w, name, time + tqv::detail::zlibDeflate(tqv::detail::asBytes(raw)));
    w->finalize();
    return p;
  }();
  auto r = tqv::OrvBinaryIOChunker::open(path, "rb");
  const uint64_t bytes = r->imageAttributes().imageBytes();
  for (auto _ : state) {
    tqv::FrameView v = r->image(0);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel("2048x2048 16-bit, MB/s of inflated frame");
}
BENCHMARK(BM_InflateLosslessFrame)->Unit(benchmark::kMillisecond);

// All levels (2048, 1024, 512) of a 4096 x 4096 16-bit frame, written to a fresh file each time.
void BM_GeneratePyramid4096(benchmark::State& state) {
  const tqv::ImageAttributes a = tqv::ImageAttributes::create(4096, 4096, 1, 16, 1);
  const tqv::FrameView frame = makeFrame(4096, 4096, 1);
  const std::string path = benchPath("pyramid");
  for (auto _ : state) {
    state.PauseTiming();
    auto w = tqv::OrvBinaryIOChunker::open(path, "wb");
    w->setImageAttributes(a);
    state.ResumeTiming();
    w->generateAndSetDownsampledImages(0, frame);
    state.PauseTiming();
    w->rollback();
    state.ResumeTiming();
  }
  state.counters["Mpx/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 4096.0 * 4096.0 / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GeneratePyramid4096)->Unit(benchmark::kMillisecond);

// The halving kernel alone (no file writes): 4096 x 4096 16-bit to 2048 x 2048.
void BM_HalveOnce4096(benchmark::State& state) {
  const std::string path = benchPath("halve");
  auto w = tqv::OrvBinaryIOChunker::open(path, "wb");
  w->setImageAttributes(tqv::ImageAttributes::create(4096, 4096, 1, 16, 1));
  const tqv::FrameView frame = makeFrame(4096, 4096, 1);
  for (auto _ : state) {
    tqv::FrameView half = w->scale_2xN_down_linear(frame, 1);
    benchmark::DoNotOptimize(half.data());
  }
  state.counters["Mpx/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 4096.0 * 4096.0 / 1e6, benchmark::Counter::kIsRate);
  w->rollback();
}
BENCHMARK(BM_HalveOnce4096)->Unit(benchmark::kMillisecond);

}  // namespace
