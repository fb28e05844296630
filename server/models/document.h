// The open document: WebTqvProvider answers every query about one file (JSON contents, tiles,
// automatic display ranges); SimpleOneFileModel wraps one provider for the routes; the current
// model is a process-wide slot swapped atomically when a file is opened.
#pragma once

#include <array>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/models/auto_range.h"

namespace tqv {
class TqvReader;
}
namespace tqvanalysis {
struct ObjectTable;
}

namespace tqvserver {

class ObjectTableCache;

using json = nlohmann::ordered_json;

/// Provider settings: "TILE_SIZE" (4096), "VOLUME_MAX_Z_SLICES" (128), "DEFAULT_TILE_FORMAT" ("jpeg").
using Settings = nlohmann::json;

/// The settings the desktop shell passes on every open.
Settings shellProviderSettings();

/// Display windows as a tile request gives them. A record may also name the channel's colour
/// (replacing the file's in the mixing), a colour map (used when this channel is the only one
/// shown) and inversion of the windowed value (v becomes 1 - v before colour or map).
struct LutRecord {
  double gain, offset, gamma;
  std::optional<std::array<double, 3>> color = std::nullopt;
  std::string colormap = {};  // empty: none
  bool invert = false;
};
/// Objects filled in a colour map's colour of a numeric column of their table, the value
/// clamped to [min, max].
struct ObjectColorBy {
  std::string column;
  std::string colormap;
  double min = 0, max = 1;
};
/// Objects whose value of a column lies in [min, max] (inclusive).
struct ObjectRange {
  std::string column;
  double min = 0, max = 0;
};
/// How a binary layer is drawn: its colour, opacity (0 … 1) and whether only its outline is;
/// and, by the frame's object table, a colour per object, the objects drawn at all (those
/// inside every range of the filter) and the selected ones (outlined in white on top).
struct LayerStyle {
  std::optional<std::array<double, 3>> color;  // absent: the layer's own colour
  double opacity = 0.5;
  bool outline = false;
  std::optional<ObjectColorBy> colorby;
  std::vector<ObjectRange> filter;
  std::vector<uint32_t> selected;  // sorted, at most 1024
  bool byObjects() const { return colorby || !filter.empty() || !selected.empty(); }
};
using Luts = std::variant<std::monostate, std::vector<double>, std::vector<LutRecord>>;
/// The LUT shape of a parsed JSON value: gains (an array of numbers written with a fraction or
/// an exponent), LUT records (an array of objects), or nothing for any other value. Records
/// lacking gain, offset or gamma are an error.
Luts classifyLuts(const nlohmann::json& value);
/// The mask styles of a parsed JSON value: an array of one record per binary layer ({"color":
/// "#rrggbb", "opacity": 0 … 1, "outline": bool}, each key optional; null keeps the default).
/// Anything else fails, naming what is wrong.
std::vector<LayerStyle> classifyLayerStyles(const nlohmann::json& value);

struct TileImage {
  std::string mediaType;
  std::string bytes;
};

/// The most objects a layer style may select.
constexpr size_t kMaxSelectedObjects = 1024;

/// "#rrggbb" of (r, g, b) fractions, truncated toward zero.
std::string color_as_html_string(const std::array<double, 3>& rgb);
/// "#rrggbb" of a packed colour integer (red in the lowest byte).
std::string color_as_html_string(int64_t packed);

class WebTqvProvider {
 public:
  explicit WebTqvProvider(std::optional<std::string> absfilename, const Settings& settings = Settings::object());
  ~WebTqvProvider();

  void open();
  bool is_open() const { return reader_ != nullptr; }

  json get_image_metadata() const;
  json get_image_info() const;
  json get_recorded_data() const;
  json get_volume_info(int64_t index, int64_t req_power) const;
  json get_auto_luts(int64_t index, std::optional<double> loperc, std::optional<double> hiperc);
  TileImage get_image_rgb_tile(int64_t index, int64_t reqpower, int64_t tilex, int64_t tiley, int64_t selchannels,
                               uint64_t selbinaries, const Luts& luts, bool channel_in_mono,
                               std::optional<std::string> format, const std::vector<LayerStyle>& binstyle = {});

