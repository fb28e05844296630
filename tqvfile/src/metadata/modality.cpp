/*
 * Converts several notations of a modality into one set of flag bits, and such a set back into a
 * list of texts. Small integer codes, modality names and stored LV values each have their own way
 * in, and bits are combined with bitwise or. The tables are constant and serve as the single
 * source for both the list of names and the lookup by name.
 */
#include "tqvfile/metadata/modality.h"

#include <cmath>

#include "tqvfile/errors.h"

namespace tqv {
namespace {

using F = PicturePlaneModalityFlags;

// Pairs a flag with the text to_str_list gives for it.
struct NamedBit {
  uint64_t bit;
  const char* text;
};

// The order in which texts are produced (not bit order).
constexpr NamedBit kBitTexts[] = {
    {F::modFluorescence, "Fluorescence"},
    {F::modBrightfield, "Brightfield"},
    {F::modDarkfield, "Darkfield"},
    {F::modPhaseContrast, "Phase"},
    {F::modDIContrast, "DIC"},
    {F::modNAMC, "NAMC"},
    {F::modCamera, "Camera"},
    {F::modLaserScanConfocal, "LaserScanConfocal"},
    {F::modSpinDiskConfocal, "SpinDiskConfocal"},
    {F::modSweptFieldConfocalSlit, "SweptFieldConfocalSlit"},
    {F::modSweptFieldConfocalPinholes, "SweptFieldConfocalPinholes"},
    {F::modDSDConfocal, "DSDConfocal"},
    {F::modSIM, "SIM"},
    {F::modISIM, "ISIM"},
    {F::modRCM, "RCM"},
    {F::modSora, "SORA"},
    {F::modLiveSR, "LiveSR"},
    {F::modLightSheet, "LightSheet"},
    {F::modDeepSIM, "DeepSIM"},
    {F::modMultiPhotonFluo, "MultiPhotonFluo"},
    {F::modTIRF, "TIRF"},
    {F::modPMT, "PMT"},
    {F::modSpectral, "Spectral"},
    {F::modTULB_IF, "TULBIF"},
    {F::modTULB_NF, "TULBNF"},
    {F::modTransmitDetector, "TransmitDetector"},
    {F::modNonDescannedDetector, "NonDescannedDetector"},
    {F::modVirtualFilter, "VirtualFilter"},
    {F::modGaAsP, "GaAsP"},
    {F::modRemainder, "Remainder"},
    {F::modAUX, "AUX"},
    {F::modCustomDescChannel, "CustomDescChannel"},
    // modSTED has no text.
    {F::modGalvano, "Galvano"},
    {F::modResonant, "Resonant"},
    {F::modJV, "JV"},
    {F::modStorm, "Storm"},
    {F::modTORMEXDetector, "TORMEX"},
    {F::modPMT_IRGaAsP, "PMTIRGaAsP"},
    {F::modPMT_GaAs, "PMTGaAs"},
};

// Reduces a name to a form for comparison: hyphens, spaces and commas go, and ASCII letters become
// lower case. "Wide-field" and "wide field" both become "widefield", but "wide_field" keeps its
// underscore and does not match.
std::string normalized(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '-' || c == ' ' || c == ',') continue;
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

// Maps an integer code to flags without ever failing: negative codes and those above 12 are
// treated like code 0, as camera fluorescence.
PicturePlaneModalityFlags PicturePlaneModalityFlags::from_modality(int64_t mod) {
  switch (mod) {
    case 0:
      return modFluorescence | modCamera;
    case 1:
      return modBrightfield | modCamera;
    case 2:
      return modFluorescence | modLaserScanConfocal;
    case 3:
      return modFluorescence | modSpinDiskConfocal;
    case 4:
      return modFluorescence | modSweptFieldConfocalSlit;
    case 5:
      return modFluorescence | modMultiPhotonFluo | modLaserScanConfocal;
    // Codes 6 and 7 set no camera bit, while the names "Phase" and "DIC" in modality_string_map
    // do, so the two routes give different sets.
    case 6:
      return modBrightfield | modPhaseContrast;
    case 7:
      return modBrightfield | modDIContrast;
    case 8:
      return modFluorescence | modLaserScanConfocal | modSpectral;
    // Gives the same set as code 2, so the original code cannot be recovered from the flags.
    case 9:
      return modFluorescence | modLaserScanConfocal;
    case 10:
      return modFluorescence | modLaserScanConfocal | modTULB_IF;
    case 11:
      return modFluorescence | modLaserScanConfocal | modTULB_NF;
    case 12:
      return modFluorescence | modDSDConfocal;
    default:
      return modFluorescence | modCamera;
  }
}

// The table is built on the first call and shared afterwards. Its order is the order of
// modality_list, and its names must stay distinct after normalized(), because the lookup returns
// the first match.
const std::vector<std::pair<std::string, PicturePlaneModalityFlags>>& PicturePlaneModalityFlags::modality_string_map() {
  static const std::vector<std::pair<std::string, PicturePlaneModalityFlags>> table = {
      {"Undefined", 0},
      {"Wide-field", modFluorescence | modCamera},
      {"Brightfield", modBrightfield | modCamera},
      {"Phase", modBrightfield | modCamera | modPhaseContrast},
      {"DIC", modBrightfield | modCamera | modDIContrast},
      {"DarkField", modDarkfield | modCamera},
      {"TIRF", modFluorescence | modCamera | modTIRF},
      {"Confocal, Fluo", modFluorescence | modLaserScanConfocal},
      {"Confocal, Trans", modBrightfield | modLaserScanConfocal | modTransmitDetector},
      {"Multi-photon", modFluorescence | modLaserScanConfocal | modMultiPhotonFluo},
      {"SFC pinhole", modFluorescence | modSweptFieldConfocalPinholes},
      {"SFC slit", modFluorescence | modSweptFieldConfocalSlit},
      {"Spinning Disc", modFluorescence | modSpinDiskConfocal},
      {"DSD", modFluorescence | modDSDConfocal},
      {"VORIK", modFluorescence | modSIM},
      {"iSim", modFluorescence | modISIM},
      {"RCM", modFluorescence | modRCM},
      {"CSU W1-SoRa", modFluorescence | modSora},
      {"TORMEX", modFluorescence | modLaserScanConfocal | modTORMEXDetector},
  };
  return table;
}

std::vector<std::string> PicturePlaneModalityFlags::modality_list() {
  std::vector<std::string> names;
  for (const auto& [name, flags] : modality_string_map()) names.push_back(name);
  return names;
}

// Compares normalized forms on both sides, so "confocal fluo" finds "Confocal, Fluo". Empty or
// unmatched text throws ValueError, which quotes the text as the caller wrote it.
PicturePlaneModalityFlags PicturePlaneModalityFlags::from_modality_string(std::string_view text) {
  const std::string n = normalized(text);
  // "Unknown" has no table entry and is accepted only through this line.
  if (n == "undefined" || n == "unknown") return 0;
  for (const auto& [name, flags] : modality_string_map())
    if (normalized(name) == n) return flags;
  throw ValueError("Non-recognized modality string: " + std::string(text));
}

// Texts follow the order of kBitTexts; bits without an entry there add nothing, and a set of 0
// gives an empty list.
std::vector<std::string> PicturePlaneModalityFlags::to_str_list(uint64_t flags) {
  std::vector<std::string> out;
  for (const auto& b : kBitTexts)
    if (flags & b.bit) out.emplace_back(b.text);
  return out;
}

PicturePlaneModalityFlags LVTraits<PicturePlaneModalityFlags>::fromLV(const LVValue& v) {
  if (auto p = std::get_if<uint64_t>(&v.v)) return *p;
  // A writer that stored the set as a signed integer still means its bits.
  if (auto p = std::get_if<int64_t>(&v.v)) return static_cast<uint64_t>(*p);
  if (auto p = std::get_if<double>(&v.v)) {
    // Only whole numbers from 0 up to, but not including, 2^64 are converted, since casting a
    // double outside that range is undefined. NaN fails the first comparison; 8.0 gives 8, while
    // 8.5 throws.
    if (*p >= 0.0 && *p < 18446744073709551616.0 && *p == std::floor(*p)) return static_cast<uint64_t>(*p);
    throw ValueError("expected a modality flag set, got " + std::to_string(*p));
  }
  // A value of a wrong kind is a TypeError, whereas a number that cannot be a flag set is a
  // ValueError.
  throw TypeError("expected a modality flag set, got " + v.kindName());
}

}  // namespace tqv
