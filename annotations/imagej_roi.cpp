// ImageJ's binary ROI format: a 64-byte big-endian header ("Iout", version, type, the bounds as
// 16-bit top, left, bottom, right, the coordinate count), the coordinates (16-bit offsets from
// the bounds, then 32-bit float absolute ones when the ROI has sub-pixel resolution), and a
// second 64-byte header with the hyperstack position, the name and the properties (UTF-16).
#include <zip.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>

#include "annotations/annotations.h"

namespace tqvannotations {

namespace {

// Header offsets.
constexpr size_t VERSION = 4, TYPE = 6, TOP = 8, LEFT = 10, BOTTOM = 12, RIGHT = 14, N_COORDINATES = 16, X1 = 18,
                 Y1 = 22, X2 = 26, Y2 = 30, SIZE = 18, STROKE_WIDTH = 34, SHAPE_ROI_SIZE = 36, STROKE_COLOR = 40,
                 SUBTYPE = 48, OPTIONS = 50, ARROW_STYLE = 52, FLOAT_PARAM = 52, ARROW_HEAD_SIZE = 53, POSITION = 56,
                 HEADER2_OFFSET = 60, COORDINATES = 64;
// Second header offsets.
constexpr size_t C_POSITION = 4, Z_POSITION = 8, T_POSITION = 12, NAME_OFFSET = 16, NAME_LENGTH = 20,
                 ROI_PROPS_OFFSET = 40, ROI_PROPS_LENGTH = 44;
// Used when writing, to append the zeroed block, and when reading, as the least room that must
// remain after the offset before the block is believed.
constexpr size_t HEADER2_SIZE = 64;
// The type byte of the file. The names are unscoped, so a bare rect or polygon here is the stored
// number, while the annotation's own kinds are written Kind::rect, Kind::polygon.
enum RoiType : uint8_t {
  polygon = 0,
  rect = 1,
  oval = 2,
  line = 3,
  freeline = 4,
  polyline = 5,
  noRoi = 6,
  freehand = 7,
  traced = 8,
  angle = 9,
  point = 10
};
// A subtype has meaning only together with its type: the reader looks for text and rotated
// rectangles on rect, arrows on line and rotated ellipses on oval.
constexpr int SUB_TEXT = 1, SUB_ARROW = 2, SUB_ELLIPSE = 3, SUB_ROTATED_RECT = 5;
// With this bit set, a point list carries floats behind its 16-bit offsets, and a rectangle or
// oval carries its box as floats in X1 ... Y2.
constexpr int OPT_SUB_PIXEL = 128;
// The version decides what the reader below believes: sub-pixel points from 222, float boxes from
// 223, the 32-bit point count from 227. Writing a lower number would make it ignore parts that
// toImageJRoi stores.
constexpr int kVersion = 228;

// Being noreturn, it can end a branch or the default case of a switch without a value or a break
// after it.
[[noreturn]] void fail(const std::string& what) { throw AnnotationError(what); }

// ---- reading, every access checked ----
class Bytes {
 public:
  // Holds a view, not a copy: the bytes must outlive the object. The name only serves to begin the
  // error messages.
  Bytes(std::string_view b, std::string name) : b_(b), name_(std::move(name)) {}
  size_t size() const { return b_.size(); }
  void need(size_t at, size_t n) const {
    // Written as a subtraction so that a huge offset or length from the file cannot wrap the sum.
    // The first test keeps the subtraction from going below zero. With 10 bytes, at 8 and n 4: 4 >
    // 2 fails.
    if (at > b_.size() || n > b_.size() - at) fail(name_ + ": the ROI file is cut short");
  }
  uint8_t u8(size_t at) const {
    need(at, 1);
    return static_cast<uint8_t>(b_[at]);
  }
  // The same 16 bits read as two's complement, 0xFFFF being -1, so bounds left of or above the
  // image origin keep their sign.
  int16_t i16(size_t at) const { return static_cast<int16_t>(u16(at)); }
  uint16_t u16(size_t at) const {
    need(at, 2);
    // Each byte goes through uint8_t first: a plain char may be signed, and one from 0x80 up would
    // then spread its sign over the high bits. The bytes 01 2C give 300.
    return static_cast<uint16_t>(static_cast<uint8_t>(b_[at]) << 8 | static_cast<uint8_t>(b_[at + 1]));
  }
  int32_t i32(size_t at) const { return static_cast<int32_t>(u32(at)); }
  uint32_t u32(size_t at) const {
    need(at, 4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(b_[at + i]);
    return v;
  }
  float f32(size_t at) const {
    // u32 has already settled the byte order, so the bits can be copied as they are into the
    // float.
    const uint32_t v = u32(at);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }
  /// n UTF-16 (big-endian) code units from `at` as UTF-8.
  std::string utf16(size_t at, size_t n) const {
    // Limits the length before it is doubled and before any text is built from it.
    if (n > (1u << 20)) fail(name_ + ": a text of the ROI is too long");
    need(at, n * 2);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      uint32_t c = u16(at + 2 * i);
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
        const uint32_t d = u16(at + 2 * i + 2);
        // Joins a surrogate pair and skips its second unit: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600. If the next unit is no low surrogate, it is not consumed and is read
        // as a character of its own.
        if (d >= 0xDC00 && d < 0xE000) c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00), ++i;
      }
      // A surrogate without its pair has no character: the replacement character stands for it.
      if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        // Two bytes hold 11 bits, five in the lead byte and six in the next: 0xE9 becomes C3 A9.
        // The branches below follow the same pattern for 16 and 21 bits.
        out += static_cast<char>(0xC0 | c >> 6), out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12), out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | c >> 18), out += static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)), out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  const std::string& name() const { return name_; }

 private:
  std::string_view b_;
  std::string name_;
};

