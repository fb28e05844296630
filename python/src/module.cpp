// The compiled part of the tqvfile package: a reader and a writer over the file library, with
// frames handed to numpy without copies where the file's bytes allow it. The package's public
// surface (tqvfile.open, File, write) is the pure-Python layer over these.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/object_table.h"
#include "analysis/plate_layout.h"
#include "export/ome_tiff.h"
#include "export/ome_zarr.h"
#include "tools/variant_xml.h"
#include "tqvfile/tqv.h"

namespace py = pybind11;

namespace {

// ---- values -------------------------------------------------------------------------------------

/// Text from a file as Python text; bytes that are not UTF-8 become U+FFFD rather than an error.
py::object text(const std::string& s) {
  // PyUnicode_DecodeUTF8 returns a new reference, so it is stolen below; borrowing it would leak
  // one string per call. A null result means Python has already set an error, which
  // error_already_set picks up and carries through the C++ frames.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// Declared ahead because maps and values convert each other: a map calls this for each of its
// values, and a value that holds a map calls back into the map overload.
py::object toPython(const tqv::LVValue& value);

py::dict toPython(const tqv::LVMap& map) {
  py::dict d;
  // Keys go through text() too, so two keys that come out as the same Python string share one
  // entry and the later value wins.
  for (size_t i = 0; i < map.size(); ++i) d[text(map.keyAt(i))] = toPython(map.valueAt(i));
  return d;
}

// Turns a variant value into the matching Python object by visiting whichever type it holds. The
// branches compare exact types, so a bool stays a bool rather than becoming an int, and a type
// none of the tests names falls through to the overload of toPython that accepts it. Nested lists
// and maps recurse, so the depth of the data is the depth of the calls.
py::object toPython(const tqv::LVValue& value) {
  return std::visit(
      [](const auto& v) -> py::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return py::none();
        else if constexpr (std::is_same_v<T, bool>)
          return py::bool_(v);
        else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
          return py::int_(v);
        else if constexpr (std::is_same_v<T, double>)
          return py::float_(v);
        else if constexpr (std::is_same_v<T, std::string>)
          return text(v);
        else if constexpr (std::is_same_v<T, tqv::LVBytes>)
          return py::bytes(v.data);
        else if constexpr (std::is_same_v<T, tqv::LVList>) {
          // Elements are converted one at a time, so one Python list may mix types just as the
          // file's list does.
          py::list l;
          for (const auto& e : v) l.append(toPython(e));
          return l;
        } else
          return toPython(v);
      },
      value.v);
}

// The JSON counterpart of the conversion above. Signed and unsigned integers have separate cases
// because a value above the int64 maximum, such as 18446744073709551615, would turn negative if
// read as int64. An ordered_json object keeps its insertion order, and a Python dict keeps it too.
py::object toPython(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
      return py::none();
    case nlohmann::ordered_json::value_t::boolean:
      return py::bool_(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return py::int_(j.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
      return py::int_(j.get<uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      return py::float_(j.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return text(j.get_ref<const std::string&>());
    case nlohmann::ordered_json::value_t::binary:
      return py::bytes(std::string(j.get_binary().begin(), j.get_binary().end()));
    case nlohmann::ordered_json::value_t::array: {
      py::list l;
      for (const auto& e : j) l.append(toPython(e));
      return l;
    }
    case nlohmann::ordered_json::value_t::object: {
      py::dict d;
      for (const auto& [k, v] : j.items()) d[text(k)] = toPython(v);
      return d;
    }
  }
  // Reached when the type tag matches none of the cases above; it also gives the function a return
  // on every path.
  return py::none();
}

/// A wavelength in nm, or None where the file gives none (the library reports 0 then).
py::object wavelength(std::optional<double> v) {
  // The test on `v` comes first, since the optional must not be read when empty. Zero, negative,
  // NaN and infinite values all give None. Both branches are cast to py::object because a
  // conditional expression needs one common type.
  return v && *v > 0 && std::isfinite(*v) ? py::object(py::float_(*v)) : py::object(py::none());
}

// ---- arrays -------------------------------------------------------------------------------------

/// An array over a frame's memory, keeping what owns that memory alive through a capsule as its
/// base. Views of the file mapping are read-only; memory the frame owns alone may be written.
py::array wrap(const tqv::FrameView& v, bool writeable) {
  // The capsule holds a heap copy of the owner's shared_ptr, and numpy keeps the capsule as the
  // array's base. When the last array or slice over this memory goes, the capsule's destructor
  // deletes the copy and drops its share of the memory. Without a base numpy would copy the data
  // instead.
  auto* keep = new std::shared_ptr<const void>(v.owner());
  py::capsule owner(keep, [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); });
  const std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(v.height()), static_cast<py::ssize_t>(v.width()),
                                          static_cast<py::ssize_t>(v.components())};
  // The view's own strides are passed on, so rows with padding or components that are not adjacent
  // are shown in place without rearranging bytes.
  const std::vector<py::ssize_t> strides = {v.rowStride(), v.pixelStride(), v.compStride()};
  py::array a(py::dtype(tqv::dtypeName(v.dtype())), shape, strides, v.data(), owner);
  // pybind11 marks an array over foreign memory as writeable, so the flag has to be cleared by
  // hand. A write through a read-only file mapping would otherwise crash the process instead of
  // raising in Python.
  if (!writeable) py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return a;
}

// Hands a label image to numpy without copying the pixels: the array moves to the heap and a
// capsule deletes it with the last numpy reference. From the move on, the size and the data
// pointer must be read from `keep`, as `labels` has been emptied. No strides are given, so rows
// are taken to be packed one after another.
py::array wrapLabels(tqv::LabelArray labels) {
  auto* keep = new tqv::LabelArray(std::move(labels));
  py::capsule owner(keep, [](void* p) { delete static_cast<tqv::LabelArray*>(p); });
  const std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(keep->height),
                                          static_cast<py::ssize_t>(keep->width)};
  return py::array(py::dtype::of<uint32_t>(), shape, keep->data.data(), owner);
}

// Finds the library's sample type by comparing against the numpy dtype of each supported name.
// Big-endian data is turned away first, because a frame view carries no byte order and the samples
// would be read with their bytes swapped. Types outside the list, uint64 and bool among them, give
// nullopt, and the callers turn that into a TypeError.
std::optional<tqv::DType> dtypeFromNumpy(const py::dtype& d) {
  if (d.byteorder() == '>') return std::nullopt;
  for (tqv::DType t : {tqv::DType::u8, tqv::DType::i8, tqv::DType::u16, tqv::DType::i16, tqv::DType::u32,
                       tqv::DType::i32, tqv::DType::i64, tqv::DType::f16, tqv::DType::f32, tqv::DType::f64})
    if (d.equal(py::dtype(tqv::dtypeName(t)))) return t;
  return std::nullopt;
}

/// A frame view over a height × width × components numpy array (any strides). The array must
/// outlive the view's use.
tqv::FrameView viewOf(const py::array& a) {
  // The component axis is required even for one channel: a grey image of 512 x 640 has to arrive
  // as (512, 640, 1).
  if (a.ndim() != 3) throw py::value_error("a frame is height x width x components");
  auto t = dtypeFromNumpy(a.dtype());
  if (!t) throw py::type_error("frames of " + py::str(a.dtype()).cast<std::string>() + " cannot be stored");
  // The strides come straight from numpy, so slices and transposed arrays are described without a
  // copy. The owner is null: the view borrows the memory and does nothing to keep it alive.
  return tqv::FrameView(*t, static_cast<uint64_t>(a.shape(0)), static_cast<uint64_t>(a.shape(1)),
                        static_cast<uint64_t>(a.shape(2)), a.strides(0), a.strides(1), a.strides(2),
                        static_cast<const uint8_t*>(a.data()), nullptr);
}

// ---- reader -------------------------------------------------------------------------------------

class Reader {
 public:
  // Opens the file with the interpreter lock released, so other Python threads run during slow
  // disk access. If opening throws, unwinding takes the lock back before pybind11 turns the
  // exception into a Python error.
  explicit Reader(const std::string& path) {
    py::gil_scoped_release unlocked;
    reader_ = std::make_shared<tqv::TqvReader>(path);
    // The layout is checked once here, so that a damaged file fails on opening.
    (void)reader_->chunker().frameGeometry();
  }

