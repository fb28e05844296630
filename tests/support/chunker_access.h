// The chunker's low-level reads and writes, which only tests reach: hand-made chunks the writer
// never writes (damaged payloads, chunks missing from the map) and raw bytes at a position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tqvfile/file_chunker.h"

namespace tqv {

struct ChunkerTestAccess {
  static uint64_t currpos(const OrvBinaryIOChunker& c) { return c._currpos(); }
  /// Writes one chunk at position; returns (position, payload length) without mapping it.
  static std::pair<uint64_t, uint64_t> writeChunk(OrvBinaryIOChunker& c, uint64_t position, std::string_view name,
                                                  std::string_view first, std::string_view second = {}) {
    return c._write_chunk(position, name, first, second);
  }
  /// Writes one chunk at the end and puts it in the chunk map, as the writer would.
  static void appendChunk(OrvBinaryIOChunker& c, std::string_view name, std::string_view first,
                          std::string_view second = {}) {
    c._update_chunkmap(name, c._write_chunk(c._currpos(), name, first, second));
  }
  static void updateChunkmap(OrvBinaryIOChunker& c, std::string_view name, std::pair<uint64_t, uint64_t> entry) {
    c._update_chunkmap(name, entry);
  }
  static ByteView readStructAt(const OrvBinaryIOChunker& c, uint64_t position, uint64_t n) {
    return c._read_struct_at(position, n);
  }
  static uint64_t chunkPos(const OrvBinaryIOChunker& c, std::string_view name) { return c._chunk_pos(name); }
  static std::string readChunk(const OrvBinaryIOChunker& c, uint64_t position) { return c._read_chunk(position); }
  static ByteView chunkBufferAndOffset(const OrvBinaryIOChunker& c, uint64_t position) {
    return c._get_chunk_buffer_and_offset(position);
  }
};

}  // namespace tqv
