/*
 * Reads, checks, names and writes sets of image annotations in two JSON forms: a plain one of its
 * own and GeoJSON for exchange with other tools. Readers convert single values through small
 * helpers that throw an AnnotationError saying where the input is wrong, then run validate over
 * the whole set for the limits that span annotations. GeoJSON carries both an outline and a "tqv"
 * property with the exact kind and points, so shapes GeoJSON lacks survive a round trip.
 * parseImport picks the reader from the leading bytes or the JSON's shape.
 */
#include "annotations/annotations.h"

#include <cmath>
#include <cstdio>
#include <set>

namespace tqvannotations {

namespace {

using oj = nlohmann::ordered_json;
using nlohmann::json;

// Paired by position with kKinds below: kindNamed finds a name here and returns the kind at the
// same index, so both lists must change together.
constexpr const char* kKindNames[] = {"line", "polyline", "rect", "ellipse", "polygon", "point", "text", "arrow"};
constexpr Kind kKinds[] = {Kind::line,    Kind::polyline, Kind::rect, Kind::ellipse,
                           Kind::polygon, Kind::point,    Kind::text, Kind::arrow};
// Counted in bytes, not characters; it applies to annotation, class and measurement names.
constexpr size_t kMaxNameBytes = 512;
constexpr size_t kMaxAnnotationText = 64 * 1024;

// Being noreturn, it lets colorOf end in a call to it without a return value.
[[noreturn]] void fail(const std::string& what) { throw AnnotationError(what); }

// An object's "type" text, or "" (whatever else is there).
std::string typeOf(const json& v) {
  if (!v.is_object()) return "";
  const auto it = v.find("type");
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// The buffer fits exactly: "#", six hex digits and the terminating null make 8 bytes. Bits above
// the lower 24 are masked away.
std::string colorText(uint32_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
  return buf;
}

// Both accepted forms give the same 0xRRGGBB number: "#0a10ff" and [10, 16, 255] both become
// 659711. A string of another length or without "#" falls through to the last failure.
uint32_t colorOf(const json& v, const std::string& where) {
  if (v.is_string()) {
    const std::string t = v.get<std::string>();
    if (t.size() == 7 && t[0] == '#') {
      uint32_t c = 0;
      // Shifts in one hex digit per step, upper or lower case; the first character that is no hex
      // digit ends the read with an error.
      for (size_t i = 1; i < 7; ++i) {
        const char ch = t[i];
        const int d = ch >= '0' && ch <= '9'   ? ch - '0'
                      : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                      : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                               : -1;
        if (d < 0) fail(where + ": not a colour (#rrggbb): " + t.substr(0, 20));
        c = c * 16 + static_cast<uint32_t>(d);
      }
      return c;
    }
  }
  // [r, g, b] as the field's GeoJSON writes it.
  if (v.is_array() && v.size() == 3) {
    uint32_t c = 0;
    for (const auto& e : v) {
      if (!e.is_number_integer() || e.get<int64_t>() < 0 || e.get<int64_t>() > 255)
        fail(where + ": a colour's parts are whole numbers from 0 to 255");
      c = c * 256 + static_cast<uint32_t>(e.get<int64_t>());
    }
    return c;
  }
  fail(where + ": not a colour (#rrggbb or [r, g, b])");
}

oj rgbArray(uint32_t c) { return oj::array({(c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF}); }

// Too long a text is refused rather than cut, so what is imported is never silently shortened
// here.
std::string textOf(const json& v, const std::string& where, size_t most = kMaxNameBytes) {
  if (!v.is_string()) fail(where + " is not a text");
  std::string t = v.get<std::string>();
  if (t.size() > most) fail(where + " is longer than " + std::to_string(most) + " bytes");
  return t;
}

// The finiteness test has to stand beside the range test, because a NaN compares false with the
// limit and would pass it.
double coordinate(const json& v, const std::string& where) {
  if (!v.is_number()) fail(where + ": a coordinate is not a number");
  const double d = v.get<double>();
  if (!std::isfinite(d) || std::abs(d) > kMaxCoordinate) fail(where + ": a coordinate is not finite or beyond 2^31");
  return d;
}

// The size is checked before memory is reserved for it. Values after x and y, such as a GeoJSON
// altitude, are ignored.
std::vector<Point> pointList(const json& v, const std::string& where) {
  if (!v.is_array()) fail(where + ": points are not a list");
  if (v.size() > kMaxPointsPerAnnotation)
    fail(where + ": more than " + std::to_string(kMaxPointsPerAnnotation) + " points");
  std::vector<Point> out;
  out.reserve(v.size());
  for (const auto& p : v) {
    if (!p.is_array() || p.size() < 2) fail(where + ": a point is not [x, y]");
    out.push_back({coordinate(p[0], where), coordinate(p[1], where)});
  }
  return out;
}

// A null plane gives an empty map, the same as an absent one. Positions are limited to the 32-bit
// signed range.
std::map<std::string, int64_t> planeOf(const json& v, const std::string& where) {
  std::map<std::string, int64_t> out;
  if (v.is_null()) return out;
  if (!v.is_object() || v.size() > 8) fail(where + ": the plane is not an object of up to 8 loop positions");
  for (const auto& [k, i] : v.items()) {
    if (k.empty() || k.size() > 8) fail(where + ": a plane key is not a loop dimension's letter");
    // Keys consist of lower-case ASCII letters or bytes from 0x80 up, which lets a non-ASCII
    // letter in UTF-8 through; the length limit of 8 counts its bytes.
    for (unsigned char ch : k)
      if (!(ch >= 'a' && ch <= 'z') && ch < 0x80) fail(where + ": a plane key is not a loop dimension's letter");
    if (!i.is_number_integer() || i.get<int64_t>() < 0 || i.get<int64_t>() > INT32_MAX)
      fail(where + ": the plane's " + k + " is not a whole number from 0");
    out[k] = i.get<int64_t>();
  }
  return out;
}

// Lenient about entries, strict about the container: a value that is not a finite number is
// dropped, while a wrong container type or more than 1000 entries fails the import.
std::vector<std::pair<std::string, double>> measurementsOf(const json& v, const std::string& where) {
  std::vector<std::pair<std::string, double>> out;
  if (v.is_null()) return out;
  // Either {name: number} or the older [{"name", "value"}] list; non-numbers are left out.
  if (v.is_object()) {
    if (v.size() > 1000) fail(where + ": more than 1000 measurements");
    for (const auto& [k, m] : v.items())
      if (m.is_number() && std::isfinite(m.get<double>()) && k.size() <= kMaxNameBytes)
        out.emplace_back(k, m.get<double>());
  } else if (v.is_array()) {
    if (v.size() > 1000) fail(where + ": more than 1000 measurements");
    for (const auto& m : v)
      if (m.is_object() && m.contains("name") && m["name"].is_string() && m.contains("value") &&
          m["value"].is_number() && std::isfinite(m["value"].get<double>()))
        out.emplace_back(m["name"].get<std::string>().substr(0, kMaxNameBytes), m["value"].get<double>());
  } else {
    fail(where + ": the measurements are not a map of numbers");
  }
  return out;
}

// How many points a kind takes: exact, or at least `least`.
void checkPointCount(const Annotation& a, const std::string& where) {
  // The switch has a case for each kind in the name table. geometryOf indexes points without a
  // check of its own and depends on these counts.
  const size_t n = a.points.size();
  switch (a.kind) {
    case Kind::line:
    case Kind::arrow:
    case Kind::rect:
    case Kind::ellipse:
      if (n != 2) fail(where + ": a " + kindName(a.kind) + " takes two points, not " + std::to_string(n));
      break;
    case Kind::text:
      if (n != 1) fail(where + ": a text takes one point, not " + std::to_string(n));
      break;
    case Kind::polygon:
      if (n < 3) fail(where + ": a polygon takes at least three points");
      break;
    case Kind::polyline:
      if (n < 2) fail(where + ": a polyline takes at least two points");
      break;
    case Kind::point:
      if (n < 1) fail(where + ": a point annotation takes at least one point");
      break;
  }
}

// Builds one annotation from its JSON object. The index is used just for messages, which count
// from 1. Absent and null optional members leave the defaults, and members with other names are
// ignored.
Annotation annotationOf(const json& e, size_t i) {
  const std::string where = "annotation " + std::to_string(i + 1);
  if (!e.is_object()) fail(where + " is not an object");
  Annotation a;
  const auto kind = e.find("kind");
  if (kind == e.end() || !kind->is_string() || !kindNamed(kind->get<std::string>()))
    fail(where + ": the kind is not one of line, rect, ellipse, polygon, polyline, point, text, arrow");
  a.kind = *kindNamed(kind->get<std::string>());
  if (const auto it = e.find("name"); it != e.end() && !it->is_null()) a.name = textOf(*it, where + ": the name");
  // Missing points become an empty list here, which checkPointCount then refuses with a message
  // that fits the kind.
  a.points = pointList(e.value("points", json::array()), where);
  if (const auto it = e.find("class"); it != e.end() && !it->is_null()) a.cls = textOf(*it, where + ": the class");
  if (const auto it = e.find("color"); it != e.end() && !it->is_null()) a.color = colorOf(*it, where);
  if (const auto it = e.find("text"); it != e.end() && !it->is_null())
    a.text = textOf(*it, where + ": the text", kMaxAnnotationText);
  if (const auto it = e.find("plane"); it != e.end()) a.plane = planeOf(*it, where);
  if (const auto it = e.find("hidden"); it != e.end() && !it->is_null()) {
    if (!it->is_boolean()) fail(where + ": hidden is not true or false");
    a.hidden = it->get<bool>();
  }
  if (const auto it = e.find("locked"); it != e.end() && !it->is_null()) {
    if (!it->is_boolean()) fail(where + ": locked is not true or false");
    a.locked = it->get<bool>();
  }
  if (const auto it = e.find("measurements"); it != e.end()) a.measurements = measurementsOf(*it, where);
  // Comes last because it needs both the kind and the points.
  checkPointCount(a, where);
  return a;
}

oj pointsJson(const std::vector<Point>& pts) {
  oj a = oj::array();
  for (const Point& p : pts) a.push_back(oj::array({p.x, p.y}));
  return a;
}

// Assigning by key means that a name listed twice appears once, with its last value.
oj measurementsJson(const Annotation& a) {
  oj m = oj::object();
  for (const auto& [k, v] : a.measurements) m[k] = v;
  return m;
}

oj planeJson(const Annotation& a) {
  oj p = oj::object();
  for (const auto& [k, v] : a.plane) p[k] = v;
  return p;
}

// The GeoJSON geometry of an annotation: its outline as other tools read it.
oj geometryOf(const Annotation& a) {
  // GeoJSON rings repeat their first point at the end, while annotations store them open. The
  // extra array level is there because a Polygon's coordinates are a list of rings.
  auto ring = [](std::vector<Point> pts) {
    if (!pts.empty() && !(pts.front() == pts.back())) pts.push_back(pts.front());
    return oj::array({pointsJson(pts)});
  };
  oj g;
  switch (a.kind) {
    case Kind::rect: {
      // The two points are opposite corners in either order. (5, 8) and (1, 2) give x from 1 to 5
      // and y from 2 to 8, written as a closed ring of five points.
      const Point p = a.points[0], q = a.points[1];
      const double x0 = std::min(p.x, q.x), x1 = std::max(p.x, q.x), y0 = std::min(p.y, q.y), y1 = std::max(p.y, q.y);
      g = {{"type", "Polygon"}, {"coordinates", ring({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}})}};
      break;
    }
    case Kind::ellipse:
      // GeoJSON has no ellipse, so other tools get a many-sided polygon; the kind itself travels
      // in the "tqv" property.
      g = {{"type", "Polygon"}, {"coordinates", ring(ellipseOutline(a.points[0], a.points[1]))}};
      break;
    case Kind::polygon:
      g = {{"type", "Polygon"}, {"coordinates", ring(a.points)}};
      break;
    case Kind::line:
    case Kind::arrow:
    case Kind::polyline:
      g = {{"type", "LineString"}, {"coordinates", pointsJson(a.points)}};
      break;
    case Kind::point:
      if (a.points.size() == 1)
        g = {{"type", "Point"}, {"coordinates", oj::array({a.points[0].x, a.points[0].y})}};
      else
        g = {{"type", "MultiPoint"}, {"coordinates", pointsJson(a.points)}};
      break;
    case Kind::text:
      g = {{"type", "Point"}, {"coordinates", oj::array({a.points[0].x, a.points[0].y})}};
      break;
  }
  // The plane as the field's tools write it (-1: every channel).
  if (a.plane.count("z") || a.plane.count("t")) {
    // Written once z or t is known, with 0 standing in for the other. A plane with just a channel
    // gets no entry here but is still kept in the "tqv" property.
    g["plane"] = {{"c", a.plane.count("c") ? a.plane.at("c") : -1},
                  {"z", a.plane.count("z") ? a.plane.at("z") : 0},
                  {"t", a.plane.count("t") ? a.plane.at("t") : 0}};
  }
  return g;
}

// Undoes the closing done by ring in geometryOf: A, B, C, A becomes the three points A, B, C. A
// ring that arrives open is kept as it is.
std::vector<Point> ringOf(const json& coords, const std::string& where) {
  std::vector<Point> pts = pointList(coords, where);
  if (pts.size() >= 2 && pts.front() == pts.back()) pts.pop_back();
  return pts;
}

// The annotations a plain geometry stands for (no "tqv" property).
std::vector<Annotation> fromGeometry(const json& g, const std::string& where) {
  if (!g.is_object() || !g.contains("type") || !g["type"].is_string()) fail(where + ": the geometry has no type");
  const std::string type = g["type"].get<std::string>();
  // value() returns a copy, which the const reference keeps alive to the end of the function.
  const json& c = g.value("coordinates", json());
  std::vector<Annotation> out;
  // Point counts are not checked here; fromGeoJson does that once the properties are applied.
  auto add = [&](Kind k, std::vector<Point> pts) {
    Annotation a;
    a.kind = k;
    a.points = std::move(pts);
    out.push_back(std::move(a));
  };
  if (type == "Polygon") {
    if (!c.is_array() || c.empty()) fail(where + ": a polygon without rings");
    // Takes the outer ring; inner rings, which are holes in GeoJSON, are not read.
    add(Kind::polygon, ringOf(c[0], where));
  } else if (type == "MultiPolygon") {
    if (!c.is_array() || c.size() > kMaxAnnotations) fail(where + ": a multi-polygon is not a list of polygons");
    for (const auto& poly : c) {
      if (!poly.is_array() || poly.empty()) fail(where + ": a polygon without rings");
      add(Kind::polygon, ringOf(poly[0], where));
    }
  } else if (type == "LineString") {
    std::vector<Point> pts = pointList(c, where);
    // Two points make a line, other counts a polyline. A lone point becomes a polyline too, which
    // checkPointCount later refuses.
    const Kind k = pts.size() == 2 ? Kind::line : Kind::polyline;
    add(k, std::move(pts));
  } else if (type == "MultiLineString") {
    if (!c.is_array() || c.size() > kMaxAnnotations) fail(where + ": a multi-line is not a list of lines");
    for (const auto& line : c) {
      std::vector<Point> pts = pointList(line, where);
      const Kind k = pts.size() == 2 ? Kind::line : Kind::polyline;
      add(k, std::move(pts));
    }
  } else if (type == "Point") {
    // Wraps the single coordinate in a list so that it goes through the same checks as the others.
    add(Kind::point, pointList(json::array({c}), where));
  } else if (type == "MultiPoint") {
    // Stays one annotation with several points, unlike the other multi geometries, which give one
    // annotation per part.
    add(Kind::point, pointList(c, where));
  } else if (type == "GeometryCollection") {
    // Parts are read recursively and take their own planes first; a plane on the collection is
    // applied afterwards and overrides the keys it gives.
    const json& gs = g.value("geometries", json::array());
    if (!gs.is_array() || gs.size() > kMaxAnnotations) fail(where + ": a geometry collection is not a list");
    for (const auto& sub : gs)
      for (Annotation& a : fromGeometry(sub, where)) out.push_back(std::move(a));
  } else {
    fail(where + ": unknown geometry type " + type.substr(0, 40));
  }
  // A plane given by the geometry (c, z, t; -1 for all).
  if (const auto p = g.find("plane"); p != g.end() && p->is_object())
    for (const char* k : {"c", "z", "t"})
      if (p->contains(k) && (*p)[k].is_number_integer() && (*p)[k].get<int64_t>() >= 0 &&
          (*p)[k].get<int64_t>() <= INT32_MAX)
        for (Annotation& a : out) a.plane[k] = (*p)[k].get<int64_t>();
  return out;
}

}  // namespace

const char* kindName(Kind k) {
  switch (k) {
    case Kind::line:
      return "line";
    case Kind::rect:
      return "rect";
    case Kind::ellipse:
      return "ellipse";
    case Kind::polygon:
      return "polygon";
    case Kind::polyline:
      return "polyline";
    case Kind::point:
      return "point";
    case Kind::text:
      return "text";
    case Kind::arrow:
      return "arrow";
  }
  // Reached just for a value outside the listed kinds. kindNamed does not know "?", so such a name
  // could not be read back.
  return "?";
}

// The match is exact and case-sensitive: "rect" is found, "Rect" is not.
std::optional<Kind> kindNamed(std::string_view name) {
  for (size_t i = 0; i < std::size(kKindNames); ++i)
    if (name == kKindNames[i]) return kKinds[i];
  return std::nullopt;
}

// The points are opposite corners of the bounding box, in either order. (0, 0) and (4, 2) give
// centre (2, 1) and radii 2 and 1, so the outline starts at (4, 1). The last point does not repeat
// the first, leaving the closing to the caller. n must not be negative, as it becomes the reserved
// size.
std::vector<Point> ellipseOutline(Point a, Point b, int n) {
  const double cx = (a.x + b.x) / 2, cy = (a.y + b.y) / 2, rx = std::abs(b.x - a.x) / 2, ry = std::abs(b.y - a.y) / 2;
  std::vector<Point> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double t = 2 * M_PI * i / n;
    out.push_back({cx + rx * std::cos(t), cy + ry * std::sin(t)});
  }
  return out;
}

// Repeats the limits of the JSON readers because sets also come from elsewhere, such as the ImageJ
// import. It throws at the first violation and changes nothing.
void validate(const AnnotationSet& set) {
  if (set.items.size() > kMaxAnnotations)
    fail("more than " + std::to_string(kMaxAnnotations) + " annotations: " + std::to_string(set.items.size()));
  // Summed over the set: many annotations, each within its own limit, can still exceed the total.
  size_t points = 0;
  for (size_t i = 0; i < set.items.size(); ++i) {
    const Annotation& a = set.items[i];
    const std::string where = "annotation " + std::to_string(i + 1);
    checkPointCount(a, where);
    if (a.points.size() > kMaxPointsPerAnnotation) fail(where + ": too many points");
    points += a.points.size();
    for (const Point& p : a.points)
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::abs(p.x) > kMaxCoordinate ||
          std::abs(p.y) > kMaxCoordinate)
        fail(where + ": a coordinate is not finite or beyond 2^31");
    if (a.name.size() > kMaxNameBytes || a.cls.size() > kMaxNameBytes) fail(where + ": a name is too long");
    if (a.text.size() > kMaxAnnotationText) fail(where + ": the text is too long");
    // A colour is a 24-bit number; larger values would lose their upper bits in colorText.
    if (a.color && *a.color > 0xFFFFFF) fail(where + ": not a colour");
  }
  if (points > kMaxPointsInAll) fail("more than " + std::to_string(kMaxPointsInAll) + " points in all");
}