  void close() {
    // Moving the pointer out closes this object at once: closed() turns true and later calls
    // raise, whatever happens below. A second close finds null and does nothing. If a read on
    // another thread still holds its own copy, the count is above 1, finalize is skipped, and the
    // reader goes when that read lets go of it.
    std::shared_ptr<tqv::TqvReader> r = std::move(reader_);
    // Arrays handed out keep the mapping alive on their own; the reader's file closes here.
    if (r && r.use_count() == 1) {
      py::gil_scoped_release unlocked;
      r->finalize();
    }
  }
  bool closed() const { return !reader_; }

  py::dict info() const {
    auto r = get();
    const tqv::ImageAttributes& a = r->imageAttributes();
    const tqv::FrameGeometry& g = r->chunker().frameGeometry();
    py::dict d;
    d["width"] = a.uiWidth;
    d["height"] = a.uiHeight;
    d["components"] = a.uiComp;
    d["dtype"] = tqv::dtypeName(g.dtype);
    d["frame_count"] = r->chunker().checkedFrameCount();
    d["bits_significant"] = a.uiBpcSignificant;
    d["compression"] = tqv::compressionName(a.eCompression);
    d["rgb"] = r->isRgb();
    d["levels"] = a.lowerPowSizeList();
    d["pow_size"] = a.powSize();
    d["levels_stored"] = r->chunker().hasDownsampledImages();
    const auto v = r->version();
    d["version"] = py::make_tuple(v.first, v.second);
    const auto [lo, hi] = r->imageDataRange();
    d["data_range"] = py::make_tuple(lo, hi);
    return d;
  }

  /// (names, indexes): the loop dimension letters and one row of indexes per frame.
  py::tuple loopIndexes() const {
    auto r = get();
    tqv::LoopIndexes li;
    {
      py::gil_scoped_release unlocked;
      li = r->generateLoopIndexes(true);
    }
    py::list names;
    for (const auto& n : li.dimnames()) names.append(text(n));
    // One row per frame and one column per loop dimension, copied in a single block, so the
    // library's values must lie row by row in the same shape. Six frames over t and z make a 6 x 2
    // array of 12 numbers. The copy is skipped when there are none, since an empty vector may have
    // a null data pointer.
    py::array_t<uint32_t> values({static_cast<py::ssize_t>(li.size()), static_cast<py::ssize_t>(li.ndim())});
    if (!li.values().empty())
      std::memcpy(values.mutable_data(), li.values().data(), li.values().size() * sizeof(uint32_t));
    return py::make_tuple(names, values);
  }

  py::array image(uint64_t seqindex) const {
    auto r = get();
    // Declared outside the block so that the result outlives the released lock. The lock is back
    // at the closing brace, before wrap() creates Python objects, which must not happen without
    // it.
    tqv::FrameView v;
    {
      py::gil_scoped_release unlocked;
      // The check runs on both sides of the read: a change it detects beforehand stops the read,
      // and one it detects afterwards throws the result away before Python sees the array. The
      // other frame and label reads follow the same pattern.
      r->check_unchanged();
      v = r->image(seqindex);
      r->check_unchanged();
    }
    // Uncompressed frames lie in the file's bytes: a read-only view. Inflated frames are
    // buffers of their own, handed over as they are.
    const bool stored = r->imageAttributes().eCompression == tqv::ImageAttributesCompression::ictNone;
    return wrap(v, !stored);
  }

  py::array level(uint64_t seqindex, uint64_t downsize) const {
    auto r = get();
    tqv::FrameView v;
    {
      py::gil_scoped_release unlocked;
      r->check_unchanged();
      v = r->downsampledImage(seqindex, downsize);
      r->check_unchanged();
    }
    return wrap(v, true);
  }

  py::array binary(int64_t binid, uint64_t seqindex) const {
    auto r = get();
    tqv::LabelArray labels;
    {
      py::gil_scoped_release unlocked;
      r->check_unchanged();
      labels = r->binaryRasterData(binid, seqindex);
      r->check_unchanged();
    }
    return wrapLabels(std::move(labels));
  }

  /// The label image of a layer at a pyramid level (`downsize` below the frame's power size).
  py::array binaryLevel(int64_t binid, uint64_t seqindex, uint64_t downsize) const {
    auto r = get();
    tqv::LabelArray labels;
    {
      py::gil_scoped_release unlocked;
      r->check_unchanged();
      labels = r->downsampledBinaryRasterData(binid, seqindex, downsize);
      r->check_unchanged();
    }
    return wrapLabels(std::move(labels));
  }

