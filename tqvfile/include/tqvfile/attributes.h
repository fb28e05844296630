// ImageAttributes: how every frame of a file is laid out (sizes, components, bits, pixel type,
// row stride, compression, frame count), and the power-of-two rules of the image pyramid.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tqvfile/frame_view.h"
#include "tqvfile/records.h"

namespace tqv {

enum class ImageAttributesCompression : int32_t { ictLossLess = 0, ictLossy = 1, ictNone = 2 };
enum class ImageAttributesPixelType : int32_t { pxtSigned = 0, pxtUnsigned = 1, pxtReal = 2 };

inline bool lvEnumValid(ImageAttributesCompression, int64_t v) { return v >= 0 && v <= 2; }
inline const char* lvEnumName(ImageAttributesCompression) { return "ImageAttributesCompression"; }
inline bool lvEnumValid(ImageAttributesPixelType, int64_t v) { return v >= 0 && v <= 2; }
inline const char* lvEnumName(ImageAttributesPixelType) { return "ImageAttributesPixelType"; }

/// "ictLossLess", "ictLossy", "ictNone".
const char* compressionName(ImageAttributesCompression c);
/// "int", "uint", "float", or "unknown" for any other value.
std::string short_name(ImageAttributesPixelType t);

inline constexpr uint32_t TQV_MIN_DOWNSAMPLED_SIZE = 512;

/// The layout of one frame or pyramid level as derived from its attributes with checked
/// arithmetic: every size a view, buffer or loop over frame bytes is made from.
struct FrameGeometry {
  DType dtype = DType::u8;
  uint64_t height = 0, width = 0, components = 0;
  uint64_t componentBytes = 0;
  uint64_t pixelBytes = 0;  // componentBytes × components
  uint64_t rowBytes = 0;    // width × pixelBytes: the part of a row that holds pixels
  uint64_t widthBytes = 0;  // the row stride, at least rowBytes
  uint64_t imageBytes = 0;  // widthBytes × height: one stored frame, padding included
  uint64_t viewBytes = 0;   // what a view over stored rows reaches: (height − 1) × widthBytes + rowBytes
};

struct ImageAttributes : LVRecord<ImageAttributes> {
  static constexpr const char* kTypeName = "ImageAttributes";
  static constexpr const char* kLVKey = "SQxImageAttributes";
  static constexpr bool kStrict = true;
  static constexpr uint32_t MinDownsampledSize = TQV_MIN_DOWNSAMPLED_SIZE;

  uint32_t uiWidth = 0;
  uint32_t uiWidthBytes = 0;
  uint32_t uiHeight = 0;
  uint32_t uiComp = 0;
  int32_t uiBpcInMemory = 0;
  int32_t uiBpcSignificant = 0;
  uint32_t uiSequenceCount = 0;
  uint32_t uiTileWidth = 0;
  uint32_t uiTileHeight = 0;
  ImageAttributesCompression eCompression = ImageAttributesCompression::ictNone;
  double dCompressionParam = 0.0;
  ImageAttributesPixelType ePixelType = ImageAttributesPixelType::pxtUnsigned;
  uint32_t uiVirtualComponents = 0;

  static const LVFieldTable<ImageAttributes>& lv_fields();

  uint64_t width() const { return uiWidth; }
  uint64_t height() const { return uiHeight; }
  uint64_t componentCount() const { return uiComp; }
  uint64_t widthBytes() const { return uiWidthBytes; }
  uint64_t frameCount() const { return uiSequenceCount; }
  uint64_t componentBytes() const { return static_cast<uint64_t>(uiBpcInMemory < 0 ? 0 : uiBpcInMemory) / 8; }
  uint64_t pixelBytes() const { return componentBytes() * uiComp; }
  uint64_t imageBytes() const { return static_cast<uint64_t>(uiWidthBytes) * uiHeight; }
  struct Shape {
    uint64_t rows, columns, components;
    bool operator==(const Shape&) const = default;
  };
  Shape shape() const { return {uiHeight, uiWidth, uiComp}; }
  struct Strides {
    uint64_t row, pixel, component;
    bool operator==(const Strides&) const = default;
  };
  Strides strides() const { return {widthBytes(), pixelBytes(), componentBytes()}; }
  /// Element type of the components; ValueError "Unsupported data type" when there is none.
  DType dtype() const;
  /// Element type for arithmetic on components: int32 for integer data, float32 for real data.
  DType safe_dtype() const;
  uint64_t powSize() const;
  int powSizeBase() const;
  std::vector<uint64_t> lowerPowSizeList() const;

  /// The most components a frame may have (as many as picture planes can describe).
  static constexpr uint64_t MaxComponents = 16384;

  /// The frame layout these attributes describe, every product and sum checked: a known element
  /// type, 1 to MaxComponents components, a row stride that holds a row, a frame within
  /// maxFrameBytes. Throws CorruptFileError at file position `at` (the attributes chunk) otherwise.
  FrameGeometry frameGeometry(uint64_t maxFrameBytes, uint64_t at = 0) const;
  void checkFrameLayout(uint64_t maxFrameBytes, uint64_t at = 0) const { (void)frameGeometry(maxFrameBytes, at); }

  static uint32_t calcWidthBytes(uint64_t width, uint64_t bits, uint64_t comps);
  static ImageAttributes create(uint32_t width, uint32_t height, uint32_t component_count, int32_t bits,
                                uint32_t sequence_count);
  /// Attributes of one pyramid level (downsize absent: half of powSize). A downsize of 2 or less,
  /// or one above powSize, is refused with ValueError "Unexpected downsize: N".
  ImageAttributes makeDownsampled(std::optional<uint64_t> downsize = std::nullopt) const;
  ImageAttributes makeDownsampledFromPowBase(int p) const { return makeDownsampled(uint64_t{1} << p); }
};

/// The smallest power of two at least as large as the largest value; 1 when that is at most 1.
uint64_t full_res_size(std::initializer_list<uint64_t> values);
/// Its exponent (0 when the largest value is at most 1).
int _full_res_base_pow2(std::initializer_list<uint64_t> values);

}  // namespace tqv
