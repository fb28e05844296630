// TqvReader: the library's entry for reading a TQV file. Every record, frame, pyramid level and
// binary layer of the file is reached through it; values derived from them are computed once,
// safely when several threads ask at the same time (the viewer shares one reader).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tqvfile/base_chunker.h"
#include "tqvfile/frame_view.h"

namespace tqv {

// Named only: include the record's own header to use what the reader returns.
class FileHandle;
class OrvBinaryIOChunker;  // tqvfile/file_chunker.h
struct AppInfo;
struct CustomDescription;
class LoopIndexes;
class RecordedData;
struct WellplateDesc;
class WellplateFrameInfo;

/// What a reader or writer is opened from: a path, or an open file handle that names its mode.
/// Anything else (an empty value, a bare descriptor number) opens nothing.
struct FileLikeObject {
  std::variant<std::monostate, std::string, std::shared_ptr<FileHandle>, int> value;
  FileLikeObject() = default;
  FileLikeObject(std::nullptr_t) {}
  FileLikeObject(const char* path) : value(std::string(path)) {}
  FileLikeObject(std::string path) : value(std::move(path)) {}
  FileLikeObject(const std::filesystem::path& path) : value(path.string()) {}
  FileLikeObject(std::shared_ptr<FileHandle> handle) : value(std::move(handle)) {}
  FileLikeObject(int fd) : value(fd) {}
};

class TqvReader {
 public:
  explicit TqvReader(const FileLikeObject& file, ChunkerOptions chunker_kwargs = {});
  /// Leaving the scope finalizes (closes the mapping and the file).
  ~TqvReader();
  TqvReader(const TqvReader&) = delete;
  TqvReader& operator=(const TqvReader&) = delete;

  std::optional<std::string> filename() const;
  FileVersion version() const;
  const ImageAttributes& imageAttributes() const;
  const PictureMetadata& pictureMetadata() const;
  std::shared_ptr<const ExperimentLevel> experiment() const;
  std::shared_ptr<const ImageTextInfo> imageTextInfo() const;
  std::shared_ptr<const WellplateDesc> wellplateDesc() const;
  std::shared_ptr<const WellplateFrameInfo> wellplateFrameInfo() const;
  const AppInfo& appInfo() const;
  std::string software() const;
  std::shared_ptr<const std::vector<uint32_t>> acqFrames() const;
  std::shared_ptr<const std::vector<double>> acqTimes() const;
  std::shared_ptr<const std::vector<double>> acqTimes2() const;
  std::shared_ptr<const CompFrameRange> compFrameRange() const;
  CompRange compRange() const;
  /// (low, high) of the data: the stored component ranges for float data, else
  /// (0, 2^significant bits - 1).
  std::pair<double, double> imageDataRange() const;
  /// Rebuilt on every call: acquisition times, the recorded columns and an index column.
  RecordedData recordedData() const;
  /// The file summary: twelve keys in display order.
  const nlohmann::ordered_json& generalImageInfo() const;
  std::shared_ptr<const CustomDescription> customDescription() const;
  /// Loop index of every frame; plate files gain a well coordinate "w" first.
  LoopIndexes generateLoopIndexes(bool named = false) const;
  const BinaryRleMetadata& binaryRleMetadata() const;
  /// The stored raster metadata, or the RLE metadata presented as raster layers.
  BinaryRasterMetadata binaryRasterMetadata() const;

  bool is3d() const;
  bool isMono() const;
  bool isRgb() const;
  bool is8bitRgb() const;
  bool isFloat() const;

  OrvBinaryIOChunker& chunker() const;
  /// Throws FileChangedError when the file changed under this reader since it was opened
  /// (reads since then may have given bytes that are not the file's); nothing without a file.
  void check_unchanged() const;
  std::optional<std::string> chunk(std::string_view name, bool asbytes = true) const;
  FrameView image(uint64_t seqindex, std::optional<Rect> rect = std::nullopt) const;
  FrameView downsampledImage(uint64_t seqindex, uint64_t downsize, std::optional<Rect> rect = std::nullopt) const;
  LabelArray binaryRasterData(int64_t binid, uint64_t seqindex, std::optional<Rect> rect = std::nullopt) const;
  LabelArray downsampledBinaryRasterData(int64_t binid, uint64_t seqindex, uint64_t downsize,
                                         std::optional<Rect> rect = std::nullopt) const;
  void finalize();

 private:
  std::unique_ptr<OrvBinaryIOChunker> chunker_;
  struct Derived;
  std::unique_ptr<Derived> derived_;
};

}  // namespace tqv
