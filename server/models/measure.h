// Measurements over the raw samples of the full-resolution frames: the samples along a line
// (nearest pixel, no interpolation) and the statistics of a region (rectangle, ellipse or
// polygon, a pixel belonging to it when its centre does) over one or more frames, with the
// objects of the binary layers the region touches. Frames are walked in strips of rows, so
// nothing is allocated in proportion to the region's size.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace tqv {
class TqvReader;
}

namespace tqvserver {

struct PointXY {
  double x = 0, y = 0;
};

enum class ShapeKind { rect, ellipse, polygon };

/// A region in full-resolution image coordinates: two corners for a rectangle and for the
/// ellipse inscribed in that rectangle, 3 to 1024 vertices for a polygon.
struct Shape {
  ShapeKind kind = ShapeKind::rect;
  std::vector<PointXY> points;
};

/// "rect", "ellipse" or "polygon"; anything else is refused.
ShapeKind parseShapeKind(std::string_view text);

/// A run of pixels [begin, end) of one row.
struct Span {
  int64_t begin = 0, end = 0;
};

/// Which pixels of a width × height image a shape holds: pixel (i, j) belongs to it when its
/// centre (i + 0.5, j + 0.5) is inside the shape (rectangle: min ≤ c < max on each axis;
/// ellipse: ((cx − xc) / rx)² + ((cy − yc) / ry)² ≤ 1; polygon: the even-odd rule with a ray
/// to +x, vertices counted half-open). Rows are answered one at a time, clipped to the image.
class RegionRows {
 public:
  /// Checks the shape (vertex count, finite coordinates).
  RegionRows(const Shape& shape, uint64_t width, uint64_t height);
  /// The rows that may hold pixels of the region: [firstRow, endRow), within the image.
  int64_t firstRow() const { return firstRow_; }
  int64_t endRow() const { return endRow_; }
  /// Appends the spans of row y (ordered, disjoint, within [0, width)).
  void rowSpans(int64_t y, std::vector<Span>& out) const;

 private:
  Shape shape_;
  int64_t width_, height_;
  int64_t firstRow_ = 0, endRow_ = 0;
  // Rectangle: the columns [colBegin_, colEnd_) of every row.
  int64_t colBegin_ = 0, colEnd_ = 0;
  mutable std::vector<double> crossings_;  // polygon scratch: the row's edge crossings
};

/// The raw samples along the segment a–b of frame index (see line_profile's answer).
nlohmann::ordered_json lineProfile(const tqv::TqvReader& r, int64_t index, PointXY a, PointXY b);
/// The statistics of the region over the frames, in the order given.
nlohmann::ordered_json regionStats(const tqv::TqvReader& r, const std::vector<int64_t>& indexes, const Shape& shape);

}  // namespace tqvserver
