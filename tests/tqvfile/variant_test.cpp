/*
 * Feeds small XML documents to decode_var and checks the value tree that comes back. The runtype
 * attribute selects the conversion of a scalar; other elements are containers, which become a
 * mapping or a sequence depending on the tags of their children. The bytes may be UTF-8 or UTF-16,
 * whatever the declaration claims. Integer text that cannot be converted raises ValueError, while
 * a document that cannot be parsed or is nested too deeply raises RuntimeError.
 */
#include "tqvfile/variant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/text.h"
#include "support/warning_capture.h"
#include "tqvfile/errors.h"
#include "tqvfile/log.h"

using namespace tqv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tqvtest::WarningCapture;

namespace {

// One scalar element.
std::string scalar(const std::string& tag, const std::string& runtype, const std::string& value) {
  // Nothing is escaped, which lets a test pass a character reference such as &#xD800; straight
  // through to the parser.
  return "<" + tag + " runtype=\"" + runtype + "\" value=\"" + value + "\"/>";
}
std::string num(const std::string& tag, int v) { return scalar(tag, "qx_int32", std::to_string(v)); }
std::string container(const std::string& tag, const std::string& body, const std::string& runtype = "CLxListVariant") {
  return "<" + tag + " runtype=\"" + runtype + "\">" + body + "</" + tag + ">";
}
// The root's tag does not appear in the result, so tests look directly at the children.
std::string doc(const std::string& body) { return container("variant", body); }

std::string utf16le(const std::string& utf8) { return detail::utf8ToUtf16le(utf8); }
// Swaps the two bytes of each little-endian unit; the loop bound keeps the access to i + 1 inside
// the string.
std::string utf16be(const std::string& utf8) {
  std::string s = utf16le(utf8);
  for (size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
  return s;
}

// NaN is not equal to itself, so it needs its own test. The check of the type comes first because
// std::get throws for any other alternative.
bool isNaN(const LVValue& v) { return v.isDouble() && std::isnan(std::get<double>(v.v)); }

}  // namespace

TEST(VariantDecode, ScalarRuntypesConvertTheirValueText) {
  struct Case {
    std::string runtype, text;
    LVValue expected;
    size_t alternative;  // index in LVValue::Variant, so the signedness of integers is pinned
  };
  // Blanks around a number are ignored, but a bool is compared as it stands, so " true" is false,
  // and texts keep their blanks. The sign and size of an integer decide its alternative, not the
  // runtype alone: -1 in qx_uint32 is stored as signed.
  const Case cases[] = {
      {"bool", "1", true, 1},
      {"bool", "true", true, 1},
      {"bool", "TRUE", true, 1},
      {"bool", "yes", false, 1},
      {"bool", "0", false, 1},
      {"bool", " true", false, 1},
      {"CQxByteArray", "AAEC//8=", "AAEC//8=", 5},
      {"CQxStringW", "Plan Apo \xCE\xBB 20x", "Plan Apo \xCE\xBB 20x", 5},
      {"CQxStringW", "", "", 5},
      {"unknown", " 12 ", " 12 ", 5},
      {"double", "1.5e3", 1500.0, 4},
      {"float", " -0.25 ", -0.25, 4},
      {"qx_int32", " -12 ", -12, 2},
      {"qx_int32", "+7", 7, 2},
      {"qx_int64", "-9223372036854775808", std::numeric_limits<int64_t>::min(), 2},
      {"qx_int64", "9223372036854775808", 9223372036854775808ull, 3},  // beyond int64: kept unsigned
      {"qx_uint32", "4294967295", 4294967295u, 3},
      {"qx_uint64", "18446744073709551615", std::numeric_limits<uint64_t>::max(), 3},
      {"qx_uint64", "1_000", 1000u, 3},
      {"qx_uint32", "-1", -1, 2},  // negative text in an unsigned runtype stays signed
      {"qx_uint32", "007", 7u, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtype + " '" + c.text + "'");
    LVValue v = decode_var(doc(scalar("x", c.runtype, c.text)));
    ASSERT_TRUE(v.isMap());
    const LVValue& x = v.asMap().at("x");
    EXPECT_EQ(x.v.index(), c.alternative);
    EXPECT_EQ(x, c.expected);
  }
}

TEST(VariantDecode, FloatRuntypesGiveNaNForTextThatIsNoNumber) {
  for (const char* runtype : {"double", "float"}) {
    // A decimal comma and hexadecimal digits are not accepted; unlike the integer runtypes, these
    // give NaN instead of an error.
    for (const char* text : {"abc", "", "1,5", "0x10"}) {
      SCOPED_TRACE(std::string(runtype) + " '" + text + "'");
      LVValue v = decode_var(doc(scalar("x", runtype, text)));
      EXPECT_TRUE(isNaN(v.asMap().at("x")));
    }
  }
}

TEST(VariantDecode, IntegerRuntypesRejectTextThatIsNoIntegerNamingIt) {
  // An underscore may stand only between digits, so "1_" fails where "1_000" passes. The last two
  // rows lie one step outside the 64-bit ranges: 2^64 and -2^63 - 1.
  const struct {
    const char* runtype;
    const char* text;
  } cases[] = {
      {"qx_int32", "abc"},
      {"qx_int32", ""},
      {"qx_int64", "1.5"},
      {"qx_uint32", "0x10"},
      {"qx_uint64", "1_"},
      {"qx_int32", "- 1"},
      {"qx_uint64", "18446744073709551616"},
      {"qx_int64", "-9223372036854775809"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.runtype) + " '" + c.text + "'");
    try {
      decode_var(doc(scalar("uiCount", c.runtype, c.text)));
      // Unlike FAIL, this does not leave the function, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // The message must contain both the offending text and the element's tag, so that the place
      // can be found in a large document.
      EXPECT_THAT(e.what(), HasSubstr("'" + std::string(c.text) + "'"));
      EXPECT_THAT(e.what(), HasSubstr("uiCount"));
    }
  }
}

