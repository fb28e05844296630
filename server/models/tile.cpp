#include "server/models/tile.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

#include "server/utils/timer.h"
#include "tqvfile/attributes.h"
#include "tqvfile/metadata/picture_metadata.h"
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

TileItems readChannelsAndLayers(const tqv::TqvReader& r, const TilePlace& place, uint64_t selbinaries,
                                std::span<const LayerStyle> styles, const ObjectTableSource* tables) {
  TileItems items;
  items.channels = readColorItem(r, place.index, place.level, place.rect);
  readLayers(r, place, selbinaries, styles, items, tables);
  return items;
}

namespace {

// The labels of rect rows × columns inside `padded` (which starts padX, padY before it).
tqv::LabelArray cropLabels(const tqv::LabelArray& padded, uint64_t padX, uint64_t padY, uint64_t rows,
                           uint64_t columns) {
  tqv::LabelArray out(rows, columns);
  for (uint64_t y = 0; y < rows && y + padY < padded.height; ++y)
    for (uint64_t x = 0; x < columns && x + padX < padded.width; ++x)
      out.data[y * columns + x] = padded.data[(y + padY) * padded.width + x + padX];
  return out;
}

}  // namespace

void readLayers(const tqv::TqvReader& r, const TilePlace& place, uint64_t selbinaries,
                std::span<const LayerStyle> styles, TileItems& items, const ObjectTableSource* tables) {
  items.layersAsked = selbinaries != 0;
  if (!items.layersAsked) return;
  ScopedTimer timer("_readBinaryItems");
  const tqv::BinaryRasterMetadata meta = r.binaryRasterMetadata();
  for (size_t i = 0; i < meta.size() && i < 64; ++i) {
    if (!(selbinaries & (uint64_t{1} << i))) continue;
    const LayerStyle* style = i < styles.size() ? &styles[i] : nullptr;
    std::shared_ptr<const ObjectPaint> paint;
    if (style && style->byObjects() && tables && *tables)
      paint = std::make_shared<const ObjectPaint>(paintFor(*style, (*tables)(place.index, i)));
    const bool selecting = paint && !paint->selected.empty();
    const tqv::Rect& t = place.rect;
    if (style && (style->outline || paint)) {
      // The rectangle grown on each side (by two pixels for a selection's outline, else one),
      // so that outlines are decided by the objects' real neighbours across the tile's edges.
      const int64_t pad = selecting ? 2 : 1;
      const int64_t padX = std::min(t.x, pad), padY = std::min(t.y, pad);
      const tqv::Rect grown{t.x - padX, t.y - padY, t.w + padX + pad, t.h + padY + pad};
      tqv::LabelArray padded = readBinaryItem(r, meta[i].id(), place.index, place.level, grown);
      // The tile's own size: the level's far edges clip it.
      const tqv::LabelArray exact = readBinaryItem(r, meta[i].id(), place.index, place.level, t);
      const auto px = static_cast<uint64_t>(padX), py = static_cast<uint64_t>(padY);
      if (paint && !style->filter.empty()) hideFilteredObjects(padded, *paint);
      if (selecting) {
        std::vector<uint8_t> sel = selectionOutline(padded, px, py, exact.height, exact.width, paint->selected);
        if (items.highlight.empty())
          items.highlight = std::move(sel);
        else
          for (size_t k = 0; k < sel.size() && k < items.highlight.size(); ++k) items.highlight[k] |= sel[k];
      }
      items.layers.push_back(style->outline ? outlineOf(padded, px, py, exact.height, exact.width)
                                            : cropLabels(padded, px, py, exact.height, exact.width));
    } else {
      items.layers.push_back(readBinaryItem(r, meta[i].id(), place.index, place.level, place.rect));
    }
    items.layerColors.push_back(meta[i].color());
    items.layerPositions.push_back(i);
    items.objectPaints.push_back(paint && !paint->colors.empty() ? paint : nullptr);
  }
}

