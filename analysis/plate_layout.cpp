/*
 * Turns a file's plate and loop records into plates, wells, fields and stage positions, and
 * serialises them as JSON. The build first gives frames a code for their loop coordinates other
 * than well and position, then groups them into wells through an ordered map, and last walks the
 * multipoint loop. The codes have to come first because fields copy them. A frame's place is a set
 * of slots into the finished vectors, so it is rewritten when fields are sorted. The JSON text is
 * made at the end, from the completed plates and positions.
 */
#include "analysis/plate_layout.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <string>
#include <tuple>

#include "tqvfile/attributes.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/experiment/loop_parameters.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/metadata.h"
#include "tqvfile/reader.h"
#include "tqvfile/wellplate.h"

namespace tqvanalysis {

using json = nlohmann::ordered_json;

namespace {

// Makes padded and unpadded names agree: "03" gives "3", and a run of zeros such as "00" gives "0"
// rather than an empty name.
std::string stripZeros(const std::string& digits) {
  const size_t i = digits.find_first_not_of('0');
  return i == std::string::npos ? std::string("0") : digits.substr(i);
}

std::string numberName(int64_t i) { return std::to_string(i + 1); }

}  // namespace

// Counts in base 26 without a zero digit, hence the 1 taken off before each remainder and
// division. Index 27 starts with n = 28: 27 % 26 = 1 gives "B", then n = 27 / 26 = 1 puts "A" in
// front, making "AB". A negative index gives an empty string.
std::string letterName(int64_t i) {
  std::string s;
  for (int64_t n = i + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
  return s;
}

// Cuts the name into runs and accepts two shapes of the run list. A name of another shape yields
// none, and the layout then falls back to the description's naming.
std::optional<std::pair<std::string, std::string>> splitWellName(const std::string& name) {
  // Runs of letters and of digits; anything else separates them.
  std::vector<std::string> tokens;
  // Parallel to tokens: whether the run at the same position consists of digits.
  std::vector<bool> digits;
  for (size_t i = 0; i < name.size();) {
    // The cast is needed because the character functions are undefined for negative char values,
    // which non-ASCII bytes can be.
    const auto c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) {
      ++i;
      continue;
    }
    const bool d = std::isdigit(c) != 0;
    size_t j = i;
    // The run ends where letters change to digits or back, so "B03" splits into "B" and "03"
    // without a separator.
    while (j < name.size() && std::isalnum(static_cast<unsigned char>(name[j])) &&
           (std::isdigit(static_cast<unsigned char>(name[j])) != 0) == d)
      ++j;
    tokens.push_back(name.substr(i, j - i));
    digits.push_back(d);
    i = j;
  }
  auto part = [&](size_t k) { return digits[k] ? stripZeros(tokens[k]) : tokens[k]; };
  // At least one run must be digits: "B03" gives B and 3, "2-3" gives 2 and 3, but two words such
  // as "Well-A" are not taken for a place.
  if (tokens.size() == 2 && (digits[0] || digits[1])) return std::make_pair(part(0), part(1));
  // "R02C03": row and column numbers after their letters.
  if (tokens.size() == 4 && !digits[0] && digits[1] && !digits[2] && digits[3]) return std::make_pair(part(1), part(3));
  return std::nullopt;
}

// ---- the layout ------------------------------------------------------------------------------

PlateLayout buildPlateLayout(const tqv::TqvReader& r) {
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
  // A dimension's radix is its largest index plus one, which keeps the codes of different
  // coordinates apart. With t up to 2, then z up to 4, the radices are 3 and 5, and t = 2, z = 4
  // becomes 2 * 5 + 4 = 14.
  for (size_t f = 0; f < loops.size(); ++f)
    for (size_t d = 0; d < loops.ndim(); ++d) radix[d] = std::max<uint64_t>(radix[d], uint64_t{loops[f][d]} + 1);
  // The loop indexes and the file's frame count may differ, so both bound the walk; frames past
  // the loop indexes keep code 0.
  for (size_t f = 0; f < loops.size() && f < frameCount; ++f) {
    uint64_t code = 0;
    for (size_t d = 0; d < loops.ndim(); ++d) {
      // Without well and position, frames of different fields share a code when their remaining
      // coordinates agree. An absent dimension equals no d, so nothing is skipped for it.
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
      // Puts the wells of one plate in a contiguous, row-major run, which the lower_bound loops
      // below rely on.
      bool operator<(const WellKey& o) const {
        return std::tie(plate, row, column) < std::tie(o.plate, o.row, o.column);
      }
    };
    struct Collect {
      // Points into info, which outlives this map.
      const tqv::WellplateFrameInfoItem* first = nullptr;
      std::vector<uint64_t> frames;
    };
    std::map<WellKey, Collect> wells;
    std::map<int64_t, std::string> uuids;
    std::vector<bool> placed(frameCount, false);
    for (const tqv::WellplateFrameInfoItem& item : *info) {
      if (item.seqIndex < 0 || static_cast<uint64_t>(item.seqIndex) >= frameCount) continue;
      // Besides dropping misplaced wells, this bounds the row and column vectors that are sized
      // from these indexes further down.
      if (item.wellRowIndex < 0 || item.wellRowIndex >= kMaxPlateSide || item.wellColIndex < 0 ||
          item.wellColIndex >= kMaxPlateSide)
        continue;
      const auto seq = static_cast<uint64_t>(item.seqIndex);
      if (placed[seq]) continue;  // a frame listed twice keeps its first place
      placed[seq] = true;
      Collect& c = wells[{item.plateIndex, item.wellRowIndex, item.wellColIndex}];
      if (!c.first) c.first = &item;
      c.frames.push_back(seq);
      // emplace keeps the first uuid seen for a plate. Plates arise here alone, so a described
      // plate without placed frames gets no entry.
      uuids.emplace(item.plateIndex, item.plateUuid);
    }
    // A description out of range counts as 0 by 0, and the size then comes from the wells
    // themselves.
    const bool descSane =
        desc->rows > 0 && desc->rows <= kMaxPlateSide && desc->columns > 0 && desc->columns <= kMaxPlateSide;
    for (const auto& [plateIndex, uuid] : uuids) {
      Plate plate;
      plate.index = plateIndex;
      plate.name = desc->name;
      plate.uuid = uuid;
      plate.rows = descSane ? desc->rows : 0;
      plate.columns = descSane ? desc->columns : 0;
      // Grows the plate to hold wells outside the described size, so that row and column are valid
      // indexes into the name vectors. A well at row 8 makes at least 9 rows.
      for (auto it = wells.lower_bound({plateIndex, 0, 0}); it != wells.end() && it->first.plate == plateIndex; ++it) {
        plate.rows = std::max(plate.rows, it->first.row + 1);
        plate.columns = std::max(plate.columns, it->first.column + 1);
      }
      // Names: what the frame table's well names say, else the description's naming.
      std::vector<std::optional<std::string>> rowSaid(plate.rows), colSaid(plate.columns);
      // The first well in row-major order whose name can be split decides. "B03" at row 1, column
      // 2 names that row "B" and that column "3".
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

      // The slot is the position in out.plates, which need not equal the plate index the file
      // uses.
      const auto plateSlot = static_cast<int32_t>(out.plates.size());
      for (auto it = wells.lower_bound({plateIndex, 0, 0}); it != wells.end() && it->first.plate == plateIndex; ++it) {
        PlateWell well;
        const tqv::WellplateFrameInfoItem& first = *it->second.first;
        well.row = it->first.row;
        well.column = it->first.column;
        well.wellIndex = first.wellIndex;
        well.name = first.wellName.empty() ? plate.rowNames[well.row] + plate.columnNames[well.column] : first.wellName;
        std::vector<uint64_t> frames = it->second.frames;
        // Sorted so that the front is the earliest frame and the fields receive their frames in
        // sequence order.
        std::sort(frames.begin(), frames.end());
        const auto loopOf = [&](uint64_t seq, std::optional<size_t> dim) -> std::optional<uint32_t> {
          if (!dim || seq >= loops.size()) return std::nullopt;
          return loops[seq][*dim];
        };
        well.w = loopOf(frames.front(), wDim);
        // Keyed by the optional position, so frames without one share a single field.
        std::map<std::optional<uint32_t>, size_t> fieldSlots;
        const auto wellSlot = static_cast<int32_t>(plate.wells.size());
        for (uint64_t seq : frames) {
          const std::optional<uint32_t> m = loopOf(seq, mDim);
          // The 0 is a placeholder: a new key gets its real slot just below, before it is used.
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
        // Sorts slots instead of fields because the old slots are still needed to correct the
        // frames. A field without a position sorts first.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return well.fields[a].m < well.fields[b].m; });
        std::vector<PlateField> sorted;
        // Maps old slot to new. Fields met with m = 2, 0, 1 give order {1, 2, 0}, hence newSlot
        // {2, 0, 1}.
        std::vector<int32_t> newSlot(order.size());
        for (size_t i = 0; i < order.size(); ++i) {
          newSlot[order[i]] = static_cast<int32_t>(i);
          sorted.push_back(std::move(well.fields[order[i]]));
        }
        well.fields = std::move(sorted);
        for (PlateField& field : well.fields) {
          std::stable_sort(field.byOther.begin(), field.byOther.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
          // A frame sits in one field of one well, thanks to the placed check, so its slot is
          // translated exactly once.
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
        // Marks of 1, 0, 1 give iterations {0, 2}, so position 1 reads point 2.
        const std::string& valid = level->pItemValid->data;
        for (size_t i = 0; i < valid.size() && iteration.size() < count; ++i)
          if (valid[i] != 0) iteration.push_back(i);
      }
      // Plate files split the positions into wells of consecutive blocks, as the loop indexes do.
      uint64_t perWell = 0;
      // Twelve positions in 4 wells give 3 per well, so position 7 is w = 2, m = 1. Without a well
      // count perWell stays 0, and the positions then all go to well 0, which also avoids dividing
      // by zero.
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
        // Positions past the list of present iterations use their own number as the point index.
        const uint64_t it = p < iteration.size() ? iteration[p] : p;
        const tqv::ExperimentXYPosLoopPoint* point =
            xy->Points && it < xy->Points->size() ? &(*xy->Points)[it] : nullptr;
        // The fallback name counts from 0, like m in a file without wells.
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
  // The replace handler substitutes invalid UTF-8 in names read from the file, where the default
  // handler would throw.
  out.jsonText = out.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

json PlateLayout::to_json() const {
  const auto opt = [](const auto& v) -> json { return v ? json(*v) : json(nullptr); };
  // Turns NaN and infinity into null in the value itself, since JSON has no numbers for them.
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
    // Unlike the coordinates, which become null when absent, w is left out altogether when the
    // file has no well dimension.
    if (s.w) j["w"] = *s.w;
    j["name"] = s.name;
    j["x"] = finite(s.x);
    j["y"] = finite(s.y);
    j["z"] = finite(s.z);
    positionsJ.push_back(std::move(j));
  }
  return {{"plates", std::move(platesJ)}, {"positions", std::move(positionsJ)}};
}

}  // namespace tqvanalysis
