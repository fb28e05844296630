// Orthogonal slices through a Z-stack: the XZ image (row k: one row of plane k) and the YZ image
// (column k: one column of plane k), at one pyramid level, drawn as a tile of that data.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/models/document.h"
#include "server/models/tile.h"

namespace tqvserver {

enum class OrthoAxis { XZ, YZ };

/// "xz" or "yz"; ValueError "Unknown slice axis: TEXT" otherwise.
OrthoAxis orthoAxisNamed(std::string_view name);

/// The samples of the slice through frame index's Z-stack at row (XZ) or column (YZ) `pos` of
/// level reqpower: planes × level width (XZ) or level height × planes (YZ), components last.
/// Planes without a frame read as zeros. Fails for a file without a Z dimension or a pos
/// outside the level.
tqv::FrameView orthoSamples(const tqv::TqvReader& r, int64_t index, OrthoAxis axis, int64_t pos, int64_t reqpower);

/// The slice rendered and encoded; binary layers are not drawn in slices (a layer mask other
/// than 0 fails).
TileImage get_ortho_slice(const WebTqvProvider& provider, int64_t index, OrthoAxis axis, int64_t pos, int64_t reqpower,
                          const TileDisplay& display);

}  // namespace tqvserver
