// Fuzzes opening a container from bytes (header, trailer, chunk map) and reading every chunk,
// mapped and unmapped.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tqvfile/errors.h"
#include "tqvfile/file.h"

namespace {
std::shared_ptr<tqv::FileHandle> memFile(const uint8_t* data, size_t size) {
  int fd = memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  return tqv::FileHandle::fromFd(fd, "rb", "");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool nommap : {false, true}) {
    try {
      tqv::OrvBinaryIOChunker c(memFile(data, size), {.nommap = nommap, .filename = std::nullopt});
      for (const auto& e : c.chunkmap()) {
        try {
          auto v = c._get_chunk_buffer_and_offset(e.position);
          volatile uint8_t sink = 0;
          for (size_t i = 0; i < v.size(); i += 4096) sink = static_cast<uint8_t>(sink + v.bytes[i]);
          if (tqv::BaseChunker::_is_chunk_data(e.name)) (void)c.chunk(e.name);
        } catch (const tqv::TqvError&) {
        }
      }
      c.finalize();
    } catch (const tqv::TqvError&) {
    }
  }
  return 0;
}
