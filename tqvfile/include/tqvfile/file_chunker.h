// OrvBinaryIOChunker: the file-backed chunker. Reads the container's header and chunk map,
// reads chunks by name (read-only files are memory-mapped), writes and appends chunks, and
// finishes a written file with its chunk map (finalize) or undoes it (rollback).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tqvfile/base_chunker.h"
#include "tqvfile/byte_view.h"
#include "tqvfile/file_handle.h"

namespace tqv {

/// A name in the chunk map: a view of the map's own copy of it, converting to a string where one
/// is needed.
struct ChunkName : std::string_view {
  constexpr ChunkName() = default;
  constexpr ChunkName(std::string_view name) : std::string_view(name) {}
  operator std::string() const { return std::string(data(), size()); }
};

/// Ordered chunk name -> (position of the chunk header, payload size; -1 when the stored size
/// equalled the position).
class ChunkMap {
 public:
  struct Entry {
    ChunkName name;
    uint64_t position;
    int64_t size;
  };
  ChunkMap() = default;
  // Entries view names the map holds: a copy would view the original's.
  ChunkMap(const ChunkMap&) = delete;
  ChunkMap& operator=(const ChunkMap&) = delete;
  ChunkMap(ChunkMap&&) = default;
  ChunkMap& operator=(ChunkMap&&) = default;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry* find(std::string_view name) const;
  /// A new name goes to the end; an existing name keeps its place and takes the new value.
  void set(std::string_view name, uint64_t position, int64_t size);
  /// Replaces the whole map by entries as a stored map lists them (their names are copied):
  /// ordered by position, entries at one position as listed; a name listed more than once keeps
  /// its first place in that order and its last value.
  void assignListed(std::vector<Entry> listed);
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  // An open-addressing index of the entries by name: linear probing over a power-of-two table
  // kept at most half full. A slot holds part of the name's hash, to pass over most other names
  // without touching their entries, and the entry's number plus one (0: an empty slot).
  struct Slot {
    uint32_t tag = 0;
    uint32_t entry = 0;
  };
  static size_t hashOf(std::string_view name);
  /// The slot of name, or the empty slot where it would go.
  size_t slotOf(std::string_view name, size_t hash) const;
  void rehash(size_t names);

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  std::unique_ptr<char[]> listedNames_;  // the names of a stored map, one after the other
  std::deque<std::string> setNames_;     // names set since, each in a string that never moves
};

/// A memory mapping of a whole file, unmapped when the last view of it goes.
///
/// A file that shrinks under its mapping would turn the next read beyond its new end into
/// SIGBUS and end the process. The mappings are therefore listed for a SIGBUS handler: a fault
/// inside one replaces the rest of that mapping with zero pages and marks it lost, so the read
/// goes on (with zeros) and its caller learns from lost() that what it read is not the file's.
/// A fault anywhere else goes to the handler that was there before, or ends the process as
/// SIGBUS always did.
class FileMapping {
 public:
  static std::shared_ptr<FileMapping> map(int fd, uint64_t size);
  ~FileMapping();
  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(addr_), size_}; }
  /// Whether a read of the mapping faulted since it was made (the file shrank under it).
  bool lost() const;

 private:
  FileMapping(void* a, size_t n, int slot) : addr_(a), size_(n), slot_(slot) {}
  void* addr_;
  size_t size_;
  int slot_;  // in the table the SIGBUS handler reads; -1: not listed (the table was full)
};

class OrvBinaryIOChunker : public BaseChunker {
 public:
  using Options = ChunkerOptions;

  /// Opens by the handle's mode: "rb" reads, "rb+" appends, anything else creates a new file.
  /// Throws RuntimeError "Not a valid TQV file format", UnsupportedChunkmapError, or a
  /// CorruptFileError for a damaged chunk map.
  explicit OrvBinaryIOChunker(std::shared_ptr<FileHandle> fh, Options options = {});
  /// Opens path with mode ("rb", "rb+", "wb").
  static std::unique_ptr<OrvBinaryIOChunker> open(const std::string& path, const std::string& mode,
                                                  Options options = {});
  ~OrvBinaryIOChunker() override;