double checked(double v, const std::string& where) {
  // Exactly 2^31 in either direction still passes. The value is handed back so that the check can
  // wrap a read in the middle of an expression.
  if (!std::isfinite(v) || std::abs(v) > kMaxCoordinate) fail(where + ": a coordinate is not finite or beyond 2^31");
  return v;
}

// Properties "key: value" lines.
std::map<std::string, std::string> propertiesOf(const std::string& text) {
  // The line is split at its first colon, so a value may contain colons itself. A line without one
  // is skipped, and of two lines with the same key the later wins.
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      if (!v.empty() && v.front() == ' ') v.erase(0, 1);
      out[line.substr(0, colon)] = v;
    }
    start = end + 1;
  }
  return out;
}

// ---- writing ----
void put16(std::string& b, size_t at, int v) {
  // Overwrites bytes that must already be there; the append functions below grow the buffer
  // instead. Only the low 16 bits are kept, so -1 is stored as FF FF and comes back as -1 through
  // i16.
  b[at] = static_cast<char>((v >> 8) & 0xFF);
  b[at + 1] = static_cast<char>(v & 0xFF);
}
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}
void putF(std::string& b, size_t at, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  put32(b, at, v);
}
void append16(std::string& b, int v) {
  b += static_cast<char>((v >> 8) & 0xFF);
  b += static_cast<char>(v & 0xFF);
}
void append32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}
void appendF(std::string& b, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  append32(b, v);
}
/// UTF-8 as UTF-16 code units.
std::vector<uint16_t> utf16Of(const std::string& s) {
  // Takes the input as well-formed UTF-8: the lead byte alone decides the length of a sequence.
  std::vector<uint16_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80)
      cp = c, n = 1;
    else if ((c >> 5) == 6)
      cp = c & 0x1F, n = 2;
    else if ((c >> 4) == 14)
      cp = c & 0x0F, n = 3;
    else
      cp = c & 0x07, n = 4;
    // The bound on i + k stops a sequence that is cut off at the end of the string from reading
    // past it.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // The reverse of the joining in Bytes::utf16: 0x1F600 less 0x10000 is 0xF600, whose upper
      // ten bits give D83D and lower ten DE00.
      cp -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
  }
  return out;
}

// Decides whether a shape needs floats at all: whole-number coordinates are fully held by the
// 16-bit fields.
bool fractional(const std::vector<Point>& pts) {
  for (const Point& p : pts)
    if (p.x != std::floor(p.x) || p.y != std::floor(p.y)) return true;
  return false;
}

// Gives for example "m=2,p=0", in the key order of the map. fromImageJRoi splits it again at the
// commas and equals signs.
std::string planeText(const std::map<std::string, int64_t>& plane) {
  std::string t;
  for (const auto& [k, v] : plane) t += (t.empty() ? "" : ",") + k + "=" + std::to_string(v);
  return t;
}

}  // namespace

