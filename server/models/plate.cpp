#include "server/models/plate.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>

#include "server/models/frame_items.h"
#include "server/models/render.h"
#include "server/models/tile.h"
#include "server/utils/timer.h"
#include "tqvfile/attributes.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/experiment/loop_parameters.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/metadata.h"
#include "tqvfile/reader.h"
#include "tqvfile/wellplate.h"

namespace tqvserver {

namespace {

constexpr int64_t kMinCell = 16, kMaxCell = 256;
constexpr int64_t kMinThumbnail = 16, kMaxThumbnail = 512;
// A sheet beyond this many pixels is refused rather than allocated (a 1536-well plate at
// 256-pixel cells is about 100 million).
constexpr uint64_t kMaxSheetPixels = uint64_t{1} << 27;

std::string stripZeros(const std::string& digits) {
  const size_t i = digits.find_first_not_of('0');
  return i == std::string::npos ? std::string("0") : digits.substr(i);
}

std::string numberName(int64_t i) { return std::to_string(i + 1); }

}  // namespace

std::string letterName(int64_t i) {
  std::string s;
  for (int64_t n = i + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
  return s;
}

std::optional<std::pair<std::string, std::string>> splitWellName(const std::string& name) {
  // Runs of letters and of digits; anything else separates them.
  std::vector<std::string> tokens;
  std::vector<bool> digits;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) {
      ++i;
      continue;
    }
    const bool d = std::isdigit(c) != 0;
    size_t j = i;
    while (j < name.size() && std::isalnum(static_cast<unsigned char>(name[j])) &&
           (std::isdigit(static_cast<unsigned char>(name[j])) != 0) == d)
      ++j;
    tokens.push_back(name.substr(i, j - i));
    digits.push_back(d);
    i = j;
  }
  auto part = [&](size_t k) { return digits[k] ? stripZeros(tokens[k]) : tokens[k]; };
  if (tokens.size() == 2 && (digits[0] || digits[1])) return std::make_pair(part(0), part(1));
  // "R02C03": row and column numbers after their letters.
  if (tokens.size() == 4 && !digits[0] && digits[1] && !digits[2] && digits[3]) return std::make_pair(part(1), part(3));
  return std::nullopt;
}

// ---- the layout ------------------------------------------------------------------------------

