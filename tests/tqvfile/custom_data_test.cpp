/*
 * Checks how stored key/value mappings and raw column bytes become display text, typed columns and
 * a JSON table. The first half builds description items, from mappings or from an encoded
 * LiteVariant tree, and compares the text they give. The second half decodes columns from a
 * description plus bytes, then finds, sorts and counts columns and turns them into column
 * definitions and rows. Small helpers build the inputs, and most tests run tables of named cases,
 * so a failure reports the case it came from.
 */
#include "tqvfile/custom_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/byte_reader.h"
#include "internal/text.h"
#include "tqvfile/errors.h"
#include "tqvfile/treeview_helper.h"

using namespace tqv;
using ::testing::ElementsAre;

namespace {

LVMap mapOf(std::initializer_list<std::pair<const char*, LVValue>> kv) {
  LVMap m;
  for (const auto& [k, v] : kv) m.set(k, v);
  return m;
}

// An item as stored: the common part under "CQxItem" and the type's own keys beside it.
LVMap item(int type, std::initializer_list<std::pair<const char*, LVValue>> own, const char* name = "Field") {
  // The type's own keys stay at the top level and the common part is nested next to them. The id
  // 12 and the description "desc" are fixed here, and ItemFieldsAndTheTextForm expects exactly
  // these values.
  LVMap m = mapOf(own);
  m.set("CQxItem", mapOf({{"eType", type}, {"iID", 12}, {"sName", name}, {"sDescription", "desc"}}));
  return m;
}

// Dates are shown in the local time zone; the cases are written for UTC.
class UtcZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. tzset then makes the C library take up the new zone. TZ belongs to the whole
  // process, so the object must outlive the date conversions that depend on it.
  UtcZone() {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // An empty optional means TZ was not set before, so it is removed again instead of being left as
  // an empty string, which is a different setting.
  ~UtcZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A field is 512 bytes, or 256 UTF-16 units, filled up with zero bytes. "abc" takes 6 bytes and
// leaves 253 zero units, which is the padding the decoding cases expect to find in the text.
std::string utf16Field(const std::string& utf8, const std::string& prefix = "") {
  std::string f = prefix + detail::utf8ToUtf16le(utf8);
  f.resize(512, '\0');
  return f;
}

RecordedDataItem column(const std::string& id, RecordedDataType type, LVList values, const std::string& desc = "",
                        const std::string& unit = "") {
  RecordedDataItem c;
  c.ID = id;
  c.Desc = desc.empty() ? id : desc;
  c.Unit = unit;
  c.Type = type;
  // Size has to be taken before values is moved into Data on the next line.
  c.Size = static_cast<int64_t>(values.size());
  c.Data = std::move(values);
  return c;
}

}  // namespace

// ---- custom description -----------------------------------------------------------------------------

TEST(CustomDescription, ValueAsTextByTypeAndFormat) {
  // Must stay alive until the loop below has finished, since the date cases are converted to local
  // time there.
  UtcZone utc;
  const LVList labels = {LVValue("Low"), LVValue("High")};
  struct Case {
    const char* name;
    LVMap stored;
    std::optional<std::string> expected;
  };
  // Dates are milliseconds since 1970. The 999 at the end of 1720083900999 is dropped, while -1
  // goes down to the previous second, 23:59:59, where rounding toward zero would give 00:00:00.
  // Date formats 2 and 3 leave out the time. With zero places -2.5 becomes "-2", a tie rounded to
  // the even digit. Selections count from 0, so 1 picks "High" out of two labels and 2 is already
  // out of range.
  const std::vector<Case> cases = {
      {"check: iCheck wins over iDefault", item(1, {{"iCheck", 0}, {"iDefault", 1}}), "OFF"},
      {"check: iDefault without iCheck", item(1, {{"iDefault", 1}}), "ON"},
      {"check: neither", item(1, {}), "OFF"},
      {"check: any non-zero", item(1, {{"iCheck", -3}}), "ON"},
      {"number: fixed", item(2, {{"dValue", 1234.5}, {"uiPlaces", 2}, {"eFormat", 0}, {"sUnit", " \xc2\xb5m "}}),
       "1234.50\xc2\xb5m"},
      {"number: exponent", item(2, {{"dValue", 1234.5}, {"uiPlaces", 2}, {"eFormat", 1}, {"sUnit", " \xc2\xb5m "}}),
       "1.23e+03\xc2\xb5m"},
      {"number: three places by default", item(2, {{"dValue", 1.5}, {"sUnit", "mm"}}), "1.500mm"},
      {"number: exponent, three places", item(2, {{"dValue", 1500.0}, {"eFormat", 2}}), "1.500e+03"},
      {"number: dDefault without dValue", item(2, {{"dDefault", 2.0}, {"uiPlaces", 1}}), "2.0"},
      {"number: no places", item(2, {{"dValue", -2.5}, {"uiPlaces", 0}, {"sUnit", "V"}}), "-2V"},
      {"number: unit padded with no-break spaces", item(2, {{"dValue", 1.0}, {"sUnit", "\xc2\xa0nm\xe3\x80\x80"}}),
       "1.000nm"},
      {"text", item(3, {{"sText", "abc"}, {"sDefault", "def"}}), "abc"},
      {"text: sDefault without sText", item(3, {{"sDefault", "def"}}), "def"},
      {"long text", item(5, {{"sText", "line 1\nline 2"}}), "line 1\nline 2"},
      {"selection 1", item(4, {{"iSelection", 1}, {"vLabels", labels}}), "High"},
      {"selection 2 is past the labels", item(4, {{"iSelection", 2}, {"vLabels", labels}}), ""},
      {"selection -1", item(4, {{"iSelection", -1}, {"vLabels", labels}}), ""},
      {"selection: iDefault", item(4, {{"iDefault", 0}, {"vLabels", labels}}), "Low"},
      {"selection: labels as a level", item(4, {{"iSelection", 1}, {"vLabels", mapOf({{"a", "x"}, {"b", "y"}})}}), "y"},
      {"date 0", item(6, {{"aDate", 0}}), "01/01/70 00:00:00"},
      {"date 0, format 1", item(6, {{"aDate", 0}, {"eDateFormat", 1}}), "01/01/70 00:00:00"},
      {"date 0, date only", item(6, {{"aDate", 0}, {"eDateFormat", 2}}), "01/01/70"},
      {"date with milliseconds", item(6, {{"aDate", int64_t{1720083900999}}}), "07/04/24 09:05:00"},
      {"date before 1970", item(6, {{"aDate", -1}}), "12/31/69 23:59:59"},
      {"date: aDefault without aDate", item(6, {{"aDefault", int64_t{1720083900000}}, {"eDateFormat", 3}}), "07/04/24"},
      {"unknown type", item(0, {{"sText", "abc"}}), std::nullopt},
      {"no common part", mapOf({{"sText", "abc"}}), std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto it = CustomDescriptionItem::fromMapping(k.stored);
    // The comparison keeps std::nullopt and "" apart: an unknown type has no text at all, while a
    // selection without a matching label has an empty one.
    EXPECT_EQ(it.valueAsText(), k.expected);
  }
}

TEST(CustomDescription, ItemFieldsAndTheTextForm) {
  // Here the common part and sText both sit one level down, inside "CQxText", so the item must be
  // unwrapped before its type can be read.
  const LVMap stored =
      mapOf({{"CQxText",
              mapOf({{"CQxItem", mapOf({{"eType", 3}, {"sName", "Note"}, {"bMandatory", true}})}, {"sText", "abc"}})}});
  const auto note = CustomDescriptionItem::fromMapping(stored);
  EXPECT_EQ(note.type, CustomDescriptionItemType::Text);
  EXPECT_EQ(note.name, "Note");
  EXPECT_EQ(note.text, "abc");
  EXPECT_TRUE(note.isMandatory);
  // bEnabled-like input is absent from the stored mapping, so the flag takes its default, false.
  EXPECT_FALSE(note.isEnabled);
  EXPECT_EQ(note.checked, std::nullopt);  // fields of other types are absent
  EXPECT_EQ(note.value, std::nullopt);

  const auto number = CustomDescriptionItem::fromMapping(item(2, {{"dValue", 3.25}, {"sUnit", "s"}}, "Exposure"));
  EXPECT_EQ(number.id, 12);
  EXPECT_EQ(number.name, "Exposure");
  EXPECT_EQ(number.desc, "desc");
  EXPECT_EQ(number.value, 3.25);
  // Neither uiPlaces nor eFormat is stored, so these are the defaults: three places in fixed
  // notation.
  EXPECT_EQ(number.digits, 3);
  EXPECT_EQ(number.format, 0);
  EXPECT_EQ(number.text, std::nullopt);

  // Without "CQxItem" (also inside "CQxText") the item has the common defaults.
  const auto bare = CustomDescriptionItem::fromMapping(mapOf({{"CQxText", mapOf({{"sText", "abc"}})}}));
  EXPECT_EQ(bare.type, CustomDescriptionItemType::Unknown);
  // sText is present in the input but is not taken over, because the type decides which fields are
  // read and this item has none.
  EXPECT_EQ(bare.text, std::nullopt);
  EXPECT_EQ(bare.name, "");

  struct Bad {
    const char* name;
    LVMap stored;
  };
  // Types 0 to 6 are accepted in the cases above, so 7 and -1 lie just outside the range. 2.5 has
  // no integer value and 1e300 fits no integer type, so both must be rejected before any
  // conversion to the enumeration.
  for (const auto& k : std::vector<Bad>{
           {"type 7", item(7, {})},
           {"type -1", item(-1, {})},
           {"type 2.5", mapOf({{"CQxItem", mapOf({{"eType", 2.5}})}})},
           {"type 1e300", mapOf({{"CQxItem", mapOf({{"eType", 1e300}})}})},
           {"places as text", item(2, {{"uiPlaces", "two"}})},
           {"label not text", item(4, {{"vLabels", LVList{LVValue(1)}}})},
           {"CQxItem not a mapping", mapOf({{"CQxItem", 3}})},
       }) {
    SCOPED_TRACE(k.name);
    EXPECT_THROW(CustomDescriptionItem::fromMapping(k.stored), ValueError);
  }
  // A type stored as a floating-point number is accepted when its value is whole, in contrast to
  // 2.5 above.
  EXPECT_EQ(CustomDescriptionItem::fromMapping(mapOf({{"CQxItem", mapOf({{"eType", 2.0}})}})).type,
            CustomDescriptionItemType::Number);
}

TEST(CustomDescription, FromLiteVariantChunk) {
  // One item in each of the two stored shapes: this one has "CQxItem" at its top level, the next
  // is wrapped in "CQxText".
  LVNode check;
  check.addLevel("CQxItem", LVNode().add("eType", 1, LVType::INT32).add("sName", "Done", LVType::STRING))
      .add("iCheck", 1, LVType::INT32);
  LVNode text;
  text.addLevel("CQxText",
                LVNode()
                    .addLevel("CQxItem", LVNode().add("eType", 3, LVType::INT32).add("sName", "Note", LVType::STRING))
                    .add("sText", "abc", LVType::STRING));
  LVNode data;
  // The entries of vData are keyed by the integers 0 and 1, and the items come out in that order.
  data.addLevel(int64_t{0}, check).addLevel(int64_t{1}, text);
  LVNode tree;
  tree.addLevel("CQxCustomDescription", LVNode().add("sName", "Form", LVType::STRING).addLevel("vData", data));
  const auto d = CustomDescription::from_lv(encode_lv(tree));
  EXPECT_EQ(d.name, "Form");
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].name, "Done");
  EXPECT_EQ(d.items[0].valueAsText(), "ON");
  EXPECT_EQ(d.items[1].name, "Note");
  EXPECT_EQ(d.items[1].valueAsText(), "abc");

