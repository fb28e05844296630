/*
 * Turns decoded mappings into custom description items and recorded data columns, and renders both
 * for display. Descriptions go through fromMapping(), which picks the fields belonging to an
 * item's type, and valueAsText() later reads those same fields back. Recorded columns are decoded
 * from a description plus a raw byte block whose layout follows the column type. RecordedData
 * collects the columns, and to_table() turns them into JSON for a table view, with one row per
 * index up to the largest Size. Missing or null scalar fields take defaults, while values of the
 * wrong kind throw.
 */
#include "tqvfile/custom_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/byte_reader.h"
#include "internal/text.h"
#include "tqvfile/treeview_helper.h"

namespace tqv {

namespace {

const LVValue* key(const LVMap& m, std::string_view k) { return m.get(k); }

template <class T, class F>
T valueOr(const LVMap& m, std::string_view k, T def, F conv) {
  const LVValue* v = key(m, k);
  if (!v || v->isNull()) return def;
  try {
    return conv(*v);
  } catch (const TqvError& e) {
    throw ValueError("CustomDescriptionItem." + std::string(k) + ": " + e.what());
  }
}

// Integers may arrive as floating values; those must be whole and in range.
int64_t asInt(const LVValue& v) {
  if (!v.isDouble()) return v.asInt();
  const double d = v.asDouble();
  // NaN fails the comparison with its own floor, and infinities fail the range test. The upper
  // bound is exclusive because 2^63 does not fit int64_t, though it is exactly representable as a
  // double. So 3.0 gives 3 and 2.5 throws.
  if (!(d == std::floor(d)) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    throw ValueError("expected an integer, got " + std::to_string(d));
  return static_cast<int64_t>(d);
}
// These wrappers give valueOr() something it can call as conv(*v), which a pointer to a member
// function would not allow.
std::string asText(const LVValue& v) { return v.asString(); }
double asNum(const LVValue& v) { return v.asDouble(); }
bool asFlag(const LVValue& v) { return v.asBool(); }

// The first key when present, else the second, else the default.
template <class T, class F>
T firstOf(const LVMap& m, std::string_view a, std::string_view b, T def, F conv) {
  if (key(m, a) && !key(m, a)->isNull()) return valueOr(m, a, def, conv);
  return valueOr(m, b, def, conv);
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Leading and trailing white space removed, Unicode white space included (a unit may be
// padded with no-break spaces).
std::string trim(const std::string& s) {
  auto cps = detail::utf8ToCodePoints(s);
  // Text that is not valid UTF-8 is returned untouched, as it has no code points to test.
  if (!cps) return s;
  size_t b = 0, e = cps->size();
  while (b < e && isWhiteSpace((*cps)[b])) ++b;
  while (e > b && isWhiteSpace((*cps)[e - 1])) --e;
  // Text made up only of white space ends with b equal to e and gives an empty string.
  return detail::codePointsToUtf8(
      std::vector<char32_t>(cps->begin() + static_cast<ptrdiff_t>(b), cps->begin() + static_cast<ptrdiff_t>(e)));
}

}  // namespace

CustomDescriptionItem CustomDescriptionItem::fromMapping(const LVMap& m) {
  // The fields may sit directly in the mapping or one level down under CQxText; content points at
  // whichever applies, and the code below reads from there. A null CQxText is not a mapping and
  // throws.
  const LVMap* content = &m;
  if (const LVValue* t = m.get("CQxText")) {
    if (!t->isMap()) throw ValueError("CustomDescriptionItem.CQxText: expected a mapping, got " + t->kindName());
    content = &t->asMap();
  }
  // Without a CQxItem the common fields are read from this empty map, so each one takes its
  // default.
  static const LVMap kEmpty;
  const LVMap* common = &kEmpty;
  if (const LVValue* c = content->get("CQxItem")) {
    if (!c->isMap()) throw ValueError("CustomDescriptionItem.CQxItem: expected a mapping, got " + c->kindName());
    common = &c->asMap();
  }
  CustomDescriptionItem it;
  int64_t type = valueOr(*common, "eType", int64_t{0}, asInt);
  // The range is checked before the cast so that the switch below only meets known types.
  if (type < 0 || type > 6) throw ValueError(std::to_string(type) + " is not a valid CustomDescriptionItemType");
  it.type = static_cast<CustomDescriptionItemType>(type);
  it.id = valueOr(*common, "iID", int64_t{0}, asInt);
  it.name = valueOr(*common, "sName", std::string(), asText);
  it.desc = valueOr(*common, "sDescription", std::string(), asText);
  it.isEmpty = valueOr(*common, "bEmpty", false, asFlag);
  it.isDefaultEmpty = valueOr(*common, "bEmptyDefault", false, asFlag);
  it.isMandatory = valueOr(*common, "bMandatory", false, asFlag);
  it.isEnabled = valueOr(*common, "bEnabled", false, asFlag);
  const LVMap& c = *content;
  switch (it.type) {
    case CustomDescriptionItemType::Check:
      // The current value is preferred and the default stands in when it is absent; the other
      // types follow the same pattern.
      it.checked = firstOf(c, "iCheck", "iDefault", int64_t{0}, asInt);
      break;
    case CustomDescriptionItemType::Number:
      it.value = firstOf(c, "dValue", "dDefault", 0.0, asNum);
      it.unit = valueOr(c, "sUnit", std::string(), asText);
      it.format = valueOr(c, "eFormat", int64_t{0}, asInt);
      it.digits = valueOr(c, "uiPlaces", int64_t{3}, asInt);
      break;
    case CustomDescriptionItemType::Text:
    case CustomDescriptionItemType::LongText:
      it.text = firstOf(c, "sText", "sDefault", std::string(), asText);
      break;
    case CustomDescriptionItemType::Selection: {
      it.selected = firstOf(c, "iSelection", "iDefault", int64_t{0}, asInt);
      std::vector<std::string> labels;
      if (const LVValue* l = c.get("vLabels"); l && !l->isNull()) {
        // Stored order: a level of named or unnamed texts.
        std::vector<const LVValue*> elems;
        // Maps are walked directly because sequenceElements() refuses those whose keys are not in
        // index form, and labels may be named.
        if (l->isMap())
          for (const auto& v : l->asMap().values()) elems.push_back(&v);
        else
          elems = lvdetail::sequenceElements(*l);
        for (const LVValue* v : elems) {
          if (!v->isString()) throw ValueError("CustomDescriptionItem.vLabels: label is " + v->kindName());
          labels.push_back(v->asString());
        }
      }
      // Set even when vLabels is missing, so a selection item holds a list, possibly an empty one.
      it.labels = std::move(labels);
      break;
    }
    case CustomDescriptionItemType::Date: {
      int64_t ms = firstOf(c, "aDate", "aDefault", int64_t{0}, asInt);
      // Seconds with the remainder dropped (towards minus infinity for dates before 1970).
      int64_t s = ms / 1000 - ((ms % 1000 != 0 && ms < 0) ? 1 : 0);
      // Division truncates towards zero, hence the correction: -1500 ms gives -1 - 1 = -2 s,
      // whereas -2000 has no remainder and stays -2, and 1500 gives 1.
      it.date = static_cast<std::time_t>(s);
      it.format = valueOr(c, "eDateFormat", int64_t{0}, asInt);
      break;
    }
    case CustomDescriptionItemType::Unknown:
      break;
  }
  return it;
}

// Fields that were not set fall back to the defaults used when parsing. Only the Unknown type has
// no text at all; a value that cannot be shown gives an empty string.
std::optional<std::string> CustomDescriptionItem::valueAsText() const {
  switch (type) {
    case CustomDescriptionItemType::Check:
      return checked.value_or(0) != 0 ? "ON" : "OFF";
    case CustomDescriptionItemType::Number: {
      // The clamp keeps the output within the buffer: the largest double has 309 digits before the
      // point, so with sign, point and 100 decimals it needs 411 characters.
      const int d = static_cast<int>(std::clamp<int64_t>(digits.value_or(3), 0, 100));
      char buf[512];
      std::snprintf(buf, sizeof buf, format.value_or(0) != 0 ? "%.*e" : "%.*f", d, value.value_or(0.0));
      // The unit follows without a space, so 1.5 with three digits and the unit "um" reads
      // "1.500um".
      return std::string(buf) + trim(unit.value_or(""));
    }
    case CustomDescriptionItemType::Text:
    case CustomDescriptionItemType::LongText:
      return text.value_or("");
    case CustomDescriptionItemType::Selection: {
      // The conditional yields a temporary vector, which the reference keeps alive until the end
      // of this block.
      const auto& l = labels ? *labels : std::vector<std::string>{};
      int64_t s = selected.value_or(0);
      // The sign is tested before the cast, since a negative index would become a huge unsigned
      // one.
      if (s >= 0 && static_cast<uint64_t>(s) < l.size()) return l[static_cast<size_t>(s)];
      return std::string();
    }
    case CustomDescriptionItemType::Date: {
      std::time_t t = date.value_or(0);
      std::tm tm{};
      // Uses the local time zone of the machine, so the same item can read differently elsewhere.
      if (!localtime_r(&t, &tm)) return std::string();
      char buf[64];
      const int64_t f = format.value_or(0);
      // Formats 0 and 1 show date and time, all others the date alone.
      std::strftime(buf, sizeof buf, (f == 0 || f == 1) ? "%m/%d/%y %H:%M:%S" : "%m/%d/%y", &tm);
      return std::string(buf);
    }
    case CustomDescriptionItemType::Unknown:
      break;
  }
  return std::nullopt;
}

CustomDescription CustomDescription::fromMapping(const LVMap& m) {
  CustomDescription d;
  if (const LVValue* n = m.get("sName"); n && !n->isNull()) d.name = n->asString();
  if (const LVValue* v = m.get("vData"); v && !v->isNull()) {
    // The pointers refer into m and stay valid while the items are built. Maps are accepted with
    // any keys, and items keep their stored order.
    const std::vector<const LVValue*> elems =
        v->isMap() ? [&] {
          std::vector<const LVValue*> e;
          for (const auto& x : v->asMap().values()) e.push_back(&x);
          return e;
        }()
                   : lvdetail::sequenceElements(*v);
    for (const LVValue* e : elems) {
      if (!e->isMap()) throw ValueError("CustomDescription.vData: item is " + e->kindName() + ", not a mapping");
      d.items.push_back(CustomDescriptionItem::fromMapping(e->asMap()));
    }
  }
  return d;
}

CustomDescription CustomDescription::from_lv(std::span<const uint8_t> data) {
  LVMap m = decode_lv(data);
  const LVValue* v = m.get("CQxCustomDescription");
  // A missing or null description gives an empty one, while any other value that is not a mapping
  // is an error.
  if (!v || v->isNull()) return fromMapping(LVMap{});
  if (!v->isMap()) throw ValueError("CQxCustomDescription is not a mapping");
  return fromMapping(v->asMap());
}

// ---- recorded data ------------------------------------------------------------------------------

namespace {
// 2^24 is 16777216 rows, the largest Size accepted for a column.
constexpr int64_t kMaxRecordedRows = int64_t{1} << 24;
}  // namespace

const LVFieldTable<RecordedDataItem>& RecordedDataItem::lv_fields() {
  using R = RecordedDataItem;
  static const LVFieldTable<R> t = {
      LV_field<R>("ID", &R::ID, LVType::STRING),
      LV_field<R>("Desc", &R::Desc, LVType::STRING),
      LV_field<R>("Unit", &R::Unit, LVType::STRING),
      LV_field<R>("Type", &R::Type, LVType::INT32),
      LV_field<R>("Group", &R::Group, LVType::INT64),
      LV_field<R>("Size", &R::Size, LVType::INT64),
      LV_field<R>("Data", &R::Data, LVType::DO_NOT_ENCODE),
  };
  return t;
}

// Returns a shared empty list when Data holds something else, so callers can iterate without
// checking.
const LVList& RecordedDataItem::data() const {
  static const LVList kEmpty;
  return Data.isList() ? Data.asList() : kEmpty;
}

// Builds one column from its description, then decodes the bytes by type. An unknown type gives no
// column, and a column without bytes keeps its Size but has an empty list.
std::optional<RecordedDataItem> RecordedDataItem::from_desc_and_data(const LVMap& desc,
                                                                     const std::optional<std::string_view>& data) {
  RecordedDataItem col = from_map(desc);  // every key must be a column field
  if (col.Type == RecordedDataType::eUnknown) return std::nullopt;
  if (col.Size < 0) throw ValueError("RecordedDataItem.Size: " + std::to_string(col.Size) + " is negative");
  // Size comes from the file and decides how many values (and table rows) are made, also for
  // text fields past the end of the data and for columns without data.
  if (col.Size > kMaxRecordedRows)
    throw ValueError("RecordedDataItem " + col.ID + ": Size " + std::to_string(col.Size) + " exceeds " +
                     std::to_string(kMaxRecordedRows) + " rows");
  // The cast relies on the checks above, which leave Size between 0 and the limit.
  const auto n = static_cast<uint64_t>(col.Size);
  LVList values;
  if (data) {
    detail::ByteReader r(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
    switch (col.Type) {
      case RecordedDataType::eString:
        for (uint64_t i = 0; i < n; ++i) {
          if (r.remaining() == 0) {
            values.push_back(std::string());
            continue;
          }
          // Each text occupies a field of 512 bytes, room for 256 UTF-16 units; the last one may
          // be cut short by the end of the data.
          auto field = r.takeUpTo(512);
          auto cps = detail::utf16ToCodePoints(field);
          if (!cps) throw ValueError("RecordedDataItem " + col.ID + ": value " + std::to_string(i) + " is not UTF-16");
          values.push_back(detail::codePointsToUtf8(*cps));
        }
        break;
      case RecordedDataType::eInt:
        // Dividing the remaining bytes avoids a product that could overflow: 10 bytes hold 10 / 4
        // = 2 values, so a Size of 3 throws before anything is read. Surplus bytes are ignored.
        if (r.remaining() / 4 < n) throw ValueError("RecordedDataItem " + col.ID + ": fewer than Size values");
        for (uint64_t i = 0; i < n; ++i) values.push_back(static_cast<int64_t>(r.le<int32_t>()));
        break;
      case RecordedDataType::eDouble:
        if (r.remaining() / 8 < n) throw ValueError("RecordedDataItem " + col.ID + ": fewer than Size values");
        for (uint64_t i = 0; i < n; ++i) values.push_back(r.le<double>());
        break;
      case RecordedDataType::eUnknown:
        break;
    }
  }
  col.Data = std::move(values);
  return col;
}

RecordedData RecordedData::fromValue(const LVValue& seq) {
  std::vector<RecordedDataItem> cols;
  // Null gives recorded data without columns, on which rowCount() and to_table() throw.
  if (!seq.isNull())
    for (const LVValue* e : lvdetail::sequenceElements(seq)) cols.push_back(RecordedDataItem::from_value(*e));
  return RecordedData(std::move(cols));
}

// With duplicate IDs the first column wins; -1 means none was found.
int64_t RecordedData::findById(std::string_view id) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].ID == id) return static_cast<int64_t>(i);
  return -1;
}

int64_t RecordedData::rowCount() const {
  if (columns_.empty()) throw ValueError("recorded data has no columns");
  int64_t n = 0;
  // Counts by the declared Size, not by the values present, so the longest column sets the table
  // height.
  for (const auto& c : columns_) n = std::max(n, c.Size);
  return n;
}

void RecordedData::sort() {
  static const char* const kFront[] = {"INDEX", "ACQTIME", "X", "Y", "Z", "Z1", "Z2", "ZFK_OFFSET", "ZFK_STATUS"};
  // Going backwards and moving each match to the front leaves the names in listed order: A, Y, X,
  // INDEX becomes Y, A, X, INDEX, then X, Y, A, INDEX, then INDEX, X, Y, A. Other columns keep
  // their relative order.
  for (int k = static_cast<int>(std::size(kFront)) - 1; k >= 0; --k) {
    int64_t at = findById(kFront[k]);
    // Skips both a missing column (-1) and one already in front (0).
    if (at > 0) {
      RecordedDataItem c = std::move(columns_[static_cast<size_t>(at)]);
      columns_.erase(columns_.begin() + at);
      columns_.insert(columns_.begin(), std::move(c));
    }
  }
}

nlohmann::ordered_json RecordedData::to_table() const {
  using J = nlohmann::ordered_json;
  J coldefs = J::array();
  coldefs.push_back({{"id", "id"}, {"hidden", true}});
  const int64_t rows = rowCount();
  J rowdata = J::array();
  // Row ids start at 1 while the array is indexed from 0, so value i lands in the row with id i +
  // 1.
  for (int64_t r = 1; r <= rows; ++r) rowdata.push_back({{"id", r}});
  for (const auto& c : columns_) {
    std::string title = c.Unit.empty() ? c.Desc : c.Desc + " [" + c.Unit + "]";
    // The formatter is JavaScript source text: two decimals for X and Y, three for other floating
    // columns, plain text conversion for the rest.
    std::string fmt = c.Type == RecordedDataType::eDouble ? get_format_fn((c.ID == "X" || c.ID == "Y") ? 2 : 3)
                                                          : "(coldef) => { coldef.fmtfn = String };";
    bool right = c.Type == RecordedDataType::eDouble || c.Type == RecordedDataType::eInt || c.ID == "ACQTIME";
    coldefs.push_back(
        {{"id", c.ID}, {"title", title}, {"fmtfncode", fmt}, {"style", {{"text-align", right ? "right" : "left"}}}});
    const auto& vals = c.data();
    // Values beyond the row count are left out, since indexing past the end would append rows
    // without an id. A shorter column simply leaves its key out of the later rows.
    for (size_t i = 0; i < vals.size() && static_cast<int64_t>(i) < rows; ++i) {
      const LVValue& v = vals[i];
      // Stays null when the value is neither text nor a number.
      J jv;
      if (v.isString())
        jv = v.asString();
      else if (v.isDouble())
        jv = v.asDouble();
      else if (v.isInt())
        jv = v.asInt();
      rowdata[i][c.ID] = jv;
    }
  }
  coldefs.push_back({{"id", "tail"}});
  return J{{"coldefs", coldefs}, {"rowdata", rowdata}};
}

}  // namespace tqv
