/*
 * Answers questions about an open image file with JSON and encoded tiles. A WebTqvProvider must be
 * opened before it is queried, since its queries go through reader(). For a tile, the parsed LUTs
 * and layer styles meet the samples in get_image_rgb_tile, which picks a level and rectangle,
 * reads channels and layers, settles the windows, renders and encodes. The current model sits in
 * one shared slot and is replaced as a whole, so a request holding the old one can finish with it.
 * WebTqvCache separately keeps recently used providers by file name.
 */
#include "server/models/document.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "server/models/colormaps.h"
#include "server/models/frame_items.h"
#include "server/models/objects.h"
#include "server/models/render.h"
#include "server/models/stats.h"
#include "server/models/tile.h"
#include "server/utils/timer.h"
#include "tqvfile/json_text.h"
#include "tqvfile/shared_slot.h"
#include "tqvfile/tqv.h"

namespace tqvserver {

using tqv::ExperimentLoopType;

// TILE_SIZE here is 256, where the provider's own fallback is 4096.
Settings shellProviderSettings() {
  return Settings{{"TILE_SIZE", 256}, {"VOLUME_MAX_Z_SLICES", 128}, {"DEFAULT_TILE_FORMAT", "jpeg"}};
}

namespace {

// The optional look keys of a LUT record: color, colormap, invert (null: as if absent).
void readLutRecordLook(const nlohmann::json& e, LutRecord& rec) {
  if (const auto it = e.find("color"); it != e.end() && !it->is_null()) {
    if (!it->is_string()) throw tqv::ValueError("LUT colour is not a text (#rrggbb): " + it->dump());
    rec.color = parseHtmlColor(it->get<std::string>(), "LUT colour");
  }
  if (const auto it = e.find("colormap"); it != e.end() && !it->is_null()) {
    if (!it->is_string()) throw tqv::ValueError("Unknown colour map: " + it->dump());
    // The lookup throws for an unknown name, so a record that gets past this line names an
    // existing map.
    rec.colormap = std::string(colorMapNamed(it->get<std::string>()).name);
  }
  if (const auto it = e.find("invert"); it != e.end() && !it->is_null()) {
    if (!it->is_boolean()) throw tqv::ValueError("LUT invert is not true or false: " + it->dump());
    rec.invert = it->get<bool>();
  }
}

}  // namespace

// Tells the two LUT forms apart by the JSON types of the entries: all floats are gains, all
// objects are full records, and anything else gives monostate. [1.0, 2.0] is a list of gains, but
// [1, 2] is not, as its entries are integers. An empty array passes the first test and gives an
// empty list of gains.
Luts classifyLuts(const nlohmann::json& value) {
  if (!value.is_array()) return std::monostate{};
  if (std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_number_float(); })) {
    std::vector<double> gains;
    for (const auto& e : value) gains.push_back(e.get<double>());
    return gains;
  }
  if (std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_object(); })) {
    std::vector<LutRecord> records;
    for (const auto& e : value) {
      auto num = [&](const char* k) {
        // The key is tested first because operator[] on a const object must not be given a missing
        // key.
        if (!e.contains(k) || !e[k].is_number()) throw std::runtime_error(std::string("LUT record without ") + k);
        return e[k].get<double>();
      };
      // Braced values are evaluated left to right, so a record lacking several keys is reported by
      // the first of gain, offset and gamma that is missing.
      LutRecord rec{num("gain"), num("offset"), num("gamma")};
      readLutRecordLook(e, rec);
      records.push_back(std::move(rec));
    }
    return records;
  }
  return std::monostate{};
}

