// BaseChunker: the storage interface of a TQV container, and what is the same for any storage:
// the image attributes record, the per-frame cache arrays, name classification, the pyramid
// fallbacks and kernels.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tqvfile/chunk_names.h"
#include "tqvfile/frame_view.h"
#include "tqvfile/shared_slot.h"

namespace tqv {

// The records are only named here; their headers are included where their members are used.
struct ImageAttributes;
struct FrameGeometry;
struct PictureMetadata;
struct ExperimentLevel;
struct ImageTextInfo;
class BinaryRleMetadata;
class BinaryRasterMetadata;
struct LabelArray;
class RleObjects;
class RleNameMatcher;
struct BinaryRasterMetadataItem;

using FileVersion = std::pair<int, int>;

/// A value computed on first use, once, safely when several threads ask at the same time.
/// Writers may replace it (single writing thread).
template <class T>
class LazyValue {
 public:
  template <class F>
  std::shared_ptr<const T> get(F&& compute) const {
    if (auto v = value_.load()) return v;
    std::lock_guard lock(fill_);
    if (auto v = value_.load()) return v;
    auto made = std::make_shared<const T>(compute());
    value_.store(made);
    return made;
  }
  /// Nothing when absent; never computes.
  std::shared_ptr<const T> peek() const { return value_.load(); }
  void set(T v) const { value_.store(std::make_shared<const T>(std::move(v))); }
  void reset() const { value_.store(nullptr); }

 private:
  mutable SharedSlot<const T> value_;
  mutable std::mutex fill_;
};

/// Per component: row 0 the per-frame minima, row 1 the per-frame maxima.
using CompFrameRange = std::vector<std::array<std::vector<double>, 2>>;
/// Per component: (minimum, maximum).
using CompRange = std::vector<std::array<double, 2>>;

/// Options every chunker takes; the with_ records seed the caches and are not written.
struct ChunkerOptions {
  bool nommap = false;                  // read with positioned reads instead of a mapping
  std::optional<std::string> filename;  // for filename(), filelastmodified() and messages
  std::shared_ptr<const ImageAttributes> with_image_attributes;
  std::shared_ptr<const ExperimentLevel> with_experiment;
  std::shared_ptr<const PictureMetadata> with_picture_metadata;
  std::shared_ptr<const ImageTextInfo> with_image_text_info;
  std::shared_ptr<const BinaryRleMetadata> with_binary_rle_metadata;
  std::shared_ptr<const BinaryRasterMetadata> with_binary_raster_metadata;
  /// Largest frame (row stride × height) the chunker will type or allocate.
  uint64_t maxFrameBytes = uint64_t{16} << 30;
};

class BaseChunker {
 public:
  explicit BaseChunker(const ChunkerOptions& options);
  virtual ~BaseChunker() = default;
  BaseChunker(const BaseChunker&) = delete;
  BaseChunker& operator=(const BaseChunker&) = delete;

  // ---- storage operations a concrete chunker implements --------------------------------------
  virtual std::optional<std::string> filename() const = 0;
  virtual uint64_t filesize() const = 0;
  /// Throws FileChangedError when the file changed under a reader since it was opened.
  virtual void check_unchanged() const {}
  virtual std::chrono::system_clock::time_point filelastmodified() const = 0;
  virtual FileVersion fileVersion() const = 0;
  virtual std::string chunker_name() const = 0;
  virtual bool is_readonly() const = 0;
  virtual std::vector<std::string> chunk_names() const = 0;
  /// True when the name is in the chunk map (any name, data names included).
  virtual bool hasChunk(std::string_view name) const = 0;
  /// The chunk's payload as bytes of its own, or nothing when the name is not in the map.
  /// Throws UnexpectedCallError for frame and tile data names.
  virtual std::optional<std::string> chunk(std::string_view name, bool asbytes = true) const = 0;
  virtual void setChunk(std::string_view name, std::string_view data) = 0;
  /// Frame seqindex, whole or its rect (far edges clipped). Uncompressed frames of mapped files
  /// are views of the mapping; a missing frame reads as zeros.
  virtual FrameView image(uint64_t seqindex, std::optional<Rect> rect = std::nullopt) const = 0;
  virtual void setImage(uint64_t seqindex, const FrameView& image, double acqtime = -1.0) = 0;
  /// One stored pyramid level; NameNotInChunkmapError when it is not stored.
  virtual FrameView readDownsampledImage(uint64_t seqindex, uint64_t downsize,
                                         std::optional<Rect> rect = std::nullopt) const = 0;
  virtual void setDownsampledImage(uint64_t seqindex, uint64_t downsize, const FrameView& image) = 0;
  /// Label image of a binary layer (raster or RLE) for frame seqindex, or its rect; zeros when
  /// the layer or the frame is missing.
  virtual LabelArray binaryRasterData(int64_t binid, uint64_t seqindex,
                                      std::optional<Rect> rect = std::nullopt) const = 0;
  virtual void setBinaryRasterData(int64_t binid, uint64_t seqindex, const LabelArray& labels) = 0;
  /// One stored downsampled raster level; BinaryIdNotFountError or NameNotInChunkmapError when absent.
  virtual LabelArray readDownsampledBinaryRasterData(int64_t binid, uint64_t seqindex, uint64_t downsize,
                                                     std::optional<Rect> rect = std::nullopt) const = 0;
  virtual void setDownsampledBinaryRasterData(int64_t binid, uint64_t seqindex, uint64_t downsize,
                                              const LabelArray& labels) = 0;
  virtual void finalize() = 0;
  virtual void rollback() = 0;

