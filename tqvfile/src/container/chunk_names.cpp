/*
 * Turns patterns with %u places into chunk names and parses names back by the same patterns.
 * Formatting fills the places in order; matching splits a name into digit groups, which can then
 * be converted to numbers or only tested against a fixed list of data patterns.
 */
#include "tqvfile/chunk_names.h"

#include <charconv>

namespace tqv {

std::string formatChunkName(std::string_view format, std::initializer_list<uint64_t> values) {
  std::string out;
  auto it = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // A %u left over once the values run out is copied literally.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'u' && it != values.end()) {
      out += std::to_string(*it++);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

std::optional<std::vector<std::string_view>> matchChunkName(std::string_view format, std::string_view name) {
  std::vector<std::string_view> groups;
  size_t n = 0;
  for (size_t f = 0; f < format.size(); ++f) {
    if (format[f] == '%' && f + 1 < format.size() && format[f + 1] == 'u') {
      // Digits are taken greedily and at least one is needed: a%ub matches a12b with group 12, but
      // not ab. The groups view name, so they live no longer than it does.
      size_t start = n;
      while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
      if (n == start) return std::nullopt;
      groups.push_back(name.substr(start, n - start));
      ++f;
    } else {
      if (n >= name.size() || name[n] != format[f]) return std::nullopt;
      ++n;
    }
  }
  if (n != name.size()) return std::nullopt;
  return groups;
}

std::optional<std::vector<uint64_t>> matchChunkNumbers(std::string_view format, std::string_view name) {
  auto groups = matchChunkName(format, name);
  if (!groups) return std::nullopt;
  std::vector<uint64_t> out;
  for (auto g : *groups) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(g.data(), g.data() + g.size(), v);
    // A number beyond 64 bits counts as no match instead of wrapping.
    if (ec != std::errc() || p != g.data() + g.size()) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

bool isDataChunkName(std::string_view name) {
  static constexpr std::string_view kFormats[] = {
      TQV_CHUNK_FORMAT_ImageDataSeq_1p,
      TQV_CHUNK_FORMAT_DownsampledColorData_2p,
      TQV_CHUNK_FORMAT_TiledRasterBinaryData_2p,
      TQV_CHUNK_FORMAT_TiledRasterBinaryData_4p,
      TQV_CHUNK_FORMAT_DownsampledTiledRasterBinaryData_3p,
      TQV_CHUNK_FORMAT_DownsampledTiledRasterBinaryData_5p,
  };
  for (auto f : kFormats)
    if (matchChunkName(f, name)) return true;
  return false;
}

}  // namespace tqv
