// Plates and positions: which frames belong to which well and field of a plate (from the plate
// description, the per-frame plate table and the loop indexes), the stage positions of a
// multipoint loop, and small pictures of frames (one frame fitted into a square, or every well
// of a plate in one grid) rendered through the tile steps with a tile's display.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/plate_layout.h"
#include "server/models/document.h"
#include "server/models/tile.h"
#include "tqvfile/frame_view.h"

namespace tqv {
class TqvReader;
}

namespace tqvserver {

using tqvanalysis::buildPlateLayout;
using tqvanalysis::kMaxPlateSide;
using tqvanalysis::letterName;
using tqvanalysis::Plate;
using tqvanalysis::PlateField;
using tqvanalysis::PlateLayout;
using tqvanalysis::PlateWell;
using tqvanalysis::splitWellName;
using tqvanalysis::StagePosition;

/// The layout of a provider's document, built once and kept while the provider lives.
std::shared_ptr<const PlateLayout> plateLayoutOf(const std::shared_ptr<WebTqvProvider>& provider);

/// How the pictures are shown: the display parameters of a tile.
struct PictureDisplay {
  int64_t selchannels = 0xFFFFFFFF;
  Luts luts;
  bool channelInMono = false;
};

/// The level a picture of `size` pixels is drawn from: the coarsest stored pyramid level of the
/// frame whose larger side is at least size, else the full frame.
struct PictureLevel {
  bool full = true;
  uint64_t downsize = 0;
  uint64_t width = 0, height = 0;
};
PictureLevel choosePictureLevel(const tqv::TqvReader& r, uint64_t seqindex, uint64_t size);

/// The display windows and look of a document's pictures, resolved once for all of them.
struct PictureRendering {
  ChannelWindows windows;
  TileLook look;
};
/// The windows (the display's, else the automatic ones of frame seqindex) and look of pictures.
PictureRendering pictureRendering(WebTqvProvider& provider, int64_t seqindex, const PictureDisplay& display);
/// Frame seqindex fitted into size × size, rendered through the tile steps (8-bit RGB, a view
/// valid until the next rendering on this thread).
tqv::FrameView renderFitted(const tqv::TqvReader& r, uint64_t seqindex, uint64_t size, const PictureRendering& pr);

/// The width and height of a width × height frame fitted into size × size (at least 1 each).
std::pair<uint64_t, uint64_t> fittedSize(uint64_t width, uint64_t height, uint64_t size);

/// src resampled to rows × columns: each output sample the mean of the source samples under it
/// (rounded to the nearest integer for integer data), or the nearest one when enlarging. Same
/// element type (float16 becomes float32).
tqv::FrameView resampleBox(const tqv::FrameView& src, uint64_t rows, uint64_t columns);

/// Frame seqindex fitted into size × size (16 … 512), 8-bit RGB, rendered with the display.
tqv::FrameView renderThumbnail(WebTqvProvider& provider, int64_t seqindex, int64_t size, const PictureDisplay& display);

/// Every well of seqindex's plate, each in a cell of cell × cell pixels (16 … 256): its field at
/// the other loop coordinates of seqindex (seqindex's field when the well has it, else its
/// first), fitted and centred; black where a well has no such frame. 8-bit RGB of
/// (rows × cell) × (columns × cell).
/// With allFields, each cell is a montage of every field of its well (at those coordinates): a
/// grid of ceil(√n) × ceil(√n) pictures of cell / ceil(√n) pixels, fields in order, row by row.
tqv::FrameView renderPlateSheet(WebTqvProvider& provider, const PlateLayout& layout, int64_t seqindex, int64_t cell,
                                const PictureDisplay& display, bool allFields = false);

}  // namespace tqvserver
