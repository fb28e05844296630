/*
 * Orders the entries of a map by the decimal number at the end of their keys and returns
 * positions, leaving the map as it is. Each key is ranked once, then the positions are sorted by
 * rank; keys without a number come last, by text. Keys "a10", "b2", "x" give 1, 0, 2.
 */
#include "tqvfile/metadata/keyed_sequence.h"

#include <algorithm>
#include <numeric>
#include <string_view>

namespace tqv {
namespace {

// Both views point into the ranked key, which must outlive them.
struct KeyRank {
  bool numbered = false;
  std::string_view digits;  // without leading zeros
  std::string_view key;
};

KeyRank rankOf(const std::string& key) {
  KeyRank r;
  r.key = key;
  size_t start = key.size();
  while (start > 0 && key[start - 1] >= '0' && key[start - 1] <= '9') --start;
  if (start == key.size()) return r;
  r.numbered = true;
  r.digits = std::string_view(key).substr(start);
  while (r.digits.size() > 1 && r.digits.front() == '0') r.digits.remove_prefix(1);
  return r;
}

// Numbers of any length compare exactly: by digit count, then digit by digit.
bool before(const KeyRank& a, const KeyRank& b) {
  if (a.numbered != b.numbered) return a.numbered;
  if (a.numbered) {
    if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size();
    if (a.digits != b.digits) return a.digits < b.digits;
  }
  // Equal numbers fall back to the whole key, so "a01" precedes "a1".
  return a.key < b.key;
}

}  // namespace

std::vector<size_t> lvKeyNumberOrder(const LVMap& m) {
  std::vector<KeyRank> ranks;
  ranks.reserve(m.size());
  for (const auto& k : m.keys()) ranks.push_back(rankOf(k));
  std::vector<size_t> order(m.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return before(ranks[x], ranks[y]); });
  return order;
}

}  // namespace tqv
