/*
 * Describes how optical records map to stored fields. Each lv_fields returns a table that ties a
 * stored key to a member and an LV type, built on the first call and shared from then on. The
 * _post_init hooks then deal with keys that have no table entry, taking them out of
 * _unknown_fields either to convert or to drop them.
 */
#include "tqvfile/metadata/optics.h"

namespace tqv {

const LVFieldTable<OpticalSpectrumPoint>& OpticalSpectrumPoint::lv_fields() {
  using R = OpticalSpectrumPoint;
  static const LVFieldTable<R> t = {
      LV_field<R>("eType", &R::eType, LVType::UINT32),
      LV_field<R>("dWavelength", &R::dWavelength, LVType::DOUBLE),
      LV_field<R>("dTValue", &R::dTValue, LVType::DOUBLE),
  };
  return t;
}

// A wavelength stored under the key "uiWavelength" replaces dWavelength, so this has to run after
// the table's fields have been read.
void OpticalSpectrumPoint::_post_init() {
  if (auto v = _unknown_fields.pop("uiWavelength")) {
    try {
      dWavelength = LVTraits<double>::fromLV(*v);
    } catch (const TqvError& e) {
      // The error carries the key found in the data, not the name of the member being filled.
      lvdetail::fieldError(kTypeName, "uiWavelength", e.what());
    }
  }
}

const LVFieldTable<OpticalSpectrum>& OpticalSpectrum::lv_fields() {
  using R = OpticalSpectrum;
  static const LVFieldTable<R> t = {
      LV_field<R>("uiCount", &R::uiCount, LVType::UINT32),
      LV_field<R>("bPoints", &R::bPoints, LVType::BOOL),
      LV_field<R>("pPoint", &R::pPoint, LVType::LEVEL),
  };
  return t;
}

const LVFieldTable<FluorescentProbe>& FluorescentProbe::lv_fields() {
  using R = FluorescentProbe;
  // The spectra are nested levels; PicturePlaneDesc consults them before it looks at any filter.
  static const LVFieldTable<R> t = {
      LV_field<R>("m_sName", &R::m_sName, LVType::STRING),
      LV_field<R>("m_uiColor", &R::m_uiColor, LVType::UINT32),
      LV_field<R>("m_ExcitationSpectrum", &R::m_ExcitationSpectrum, LVType::LEVEL),
      LV_field<R>("m_EmissionSpectrum", &R::m_EmissionSpectrum, LVType::LEVEL),
  };
  return t;
}

const LVFieldTable<OpticalFilter>& OpticalFilter::lv_fields() {
  using R = OpticalFilter;
  static const LVFieldTable<R> t = {
      LV_field<R>("m_sName", &R::m_sName, LVType::STRING),
      LV_field<R>("m_sUserName", &R::m_sUserName, LVType::STRING),
      LV_field<R>("m_ePlacement", &R::m_ePlacement, LVType::UINT32),
      LV_field<R>("m_eNature", &R::m_eNature, LVType::UINT32),
      LV_field<R>("m_eSpctType", &R::m_eSpctType, LVType::UINT32),
      LV_field<R>("m_uiColor", &R::m_uiColor, LVType::UINT32),
      LV_field<R>("m_ExcitationSpectrum", &R::m_ExcitationSpectrum, LVType::LEVEL),
      LV_field<R>("m_EmissionSpectrum", &R::m_EmissionSpectrum, LVType::LEVEL),
      LV_field<R>("m_MirrorSpectrum", &R::m_MirrorSpectrum, LVType::LEVEL),
  };
  return t;
}

// Takes the key out and discards its value, so it does not linger among the unknown fields.
void OpticalFilter::_post_init() { _unknown_fields.pop("m_wcQnName"); }

// PicturePlaneDesc falls back on m_pFilter for its wavelengths when the probe has no spectrum for
// them.
const LVFieldTable<OpticalFilterPath>& OpticalFilterPath::lv_fields() {
  using R = OpticalFilterPath;
  static const LVFieldTable<R> t = {
      LV_field<R>("m_sDescr", &R::m_sDescr, LVType::STRING),
      LV_field<R>("m_uiCount", &R::m_uiCount, LVType::UINT32),
      LV_field<R>("m_pFilter", &R::m_pFilter, LVType::LEVEL),
  };
  return t;
}

}  // namespace tqv
