/*
 * Derives pixel layout from image attributes: element type, row stride, power-of-two pyramid sizes
 * and the byte extents of a frame. create() builds attributes for new images and makeDownsampled()
 * scales existing ones to a smaller level, both padding rows to multiples of four bytes.
 * frameGeometry() goes the other way and checks attributes, reporting values that do not fit
 * together as a corrupt file. The pyramid functions share _full_res_base_pow2(), so sizes and
 * exponents agree.
 */
#include "tqvfile/attributes.h"

#include <algorithm>

namespace tqv {

const char* compressionName(ImageAttributesCompression c) {
  switch (c) {
    case ImageAttributesCompression::ictLossLess:
      return "ictLossLess";
    case ImageAttributesCompression::ictLossy:
      return "ictLossy";
    case ImageAttributesCompression::ictNone:
      return "ictNone";
  }
  // Reached by a number outside the enumerators, which an enum filled from a stored integer can
  // hold.
  return "unknown";
}

std::string short_name(ImageAttributesPixelType t) {
  switch (t) {
    case ImageAttributesPixelType::pxtSigned:
      return "int";
    case ImageAttributesPixelType::pxtUnsigned:
      return "uint";
    case ImageAttributesPixelType::pxtReal:
      return "float";
  }
  return "unknown";
}

const LVFieldTable<ImageAttributes>& ImageAttributes::lv_fields() {
  using A = ImageAttributes;
  // Built on the first call and shared afterwards; each entry ties a key to a member and its
  // stored type, so a renamed key no longer matches existing data.
  static const LVFieldTable<A> t = {
      LV_field<A>("uiWidth", &A::uiWidth, LVType::UINT32),
      LV_field<A>("uiWidthBytes", &A::uiWidthBytes, LVType::UINT32),
      LV_field<A>("uiHeight", &A::uiHeight, LVType::UINT32),
      LV_field<A>("uiComp", &A::uiComp, LVType::UINT32),
      LV_field<A>("uiBpcInMemory", &A::uiBpcInMemory, LVType::INT32),
      LV_field<A>("uiBpcSignificant", &A::uiBpcSignificant, LVType::INT32),
      LV_field<A>("uiSequenceCount", &A::uiSequenceCount, LVType::UINT32),
      LV_field<A>("uiTileWidth", &A::uiTileWidth, LVType::UINT32),
      LV_field<A>("uiTileHeight", &A::uiTileHeight, LVType::UINT32),
      LV_field<A>("eCompression", &A::eCompression, LVType::INT32),
      LV_field<A>("dCompressionParam", &A::dCompressionParam, LVType::DOUBLE),
      LV_field<A>("ePixelType", &A::ePixelType, LVType::INT32),
      LV_field<A>("uiVirtualComponents", &A::uiVirtualComponents, LVType::UINT32),
  };
  return t;
}

// Pixel type and bytes per component together select the element type. A pair without a match,
// such as a one-byte real, leaves the switch by break and reaches the throw.
DType ImageAttributes::dtype() const {
  const uint64_t b = componentBytes();
  switch (ePixelType) {
    case ImageAttributesPixelType::pxtSigned:
      if (b == 1) return DType::i8;
      if (b == 2) return DType::i16;
      if (b == 4) return DType::i32;
      break;
    case ImageAttributesPixelType::pxtUnsigned:
      if (b == 1) return DType::u8;
      if (b == 2) return DType::u16;
      if (b == 4) return DType::u32;
      break;
    case ImageAttributesPixelType::pxtReal:
      if (b == 2) return DType::f16;
      if (b == 4) return DType::f32;
      if (b == 8) return DType::f64;
      break;
  }
  throw ValueError("Unsupported data type");
}

// Depends on the pixel type alone, so it also answers for component sizes that dtype() refuses.
DType ImageAttributes::safe_dtype() const {
  switch (ePixelType) {
    case ImageAttributesPixelType::pxtSigned:
    case ImageAttributesPixelType::pxtUnsigned:
      return DType::i32;
    case ImageAttributesPixelType::pxtReal:
      return DType::f32;
  }
  throw ValueError("Unsupported data type");
}

// Smallest exponent whose power of two is not below the largest value: 1000 and 700 give 10, since
// 512 < 1000 <= 1024, while 1025 gives 11. Values of 0 and 1 give 0, and the bound of 63 keeps the
// shift within 64 bits.
int _full_res_base_pow2(std::initializer_list<uint64_t> values) {
  uint64_t m = 0;
  for (uint64_t v : values) m = std::max(m, v);
  if (m <= 1) return 0;
  int i = 1;
  while (i < 63 && (uint64_t{1} << i) < m) ++i;
  return i;
}

uint64_t full_res_size(std::initializer_list<uint64_t> values) { return uint64_t{1} << _full_res_base_pow2(values); }

uint64_t ImageAttributes::powSize() const { return full_res_size({uiWidth, uiHeight}); }
int ImageAttributes::powSizeBase() const { return _full_res_base_pow2({uiWidth, uiHeight}); }

std::vector<uint64_t> ImageAttributes::lowerPowSizeList() const {
  std::vector<uint64_t> out;
  // The size is tested before it is halved, so the full size is not listed and the last entry is
  // the first one not above MinDownsampledSize.
  for (uint64_t s = powSize(); MinDownsampledSize < s;) {
    s /= 2;
    out.push_back(s);
  }
  return out;
}

uint32_t ImageAttributes::calcWidthBytes(uint64_t width, uint64_t bits, uint64_t comps) {
  // Bits are rounded up to whole bytes, then the row to a multiple of four: 5 pixels of 3
  // components at 12 bits take 5 * 3 * 2 = 30 bytes, stored with a stride of 32.
  uint64_t row = width * comps * ((bits + 7) / 8);
  uint64_t stride = (row + 3) / 4 * 4;
  if (stride > UINT32_MAX) throw ValueError("row of " + std::to_string(row) + " bytes is too long");
  return static_cast<uint32_t>(stride);
}

ImageAttributes ImageAttributes::create(uint32_t width, uint32_t height, uint32_t component_count, int32_t bits,
                                        uint32_t sequence_count) {
  if (bits <= 0 || bits > 64) throw ValueError("Unsupported bits per component: " + std::to_string(bits));
  ImageAttributes a;
  // Only 32 bits selects floating point; other depths become unsigned integers.
  a.ePixelType = bits == 32 ? ImageAttributesPixelType::pxtReal : ImageAttributesPixelType::pxtUnsigned;
  a.uiWidth = width;
  a.uiHeight = height;
  a.uiComp = a.uiVirtualComponents = component_count;
  a.uiWidthBytes = calcWidthBytes(width, static_cast<uint64_t>(bits), component_count);
  // The memory depth is rounded up to whole bytes while the significant depth keeps the request:
  // 12 bits are held in 16.
  a.uiBpcInMemory = (bits + 7) / 8 * 8;
  a.uiBpcSignificant = bits;
  a.uiSequenceCount = sequence_count;
  a.uiTileWidth = width;
  a.uiTileHeight = height;
  a.eCompression = ImageAttributesCompression::ictNone;
  a.dCompressionParam = 0.0;
  return a;
}

ImageAttributes ImageAttributes::makeDownsampled(std::optional<uint64_t> downsize) const {
  const uint64_t full = powSize();
  // Without an argument the next level down is made, half the power-of-two size.
  const uint64_t ds = downsize.value_or(full / 2);
  // A level is at most the full size: a larger downsize would scale sizes beyond the frame.
  if (ds <= 2 || ds > full) throw ValueError("Unexpected downsize: " + std::to_string(ds));
  ImageAttributes l;
  // uiWidth < 2^32 and ds <= full <= 2^32: the products fit 64 bits, the results the width.
  const uint64_t w = static_cast<uint64_t>(uiWidth) * ds / full;
  // Width and height are scaled by the same ratio and rounded down: 1000 x 700 has a full size of
  // 1024, so level 256 becomes 250 x 175.
  const uint64_t h = static_cast<uint64_t>(uiHeight) * ds / full;
  // Three factors can exceed 64 bits, so the row is computed in 128 bits and compared with the
  // stride limit before it is narrowed.
  const unsigned __int128 row = static_cast<unsigned __int128>(componentBytes()) * uiComp * w;
  const unsigned __int128 stride = (row + 3) / 4 * 4;
  if (stride > UINT32_MAX)
    throw ValueError("level " + std::to_string(ds) + " of " + std::to_string(w) + " pixels x " +
                     std::to_string(uiComp) + " components has rows too long for a row stride");
  l.uiWidth = static_cast<uint32_t>(w);
  l.uiHeight = static_cast<uint32_t>(h);
  l.uiWidthBytes = static_cast<uint32_t>(stride);
  l.uiComp = uiComp;
  l.uiBpcInMemory = uiBpcInMemory;
  l.uiBpcSignificant = uiBpcSignificant;
  l.uiSequenceCount = uiSequenceCount;
  l.ePixelType = ePixelType;
  // Tile size, compression and virtual components are not copied and keep the defaults of a new
  // object.
  return l;
}

// Turns attributes into byte sizes for reading a frame. Failures carry the position passed in, and
// the result is returned only after every check has passed.
FrameGeometry ImageAttributes::frameGeometry(uint64_t maxFrameBytes, uint64_t at) const {
  FrameGeometry g;
  try {
    g.dtype = dtype();
  } catch (const ValueError&) {
    // dtype() knows no file position, so its error is replaced by one that names it.
    throw CorruptFileError(at, "image attributes name no element type (" + std::to_string(uiBpcInMemory) +
                                   " bits, pixel type " + std::to_string(static_cast<int>(ePixelType)) + ")");
  }
  g.height = uiHeight;
  g.width = uiWidth;
  g.components = uiComp;
  g.componentBytes = dtypeSize(g.dtype);
  g.widthBytes = uiWidthBytes;
  if (uiWidth > 0 && uiComp == 0) throw CorruptFileError(at, "image attributes have no components");
  if (uiComp > MaxComponents)
    throw CorruptFileError(at, "image attributes claim " + std::to_string(uiComp) + " components (at most " +
                                   std::to_string(MaxComponents) + ")");
  // components <= 2^14 and componentBytes <= 8: the pixel fits easily; the row is checked.
  g.pixelBytes = g.componentBytes * g.components;
  const unsigned __int128 row = static_cast<unsigned __int128>(g.pixelBytes) * g.width;
  // Padding may make the stride longer than the pixels, never shorter. Passing this check also
  // means the row fits 64 bits when it is narrowed.
  if (row > g.widthBytes)
    throw CorruptFileError(at, "row stride " + std::to_string(uiWidthBytes) + " is shorter than a row of " +
                                   std::to_string(g.width) + " pixels x " + std::to_string(g.pixelBytes) + " bytes");
  g.rowBytes = static_cast<uint64_t>(row);
  // Both factors are below 2^32: the product fits 64 bits.
  g.imageBytes = g.widthBytes * g.height;
  if (g.imageBytes > maxFrameBytes)
    throw CorruptFileError(at, "frame of " + std::to_string(g.imageBytes) + " bytes exceeds the limit of " +
                                   std::to_string(maxFrameBytes));
  // The last row counts without its padding: 3 rows with stride 32 and 30 pixel bytes span 2 * 32
  // + 30 = 94 bytes, against 96 for imageBytes. An empty frame is handled first, because height -
  // 1 would wrap around at zero.
  g.viewBytes = (g.height == 0 || g.width == 0) ? 0 : (g.height - 1) * g.widthBytes + g.rowBytes;
  return g;
}

}  // namespace tqv