  /// The object table of layer `binlayer` (its position) in a frame: (column name, array) pairs
  /// in the CSV's order and with its names.
  py::list objects(int64_t binlayer, uint64_t seqindex) const {
    auto r = get();
    tqvanalysis::ObjectTable t;
    {
      py::gil_scoped_release unlocked;
      r->check_unchanged();
      t = tqvanalysis::objectTable(*r, static_cast<int64_t>(seqindex), binlayer);
      r->check_unchanged();
    }
    // The names come from the CSV header and are handed out in sequence by the counter `k`, so the
    // add() calls below must follow the header's column order exactly. A column added, dropped or
    // moved on one side alone shifts every later name onto the wrong data; at() throws if the
    // calls outnumber the names.
    const std::vector<std::string> names = tqvanalysis::csvHeader(t);
    py::list out;
    size_t k = 0;
    auto add = [&](auto&& values) {
      using V = typename std::decay_t<decltype(values)>::value_type;
      py::array_t<V> a(static_cast<py::ssize_t>(values.size()));
      // Copies raw memory, so the column's numpy type is the vector's element type. Empty vectors
      // are skipped because their data pointer may be null.
      if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), values.size() * sizeof(V));
      out.append(py::make_tuple(text(names.at(k++)), std::move(a)));
    };
    // Without a calibration the factor is NaN, which carries into every area and perimeter in µm,
    // so both columns are still present and the column order holds. With 0.5 µm per pixel, 100
    // pixels become 100 x 0.5 x 0.5 = 25 µm² and a perimeter of 40 pixels becomes 20 µm.
    const double cal = t.calibration.value_or(NAN);
    std::vector<double> area(t.count()), perimUm(t.count());
    for (size_t i = 0; i < t.count(); ++i) {
      area[i] = static_cast<double>(t.pixels[i]) * cal * cal;
      perimUm[i] = static_cast<double>(t.perimeter_px[i]) * cal;
    }
    add(t.id);
    add(t.pixels);
    add(area);
    add(t.centroid_x);
    add(t.centroid_y);
    add(t.bbox_x);
    add(t.bbox_y);
    add(t.bbox_w);
    add(t.bbox_h);
    add(t.perimeter_px);
    add(perimUm);
    add(t.circularity);
    add(t.major_axis_px);
    add(t.minor_axis_px);
    add(t.eccentricity);
    add(t.orientation_deg);
    {
      // Filled element by element rather than through add(), so that the column gets numpy's bool
      // type, with any nonzero mark becoming True.
      py::array_t<bool> a(static_cast<py::ssize_t>(t.count()));
      for (size_t i = 0; i < t.count(); ++i) a.mutable_data()[i] = t.touches_border[i] != 0;
      out.append(py::make_tuple(text(names.at(k++)), std::move(a)));
    }
    // One loop per statistic groups the columns by statistic, not by channel: two channels give
    // mean, mean, std, std and so on. Merging the loops would put the numbers under the wrong
    // names.
    for (const auto& ch : t.perChannel) add(ch.mean);
    for (const auto& ch : t.perChannel) add(ch.std);
    for (const auto& ch : t.perChannel) add(ch.min);
    for (const auto& ch : t.perChannel) add(ch.max);
    for (const auto& ch : t.perChannel) {
      if (!t.integerSamples) {
        add(ch.fsum);
        continue;
      }
      // Exact integer sums as int64 where every one fits, else as float64.
      bool fits = true;
      // Sums are held in 128 bits, and each channel is tested by itself, so one channel's column
      // may be int64 while another's is float64. A single sum of 9223372036854775808, one above
      // the int64 maximum, turns that channel's whole column into float64, where large sums are
      // rounded. With no objects the test holds and the column is an empty int64 array.
      for (__int128 v : ch.isum) fits = fits && v >= INT64_MIN && v <= INT64_MAX;
      if (fits) {
        add(std::vector<int64_t>(ch.isum.begin(), ch.isum.end()));
      } else {
        std::vector<double> d(ch.isum.size());
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<double>(ch.isum[i]);
        add(d);
      }
    }
    // The per-channel `nan` columns exist for floating-point samples alone and come last, so
    // integer files have a shorter table.
    if (!t.integerSamples)
      for (const auto& ch : t.perChannel) add(ch.nan);
    return out;
  }

  py::list binaryLayers() const {
    auto r = get();
    py::list out;
    for (const auto& item : r->binaryRasterMetadata()) {
      py::dict d;
      d["id"] = item.binLayerId;
      d["name"] = text(item.binName);
      d["component"] = text(item.binComp);
      out.append(d);
    }
    return out;
  }

  py::list channels() const {
    auto r = get();
    const tqv::PictureMetadata& pm = r->pictureMetadata();
    py::list out;
    for (const tqv::PicturePlaneDesc& p : pm.channels()) {
      py::dict d;
      d["name"] = text(p.sDescription);
      d["color"] = p.colorAsHtmlString();
      d["emission_nm"] = wavelength(p.emissionWavelengthNm());
      d["excitation_nm"] = wavelength(p.excitationWavelengthNm());
      d["modality"] = p.modalityList();
      d["components"] = p.uiCompCount;
      out.append(d);
    }
    return out;
  }

  py::list componentNames() const {
    py::list out;
    for (const auto& n : get()->pictureMetadata().componentNames()) out.append(text(n));
    return out;
  }

  py::object calibration() const {
    const tqv::PictureMetadata& pm = get()->pictureMetadata();
    // Written as !(x > 0) rather than x <= 0 because every comparison with NaN is false: this form
    // turns NaN away together with zero and negative values. Infinity needs the separate test.
    if (!pm.bCalibrated || !(pm.dCalibration > 0) || !std::isfinite(pm.dCalibration)) return py::none();
    return py::float_(pm.dCalibration);
  }

  /// Per loop level of the experiment (spectral levels left out): its letter, count and, where
  /// the loop says, the step between iterations (µm for Z, ms for time).
  py::list loops() const {
    auto r = get();
    py::list out;
    auto exp = r->experiment();
    // A file without an experiment has no loops to list, so the result is empty rather than an
    // error.
    if (!exp) return out;
    for (const tqv::ExperimentLevel* level : exp->chain()) {
      if (level->isLambda()) continue;
      py::dict d;
      d["dimension"] = level->typeName();
      d["name"] = level->name();
      d["count"] = level->count();
      // get() gives a null pointer when the level holds another kind of loop, so the step and
      // period keys are present just for the loops they describe.
      if (const auto* z = level->uLoopPars.get<tqv::ExperimentZStackLoop>()) {
        // The planes span the stack's range evenly. (The loop's derived step counts from the home
        // position to the plane it rounds to, which is off for a stack centred between planes.)
        const double range = std::fabs(z->dZHigh - z->dZLow);
        // Eleven planes from 0 to 10 µm have ten gaps, so the step is 10 / 10 = 1 µm. The absolute
        // value makes a stack with its ends swapped give the same step. A single plane would
        // divide by zero and a zero range says nothing about spacing, so both fall back on the
        // stored step, which must still be positive and finite to be reported.
        double step = z->uiCount > 1 && range > 0 ? range / static_cast<double>(z->uiCount - 1) : z->dZStep;
        d["z_step"] = step > 0 && std::isfinite(step) ? py::object(py::float_(step)) : py::object(py::none());
      }
      if (const auto* t = level->uLoopPars.get<tqv::ExperimentTimeLoop>())
        d["period_ms"] =
            t->dPeriod > 0 && std::isfinite(t->dPeriod) ? py::object(py::float_(t->dPeriod)) : py::object(py::none());
      out.append(d);
    }
    return out;
  }

  /// Seconds from the first frame; NaN for frames the file gives no time for.
  py::array_t<double> acquisitionTimes() const {
    auto r = get();
    const uint64_t frames = r->chunker().checkedFrameCount();
    py::array_t<double> out(static_cast<py::ssize_t>(frames));
    double* o = out.mutable_data();
    // Filled with NaN before anything is read, so that each early return below hands back a
    // complete array with one entry per frame.
    for (uint64_t i = 0; i < frames; ++i) o[i] = std::nan("");
    // Without the time table, or with one that does not increase, the chunker makes up evenly
    // spaced times; those are not the file's, so they stay NaN here.
    const auto raw = r->chunk(tqv::TQV_CHUNK_NAME_AcqTimesCache);
    if (!raw) return out;
    // The table may be shorter or longer than the frame count. Extra entries are ignored, frames
    // past its end keep NaN, and the integer division drops an incomplete last value.
    const uint64_t n = std::min<uint64_t>(frames, raw->size() / sizeof(double));
    std::vector<double> t(n);
    // Copied into a vector rather than read through a cast pointer, because the chunk's bytes need
    // not be aligned for doubles.
    if (n) std::memcpy(t.data(), raw->data(), n * sizeof(double));  // little-endian, as the host
    // One pair that does not rise discards the whole table: 0, 500, 500 leaves every frame at NaN.
    // The negated comparison also catches NaN entries, which compare false with everything.
    for (uint64_t i = 1; i < n; ++i)
      if (!(t[i] > t[i - 1])) return out;
    // Milliseconds become seconds counted from the first entry: 200, 700, 1200 gives 0, 0.5, 1.0.
    // The finite test still matters here, as a table with one entry never went through the
    // comparison above.
    for (uint64_t i = 0; i < n; ++i)
      if (std::isfinite(t[i])) o[i] = (t[i] - t[0]) / 1000.0;
    return out;
  }

  /// Column ID, description, unit and values (numbers as float64, whole numbers as int64, texts).
  py::list recordedData() const {
    auto r = get();
    tqv::RecordedData rd = r->recordedData();
    py::list out;
    py::module_ np = py::module_::import("numpy");
    for (const auto& c : rd) {
      const tqv::LVList& data = c.data();
      py::object values;
      if (c.Type == tqv::RecordedDataType::eDouble || c.Type == tqv::RecordedDataType::eInt) {
        const bool whole = c.Type == tqv::RecordedDataType::eInt;
        if (whole) {
          py::array_t<int64_t> a(static_cast<py::ssize_t>(data.size()));
          // An entry that is not a number becomes 0 here, because int64 has no NaN; float columns
          // below use NaN. Either way the row is kept, so row i means the same in every column.
          for (size_t i = 0; i < data.size(); ++i) a.mutable_data()[i] = data[i].isNumber() ? data[i].asInt() : 0;
          values = a;
        } else {
          py::array_t<double> a(static_cast<py::ssize_t>(data.size()));
          for (size_t i = 0; i < data.size(); ++i)
            a.mutable_data()[i] = data[i].isNumber() ? data[i].asDouble() : std::nan("");
          values = a;
        }
      } else {
        py::list texts;
        for (const auto& v : data) texts.append(v.isString() ? text(v.asString()) : py::str(""));
        // Columns of any other type are treated as text. numpy makes a fixed-width string array as
        // wide as the longest entry, and entries that are not strings were added as empty ones to
        // keep the rows aligned.
        values = np.attr("array")(texts, py::arg("dtype") = "str");
      }
      out.append(py::make_tuple(text(c.ID), text(c.Desc), text(c.Unit), values));
    }
    return out;
  }

  /// The points of the multipoint loop: (m, x, y, z) in µm, None where the file has no value.
  py::list stagePositions() const {
    auto r = get();
    py::list out;
    const tqvanalysis::PlateLayout layout = tqvanalysis::buildPlateLayout(*r);
    // Each coordinate is judged by itself, so a point with x and y but no z keeps the two it has
    // and gets None for the third.
    auto value = [](const std::optional<double>& v) -> py::object {
      return v && std::isfinite(*v) ? py::object(py::float_(*v)) : py::object(py::none());
    };
    for (const auto& p : layout.positions) out.append(py::make_tuple(p.m, value(p.x), value(p.y), value(p.z)));
    return out;
  }

  /// (frame, well name) of every item of the plate's frame table; empty without a plate.
  py::list wells() const {
    auto r = get();
    py::list out;
    // Two things must be present: the plate description and the frame table. If either is missing
    // the list is empty and nothing is raised.
    if (!r->wellplateDesc()) return out;
    if (auto info = r->wellplateFrameInfo())
      for (const auto& item : *info) out.append(py::make_tuple(item.seqIndex, text(item.wellName)));
    return out;
  }

  /// The plate table: (seqindex, well name, row, column) per frame it places.
  py::list wellTable() const {
    auto r = get();
    py::list out;
    if (!r->wellplateDesc()) return out;
    if (auto info = r->wellplateFrameInfo())
      for (const auto& item : *info)
        out.append(py::make_tuple(item.seqIndex, text(item.wellName), item.wellRowIndex, item.wellColIndex));
    return out;
  }

  py::object textInfo() const {
    auto t = get()->imageTextInfo();
    return t ? toPython(t->to_dict()) : py::none();
  }

  py::dict metadata() const {
    auto r = get();
    py::dict d;
    d["image_attributes"] = toPython(r->imageAttributes().asMap());
    d["picture_metadata"] = toPython(r->pictureMetadata().asMap());
    auto exp = r->experiment();
    d["experiment"] = exp ? py::object(toPython(exp->asMap())) : py::object(py::none());
    d["general"] = toPython(r->generalImageInfo());
    return d;
  }

 private:
  // Returns a copy of the shared pointer, not a reference. The caller's copy keeps the reader
  // alive while the interpreter lock is released, even if another Python thread calls close() in
  // the meantime. It must be called with the lock held, since that is what keeps it from running
  // at the same time as close().
  std::shared_ptr<tqv::TqvReader> get() const {
    if (!reader_) throw py::value_error("I/O operation on closed file");
    return reader_;
  }
  std::shared_ptr<tqv::TqvReader> reader_;
};

