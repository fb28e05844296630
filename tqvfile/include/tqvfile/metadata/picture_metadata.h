// Picture metadata: how the frames of a file were acquired, and above all its picture planes
// (the channels of a frame) with their names, colours, modality, probe, filter path and
// sample settings.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tqvfile/metadata/keyed_sequence.h"
#include "tqvfile/metadata/modality.h"
#include "tqvfile/metadata/optics.h"
#include "tqvfile/metadata/sample_settings.h"
#include "tqvfile/records.h"

namespace tqv {

enum class PictureMetadataTimeSourceType : int32_t { etsSW = 0, etsNIDAQ = 1 };
inline bool lvEnumValid(PictureMetadataTimeSourceType, int64_t v) { return v >= 0 && v <= 1; }
inline const char* lvEnumName(PictureMetadataTimeSourceType) { return "PictureMetadataTimeSourceType"; }

enum class PictureMetadataAxisDescription : int32_t { eaxdX = 0, eaxdY = 1, eaxdT = 2, eaxdZ = 3, eaxdPoint = 4 };
inline bool lvEnumValid(PictureMetadataAxisDescription, int64_t v) { return v >= 0 && v <= 4; }
inline const char* lvEnumName(PictureMetadataAxisDescription) { return "PictureMetadataAxisDescription"; }

enum class PictureMetadataPicturePlanesRepresentation : uint32_t { eRepDefault = 0, eRepHDR = 2 };
inline bool lvEnumValid(PictureMetadataPicturePlanesRepresentation, int64_t v) { return v == 0 || v == 2; }
inline const char* lvEnumName(PictureMetadataPicturePlanesRepresentation) {
  return "PictureMetadataPicturePlanesRepresentation";
}

/// The current time as a Julian day number.
double jdn_now();

/// Colour integer (red in bits 0-7, green 8-15, blue 16-23) of a colour name ("red", "Gray",
/// ...) or an HTML colour "#rrggbb"; ValueError "Invalid HTML color string: '<text>'" otherwise.
uint32_t calculateColor(std::string_view text);

/// A value computed on first use and remembered. Concurrent first uses may both compute it;
/// they store equal values. A copy starts empty, so a copied record that is then changed
/// never reports a value of the original.
class RememberedWavelength {
 public:
  RememberedWavelength() = default;
  RememberedWavelength(const RememberedWavelength&) noexcept {}
  RememberedWavelength& operator=(const RememberedWavelength&) noexcept {
    state_.store(kUnknown, std::memory_order_relaxed);
    return *this;
  }
  template <class F>
  std::optional<double> get(F&& compute) const {
    int s = state_.load(std::memory_order_acquire);
    if (s == kUnknown) {
      std::optional<double> v = compute();
      value_.store(v.value_or(0.0), std::memory_order_relaxed);
      state_.store(v ? kPresent : kAbsent, std::memory_order_release);
      return v;
    }
    if (s == kAbsent) return std::nullopt;
    return value_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr int kUnknown = 0, kAbsent = 1, kPresent = 2;
  mutable std::atomic<int> state_{kUnknown};
  mutable std::atomic<double> value_{0.0};
};

/// One picture plane (channel).
struct PicturePlaneDesc : LVRecord<PicturePlaneDesc> {
  static constexpr const char* kTypeName = "PicturePlaneDesc";
  static constexpr bool kStrict = false;
  static constexpr uint32_t kDefaultColor = 16738818;  // red 2, green 106, blue 255

  uint32_t uiCompCount = 1;
  uint32_t uiSampleIndex = 0;
  double dObjCalibration1to1 = 0.0;
  PicturePlaneModalityFlags uiModalityMask = PicturePlaneModalityFlags::modFluorescence;
  FluorescentProbe pFluorescentProbe;
  OpticalFilterPath pFilterPath;
  double dLampVoltage = 0.0;
  double dFadingCorr = 0.0;
  uint32_t uiColor = kDefaultColor;
  std::string sDescription;  // channel name
  double dAcqTime = 0.0;
  double dPinholeDiameter = -1.0;
  int32_t iChannelSeriesIndex = -1;
  int32_t iCapturedPlaneIndex = -1;
  int32_t sizeObjFullChip_cx = 0;  // stored as "sizeObjFullChip.cx"
  int32_t sizeObjFullChip_cy = 0;  // stored as "sizeObjFullChip.cy"

  static const LVFieldTable<PicturePlaneDesc>& lv_fields();
  /// Takes the stored chip size keys and the older single modality ("eModality"), and drops
  /// keys of older writers whose content is not kept.
  void _post_init();
  /// The fields in declaration order, then "sizeObjFullChip.cy" and "sizeObjFullChip.cx".
  LVNode to_serializable_dict(const std::string& parent_path = "") const;

