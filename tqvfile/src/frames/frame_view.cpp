/*
 * Provides strided views of height x width x component arrays, plus the element conversions
 * between their data types. A view addresses its elements through a row, a pixel and a component
 * stride, so crop and component just adjust the pointer and shape and share the memory. cast and
 * convert allocate through zeros and fill the result with copyAny, which picks the copyTyped
 * instance for the two element types at run time. copyAny checks neither shape nor type rules, so
 * its callers have to do that first.
 */
#include "tqvfile/frame_view.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

namespace tqv {

// Widens exactly, since every half value fits in a float. The exponent bias goes from 15 to 127
// and the mantissa gains 13 low zero bits: 0x3C00 has exponent 15, which becomes 127, giving 1.0.
float halfToFloat(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Start from the exponent of the smallest normal half and lower it for each shift until the
      // leading one reaches bit 10. For h = 0x0001 that takes ten shifts, so 113 becomes 103 and
      // the result is 2^-24.
      exp = 127 - 15 + 1;
      while ((mant & 0x400) == 0) {
        mant <<= 1;
        --exp;
      }
      // The leading one is implicit in a normal float, so it must not be stored.
      mant &= 0x3FF;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1F) {
    // Infinity has a zero mantissa; a NaN keeps its payload in the upper mantissa bits.
    bits = sign | 0x7F800000 | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Rounds to the nearest half, with ties going to the even mantissa.
uint16_t floatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  uint32_t exp = (x >> 23) & 0xFF;
  uint32_t mant = x & 0x7FFFFF;
  // Every NaN becomes the same quiet NaN apart from its sign; setting 0x200 keeps it from turning
  // into infinity.
  if (exp == 0xFF) return static_cast<uint16_t>(sign | 0x7C00 | (mant ? 0x200 : 0));
  int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 0x1F) return static_cast<uint16_t>(sign | 0x7C00);
  if (e <= 0) {
    // Below 2^-25, less than half the smallest subnormal, so the result is a signed zero.
    if (e < -10) return sign;
    mant |= 0x800000;
    // The shift runs from 14 at e = 0 to 24 at e = -10, leaving a count of 2^-24 units. For 2^-15,
    // 0x800000 >> 14 gives 0x200, which is 512 units.
    uint32_t shift = static_cast<uint32_t>(14 - e);
    uint32_t half = mant >> shift;
    uint32_t rem = mant & ((1u << shift) - 1);
    uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  // 65520 gives 0x7BFF here with a remainder of exactly 0x1000; the tie meets an odd value, so it
  // rounds up to 0x7C00, infinity.
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  uint32_t rem = mant & 0x1FFF;
  if (rem > 0x1000 || (rem == 0x1000 && (half & 1))) ++half;  // may carry into the exponent: correct
  return static_cast<uint16_t>(sign | half);
}

const char* dtypeName(DType t) {
  switch (t) {
    case DType::u8:
      return "uint8";
    case DType::i8:
      return "int8";
    case DType::u16:
      return "uint16";
    case DType::i16:
      return "int16";
    case DType::u32:
      return "uint32";
    case DType::i32:
      return "int32";
    case DType::i64:
      return "int64";
    case DType::f16:
      return "float16";
    case DType::f32:
      return "float32";
    case DType::f64:
      return "float64";
  }
  return "unknown";
}

size_t dtypeSize(DType t) {
  return visitDType(t, [](auto v) { return sizeof(v); });
}
bool dtypeIsFloat(DType t) { return t == DType::f16 || t == DType::f32 || t == DType::f64; }
bool dtypeIsSigned(DType t) { return t == DType::i8 || t == DType::i16 || t == DType::i32 || t == DType::i64; }

// Rules on the kind of type, not on its range: any type may go into a float type and integers may
// narrow, so uint16 into uint8 passes and 300 is stored as 44. Float to integer and signed to
// unsigned are refused.
bool canStoreInto(DType from, DType to) {
  if (dtypeIsFloat(to)) return true;
  if (dtypeIsFloat(from)) return false;
  if (dtypeIsSigned(from) && !dtypeIsSigned(to)) return false;
  return true;
}

namespace {

template <class T>
double toDouble(T v) {
  if constexpr (std::is_same_v<T, float16>)
    return halfToFloat(v.bits);
  else
    return static_cast<double>(v);
}

template <class To, class From>
To convertElem(From v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (std::is_same_v<To, float16>) {
    return float16{floatToHalf(static_cast<float>(toDouble(v)))};
  } else if constexpr (std::is_same_v<From, float16>) {
    // Widen to float first, then let the float branches handle the target type.
    return convertElem<To>(halfToFloat(v.bits));
  } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    // Only reached through cast(): truncate towards zero, saturate, NaN gives 0.
    if (std::isnan(v)) return To{0};
    if (v <= static_cast<From>(std::numeric_limits<To>::lowest())) return std::numeric_limits<To>::lowest();
    // The maximum may round up when converted to From: for int64 and double it becomes 2^63. Using
    // >= catches that value too, so the cast below stays in range.
    if (v >= static_cast<From>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    return static_cast<To>(v);  // integer narrowing wraps
  }
}

// Needs equal shapes, as the loops run over the shape of src alone. The row stride is not part of
// the packed test, because each row gets its own pointer; a crop of a packed image therefore still
// takes the fast path.
template <class To, class From>
void copyTyped(FrameView& dst, const FrameView& src) {
  const uint64_t h = src.height(), w = src.width(), c = src.components();
  // Rows of packed pixels are plain runs of elements (any alignment: loads go through memcpy).
  const bool packed = src.components() * sizeof(From) == static_cast<uint64_t>(src.pixelStride()) &&
                      dst.components() * sizeof(To) == static_cast<uint64_t>(dst.pixelStride()) &&
                      src.compStride() == sizeof(From) && dst.compStride() == sizeof(To);
  for (uint64_t y = 0; y < h; ++y) {
    if (packed && w > 0 && c > 0) {
      if constexpr (std::is_same_v<To, From>) {
        std::memcpy(dst.mutablePtr(y, 0, 0), src.ptr(y, 0, 0), w * c * sizeof(To));
      } else {
        // The restrict qualifiers promise that source and destination do not overlap; the memcpy
        // branch above relies on the same.
        const uint8_t* __restrict s = src.ptr(y, 0, 0);
        uint8_t* __restrict d = dst.mutablePtr(y, 0, 0);
        for (uint64_t i = 0; i < w * c; ++i) {
          From v;
          std::memcpy(&v, s + i * sizeof(From), sizeof v);
          To t = convertElem<To>(v);
          std::memcpy(d + i * sizeof(To), &t, sizeof t);
        }
      }
      continue;
    }
    for (uint64_t x = 0; x < w; ++x)
      for (uint64_t k = 0; k < c; ++k) {
        From v;
        std::memcpy(&v, src.ptr(y, x, k), sizeof v);
        To t = convertElem<To>(v);
        std::memcpy(dst.mutablePtr(y, x, k), &t, sizeof t);
      }
  }
}

void copyAny(FrameView& dst, const FrameView& src) {
  visitDType(dst.dtype(), [&](auto to) {
    visitDType(src.dtype(), [&](auto from) { copyTyped<decltype(to), decltype(from)>(dst, src); });
  });
}

}  // namespace

FrameView FrameView::zeros(DType t, uint64_t h, uint64_t w, uint64_t c) {
  const uint64_t es = dtypeSize(t);
  uint64_t n = 1;
  for (uint64_t f : {h, w, c, es}) {
    // Dividing the limit by f detects the overflow before multiplying; a zero factor is let
    // through to avoid dividing by zero.
    if (f != 0 && n > std::numeric_limits<uint64_t>::max() / f) throw ValueError("array size overflows 64 bits");
    n *= f;
  }
  if (n > std::numeric_limits<size_t>::max() / 2) throw ValueError("array too large");
  // calloc may return null for zero bytes, which would look like a failed allocation, so an empty
  // array still asks for one byte.
  void* mem = std::calloc(n == 0 ? 1 : static_cast<size_t>(n), 1);
  if (!mem) throw std::bad_alloc();
  std::shared_ptr<const void> owner(mem, [](const void* p) { std::free(const_cast<void*>(p)); });
  auto cs = static_cast<int64_t>(es);
  // For 2 x 3 pixels of two uint16 components the strides are 12, 4 and 2 bytes, in 24 bytes of
  // memory.
  return FrameView(t, h, w, c, static_cast<int64_t>(w * c) * cs, static_cast<int64_t>(c) * cs, cs,
                   static_cast<const uint8_t*>(mem), std::move(owner));
}

// All strides are zero, so every index lands on the same static element and any shape costs no
// allocation. The memory is constant: the view is for reading, and it needs no owner.
FrameView FrameView::zerosView(DType t, uint64_t h, uint64_t w, uint64_t c) {
  alignas(16) static const uint8_t kZero[16] = {};
  return FrameView(t, h, w, c, 0, 0, 0, kZero, nullptr);
}

double FrameView::value(uint64_t y, uint64_t x, uint64_t c) const {
  return visitDType(dtype_, [&](auto t) { return toDouble(at<decltype(t)>(y, x, c)); });
}

FrameView FrameView::crop(const Rect& r) const {
  if (r.x < 0 || r.y < 0 || r.w < 0 || r.h < 0)
    throw InvalidArgumentError("rect (" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " +
                               std::to_string(r.w) + ", " + std::to_string(r.h) + ") has a negative origin or size");
  auto x0 = static_cast<uint64_t>(r.x), y0 = static_cast<uint64_t>(r.y);
  // The origin must lie inside the image, so x = w_ is refused; an axis of length zero accepts
  // just 0.
  if ((x0 >= w_ && w_ > 0) || (y0 >= h_ && h_ > 0) || (w_ == 0 && x0 > 0) || (h_ == 0 && y0 > 0))
    throw InvalidArgumentError("rect origin (" + std::to_string(r.x) + ", " + std::to_string(r.y) +
                               ") lies outside the " + std::to_string(w_) + " x " + std::to_string(h_) + " image");
  // Sizes running past the edge are clipped: x = 90 with w = 20 on a width of 100 leaves 10. Both
  // terms come from non-negative int64 values, so the sum cannot wrap.
  uint64_t x1 = std::min<uint64_t>(x0 + static_cast<uint64_t>(r.w), w_);
  uint64_t y1 = std::min<uint64_t>(y0 + static_cast<uint64_t>(r.h), h_);
  FrameView v = *this;
  v.data_ = (x1 > x0 && y1 > y0) ? ptr(y0, x0, 0) : data_;
  v.w_ = x1 - x0;
  v.h_ = y1 - y0;
  return v;
}

FrameView FrameView::component(uint64_t c) const {
  if (c >= c_) throw InvalidArgumentError("component " + std::to_string(c) + " of " + std::to_string(c_));
  FrameView v = *this;
  // The pixel stride stays as it was, so the one-component view steps over the other components.
  v.data_ = data_ + static_cast<int64_t>(c) * cs_;
  v.c_ = 1;
  return v;
}

FrameView FrameView::convert(DType t) const {
  if (!canStoreInto(dtype_, t))
    throw ValueError(std::string("Cannot cast array data from dtype('") + dtypeName(dtype_) + "') to dtype('" +
                     dtypeName(t) + "')");
  return cast(t);
}

// Skips the canStoreInto check that convert makes, so float to integer is possible here.
FrameView FrameView::cast(DType t) const {
  FrameView out = zeros(t, h_, w_, c_);
  if (!empty()) copyAny(out, *this);
  return out;
}

void copyInto(FrameView& dst, const FrameView& src) {
  if (dst.height() != src.height() || dst.width() != src.width() || dst.components() != src.components())
    throw ValueError("array of shape (" + std::to_string(src.height()) + ", " + std::to_string(src.width()) + ", " +
                     std::to_string(src.components()) + ") does not fit (" + std::to_string(dst.height()) + ", " +
                     std::to_string(dst.width()) + ", " + std::to_string(dst.components()) + ")");
  if (!canStoreInto(src.dtype(), dst.dtype()))
    throw ValueError(std::string("Cannot cast array data from dtype('") + dtypeName(src.dtype()) + "') to dtype('" +
                     dtypeName(dst.dtype()) + "')");
  if (!src.empty()) copyAny(dst, src);
}

// Compares values as doubles and ignores the types, so uint8 5 equals float32 5.0. A NaN equals
// nothing, hence an array holding one differs even from itself.
bool FrameView::sameValues(const FrameView& o) const {
  if (h_ != o.h_ || w_ != o.w_ || c_ != o.c_) return false;
  for (uint64_t y = 0; y < h_; ++y)
    for (uint64_t x = 0; x < w_; ++x)
      for (uint64_t k = 0; k < c_; ++k)
        if (!(value(y, x, k) == o.value(y, x, k))) return false;
  return true;
}

}  // namespace tqv