  /// The full-resolution pixel (x, y) of frame index: {"x", "y", "values": one raw sample per
  /// component (integers for integer images, null for a non-finite float), "binaries": the
  /// object id of every binary layer there, in layer order}. Reads that one pixel only.
  json get_pixel_values(int64_t index, int64_t x, int64_t y) const;
  /// Per component, a histogram of bins bins (1 … 4096) over the data range of the sampled
  /// pixels of frame index (the automatic display range's sampling; "step" in the answer).
  json get_image_histogram(int64_t index, int64_t bins) const;
  /// What identifies the served content of this document: its absolute path and the file's
  /// device, inode, size and change and modification times when it was opened and now, and the
  /// settings that shape a tile. Absent in the no-document state.
  std::optional<std::string> document_identity() const;

  /// (low estimates, high estimates) per component; see the automatic display range.
  std::pair<std::vector<double>, std::vector<double>> _get_minmax_val(int64_t index, std::optional<double> loperc,
                                                                      std::optional<double> hiperc);

  /// The objects of layer binlayer (its position) in frame index, measured once and kept.
  std::shared_ptr<const tqvanalysis::ObjectTable> object_table(int64_t index, int64_t binlayer) const;

  int64_t tileSize() const { return tileSize_; }
  const std::string& defaultFormat() const { return defaultFormat_; }
  const tqv::TqvReader& reader() const;
  /// Throws tqv::FileChangedError when the open file changed on disk since it was opened.
  void check_unchanged() const;
  const std::optional<std::string>& filename() const { return filename_; }
  const Settings& settings() const { return settings_; }

 private:
  std::optional<std::string> filename_;
  Settings settings_;
  std::shared_ptr<tqv::TqvReader> reader_;
  std::string openedIdentity_;  // the file's identity when it was opened
  AutoRange autoRange_;
  int64_t tileSize_;
  int64_t volumeMaxZ_;
  std::string defaultFormat_;
  std::unique_ptr<ObjectTableCache> objects_;
};

class SimpleOneFileModel {
 public:
  explicit SimpleOneFileModel(std::shared_ptr<WebTqvProvider> provider) : provider_(std::move(provider)) {}
  json get_image_metadata(const std::string&) const { return provider_->get_image_metadata(); }
  json get_image_info(const std::string&) const { return provider_->get_image_info(); }
  json get_recorded_data(const std::string&) const { return provider_->get_recorded_data(); }
  json get_volume_info(const std::string&, int64_t index, int64_t req_power) const {
    return provider_->get_volume_info(index, req_power);
  }
  json get_auto_luts(const std::string&, int64_t index, std::optional<double> lo, std::optional<double> hi) const {
    return provider_->get_auto_luts(index, lo, hi);
  }
  json get_pixel_values(const std::string&, int64_t index, int64_t x, int64_t y) const {
    return provider_->get_pixel_values(index, x, y);
  }
  json get_image_histogram(const std::string&, int64_t index, int64_t bins) const {
    return provider_->get_image_histogram(index, bins);
  }
  TileImage get_image_rgb_tile(const std::string&, int64_t index, int64_t reqpower, int64_t tilex, int64_t tiley,
                               int64_t selchannels, uint64_t selbinaries, const Luts& luts, bool channel_in_mono,
                               std::optional<std::string> format, const std::vector<LayerStyle>& binstyle = {}) const {
    return provider_->get_image_rgb_tile(index, reqpower, tilex, tiley, selchannels, selbinaries, luts, channel_in_mono,
                                         std::move(format), binstyle);
  }
  const std::shared_ptr<WebTqvProvider>& provider() const { return provider_; }

 private:
  std::shared_ptr<WebTqvProvider> provider_;
};

/// Replaces the current model: empty first, then a provider opened on absfilename (absent: the
/// no-document state whose every query fails). When opening fails the slot stays empty.
void set_file_model(std::optional<std::string> absfilename, const Settings& settings = Settings::object());
/// The current model, or null; a request takes it once and keeps it to its end.
std::shared_ptr<SimpleOneFileModel> get_file_model();
/// The file of `changed` changed on disk: opens it again in its place, unless another request
/// already did (then the model it made). Throws what opening the file throws, and keeps
/// `changed` current then, so the next request tries again.
std::shared_ptr<SimpleOneFileModel> reopen_changed_model(const std::shared_ptr<SimpleOneFileModel>& changed);

/// Most-recently-used providers by file name (no lock of its own).
class WebTqvCache {
 public:
  explicit WebTqvCache(size_t max_items) : max_(max_items) {}
  std::shared_ptr<WebTqvProvider> get(const std::string& absfilename);
  size_t size() const { return items_.size(); }

 private:
  size_t max_;
  std::list<std::pair<std::string, std::shared_ptr<WebTqvProvider>>> items_;
};

}  // namespace tqvserver
