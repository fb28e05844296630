// Container and LiteVariant benchmarks: opening a file with 100 000 chunks (map parse) and
// looking chunks up by name; decoding a LiteVariant tree of about 1 MB.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "support/chunker_access.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/lite_variant.h"

namespace {

// Times three things: parsing the chunk map of a file with 100 000 chunks, finding chunks in that
// map by name, and decoding an encoded tree. The file and the tree's bytes are each built once, on
// first use, in a function-local static, and this happens before the timed loops start. The first
// two benchmarks share the file, which is finalized before its path is handed out.
const std::string& manyChunksFile() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / "tqv_bench_100k_chunks.tqv").string();
    auto w = tqv::OrvBinaryIOChunker::open(p, "wb");
    // Chunks of one block each; the map is what is measured.
    for (int i = 0; i < 100000; ++i) {
      std::string name = "CustomData|Column" + std::to_string(i) + "!";
      tqv::ChunkerTestAccess::appendChunk(*w, name, {});
    }
    w->finalize();
    return p;
  }();
  return path;
}

void BM_OpenFileWith100kChunks(benchmark::State& state) {
  const std::string& path = manyChunksFile();
  for (auto _ : state) {
    auto r = tqv::OrvBinaryIOChunker::open(path, "rb");
    benchmark::DoNotOptimize(r->chunkmap().size());
  }
}
BENCHMARK(BM_OpenFileWith100kChunks)->Unit(benchmark::kMillisecond);

void BM_LookupByName(benchmark::State& state) {
  auto r = tqv::OrvBinaryIOChunker::open(manyChunksFile(), "rb");
  std::vector<std::string> names;
  // The largest index is 999 * 97 = 96903, below 100 000, so each name exists in the file; the
  // step spreads the lookups over the map.
  for (int i = 0; i < 1000; ++i) names.push_back("CustomData|Column" + std::to_string(i * 97) + "!");
  size_t k = 0;
  for (auto _ : state) {
    // The names are made beforehand, so building them is not timed; the index wraps after 1000
    // lookups.
    benchmark::DoNotOptimize(tqv::ChunkerTestAccess::chunkPos(*r, names[k++ % names.size()]));
  }
}
BENCHMARK(BM_LookupByName);

std::string megabyteTree() {
  tqv::LVNode points;
  for (int i = 0; i < 6000; ++i) {
    tqv::LVNode p;
    p.add("dPosX", i * 1.5, tqv::LVType::DOUBLE)
        .add("dPosY", i * 2.5, tqv::LVType::DOUBLE)
        .add("dPosZ", i * 0.5, tqv::LVType::DOUBLE)
        .add("bChecked", true, tqv::LVType::BOOL)
        .add("uiIndex", static_cast<unsigned>(i), tqv::LVType::UINT32)
        .add("wsPointName", "Point #" + std::to_string(i), tqv::LVType::STRING);
    points.addLevel(static_cast<int64_t>(i), p);
  }
  tqv::LVNode tree;
  tree.addLevel("SLxExperiment", tqv::LVNode().addLevel("Points", points));
  return tqv::encode_lv(tree);
}

void BM_DecodeLiteVariant1MB(benchmark::State& state) {
  static const std::string bytes = megabyteTree();
  for (auto _ : state) {
    auto m = tqv::decode_lv(bytes);
    benchmark::DoNotOptimize(m.size());
  }
  // Iterations times the encoded size lets the library report a decoding rate beside the time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeLiteVariant1MB)->Unit(benchmark::kMillisecond);

}  // namespace
