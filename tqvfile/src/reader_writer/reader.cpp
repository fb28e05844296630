/*
 * Opens an image file through a chunker, answers questions about its contents, and holds the
 * formatting helpers for sizes and times. Plain questions go straight to the chunker through
 * chunker(), which throws when there is no file or the reader has been finalized. Answers that
 * need decoding or combining, such as the well plate data, the data range or the general summary,
 * are computed in lambdas handed to the lazy slots of Derived. Whatever needs the loops goes
 * through experiment(), so a loop structure that cannot fit the frame count is refused before
 * anything is computed from it. After finalize() the chunker is closed, and further questions to
 * it throw.
 */
#include "tqvfile/reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "reader_writer/facade.h"
#include "tqvfile/variant.h"

namespace tqv {

// ---- chunker creation ---------------------------------------------------------------------------

std::unique_ptr<OrvBinaryIOChunker> _create_chunker(const FileLikeObject& file, bool readonly,
                                                    std::optional<bool> append, ChunkerOptions chunker_kwargs) {
  // A path and an open handle are told apart by the variant's alternative. A path is opened here
  // with a mode worked out from the flags; a handle keeps the mode it came with, which is only
  // checked.
  if (const auto* path = std::get_if<std::string>(&file.value)) {
    std::string mode = "rb";
    if (!readonly) {
      if (!append) {
        // The error_code overload reports a failed query as false instead of throwing, so a path
        // that cannot be examined takes the "wb" route and any real problem shows up when it is
        // opened.
        std::error_code ec;
        append = std::filesystem::is_regular_file(*path, ec);
      }
      mode = *append ? "rb+" : "wb";
    }
    // Thrown before the open, so the existing file is not touched. Reading never gets here with
    // "rb+", because its mode stays "rb".
    if (mode == "rb+") throw FileExistsError("This file already exists, can not open for writing.");
    auto fh = FileHandle::open(*path, mode);
    // The path replaces any filename the caller put in the options. The handle branch leaves that
    // option as given, which matters to generalImageInfo(), since it needs a name.
    chunker_kwargs.filename = *path;
    return std::make_unique<OrvBinaryIOChunker>(std::move(fh), std::move(chunker_kwargs));
  }
  // An empty shared_ptr fails the second condition and falls through to the null return.
  if (const auto* handle = std::get_if<std::shared_ptr<FileHandle>>(&file.value); handle && *handle) {
    const std::string& mode = (*handle)->mode();
    if (readonly && mode != "rb")
      throw InvalidArgumentError("File handle passed to OrvTqvReader must have \"rb\" mode");
    if (!readonly && mode != "rb+" && mode != "wb")
      throw InvalidArgumentError("File handle passed to OrvTqvWrtier must have \"rb+\" or \"wb\" mode");
    return std::make_unique<OrvBinaryIOChunker>(*handle, std::move(chunker_kwargs));
  }
  return nullptr;
}

std::string _size_fmt(uint64_t bytes) {
  static const char* const kUnits[] = {"TB", "GB", "MB", "kB"};
  for (int i = 0; i < 4; ++i) {
    const double unit = std::ldexp(1.0, 10 * (4 - i));
    if (static_cast<double>(bytes) >= unit) {
      // Ties go to the even neighbour (the default floating-point rounding mode).
      const double v = std::nearbyint(static_cast<double>(bytes) / unit);
      return std::to_string(static_cast<uint64_t>(v)) + kUnits[i];
    }
  }
  return std::to_string(bytes) + " B";
}

// Each field is taken from the whole time on its own, with no carry between fields. For t =
// 3723004 the hours are 1, the minutes 62.05 mod 60 = 2, the seconds 3723.004 mod 60 = 3 and the
// milliseconds 4, giving "1:02:03.004".
std::string _format_acq_time(double t) {
  // Times come from the file: a value whose hours do not fit a 64-bit integer (or no number at
  // all) has no text form, and must not reach an integer conversion.
  if (!std::isfinite(t) || std::fabs(t) >= 9.0e18) return std::string();
  // The modulo is the mathematical one (never negative), the conversions truncate.
  auto mod = [](double x, double m) {
    // fmod keeps the sign of x, so a negative remainder is shifted up by m. For a remainder as
    // small as -1e-20 the sum rounds to 60.0, and without the nextafter cap the field would print
    // 60 instead of 59.
    double r = std::fmod(x, m);
    // A tiny negative remainder must not round up to m itself.
    return r < 0 ? std::min(r + m, std::nextafter(m, 0.0)) : r;
  };
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02d:%02d.%03d", static_cast<long long>(t / 3600000.0),
                static_cast<int>(mod(t / 60000.0, 60.0)), static_cast<int>(mod(t / 1000.0, 60.0)),
                static_cast<int>(mod(t, 1000.0)));
  return buf;
}

