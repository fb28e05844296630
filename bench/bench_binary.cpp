// Binary layer benchmarks: decoding a crowded RLE frame (4000 objects on 2048 x 2048) whole and
// through a 256 x 256 window, with and without object information, from the payload (inflated
// every time) and through the file (inflated once); assembling a 256 x 256 window from
// 1024 x 1024 raster tiles where it straddles four tiles (kept after the first read, and cold).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/byte_reader.h"
#include "internal/zlib_stream.h"
#include "tqvfile/attributes.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/file_chunker.h"

namespace {

constexpr uint32_t kSize = 2048;
constexpr uint32_t kObjects = 4000;
const tqv::Rect kWindow{896, 896, 256, 256};  // crosses x = 1024 and y = 1024

// Discs of radius 6 to 17 at scattered places, in no particular order: an RLE body of version 3.
std::string crowdedBody() {
  using tqv::detail::putLE;
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 33);
  };
  std::string objects;
  for (uint32_t id = 1; id <= kObjects; ++id) {
    const int r = 6 + static_cast<int>(next() % 12);
    const int cx = r + static_cast<int>(next() % (kSize - 2 * r)), cy = r + static_cast<int>(next() % (kSize - 2 * r));
    std::string rows;
    uint32_t nrows = 0;
    for (int dy = -r; dy <= r; ++dy) {
      int half = 0;
      while ((half + 1) * (half + 1) + dy * dy <= r * r) ++half;
      putLE(rows, static_cast<uint32_t>(cy + dy));
      putLE(rows, uint32_t{1});
      putLE(rows, static_cast<uint32_t>(cx - half));
      putLE(rows, static_cast<uint32_t>(2 * half + 1));
      ++nrows;
    }
    std::string rec;
    for (uint32_t v :
         {id, static_cast<uint32_t>(cx - r), static_cast<uint32_t>(cy - r), static_cast<uint32_t>(cx + r + 1),
          static_cast<uint32_t>(cy + r + 1), static_cast<uint32_t>(36 + rows.size()), nrows, 0u, 0u})
      putLE(rec, v);
    objects += rec + rows;
  }
  std::string body;
  for (uint32_t v : {3u, kSize, kSize, kObjects, static_cast<uint32_t>(28 + objects.size()), 0u, 0u}) putLE(body, v);
  return body + objects;
}

struct BinaryFile {
  std::string path = (std::filesystem::temp_directory_path() / "tqv_bench_binary.tqv").string();
  std::string rlePayload;
  tqv::LabelArray labels;
  std::unique_ptr<tqv::OrvBinaryIOChunker> reader;

  BinaryFile() {
    const std::string body = crowdedBody();
    tqv::detail::putLE(rlePayload, static_cast<uint32_t>(body.size()));
    rlePayload += tqv::detail::zlibDeflate(tqv::detail::asBytes(body));
    auto w = tqv::OrvBinaryIOChunker::open(path, "wb");
    w->setImageAttributes(tqv::ImageAttributes::create(kSize, kSize, 1, 16, 1));
    tqv::BinaryRleMetadataItem rle;
    rle.uiBinLayerID = 1;
    rle.strName = "Objects";
    rle.strFileTag = "RleBin";
    tqv::BinaryRasterMetadataItem raster = rle.makeRasterMetadata(kSize, kSize);
    raster.binLayerId = 2;
    w->setChunk(tqv::TQV_CHUNK_NAME_BinaryMetadata_v2, tqv::BinaryRasterMetadata({raster}).to_json());
    w->setChunk(rle.dataChunkName(0), rlePayload);
    labels = w->rleChunkToArray(tqv::detail::asBytes(rlePayload), std::nullopt, true).first;
    w->setBinaryRasterData(2, 0, labels);
    w->finalize();
    // The RLE layer is reached through its metadata item; the raster one through the file.
    reader = tqv::OrvBinaryIOChunker::open(
        path, "rb", {.with_binary_rle_metadata = std::make_shared<const tqv::BinaryRleMetadata>(std::vector{rle})});
  }
};

BinaryFile& file() {
  static BinaryFile f;
  return f;
}

void BM_RleDecodeWhole(benchmark::State& state) {
  auto& f = file();
  const bool noInfo = state.range(0) != 0;
  for (auto _ : state) {
    auto r = f.reader->rleChunkToArray(tqv::detail::asBytes(f.rlePayload), std::nullopt, noInfo);
    benchmark::DoNotOptimize(r.first.data.data());
  }
  state.SetLabel(std::to_string(f.rlePayload.size() / 1024) + " KiB payload" + (noInfo ? "" : ", object info"));
}
BENCHMARK(BM_RleDecodeWhole)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_RleDecodeWindow256(benchmark::State& state) {
  auto& f = file();
  const bool noInfo = state.range(0) != 0;
  for (auto _ : state) {
    auto r = f.reader->rleChunkToArray(tqv::detail::asBytes(f.rlePayload), kWindow, noInfo);
    benchmark::DoNotOptimize(r.first.data.data());
  }
  state.SetLabel(noInfo ? "" : "object info");
}
BENCHMARK(BM_RleDecodeWindow256)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Through the file: a read-only chunker inflates a frame's body once and keeps it for the next
// windows of the same frame.
void BM_RleLayerWhole(benchmark::State& state) {
  auto& f = file();
  for (auto _ : state) {
    auto r = f.reader->readBinaryRleData(1, 0, std::nullopt, true);
    benchmark::DoNotOptimize(r.first.data.data());
  }
}
BENCHMARK(BM_RleLayerWhole)->Unit(benchmark::kMillisecond);

// The combined read, as the tile renderer calls it for an RLE layer.
void BM_RleLayerWindow256(benchmark::State& state) {
  auto& f = file();
  for (auto _ : state) {
    auto l = f.reader->binaryRasterData(1, 0, kWindow);
    benchmark::DoNotOptimize(l.data.data());
  }
}
BENCHMARK(BM_RleLayerWindow256)->Unit(benchmark::kMillisecond);

// Raster tiles through a read-only chunker: the four 1024 x 1024 tiles are inflated on the first
// window and kept; later windows of the same frame copy rows out of them.
void BM_RasterWindow256FromFourTiles(benchmark::State& state) {
  auto& f = file();
  for (auto _ : state) {
    auto l = f.reader->readBinaryRasterData(2, 0, kWindow);
    benchmark::DoNotOptimize(l.data.data());
  }
}
BENCHMARK(BM_RasterWindow256FromFourTiles)->Unit(benchmark::kMillisecond);

// The same window from a freshly opened file each time: four tiles inflated.
void BM_RasterWindow256FromFourTilesCold(benchmark::State& state) {
  auto& f = file();
  for (auto _ : state) {
    state.PauseTiming();
    auto reader = tqv::OrvBinaryIOChunker::open(f.path, "rb");
    state.ResumeTiming();
    auto l = reader->readBinaryRasterData(2, 0, kWindow);
    benchmark::DoNotOptimize(l.data.data());
  }
}
BENCHMARK(BM_RasterWindow256FromFourTilesCold)->Unit(benchmark::kMillisecond);

}  // namespace
