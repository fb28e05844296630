// Binary layer storage of the file chunker: RLE frames and raster tiles.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "internal/byte_reader.h"
#include "internal/zlib_stream.h"
#include "tqvfile/attributes.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/file_chunker.h"

namespace tqv {

// Tiles hold little-endian u32 labels, copied row by row.
static_assert(std::endian::native == std::endian::little);

// Reads one frame of an RLE layer and lets a missing layer or chunk throw. binaryRleData,
// binaryRasterData and _binaryLevelHalved depend on those two exceptions to choose their fallback.
std::pair<LabelArray, RleObjects> OrvBinaryIOChunker::readBinaryRleData(int64_t binid, uint64_t seqindex,
                                                                        std::optional<Rect> rect,
                                                                        bool no_obj_info) const {
  const auto* item = binaryRleMetadata().findItemById(binid);
  if (!item) throw BinaryIdNotFountError(binid);
  const uint64_t position = _chunk_pos(item->dataChunkName(seqindex));
  // The cache is used only for a read-only file, because its entries are keyed by position alone
  // and would be wrong if other bytes came to stand there. A payload too short for a body gives
  // null and falls through to the line below.
  if (is_readonly())
    if (auto body = rleBody(position)) return _rle_body_to_array(detail::asBytes(*body), rect, no_obj_info);
  return rleChunkToArray(_get_chunk_buffer_and_offset(position).bytes, rect, no_obj_info);
}

// A hit moves to the back of the list, which leaves the least recently used entry at the front,
// where keep() evicts. The shared pointer lets a reader go on using a body after its entry is
// dropped.
std::shared_ptr<const std::string> OrvBinaryIOChunker::InflatedCache::find(uint64_t position) const {
  std::lock_guard lock(lock_);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == position) {
      auto hit = entries_[i];
      entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
      entries_.push_back(hit);
      return hit.second;
    }
  return nullptr;
}

std::shared_ptr<const std::string> OrvBinaryIOChunker::InflatedCache::keep(
    uint64_t position, std::shared_ptr<const std::string> value) const {
  // A value larger than half the budget is handed back uncached, since storing it would push out
  // much of the rest. It also means that the byte limit can never evict the entry just added.
  if (value->size() > maxBytes_ / 2) return value;
  std::lock_guard lock(lock_);
  for (const auto& e : entries_)
    if (e.first == position) return e.second;  // another thread inflated it meanwhile
  // The entry and its size are added under the same lock, so bytes_ stays equal to the sum of the
  // entries; the loop below subtracts a size before erasing its entry for the same reason.
  entries_.emplace_back(position, value);
  bytes_ += value->size();
  while (entries_.size() > maxEntries_ || bytes_ > maxBytes_) {
    bytes_ -= entries_.front().second->size();
    entries_.erase(entries_.begin());
  }
  return value;
}

std::shared_ptr<const std::string> OrvBinaryIOChunker::rleBody(uint64_t position) const {
  if (auto hit = rleBodies_.find(position)) return hit;
  const ByteView payload = _get_chunk_buffer_and_offset(position);
  if (payload.size() < 4) return nullptr;  // no body: the decoder answers with an empty image
  // Inflated without the lock; two threads missing at once make equal bodies.
  return rleBodies_.keep(position, std::make_shared<const std::string>(_inflate_rle_body(payload.bytes)));
}

std::shared_ptr<const std::string> OrvBinaryIOChunker::rasterTile(uint64_t position, uint64_t tileBytes) const {
  if (is_readonly()) {
    // A position holds one tile of one geometry; a hit of another size is not this tile.
    if (auto hit = rasterTiles_.find(position); hit && hit->size() == tileBytes) return hit;
  }
  const ByteView payload = _get_chunk_buffer_and_offset(position);
  // The stream has to inflate to exactly tileBytes. readTiles indexes the result by the tile
  // geometry without further checks, so a shorter tile must not get past this line.
  auto tile = std::make_shared<const std::string>(detail::zlibInflateExact(payload.bytes, tileBytes));
  return is_readonly() ? rasterTiles_.keep(position, std::move(tile)) : tile;
}

std::pair<LabelArray, RleObjects> OrvBinaryIOChunker::binaryRleData(int64_t binid, uint64_t seqindex,
                                                                    std::optional<Rect> rect, bool no_obj_info) const {
  try {
    return readBinaryRleData(binid, seqindex, rect, no_obj_info);
  } catch (const BinaryIdNotFountError&) {
  } catch (const NameNotInChunkmapError&) {
  }
  // A layer or frame that is not stored reads as an all-zero image of the window's size with no
  // objects. An invalid rect still throws, here as in the decoder.
  const auto& a = imageAttributes();
  auto [x0, y0, x1, y1] = window(rect, a.uiHeight, a.uiWidth);
  return {LabelArray(y1 - y0, x1 - x0), RleObjects{}};
}