// ---- writer -------------------------------------------------------------------------------------

/// Colour integer (red in the low byte) from "#rrggbb" or a colour name the library knows.
uint32_t colorOf(const std::string& c) {
  // The bytes are reversed, as the text has red first and the integer has red lowest: "#ff8000" is
  // parsed as 0xFF8000, red moves down to 0xFF, green stays at 0x8000, blue is 0, and the result
  // is 0x0080FF. Text of any other length, such as "#fff", goes to the library's lookup instead.
  if (c.size() == 7 && c[0] == '#') {
    const unsigned long v = std::stoul(c.substr(1), nullptr, 16);
    return static_cast<uint32_t>(((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16));
  }
  return tqv::calculateColor(c);
}

// Expresses a single wavelength as a spectrum with one peak point of height 1.0, the form in which
// the probe's excitation and emission are stored. uiCount has to agree with the number of points
// in the list.
tqv::OpticalSpectrum peak(double nm) {
  tqv::OpticalSpectrum s;
  tqv::OpticalSpectrumPoint p;
  p.eType = tqv::OpticalSpectrumPointType::eSptPeak;
  p.dWavelength = nm;
  p.dTValue = 1.0;
  s.pPoint.push_back(p);
  s.uiCount = 1;
  return s;
}

// Compresses into a zlib stream. compressBound gives the largest size the output can need, so the
// buffer cannot run out; compress2 then replaces `size` with the length really used, and the
// string is cut to it. Leaving out the resize would append zero bytes to the stream.
std::string deflate(const std::string& in) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("zlib compression failed");
  out.resize(size);
  return out;
}

