/*
 * Cuts a cross-section through a Z-stack by reading a strip one pixel thick from each plane and
 * laying the strips side by side in plane order. The sampling function checks the frame index, the
 * Z dimension and the position before it reads pixels, and works in the coordinates of the chosen
 * pyramid level. The slice request on top of it refuses binary layers and passes the samples to
 * the tile renderer as ordinary channel data.
 */
#include "server/models/ortho.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "server/models/frame_items.h"
#include "server/models/projection.h"
#include "server/utils/timer.h"
#include "tqvfile/attributes.h"
#include "tqvfile/errors.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/reader.h"

namespace tqvserver {

// The match is case-sensitive, so "XZ" is refused. The error quotes at most 40 characters, which
// keeps a long request text out of the message.
OrthoAxis orthoAxisNamed(std::string_view name) {
  if (name == "xz") return OrthoAxis::XZ;
  if (name == "yz") return OrthoAxis::YZ;
  throw tqv::ValueError("Unknown slice axis: " + std::string(name.substr(0, 40)));
}

tqv::FrameView orthoSamples(const tqv::TqvReader& r, int64_t index, OrthoAxis axis, int64_t pos, int64_t reqpower) {
  ScopedTimer timer("orthoSamples");
  const tqv::ImageAttributes& ia = r.imageAttributes();
  checkSequenceIndex(ia, index);
  (void)r.imageDataRange();  // attributes that cannot describe the frames are refused first
  const PyramidLevel level = levelOfPower(ia, reqpower);
  uint64_t width = ia.uiWidth, height = ia.uiHeight;
  if (!level.full) {
    const tqv::FrameGeometry g = r.chunker().levelGeometry(level.downsize);
    width = g.width;
    height = g.height;
  }
  const tqv::LoopIndexes named = r.generateLoopIndexes(true);
  // Without this check there would be no dimension for framesAlong to walk.
  if (named.empty() || std::find(named.dimnames().begin(), named.dimnames().end(), "z") == named.dimnames().end())
    throw tqv::ValueError("The image has no Z dimension");
  // One entry per Z position, with the other coordinates held at those of frame index; an entry
  // without a value is a plane that has no frame.
  const auto planes = framesAlong(named, static_cast<uint64_t>(index), "z", 0, std::numeric_limits<int64_t>::max());
  const uint64_t nz = planes.size();
  // pos counts along the axis the slice collapses: rows for XZ, columns for YZ.
  const uint64_t across = axis == OrthoAxis::XZ ? height : width;
  if (pos < 0 || static_cast<uint64_t>(pos) >= across)
    throw tqv::ValueError(std::string(axis == OrthoAxis::XZ ? "row " : "column ") + std::to_string(pos) +
                          " is outside the level (" + std::to_string(across) + ")");
  const tqv::Rect rect = axis == OrthoAxis::XZ ? tqv::Rect{0, pos, static_cast<int64_t>(width), 1}
                                               : tqv::Rect{pos, 0, 1, static_cast<int64_t>(height)};
  // Read ahead of the loop because its sample type and component count shape the output; the loop
  // then reuses it for its own plane.
  const tqv::FrameView own = readColorItem(r, static_cast<uint64_t>(index), level, rect);
  const uint64_t c = own.components(), es = tqv::dtypeSize(own.dtype());
  tqv::FrameView out = axis == OrthoAxis::XZ ? tqv::FrameView::zeros(own.dtype(), nz, width, c)
                                             : tqv::FrameView::zeros(own.dtype(), height, nz, c);
  for (uint64_t k = 0; k < nz; ++k) {
    if (!planes[k]) continue;  // zeros
    const tqv::FrameView v =
        *planes[k] == static_cast<uint64_t>(index) ? own : readColorItem(r, *planes[k], level, rect);
    // Only the samples actually read are copied.
    const uint64_t n = axis == OrthoAxis::XZ ? v.width() : v.height();
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t sy = axis == OrthoAxis::XZ ? 0 : i, sx = axis == OrthoAxis::XZ ? i : 0;
      const uint64_t oy = axis == OrthoAxis::XZ ? k : i, ox = axis == OrthoAxis::XZ ? i : k;
      // Adjacent components let a whole pixel go in one copy; otherwise each component is fetched
      // through its own stride.
      if (v.compStride() == static_cast<int64_t>(es)) {
        std::memcpy(out.mutablePtr(oy, ox, 0), v.ptr(sy, sx, 0), c * es);
      } else {
        for (uint64_t q = 0; q < c; ++q) std::memcpy(out.mutablePtr(oy, ox, q), v.ptr(sy, sx, q), es);
      }
    }
  }
  return out;
}

TileImage get_ortho_slice(const WebTqvProvider& provider, int64_t index, OrthoAxis axis, int64_t pos, int64_t reqpower,
                          const TileDisplay& display) {
  ScopedTimer timer("get_ortho_slice");
  if (display.selbinaries != 0) throw tqv::ValueError("Binary layers are not drawn in orthogonal slices");
  const tqv::TqvReader& r = provider.reader();
  TileItems items;
  items.channels = orthoSamples(r, index, axis, pos, reqpower);
  return renderDerivedTile(r, items, display, provider.defaultFormat());
}

}  // namespace tqvserver