// ---- reader -------------------------------------------------------------------------------------

struct TqvReader::Derived {
  LazyValue<bool> is3d, isMono, isRgb, is8bitRgb, isFloat;
  LazyValue<std::pair<double, double>> dataRange;
  LazyValue<std::optional<WellplateDesc>> wellplateDesc;
  LazyValue<std::optional<WellplateFrameInfo>> wellplateFrameInfo;
  LazyValue<AppInfo> appInfo;
  LazyValue<std::optional<CustomDescription>> customDescription;
  LazyValue<nlohmann::ordered_json> generalImageInfo;
};

// Always asks for a read-only chunker. An empty handle does not fail here: chunker_ stays null and
// the first question put to the reader throws instead.
TqvReader::TqvReader(const FileLikeObject& file, ChunkerOptions chunker_kwargs)
    : chunker_(_create_chunker(file, true, std::nullopt, std::move(chunker_kwargs))),
      derived_(std::make_unique<Derived>()) {}

// ---- what the chunker answers ---------------------------------------------------------------------

std::optional<std::string> TqvReader::filename() const { return chunker().filename(); }
FileVersion TqvReader::version() const { return chunker().fileVersion(); }
const ImageAttributes& TqvReader::imageAttributes() const { return chunker().imageAttributes(); }
const PictureMetadata& TqvReader::pictureMetadata() const { return chunker().pictureMetadata(); }
// The checks run on every call and throw CorruptFileError. With 100 frames, loops of 10, 20 and 5
// pass, because the inner product is 100 even though the full claim is 1000; loops of 1, 20 and 6
// are refused, because 120 exceeds 100.
std::shared_ptr<const ExperimentLevel> TqvReader::experiment() const {
  auto exp = chunker().experiment();
  if (!exp) return exp;
  // The loops name the frames' positions, and their counts must fit the frames the file holds.
  // An experiment stopped early holds fewer frames than its loops claim: its outermost loop ends
  // early, but every loop inside it ran through at least once (the loop indexes are then listed
  // for the frames there are, never for the claim). Loops inside that hold more frames than the
  // file, or a loop of no positions, cannot be.
  const uint64_t frames = imageAttributes().uiSequenceCount;
  const std::vector<uint64_t> sizes = exp->shape(true);
  if (sizes.empty()) return exp;
  // Builds the loop list for the error messages. A size without a matching name is shown as "?",
  // so a short name list cannot cause a read past its end.
  auto describe = [&] {
    std::string text;
    const std::vector<std::string> names = exp->dimnames(true);
    for (size_t i = 0; i < sizes.size(); ++i)
      text += (i ? ", " : "") + (i < names.size() ? names[i] : "?") + " " + std::to_string(sizes[i]);
    return text;
  };
  // Products saturate just past the frame count: only how they compare with it matters.
  auto times = [frames](uint64_t a, uint64_t b) { return a > frames / b ? frames + 1 : std::min(a * b, frames + 1); };
  // The outermost size is never multiplied in, only checked for zero. Starting from 1 means that a
  // file of zero frames is refused as soon as its experiment has a loop.
  uint64_t inner = 1;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == 0)
      throw CorruptFileError(
          0, "the experiment's loops (" + describe() + ") hold no frame, the file has " + std::to_string(frames));
    if (i > 0) inner = times(inner, sizes[i]);
  }
  if (inner > frames)
    throw CorruptFileError(0, "the experiment's inner loops (" + describe() + ") hold more frames than the file's " +
                                  std::to_string(frames));
  return exp;
}
std::shared_ptr<const ImageTextInfo> TqvReader::imageTextInfo() const { return chunker().imageTextInfo(); }
std::string TqvReader::software() const { return appInfo().software(); }
std::shared_ptr<const std::vector<uint32_t>> TqvReader::acqFrames() const { return chunker().acqFrames(); }
std::shared_ptr<const std::vector<double>> TqvReader::acqTimes() const { return chunker().acqTimes(); }
std::shared_ptr<const std::vector<double>> TqvReader::acqTimes2() const { return chunker().acqTimes2(); }
std::shared_ptr<const CompFrameRange> TqvReader::compFrameRange() const { return chunker().compFrameRange(); }
CompRange TqvReader::compRange() const { return chunker().compRange(); }
const BinaryRleMetadata& TqvReader::binaryRleMetadata() const { return chunker().binaryRleMetadata(); }