tqv::LabelArray outlineOf(const tqv::LabelArray& padded, uint64_t padX, uint64_t padY, uint64_t rows,
                          uint64_t columns) {
  tqv::LabelArray out(rows, columns);
  const uint64_t ph = padded.height, pw = padded.width;
  if (padded.data.size() != ph * pw) throw std::runtime_error("a binary layer of the wrong size");
  // Outside the padded array (beyond the level) counts as background.
  auto at = [&](int64_t y, int64_t x) -> uint32_t {
    if (y < 0 || x < 0 || static_cast<uint64_t>(y) >= ph || static_cast<uint64_t>(x) >= pw) return 0;
    return padded.data[static_cast<uint64_t>(y) * pw + static_cast<uint64_t>(x)];
  };
  for (uint64_t ty = 0; ty < rows; ++ty)
    for (uint64_t tx = 0; tx < columns; ++tx) {
      const auto y = static_cast<int64_t>(ty + padY), x = static_cast<int64_t>(tx + padX);
      const uint32_t v = at(y, x);
      if (v == 0) continue;
      if (at(y - 1, x) != v || at(y + 1, x) != v || at(y, x - 1) != v || at(y, x + 1) != v)
        out.data[ty * columns + tx] = v;
    }
  return out;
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
    w.colors.assign(n, std::nullopt);
    w.colormaps.assign(n, nullptr);
    w.inverted.assign(n, false);
    for (size_t c = 0; c < n; ++c) {
      const LutRecord& l = (*recs)[c];
      w.hidden[c] = l.gain == 0;
      // The record's offset is the negated low end of the window (as the automatic LUTs report
      // it): the window starts at -offset, and samples are shifted by offset.
      w.highs[c] = w.hidden[c] ? INFINITY : high / l.gain;
      w.lows[c] = -l.offset;
      w.shifts[c] = l.offset;
      (*w.gammas)[c] = l.gamma;
      w.colors[c] = l.color;
      if (!l.colormap.empty()) w.colormaps[c] = &colorMapNamed(l.colormap);
      w.inverted[c] = l.invert;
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

namespace {

// The shown channels as the mixing takes them.
struct ChannelMix {
  std::vector<tqv::FrameView> src;
  std::vector<RgbColor> colors;
  std::vector<double> scales, offsets, gammas;
  bool orthogonal = true;
};

// Channel c as a mixing input: its window's scale and shift, turned round for an inverted
// channel, (sample + shift - width) × -scale = 1 - (sample + shift) × scale.
void addChannel(ChannelMix& mix, const tqv::FrameView& raw, const ChannelWindows& windows, size_t cu,
                const RgbColor& color) {
  const bool hidden = windows.hidden[cu];
  double scale = hidden ? 0.0 : 1.0 / (windows.highs[cu] - windows.lows[cu]);
  double shift = windows.shifts[cu];
  if (!hidden && cu < windows.inverted.size() && windows.inverted[cu]) {
    shift = shift - (windows.highs[cu] - windows.lows[cu]);
    scale = -scale;
  }
  mix.src.push_back(raw.component(cu));
  mix.colors.push_back(color);
  mix.scales.push_back(scale);
  mix.offsets.push_back(shift);
  if (windows.gammas) mix.gammas.push_back((*windows.gammas)[cu]);
}

tqv::FrameView renderMix(ChannelMix& mix, const ChannelWindows& windows, const tqv::FrameView& raw,
                         const TileItems* overlay) {
  if (mix.src.empty()) {
    // Every shown channel hidden: a black picture, drawn as one channel of zeros (the layers
    // are still blended over it).
    mix.src.push_back(tqv::FrameView::zeros(tqv::DType::u8, raw.height(), raw.width(), 1));
    mix.colors.push_back(RgbColor{0.0, 0.0, 0.0});
    mix.scales.push_back(0.0);
    mix.offsets.push_back(0.0);
    if (windows.gammas) mix.gammas.push_back(1.0);
  }
  const std::optional<std::span<const double>> offSpan = std::span<const double>(mix.offsets);
  const std::optional<std::span<const double>> gamSpan =
      windows.gammas ? std::optional<std::span<const double>>(std::span<const double>(mix.gammas)) : std::nullopt;
  if (overlay) {
    const std::vector<double> binScales(overlay->layers.size(), 1.0);
    return render_nparray_into_overlay_rgb(mix.src, mix.colors, mix.scales, offSpan, gamSpan, overlay->layers,
                                           overlay->layerColors, binScales, mix.orthogonal);
  }
  return render_nparray_into_rgb(mix.src, mix.colors, mix.scales, offSpan, gamSpan, mix.orthogonal);
}

uint8_t nearestByte(double v) {
  const double y = v * 255.0 + 0.5;
  if (!(y > 0.0)) return 0;
  return y >= 255.0 ? 255 : static_cast<uint8_t>(y);
}

// Lays the layers over an 8-bit picture (its own memory, rows × columns × 3).
void blendLayers8(tqv::FrameView& rgb, const TileItems& items, std::span<const LayerStyle> styles) {
  const uint64_t rows = rgb.height(), cols = rgb.width();
  for (const auto& l : items.layers)
    if (l.height != rows || l.width != cols || l.data.size() != rows * cols)
      throw std::runtime_error("a binary layer of another size than its tile");
  if (styles.empty()) {
    for (uint64_t y = 0; y < rows; ++y)
      for (uint64_t x = 0; x < cols; ++x) {
        double layer[3] = {0, 0, 0};
        for (size_t i = 0; i < items.layers.size(); ++i)
          if (items.layers[i].data[y * cols + x] > 0)
            for (int k = 0; k < 3; ++k) layer[k] += items.layerColors[i][k];
        if (!(layer[0] + layer[1] + layer[2] > 0)) continue;
        uint8_t* px = rgb.mutablePtr(y, x, 0);
        for (int k = 0; k < 3; ++k) px[k] = nearestByte(px[k] / 255.0 * 0.5 + layer[k] * 0.5);
      }
    return;
  }
  for (size_t i = 0; i < items.layers.size(); ++i) {
    const size_t pos = i < items.layerPositions.size() ? items.layerPositions[i] : i;
    const LayerStyle style = pos < styles.size() ? styles[pos] : LayerStyle{};
    const RgbColor layerColor = style.color ? *style.color : items.layerColors[i];
    const double a = style.opacity;
    const uint32_t* lab = items.layers[i].data.data();
    const ObjectPaint* paint = i < items.objectPaints.size() ? items.objectPaints[i].get() : nullptr;
    uint32_t last = 0;
    RgbColor color = layerColor;
    for (uint64_t y = 0; y < rows; ++y)
      for (uint64_t x = 0; x < cols; ++x) {
        const uint32_t v = lab[y * cols + x];
        if (v == 0) continue;
        if (paint && v != last) {
          // Each object in its colour-map colour; a label the table lacks in the layer's.
          last = v;
          const auto row = paint->rowOf(v);
          color = row ? paint->colors[*row] : layerColor;
        }
        uint8_t* px = rgb.mutablePtr(y, x, 0);
        for (int k = 0; k < 3; ++k) px[k] = nearestByte(px[k] / 255.0 * (1.0 - a) + color[k] * a);
      }
  }
  // The selection's outline over everything else, in white.
  if (items.highlight.size() == rows * cols)
    for (uint64_t y = 0; y < rows; ++y)
      for (uint64_t x = 0; x < cols; ++x)
        if (items.highlight[y * cols + x]) {
          uint8_t* px = rgb.mutablePtr(y, x, 0);
          px[0] = px[1] = px[2] = 255;
        }
}

// Replaces each grey byte by the map's colour; HiLo marks the samples at the window's ends.
void applyColorMap(tqv::FrameView& rgb, const ColorMap& map, const tqv::FrameView& raw, size_t cu,
                   const ChannelWindows& windows) {
  const uint64_t rows = rgb.height(), cols = rgb.width();
  for (uint64_t y = 0; y < rows; ++y)
    for (uint64_t x = 0; x < cols; ++x) {
      uint8_t* px = rgb.mutablePtr(y, x, 0);
      const auto& c = map.colors[px[0]];
      px[0] = c[0], px[1] = c[1], px[2] = c[2];
    }
  if (!map.marksWindowEnds || windows.hidden[cu]) return;
  const double width = windows.highs[cu] - windows.lows[cu], shift = windows.shifts[cu];
  for (uint64_t y = 0; y < rows; ++y)
    for (uint64_t x = 0; x < cols; ++x) {
      const double v = raw.value(y, x, cu) + shift;
      uint8_t* px = rgb.mutablePtr(y, x, 0);
      if (v <= 0.0)
        px[0] = 0, px[1] = 0, px[2] = 255;
      else if (v >= width)
        px[0] = 255, px[1] = 0, px[2] = 0;
    }
}

}  // namespace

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
  const RgbColor white{1.0, 1.0, 1.0};
  auto colorOf = [&](size_t cu) {
    if (mono) return white;
    if (cu < windows.colors.size() && windows.colors[cu]) return *windows.colors[cu];
    return cu < look.colors.size() ? look.colors[cu] : white;
  };

  // A colour map applies to a channel shown alone (the only selected one not hidden).
  const ColorMap* map = nullptr;
  size_t mapped = 0;
  {
    size_t visible = 0;
    for (int64_t c : shown)
      if (!windows.hidden[static_cast<size_t>(c)]) ++visible, mapped = static_cast<size_t>(c);
    if (visible == 1 && mapped < windows.colormaps.size()) map = windows.colormaps[mapped];
  }
  bool restyled = map != nullptr;
  for (int64_t c : shown) {
    const auto cu = static_cast<size_t>(c);
    restyled = restyled || (cu < windows.colors.size() && windows.colors[cu]) ||
               (cu < windows.inverted.size() && windows.inverted[cu]);
  }

  if (map) {
    // The channel alone in grey, then each grey byte through the map; layers over that.
    ChannelMix mix;
    addChannel(mix, raw, windows, mapped, white);
    tqv::FrameView rgb = renderMix(mix, windows, raw, nullptr);
    applyColorMap(rgb, *map, raw, mapped, windows);
    if (items.layersAsked) blendLayers8(rgb, items, look.layerStyles);
    return rgb;
  }

  ChannelMix mix;
  std::vector<RgbColor> shownColors;
  const auto& gammas = windows.gammas;
  for (int64_t c : shown) {
    const auto cu = static_cast<size_t>(c);
    const RgbColor color = colorOf(cu);
    // Channels are added or screen-blended as the colours of all shown channels say, hidden
    // ones included, so hiding a channel changes nothing else in the picture.
    shownColors.push_back(color);
    // A hidden channel adds exactly 0 everywhere and is left out, its samples unread. Under a
    // gamma of 0 or below, pow(0, gamma) is not 0 (1 or infinity): such a channel stays in,
    // with scale 0, and gives what the formula gives.
    if (windows.hidden[cu] && (!gammas || (*gammas)[cu] > 0)) continue;
    addChannel(mix, raw, windows, cu, color);
  }
  mix.orthogonal = is_colors_orthogonal(shownColors);
  const bool styledLayers = items.layersAsked && !look.layerStyles.empty();
  if (items.layersAsked && !styledLayers) return renderMix(mix, windows, raw, &items);
  tqv::FrameView rgb = look.is8bitRgb && windows.untouched && all && !restyled ? _passthrough_8bit_rgb(raw)
                                                                               : renderMix(mix, windows, raw, nullptr);
  if (styledLayers) blendLayers8(rgb, items, look.layerStyles);
  return rgb;
}

TileImage renderDerivedTile(const tqv::TqvReader& r, const TileItems& items, const TileDisplay& display,
                            const std::string& defaultFormat) {
  const auto dataRange = r.imageDataRange();
  const size_t n = items.channels.components();
  TileLook look{r.pictureMetadata().componentColors(), r.isRgb(), r.is8bitRgb(), display.selchannels,
                display.channelInMono};
  look.layerStyles = display.binstyle;
  const ChannelWindows windows = resolveChannelWindows(display.luts, n, dataRange, [&] {
    return std::pair{std::vector<double>(n, dataRange.first), std::vector<double>(n, dataRange.second)};
  });
  const tqv::FrameView rgb = renderTile(items, windows, look);
  auto [media, bytes] = _rgb_to_jpeg_bytes(rgb, display.format ? *display.format : defaultFormat);
  return {std::move(media), std::move(bytes)};
}

}  // namespace tqvserver