// Builds the file front to back: first header, shape data, second header, name, properties. Each
// stored offset is the buffer's size just before its part is appended, so the parts must be
// appended in this order and nothing may be inserted earlier afterwards.
std::string toImageJRoi(const Annotation& a) {
  std::string b(64, '\0');
  b.replace(0, 4, "Iout");
  put16(b, VERSION, kVersion);
  // Without points these stay infinite, and the range test below would then hold, which is why
  // emptiness is tested on its own.
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const Point& p : a.points)
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
  // Checked before any conversion: a coordinate far out (or not a number) has no int.
  if (a.points.empty() || !(x0 >= -32768 && y0 >= -32768 && x1 <= 32767 && y1 <= 32767))
    fail("annotation " + a.name + " lies beyond what an ImageJ ROI holds (coordinates -32768 ... 32767)");
  // Rounded outwards so that the whole-pixel box encloses the shape: x from 10.3 to 20.7 gives
  // left 10 and right 21. Since left and top are the floor of the smallest coordinates, the
  // offsets stored from them are not negative.
  const int left = static_cast<int>(std::floor(x0)), top = static_cast<int>(std::floor(y0));
  const int right = static_cast<int>(std::ceil(x1)), bottom = static_cast<int>(std::ceil(y1));
  put16(b, TOP, top);
  put16(b, LEFT, left);
  put16(b, BOTTOM, bottom);
  put16(b, RIGHT, right);
  int options = 0;
  uint8_t type = rect;
  int subtype = 0;
  switch (a.kind) {
    case Kind::rect:
    case Kind::ellipse:
      type = a.kind == Kind::rect ? rect : oval;
      // A box on whole pixels needs nothing beyond the bounds already written; the reader then
      // rebuilds it from those.
      if (fractional(a.points)) {
        options |= OPT_SUB_PIXEL;
        putF(b, X1, static_cast<float>(x0));
        putF(b, Y1, static_cast<float>(y0));
        // For a box these two fields are width and height, not the opposite corner: corners at x
        // 1.5 and 4 store 1.5 and 2.5. The reader adds them up again.
        putF(b, X2, static_cast<float>(x1 - x0));
        putF(b, Y2, static_cast<float>(y1 - y0));
      }
      break;
    case Kind::line:
    case Kind::arrow:
      type = line;
      // Needs two points. They are stored as absolute floats whether fractional or not, in their
      // order, which for an arrow tells its direction.
      putF(b, X1, static_cast<float>(a.points[0].x));
      putF(b, Y1, static_cast<float>(a.points[0].y));
      putF(b, X2, static_cast<float>(a.points[1].x));
      putF(b, Y2, static_cast<float>(a.points[1].y));
      if (a.kind == Kind::arrow) {
        // The subtype is what makes the reader return an arrow rather than a line; it does not
        // read the style and head size.
        subtype = SUB_ARROW;
        b[ARROW_STYLE] = 0;  // filled
        b[ARROW_HEAD_SIZE] = 10;
      }
      break;
    case Kind::polygon:
    case Kind::polyline:
    case Kind::point: {
      type = a.kind == Kind::polygon ? polygon : a.kind == Kind::polyline ? polyline : point;
      const size_t n = a.points.size();
      if (n > 65535) {
        // A count too large for 16 bits is marked by a zero, and the real one goes to SIZE: 70000
        // points write 0 here and 70000 there. SIZE shares its bytes with X1, which a point list
        // does not use.
        put16(b, N_COORDINATES, 0);
        put32(b, SIZE, static_cast<uint32_t>(n));
      } else {
        put16(b, N_COORDINATES, static_cast<int>(n));
      }
      // All x first, then all y, as offsets from the bounds: with left 10, an x of 12.7 is stored
      // as 2.
      for (const Point& p : a.points) append16(b, static_cast<int>(std::floor(p.x)) - left);
      for (const Point& p : a.points) append16(b, static_cast<int>(std::floor(p.y)) - top);
      if (fractional(a.points)) {
        options |= OPT_SUB_PIXEL;
        // Again all x before all y, but absolute. The 16-bit offsets stay in front of them, and
        // the reader steps over those n * 4 bytes to find the floats.
        for (const Point& p : a.points) appendF(b, static_cast<float>(p.x));
        for (const Point& p : a.points) appendF(b, static_cast<float>(p.y));
      }
      break;
    }
    case Kind::text: {
      type = rect;
      subtype = SUB_TEXT;
      // The text's box: the anchor and a size for 12-point type.
      const std::vector<uint16_t> font = utf16Of("SansSerif"), text = utf16Of(a.text);
      put16(b, BOTTOM, top + 17);
      // Seven pixels for each UTF-16 unit and at least 8, so "abc" gets 21. The box is only for
      // display in ImageJ: the reader takes just its top-left corner.
      put16(b, RIGHT, left + std::max<int>(8, static_cast<int>(7 * text.size())));
      // The order is fixed: size, style, both lengths, then both texts. The reader finds the
      // lengths at 8 and 12 bytes into this block and the font name at 16. Lengths count UTF-16
      // units, not bytes.
      append32(b, 12);  // size
      append32(b, 0);   // style
      append32(b, static_cast<uint32_t>(font.size()));
      append32(b, static_cast<uint32_t>(text.size()));
      for (uint16_t c : font) append16(b, c);
      for (uint16_t c : text) append16(b, c);
      appendF(b, 0.0f);  // angle
      break;
    }
  }
  b[TYPE] = static_cast<char>(type);
  put16(b, SUBTYPE, subtype);
  put16(b, OPTIONS, options);
  put16(b, STROKE_WIDTH, 0);
  // The full alpha byte marks a colour as given: black becomes 0xFF000000 and so stays distinct
  // from 0, which means none.
  put32(b, STROKE_COLOR, a.color ? 0xFF000000u | *a.color : 0u);

  // The second header: position, name, properties.
  const size_t h2 = b.size();
  // Three whole-pixel vertices take 12 bytes, for example, so the second header then begins at 76.
  put32(b, HEADER2_OFFSET, static_cast<uint32_t>(h2));
  b.append(HEADER2_SIZE, '\0');
  auto pos = [&](const char* k) -> uint32_t {
    const auto it = a.plane.find(k);
    // Zero in the file means no position, so the first plane, index 0, has to be written as 1.
    return it == a.plane.end() ? 0 : static_cast<uint32_t>(it->second + 1);
  };
  put32(b, h2 + C_POSITION, pos("c"));
  put32(b, h2 + Z_POSITION, pos("z"));
  put32(b, h2 + T_POSITION, pos("t"));
  const std::vector<uint16_t> name = utf16Of(a.name);
  // Taken after the second header has been appended, so the name starts right behind it.
  put32(b, h2 + NAME_OFFSET, static_cast<uint32_t>(b.size()));
  put32(b, h2 + NAME_LENGTH, static_cast<uint32_t>(name.size()));
  for (uint16_t c : name) append16(b, c);
  // What ImageJ has no field for.
  std::string props;
  // The reader uses this line only to turn a shape that arrives as a rectangle back into an
  // ellipse; an oval is already one by its type.
  if (a.kind == Kind::ellipse) props += "tqv.kind: ellipse\n";
  if (!a.cls.empty()) props += "tqv.class: " + a.cls + "\n";
  std::map<std::string, int64_t> others;
  // These three already have fields of their own in the second header.
  for (const auto& [k, v] : a.plane)
    if (k != "c" && k != "z" && k != "t") others[k] = v;
  if (!others.empty()) props += "tqv.plane: " + planeText(others) + "\n";
  if (a.hidden) props += "tqv.hidden: true\n";
  // Without properties the offset and length stay zero, which the reader takes as none.
  if (!props.empty()) {
    const std::vector<uint16_t> p = utf16Of(props);
    put32(b, h2 + ROI_PROPS_OFFSET, static_cast<uint32_t>(b.size()));
    put32(b, h2 + ROI_PROPS_LENGTH, static_cast<uint32_t>(p.size()));
    for (uint16_t c : p) append16(b, c);
  }
  return b;
}