PlateLayout buildPlateLayout(const tqv::TqvReader& r) {
  ScopedTimer timer("buildPlateLayout");
  PlateLayout out;
  // Per-frame state is sized by a frame count the file can hold (a claim beyond it is refused).
  const uint64_t frameCount = r.chunker().checkedFrameCount();
  out.frames.resize(frameCount);

  const tqv::LoopIndexes loops = r.generateLoopIndexes(true);
  const std::vector<std::string>& names = loops.dimnames();
  const auto dimOf = [&](const char* n) -> std::optional<size_t> {
    const auto it = std::find(names.begin(), names.end(), n);
    return it == names.end() ? std::nullopt : std::optional<size_t>(static_cast<size_t>(it - names.begin()));
  };
  const std::optional<size_t> wDim = dimOf("w"), mDim = dimOf("m");
  // The other coordinates of a frame as one mixed-radix code.
  std::vector<uint64_t> radix(loops.ndim(), 1);
  for (size_t f = 0; f < loops.size(); ++f)
    for (size_t d = 0; d < loops.ndim(); ++d) radix[d] = std::max<uint64_t>(radix[d], uint64_t{loops[f][d]} + 1);
  for (size_t f = 0; f < loops.size() && f < frameCount; ++f) {
    uint64_t code = 0;
    for (size_t d = 0; d < loops.ndim(); ++d) {
      if (d == wDim || d == mDim) continue;
      code = code * radix[d] + loops[f][d];
    }
    out.frames[f].other = code;
  }

  // ---- plates and wells
  const auto desc = r.wellplateDesc();
  const auto info = r.wellplateFrameInfo();
  if (desc && info && !info->empty()) {
    struct WellKey {
      int64_t plate, row, column;
      bool operator<(const WellKey& o) const {
        return std::tie(plate, row, column) < std::tie(o.plate, o.row, o.column);
      }
    };
    struct Collect {
      const tqv::WellplateFrameInfoItem* first = nullptr;
      std::vector<uint64_t> frames;
    };
    std::map<WellKey, Collect> wells;
    std::map<int64_t, std::string> uuids;
    std::vector<bool> placed(frameCount, false);
    for (const tqv::WellplateFrameInfoItem& item : *info) {
      if (item.seqIndex < 0 || static_cast<uint64_t>(item.seqIndex) >= frameCount) continue;
      if (item.wellRowIndex < 0 || item.wellRowIndex >= kMaxPlateSide || item.wellColIndex < 0 ||
          item.wellColIndex >= kMaxPlateSide)
        continue;
      const auto seq = static_cast<uint64_t>(item.seqIndex);
      if (placed[seq]) continue;  // a frame listed twice keeps its first place
      placed[seq] = true;
      Collect& c = wells[{item.plateIndex, item.wellRowIndex, item.wellColIndex}];
      if (!c.first) c.first = &item;
      c.frames.push_back(seq);
      uuids.emplace(item.plateIndex, item.plateUuid);
    }
    const bool descSane =
        desc->rows > 0 && desc->rows <= kMaxPlateSide && desc->columns > 0 && desc->columns <= kMaxPlateSide;
    for (const auto& [plateIndex, uuid] : uuids) {
      Plate plate;
      plate.index = plateIndex;
      plate.name = desc->name;
      plate.uuid = uuid;
      plate.rows = descSane ? desc->rows : 0;
      plate.columns = descSane ? desc->columns : 0;
      for (auto it = wells.lower_bound({plateIndex, 0, 0}); it != wells.end() && it->first.plate == plateIndex; ++it) {
        plate.rows = std::max(plate.rows, it->first.row + 1);
        plate.columns = std::max(plate.columns, it->first.column + 1);
      }
      // Names: what the frame table's well names say, else the description's naming.
      std::vector<std::optional<std::string>> rowSaid(plate.rows), colSaid(plate.columns);
      for (auto it = wells.lower_bound({plateIndex, 0, 0}); it != wells.end() && it->first.plate == plateIndex; ++it) {
        if (const auto parts = splitWellName(it->second.first->wellName)) {
          auto& rs = rowSaid[it->first.row];
          auto& cs = colSaid[it->first.column];
          if (!rs) rs = parts->first;
          if (!cs) cs = parts->second;
        }
      }
      for (int64_t i = 0; i < plate.rows; ++i)
        plate.rowNames.push_back(rowSaid[i]                    ? *rowSaid[i]
                                 : desc->rowNaming == "number" ? numberName(i)
                                                               : letterName(i));
      for (int64_t i = 0; i < plate.columns; ++i)
        plate.columnNames.push_back(colSaid[i]                       ? *colSaid[i]
                                    : desc->columnNaming == "letter" ? letterName(i)
                                                                     : numberName(i));

      const auto plateSlot = static_cast<int32_t>(out.plates.size());
      for (auto it = wells.lower_bound({plateIndex, 0, 0}); it != wells.end() && it->first.plate == plateIndex; ++it) {
        PlateWell well;
        const tqv::WellplateFrameInfoItem& first = *it->second.first;
        well.row = it->first.row;
        well.column = it->first.column;
        well.wellIndex = first.wellIndex;
        well.name = first.wellName.empty() ? plate.rowNames[well.row] + plate.columnNames[well.column] : first.wellName;
        std::vector<uint64_t> frames = it->second.frames;
        std::sort(frames.begin(), frames.end());
        const auto loopOf = [&](uint64_t seq, std::optional<size_t> dim) -> std::optional<uint32_t> {
          if (!dim || seq >= loops.size()) return std::nullopt;
          return loops[seq][*dim];
        };
        well.w = loopOf(frames.front(), wDim);
        std::map<std::optional<uint32_t>, size_t> fieldSlots;
        const auto wellSlot = static_cast<int32_t>(plate.wells.size());
        for (uint64_t seq : frames) {
          const std::optional<uint32_t> m = loopOf(seq, mDim);
          auto [fit, added] = fieldSlots.emplace(m, 0);
          if (added) {
            fit->second = well.fields.size();
            well.fields.push_back(PlateField{m, {}, {}});
          }
          PlateField& field = well.fields[fit->second];
          field.seqindexes.push_back(seq);
          field.byOther.emplace_back(out.frames[seq].other, seq);
          out.frames[seq].plate = plateSlot;
          out.frames[seq].well = wellSlot;
          out.frames[seq].field = static_cast<int32_t>(fit->second);
        }
        // Fields in position order; the frames' places follow.
        std::vector<size_t> order(well.fields.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return well.fields[a].m < well.fields[b].m; });
        std::vector<PlateField> sorted;
        std::vector<int32_t> newSlot(order.size());
        for (size_t i = 0; i < order.size(); ++i) {
          newSlot[order[i]] = static_cast<int32_t>(i);
          sorted.push_back(std::move(well.fields[order[i]]));
        }
        well.fields = std::move(sorted);
        for (PlateField& field : well.fields) {
          std::stable_sort(field.byOther.begin(), field.byOther.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
          for (uint64_t seq : field.seqindexes) out.frames[seq].field = newSlot[out.frames[seq].field];
        }
        plate.wells.push_back(std::move(well));
      }
      out.plates.push_back(std::move(plate));
    }
  }

  // ---- stage positions of the multipoint loop
  if (const auto exp = r.experiment()) {
    const tqv::ExperimentLevel* level = exp->findLevel(tqv::ExperimentLoopType::eEtXYPosLoop);
    const tqv::ExperimentXYPosLoop* xy = level ? level->uLoopPars.get<tqv::ExperimentXYPosLoop>() : nullptr;
    if (xy) {
      // Every position has frames, so the file's frame count bounds a count read from the file.
      const uint64_t count = std::min<uint64_t>(level->count(), std::max<uint64_t>(frameCount, 1));
      // With iterations marked absent, the n-th position is the n-th present iteration.
      std::vector<uint64_t> iteration;
      if (level->pItemValid && !level->pItemValid->data.empty()) {
        const std::string& valid = level->pItemValid->data;
        for (size_t i = 0; i < valid.size() && iteration.size() < count; ++i)
          if (valid[i] != 0) iteration.push_back(i);
      }
      // Plate files split the positions into wells of consecutive blocks, as the loop indexes do.
      uint64_t perWell = 0;
      if (wDim && info) {
        const uint64_t nwells = info->nwells();
        perWell = nwells ? level->count() / nwells : 0;
      }
      for (uint64_t p = 0; p < count; ++p) {
        StagePosition pos;
        if (wDim) {
          pos.w = static_cast<uint32_t>(perWell ? p / perWell : 0);
          pos.m = static_cast<uint32_t>(perWell ? p % perWell : p);
        } else {
          pos.m = static_cast<uint32_t>(p);
        }
        const uint64_t it = p < iteration.size() ? iteration[p] : p;
        const tqv::ExperimentXYPosLoopPoint* point =
            xy->Points && it < xy->Points->size() ? &(*xy->Points)[it] : nullptr;
        pos.name = point && !point->dPosName.empty() ? point->dPosName : "#" + std::to_string(p);
        if (point) {
          pos.x = point->dPosX;
          pos.y = point->dPosY;
          if (xy->bUseZ) pos.z = point->dPosZ;
        }
        out.positions.push_back(std::move(pos));
      }
    }
  }
  out.jsonText = out.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

json PlateLayout::to_json() const {
  const auto opt = [](const auto& v) -> json { return v ? json(*v) : json(nullptr); };
  const auto finite = [](const std::optional<double>& v) -> json {
    return v && std::isfinite(*v) ? json(*v) : json(nullptr);
  };
  json platesJ = json::array();
  for (const Plate& p : plates) {
    json wells = json::array();
    for (const PlateWell& w : p.wells) {
      json fields = json::array();
      for (const PlateField& f : w.fields) fields.push_back({{"m", opt(f.m)}, {"seqindexes", f.seqindexes}});
      wells.push_back({{"name", w.name},
                       {"row", w.row},
                       {"column", w.column},
                       {"wellIndex", w.wellIndex},
                       {"w", opt(w.w)},
                       {"fields", std::move(fields)}});
    }
    platesJ.push_back({{"index", p.index},
                       {"name", p.name},
                       {"uuid", p.uuid},
                       {"rows", p.rows},
                       {"columns", p.columns},
                       {"rowNames", p.rowNames},
                       {"columnNames", p.columnNames},
                       {"wells", std::move(wells)}});
  }
  json positionsJ = json::array();
  for (const StagePosition& s : positions) {
    json j = {{"m", s.m}};
    if (s.w) j["w"] = *s.w;
    j["name"] = s.name;
    j["x"] = finite(s.x);
    j["y"] = finite(s.y);
    j["z"] = finite(s.z);
    positionsJ.push_back(std::move(j));
  }
  return {{"plates", std::move(platesJ)}, {"positions", std::move(positionsJ)}};
}

std::shared_ptr<const PlateLayout> plateLayoutOf(const std::shared_ptr<WebTqvProvider>& provider) {
  // A few providers at most are alive at once (the current one, and one being replaced).
  static std::mutex mutex;
  static std::vector<std::pair<std::weak_ptr<WebTqvProvider>, std::shared_ptr<const PlateLayout>>> kept;
  const auto same = [&](const std::weak_ptr<WebTqvProvider>& w) {
    return !w.owner_before(provider) && !provider.owner_before(w);
  };
  {
    std::lock_guard lock(mutex);
    std::erase_if(kept, [](const auto& e) { return e.first.expired(); });
    for (const auto& e : kept)
      if (same(e.first)) return e.second;
  }
  // Built outside the lock: two first requests may both build it, and keep the first.
  auto layout = std::make_shared<const PlateLayout>(buildPlateLayout(provider->reader()));
  std::lock_guard lock(mutex);
  for (const auto& e : kept)
    if (same(e.first)) return e.second;
  kept.emplace_back(provider, layout);
  return layout;
}

// ---- pictures --------------------------------------------------------------------------------

PictureLevel choosePictureLevel(const tqv::TqvReader& r, uint64_t seqindex, uint64_t size) {
  const tqv::ImageAttributes& ia = r.imageAttributes();
  const uint64_t W = ia.uiWidth, H = ia.uiHeight, P = ia.powSize();
  // Levels named by a downsize of 2 or less do not exist; from the coarsest up.
  for (uint64_t d = 4; d < P; d *= 2) {
    const uint64_t lw = W * d / P, lh = H * d / P;
    if (std::max(lw, lh) < size) continue;
    const std::string name =
        "CustomDataSeq|DownsampledColorData_" + std::to_string(d) + "|" + std::to_string(seqindex) + "!";
    if (r.chunker().hasChunk(name)) return {false, d, lw, lh};
  }
  return {true, 0, W, H};
}

std::pair<uint64_t, uint64_t> fittedSize(uint64_t width, uint64_t height, uint64_t size) {
  const uint64_t big = std::max<uint64_t>(std::max(width, height), 1);
  const auto side = [&](uint64_t v) {
    return std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(static_cast<double>(v) * size / big)));
  };
  return {side(width), side(height)};
}

