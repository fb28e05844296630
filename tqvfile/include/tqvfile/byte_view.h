// Bytes that keep their memory alive: a view of the file mapping or of a buffer of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tqv {

/// A read-only byte range with a shared owner (the file mapping or a buffer). Whatever the
/// caller does with the chunker, the bytes stay valid as long as the view exists.
struct ByteView {
  std::shared_ptr<const void> owner;
  std::span<const uint8_t> bytes;

  static ByteView fromString(std::string s) {
    auto buf = std::make_shared<const std::string>(std::move(s));
    return {buf, {reinterpret_cast<const uint8_t*>(buf->data()), buf->size()}};
  }
  size_t size() const { return bytes.size(); }
  bool empty() const { return bytes.empty(); }
  const uint8_t* data() const { return bytes.data(); }
  std::string_view str() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
  ByteView sub(size_t offset, size_t n) const { return {owner, bytes.subspan(offset, n)}; }
};

}  // namespace tqv
