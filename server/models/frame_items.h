// Reading one frame's items (its channels, the labels of a binary layer) at a pyramid level,
// and the one check that a sequence index names a frame of the file.
#pragma once

#include <cstdint>

#include "tqvfile/binary_layers.h"
#include "tqvfile/frame_view.h"

namespace tqv {
struct ImageAttributes;
class TqvReader;
}  // namespace tqv

namespace tqvserver {

/// Fails with "index I is out of bounds for N frames" unless index names a frame of the file.
void checkSequenceIndex(const tqv::ImageAttributes& ia, int64_t index);

/// A pyramid level named by the power of two of its size: full resolution at powSizeBase, else
/// the level downsized by 2^power.
struct PyramidLevel {
  bool full = true;
  uint64_t downsize = 1;  // the power of two a downsampled level is named by
};

/// The level a request's power names; fails for a power above powSizeBase ("Requested power too
/// high") or below 0 ("Unexpected downsize").
PyramidLevel levelOfPower(const tqv::ImageAttributes& ia, int64_t reqpower);

/// The channels of frame index inside rect at level (a view of the mapped file where it can be).
tqv::FrameView readColorItem(const tqv::TqvReader& r, uint64_t index, const PyramidLevel& level, const tqv::Rect& rect);
/// The labels of binary layer binid in frame index inside rect at level.
tqv::LabelArray readBinaryItem(const tqv::TqvReader& r, int64_t binid, uint64_t index, const PyramidLevel& level,
                               const tqv::Rect& rect);

}  // namespace tqvserver
