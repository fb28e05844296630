/*
 * Checks how LVRecord types turn keyed values into typed fields and back, using small records
 * whose static field tables pair a key with a member and an LVType. Data comes in through
 * from_map, or through from_lv on encoded bytes. It goes out as an LVNode tree from
 * to_serializable_dict, as bytes from to_lv, or as a plain mapping from asMap. The tree and byte
 * routes leave out values with no encodable type, while the mapping keeps the declared fields
 * whole, so the tests judge the routes separately. Where dropped values matter, a WarningCapture
 * is set up before the conversion and its messages are compared afterwards.
 */
#include "tqvfile/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/warning_capture.h"
#include "tqvfile/errors.h"
#include "tqvfile/lite_variant.h"
#include "tqvfile/log.h"

using namespace tqv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tqvtest::WarningCapture;

namespace {

// ---- small records standing in for the metadata records --------------------------------------

enum class Shade : int32_t { dark = 0, light = 1, grey = 5 };
// Takes the raw int64_t, so a number can be tested before it is narrowed to the enumeration. The
// gap between 1 and 5 matters: 3 lies inside the range yet must be refused.
bool lvEnumValid(Shade, int64_t v) { return v == 0 || v == 1 || v == 5; }
const char* lvEnumName(Shade) { return "Shade"; }

// Has no kLVKey, as it is used nested: once directly in Probe::sOrigin and as the element type of
// Probe::sPoints.
struct Point : LVRecord<Point> {
  static constexpr const char* kTypeName = "Point";
  static constexpr bool kStrict = false;
  double dX = 0.0;
  double dY = 0.0;
  // The table is a function-local static, built on the first call and then shared by reference.
  // Its order is the order of keys() and of the written entries, so moving a line changes what the
  // tests expect.
  static const LVFieldTable<Point>& lv_fields() {
    static const LVFieldTable<Point> t = {LV_field<Point>("dX", &Point::dX, LVType::DOUBLE),
                                          LV_field<Point>("dY", &Point::dY, LVType::DOUBLE)};
    return t;
  }
};

// Lenient, with one field of every kind the record types use.
struct Probe : LVRecord<Probe> {
  static constexpr const char* kTypeName = "Probe";
  // The top-level entry that to_lv writes and from_lv looks for. Input without it yields a default
  // record, not an error.
  static constexpr const char* kLVKey = "SLxProbe";
  static constexpr bool kStrict = false;
  // A nonzero default, like "probe" below, lets a test tell a field that kept its default from one
  // that was zeroed.
  uint32_t uiCount = 7;
  double dZLow = 0.0;
  std::string wsName = "probe";
  bool bEnabled = false;
  Shade eShade = Shade::dark;
  // Empty stands for null: the mapping view still lists the key with a null value, but the
  // converted tree has no entry for it.
  std::optional<double> dOptional;
  Point sOrigin;
  std::vector<Point> sPoints;
  std::vector<double> dValues;
  LVMap sRaw;
  LVBytes pData;

