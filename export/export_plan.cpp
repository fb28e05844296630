/*
 * Turns an open reader and the user's frame choice into what an exporter needs to write. makePlan
 * assigns frame numbers to series and to the cells of their time and Z grids; levelSizes fixes the
 * chain of halved sizes, and framePyramid later takes one grid cell and those sizes and returns
 * the pixels. metadataOf gathers calibration, times, positions and optics into plain optional
 * values, dropping numbers that are zero, negative or not finite where they would make no sense.
 * plateSeries needs a finished plan, because it looks up the plate position of the first frame
 * present in a series. No state is kept between calls.
 */
#include "export/export_plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "tqvfile/attributes.h"
#include "tqvfile/errors.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/experiment/loop_parameters.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/metadata/sample_settings.h"
#include "tqvfile/reader.h"

namespace tqvexport::detail {

// to_chars ignores the locale, so the decimal sign is a point whatever the user's settings are. It
// writes infinities and NaN as words, so a value that may not be finite has to be tested before it
// comes here.
std::string number(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::optional<std::string> isoTimeFromJdn(double jdn) {
  // 2440587.5 is the Julian date of 1970-01-01 00:00 UTC. A jdn of 2440588.5 gives 86400 seconds
  // and so 1970-01-02T00:00:00.
  const double unix = (jdn - 2440587.5) * 86400.0;
  // The range is tested before the cast, since casting NaN or a huge double to an integer is
  // undefined. A jdn of 0 comes out negative and counts as no date.
  if (!std::isfinite(unix) || unix < 0 || unix > 253402300799.0) return std::nullopt;  // up to year 9999
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::nullopt;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf);
}

// ---- the plan: which frame goes to which plane ---------------------------------------------

Plan makePlan(const tqv::TqvReader& r, const FrameSelection& selection) {
  // The steps depend on each other: loop indexes per frame give the dimension sizes, the sizes
  // give the default ranges and check the selection, and the ranges fix the grid size before the
  // first series is allocated.
  Plan p;
  const uint64_t frames = r.chunker().checkedFrameCount();
  const tqv::LoopIndexes li = r.generateLoopIndexes(true);
  std::vector<std::vector<uint32_t>> index;  // per frame, per dimension
  if (li.empty()) {
    // Frames without an experiment are taken as a time series.
    p.dims = {"t"};
    // The frame number itself serves as the time index, so the rest of the function needs no
    // special case.
    for (uint64_t s = 0; s < frames; ++s) index.push_back({static_cast<uint32_t>(s)});
  } else {
    p.dims = li.dimnames();
    // Stops at the shorter of the two counts: loop positions without a frame and frames without a
    // loop position both stay out of the plan.
    for (size_t s = 0; s < li.size() && s < frames; ++s) index.emplace_back(li[s].begin(), li[s].end());
  }
  // Sizes come from the largest index met, plus one, and not from a count stated by the loops.
  // Indexes 0 to 4 give 5.
  p.sizes.assign(p.dims.size(), 0);
  for (const auto& ix : index)
    for (size_t d = 0; d < ix.size(); ++d) p.sizes[d] = std::max(p.sizes[d], ix[d] + 1);
  for (size_t d = 0; d < p.dims.size(); ++d) {
    if (p.dims[d] == "t" && p.tDim < 0) p.tDim = static_cast<int>(d);
    if (p.dims[d] == "z" && p.zDim < 0) p.zDim = static_cast<int>(d);
  }
  // Dimensions run from outermost to innermost, so a smaller position means the outer loop. The
  // page order and the DimensionOrder in the OME-XML both follow this flag and must agree.
  p.zOutsideT = p.tDim >= 0 && p.zDim >= 0 && p.zDim < p.tDim;

  std::vector<std::pair<uint32_t, uint32_t>> range(p.dims.size());
  // Ranges include both ends. A dimension not named in the selection keeps its full range.
  for (size_t d = 0; d < p.dims.size(); ++d) range[d] = {0, p.sizes[d] ? p.sizes[d] - 1 : 0};
  for (const auto& [name, r2] : selection) {
    const auto it = std::find(p.dims.begin(), p.dims.end(), name);
    std::string have;
    for (size_t d = 0; d < p.dims.size(); ++d)
      have += (have.empty() ? "" : ", ") + p.dims[d] + "=0-" + std::to_string(p.sizes[d] ? p.sizes[d] - 1 : 0);
    if (it == p.dims.end())
      throw ExportOptionError("--frames: the file has no dimension " + name + " (it has " + have + ")");
    const size_t d = static_cast<size_t>(it - p.dims.begin());
    // Only the upper end is compared with the size. That the range does not run backwards is a
    // precondition, which parseFrameSelection enforces.
    if (r2.second >= p.sizes[d])
      throw ExportOptionError("--frames: " + name + "=" + std::to_string(r2.first) + "-" + std::to_string(r2.second) +
                              " is outside the file (it has " + have + ")");
    range[d] = r2;
  }
  // The selection t=2-5 gives t0 = 2 and sizeT = 4. Without a time dimension the defaults 0 and 1
  // stay, so the grid still has one row.
  if (p.tDim >= 0) p.t0 = range[p.tDim].first, p.sizeT = range[p.tDim].second - range[p.tDim].first + 1;
  if (p.zDim >= 0) p.z0 = range[p.zDim].first, p.sizeZ = range[p.zDim].second - range[p.zDim].first + 1;

  // One series per combination of the other dimensions, in the order their frames come.
  std::map<std::vector<uint32_t>, size_t> seriesOf;
  for (size_t s = 0; s < index.size(); ++s) {
    const auto& ix = index[s];
    bool inside = true;
    std::vector<uint32_t> key;
    std::string label;
    for (size_t d = 0; d < ix.size(); ++d) {
      inside = inside && ix[d] >= range[d].first && ix[d] <= range[d].second;
      // Time and Z are left out of the key, so frames differing only in those share a series. The
      // label keeps the file's own indexes in the form "m=2, w=0"; roiXml splits it at the comma
      // and blank to match annotations.
      if (static_cast<int>(d) != p.tDim && static_cast<int>(d) != p.zDim) {
        key.push_back(ix[d]);
        label += (label.empty() ? "" : ", ") + p.dims[d] + "=" + std::to_string(ix[d]);
      }
    }
    if (!inside) continue;
    // The candidate value is the index the next series will have, so a fresh key must be followed
    // by the push at once. A known key returns its earlier index and leaves the map as it was.
    auto [pos, fresh] = seriesOf.try_emplace(key, p.series.size());
    if (fresh) p.series.push_back({label, std::vector<int64_t>(uint64_t{p.sizeT} * p.sizeZ, -1), 0});
    // Grid positions count from the start of the selected range, not from the start of the file.
    const uint32_t t = p.tDim >= 0 ? ix[p.tDim] - p.t0 : 0;
    const uint32_t z = p.zDim >= 0 ? ix[p.zDim] - p.z0 : 0;
    // Z runs fastest in the grid: with sizeZ = 3, t = 2 and z = 1 land in slot 7.
    int64_t& slot = p.series[pos->second].seq[uint64_t{t} * p.sizeZ + z];
    // If two frames claim the same position, the first one keeps it.
    if (slot < 0) slot = static_cast<int64_t>(s);
  }
  // Reached when the file has no frames, or when each range is valid alone but no frame has that
  // combination.
  if (p.series.empty()) throw ExportOptionError("--frames: no frame of the file is selected");
  return p;
}

std::vector<ChannelInfo> channelsOf(const tqv::PictureMetadata& pm, uint64_t comps) {
  const auto names = pm.componentNames();
  const auto colors = pm.componentColors();
  std::vector<ChannelInfo> out(comps);
  for (uint64_t c = 0; c < comps; ++c) {
    // Names may be fewer than the components; the fallback counts from 1, so component 0 becomes
    // "Channel 1".
    out[c].name = c < names.size() ? names[c] : "Channel " + std::to_string(c + 1);
    if (c < colors.size()) {
      // Maps 0.0 to 1.0 onto 0 to 255 with rounding, so 0.5 becomes 128. Values outside are
      // clamped first.
      auto byte = [](double f) { return static_cast<int>(std::lround(std::clamp(f, 0.0, 1.0) * 255)); };
      out[c].color = omeColor(byte(colors[c][0]), byte(colors[c][1]), byte(colors[c][2]));
    } else {
      out[c].color = omeColor(255, 255, 255);
    }
  }
  // Optics belong to single-component planes; an RGB plane's components have none of their own.
  uint64_t c = 0;
  for (const auto& plane : pm.channels()) {
    // The metadata may describe more planes than the pixels have components; stopping here keeps
    // out[c] in range.
    if (c >= comps) break;
    if (plane.uiCompCount == 1) {
      auto positive = [](std::optional<double> v) { return v && *v > 0 && std::isfinite(*v) ? v : std::nullopt; };
      out[c].emission = positive(plane.emissionWavelengthNm());
      out[c].excitation = positive(plane.excitationWavelengthNm());
      out[c].fluor = plane.pFluorescentProbe.m_sName;
      if (const tqv::SampleSettings* ss = pm.sampleSettings(plane)) {
        if (ss->dExposureTime > 0 && std::isfinite(ss->dExposureTime)) out[c].exposureMs = ss->dExposureTime;
        out[c].camera = ss->cameraName();
      }
    }
    // c counts components, not planes. After an RGB plane at 0 the next plane starts at component
    // 3.
    c += plane.uiCompCount == 3 ? 3 : 1;
  }
  return out;
}

std::vector<std::optional<double>> recordedColumn(const tqv::RecordedData& rd, std::string_view id) {
  std::vector<std::optional<double>> out;
  const int64_t at = rd.findById(id);
  // An empty result means the column is missing, which lets callers fall back to other positions.
  // A column that exists but holds unusable values gives empty entries instead, so the index still
  // equals the frame number.
  if (at < 0) return out;
  for (const auto& v : rd[static_cast<size_t>(at)].data()) {
    const bool ok = (v.isDouble() || v.isInt()) && std::isfinite(v.asDouble());
    out.push_back(ok ? std::optional<double>(v.asDouble()) : std::nullopt);
  }
  return out;
}

Metadata metadataOf(const tqv::TqvReader& r, const std::string& in, uint64_t levelW, uint64_t levelH) {
  Metadata m;
  m.name = std::filesystem::path(in).stem().string();
  const tqv::ImageAttributes& a = r.imageAttributes();
  const tqv::PictureMetadata& pm = r.pictureMetadata();
  m.acquired = isoTimeFromJdn(pm.dTimeAbsolute);
  if (pm.bCalibrated && pm.dCalibration > 0 && std::isfinite(pm.dCalibration) && levelW && levelH) {
    // The calibration holds for the full width, so a smaller level has larger pixels: 0.5 at 2048
    // pixels becomes 1.0 at 1024.
    m.sizeX = pm.dCalibration * static_cast<double>(a.uiWidth) / static_cast<double>(levelW);
    m.sizeY = pm.dCalibration * static_cast<double>(a.uiHeight) / static_cast<double>(levelH);
  }
  if (auto exp = r.experiment())
    if (const tqv::ExperimentLevel* z = exp->findLevel(tqv::ExperimentLoopType::eEtZStackLoop))
      if (const auto* zl = z->uLoopPars.get<tqv::ExperimentZStackLoop>())
        if (zl->dZStep > 0 && std::isfinite(zl->dZStep)) m.sizeZ = zl->dZStep;
  m.channels = channelsOf(pm, a.uiComp);
  // Without their chunk the library makes up evenly spaced times; those are not written.
  if (r.chunker().hasChunk(tqv::TQV_CHUNK_NAME_AcqTimesCache)) m.timesMs = *r.acqTimes();
  const tqv::RecordedData rd = r.recordedData();
  m.stageX = recordedColumn(rd, "X");
  m.stageY = recordedColumn(rd, "Y");
  m.stageZ = recordedColumn(rd, "Z");
  // Without recorded positions, a frame of a multipoint loop is where its point is.
  if (auto exp = r.experiment()) {
    const tqv::ExperimentLevel* xy = exp->findLevel(tqv::ExperimentLoopType::eEtXYPosLoop);
    const auto* loop = xy ? xy->uLoopPars.get<tqv::ExperimentXYPosLoop>() : nullptr;
    const auto names = exp->dimnames();
    const auto at = std::find(names.begin(), names.end(), "m");
    if (loop && loop->Points && !loop->Points->empty() && at != names.end()) {
      const auto& points = *loop->Points;
      const size_t d = static_cast<size_t>(at - names.begin());
      const tqv::LoopIndexes li = exp->generateLoopIndexes(false);
      // Decided before the loop, because the first push makes a column non-empty and a test inside
      // would stop after one frame.
      const bool useX = m.stageX.empty(), useY = m.stageY.empty(), useZ = m.stageZ.empty() && loop->bUseZ;
      for (size_t s = 0; s < li.size() && s < a.frameCount(); ++s) {
        const uint32_t i = d < li.ndim() ? li[s][d] : 0;
        // A point that is missing or not finite still adds an empty entry, which keeps the column
        // aligned with the frame numbers.
        auto value = [&](double tqv::ExperimentXYPosLoopPoint::*field) {
          return i < points.size() && std::isfinite(points[i].*field) ? std::optional<double>(points[i].*field)
                                                                      : std::nullopt;
        };
        if (useX) m.stageX.push_back(value(&tqv::ExperimentXYPosLoopPoint::dPosX));
        if (useY) m.stageY.push_back(value(&tqv::ExperimentXYPosLoopPoint::dPosY));
        if (useZ) m.stageZ.push_back(value(&tqv::ExperimentXYPosLoopPoint::dPosZ));
      }
    }
  }
  auto finite = [](double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; };
  // A picture position of 0, 0, 0 is the record's default, not a place the stage was at.
  if (pm.dXPos != 0 || pm.dYPos != 0 || pm.dZPos != 0) {
    m.fixedX = finite(pm.dXPos);
    m.fixedY = finite(pm.dYPos);
    m.fixedZ = finite(pm.dZPos);
  }
  // The first plane that has sample settings decides, whether or not they name an objective; later
  // planes are not consulted.
  for (const auto& plane : pm.channels()) {
    const tqv::SampleSettings* ss = pm.sampleSettings(plane);
    if (!ss) continue;
    ObjectiveInfo o;
    o.model = ss->objectiveName();
    auto positive = [](double v) { return v > 0 && std::isfinite(v) ? std::optional<double>(v) : std::nullopt; };
    o.magnification = positive(ss->objectiveMagnification());
    o.na = positive(ss->objectiveNumericAperture());
    o.refractiveIndex = positive(ss->refractiveIndex());
    // A refractive index alone does not identify an objective, so it is not enough to record one.
    if (!o.model.empty() || o.magnification || o.na) m.objective = o;
    break;
  }
  if (auto exp = r.experiment())
    if (const tqv::ExperimentLevel* t = exp->findLevel(tqv::ExperimentLoopType::eEtTimeLoop))
      if (const auto* tl = t->uLoopPars.get<tqv::ExperimentTimeLoop>())
        if (tl->dPeriod > 0 && std::isfinite(tl->dPeriod)) m.periodMs = tl->dPeriod;
  return m;
}

// ---- levels -----------------------------------------------------------------------------------

std::vector<LevelSize> levelSizes(const tqv::ImageAttributes& a, uint32_t level, uint64_t smallest) {
  const uint64_t pow = a.powSize();
  // A level is accepted while the shifted size stays above 2. With a powSize of 2048, level 9
  // leaves 4 and passes, level 10 leaves 2 and is refused, and the message names 9 as the last.
  // The test against 63 comes first to keep the shift within the width of the type.
  if (level > 0 && (level >= 63 || (pow >> level) <= 2)) {
    uint32_t most = 0;
    while ((pow >> (most + 1)) > 2) ++most;
    throw ExportOptionError("--level " + std::to_string(level) + ": the file has levels 0 to " + std::to_string(most));
  }
  std::vector<LevelSize> out;
  uint64_t w = a.width() >> level, h = a.height() >> level, d = pow >> level;
  out.push_back({w, h, d});
  // With smallest = 256, a 2048 x 2048 image gives 2048, 1024, 512 and 256. The test of the
  // shorter side keeps a narrow image from reaching a size of zero. The ImageJ export passes the
  // largest integer to get a single level.
  while (std::max(w, h) > smallest && std::min(w, h) >= 2) {
    w /= 2, h /= 2, d /= 2;
    out.push_back({w, h, d});
  }
  return out;
}

std::vector<tqv::FrameView> framePyramid(const tqv::TqvReader& r, int64_t seq, const std::vector<LevelSize>& levels,
                                         tqv::DType dtype) {
  const tqv::ImageAttributes& a = r.imageAttributes();
  std::vector<tqv::FrameView> out;
  if (seq < 0) {
    for (const auto& l : levels) out.push_back(tqv::FrameView::zerosView(dtype, l.height, l.width, a.uiComp));
    return out;
  }
  const auto s = static_cast<uint64_t>(seq);
  // A downsize equal to powSize means full resolution, which has its own read call.
  out.push_back(levels[0].downsize == a.powSize() ? r.image(s) : r.downsampledImage(s, levels[0].downsize));
  for (size_t k = 1; k < levels.size(); ++k) {
    std::optional<tqv::FrameView> stored;
    if (levels[k].downsize > 2) {
      // Only the error for a level that is not stored is swallowed and leads to halving; other
      // read errors reach the caller.
      try {
        stored = r.chunker().readDownsampledImage(s, levels[k].downsize);
      } catch (const tqv::NameNotInChunkmapError&) {
      }
    }
    // Halves the last level pushed, so levels must run from large to small.
    out.push_back(stored ? *stored : r.chunker().scale_2xN_down_linear(out.back(), 1));
  }
  // Conversion comes last, so stored levels and halving both work in the file's own type.
  if (dtype != a.dtype())
    for (auto& v : out) v = v.convert(dtype);
  return out;
}

std::string ObjectiveInfo::immersion() const {
  // The ranges have gaps on purpose of the test order: 1.33 gives Water and 1.515 gives Oil, while
  // 1.40 or 1.49 falls through to Other.
  if (!refractiveIndex) return "Other";
  const double n = *refractiveIndex;
  if (n < 1.01) return "Air";
  if (n >= 1.32 && n <= 1.34) return "Water";
  if (n >= 1.44 && n <= 1.48) return "Glycerol";
  if (n >= 1.50 && n <= 1.53) return "Oil";
  return "Other";
}

// The answer is all or nothing: one series without a valid place drops the plate for the whole
// export.
std::optional<std::vector<SeriesPlace>> plateSeries(const Plan& plan, const tqvanalysis::PlateLayout& layout) {
  if (layout.plates.size() != 1) return std::nullopt;
  const tqvanalysis::Plate& plate = layout.plates[0];
  std::vector<SeriesPlace> out(plan.series.size());
  std::set<std::pair<int64_t, int64_t>> taken;
  for (size_t s = 0; s < plan.series.size(); ++s) {
    // The first frame present stands for the series; the places of its other frames are not
    // compared.
    int64_t seq = -1;
    for (int64_t v : plan.series[s].seq)
      if (v >= 0) {
        seq = v;
        break;
      }
    if (seq < 0 || static_cast<uint64_t>(seq) >= layout.frames.size()) return std::nullopt;
    const auto& place = layout.frames[static_cast<size_t>(seq)];
    if (place.plate != 0 || place.well < 0 || place.field < 0 || static_cast<size_t>(place.well) >= plate.wells.size())
      return std::nullopt;
    const auto& well = plate.wells[static_cast<size_t>(place.well)];
    if (well.row < 0 || well.row >= plate.rows || well.column < 0 || well.column >= plate.columns) return std::nullopt;
    // A well and field may hold only one series. Where a further loop dimension splits a field
    // into several series, the insert fails and no plate is written.
    if (!taken.insert({place.well, place.field}).second) return std::nullopt;
    out[s] = {place.well, place.field};
  }
  return out;
}

}  // namespace tqvexport::detail