// Builds one file through a sequence of calls. setAttributes comes first, because
// setPictureMetadata takes the component count from the attributes and setFrame compares each
// frame's type with them. finalize or rollback ends the work and releases the writer; after either
// one, further calls of these two do nothing, so cleanup code may call rollback after a successful
// finalize without undoing it.
class Writer {
 public:
  explicit Writer(const std::string& path) : writer_(std::make_unique<tqv::TqvWriter>(path, false)) {}

  /// significantBits: the bits the data use (integers; their display range is 0 … 2^bits − 1),
  /// or 0 for every bit of the type.
  void setAttributes(uint32_t width, uint32_t height, uint32_t components, const std::string& dtype, uint32_t frames,
                     bool lossless, uint32_t significantBits) {
    // Narrower than what dtypeFromNumpy recognises: signed, 32-bit integer, half and double types
    // are known to the library but refused here. The name is resolved by numpy, so its aliases
    // work as well.
    const auto t = dtypeFromNumpy(py::dtype(dtype));
    if (!t || !(*t == tqv::DType::u8 || *t == tqv::DType::u16 || *t == tqv::DType::f32))
      throw py::type_error("arrays of " + dtype + " cannot be stored: use uint8, uint16 or float32");
    tqv::ImageAttributes a =
        tqv::ImageAttributes::create(width, height, components, static_cast<int32_t>(tqv::dtypeSize(*t) * 8), frames);
    // Narrows the significant bits when fewer than the type holds: 12 bits in uint16 give a
    // display range of 0 … 4095. Zero, or a number at or above the type's width, leaves the value
    // from create(), and float samples ignore the argument.
    if (*t != tqv::DType::f32 && significantBits > 0 && static_cast<int32_t>(significantBits) < a.uiBpcInMemory)
      a.uiBpcSignificant = static_cast<int32_t>(significantBits);
    if (lossless) a.eCompression = tqv::ImageAttributesCompression::ictLossLess;
    writer_->setImageAttributes(a);
  }

  /// channels: dicts with "name" and optionally "color", "emission_nm", "excitation_nm".
  void setPictureMetadata(std::optional<double> calibration, const py::list& channels) {
    const tqv::ImageAttributes& a = writer_->imageAttributes();
    tqv::PictureMetadata pm;
    if (calibration) {
      pm.dCalibration = *calibration;
      pm.bCalibrated = true;
      pm.dAspect = 1.0;
    }
    auto& pp = pm.sPicturePlanes;
    pp.uiCompCount = a.uiComp;
    // Each channel becomes one plane of one component with one sample setting. uiSampleIndex is
    // the plane's position in the settings list, so both lists have to grow together in the loop
    // below and match these counts.
    pp.uiCount = pp.uiSampleCount = static_cast<uint32_t>(channels.size());
    uint32_t index = 0;
    for (const auto& item : channels) {
      const py::dict ch = item.cast<py::dict>();
      tqv::PicturePlaneDesc d;
      d.uiCompCount = 1;
      d.uiSampleIndex = index;
      // The name is the one required key; a missing one raises Python's KeyError. For the optional
      // keys None counts the same as absent, so a caller may pass them through unset.
      d.sDescription = ch["name"].cast<std::string>();
      d.uiModalityMask = tqv::PicturePlaneModalityFlags::modFluorescence;
      if (ch.contains("color") && !ch["color"].is_none()) d.uiColor = colorOf(ch["color"].cast<std::string>());
      // The probe repeats the plane's name and colour, so this has to come after the colour has
      // been set above.
      d.pFluorescentProbe.m_sName = d.sDescription;
      d.pFluorescentProbe.m_uiColor = d.uiColor;
      if (ch.contains("excitation_nm") && !ch["excitation_nm"].is_none())
        d.pFluorescentProbe.m_ExcitationSpectrum = peak(ch["excitation_nm"].cast<double>());
      if (ch.contains("emission_nm") && !ch["emission_nm"].is_none())
        d.pFluorescentProbe.m_EmissionSpectrum = peak(ch["emission_nm"].cast<double>());
      d.iChannelSeriesIndex = d.iCapturedPlaneIndex = static_cast<int32_t>(index);
      pp.sPlaneNew.push_back(d);
      pp.sSampleSetting.push_back(tqv::SampleSettings{});
      ++index;
    }
    writer_->setPictureMetadata(pm);
  }

