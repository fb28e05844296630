/*
 * Keeps measured object tables and turns them into what a tile draws. A table is looked up or
 * measured by the cache, paintFor turns it and a layer style into flags and colours by table row,
 * and the last two functions apply such results to a tile's labels. The cache's list runs from
 * newest to oldest and is touched only under mu_, while the measuring itself runs unlocked.
 */
#include "server/models/objects.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "server/models/colormaps.h"

namespace tqvserver {

ObjectTablePtr ObjectTableCache::get(const tqv::TqvReader& r, int64_t seqindex, int64_t binlayer) {
  const std::pair<int64_t, int64_t> key{seqindex, binlayer};
  std::promise<ObjectTablePtr> promise;
  std::shared_future<ObjectTablePtr> future;
  bool measureHere = false;
  {
    std::lock_guard lock(mu_);
    const auto it = std::find_if(items_.begin(), items_.end(), [&](const Entry& e) { return e.key == key; });
    if (it != items_.end()) {
      items_.splice(items_.begin(), items_, it);
      future = it->table;
    } else {
      // The entry goes in before the table exists, so a second request for the same key finds the
      // future and waits instead of measuring too.
      future = promise.get_future().share();
      items_.push_front(Entry{key, future, 0});
      measureHere = true;
    }
  }
  // Waits without mu_, so requests for other tables go on; if the measurement failed, its
  // exception is rethrown here.
  if (!measureHere) return future.get();
  try {
    auto table = std::make_shared<const tqvanalysis::ObjectTable>(tqvanalysis::objectTable(r, seqindex, binlayer));
    promise.set_value(table);
    std::lock_guard lock(mu_);
    // The entry is searched for again by key because the lock was released meanwhile. An empty
    // table counts as 1, since 0 means still being measured and would shield it from trim().
    for (Entry& e : items_)
      if (e.key == key) e.objects = std::max<size_t>(1, table->count());
    trim();
    return table;
  } catch (...) {
    // A failure is not kept: the next request measures again.
    promise.set_exception(std::current_exception());
    std::lock_guard lock(mu_);
    items_.remove_if([&](const Entry& e) { return e.key == key && e.objects == 0; });
    throw;
  }
}

void ObjectTableCache::trim() {
  size_t objects = 0, tables = 0;
  // Walks from newest to oldest, counting what is kept. With a limit of 100 objects and tables of
  // 60, 50 and 30, the 50 is dropped (110) and the older 30 stays (90).
  for (auto it = items_.begin(); it != items_.end();) {
    objects += it->objects;
    ++tables;
    // The newest always stays; a table still being measured is never dropped.
    if (tables > 1 && it->objects > 0 && (tables > maxTables_ || objects > maxObjects_)) {
      objects -= it->objects;
      --tables;
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t ObjectTableCache::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::optional<size_t> ObjectPaint::rowOf(uint32_t label) const { return table->rowOf(label); }

ObjectPaint paintFor(const LayerStyle& style, ObjectTablePtr table) {
  ObjectPaint p;
  p.table = std::move(table);
  const size_t n = p.table->count();
  p.shown.assign(n, 1);
  for (const ObjectRange& f : style.filter) {
    // Filters combine as "and". The negated test also hides NaN, which fails both comparisons.
    const std::vector<double> v = tqvanalysis::numericColumn(*p.table, f.column);
    for (size_t i = 0; i < n; ++i)
      if (!(v[i] >= f.min && v[i] <= f.max)) p.shown[i] = 0;
  }
  if (style.colorby) {
    const ColorMap& map = colorMapNamed(style.colorby->colormap);
    const std::vector<double> v = tqvanalysis::numericColumn(*p.table, style.colorby->column);
    const double lo = style.colorby->min, hi = style.colorby->max;
    p.colors.resize(n);
    for (size_t i = 0; i < n; ++i) {
      // With min 10 and max 20, 15 gives 0.5 and colour 128 of 0 … 255. An empty range becomes a
      // threshold at hi instead of a division by zero.
      double t = hi > lo ? (v[i] - lo) / (hi - lo) : (v[i] >= hi ? 1.0 : 0.0);
      // std::clamp passes NaN through, so it must be replaced before it becomes an index.
      if (std::isnan(v[i])) t = 0.0;
      t = std::clamp(t, 0.0, 1.0);
      const auto& c = map.colors[static_cast<size_t>(std::lround(t * 255.0))];
      p.colors[i] = {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0};
    }
  }
  p.selected = style.selected;
  return p;
}

void hideFilteredObjects(tqv::LabelArray& labels, const ObjectPaint& paint) {
  uint32_t last = 0;
  bool lastShown = true;
  for (uint32_t& v : labels.data) {
    if (v == 0) continue;
    // Neighbouring pixels mostly share a label, so the row is looked up only when the label
    // changes. Labels without a row stay visible.
    if (v != last) {
      last = v;
      const auto row = paint.rowOf(v);
      lastShown = !row || paint.shown[*row];
    }
    if (!lastShown) v = 0;
  }
}

std::vector<uint8_t> selectionOutline(const tqv::LabelArray& padded, uint64_t padX, uint64_t padY, uint64_t rows,
                                      uint64_t columns, const std::vector<uint32_t>& selected) {
  std::vector<uint8_t> out(rows * columns, 0);
  if (selected.empty()) return out;
  const auto ph = static_cast<int64_t>(padded.height), pw = static_cast<int64_t>(padded.width);
  auto at = [&](int64_t y, int64_t x) -> uint32_t {
    // Outside the array reads as background, so a selected object is outlined at the level's edge;
    // at an inner tile border the padding must hold the real neighbours.
    if (y < 0 || x < 0 || y >= ph || x >= pw) return 0;
    return padded.data[static_cast<size_t>(y * pw + x)];
  };
  static constexpr int kSteps[][2] = {{-1, 0}, {1, 0}, {0, -1},  {0, 1},  {-2, 0}, {2, 0},
                                      {0, -2}, {0, 2}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
  uint32_t last = 0;
  bool lastSelected = false;
  for (uint64_t ty = 0; ty < rows; ++ty)
    for (uint64_t tx = 0; tx < columns; ++tx) {
      const auto y = static_cast<int64_t>(ty + padY), x = static_cast<int64_t>(tx + padX);
      const uint32_t v = at(y, x);
      if (v == 0) continue;
      // The binary search needs `selected` in ascending order.
      if (v != last) last = v, lastSelected = std::binary_search(selected.begin(), selected.end(), v);
      if (!lastSelected) continue;
      for (const auto& s : kSteps)
        if (at(y + s[0], x + s[1]) != v) {
          out[ty * columns + tx] = 1;
          break;
        }
    }
  return out;
}

}  // namespace tqvserver
