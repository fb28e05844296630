// Plates and positions as the file records them: which frames belong to which well and field of
// a plate (from the plate description, the per-frame plate table and the loop indexes), and the
// stage positions of a multipoint loop. Read from the file's records only (no frame is read), for
// the viewer's plate view, the exporters and the command line alike.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tqv {
class TqvReader;
}

namespace tqvanalysis {

/// One field of a well: its index in the position dimension (absent when the file has none) and
/// its frames.
struct PlateField {
  std::optional<uint32_t> m;
  std::vector<uint64_t> seqindexes;  // in sequence order
  /// (the frame's other loop coordinates as one code, its sequence index), sorted by code.
  std::vector<std::pair<uint64_t, uint64_t>> byOther;
};

struct PlateWell {
  std::string name;
  int64_t row = 0, column = 0, wellIndex = 0;
  std::optional<uint32_t> w;  // the well's index in the loop dimension "w"
  std::vector<PlateField> fields;
};

struct Plate {
  int64_t index = 0;
  std::string name, uuid;
  int64_t rows = 0, columns = 0;
  std::vector<std::string> rowNames, columnNames;
  std::vector<PlateWell> wells;  // wells with frames, row-major
};

/// A point of a multipoint loop: stage coordinates in µm where the file has them.
struct StagePosition {
  uint32_t m = 0;
  std::optional<uint32_t> w;  // plate files: the well the point belongs to
  std::string name;
  std::optional<double> x, y, z;
};

struct PlateLayout {
  /// Where a frame lies on its plate (-1: on none), and its loop coordinates other than well and
  /// position, as one code.
  struct FramePlace {
    int32_t plate = -1, well = -1, field = -1;
    uint64_t other = 0;
  };

  std::vector<Plate> plates;
  std::vector<StagePosition> positions;
  std::vector<FramePlace> frames;  // one per frame of the file
  std::string jsonText;            // the answer of plate_layout

  /// {"plates": [...], "positions": [...]}.
  nlohmann::ordered_json to_json() const;
};

/// The most rows or columns a plate may have; wells the frame table places further out are left
/// out, and a larger description is not believed.
inline constexpr int64_t kMaxPlateSide = 256;

/// Builds the layout from the file's records (no frame is read).
PlateLayout buildPlateLayout(const tqv::TqvReader& r);
/// Row names "A" … "Z", "AA", "AB", …: the name of row index i.
std::string letterName(int64_t i);
/// The row and column parts of a well name ("B3", "B03", "R02C03", "2-3"), or none.
std::optional<std::pair<std::string, std::string>> splitWellName(const std::string& name);

}  // namespace tqvanalysis
