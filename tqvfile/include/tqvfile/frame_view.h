// Frames as strided arrays: rows × columns × components of one element type, with byte strides,
// lying over the file mapping or over a buffer of their own. A view keeps its memory alive.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "tqvfile/errors.h"

namespace tqv {

/// A 16-bit IEEE 754 float as stored (conversion helpers below).
struct float16 {
  uint16_t bits = 0;
};
float halfToFloat(uint16_t h);
uint16_t floatToHalf(float f);

/// The sample of element type T (float16 included) stored at p, which need not be aligned.
template <class T>
inline double loadSample(const uint8_t* p) {
  if constexpr (std::is_same_v<T, float16>) {
    uint16_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return halfToFloat(bits);
  } else {
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
  }
}

enum class DType : uint8_t { u8, i8, u16, i16, u32, i32, i64, f16, f32, f64 };

/// "uint8", "int16", "float16", ...
const char* dtypeName(DType t);
size_t dtypeSize(DType t);
bool dtypeIsFloat(DType t);
bool dtypeIsSigned(DType t);  // signed integers

/// Calls f(T{}) with the C++ type of t (float16 for DType::f16).
template <class F>
decltype(auto) visitDType(DType t, F&& f) {
  switch (t) {
    case DType::u8:
      return f(uint8_t{});
    case DType::i8:
      return f(int8_t{});
    case DType::u16:
      return f(uint16_t{});
    case DType::i16:
      return f(int16_t{});
    case DType::u32:
      return f(uint32_t{});
    case DType::i32:
      return f(int32_t{});
    case DType::i64:
      return f(int64_t{});
    case DType::f16:
      return f(float16{});
    case DType::f32:
      return f(float{});
    case DType::f64:
      return f(double{});
  }
  throw ValueError("unknown element type");
}

template <class T>
constexpr DType dtypeOf() {
  if constexpr (std::is_same_v<T, uint8_t>)
    return DType::u8;
  else if constexpr (std::is_same_v<T, int8_t>)
    return DType::i8;
  else if constexpr (std::is_same_v<T, uint16_t>)
    return DType::u16;
  else if constexpr (std::is_same_v<T, int16_t>)
    return DType::i16;
  else if constexpr (std::is_same_v<T, uint32_t>)
    return DType::u32;
  else if constexpr (std::is_same_v<T, int32_t>)
    return DType::i32;
  else if constexpr (std::is_same_v<T, int64_t>)
    return DType::i64;
  else if constexpr (std::is_same_v<T, float16>)
    return DType::f16;
  else if constexpr (std::is_same_v<T, float>)
    return DType::f32;
  else if constexpr (std::is_same_v<T, double>)
    return DType::f64;
}

/// (x, y, width, height) in pixels of the image or level read.
struct Rect {
  int64_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

class FrameView {
 public:
  FrameView() = default;
  FrameView(DType t, uint64_t h, uint64_t w, uint64_t c, int64_t rowStride, int64_t pixelStride, int64_t compStride,
            const uint8_t* data, std::shared_ptr<const void> owner)
      : dtype_(t),
        h_(h),
        w_(w),
        c_(c),
        rs_(rowStride),
        ps_(pixelStride),
        cs_(compStride),
        data_(data),
        owner_(std::move(owner)) {}

  /// A new zero-filled contiguous array of its own.
  static FrameView zeros(DType t, uint64_t h, uint64_t w, uint64_t c);
  /// A read-only array of zeros of any shape that costs no memory: every element is the same
  /// zero element (all strides 0). Copies and conversions of it are ordinary arrays.
  static FrameView zerosView(DType t, uint64_t h, uint64_t w, uint64_t c);

  /// 2 for a height × width plane (one component, marked with asPlane), 3 otherwise.
  int ndim() const { return plane_ ? 2 : 3; }
  /// The same single-component array, marked as a two-dimensional height × width plane.
  FrameView asPlane() const {
    if (c_ != 1) throw InvalidArgumentError("only a single-component array is a plane");
    FrameView v = *this;
    v.plane_ = true;
    return v;
  }

  DType dtype() const { return dtype_; }
  uint64_t height() const { return h_; }
  uint64_t width() const { return w_; }
  uint64_t components() const { return c_; }
  int64_t rowStride() const { return rs_; }
  int64_t pixelStride() const { return ps_; }
  int64_t compStride() const { return cs_; }
  const uint8_t* data() const { return data_; }
  const std::shared_ptr<const void>& owner() const { return owner_; }
  uint64_t elementCount() const { return h_ * w_ * c_; }
  bool empty() const { return elementCount() == 0; }
  bool contiguous() const {
    return cs_ == static_cast<int64_t>(dtypeSize(dtype_)) && ps_ == static_cast<int64_t>(c_) * cs_ &&
           rs_ == static_cast<int64_t>(w_) * ps_;
  }

  /// Loads one element (unaligned-safe).
  template <class T>
  T at(uint64_t y, uint64_t x, uint64_t c) const {
    T v;
    std::memcpy(&v, ptr(y, x, c), sizeof v);
    return v;
  }
  /// Element as binary64, whatever the element type.
  double value(uint64_t y, uint64_t x, uint64_t c) const;
  const uint8_t* ptr(uint64_t y, uint64_t x, uint64_t c) const {
    return data_ + static_cast<int64_t>(y) * rs_ + static_cast<int64_t>(x) * ps_ + static_cast<int64_t>(c) * cs_;
  }
  /// Writable pointer into an array this view owns exclusively (made by zeros or copy).
  uint8_t* mutablePtr(uint64_t y, uint64_t x, uint64_t c) { return const_cast<uint8_t*>(ptr(y, x, c)); }

  /// The rectangle r, far edges clipped to the array; the same memory and strides. A negative
  /// origin, or one outside the array, is refused with InvalidArgumentError.
  FrameView crop(const Rect& r) const;
  /// One component as an h × w × 1 view.
  FrameView component(uint64_t c) const;
  /// A contiguous copy of its own, converted to t (same rules as setImage: integers wrap
  /// between widths, integers convert to floats; floats into integers are refused).
  FrameView convert(DType t) const;
  FrameView copy() const { return convert(dtype_); }
  /// Converts any element type to t without refusal (floats are truncated towards zero).
  FrameView cast(DType t) const;

  /// Element-wise equality of shape and values (NaN unequal), whatever the strides.
  bool sameValues(const FrameView& o) const;

 private:
  DType dtype_ = DType::u8;
  uint64_t h_ = 0, w_ = 0, c_ = 0;
  int64_t rs_ = 0, ps_ = 0, cs_ = 0;
  const uint8_t* data_ = nullptr;
  std::shared_ptr<const void> owner_;
  bool plane_ = false;
};

/// Whether values of element type `from` may be stored into a frame of type `to`: integer to
/// integer of the same signedness, unsigned to signed, and integer or float to float.
bool canStoreInto(DType from, DType to);

/// Copies src into dst element by element (shapes must match), converting as canStoreInto allows.
void copyInto(FrameView& dst, const FrameView& src);

}  // namespace tqv
