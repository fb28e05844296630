// Fuzzes serving a fuzzed small file as the viewer does: the provider opens it, describes it,
// estimates display ranges and renders a tile of the full and of a reduced level, with and
// without binary layers. Any failure must be an exception; crashes, sanitizer reports, hangs
// and memory beyond the fuzzer's limit are findings.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "server/models/document.h"
#include "tests/fuzz/mem_file.h"
#include "tqvfile/attributes.h"
#include "tqvfile/errors.h"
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
  tqvserver::WebTqvProvider provider(file.path(),
                                     tqvserver::Settings{{"TILE_SIZE", 64}, {"DEFAULT_TILE_FORMAT", "png"}});
  try {
    provider.open();
  } catch (const std::exception&) {
    return 0;
  }
  guarded([&] { (void)provider.get_image_metadata(); });
  guarded([&] { (void)provider.get_auto_luts(0, std::nullopt, std::nullopt); });
  guarded([&] { (void)provider.get_auto_luts(0, 0.1, 0.5); });
  int top = 0;
  guarded([&] { top = provider.reader().imageAttributes().powSizeBase(); });
  const tqvserver::Luts gains = std::vector<double>{1.0, 2.0, 0.5, 1.0};
  for (int reqpower : {top, top - 1, top - 3}) {
    if (reqpower < 0) continue;
    guarded([&] { (void)provider.get_image_rgb_tile(0, reqpower, 0, 0, 0xFFFFFFFF, 0, {}, false, std::nullopt); });
    guarded([&] { (void)provider.get_image_rgb_tile(0, reqpower, 1, 0, 0, 3, gains, true, std::nullopt); });
  }
  return 0;
}
