// Fuzzes what the viewer answers about a fuzzed small file before any pixel: the provider opens
// it and describes it (image metadata with every loop index, image information, recorded data,
// the volume of a Z-stack), and the plate layout is built from the plate description and frame
// table. This is where the experiment's loops are expanded: their counts against the frames.
// Then the first frame's object table of every binary layer (labels and samples read whole).
// Any failure must be an exception; crashes, sanitizer reports, hangs and memory beyond the
// fuzzer's limit are findings.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "analysis/object_table.h"
#include "server/models/document.h"
#include "server/models/plate.h"
#include "tests/fuzz/mem_file.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/reader.h"

namespace {

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::MemFile file(data, size);
  tqvserver::WebTqvProvider provider(file.path(), tqvserver::Settings{{"TILE_SIZE", 64}});
  try {
    provider.open();
  } catch (const std::exception&) {
    return 0;
  }
  guarded([&] { (void)provider.get_image_metadata().dump(); });
  guarded([&] { (void)provider.get_image_info().dump(); });
  guarded([&] { (void)provider.get_recorded_data().dump(); });
  guarded([&] { (void)provider.get_volume_info(0, 6); });
  guarded([&] { (void)tqvserver::buildPlateLayout(provider.reader()).jsonText.size(); });
  guarded([&] { (void)provider.reader().generateLoopIndexes(true).size(); });
  guarded([&] {
    const size_t layers = provider.reader().binaryRasterMetadata().size();
    for (size_t i = 0; i < layers && i < 4; ++i) (void)provider.object_table(0, static_cast<int64_t>(i))->count();
  });
  return 0;
}