  // ---- records --------------------------------------------------------------------------------
  /// From "ImageAttributesLV!", else "ImageAttributes!"; RuntimeError "Missing ImageAttributes".
  const ImageAttributes& imageAttributes() const;
  /// Writes "ImageAttributesLV!" and caches the record; PermissionError on a read-only chunker.
  void setImageAttributes(const ImageAttributes& attributes);
  /// The frame layout of the image attributes, checked once (ImageAttributes::frameGeometry) and,
  /// for a file opened for reading, against what the file can hold: a frame of at most
  /// kMaxInflateRatio times the file's size. CorruptFileError at the attributes chunk otherwise.
  const FrameGeometry& frameGeometry() const;
  /// The layout of pyramid level downsize, from the checked frame layout.
  FrameGeometry levelGeometry(uint64_t downsize) const;
  /// uiSequenceCount, checked against what the file can hold: a file opened for reading holds at
  /// least one byte per frame. CorruptFileError at the attributes chunk otherwise.
  uint64_t checkedFrameCount() const;
  /// The most bytes a zlib stream inflates to per compressed byte.
  static constexpr uint64_t kMaxInflateRatio = 1032;

  /// From "ImageMetadataSeqLV|0!", else "ImageMetadataSeq|0!", repaired with makeValid when its
  /// planes do not fit the components; RuntimeError "Missing PictureMetadata".
  const PictureMetadata& pictureMetadata() const;
  void setPictureMetadata(const PictureMetadata& metadata);
  /// From "ImageMetadataLV!", else "ImageMetadata!", a spectral loop's planes replaced by the
  /// picture planes; null without either chunk (looked up again on the next call).
  std::shared_ptr<const ExperimentLevel> experiment() const;
  void setExperiment(const ExperimentLevel& experiment);
  /// From "ImageTextInfoLV!", else "ImageTextInfo!"; null without either chunk.
  std::shared_ptr<const ImageTextInfo> imageTextInfo() const;

  // ---- per-frame cache arrays ------------------------------------------------------------------
  /// Acquisition times in ms; 0, 10, 20, ... when absent or not strictly increasing.
  std::shared_ptr<const std::vector<double>> acqTimes() const;
  std::shared_ptr<const std::vector<double>> acqTimes2() const;    // null when absent
  std::shared_ptr<const std::vector<uint32_t>> acqFrames() const;  // null when absent
  std::shared_ptr<const CompFrameRange> compFrameRange() const;
  CompRange compRange() const;

  // ---- pyramid -------------------------------------------------------------------------------
  bool hasDownsampledImages() const;
  /// Level downsize of frame seqindex (or its rect), falling back to larger stored levels and
  /// to the full frame; always a new array of the file's element type.
  FrameView downsampledImage(uint64_t seqindex, uint64_t downsize, std::optional<Rect> rect = std::nullopt) const;
  /// Computes and writes every level of lowerPowSizeList from the full frame.
  void generateAndSetDownsampledImages(uint64_t seqindex, const FrameView& image);
  /// The array halved n times with the 2 × 2 floor-averaging kernel, in the file's element type.
  FrameView scale_2xN_down_linear(const FrameView& image, int n) const;
  /// Adds the four samples of each 2 × 2 block of src into dst (zeros, accumulator type) and
  /// floor-divides by 4; a last odd row or column of src is not used.
  static void _downsample_2x_linear(FrameView& dst, const FrameView& src);

