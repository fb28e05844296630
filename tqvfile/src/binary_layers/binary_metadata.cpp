/*
 * Converts the metadata of binary layers between its stored forms and typed items, and holds the
 * label image and object list that the decoders fill. RLE metadata is decoded from a variant
 * container and raster metadata from JSON, but both pass through LVValue and a per-type field
 * table before they become items. RLE items also give the names of their data chunks, and can be
 * turned into raster items for a chosen size and tiling. Lookups by id return pointers into the
 * owning object, so they are valid only while it lives unchanged.
 */
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/text.h"
#include "tqvfile/attributes.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/json_text.h"
#include "tqvfile/variant.h"

namespace tqv {

// Allocates h x w labels, all zero. The limit of 2^34 labels, 64 GiB of data, is tested by
// division so that h * w cannot wrap before it is compared; a width of 0 skips the division and
// gives an empty image.
LabelArray::LabelArray(uint64_t h, uint64_t w) : height(h), width(w) {
  if (w != 0 && h > (uint64_t{1} << 34) / w)
    throw ValueError("label image of " + std::to_string(w) + " x " + std::to_string(h) + " is too large");
  data.assign(static_cast<size_t>(h * w), 0u);
}

// Accepts the prefix, then one or more decimal digits, then "!", and returns the number. With the
// prefix "A|", the name "A|12!" gives 12, while "A|!" and "A|1x!" give nothing.
std::optional<uint64_t> RleNameMatcher::match(std::string_view name) const {
  if (name.size() < prefix_.size() + 2 || name.substr(0, prefix_.size()) != prefix_ || name.back() != '!')
    return std::nullopt;
  std::string_view digits = name.substr(prefix_.size(), name.size() - prefix_.size() - 1);
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication: below this bound v * 10 + 9 still fits in 64 bits, so an
    // overlong number is refused instead of wrapping to another index.
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// ---- RLE metadata -----------------------------------------------------------------------------

const LVFieldTable<BinaryRleMetadataItem>& BinaryRleMetadataItem::lv_fields() {
  using R = BinaryRleMetadataItem;
  // Ties each stored field name to its member and stored type. The names are the keys of the file
  // format, so renaming a member must leave the string as it is.
  static const LVFieldTable<R> t = {
      LV_field<R>("uiBinLayerID", &R::uiBinLayerID, LVType::UINT32),
      LV_field<R>("strUuid", &R::strUuid, LVType::STRING),
      LV_field<R>("uiState", &R::uiState, LVType::UINT32),
      LV_field<R>("uiColor", &R::uiColor, LVType::UINT32),
      LV_field<R>("strName", &R::strName, LVType::STRING),
      LV_field<R>("strCompName", &R::strCompName, LVType::STRING),
      LV_field<R>("uiCompOrder", &R::uiCompOrder, LVType::UINT32),
      LV_field<R>("strFileTag", &R::strFileTag, LVType::STRING),
      LV_field<R>("uiColorMode", &R::uiColorMode, LVType::UINT32),
  };
  return t;
}

std::string BinaryRleMetadataItem::dataChunkName(uint64_t seq_index) const {
  // Chunk names are built from the raw tag bytes. The loop variable is unsigned because a plain
  // char may be signed, and then no byte would compare as 0x80 or more.
  for (unsigned char c : strFileTag)
    if (c >= 0x80) throw ValueError("binary layer file tag is not ASCII: " + strFileTag);
  // The tag "ab" with index 3 gives "CustomDataSeq|ab|3!".
  return "CustomDataSeq|" + strFileTag + "|" + std::to_string(seq_index) + "!";
}

// Carries over the layer's identity and display fields, and takes the geometry from the caller.
// Tiles are square here. The file tag has no raster counterpart, as tiles are named by layer id.
BinaryRasterMetadataItem BinaryRleMetadataItem::makeRasterMetadata(int64_t width, int64_t height, int64_t tilesize,
                                                                   int64_t bitdepth) const {
  BinaryRasterMetadataItem r;
  r.binWidth = width;
  r.binHeight = height;
  r.binTileWidth = r.binTileHeight = tilesize;
  r.binCompressionId = "zlib";
  r.binCompressionLevel = 6;
  r.binBitdepth = bitdepth;
  r.binLayerId = uiBinLayerID;
  r.binName = strName;
  r.binUuid = strUuid;
  r.binComp = strCompName;
  r.binCompOrder = uiCompOrder;
  r.binState = uiState;
  r.binColor = uiColor;
  r.binColorMode = uiColorMode;
  return r;
}

BinaryRleMetadata BinaryRleMetadata::fromValue(const LVValue& seq) {
  std::vector<BinaryRleMetadataItem> items;
  if (seq.isNull()) return BinaryRleMetadata{};
  for (const LVValue* e : lvdetail::sequenceElements(seq)) items.push_back(BinaryRleMetadataItem::from_value(*e));
  return BinaryRleMetadata(std::move(items));
}

// A container that is not a mapping, or that lacks the key, means no RLE layers and is not an
// error.
BinaryRleMetadata BinaryRleMetadata::from_var(std::span<const uint8_t> data) {
  LVValue root = decode_var(data);
  if (!root.isMap()) return {};
  const LVValue* seq = root.asMap().get("BinaryMetadata_v1");
  if (!seq) return {};
  // A single layer decodes to a one-element sequence; an empty container to an empty mapping.
  if (seq->isMap() && seq->asMap().empty()) return {};
  return fromValue(*seq);
}

// When ids repeat, the first item wins. The pointer refers into items_.
const BinaryRleMetadataItem* BinaryRleMetadata::findItemById(int64_t id) const {
  for (const auto& i : items_)
    if (i.uiBinLayerID == id) return &i;
  return nullptr;
}

// Builds an ordered map from layer id to name matcher as a list. A repeated id keeps its first
// place in the list but takes the matcher of the last item, unlike findItemById, which returns the
// first.
std::vector<std::pair<int64_t, RleNameMatcher>> BinaryRleMetadata::dataChunkNameRegexDict() const {
  std::vector<std::pair<int64_t, RleNameMatcher>> out;
  for (const auto& i : items_) {
    bool replaced = false;
    for (auto& [id, m] : out)
      if (id == i.uiBinLayerID) {
        m = i.dataChunkNameRegex();
        replaced = true;
      }
    if (!replaced) out.emplace_back(i.uiBinLayerID, i.dataChunkNameRegex());
  }
  return out;
}

std::vector<int64_t> BinaryRleMetadata::binIdList() const {
  std::vector<int64_t> out;
  for (const auto& i : items_) out.push_back(i.uiBinLayerID);
  return out;
}

BinaryRasterMetadata BinaryRleMetadata::makeRasterMetadata(int64_t width, int64_t height, int64_t tilesize,
                                                           int64_t bitdepth) const {
  std::vector<BinaryRasterMetadataItem> out;
  for (const auto& i : items_) out.push_back(i.makeRasterMetadata(width, height, tilesize, bitdepth));
  return BinaryRasterMetadata(std::move(out));
}

// ---- raster metadata --------------------------------------------------------------------------

const LVFieldTable<BinaryRasterMetadataItem>& BinaryRasterMetadataItem::lv_fields() {
  using R = BinaryRasterMetadataItem;
  // The order here is the order of the keys that to_json writes. That method writes a field as
  // either a string or an integer, so a field of another type would need a change there as well.
  static const LVFieldTable<R> t = {
      LV_field<R>("binWidth", &R::binWidth, LVType::INT64),
      LV_field<R>("binHeight", &R::binHeight, LVType::INT64),
      LV_field<R>("binTileWidth", &R::binTileWidth, LVType::INT64),
      LV_field<R>("binTileHeight", &R::binTileHeight, LVType::INT64),
      LV_field<R>("binCompressionId", &R::binCompressionId, LVType::STRING),
      LV_field<R>("binCompressionLevel", &R::binCompressionLevel, LVType::INT64),
      LV_field<R>("binBitdepth", &R::binBitdepth, LVType::INT64),
      LV_field<R>("binLayerId", &R::binLayerId, LVType::INT64),
      LV_field<R>("binName", &R::binName, LVType::STRING),
      LV_field<R>("binUuid", &R::binUuid, LVType::STRING),
      LV_field<R>("binComp", &R::binComp, LVType::STRING),
      LV_field<R>("binCompOrder", &R::binCompOrder, LVType::INT64),
      LV_field<R>("binState", &R::binState, LVType::INT64),
      LV_field<R>("binColor", &R::binColor, LVType::INT64),
      LV_field<R>("binColorMode", &R::binColorMode, LVType::INT64),
  };
  return t;
}

// These three keys must be present, even if their values are empty; the other fields are left to
// from_map.
BinaryRasterMetadataItem BinaryRasterMetadataItem::fromMapping(const LVMap& m) {
  for (const char* key : {"binName", "binUuid", "binComp"})
    if (!m.contains(key)) throw ValueError(std::string("BinaryRasterMetadataItem: missing required key '") + key + "'");
  return from_map(m);
}

// Unpacks three 8-bit components into the range 0 to 1, lowest byte first, and ignores higher
// bits: 0xFF8000 gives {0, 128 / 255, 1}.
std::array<double, 3> BinaryRasterMetadataItem::color() const {
  auto c = static_cast<uint64_t>(binColor);
  return {static_cast<double>(c & 0xFF) / 255.0, static_cast<double>((c >> 8) & 0xFF) / 255.0,
          static_cast<double>((c >> 16) & 0xFF) / 255.0};
}

// Describes the same layer at a smaller level. Width and height shrink by downsize / full, rounded
// down, while the tile size stays, so a level has fewer tiles, not smaller ones. With full = 1024
// and downsize = 256, 1000 x 600 becomes 250 x 150. Negative sizes count as 0.
BinaryRasterMetadataItem BinaryRasterMetadataItem::makeDownsampled(uint64_t downsize) const {
  const auto w = static_cast<uint64_t>(std::max<int64_t>(binWidth, 0));
  const auto h = static_cast<uint64_t>(std::max<int64_t>(binHeight, 0));
  const uint64_t full = full_res_size({w, h});
  // Sizes come from the file: the product is taken in 128 bits so that it cannot wrap.
  auto scaled = [&](uint64_t v) {
    const unsigned __int128 s = static_cast<unsigned __int128>(v) * downsize / full;
    return static_cast<int64_t>(std::min<unsigned __int128>(s, INT64_MAX));
  };
  BinaryRasterMetadataItem r = *this;
  r.binWidth = scaled(w);
  r.binHeight = scaled(h);
  return r;
}

BinaryRasterMetadata BinaryRasterMetadata::fromValue(const LVValue& seq) {
  std::vector<BinaryRasterMetadataItem> items;
  if (seq.isNull()) return {};
  for (const LVValue* e : lvdetail::sequenceElements(seq)) {
    // One element of the wrong kind rejects the whole list, so a damaged layer does not silently
    // disappear.
    if (!e->isMap()) throw ValueError("BinaryRasterMetadata: element is " + e->kindName() + ", not a mapping");
    items.push_back(BinaryRasterMetadataItem::fromMapping(e->asMap()));
  }
  return BinaryRasterMetadata(std::move(items));
}

namespace {

LVValue jsonToLV(const nlohmann::json& j, int depth) {
  // The recursion follows the nesting of the input, so the depth is bounded to keep such input
  // from using up the stack.
  if (depth > 64) throw ValueError("JSON nested too deeply");
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return {};
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return j.get<int64_t>();
    // Kept apart from signed integers because values above INT64_MAX do not fit there.
    case nlohmann::json::value_t::number_unsigned:
      return j.get<uint64_t>();
    case nlohmann::json::value_t::number_float:
      return j.get<double>();
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::array: {
      LVList l;
      for (const auto& e : j) l.push_back(jsonToLV(e, depth + 1));
      return l;
    }
    case nlohmann::json::value_t::object: {
      LVMap m;
      for (auto it = j.begin(); it != j.end(); ++it) m.set(it.key(), jsonToLV(it.value(), depth + 1));
      return m;
    }
    // Reached by the value types that have no LVValue counterpart here, such as binary data.
    default:
      throw ValueError("unsupported JSON value");
  }
}

}  // namespace

// Parses in stages, each turning its failure into a ValueError: UTF-8, JSON syntax, then a
// top-level array. The library's own exceptions are caught here so that callers need to handle
// only one kind.
BinaryRasterMetadata BinaryRasterMetadata::from_json(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (!detail::utf8ToCodePoints(text)) throw ValueError("binary layer metadata is not valid UTF-8");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(std::string("binary layer metadata is not valid JSON: ") + e.what());
  }
  if (!j.is_array()) throw ValueError("binary layer metadata is not a JSON array");
  return fromValue(jsonToLV(j, 0));
}