std::optional<std::string> TqvReader::chunk(std::string_view name, bool asbytes) const {
  return chunker().chunk(name, asbytes);
}
FrameView TqvReader::image(uint64_t seqindex, std::optional<Rect> rect) const {
  return chunker().image(seqindex, rect);
}
FrameView TqvReader::downsampledImage(uint64_t seqindex, uint64_t downsize, std::optional<Rect> rect) const {
  return chunker().downsampledImage(seqindex, downsize, rect);
}
LabelArray TqvReader::binaryRasterData(int64_t binid, uint64_t seqindex, std::optional<Rect> rect) const {
  return chunker().binaryRasterData(binid, seqindex, rect);
}
LabelArray TqvReader::downsampledBinaryRasterData(int64_t binid, uint64_t seqindex, uint64_t downsize,
                                                  std::optional<Rect> rect) const {
  return chunker().downsampledBinaryRasterData(binid, seqindex, downsize, rect);
}

// A destructor is noexcept by default, so an exception leaving it would end the program. Errors
// from closing are therefore dropped here; a caller who wants to see them must call finalize()
// first.
TqvReader::~TqvReader() {
  try {
    finalize();
  } catch (...) {
  }
}

// The gate for every question to the file. The two failures have different types: RuntimeError
// when no chunker was ever created, ValueError when it has been closed.
OrvBinaryIOChunker& TqvReader::chunker() const {
  if (!chunker_) throw RuntimeError("The reader has no file");
  if (chunker_->closed()) throw ValueError("I/O operation on a finalized reader");
  return *chunker_;
}

// Unlike the questions that go through chunker(), this does nothing on a reader that has no file
// or is closed.
void TqvReader::check_unchanged() const {
  if (chunker_ && !chunker_->closed()) chunker_->check_unchanged();
}

// Checks the closed state first, so the destructor can call it after an explicit finalize().
void TqvReader::finalize() {
  if (chunker_ && !chunker_->closed()) chunker_->finalize();
}

namespace {
template <class T>
std::shared_ptr<const T> optionalPtr(std::shared_ptr<const std::optional<T>> v) {
  if (!*v) return nullptr;
  return std::shared_ptr<const T>(v, &**v);
}
}  // namespace

// Null when the file has no such chunk. A chunk that is there but fails to decode throws from the
// decoder instead of counting as absent.
std::shared_ptr<const WellplateDesc> TqvReader::wellplateDesc() const {
  return optionalPtr(derived_->wellplateDesc.get([this]() -> std::optional<WellplateDesc> {
    if (auto c = chunk("CustomData|WellPlateDesc_0!")) return WellplateDesc::from_lv(*c);
    return std::nullopt;
  }));
}

std::shared_ptr<const WellplateFrameInfo> TqvReader::wellplateFrameInfo() const {
  return optionalPtr(derived_->wellplateFrameInfo.get([this]() -> std::optional<WellplateFrameInfo> {
    if (auto c = chunk("CustomData|WellPlateFrameInfoZJSON!")) return WellplateFrameInfo::from_json(*c);
    return std::nullopt;
  }));
}