  // ---- binary layers -----------------------------------------------------------------------
  /// From "CustomDataVar|BinaryMetadata_v1!"; empty without it.
  const BinaryRleMetadata& binaryRleMetadata() const;
  /// From "CustomData|BinaryMetadata_v2!"; empty without it.
  const BinaryRasterMetadata& binaryRasterMetadata() const;
  bool hasDownsampledBinaryRasterData() const;
  /// As downsampledImage, for a binary layer: larger stored levels, then the full label image,
  /// reduced by sampling the top-left label of each 2 × 2 block.
  LabelArray downsampledBinaryRasterData(int64_t binid, uint64_t seqindex, uint64_t downsize,
                                         std::optional<Rect> rect = std::nullopt) const;
  void generateAndSetDownsampledBinaryRasterData(int64_t binid, uint64_t seqindex, const LabelArray& labels);
  static LabelArray scale_2xN_down_00(const LabelArray& labels, int n);
  static void _downsample_2x_00(LabelArray& dst, const LabelArray& src);
  /// RLE body version of the first RLE layer whose frame 0 is stored, or 0.
  uint32_t rleBinaryVersion() const;
  /// Decodes an RLE frame payload into the label image of rect (or the whole image) and the
  /// objects it shows. Hostile bodies give a typed error, never a write outside the result.
  std::pair<LabelArray, RleObjects> rleChunkToArray(std::span<const uint8_t> payload,
                                                    std::optional<Rect> rect = std::nullopt,
                                                    bool no_obj_info = false) const;
  /// (binid, seqindex) of an RLE data chunk name, trying the layers' matchers in order.
  static std::optional<std::pair<int64_t, uint64_t>> isBinaryRleDataChunk(
      const std::vector<std::pair<int64_t, RleNameMatcher>>& patterns, std::string_view name);

  // ---- name classification (static, whole names) -------------------------------------------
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

 protected:
  /// Refreshes the caches after a chunk was written.
  virtual void _set_metadata(std::string_view name, std::string_view data);
  /// Level downsize of a binary layer (readDownsampledBinaryRasterData), or its full level when
  /// downsize is absent (binaryRasterData), halved k times with the "00" kernel. Storages that
  /// can sample while reading override it to read and allocate only the labels kept.
  virtual LabelArray _binaryLevelHalved(int64_t binid, uint64_t seqindex, std::optional<uint64_t> downsize,
                                        std::optional<Rect> rect, int k) const;
  /// File position of a chunk's header, or nothing when the name is not in the map.
  virtual std::optional<uint64_t> chunkPosition(std::string_view name) const = 0;
  /// Position of the image attributes chunk (0 when the attributes were given, not read).
  uint64_t attributesPosition() const;
  /// The accumulator element type of the pyramid kernel for these attributes.
  static DType accumulatorType(const ImageAttributes& a);
  uint64_t maxFrameBytes() const { return maxFrameBytes_; }

 private:
  template <class T>
  std::shared_ptr<const std::vector<T>> readCacheArray(std::string_view name) const;

  LazyValue<ImageAttributes> _image_attributes;
  LazyValue<FrameGeometry> _frame_geometry;
  LazyValue<std::vector<double>> _acq_times;
  LazyValue<std::optional<std::vector<double>>> _acq_times2;
  LazyValue<std::optional<std::vector<uint32_t>>> _acq_frames;
  LazyValue<CompFrameRange> _comp_range;
  LazyValue<PictureMetadata> _picture_metadata;
  LazyValue<ExperimentLevel> _experiment;
  LazyValue<ImageTextInfo> _image_text_info;
  mutable std::mutex recordFill_;  // first fill of the records that are not cached when absent
  LazyValue<BinaryRleMetadata> _binary_rle_metadata;
  LazyValue<BinaryRasterMetadata> _binary_tiled_raster_metadata;

 protected:
  void _set_binary_metadata(std::string_view name, std::string_view data);
  /// The window (x0, y0, x1, y1) of rect over an h × w image, far edges clipped; a negative
  /// origin or one outside the image is refused with InvalidArgumentError.
  static std::array<uint64_t, 4> window(const std::optional<Rect>& rect, uint64_t h, uint64_t w);
  /// The inflated body of an RLE payload of at least 4 bytes, within the frame limit.
  std::string _inflate_rle_body(std::span<const uint8_t> payload) const;
  /// rleChunkToArray after the inflation.
  std::pair<LabelArray, RleObjects> _rle_body_to_array(std::span<const uint8_t> body, std::optional<Rect> rect,
                                                       bool no_obj_info) const;

 private:
  uint64_t maxFrameBytes_;
};

}  // namespace tqv
