// The one bounds-checked little-endian cursor that every decoder of file bytes goes through.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <type_traits>

#include "tqvfile/errors.h"

namespace tqv::detail {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> b, uint64_t fileOffset = 0) : buf_(b), base_(fileOffset) {}

  /// Takes the next n bytes; throws CorruptFileError when fewer are left.
  std::span<const uint8_t> take(uint64_t n) {
    // Compare with what is left, never pos + n: n comes from the file and may wrap.
    if (n > remaining())
      throw CorruptFileError(offset(),
                             "need " + std::to_string(n) + " bytes, " + std::to_string(remaining()) + " left");
    auto s = buf_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }
  /// Takes up to n bytes (fewer at the end of the data).
  std::span<const uint8_t> takeUpTo(uint64_t n) { return take(n < remaining() ? n : remaining()); }
  void skip(uint64_t n) { take(n); }
  /// Skips up to n bytes, stopping at the end of the data.
  void skipUpTo(uint64_t n) { takeUpTo(n); }

  template <class T>
  T le() {
    static_assert(std::is_arithmetic_v<T>);
    auto s = take(sizeof(T));
    if constexpr (std::is_integral_v<T>) {
      using U = std::make_unsigned_t<T>;
      U v = 0;
      for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(static_cast<U>(s[i]) << (8 * i));
      return static_cast<T>(v);
    } else {
      using U = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
      U bits = 0;
      for (size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(static_cast<U>(s[i]) << (8 * i));
      T v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
  }

  uint64_t remaining() const { return buf_.size() - pos_; }
  bool atEnd() const { return pos_ >= buf_.size(); }
  size_t pos() const { return pos_; }
  void seek(size_t p) { pos_ = p < buf_.size() ? p : buf_.size(); }
  uint64_t offset() const { return base_ + pos_; }
  std::span<const uint8_t> rest() const { return buf_.subspan(pos_); }

 private:
  std::span<const uint8_t> buf_;
  size_t pos_ = 0;
  uint64_t base_;
};

/// a * b, or CorruptFileError when the product does not fit 64 bits.
inline uint64_t mulOrThrow(uint64_t a, uint64_t b, uint64_t at = 0) {
  if (b != 0 && a > std::numeric_limits<uint64_t>::max() / b) throw CorruptFileError(at, "size overflows 64 bits");
  return a * b;
}

/// a + b, or CorruptFileError when the sum does not fit 64 bits.
inline uint64_t addOrThrow(uint64_t a, uint64_t b, uint64_t at = 0) {
  if (a > std::numeric_limits<uint64_t>::max() - b) throw CorruptFileError(at, "size overflows 64 bits");
  return a + b;
}

template <class T>
void putLE(std::string& out, T v) {
  using U = std::make_unsigned_t<
      std::conditional_t<std::is_floating_point_v<T>, std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>, T>>;
  U bits;
  std::memcpy(&bits, &v, sizeof v);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

inline std::span<const uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace tqv::detail
