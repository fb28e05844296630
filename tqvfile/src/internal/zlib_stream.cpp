/*
 * Inflates and deflates whole buffers in memory through zlib and turns zlib's failures into
 * RuntimeError. The full inflate feeds input and grows output in steps until the stream ends or a
 * caller's limit is hit. The exact form builds on it and checks the length, while the prefix form
 * makes one inflate call into a buffer of fixed size.
 */
#include "internal/zlib_stream.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "tqvfile/errors.h"

namespace tqv::detail {
namespace {

// Owns the zlib state, so inflateEnd also runs when an error is thrown halfway through a stream.
struct Inflater {
  z_stream zs{};
  Inflater() {
    if (inflateInit(&zs) != Z_OK) throw RuntimeError("zlib: cannot start decompression");
  }
  ~Inflater() { inflateEnd(&zs); }
};

std::string zerr(int rc, const z_stream& zs) {
  return "Error " + std::to_string(rc) + " while decompressing data" +
         (zs.msg ? std::string(": ") + zs.msg : std::string());
}

}  // namespace

std::string zlibInflate(std::span<const uint8_t> in, uint64_t maxOut) {
  Inflater inf;
  std::string out;
  inf.zs.next_in = const_cast<Bytef*>(in.data());
  size_t inLeft = in.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // avail_in is a uInt, so larger input is handed over in pieces; inflate advances next_in
    // itself.
    if (inf.zs.avail_in == 0) {
      if (inLeft == 0) throw RuntimeError("Error -5 while decompressing data: incomplete or truncated stream");
      auto step = static_cast<uInt>(std::min<size_t>(inLeft, std::numeric_limits<uInt>::max()));
      inf.zs.avail_in = step;
      inLeft -= step;
    }
    if (out.size() >= maxOut) throw RuntimeError("decompressed data larger than " + std::to_string(maxOut) + " bytes");
    size_t old = out.size();
    // Output doubles from a first step of 64 KiB, cut to what maxOut still allows: for a limit of
    // 100000 the steps are 65536 and then 34464.
    size_t grow = std::min<uint64_t>(std::max<size_t>(old, 64 * 1024), maxOut - old);
    grow = std::min<size_t>(grow, 1u << 30);
    out.resize(old + grow);
    inf.zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    inf.zs.avail_out = static_cast<uInt>(grow);
    rc = inflate(&inf.zs, Z_NO_FLUSH);
    out.resize(old + grow - inf.zs.avail_out);
    // Z_BUF_ERROR alone only means no progress was possible; it is fatal once no input remains.
    if (rc == Z_BUF_ERROR && inf.zs.avail_in == 0 && inLeft == 0)
      throw RuntimeError("Error -5 while decompressing data: incomplete or truncated stream");
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw RuntimeError(zerr(rc, inf.zs));
  }
  return out;
}

std::string zlibInflateExact(std::span<const uint8_t> in, uint64_t expected) {
  // One byte of headroom tells "exactly" from "more".
  std::string out = zlibInflate(in, expected == std::numeric_limits<uint64_t>::max() ? expected : expected + 1);
  // Longer streams either fill the spare byte and fail here or have already hit the limit inside
  // zlibInflate.
  if (out.size() != expected)
    throw RuntimeError("compressed data inflates to " + std::to_string(out.size()) + " bytes, expected " +
                       std::to_string(expected));
  return out;
}

std::string zlibInflatePrefix(std::span<const uint8_t> in, size_t n) {
  Inflater inf;
  std::string out(n, '\0');
  inf.zs.next_in = const_cast<Bytef*>(in.data());
  inf.zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), std::numeric_limits<uInt>::max()));
  inf.zs.next_out = reinterpret_cast<Bytef*>(out.data());
  inf.zs.avail_out = static_cast<uInt>(n);
  // A full buffer or input that ends early is a normal stop here, so Z_BUF_ERROR is accepted.
  int rc = inflate(&inf.zs, Z_SYNC_FLUSH);
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw RuntimeError(zerr(rc, inf.zs));
  out.resize(n - inf.zs.avail_out);
  return out;
}

std::string zlibDeflate(std::span<const uint8_t> in, int level) {
  // compress2 replaces this worst-case size with the real one, which the final resize needs.
  uLongf bound = compressBound(static_cast<uLong>(in.size()));
  std::string out(bound, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &bound, in.data(), static_cast<uLong>(in.size()), level);
  if (rc != Z_OK) throw RuntimeError("zlib: compression failed (" + std::to_string(rc) + ")");
  out.resize(bound);
  return out;
}

}  // namespace tqv::detail
