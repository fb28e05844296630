/*
 * Binds stored field names to the members of the sample settings structs, together with the type
 * tag that goes with each name. Each lv_fields() builds its table once and returns the same
 * reference on later calls. SampleSettings is the outer record: its camera, device, objective and
 * optical-configuration entries are tagged LEVEL, the rest carry plain value tags. _post_init()
 * then drops two keys from its unknown fields, and opticalConfigurations() reduces the nested list
 * to names.
 */
#include "tqvfile/metadata/sample_settings.h"

namespace tqv {

const LVFieldTable<CameraSetting>& CameraSetting::lv_fields() {
  using R = CameraSetting;
  // A function-local static is initialised on the first call, and C++ makes that thread-safe, so
  // the reference stays valid until static destruction. The string is the lookup name and the
  // member pointer its target: when a member is renamed, the string has to stay as it is.
  static const LVFieldTable<R> t = {
      LV_field<R>("CameraUniqueName", &R::CameraUniqueName, LVType::STRING),
      LV_field<R>("CameraUserName", &R::CameraUserName, LVType::STRING),
      LV_field<R>("CameraFamilyName", &R::CameraFamilyName, LVType::STRING),
      LV_field<R>("OverloadedUniqueName", &R::OverloadedUniqueName, LVType::STRING),
  };
  return t;
}

const LVFieldTable<DeviceSetting>& DeviceSetting::lv_fields() {
  using R = DeviceSetting;
  static const LVFieldTable<R> t = {
      LV_field<R>("m_sMicroscopeFullName", &R::m_sMicroscopeFullName, LVType::STRING),
      LV_field<R>("m_sMicroscopeShortName", &R::m_sMicroscopeShortName, LVType::STRING),
      LV_field<R>("m_sMicroscopePhysFullName", &R::m_sMicroscopePhysFullName, LVType::STRING),
      LV_field<R>("m_sMicroscopePhysShortName", &R::m_sMicroscopePhysShortName, LVType::STRING),
      LV_field<R>("m_vectMicroscope_size", &R::m_vectMicroscope_size, LVType::INT32),
      LV_field<R>("m_iMicroscopeUse", &R::m_iMicroscopeUse, LVType::INT32),
      LV_field<R>("m_ibMicroscopeExist", &R::m_ibMicroscopeExist, LVType::INT32),
  };
  return t;
}

const LVFieldTable<ObjectiveSetting>& ObjectiveSetting::lv_fields() {
  using R = ObjectiveSetting;
  // The tag cannot be read off a name's prefix: bTiltingNosepiece is BOOL here, while
  // m_ibMicroscopeExist in the device table is INT32.
  static const LVFieldTable<R> t = {
      LV_field<R>("wsObjectiveName", &R::wsObjectiveName, LVType::STRING),
      LV_field<R>("wsObjectiveCode", &R::wsObjectiveCode, LVType::STRING),
      LV_field<R>("dObjectiveMag", &R::dObjectiveMag, LVType::DOUBLE),
      LV_field<R>("dObjectiveNA", &R::dObjectiveNA, LVType::DOUBLE),
      LV_field<R>("dRefractIndex", &R::dRefractIndex, LVType::DOUBLE),
      LV_field<R>("bTiltingNosepiece", &R::bTiltingNosepiece, LVType::BOOL),
      LV_field<R>("dHorizontalAngle", &R::dHorizontalAngle, LVType::DOUBLE),
      LV_field<R>("dVerticalAngle", &R::dVerticalAngle, LVType::DOUBLE),
      LV_field<R>("dOpticalAxis", &R::dOpticalAxis, LVType::DOUBLE),
  };
  return t;
}

const LVFieldTable<SampleSettingsOC>& SampleSettingsOC::lv_fields() {
  using R = SampleSettingsOC;
  static const LVFieldTable<R> t = {
      LV_field<R>("uiOCTypeKey", &R::uiOCTypeKey, LVType::UINT32),
      LV_field<R>("sOpticalConfigName", &R::sOpticalConfigName, LVType::STRING),
  };
  return t;
}

const LVFieldTable<SampleSettings>& SampleSettings::lv_fields() {
  using R = SampleSettings;
  // matCameraToStage is listed although its tag is ENCODING_NOT_IMPLEMENTED, which keeps its name
  // in the table.
  static const LVFieldTable<R> t = {
      LV_field<R>("pCameraSetting", &R::pCameraSetting, LVType::LEVEL),
      LV_field<R>("pDeviceSetting", &R::pDeviceSetting, LVType::LEVEL),
      LV_field<R>("pObjectiveSetting", &R::pObjectiveSetting, LVType::LEVEL),
      LV_field<R>("sOpticalConfigs", &R::sOpticalConfigs, LVType::LEVEL),
      LV_field<R>("sSpecSettings", &R::sSpecSettings, LVType::STRING),
      LV_field<R>("uiModeFQ", &R::uiModeFQ, LVType::UINT32),
      LV_field<R>("baScanArea", &R::baScanArea, LVType::BYTEARRAY),
      LV_field<R>("matCameraToStage", &R::matCameraToStage, LVType::ENCODING_NOT_IMPLEMENTED),
      LV_field<R>("dExposureTime", &R::dExposureTime, LVType::DOUBLE),
      LV_field<R>("dScalingToIntensity", &R::dScalingToIntensity, LVType::DOUBLE),
      LV_field<R>("dRelayLensZoom", &R::dRelayLensZoom, LVType::DOUBLE),
      LV_field<R>("dObjectiveToPinholeZoom", &R::dObjectiveToPinholeZoom, LVType::DOUBLE),
      LV_field<R>("uiOpticalConfigs", &R::uiOpticalConfigs, LVType::UINT32),
      LV_field<R>("dZOffset", &R::dZOffset, LVType::DOUBLE),
      LV_field<R>("dCalibration1To1", &R::dCalibration1To1, LVType::DOUBLE),
      LV_field<R>("dCameraCalibrationZoom", &R::dCameraCalibrationZoom, LVType::DOUBLE),
  };
  return t;
}

void SampleSettings::_post_init() {
  // Neither key has an entry in the table above, so both are removed by hand; other unlisted names
  // stay in _unknown_fields.
  _unknown_fields.pop("eRepresentation");
  _unknown_fields.pop("sOpticalConfigName");
}

std::vector<std::string> SampleSettings::opticalConfigurations() const {
  std::vector<std::string> names;
  // A null sOpticalConfigs gives an empty list, not an error.
  if (!sOpticalConfigs) return names;
  names.reserve(sOpticalConfigs->size());
  // Order, duplicates and empty names are kept, so an index into the result is also an index into
  // sOpticalConfigs.
  for (const auto& oc : *sOpticalConfigs) names.push_back(oc.sOpticalConfigName);
  return names;
}

}  // namespace tqv
