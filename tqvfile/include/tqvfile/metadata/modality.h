// How the light of a picture plane was produced and detected: the 64-bit flag set of current
// files, the single value of older files, and their human-readable texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tqvfile/records.h"

namespace tqv {

/// The single-value modality of older files.
enum class PicturePlaneModality : int32_t {
  eModWidefieldFluo = 0,
  eModBrightfield = 1,
  eModLaserScanConfocal = 2,
  eModSpinDiskConfocal = 3,
  eModSweptFieldConfocal = 4,
  eModMultiPhotonFluo = 5,
  eModPhaseContrast = 6,
  eModDIContrast = 7,
  eModSpectralConfocal = 8,
  eModTULBConfocal = 9,
  eModTULBConfocalIF = 10,
  eModTULBConfocalNF = 11,
  eModDSDConfocal = 12,
};
inline bool lvEnumValid(PicturePlaneModality, int64_t v) { return v >= 0 && v <= 12; }
inline const char* lvEnumName(PicturePlaneModality) { return "PicturePlaneModality"; }

/// A set of modality flags. Every combination of the 64 bits is a valid value, including bits
/// that have no name; the value converts to and from its integer freely.
struct PicturePlaneModalityFlags {
  uint64_t value = 0;

  constexpr PicturePlaneModalityFlags() = default;
  constexpr PicturePlaneModalityFlags(uint64_t v) : value(v) {}
  constexpr operator uint64_t() const { return value; }

  static constexpr uint64_t modFluorescence = uint64_t{1} << 0;
  static constexpr uint64_t modBrightfield = uint64_t{1} << 1;
  static constexpr uint64_t modDarkfield = uint64_t{1} << 2;
  static constexpr uint64_t modNAMC = uint64_t{1} << 3;
  static constexpr uint64_t modPhaseContrast = uint64_t{1} << 4;
  static constexpr uint64_t modDIContrast = uint64_t{1} << 5;
  static constexpr uint64_t modRCM = uint64_t{1} << 6;
  static constexpr uint64_t modCamera = uint64_t{1} << 8;
  static constexpr uint64_t modLaserScanConfocal = uint64_t{1} << 9;
  static constexpr uint64_t modSpinDiskConfocal = uint64_t{1} << 10;
  static constexpr uint64_t modSweptFieldConfocalSlit = uint64_t{1} << 11;
  static constexpr uint64_t modSweptFieldConfocalPinholes = uint64_t{1} << 12;
  static constexpr uint64_t modDSDConfocal = uint64_t{1} << 13;
  static constexpr uint64_t modSIM = uint64_t{1} << 14;
  static constexpr uint64_t modISIM = uint64_t{1} << 15;
  static constexpr uint64_t modMultiPhotonFluo = uint64_t{1} << 16;
  static constexpr uint64_t modTIRF = uint64_t{1} << 17;
  static constexpr uint64_t modLiveSR = uint64_t{1} << 18;
  static constexpr uint64_t modLightSheet = uint64_t{1} << 19;
  static constexpr uint64_t modPMT = uint64_t{1} << 20;
  static constexpr uint64_t modSpectral = uint64_t{1} << 21;
  static constexpr uint64_t modTULB_IF = uint64_t{1} << 22;
  static constexpr uint64_t modTULB_NF = uint64_t{1} << 23;
  static constexpr uint64_t modTransmitDetector = uint64_t{1} << 24;
  static constexpr uint64_t modNonDescannedDetector = uint64_t{1} << 25;
  static constexpr uint64_t modVirtualFilter = uint64_t{1} << 26;
  static constexpr uint64_t modGaAsP = uint64_t{1} << 27;
  static constexpr uint64_t modRemainder = uint64_t{1} << 28;
  static constexpr uint64_t modAUX = uint64_t{1} << 29;
  static constexpr uint64_t modSora = uint64_t{1} << 30;
  static constexpr uint64_t modCustomDescChannel = uint64_t{1} << 31;
  static constexpr uint64_t modSTED = uint64_t{1} << 32;
  static constexpr uint64_t modGalvano = uint64_t{1} << 33;
  static constexpr uint64_t modResonant = uint64_t{1} << 34;
  static constexpr uint64_t modJV = uint64_t{1} << 35;
  static constexpr uint64_t modStorm = uint64_t{1} << 36;
  static constexpr uint64_t modDeepSIM = uint64_t{1} << 37;
  static constexpr uint64_t modTORMEXDetector = uint64_t{1} << 38;
  static constexpr uint64_t modPMT_IRGaAsP = uint64_t{1} << 39;
  static constexpr uint64_t modPMT_GaAs = uint64_t{1} << 40;

  static constexpr uint64_t modMaskLight = modFluorescence | modBrightfield | modDarkfield;
  static constexpr uint64_t modMaskContrast = modPhaseContrast | modDIContrast | modNAMC;
  static constexpr uint64_t modMaskAcqHWType = modCamera | modLaserScanConfocal | modSpinDiskConfocal |
                                               modSweptFieldConfocalSlit | modSweptFieldConfocalPinholes |
                                               modDSDConfocal | modRCM | modDeepSIM | modISIM | modSora | modLiveSR |
                                               modLightSheet;
  static constexpr uint64_t modMaskDetector = modSpectral | modTULB_IF | modTULB_NF | modTransmitDetector |
                                              modNonDescannedDetector | modVirtualFilter | modAUX | modTORMEXDetector;

  /// Flags of an older single modality value; values it does not know give wide-field
  /// fluorescence (modFluorescence | modCamera).
  static PicturePlaneModalityFlags from_modality(int64_t mod);
  static PicturePlaneModalityFlags from_modality(PicturePlaneModality mod) {
    return from_modality(static_cast<int64_t>(mod));
  }
  /// The 19 modality names with their flags, "Undefined" first.
  static const std::vector<std::pair<std::string, PicturePlaneModalityFlags>>& modality_string_map();
  static std::vector<std::string> modality_list();
  /// Flags of a modality name, compared without case, "-", blanks and ","; "undefined" and
  /// "unknown" give 0. Throws ValueError "Non-recognized modality string: <text>" otherwise.
  static PicturePlaneModalityFlags from_modality_string(std::string_view text);
  /// Texts of the named bits that are set, in a fixed order (not bit order).
  static std::vector<std::string> to_str_list(uint64_t flags);
};

/// Flags are stored as one unsigned 64-bit integer and keep every bit.
template <>
struct LVTraits<PicturePlaneModalityFlags> {
  static PicturePlaneModalityFlags fromLV(const LVValue& v);
  static LVValue toPlain(PicturePlaneModalityFlags f) { return LVValue(f.value); }
  static LVSerialized serialize(PicturePlaneModalityFlags f, LVType t, const std::string&, const std::string&) {
    return {LVSerialized::Scalar, LVValue(f.value), t, {}};
  }
};

}  // namespace tqv