  // A tree without the expected top level gives an empty description and does not throw.
  LVNode other;
  other.addLevel("Something", LVNode().add("x", 1, LVType::INT32));
  const auto empty = CustomDescription::from_lv(encode_lv(other));
  EXPECT_EQ(empty.name, "");
  EXPECT_TRUE(empty.items.empty());
}

// ---- recorded data ----------------------------------------------------------------------------------

TEST(RecordedData, ColumnsDecodeTheirData) {
  std::string ints;
  for (int32_t v : {7, -1, 2147483647}) detail::putLE(ints, v);
  std::string doubles;
  for (double v : {0.5, -1e300}) detail::putLE(doubles, v);
  // This is 512 + 512 + 10 = 1034 bytes. The third field is cut to five units, "x" and four zeros,
  // and is expected to decode at that length without being padded.
  const std::string strings = utf16Field("abc") + utf16Field("\xc2\xb5m") + utf16Field("x").substr(0, 10);
  // A big-endian field says so with its byte-order mark, which is dropped.
  std::string bigEndian = "\xfe\xff";
  // The explicit length 4 is needed because the literal starts with a zero byte and would
  // otherwise end there.
  bigEndian += std::string("\0A\0B", 4);
  bigEndian.resize(512, '\0');
  const std::string pad(253, '\0');

  auto desc = [](const char* id, int type, int size) {
    return mapOf({{"ID", id}, {"Desc", "Column"}, {"Unit", "u"}, {"Type", type}, {"Group", 4}, {"Size", size}});
  };
  struct Case {
    const char* name;
    LVMap desc;
    // Absent data stands for a missing chunk, which gives an empty column; it is not the same as
    // data that is too short.
    std::optional<std::string> data;
    std::optional<LVList> expected;  // absent: no column
  };
  const std::vector<Case> cases = {
      {"ints", desc("N", 2, 3), ints, LVList{LVValue(7), LVValue(-1), LVValue(2147483647)}},
      {"ints, fewer wanted than stored", desc("N", 2, 2), ints, LVList{LVValue(7), LVValue(-1)}},
      {"doubles", desc("D", 3, 2), doubles, LVList{LVValue(0.5), LVValue(-1e300)}},
      // Padding inside a field is part of the text; a field past the end of the data is empty.
      {"strings", desc("S", 1, 4), strings.substr(0, 1024) + bigEndian,
       LVList{LVValue("abc" + pad), LVValue("\xc2\xb5m" + std::string(254, '\0')), LVValue("AB" + pad), LVValue("")}},
      {"string past the end", desc("S", 1, 2), utf16Field("abc"), LVList{LVValue("abc" + pad), LVValue("")}},
      {"short last string field", desc("S", 1, 3), strings,
       LVList{LVValue("abc" + pad), LVValue("\xc2\xb5m" + std::string(254, '\0')),
              LVValue(std::string("x\0\0\0\0", 5))}},
      {"missing data", desc("N", 2, 3), std::nullopt, LVList{}},
      {"missing data, strings", desc("S", 1, 3), std::nullopt, LVList{}},
      {"unknown type", desc("U", 0, 3), ints, std::nullopt},
      {"no Type at all", mapOf({{"ID", "U"}, {"Size", 3}}), ints, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::optional<std::string_view> data;
    // The view points into the string held by cases, which outlives the loop body.
    if (k.data) data = *k.data;
    const auto col = RecordedDataItem::from_desc_and_data(k.desc, data);
    // This has to be fatal, because the code below dereferences both optionals once a column
    // exists.
    ASSERT_EQ(col.has_value(), k.expected.has_value());
    if (!col) continue;
    EXPECT_EQ(col->ID, k.desc.at("ID").asString());
    EXPECT_EQ(col->Desc, "Column");
    EXPECT_EQ(col->Unit, "u");
    EXPECT_EQ(col->Group, 4);
    // Size repeats the description even when the data is missing, so it can be larger than the
    // number of values held.
    EXPECT_EQ(col->Size, k.desc.at("Size").asInt());
    EXPECT_EQ(col->data(), *k.expected);
    // The stored numbers are 32 bits wide, but a decoded value must hold the 64-bit integer
    // alternative, not a double.
    if (col->Type == RecordedDataType::eInt) {
      for (const auto& v : col->data()) EXPECT_TRUE(std::holds_alternative<int64_t>(v.v));
    }
  }

  struct Bad {
    const char* name;
    LVMap desc;
    std::string data;
  };
  // Numeric columns must have all their bytes: four ints need 16 and 12 are given, three doubles
  // need 24 and 16 are given. String columns may run past the end, so the 2^25 rows would need no
  // bytes and have to be stopped by the row limit. The surrogate case holds the units 0xD800 and
  // 0x0041, a high half without its low half.
  for (const auto& k : std::vector<Bad>{
           {"short ints", desc("N", 2, 4), ints},
           {"short doubles", desc("D", 3, 3), doubles},
           {"type 4", desc("X", 4, 1), ints},
           {"key that is no field", mapOf({{"ID", "N"}, {"Type", 2}, {"Size", 1}, {"Colour", 3}}), ints},
           {"odd string bytes", desc("S", 1, 1), std::string("a\0b", 3)},
           {"unpaired surrogate", desc("S", 1, 1), std::string("\x00\xd8\x41\x00", 4)},
           {"negative size", desc("N", 2, -1), ints},
           {"size past 2^24 rows", mapOf({{"ID", "S"}, {"Type", 1}, {"Size", int64_t{1} << 25}}), ""},
       }) {
    SCOPED_TRACE(k.name);
    EXPECT_THROW(RecordedDataItem::from_desc_and_data(k.desc, std::string_view(k.data)), ValueError);
  }
}

TEST(RecordedData, FindSortAndCount) {
  RecordedData t({column("FOO", RecordedDataType::eInt, {1}), column("Z", RecordedDataType::eDouble, {1.0, 2.0}),
                  column("INDEX", RecordedDataType::eInt, {1, 2, 3}), column("X", RecordedDataType::eDouble, {})});
  EXPECT_EQ(t.findById("INDEX"), 2);
  EXPECT_EQ(t.findById("Y"), -1);
  // The count is that of the longest column: the lengths are 1, 2, 3 and 0.
  EXPECT_EQ(t.rowCount(), 3);
  t.sort();
  std::vector<std::string> order;
  for (const auto& c : t) order.push_back(c.ID);
  EXPECT_THAT(order, ElementsAre("INDEX", "X", "Z", "FOO"));

  // Every listed identifier, shuffled among others: listed ones first in their order, the others
  // keep theirs.
  std::vector<RecordedDataItem> cols;
  // B, A and C are the unlisted identifiers. They are out of alphabetical order on purpose, so a
  // sort that reordered them would fail.
  for (const char* id : {"B", "ZFK_STATUS", "Z2", "A", "ACQTIME", "Y", "ZFK_OFFSET", "Z1", "X", "C", "Z", "INDEX"})
    cols.push_back(column(id, RecordedDataType::eInt, {}));
  RecordedData all(cols);
  all.sort();
  order.clear();
  for (const auto& c : all) order.push_back(c.ID);
  EXPECT_THAT(order,
              ElementsAre("INDEX", "ACQTIME", "X", "Y", "Z", "Z1", "Z2", "ZFK_OFFSET", "ZFK_STATUS", "B", "A", "C"));

  // Without columns there is no longest one, and the call throws instead of returning 0.
  EXPECT_THROW(RecordedData().rowCount(), ValueError);
  const auto fromSeq = RecordedData::fromValue(LVList{LVValue(mapOf({{"ID", "A"}, {"Type", 2}, {"Size", 2}}))});
  ASSERT_EQ(fromSeq.size(), 1u);
  EXPECT_EQ(fromSeq[0].Type, RecordedDataType::eInt);
  // A key that is no field of the column is an error, not something to skip.
  EXPECT_THROW(RecordedData::fromValue(LVList{LVValue(mapOf({{"ID", "A"}, {"Colour", 2}}))}), ValueError);
}

TEST(RecordedData, TableHasTitlesFormatsStylesAndRows) {
  using J = nlohmann::ordered_json;
  RecordedDataItem missing = column("GONE", RecordedDataType::eDouble, {});
  missing.Size = 2;  // described, but its data chunk was missing
  // The longest columns hold five values, so the table gets five rows; X, Y, Z and NOTE run out
  // earlier.
  const RecordedData t({
      column("ACQTIME", RecordedDataType::eString, {"0.0", "1.5", "3.0", "4.5", "6.0"}, "Time", "s"),
      column("X", RecordedDataType::eDouble, {10.25, 11.5, 12.0}, "Stage X", "\xc2\xb5m"),
      column("Y", RecordedDataType::eDouble, {1.0}, "Stage Y", ""),
      column("Z", RecordedDataType::eDouble, {5.0}, "Z", "\xc2\xb5m"),
      column("COUNT", RecordedDataType::eInt, {1, 2, 3, 4, 5}, "Count"),
      column("NOTE", RecordedDataType::eString, {"a", "b", "c"}, "Note"),
      missing,
  });
  const J table = t.to_table();
  const std::string text = "(coldef) => { coldef.fmtfn = String };";
  const J right = {{"text-align", "right"}}, left = {{"text-align", "left"}};
  // The hidden id column comes first and tail last, around the data columns in their given order.
  // A unit appears in brackets only when it is not empty. X and Y use two decimals, while Z and
  // GONE use three. Integer columns share the plain text formatter with strings, and of the two
  // string columns ACQTIME is aligned right and NOTE left.
  const J expectedCols = J::array({
      {{"id", "id"}, {"hidden", true}},
      {{"id", "ACQTIME"}, {"title", "Time [s]"}, {"fmtfncode", text}, {"style", right}},
      {{"id", "X"}, {"title", "Stage X [\xc2\xb5m]"}, {"fmtfncode", get_format_fn(2)}, {"style", right}},
      {{"id", "Y"}, {"title", "Stage Y"}, {"fmtfncode", get_format_fn(2)}, {"style", right}},
      {{"id", "Z"}, {"title", "Z [\xc2\xb5m]"}, {"fmtfncode", get_format_fn(3)}, {"style", right}},
      {{"id", "COUNT"}, {"title", "Count"}, {"fmtfncode", text}, {"style", right}},
      {{"id", "NOTE"}, {"title", "Note"}, {"fmtfncode", text}, {"style", left}},
      {{"id", "GONE"}, {"title", "GONE"}, {"fmtfncode", get_format_fn(3)}, {"style", right}},
      {{"id", "tail"}},
  });
  EXPECT_EQ(table["coldefs"], expectedCols);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.begin().key(), "coldefs");

  const J rows = table["rowdata"];
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0],
            J({{"id", 1}, {"ACQTIME", "0.0"}, {"X", 10.25}, {"Y", 1.0}, {"Z", 5.0}, {"COUNT", 1}, {"NOTE", "a"}}));
  // Row ids start at 1, so index 2 has id 3. Y and Z hold one value, so their keys are left out
  // here, not set to null.
  EXPECT_EQ(rows[2], J({{"id", 3}, {"ACQTIME", "3.0"}, {"X", 12.0}, {"COUNT", 3}, {"NOTE", "c"}}));
  EXPECT_EQ(rows[4], J({{"id", 5}, {"ACQTIME", "6.0"}, {"COUNT", 5}}));  // rows past short columns lack their keys
  // JSON equality treats 5 and 5.0 as the same, so the integer type needs a check of its own.
  EXPECT_TRUE(rows[4]["COUNT"].is_number_integer());
  EXPECT_TRUE(rows[0]["id"].is_number_integer());
  // GONE has Size 2 but no values, and cells follow the values, so even the first two rows lack
  // the key.
  for (const auto& r : rows) EXPECT_FALSE(r.contains("GONE"));
}
