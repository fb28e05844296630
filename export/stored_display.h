// The display the viewer stores with a file, read once for every writer that renders it or
// describes it: {"version": 1, "windows": [{"low", "high", "gamma"}], "ch": [visible channels]
// or null, "mono", "looks": {"channels": [{"color", "colormap", "invert"}]}}.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tqvexport {

struct StoredChannel {
  std::optional<double> low, high;  // when stored as numbers
  double gamma = 1;
  std::optional<std::string> color;  // as stored (the viewer writes "#rrggbb")
  std::optional<std::string> colormap;
  bool invert = false;
  bool visible = true;
};

struct StoredDisplay {
  std::vector<StoredChannel> channels;  // one per channel
  bool mono = false;
};

/// The channels of a stored display for `comps` channels; none when the record is not a display
/// (not an object, another version, "defaults", windows missing or of another count).
std::optional<StoredDisplay> readStoredDisplay(const nlohmann::json& stored, size_t comps);

}  // namespace tqvexport