// A missing chunk gives a default AppInfo rather than null, so software() needs no check. The
// reference points at the object held in the slot and must not be used after the reader is gone.
const AppInfo& TqvReader::appInfo() const {
  return *derived_->appInfo.get([this] {
    if (auto c = chunk("CustomDataVar|AppInfo_V1_0!")) return AppInfo::from_var(*c);
    return AppInfo{};
  });
}

std::shared_ptr<const CustomDescription> TqvReader::customDescription() const {
  return optionalPtr(derived_->customDescription.get([this]() -> std::optional<CustomDescription> {
    if (auto c = chunk("CustomData|CustomDescriptionV1_0!")) return CustomDescription::from_lv(*c);
    return std::nullopt;
  }));
}

bool TqvReader::is3d() const {
  return *derived_->is3d.get([this] {
    auto exp = experiment();
    if (!exp) return false;
    // A z loop with a single position does not count as 3D.
    const ExperimentLevel* z = exp->findLevel(ExperimentLoopType::eEtZStackLoop);
    return z && z->count() > 1;
  });
}
bool TqvReader::isMono() const {
  return *derived_->isMono.get([this] { return imageAttributes().componentCount() == 1; });
}
bool TqvReader::isRgb() const {
  return *derived_->isRgb.get([this] { return pictureMetadata().isRgb(); });
}
bool TqvReader::is8bitRgb() const {
  // The bit depth is tested first, so the picture metadata is consulted only for 8-bit images.
  return *derived_->is8bitRgb.get([this] { return imageAttributes().uiBpcSignificant == 8 && isRgb(); });
}
bool TqvReader::isFloat() const {
  return *derived_->isFloat.get([this] { return imageAttributes().uiBpcSignificant == 32; });
}

// Float images take the smallest low and the largest high over the component ranges. The others
// span 0 to 2^bits - 1 by significant bits, so 12 significant bits give 0 to 4095 whatever the
// storage width.
std::pair<double, double> TqvReader::imageDataRange() const {
  return *derived_->dataRange.get([this] {
    // The range of the frames' data: a layout that cannot describe frames has none, and says so
    // before any caller sizes its own arrays from the attributes.
    (void)chunker().frameGeometry();
    if (isFloat()) {
      CompRange r = compRange();
      // The infinities are the neutral start for min and max. With no component ranges the pair
      // stays (inf, -inf).
      double lo = INFINITY, hi = -INFINITY;
      for (const auto& [l, h] : r) {
        lo = std::min(lo, l);
        hi = std::max(hi, h);
      }
      return std::make_pair(lo, hi);
    }
    return std::make_pair(0.0, std::ldexp(1.0, imageAttributes().uiBpcSignificant) - 1.0);
  });
}

