/*
 * Checks a binary format of typed, named items in both directions. Small helpers assemble items
 * and levels byte by byte, so decode_lv can be fed malformed input that encode_lv has no reason to
 * produce, and encode_lv can be compared with a known layout. Other tests chain the two and look
 * for the same values on the way back. Tables of cases cover odd but accepted input and rejected
 * input, and separate tests cover compression, deep nesting, offset order and encoding errors.
 */
#include "tqvfile/lite_variant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/byte_reader.h"
#include "internal/zlib_stream.h"
#include "tqvfile/errors.h"

using namespace tqv;
using ::testing::HasSubstr;

namespace {

// Widens each char with a zero high byte, which gives valid UTF-16LE for ASCII only. The
// terminator is one zero unit, two bytes, so u16("ab") is six bytes long.
std::string u16(const std::string& ascii, bool terminate = true) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  if (terminate) out.append(2, '\0');
  return out;
}

// Item header + name for hand-made buffers.
std::string item(uint8_t type, const std::string& name) {
  // The second header byte counts UTF-16 units including the terminator, not bytes: "uiWidth" has
  // 7 characters, so it stores 8 and is followed by 16 bytes. An empty name still stores 1 and a
  // bare terminator.
  std::string out;
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(name.size() + 1));
  return out + u16(name);
}

// The parameter type fixes the width, so u32(1) yields four bytes although the literal is an int.
std::string u32(uint32_t v) {
  std::string s;
  detail::putLE(s, v);
  return s;
}
std::string u64(uint64_t v) {
  std::string s;
  detail::putLE(s, v);
  return s;
}

// A level item around already-encoded children, with a (possibly wrong) offset table.
std::string level(const std::string& name, uint32_t count, const std::string& body, const std::string& table = "") {
  std::string head = item(11, name);
  // The length runs from the type byte to the end of the children and leaves out the offset table;
  // 12 is the 4-byte count plus this 8-byte field. Without an explicit table, 8 zero bytes per
  // child are appended, so decoding cases built this way must not depend on the offsets.
  uint64_t length = head.size() + 12 + body.size();
  return head + u32(count) + u64(length) + body + (table.empty() ? std::string(8 * count, '\0') : table);
}

}  // namespace

TEST(LiteVariant, WorkedExampleEncodesToTheExact82Bytes) {
  LVNode inner;
  inner.add("uiWidth", 512u, LVType::UINT32);
  LVNode tree;
  tree.addLevel("SQxImageAttributes", inner);
  std::string bytes = encode_lv(tree);

  // Traced sizes: the outer header is 2 + 19 * 2 = 40 bytes, and 12 more for count and length put
  // the child at offset 52, the table's only entry. The child takes 2 + 16 + 4 = 22 bytes, so the
  // length is 74, and the 8-byte table brings the total to 82.
  std::string expected =
      "\x0B\x13" + u16("SQxImageAttributes") + u32(1) + u64(74) + "\x03\x08" + u16("uiWidth") + u32(512) + u64(52);
  ASSERT_EQ(bytes.size(), 82u);
  EXPECT_EQ(bytes, expected);

  LVMap decoded = decode_lv(bytes);
  EXPECT_EQ(decoded, (LVMap{{"SQxImageAttributes", LVMap{{"uiWidth", 512u}}}}));
}

TEST(LiteVariant, EverySupportedScalarRoundTrips) {
  LVNode inner;
  // The values sit where a wrong width or sign would show: 4000000000 does not fit a signed 32-bit
  // integer, and the 64-bit values are the extreme ones. The string holds a character outside the
  // basic plane, which needs a surrogate pair in UTF-16.
  inner.add("b", true, LVType::BOOL)
      .add("i32", -7, LVType::INT32)
      .add("u32", 4000000000u, LVType::UINT32)
      .add("i64", static_cast<long long>(INT64_MIN), LVType::INT64)
      .add("u64", static_cast<unsigned long long>(UINT64_MAX), LVType::UINT64)
      .add("d", 2.5, LVType::DOUBLE)
      .add("s", std::string("Zelle \xC3\xA4 \xF0\x9F\x94\xAC"), LVType::STRING)
      .add("empty", std::string(), LVType::STRING)
      .add("bytes", LVBytes{std::string("\x00\x01\xFF", 3)}, LVType::BYTEARRAY);
  LVNode tree;
  tree.addLevel("root", inner);
  LVMap m = decode_lv(encode_lv(tree)).at("root").asMap();
  // Keys must come back in insertion order, not sorted.
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "i32", "u32", "i64", "u64", "d", "s", "empty", "bytes"}));
  EXPECT_EQ(m.at("b"), LVValue(true));
  EXPECT_EQ(m.at("i32").asInt(), -7);
  EXPECT_EQ(m.at("u32").asUInt(), 4000000000u);
  EXPECT_EQ(m.at("i64").asInt(), INT64_MIN);
  EXPECT_EQ(m.at("u64").asUInt(), UINT64_MAX);
  EXPECT_EQ(m.at("d").asDouble(), 2.5);
  EXPECT_EQ(m.at("s").asString(), "Zelle \xC3\xA4 \xF0\x9F\x94\xAC");
  EXPECT_EQ(m.at("empty").asString(), "");
  // The explicit length 3 is needed because the data starts with a zero byte, which would end a
  // plain C string at once.
  EXPECT_EQ(m.at("bytes").asBytes().data, std::string("\x00\x01\xFF", 3));
}

