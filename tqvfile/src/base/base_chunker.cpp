#include "tqvfile/base.h"

namespace tqv {

bool BaseChunker::isSkipChunk(std::string_view name) {
  return name == TQV_FILE_SIGNATURE || name == TQV_CHUNKMAP_SIGNATURE || name == TQV_FILEMAP_SIGNATURE;
}

std::optional<uint64_t> BaseChunker::isImageChunk(std::string_view name) {
  auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_ImageDataSeq_1p, name);
  if (!m) return std::nullopt;
  return (*m)[0];
}

std::optional<std::pair<uint64_t, uint64_t>> BaseChunker::isDownsampledImageChunk(std::string_view name) {
  auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_DownsampledColorData_2p, name);
  if (!m) return std::nullopt;
  return std::make_pair((*m)[1], (*m)[0]);
}

std::optional<BaseChunker::RasterTileName> BaseChunker::isBinaryRasterData(std::string_view name) {
  if (auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_TiledRasterBinaryData_4p, name))
    return RasterTileName{(*m)[0], (*m)[3], 1, (*m)[1], (*m)[2]};
  if (auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_TiledRasterBinaryData_2p, name))
    return RasterTileName{(*m)[0], (*m)[1], 1, 0, 0};
  return std::nullopt;
}

std::optional<BaseChunker::RasterTileName> BaseChunker::isDownsampledBinaryRasterData(std::string_view name) {
  if (auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_DownsampledTiledRasterBinaryData_5p, name))
    return RasterTileName{(*m)[0], (*m)[4], (*m)[1], (*m)[2], (*m)[3]};
  if (auto m = matchChunkNumbers(TQV_CHUNK_FORMAT_DownsampledTiledRasterBinaryData_3p, name))
    return RasterTileName{(*m)[0], (*m)[2], (*m)[1], 0, 0};
  return std::nullopt;
}

}  // namespace tqv