  // Colour forms of uiColor (bits 24-31 ignored).
  std::array<int, 3> colorAsTuple() const {
    return {static_cast<int>(uiColor & 0xFF), static_cast<int>((uiColor >> 8) & 0xFF),
            static_cast<int>((uiColor >> 16) & 0xFF)};
  }
  std::array<double, 3> colorAsClampedTuple() const {
    auto c = colorAsTuple();
    return {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0};
  }
  /// "#rrggbb" in lower case.
  std::string colorAsHtmlString() const;

  // Modality.
  bool isFluorescence() const { return (uiModalityMask & PicturePlaneModalityFlags::modFluorescence) != 0; }
  bool isBrightfield() const { return (uiModalityMask & PicturePlaneModalityFlags::modBrightfield) != 0; }
  bool isDarkfield() const { return (uiModalityMask & PicturePlaneModalityFlags::modDarkfield) != 0; }
  bool isContrast() const { return (uiModalityMask & PicturePlaneModalityFlags::modMaskContrast) != 0; }
  std::vector<std::string> modalityList() const { return PicturePlaneModalityFlags::to_str_list(uiModalityMask); }

  /// Emission and excitation wavelength (nm) from the probe or the filter path; computed on
  /// first request and remembered for this plane.
  std::optional<double> emissionWavelengthNm() const;
  std::optional<double> excitationWavelengthNm() const;

 private:
  RememberedWavelength emission_;
  RememberedWavelength excitation_;
};

struct PictureMetadataPicturePlanes : LVRecord<PictureMetadataPicturePlanes> {
  static constexpr const char* kTypeName = "PictureMetadataPicturePlanes";
  static constexpr bool kStrict = false;
  /// makeValid refuses component counts above this (a damaged count must not make it
  /// allocate without bound).
  static constexpr uint64_t kMaxPlanes = 16384;

  uint32_t uiCount = 0;
  uint32_t uiCompCount = 0;
  LVSeq<PicturePlaneDesc, LVSeqNamedByKeyNumber> sPlaneNew;
  uint32_t uiSampleCount = 0;
  LVSeq<SampleSettings, LVSeqNamedStored> sSampleSetting;
  std::string sDescription;
  PictureMetadataPicturePlanesRepresentation eRepresentation = PictureMetadataPicturePlanesRepresentation::eRepDefault;
  int32_t iExperimentSettingsCount = 0;
  LVValue sExperimentSetting = LVMap{};  // held as read, never written
  int32_t iStimulationSettingsCount = 0;
  LVValue sStimulationSetting = LVMap{};  // held as read, never written

  static const LVFieldTable<PictureMetadataPicturePlanes>& lv_fields();
  /// Planes stored under the older name "sPlane" replace sPlaneNew.
  void _post_init();

  /// 0 < uiCount <= uiCompCount and uiCount is the number of planes.
  bool valid() const { return uiCount > 0 && uiCount <= uiCompCount && uiCount == sPlaneNew.size(); }
  /// Rebuilds the planes and sample settings for a component count: one "RGB" or "Mono" plane
  /// for 3 or 1 components, else "Channel_1", "Channel_2", ... The fields given in planeFields
  /// (keys of PicturePlaneDesc fields) override the generated values of every plane; a key
  /// that names no field is a ValueError, as is a count above kMaxPlanes.
  void makeValid(uint64_t comps, const LVMap& planeFields = {});

  /// The sample setting at the plane's uiSampleIndex, or null.
  const SampleSettings* sampleSettingsOf(const PicturePlaneDesc& plane) const;

  /// The acquisition-details table: {"coldefs", "groups", "rowdata"}.
  nlohmann::ordered_json to_table() const;
};

/// A named physical quantity recorded with the picture.
struct PictureMetadataPhysicalQuantity : LVRecord<PictureMetadataPhysicalQuantity> {
  static constexpr const char* kTypeName = "PictureMetadataPhysicalQuantity";
  static constexpr bool kStrict = true;

  std::string wsName;
  LVValue uiIntepretation = int64_t{0};  // held as read, never written
  double dValue = 0.0;

  static const LVFieldTable<PictureMetadataPhysicalQuantity>& lv_fields();
};

struct PictureMetadata : LVRecord<PictureMetadata> {
  static constexpr const char* kTypeName = "PictureMetadata";
  static constexpr const char* kLVKey = "SQxPictureMetadata";
  static constexpr bool kStrict = false;