// Writes the form that fromJson reads. Members are written even when empty, with null for a
// missing colour, so the objects share one shape.
oj toJson(const AnnotationSet& set) {
  oj list = oj::array();
  for (const Annotation& a : set.items) {
    oj e;
    e["name"] = a.name;
    e["kind"] = kindName(a.kind);
    e["points"] = pointsJson(a.points);
    e["class"] = a.cls;
    e["color"] = a.color ? oj(colorText(*a.color)) : oj(nullptr);
    e["text"] = a.text;
    e["plane"] = planeJson(a);
    e["hidden"] = a.hidden;
    e["locked"] = a.locked;
    e["measurements"] = measurementsJson(a);
    list.push_back(std::move(e));
  }
  oj classes = oj::object();
  for (const auto& [k, c] : set.classColors) classes[k] = colorText(c);
  return {{"version", 1}, {"annotations", std::move(list)}, {"classes", std::move(classes)}};
}

// Unlike fromGeoJson, this leaves empty names empty. The "version" member is not looked at.
AnnotationSet fromJson(const json& value) {
  if (!value.is_object() || !value.contains("annotations") || !value["annotations"].is_array())
    fail("not an annotation set: an object with an \"annotations\" list");
  const json& list = value["annotations"];
  // Checked before the reserve below, so an oversized list costs no memory for annotations.
  if (list.size() > kMaxAnnotations)
    fail("more than " + std::to_string(kMaxAnnotations) + " annotations: " + std::to_string(list.size()));
  AnnotationSet set;
  set.items.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) set.items.push_back(annotationOf(list[i], i));
  if (const auto it = value.find("classes"); it != value.end() && !it->is_null()) {
    if (!it->is_object() || it->size() > 10000) fail("the classes are not a map of colours");
    for (const auto& [k, c] : it->items()) {
      if (k.size() > kMaxNameBytes) fail("a class name is too long");
      set.classColors[k] = colorOf(c, "class " + k.substr(0, 40));
    }
  }
  // The readers above have already checked single annotations; what this adds is the limit on
  // points over the whole set.
  validate(set);
  return set;
}

