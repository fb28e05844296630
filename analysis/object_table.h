// The measurement of the objects of a binary layer: one row per object id of a frame's
// full-resolution label image, with its size, position, shape and the statistics of its raw
// samples per channel. The frame is walked once, in strips of rows; per-object running sums are
// kept (exact integer sums for integer samples), so the cost is one pass over the pixels plus
// the objects, and the memory is proportional to the objects, not to the frame.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tqvfile/binary_layers.h"
#include "tqvfile/frame_view.h"

namespace tqv {
class TqvReader;
}

namespace tqvanalysis {

/// The most objects one table holds; a frame with more is refused, naming its count.
constexpr size_t kMaxObjects = 1048576;
/// The most frames one summary covers.
constexpr size_t kMaxSummaryFrames = 4096;

/// The per-object statistics of one channel's raw samples. Rows without any sample (an object
/// whose every sample is NaN) hold NaN in mean, std, min and max.
struct ChannelColumns {
  std::vector<double> mean, std, min, max;
  std::vector<__int128> isum;  // integer samples: the exact sums
  std::vector<double> fsum;    // float samples: the sums of the samples that are not NaN
  std::vector<uint64_t> nan;   // float samples: the NaN samples left out
};

/// One frame's objects, in increasing id order; every vector has one entry per object.
struct ObjectTable {
  uint64_t seqindex = 0;
  size_t binlayer = 0;  // the layer's position among the file's layers
  int64_t layerId = 0;
  std::string layer;                  // the layer's name
  std::vector<std::string> channels;  // component names, in component order
  std::optional<double> calibration;  // µm per pixel
  bool integerSamples = true;
  uint64_t width = 0, height = 0;

  std::vector<uint32_t> id;
  std::vector<uint64_t> pixels, perimeter_px;
  std::vector<double> centroid_x, centroid_y;
  std::vector<int64_t> bbox_x, bbox_y, bbox_w, bbox_h;
  std::vector<double> circularity, major_axis_px, minor_axis_px, eccentricity, orientation_deg;
  std::vector<uint8_t> touches_border;
  std::vector<ChannelColumns> perChannel;

  size_t count() const { return id.size(); }
  /// The row of an object id, or none.
  std::optional<size_t> rowOf(uint32_t objectId) const;
};

/// Labels of rows [y0, y0 + rows) of the frame, each row `width` labels (fewer rows or
/// columns than asked are read as background).
using LabelStrips = std::function<tqv::LabelArray(int64_t y0, int64_t rows)>;

/// The objects of a width × height label image read in strips of stripRows rows, measured over
/// `samples` (height × width × components; a frame with no component gives no channel columns).
/// The table's descriptive fields (frame, layer, names, calibration) are left for the caller.
ObjectTable measureObjects(uint64_t width, uint64_t height, int64_t stripRows, const LabelStrips& labels,
                           const tqv::FrameView& samples);

/// The objects of layer `binlayer` (its position in the reader's binary layers) in frame
/// seqindex, measured over the frame's full-resolution samples. Fails for a frame or layer the
/// file lacks and for more than kMaxObjects objects.
ObjectTable objectTable(const tqv::TqvReader& r, int64_t seqindex, int64_t binlayer);

/// The name a numeric column goes by in colouring and filtering: "pixels", "area_um2", ...,
/// and "mean_<c>", "std_<c>", "min_<c>", "max_<c>", "sum_<c>", "nan_<c>" with c the channel's
/// index. Every numeric column of the table, in table order.
std::vector<std::string> numericColumnKeys(const ObjectTable& t);
/// The values of a numeric column by its key (NaN where a value is absent); fails for a key
/// that names no numeric column of the table.
std::vector<double> numericColumn(const ObjectTable& t, std::string_view key);

/// {"seqindex", "binlayer", "layer", "count", "channels", "calibration", "columns"}, one array
/// per column, per-channel columns as one array per channel; absent values as null.
nlohmann::ordered_json objectTableJson(const ObjectTable& t);

/// The CSV header names: the leading columns, then the table's, per-channel columns named
/// "<column>_<channel name>" (a channel without a name, or with the name of an earlier one,
/// named by its index instead).
std::vector<std::string> csvHeader(const ObjectTable& t, const std::vector<std::string>& leading = {});
/// One CSV row per object (RFC 4180 quoting, numbers in their shortest round-trip form, absent
/// values empty), each row starting with the leading values; the header row first when asked.
void writeObjectCsv(std::ostream& out, const ObjectTable& t, bool header,
                    const std::vector<std::string>& leadingNames = {},
                    const std::vector<std::string>& leadingValues = {});
/// One CSV field: quoted when it holds a comma, a quote, a line break or surrounding blanks.
std::string csvField(std::string_view text);
/// The shortest decimal text that reads back as the same double ("" for NaN).
std::string shortestNumber(double v);
/// An exact integer as decimal text.
std::string integerText(__int128 v);

/// The objects of one frame in brief: their count, the mean and median of their pixel counts
/// and, per channel, the mean of the objects' means (NaN when the frame has no object).
struct FrameSummary {
  uint64_t seqindex = 0;
  size_t count = 0;
  double meanPixels = 0, medianPixels = 0;
  std::vector<double> meanOfMeans;
};
FrameSummary summarize(const ObjectTable& t);
/// {"binlayer", "layer", "channels", "frames": [{"seqindex", "count", "mean_pixels",
/// "median_pixels", "mean": [per channel]}]}, frames in the order given.
nlohmann::ordered_json objectSummaryJson(const std::vector<FrameSummary>& frames, size_t binlayer,
                                         const std::string& layer, const std::vector<std::string>& channels);

}  // namespace tqvanalysis