namespace {

// `what` opens the error text, as in "colorby needs a finite number min".
double styleNumber(const nlohmann::json& e, const char* key, const char* what) {
  const auto it = e.find(key);
  if (it == e.end() || !it->is_number() || !std::isfinite(it->get<double>()))
    throw tqv::ValueError(std::string(what) + " needs a finite number " + key);
  return it->get<double>();
}

std::string styleColumn(const nlohmann::json& e, const char* what) {
  const auto it = e.find("column");
  // The limit of 64 counts bytes, so a name in non-ASCII letters reaches it with fewer characters.
  if (it == e.end() || !it->is_string() || it->get<std::string>().empty() || it->get<std::string>().size() > 64)
    throw tqv::ValueError(std::string(what) + " needs a column name");
  return it->get<std::string>();
}

// The per-object keys of a layer style: colorby, filter, selected.
void readObjectStyle(const nlohmann::json& e, LayerStyle& st) {
  if (const auto it = e.find("colorby"); it != e.end() && !it->is_null()) {
    if (!it->is_object()) throw tqv::ValueError("colorby is not an object");
    ObjectColorBy cb;
    cb.column = styleColumn(*it, "colorby");
    const auto map = it->find("colormap");
    // A missing or non-text map falls back to viridis, while an unknown name is an error. The
    // lookup on the next line is made just for that ValueError.
    cb.colormap = map != it->end() && map->is_string() ? map->get<std::string>() : "viridis";
    (void)colorMapNamed(cb.colormap);
    cb.min = styleNumber(*it, "min", "colorby");
    cb.max = styleNumber(*it, "max", "colorby");
    st.colorby = std::move(cb);
  }
  if (const auto it = e.find("filter"); it != e.end() && !it->is_null()) {
    if (!it->is_array() || it->size() > 64) throw tqv::ValueError("filter is not a list of up to 64 ranges");
    for (const auto& f : *it) {
      if (!f.is_object()) throw tqv::ValueError("a filter range is not an object");
      st.filter.push_back({styleColumn(f, "a filter range"), styleNumber(f, "min", "a filter range"),
                           styleNumber(f, "max", "a filter range")});
    }
  }
  if (const auto it = e.find("selected"); it != e.end() && !it->is_null()) {
    if (!it->is_array() || it->size() > kMaxSelectedObjects)
      throw tqv::ValueError("selected is not a list of up to " + std::to_string(kMaxSelectedObjects) + " object ids");
    for (const auto& v : *it) {
      // The test is on the stored JSON type: -1 and 3.0 are refused, and so is a value built in
      // C++ from a signed int. The upper bound makes the narrowing to 32 bits below lossless.
      if (!v.is_number_unsigned() || v.get<uint64_t>() == 0 || v.get<uint64_t>() > 0xFFFFFFFFu)
        throw tqv::ValueError("a selected object id is not a whole number from 1 to 4294967295: " +
                              v.dump().substr(0, 40));
      st.selected.push_back(v.get<uint32_t>());
    }
    // Sorting comes first because unique drops only neighbouring repeats: 7, 3, 7 becomes 3, 7, 7
    // and then 3, 7.
    std::sort(st.selected.begin(), st.selected.end());
    st.selected.erase(std::unique(st.selected.begin(), st.selected.end()), st.selected.end());
  }
}

}  // namespace

// Gives one style per entry, in the same order. A null entry yields a default style instead of
// being skipped, so the entries after it keep their positions. The first bad entry throws and no
// partial list is returned.
std::vector<LayerStyle> classifyLayerStyles(const nlohmann::json& value) {
  if (!value.is_array()) throw tqv::ValueError("binstyle is not a list of layer styles");
  std::vector<LayerStyle> styles;
  for (const auto& e : value) {
    LayerStyle st;
    if (e.is_object()) {
      if (const auto it = e.find("color"); it != e.end() && !it->is_null()) {
        if (!it->is_string()) throw tqv::ValueError("Layer colour is not a text (#rrggbb): " + it->dump());
        st.color = parseHtmlColor(it->get<std::string>(), "layer colour");
      }
      if (const auto it = e.find("opacity"); it != e.end() && !it->is_null()) {
        // Written as a negated range test so that a NaN, which fails both comparisons, is refused
        // too.
        if (!it->is_number() || !(it->get<double>() >= 0.0 && it->get<double>() <= 1.0))
          throw tqv::ValueError("Layer opacity is not a number from 0 to 1: " + it->dump());
        st.opacity = it->get<double>();
      }
      if (const auto it = e.find("outline"); it != e.end() && !it->is_null()) {
        if (!it->is_boolean()) throw tqv::ValueError("Layer outline is not true or false: " + it->dump());
        st.outline = it->get<bool>();
      }
      readObjectStyle(e, st);
    } else if (!e.is_null()) {
      throw tqv::ValueError("A layer style is not an object: " + e.dump().substr(0, 40));
    }
    styles.push_back(st);
  }
  return styles;
}

std::string color_as_html_string(const std::array<double, 3>& rgb) {
  char buf[8];
  // Fractions are truncated, not rounded: 0.5 gives 127.5 and so "7f", while 1.0 gives "ff". The
  // mask holds each part to two digits, so "#rrggbb" and its zero byte fit the 8-byte buffer
  // exactly.
  auto byte = [](double f) { return static_cast<unsigned>(static_cast<int64_t>(f * 255.0)) & 0xFFu; };
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", byte(rgb[0]), byte(rgb[1]), byte(rgb[2]));
  return buf;
}

// Red is in the lowest byte, blue in the third: 0xFF8040 becomes "#4080ff". Higher bits are
// ignored.
std::string color_as_html_string(int64_t packed) {
  char buf[8];
  auto c = static_cast<uint64_t>(packed);
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<unsigned>(c & 0xFF),
                static_cast<unsigned>((c >> 8) & 0xFF), static_cast<unsigned>((c >> 16) & 0xFF));
  return buf;
}

