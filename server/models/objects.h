// The object tables of the open document, kept per (frame, layer) in a bounded cache so that
// the page's repeated requests and the tiles coloured or filtered by a table measure a frame
// once; and what a tile needs of a table to draw its objects by their values.
#pragma once

#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "analysis/object_table.h"
#include "server/models/document.h"
#include "server/models/render.h"

namespace tqvserver {

using ObjectTablePtr = std::shared_ptr<const tqvanalysis::ObjectTable>;

/// Most-recently-used tables, at most maxTables and (beyond the newest) maxObjects objects in
/// all. Concurrent requests for one table wait for the one measurement.
class ObjectTableCache {
 public:
  explicit ObjectTableCache(size_t maxTables = 64, size_t maxObjects = 4 * tqvanalysis::kMaxObjects)
      : maxTables_(maxTables), maxObjects_(maxObjects) {}
  ObjectTablePtr get(const tqv::TqvReader& r, int64_t seqindex, int64_t binlayer);
  size_t size() const;

 private:
  struct Entry {
    std::pair<int64_t, int64_t> key;
    std::shared_future<ObjectTablePtr> table;
    size_t objects = 0;  // 0 until measured
  };
  void trim();  // with mu_ held
  mutable std::mutex mu_;
  std::list<Entry> items_;
  size_t maxTables_, maxObjects_;
};

/// The table of a layer (by position) in a frame, for tiles drawn by object values.
using ObjectTableSource = std::function<ObjectTablePtr(uint64_t index, size_t layerPosition)>;

/// Per object of a table (by row): whether it is drawn, and its colour when the style colours by
/// a column (else none).
struct ObjectPaint {
  ObjectTablePtr table;
  std::vector<uint8_t> shown;      // one per row
  std::vector<RgbColor> colors;    // one per row, or empty
  std::vector<uint32_t> selected;  // sorted ids
  /// The row of a label, or none for a label the table lacks.
  std::optional<size_t> rowOf(uint32_t label) const;
};

/// The paint of a layer style over its frame's table; fails for a column the table lacks.
ObjectPaint paintFor(const LayerStyle& style, ObjectTablePtr table);

/// Labels (rows × columns) of objects the paint hides become 0.
void hideFilteredObjects(tqv::LabelArray& labels, const ObjectPaint& paint);

/// The highlight of the selected objects: a pixel of a selected object within two pixels (4-
/// neighbour steps) of another label, background or the level's edge. `padded` holds the
/// tile's labels grown by up to two pixels each side; (padX, padY) is where the tile starts.
std::vector<uint8_t> selectionOutline(const tqv::LabelArray& padded, uint64_t padX, uint64_t padY, uint64_t rows,
                                      uint64_t columns, const std::vector<uint32_t>& selected);

}  // namespace tqvserver
