/*
 * Checks the image attribute record: how its fields and derived values follow from size, bits and
 * component count, and how it passes through its serialized forms. Records come from create,
 * directly or through sized, and some tests then overwrite fields to reach combinations create
 * does not give. The strict decoding test feeds bytes from attributeChunk, whose defaults equal a
 * record made by create, so one dropped, added or changed field is the difference under test. Many
 * inputs and expected results sit in tables, traced by case; refusals are checked by exception
 * type and, in several tests, by message.
 */
#include "tqvfile/attributes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tqvfile/errors.h"
#include "tqvfile/lite_variant.h"

using namespace tqv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

using PT = ImageAttributesPixelType;
using IC = ImageAttributesCompression;

ImageAttributes sized(uint32_t w, uint32_t h, uint32_t comps = 1, int32_t bits = 16) {
  return ImageAttributes::create(w, h, comps, bits, 1);
}

// The attribute level as a LiteVariant chunk: every field, with `drop` left out and `extra` added.
std::string attributeChunk(const std::string& drop = "", std::optional<std::pair<std::string, int>> extra = {},
                           int compression = 2, int pixelType = 1) {
  // The values match create(640, 480, 1, 12, 5): 12 significant bits sit in 16, so a row is 640 ×
  // 2 = 1280 bytes; compression 2 is none and pixel type 1 is unsigned.
  LVNode level;
  level.add("uiWidth", 640u, LVType::UINT32)
      .add("uiWidthBytes", 1280u, LVType::UINT32)
      .add("uiHeight", 480u, LVType::UINT32)
      .add("uiComp", 1u, LVType::UINT32)
      .add("uiBpcInMemory", 16, LVType::INT32)
      .add("uiBpcSignificant", 12, LVType::INT32)
      .add("uiSequenceCount", 5u, LVType::UINT32)
      .add("uiTileWidth", 640u, LVType::UINT32)
      .add("uiTileHeight", 480u, LVType::UINT32)
      .add("eCompression", compression, LVType::INT32)
      .add("dCompressionParam", 0.0, LVType::DOUBLE)
      .add("ePixelType", pixelType, LVType::INT32)
      .add("uiVirtualComponents", 1u, LVType::UINT32);
  // Erasing keeps the order of the remaining entries; std::get relies on every key above being a
  // string.
  if (!drop.empty()) std::erase_if(level.entries, [&](const auto& e) { return std::get<std::string>(e.key) == drop; });
  if (extra) level.add(extra->first, extra->second, LVType::INT32);
  LVNode tree;
  tree.addLevel("SQxImageAttributes", level);
  return encode_lv(tree);
}

}  // namespace

// Components take whole bytes before the row is padded: 12 bits need 2, so 10 × 3 × 2 = 60, and 1
// bit needs 1, so 7 pixels take 7 bytes, padded to 8. Width 0 gives 0.
TEST(ImageAttributes, CalcWidthBytesRoundsRowsUpToFourBytes) {
  const struct {
    uint64_t width, bits, comps;
    uint32_t expected;
  } cases[] = {
      {10, 8, 1, 12}, {3, 8, 3, 12}, {1, 16, 1, 4}, {5, 32, 1, 20}, {10, 12, 3, 60},
      {4, 8, 1, 4},   {0, 16, 1, 0}, {7, 1, 1, 8},  {3, 64, 1, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.bits) + " bits x " + std::to_string(c.comps));
    EXPECT_EQ(ImageAttributes::calcWidthBytes(c.width, c.bits, c.comps), c.expected);
  }
}

