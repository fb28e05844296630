// Loop parameters of the experiment: the loop types with their names, the time-loop and Z-stack
// kinds, one record per loop kind (time, non-equidistant time, Z stack, spectral, XY positions),
// the factory that picks the record for a loop type, and the texts and table rows derived from
// the parameters.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/records.h"

namespace tqv {

// ---- enumerations ---------------------------------------------------------------------------

enum class ExperimentLoopType : uint32_t {
  eEtUnknown = 0,
  eEtTimeLoop = 1,
  eEtXYPosLoop = 2,
  eEtXYDiscrLoop = 3,
  eEtZStackLoop = 4,
  eEtPolarLoop = 5,
  eEtSpectLoop = 6,
  eEtCustomLoop = 7,
  eEtNETimeLoop = 8,
  eEtManTimeLoop = 9,
  eEtZStackLoopAccurate = 10,
};
inline bool lvEnumValid(ExperimentLoopType, int64_t v) { return v >= 0 && v <= 10; }
inline const char* lvEnumName(ExperimentLoopType) { return "ExperimentLoopType"; }

/// One-letter dimension name of a loop type ("t", "m", "z", "s", ...). Throws ValueError for a
/// code that names no loop type.
const char* toName(ExperimentLoopType t);
/// "Time", "Multipoint", "Z-Stack", "Spectral", ...
const char* toLongName(ExperimentLoopType t);
/// "T", "XY", "Z", "λ", ...
const char* toShortName(ExperimentLoopType t);

/// Kinds of a time loop: a set of flags. Every value is accepted, undefined bits included.
enum class ExperimentType : uint32_t {
  eEtDefault = 0,
  eEtStimulation = 1,
  eEtBleaching = 2,
  eEtIncubation = 2048,
  eEtLiquidHandling = 4096,
};
inline bool lvEnumValid(ExperimentType, int64_t v) { return v >= 0 && v <= 0xFFFFFFFFll; }
inline const char* lvEnumName(ExperimentType) { return "ExperimentType"; }
constexpr ExperimentType operator|(ExperimentType a, ExperimentType b) {
  return static_cast<ExperimentType>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr ExperimentType operator&(ExperimentType a, ExperimentType b) {
  return static_cast<ExperimentType>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

enum class ZStackType : int32_t {
  zstBottomToTopFixedTop = 0,
  zstBottomToTopFixedBottom = 1,
  zstSymmetricRangeFixedHomeBottomToTop = 2,
  zstAsymmetricRangeFixedHomeBottomToTop = 3,
  zstTopToBottomFixedTop = 4,
  zstTopToBottomFixedBottom = 5,
  zstSymmetricRangeFixedHomeTopToBottom = 6,
  zstAsymmetricRangeFixedHomeTopToBottom = 7,
};
inline bool lvEnumValid(ZStackType, int64_t v) { return v >= 0 && v <= 7; }
inline const char* lvEnumName(ZStackType) { return "ZStackType"; }

// ---- field helpers --------------------------------------------------------------------------

/// One flag byte per loop iteration or period. Besides bytes, older XML data gives the flags as
/// a container of numbers; its values become the bytes in order.
struct LVFlagBytes : LVBytes {
  LVFlagBytes() = default;
  LVFlagBytes(LVBytes b) : LVBytes(std::move(b)) {}
  LVFlagBytes(std::string s) : LVBytes{std::move(s)} {}
};

template <>
struct LVTraits<LVFlagBytes> {
  static LVFlagBytes fromLV(const LVValue& v);
  static LVValue toPlain(const LVFlagBytes& v) { return LVBytes(v); }
  static LVSerialized serialize(const LVFlagBytes& v, LVType t, const std::string&, const std::string&) {
    return {LVSerialized::Scalar, LVBytes(v), t, {}};
  }
};

/// A sequence of loop records. Read from a list, or from a mapping whose values in stored order
/// are the elements (the form in which unnamed items are read back); written as unnamed items.
template <class T>
struct LVRecordSeq : std::vector<T> {
  using std::vector<T>::vector;
  LVRecordSeq() = default;
  LVRecordSeq(std::vector<T> v) : std::vector<T>(std::move(v)) {}
};

template <class T>
struct LVTraits<LVRecordSeq<T>> {
  static LVRecordSeq<T> fromLV(const LVValue& v) {
    LVRecordSeq<T> out;
    if (v.isNull()) return out;
    if (v.isList()) {
      for (const auto& e : v.asList()) out.push_back(T::from_value(e));
    } else if (v.isMap()) {
      for (const auto& e : v.asMap().values()) out.push_back(T::from_value(e));
    } else {
      throw TypeError("expected a sequence, got " + v.kindName());
    }
    return out;
  }
  static LVValue toPlain(const LVRecordSeq<T>& v) { return LVTraits<std::vector<T>>::toPlain(v); }
  static LVSerialized serialize(const LVRecordSeq<T>& v, LVType t, const std::string& path, const std::string& key) {
    return LVTraits<std::vector<T>>::serialize(v, t, path, key);
  }
};

// ---- loop records ---------------------------------------------------------------------------

/// Parameters common to every loop: the number of iterations. A level holds this base record
/// until its loop type says which record the parameters are.
struct ExperimentLoop : LVRecord<ExperimentLoop> {
  static constexpr const char* kTypeName = "ExperimentLoop";
  static constexpr bool kStrict = false;

  uint32_t uiCount = 0;

  static const LVFieldTable<ExperimentLoop>& lv_fields();
};

struct ExperimentTimeLoop : LVRecord<ExperimentTimeLoop, ExperimentLoop> {
  static constexpr const char* kTypeName = "ExperimentTimeLoop";
  static constexpr bool kStrict = true;

  double dStart = 0.0;
  double dPeriod = 0.0;    // ms between iterations
  double dDuration = 0.0;  // ms, 0 = continuous
  double dMinPeriodDiff = 0.0;
  double dMaxPeriodDiff = 0.0;
  double dAvgPeriodDiff = 0.0;
  std::string wsPhaseName;
  LVValue sAutoFocusBeforePeriod = LVMap{};
  LVValue sAutoFocusBeforeCapture = LVMap{};
  ExperimentType uiLoopType = ExperimentType::eEtDefault;
  uint32_t uiGroup = 0;
  uint32_t uiStimulationCount = 0;
  std::optional<bool> bDurationPref;
  LVValue pIncubationData = LVBytes{};
  LVValue uiIncubationDataSize = 0;
  std::string wsInterfaceName;
  uint32_t uiTreatment = 0;
  double dIncubationDuration = -1.0;

  static const LVFieldTable<ExperimentTimeLoop>& lv_fields();

  /// The interval as text, "No Delay" when there is none.
  std::string formattedInterval() const;
  /// The duration as text, "Continuous" when there is none.
  std::string formattedDuration() const;
  /// One row: Phase, Interval, Duration, Loops.
  nlohmann::ordered_json info() const;
  std::string toString() const;
};

/// Non-equidistant time loop: a sequence of periods, each a time loop of its own.
struct ExperimentNETimeLoop : LVRecord<ExperimentNETimeLoop, ExperimentLoop> {
  static constexpr const char* kTypeName = "ExperimentNETimeLoop";
  static constexpr bool kStrict = true;

  uint32_t uiPeriodCount = 0;
  LVRecordSeq<ExperimentTimeLoop> pPeriod;
  LVValue pSubLoops;  // as decoded; absent (null) when not given
  LVValue sAutoFocusBeforePeriod = LVMap{};
  LVValue sAutoFocusBeforeCapture = LVMap{};
  LVValue wsCommandBeforePeriod = LVMap{};
  LVValue wsCommandAfterPeriod = LVMap{};
  LVFlagBytes pPeriodValid;  // one byte per period, 1 = valid

  static const LVFieldTable<ExperimentNETimeLoop>& lv_fields();

  /// One row per period, each the period's own time-loop row.
  nlohmann::ordered_json info() const;
  std::string toString() const;
};

struct ExperimentZStackLoop : LVRecord<ExperimentZStackLoop, ExperimentLoop> {
  static constexpr const char* kTypeName = "ExperimentZStackLoop";
  static constexpr bool kStrict = false;

  // Positions in micrometres.
  double dZLow = 0.0;
  double dZLowZFKOffset = 0.0;
  double dZHigh = 0.0;
  double dZHighZFKOffset = 0.0;
  double dZHome = 0.0;
  double dZStep = 0.0;
  double dReferencePosition = 0.0;
  double dTIRFPosition = 0.0;
  double dTIRFZFKOffset = 0.0;
  ZStackType iType = ZStackType::zstBottomToTopFixedTop;
  bool bAbsolute = false;
  bool bTriggeredPiezo = false;
  bool bZInverted = false;
  bool bTIRF = false;
  std::string wsZDevice;
  std::string wsCommandBeforeCapture;
  std::string wsCommandAfterCapture;

  static const LVFieldTable<ExperimentZStackLoop>& lv_fields();
  void _post_init();

  /// Whether the stack is defined around a home position (kinds 2, 3, 6 and 7).
  bool isHomeKind() const;
  /// Index of the plane at the home position; 0 for a stack without planes.
  int64_t homeIndex() const;
  /// Distance between planes, derived from the range (dZStep itself is not used).
  double step() const;
  double top() const;
  double bottom() const;
  /// One row: Step, Top, Bottom, Count, Drive.
  nlohmann::ordered_json info() const;
  std::string toString() const;
};

struct ExperimentSpectralLoopPoint : LVRecord<ExperimentSpectralLoopPoint> {
  static constexpr const char* kTypeName = "ExperimentSpectralLoopPoint";
  static constexpr bool kStrict = false;

  LVValue pAutoFocus = LVMap{};
  int32_t pZStackPos = 0;
  double pdOffset = 0.0;
  std::string wsCommandBeforeCapture;
  std::string wsCommandAfterCapture;

  static const LVFieldTable<ExperimentSpectralLoopPoint>& lv_fields();
  void _post_init();
};

struct ExperimentSpectralLoop : LVRecord<ExperimentSpectralLoop, ExperimentLoop> {
  static constexpr const char* kTypeName = "ExperimentSpectralLoop";
  static constexpr bool kStrict = false;

  PictureMetadataPicturePlanes pPlanes;
  int32_t iOffsetReference = 0;
  bool bMergeCameras = false;
  bool bWaitForZFK = false;
  bool bAskForFilter = false;
  LVRecordSeq<ExperimentSpectralLoopPoint> Points;

  static const LVFieldTable<ExperimentSpectralLoop>& lv_fields();
  void _post_init();

  /// Replaces the planes (the file reader passes the picture metadata's planes after reading).
  void replacePlanes(const PictureMetadataPicturePlanes& planes) { pPlanes = planes; }
  /// One row per plane: Index, Name, OC, Color.
  nlohmann::ordered_json info() const;
  std::string toString() const;
};

struct ExperimentXYPosLoopPoint : LVRecord<ExperimentXYPosLoopPoint> {
  static constexpr const char* kTypeName = "ExperimentXYPosLoopPoint";
  static constexpr bool kStrict = true;

  // Micrometres.
  double dPosX = 0.0;
  double dPosY = 0.0;
  double dPosZ = 0.0;
  double dZFKOffset = 0.0;
  std::string dPosName;

  static const LVFieldTable<ExperimentXYPosLoopPoint>& lv_fields();

  /// One point from each value of the mapping, in order.
  static std::vector<ExperimentXYPosLoopPoint> create_points(const LVMap& points);
  /// One point per key of x, taking that key's entry of each parallel container (a container
  /// without the key gives the field's default). Lists count as mappings keyed by position.
  static std::vector<ExperimentXYPosLoopPoint> create_points_XML(const LVValue& x, const LVValue& y, const LVValue& z,
                                                                 const LVValue& offset, const LVValue& name);
  /// "[x, y]" with one decimal each.
  std::string toString() const;
};

struct ExperimentXYPosLoop : LVRecord<ExperimentXYPosLoop, ExperimentLoop> {
  static constexpr const char* kTypeName = "ExperimentXYPosLoop";
  static constexpr bool kStrict = false;

  bool bUseZ = false;
  bool bRelativeXY = true;
  double dReferenceX = 0.0;
  double dReferenceY = 0.0;
  bool bRedefineAfterZFK = false;
  bool bRedefineAfterAutoFocus = false;
  bool bKeepZFKOn = false;
  bool bSplitMultipoints = false;
  bool bUseAFPlane = false;
  bool bZEnabled = false;
  std::string sZDevice;
  LVValue sAFBefore = LVMap{};
  std::optional<LVRecordSeq<ExperimentXYPosLoopPoint>> Points;

  static const LVFieldTable<ExperimentXYPosLoop>& lv_fields();
  void _post_init();

  /// One row per iteration: Name, X, Y and, with Z in use for every point, Z.
  nlohmann::ordered_json info() const;
  std::string toString() const;
};

// ---- the parameters of one level ------------------------------------------------------------

/// The loop parameters of one experiment level: one of the loop records above. Until the level's
/// post-construction step types them, the parameters are kept as given.
class ExperimentLoopPars {
 public:
  using Variant = std::variant<ExperimentLoop, ExperimentTimeLoop, ExperimentNETimeLoop, ExperimentZStackLoop,
                               ExperimentSpectralLoop, ExperimentXYPosLoop>;

  ExperimentLoopPars() = default;
  template <class L>
  requires std::is_constructible_v<Variant, L> ExperimentLoopPars(L loop) : v_(std::move(loop)) {}

  /// The loop type whose record is held (eEtUnknown for the base record).
  ExperimentLoopType loopType() const;
  const char* typeName() const;
  const ExperimentLoop& loop() const;
  ExperimentLoop& loop();
  uint32_t uiCount() const { return loop().uiCount; }

  template <class L>
  bool holds() const {
    return std::holds_alternative<L>(v_);
  }
  template <class L>
  const L* get() const {
    return std::get_if<L>(&v_);
  }
  template <class L>
  L* get() {
    return std::get_if<L>(&v_);
  }
  const Variant& variant() const { return v_; }

  /// Replaces the planes of a spectral loop; ValueError for any other loop.
  void replacePlanes(const PictureMetadataPicturePlanes& planes);

  nlohmann::ordered_json info() const;
  std::string toString() const;
  LVMap asMap() const;
  LVNode to_serializable_dict(const std::string& parent_path = "") const;

  /// The value given at construction, before it was typed.
  const std::optional<LVValue>& given() const { return given_; }
  void setGiven(LVValue v) { given_ = std::move(v); }
  void clearGiven() { given_.reset(); }

  friend bool operator==(const ExperimentLoopPars& a, const ExperimentLoopPars& b) {
    return a.v_.index() == b.v_.index() && a.asMap() == b.asMap();
  }

 private:
  Variant v_;
  std::optional<LVValue> given_;
};

template <>
struct LVTraits<ExperimentLoopPars> {
  static ExperimentLoopPars fromLV(const LVValue& v) {
    ExperimentLoopPars p;
    p.setGiven(v);
    return p;
  }
  static LVValue toPlain(const ExperimentLoopPars& p) { return p.asMap(); }
  static LVSerialized serialize(const ExperimentLoopPars& p, LVType, const std::string& path, const std::string&) {
    return {LVSerialized::Level, {}, LVType::LEVEL, p.to_serializable_dict(path + "." + p.typeName())};
  }
};

/// The loop record for a loop type, built from its parameters (a mapping, or a sequence whose
/// first element is the mapping). Loop types without a record fail with NotImplementedError
/// "Loop type <n> not implemented yet".
ExperimentLoopPars createExperimentLoop(ExperimentLoopType eType, const LVValue& uLoopPars);

/// A duration in milliseconds as text: "5 sec", "2 min", "1 hr", or "h:mm:ss.mmm".
std::string _format_time(double ms);

}  // namespace tqv
