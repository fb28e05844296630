// BaseChunker: the storage interface of a TQV container, and what is the same for any storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tqvfile/chunk_names.h"

namespace tqv {

using FileVersion = std::pair<int, int>;

class BaseChunker {
 public:
  virtual ~BaseChunker() = default;

  // Storage operations a concrete chunker implements.
  virtual std::optional<std::string> filename() const = 0;
  virtual uint64_t filesize() const = 0;
  virtual std::chrono::system_clock::time_point filelastmodified() const = 0;
  virtual FileVersion fileVersion() const = 0;
  virtual std::string chunker_name() const = 0;
  virtual bool is_readonly() const = 0;
  virtual std::vector<std::string> chunk_names() const = 0;
  /// The chunk's payload as bytes of its own, or nothing when the name is not in the map.
  /// Throws UnexpectedCallError for frame and tile data names.
  virtual std::optional<std::string> chunk(std::string_view name, bool asbytes = true) const = 0;
  virtual void setChunk(std::string_view name, std::string_view data) = 0;
  virtual void finalize() = 0;
  virtual void rollback() = 0;

  // Name classification; static, matching whole names.
  /// False for the six frame and tile data names, true otherwise.
  static bool _is_chunk_data(std::string_view name) { return !isDataChunkName(name); }
  static bool isSkipChunk(std::string_view name);
  static bool isBinaryRleMetadata(std::string_view name) { return name == TQV_CHUNK_NAME_BinaryMetadata_v1; }
  static std::optional<uint64_t> isImageChunk(std::string_view name);
  /// (seqindex, downsize) of a downsampled frame name.
  static std::optional<std::pair<uint64_t, uint64_t>> isDownsampledImageChunk(std::string_view name);
  struct RasterTileName {
    uint64_t binid, seqindex, downsize, tileRow, tileColumn;
    bool operator==(const RasterTileName&) const = default;
  };
  /// (binid, seqindex, 1, tile row, tile column) of a tiled raster name; tile 0, 0 of the untiled form.
  static std::optional<RasterTileName> isBinaryRasterData(std::string_view name);
  static std::optional<RasterTileName> isDownsampledBinaryRasterData(std::string_view name);
};

}  // namespace tqv
