/*
 * Turns a request's frame index and power of two into checked values, and reads a frame's channels
 * or a layer's labels at the level found. The checks throw on bad input; the readers do not repeat
 * them and pass index and rect on as given.
 */
#include "server/models/frame_items.h"

#include <stdexcept>
#include <string>

#include "server/utils/timer.h"
#include "tqvfile/attributes.h"
#include "tqvfile/reader.h"

namespace tqvserver {

void checkSequenceIndex(const tqv::ImageAttributes& ia, int64_t index) {
  // The sign is tested first so that the cast to unsigned keeps the value.
  if (index < 0 || static_cast<uint64_t>(index) >= ia.uiSequenceCount)
    throw std::runtime_error("index " + std::to_string(index) + " is out of bounds for " +
                             std::to_string(ia.uiSequenceCount) + " frames");
}

PyramidLevel levelOfPower(const tqv::ImageAttributes& ia, int64_t reqpower) {
  const int p = ia.powSizeBase();
  if (reqpower > p)
    throw std::runtime_error("Requested power too high (over max " + std::to_string(p) +
                             "): " + std::to_string(reqpower));
  // With a base of 11, power 11 gives the full level and power 9 a downsize of 512.
  if (reqpower == p) return {};
  // Must precede the shift, which is undefined for a negative count.
  if (reqpower < 0) throw std::runtime_error("Unexpected downsize: " + std::to_string(reqpower));
  return {false, uint64_t{1} << reqpower};
}

tqv::FrameView readColorItem(const tqv::TqvReader& r, uint64_t index, const PyramidLevel& level,
                             const tqv::Rect& rect) {
  ScopedTimer timer("_readColorItem");
  return level.full ? r.image(index, rect) : r.downsampledImage(index, level.downsize, rect);
}

tqv::LabelArray readBinaryItem(const tqv::TqvReader& r, int64_t binid, uint64_t index, const PyramidLevel& level,
                               const tqv::Rect& rect) {
  ScopedTimer timer("_readBinaryItem");
  return level.full ? r.binaryRasterData(binid, index, rect)
                    : r.downsampledBinaryRasterData(binid, index, level.downsize, rect);
}

}  // namespace tqvserver