namespace {

template <class T>
void resampleTyped(const tqv::FrameView& src, tqv::FrameView& dst) {
  using Out = std::conditional_t<std::is_same_v<T, tqv::float16>, float, T>;
  // Sums of integer samples of up to 32 bits are exact in 64-bit integers (and add faster).
  using Acc = std::conditional_t<std::is_integral_v<T> && sizeof(T) <= 4, int64_t, double>;
  const uint64_t sh = src.height(), sw = src.width(), C = src.components();
  const uint64_t rows = dst.height(), cols = dst.width();
  const int64_t ps = src.pixelStride(), cs = src.compStride();
  std::vector<uint64_t> x0(cols), x1(cols);
  for (uint64_t x = 0; x < cols; ++x) {
    x0[x] = x * sw / cols;
    x1[x] = std::max((x + 1) * sw / cols, x0[x] + 1);
  }
  std::vector<Acc> acc(cols * C);
  const auto load = [](const uint8_t* p) -> Acc {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::is_same_v<T, tqv::float16>)
      return tqv::halfToFloat(v.bits);
    else
      return static_cast<Acc>(v);
  };
  for (uint64_t y = 0; y < rows; ++y) {
    const uint64_t y0 = y * sh / rows, y1 = std::max((y + 1) * sh / rows, y0 + 1);
    std::fill(acc.begin(), acc.end(), Acc{0});
    for (uint64_t sy = y0; sy < y1; ++sy) {
      const uint8_t* row = src.ptr(sy, 0, 0);
      for (uint64_t x = 0; x < cols; ++x) {
        Acc* a = &acc[x * C];
        const uint8_t* px = row + static_cast<int64_t>(x0[x]) * ps;
        for (uint64_t sx = x0[x]; sx < x1[x]; ++sx, px += ps)
          for (uint64_t c = 0; c < C; ++c) a[c] += load(px + static_cast<int64_t>(c) * cs);
      }
    }
    auto* out = dst.mutablePtr(y, 0, 0);  // packed: a fresh array of its own
    for (uint64_t x = 0; x < cols; ++x) {
      const double n = static_cast<double>((y1 - y0) * (x1[x] - x0[x]));
      for (uint64_t c = 0; c < C; ++c) {
        const double mean = static_cast<double>(acc[x * C + c]) / n;
        Out v;
        if constexpr (std::is_floating_point_v<Out>)
          v = static_cast<Out>(mean);
        else
          v = static_cast<Out>(std::llround(mean));
        std::memcpy(out + (x * C + c) * sizeof(Out), &v, sizeof v);
      }
    }
  }
}

