// Binary layers: per-frame label images (segmentation results) drawn over the frames. Two
// storage generations: RLE layers described by BinaryRleMetadata (XML variant chunk) and tiled
// raster layers described by BinaryRasterMetadata (JSON chunk).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tqvfile/records.h"

namespace tqv {

/// Layer state flags; stored as a plain integer and carried unchanged.
struct BinaryItemStateFlags {
  static constexpr int64_t eBinLayerWorking = 1;
  static constexpr int64_t eBinLayerTracked = 16;
  static constexpr int64_t eBinLayerAssayTracked = 32;
  static constexpr int64_t eBinLayerSpots = 64;
  static constexpr int64_t eBinLayerLines = 128;
  static constexpr int64_t eBinLayer3DConnected = 256;
  static constexpr int64_t eBinLayerClassified = 4096;
  static constexpr int64_t eBinLayerSel = 65536;
  static constexpr int64_t eBinLayerComponent = 524288;
  static constexpr int64_t eBinLayerReserved = 4026531840;
};

/// Layer colour modes; stored as a plain integer and carried unchanged.
struct BinaryItemColorMode {
  static constexpr int64_t eBaseBinObjColors = 0;
  static constexpr int64_t eCustomBinObjColors = 1;
  static constexpr int64_t eClassifierBinObjColors = 2;
  static constexpr int64_t eObjectsBinObjColors = 4;
  static constexpr int64_t e3DObjectsBinObjColors = 8;
  static constexpr int64_t eTrackedBinObjColors = 16;
  static constexpr int64_t eObjectsBinObjColorsById = 32;
  static constexpr int64_t eObjectsBinObjColorsByValue = 64;
  static constexpr int64_t e3DObjectsBinObjColorsByValue = 128;
};

/// A height × width image of unsigned 32-bit object ids, 0 for background; rows packed.
struct LabelArray {
  uint64_t height = 0, width = 0;
  std::vector<uint32_t> data;

  LabelArray() = default;
  LabelArray(uint64_t h, uint64_t w);  // zeros; throws ValueError when absurdly large
  uint32_t at(uint64_t y, uint64_t x) const { return data[y * width + x]; }
  uint32_t* row(uint64_t y) { return data.data() + y * width; }
  const uint32_t* row(uint64_t y) const { return data.data() + y * width; }
  bool operator==(const LabelArray&) const = default;
};

/// Matches the data chunk names of one RLE layer: "CustomDataSeq|" + tag (literally) + "|" +
/// digits + "!" and nothing else; gives the frame index.
class RleNameMatcher {
 public:
  explicit RleNameMatcher(std::string tag) : prefix_("CustomDataSeq|" + tag + "|") {}
  std::optional<uint64_t> match(std::string_view name) const;

 private:
  std::string prefix_;
};

struct BinaryRasterMetadataItem;
class BinaryRasterMetadata;

struct BinaryRleMetadataItem : LVRecord<BinaryRleMetadataItem> {
  static constexpr const char* kTypeName = "BinaryRleMetadataItem";
  static constexpr bool kStrict = true;

  int64_t uiBinLayerID = 0;
  std::string strUuid;
  int64_t uiState = 0;
  int64_t uiColor = 0;
  std::string strName;
  std::string strCompName;
  int64_t uiCompOrder = 0;
  std::string strFileTag;
  int64_t uiColorMode = 0;

  static const LVFieldTable<BinaryRleMetadataItem>& lv_fields();

  int64_t id() const { return uiBinLayerID; }
  /// "CustomDataSeq|" + strFileTag + "|" + seq_index + "!"; ValueError for a non-ASCII tag.
  std::string dataChunkName(uint64_t seq_index) const;
  RleNameMatcher dataChunkNameRegex() const { return RleNameMatcher(strFileTag); }
  BinaryRasterMetadataItem makeRasterMetadata(int64_t width, int64_t height, int64_t tilesize = 1024,
                                              int64_t bitdepth = 32) const;
};

struct BinaryRasterMetadataItem : LVRecord<BinaryRasterMetadataItem> {
  static constexpr const char* kTypeName = "BinaryRasterMetadataItem";
  static constexpr bool kStrict = true;

  int64_t binWidth = 0;
  int64_t binHeight = 0;
  int64_t binTileWidth = 0;
  int64_t binTileHeight = 0;
  std::string binCompressionId = "zlib";
  int64_t binCompressionLevel = 6;
  int64_t binBitdepth = 32;
  int64_t binLayerId = 0;
  std::string binName;
  std::string binUuid;
  std::string binComp;
  int64_t binCompOrder = 0;
  int64_t binState = 0;
  int64_t binColor = 0;
  int64_t binColorMode = 0;

  static const LVFieldTable<BinaryRasterMetadataItem>& lv_fields();
  /// Builds an item from a mapping; binName, binUuid and binComp are required.
  static BinaryRasterMetadataItem fromMapping(const LVMap& m);