TEST(VariantDecode, ScalarWithoutValueAttributeReadsAsEmptyText) {
  // A missing attribute follows the rules for empty text: an empty string, false or NaN, and an
  // error for integers.
  LVValue v =
      decode_var(doc("<a runtype=\"CQxStringW\"/><b runtype=\"bool\"/><c runtype=\"double\"/>"
                     "<d runtype=\"unknown\"/>"));
  const LVMap& m = v.asMap();
  EXPECT_EQ(m.at("a"), LVValue(""));
  EXPECT_EQ(m.at("b"), LVValue(false));
  EXPECT_TRUE(isNaN(m.at("c")));
  EXPECT_EQ(m.at("d"), LVValue(""));
  for (const char* rt : {"qx_int32", "qx_uint64"}) {
    SCOPED_TRACE(rt);
    EXPECT_THROW(decode_var(doc(std::string("<n runtype=\"") + rt + "\"/>")), ValueError);
  }
}

TEST(VariantDecode, FloatOrNaNReadsNumbersLikeTheUsualTextToFloatRules) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Values too large become infinity and values too small become zero. 0.0000001e-320 is 1e-327,
  // below the smallest double, while 1e-320 can still be held as a subnormal number.
  const struct {
    const char* text;
    double expected;
  } numbers[] = {
      {"1.5", 1.5},     {" \t2\n", 2.0},       {"+3", 3.0},     {"-0.5e-1", -0.05},      {".5", 0.5},
      {"5.", 5.0},      {"1_000.25", 1000.25}, {"1E2", 100.0},  {"inf", kInf},           {"-Infinity", -kInf},
      {"1e400", kInf},  {"-1e400", -kInf},     {"1e-400", 0.0}, {"0.0000001e-320", 0.0}, {"1e-320", 1e-320},
      {"0e99999", 0.0},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_float_or_nan(c.text), c.expected);
  }
  // The whole text has to be a number; a valid start is not enough, as "1.5.2" and "infinite"
  // show.
  for (const char* text : {"", " ", "abc", ".", "1e", "1e+", "0x10", "1__0", "_1", "1_", "nan(1)", "1.5.2", "1 2",
                           "--1", "infinite", "1,5"}) {
    SCOPED_TRACE(std::string("'") + text + "'");
    EXPECT_TRUE(std::isnan(_float_or_nan(text)));
  }
  EXPECT_TRUE(std::isnan(_float_or_nan("NaN")));
  // -0 equals 0 in a comparison, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(_float_or_nan("-0")));
}

TEST(VariantDecode, RootWithOneRecordElementGivesOneElementSequence) {
  // A single list element still gives a sequence of one; the record is not unwrapped.
  LVValue v = decode_var(doc(container("no_name", num("uiWidth", 512) + num("uiHeight", 256), "CLxLiteVariant")));
  ASSERT_TRUE(v.isList());
  ASSERT_EQ(v.asList().size(), 1u);
  const LVMap& rec = v.asList()[0].asMap();
  EXPECT_THAT(rec.keys(), ElementsAre("uiWidth", "uiHeight"));
  EXPECT_EQ(rec.at("uiWidth"), LVValue(512));
  EXPECT_EQ(rec.at("uiHeight"), LVValue(256));
}

