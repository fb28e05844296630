// Movies of a TQV file: the frames along one loop dimension (time, Z, position or well) rendered
// as the viewer renders its tiles, with optional overlays (time stamp, Z position, scale bar,
// channel legend, title) scaled with the output, encoded with FFmpeg's libraries as H.264 in MP4
// (yuv420p, the index at the front) or VP9 in WebM. Written to a temporary name and renamed
// when complete.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "export/ome_tiff.h"

namespace tqvmovie {

struct MovieOptions {
  std::string dim = "t";                               // the loop dimension the movie runs along
  std::optional<std::pair<uint32_t, uint32_t>> range;  // inclusive; absent: all of it
  uint32_t step = 1;
  /// Where the other loop dimensions stand (absent ones at 0).
  tqvexport::FrameSelection at;
  std::optional<double> fps;    // frames per second (default 10)
  std::optional<double> speed;  // "× N real time" from the acquisition times, instead of fps
  uint32_t level = 0;           // 0 full resolution, 1 half, …
  /// The part of the image shown, in full-resolution pixels (x, y, width, height); absent: all.
  std::optional<std::array<int64_t, 4>> rect;
  /// The display in the viewer's stored form (windows, visible channels and binary layers, colours,
  /// maps, layer styles, mono); absent: the automatic windows, no layers.
  std::optional<nlohmann::json> display;
  /// A projection along another loop dimension in each movie frame (the page's Z projection).
  struct Projection {
    std::string dim = "z";
    int64_t from = 0, to = 0;  // inclusive, clamped to the dimension
    std::string method = "max";
  };
  std::optional<Projection> projection;
  /// Draws the annotations kept with the file (each on its plane), scaled with the output.
  bool annotations = false;
  bool timestamp = false, zPosition = false, scaleBar = false, legend = false;
  std::string title;
  int quality = 23;  // H.264's CRF (0 best … 51), VP9's CRF (0 … 63)
  bool force = false;
  /// Called after every encoded movie frame with (frames done, frames in all).
  std::function<void(uint64_t, uint64_t)> progress;
};

struct MovieResult {
  uint64_t frames = 0;        // movie frames encoded
  uint64_t sourceFrames = 0;  // distinct file frames rendered
  uint32_t width = 0, height = 0;
  double fps = 0;
  std::string codec;  // "h264" or "vp9"
  uint64_t bytes = 0;
};

/// A choice that does not fit the file (an unknown dimension, a range outside it, a speed
/// without acquisition times): a usage error.
class MovieOptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Writes `out` (.mp4 or .webm) from `in`. Output problems throw tqvexport::ExportOutputError.
MovieResult writeMovie(const std::string& in, const std::string& out, const MovieOptions& options);

/// The movie frame times of "× speed real time": for movie frame k (at k / fps seconds) the
/// index of the last acquisition at or before speed × k / fps seconds after the first, over
/// `times` (seconds, rising). The movie lasts until the last acquisition is reached.
std::vector<size_t> realTimeFrames(const std::vector<double>& times, double speed, double fps);

/// A round length for a scale bar of at most `maxUm` micrometres: 1, 2 or 5 × 10ⁿ.
double roundLength(double maxUm);

/// "00:12:30" (hours, minutes, seconds) from seconds; "00:00:01.5" below ten seconds in all.
std::string clockText(double seconds, double span);

}  // namespace tqvmovie