TEST(ImageAttributes, CreateFillsEveryField) {
  ImageAttributes a = ImageAttributes::create(640, 480, 1, 12, 5);
  EXPECT_EQ(a.uiWidth, 640u);
  EXPECT_EQ(a.uiHeight, 480u);
  EXPECT_EQ(a.uiComp, 1u);
  EXPECT_EQ(a.uiVirtualComponents, 1u);
  EXPECT_EQ(a.uiBpcInMemory, 16);
  EXPECT_EQ(a.uiBpcSignificant, 12);
  EXPECT_EQ(a.ePixelType, PT::pxtUnsigned);
  EXPECT_EQ(a.uiWidthBytes, 1280u);
  EXPECT_EQ(a.imageBytes(), 614400u);
  EXPECT_EQ(a.uiSequenceCount, 5u);
  EXPECT_EQ(a.uiTileWidth, 640u);
  EXPECT_EQ(a.uiTileHeight, 480u);
  EXPECT_EQ(a.eCompression, IC::ictNone);
  EXPECT_EQ(a.dCompressionParam, 0.0);
  EXPECT_EQ(a.dtype(), DType::u16);
  // Derived values.
  EXPECT_EQ(a.shape(), (ImageAttributes::Shape{480, 640, 1}));
  // Byte steps from row to row, pixel to pixel and component to component.
  EXPECT_EQ(a.strides(), (ImageAttributes::Strides{1280, 2, 2}));
  EXPECT_EQ(a.componentBytes(), 2u);
  EXPECT_EQ(a.pixelBytes(), 2u);
  EXPECT_EQ(a.frameCount(), 5u);

  // Three 8-bit components make 30 bytes a row, padded to 32; padding counts in the frame size, 32
  // × 4 = 128, but not in the pixel step of 3.
  ImageAttributes rgb = ImageAttributes::create(10, 4, 3, 8, 2);
  EXPECT_EQ(rgb.strides(), (ImageAttributes::Strides{32, 3, 1}));
  EXPECT_EQ(rgb.imageBytes(), 128u);
}