TEST(VariantDecode, FalseListElementsAreSkippedAndTheRestFormASequence) {
  LVValue v = decode_var(doc(num("no_name", 5) + num("no_name", 0) + num("no_name", 7)));
  ASSERT_TRUE(v.isList());
  EXPECT_THAT(v.asList(), ElementsAre(LVValue(5), LVValue(7)));
}

TEST(VariantDecode, EveryIndexLikeTagMakesListElements) {
  // Children with these tags count as list elements, so repeating one is no duplicate key.
  for (const char* tag : {"no_name", "BinaryItem", "TextInfoItem", "Wavelength", "MinSrc", "MaxSrc"}) {
    SCOPED_TRACE(tag);
    LVValue v = decode_var(doc(scalar(tag, "double", "1.5") + scalar(tag, "CQxStringW", "b")));
    ASSERT_TRUE(v.isList());
    EXPECT_THAT(v.asList(), ElementsAre(LVValue(1.5), LVValue("b")));
  }
}

TEST(VariantDecode, ListElementsNextToNamesArePositionKeysWithGaps) {
  // Position keys count all children, including named and skipped ones: dZStep takes position 1
  // and the empty text position 2, so the last element becomes i0000000003.
  LVValue v =
      decode_var(doc(num("no_name", 1) + num("dZStep", 2) + scalar("no_name", "CQxStringW", "") + num("no_name", 3)));
  ASSERT_TRUE(v.isMap());
  const LVMap& m = v.asMap();
  EXPECT_THAT(m.keys(), ElementsAre("i0000000000", "dZStep", "i0000000003"));
  EXPECT_EQ(m.at("i0000000000"), LVValue(1));
  EXPECT_EQ(m.at("i0000000003"), LVValue(3));
}

TEST(VariantDecode, EveryKindOfEmptyOrFalseListElementIsSkipped) {
  const std::string empties[] = {
      container("no_name", ""),
      container("no_name", num("no_name", 0)),  // an empty sequence after its own skip
      scalar("no_name", "CQxStringW", ""),
      scalar("no_name", "qx_uint32", "0"),
      scalar("no_name", "double", "0.0"),
      scalar("no_name", "bool", "false"),
  };
  for (const auto& e : empties) {
    SCOPED_TRACE(e);
    // The 9 behind each empty element shows that only that element is dropped and the rest still
    // forms a sequence.
    LVValue v = decode_var(doc(e + num("no_name", 9)));
    ASSERT_TRUE(v.isList());
    EXPECT_THAT(v.asList(), ElementsAre(LVValue(9)));
  }
  // Nothing kept: an empty mapping, not a sequence.
  LVValue none = decode_var(doc(num("no_name", 0)));
  ASSERT_TRUE(none.isMap());
  EXPECT_TRUE(none.asMap().empty());
  // NaN is not false: it is kept.
  LVValue nan = decode_var(doc(scalar("no_name", "double", "abc")));
  ASSERT_TRUE(nan.isList());
  ASSERT_EQ(nan.asList().size(), 1u);
  EXPECT_TRUE(isNaN(nan.asList()[0]));
}

TEST(VariantDecode, DuplicateTagKeepsFirstPlaceTakesSecondValueAndWarns) {
  // Must exist before the call below, or the warning would go unrecorded.
  WarningCapture warnings;
  LVValue v = decode_var(container("root", num("a", 1) + num("b", 2) + num("a", 3)));
  const LVMap& m = v.asMap();
  EXPECT_THAT(m.keys(), ElementsAre("a", "b"));
  EXPECT_EQ(m.at("a"), LVValue(3));
  EXPECT_THAT(warnings.messages, ElementsAre("Duplicate key a in root"));
}

TEST(VariantDecode, ContainerStructureAndIgnoredParts) {
  // Unknown runtypes and missing runtypes are containers; a scalar ignores its children and text
  // content is ignored everywhere; the root's own tag is dropped.
  std::string xml = "<outer>text<inner runtype=\"CLxSomething\">" + num("k", 4) +
                    "</inner><s runtype=\"qx_int32\" value=\"6\"><hidden runtype=\"qx_int32\" value=\"1\"/></s>"
                    "<none/></outer>";
  LVValue v = decode_var(xml);
  const LVMap& m = v.asMap();
  EXPECT_THAT(m.keys(), ElementsAre("inner", "s", "none"));
  EXPECT_EQ(m.at("inner"), LVValue(LVMap{{"k", 4}}));
  EXPECT_EQ(m.at("s"), LVValue(6));
  // An empty container under a name of its own is kept; only list elements are skipped when empty.
  EXPECT_EQ(m.at("none"), LVValue(LVMap{}));
  // A scalar root gives the bare value, with no mapping around it.
  EXPECT_EQ(decode_var(scalar("root", "CQxStringW", "alone")), LVValue("alone"));
}

