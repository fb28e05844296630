// Annotations of an image: named shapes (lines, rectangles, ellipses, polygons, points, texts,
// arrows) in full-resolution pixel coordinates, with a class, a colour and the plane they belong
// to, kept with the file and exchanged as GeoJSON (as the field's whole-slide tools write it) and
// as ImageJ ROI sets (a zip of .roi files in ImageJ's binary ROI format).
//
// Every reader checks what it reads: a text or archive that is not what it claims, coordinates
// that are not finite or beyond 2^31, too many annotations or points, or an archive that inflates
// beyond its limit fail with AnnotationError and give nothing.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tqvannotations {

class AnnotationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr size_t kMaxAnnotations = 100000;
constexpr size_t kMaxPointsPerAnnotation = 100000;
constexpr size_t kMaxPointsInAll = 4000000;
constexpr size_t kMaxTextBytes = 16 * 1024 * 1024;  // a stored or imported text
constexpr size_t kMaxArchiveEntries = 100000;
constexpr uint64_t kMaxArchiveInflated = uint64_t{64} << 20;  // all entries of a zip together
constexpr double kMaxCoordinate = 2147483648.0;               // 2^31

/// "line", "rect", "ellipse", "polygon", "polyline" (open path, read from other tools), "point"
/// (one or more points), "text", "arrow".
enum class Kind { line, rect, ellipse, polygon, polyline, point, text, arrow };
const char* kindName(Kind k);
std::optional<Kind> kindNamed(std::string_view name);

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Annotation {
  std::string name;
  Kind kind = Kind::rect;
  /// line, arrow: the two ends; rect, ellipse: two opposite corners of the box; polygon,
  /// polyline: the vertices; point: the points; text: its anchor (top-left of the text).
  std::vector<Point> points;
  std::string cls;                       // classification, "" for none
  std::optional<uint32_t> color;         // 0xRRGGBB; none: the class's colour, else the default
  std::string text;                      // text annotations
  std::map<std::string, int64_t> plane;  // loop dimension letter → index; empty: every frame
  bool hidden = false, locked = false;
  std::vector<std::pair<std::string, double>> measurements;
  bool operator==(const Annotation&) const = default;
};

struct AnnotationSet {
  std::vector<Annotation> items;
  std::map<std::string, uint32_t> classColors;  // class name → 0xRRGGBB
  bool operator==(const AnnotationSet&) const = default;
};

/// Checks counts, texts and coordinates; throws AnnotationError naming the first fault.
void validate(const AnnotationSet& set);

/// The native form: {"version": 1, "annotations": [{"name", "kind", "points": [[x, y], …],
/// "class", "color": "#rrggbb" or null, "text", "plane": {"z": 3}, "hidden", "locked",
/// "measurements": {name: number}}], "classes": {name: "#rrggbb"}}.
nlohmann::ordered_json toJson(const AnnotationSet& set);
AnnotationSet fromJson(const nlohmann::json& value);

/// GeoJSON FeatureCollection: Polygon (rectangles and ellipses as their outlines), LineString,
/// Point or MultiPoint in pixel coordinates, properties objectType "annotation", name,
/// classification {name, color [r, g, b]}, color, isLocked, measurements, and the exact shape
/// under "tqv" (kind, points, text, plane, hidden), so a round trip loses nothing.
nlohmann::ordered_json toGeoJson(const AnnotationSet& set);
/// Features with a "tqv" property are taken from it; others from their geometry (a polygon's
/// outer ring; a multi-polygon's polygons one by one). Anything but a FeatureCollection, a
/// Feature or a list of features fails.
AnnotationSet fromGeoJson(const nlohmann::json& value);

/// The outline of an ellipse inscribed in the box of two corners, `n` vertices.
std::vector<Point> ellipseOutline(Point a, Point b, int n = 64);

/// One annotation as an ImageJ .roi file, and back. The plane's "z" and "t" (0-based) become
/// ImageJ's 1-based Z and T position, "c" its C; everything ImageJ has no field for (class,
/// other loop dimensions, hidden) travels in the ROI's properties.
std::string toImageJRoi(const Annotation& a);
/// Every annotation a .roi file holds: one, or one per closed part of a composite ROI.
std::vector<Annotation> fromImageJRoi(std::string_view bytes, const std::string& entryName = "");

/// A zip of .roi files (one per annotation, named by the annotations), and back.
std::string toImageJZip(const AnnotationSet& set);
AnnotationSet fromImageJZip(std::string_view zip);

/// Parses an import: GeoJSON or the native JSON (a JSON text), or an ImageJ ROI set (a zip, or a
/// single .roi file), told apart by their first bytes.
AnnotationSet parseImport(std::string_view bytes);

/// Names every unnamed annotation as the page does: "Rectangle 3" (the third rectangle), unique.
void nameUnnamed(AnnotationSet& set);
/// A name not yet used in the set: base, else "base 2", "base 3", …
std::string uniqueName(const AnnotationSet& set, const std::string& base);

}  // namespace tqvannotations