  /// loops: (letter, count) outermost first; "t" time, "m" stage positions, "z" planes.
  void setExperiment(const std::vector<std::pair<std::string, uint32_t>>& loops, std::optional<double> zStep,
                     std::optional<double> periodMs, const std::vector<std::vector<double>>& positions) {
    std::optional<tqv::ExperimentLevel> inner;
    // Walks from the innermost loop outwards, because a level is created with its children already
    // in hand. For (t, 3), (z, 5) the first pass makes z with no children, the second makes t
    // holding z, and `inner` ends up as the outermost level.
    for (auto it = loops.rbegin(); it != loops.rend(); ++it) {
      const auto& [letter, count] = *it;
      std::vector<tqv::ExperimentLevel> next;
      if (inner) next.push_back(std::move(*inner));
      if (letter == "t") {
        tqv::ExperimentTimeLoop l;
        l.uiCount = count;
        if (periodMs) {
          // The frames are taken as evenly spaced, so the average, smallest and largest
          // differences all equal the period. The duration counts a full period for every frame: 3
          // frames at 1000 ms give 3000 ms.
          l.dPeriod = l.dAvgPeriodDiff = l.dMinPeriodDiff = l.dMaxPeriodDiff = *periodMs;
          l.dDuration = *periodMs * count;
        }
        inner = tqv::ExperimentLevel::create(l, std::move(next));
      } else if (letter == "m") {
        tqv::ExperimentXYPosLoop l;
        l.uiCount = count;
        if (!positions.empty()) {
          // Positions may be left out altogether, but a list that is given must have one entry per
          // iteration of the loop.
          if (positions.size() != count)
            throw py::value_error(std::to_string(positions.size()) + " stage positions for " + std::to_string(count) +
                                  " positions");
          std::vector<tqv::ExperimentXYPosLoopPoint> pts;
          for (size_t i = 0; i < positions.size(); ++i) {
            const auto& p = positions[i];
            if (p.size() < 2 || p.size() > 3) throw py::value_error("a stage position is (x, y) or (x, y, z) in µm");
            for (double v : p)
              if (!std::isfinite(v)) throw py::value_error("a stage position is not finite");
            tqv::ExperimentXYPosLoopPoint pt;
            pt.dPosX = p[0];
            pt.dPosY = p[1];
            if (p.size() == 3) pt.dPosZ = p[2];
            // Points are named from 1, not 0: the first is "#1".
            pt.dPosName = "#" + std::to_string(i + 1);
            pts.push_back(pt);
          }
          l.Points = tqv::LVRecordSeq<tqv::ExperimentXYPosLoopPoint>(std::move(pts));
        }
        inner = tqv::ExperimentLevel::create(l, std::move(next));
      } else if (letter == "z") {
        tqv::ExperimentZStackLoop l;
        l.uiCount = count;
        const double step = zStep.value_or(0.0);
        l.dZStep = step;
        l.dZLow = 0.0;
        // The top plane lies count − 1 steps above the bottom: 5 planes of 0.5 µm reach 2.0 µm,
        // and Reader::loops() gets 2.0 / 4 = 0.5 back. The test on count matters because it is
        // unsigned, and 0 − 1 would wrap to a huge number. Without a step, both the range and the
        // stored step are 0, and the reader reports None.
        l.dZHigh = step * (count > 0 ? count - 1 : 0);
        l.iType = tqv::ZStackType::zstBottomToTopFixedBottom;
        inner = tqv::ExperimentLevel::create(l, std::move(next));
      } else {
        throw py::value_error("no loop of dimension '" + letter + "'");
      }
    }
    // The experiment reaches the writer here, after every loop has been checked, so a bad letter
    // or position raises without storing a partial one. An empty loop list stores none.
    if (inner) writer_->setExperiment(*inner);
  }

  /// A plate of rows × columns wells whose frames lie in consecutive wells, positionsPerWell
  /// frames of the position loop each.
  void setPlate(const std::string& name, int64_t rows, int64_t columns, const std::vector<int64_t>& wells) {
    tqv::WellplateDesc d;
    d.name = name;
    d.rows = rows;
    d.columns = columns;
    d.rowNaming = "letter";
    d.columnNaming = "number";
    writer_->setChunk("CustomData|WellPlateDesc_0!", d.to_lv());
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (size_t i = 0; i < wells.size(); ++i) {
      const int64_t w = wells[i];
      // Well indexes run along the rows, from 0: with 12 columns, index 14 is row 14 / 12 = 1 and
      // column 14 % 12 = 2, named "B3", since names count columns from 1 while the stored indexes
      // count from 0. The test on columns avoids dividing by zero.
      const int64_t row = columns > 0 ? w / columns : 0, col = columns > 0 ? w % columns : 0;
      const std::string wellName = std::string(1, static_cast<char>('A' + row % 26)) + std::to_string(col + 1);
      // nlohmann reads a braced list of pairs that each start with a string as an object, so every
      // item is a JSON object. The position in `wells` is the frame's seqIndex, so the list must
      // be in frame order.
      items.push_back({{"plateIndex", 0},
                       {"plateUuid", "plate-0"},
                       {"seqIndex", i},
                       {"wellIndex", w},
                       {"wellName", wellName},
                       {"wellColIndex", col},
                       {"wellRowIndex", row}});
    }
    writer_->setChunk("CustomData|WellPlateFrameInfoZJSON!", deflate(items.dump()));
  }