TEST(VariantDecode, DeclarationIsRemovedBeforeParsing) {
  // The declaration names an encoding the bytes do not have; honouring it would turn the UTF-8
  // "é" into two Latin-1 characters.
  std::string body = doc(scalar("name", "CQxStringW", "caf\xC3\xA9"));
  // Obeying the last declaration would make parsing fail outright; it also shows that a line break
  // after the declaration does no harm.
  for (const char* decl :
       {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>",
        "<?xml version=\"1.0\" encoding=\"no-such-encoding\"?>\r\n"}) {
    SCOPED_TRACE(decl);
    EXPECT_EQ(decode_var(decl + body).asMap().at("name"), LVValue("caf\xC3\xA9"));
  }
}

TEST(VariantDecode, Utf16DocumentsDecodeWithAndWithoutByteOrderMark) {
  // The Greek letter takes two bytes in UTF-8 and has a non-zero high byte in UTF-16, so a wrong
  // byte order or a dropped byte changes the text.
  std::string xml = doc(scalar("wsName", "CQxStringW", "\xCE\xBC-Stage") + num("n", 3));
  std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"LE with mark", "\xFF\xFE" + utf16le(decl + xml)},
      {"BE with mark", "\xFE\xFF" + utf16be(decl + xml)},
      {"LE without mark", utf16le(xml)},
      {"LE without mark, declaration", utf16le(decl + xml)},
      // Leading blanks hide the encoding from the parser's detection: only the UTF-16 retry reads it.
      {"LE without mark, leading blanks", utf16le("\r\n  " + xml)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LVValue v = decode_var(c.bytes);
    const LVMap& m = v.asMap();
    EXPECT_EQ(m.at("wsName"), LVValue("\xCE\xBC-Stage"));
    EXPECT_EQ(m.at("n"), LVValue(3));
  }
}

TEST(VariantDecode, InvalidUtf8IsDroppedFromTexts) {
  // The literal is split because a hex escape takes every hex digit that follows: \xFFb would be
  // read as one escape. \xC3 opens a two-byte sequence that never ends, and the reference in u
  // names half of a surrogate pair.
  LVValue v = decode_var(doc(scalar("t", "CQxStringW",
                                    "a\xFF"
                                    "b\xC3") +
                             scalar("u", "CQxStringW", "&#xD800;z")));
  EXPECT_EQ(v.asMap().at("t"), LVValue("ab"));
  EXPECT_EQ(v.asMap().at("u"), LVValue("z"));
}

TEST(VariantDecode, DocumentsNoParseAcceptsFailWithTypedError) {
  // The inputs range from no content at all, through unclosed tags and two roots, to a declaration
  // with no element. The last one needs its length stated because it consists of zero bytes.
  const std::string broken[] = {"",
                                "   ",
                                "not xml",
                                "<a><b></a>",
                                "<a runtype=\"bool\" value=\"1\"",
                                "<a/><b/>",
                                "<?xml version=\"1.0\"?>",
                                std::string("\0\0\0\0", 4)};
  for (const auto& b : broken) {
    SCOPED_TRACE("'" + b + "'");
    try {
      decode_var(b);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Could not parse XML variant document"));
    }
  }
  // The same failure can be caught through TqvError, so callers need not name the specific type.
  EXPECT_THROW(decode_var(std::string("<a><b></a>")), TqvError);
}

TEST(VariantDecode, NestingIsBoundedWithTypedError) {
  // The loops include the upper bound, so this writes levels + 1 elements: the root and the given
  // number of levels below it.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i <= levels; ++i) s += "<e>";
    for (int i = 0; i <= levels; ++i) s += "</e>";
    return s;
  };
  // The limit counts levels below the root.
  EXPECT_NO_THROW(decode_var(nested(256)));
  EXPECT_THROW(decode_var(nested(257)), RuntimeError);
  // Very deep input must end in the typed error as well, not in an exhausted call stack.
  EXPECT_THROW(decode_var(nested(100000)), RuntimeError);
  // The limit can be lowered for one call: 20 levels are fine by default but exceed 8.
  EXPECT_THROW(decode_var(nested(20), VarLimits{.maxDepth = 8}), RuntimeError);
}
