// The hardware state under which picture planes were captured: camera, microscope, objective
// and optical configurations, with a few acquisition parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tqvfile/metadata/keyed_sequence.h"
#include "tqvfile/records.h"

namespace tqv {

// Lenient record: a key that names no field is set aside in _unknown_fields, and since encoding
// walks only lv_fields(), such keys are not written back.
struct CameraSetting : LVRecord<CameraSetting> {
  static constexpr const char* kTypeName = "CameraSetting";
  static constexpr bool kStrict = false;

  std::string CameraUniqueName;
  std::string CameraUserName;  // the name shown
  std::string CameraFamilyName;
  std::string OverloadedUniqueName;

  // This table drives reading, writing and operator==, so a member without an entry here would be
  // neither filled, encoded nor compared.
  static const LVFieldTable<CameraSetting>& lv_fields();
};

/// The microscope.
struct DeviceSetting : LVRecord<DeviceSetting> {
  static constexpr const char* kTypeName = "DeviceSetting";
  static constexpr bool kStrict = false;

  std::string m_sMicroscopeFullName;
  std::string m_sMicroscopeShortName;
  std::string m_sMicroscopePhysFullName;
  std::string m_sMicroscopePhysShortName;
  // Integer fields also accept a whole-valued double within range: 3.0 is read as 3, while 3.5 or
  // 2147483648.0 raises an error naming the record and key.
  int32_t m_vectMicroscope_size = 0;
  int32_t m_iMicroscopeUse = 0;
  int32_t m_ibMicroscopeExist = 0;

  static const LVFieldTable<DeviceSetting>& lv_fields();
};

// Strict, unlike the camera and microscope records: one unexpected key makes from_map fail, and
// with it the SampleSettings being built around it.
struct ObjectiveSetting : LVRecord<ObjectiveSetting> {
  static constexpr const char* kTypeName = "ObjectiveSetting";
  static constexpr bool kStrict = true;

  std::string wsObjectiveName;
  std::string wsObjectiveCode;
  double dObjectiveMag = 0.0;
  double dObjectiveNA = 0.0;
  double dRefractIndex = 0.0;
  bool bTiltingNosepiece = false;
  double dHorizontalAngle = 0.0;
  double dVerticalAngle = 0.0;
  double dOpticalAxis = 0.0;

  static const LVFieldTable<ObjectiveSetting>& lv_fields();
};

/// One optical configuration.
struct SampleSettingsOC : LVRecord<SampleSettingsOC> {
  static constexpr const char* kTypeName = "SampleSettingsOC";
  static constexpr bool kStrict = true;

  uint32_t uiOCTypeKey = 0;
  std::string sOpticalConfigName;

  static const LVFieldTable<SampleSettingsOC>& lv_fields();
};

// Planes refer to a setting by their uiSampleIndex, so several planes can share one.
struct SampleSettings : LVRecord<SampleSettings> {
  static constexpr const char* kTypeName = "SampleSettings";
  static constexpr bool kStrict = false;

  // A null stored for any of these three nested records yields a record with all defaults.
  CameraSetting pCameraSetting;
  DeviceSetting pDeviceSetting;
  ObjectiveSetting pObjectiveSetting;
  /// Absent when stored as a mapping with an item that is not a configuration.
  std::optional<LVSeq<SampleSettingsOC, LVSeqStoredOrAbsent>> sOpticalConfigs =
      LVSeq<SampleSettingsOC, LVSeqStoredOrAbsent>{};
  std::string sSpecSettings;
  uint32_t uiModeFQ = 0;
  // A stored string is accepted too; its characters become the bytes.
  LVBytes baScanArea;
  LVValue matCameraToStage = LVMap{};  // held as read, never written
  double dExposureTime = 0.0;
  double dScalingToIntensity = 0.0;
  double dRelayLensZoom = 1.0;
  double dObjectiveToPinholeZoom = 1.0;
  uint32_t uiOpticalConfigs = 0;
  double dZOffset = 0.0;
  double dCalibration1To1 = 0.0;
  double dCameraCalibrationZoom = 1.0;

  static const LVFieldTable<SampleSettings>& lv_fields();
  // from_map calls this once all given fields are set, so it sees both them and _unknown_fields;
  // plain default construction does not run it.
  void _post_init();

  // These string accessors return references into this record, so the record must outlive them.
  const std::string& cameraName() const { return pCameraSetting.CameraUserName; }
  const std::string& microscopeName() const { return pDeviceSetting.m_sMicroscopeFullName; }
  const std::string& objectiveName() const { return pObjectiveSetting.wsObjectiveName; }
  const std::string& objectiveCode() const { return pObjectiveSetting.wsObjectiveCode; }
  // An unset value reads 0.0 here, whereas PictureMetadata gives -1.0 when a plane has no sample
  // setting.
  double objectiveMagnification() const { return pObjectiveSetting.dObjectiveMag; }
  double objectiveNumericAperture() const { return pObjectiveSetting.dObjectiveNA; }
  double refractiveIndex() const { return pObjectiveSetting.dRefractIndex; }
  /// Names of the optical configurations in order; empty when there are none.
  std::vector<std::string> opticalConfigurations() const;
};

}  // namespace tqv
