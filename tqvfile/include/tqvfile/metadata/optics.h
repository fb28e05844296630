// Fluorescent probes, optical filters and their spectra, with the computations on spectra
// (peak and half-maximum width, representative wavelength, range, filters in series, emission
// and excitation wavelengths of a filter path). Wavelengths are in nanometres; transmission
// values are relative, 1.0 by default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tqvfile/metadata/keyed_sequence.h"
#include "tqvfile/records.h"

namespace tqv {

enum class OpticalSpectrumPointType : uint32_t {
  eSptInvalid = 0,
  eSptPoint = 1,
  eSptRaisingEdge = 2,
  eSptFallingEdge = 3,
  eSptPeak = 4,
  eSptRange = 5,
};
inline bool lvEnumValid(OpticalSpectrumPointType, int64_t v) { return v >= 0 && v <= 5; }
inline const char* lvEnumName(OpticalSpectrumPointType) { return "OpticalSpectrumPointType"; }

enum class OpticalFilterPlacement : uint32_t {
  eOfpNoFilter = 0,
  eOfpExcitation = 1,
  eOfpEmission = 2,
  eOfpFilterTurret = 3,
  eOfpLamp = 4,
  eOfnCameraChip = 5,
  eOfpUserOverride = 6,
};
inline bool lvEnumValid(OpticalFilterPlacement, int64_t v) { return v >= 0 && v <= 6; }
inline const char* lvEnumName(OpticalFilterPlacement) { return "OpticalFilterPlacement"; }

enum class OpticalFilterSpectType : uint32_t {
  eOftBandpass = 1,
  eOftNarrowBandpass = 2,
  eOftLowpass = 3,
  eOftHighpass = 4,
  eOftBarrier = 5,
  eOftMultiplepass = 6,
  eOftFull = 7,
  eOftEmpty = 8,
};
inline bool lvEnumValid(OpticalFilterSpectType, int64_t v) { return v >= 1 && v <= 8; }
inline const char* lvEnumName(OpticalFilterSpectType) { return "OpticalFilterSpectType"; }

/// Flags: any combination of bits is a valid nature.
enum class OpticalFilterNature : uint32_t {
  eOfnGeneric = 0,
  eOfnRGB = 1,
  eOfnRed = 2,
  eOfnGreen = 4,
  eOfnBlue = 8,
};
inline bool lvEnumValid(OpticalFilterNature, int64_t v) { return v >= 0 && v <= int64_t{UINT32_MAX}; }
inline const char* lvEnumName(OpticalFilterNature) { return "OpticalFilterNature"; }

struct OpticalSpectrumPoint : LVRecord<OpticalSpectrumPoint> {
  static constexpr const char* kTypeName = "OpticalSpectrumPoint";
  static constexpr bool kStrict = false;

  OpticalSpectrumPointType eType = OpticalSpectrumPointType::eSptInvalid;
  double dWavelength = 0.0;
  double dTValue = 1.0;

  static const LVFieldTable<OpticalSpectrumPoint>& lv_fields();
  /// Older files give the wavelength as "uiWavelength".
  void _post_init();

  bool is(OpticalSpectrumPointType t) const { return eType == t; }
};

/// (peak, low, high) wavelengths of a spectrum's main band.
struct SpectrumPeak {
  double peak = 0.0;
  double low = 0.0;
  double high = 0.0;
  bool operator==(const SpectrumPeak&) const = default;
};

/// A sampled transmission curve (bPoints true) or typed points describing bands (false).
struct OpticalSpectrum : LVRecord<OpticalSpectrum> {
  static constexpr const char* kTypeName = "OpticalSpectrum";
  static constexpr bool kStrict = true;

  uint32_t uiCount = 0;
  bool bPoints = false;
  LVSeq<OpticalSpectrumPoint, LVSeqByKeyNumber> pPoint;

  static const LVFieldTable<OpticalSpectrum>& lv_fields();

  bool isValid() const { return !pPoint.empty(); }
  size_t count() const { return pPoint.size(); }

  /// (index, transmission) of the first point with the greatest transmission; ValueError
  /// for a spectrum without points.
  std::pair<size_t, double> findmaxtvalue() const;
  /// Peak and the bounds of the band at half maximum. A sampled curve fails (ValueError)
  /// without points or when it does not fall to half maximum on both sides of its peak;
  /// typed points give their first edge pair or peak, or (0, 0, 0).
  SpectrumPeak peakAndFWHM() const;
  /// One representative wavelength; never fails.
  double singleWavelength() const;
  /// (lowest, highest) wavelength; typed edges and peaks widen it by 1 nm outwards.
  /// ValueError for a spectrum without points.
  std::pair<double, double> wavelengthRange() const;
  /// The spectrum of filters a and b in series: light passes where both pass.
  static OpticalSpectrum combine(const OpticalSpectrum& a, const OpticalSpectrum& b);

  /// One merge pass of combine: the merged spectrum and the gap measure, which asks for a
  /// second pass with that tolerance when greater than 0. Opening edges no more than tol above
  /// a closing edge of the other spectrum are moved 1 nm below it. The measure starts at
  /// gapStart, takes smaller gaps between a closing and an opening edge, and is 0 once a point
  /// passes. combine starts it at 0: bands that do not overlap pass no light in series, so
  /// they are never joined.
  static std::pair<OpticalSpectrum, double> _merge(const OpticalSpectrum& a, const OpticalSpectrum& b, double tol,
                                                   double gapStart = 0.0);
};

struct FluorescentProbe : LVRecord<FluorescentProbe> {
  static constexpr const char* kTypeName = "FluorescentProbe";
  static constexpr bool kStrict = true;

  std::string m_sName;
  uint32_t m_uiColor = 16777215;
  OpticalSpectrum m_ExcitationSpectrum;
  OpticalSpectrum m_EmissionSpectrum;

  static const LVFieldTable<FluorescentProbe>& lv_fields();
};

struct OpticalFilter : LVRecord<OpticalFilter> {
  static constexpr const char* kTypeName = "OpticalFilter";
  static constexpr bool kStrict = false;

  std::string m_sName;
  std::string m_sUserName;
  OpticalFilterPlacement m_ePlacement = OpticalFilterPlacement::eOfpNoFilter;
  OpticalFilterNature m_eNature = OpticalFilterNature::eOfnGeneric;
  OpticalFilterSpectType m_eSpctType = OpticalFilterSpectType::eOftBandpass;
  uint32_t m_uiColor = 16777215;
  OpticalSpectrum m_ExcitationSpectrum;
  OpticalSpectrum m_EmissionSpectrum;
  OpticalSpectrum m_MirrorSpectrum;

  static const LVFieldTable<OpticalFilter>& lv_fields();
  void _post_init();
};

/// The filters of a light path, in path order.
struct OpticalFilterPath : LVRecord<OpticalFilterPath> {
  static constexpr const char* kTypeName = "OpticalFilterPath";
  static constexpr bool kStrict = true;

  std::string m_sDescr;
  uint32_t m_uiCount = 0;
  LVSeq<OpticalFilter> m_pFilter;

  static const LVFieldTable<OpticalFilterPath>& lv_fields();

  bool isValid() const { return !m_pFilter.empty(); }

  /// The emission wavelength the path selects, or absent.
  std::optional<double> meanEmissionWavelength() const;
  /// The excitation wavelength closest to (preferably not above) an emission wavelength, or
  /// absent when the path names none.
  std::optional<double> closestExcitationWavelength(double emission) const;
};

}  // namespace tqv