  double dTimeAbsolute = jdn_now();
  double dTimeMSec = 0.0;
  PictureMetadataTimeSourceType eTimeSource = PictureMetadataTimeSourceType::etsSW;
  double dXPos = 0.0;
  double dYPos = 0.0;
  uint32_t uiRow = 0;
  uint32_t uiCol = 0;
  double dZPos = 0.0;
  bool bZPosAbsolute = false;
  double dAngle = 0.0;
  PictureMetadataPicturePlanes sPicturePlanes;
  double dTemperK = 293.0;
  double dCalibration = -1.0;  // µm per pixel
  double dAspect = -1.0;
  double dCalibPrecision = -1.0;
  bool bCalibrated = false;
  std::string wsObjectiveName;
  double dObjectiveMag = -1.0;
  double dObjectiveNA = -1.0;
  double dRefractIndex1 = -1.0;
  double dRefractIndex2 = -1.0;
  double dZoom = -1.0;
  LVSeq<PictureMetadataPhysicalQuantity> pPhysicalVar;
  uint32_t uiPhysicalVarCount = 0;
  std::string wsCustomData;
  PictureMetadataAxisDescription ePictureXAxis = PictureMetadataAxisDescription::eaxdX;
  PictureMetadataAxisDescription ePictureYAxis = PictureMetadataAxisDescription::eaxdY;
  double dTimeAxisCalibration = -1.0;
  double dZAxisCalibration = -1.0;
  double dStgLgCT11 = 1.0;
  double dStgLgCT21 = 0.0;
  double dStgLgCT12 = 0.0;
  double dStgLgCT22 = 1.0;
  LVBytes baOpticalPathsCorrections;

  static const LVFieldTable<PictureMetadata>& lv_fields();
  /// Takes the older "dPinholeRadius" into every plane and drops keys of older writers.
  void _post_init();

  /// Decodes an XML variant chunk, whose root holds the record as its first element;
  /// RuntimeError when the root holds no element.
  static PictureMetadata from_var(std::span<const uint8_t> data);
  static PictureMetadata from_var(std::string_view data) {
    return from_var(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }

  bool valid() const { return sPicturePlanes.valid(); }
  void makeValid(uint64_t comps, const LVMap& planeFields = {}) { sPicturePlanes.makeValid(comps, planeFields); }

  // Channels and colours.
  bool isRgb() const { return sPicturePlanes.uiCount == 1 && sPicturePlanes.uiCompCount == 3; }
  const std::vector<PicturePlaneDesc>& channels() const { return sPicturePlanes.sPlaneNew; }
  /// "RGB" for a three-component plane, else the plane's description.
  std::vector<std::string> channelNames() const;
  /// One name per component: "Blue", "Green", "Red" for a three-component plane.
  std::vector<std::string> componentNames() const;
  /// One RGB fraction triple per component; pure blue, green, red for a three-component plane.
  std::vector<std::array<double, 3>> componentColors() const;

  // The sample setting of a plane, by index (negative counts from the end) or by record, and
  // its properties with fallbacks ("", -1.0, empty) when there is none.
  const SampleSettings* sampleSettings(int64_t plane = 0) const;
  const SampleSettings* sampleSettings(const PicturePlaneDesc& plane) const {
    return sPicturePlanes.sampleSettingsOf(plane);
  }
  template <class P = int64_t>
  std::string cameraName(const P& plane = 0) const {
    const SampleSettings* s = sampleSettings(plane);
    return s ? s->cameraName() : std::string();
  }
  template <class P = int64_t>
  std::string microscopeName(const P& plane = 0) const {
    const SampleSettings* s = sampleSettings(plane);
    return s ? s->microscopeName() : std::string();
  }
  template <class P = int64_t>
  std::string objectiveName(const P& plane = 0) const {
    const SampleSettings* s = sampleSettings(plane);
    return s ? s->objectiveName() : std::string();
  }
  template <class P = int64_t>
  double objectiveMagnification(const P& plane = 0) const {
    const SampleSettings* s = sampleSettings(plane);
    return s ? s->objectiveMagnification() : -1.0;
  }
  template <class P = int64_t>
  double objectiveNumericAperture(const P& plane = 0) const {
    const SampleSettings* s = sampleSettings(plane);
    return s ? s->objectiveNumericAperture() : -1.0;
  }
  template <class P = int64_t>
  double refractiveIndex(const P& plane = 0) const {
    const SampleSettings* s = sampleSettings(plane);
    return s ? s->refractiveIndex() : -1.0;
  }
  template <class P = int64_t>
  std::vector<std::string> opticalConfigurations(const P& plane = 0) const {
    const SampleSettings* s = sampleSettings(plane);
    return s ? s->opticalConfigurations() : std::vector<std::string>{};
  }
};

}  // namespace tqv
