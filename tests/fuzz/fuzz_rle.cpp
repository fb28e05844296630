// Fuzzes the RLE binary layer decoder. The first byte picks the mode (bit 0: without object
// information, bit 1: through a window given by the next four bytes, bit 2: the rest is the
// stored payload as is rather than an RLE body to compress), so that most inputs reach the body
// parser instead of stopping at the zlib stream.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "internal/byte_reader.h"
#include "internal/zlib_stream.h"
#include "tqvfile/attributes.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/errors.h"
#include "tqvfile/file_chunker.h"

namespace {

// A reading chunker over an in-memory container written by the library that holds only 64 x 64
// image attributes (what a payload too short to hold a body is decoded to), with a 64 MiB frame
// limit.
const tqv::OrvBinaryIOChunker& chunker() {
  static const std::unique_ptr<tqv::OrvBinaryIOChunker> c = [] {
    const int fd = memfd_create("fuzz_rle", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    {
      tqv::OrvBinaryIOChunker w(tqv::FileHandle::fromFd(dup(fd), "wb", ""));
      w.setImageAttributes(tqv::ImageAttributes::create(64, 64, 1, 8, 1));
      w.finalize();
    }
    return std::make_unique<tqv::OrvBinaryIOChunker>(tqv::FileHandle::fromFd(fd, "rb", ""),
                                                     tqv::ChunkerOptions{.maxFrameBytes = 64 << 20});
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t mode = data[0];
  const bool noInfo = mode & 1;
  std::optional<tqv::Rect> rect;
  if (mode & 2) rect = tqv::Rect{data[1], data[2], data[3], data[4]};
  const std::span<const uint8_t> rest(data + 5, size - 5);
  std::string payload;
  if (mode & 4) {
    payload.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  } else {
    tqv::detail::putLE(payload, static_cast<uint32_t>(rest.size()));
    payload += tqv::detail::zlibDeflate(rest, 1);
  }
  try {
    auto [labels, objects] = chunker().rleChunkToArray(tqv::detail::asBytes(payload), rect, noInfo);
    if (labels.data.size() != labels.height * labels.width) std::abort();
    // Every drawn label belongs to an object the decoder listed.
    if (labels.data.size() <= (1u << 20))
      for (uint32_t v : labels.data)
        if (v != 0 && !objects.find(v)) std::abort();
    for (const auto& [id, info] : objects)
      if (info.has_value() == noInfo) std::abort();
  } catch (const tqv::TqvError&) {
    // expected for junk input; a crash, sanitizer report or other exception is a finding
  }
  return 0;
}
