// Fuzzes opening a container from bytes (header, trailer, chunk map) and reading every chunk,
// mapped and unmapped; then the image attributes, frames whole and cropped, pyramid levels and
// the per-frame cache arrays. Only the library's typed errors are expected.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/support/chunker_access.h"
#include "tqvfile/attributes.h"
#include "tqvfile/errors.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/file_handle.h"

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

// Reads the first and last element of every row and component, so that a view reaching past
// its bytes shows under the address sanitizer without reading whole frames.
void touch(const tqv::FrameView& v) {
  volatile double sink = 0;
  if (v.width() == 0) return;
  for (uint64_t y = 0; y < v.height(); ++y)
    for (uint64_t c = 0; c < v.components(); ++c) sink = sink + v.value(y, 0, c) + v.value(y, v.width() - 1, c);
}

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const tqv::TqvError&) {
  }
}

// Frames larger than this still go through image(), but not through the repeated pyramid
// fallbacks, which would make each input slow without reaching new code.
constexpr uint64_t kPyramidFrameBytes = 4u << 20;

void readImages(const tqv::OrvBinaryIOChunker& c) {
  const tqv::ImageAttributes& a = c.imageAttributes();
  const uint64_t frames = std::min<uint64_t>(a.uiSequenceCount, 4);
  const auto levels = a.lowerPowSizeList();
  for (uint64_t i = 0; i < frames; ++i) {
    guarded([&] { touch(c.image(i)); });
    guarded([&] { touch(c.image(i, tqv::Rect{1, 2, 7, 5})); });
    guarded([&] { touch(c.image(i, tqv::Rect{0, 0, 1 << 20, 1 << 20})); });
    for (uint64_t ds : levels) {
      guarded([&] { touch(c.readDownsampledImage(i, ds)); });
      guarded([&] { touch(c.readDownsampledImage(i, ds, tqv::Rect{3, 1, 9, 4})); });
      if (a.imageBytes() <= kPyramidFrameBytes) {
        guarded([&] { touch(c.downsampledImage(i, ds)); });
        guarded([&] { touch(c.downsampledImage(i, ds, tqv::Rect{2, 3, 16, 8})); });
      }
    }
    guarded([&] { c.downsampledImage(i, 2); });
  }
  guarded([&] { (void)c.hasDownsampledImages(); });
  guarded([&] { (void)c.acqTimes(); });
  guarded([&] { (void)c.acqTimes2(); });
  guarded([&] { (void)c.acqFrames(); });
  guarded([&] { (void)c.compFrameRange(); });
  guarded([&] { (void)c.compRange(); });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool nommap : {false, true}) {
    try {
      tqv::OrvBinaryIOChunker c(memFile(data, size),
                                {.nommap = nommap, .filename = std::nullopt, .maxFrameBytes = uint64_t{64} << 20});
      for (const auto& e : c.chunkmap()) {
        try {
          auto v = tqv::ChunkerTestAccess::chunkBufferAndOffset(c, e.position);
          volatile uint8_t sink = 0;
          for (size_t i = 0; i < v.size(); i += 4096) sink = static_cast<uint8_t>(sink + v.bytes[i]);
          if (tqv::BaseChunker::_is_chunk_data(e.name)) (void)c.chunk(e.name);
        } catch (const tqv::TqvError&) {
        }
      }
      guarded([&] { readImages(c); });
      c.finalize();
    } catch (const tqv::TqvError&) {
    }
  }
  return 0;
}
