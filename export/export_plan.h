// What every exporter of a TQV file shares: the plan of which frame goes where (a series per
// combination of the loop dimensions other than time and Z, each a T × Z grid of frames, -1 where
// the file holds none), the pyramid levels written and how each frame's levels are read, and the
// metadata that travels (channels, calibration, times, stage positions).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/plate_layout.h"
#include "export/ome_tiff.h"
#include "tqvfile/attributes.h"
#include "tqvfile/custom_data.h"
#include "tqvfile/frame_view.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/reader.h"

namespace tqvexport::detail {

/// The shortest text that reads back as the same number.
std::string number(double v);
/// An xsd:dateTime in UTC from a Julian day number; none outside years 1970 … 9999.
std::optional<std::string> isoTimeFromJdn(double jdn);

struct Series {
  std::string label;         // "m=2, w=0": the positions of the other loop dimensions
  std::vector<int64_t> seq;  // [t × sizeZ + z]: the frame, or -1 where the file has none
  uint64_t firstIfd = 0;
};

struct Plan {
  std::vector<std::string> dims;  // the file's loop dimensions, outermost first
  std::vector<uint32_t> sizes;    // their sizes
  int tDim = -1, zDim = -1;       // positions of the time and Z dimensions in dims
  uint32_t t0 = 0, sizeT = 1, z0 = 0, sizeZ = 1;
  bool zOutsideT = false;  // Z loop outside the time loop: planes ordered XYCTZ
  std::vector<Series> series;
};

/// The plan for the frames selected (all when `selection` is empty). ExportOptionError for a
/// selection that does not fit the file.
Plan makePlan(const tqv::TqvReader& r, const FrameSelection& selection);

/// Runs f(i) for i in [0, n) on every core (at most maxWorkers at once); the first exception is
/// rethrown here.
template <class F>
void parallelFor(size_t n, F&& f, size_t maxWorkers = SIZE_MAX) {
  const size_t workers =
      std::min<size_t>({n, std::max(1u, std::thread::hardware_concurrency()), std::max<size_t>(maxWorkers, 1)});
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failureLock;
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        f(i);
      } catch (...) {
        std::lock_guard lock(failureLock);
        if (!failure) failure = std::current_exception();
        next = n;
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

struct ChannelInfo {
  std::string name;
  int32_t color = 0;
  std::optional<double> emission, excitation;
  std::string fluor;
  std::optional<double> exposureMs;  // the camera's exposure of the channel
  std::string camera;
};

/// The objective the picture was taken through, where the file names it.
struct ObjectiveInfo {
  std::string model;
  std::optional<double> magnification, na, refractiveIndex;
  /// OME's immersion from the refractive index: "Air", "Water", "Glycerol", "Oil" or "Other".
  std::string immersion() const;
};

/// The channels of a picture with `comps` components: names, colours, optics of single planes.
std::vector<ChannelInfo> channelsOf(const tqv::PictureMetadata& pm, uint64_t comps);

/// A number per frame of a recorded-data column (nothing where the column has no number).
std::vector<std::optional<double>> recordedColumn(const tqv::RecordedData& rd, std::string_view id);

struct Metadata {
  std::string name;  // of the image: the input file's name without its extension
  std::optional<std::string> acquired;
  std::optional<double> sizeX, sizeY, sizeZ;  // µm
  std::vector<ChannelInfo> channels;
  std::optional<std::vector<double>> timesMs;                 // per frame, when the file has them
  std::vector<std::optional<double>> stageX, stageY, stageZ;  // per frame (recorded, or the loop's points)
  std::optional<double> fixedX, fixedY, fixedZ;               // the picture's own position, when recorded
  std::optional<ObjectiveInfo> objective;
  std::optional<double> periodMs;  // the time loop's period, for files without acquisition times
};

/// Where a series lies on the file's one plate.
struct SeriesPlace {
  int64_t well = -1;  // index into the plate's wells
  int64_t field = -1;
};

/// The well and field of every series when the series are exactly the fields of the file's one
/// plate (each series a field of its own); none otherwise.
std::optional<std::vector<SeriesPlace>> plateSeries(const Plan& plan, const tqvanalysis::PlateLayout& layout);

/// The metadata of `in` for an export at a level of levelW × levelH pixels.
Metadata metadataOf(const tqv::TqvReader& r, const std::string& in, uint64_t levelW, uint64_t levelH);

struct LevelSize {
  uint64_t width, height, downsize;
};

/// The exported level and the halved ones below it, down to the first whose larger side is at
/// most `smallest`. ExportOptionError for a level the file does not have.
std::vector<LevelSize> levelSizes(const tqv::ImageAttributes& a, uint32_t level, uint64_t smallest);

/// Every level of frame seq as `dtype`: the exported level (stored, or computed by the library)
/// and the levels below it, read where the file stores them and halved from the one above
/// otherwise. Zeros of the sizes for seq < 0.
std::vector<tqv::FrameView> framePyramid(const tqv::TqvReader& r, int64_t seq, const std::vector<LevelSize>& levels,
                                         tqv::DType dtype);

}  // namespace tqvexport::detail
