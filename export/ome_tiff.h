// OME-TIFF export of a TQV file: one tiled, deflate-compressed TIFF page per channel plane in the
// OME dimension order, the pyramid levels as SubIFDs of each page, each binary layer a uint32
// label image of its own, and the OME-XML description (sizes, channels, calibration, times, stage
// positions, exposures, the objective and cameras, a plate's wells and fields) in the first page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tqvexport {

/// Inclusive ranges of loop positions by dimension letter ("t", "z", "m", ...).
using FrameSelection = std::map<std::string, std::pair<uint32_t, uint32_t>>;

struct ExportOptions {
  FrameSelection frames;  // empty: every frame
  uint32_t level = 0;     // 0 full resolution, 1 half, 2 quarter, ...
  bool force = false;     // replace an existing output file
  int deflateLevel = 6;   // zlib's level of the tiles, 0 … 9
  /// A TIFF that plain ImageJ 1.x opens as a hyperstack with its calibration (one image, no
  /// BigTIFF: more than 4 GiB is refused) instead of an OME-TIFF.
  bool imagej = false;
  /// The annotations kept with the file (their stored form): written as OME ROIs where a shape
  /// maps to one.
  std::optional<nlohmann::json> annotations;
  /// Called after every written plane with (planes written, planes in all).
  std::function<void(uint64_t, uint64_t)> progress;
};

struct ExportResult {
  uint64_t series = 0;       // OME images of the picture (one per stage position or well)
  uint64_t labelImages = 0;  // OME images of the binary layers' labels (one per layer and series)
  uint64_t planes = 0;       // top-level TIFF pages
  uint64_t levels = 0;       // pages per plane, the plane itself included
  uint64_t bytes = 0;        // size of the written file
  bool bigTiff = false;
};

/// A command-line value that does not fit the file (an unknown dimension, a range or level
/// outside it): the caller reports it as a usage error.
class ExportOptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A failure to create, write or rename the output file (as opposed to reading the input).
class ExportOutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Parses "t=0-9,z=3": comma-separated dimension letters with a position or an inclusive range.
/// ExportOptionError for anything else, a reversed range or a dimension named twice.
FrameSelection parseFrameSelection(std::string_view text);

/// Writes `out` from the TQV file `in`. The file is written under a temporary name in the
/// output's folder and renamed when complete; on any failure the temporary file is removed and
/// nothing is left at `out`. Input problems throw the library's errors, output problems
/// ExportOutputError, options that do not fit the file ExportOptionError.
ExportResult exportOmeTiff(const std::string& in, const std::string& out, const ExportOptions& options);

// ---- parts exposed for tests -------------------------------------------------------------------

/// Text for XML character data and attribute values: markup characters as entities, everything
/// beyond ASCII as numeric character references (so the description is plain ASCII), control
/// characters that XML 1.0 cannot carry replaced by U+FFFD, invalid UTF-8 bytes likewise.
std::string xmlEscape(std::string_view text);

/// The OME colour of an RGB triple: a signed 32-bit integer with red in the top byte and the
/// alpha 255 in the lowest.
int32_t omeColor(int r, int g, int b);

/// Whether a file of about this many bytes (pixel data before compression, tile padding and
/// tables included) needs BigTIFF's 64-bit offsets.
bool needsBigTiff(uint64_t estimatedBytes);

}  // namespace tqvexport