// Text as valid UTF-8: every byte that does not start or continue a well-formed sequence becomes
// the replacement character (names of archive entries are whatever their writer put there).
static std::string validUtf8(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    // Length by lead byte; 0 for a stray continuation byte or one that can start no sequence.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= t.size();
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; ok && k < n; ++k) {
      const auto d = static_cast<unsigned char>(t[i + k]);
      ok = (d >> 6) == 2;
      cp = cp << 6 | (d & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond Unicode are not characters either.
    ok = ok && !(n == 2 && cp < 0x80) && !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
         !(cp >= 0xD800 && cp < 0xE000);
    if (ok) {
      out.append(t, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so that a good character after a broken lead byte survives: C3
      // 41 gives a replacement character and then "A".
      ++i;
    }
  }
  return out;
}

// Collects name, plane, colour and properties in one annotation first, then fills in its shape, or
// uses it as the template for each part of a composite. Reads go through Bytes, so a file cut
// short throws instead of giving a partial result.
std::vector<Annotation> fromImageJRoi(std::string_view bytes, const std::string& rawEntryName) {
  const std::string entryName = validUtf8(rawEntryName);
  const std::string where = entryName.empty() ? std::string("the ROI") : entryName;
  const Bytes r(bytes, where);
  // Covers all the fixed fields of the first header at once.
  r.need(0, 64);
  if (bytes.substr(0, 4) != "Iout") fail(where + ": not an ImageJ ROI (no \"Iout\")");
  const int version = r.u16(VERSION);
  const uint8_t type = r.u8(TYPE);
  const double top = r.i16(TOP), left = r.i16(LEFT), bottom = r.i16(BOTTOM), right = r.i16(RIGHT);
  const int subtype = r.i16(SUBTYPE);
  const int options = r.i16(OPTIONS);
  const bool subPixel = version >= 222 && (options & OPT_SUB_PIXEL);
  size_t n = r.u16(N_COORDINATES);

  Annotation a;
  // The second header: name, hyperstack position, properties.
  std::map<std::string, std::string> props;
  const uint32_t h2 = version >= 218 ? r.u32(HEADER2_OFFSET) : 0;
  // An offset inside the first header, or one with too little room behind it, is no error: the ROI
  // is read without what the second header would give.
  const bool hasH2 = h2 >= 64 && h2 <= bytes.size() && bytes.size() - h2 >= HEADER2_SIZE;
  if (hasH2) {
    const uint32_t nameOffset = r.u32(h2 + NAME_OFFSET), nameLength = r.u32(h2 + NAME_LENGTH);
    // Zero for either means no name, but a non-zero offset pointing outside the file fails.
    if (nameOffset > 0 && nameLength > 0) a.name = r.utf16(nameOffset, nameLength);
    for (auto [k, off] : {std::pair{"c", C_POSITION}, std::pair{"z", Z_POSITION}, std::pair{"t", T_POSITION}}) {
      const int32_t v = r.i32(h2 + off);
      // Positions count from 1 in the file: 4 becomes index 3, and 0 leaves the dimension unset.
      if (v > 0) a.plane[k] = v - 1;
    }
    if (version >= 228 || h2 + ROI_PROPS_LENGTH + 4 <= bytes.size()) {
      const uint32_t po = r.u32(h2 + ROI_PROPS_OFFSET), pl = r.u32(h2 + ROI_PROPS_LENGTH);
      if (po > 0 && pl > 0) props = propertiesOf(r.utf16(po, pl));
    }
  }
  if (a.name.empty()) {
    a.name = entryName;
    // "cell.roi" gives "cell"; a bare ".roi" is kept, as cutting it would leave no name.
    if (a.name.size() > 4 && a.name.substr(a.name.size() - 4) == ".roi") a.name.resize(a.name.size() - 4);
  }
  // A plain stack position, when no hyperstack position is given: taken as the Z plane.
  if (a.plane.empty() && version >= 218) {
    const int32_t p = r.i32(POSITION);
    if (p > 0) a.plane["z"] = p - 1;
  }
  const uint32_t argb = r.u32(STROKE_COLOR);
  // An alpha of zero means that no stroke colour was set, whatever the other three bytes are.
  if (argb >> 24) a.color = argb & 0xFFFFFF;
  if (const auto it = props.find("tqv.class"); it != props.end()) a.cls = it->second.substr(0, 512);
  if (const auto it = props.find("tqv.hidden"); it != props.end()) a.hidden = it->second == "true";
  if (const auto it = props.find("tqv.plane"); it != props.end()) {
    size_t start = 0;
    const std::string& t = it->second;
    while (start < t.size()) {
      size_t end = t.find(',', start);
      if (end == std::string::npos) end = t.size();
      const std::string item = t.substr(start, end - start);
      const size_t eq = item.find('=');
      // Keys of one to eight bytes are accepted. An item that does not fit is skipped without
      // failing the ROI: "m=2" is taken, while "m=2x" is dropped because the number does not reach
      // the end.
      if (eq != std::string::npos && eq > 0 && eq <= 8) {
        char* stop = nullptr;
        const long long v = std::strtoll(item.c_str() + eq + 1, &stop, 10);
        if (stop && *stop == '\0' && v >= 0 && v <= INT32_MAX) a.plane[item.substr(0, eq)] = v;
      }
      start = end + 1;
    }
  }

  std::vector<Annotation> out;
  // A composite ROI: its path, one polygon per closed part.
  const int32_t shapeSize = r.i32(SHAPE_ROI_SIZE);
  // The size counts four-byte floats, and if it is positive it decides the shape in place of the
  // type byte.
  if (shapeSize > 0) {
    if (static_cast<size_t>(shapeSize) > kMaxPointsPerAnnotation * 8) fail(where + ": the composite ROI is too large");
    std::vector<Point> part;
    size_t at = COORDINATES;
    const size_t end = COORDINATES + static_cast<size_t>(shapeSize) * 4;
    r.need(COORDINATES, static_cast<size_t>(shapeSize) * 4);
    // Ends the current part. Fewer than three points enclose nothing and are dropped; otherwise
    // the part takes over name, class, plane and colour from the template. A path made of such
    // short parts alone gives an empty result.
    auto flush = [&] {
      if (part.size() >= 3) {
        Annotation p = a;
        p.kind = Kind::polygon;
        p.points = part;
        out.push_back(std::move(p));
      }
      part.clear();
    };
    auto take = [&](int count) {
      for (int k = 0; k < count; ++k) {
        if (at + 8 > end) fail(where + ": the composite ROI's path is cut short");
        const double x = checked(r.f32(at), where), y = checked(r.f32(at + 4), where);
        at += 8;
        // The control points before the last are still read and checked, so that the position in
        // the path stays right.
        if (k == count - 1) part.push_back({x, y});  // curves by their end points
      }
    };
    while (at + 4 <= end) {
      // Each segment is a code followed by its points: 0 moves, 1 draws a line, 2 and 3 draw
      // curves with two and three points, 4 closes. A triangle is ten floats: 0 x y 1 x y 1 x y 4.
      // Such small whole numbers are exact in a float, so comparing with == works.
      const float seg = r.f32(at);
      at += 4;
      if (seg == 0.0f) {
        // A move starts a new part, so one that was not closed is finished here, as it is after
        // the loop.
        flush();
        take(1);
      } else if (seg == 1.0f) {
        take(1);
      } else if (seg == 2.0f) {
        take(2);
      } else if (seg == 3.0f) {
        take(3);
      } else if (seg == 4.0f) {
        flush();
      } else {
        fail(where + ": the composite ROI's path has an unknown segment");
      }
      if (part.size() > kMaxPointsPerAnnotation) fail(where + ": too many points");
    }
    flush();
    // A single part keeps the plain name; two parts of "cell" become "cell (1)" and "cell (2)".
    if (out.size() > 1)
      for (size_t i = 0; i < out.size(); ++i) out[i].name = a.name + " (" + std::to_string(i + 1) + ")";
    return out;
  }

  switch (type) {
    case rect:
    case oval: {
      if (type == rect && subtype == SUB_TEXT) {
        // Both lengths are limited before they are used in an offset. The font name is stepped
        // over: with the nine letters of "SansSerif" the text starts at 64 + 16 + 18 = 98.
        const int32_t fontLength = r.i32(COORDINATES + 8), textLength = r.i32(COORDINATES + 12);
        if (fontLength < 0 || textLength < 0 || fontLength > 1024 || textLength > 65536)
          fail(where + ": the text ROI's lengths are out of range");
        a.kind = Kind::text;
        a.text = r.utf16(COORDINATES + 16 + static_cast<size_t>(fontLength) * 2, static_cast<size_t>(textLength));
        while (!a.text.empty() && (a.text.back() == '\n' || a.text.back() == '\r')) a.text.pop_back();
        // The anchor comes from the 16-bit bounds and is therefore on whole pixels.
        a.points = {{left, top}};
        break;
      }
      if (type == oval && subtype == SUB_ELLIPSE) {
        // A rotated ellipse: its major axis and aspect ratio, as its outline.
        const double ax = checked(r.f32(X1), where), ay = checked(r.f32(Y1), where);
        const double bx = checked(r.f32(X2), where), by = checked(r.f32(Y2), where);
        const double ratio = r.f32(FLOAT_PARAM);
        if (!std::isfinite(ratio) || ratio < 0 || ratio > 1e6)
          fail(where + ": the ellipse's aspect ratio is out of range");
        // X1 ... Y2 are the ends of the major axis here. Ends (0, 0) and (10, 0) with ratio 0.5
        // give the centre (5, 0), half axes 5 and 2.5 and angle 0, so the outline passes through
        // (10, 0) and (5, 2.5).
        const double cx = (ax + bx) / 2, cy = (ay + by) / 2, major = std::hypot(bx - ax, by - ay) / 2,
                     minor = major * ratio, phi = std::atan2(by - ay, bx - ax);
        // Kind::ellipse is an upright box of two corners and cannot hold a rotation, hence a
        // polygon with a vertex every five degrees.
        a.kind = Kind::polygon;
        for (int i = 0; i < 72; ++i) {
          const double t = 2 * M_PI * i / 72;
          a.points.push_back({cx + major * std::cos(t) * std::cos(phi) - minor * std::sin(t) * std::sin(phi),
                              cy + major * std::cos(t) * std::sin(phi) + minor * std::sin(t) * std::cos(phi)});
        }
        break;
      }
      // The bounds serve unless the file has a float box, which then replaces all four values.
      double x = left, y = top, w = right - left, h = bottom - top;
      if (subPixel && version >= 223) {
        x = checked(r.f32(X1), where), y = checked(r.f32(Y1), where);
        w = checked(r.f32(X2), where), h = checked(r.f32(Y2), where);
      }
      a.kind = type == rect ? Kind::rect : Kind::ellipse;
      if (type == rect && subtype == SUB_ROTATED_RECT) a.kind = Kind::rect;  // read as its bounds
      a.points = {{x, y}, {x + w, y + h}};
      break;
    }
    case line:
      a.kind = subtype == SUB_ARROW ? Kind::arrow : Kind::line;
      a.points = {{checked(r.f32(X1), where), checked(r.f32(Y1), where)},
                  {checked(r.f32(X2), where), checked(r.f32(Y2), where)}};
      break;
    case polygon:
    case freehand:
    case traced:
    case polyline:
    case freeline:
    case angle:
    case point: {
      // The counterpart of the zero written for more than 65535 points. The limit below applies to
      // this count too, before it is multiplied or used for allocation.
      if (n == 0 && version >= 227) {
        const uint32_t big = r.u32(SIZE);
        n = big;
      }
      if (n > kMaxPointsPerAnnotation)
        fail(where + ": more than " + std::to_string(kMaxPointsPerAnnotation) + " points");
      r.need(COORDINATES, n * 4);
      a.points.resize(n);
      if (subPixel) {
        // The floats follow the 16-bit pairs, four bytes per point, with all x before all y.
        const size_t base = COORDINATES + n * 4;
        r.need(base, n * 8);
        for (size_t i = 0; i < n; ++i)
          a.points[i] = {checked(r.f32(base + 4 * i), where), checked(r.f32(base + 4 * n + 4 * i), where)};
      } else {
        for (size_t i = 0; i < n; ++i)
          a.points[i] = {left + r.i16(COORDINATES + 2 * i), top + r.i16(COORDINATES + 2 * n + 2 * i)};
      }
      a.kind = type == point                                             ? Kind::point
               : (type == polygon || type == freehand || type == traced) ? Kind::polygon
                                                                         : Kind::polyline;
      // Shapes with too few points step down: a polygon of two vertices becomes a path, one of a
      // single vertex ends as a point, and none at all fails.
      if (a.kind == Kind::polygon && a.points.size() < 3) a.kind = Kind::polyline;
      if (a.kind == Kind::polyline && a.points.size() < 2) a.kind = Kind::point;
      if (a.points.empty()) fail(where + ": a ROI without points");
      break;
    }
    default:
      fail(where + ": ROI type " + std::to_string(type) + " is not one ImageJ writes for shapes");
  }
  if (props.count("tqv.kind") && props["tqv.kind"] == "ellipse" && a.kind == Kind::rect) a.kind = Kind::ellipse;
  out.push_back(std::move(a));
  return out;
}

namespace {

// Can be passed wherever libzip wants a zip_error_t, and releases what it holds on any way out, a
// throw included.
struct ZipError : zip_error_t {
  ZipError() { zip_error_init(this); }
  ~ZipError() { zip_error_fini(this); }
};

// Separators become "_" so that the archive stays flat. Two annotations named "a/b" give "a_b.roi"
// and "a_b-2.roi". The unchanged name travels inside the ROI, so nothing is lost by this. The
// caller must pass the same set for all entries of an archive.
std::string entryNameFor(const std::string& name, std::set<std::string>& used) {
  std::string base;
  for (char c : name) base += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  if (base.empty()) base = "roi";
  if (base.size() > 120) base.resize(120);
  std::string n = base + ".roi";
  for (int i = 2; used.count(n); ++i) n = base + "-" + std::to_string(i) + ".roi";
  used.insert(n);
  return n;
}

}  // namespace

std::string toImageJZip(const AnnotationSet& set) {
  // Every ROI first: one that ImageJ cannot hold fails before the archive is begun.
  std::vector<std::string> payloads;
  payloads.reserve(set.items.size());
  for (const Annotation& a : set.items) payloads.push_back(toImageJRoi(a));
  ZipError err;
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) fail("cannot make the archive");
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) {
    zip_source_free(src);
    fail("cannot make the archive");
  }
  // zip_close gives up the archive's reference to the source; this extra one keeps the written
  // bytes alive to be read back below.
  zip_source_keep(src);
  std::set<std::string> used;
  bool ok = true;
  for (size_t i = 0; i < set.items.size(); ++i) {
    const std::string& p = payloads[i];
    // libzip does not copy the data and reads it only in zip_close, so payloads must stay
    // unchanged until then.
    zip_source_t* s = zip_source_buffer(za, p.data(), p.size(), 0);
    if (!s || zip_file_add(za, entryNameFor(set.items[i].name, used).c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
      // The archive owns the entry's source only once it has been added; until then it has to be
      // freed here.
      if (s) zip_source_free(s);
      ok = false;
      break;
    }
  }
  if (!ok || zip_close(za) < 0) {
    // A failed zip_close leaves the archive open, so it is discarded in both cases. The free after
    // it drops the reference kept above.
    zip_discard(za);
    zip_source_free(src);
    fail("cannot write the archive");
  }
  std::string out;
  if (zip_source_open(src) == 0) {
    zip_source_seek(src, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    if (size > 0) {
      out.resize(static_cast<size_t>(size));
      // A short read empties the result, so that the test below fails instead of returning half an
      // archive.
      if (zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size)) != size) out.clear();
    }
    zip_source_close(src);
  }
  zip_source_free(src);
  // libzip writes nothing for an archive without entries, so an empty set rightly gives an empty
  // string.
  if (out.empty() && !set.items.empty()) fail("cannot read the written archive");
  return out;
}