  static const LVFieldTable<Probe>& lv_fields() {
    using P = Probe;
    // The declared type steers writing, not just reading: eShade goes out as INT32, and sRaw,
    // marked ENCODING_NOT_IMPLEMENTED, is read but left out of the tree. The eleven entries are
    // also what size() reports.
    static const LVFieldTable<P> t = {
        LV_field<P>("uiCount", &P::uiCount, LVType::UINT32),
        LV_field<P>("dZLow", &P::dZLow, LVType::DOUBLE),
        LV_field<P>("wsName", &P::wsName, LVType::STRING),
        LV_field<P>("bEnabled", &P::bEnabled, LVType::BOOL),
        LV_field<P>("eShade", &P::eShade, LVType::INT32),
        LV_field<P>("dOptional", &P::dOptional, LVType::DOUBLE),
        LV_field<P>("sOrigin", &P::sOrigin, LVType::LEVEL),
        LV_field<P>("sPoints", &P::sPoints, LVType::LEVEL),
        LV_field<P>("dValues", &P::dValues, LVType::LEVEL),
        LV_field<P>("sRaw", &P::sRaw, LVType::ENCODING_NOT_IMPLEMENTED),
        LV_field<P>("pData", &P::pData, LVType::BYTEARRAY),
    };
    return t;
  }
  // Older files name the field "wsTitle"; the redundant "bLegacy" is dropped.
  void _post_init() {
    // Works on the leftovers, so it relies on undeclared keys having been gathered in
    // _unknown_fields already. Without "wsTitle" the condition is false and wsName stays as it
    // was.
    if (auto v = _unknown_fields.pop("wsTitle")) wsName = v->asString();
    _unknown_fields.pop("bLegacy");
  }
};

struct StrictPair : LVRecord<StrictPair> {
  static constexpr const char* kTypeName = "StrictPair";
  static constexpr const char* kLVKey = "SLxStrictPair";
  // Turns an undeclared key into a ValueError, where the lenient records would set it aside in
  // _unknown_fields.
  static constexpr bool kStrict = true;
  int32_t iA = -1;
  uint32_t uiB = 2;
  static const LVFieldTable<StrictPair>& lv_fields() {
    static const LVFieldTable<StrictPair> t = {LV_field<StrictPair>("iA", &StrictPair::iA, LVType::INT32),
                                               LV_field<StrictPair>("uiB", &StrictPair::uiB, LVType::UINT32)};
    return t;
  }
};

// A record type derived from another: the base's fields come first.
struct Point3 : LVRecord<Point3, Point> {
  static constexpr const char* kTypeName = "Point3";
  static constexpr bool kStrict = false;
  double dZ = 0.0;
  static const LVFieldTable<Point3>& lv_fields() {
    // The lambda runs once, as the initialiser, so the static can be const although it is
    // assembled in two steps. LV_inherit supplies the entries for dX and dY, and appending dZ
    // afterwards puts it last.
    static const LVFieldTable<Point3> t = [] {
      auto f = LV_inherit<Point3, Point>();
      f.push_back(LV_field<Point3>("dZ", &Point3::dZ, LVType::DOUBLE));
      return f;
    }();
    return t;
  }
};

// A raw mapping declared as a level.
struct Holder : LVRecord<Holder> {
  static constexpr const char* kTypeName = "Holder";
  static constexpr bool kStrict = false;
  LVMap sMap;
  static const LVFieldTable<Holder>& lv_fields() {
    // LEVEL makes the mapping take part in writing, unlike Probe::sRaw, which has the same C++
    // type but is skipped silently.
    static const LVFieldTable<Holder> t = {LV_field<Holder>("sMap", &Holder::sMap, LVType::LEVEL)};
    return t;
  }
};

// Lists one level's keys in entry order without descending. Integer keys get a "#" prefix, so the
// index 0 shows as "#0" and can't be mistaken for a text key "0".
std::vector<std::string> nodeKeys(const LVNode& n) {
  std::vector<std::string> out;
  for (const auto& e : n.entries)
    out.push_back(std::holds_alternative<std::string>(e.key) ? std::get<std::string>(e.key)
                                                             : "#" + std::to_string(std::get<int64_t>(e.key)));
  return out;
}

// Leaves dValues and sRaw empty on purpose of the round trip: neither would come back from bytes,
// so filling them here would break the equality of the record with its decoded copy.
Probe fullProbe() {
  Probe p;
  p.uiCount = 3;
  p.dZLow = -2.5;
  p.wsName = "stage";
  p.bEnabled = true;
  p.eShade = Shade::grey;
  p.dOptional = 0.25;
  p.sOrigin.dX = 1.0;
  p.sOrigin.dY = 2.0;
  Point a, b;
  a.dX = 10.0;
  a.dY = 11.0;
  b.dX = 20.0;
  b.dY = 21.0;
  p.sPoints = {a, b};
  // The explicit length is needed because the literal starts with a zero byte; without it the
  // string would end there and be empty.
  p.pData = LVBytes{std::string("\x00\x01\xff", 3)};
  return p;
}

}  // namespace