namespace {

// at: the position of the layer metadata chunk that gives the sizes.
void checkTiles(const BinaryRasterMetadataItem& item, uint64_t maxBytes, uint64_t at) {
  // Signs are tested first because the sizes are cast to unsigned and used as divisors afterwards.
  if (item.binTileWidth <= 0 || item.binTileHeight <= 0 || item.binWidth < 0 || item.binHeight < 0)
    throw CorruptFileError(at, "binary layer " + std::to_string(item.id()) + " has an invalid size or tile size");
  // Equivalent to width * height * 4 <= maxBytes, but written as divisions so that it cannot
  // overflow. Later products of the tile sizes rely on it.
  if (static_cast<uint64_t>(item.binTileWidth) > maxBytes / 4 / static_cast<uint64_t>(item.binTileHeight))
    throw CorruptFileError(at, "binary layer " + std::to_string(item.id()) + " tiles exceed the frame limit");
}

// Builds the name used for both reading and writing, so the two cannot drift apart. The frame
// index comes last in both forms, and a downsampled level adds its size after the layer id.
std::string tileName(int64_t binid, uint64_t seqindex, std::optional<uint64_t> downsize, uint64_t tr, uint64_t tc) {
  auto id = static_cast<uint64_t>(binid);
  if (downsize)
    return formatChunkName(TQV_CHUNK_FORMAT_DownsampledTiledRasterBinaryData_5p, {id, *downsize, tr, tc, seqindex});
  return formatChunkName(TQV_CHUNK_FORMAT_TiledRasterBinaryData_4p, {id, tr, tc, seqindex});
}

}  // namespace

// Reads a window of a tiled layer, reduced by 2^shift on each side. It works out which tiles the
// wanted labels fall in, checks that they all exist and are plausible, and only then allocates the
// output and inflates the tiles one by one.
LabelArray OrvBinaryIOChunker::readTiles(const BinaryRasterMetadataItem& item, int64_t binid, uint64_t seqindex,
                                         std::optional<uint64_t> downsize, const std::optional<Rect>& rect,
                                         int shift) const {
  const uint64_t metadataAt = chunkPosition(TQV_CHUNK_NAME_BinaryMetadata_v2).value_or(0);
  checkTiles(item, maxFrameBytes(), metadataAt);
  const auto [x0, y0, x1, y1] =
      window(rect, static_cast<uint64_t>(item.binHeight), static_cast<uint64_t>(item.binWidth));
  // Halving k times keeps the label at (y0 + r 2^k, x0 + c 2^k) for r and c below the window's
  // size shifted right by k; only those labels are read.
  const auto k = static_cast<uint64_t>(std::clamp(shift, 0, 63));
  const uint64_t rows = (y1 - y0) >> k, cols = (x1 - x0) >> k;
  if (cols > 0 && rows > maxFrameBytes() / 4 / cols)
    throw CorruptFileError(metadataAt, "binary layer " + std::to_string(item.id()) + " window exceeds the frame limit");
  const auto th = static_cast<uint64_t>(item.binTileHeight), tw = static_cast<uint64_t>(item.binTileWidth);
  const uint64_t tileBytes = th * tw * 4;
  // The output rows (columns) each tile row (column) serves, as [first, end) ranges.
  struct Span {
    uint64_t tile, first, end;
  };
  // With from = 100, size = 256, k = 1 and count = 200, index 0 lies in tile 0 and last = (256 -
  // 100 + 1) >> 1 = 78, so indexes 0 to 77 read sources 100 to 254. Index 78 reads source 256 in
  // tile 1, which serves the rest. When 2^k exceeds the tile size, tiles that hold no wanted label
  // are stepped over.
  auto spans = [k](uint64_t from, uint64_t count, uint64_t size) {
    std::vector<Span> out;
    for (uint64_t i = 0; i < count;) {
      const uint64_t t = (from + (i << k)) / size;
      // Output indexes whose source lies in tile t: source < (t + 1) * size.
      const uint64_t last = ((t + 1) * size - from + (uint64_t{1} << k) - 1) >> k;
      const uint64_t end = std::min(count, last);
      out.push_back({t, i, end});
      i = end;
    }
    return out;
  };
  // The tile list below keeps pointers into these two vectors, so they must not change or go away
  // before the copying is done.
  const std::vector<Span> rowSpans = spans(y0, rows, th), colSpans = spans(x0, cols, tw);
  // Find every tile first: a layer whose size is made up fails on its first missing tile,
  // before anything of that size is allocated.
  struct Tile {
    const Span *row, *col;
    uint64_t position;
  };
  std::vector<Tile> tiles;
  for (const Span& rs : rowSpans)
    for (const Span& cs : colSpans) {
      const uint64_t position = _chunk_pos(tileName(binid, seqindex, downsize, rs.tile, cs.tile));
      // A tile is a zlib stream: refuse one too short to inflate to a tile before the window
      // is allocated, so that the window costs no more than the tiles that are really there.
      ByteView head = _read_struct_at(position, TQV_CHUNK_HEADER_SIZE);
      detail::ByteReader hr(head.bytes, position);
      // The compressed size is the 64-bit field that follows the first 8 bytes of the chunk
      // header.
      hr.skip(8);
      const auto compressed = hr.le<uint64_t>();
      if (compressed < tileBytes / kMaxInflateRatio)
        throw CorruptFileError(position, "compressed tile of " + std::to_string(compressed) +
                                             " bytes cannot inflate to the " + std::to_string(tileBytes) +
                                             " bytes of a " + std::to_string(tw) + " x " + std::to_string(th) +
                                             " tile");
      tiles.push_back({&rs, &cs, position});
    }
  // The spans cover each output row and column exactly once, so the loop below sets every label of
  // the image.
  LabelArray out(rows, cols);
  for (const auto& [rs, cs, position] : tiles) {
    const auto tilePtr = rasterTile(position, tileBytes);
    const auto* labels = reinterpret_cast<const uint8_t*>(tilePtr->data());
    const uint64_t ty = rs->tile * th, tx = cs->tile * tw;
    for (uint64_t r = rs->first; r < rs->end; ++r) {
      // Rows are taken relative to the tile's top edge. In the example above, output index 78 has
      // source 100 + 156 = 256 in tile 1, which starts at 256, so it reads the tile's row 0.
      const uint8_t* src = labels + ((y0 + (r << k) - ty) * tw) * 4;
      uint32_t* dst = out.row(r);
      // At full scale the labels of a row are adjacent and go over in one copy. Otherwise they lie
      // 2^k apart and are copied singly, by memcpy because the tile is held as bytes.
      if (k == 0) {
        std::memcpy(dst + cs->first, src + (x0 + cs->first - tx) * 4, (cs->end - cs->first) * 4);
      } else {
        for (uint64_t c = cs->first; c < cs->end; ++c) std::memcpy(dst + c, src + (x0 + (c << k) - tx) * 4, 4);
      }
    }
  }
  return out;
}