  /// Which program wrote the file (the summary's "created by").
  /// Acquisition times of the frames, in ms from the first (the cache the viewer's times read).
  void setAcqTimes(const std::vector<double>& ms) {
    // The lock can be released because pybind11 has already copied the Python list into a C++
    // vector. Reader::acquisitionTimes() reads this chunk back and accepts it just when each time
    // is greater than the one before; otherwise all its times are NaN.
    py::gil_scoped_release unlocked;
    writer_->setChunk(tqv::TQV_CHUNK_NAME_AcqTimesCache, tqvtool::f64Array(ms));
  }

  void setAppInfo(const std::string& software, const std::string& version) {
    using tqvtool::xmlScalar;
    writer_->setChunk("CustomDataVar|AppInfo_V1_0!",
                      tqvtool::xmlDocument("<AppInfo_V1_0 runtype=\"CLxListVariant\">" +
                                           xmlScalar("m_SWNameString", "CQxStringW", software) +
                                           xmlScalar("m_GrabberString", "CQxStringW", "") +
                                           xmlScalar("m_VersionString", "CQxStringW", version) +
                                           xmlScalar("m_CopyrightString", "CQxStringW", "") +
                                           xmlScalar("m_CompanyString", "CQxStringW", "TQV Viewer") +
                                           xmlScalar("m_NFRString", "CQxStringW", "") + "</AppInfo_V1_0>"));
  }

  /// Frame seqindex and its pyramid levels, from a height × width × components array.
  void setFrame(uint64_t seqindex, const py::array& frame) {
    // The view borrows numpy's memory, which the caller's reference to `frame` keeps alive for the
    // whole call. The lock is released further down, so other Python threads must leave the
    // array's contents alone until this returns.
    const tqv::FrameView v = viewOf(frame);
    const tqv::ImageAttributes& a = writer_->imageAttributes();
    // Checked before anything is written: the samples are stored as raw values of the file's
    // declared type, so a uint8 frame does not get converted for a uint16 file but raises
    // TypeError.
    if (v.dtype() != a.dtype())
      throw py::type_error(std::string("a frame of ") + tqv::dtypeName(v.dtype()) + " in a file of " +
                           tqv::dtypeName(a.dtype()));
    py::gil_scoped_release unlocked;
    writer_->setImage(seqindex, v);
    writer_->chunker().generateAndSetDownsampledImages(seqindex, v);
  }

  void finalize() {
    if (!writer_) return;
    py::gil_scoped_release unlocked;
    // The writer is released after finalize has succeeded. If finalize throws, writer_ is still
    // set and a following rollback can act on it.
    writer_->finalize();
    writer_.reset();
  }
  void rollback() {
    if (!writer_) return;
    writer_->rollback();
    writer_.reset();
  }

 private:
  std::unique_ptr<tqv::TqvWriter> writer_;
};

// ---- errors -------------------------------------------------------------------------------------

/// Raises the Python class cls with the message and extra attributes.
void raise(const py::object& cls, const char* message, const py::dict& attributes = {}) {
  // Builds the instance first and sets the attributes on it, so that Python code catching the
  // error can read them. This leaves the error pending in the interpreter and returns normally; it
  // throws nothing, which is how a pybind11 translator reports a handled exception.
  py::object e = cls(text(message));
  for (const auto& [k, v] : attributes) py::setattr(e, k, v);
  PyErr_SetObject(cls.ptr(), e.ptr());
}

void registerErrors() {
  // The exception classes live in the pure-Python layer (tqvfile._errors), so that they pickle
  // and print as tqvfile's own.
  py::module_ errors = py::module_::import("tqvfile._errors");
  struct Classes {
    py::object base, notInMap, unsupported, binaryId, unexpected, corrupt, changed;
  };
  // Allocated once and never freed. A static object with a destructor would drop its Python
  // references at process exit, when the interpreter may already be gone. Being static, `c` can
  // also be used in the translator below without a capture, which matters because pybind11 takes a
  // plain function pointer there.
  static Classes* c = new Classes{errors.attr("TqvError"),
                                  errors.attr("NameNotInChunkmapError"),
                                  errors.attr("UnsupportedChunkmapError"),
                                  errors.attr("BinaryIdNotFountError"),
                                  errors.attr("UnexpectedCallError"),
                                  errors.attr("CorruptFileError"),
                                  errors.attr("FileChangedError")};
  // The handlers are tried from top to bottom, and one for a base class also takes errors of the
  // classes derived from it, so a new specific type belongs above TqvError, the general one at the
  // end. An exception no handler matches leaves the lambda, and pybind11 passes it to the next
  // translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tqv::NameNotInChunkmapError& e) {
      py::dict a;
      // Passed as bytes, which keeps the name exactly as it is; text() would replace whatever is
      // not UTF-8.
      a["chunk_name"] = py::bytes(e.chunk_name);
      raise(c->notInMap, e.what(), a);
    } catch (const tqv::UnsupportedChunkmapError& e) {
      py::dict a;
      a["chunk_name"] = py::bytes(e.chunk_name);
      a["file_version"] = py::make_tuple(e.file_version.first, e.file_version.second);
      raise(c->unsupported, e.what(), a);
    } catch (const tqv::BinaryIdNotFountError& e) {
      py::dict a;
      a["binid"] = e.binid;
      raise(c->binaryId, e.what(), a);
    } catch (const tqv::UnexpectedCallError& e) {
      py::dict a;
      a["function_name"] = text(e.function_name);
      a["chunk_name"] = py::bytes(e.chunk_name);
      raise(c->unexpected, e.what(), a);
    } catch (const tqv::FileChangedError& e) {
      raise(c->changed, e.what());
    } catch (const tqv::CorruptFileError& e) {
      py::dict a;
      a["offset"] = e.offset;
      raise(c->corrupt, e.what(), a);
    } catch (const tqv::FileExistsError& e) {
      PyErr_SetString(PyExc_FileExistsError, e.what());
    } catch (const tqv::PermissionError& e) {
      PyErr_SetString(PyExc_PermissionError, e.what());
    } catch (const tqv::OSError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const tqv::TqvError& e) {
      raise(c->base, e.what());
    }
  });
}