TEST(Records, LenientConstructionKeepsUndeclaredKeysInOrder) {
  Probe p = Probe::from_map(LVMap{{"dZLow", 1.5}, {"dZLow#1", 1.0}, {"aExtra", "x"}});
  EXPECT_EQ(p.dZLow, 1.5);
  EXPECT_EQ(p._unknown_fields, (LVMap{{"dZLow#1", 1.0}, {"aExtra", "x"}}));
  // Fields not given keep their defaults.
  EXPECT_EQ(p.uiCount, 7u);
  EXPECT_EQ(p.wsName, "probe");
  EXPECT_FALSE(p.dOptional.has_value());
  // The mapping view holds declared fields only.
  EXPECT_FALSE(p.contains("dZLow#1"));
  // Counts the declared fields, not the ones supplied: 11, although the input set only dZLow.
  EXPECT_EQ(p.size(), Probe::lv_fields().size());
}

TEST(Records, PostInitMovesOlderKeysAndDropsRedundantOnes) {
  Probe p = Probe::from_map(LVMap{{"wsTitle", "old name"}, {"bLegacy", true}, {"zKeep", 1}});
  EXPECT_EQ(p.wsName, "old name");
  EXPECT_EQ(p._unknown_fields, (LVMap{{"zKeep", 1}}));
}

TEST(Records, StrictConstructionRefusesUndeclaredKeysNamingThem) {
  StrictPair ok = StrictPair::from_map(LVMap{{"uiB", 9}});
  EXPECT_EQ(ok.iA, -1);
  EXPECT_EQ(ok.uiB, 9u);
  EXPECT_TRUE(ok._unknown_fields.empty());
  try {
    // "iA" is declared and its value fits, so the refusal can come only from "uiSurplus".
    StrictPair::from_map(LVMap{{"iA", 1}, {"uiSurplus", 2}});
    FAIL() << "undeclared key accepted";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("uiSurplus"));
    EXPECT_THAT(e.what(), HasSubstr("StrictPair"));
  }
  // The same through from_lv: the whole read fails.
  LVNode tree;
  // The level must carry the record's own kLVKey; under another key the lookup would find nothing
  // and the bad entry would go unnoticed.
  tree.addLevel("SLxStrictPair", LVNode().add("iA", 1, LVType::INT32).add("uiSurplus", 2, LVType::INT32));
  EXPECT_THROW(StrictPair::from_lv(encode_lv(tree)), ValueError);
}

TEST(Records, WrongValueTypesFailNamingTheKey) {
  // The limit case for uiCount is 4294967296, or 2^32, one above the largest uint32_t value of
  // 4294967295.
  const struct {
    const char* key;
    LVValue value;
  } cases[] = {
      {"uiCount", "abc"},                      // text for an integer
      {"uiCount", -1},                         // out of the unsigned 32-bit range
      {"uiCount", 4294967296ull},              // likewise
      {"uiCount", 1.5},                        // a float that is no whole number
      {"dZLow", LVList{}},                     // a sequence for a number
      {"eShade", 3},                           // a value the enumeration lacks
      {"sOrigin", 5},                          // a number for a nested record
      {"sOrigin", LVMap{{"dX", "left"}}},      // a bad value inside the nested record
      {"sPoints", "not a sequence"},           // text for a sequence
      {"sPoints", LVMap{{"i0000000000", 5}}},  // an element that is no record
      {"dValues", LVMap{{"dA", 1.0}}},         // a named mapping for a plain sequence
      {"wsName", LVMap{}},                     // a mapping for text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    try {
      Probe::from_map(LVMap{{c.key, c.value}});
      // ADD_FAILURE records the miss and lets the loop go on, where FAIL would return and skip the
      // remaining cases.
      ADD_FAILURE() << "accepted";
    } catch (const TqvError& e) {
      // For nested faults the outer key must still be named: the bad "left" under dX has to be
      // reported with "sOrigin" in the message.
      EXPECT_THAT(e.what(), HasSubstr(c.key));
    }
  }
}

TEST(Records, EnumerationsReadTheirValuesAndWriteIntegers) {
  Probe p = Probe::from_map(LVMap{{"eShade", 5}});
  EXPECT_EQ(p.eShade, Shade::grey);
  EXPECT_EQ(p["eShade"], LVValue(5));
  LVNode n = p.to_serializable_dict();
  const auto* e = n.find("eShade");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, LVType::INT32);
  EXPECT_EQ(e->value, LVValue(5));
}

