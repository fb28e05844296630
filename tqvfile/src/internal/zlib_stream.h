// zlib (RFC 1950) streams in memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tqv::detail {

/// Inflates a whole zlib stream. Refuses to produce more than maxOut bytes (a small input may
/// claim gigabytes). Throws RuntimeError naming the decompressor's error.
std::string zlibInflate(std::span<const uint8_t> in, uint64_t maxOut);

/// Inflates into exactly `expected` bytes; the stream must produce neither more nor fewer.
std::string zlibInflateExact(std::span<const uint8_t> in, uint64_t expected);

/// The first n bytes of what a zlib stream inflates to (fewer when it is shorter).
std::string zlibInflatePrefix(std::span<const uint8_t> in, size_t n);

std::string zlibDeflate(std::span<const uint8_t> in, int level = 6);

}  // namespace tqv::detail
