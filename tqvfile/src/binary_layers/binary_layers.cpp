// Binary layer operations that are the same for any storage: metadata accessors, the RLE
// decoder, the binary pyramid.
#include "tqvfile/binary_layers.h"

#include <algorithm>

#include "internal/byte_reader.h"
#include "internal/zlib_stream.h"
#include "tqvfile/attributes.h"
#include "tqvfile/base_chunker.h"
#include "tqvfile/log.h"

namespace tqv {

// Hands get() a callback that parses the v1 chunk; an absent chunk gives empty metadata rather
// than an error, so a file without RLE layers reads as a list of none. _set_binary_metadata fills
// the same holder directly.
const BinaryRleMetadata& BaseChunker::binaryRleMetadata() const {
  return *_binary_rle_metadata.get([this] {
    auto payload = chunk(TQV_CHUNK_NAME_BinaryMetadata_v1);
    return payload ? BinaryRleMetadata::from_var(*payload) : BinaryRleMetadata{};
  });
}

const BinaryRasterMetadata& BaseChunker::binaryRasterMetadata() const {
  return *_binary_tiled_raster_metadata.get([this] {
    auto payload = chunk(TQV_CHUNK_NAME_BinaryMetadata_v2);
    return payload ? BinaryRasterMetadata::from_json(*payload) : BinaryRasterMetadata{};
  });
}

// Takes the metadata from bytes already at hand, without going through chunk(). Names other than
// the two metadata chunks are ignored. The parse runs before set() is called, so a payload that
// fails to parse throws and leaves the holder as it was.
void BaseChunker::_set_binary_metadata(std::string_view name, std::string_view data) {
  if (name == TQV_CHUNK_NAME_BinaryMetadata_v1)
    _binary_rle_metadata.set(BinaryRleMetadata::from_var(data));
  else if (name == TQV_CHUNK_NAME_BinaryMetadata_v2)
    _binary_tiled_raster_metadata.set(BinaryRasterMetadata::from_json(data));
}

// Turns an optional rect into half-open bounds {x0, y0, x1, y1} that lie inside a w x h image; no
// rect means the whole image. Note the argument order: height comes before width, while the result
// puts x before y.
std::array<uint64_t, 4> BaseChunker::window(const std::optional<Rect>& rect, uint64_t h, uint64_t w) {
  if (!rect) return {0, 0, w, h};
  // Same rules as a frame crop: no negative members, an origin inside the image, far edges clipped.
  const Rect& r = *rect;
  if (r.x < 0 || r.y < 0 || r.w < 0 || r.h < 0)
    throw InvalidArgumentError("rect (" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " +
                               std::to_string(r.w) + ", " + std::to_string(r.h) + ") has a negative origin or size");
  const auto x0 = static_cast<uint64_t>(r.x), y0 = static_cast<uint64_t>(r.y);
  // With w = 100 an x of 99 passes and 100 throws. An image of width 0 has no inside, so there
  // only x = 0 is accepted, which gives an empty window.
  if ((x0 >= w && w > 0) || (y0 >= h && h > 0) || (w == 0 && x0 > 0) || (h == 0 && y0 > 0))
    throw InvalidArgumentError("rect origin (" + std::to_string(r.x) + ", " + std::to_string(r.y) +
                               ") lies outside the " + std::to_string(w) + " x " + std::to_string(h) + " image");
  // Clipping compares the size with the room left instead of adding first, so a huge size cannot
  // overflow: x = 90, w = 20 in a width of 100 gives 90 + min(20, 10) = 100.
  return {x0, y0, x0 + std::min(static_cast<uint64_t>(r.w), w - x0), y0 + std::min(static_cast<uint64_t>(r.h), h - y0)};
}

// Tries the matchers in list order and returns the layer id and sequence index of the first that
// accepts the name, or nothing when it is not an RLE data chunk of these layers.
std::optional<std::pair<int64_t, uint64_t>> BaseChunker::isBinaryRleDataChunk(
    const std::vector<std::pair<int64_t, RleNameMatcher>>& patterns, std::string_view name) {
  for (const auto& [id, m] : patterns)
    if (auto seq = m.match(name)) return std::make_pair(id, *seq);
  return std::nullopt;
}

// ---- RLE ----------------------------------------------------------------------------------------

uint32_t BaseChunker::rleBinaryVersion() const {
  // The version is taken from the chunk of sequence index 0 of the first layer that has one with
  // at least 4 bytes; layers without such a chunk are passed over, and 0 means that none was
  // found.
  for (const auto& item : binaryRleMetadata()) {
    auto payload = chunk(item.dataChunkName(0));
    if (!payload || payload->size() < 4) continue;
    // The zlib stream starts after 4 leading bytes, as in _inflate_rle_body. Only the first 4
    // inflated bytes are asked for, since the body opens with its version and the rest is not
    // needed here.
    std::string head = detail::zlibInflatePrefix(detail::asBytes(*payload).subspan(4), 4);
    if (head.size() < 4) throw CorruptFileError(0, "RLE body of layer " + std::to_string(item.id()) + " is empty");
    detail::ByteReader r(detail::asBytes(head));
    return r.le<uint32_t>();
  }
  return 0;
}

std::pair<LabelArray, RleObjects> BaseChunker::rleChunkToArray(std::span<const uint8_t> payload,
                                                               std::optional<Rect> rect, bool no_obj_info) const {
  // Without a body there is no width or height to read, so the image attributes give the size of
  // the all-zero answer, cut to the window in the same way as a decoded frame.
  if (payload.size() < 4) {
    const auto& a = imageAttributes();
    auto [x0, y0, x1, y1] = window(rect, a.uiHeight, a.uiWidth);
    return {LabelArray(y1 - y0, x1 - x0), RleObjects{}};
  }
  const std::string body = _inflate_rle_body(payload);
  return _rle_body_to_array(detail::asBytes(body), rect, no_obj_info);
}

std::string BaseChunker::_inflate_rle_body(std::span<const uint8_t> payload) const {
  if (payload.size() < 4) throw CorruptFileError(0, "RLE payload of " + std::to_string(payload.size()) + " bytes");
  // The inflated size is capped at the frame limit or 1 GiB, whichever is smaller. The decoder
  // relies on the cap: a run takes 8 bytes, so 2^30 / 8 = 2^27 runs at most.
  return detail::zlibInflate(payload.subspan(4), std::min<uint64_t>(maxFrameBytes(), uint64_t{1} << 30));
}

// Walks the object records in body order and paints their runs into a zeroed image of the window's
// size. Where runs of two objects overlap, the later object's id stays. Layouts other than
// versions 2 and 3 are refused, because their record size is not known here.
std::pair<LabelArray, RleObjects> BaseChunker::_rle_body_to_array(std::span<const uint8_t> body,
                                                                  std::optional<Rect> rect, bool no_obj_info) const {
  // The body is untrusted: every count, size and coordinate in it is checked against the bytes
  // that are really there or clipped to the window before it is used.
  RleObjects objects;
  detail::ByteReader r(body);
  const auto version = r.le<uint32_t>();
  if (version != 2 && version != 3)
    throw NotImplementedError("RLE binary version " + std::to_string(version) + " not supported");
  const auto width = r.le<uint32_t>();
  const auto height = r.le<uint32_t>();
  const auto objCount = r.le<uint32_t>();
  r.skip(12);  // nbytes, last_object_offset, custom_data_size
  // A label takes 4 bytes, hence the division by 4. The check comes before the window and the
  // output are made, and two 32-bit factors cannot overflow the 64-bit product.
  if (uint64_t{width} * height > maxFrameBytes() / 4)
    throw CorruptFileError(
        4, "RLE label image of " + std::to_string(width) + " x " + std::to_string(height) + " exceeds the frame limit");
  const auto [x0, y0, x1, y1] = window(rect, height, width);
  LabelArray out(y1 - y0, x1 - x0);
  // The bytes read or skipped below before an object's rows: nine 32-bit fields make 36, and
  // version 2 has 8 more. A change to the fields read in the loop has to change this number too.
  const uint64_t recordSize = version == 2 ? 44 : 36;

  // Sets the part of the run [x, x + n) on row y that lies in the window; nothing else. Computed
  // in 64 bits, so x + n cannot wrap.
  auto paint = [&out, x0 = x0, y0 = y0, x1 = x1, y1 = y1](uint64_t y, uint64_t x, uint64_t n, uint32_t id) {
    // For a window of columns 10 to 20, a run with x = 5 and n = 8 gives from = 10 and to = 13, so
    // output columns 0, 1 and 2 are set.
    if (y < y0 || y >= y1) return;
    const uint64_t from = std::max(x, x0), to = std::min(x + n, x1);
    if (from >= to) return;
    uint32_t* row = out.row(y - y0);
    std::fill(row + (from - x0), row + (to - x0), id);
  };

  for (uint32_t o = 0; o < objCount; ++o) {
    const uint64_t at = r.offset();
    const auto objId = r.le<uint32_t>();
    const auto left = r.le<uint32_t>(), top = r.le<uint32_t>(), right = r.le<uint32_t>(), bottom = r.le<uint32_t>();
    const auto nbytes = r.le<uint32_t>();
    const auto nrows = r.le<uint32_t>();
    r.skip(4);  // last_row_offset
    const auto status = r.le<uint32_t>();
    if (version == 2) r.skip(8);
    // nbytes counts the record itself as well as the rows. Without this check the unsigned
    // subtraction below would wrap to a huge size.
    if (nbytes < recordSize)
      throw CorruptFileError(at, "RLE object " + std::to_string(objId) + " is shorter than its record");
    if (nbytes - recordSize > r.remaining())
      throw CorruptFileError(at, "RLE object " + std::to_string(objId) + " of " + std::to_string(nbytes) +
                                     " bytes runs past the end of the body");
    // The rows are read from the object's own bytes only: a drawn object ends where a skipped
    // one does, and rows that overrun the object are an error.
    const uint64_t rowsAt = r.offset();
    // take() also moves r past the rows, so each continue below, and a row count that leaves bytes
    // over, still lands on the next object's record.
    detail::ByteReader rows(r.take(nbytes - recordSize), rowsAt);
    // The box is tested as half-open: an object whose right equals x0 is outside. Skipped objects
    // do not enter the object list at all, so with a rect the list holds only those whose box
    // meets the window.
    if (rect && (x1 <= left || y1 <= top || right <= x0 || bottom <= y0)) continue;

    if (no_obj_info) {
      // The id is still listed, with no details, so callers can tell which objects were met even
      // when the sums are not computed.
      objects.set(objId, std::nullopt);
      for (uint32_t row = 0; row < nrows; ++row) {
        const auto y = rows.le<uint32_t>();
        const auto nseg = rows.le<uint32_t>();
        if (y < y0 || y >= y1) {
          // Rows outside the window are stepped over in one go, 8 bytes per run. The product is
          // taken in 64 bits because nseg comes from the file and could overflow 32. The branch
          // below cannot do this, as its totals need each run.
          rows.skip(uint64_t{8} * nseg);
          continue;
        }
        for (uint32_t s = 0; s < nseg; ++s) {
          const auto x = rows.le<uint32_t>();
          const auto n = rows.le<uint32_t>();
          paint(y, x, n, objId);
        }
      }
      continue;
    }

    RleObjectInfo info;
    info.bb = {left, top, right, bottom};
    info.status = status;
    // At most 2^27 runs fit in the body; 128 bits hold their coordinate sums.
    unsigned __int128 sumX = 0, sumY = 0;
    uint64_t pixels = 0;
    for (uint32_t row = 0; row < nrows; ++row) {
      const auto y = rows.le<uint32_t>();
      const auto nseg = rows.le<uint32_t>();
      for (uint32_t s = 0; s < nseg; ++s) {
        const auto x = rows.le<uint32_t>();
        const auto n = rows.le<uint32_t>();
        // The seed is the start of the first run in the body, whether or not it lies in the
        // window. Likewise the pixel count and sums below take whole runs, so the details describe
        // the whole object while paint clips.
        if (row == 0 && s == 0) info.seed = std::make_pair(x, y);
        paint(y, x, n, objId);
        pixels += n;
        // x + (x + 1) + ... + (x + n - 1)
        sumX += static_cast<unsigned __int128>(n) * x + static_cast<unsigned __int128>(n) * (n == 0 ? 0 : n - 1) / 2;
        sumY += static_cast<unsigned __int128>(n) * y;
      }
    }
    info.pixels = pixels;
    // The center is the mean rounded down: one run with x = 10 and n = 4 sums to 46, and 46 / 4
    // gives 11. An object with no pixels gets no center, which also avoids dividing by zero.
    if (pixels > 0)
      info.center = std::make_pair(static_cast<uint64_t>(sumX / pixels), static_cast<uint64_t>(sumY / pixels));
    objects.set(objId, std::move(info));
  }
  return {std::move(out), std::move(objects)};
}

// ---- binary pyramid -----------------------------------------------------------------------------

void BaseChunker::_downsample_2x_00(LabelArray& dst, const LabelArray& src) {
  // Keeps every index 2 * r and 2 * c in the loop below inside the source.
  if (dst.height > src.height / 2 || dst.width > src.width / 2)
    throw ValueError("destination larger than half the source");
  for (uint64_t r = 0; r < dst.height; ++r) {
    const uint32_t* s = src.row(2 * r);
    uint32_t* d = dst.row(r);
    // Takes the top-left label of each 2 x 2 block. Labels are ids, so averaging them would
    // produce ids that belong to no object.
    for (uint64_t c = 0; c < dst.width; ++c) d[c] = s[2 * c];
  }
}

// Each step rounds down, so an odd last row or column is dropped: a side of 5 becomes 2, then 1.
// With n of 0 or less the result is a plain copy.
LabelArray BaseChunker::scale_2xN_down_00(const LabelArray& labels, int n) {
  LabelArray cur = labels;
  for (int i = 0; i < n; ++i) {
    LabelArray next(cur.height / 2, cur.width / 2);
    _downsample_2x_00(next, cur);
    cur = std::move(next);
  }
  return cur;
}

LabelArray BaseChunker::_binaryLevelHalved(int64_t binid, uint64_t seqindex, std::optional<uint64_t> downsize,
                                           std::optional<Rect> rect, int k) const {
  return scale_2xN_down_00(downsize ? readDownsampledBinaryRasterData(binid, seqindex, *downsize, rect)
                                    : binaryRasterData(binid, seqindex, rect),
                           k);
}

// Serves a pyramid level from the nearest stored one: it tries the asked size, then each doubled
// size, and lastly the full layer, halving the result k times. With full = 1024 and downsize = 256
// it tries 256, then 512 with k = 1, then the full layer with k = 2.
LabelArray BaseChunker::downsampledBinaryRasterData(int64_t binid, uint64_t seqindex, uint64_t downsize,
                                                    std::optional<Rect> rect) const {
  // Each miss doubles downsize; 0 would never reach the full size.
  if (downsize == 0) throw ValueError("Unexpected downsize: 0");
  const uint64_t full = imageAttributes().powSize();
  if (downsize > full) throw ValueError("Unexpected downsize: " + std::to_string(downsize));
  int k = 0;
  while (downsize < full) {
    try {
      // Only a missing layer or missing chunk leads on to the next size; other errors, such as a
      // corrupt tile, reach the caller.
      return _binaryLevelHalved(binid, seqindex, downsize, rect, k);
    } catch (const BinaryIdNotFountError&) {
    } catch (const NameNotInChunkmapError&) {
    }
    logDebug("Downsampled (downsize=" + std::to_string(downsize) + ") binary (binid=" + std::to_string(binid) +
             ") at (index=" + std::to_string(seqindex) + ") not found!");
    // Saturating: a rect too large to double is refused (or clipped) by the window, not wrapped.
    auto twice = [](int64_t v) { return v > INT64_MAX / 2 ? INT64_MAX : v < INT64_MIN / 2 ? INT64_MIN : v * 2; };
    // The rect is given in the coordinates of the current level, so it grows with it: (10, 5, 20,
    // 8) becomes (20, 10, 40, 16), and one halving brings the result back to 20 x 8.
    if (rect) *rect = Rect{twice(rect->x), twice(rect->y), twice(rect->w), twice(rect->h)};
    ++k;
    downsize *= 2;
  }
  return _binaryLevelHalved(binid, seqindex, std::nullopt, rect, k);
}

// Builds each level from the one before it, so the size list has to run from large to small in
// steps of one half; the labels given are the full level.
void BaseChunker::generateAndSetDownsampledBinaryRasterData(int64_t binid, uint64_t seqindex,
                                                            const LabelArray& labels) {
  const auto& a = imageAttributes();
  const LabelArray* cur = &labels;
  LabelArray next;
  // Levels are named by their downsize in lowerPowSizeList, as the image levels are.
  for (uint64_t ds : a.lowerPowSizeList()) {
    ImageAttributes level = a.makeDownsampled(ds);
    // The level's computed size may be larger than half of the previous one; taking the smaller
    // keeps within what _downsample_2x_00 accepts.
    LabelArray made(std::min<uint64_t>(level.uiHeight, cur->height / 2),
                    std::min<uint64_t>(level.uiWidth, cur->width / 2));
    _downsample_2x_00(made, *cur);
    setDownsampledBinaryRasterData(binid, seqindex, ds, made);
    // From the second round on cur points at next, so next may be replaced only after made has
    // been filled from it.
    next = std::move(made);
    cur = &next;
  }
}

// True only when each raster layer has each lower level for each frame; the first gap ends the
// search. A level counts as present through one untiled chunk or through its complete set of
// tiles.
bool BaseChunker::hasDownsampledBinaryRasterData() const {
  const auto& raster = binaryRasterMetadata();
  if (raster.empty()) return false;
  const auto& a = imageAttributes();
  const auto sizes = a.lowerPowSizeList();
  for (const auto& item : raster) {
    for (uint64_t f = 0; f < a.frameCount(); ++f) {
      for (uint64_t ds : sizes) {
        if (hasChunk(formatChunkName(TQV_CHUNK_FORMAT_DownsampledTiledRasterBinaryData_3p,
                                     {static_cast<uint64_t>(item.id()), ds, f})))
          continue;
        const auto level = item.makeDownsampled(ds);
        if (level.binTileWidth <= 0 || level.binTileHeight <= 0) return false;
        // Division rounded up, so a partial last tile counts: a height of 1000 with tiles of 512
        // gives (1000 + 511) / 512 = 2 rows.
        const auto rows = static_cast<uint64_t>((level.binHeight + level.binTileHeight - 1) / level.binTileHeight);
        const auto cols = static_cast<uint64_t>((level.binWidth + level.binTileWidth - 1) / level.binTileWidth);
        for (uint64_t tr = 0; tr < rows; ++tr)
          for (uint64_t tc = 0; tc < cols; ++tc)
            if (!hasChunk(formatChunkName(TQV_CHUNK_FORMAT_DownsampledTiledRasterBinaryData_5p,
                                          {static_cast<uint64_t>(item.id()), ds, tr, tc, f})))
              return false;
      }
    }
  }
  return true;
}

}  // namespace tqv