/// The display windows and look of a document's pictures, resolved once for all of them.
struct PictureRendering {
  ChannelWindows windows;
  TileLook look;
};

PictureRendering pictureRendering(WebTqvProvider& provider, int64_t seqindex, const PictureDisplay& display) {
  const tqv::TqvReader& r = provider.reader();
  const auto dataRange = r.imageDataRange();
  PictureRendering pr;
  pr.windows = resolveChannelWindows(display.luts, r.imageAttributes().componentCount(), dataRange,
                                     [&] { return provider._get_minmax_val(seqindex, std::nullopt, std::nullopt); });
  pr.look = TileLook{r.pictureMetadata().componentColors(), r.isRgb(), r.is8bitRgb(), display.selchannels,
                     display.channelInMono};
  return pr;
}

/// Frame seqindex fitted into size × size, rendered (8-bit RGB, a view valid until the next
/// rendering on this thread).
tqv::FrameView renderFitted(const tqv::TqvReader& r, uint64_t seqindex, uint64_t size, const PictureRendering& pr) {
  const tqv::ImageAttributes& ia = r.imageAttributes();
  const PictureLevel level = choosePictureLevel(r, seqindex, size);
  // A stored level is read as a view of the file; only the full frame is read when no stored
  // level is large enough.
  const tqv::FrameView src =
      level.full ? r.image(seqindex) : r.chunker().readDownsampledImage(seqindex, level.downsize);
  const auto [tw, th] = fittedSize(ia.uiWidth, ia.uiHeight, size);
  TileItems items;
  items.channels = resampleBox(src, th, tw);
  return renderTile(items, pr.windows, pr.look);
}