// Builds a new table on each call: a time column when the file has acquisition times, then one
// column per described tag, then a 1-based index column.
RecordedData TqvReader::recordedData() const {
  RecordedData table;
  if (auto times = acqTimes()) {
    LVList texts;
    texts.reserve(times->size());
    for (double t : *times) texts.push_back(_format_acq_time(t));
    RecordedDataItem c;
    c.ID = "ACQTIME";
    c.Desc = "Time";
    c.Unit = "h:m:s.ms";
    c.Type = RecordedDataType::eString;
    c.Size = static_cast<int64_t>(texts.size());
    c.Data = std::move(texts);
    table.append(std::move(c));
  }
  if (auto desc = chunk(TQV_CHUNK_NAME_CustomDataVar)) {
    LVValue root = decode_var(*desc);
    const LVValue* tags = root.isMap() ? root.asMap().get("CustomTagDescription_v1.0") : nullptr;
    if (tags && tags->isMap()) {
      const LVMap& m = tags->asMap();
      // Tags are looked up by name, from Tag0 up to one less than the number of entries in the
      // map. A name that is absent is skipped, while an entry that is not a mapping is an error.
      for (size_t i = 0; i < m.size(); ++i) {
        const LVValue* tag = m.get("Tag" + std::to_string(i));
        if (!tag) continue;
        if (!tag->isMap()) throw ValueError("recorded data Tag" + std::to_string(i) + " is not a mapping");
        const LVValue* id = tag->asMap().get("ID");
        std::optional<std::string> data;
        // An ID of "X" leads to the chunk "CustomData|X!". Without a string ID or without that
        // chunk, the column factory still runs, but with no data, and it may return no column.
        if (id && id->isString()) data = chunk("CustomData|" + id->asString() + "!");
        // The view points into data, which ends with this iteration, so a finished column must not
        // hold on to it.
        std::optional<std::string_view> view;
        if (data) view = *data;
        if (auto col = RecordedDataItem::from_desc_and_data(tag->asMap(), view)) table.append(std::move(*col));
      }
    }
  }
  // A table with no columns gets no index either. The row count is taken before the index is
  // added, and 3 rows give the values 1, 2, 3.
  if (!table.empty()) {
    const int64_t rows = table.rowCount();
    RecordedDataItem idx;
    idx.ID = "INDEX";
    idx.Desc = "Index";
    idx.Type = RecordedDataType::eInt;
    idx.Size = rows;
    LVList values;
    for (int64_t r = 1; r <= rows; ++r) values.push_back(r);
    idx.Data = std::move(values);
    table.insert(0, std::move(idx));
    table.sort();
  }
  return table;
}

const nlohmann::ordered_json& TqvReader::generalImageInfo() const {
  return *derived_->generalImageInfo.get([this] {
    const ImageAttributes& ia = imageAttributes();
    auto name = filename();
    // The name comes from the path or the chunker options, so a reader built on a bare handle may
    // have none and then this throws.
    if (!name) throw RuntimeError("generalImageInfo needs a file name");
    std::filesystem::path p(*name);
    auto exp = experiment();

    std::string loops;
    if (exp) {
      for (const ExperimentLevel* level : exp->chain()) {
        if (level->count() == 0) continue;
        if (!loops.empty()) loops += ", ";
        loops += std::string(level->shortName()) + "(" + std::to_string(level->count()) + ")";
      }
    }
    const std::string bitDepth = std::to_string(ia.uiBpcSignificant) + "bit " + short_name(ia.ePixelType);
    const std::string frameRes = std::to_string(ia.uiWidth) + " x " + std::to_string(ia.uiHeight);
    std::string dimension =
        frameRes + " (" + std::to_string(ia.uiComp) + (ia.uiComp > 1 ? " comps " : " comp ") + bitDepth + ")";
    if (ia.uiSequenceCount > 1) dimension += " x " + std::to_string(ia.uiSequenceCount) + " frames";
    if (!loops.empty()) dimension += ": " + loops;

    // Zero stands for no z dimension. The volume size then comes out as "0 B" and the volume part
    // is left out of the sizes text.
    uint64_t z = 0;
    if (exp) {
      LVMap dims = exp->dims();
      if (const LVValue* v = dims.get("z"); v && v->isInt()) z = v->asUInt();
    }
    // The cast widens the height before multiplying, so the product is formed in 64 bits.
    const uint64_t frameBytes = static_cast<uint64_t>(ia.uiHeight) * ia.uiWidthBytes;
    // z is a claim of the file: a product past 64 bits shows as the largest size.
    const uint64_t volumeBytes = z != 0 && frameBytes > std::numeric_limits<uint64_t>::max() / z
                                     ? std::numeric_limits<uint64_t>::max()
                                     : frameBytes * z;
    const std::string volumeSize = _size_fmt(volumeBytes);
    const uint64_t fileSize = chunker().filesize();
    std::string sizes = _size_fmt(fileSize) + " on disk, " + _size_fmt(frameBytes) + " frame";
    if (z != 0) sizes += ", " + volumeSize + " volume";

    const PictureMetadata& pm = pictureMetadata();
    std::string calibration = "Uncalibrated";
    if (pm.bCalibrated) {
      char buf[64];
      // snprintf cuts off a calibration too long for the buffer instead of writing past it.
      std::snprintf(buf, sizeof buf, "%.3f µm/px", pm.dCalibration);
      calibration = buf;
    }
    std::time_t mt = std::chrono::system_clock::to_time_t(chunker().filelastmodified());
    std::tm tm{};
    // The text follows the machine's local time zone, and %x and %X follow the current locale, so
    // it is meant for display and not for parsing or comparing.
    localtime_r(&mt, &tm);
    char mtime[128];
    std::strftime(mtime, sizeof mtime, "%x %X", &tm);

    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys that callers see.
    nlohmann::ordered_json info;
    info["filename"] = p.filename().string();
    info["path"] = p.parent_path().string();
    info["bit_depth"] = bitDepth;
    info["loops"] = loops;
    info["dimension"] = dimension;
    info["file_size"] = fileSize;
    info["frame_res"] = frameRes;
    info["volume_size"] = volumeSize;
    info["sizes"] = sizes;
    info["calibration"] = calibration;
    info["mtime"] = std::string(mtime);
    info["app_created"] = software();
    return info;
  });
}