  std::optional<std::string> filename() const override;
  uint64_t filesize() const override;
  std::chrono::system_clock::time_point filelastmodified() const override;
  FileVersion fileVersion() const override { return _version; }
  std::string chunker_name() const override { return "file"; }
  bool is_readonly() const override { return mode_ == Mode::Read; }
  bool is_appending() const { return mode_ == Mode::Append; }
  std::vector<std::string> chunk_names() const override;
  bool hasChunk(std::string_view name) const override { return _chunkmap.find(name) != nullptr; }
  std::optional<std::string> chunk(std::string_view name, bool asbytes = true) const override;
  void setChunk(std::string_view name, std::string_view data) override;
  FrameView image(uint64_t seqindex, std::optional<Rect> rect = std::nullopt) const override;
  void setImage(uint64_t seqindex, const FrameView& image, double acqtime = -1.0) override;
  FrameView readDownsampledImage(uint64_t seqindex, uint64_t downsize,
                                 std::optional<Rect> rect = std::nullopt) const override;
  void setDownsampledImage(uint64_t seqindex, uint64_t downsize, const FrameView& image) override;

  /// RLE layer binid, frame seqindex; BinaryIdNotFountError or NameNotInChunkmapError when absent.
  std::pair<LabelArray, RleObjects> readBinaryRleData(int64_t binid, uint64_t seqindex,
                                                      std::optional<Rect> rect = std::nullopt,
                                                      bool no_obj_info = false) const;
  /// As readBinaryRleData; zeros and no objects when the layer or frame is missing.
  std::pair<LabelArray, RleObjects> binaryRleData(int64_t binid, uint64_t seqindex,
                                                  std::optional<Rect> rect = std::nullopt,
                                                  bool no_obj_info = false) const;
  /// Raster layer binid, frame seqindex, assembled from the tiles rect overlaps; strict.
  LabelArray readBinaryRasterData(int64_t binid, uint64_t seqindex, std::optional<Rect> rect = std::nullopt) const;
  LabelArray binaryRasterData(int64_t binid, uint64_t seqindex, std::optional<Rect> rect = std::nullopt) const override;
  void setBinaryRasterData(int64_t binid, uint64_t seqindex, const LabelArray& labels) override;
  LabelArray readDownsampledBinaryRasterData(int64_t binid, uint64_t seqindex, uint64_t downsize,
                                             std::optional<Rect> rect = std::nullopt) const override;
  void setDownsampledBinaryRasterData(int64_t binid, uint64_t seqindex, uint64_t downsize,
                                      const LabelArray& labels) override;
  void finalize() override;
  void rollback() override;

  /// The version pair, or nothing when the file is not a TQV file.
  std::optional<FileVersion> read_file_header() const;
  void write_file_header(FileVersion version);

  const ChunkMap& chunkmap() const { return _chunkmap; }
  bool is_mapped() const { return _mmap != nullptr; }
  /// Throws FileChangedError when the mapped file shrank, grew or was written since it was
  /// opened (what was read from it may not be the file's); nothing for a file read unmapped.
  void check_unchanged() const override;
  bool closed() const { return closed_; }

 protected:
  void checkWritable(const char* function) const;
  /// A view of frame bytes laid out as `g` says, starting `offset` bytes into the payload of the
  /// chunk at `position`; CorruptFileError at that position when the payload is too short for
  /// the rows it must hold.
  FrameView frameOver(const FrameGeometry& g, const ByteView& payload, uint64_t offset, uint64_t position) const;
  LabelArray _binaryLevelHalved(int64_t binid, uint64_t seqindex, std::optional<uint64_t> downsize,
                                std::optional<Rect> rect, int k) const override;
  std::optional<uint64_t> chunkPosition(std::string_view name) const override {
    const auto* e = _chunkmap.find(name);
    return e ? std::optional<uint64_t>(e->position) : std::nullopt;
  }