TEST(LiteVariant, EmptyStringIsTwoZeroBytes) {
  LVNode t;
  t.add("s", std::string(), LVType::STRING);
  // A string payload has no length prefix, so an empty one is just its terminator. A scalar at the
  // top level is written bare, with no level around it.
  EXPECT_EQ(encode_lv(t), item(8, "s") + std::string(2, '\0'));
}

TEST(LiteVariant, DecodingEdgeCases) {
  struct Case {
    const char* name;
    std::string bytes;
    LVMap expected;
  };
  // Three nameless INT32 items with values 1, 2 and 3, each with a name count of 1 that covers
  // only the terminator.
  const std::string three = item(2, "") + u32(1) + item(2, "") + u32(2) + item(2, "") + u32(3);
  // Nameless children get keys made of "i" and a ten-digit index when no sibling has a name; next
  // to a named one they are gathered in a list under the empty key. For repeated names the first
  // keeps its plain name and the second becomes "#1". Byte strings with embedded zeros carry an
  // explicit length, since the literal would otherwise be cut short.
  const Case cases[] = {
      {"empty buffer", "", LVMap{}},
      {"empty level", level("L", 0, ""), LVMap{{"L", LVMap{}}}},
      {"three unnamed items become a sequence", level("L", 3, three),
       LVMap{{"L", LVMap{{"i0000000000", 1}, {"i0000000001", 2}, {"i0000000002", 3}}}}},
      {"one unnamed item", level("L", 1, item(2, "") + u32(9)), LVMap{{"L", LVMap{{"i0000000000", 9}}}}},
      {"named next to unnamed keeps a sequence under the empty key",
       level("L", 3, item(2, "a") + u32(1) + item(2, "") + u32(2) + item(2, "") + u32(3)),
       LVMap{{"L", LVMap{{"a", 1}, {"", LVList{2, 3}}}}}},
      {"repeated names get #n suffixes",
       level("L", 3, item(6, "dZLow") + u64(0) + item(6, "dZLow") + u64(0) + item(6, "dZLow") + u64(0)),
       LVMap{{"L", LVMap{{"dZLow", 0.0}, {"dZLow#1", 0.0}, {"dZLow#2", 0.0}}}}},
      {"name length 0 is an unnamed item", level("L", 1, std::string("\x02\x00", 2) + u32(4)),
       LVMap{{"L", LVMap{{"i0000000000", 4}}}}},
      {"bool byte 2 is true", item(1, "b") + "\x02", LVMap{{"b", true}}},
      {"type 12 is null and consumes no payload", level("L", 2, item(12, "x") + item(3, "y") + u32(5)),
       LVMap{{"L", LVMap{{"x", nullptr}, {"y", 5u}}}}},
      {"wrong offset table is skipped",
       level("L", 1, item(3, "y") + u32(5), u64(0xDEADBEEF)) + item(3, "after") + u32(1),
       LVMap{{"L", LVMap{{"y", 5u}}}}},
      {"string without terminator keeps its units", item(8, "s") + u16("ab", false), LVMap{{"s", "a"}}},
      {"string that is not UTF-16 is read as UTF-8", item(8, "s") + "abc", LVMap{{"s", "abc"}}},
      {"level body shorter than its length gives fewer items",
       item(11, "L") + u32(3) + u64(1000) + item(3, "y") + u32(5), LVMap{{"L", LVMap{{"y", 5u}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_lv(c.bytes), c.expected);
  }
}

TEST(LiteVariant, CompressedRemainderReplacesTheItem) {
  LVNode inner;
  inner.add("uiWidth", 512u, LVType::UINT32);
  LVNode tree;
  tree.addLevel("SQxImageAttributes", inner);
  std::string plain = encode_lv(tree);
  std::string z = detail::zlibDeflate(detail::asBytes(plain));
  // Type byte 0x4C with a name count of 0 is followed by ten filler bytes and then the zlib
  // stream. The filler is nonzero here, which shows that its content does not affect the result.
  // The inflated bytes are decoded in place of the wrapper, so no key for it appears.
  std::string bytes = std::string("\x4C\x00", 2) + std::string(10, '\x7F') + z;
  EXPECT_EQ(decode_lv(bytes), decode_lv(plain));
}

TEST(LiteVariant, DecodeFailures) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Several cases stop inside a field. In "odd name bytes" the count 2 asks for 4 bytes and only 3
  // remain; in the surrogate case the first unit is 0xD800 with no partner. The level with length
  // 3 claims less than its own 18 bytes of header, count and length.
  const Case cases[] = {
      {"type 0", item(0, "x"), "Unknown data type in metadata header: 0"},
      {"type 10 inside a level", level("L", 1, item(10, "x")), "Unknown data type in metadata header: 10"},
      {"truncated double", item(6, "d") + "\x01\x02", "need 8 bytes"},
      {"byte array longer than the data", item(9, "b") + u64(UINT64_MAX) + "xx", "need"},
      {"odd name bytes", std::string("\x03\x02\x41\x00\x42", 5), "need 4 bytes"},
      {"unpaired surrogate in name", std::string("\x03\x02\x00\xD8\x00\x00", 6) + u32(1), "not valid UTF-16"},
      {"bad zlib remainder", std::string("\x4C\x00", 2) + std::string(10, '\0') + "notzlib", "while decompressing"},
      {"level length shorter than its header", item(11, "L") + u32(0) + u64(3), "shorter than its header"},
      {"single byte header", "\x03", "need 1 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is matched as a substring, so the wording around it may change, but the
    // exception must be a TqvError or derive from it.
    EXPECT_THAT([&] { decode_lv(c.bytes); }, ::testing::ThrowsMessage<TqvError>(HasSubstr(c.message)));
  }
}

TEST(LiteVariant, DeepNestingIsRefusedNotOverflowed) {
  std::string bytes;
  // Each round adds a 16-byte level header that claims one child, and the next header is that
  // child. The buffer is only 80,000 bytes, yet a decoder recursing without a limit would go 5000
  // calls deep.
  for (int i = 0; i < 5000; ++i) bytes += item(11, "") + u32(1) + u64(UINT32_MAX);
  EXPECT_THROW(decode_lv(bytes), RuntimeError);
}

TEST(LiteVariant, SequenceOffsetsAreInTextOrderOfIndexes) {
  LVNode seq;
  for (int i = 0; i < 12; ++i) {
    LVNode el;
    el.add("v", i, LVType::INT32);
    seq.addLevel(static_cast<int64_t>(i), el);
  }
  LVNode tree;
  tree.addLevel("S", seq);
  std::string bytes = encode_lv(tree);
  // Each element: header 2 + name 2 + count 4 + length 8 + child (2 + 4 + 4) + table 8 = 34 bytes.
  const size_t first = 2 + 4 + 12;
  std::vector<uint64_t> table;
  detail::ByteReader r(detail::asBytes(bytes));
  // The table is the last thing in the outer level, so its 12 entries of 8 bytes are the final 96
  // bytes of the buffer.
  r.seek(bytes.size() - 12 * 8);
  for (int i = 0; i < 12; ++i) table.push_back(r.le<uint64_t>());
  std::vector<uint64_t> expected;
  // Offsets are listed by index compared as text, so "10" and "11" come before "2". The third
  // entry is therefore 18 + 34 * 10 = 358, not 86.
  for (int idx : {0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9}) expected.push_back(first + 34 * static_cast<uint64_t>(idx));
  EXPECT_EQ(table, expected);

  // The children themselves stay in numeric order in the body; only the table is reordered.
  // Decoding thus still gives element 11 last.
  LVMap back = decode_lv(bytes).at("S").asMap();
  ASSERT_EQ(back.size(), 12u);
  EXPECT_EQ(back.keyAt(11), "i0000000011");
  EXPECT_EQ(back.valueAt(11).asMap().at("v").asInt(), 11);
}

TEST(LiteVariant, EncodeFailures) {
  // Adding and encoding both happen inside the lambda, so a throw from either step satisfies the
  // checks below.
  auto encodeOne = [](LVValue v, LVType t) {
    LVNode n;
    n.add("x", std::move(v), t);
    return encode_lv(n);
  };
  EXPECT_THAT([&] { encodeOne(LVBytes{"a"}, LVType::VOIDPOINTER); },
              ::testing::ThrowsMessage<ValueError>(HasSubstr("Can not convert type VOIDPOINTER.")));
  EXPECT_THROW(encodeOne(1, LVType::COMPRESS), ValueError);
  // A number outside the target's range is a ValueError, while a value of the wrong kind, such as
  // text for INT32, is a TypeError.
  EXPECT_THROW(encodeOne(300000000000LL, LVType::INT32), ValueError);
  EXPECT_THROW(encodeOne(-1, LVType::UINT64), ValueError);
  EXPECT_THROW(encodeOne("text", LVType::INT32), TypeError);
  LVNode longName;
  // With the terminator the name has 256 units, one more than the single count byte can hold. The
  // add call is outside the expectation, so it must accept the name and leave the refusal to
  // encode_lv.
  longName.add(std::string(255, 'a'), 1, LVType::INT32);
  EXPECT_THROW(encode_lv(longName), ValueError);
}

TEST(LiteVariant, GetName) {
  EXPECT_EQ(get_name(7), "VOIDPOINTER");
  EXPECT_EQ(get_name(LVType::LEVEL), "LEVEL");
  // An unknown number gives this fixed text instead of an exception.
  EXPECT_EQ(get_name(42), "NOT EQxLiteVariantType TYPE");
}
