#include "server/models/tile.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

#include "server/utils/timer.h"
#include "tqvfile/attributes.h"
#include "tqvfile/reader.h"

namespace tqvserver {

TilePlace chooseLevelAndRect(const tqv::TqvReader& r, int64_t index, int64_t reqpower, int64_t tilex, int64_t tiley,
                             int64_t tileSize) {
  const tqv::ImageAttributes& ia = r.imageAttributes();
  checkSequenceIndex(ia, index);
  const int64_t T = tileSize;
  // Tiles past the level's far edges have no pixels; refusing them here also keeps the
  // multiplication below from overflowing.
  const int64_t levelEdge = int64_t{1} << std::min(std::max<int64_t>(reqpower, 0), int64_t{62});
  if (tilex < 0 || tiley < 0 || tilex > levelEdge / T || tiley > levelEdge / T)
    throw std::runtime_error("tile (" + std::to_string(tilex) + ", " + std::to_string(tiley) +
                             ") is outside the level");
  // Attributes that cannot describe the file's frames are refused as such before a level is named
  // from them (the data range is only known for a layout that holds).
  (void)r.imageDataRange();
  return {static_cast<uint64_t>(index), levelOfPower(ia, reqpower), tqv::Rect{tilex * T, tiley * T, T, T}};
}

TileItems readChannelsAndLayers(const tqv::TqvReader& r, const TilePlace& place, uint64_t selbinaries) {
  TileItems items;
  items.channels = readColorItem(r, place.index, place.level, place.rect);
  items.layersAsked = selbinaries != 0;
  if (items.layersAsked) {
    ScopedTimer timer("_readBinaryItems");
    const tqv::BinaryRasterMetadata meta = r.binaryRasterMetadata();
    for (size_t i = 0; i < meta.size() && i < 64; ++i) {
      if (!(selbinaries & (uint64_t{1} << i))) continue;
      items.layers.push_back(readBinaryItem(r, meta[i].id(), place.index, place.level, place.rect));
      items.layerColors.push_back(meta[i].color());
    }
  }
  return items;
}

ChannelWindows resolveChannelWindows(const Luts& luts, size_t components, std::pair<double, double> dataRange,
                                     const AutomaticWindows& automatic) {
  const auto [low, high] = dataRange;
  const size_t n = components;
  ChannelWindows w;
  w.lows.assign(n, 0.0);
  w.highs.assign(n, 0.0);
  w.shifts.assign(n, 0.0);
  // A gain of 0 hides its channel: the window high / gain is infinitely wide, so the scale
  // 1 / (high - low) is 0 and every sample contributes (sample + o) x 0 = 0.
  w.hidden.assign(n, false);
  if (const auto* gains = std::get_if<std::vector<double>>(&luts)) {
    if (gains->size() < n) throw std::runtime_error("list index out of range");
    for (size_t c = 0; c < n; ++c) {
      const double gain = (*gains)[c];
      w.hidden[c] = gain == 0;
      w.highs[c] = w.hidden[c] ? INFINITY : high / gain;
      w.lows[c] = 0.0;
    }
  } else if (const auto* recs = std::get_if<std::vector<LutRecord>>(&luts)) {
    if (recs->size() < n) throw std::runtime_error("list index out of range");
    w.gammas.emplace(n);
    for (size_t c = 0; c < n; ++c) {
      const LutRecord& l = (*recs)[c];
      w.hidden[c] = l.gain == 0;
      // The record's offset is the negated low end of the window (as the automatic LUTs report
      // it): the window starts at -offset, and samples are shifted by offset.
      w.highs[c] = w.hidden[c] ? INFINITY : high / l.gain;
      w.lows[c] = -l.offset;
      w.shifts[c] = l.offset;
      (*w.gammas)[c] = l.gamma;
    }
  } else {
    const auto [lo, hi] = automatic();
    for (size_t c = 0; c < n && c < lo.size(); ++c) {
      w.lows[c] = lo[c];
      w.highs[c] = hi[c];
      w.shifts[c] = -lo[c];
    }
  }
  for (size_t c = 0; c < n; ++c) {
    w.untouched = w.untouched && w.highs[c] == high && w.lows[c] == low;
    // Every component's window has a scale, shown or not; an empty window has none.
    if (w.highs[c] == w.lows[c]) throw std::runtime_error("float division by zero");
  }
  return w;
}

tqv::FrameView renderTile(const TileItems& items, const ChannelWindows& windows, const TileLook& look) {
  const tqv::FrameView& raw = items.channels;
  const auto ncomp = static_cast<int64_t>(raw.components());
  const bool all = look.selchannels >= ncomp || look.selchannels < 0;
  std::vector<int64_t> shown;
  if (all) {
    for (int64_t c = 0; c < ncomp; ++c) shown.push_back(c);
  } else {
    shown.push_back(look.isRgb ? 2 - look.selchannels : look.selchannels);
  }
  const bool mono = look.channelInMono && !(all && look.colors.size() > 1);

  std::vector<tqv::FrameView> src;
  std::vector<RgbColor> chColors, shownColors;
  std::vector<double> scales, offs, gams;
  const auto& gammas = windows.gammas;
  for (int64_t c : shown) {
    const auto cu = static_cast<size_t>(c);
    const RgbColor color =
        mono ? RgbColor{1.0, 1.0, 1.0} : (cu < look.colors.size() ? look.colors[cu] : RgbColor{1.0, 1.0, 1.0});
    // Channels are added or screen-blended as the colours of all shown channels say, hidden
    // ones included, so hiding a channel changes nothing else in the picture.
    shownColors.push_back(color);
    // A hidden channel adds exactly 0 everywhere and is left out, its samples unread. Under a
    // gamma of 0 or below, pow(0, gamma) is not 0 (1 or infinity): such a channel stays in,
    // with scale 0, and gives what the formula gives.
    if (windows.hidden[cu] && (!gammas || (*gammas)[cu] > 0)) continue;
    src.push_back(raw.component(static_cast<uint64_t>(c)));
    chColors.push_back(color);
    scales.push_back(windows.hidden[cu] ? 0.0 : 1.0 / (windows.highs[cu] - windows.lows[cu]));
    offs.push_back(windows.shifts[cu]);
    if (gammas) gams.push_back((*gammas)[cu]);
  }
  const bool orthogonal = is_colors_orthogonal(shownColors);
  if (src.empty()) {
    // Every shown channel hidden: a black picture, drawn as one channel of zeros (the layers
    // are still blended over it).
    src.push_back(tqv::FrameView::zeros(tqv::DType::u8, raw.height(), raw.width(), 1));
    chColors.push_back(RgbColor{0.0, 0.0, 0.0});
    scales.push_back(0.0);
    offs.push_back(0.0);
    if (gammas) gams.push_back(1.0);
  }
  const std::optional<std::span<const double>> offSpan = std::span<const double>(offs);
  const std::optional<std::span<const double>> gamSpan =
      gammas ? std::optional<std::span<const double>>(std::span<const double>(gams)) : std::nullopt;
  if (items.layersAsked) {
    const std::vector<double> binScales(items.layers.size(), 1.0);
    return render_nparray_into_overlay_rgb(src, chColors, scales, offSpan, gamSpan, items.layers, items.layerColors,
                                           binScales, orthogonal);
  }
  if (look.is8bitRgb && windows.untouched && all) return _passthrough_8bit_rgb(raw);
  return render_nparray_into_rgb(src, chColors, scales, offSpan, gamSpan, orthogonal);
}

}  // namespace tqvserver
