// Projections of a stack of frames along one loop dimension (normally Z): per sample the
// largest, the smallest or the mean raw value over the frames, drawn as a tile of that data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/models/document.h"
#include "server/models/frame_items.h"
#include "server/models/tile.h"
#include "tqvfile/frame_view.h"

namespace tqv {
class LoopIndexes;
class TqvReader;
}  // namespace tqv

namespace tqvserver {

enum class ProjectionMethod { Max, Min, Mean };

/// "max", "min" or "mean"; ValueError "Unknown projection method: TEXT" otherwise.
ProjectionMethod projectionMethodNamed(std::string_view name);

/// The positions of loop dimension `dim` that frames of the file have (0 … largest + 1);
/// ValueError when the loop indexes have no such dimension.
int64_t dimensionLength(const tqv::LoopIndexes& named, std::string_view dim);

/// The frames at positions from … to (inclusive; clamped to the dimension, either order) of loop
/// dimension `dim`, every other dimension at the position of frame `index`: one entry per
/// position in order, absent where no frame has that loop index.
std::vector<std::optional<uint64_t>> framesAlong(const tqv::LoopIndexes& named, uint64_t index, std::string_view dim,
                                                 int64_t from, int64_t to);

/// Per sample over frames of one shape and element type (absent frames read as zeros): the
/// largest or smallest value in the frames' type (half floats as float32), or the mean as
/// float64. A new contiguous rows × columns × components array.
tqv::FrameView projectFrames(std::span<const std::optional<tqv::FrameView>> frames, ProjectionMethod method);

struct ProjectionAsk {
  std::string dim = "z";
  int64_t from = 0, to = 0;
  ProjectionMethod method = ProjectionMethod::Max;
};

/// The projection of frame index's stack (as framesAlong names it) inside rect at level: only the
/// rectangle of each frame is read; with no frame at any position, zeros of its shape.
tqv::FrameView projectRect(const tqv::TqvReader& r, const tqv::LoopIndexes& named, uint64_t index,
                           const PyramidLevel& level, const tqv::Rect& rect, const ProjectionAsk& ask);

/// Tile (tilex, tiley) at level reqpower of the projection of frame index's stack: only the
/// tile's rectangle of each frame is read. Binary layers are those of frame index.
TileImage get_projection_tile(const WebTqvProvider& provider, int64_t index, int64_t reqpower, int64_t tilex,
                              int64_t tiley, const ProjectionAsk& ask, const TileDisplay& display);

/// The projected raw values of the full-resolution pixel (x, y): {"x", "y", "values": one per
/// component (null for a non-finite float), "method", "dim", "from", "to" (as clamped)}.
nlohmann::ordered_json get_projection_values(const WebTqvProvider& provider, int64_t index, int64_t x, int64_t y,
                                             const ProjectionAsk& ask);

}  // namespace tqvserver