// Bits in memory are the significant bits rounded up to whole bytes, 10 giving 16 and 1 giving 8.
// Among these cases only 32 selects a real type; the rest are unsigned.
TEST(ImageAttributes, BitsChooseThePixelTypeAndElementType) {
  const struct {
    int32_t bits;
    int32_t inMemory;
    PT type;
    DType dtype;
  } cases[] = {
      {8, 8, PT::pxtUnsigned, DType::u8},    {10, 16, PT::pxtUnsigned, DType::u16},
      {16, 16, PT::pxtUnsigned, DType::u16}, {24, 24, PT::pxtUnsigned, DType::u8},  // no 3-byte type
      {32, 32, PT::pxtReal, DType::f32},     {1, 8, PT::pxtUnsigned, DType::u8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    ImageAttributes a = ImageAttributes::create(4, 4, 1, c.bits, 1);
    EXPECT_EQ(a.uiBpcInMemory, c.inMemory);
    EXPECT_EQ(a.uiBpcSignificant, c.bits);
    EXPECT_EQ(a.ePixelType, c.type);
    // Three bytes match no element type, so create accepts 24 bits but dtype throws; the table's
    // dtype is not used for this case.
    if (c.inMemory == 24) {
      EXPECT_THROW(a.dtype(), ValueError);
    } else {
      EXPECT_EQ(a.dtype(), c.dtype);
    }
  }
}

// The size is looked up in whole bytes, by integer division. In this table eight bytes exist only
// for reals and two bytes for all three types; 0 bits leave no bytes and are refused.
TEST(ImageAttributes, ElementTypeTable) {
  const struct {
    PT type;
    int32_t bits;
    std::optional<DType> dtype;
  } cases[] = {
      {PT::pxtSigned, 8, DType::i8},      {PT::pxtSigned, 16, DType::i16},     {PT::pxtSigned, 32, DType::i32},
      {PT::pxtSigned, 64, std::nullopt},  {PT::pxtUnsigned, 8, DType::u8},     {PT::pxtUnsigned, 16, DType::u16},
      {PT::pxtUnsigned, 32, DType::u32},  {PT::pxtUnsigned, 64, std::nullopt}, {PT::pxtReal, 8, std::nullopt},
      {PT::pxtReal, 16, DType::f16},      {PT::pxtReal, 32, DType::f32},       {PT::pxtReal, 64, DType::f64},
      {PT::pxtUnsigned, 0, std::nullopt}, {PT::pxtUnsigned, 12, DType::u8},  // 12 div 8 = 1 byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(short_name(c.type) + std::to_string(c.bits));
    // Starts from a valid record and sets the two fields directly, since create picks the pixel
    // type itself.
    ImageAttributes a = sized(4, 4);
    a.ePixelType = c.type;
    a.uiBpcInMemory = c.bits;
    if (c.dtype) {
      EXPECT_EQ(a.dtype(), *c.dtype);
    } else {
      try {
        a.dtype();
        ADD_FAILURE() << "an element type was found";
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Unsupported data type");
      }
    }
  }
}

// In these cases the pixel type alone decides, not the bits: unsigned 8, 16 and 32 all give i32,
// and a 64-bit real narrows to f32.
TEST(ImageAttributes, SafeDtypeIsSigned32ForIntegersAndFloat32ForReals) {
  const struct {
    PT type;
    int32_t bits;
    DType safe;
  } cases[] = {
      {PT::pxtUnsigned, 16, DType::i32}, {PT::pxtUnsigned, 8, DType::i32}, {PT::pxtUnsigned, 32, DType::i32},
      {PT::pxtSigned, 16, DType::i32},   {PT::pxtReal, 32, DType::f32},    {PT::pxtReal, 64, DType::f32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(short_name(c.type) + std::to_string(c.bits));
    ImageAttributes a = sized(4, 4);
    a.ePixelType = c.type;
    a.uiBpcInMemory = c.bits;
    EXPECT_EQ(a.safe_dtype(), c.safe);
  }
  // A value outside the enumeration, as a cast can produce, must throw rather than fall into a
  // default type.
  ImageAttributes odd = sized(4, 4);
  odd.ePixelType = static_cast<PT>(7);
  EXPECT_THROW(odd.safe_dtype(), ValueError);
  EXPECT_THROW(odd.dtype(), ValueError);
}

TEST(ImageAttributes, ShortNames) {
  EXPECT_EQ(short_name(PT::pxtSigned), "int");
  EXPECT_EQ(short_name(PT::pxtUnsigned), "uint");
  EXPECT_EQ(short_name(PT::pxtReal), "float");
  EXPECT_EQ(short_name(static_cast<PT>(9)), "unknown");
}

// The largest side decides and is rounded up to a power of two: 513 gives 1024 = 2^10, while 512
// stays. An empty size gives 1, so its exponent is 0.
TEST(ImageAttributes, FullResSizeIsTheNextPowerOfTwo) {
  const struct {
    uint64_t a, b;
    uint64_t size;
    int base;
  } cases[] = {
      {1, 1, 1, 0}, {0, 0, 1, 0},       {2, 1, 2, 1},          {512, 300, 512, 9},     {513, 10, 1024, 10},
      {3, 2, 4, 2}, {300, 512, 512, 9}, {1000, 800, 1024, 10}, {4096, 3000, 4096, 12}, {4097, 1, 8192, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
    EXPECT_EQ(full_res_size({c.a, c.b}), c.size);
    EXPECT_EQ(_full_res_base_pow2({c.a, c.b}), c.base);
  }
  EXPECT_EQ(full_res_size({5, 9, 17}), 32u);
  EXPECT_EQ(sized(1000, 800).powSize(), 1024u);
  EXPECT_EQ(sized(1000, 800).powSizeBase(), 10);
}

// Levels halve from the power-of-two size down to 512, leaving out the full size: 4096 gives 2048,
// 1024 and 512, while 513 rounds up to 1024 and gives 512. An image of 512 or less has none.
TEST(ImageAttributes, LowerPowSizeListStopsAt512) {
  const struct {
    uint32_t w, h;
    std::vector<uint64_t> levels;
  } cases[] = {
      {1000, 800, {512}},
      {1024, 1, {512}},
      {4096, 3000, {2048, 1024, 512}},
      {2048, 1500, {1024, 512}},
      {2048, 2048, {1024, 512}},
      {512, 512, {}},
      {300, 20, {}},
      {513, 1, {512}},
      {0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    EXPECT_EQ(sized(c.w, c.h).lowerPowSizeList(), c.levels);
  }
  EXPECT_EQ(ImageAttributes::MinDownsampledSize, 512u);
  EXPECT_EQ(TQV_MIN_DOWNSAMPLED_SIZE, 512u);
}

TEST(ImageAttributes, MakeDownsampledGivesTheLevelGeometry) {
  ImageAttributes a = ImageAttributes::create(1000, 800, 1, 16, 3);
  // These fields leave their create values so that the checks show which ones a level inherits and
  // which it resets.
  a.uiBpcSignificant = 12;
  a.eCompression = IC::ictLossLess;
  a.dCompressionParam = 3.5;
  // Sides scale by downsize / 1024 and are cut to whole pixels: at 4, 1000 gives 3.9 and 800 gives
  // 3.1, both 3, and the row of 3 × 2 bytes is padded to 8. Without an argument the level is half
  // of 1024.
  const struct {
    std::optional<uint64_t> downsize;
    uint32_t w, h, stride;
  } cases[] = {{std::nullopt, 500, 400, 1000}, {512, 500, 400, 1000}, {256, 250, 200, 500}, {4, 3, 3, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.downsize ? std::to_string(*c.downsize) : "default");
    ImageAttributes l = a.makeDownsampled(c.downsize);
    EXPECT_EQ(l.uiWidth, c.w);
    EXPECT_EQ(l.uiHeight, c.h);
    EXPECT_EQ(l.uiWidthBytes, c.stride);
    EXPECT_EQ(l.uiComp, 1u);
    EXPECT_EQ(l.uiBpcInMemory, 16);
    EXPECT_EQ(l.uiBpcSignificant, 12);
    EXPECT_EQ(l.uiSequenceCount, 3u);
    EXPECT_EQ(l.ePixelType, PT::pxtUnsigned);
    // Everything else takes its default: levels are stored raw.
    EXPECT_EQ(l.eCompression, IC::ictNone);
    EXPECT_EQ(l.dCompressionParam, 0.0);
    EXPECT_EQ(l.uiTileWidth, 0u);
    EXPECT_EQ(l.uiTileHeight, 0u);
    EXPECT_EQ(l.uiVirtualComponents, 0u);
  }
  EXPECT_EQ(a.makeDownsampledFromPowBase(8), a.makeDownsampled(256));

  // Three 8-bit components: the stride is rounded up to four bytes.
  ImageAttributes rgb = ImageAttributes::create(1001, 3, 3, 8, 1);
  ImageAttributes l = rgb.makeDownsampled(512);
  // 1001 × 512 / 1024 is 500.5, cut to 500; 500 × 3 = 1500 is already a multiple of four.
  EXPECT_EQ(l.uiWidth, 500u);
  EXPECT_EQ(l.uiWidthBytes, 1500u);
  EXPECT_EQ(rgb.makeDownsampled(256).uiWidthBytes, 752u);  // 250 x 3 = 750 -> 752

  // 4 was accepted above, so 2 is the largest power of two that is refused.
  for (uint64_t bad : {2u, 1u, 0u}) {
    SCOPED_TRACE(bad);
    try {
      a.makeDownsampled(bad);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unexpected downsize: " + std::to_string(bad));
    }
  }
  // A 4 x 4 image: the default level would be 2.
  EXPECT_THROW(sized(4, 4).makeDownsampled(), ValueError);
}

TEST(ImageAttributes, LiteVariantRoundTripKeepsFieldsOrderAndTypes) {
  ImageAttributes a = ImageAttributes::create(640, 480, 3, 12, 5);
  a.eCompression = IC::ictLossLess;
  a.dCompressionParam = 0.5;
  std::string bytes = a.to_lv();
  EXPECT_EQ(ImageAttributes::from_lv(bytes), a);

  // Equality after a round trip would not show a changed order or stored type, so both are
  // compared as lists.
  LVNode n = a.to_serializable_dict();
  std::vector<std::string> keys;
  std::vector<LVType> types;
  for (const auto& e : n.entries) {
    keys.push_back(std::get<std::string>(e.key));
    types.push_back(e.type);
  }
  EXPECT_THAT(keys, ElementsAre("uiWidth", "uiWidthBytes", "uiHeight", "uiComp", "uiBpcInMemory", "uiBpcSignificant",
                                "uiSequenceCount", "uiTileWidth", "uiTileHeight", "eCompression", "dCompressionParam",
                                "ePixelType", "uiVirtualComponents"));
  using T = LVType;
  EXPECT_THAT(types, ElementsAre(T::UINT32, T::UINT32, T::UINT32, T::UINT32, T::INT32, T::INT32, T::UINT32, T::UINT32,
                                 T::UINT32, T::INT32, T::DOUBLE, T::INT32, T::UINT32));
  LVMap decoded = decode_lv(bytes);
  EXPECT_THAT(decoded.keys(), ElementsAre("SQxImageAttributes"));
  const LVMap& level = decoded.at("SQxImageAttributes").asMap();
  EXPECT_EQ(level.keys(), keys);
  // Lossless is 0 and must still be written, because a missing eCompression decodes as none.
  EXPECT_EQ(level.at("eCompression"), LVValue(0));
  EXPECT_EQ(level.at("uiWidthBytes"), LVValue(3840u));
  // The mapping view rebuilds an equal record.
  EXPECT_EQ(ImageAttributes::from_map(a.asMap()), a);
}

TEST(ImageAttributes, DecodingIsStrict) {
  ImageAttributes full = ImageAttributes::from_lv(attributeChunk());
  EXPECT_EQ(full, ImageAttributes::create(640, 480, 1, 12, 5));

  // A missing key takes its default.
  ImageAttributes noTile = ImageAttributes::from_lv(attributeChunk("uiTileWidth"));
  EXPECT_EQ(noTile.uiTileWidth, 0u);
  EXPECT_EQ(noTile.uiTileHeight, 480u);
  EXPECT_EQ(ImageAttributes::from_lv(attributeChunk("ePixelType")).ePixelType, PT::pxtUnsigned);
  EXPECT_EQ(ImageAttributes::from_lv(attributeChunk("eCompression")).eCompression, IC::ictNone);
  // No attribute level at all: every default.
  EXPECT_EQ(ImageAttributes::from_lv(std::string_view{}), ImageAttributes());

  // Unknown keys and enumeration values are refused, and the message must name the field at fault.
  // Compression −1 and 3 lie on either side of the accepted 0 and 2.
  const struct {
    const char* name;
    std::string chunk;
    const char* mentions;
  } failures[] = {
      {"extra key", attributeChunk("", std::make_pair("uiExtra", 1)), "uiExtra"},
      {"compression 3", attributeChunk("", std::nullopt, 3), "eCompression"},
      {"compression -1", attributeChunk("", std::nullopt, -1), "eCompression"},
      {"pixel type 3", attributeChunk("", std::nullopt, 2, 3), "ePixelType"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    try {
      ImageAttributes::from_lv(f.chunk);
      ADD_FAILURE() << "decoded";
    } catch (const TqvError& e) {
      EXPECT_THAT(e.what(), HasSubstr(f.mentions));
    }
  }
}

TEST(ImageAttributes, FromVariantDocument) {
  // Values go in unescaped, so they must hold no quotes or markup.
  auto field = [](const char* tag, const char* runtype, const char* value) {
    return std::string("<") + tag + " runtype=\"" + runtype + "\" value=\"" + value + "\"/>";
  };
  // Leaves out the tile sizes to show that they take their defaults; the row of 3000 bytes is 1000
  // × 3 at 8 bits.
  std::string body = field("uiWidth", "qx_uint32", "1000") + field("uiWidthBytes", "qx_uint32", "3000") +
                     field("uiHeight", "qx_uint32", "800") + field("uiComp", "qx_uint32", "3") +
                     field("uiBpcInMemory", "qx_int32", "8") + field("uiBpcSignificant", "qx_int32", "8") +
                     field("uiSequenceCount", "qx_uint32", "2") + field("eCompression", "qx_int32", "0") +
                     field("dCompressionParam", "double", "1.5") + field("ePixelType", "qx_int32", "1");
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">"
      "<no_name runtype=\"CLxLiteVariant\">" +
      body + "</no_name></variant>";
  ImageAttributes a = ImageAttributes::from_var(xml);
  EXPECT_EQ(a.uiWidth, 1000u);
  EXPECT_EQ(a.uiWidthBytes, 3000u);
  EXPECT_EQ(a.uiHeight, 800u);
  EXPECT_EQ(a.uiComp, 3u);
  EXPECT_EQ(a.uiSequenceCount, 2u);
  EXPECT_EQ(a.eCompression, IC::ictLossLess);
  EXPECT_EQ(a.dCompressionParam, 1.5);
  EXPECT_EQ(a.uiTileWidth, 0u);  // not in the document
  EXPECT_EQ(a.dtype(), DType::u8);

  // The same accepted fields followed by one unknown name, which is refused as in the binary form.
  std::string extra = "<variant><no_name runtype=\"CLxLiteVariant\">" + body + field("uiBogus", "qx_int32", "1") +
                      "</no_name></variant>";
  EXPECT_THROW(ImageAttributes::from_var(extra), ValueError);
}