// When the file has well plate data and an "m" loop, each row gets a leading well column and the m
// index is reduced to the position within its well. In every other case the experiment's own
// indexes are returned unchanged.
LoopIndexes TqvReader::generateLoopIndexes(bool named) const {
  auto exp = experiment();
  if (!exp) return {};
  std::vector<std::string> names = exp->dimnames(true);
  std::vector<uint64_t> shape = exp->shape(true);
  auto desc = wellplateDesc();
  auto info = wellplateFrameInfo();
  auto m = std::find(names.begin(), names.end(), "m");
  const uint64_t frames = imageAttributes().uiSequenceCount;
  if (!desc || !info || m == names.end() || info->empty()) return exp->generateLoopIndexes(named, frames);

  // names and shape are requested with the same flag, so the place of "m" among the names also
  // selects its size and its column in each row.
  const size_t i = static_cast<size_t>(m - names.begin());
  const uint64_t nwells = info->nwells();
  // Positions per well. With 12 positions and 4 wells k is 3, so position 7 becomes well 7 / 3 = 2
  // and position 7 % 3 = 1.
  const uint64_t k = nwells ? shape[i] / nwells : 0;
  // A plate that names more wells than the loop has positions gives no positions per well;
  // every frame is then put in well 0 rather than dividing by zero.
  LoopIndexes plain = exp->generateLoopIndexes(false, frames);
  const size_t nd = plain.ndim();
  std::vector<uint32_t> values;
  // Values are stored row by row, nd + 1 to a row: the well first, then the loops in their
  // original order.
  values.reserve(plain.size() * (nd + 1));
  for (size_t f = 0; f < plain.size(); ++f) {
    auto idx = plain[f];
    const uint32_t pos = idx[i];
    values.push_back(k ? static_cast<uint32_t>(pos / k) : 0);
    for (size_t d = 0; d < nd; ++d) values.push_back(d == i ? (k ? static_cast<uint32_t>(pos % k) : pos) : idx[d]);
  }
  std::optional<std::vector<std::string>> outNames;
  // The names must follow the column order used for the values, so "w" goes in front of the loop
  // names.
  if (named) {
    outNames = std::vector<std::string>{"w"};
    outNames->insert(outNames->end(), names.begin(), names.end());
  }
  return LoopIndexes(plain.size(), nd + 1, std::move(values), std::move(outNames));
}

// When the raster metadata is empty but RLE metadata exists, an equivalent is made from the latter
// with the image's width and height. That result is a temporary, which is why this returns by
// value and not by reference.
BinaryRasterMetadata TqvReader::binaryRasterMetadata() const {
  const BinaryRasterMetadata& raster = chunker().binaryRasterMetadata();
  const BinaryRleMetadata& rle = chunker().binaryRleMetadata();
  if (raster.empty() && !rle.empty()) {
    const auto& a = imageAttributes();
    return rle.makeRasterMetadata(a.uiWidth, a.uiHeight);
  }
  return raster;
}

}  // namespace tqv