// Gives the same labels as reading the level and halving it k times, but reads only the tiles that
// hold a label that survives. For a downsampled level a missing layer or tile throws, which sends
// downsampledBinaryRasterData on to the next larger size.
LabelArray OrvBinaryIOChunker::_binaryLevelHalved(int64_t binid, uint64_t seqindex, std::optional<uint64_t> downsize,
                                                  std::optional<Rect> rect, int k) const {
  const auto* item = binaryRasterMetadata().findItemById(binid);
  if (downsize) {
    if (!item) throw BinaryIdNotFountError(binid);
    return readTiles(item->makeDownsampled(*downsize), binid, seqindex, downsize, rect, k);
  }
  // The full level as binaryRasterData serves it: raster tiles, else RLE, else zeros.
  if (item) {
    try {
      return readTiles(*item, binid, seqindex, std::nullopt, rect, k);
    } catch (const NameNotInChunkmapError&) {
    }
  }
  try {
    // RLE has no tiles to choose from, so the window is decoded at full scale and then halved;
    // object details are turned off because only the labels are used.
    return scale_2xN_down_00(readBinaryRleData(binid, seqindex, rect, true).first, k);
  } catch (const BinaryIdNotFountError&) {
  } catch (const NameNotInChunkmapError&) {
  }
  const auto& a = imageAttributes();
  auto [x0, y0, x1, y1] = window(rect, a.uiHeight, a.uiWidth);
  // Shifting gives the same size as k halvings that each round down, so the zero image matches
  // what the other two sources would return.
  const auto shift = static_cast<uint64_t>(std::clamp(k, 0, 63));
  return LabelArray((y1 - y0) >> shift, (x1 - x0) >> shift);
}

LabelArray OrvBinaryIOChunker::readBinaryRasterData(int64_t binid, uint64_t seqindex, std::optional<Rect> rect) const {
  const auto* item = binaryRasterMetadata().findItemById(binid);
  if (!item) throw BinaryIdNotFountError(binid);
  return readTiles(*item, binid, seqindex, std::nullopt, rect);
}

// Reads only the named level. Unlike downsampledBinaryRasterData it does not fall back to a larger
// one, so a level that was not written throws.
LabelArray OrvBinaryIOChunker::readDownsampledBinaryRasterData(int64_t binid, uint64_t seqindex, uint64_t downsize,
                                                               std::optional<Rect> rect) const {
  const auto* item = binaryRasterMetadata().findItemById(binid);
  if (!item) throw BinaryIdNotFountError(binid);
  return readTiles(item->makeDownsampled(downsize), binid, seqindex, downsize, rect);
}