// Puts the shape in twice: as a geometry for other tools and as kind and points under "tqv" for
// fromGeoJson. Name, class, colour, lock and measurements go into the shared properties, where the
// reader picks them up for both sorts of feature.
oj toGeoJson(const AnnotationSet& set) {
  oj features = oj::array();
  for (const Annotation& a : set.items) {
    oj props;
    props["objectType"] = "annotation";
    props["name"] = a.name;
    if (!a.cls.empty()) {
      const auto c = set.classColors.find(a.cls);
      oj cls = {{"name", a.cls}};
      // Class colours travel on the features that use the class, as this form has no separate
      // class table.
      if (c != set.classColors.end()) cls["color"] = rgbArray(c->second);
      props["classification"] = std::move(cls);
    }
    if (a.color) props["color"] = rgbArray(*a.color);
    props["isLocked"] = a.locked;
    props["measurements"] = measurementsJson(a);
    oj own = {{"kind", kindName(a.kind)}, {"points", pointsJson(a.points)}};
    // Text, plane and hidden are written when they differ from the default; annotationOf fills in
    // the rest.
    if (!a.text.empty()) own["text"] = a.text;
    if (!a.plane.empty()) own["plane"] = planeJson(a);
    if (a.hidden) own["hidden"] = true;
    props["tqv"] = std::move(own);
    features.push_back({{"type", "Feature"}, {"geometry", geometryOf(a)}, {"properties", std::move(props)}});
  }
  return {{"type", "FeatureCollection"}, {"features", std::move(features)}};
}

