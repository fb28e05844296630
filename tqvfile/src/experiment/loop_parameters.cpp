/*
 * Turns loop parameter values, given as maps or lists, into typed loop objects and renders those
 * objects as table rows, one-line descriptions and serializable maps. createExperimentLoop picks
 * the loop class from the type code and hands the value to that class, whose field table pairs
 * names and type tags with members. The _post_init methods then work on _unknown_fields: they fold
 * entries stored under other names into the members and discard a few. ExperimentLoopPars holds
 * one loop in a variant and forwards calls to whichever kind is present. The display methods
 * compute their text from the members on each call and keep no cached results.
 */
#include "tqvfile/experiment/loop_parameters.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "tqvfile/errors.h"

namespace tqv {
namespace {

using json = nlohmann::ordered_json;

// The pointers refer to string literals, so the texts outlive every caller and must not be freed.
struct LoopTypeNames {
  // Not unique across rows: codes 1 and 8 share "t", and 5, 9 and 10 share "!", so a name cannot
  // be mapped back to one loop type.
  const char* name;
  const char* longName;
  const char* shortName;
};

// Indexed directly by the numeric loop type code, so the row order is part of the contract:
// inserting or moving a row renames every code after it. The codes covered are 0 to 10.
constexpr std::array<LoopTypeNames, 11> kLoopTypeNames = {{
    {"?", "Unknown", "?"},
    {"t", "Time", "T"},
    {"m", "Multipoint", "XY"},
    {"m", "Multipoint", "XY"},
    {"z", "Z-Stack", "Z"},
    {"!", "Polar", "P"},
    {"s", "Spectral", "\xCE\xBB"},
    {"c", "Custom", "C"},
    {"t", "Time", "T"},
    {"!", "Time", "T"},
    {"!", "Z-Stack", "Z"},
}};

// Looks the row up by code. A type read as a raw number may lie outside the table, and it is
// rejected here before it can be used as an index.
const LoopTypeNames& namesOf(ExperimentLoopType t) {
  // Unsigned, so the single upper-bound comparison below is a complete range check.
  const auto code = static_cast<uint32_t>(t);
  if (code >= kLoopTypeNames.size()) throw ValueError("no loop type with code " + std::to_string(code));
  return kLoopTypeNames[code];
}

/// The shortest decimal text that reads back as d, in the usual "repr" layout: fixed notation
/// with ".0" for whole numbers while the decimal exponent is within [-4, 16), else scientific
/// notation with a signed exponent of at least two digits.
std::string shortestDecimal(double d) {
  // NaN and infinity have no digits or exponent to take apart, so they leave before the parsing
  // below.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::array<char, 64> buf{};
  // Without a precision argument std::to_chars emits the fewest digits that read back as the same
  // double. Scientific format gives one predictable shape to split: 1234.5 becomes "1.2345e+03".
  // 64 characters are ample, since the longest such text has 24.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  // The sign is set aside and put back at the end, so the layout code deals with digits only.
  // Negative zero keeps its sign and comes out as "-0.0".
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  // The digits are gathered without the point, and the point's place is then given by exp alone:
  // "1.2345e+03" leaves "12345" and 3.
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // std::from_chars accepts a leading minus but not a plus, so without this step "+03" would fail
  // to parse and exp would stay 0.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  if (exp >= -4 && exp < 16) {
    std::string out;
    if (exp < 0) {
      // The first digit sits -exp places after the point, so -exp - 1 zeros go before it: 0.00012
      // has digits "12" and exponent -4, giving "0." + "000" + "12".
      out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      // All digits belong to the whole part, which is filled up with zeros: 1500 has digits "15"
      // and exponent 3, so two zeros and ".0" give "1500.0".
      out = digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      // The point falls inside the digits, after exp + 1 of them: "12345" with exponent 3 splits
      // into "1234" and "5".
      out = digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
    }
    return sign + out;
  }
  // Scientific layout, with no point when there is a single digit: 1e16 gives "1e+16" and 1.5e-7
  // gives "1.5e-07".
  std::string mant = digits.substr(0, 1);
  if (digits.size() > 1) mant += "." + digits.substr(1);
  std::string ex = std::to_string(std::abs(exp));
  if (ex.size() < 2) ex = "0" + ex;
  return sign + mant + "e" + (exp < 0 ? "-" : "+") + ex;
}

// One decimal in fixed notation. The largest double has 309 digits before the point, which the
// buffer holds without truncation.
std::string fixed1(double d) {
  std::array<char, 512> buf{};
  std::snprintf(buf.data(), buf.size(), "%.1f", d);
  return buf.data();
}

/// A container given in place of a mapping: a list counts as a mapping keyed by position.
LVMap asKeyedMap(const LVValue& v, const char* what) {
  if (v.isMap()) return v.asMap();
  if (v.isList()) {
    LVMap m;
    const auto& l = v.asList();
    for (size_t i = 0; i < l.size(); ++i) {
      // Zero padding makes the text order of the keys equal the numeric order of the positions.
      // Unpadded, "i10" would sort before "i2", and ExperimentSpectralLoop::_post_init sorts these
      // keys as strings to order its points.
      char key[32];
      std::snprintf(key, sizeof key, "i%010zu", i);
      m.set(key, l[i]);
    }
    return m;
  }
  // Null ends up here as well, so callers that accept an absent value have to test for it first,
  // as create_points_XML does for all but x.
  throw TypeError(std::string(what) + ": expected a mapping, got " + v.kindName());
}

// The rows of an XY loop without a point of their own carry no coordinates; this many rows are
// listed at most beyond the stored points, so a damaged count cannot make the table unbounded.
constexpr uint64_t kMaxRowsWithoutPoint = 65536;

}  // namespace