TEST(Records, ConversionWritesDeclaredFieldsInOrderWithTheirTypes) {
  WarningCapture warnings;
  Probe p = fullProbe();
  p._unknown_fields.set("dZLow#1", 1.0);  // never written
  // Filled so that its absence from the tree below is due to its declared type and not to its
  // being empty.
  p.sRaw = LVMap{{"a", 1}, {"b", LVMap{{"c", 2}}}};
  LVNode n = p.to_serializable_dict();
  // sRaw (not encoded) and _unknown_fields are absent; dValues is an empty level.
  EXPECT_THAT(nodeKeys(n), ElementsAre("uiCount", "dZLow", "wsName", "bEnabled", "eShade", "dOptional", "sOrigin",
                                       "sPoints", "dValues", "pData"));
  EXPECT_THAT(warnings.messages, IsEmpty());
  const struct {
    const char* key;
    LVType type;
    LVValue value;
  } scalars[] = {
      {"uiCount", LVType::UINT32, 3u},     {"dZLow", LVType::DOUBLE, -2.5},
      {"wsName", LVType::STRING, "stage"}, {"bEnabled", LVType::BOOL, true},
      {"dOptional", LVType::DOUBLE, 0.25}, {"pData", LVType::BYTEARRAY, LVBytes{std::string("\x00\x01\xff", 3)}},
  };
  for (const auto& s : scalars) {
    SCOPED_TRACE(s.key);
    const auto* e = n.find(s.key);
    ASSERT_NE(e, nullptr);
    // A scalar entry has no child level; nested records and sequences are told apart from it by a
    // non-null level.
    EXPECT_EQ(e->level, nullptr);
    EXPECT_EQ(e->type, s.type);
    EXPECT_EQ(e->value, s.value);
  }
  const auto* origin = n.find("sOrigin");
  ASSERT_TRUE(origin && origin->level);
  EXPECT_THAT(nodeKeys(*origin->level), ElementsAre("dX", "dY"));
  const auto* values = n.find("dValues");
  ASSERT_TRUE(values && values->level);
  EXPECT_TRUE(values->level->empty());
}

TEST(Records, NullFieldIsAbsentFromTheConvertedTree) {
  Probe p;
  EXPECT_EQ(p.to_serializable_dict().find("dOptional"), nullptr);
  p.dOptional = 0.0;  // present even when it is zero
  EXPECT_NE(p.to_serializable_dict().find("dOptional"), nullptr);
}

TEST(Records, NotEncodedMappingIsAbsentWithoutWarning) {
  WarningCapture warnings;
  Probe p = Probe::from_map(LVMap{{"sRaw", LVMap{{"dA", 1.0}, {"sDeep", LVMap{{"x", 2}}}}}});
  // Read and kept as decoded...
  EXPECT_EQ(p.sRaw, (LVMap{{"dA", 1.0}, {"sDeep", LVMap{{"x", 2}}}}));
  EXPECT_EQ(p["sRaw"], LVValue(p.sRaw));
  // ...never written.
  EXPECT_EQ(p.to_serializable_dict().find("sRaw"), nullptr);
  EXPECT_THAT(warnings.messages, IsEmpty());
}