// Written by hand because the default nlohmann object sorts its keys, whereas this output keeps
// the field table's order, with ", " and ": " as separators. No layers gives "[]".
std::string BinaryRasterMetadata::to_json() const {
  std::string out = "[";
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) out += ", ";
    out += "{";
    const auto& fields = BinaryRasterMetadataItem::lv_fields();
    for (size_t k = 0; k < fields.size(); ++k) {
      if (k) out += ", ";
      out += asciiJsonString(fields[k].name);
      out += ": ";
      LVValue v = fields[k].plain(items_[i]);
      if (v.isString())
        out += asciiJsonString(v.asString());
      else
        out += std::to_string(v.asInt());
    }
    out += "}";
  }
  out += "]";
  return out;
}

const BinaryRasterMetadataItem* BinaryRasterMetadata::findItemById(int64_t id) const {
  for (const auto& i : items_)
    if (i.binLayerId == id) return &i;
  return nullptr;
}
// This list and the two below follow the order of the items, duplicates included, so the same
// index in each refers to the same layer.
std::vector<int64_t> BinaryRasterMetadata::binIdList() const {
  std::vector<int64_t> out;
  for (const auto& i : items_) out.push_back(i.binLayerId);
  return out;
}
std::vector<std::string> BinaryRasterMetadata::binNameList() const {
  std::vector<std::string> out;
  for (const auto& i : items_) out.push_back(i.binName);
  return out;
}
std::vector<int64_t> BinaryRasterMetadata::binColorList() const {
  std::vector<int64_t> out;
  for (const auto& i : items_) out.push_back(i.binColor);
  return out;
}

// ---- object information -------------------------------------------------------------------------

void RleObjects::set(uint32_t id, std::optional<RleObjectInfo> info) {
  // index_ maps an id to its place in items_. A known id has its details replaced in place, so the
  // list keeps the order in which ids were first seen; moving or erasing items would break the
  // index.
  auto it = index_.find(id);
  if (it != index_.end()) {
    items_[it->second].second = std::move(info);
    return;
  }
  index_.emplace(id, items_.size());
  items_.emplace_back(id, std::move(info));
}

// Two kinds of absence: a null pointer means the object is unknown, while a pointer to an empty
// optional means it was seen but decoded without details. A later set for the same id overwrites
// what the pointer refers to.
const std::optional<RleObjectInfo>* RleObjects::find(uint32_t id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &items_[it->second].second;
}

}  // namespace tqv