/// Runs an export with the interpreter free; the exporters' own errors become ValueError (an
/// option that does not fit the file) and OSError (the output), with their message.
template <class F>
auto exporting(F&& f) {
  // The lock guard lives inside the try block, so it is destroyed, and the lock taken back, before
  // a handler runs; the handlers need it because they call the Python C API. `f` itself runs
  // without the lock and must not touch Python objects.
  try {
    py::gil_scoped_release free;
    return f();
  } catch (const tqvexport::ExportOptionError& e) {
    throw py::value_error(e.what());
  } catch (const tqvexport::ExportOutputError& e) {
    const std::string m = e.what();
    // The kind of error is told by the message's wording, so the exporters' phrase "already
    // exists" is part of this contract: changing it there would turn FileExistsError into a plain
    // OSError. As FileExistsError derives from OSError, Python code that catches OSError sees
    // both.
    if (m.find("already exists") != std::string::npos) {
      PyErr_SetString(PyExc_FileExistsError, m.c_str());
      throw py::error_already_set();
    }
    PyErr_SetString(PyExc_OSError, m.c_str());
    throw py::error_already_set();
  }
}

py::dict exportOmeZarr(const std::string& in, const std::string& out, const std::string& frames, uint32_t level,
                       bool force, uint32_t chunk, const std::string& compressor, int compressionLevel,
                       const std::optional<std::string>& displayJson) {
  tqvexport::ZarrOptions o;
  // The options are parsed inside the callable, not before it, so that a bad frame selection or
  // compressor name passes through the same error translation as the export. Everything it
  // captures is a C++ value, as it runs without the interpreter lock; the result dict is built
  // after the lock is back.
  auto result = exporting([&] {
    // An empty string leaves the default selection in place instead of being parsed.
    if (!frames.empty()) o.frames = tqvexport::parseFrameSelection(frames);
    o.level = level;
    o.force = force;
    o.chunk = chunk;
    o.compressor = tqvexport::parseZarrCompressor(compressor);
    o.compressionLevel = compressionLevel;
    if (displayJson) {
      // The last argument turns off nlohmann's parse exceptions, so malformed text comes back as a
      // discarded value and can be reported as an option error, which reaches Python as a
      // ValueError.
      nlohmann::json d = nlohmann::json::parse(*displayJson, nullptr, false);
      if (d.is_discarded()) throw tqvexport::ExportOptionError("display: not JSON");
      o.storedDisplay = std::move(d);
    }
    return tqvexport::exportOmeZarr(in, out, o);
  });
  py::dict d;
  d["layout"] = result.layout;
  d["series"] = result.series;
  d["frames"] = result.frames;
  d["absent"] = result.absent;
  d["levels"] = result.levels;
  d["labels"] = result.labels;
  d["chunks"] = result.chunks;
  d["bytes"] = result.bytes;
  return d;
}

py::dict exportOmeTiff(const std::string& in, const std::string& out, const std::string& frames, uint32_t level,
                       bool force) {
  tqvexport::ExportOptions o;
  // Follows the same route as the Zarr export: the options are read and the file written without
  // the lock, and the counts are put into a dict afterwards.
  auto result = exporting([&] {
    if (!frames.empty()) o.frames = tqvexport::parseFrameSelection(frames);
    o.level = level;
    o.force = force;
    return tqvexport::exportOmeTiff(in, out, o);
  });
  py::dict d;
  d["series"] = result.series;
  d["planes"] = result.planes;
  d["levels"] = result.levels;
  d["bytes"] = result.bytes;
  d["bigtiff"] = result.bigTiff;
  return d;
}

}  // namespace

PYBIND11_MODULE(_tqvfile, m) {
  m.doc() = "Reader and writer of TQV files (the compiled part of the tqvfile package).";
  m.attr("__version__") = TQV_VERSION;
  // Imports tqvfile._errors while this module is still loading, so that Python module must be
  // importable without needing anything from this one.
  registerErrors();

  py::class_<Reader>(m, "Reader")
      .def(py::init<const std::string&>(), py::arg("path"))
      .def("close", &Reader::close)
      .def_property_readonly("closed", &Reader::closed)
      .def("info", &Reader::info)
      .def("loop_indexes", &Reader::loopIndexes)
      .def("image", &Reader::image, py::arg("seqindex"))
      .def("level", &Reader::level, py::arg("seqindex"), py::arg("downsize"))
      .def("binary", &Reader::binary, py::arg("binid"), py::arg("seqindex"))
      .def("binary_level", &Reader::binaryLevel, py::arg("binid"), py::arg("seqindex"), py::arg("downsize"))
      .def("binary_layers", &Reader::binaryLayers)
      .def("objects", &Reader::objects, py::arg("binlayer"), py::arg("seqindex"))
      .def("channels", &Reader::channels)
      .def("component_names", &Reader::componentNames)
      .def("calibration", &Reader::calibration)
      .def("loops", &Reader::loops)
      .def("acquisition_times", &Reader::acquisitionTimes)
      .def("recorded_data", &Reader::recordedData)
      .def("wells", &Reader::wells)
      .def("stage_positions", &Reader::stagePositions)
      .def("well_table", &Reader::wellTable)
      .def("text_info", &Reader::textInfo)
      .def("metadata", &Reader::metadata);

  // No argument has a default here, so the Python layer has to pass every one; None for the
  // display means that no stored display is given.
  m.def("export_ome_zarr", &exportOmeZarr, py::arg("path"), py::arg("out"), py::arg("frames"), py::arg("level"),
        py::arg("force"), py::arg("chunk"), py::arg("compressor"), py::arg("compression_level"), py::arg("display"));
  m.def("export_ome_tiff", &exportOmeTiff, py::arg("path"), py::arg("out"), py::arg("frames"), py::arg("level"),
        py::arg("force"));

  // Methods bound without py::arg names take their arguments by position alone, so reordering the
  // parameters of set_picture_metadata, set_plate or set_app_info changes what existing Python
  // calls mean.
  py::class_<Writer>(m, "Writer")
      .def(py::init<const std::string&>(), py::arg("path"))
      .def("set_attributes", &Writer::setAttributes, py::arg("width"), py::arg("height"), py::arg("components"),
           py::arg("dtype"), py::arg("frames"), py::arg("lossless"), py::arg("significant_bits") = 0)
      .def("set_picture_metadata", &Writer::setPictureMetadata)
      .def("set_experiment", &Writer::setExperiment, py::arg("loops"), py::arg("z_step"), py::arg("period_ms"),
           py::arg("positions") = std::vector<std::vector<double>>{})
      .def("set_plate", &Writer::setPlate)
      .def("set_app_info", &Writer::setAppInfo)
      .def("set_acq_times", &Writer::setAcqTimes)
      .def("set_frame", &Writer::setFrame)
      .def("finalize", &Writer::finalize)
      .def("rollback", &Writer::rollback);
}