void checkRange(const char* what, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi)
    throw std::runtime_error(std::string(what) + " " + std::to_string(v) + " is outside " + std::to_string(lo) + " … " +
                             std::to_string(hi));
}

}  // namespace

tqv::FrameView resampleBox(const tqv::FrameView& src, uint64_t rows, uint64_t columns) {
  const tqv::DType out = src.dtype() == tqv::DType::f16 ? tqv::DType::f32 : src.dtype();
  tqv::FrameView dst = tqv::FrameView::zeros(out, rows, columns, src.components());
  if (src.height() == 0 || src.width() == 0) return dst;
  tqv::visitDType(src.dtype(), [&](auto t) { resampleTyped<decltype(t)>(src, dst); });
  return dst;
}

tqv::FrameView renderThumbnail(WebTqvProvider& provider, int64_t seqindex, int64_t size,
                               const PictureDisplay& display) {
  ScopedTimer timer("renderThumbnail");
  checkRange("size", size, kMinThumbnail, kMaxThumbnail);
  const tqv::TqvReader& r = provider.reader();
  checkSequenceIndex(r.imageAttributes(), seqindex);
  const PictureRendering pr = pictureRendering(provider, seqindex, display);
  return renderFitted(r, static_cast<uint64_t>(seqindex), static_cast<uint64_t>(size), pr).copy();
}