AnnotationSet fromGeoJson(const json& value) {
  const json* features = nullptr;
  // Declared outside the branches because features may point to it for the rest of the function.
  json single;
  if (value.is_object() && typeOf(value) == "FeatureCollection" && value.contains("features") &&
      value["features"].is_array()) {
    features = &value["features"];
  } else if (value.is_object() && typeOf(value) == "Feature") {
    // A lone Feature is wrapped in a list so that one loop serves the three accepted forms.
    single = json::array({value});
    features = &single;
  } else if (value.is_array()) {
    features = &value;
  } else {
    fail("not GeoJSON: a FeatureCollection, a Feature or a list of features");
  }
  if (features->size() > kMaxAnnotations) fail("more than " + std::to_string(kMaxAnnotations) + " features");
  AnnotationSet set;
  for (size_t i = 0; i < features->size(); ++i) {
    const json& f = (*features)[i];
    const std::string where = "feature " + std::to_string(i + 1);
    if (!f.is_object() || typeOf(f) != "Feature") fail(where + " is not a Feature");
    const json props = f.contains("properties") && f["properties"].is_object() ? f["properties"] : json::object();
    std::vector<Annotation> made;
    if (props.contains("tqv") && props["tqv"].is_object()) {
      json own = props["tqv"];
      // The geometry is not read in this case: kind and points come from the "tqv" property, which
      // can tell a rect or an arrow from a plain polygon or line.
      made.push_back(annotationOf(own, i));
    } else {
      if (!f.contains("geometry") || f["geometry"].is_null()) continue;  // nothing to draw
      made = fromGeometry(f["geometry"], where);
    }
    // The properties go to each annotation the feature produced, so three polygons of one
    // MultiPolygon share name, class and colour.
    for (Annotation& a : made) {
      if (props.contains("name") && props["name"].is_string()) a.name = textOf(props["name"], where + ": the name");
      if (const auto c = props.find("classification"); c != props.end() && c->is_object()) {
        if (c->contains("name") && (*c)["name"].is_string()) a.cls = textOf((*c)["name"], where + ": the class");
        // A colour needs a class name to be filed under. When features disagree on a class's
        // colour, the last one read wins.
        if (c->contains("color") && !a.cls.empty()) set.classColors[a.cls] = colorOf((*c)["color"], where);
      }
      if (props.contains("color") && !props["color"].is_null()) a.color = colorOf(props["color"], where);
      if (props.contains("isLocked") && props["isLocked"].is_boolean()) a.locked = props["isLocked"].get<bool>();
      if (props.contains("measurements")) a.measurements = measurementsOf(props["measurements"], where);
      // Catches counts that fromGeometry lets through, such as a ring with two distinct points.
      checkPointCount(a, where);
      set.items.push_back(std::move(a));
      // The limit on features is not enough, since one multi geometry can give many annotations.
      if (set.items.size() > kMaxAnnotations) fail("more than " + std::to_string(kMaxAnnotations) + " annotations");
    }
  }
  validate(set);
  nameUnnamed(set);
  return set;
}