  int64_t id() const { return binLayerId; }
  const std::string& name() const { return binName; }
  /// (red, green, blue) fractions of binColor.
  std::array<double, 3> color() const;
  std::pair<int64_t, int64_t> shape() const { return {binHeight, binWidth}; }
  std::pair<int64_t, int64_t> tileShape() const { return {binTileHeight, binTileWidth}; }
  std::pair<int64_t, int64_t> strides() const { return {binWidth * 4, 4}; }
  std::pair<int64_t, int64_t> tileStrides() const { return {binTileWidth * 4, 4}; }
  int64_t imageBytes() const { return binWidth * 4 * binHeight; }
  int64_t tileBytes() const { return binTileWidth * 4 * binTileHeight; }
  BinaryRasterMetadataItem makeDownsampled(uint64_t downsize) const;
};

class BinaryRleMetadata {
 public:
  BinaryRleMetadata() = default;
  explicit BinaryRleMetadata(std::vector<BinaryRleMetadataItem> items) : items_(std::move(items)) {}
  /// Items from a sequence of mappings (or an "i0000000000"-keyed mapping).
  static BinaryRleMetadata fromValue(const LVValue& seq);
  /// The sequence under "BinaryMetadata_v1" of an XML variant document.
  static BinaryRleMetadata from_var(std::span<const uint8_t> data);
  static BinaryRleMetadata from_var(std::string_view data) {
    return from_var(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }

  const BinaryRleMetadataItem* findItemById(int64_t id) const;
  /// (layer id, matcher) in item order; a later item with the same id replaces the earlier.
  std::vector<std::pair<int64_t, RleNameMatcher>> dataChunkNameRegexDict() const;
  std::vector<int64_t> binIdList() const;
  BinaryRasterMetadata makeRasterMetadata(int64_t width, int64_t height, int64_t tilesize = 1024,
                                          int64_t bitdepth = 32) const;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const BinaryRleMetadataItem& operator[](size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  void append(BinaryRleMetadataItem item) { items_.push_back(std::move(item)); }
  void insert(size_t at, BinaryRleMetadataItem item) {
    items_.insert(items_.begin() + static_cast<ptrdiff_t>(std::min(at, items_.size())), std::move(item));
  }
  bool operator==(const BinaryRleMetadata&) const = default;

 private:
  std::vector<BinaryRleMetadataItem> items_;
};

class BinaryRasterMetadata {
 public:
  BinaryRasterMetadata() = default;
  explicit BinaryRasterMetadata(std::vector<BinaryRasterMetadataItem> items) : items_(std::move(items)) {}
  /// Items from a sequence of mappings.
  static BinaryRasterMetadata fromValue(const LVValue& seq);
  /// UTF-8 JSON array of objects, one per layer; key order does not matter.
  static BinaryRasterMetadata from_json(std::span<const uint8_t> data);
  static BinaryRasterMetadata from_json(std::string_view data) {
    return from_json(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  /// One line of JSON: ", " and ": " separators, non-ASCII as \u escapes, keys in field order.
  std::string to_json() const;

  const BinaryRasterMetadataItem* findItemById(int64_t id) const;
  std::vector<int64_t> binIdList() const;
  std::vector<std::string> binNameList() const;
  std::vector<int64_t> binColorList() const;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const BinaryRasterMetadataItem& operator[](size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  void append(BinaryRasterMetadataItem item) { items_.push_back(std::move(item)); }
  void insert(size_t at, BinaryRasterMetadataItem item) {
    items_.insert(items_.begin() + static_cast<ptrdiff_t>(std::min(at, items_.size())), std::move(item));
  }
  bool operator==(const BinaryRasterMetadata&) const = default;

 private:
  std::vector<BinaryRasterMetadataItem> items_;
};

/// What an RLE frame says about one object.
struct RleObjectInfo {
  std::array<uint32_t, 4> bb{};  // left, top, right, bottom
  uint32_t status = 0;
  std::optional<std::pair<uint32_t, uint32_t>> seed;    // (x, y) of the first run
  uint64_t pixels = 0;                                  // every pixel, also outside the window
  std::optional<std::pair<uint64_t, uint64_t>> center;  // floor of the mean x, y; absent without pixels
  bool operator==(const RleObjectInfo&) const = default;
};

/// Object id -> information (absent when decoded without object information), in frame order;
/// a repeated id keeps its first place and takes the later value.
class RleObjects {
 public:
  void set(uint32_t id, std::optional<RleObjectInfo> info);
  const std::optional<RleObjectInfo>* find(uint32_t id) const;
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<uint32_t, std::optional<RleObjectInfo>>> items_;
  std::unordered_map<uint32_t, size_t> index_;
};

}  // namespace tqv