namespace {

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the zero byte
  // EVP_EncodeBlock appends. Four input bytes need 8 + 1; the resize below then cuts the text to
  // the 8 reported.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string dataUrl(const json& table) { return "data:application/json;base64," + base64(tqv::asciiJson(table)); }

// A value of the wrong type counts as missing: "256" as text gives the default.
int64_t setting(const Settings& s, const char* key, int64_t def) {
  if (s.is_object() && s.contains(key) && s[key].is_number_integer()) return s[key].get<int64_t>();
  return def;
}

// The position of dimension `name` among the loop index names, or npos.
size_t dimPosition(const tqv::LoopIndexes& idx, const std::string& name) {
  const auto& names = idx.dimnames();
  auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? std::string::npos : static_cast<size_t>(it - names.begin());
}

json loopIndexJson(const tqv::LoopIndexes& idx, size_t i) {
  json m = json::object();
  auto values = idx[i];
  for (size_t d = 0; d < idx.ndim(); ++d) m[idx.dimnames()[d]] = values[d];
  return m;
}

}  // namespace

// ---- provider -----------------------------------------------------------------------------------

WebTqvProvider::WebTqvProvider(std::optional<std::string> absfilename, const Settings& settings)
    : filename_(std::move(absfilename)),
      settings_(settings),
      tileSize_(setting(settings, "TILE_SIZE", 4096)),
      volumeMaxZ_(setting(settings, "VOLUME_MAX_Z_SLICES", 128)),
      defaultFormat_(settings.is_object() && settings.contains("DEFAULT_TILE_FORMAT") &&
                             settings["DEFAULT_TILE_FORMAT"].is_string()
                         ? settings["DEFAULT_TILE_FORMAT"].get<std::string>()
                         : "jpeg"),
      objects_(std::make_unique<ObjectTableCache>()) {
  // get_volume_info steps through a level by this size, so zero would make its tile loops endless.
  // The constructor does not read the file; open() does.
  if (tileSize_ <= 0) throw std::invalid_argument("TILE_SIZE must be positive");
}

// Defaulted here, where objects.h is included, because deleting what objects_ owns needs the
// complete ObjectTableCache type.
WebTqvProvider::~WebTqvProvider() = default;

void WebTqvProvider::check_unchanged() const {
  if (reader_) reader_->check_unchanged();
}

