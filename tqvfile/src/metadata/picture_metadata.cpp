/*
 * Loads and interprets the metadata of a picture: its planes, their sample settings and the values
 * derived from them. Data enters through from_var, which decodes variant bytes and passes the
 * first record to from_map. The field tables tie stored keys to members, and the _post_init hooks
 * fold alternative keys into those members. makeValid instead replaces the planes with generated
 * ones. Planes refer to sample settings by index, so each lookup goes through sampleSettingsOf and
 * may give null.
 */
#include "tqvfile/metadata/picture_metadata.h"

#include <chrono>
#include <cstdio>

#include "tqvfile/variant.h"

namespace tqv {
namespace {

template <class T>
T fieldValue(const char* typeName, const char* key, const LVValue& v) {
  try {
    return LVTraits<T>::fromLV(v);
  } catch (const TqvError& e) {
    // No return follows the catch, so this function relies on fieldError not coming back.
    lvdetail::fieldError(typeName, key, e.what());
  }
}

// Handles ASCII only and ignores the locale, so bytes of multi-byte characters pass unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives 0 to 15, or -1 for any other character, which calculateColor takes as invalid.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// The current time as a Julian day number: days since the Unix epoch plus 2440587.5, the Julian
// date of 1970-01-01 00:00 UTC. Half a day after the epoch, 43200 seconds, gives 2440588.0.
double jdn_now() {
  using namespace std::chrono;
  const double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
  return seconds / 86400.0 + 2440587.5;
}

// Turns a colour name or six hex digits into a number with red in the lowest byte. "Orange" stands
// for #ffa500, so red 255, green 165 and blue 0 give 165 * 256 + 255 = 42495. Anything else throws
// ValueError.
uint32_t calculateColor(std::string_view text) {
  static constexpr std::pair<const char*, const char*> kNames[] = {
      {"Red", "#ff0000"},     {"Green", "#00ff00"},  {"Blue", "#0000ff"},  {"Yellow", "#ffff00"}, {"Cyan", "#00ffff"},
      {"Magenta", "#ff00ff"}, {"Black", "#000000"},  {"White", "#ffffff"}, {"Gray", "#808080"},   {"Orange", "#ffa500"},
      {"Pink", "#ffc0cb"},    {"Purple", "#800080"}, {"Brown", "#a52a2a"},
  };
  // Names match in any letter case, because the text is brought to the table's form first: "rED"
  // becomes "Red".
  std::string capitalized;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = lowerAscii(text[i]);
    capitalized.push_back(i == 0 && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  std::string_view html = text;
  for (const auto& [name, code] : kNames)
    if (capitalized == name) html = code;
  // The hash is optional, and only one is removed.
  if (!html.empty() && html.front() == '#') html.remove_prefix(1);
  int d[6];
  bool ok = html.size() == 6;
  // The length is checked first, so html[i] stays in range, and the loop stops at the first bad
  // digit. The throw below keeps unfilled entries of d from being read.
  for (size_t i = 0; ok && i < 6; ++i) ok = (d[i] = hexDigit(html[i])) >= 0;
  if (!ok) throw ValueError("Invalid HTML color string: '" + std::string(text) + "'");
  const uint32_t r = static_cast<uint32_t>(d[0] * 16 + d[1]);
  const uint32_t g = static_cast<uint32_t>(d[2] * 16 + d[3]);
  const uint32_t b = static_cast<uint32_t>(d[4] * 16 + d[5]);
  return b * 65536 + g * 256 + r;
}

// ---- PicturePlaneDesc ----------------------------------------------------------------------

const LVFieldTable<PicturePlaneDesc>& PicturePlaneDesc::lv_fields() {
  using R = PicturePlaneDesc;
  // The chip size is written by to_serializable_dict under its stored keys, last.
  static const LVFieldTable<R> t = {
      LV_field<R>("uiCompCount", &R::uiCompCount, LVType::UINT32),
      LV_field<R>("uiSampleIndex", &R::uiSampleIndex, LVType::UINT32),
      LV_field<R>("dObjCalibration1to1", &R::dObjCalibration1to1, LVType::DOUBLE),
      LV_field<R>("uiModalityMask", &R::uiModalityMask, LVType::UINT64),
      LV_field<R>("pFluorescentProbe", &R::pFluorescentProbe, LVType::LEVEL),
      LV_field<R>("pFilterPath", &R::pFilterPath, LVType::LEVEL),
      LV_field<R>("dLampVoltage", &R::dLampVoltage, LVType::DOUBLE),
      LV_field<R>("dFadingCorr", &R::dFadingCorr, LVType::DOUBLE),
      LV_field<R>("uiColor", &R::uiColor, LVType::UINT32),
      LV_field<R>("sDescription", &R::sDescription, LVType::STRING),
      LV_field<R>("dAcqTime", &R::dAcqTime, LVType::DOUBLE),
      LV_field<R>("dPinholeDiameter", &R::dPinholeDiameter, LVType::DOUBLE),
      LV_field<R>("iChannelSeriesIndex", &R::iChannelSeriesIndex, LVType::INT32),
      LV_field<R>("iCapturedPlaneIndex", &R::iCapturedPlaneIndex, LVType::INT32),
      LV_field<R>("sizeObjFullChip_cx", &R::sizeObjFullChip_cx, LVType::DO_NOT_ENCODE),
      LV_field<R>("sizeObjFullChip_cy", &R::sizeObjFullChip_cy, LVType::DO_NOT_ENCODE),
  };
  return t;
}

// Moves values stored under other keys into the members. The chip size needs this because its
// stored keys contain a dot and differ from the member names in the table.
void PicturePlaneDesc::_post_init() {
  if (auto v = _unknown_fields.pop("sizeObjFullChip.cx"))
    sizeObjFullChip_cx = fieldValue<int32_t>(kTypeName, "sizeObjFullChip.cx", *v);
  if (auto v = _unknown_fields.pop("sizeObjFullChip.cy"))
    sizeObjFullChip_cy = fieldValue<int32_t>(kTypeName, "sizeObjFullChip.cy", *v);
  // When an integer modality is present it replaces the mask read through the table; codes that
  // from_modality does not list become camera fluorescence.
  if (auto v = _unknown_fields.pop("eModality"))
    uiModalityMask = PicturePlaneModalityFlags::from_modality(fieldValue<int64_t>(kTypeName, "eModality", *v));
  // These values are dropped, so they are not kept as unknown fields.
  _unknown_fields.pop("sOpticalConfigName");
  _unknown_fields.pop("sOpticalConfigFull");
  _unknown_fields.pop("sCameraSetting");
}

// The table marks both chip members DO_NOT_ENCODE, so they are added here by hand. The keys must
// match those read in _post_init, or the chip size would be lost between writing and reading.
LVNode PicturePlaneDesc::to_serializable_dict(const std::string& parent_path) const {
  LVNode node = LVRecord<PicturePlaneDesc>::to_serializable_dict(parent_path);
  node.add(std::string("sizeObjFullChip.cy"), LVValue(sizeObjFullChip_cy), LVType::INT32);
  node.add(std::string("sizeObjFullChip.cx"), LVValue(sizeObjFullChip_cx), LVType::INT32);
  return node;
}

std::string PicturePlaneDesc::colorAsHtmlString() const {
  auto c = colorAsTuple();
  // Room for "#rrggbb" and the terminator, which is enough for components up to 255.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c[0], c[1], c[2]);
  return buf;
}

// Asks the probe's emission spectrum first, then the filters, and gives 0.0 when there is neither.
// An empty result can come only from those two sources, so callers must tell it apart from 0.0.
std::optional<double> PicturePlaneDesc::emissionWavelengthNm() const {
  return emission_.get([this]() -> std::optional<double> {
    if (pFluorescentProbe.m_EmissionSpectrum.count() > 0)
      return pFluorescentProbe.m_EmissionSpectrum.singleWavelength();
    if (!pFilterPath.m_pFilter.empty()) return pFilterPath.meanEmissionWavelength();
    return 0.0;
  });
}

// Also prefers the probe's own spectrum, but the filter fallback depends on the emission
// wavelength, since it picks the excitation closest to it. Without an emission value or without
// filters the result is 0.0.
std::optional<double> PicturePlaneDesc::excitationWavelengthNm() const {
  return excitation_.get([this]() -> std::optional<double> {
    if (pFluorescentProbe.m_ExcitationSpectrum.count() > 0)
      return pFluorescentProbe.m_ExcitationSpectrum.singleWavelength();
    std::optional<double> emission = emissionWavelengthNm();
    if (emission && !pFilterPath.m_pFilter.empty()) return pFilterPath.closestExcitationWavelength(*emission);
    return 0.0;
  });
}

// ---- PictureMetadataPicturePlanes ----------------------------------------------------------

const LVFieldTable<PictureMetadataPicturePlanes>& PictureMetadataPicturePlanes::lv_fields() {
  using R = PictureMetadataPicturePlanes;
  static const LVFieldTable<R> t = {
      LV_field<R>("uiCount", &R::uiCount, LVType::UINT32),
      LV_field<R>("uiCompCount", &R::uiCompCount, LVType::UINT32),
      LV_field<R>("sPlaneNew", &R::sPlaneNew, LVType::LEVEL),
      LV_field<R>("uiSampleCount", &R::uiSampleCount, LVType::UINT32),
      LV_field<R>("sSampleSetting", &R::sSampleSetting, LVType::LEVEL),
      LV_field<R>("sDescription", &R::sDescription, LVType::STRING),
      LV_field<R>("eRepresentation", &R::eRepresentation, LVType::UINT32),
      LV_field<R>("iExperimentSettingsCount", &R::iExperimentSettingsCount, LVType::INT32),
      LV_field<R>("sExperimentSetting", &R::sExperimentSetting, LVType::ENCODING_NOT_IMPLEMENTED),
      LV_field<R>("iStimulationSettingsCount", &R::iStimulationSettingsCount, LVType::INT32),
      LV_field<R>("sStimulationSetting", &R::sStimulationSetting, LVType::ENCODING_NOT_IMPLEMENTED),
  };
  return t;
}

void PictureMetadataPicturePlanes::_post_init() {
  // Older writers name the plane sequence "sPlane"; it wins over "sPlaneNew". Any other kind
  // of value under that key says nothing about planes and is kept aside.
  const LVValue* older = _unknown_fields.get("sPlane");
  if (older && (older->isMap() || older->isList())) {
    sPlaneNew = fieldValue<decltype(sPlaneNew)>(kTypeName, "sPlane", *older);
    // Removed only after the conversion, because the pointer refers to the value held in
    // _unknown_fields.
    _unknown_fields.pop("sPlane");
  }
}

// Replaces planes, counts and sample settings with defaults for the given number of components.
// One or three components share a single plane; other numbers get one plane per component, so 2
// gives "Channel_1" and "Channel_2", and 0 gives no planes.
void PictureMetadataPicturePlanes::makeValid(uint64_t comps, const LVMap& planeFields) {
  // Checked before anything is allocated or changed, so a huge count cannot reach reserve.
  if (comps > kMaxPlanes)
    throw ValueError("cannot make picture planes for " + std::to_string(comps) + " components (at most " +
                     std::to_string(kMaxPlanes) + ")");
  // A default plane serves to look up field names, so an unknown key throws while the record is
  // still untouched.
  const PicturePlaneDesc probe;
  for (const auto& key : planeFields.keys())
    if (!probe.contains(key)) throw ValueError("PicturePlaneDesc has no field '" + key + "'");

  auto makePlane = [&](uint32_t compCount, uint64_t mask, std::string description) {
    LVMap m{{"uiCompCount", compCount}, {"uiModalityMask", mask}, {"sDescription", std::move(description)}};
    // The caller's fields are set after the defaults, so that they take precedence over them.
    for (size_t i = 0; i < planeFields.size(); ++i) m.set(planeFields.keyAt(i), planeFields.valueAt(i));
    return PicturePlaneDesc::from_map(m);
  };
  decltype(sPlaneNew) planes;
  if (comps == 1 || comps == 3) {
    planes.push_back(
        makePlane(static_cast<uint32_t>(comps),
                  comps == 3 ? PicturePlaneModalityFlags::modBrightfield : PicturePlaneModalityFlags::modFluorescence,
                  comps == 3 ? "RGB" : "Mono"));
  } else {
    planes.reserve(comps);
    for (uint64_t i = 1; i <= comps; ++i)
      planes.push_back(makePlane(1, PicturePlaneModalityFlags::modFluorescence, "Channel_" + std::to_string(i)));
  }
  // The planes were built in a local sequence, so an error in from_map leaves the old ones in
  // place.
  sPlaneNew = std::move(planes);
  // The two counts differ for colour pictures: three components give one plane and a component
  // count of 3.
  uiCount = static_cast<uint32_t>(sPlaneNew.size());
  uiCompCount = static_cast<uint32_t>(comps);
  uiSampleCount = 1;
  // With a single default entry, only sample index 0 resolves in sampleSettingsOf.
  sSampleSetting = decltype(sSampleSetting){SampleSettings{}};
}

// The pointer refers into sSampleSetting, so it is valid only while that sequence is unchanged. An
// index past the end gives null, which callers must check.
const SampleSettings* PictureMetadataPicturePlanes::sampleSettingsOf(const PicturePlaneDesc& plane) const {
  return plane.uiSampleIndex < sSampleSetting.size() ? &sSampleSetting[plane.uiSampleIndex] : nullptr;
}

// ---- PictureMetadataPhysicalQuantity --------------------------------------------------------

const LVFieldTable<PictureMetadataPhysicalQuantity>& PictureMetadataPhysicalQuantity::lv_fields() {
  using R = PictureMetadataPhysicalQuantity;
  static const LVFieldTable<R> t = {
      LV_field<R>("wsName", &R::wsName, LVType::STRING),
      LV_field<R>("uiIntepretation", &R::uiIntepretation, LVType::ENCODING_NOT_IMPLEMENTED),
      LV_field<R>("dValue", &R::dValue, LVType::DOUBLE),
  };
  return t;
}

// ---- PictureMetadata -----------------------------------------------------------------------

const LVFieldTable<PictureMetadata>& PictureMetadata::lv_fields() {
  using R = PictureMetadata;
  static const LVFieldTable<R> t = {
      LV_field<R>("dTimeAbsolute", &R::dTimeAbsolute, LVType::DOUBLE),
      LV_field<R>("dTimeMSec", &R::dTimeMSec, LVType::DOUBLE),
      LV_field<R>("eTimeSource", &R::eTimeSource, LVType::INT32),
      LV_field<R>("dXPos", &R::dXPos, LVType::DOUBLE),
      LV_field<R>("dYPos", &R::dYPos, LVType::DOUBLE),
      LV_field<R>("uiRow", &R::uiRow, LVType::UINT32),
      LV_field<R>("uiCol", &R::uiCol, LVType::UINT32),
      LV_field<R>("dZPos", &R::dZPos, LVType::DOUBLE),
      LV_field<R>("bZPosAbsolute", &R::bZPosAbsolute, LVType::BOOL),
      LV_field<R>("dAngle", &R::dAngle, LVType::DOUBLE),
      LV_field<R>("sPicturePlanes", &R::sPicturePlanes, LVType::LEVEL),
      LV_field<R>("dTemperK", &R::dTemperK, LVType::DOUBLE),
      LV_field<R>("dCalibration", &R::dCalibration, LVType::DOUBLE),
      LV_field<R>("dAspect", &R::dAspect, LVType::DOUBLE),
      LV_field<R>("dCalibPrecision", &R::dCalibPrecision, LVType::DOUBLE),
      LV_field<R>("bCalibrated", &R::bCalibrated, LVType::BOOL),
      LV_field<R>("wsObjectiveName", &R::wsObjectiveName, LVType::STRING),
      LV_field<R>("dObjectiveMag", &R::dObjectiveMag, LVType::DOUBLE),
      LV_field<R>("dObjectiveNA", &R::dObjectiveNA, LVType::DOUBLE),
      LV_field<R>("dRefractIndex1", &R::dRefractIndex1, LVType::DOUBLE),
      LV_field<R>("dRefractIndex2", &R::dRefractIndex2, LVType::DOUBLE),
      LV_field<R>("dZoom", &R::dZoom, LVType::DOUBLE),
      LV_field<R>("pPhysicalVar", &R::pPhysicalVar, LVType::LEVEL),
      LV_field<R>("uiPhysicalVarCount", &R::uiPhysicalVarCount, LVType::UINT32),
      LV_field<R>("wsCustomData", &R::wsCustomData, LVType::STRING),
      LV_field<R>("ePictureXAxis", &R::ePictureXAxis, LVType::INT32),
      LV_field<R>("ePictureYAxis", &R::ePictureYAxis, LVType::INT32),
      LV_field<R>("dTimeAxisCalibration", &R::dTimeAxisCalibration, LVType::DOUBLE),
      LV_field<R>("dZAxisCalibration", &R::dZAxisCalibration, LVType::DOUBLE),
      LV_field<R>("dStgLgCT11", &R::dStgLgCT11, LVType::DOUBLE),
      LV_field<R>("dStgLgCT21", &R::dStgLgCT21, LVType::DOUBLE),
      LV_field<R>("dStgLgCT12", &R::dStgLgCT12, LVType::DOUBLE),
      LV_field<R>("dStgLgCT22", &R::dStgLgCT22, LVType::DOUBLE),
      LV_field<R>("baOpticalPathsCorrections", &R::baOpticalPathsCorrections, LVType::BYTEARRAY),
  };
  return t;
}

// Applies the single pinhole value to the planes, overwriting what each had read for itself. The
// planes must already be loaded at this point; with none, the value is dropped.
void PictureMetadata::_post_init() {
  // Older writers give one pinhole value for the whole picture; it is already a diameter.
  if (auto v = _unknown_fields.pop("dPinholeRadius")) {
    const double pinhole = fieldValue<double>(kTypeName, "dPinholeRadius", *v);
    for (auto& plane : sPicturePlanes.sPlaneNew) plane.dPinholeDiameter = pinhole;
  }
  _unknown_fields.pop("dProjectiveMag");
  // The key is matched character for character, so its spelling must stay as it is.
  _unknown_fields.pop("uiCon20(L");
  _unknown_fields.pop("sCameraSetting");
}

// Accepts a list or a map at the root and reads only its first entry. An empty or scalar root
// throws RuntimeError, and a first entry that is not a map throws ValueError.
PictureMetadata PictureMetadata::from_var(std::span<const uint8_t> data) {
  const LVValue root = decode_var(data);
  // Points into root, which therefore has to live until from_map is done.
  const LVValue* first = nullptr;
  if (root.isList() && !root.asList().empty())
    first = &root.asList().front();
  else if (root.isMap() && !root.asMap().empty())
    first = &root.asMap().valueAt(0);
  if (!first) throw RuntimeError("PictureMetadata: XML variant data holds no record");
  if (!first->isMap())
    throw ValueError("PictureMetadata: XML variant data holds " + first->kindName() + " where a record belongs");
  return from_map(first->asMap());
}

// Gives one name per plane; a plane with three components is called "RGB" whatever its description
// says.
std::vector<std::string> PictureMetadata::channelNames() const {
  std::vector<std::string> names;
  names.reserve(channels().size());
  for (const auto& p : channels()) names.push_back(p.uiCompCount == 3 ? std::string("RGB") : p.sDescription);
  return names;
}

// Gives one name per component instead of per plane: a three-component plane followed by one
// described as "X" yields Blue, Green, Red, X.
std::vector<std::string> PictureMetadata::componentNames() const {
  std::vector<std::string> names;
  names.reserve(channels().size());
  for (const auto& p : channels()) {
    if (p.uiCompCount == 3)
      names.insert(names.end(), {"Blue", "Green", "Red"});
    else
      names.push_back(p.sDescription);
  }
  return names;
}

// Expands planes in the same order as componentNames, so an index means the same component in both
// lists. A change to the blue, green, red order has to be made in both.
std::vector<std::array<double, 3>> PictureMetadata::componentColors() const {
  std::vector<std::array<double, 3>> colors;
  colors.reserve(channels().size());
  for (const auto& p : channels()) {
    if (p.uiCompCount == 3)
      colors.insert(colors.end(), {{0.0, 0.0, 1.0}, {0.0, 1.0, 0.0}, {1.0, 0.0, 0.0}});
    else
      colors.push_back(p.colorAsClampedTuple());
  }
  return colors;
}

// Negative indices count from the end: with 3 planes, -1 means plane 2, while -4 becomes -1 and
// gives null. Null also comes back when the plane exists but its sample index has no settings.
const SampleSettings* PictureMetadata::sampleSettings(int64_t plane) const {
  // The size is made signed first, as adding it to a negative index in unsigned arithmetic would
  // defeat the range check.
  const auto n = static_cast<int64_t>(channels().size());
  if (plane < 0) plane += n;
  if (plane < 0 || plane >= n) return nullptr;
  return sPicturePlanes.sampleSettingsOf(channels()[static_cast<size_t>(plane)]);
}

}  // namespace tqv
