// The steps of a tile, each a function of its inputs so that each can be tested alone;
// WebTqvProvider::get_image_rgb_tile runs them in order: choose the level and rectangle, read the
// channels and layers, resolve every channel's display window from the request's LUTs, render,
// encode (_rgb_to_jpeg_bytes).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "server/models/colormaps.h"
#include "server/models/document.h"
#include "server/models/frame_items.h"
#include "server/models/objects.h"
#include "server/models/render.h"

namespace tqvserver {

/// Where a tile lies: its frame, pyramid level and rectangle there (far edges not yet clipped).
struct TilePlace {
  uint64_t index = 0;
  PyramidLevel level;
  tqv::Rect rect;
};

/// Tile (tilex, tiley) of tileSize pixels at level power reqpower of frame index. Fails, in this
/// order, for a frame the file lacks, a tile past the level's far edges, attributes that cannot
/// describe the file's frames and a power that names no level.
TilePlace chooseLevelAndRect(const tqv::TqvReader& r, int64_t index, int64_t reqpower, int64_t tilex, int64_t tiley,
                             int64_t tileSize);

/// What a tile is drawn from.
struct TileItems {
  tqv::FrameView channels;              // rows × columns × components
  bool layersAsked = false;             // any layer bit set, whether such a layer exists or not
  std::vector<tqv::LabelArray> layers;  // the selected binary layers, in layer order
  std::vector<RgbColor> layerColors;    // one per layer
  std::vector<size_t> layerPositions;   // one per layer: its position among the file's layers
  // One per layer: the colours of its objects when its style colours them by a column.
  std::vector<std::shared_ptr<const ObjectPaint>> objectPaints;
  std::vector<uint8_t> highlight;  // rows × columns: the selected objects' outline, or empty
};

/// The tile's samples and the binary layers whose bits are set in selbinaries (the first 64).
/// A layer whose style (by its position) asks for an outline keeps only its outline pixels. A
/// style that colours, filters or selects objects takes the frame's table from `tables`
/// (without one, those keys are left aside).
TileItems readChannelsAndLayers(const tqv::TqvReader& r, const TilePlace& place, uint64_t selbinaries,
                                std::span<const LayerStyle> styles = {}, const ObjectTableSource* tables = nullptr);
/// The layers alone into items (layersAsked, layers, layerColors, layerPositions, objectPaints,
/// highlight), as above.
void readLayers(const tqv::TqvReader& r, const TilePlace& place, uint64_t selbinaries,
                std::span<const LayerStyle> styles, TileItems& items, const ObjectTableSource* tables = nullptr);

/// The outline of a label image: the object pixels (label above 0) of which a 4-neighbour has
/// another label or is background keep their label, every other pixel becomes 0. `padded` holds
/// the labels of rect grown by one pixel on each side where the level has pixels; (padX, padY)
/// is where the rect's first pixel lies in it (0 or 1). Pixels beyond the level count as
/// background.
tqv::LabelArray outlineOf(const tqv::LabelArray& padded, uint64_t padX, uint64_t padY, uint64_t rows, uint64_t columns);

/// Every component's display window: samples map to (sample + shift) / (high - low), raised to
/// the gamma when the LUTs are records. A hidden channel (gain 0) has an infinitely wide window.
struct ChannelWindows {
  std::vector<double> lows, highs, shifts;
  std::vector<bool> hidden;
  std::optional<std::vector<double>> gammas;  // only for LUT records
  bool untouched = true;                      // every window is the data range
  // Only from LUT records (else empty), per component: a colour replacing the channel's, a
  // colour map for the channel shown alone, and whether the windowed value v becomes 1 - v.
  std::vector<std::optional<RgbColor>> colors;
  std::vector<const ColorMap*> colormaps;
  std::vector<bool> inverted;
};

/// The automatic windows (low and high estimates per component), asked for only when the
/// request gives no LUTs.
using AutomaticWindows = std::function<std::pair<std::vector<double>, std::vector<double>>()>;

/// The windows of `components` channels from the request's LUT form: gains (window 0 … high /
/// gain), records (window -offset … high / gain, samples shifted by offset, gamma) or none (the
/// automatic windows). Fails when the LUTs have fewer entries than components ("list index out
/// of range") or a window is empty ("float division by zero").
ChannelWindows resolveChannelWindows(const Luts& luts, size_t components, std::pair<double, double> dataRange,
                                     const AutomaticWindows& automatic);

/// How the document's channels are shown.
struct TileLook {
  std::vector<RgbColor> colors;  // per component
  bool isRgb = false;            // components stored blue, green, red
  bool is8bitRgb = false;        // 8-bit RGB whose samples may pass through unchanged
  int64_t selchannels = -1;      // one component, or all when negative or not below the count
  bool channelInMono = false;    // a single shown channel in white
  /// By layer position; empty: layers are blended as the plain overlay does (half the image,
  /// half the summed layer colours). Otherwise each selected layer in order is laid over the
  /// picture with its colour and opacity: pixel = pixel × (1 - opacity) + colour × opacity,
  /// rounded to the nearest byte (a layer without a record: its own colour, opacity 0.5, filled).
  std::vector<LayerStyle> layerStyles = {};
};

/// The 8-bit RGB tile: the shown channels mixed by colour through their windows, the layers
/// blended over them (or, for untouched 8-bit RGB without layers, the samples as they are).
/// A channel shown alone with a colour map is drawn in grey, and each grey byte replaced by the
/// map's colour of that index (HiLo: samples at or below the window's low end blue, at or
/// above its high end red); layers are then laid over the mapped picture.
tqv::FrameView renderTile(const TileItems& items, const ChannelWindows& windows, const TileLook& look);

/// The display parameters of a rendering request, as the tile route parses them.
struct TileDisplay {
  int64_t selchannels = 0xFFFFFFFF;
  uint64_t selbinaries = 0;
  Luts luts;
  bool channelInMono = false;
  std::optional<std::string> format;  // absent: the provider's default
  std::vector<LayerStyle> binstyle;
};

/// Items drawn from data other than one stored frame (projections, slices) rendered and encoded
/// as a tile of the same data would be; without LUTs the windows are the data range.
TileImage renderDerivedTile(const tqv::TqvReader& r, const TileItems& items, const TileDisplay& display,
                            const std::string& defaultFormat);

}  // namespace tqvserver