 private:
  // Tests reach these through ChunkerTestAccess (tests/support/chunker_access.h).
  friend struct ChunkerTestAccess;

  // Internals used by the frame, level, tile and record operations.
  /// Where a chunk's payload lies: a view of the mapping, or a freshly read buffer.
  ByteView _get_chunk_buffer_and_offset(uint64_t position) const;
  /// A chunk's payload bytes (a copy).
  std::string _read_chunk(uint64_t position) const { return std::string(_get_chunk_buffer_and_offset(position).str()); }
  /// Reads n bytes at position, from the mapping or with a positioned read; throws
  /// CorruptFileError when fewer are there.
  ByteView _read_struct_at(uint64_t position, uint64_t n) const;
  /// Position of a chunk, or NameNotInChunkmapError.
  uint64_t _chunk_pos(std::string_view name) const;
  uint64_t _currpos() const { return _fh->tell(); }
  /// Writes one chunk at the current position; returns (position, payload length).
  std::pair<uint64_t, uint64_t> _write_chunk(uint64_t position, std::string_view name, std::string_view first,
                                             std::string_view second = {});
  void _update_chunkmap(std::string_view name, std::pair<uint64_t, uint64_t> entry);
  static std::string _write_chunkmap(uint64_t position, const ChunkMap& map);

  /// The window of a raster layer (or of one of its levels) from its tiles, or, with shift k,
  /// the window halved k times by the "00" kernel: only the labels kept are read and allocated.
  LabelArray readTiles(const BinaryRasterMetadataItem& item, int64_t binid, uint64_t seqindex,
                       std::optional<uint64_t> downsize, const std::optional<Rect>& rect, int shift = 0) const;
  void writeTiles(const BinaryRasterMetadataItem& item, int64_t binid, uint64_t seqindex,
                  std::optional<uint64_t> downsize, const LabelArray& labels);
  /// Inflated chunk payloads of a read-only file by chunk position, least recently used first,
  /// bounded by count and bytes. The view's tiles of one frame all need the same RLE body or
  /// the same raster tiles, which are then inflated once rather than once per view tile.
  class InflatedCache {
   public:
    InflatedCache(size_t maxEntries, uint64_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}
    std::shared_ptr<const std::string> find(uint64_t position) const;
    /// Keeps `value` unless it is larger than half the byte bound; returns it either way.
    std::shared_ptr<const std::string> keep(uint64_t position, std::shared_ptr<const std::string> value) const;

   private:
    size_t maxEntries_;
    uint64_t maxBytes_;
    mutable std::mutex lock_;
    mutable std::vector<std::pair<uint64_t, std::shared_ptr<const std::string>>> entries_;
    mutable uint64_t bytes_ = 0;
  };
  std::shared_ptr<const std::string> rleBody(uint64_t position) const;
  std::shared_ptr<const std::string> rasterTile(uint64_t position, uint64_t tileBytes) const;
  InflatedCache rleBodies_{8, uint64_t{64} << 20};
  InflatedCache rasterTiles_{64, uint64_t{128} << 20};
  enum class Mode { Read, Append, Write };
  void _read_chunkmap();
  void closeAll();

  std::shared_ptr<FileHandle> _fh;
  std::optional<std::string> _filename;
  std::shared_ptr<FileMapping> _mmap;
  std::pair<int64_t, int64_t> _mappedMtime{0, 0};  // the file's modification time when mapped
  FileVersion _version{3, 0};
  ChunkMap _chunkmap;
  bool _chunkmap_is_dirty = false;
  uint64_t _original_chunkmap_offset = 0;
  std::optional<std::string> _original_chunkmap_chunk;
  Mode mode_;
  bool closed_ = false;
};

}  // namespace tqv