TEST(Records, PlainSequenceOfNumbersWarnsOncePerElementAndGivesAnEmptyLevel) {
  Probe p;
  p.dValues = {1.5, 2.5, 3.5};
  // A given parent replaces the type name as the path's start and is not put in front of it:
  // "Outer.Probe" gives "Outer.Probe[dValues][0]", while an empty parent falls back to "Probe".
  const struct { std::string parent, prefix; } cases[] = {{"", "Probe"}, {"Outer.Probe", "Outer.Probe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    WarningCapture warnings;
    LVNode n = p.to_serializable_dict(c.parent);
    EXPECT_THAT(warnings.messages,
                ElementsAre("WARNING: " + c.prefix + "[dValues][0]: no type found for value of type float.",
                            "WARNING: " + c.prefix + "[dValues][1]: no type found for value of type float.",
                            "WARNING: " + c.prefix + "[dValues][2]: no type found for value of type float."));
    const auto* e = n.find("dValues");
    ASSERT_TRUE(e && e->level);
    EXPECT_TRUE(e->level->empty());
    // The empty level still encodes and decodes.
    LVNode tree;
    tree.addLevel("SLxProbe", n);
    LVMap back = decode_lv(encode_lv(tree));
    // An empty level decodes to an empty mapping, not an empty list, since nothing in it shows
    // that it was a sequence.
    EXPECT_EQ(back.at("SLxProbe").asMap().at("dValues"), LVValue(LVMap{}));
  }
}

TEST(Records, UntypedLeavesOfARawLevelFieldAreDroppedWithTheirPath) {
  // A raw mapping declared as a level: nested mappings stay levels, their scalars have no type.
  WarningCapture warnings;
  Holder h = Holder::from_map(LVMap{{"sMap", LVMap{{"a", 1}, {"sub", LVMap{{"b", "x"}}}}}});
  LVNode n = h.to_serializable_dict();
  EXPECT_THAT(warnings.messages, ElementsAre("WARNING: Holder[sMap][a]: no type found for value of type int.",
                                             "WARNING: Holder[sMap][sub][b]: no type found for value of type str."));
  const auto* e = n.find("sMap");
  ASSERT_TRUE(e && e->level);
  // "sub" survives although its one leaf was dropped; only "a", a scalar directly under sMap,
  // disappears from this level.
  EXPECT_THAT(nodeKeys(*e->level), ElementsAre("sub"));
}

TEST(Records, SequenceOfRecordsRoundTripsThroughIndexKeys) {
  Probe p = fullProbe();
  LVNode n = p.to_serializable_dict();
  const auto* seq = n.find("sPoints");
  ASSERT_TRUE(seq && seq->level);
  // Elements are keyed by integer position in the tree; after decoding, the same positions appear
  // as "i" and ten digits, so 1 becomes "i0000000001".
  EXPECT_THAT(nodeKeys(*seq->level), ElementsAre("#0", "#1"));
  for (const auto& e : seq->level->entries) {
    ASSERT_NE(e.level, nullptr);
    EXPECT_THAT(nodeKeys(*e.level), ElementsAre("dX", "dY"));
  }

  std::string bytes = p.to_lv();
  LVMap decoded = decode_lv(bytes);
  const LVMap& rec = decoded.at("SLxProbe").asMap();
  EXPECT_EQ(rec.at("sPoints"), LVValue(LVMap{{"i0000000000", LVMap{{"dX", 10.0}, {"dY", 11.0}}},
                                             {"i0000000001", LVMap{{"dX", 20.0}, {"dY", 21.0}}}}));
  Probe back = Probe::from_lv(bytes);
  // Holds for the empty dValues and sRaw too: the first returns as an empty level, and the second
  // is absent and keeps its empty default.
  EXPECT_EQ(back, p);
  ASSERT_EQ(back.sPoints.size(), 2u);
  EXPECT_EQ(back.sPoints[1].dY, 21.0);
  EXPECT_EQ(back.eShade, Shade::grey);
  EXPECT_EQ(back.pData, p.pData);
}

TEST(Records, LevelFieldsAcceptEveryFormTheyArriveIn) {
  const LVMap a{{"dX", 1.0}, {"dY", 2.0}};
  const LVMap b{{"dX", 3.0}, {"dY", 4.0}};
  const struct {
    const char* name;
    LVValue value;
    size_t count;
  } cases[] = {
      {"one record as a mapping of its keys", a, 1},
      {"index-keyed mapping, values in mapping order", LVMap{{"i0000000003", b}, {"i0000000001", a}}, 2},
      {"sequence (XML form)", LVList{b, a}, 2},
      {"empty mapping", LVMap{}, 0},
      {"null", LVValue{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p = Probe::from_map(LVMap{{"sPoints", c.value}});
    ASSERT_EQ(p.sPoints.size(), c.count);
    if (c.count == 2) {
      EXPECT_EQ(p.sPoints[0].dX, 3.0);
      EXPECT_EQ(p.sPoints[1].dX, 1.0);
    } else if (c.count == 1) {
      EXPECT_EQ(p.sPoints[0].dY, 2.0);
    }
  }
  // A nested record with some keys missing takes its defaults for them, and keeps extras aside.
  Probe q = Probe::from_map(LVMap{{"sOrigin", LVMap{{"dY", 9.0}, {"dW", 1}}}});
  EXPECT_EQ(q.sOrigin.dX, 0.0);
  EXPECT_EQ(q.sOrigin.dY, 9.0);
  EXPECT_EQ(q.sOrigin._unknown_fields, (LVMap{{"dW", 1}}));
}

TEST(Records, MappingViewGivesPlainDataAndRebuildsAnEqualRecord) {
  Probe p = fullProbe();
  // Both fields are lost or skipped when writing a tree, so filling them shows that the mapping
  // view carries them through a rebuild.
  p.dValues = {1.0, 2.0};
  p.sRaw = LVMap{{"k", "v"}};
  EXPECT_EQ(p.keys(), (std::vector<std::string>{"uiCount", "dZLow", "wsName", "bEnabled", "eShade", "dOptional",
                                                "sOrigin", "sPoints", "dValues", "sRaw", "pData"}));
  EXPECT_EQ(p.size(), 11u);
  EXPECT_EQ(p["sOrigin"], LVValue(LVMap{{"dX", 1.0}, {"dY", 2.0}}));
  EXPECT_EQ(p["sPoints"], LVValue(LVList{LVMap{{"dX", 10.0}, {"dY", 11.0}}, LVMap{{"dX", 20.0}, {"dY", 21.0}}}));
  EXPECT_EQ(p["dValues"], LVValue(LVList{1.0, 2.0}));
  EXPECT_EQ(p["dOptional"], LVValue(0.25));
  EXPECT_TRUE(Probe()["dOptional"].isNull());
  // Indexing by an undeclared key throws; it does not return null, which is reserved for a
  // declared but empty field such as dOptional above.
  EXPECT_THROW(p["dZLow#1"], ValueError);
  EXPECT_EQ(p.asMap().keys(), p.keys());

  Probe rebuilt = Probe::from_map(p.asMap());
  EXPECT_EQ(rebuilt, p);
  EXPECT_TRUE(rebuilt._unknown_fields.empty());
  EXPECT_EQ(rebuilt.sRaw, p.sRaw);
  EXPECT_EQ(rebuilt.dValues, p.dValues);
  // Equality is over the fields: a changed nested value makes records differ.
  rebuilt.sPoints[1].dX = 0.5;
  EXPECT_FALSE(rebuilt == p);
}

TEST(Records, TopLevelKeyMissingGivesDefaultsAndToLvWritesOneEntry) {
  LVNode other;
  other.addLevel("SLxSomethingElse", LVNode().add("uiCount", 1u, LVType::UINT32));
  Probe d = Probe::from_lv(encode_lv(other));
  EXPECT_EQ(d, Probe());
  // Zero bytes count as a file without the key and give defaults rather than an error.
  EXPECT_EQ(Probe::from_lv(std::string_view{}), Probe());

  LVMap decoded = decode_lv(fullProbe().to_lv());
  EXPECT_THAT(decoded.keys(), ElementsAre("SLxProbe"));
}

TEST(Records, DerivedRecordHasTheBaseFieldsFirst) {
  // The input puts dZ before dX and omits dY, so the expected order dX, dY, dZ can come only from
  // the field table.
  Point3 p = Point3::from_map(LVMap{{"dZ", 3.0}, {"dX", 1.0}, {"dQ", 0}});
  EXPECT_EQ(p.keys(), (std::vector<std::string>{"dX", "dY", "dZ"}));
  EXPECT_EQ(p.dX, 1.0);
  EXPECT_EQ(p.dZ, 3.0);
  EXPECT_EQ(p._unknown_fields, (LVMap{{"dQ", 0}}));
  EXPECT_THAT(nodeKeys(p.to_serializable_dict()), ElementsAre("dX", "dY", "dZ"));
  // asMap leaves out "dQ", so the rebuilt record has no unknown fields while p has one. They still
  // compare equal because _unknown_fields takes no part in equality.
  EXPECT_EQ(Point3::from_map(p.asMap()), p);
}
