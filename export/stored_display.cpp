/*
 * Turns the stored JSON record into one typed entry per channel. The record as a whole is accepted
 * or refused by its version and its number of windows; after that, a field that is missing or of
 * another type keeps the default from StoredDisplay or StoredChannel.
 */
#include "export/stored_display.h"

#include <cstdint>

namespace tqvexport {

std::optional<StoredDisplay> readStoredDisplay(const nlohmann::json& stored, size_t comps) {
  if (!stored.is_object() || stored.value("version", 0) != 1 || stored.contains("defaults")) return std::nullopt;
  const auto windows = stored.find("windows");
  // Windows belong to channels by position, so the sizes must match; this also keeps the index
  // into windows below in bounds.
  if (windows == stored.end() || !windows->is_array() || windows->size() != comps) return std::nullopt;
  StoredDisplay d;
  d.channels.resize(comps);
  if (const auto ch = stored.find("ch"); ch != stored.end() && ch->is_array()) {
    // A list hides everything it does not name: with 3 channels, [0, 2, 7] shows 0 and 2, hides 1
    // and ignores 7, and [] hides all. Null or absent leaves all visible.
    for (auto& c : d.channels) c.visible = false;
    for (const auto& i : *ch)
      if (i.is_number_integer() && i.get<int64_t>() >= 0 && static_cast<size_t>(i.get<int64_t>()) < comps)
        d.channels[static_cast<size_t>(i.get<int64_t>())].visible = true;
  }
  if (const auto m = stored.find("mono"); m != stored.end() && m->is_boolean()) d.mono = m->get<bool>();
  const nlohmann::json* looks = nullptr;
  if (const auto l = stored.find("looks"); l != stored.end() && l->is_object())
    if (const auto c = l->find("channels"); c != l->end() && c->is_array()) looks = &*c;
  auto text = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  for (size_t c = 0; c < comps; ++c) {
    StoredChannel& out = d.channels[c];
    const auto& w = (*windows)[c];
    if (w.is_object()) {
      if (const auto it = w.find("low"); it != w.end() && it->is_number()) out.low = it->get<double>();
      if (const auto it = w.find("high"); it != w.end() && it->is_number()) out.high = it->get<double>();
      if (const auto it = w.find("gamma"); it != w.end() && it->is_number()) out.gamma = it->get<double>();
    }
    // Looks may have fewer entries than channels, and indexing a const array is unchecked.
    if (looks && c < looks->size() && (*looks)[c].is_object()) {
      const auto& lc = (*looks)[c];
      out.color = text(lc, "color");
      out.colormap = text(lc, "colormap");
      if (const auto it = lc.find("invert"); it != lc.end() && it->is_boolean()) out.invert = it->get<bool>();
    }
  }
  return d;
}

}  // namespace tqvexport