// These three lookups throw ValueError for a code outside the table instead of returning a
// placeholder. Only code 0 yields the "?" texts.
const char* toName(ExperimentLoopType t) { return namesOf(t).name; }
const char* toLongName(ExperimentLoopType t) { return namesOf(t).longName; }
const char* toShortName(ExperimentLoopType t) { return namesOf(t).shortName; }

// ---- field helpers --------------------------------------------------------------------------

LVFlagBytes LVTraits<LVFlagBytes>::fromLV(const LVValue& v) {
  // Null yields empty flags, while bytes and strings are taken over as they are. What remains must
  // be a container of integers.
  if (v.isNull()) return {};
  if (v.isBytes()) return LVFlagBytes(v.asBytes());
  if (v.isString()) return LVFlagBytes(v.asString());
  if (!v.isMap() && !v.isList()) throw TypeError("expected bytes, got " + v.kindName());
  // For a map only the values count, in the map's own order. The keys are ignored.
  const std::vector<LVValue>& values = v.isMap() ? v.asMap().values() : v.asList();
  std::string out;
  out.reserve(values.size());
  for (const auto& e : values) {
    const int64_t b = e.asInt();
    // Checked before the narrowing cast, which would otherwise fold 256 to 0 without notice.
    if (b < 0 || b > 255) throw ValueError("flag byte " + std::to_string(b) + " is not in range(0, 256)");
    out.push_back(static_cast<char>(b));
  }
  return LVFlagBytes(std::move(out));
}

// ---- _format_time ---------------------------------------------------------------------------

