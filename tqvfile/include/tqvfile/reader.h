// TqvReader: the library's entry for reading a TQV file. Every record, frame, pyramid level and
// binary layer of the file is reached through it; values derived from them are computed once,
// safely when several threads ask at the same time (the viewer shares one reader).
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "tqvfile/custom_data.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/wellplate.h"

namespace tqv {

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

  std::optional<std::string> filename() const { return chunker().filename(); }
  FileVersion version() const { return chunker().fileVersion(); }
  const ImageAttributes& imageAttributes() const { return chunker().imageAttributes(); }
  const PictureMetadata& pictureMetadata() const { return chunker().pictureMetadata(); }
  std::shared_ptr<const ExperimentLevel> experiment() const { return chunker().experiment(); }
  std::shared_ptr<const ImageTextInfo> imageTextInfo() const { return chunker().imageTextInfo(); }
  std::shared_ptr<const WellplateDesc> wellplateDesc() const;
  std::shared_ptr<const WellplateFrameInfo> wellplateFrameInfo() const;
  const AppInfo& appInfo() const;
  std::string software() const { return appInfo().software(); }
  std::shared_ptr<const std::vector<uint32_t>> acqFrames() const { return chunker().acqFrames(); }
  std::shared_ptr<const std::vector<double>> acqTimes() const { return chunker().acqTimes(); }
  std::shared_ptr<const std::vector<double>> acqTimes2() const { return chunker().acqTimes2(); }
  std::shared_ptr<const CompFrameRange> compFrameRange() const { return chunker().compFrameRange(); }
  CompRange compRange() const { return chunker().compRange(); }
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
  const BinaryRleMetadata& binaryRleMetadata() const { return chunker().binaryRleMetadata(); }
  /// The stored raster metadata, or the RLE metadata presented as raster layers.
  BinaryRasterMetadata binaryRasterMetadata() const;

  bool is3d() const;
  bool isMono() const;
  bool isRgb() const;
  bool is8bitRgb() const;
  bool isFloat() const;

  OrvBinaryIOChunker& chunker() const;
  std::optional<std::string> chunk(std::string_view name, bool asbytes = true) const {
    return chunker().chunk(name, asbytes);
  }
  FrameView image(uint64_t seqindex, std::optional<Rect> rect = std::nullopt) const {
    return chunker().image(seqindex, rect);
  }
  FrameView downsampledImage(uint64_t seqindex, uint64_t downsize, std::optional<Rect> rect = std::nullopt) const {
    return chunker().downsampledImage(seqindex, downsize, rect);
  }
  LabelArray binaryRasterData(int64_t binid, uint64_t seqindex, std::optional<Rect> rect = std::nullopt) const {
    return chunker().binaryRasterData(binid, seqindex, rect);
  }
  LabelArray downsampledBinaryRasterData(int64_t binid, uint64_t seqindex, uint64_t downsize,
                                         std::optional<Rect> rect = std::nullopt) const {
    return chunker().downsampledBinaryRasterData(binid, seqindex, downsize, rect);
  }
  void finalize();

 private:
  std::unique_ptr<OrvBinaryIOChunker> chunker_;
  struct Derived;
  std::unique_ptr<Derived> derived_;
};

}  // namespace tqv
