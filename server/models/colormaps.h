// Colour maps for a single shown channel and the colour texts of display requests.
//
// A map is 256 colours; a channel drawn through a map takes, per pixel, the colour whose index
// is the byte the channel would have in grey (its windowed value after gamma × 255, truncated),
// so the map "grays" draws exactly the grey picture.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tqvserver {

struct ColorMap {
  std::string_view name;
  std::array<std::array<uint8_t, 3>, 256> colors;  // R, G, B per index
  /// HiLo: grey, but samples at or below the window's low end are drawn blue and those at or
  /// above its high end red (decided on the samples, not on the grey byte).
  bool marksWindowEnds = false;
};

/// The map of that name ("grays", "fire", "hilo", "viridis", "magma", "inferno", "cividis",
/// "ice"); ValueError "Unknown colour map: NAME" for any other text.
const ColorMap& colorMapNamed(std::string_view name);
/// Every map's name, in the order above.
std::vector<std::string> colorMapNames();

/// (r, g, b) fractions of an HTML colour text "#rrggbb" (either case); ValueError naming the text
/// ("Not a colour (#rrggbb): TEXT") for anything else. `what` names the value in the message.
std::array<double, 3> parseHtmlColor(std::string_view text, std::string_view what = "colour");

}  // namespace tqvserver
