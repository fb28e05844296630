// Fuzzes exporting a fuzzed small file as `tqv export` does: the whole file, and a part (the
// first position of every dimension) at half size, each to an OME-TIFF in a scratch folder that
// must hold nothing afterwards when the export fails. Any failure must be an exception; crashes,
// sanitizer reports, hangs, memory beyond the fuzzer's limit and a file left behind are findings.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "export/ome_tiff.h"
#include "tests/fuzz/mem_file.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/reader.h"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz_export_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

void exportOnce(const std::string& in, const tqvexport::ExportOptions& options) {
  const std::string out = (scratch() / "out.ome.tif").string();
  try {
    (void)tqvexport::exportOmeTiff(in, out, options);
  } catch (const std::exception&) {
  }
  std::error_code ec;
  std::filesystem::remove(out, ec);
  // A failed export leaves nothing: no temporary file of its own.
  if (!std::filesystem::is_empty(scratch(), ec)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::MemFile file(data, size);
  exportOnce(file.path(), {});
  tqvexport::ExportOptions part;
  part.level = 1;
  try {
    const tqv::TqvReader r(file.path());
    const tqv::LoopIndexes loops = r.generateLoopIndexes(true);
    for (const std::string& d : loops.dimnames()) part.frames[d] = {0, 0};
  } catch (const std::exception&) {
  }
  exportOnce(file.path(), part);
  return 0;
}