tqv::FrameView renderPlateSheet(WebTqvProvider& provider, const PlateLayout& layout, int64_t seqindex, int64_t cell,
                                const PictureDisplay& display, bool allFields) {
  ScopedTimer timer("renderPlateSheet");
  checkRange("cell", cell, kMinCell, kMaxCell);
  const tqv::TqvReader& r = provider.reader();
  checkSequenceIndex(r.imageAttributes(), seqindex);
  if (layout.plates.empty()) throw std::runtime_error("The document has no well plate");
  const auto seq = static_cast<uint64_t>(seqindex);
  const PlateLayout::FramePlace& here = layout.frames.at(seq);
  if (here.plate < 0) throw std::runtime_error("Frame " + std::to_string(seq) + " lies on no plate");
  const Plate& plate = layout.plates[here.plate];
  const std::optional<uint32_t> m = plate.wells[here.well].fields[here.field].m;

  const auto C = static_cast<uint64_t>(cell);
  const uint64_t sheetH = static_cast<uint64_t>(plate.rows) * C, sheetW = static_cast<uint64_t>(plate.columns) * C;
  if (sheetH * sheetW > kMaxSheetPixels)
    throw std::runtime_error("A plate sheet of " + std::to_string(sheetW) + " x " + std::to_string(sheetH) +
                             " pixels is too large");
  tqv::FrameView sheet = tqv::FrameView::zeros(tqv::DType::u8, sheetH, sheetW, 3);
  const PictureRendering pr = pictureRendering(provider, seqindex, display);
  // The frame of a field at seqindex's other loop coordinates, or none.
  auto frameOf = [&](const PlateField& f) -> std::optional<uint64_t> {
    const auto it = std::lower_bound(f.byOther.begin(), f.byOther.end(), here.other,
                                     [](const auto& e, uint64_t v) { return e.first < v; });
    if (it == f.byOther.end() || it->first != here.other) return std::nullopt;
    return it->second;
  };
  // One picture fitted and centred into the square of `size` at (top, left) of the sheet.
  auto place = [&](uint64_t frame, uint64_t top0, uint64_t left0, uint64_t size) {
    const tqv::FrameView rgb = renderFitted(r, frame, size, pr);
    const uint64_t top = top0 + (size - rgb.height()) / 2, left = left0 + (size - rgb.width()) / 2;
    // The rendering is packed rows of R, G, B.
    for (uint64_t y = 0; y < rgb.height(); ++y)
      std::memcpy(sheet.mutablePtr(top + y, left, 0), rgb.ptr(y, 0, 0), rgb.width() * 3);
  };
  for (const PlateWell& well : plate.wells) {
    const uint64_t top = static_cast<uint64_t>(well.row) * C, left = static_cast<uint64_t>(well.column) * C;
    if (allFields && well.fields.size() > 1) {
      auto g = static_cast<uint64_t>(std::ceil(std::sqrt(static_cast<double>(well.fields.size()))));
      const uint64_t sub = C / g;
      if (sub < 1) continue;
      for (size_t k = 0; k < well.fields.size(); ++k)
        if (const auto f = frameOf(well.fields[k])) place(*f, top + (k / g) * sub, left + (k % g) * sub, sub);
      continue;
    }
    const PlateField* field = &well.fields.front();
    for (const PlateField& f : well.fields)
      if (f.m == m) field = &f;
    if (const auto f = frameOf(*field)) place(*f, top, left, C);  // no such frame: black
  }
  return sheet;
}

}  // namespace tqvserver