// Tries raster tiles, then RLE, then answers with zeros. Only absence moves it on; damaged data in
// the first source throws instead of being hidden by the next.
LabelArray OrvBinaryIOChunker::binaryRasterData(int64_t binid, uint64_t seqindex, std::optional<Rect> rect) const {
  try {
    return readBinaryRasterData(binid, seqindex, rect);
  } catch (const BinaryIdNotFountError&) {
  } catch (const NameNotInChunkmapError&) {
  }
  try {
    return readBinaryRleData(binid, seqindex, rect, true).first;
  } catch (const BinaryIdNotFountError&) {
  } catch (const NameNotInChunkmapError&) {
  }
  const auto& a = imageAttributes();
  auto [x0, y0, x1, y1] = window(rect, a.uiHeight, a.uiWidth);
  return LabelArray(y1 - y0, x1 - x0);
}

void OrvBinaryIOChunker::writeTiles(const BinaryRasterMetadataItem& item, int64_t binid, uint64_t seqindex,
                                    std::optional<uint64_t> downsize, const LabelArray& labels) {
  checkWritable("setBinaryRasterData");
  // Has to come before the buffer is allocated and the loops run: a tile height or width of 0
  // would make them endless.
  checkTiles(item, maxFrameBytes(), chunkPosition(TQV_CHUNK_NAME_BinaryMetadata_v2).value_or(0));
  const auto h = static_cast<uint64_t>(item.binHeight), w = static_cast<uint64_t>(item.binWidth);
  const auto th = static_cast<uint64_t>(item.binTileHeight), tw = static_cast<uint64_t>(item.binTileWidth);
  // Limited to the range zlib accepts, where -1 asks for its default level.
  const int level = static_cast<int>(std::clamp<int64_t>(item.binCompressionLevel, -1, 9));
  std::string tile(th * tw * 4, '\0');
  // Partial tiles at the far edges are written too: a height of 1000 with tiles of 512 gives two
  // tile rows, the second holding 488 rows of labels. They are still stored at full tile size,
  // because the reader inflates exactly that many bytes.
  for (uint64_t tr = 0; tr * th < h; ++tr) {
    for (uint64_t tc = 0; tc * tw < w; ++tc) {
      // One buffer serves all tiles, so it must be cleared, or an edge tile would carry labels of
      // the tile before it.
      std::fill(tile.begin(), tile.end(), '\0');
      // The part of the given labels this tile covers, within the layer: what lies beyond the
      // layer (or beyond smaller labels) stays zero.
      const uint64_t lh = std::min(labels.height, h), lw = std::min(labels.width, w);
      // The comparison guards the unsigned subtraction: for a tile wholly below the given labels
      // it would wrap, and the copy would run past their end.
      const uint64_t rows = lh > tr * th ? std::min(th, lh - tr * th) : 0;
      const uint64_t cols = lw > tc * tw ? std::min(tw, lw - tc * tw) : 0;
      for (uint64_t r = 0; r < rows; ++r) {
        std::memcpy(tile.data() + r * tw * 4, labels.row(tr * th + r) + tc * tw, cols * 4);
      }
      const std::string z = detail::zlibDeflate(detail::asBytes(tile), level);
      const std::string name = tileName(binid, seqindex, downsize, tr, tc);
      // The chunk is written first and its name recorded afterwards, so a write that throws leaves
      // no name pointing at an unfinished chunk.
      _update_chunkmap(name, _write_chunk(_currpos(), name, z));
    }
  }
}

// The layer must already be listed in the raster metadata, since its size, tiling and compression
// level come from there. Labels of another size are accepted: they are cut to the layer or padded
// with zeros.
void OrvBinaryIOChunker::setBinaryRasterData(int64_t binid, uint64_t seqindex, const LabelArray& labels) {
  const auto* item = binaryRasterMetadata().findItemById(binid);
  if (!item) throw BinaryIdNotFountError(binid);
  writeTiles(*item, binid, seqindex, std::nullopt, labels);
}

void OrvBinaryIOChunker::setDownsampledBinaryRasterData(int64_t binid, uint64_t seqindex, uint64_t downsize,
                                                        const LabelArray& labels) {
  const auto* item = binaryRasterMetadata().findItemById(binid);
  if (!item) throw BinaryIdNotFountError(binid);
  // Tiles are laid out for the scaled size, computed in the same way as on reading, so both sides
  // agree on the tile count.
  writeTiles(item->makeDownsampled(downsize), binid, seqindex, downsize, labels);
}

}  // namespace tqv
