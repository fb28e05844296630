// The acquisition-details table: per channel, the camera, optical configurations, microscope,
// objective and refractive index under which it was captured.
#include <nlohmann/json.hpp>

#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/treeview_helper.h"

namespace tqv {

// Builds the table as JSON with column definitions, groups and rows. Each plane adds six rows, one
// per feature, and ordered_json keeps the keys in the order they are written here.
nlohmann::ordered_json PictureMetadataPicturePlanes::to_table() const {
  using json = nlohmann::ordered_json;
  json coldefs = json::array({
      json{{"id", "id"}, {"hidden", true}},
      json{{"id", "camera"}, {"title", "Camera"}},
      json{{"id", "channel"}, {"title", "Channel"}},
      json{{"id", "feature"}, {"title", "Feature"}},
      json{{"id", "value"}, {"title", "Value"}},
  });

  json rows = json::array();
  auto addRow = [&](const std::string& camera, const std::string& channel, const char* feature, json value) {
    // Row ids are text and count from 1, because the size is read before the row is appended.
    rows.push_back(json{{"id", std::to_string(rows.size() + 1)},
                        {"camera", camera},
                        {"channel", channel},
                        {"feature", feature},
                        {"value", std::move(value)}});
  };
  for (const auto& plane : sPlaneNew) {
    const SampleSettings* s = sampleSettingsOf(plane);
    // Missing settings and an empty camera name both give the same placeholder, so the camera
    // grouping has no blank key.
    const std::string camera = s && !s->cameraName().empty() ? s->cameraName() : std::string("Unknown camera");
    // A plane whose sample index points past the stored settings still gets all six features,
    // filled with "N/A".
    if (!s) {
      for (const char* feature : {"OC name:", "Microscope name:", "Objective name:", "Objective magnification:",
                                  "Objective numerical aperture:", "Refractive index:"})
        addRow(camera, plane.sDescription, feature, "N/A");
      continue;
    }
    std::string configs;
    // Names are joined by a comma without a space, as in "A,B"; no configurations give an empty
    // text.
    for (const auto& name : s->opticalConfigurations()) configs += (configs.empty() ? "" : ",") + name;
    addRow(camera, plane.sDescription, "OC name:", configs);
    addRow(camera, plane.sDescription, "Microscope name:", s->microscopeName());
    addRow(camera, plane.sDescription, "Objective name:", s->objectiveName());
    addRow(camera, plane.sDescription, "Objective magnification:", s->objectiveMagnification());
    addRow(camera, plane.sDescription, "Objective numerical aperture:", s->objectiveNumericAperture());
    addRow(camera, plane.sDescription, "Refractive index:", s->refractiveIndex());
  }

  // The grouping sorts the rows stably by camera and, within a camera, by channel.
  json groups = create_treeview_grouping(rows, {"camera", "channel"});
  // The rows may be moved only now, since the grouping above takes them as input.
  return json{{"coldefs", std::move(coldefs)}, {"groups", std::move(groups)}, {"rowdata", std::move(rows)}};
}

}  // namespace tqv