std::string _format_time(double ms) {
  // std::fmod of an infinity is NaN and the casts to int below would be undefined, so non-finite
  // values are turned into text here.
  if (!std::isfinite(ms)) return shortestDecimal(ms);
  // Formatting the magnitude and prefixing the sign keeps std::floor from rounding negative parts
  // away from zero. The recursion goes one level deep, as -ms is positive.
  if (ms < 0) return "-" + _format_time(-ms);
  std::array<char, 512> buf{};
  // A whole number of units gets the short form, tried from the smallest unit up, and each upper
  // limit passes larger values on: 5000 gives "5 sec", 120000 gives "2 min" and 7200000 gives "2
  // hr". From 60 hours (216000000) on, the clock form is used even for whole hours.
  if (std::fmod(ms, 1000.0) == 0 && ms < 60'000.0) {
    std::snprintf(buf.data(), buf.size(), "%.0f sec", ms / 1000.0);
  } else if (std::fmod(ms, 60'000.0) == 0 && ms < 3'600'000.0) {
    std::snprintf(buf.data(), buf.size(), "%.0f min", ms / 60'000.0);
  } else if (std::fmod(ms, 3'600'000.0) == 0 && ms < 216'000'000.0) {
    std::snprintf(buf.data(), buf.size(), "%.0f hr", ms / 3'600'000.0);
  } else {
    // Computed in floating point so that no duration overflows an integer.
    const double hh = std::floor(ms / 3'600'000.0);
    // The remainders are below 60 or 1000, so the casts fit an int; only the hours are unbounded
    // and are printed as a double. 90500 ms becomes "0:01:30.500", and fractions of a millisecond
    // are cut off, not rounded.
    const int mm = static_cast<int>(std::fmod(std::floor(ms / 60'000.0), 60.0));
    const int ss = static_cast<int>(std::fmod(std::floor(ms / 1000.0), 60.0));
    const int msec = static_cast<int>(std::fmod(std::trunc(ms), 1000.0));
    std::snprintf(buf.data(), buf.size(), "%.0f:%02d:%02d.%03d", hh, mm, ss, msec);
  }
  return buf.data();
}

// ---- ExperimentLoop -------------------------------------------------------------------------

const LVFieldTable<ExperimentLoop>& ExperimentLoop::lv_fields() {
  // Built once on the first call and shared by all callers. The derived loops start their own
  // tables from this one through LV_inherit, so a field added here reaches them too.
  static const LVFieldTable<ExperimentLoop> t = {
      LV_field<ExperimentLoop>("uiCount", &ExperimentLoop::uiCount, LVType::UINT32)};
  return t;
}

// ---- ExperimentTimeLoop ---------------------------------------------------------------------

const LVFieldTable<ExperimentTimeLoop>& ExperimentTimeLoop::lv_fields() {
  using L = ExperimentTimeLoop;
  // The lambda lets the static table be filled step by step yet initialized once. Each entry ties
  // the name used in the data to a member and a type tag, so renaming a member is harmless while
  // changing the quoted name breaks the match with stored data.
  static const LVFieldTable<L> t = [] {
    auto f = LV_inherit<L, ExperimentLoop>();
    f.push_back(LV_field<L>("dStart", &L::dStart, LVType::DOUBLE));
    f.push_back(LV_field<L>("dPeriod", &L::dPeriod, LVType::DOUBLE));
    f.push_back(LV_field<L>("dDuration", &L::dDuration, LVType::DOUBLE));
    f.push_back(LV_field<L>("dMinPeriodDiff", &L::dMinPeriodDiff, LVType::DOUBLE));
    f.push_back(LV_field<L>("dMaxPeriodDiff", &L::dMaxPeriodDiff, LVType::DOUBLE));
    f.push_back(LV_field<L>("dAvgPeriodDiff", &L::dAvgPeriodDiff, LVType::DOUBLE));
    f.push_back(LV_field<L>("wsPhaseName", &L::wsPhaseName, LVType::STRING));
    f.push_back(LV_field<L>("sAutoFocusBeforePeriod", &L::sAutoFocusBeforePeriod, LVType::ENCODING_NOT_IMPLEMENTED));
    f.push_back(LV_field<L>("sAutoFocusBeforeCapture", &L::sAutoFocusBeforeCapture, LVType::ENCODING_NOT_IMPLEMENTED));
    f.push_back(LV_field<L>("uiLoopType", &L::uiLoopType, LVType::UINT32));
    f.push_back(LV_field<L>("uiGroup", &L::uiGroup, LVType::UINT32));
    f.push_back(LV_field<L>("uiStimulationCount", &L::uiStimulationCount, LVType::UINT32));
    f.push_back(LV_field<L>("bDurationPref", &L::bDurationPref, LVType::BOOL));
    f.push_back(LV_field<L>("pIncubationData", &L::pIncubationData, LVType::UNKNOWN));
    f.push_back(LV_field<L>("uiIncubationDataSize", &L::uiIncubationDataSize, LVType::UNKNOWN));
    f.push_back(LV_field<L>("wsInterfaceName", &L::wsInterfaceName, LVType::STRING));
    f.push_back(LV_field<L>("uiTreatment", &L::uiTreatment, LVType::UINT32));
    f.push_back(LV_field<L>("dIncubationDuration", &L::dIncubationDuration, LVType::DOUBLE));
    return f;
  }();
  return t;
}

// The comparison is false for zero, negative values and NaN alike, so all of them read as "No
// Delay".
std::string ExperimentTimeLoop::formattedInterval() const { return dPeriod > 0 ? _format_time(dPeriod) : "No Delay"; }

// Follows the same rule as the interval: anything not above zero, NaN included, reads as
// "Continuous".
std::string ExperimentTimeLoop::formattedDuration() const {
  return dDuration > 0 ? _format_time(dDuration) : "Continuous";
}

// A one-element array instead of a bare object, so that every loop kind yields a list of rows and
// callers need no special case.
json ExperimentTimeLoop::info() const {
  json row = json::object();
  row["Phase"] = "#1";
  row["Interval"] = formattedInterval();
  row["Duration"] = formattedDuration();
  row["Loops"] = uiCount;
  return json::array({row});
}

std::string ExperimentTimeLoop::toString() const {
  return "Timeloop experiment(" + std::to_string(uiCount) + " frames, interval: " + formattedInterval() +
         ", duration: " + formattedDuration() + ")";
}

// ---- ExperimentNETimeLoop -------------------------------------------------------------------

const LVFieldTable<ExperimentNETimeLoop>& ExperimentNETimeLoop::lv_fields() {
  using L = ExperimentNETimeLoop;
  // Extends the ExperimentLoop table and not the ExperimentTimeLoop one: the timing values belong
  // to the entries of pPeriod, each of which describes its own period.
  static const LVFieldTable<L> t = [] {
    auto f = LV_inherit<L, ExperimentLoop>();
    f.push_back(LV_field<L>("uiPeriodCount", &L::uiPeriodCount, LVType::UINT32));
    f.push_back(LV_field<L>("pPeriod", &L::pPeriod, LVType::LEVEL));
    f.push_back(LV_field<L>("pSubLoops", &L::pSubLoops, LVType::ENCODING_NOT_IMPLEMENTED));
    f.push_back(LV_field<L>("sAutoFocusBeforePeriod", &L::sAutoFocusBeforePeriod, LVType::ENCODING_NOT_IMPLEMENTED));
    f.push_back(LV_field<L>("sAutoFocusBeforeCapture", &L::sAutoFocusBeforeCapture, LVType::ENCODING_NOT_IMPLEMENTED));
    f.push_back(LV_field<L>("wsCommandBeforePeriod", &L::wsCommandBeforePeriod, LVType::ENCODING_NOT_IMPLEMENTED));
    f.push_back(LV_field<L>("wsCommandAfterPeriod", &L::wsCommandAfterPeriod, LVType::ENCODING_NOT_IMPLEMENTED));
    f.push_back(LV_field<L>("pPeriodValid", &L::pPeriodValid, LVType::BYTEARRAY));
    return f;
  }();
  return t;
}

// Concatenates the rows of the periods in stored order, so no periods means an empty array.
// uiCount plays no part here.
json ExperimentNETimeLoop::info() const {
  json rows = json::array();
  for (const auto& p : pPeriod)
    for (auto& r : p.info()) rows.push_back(std::move(r));
  return rows;
}

// The frame count and the number of periods come from separate fields, and nothing here checks
// them against each other.
std::string ExperimentNETimeLoop::toString() const {
  return "NE Timeloop experiment(" + std::to_string(uiCount) + " frames, " + std::to_string(pPeriod.size()) +
         " periods)";
}

// ---- ExperimentZStackLoop -------------------------------------------------------------------

const LVFieldTable<ExperimentZStackLoop>& ExperimentZStackLoop::lv_fields() {
  using L = ExperimentZStackLoop;
  static const LVFieldTable<L> t = [] {
    auto f = LV_inherit<L, ExperimentLoop>();
    f.push_back(LV_field<L>("dZLow", &L::dZLow, LVType::DOUBLE));
    f.push_back(LV_field<L>("dZLowZFKOffset", &L::dZLowZFKOffset, LVType::DOUBLE));
    f.push_back(LV_field<L>("dZHigh", &L::dZHigh, LVType::DOUBLE));
    f.push_back(LV_field<L>("dZHighZFKOffset", &L::dZHighZFKOffset, LVType::DOUBLE));
    f.push_back(LV_field<L>("dZHome", &L::dZHome, LVType::DOUBLE));
    f.push_back(LV_field<L>("dZStep", &L::dZStep, LVType::DOUBLE));
    f.push_back(LV_field<L>("dReferencePosition", &L::dReferencePosition, LVType::DOUBLE));
    f.push_back(LV_field<L>("dTIRFPosition", &L::dTIRFPosition, LVType::DOUBLE));
    f.push_back(LV_field<L>("dTIRFZFKOffset", &L::dTIRFZFKOffset, LVType::DOUBLE));
    f.push_back(LV_field<L>("iType", &L::iType, LVType::INT32));
    f.push_back(LV_field<L>("bAbsolute", &L::bAbsolute, LVType::BOOL));
    f.push_back(LV_field<L>("bTriggeredPiezo", &L::bTriggeredPiezo, LVType::BOOL));
    f.push_back(LV_field<L>("bZInverted", &L::bZInverted, LVType::BOOL));
    f.push_back(LV_field<L>("bTIRF", &L::bTIRF, LVType::BOOL));
    f.push_back(LV_field<L>("wsZDevice", &L::wsZDevice, LVType::STRING));
    f.push_back(LV_field<L>("wsCommandBeforeCapture", &L::wsCommandBeforeCapture, LVType::STRING));
    f.push_back(LV_field<L>("wsCommandAfterCapture", &L::wsCommandAfterCapture, LVType::STRING));
    return f;
  }();
  return t;
}

// Pops entries out of _unknown_fields so that they are not kept there as leftovers. A text found
// under one of the older names overwrites what the member already holds.
void ExperimentZStackLoop::_post_init() {
  // Dropped without use; the low position is the one held in dZLow.
  _unknown_fields.pop("dZLow#1");
  // Older writers used these names for the text fields.
  if (auto v = _unknown_fields.pop("sCommandAfterCapture")) wsCommandAfterCapture = LVTraits<std::string>::fromLV(*v);
  if (auto v = _unknown_fields.pop("sCommandBeforeCapture")) wsCommandBeforeCapture = LVTraits<std::string>::fromLV(*v);
  if (auto v = _unknown_fields.pop("sZDevice")) wsZDevice = LVTraits<std::string>::fromLV(*v);
}

// Tells whether iType is one of the four fixed-home kinds. homeIndex, step, top and bottom all
// branch on this, so a new fixed-home kind has to be added here, and to the direction test in
// homeIndex if it runs bottom to top.
bool ExperimentZStackLoop::isHomeKind() const {
  switch (iType) {
    case ZStackType::zstSymmetricRangeFixedHomeBottomToTop:
    case ZStackType::zstAsymmetricRangeFixedHomeBottomToTop:
    case ZStackType::zstSymmetricRangeFixedHomeTopToBottom:
    case ZStackType::zstAsymmetricRangeFixedHomeTopToBottom:
      return true;
    default:
      return false;
  }
}

// Computes the zero-based index of the home plane, within 0 to uiCount - 1, or 0 for an empty
// stack. Kinds without a fixed home use the middle plane, the lower one for an even count: 5 and 6
// planes both give 2.
int64_t ExperimentZStackLoop::homeIndex() const {
  if (uiCount == 0) return 0;
  const int64_t last = static_cast<int64_t>(uiCount) - 1;
  if (!isHomeKind()) return last / 2;

  constexpr double tol = 0.05;
  const double range = std::fabs(dZHigh - dZLow);
  const double dLow = std::fabs(dZLow - dZHome);
  const double dHigh = std::fabs(dZHigh - dZHome);
  const bool bottomToTop = iType == ZStackType::zstSymmetricRangeFixedHomeBottomToTop ||
                           iType == ZStackType::zstAsymmetricRangeFixedHomeBottomToTop;
  // The distance from home to the end of the range that indices are counted from. A bottom-to-top
  // stack counts from the low end and the others from the high end, and bZInverted swaps the two.
  const double d = bottomToTop ? (bZInverted ? dHigh : dLow) : (bZInverted ? dLow : dHigh);

  double x;
  if (dZStep <= 0) {
    // A stack without range has all its planes at home.
    if (range == 0) return 0;
    // Without a usable step the index follows from the share of the range: with 11 planes from 0
    // to 10 and d = 4, it is 10 * 4 / 10 = 4.
    x = std::trunc(static_cast<double>(last) * d / range);
  } else {
    // Counts the steps needed to cover d, after taking off 5 % of a step so that a small measuring
    // error does not add a plane. With a step of 1, d = 4.03 gives ceil(3.98) = 4, while d = 4.1
    // gives ceil(4.05) = 5.
    x = std::trunc(std::fabs(std::ceil((d - tol * dZStep) / dZStep)));
  }
  // Positions from a file may be anything, NaN included: keep the index within the stack.
  if (std::isnan(x) || x <= 0) return 0;
  // Compared while still a double, because converting one that is too large for int64_t is
  // undefined.
  if (x >= static_cast<double>(last)) return last;
  return static_cast<int64_t>(x);
}

// Derives the spacing from the stored positions, so it can differ from dZStep, which toString
// prints. Fixed-home kinds divide the distance from home to the low end by the home index, and
// index 0 gives 0.0 instead of a division by zero.
double ExperimentZStackLoop::step() const {
  if (isHomeKind()) {
    const int64_t h = homeIndex();
    return h > 0 ? std::fabs(dZHome - dZLow) / static_cast<double>(h) : 0.0;
  }
  // n planes have n - 1 gaps: 5 planes over a range of 8 give 2. Raising the count to at least 2
  // keeps the divisor at 1 for one plane and stops the unsigned subtraction from wrapping for
  // none.
  return std::fabs(dZHigh - dZLow) / static_cast<double>(std::max<uint32_t>(uiCount, 2) - 1);
}

// Fixed-home kinds report the end relative to home, without regard to bZInverted. The others shift
// it by dReferencePosition.
double ExperimentZStackLoop::top() const {
  if (isHomeKind()) return dZHigh - dZHome;
  return bZInverted ? -dZLow + dReferencePosition : dZHigh + dReferencePosition;
}

double ExperimentZStackLoop::bottom() const {
  if (isHomeKind()) return dZLow - dZHome;
  // Inverting negates the axis, so the ends also trade places: low 2, high 10 and reference 1 give
  // a bottom of -9 here and a top of -1, which keeps top above bottom.
  return bZInverted ? -dZHigh + dReferencePosition : dZLow + dReferencePosition;
}

json ExperimentZStackLoop::info() const {
  json row = json::object();
  row["Step"] = step();
  row["Top"] = top();
  row["Bottom"] = bottom();
  row["Count"] = uiCount;
  row["Drive"] = wsZDevice;
  return json::array({row});
}

std::string ExperimentZStackLoop::toString() const {
  return "Z-Stack experiment(" + std::to_string(uiCount) + " frames, step: " + shortestDecimal(dZStep) + ")";
}

// ---- spectral loop --------------------------------------------------------------------------

const LVFieldTable<ExperimentSpectralLoopPoint>& ExperimentSpectralLoopPoint::lv_fields() {
  using L = ExperimentSpectralLoopPoint;
  static const LVFieldTable<L> t = {
      LV_field<L>("pAutoFocus", &L::pAutoFocus, LVType::ENCODING_NOT_IMPLEMENTED),
      LV_field<L>("pZStackPos", &L::pZStackPos, LVType::INT32),
      LV_field<L>("pdOffset", &L::pdOffset, LVType::DOUBLE),
      LV_field<L>("wsCommandBeforeCapture", &L::wsCommandBeforeCapture, LVType::STRING),
      LV_field<L>("wsCommandAfterCapture", &L::wsCommandAfterCapture, LVType::STRING),
  };
  return t;
}

// A plane description found on a point is discarded; the plane descriptions are taken from the
// loop itself.
void ExperimentSpectralLoopPoint::_post_init() { _unknown_fields.pop("pPlaneDesc"); }

const LVFieldTable<ExperimentSpectralLoop>& ExperimentSpectralLoop::lv_fields() {
  using L = ExperimentSpectralLoop;
  static const LVFieldTable<L> t = [] {
    auto f = LV_inherit<L, ExperimentLoop>();
    f.push_back(LV_field<L>("pPlanes", &L::pPlanes, LVType::LEVEL));
    f.push_back(LV_field<L>("iOffsetReference", &L::iOffsetReference, LVType::INT32));
    f.push_back(LV_field<L>("bMergeCameras", &L::bMergeCameras, LVType::BOOL));
    f.push_back(LV_field<L>("bWaitForZFK", &L::bWaitForZFK, LVType::BOOL));
    f.push_back(LV_field<L>("bAskForFilter", &L::bAskForFilter, LVType::BOOL));
    f.push_back(LV_field<L>("Points", &L::Points, LVType::LEVEL));
    return f;
  }();
  return t;
}

// Rebuilds Points and the plane list from the older layouts. If none of the parallel fields
// qualifies as a key source, all four are left in _unknown_fields and Points keeps its value.
void ExperimentSpectralLoop::_post_init() {
  // Older files keep the points as parallel mappings, one per point field, keyed alike.
  static constexpr std::array<const char*, 4> kParallel = {"pAutoFocus", "szCommandBeforeCapture",
                                                           "szCommandAfterCapture", "pZStackPos"};
  // The first non-empty container in the order of kParallel decides which points exist. Keys that
  // occur only in a later one produce no point.
  const LVValue* keysFrom = nullptr;
  for (const char* k : kParallel) {
    const LVValue* p = _unknown_fields.get(k);
    if (p && (p->isMap() || p->isList()) && p->truthy()) {
      keysFrom = p;
      break;
    }
  }
  if (keysFrom) {
    // Taken as a copy before the loop below pops the entries, since keysFrom points into
    // _unknown_fields and would no longer be valid afterwards.
    const LVMap keyed = asKeyedMap(*keysFrom, "Points");
    std::array<LVMap, 4> maps;
    for (size_t i = 0; i < kParallel.size(); ++i) {
      std::optional<LVValue> p = _unknown_fields.pop(kParallel[i]);
      // Each slot matches the position in kParallel, which the fixed indices 0 to 3 further down
      // rely on. A value that is not a container is popped and dropped, leaving an empty map and
      // thus default values.
      if (p && (p->isMap() || p->isList())) maps[i] = asKeyedMap(*p, kParallel[i]);
    }
    std::vector<std::string> keys = keyed.keys();
    // Points are ordered by key text, not by their order in the data. Keys made from list
    // positions are padded for this.
    std::sort(keys.begin(), keys.end());
    LVRecordSeq<ExperimentSpectralLoopPoint> points;
    points.reserve(keys.size());
    for (const auto& k : keys) {
      const LVValue* af = maps[0].get(k);
      const LVValue* before = maps[1].get(k);
      const LVValue* after = maps[2].get(k);
      const LVValue* z = maps[3].get(k);
      // Each point passes through the regular from_map under the current field names. A key
      // missing from one of the mappings gets an empty map, 0 or an empty text for that field.
      points.push_back(ExperimentSpectralLoopPoint::from_map(LVMap{
          {"pAutoFocus", af ? *af : LVValue(LVMap{})},
          {"pZStackPos", z ? *z : LVValue(0)},
          {"wsCommandBeforeCapture", before ? *before : LVValue("")},
          {"wsCommandAfterCapture", after ? *after : LVValue("")},
      }));
    }
    // Replaces points that were already read, unlike the XY loop, which converts its old layout
    // only when it has none.
    Points = std::move(points);
  }

  // Older files keep the plane descriptions beside the planes record.
  if (auto desc = _unknown_fields.pop("pPlaneDesc")) {
    // A null description is removed from the unknown fields but leaves the current planes
    // untouched.
    if (!desc->isNull()) {
      if (!desc->isMap() && !desc->isList())
        throw TypeError("ExperimentSpectralLoop.pPlaneDesc: expected a sequence, got " + desc->kindName());
      const std::vector<LVValue>& values = desc->isMap() ? desc->asMap().values() : desc->asList();
      // Collected in a local first, so that an exception from a malformed description leaves
      // sPlaneNew as it was.
      decltype(pPlanes.sPlaneNew) planes;
      planes.reserve(values.size());
      for (const auto& v : values) planes.push_back(PicturePlaneDesc::from_value(v));
      pPlanes.sPlaneNew = std::move(planes);
    }
  }
}

json ExperimentSpectralLoop::info() const {
  json rows = json::array();
  for (size_t i = 0; i < pPlanes.sPlaneNew.size(); ++i) {
    const PicturePlaneDesc& plane = pPlanes.sPlaneNew[i];
    std::string oc;
    // The sample index comes from the data and may point past the settings; the row is then still
    // listed, with an empty "OC".
    if (plane.uiSampleIndex < pPlanes.sSampleSetting.size()) {
      for (const auto& name : pPlanes.sSampleSetting[plane.uiSampleIndex].opticalConfigurations()) {
        if (!oc.empty()) oc += ", ";
        oc += name;
      }
    }
    json row = json::object();
    // Numbered from 1, while the fallback names of XY points start at "#0".
    row["Index"] = "#" + std::to_string(i + 1);
    row["Name"] = plane.sDescription;
    row["OC"] = oc;
    row["Color"] = plane.colorAsHtmlString();
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string ExperimentSpectralLoop::toString() const {
  return "Spectral experiment(" + std::to_string(uiCount) + " frames)";
}

// ---- XY positions ---------------------------------------------------------------------------

const LVFieldTable<ExperimentXYPosLoopPoint>& ExperimentXYPosLoopPoint::lv_fields() {
  using L = ExperimentXYPosLoopPoint;
  static const LVFieldTable<L> t = {
      LV_field<L>("dPosX", &L::dPosX, LVType::DOUBLE),       LV_field<L>("dPosY", &L::dPosY, LVType::DOUBLE),
      LV_field<L>("dPosZ", &L::dPosZ, LVType::DOUBLE),       LV_field<L>("dZFKOffset", &L::dZFKOffset, LVType::DOUBLE),
      LV_field<L>("dPosName", &L::dPosName, LVType::STRING),
  };
  return t;
}

// Makes one point per value in map order; the keys are not used.
std::vector<ExperimentXYPosLoopPoint> ExperimentXYPosLoopPoint::create_points(const LVMap& points) {
  std::vector<ExperimentXYPosLoopPoint> out;
  out.reserve(points.size());
  for (const auto& v : points.values()) out.push_back(from_value(v));
  return out;
}

// Joins five parallel containers into points. x decides the number and order of the points and
// must be a container, while the other four may be null. Values are matched by key and not by
// position, so gaps in one container do not shift the rest.
std::vector<ExperimentXYPosLoopPoint> ExperimentXYPosLoopPoint::create_points_XML(const LVValue& x, const LVValue& y,
                                                                                  const LVValue& z,
                                                                                  const LVValue& offset,
                                                                                  const LVValue& name) {
  const LVMap xs = asKeyedMap(x, "dPosX");
  const std::array<std::pair<const char*, LVMap>, 4> others = {{
      {"dPosY", y.isNull() ? LVMap{} : asKeyedMap(y, "dPosY")},
      {"dPosZ", z.isNull() ? LVMap{} : asKeyedMap(z, "dPosZ")},
      {"dZFKOffset", offset.isNull() ? LVMap{} : asKeyedMap(offset, "dZFKOffset")},
      {"dPosName", name.isNull() ? LVMap{} : asKeyedMap(name, "pPosName")},
  }};
  std::vector<ExperimentXYPosLoopPoint> out;
  out.reserve(xs.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    const std::string& key = xs.keyAt(i);
    LVMap fields{{"dPosX", xs.valueAt(i)}};
    for (const auto& [field, values] : others)
      if (const LVValue* v = values.get(key)) fields.set(field, *v);
    out.push_back(from_map(fields));
  }
  return out;
}

std::string ExperimentXYPosLoopPoint::toString() const { return "[" + fixed1(dPosX) + ", " + fixed1(dPosY) + "]"; }

const LVFieldTable<ExperimentXYPosLoop>& ExperimentXYPosLoop::lv_fields() {
  using L = ExperimentXYPosLoop;
  static const LVFieldTable<L> t = [] {
    auto f = LV_inherit<L, ExperimentLoop>();
    f.push_back(LV_field<L>("bUseZ", &L::bUseZ, LVType::BOOL));
    f.push_back(LV_field<L>("bRelativeXY", &L::bRelativeXY, LVType::BOOL));
    f.push_back(LV_field<L>("dReferenceX", &L::dReferenceX, LVType::DOUBLE));
    f.push_back(LV_field<L>("dReferenceY", &L::dReferenceY, LVType::DOUBLE));
    f.push_back(LV_field<L>("bRedefineAfterZFK", &L::bRedefineAfterZFK, LVType::BOOL));
    f.push_back(LV_field<L>("bRedefineAfterAutoFocus", &L::bRedefineAfterAutoFocus, LVType::BOOL));
    f.push_back(LV_field<L>("bKeepZFKOn", &L::bKeepZFKOn, LVType::BOOL));
    f.push_back(LV_field<L>("bSplitMultipoints", &L::bSplitMultipoints, LVType::BOOL));
    f.push_back(LV_field<L>("bUseAFPlane", &L::bUseAFPlane, LVType::BOOL));
    f.push_back(LV_field<L>("bZEnabled", &L::bZEnabled, LVType::BOOL));
    f.push_back(LV_field<L>("sZDevice", &L::sZDevice, LVType::STRING));
    f.push_back(LV_field<L>("sAFBefore", &L::sAFBefore, LVType::ENCODING_NOT_IMPLEMENTED));
    f.push_back(LV_field<L>("Points", &L::Points, LVType::LEVEL));
    return f;
  }();
  return t;
}

void ExperimentXYPosLoop::_post_init() {
  // Older XML data keeps the points as five parallel mappings keyed alike.
  if (!Points || Points->empty()) {
    static constexpr std::array<const char*, 5> kParallel = {"dPosX", "dPosY", "dPosZ", "dZFKOffset", "pPosName"};
    // All five names must be present before anything is popped, so an incomplete set stays whole
    // in _unknown_fields.
    bool all = true;
    for (const char* k : kParallel) all = all && _unknown_fields.contains(k);
    if (all) {
      std::array<LVValue, 5> v;
      // Dereferenced without a test because the check above has found every key. The order of
      // kParallel must match the parameters of create_points_XML.
      for (size_t i = 0; i < kParallel.size(); ++i) v[i] = *_unknown_fields.pop(kParallel[i]);
      Points = LVRecordSeq<ExperimentXYPosLoopPoint>(
          ExperimentXYPosLoopPoint::create_points_XML(v[0], v[1], v[2], v[3], v[4]));
    }
  }
  // Same content under another name: it takes the place of whatever sAFBefore held.
  if (auto af = _unknown_fields.pop("sAutoFocusBeforeCapture")) sAFBefore = std::move(*af);
  _unknown_fields.pop("uiRelativeIdx");
}

// Lists uiCount rows, whether or not a point is stored for each. With 3 points and a count of 5,
// the last two rows are named "#3" and "#4" and have null coordinates; with more points than the
// count, the surplus is left out.
json ExperimentXYPosLoop::info() const {
  const size_t npoints = Points ? Points->size() : 0;
  // Z is shown only if each row has a point. The equality also guarantees that p is not null where
  // the Z column is written below.
  const bool withZ = bUseZ && npoints == uiCount;
  // Computed in 64 bits so that the sum cannot wrap. With 3 points and a count of 1000000 the
  // table stops at 65539 rows.
  const uint64_t nrows = std::min<uint64_t>(uiCount, npoints + kMaxRowsWithoutPoint);
  json rows = json::array();
  for (uint64_t i = 0; i < nrows; ++i) {
    const ExperimentXYPosLoopPoint* p = i < npoints ? &(*Points)[static_cast<size_t>(i)] : nullptr;
    json row = json::object();
    row["Name"] = p && !p->dPosName.empty() ? p->dPosName : "#" + std::to_string(i);
    row["X"] = p ? json(p->dPosX) : json();
    row["Y"] = p ? json(p->dPosY) : json();
    if (withZ) row["Z"] = p->dPosZ;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Prints every stored point, independent of uiCount, so its list can be longer or shorter than the
// table from info.
std::string ExperimentXYPosLoop::toString() const {
  std::string pts;
  if (Points) {
    for (const auto& p : *Points) {
      if (!pts.empty()) pts += ", ";
      pts += p.toString();
    }
  }
  return "Multipoint experiment(" + std::to_string(uiCount) + " frames, point coordinates: " + pts + ")";
}

// ---- ExperimentLoopPars ---------------------------------------------------------------------

ExperimentLoopType ExperimentLoopPars::loopType() const {
  // The case numbers are positions in the variant v_, not loop type codes. Reordering its
  // alternatives requires the same change here, and the compiler will not point it out.
  switch (v_.index()) {
    case 1:
      return ExperimentLoopType::eEtTimeLoop;
    case 2:
      return ExperimentLoopType::eEtNETimeLoop;
    case 3:
      return ExperimentLoopType::eEtZStackLoop;
    case 4:
      return ExperimentLoopType::eEtSpectLoop;
    case 5:
      return ExperimentLoopType::eEtXYPosLoop;
    default:
      return ExperimentLoopType::eEtUnknown;
  }
}

// Read from the static constant of the held type, so a new alternative must define kTypeName to
// compile.
const char* ExperimentLoopPars::typeName() const {
  return std::visit([](const auto& l) { return std::decay_t<decltype(l)>::kTypeName; }, v_);
}

// Gives access to the shared base part of any loop kind. The reference points into the variant and
// must not be used after a different kind has been assigned.
const ExperimentLoop& ExperimentLoopPars::loop() const {
  return std::visit([](const auto& l) -> const ExperimentLoop& { return l; }, v_);
}

ExperimentLoop& ExperimentLoopPars::loop() {
  return std::visit([](auto& l) -> ExperimentLoop& { return l; }, v_);
}

// Only a spectral loop has planes; for other kinds get returns null and the call is refused,
// naming the kind actually held.
void ExperimentLoopPars::replacePlanes(const PictureMetadataPicturePlanes& planes) {
  auto* s = get<ExperimentSpectralLoop>();
  if (!s) throw ValueError(std::string("cannot replace the planes of ") + typeName());
  s->replacePlanes(planes);
}

json ExperimentLoopPars::info() const {
  return std::visit(
      [](const auto& l) -> json {
        // The plain ExperimentLoop has no details to list and gives an empty array. The test has
        // to be if constexpr, so that l.info() is not compiled for that type.
        if constexpr (std::is_same_v<std::decay_t<decltype(l)>, ExperimentLoop>)
          return json::array();
        else
          return l.info();
      },
      v_);
}

std::string ExperimentLoopPars::toString() const {
  return std::visit(
      [](const auto& l) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(l)>, ExperimentLoop>)
          return "ExperimentLoop(" + std::to_string(l.uiCount) + " frames)";
        else
          return l.toString();
      },
      v_);
}

LVMap ExperimentLoopPars::asMap() const {
  return std::visit([](const auto& l) { return l.asMap(); }, v_);
}

// Passes parent_path on unchanged; the held loop decides how to use it.
LVNode ExperimentLoopPars::to_serializable_dict(const std::string& parent_path) const {
  return std::visit([&](const auto& l) { return l.to_serializable_dict(parent_path); }, v_);
}

// Builds the loop that matches eType. A list stands for its first element and the rest is ignored,
// while null or an empty list counts as an empty map, leaving the fields to the class's own
// handling of missing entries.
ExperimentLoopPars createExperimentLoop(ExperimentLoopType eType, const LVValue& uLoopPars) {
  const LVValue* pars = &uLoopPars;
  // A named local because pars may point to it until the function returns.
  const LVValue empty = LVMap{};
  if (pars->isList()) pars = pars->asList().empty() ? &empty : &pars->asList().front();
  // Tested after the list is unwrapped, so a list whose first element is null is covered too.
  if (pars->isNull()) pars = &empty;
  switch (eType) {
    case ExperimentLoopType::eEtTimeLoop:
      return ExperimentTimeLoop::from_value(*pars);
    case ExperimentLoopType::eEtNETimeLoop:
      return ExperimentNETimeLoop::from_value(*pars);
    case ExperimentLoopType::eEtZStackLoop:
      return ExperimentZStackLoop::from_value(*pars);
    case ExperimentLoopType::eEtXYPosLoop:
      return ExperimentXYPosLoop::from_value(*pars);
    case ExperimentLoopType::eEtSpectLoop:
      return ExperimentSpectralLoop::from_value(*pars);
    default:
      // Having names in kLoopTypeNames does not make a code constructible: only the five kinds
      // above are built, and the rest throw here.
      throw NotImplementedError("Loop type " + std::to_string(static_cast<uint32_t>(eType)) + " not implemented yet");
  }
}

}  // namespace tqv