AnnotationSet fromImageJZip(std::string_view zipBytes) {
  ZipError err;
  // The source only borrows zipBytes, which must stay valid until the archive is discarded.
  zip_source_t* src = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &err);
  if (!src) fail("not a zip archive");
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) {
    zip_source_free(src);
    fail("not a zip archive, or a damaged one");
  }
  // The archive owns the source from here on, so discarding it releases both on return and on a
  // throw.
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, [](zip_t* z) { zip_discard(z); });
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0 || static_cast<uint64_t>(count) > kMaxArchiveEntries)
    fail("the archive has more than " + std::to_string(kMaxArchiveEntries) + " entries");
  AnnotationSet set;
  uint64_t inflated = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* rawName = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    const std::string name = rawName ? rawName : "";
    // Entries without a name and directories, whose names end in a slash, hold no ROI.
    if (name.empty() || name.back() == '/') continue;
    const size_t slash = name.find_last_of('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // Judged by the last part of the path, so "set/cell.roi" counts. The ending must be in lower
    // case and have something before it.
    if (base.size() < 5 || base.substr(base.size() - 4) != ".roi") continue;  // not a ROI
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!f) fail(name + ": cannot be read from the archive");
    // Read up to what the whole archive may still inflate to, whatever the entry claims.
    std::string data;
    char buf[65536];
    while (true) {
      const zip_int64_t got = zip_fread(f, buf, sizeof buf);
      if (got < 0) {
        // The guard covers the archive only, so the open entry is closed by hand before each
        // throw.
        zip_fclose(f);
        fail(name + ": damaged in the archive");
      }
      if (got == 0) break;
      // Runs on across the entries and is not reset, so many small ones reach the limit just as
      // one large one does.
      inflated += static_cast<uint64_t>(got);
      if (inflated > kMaxArchiveInflated) {
        zip_fclose(f);
        fail("the archive inflates beyond 64 MiB");
      }
      data.append(buf, static_cast<size_t>(got));
    }
    zip_fclose(f);
    // The base name becomes the annotation's name if the ROI has none. A composite may add several
    // annotations, so the limit is tested at each of them.
    for (Annotation& a : fromImageJRoi(data, base)) {
      set.items.push_back(std::move(a));
      if (set.items.size() > kMaxAnnotations) fail("more than " + std::to_string(kMaxAnnotations) + " annotations");
    }
  }
  // Last, because it also checks the limits that hold for the set as a whole.
  validate(set);
  return set;
}

}  // namespace tqvannotations