// Numbers annotations by their place among those of the same kind, counting the named ones too. If
// the third polygon has no name it becomes "Polygon 3", or "Polygon 3 2" if that is taken.
void nameUnnamed(AnnotationSet& set) {
  static const std::map<Kind, const char*> titles = {
      {Kind::line, "Line"},         {Kind::rect, "Rectangle"}, {Kind::ellipse, "Ellipse"}, {Kind::polygon, "Polygon"},
      {Kind::polyline, "Polyline"}, {Kind::point, "Point"},    {Kind::text, "Text"},       {Kind::arrow, "Arrow"}};
  std::map<Kind, size_t> seen;
  for (Annotation& a : set.items) {
    const size_t n = ++seen[a.kind];
    // The new name is stored at once, so the next uniqueName call sees it.
    if (a.name.empty()) a.name = uniqueName(set, std::string(titles.at(a.kind)) + " " + std::to_string(n));
  }
}

// Tries the binary signatures before JSON: "PK" opens a ZIP archive and "Iout" an ImageJ ROI. The
// size limit comes first, so nothing larger gets parsed.
AnnotationSet parseImport(std::string_view bytes) {
  if (bytes.size() > kMaxTextBytes) fail("the import is larger than 16 MiB");
  if (bytes.size() >= 4 && bytes.substr(0, 2) == "PK") return fromImageJZip(bytes);
  if (bytes.size() >= 4 && bytes.substr(0, 4) == "Iout") {
    AnnotationSet set;
    set.items = fromImageJRoi(bytes);
    validate(set);
    return set;
  }
  // With exceptions turned off, a syntax error gives a discarded value, which becomes the usual
  // AnnotationError below.
  const json value = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded()) fail("the import is neither JSON nor an ImageJ ROI set");
  // An "annotations" member marks the set's own form; other JSON is left to fromGeoJson, which
  // refuses what it does not know.
  if (value.is_object() && value.contains("annotations")) return fromJson(value);
  return fromGeoJson(value);
}

std::string uniqueName(const AnnotationSet& set, const std::string& base) {
  std::set<std::string> used;
  for (const Annotation& a : set.items) used.insert(a.name);
  if (!used.count(base)) return base;
  // Ends because the set is finite: with k names in use, one of the first k + 1 candidates is
  // free. Numbering starts at 2, as the bare name counts as the first.
  for (size_t i = 2;; ++i) {
    std::string n = base + " " + std::to_string(i);
    if (!used.count(n)) return n;
  }
}

}  // namespace tqvannotations