namespace {

// Device, inode, size, change and modification times of a path, or "absent".
std::string fileIdentity(const std::string& path) {
  // stat follows links, so the identity is that of the file a link leads to. Any failure, not just
  // a missing file, reads as "absent".
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

void WebTqvProvider::open() {
  tqv::FileLikeObject f;
  if (filename_) f = *filename_;
  // The identity is taken before the file is opened: a file replaced in between gives content
  // newer than its identity, which a later look at the file tells apart. One that changed while
  // being opened gets an identity of its own that nothing else will have.
  const std::string before = filename_ ? fileIdentity(*filename_) : std::string();
  // If the reader cannot be built, the exception leaves before reader_ or openedIdentity_ is
  // assigned, so the provider keeps its earlier state.
  reader_ = std::make_shared<tqv::TqvReader>(f);
  openedIdentity_ = before;
  if (filename_ && fileIdentity(*filename_) != before)
    openedIdentity_ +=
        ":changed-while-opening:" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ":" +
        std::to_string(reinterpret_cast<uintptr_t>(this));
}

// Holds the identity noted at opening next to the one the path has now, so the text changes as
// soon as the file on disk does, even though the reader is still the old one. Tile size and
// default format are part of it because they shape the tiles.
std::optional<std::string> WebTqvProvider::document_identity() const {
  if (!filename_ || !reader_) return std::nullopt;
  return *filename_ + "\n" + openedIdentity_ + "\n" + fileIdentity(*filename_) + "\n" + std::to_string(tileSize_) +
         "\n" + defaultFormat_;
}

const tqv::TqvReader& WebTqvProvider::reader() const {
  if (!reader_) throw std::runtime_error("The document is not open");
  return *reader_;
}

json WebTqvProvider::get_image_metadata() const {
  const auto& r = reader();
  const auto& ia = r.imageAttributes();
  const auto& pm = r.pictureMetadata();
  json out;
  out["width"] = ia.uiWidth;
  out["height"] = ia.uiHeight;
  out["bitdepth"] = ia.uiBpcSignificant;
  // 0.0 stands for an uncalibrated picture.
  out["calibration"] = pm.bCalibrated ? pm.dCalibration : 0.0;
  out["is3d"] = r.is3d();
  out["isRgb"] = r.isRgb();
  out["channelNames"] = pm.componentNames();
  json colors = json::array();
  for (const auto& c : pm.componentColors()) colors.push_back(color_as_html_string(c));
  out["channelColors"] = colors;
  const tqv::BinaryRasterMetadata bins = r.binaryRasterMetadata();
  out["binaryNames"] = bins.binNameList();
  json binColors = json::array();
  for (int64_t c : bins.binColorList()) binColors.push_back(color_as_html_string(c));
  out["binaryColors"] = binColors;
  const tqv::LoopIndexes idx = r.generateLoopIndexes(true);
  json all = json::array();
  for (size_t i = 0; i < idx.size(); ++i) all.push_back(loopIndexJson(idx, i));
  json initial = nullptr;
  if (!idx.empty()) {
    // Starts at the first frame's position and changes only z, to the Z loop's home plane: t 0, z
    // 0 with home plane 5 becomes t 0, z 5. Without loop indexes the value stays null.
    initial = all[0];
    auto exp = r.experiment();
    const tqv::ExperimentLevel* z = exp ? exp->findLevel(ExperimentLoopType::eEtZStackLoop) : nullptr;
    if (z) {
      if (const auto* zs = z->uLoopPars.get<tqv::ExperimentZStackLoop>()) initial["z"] = zs->homeIndex();
    }
  }
  out["allLoopIndices"] = std::move(all);
  out["initialLoopPos"] = std::move(initial);
  out["imageTileSize"] = tileSize_;
  // Capped at 2^9 = 512 pixels a side: a base power of 12 gives 9, while one of 8 stays 8.
  out["volumeReqPower"] = std::min(ia.powSizeBase(), 9);
  return out;
}

json WebTqvProvider::get_image_info() const {
  const auto& r = reader();
  json out = r.generalImageInfo();
  auto text = r.imageTextInfo();
  out["imageTextInfo"] = text ? json(text->to_dict()) : json::object();
  json exps = json::array();
  if (auto exp = r.experiment()) {
    for (const tqv::ExperimentLevel* level : exp->chain()) {
      std::string name = level->name();
      std::string lower = name;
      // The parameter is unsigned char because tolower is undefined for negative values, which a
      // plain char holding a non-ASCII byte can have.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      exps.push_back({{"ClassName", lower}, {"LoopName", name + " Loop"}, {"InfoData", dataUrl(level->to_table())}});
    }
  }
  out["experimentData"] = std::move(exps);
  json custom = json::array();
  if (auto cd = r.customDescription()) {
    for (const auto& item : cd->items) {
      // An item without a text form is still listed, with null as its text.
      auto t = item.valueAsText();
      custom.push_back(
          {{"name", item.name}, {"text", t ? json(*t) : json(nullptr)}, {"type", static_cast<int>(item.type)}});
    }
  }
  out["customMetadata"] = std::move(custom);
  out["acquisitionDetails"] = dataUrl(r.pictureMetadata().sPicturePlanes.to_table());
  return out;
}

json WebTqvProvider::get_recorded_data() const { return reader().recordedData().to_table(); }

namespace {

// The largest level a volume is made of: 2^11 pixels a side. Its slices are fetched as tiles and
// stacked into one 3D texture, and the answer lists every tile of every slice, so a level of the
// full size of a large image would list millions of them. The page asks for at most 2^9.
constexpr int64_t kVolumeMaxPower = 11;

}  // namespace

// Describes a Z stack as tiles to fetch: which planes to use, which frame holds each, and how
// large the stack is in calibrated units. `index` fixes the position in the other loop dimensions,
// such as time, and its own z does not matter. Without a Z loop the answer is null.
json WebTqvProvider::get_volume_info(int64_t index, int64_t req_power) const {
  const auto& r = reader();
  auto exp = r.experiment();
  const tqv::ExperimentLevel* zLevel = exp ? exp->findLevel(ExperimentLoopType::eEtZStackLoop) : nullptr;
  if (!zLevel) return nullptr;
  const auto* zloop = zLevel->uLoopPars.get<tqv::ExperimentZStackLoop>();
  if (!zloop) throw std::runtime_error("Z-stack level without Z-stack parameters");
  // The level is sized from the checked frame layout: attributes that cannot describe the frames
  // of this file are refused as such, whatever level is asked for.
  (void)r.chunker().frameGeometry();
  // Checked before the shift below, which is undefined for a negative count or one of 64 and more.
  if (req_power < 0 || req_power > 62) throw tqv::ValueError("Unexpected downsize: " + std::to_string(req_power));
  const tqv::FrameGeometry level = r.chunker().levelGeometry(uint64_t{1} << req_power);
  if (req_power > kVolumeMaxPower)
    throw tqv::ValueError("Requested power too high for a volume (over max " + std::to_string(kVolumeMaxPower) +
                          "): " + std::to_string(req_power));
  const tqv::LoopIndexes idx = r.generateLoopIndexes(true);
  // An index outside the loop falls back to the first frame instead of failing.
  if (index < 0 || static_cast<uint64_t>(index) >= idx.size()) index = 0;
  // Both counts are at most 2^kVolumeMaxPower: the level is no larger than its downsize.
  const auto xCount = static_cast<int64_t>(level.width), yCount = static_cast<int64_t>(level.height);
  if (xCount <= 0) throw std::runtime_error("float division by zero");
  // Full-size pixels per level pixel: a 2048-wide image at a 512-wide level gives 4, so a
  // calibration of 0.5 makes xy 2.0.
  const double ratio = static_cast<double>(r.imageAttributes().uiWidth) / static_cast<double>(xCount);
  const auto& pm = r.pictureMetadata();
  const double xy = (pm.bCalibrated ? pm.dCalibration : 1.0) * ratio;
  // An uncalibrated picture counts planes as 1.0 apart, like its pixels, so the proportions are in
  // pixels.
  const double zStep = (pm.bCalibrated && zloop->dZStep > 0) ? zloop->dZStep : 1.0;
  // The share of planes worth keeping, from pixel size against plane distance: xy 2.0 and zStep
  // 1.0 give 0.66, so about two planes in three.
  const double sampling = 0.33 * xy / zStep;
  const int64_t n = zloop->uiCount;
  // At most n planes; a calibration of the file's own making may be infinite or not a number.
  const double byDensity = static_cast<double>(n) * std::min(1.0, sampling);
  // Both tests precede the conversion to an integer below, which is undefined for these values.
  if (std::isnan(byDensity)) throw tqv::ValueError("cannot convert float NaN to integer");
  if (std::isinf(byDensity)) throw tqv::ValueError("cannot convert float infinity to integer");
  // With 90 planes and a sampling of 0.66, 59.4 is cut to 59, which lies between the floor of 32
  // and a volumeMaxZ_ of 128. The floor is applied last, so it wins over a smaller volumeMaxZ_; a
  // stack of fewer than 32 planes asks for all of them.
  const int64_t wanted = std::max<int64_t>(
      std::min<int64_t>(32, n),
      std::min<int64_t>(volumeMaxZ_, static_cast<int64_t>(std::clamp(byDensity, -1.0, static_cast<double>(n)))));
  // Reached when the Z loop claims no planes; without this the next line would divide by zero.
  if (wanted <= 0) throw std::runtime_error("integer division or modulo by zero");
  // Rounded up, so no more than `wanted` planes are taken: 90 planes with 59 wanted give a step of
  // 2 and 45 slices.
  const int64_t step = (n + wanted - 1) / wanted;

  const size_t zPos = dimPosition(idx, "z");
  if (zPos == std::string::npos) throw std::runtime_error("loop indexes have no z dimension");
  const auto base = idx[static_cast<size_t>(index)];
  json slices = json::array();
  // Each search resumes at the last match instead of the start. This relies on the planes of one
  // stack appearing in the loop indexes in rising z order.
  size_t searchFrom = 0;
  const int64_t T = tileSize_;
  for (int64_t z = 0; z < n; ++z) {
    // idx.size() stands for "not found". A match has this z and agrees with `base` in each other
    // dimension.
    size_t found = idx.size();
    for (size_t s = searchFrom; s < idx.size(); ++s) {
      auto cand = idx[s];
      bool same = true;
      for (size_t d = 0; d < idx.ndim() && same; ++d)
        same = d == zPos ? cand[d] == static_cast<uint32_t>(z) : cand[d] == base[d];
      if (same) {
        found = s;
        break;
      }
    }
    // An experiment stopped early holds fewer planes than its Z loop claims: the stack is the
    // planes there are.
    if (found == idx.size()) {
      if (z > 0) break;
      throw std::runtime_error("no frame for Z plane " + std::to_string(z));
    }
    searchFrom = found;
    // Skipped only after the search, so a missing plane ends the stack even if it would not have
    // been used, and searchFrom moves on with each plane.
    if (z % step != 0) continue;
    json tiles = json::array();
    // Tiles at the right and bottom edges are cut to the level: a width of 600 with T = 256 gives
    // widths of 256, 256 and 88.
    for (int64_t y = 0; y < yCount; y += T)
      for (int64_t x = 0; x < xCount; x += T)
        tiles.push_back({{"x", x},
                         {"y", y},
                         {"w", std::min(x + T, xCount) - x},
                         {"h", std::min(y + T, yCount) - y},
                         {"reqPower", req_power},
                         {"xTile", x / T},
                         {"yTile", y / T}});
    slices.push_back({{"seqIndex", found}, {"tiles", std::move(tiles)}});
  }
  json out;
  out["xCount"] = xCount;
  out["yCount"] = yCount;
  out["zCount"] = slices.size();
  out["xSize"] = static_cast<double>(xCount) * xy;
  out["ySize"] = static_cast<double>(yCount) * xy;
  // Measured from the first plane to the last, so n planes span n - 1 steps: 10 planes 0.5 apart
  // give 4.5.
  out["zSize"] = static_cast<double>(n - 1) * zStep;
  out["slices"] = std::move(slices);
  return out;
}

// ---- automatic display range ----------------------------------------------------------------------

std::pair<std::vector<double>, std::vector<double>> WebTqvProvider::_get_minmax_val(int64_t index,
                                                                                    std::optional<double> loperc,
                                                                                    std::optional<double> hiperc) {
  ScopedTimer timer("_get_minmax_val");
  return autoRange_.estimate(reader(), index, loperc, hiperc);
}

// Turns the estimated range of each channel into a gain and an offset, in channel order.
json WebTqvProvider::get_auto_luts(int64_t index, std::optional<double> loperc, std::optional<double> hiperc) {
  auto [low, high] = _get_minmax_val(index, loperc, hiperc);
  const auto& r = reader();
  const double maxval = r.imageDataRange().second;
  const bool integerData = !r.isFloat();
  json out = json::array();
  for (size_t c = 0; c < low.size(); ++c) {
    json offset;
    // Integer data keeps whole offsets whole (the black level is a sample value); 0 - 0.0 would
    // otherwise print as -0.0.
    if (integerData && std::floor(low[c]) == low[c] && std::fabs(low[c]) < 9.0e15)
      offset = static_cast<int64_t>(-low[c]);
    else
      offset = 0.0 - low[c];
    // The gain stretches the high end to the data maximum: 65535 over a high of 13107 gives 5. A
    // high of zero or less gets 1.0, which avoids dividing by zero.
    out.push_back({{"gain", high[c] > 0 ? maxval / high[c] : 1.0}, {"offset", std::move(offset)}});
  }
  return out;
}

// ---- pixel values and histograms --------------------------------------------------------------

namespace {

// One sample as JSON: integers as integers, floats as numbers, non-finite floats as null.
json sampleJson(const tqv::FrameView& f, uint64_t y, uint64_t x, uint64_t c) {
  return tqv::visitDType(f.dtype(), [&](auto t) -> json {
    using T = decltype(t);
    if constexpr (std::is_same_v<T, tqv::float16>) {
      // The two bytes are copied out instead of read through a cast pointer, which would break
      // alignment and aliasing rules.
      uint16_t bits;
      std::memcpy(&bits, f.ptr(y, x, c), sizeof bits);
      const double v = tqv::halfToFloat(bits);
      return std::isfinite(v) ? json(v) : json(nullptr);
    } else if constexpr (std::is_floating_point_v<T>) {
      const double v = f.at<T>(y, x, c);
      return std::isfinite(v) ? json(v) : json(nullptr);
    } else {
      return json(f.at<T>(y, x, c));
    }
  });
}

}  // namespace

json WebTqvProvider::get_pixel_values(int64_t index, int64_t x, int64_t y) const {
  const auto& r = reader();
  const auto& ia = r.imageAttributes();
  checkSequenceIndex(ia, index);
  if (x < 0 || y < 0 || static_cast<uint64_t>(x) >= ia.uiWidth || static_cast<uint64_t>(y) >= ia.uiHeight)
    throw std::runtime_error("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the image of " +
                             std::to_string(ia.uiWidth) + " x " + std::to_string(ia.uiHeight));
  // Channels and layers are both read with this one-pixel rectangle, so their values belong to the
  // same spot and no whole frame is requested.
  const tqv::Rect one{x, y, 1, 1};
  const tqv::FrameView px = r.image(static_cast<uint64_t>(index), one);
  if (px.height() != 1 || px.width() != 1) throw std::runtime_error("the pixel could not be read");
  json values = json::array();
  for (uint64_t c = 0; c < px.components(); ++c) values.push_back(sampleJson(px, 0, 0, c));
  json binaries = json::array();
  const tqv::BinaryRasterMetadata meta = r.binaryRasterMetadata();
  for (const auto& layer : meta) {
    const tqv::LabelArray label = r.binaryRasterData(layer.id(), static_cast<uint64_t>(index), one);
    // A layer that returns no data for this frame reports 0. The entry is kept, so the list stays
    // in step with the layers in the metadata.
    binaries.push_back(label.data.empty() ? 0u : label.at(0, 0));
  }
  json out;
  out["x"] = x;
  out["y"] = y;
  out["values"] = std::move(values);
  out["binaries"] = std::move(binaries);
  return out;
}

json WebTqvProvider::get_image_histogram(int64_t index, int64_t bins) const {
  if (bins < 1 || bins > 4096) throw std::runtime_error("bins must be between 1 and 4096: " + std::to_string(bins));
  const auto& r = reader();
  const auto& ia = r.imageAttributes();
  checkSequenceIndex(ia, index);
  // The samples of the automatic display range: every step-th row and column.
  const uint64_t step = samplingStep(ia.powSize());
  const tqv::FrameView frame = r.image(static_cast<uint64_t>(index));
  // The limit below depends on the bins asked for: 2^22 numbers allow 1024 components at 4096
  // bins.
  const uint64_t comps = frame.components();
  const bool integers = !tqv::dtypeIsFloat(frame.dtype());
  // The answer holds 2 × bins + 1 numbers per component.
  if (comps > (uint64_t{1} << 22) / static_cast<uint64_t>(bins))
    throw std::runtime_error("a histogram of " + std::to_string(comps) + " components x " + std::to_string(bins) +
                             " bins is too large");

  // Just one of `counts` and `values` gets filled, depending on worthCounting. Later code tells
  // which by whether `counts` is empty, so the two must not be mixed.
  std::vector<ValueCounts> counts;
  std::vector<std::vector<double>> values;
  // The infinite starting values give way to the first sample. any[c] records whether there was
  // one; without it the extremes mean nothing.
  std::vector<double> smallest(comps, INFINITY), largest(comps, -INFINITY);
  std::vector<bool> any(comps, false);
  if (worthCounting(frame, step)) {
    counts = countSampledValues(frame, step);
    for (uint64_t c = 0; c < comps; ++c)
      if ((any[c] = counts[c].total > 0)) {
        smallest[c] = counts[c].smallest();
        largest[c] = counts[c].largest();
      }
  } else {
    for (uint64_t c = 0; c < comps; ++c) {
      values.push_back(sampledValues(frame, step, c));
      for (double v : values.back()) {
        smallest[c] = std::min(smallest[c], v);
        largest[c] = std::max(largest[c], v);
      }
      any[c] = !values.back().empty();
    }
  }

  // Over the data range; a file that states none (float data without stored ranges) gets the
  // sampled extremes of all its components.
  auto [low, high] = r.imageDataRange();
  // Negated as a whole so that a NaN at either end also leads to the sampled extremes.
  if (!(std::isfinite(low) && std::isfinite(high) && high >= low)) {
    low = INFINITY, high = -INFINITY;
    for (uint64_t c = 0; c < comps; ++c)
      if (any[c]) low = std::min(low, smallest[c]), high = std::max(high, largest[c]);
    // Still reversed when no component had a sample; the range then becomes 0 to 0 instead of
    // infinite.
    if (!(low <= high)) low = high = 0.0;
  }
  const HistogramBins hb(low, high, static_cast<uint32_t>(bins));
  // Below 9.0e15, which is under 2^53, a double holds whole numbers exactly, so the cast loses
  // nothing. Larger values stay floating point.
  auto number = [&](double v) { return integers && std::fabs(v) < 9.0e15 ? json(static_cast<int64_t>(v)) : json(v); };

  json channels = json::array();
  for (uint64_t c = 0; c < comps; ++c) {
    std::vector<uint64_t> binCounts(static_cast<size_t>(bins), 0);
    if (!counts.empty()) {
      const ValueCounts& vc = counts[c];
      // Entry i counts the samples equal to i + minValue: with a minValue of -3, entry 5 stands
      // for the value 2. Whole counts are added to a bin at once, so no sample is visited again.
      for (size_t i = 0; i < vc.counts.size(); ++i)
        if (vc.counts[i])
          binCounts[hb.binOf(static_cast<double>(static_cast<int64_t>(i) + vc.minValue))] += vc.counts[i];
    } else {
      for (double v : values[c]) ++binCounts[hb.binOf(v)];
    }
    json ch;
    // The same edges are repeated for each channel, since all share one range and can be compared
    // bin by bin.
    ch["edges"] = hb.edges();
    ch["counts"] = std::move(binCounts);
    ch["min"] = any[c] ? number(smallest[c]) : json(nullptr);
    ch["max"] = any[c] ? number(largest[c]) : json(nullptr);
    channels.push_back(std::move(ch));
  }
  json out;
  out["low"] = number(low);
  out["high"] = number(high);
  out["step"] = step;
  out["channels"] = std::move(channels);
  return out;
}

// The table is handed out with shared ownership, so it stays valid for a caller for as long as the
// pointer is held.
std::shared_ptr<const tqvanalysis::ObjectTable> WebTqvProvider::object_table(int64_t index, int64_t binlayer) const {
  return objects_->get(reader(), index, binlayer);
}

// ---- tiles ---------------------------------------------------------------------------------------

TileImage WebTqvProvider::get_image_rgb_tile(int64_t index, int64_t reqpower, int64_t tilex, int64_t tiley,
                                             int64_t selchannels, uint64_t selbinaries, const Luts& luts,
                                             bool channel_in_mono, std::optional<std::string> format,
                                             const std::vector<LayerStyle>& binstyle) {
  ScopedTimer timer("get_image_rgb_tile");
  const auto& r = reader();
  const TilePlace place = chooseLevelAndRect(r, index, reqpower, tilex, tiley, tileSize_);
  // Declared outside the block so that the inner timer covers reading and rendering but not the
  // encoding that follows.
  tqv::FrameView rgb;
  {
    ScopedTimer inner("_get_rgbimage_tile");
    const auto dataRange = r.imageDataRange();
    // Lets the layer reader fetch object tables through this provider's cache. It is passed by
    // address and captures `this`, so neither may be kept beyond the call.
    const ObjectTableSource tables = [this](uint64_t i, size_t layer) {
      return object_table(static_cast<int64_t>(i), static_cast<int64_t>(layer));
    };
    const TileItems items = readChannelsAndLayers(r, place, selbinaries, binstyle, &tables);
    TileLook look{r.pictureMetadata().componentColors(), r.isRgb(), r.is8bitRgb(), selchannels, channel_in_mono};
    look.layerStyles = binstyle;
    // The automatic range is passed as a function, so the estimate runs only if it is called for.
    // It depends on the frame and not on the tile, which gives neighbouring tiles the same windows
    // and no visible seams.
    const ChannelWindows windows = resolveChannelWindows(luts, items.channels.components(), dataRange, [&] {
      return _get_minmax_val(index, std::nullopt, std::nullopt);
    });
    rgb = renderTile(items, windows, look);
  }
  auto [media, bytes] = _rgb_to_jpeg_bytes(rgb, format ? *format : defaultFormat_);
  return {std::move(media), std::move(bytes)};
}

// ---- the current model ---------------------------------------------------------------------------

namespace {
// Created on first use, so it does not depend on the order in which other static objects are set
// up.
tqv::SharedSlot<SimpleOneFileModel>& slot() {
  static tqv::SharedSlot<SimpleOneFileModel> s;
  return s;
}
}  // namespace

// The slot is emptied before the new file is opened. If opening throws, there is no current model,
// rather than one for the previous file, and get_file_model returns null, as it also does while
// the opening is in progress.
void set_file_model(std::optional<std::string> absfilename, const Settings& settings) {
  slot().store(nullptr);
  auto provider = std::make_shared<WebTqvProvider>(std::move(absfilename), settings);
  provider->open();
  slot().store(std::make_shared<SimpleOneFileModel>(std::move(provider)));
}

std::shared_ptr<SimpleOneFileModel> get_file_model() { return slot().load(); }

// Replaces a model whose file has changed, once, however many requests notice it. The first caller
// reopens under the lock; those that waited find the slot no longer holds `changed` and get the
// new model. `changed` must not be null, as its provider supplies the file name and settings.
std::shared_ptr<SimpleOneFileModel> reopen_changed_model(const std::shared_ptr<SimpleOneFileModel>& changed) {
  static std::mutex reopening;
  std::lock_guard lock(reopening);
  auto current = slot().load();
  if (current != changed) return current;
  const auto& old = *changed->provider();
  auto provider = std::make_shared<WebTqvProvider>(old.filename(), old.settings());
  // If this throws, the slot still holds the old model, so a later call tries again.
  provider->open();
  auto model = std::make_shared<SimpleOneFileModel>(std::move(provider));
  slot().store(model);
  return model;
}

// The list runs from most to least recently used. A hit moves its node to the front with splice,
// which copies nothing. Names are compared as text, so two spellings of one path get two
// providers.
std::shared_ptr<WebTqvProvider> WebTqvCache::get(const std::string& absfilename) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == absfilename) {
      items_.splice(items_.begin(), items_, it);
      return items_.front().second;
    }
  }
  auto p = std::make_shared<WebTqvProvider>(absfilename);
  // Opened before it is listed, so a file that fails to open leaves the cache as it was.
  p->open();
  // The new entry goes in front and the surplus is dropped from the back. A dropped provider lives
  // on while a caller still holds it.
  items_.emplace_front(absfilename, p);
  while (items_.size() > max_) items_.pop_back();
  return p;
}

}  // namespace tqvserver
