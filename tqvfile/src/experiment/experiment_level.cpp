/*
 * Builds the tree of experiment levels from decoded values or from typed loops, and answers
 * questions about its chain of loops: sizes, names, frame indexes and display tables. Decoding
 * first leaves nested levels and loop parameters raw; _post_init then turns them into typed
 * objects. Both it and create finish with buildSubLoopLevels, whose result, when set, takes the
 * place of ppNextLevelEx in nextLevels and firstNextLevel. The chain queries share one iteration
 * and one spectral filter, so their positions agree, and generateLoopIndexes relies on that to
 * match names with sizes.
 */
#include "tqvfile/experiment/experiment_level.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "tqvfile/errors.h"
#include "tqvfile/treeview_helper.h"

namespace tqv {
namespace {

using json = nlohmann::ordered_json;

// Zero-padded to ten digits, so 3 gives "i0000000003". The buffer also holds the longest 64-bit
// value: the letter, 20 digits and the terminator take 22 of the 24 bytes.
std::string indexKey(size_t i) {
  char key[24];
  std::snprintf(key, sizeof key, "i%010zu", i);
  return key;
}

// Only a map whose sole entry is that key is unwrapped; a map with further entries is taken as the
// record itself.
ExperimentLevel levelFromEntry(const LVValue& entry) {
  // Entries of nested levels may carry the record under its top-level key.
  if (entry.isMap() && entry.asMap().size() == 1 && entry.asMap().contains(ExperimentLevel::kLVKey))
    return ExperimentLevel::from_value(*entry.asMap().get(ExperimentLevel::kLVKey));
  return ExperimentLevel::from_value(entry);
}

// ---- table layout of the loop tables ----

const char* columnTitle(const std::string& id) {
  // The two escapes are the UTF-8 bytes of the micro sign. A hex escape swallows every hex digit
  // after it, so a following letter from a to f would need a split literal; "m" ends it.
  static const std::pair<const char*, const char*> kTitles[] = {
      {"X", "X Pos [\xC2\xB5m]"},     {"Y", "Y Pos [\xC2\xB5m]"},       {"Z", "Z Pos [\xC2\xB5m]"},
      {"OC", "Opt. conf."},           {"Bottom", "Bottom [\xC2\xB5m]"}, {"Drive", "Z Drive"},
      {"Step", "Z Step [\xC2\xB5m]"}, {"Top", "Top [\xC2\xB5m]"},
  };
  for (const auto& [k, t] : kTitles)
    if (id == k) return t;
  return nullptr;
}

bool rightAligned(const std::string& id) {
  static const char* const kRight[] = {"X",    "Y",   "Z",        "Bottom",   "Count",
                                       "Step", "Top", "Interval", "Duration", "Loops"};
  return std::any_of(std::begin(kRight), std::end(kRight), [&](const char* k) { return id == k; });
}

const char* minWidth(const std::string& id) {
  if (id == "X" || id == "Y" || id == "Z" || id == "Interval" || id == "Duration" || id == "Loops") return "100px";
  if (id == "Bottom" || id == "Step" || id == "Top") return "80px";
  if (id == "Count") return "60px";
  return nullptr;
}

constexpr const char* kColorFormat =
    "(coldef) => { coldef.fmtfn = function(val) { return val === \"#ffffff\" ? \"Brightfield\" : \"\" }; };";
// Appending "ee" to a six-digit colour adds an alpha byte: "#ff0000" becomes "#ff0000ee". White
// gets a gradient instead, matching the Brightfield text of kColorFormat.
constexpr const char* kColorStyle =
    "(coldef) => { coldef.stylefn = function(val) { return  val === \"#ffffff\" ? { \"background\": "
    "\"linear-gradient(0.25turn, rgba(255,0,0,0.3), rgba(0,255,0,0.3), rgba(0,0,255,0.3))\" } : { "
    "\"background-color\": `${val}ee` }; } };";

json columnDef(const std::string& id) {
  json c = json::object();
  c["id"] = id;
  const char* title = columnTitle(id);
  c["title"] = title ? title : id;
  // Both branches are objects, so a column that is not right-aligned carries empty styles rather
  // than null.
  const json align = rightAligned(id) ? json{{"text-align", "right"}} : json::object();
  c["headerStyle"] = align;
  c["style"] = align;
  if (id == "X" || id == "Y")
    c["fmtfncode"] = get_format_fn(2);
  else if (id == "Z" || id == "Bottom" || id == "Step" || id == "Top")
    c["fmtfncode"] = get_format_fn(3);
  else if (id == "Color")
    c["fmtfncode"] = kColorFormat;
  if (id == "Color") c["stylefncode"] = kColorStyle;
  if (const char* w = minWidth(id)) c["minwidth"] = w;
  return c;
}

}  // namespace

// ---- ExperimentLevelList --------------------------------------------------------------------

ExperimentLevelList LVTraits<ExperimentLevelList>::fromLV(const LVValue& v) {
  // The raw value is only parked here. _post_init replaces this list with the parsed levels, so
  // nothing may read the levels before it has run.
  ExperimentLevelList l;
  l._given = v;
  return l;
}

LVValue LVTraits<ExperimentLevelList>::toPlain(const ExperimentLevelList& v) {
  return LVTraits<std::vector<ExperimentLevel>>::toPlain(v);
}

// The list is passed on as a plain vector of levels; a raw value still waiting in _given is not
// written.
LVSerialized LVTraits<ExperimentLevelList>::serialize(const ExperimentLevelList& v, LVType t, const std::string& path,
                                                      const std::string& key) {
  return LVTraits<std::vector<ExperimentLevel>>::serialize(v, t, path, key);
}

// ---- LoopIndexes ----------------------------------------------------------------------------

LoopIndexes::LoopIndexes(size_t count, size_t ndim, std::vector<uint32_t> values,
                         std::optional<std::vector<std::string>> names)
    : count_(count), ndim_(ndim), values_(std::move(values)), named_(names.has_value()) {
  // Dividing first keeps count * ndim from overflowing in the next check, which then catches
  // surplus values. With ndim 3 and count 4, 13 values pass here (13 / 3 is 4) but fail there (13
  // is not 12). With ndim 0 the values must be empty, whatever the count.
  if (ndim != 0 && count > values_.size() / ndim) throw InvalidArgumentError("loop indexes: too few values");
  if (values_.size() != count * ndim) throw InvalidArgumentError("loop indexes: values do not fill the indexes");
  if (names) {
    if (names->size() != ndim) throw InvalidArgumentError("loop indexes: one name per dimension needed");
    names_ = std::move(*names);
  }
}

std::span<const uint32_t> LoopIndexes::at(size_t i) const {
  if (i >= count_)
    throw InvalidArgumentError("loop index " + std::to_string(i) + " out of range (" + std::to_string(count_) +
                               " frames)");
  return (*this)[i];
}

// Pairs rather than a map keep the dimensions in order and preserve both entries when two
// dimensions share a name.
std::vector<std::pair<std::string, uint32_t>> LoopIndexes::namedAt(size_t i) const {
  if (!named_) throw InvalidArgumentError("loop indexes without dimension names");
  auto idx = at(i);
  std::vector<std::pair<std::string, uint32_t>> out;
  out.reserve(ndim_);
  for (size_t d = 0; d < ndim_; ++d) out.emplace_back(names_[d], idx[d]);
  return out;
}

// For a 1 by 2 shape this gives [[0,0],[0,1]] without names; with names each frame is an object
// whose keys follow dimension order, because json is the ordered variant.
json LoopIndexes::to_json() const {
  json out = json::array();
  for (size_t i = 0; i < count_; ++i) {
    auto idx = (*this)[i];
    if (named_) {
      json o = json::object();
      for (size_t d = 0; d < ndim_; ++d) o[names_[d]] = idx[d];
      out.push_back(std::move(o));
    } else {
      out.push_back(json(std::vector<uint32_t>(idx.begin(), idx.end())));
    }
  }
  return out;
}

// ---- ExperimentLevel: fields and construction ----------------------------------------------

const LVFieldTable<ExperimentLevel>& ExperimentLevel::lv_fields() {
  using L = ExperimentLevel;
  constexpr LVType NI = LVType::ENCODING_NOT_IMPLEMENTED;
  // The strings are the keys of the stored record, so unusual spellings such as bUseWatterSupply
  // must stay as they are.
  static const LVFieldTable<L> t = {
      LV_field<L>("eType", &L::eType, LVType::UINT32),
      LV_field<L>("wsApplicationDesc", &L::wsApplicationDesc, LVType::STRING),
      LV_field<L>("wsUserDesc", &L::wsUserDesc, LVType::STRING),
      LV_field<L>("aMeasProbesBase64", &L::aMeasProbesBase64, LVType::STRING),
      LV_field<L>("wsCameraName", &L::wsCameraName, LVType::STRING),
      LV_field<L>("uLoopPars", &L::uLoopPars, LVType::LEVEL),
      LV_field<L>("pItemValid", &L::pItemValid, LVType::BYTEARRAY),
      LV_field<L>("sAutoFocusBeforeLoop", &L::sAutoFocusBeforeLoop, NI),
      LV_field<L>("wsCommandBeforeLoop", &L::wsCommandBeforeLoop, LVType::STRING),
      LV_field<L>("wsCommandBeforeCapture", &L::wsCommandBeforeCapture, LVType::STRING),
      LV_field<L>("wsCommandAfterCapture", &L::wsCommandAfterCapture, LVType::STRING),
      LV_field<L>("wsCommandAfterLoop", &L::wsCommandAfterLoop, LVType::STRING),
      LV_field<L>("bControlShutter", &L::bControlShutter, LVType::BOOL),
      LV_field<L>("bControlLight", &L::bControlLight, LVType::BOOL),
      LV_field<L>("bUseZFK", &L::bUseZFK, LVType::BOOL),
      LV_field<L>("bUseWatterSupply", &L::bUseWatterSupply, LVType::BOOL),
      LV_field<L>("bUseHWSequencer", &L::bUseHWSequencer, LVType::BOOL),
      LV_field<L>("bUseQnRecipe", &L::bUseQnRecipe, LVType::BOOL),
      LV_field<L>("bUseIntenzityCorrection", &L::bUseIntenzityCorrection, LVType::BOOL),
      LV_field<L>("bUseTriggeredAcquisition", &L::bUseTriggeredAcquisition, LVType::BOOL),
      LV_field<L>("bTriggeredStimulation", &L::bTriggeredStimulation, LVType::BOOL),
      LV_field<L>("bKeepObject", &L::bKeepObject, LVType::BOOL),
      LV_field<L>("RecordAllData", &L::RecordAllData, LVType::BOOL),
      LV_field<L>("vectStimulationConfigurations", &L::vectStimulationConfigurations, NI),
      LV_field<L>("vectStimulationConfigurationsSize", &L::vectStimulationConfigurationsSize, LVType::INT32),
      LV_field<L>("uiRepeatCount", &L::uiRepeatCount, LVType::UINT32),
      LV_field<L>("uiNextLevelCount", &L::uiNextLevelCount, LVType::UINT32),
      LV_field<L>("ppNextLevelEx", &L::ppNextLevelEx, LVType::LEVEL),
      LV_field<L>("pLargeImage", &L::pLargeImage, NI),
      LV_field<L>("pNIExperiment", &L::pNIExperiment, NI),
      LV_field<L>("pRecordedData", &L::pRecordedData, NI),
      LV_field<L>("sParallelExperiment", &L::sParallelExperiment, NI),
      LV_field<L>("pExternalData", &L::pExternalData, NI),
      LV_field<L>("iRecipeDSCPort", &L::iRecipeDSCPort, LVType::INT32),
  };
  return t;
}

// The order matters: buildSubLoopLevels looks for a typed time loop in uLoopPars, so the
// parameters must be rebuilt before it runs. eType must already be decoded, since it selects the
// loop type.
void ExperimentLevel::_post_init() {
  if (ppNextLevelEx && ppNextLevelEx->_given) {
    // Moved into a local first, because assigning ppNextLevelEx replaces the very list that owns
    // the raw value.
    const LVValue given = std::move(*ppNextLevelEx->_given);
    ppNextLevelEx = createExperimentLevels(given);
  }
  const LVValue pars = uLoopPars.given() ? *uLoopPars.given() : LVValue(uLoopPars.asMap());
  uLoopPars = createExperimentLoop(eType, pars);
  // The Ex entry leaves the unknown fields in either case, but its value is used only when
  // pLargeImage holds nothing truthy.
  if (auto ex = _unknown_fields.pop("pLargeImageEx"))
    if (!pLargeImage.truthy()) pLargeImage = std::move(*ex);
  buildSubLoopLevels();
}

// Null means no nested levels. A map is read by generated key, not by stored order, so its keys
// must run without gaps: two entries numbered 0 and 2 fail at key 1 with ValueError. A list is
// taken in its own order, and other kinds throw TypeError.
std::optional<ExperimentLevelList> ExperimentLevel::createExperimentLevels(const LVValue& value) {
  if (value.isNull()) return std::nullopt;
  ExperimentLevelList out;
  if (value.isMap()) {
    const LVMap& m = value.asMap();
    out.reserve(m.size());
    for (size_t i = 0; i < m.size(); ++i) {
      const std::string key = indexKey(i);
      const LVValue* entry = m.get(key);
      if (!entry)
        throw ValueError("ExperimentLevel.ppNextLevelEx: nested level \"" + key + "\" is missing (" +
                         std::to_string(m.size()) + " entries)");
      out.push_back(levelFromEntry(*entry));
    }
    return out;
  }
  if (value.isList()) {
    out.reserve(value.asList().size());
    for (const auto& e : value.asList()) out.push_back(levelFromEntry(e));
    return out;
  }
  throw TypeError("Unexpected type");
}

// Flattens the levels of all usable periods into subLoopLevels_. Each early return leaves it
// unset, which sends nextLevels back to ppNextLevelEx; that includes a period list whose size
// differs from uiPeriodCount.
void ExperimentLevel::buildSubLoopLevels() {
  subLoopLevels_.reset();
  if (eType != ExperimentLoopType::eEtNETimeLoop) return;
  const auto* ne = uLoopPars.get<ExperimentNETimeLoop>();
  if (!ne || !(ne->pSubLoops.isMap() || ne->pSubLoops.isList())) return;
  const std::vector<LVValue>& periods = ne->pSubLoops.isMap() ? ne->pSubLoops.asMap().values() : ne->pSubLoops.asList();
  if (periods.size() != ne->uiPeriodCount) return;

  std::vector<ExperimentLevel> levels;
  for (size_t i = 0; i < periods.size(); ++i) {
    // No flags at all means every period is valid. Otherwise a period needs a flag of exactly 1,
    // and periods past the end of the flags are skipped: flags {1, 0} for three periods keep only
    // the first.
    const bool valid =
        ne->pPeriodValid.data.empty() || (i < ne->pPeriodValid.data.size() && ne->pPeriodValid.data[i] == 1);
    const LVValue& entry = periods[i];
    if (!valid || !entry.truthy()) continue;
    if (entry.isMap() && !lvdetail::isIndexKeyedMap(entry.asMap())) {
      levels.push_back(levelFromEntry(entry));  // one level, possibly wrapped
    } else if (entry.isMap() || entry.isList()) {
      // The entry is a map or a list here, so the empty result reserved for null cannot occur and
      // sub can be dereferenced.
      std::optional<ExperimentLevelList> sub = createExperimentLevels(entry);
      for (auto& l : *sub) levels.push_back(std::move(l));
    } else {
      throw TypeError("ExperimentNETimeLoop.pSubLoops: period " + std::to_string(i) + " holds " + entry.kindName() +
                      ", not levels");
    }
  }
  // Set even when every period was skipped: an empty vector means no next levels, while an unset
  // one means ppNextLevelEx applies.
  subLoopLevels_ = std::move(levels);
}

// The loop is already typed, so _post_init is not needed. The loop type and the level count are
// read before their sources are moved away, and uiNextLevelCount must be filled because nextLevels
// stops at it.
ExperimentLevel ExperimentLevel::create(ExperimentLoopPars loop, std::vector<ExperimentLevel> next) {
  ExperimentLevel l;
  l.eType = loop.loopType();
  l.uLoopPars = std::move(loop);
  if (!next.empty()) {
    l.uiNextLevelCount = static_cast<uint32_t>(next.size());
    l.ppNextLevelEx = ExperimentLevelList(std::move(next));
  }
  l.buildSubLoopLevels();
  return l;
}

// ---- one level ------------------------------------------------------------------------------

uint64_t ExperimentLevel::count() const {
  // Item flags override the nominal count: {1, 1, 0, 1} gives 3 even if the loop claims 4. Any
  // nonzero byte counts.
  if (pItemValid && !pItemValid->data.empty())
    return static_cast<uint64_t>(
        std::count_if(pItemValid->data.begin(), pItemValid->data.end(), [](char c) { return c != 0; }));
  return uLoopPars.uiCount();
}

// Checks the nominal uiCount, not count(), so a level whose items are all flagged off can still be
// valid. The recursion covers every entry of ppNextLevelEx, without the uiNextLevelCount cap, and
// does not visit subLoopLevels_.
bool ExperimentLevel::valid() const {
  if (eType == ExperimentLoopType::eEtUnknown || uLoopPars.uiCount() == 0) return false;
  if (ppNextLevelEx)
    for (const auto& l : *ppNextLevelEx)
      if (!l.valid()) return false;
  return true;
}

// The pointers refer to levels owned by this one and end with it or with a change to its lists.
// The smaller of the claimed and stored counts wins: a claim of 3 with 2 stored gives 2.
std::vector<const ExperimentLevel*> ExperimentLevel::nextLevels() const {
  std::vector<const ExperimentLevel*> out;
  if (subLoopLevels_) {
    for (const auto& l : *subLoopLevels_) out.push_back(&l);
  } else if (ppNextLevelEx) {
    const size_t n = std::min<size_t>(uiNextLevelCount, ppNextLevelEx->size());
    for (size_t i = 0; i < n; ++i) out.push_back(&(*ppNextLevelEx)[i]);
  }
  return out;
}

// Must choose the same source as nextLevels, so that it equals that list's first element.
const ExperimentLevel* ExperimentLevel::firstNextLevel() const {
  if (subLoopLevels_) return subLoopLevels_->empty() ? nullptr : &subLoopLevels_->front();
  if (ppNextLevelEx && uiNextLevelCount > 0 && !ppNextLevelEx->empty()) return &ppNextLevelEx->front();
  return nullptr;
}

// ---- the chain ------------------------------------------------------------------------------

std::vector<const ExperimentLevel*> ExperimentLevel::chain() const {
  std::vector<const ExperimentLevel*> out;
  for (const auto& l : *this) out.push_back(&l);
  return out;
}

std::vector<ExperimentLoopType> ExperimentLevel::loopTypes(bool skipSpectralLoop) const {
  std::vector<ExperimentLoopType> out;
  for (const auto& l : *this)
    if (!(skipSpectralLoop && l.isLambda())) out.push_back(l.eType);
  return out;
}

// The position is counted after filtering, so it indexes shape() and dimnames() only when they get
// the same skipSpectralLoop. In a chain of time, spectral and Z loops, Z is at 2, or at 1 when the
// spectral loop is skipped.
size_t ExperimentLevel::indexOfLoop(ExperimentLoopType loopType, bool skipSpectralLoop) const {
  const auto types = loopTypes(skipSpectralLoop);
  auto it = std::find(types.begin(), types.end(), loopType);
  if (it == types.end())
    throw ValueError("loop type " + std::to_string(static_cast<uint32_t>(loopType)) + " is not in the experiment");
  return static_cast<size_t>(it - types.begin());
}

// The first match in chain order wins; absence gives null, where indexOfLoop throws.
const ExperimentLevel* ExperimentLevel::findLevel(ExperimentLoopType loopType) const {
  for (const auto& l : *this)
    if (l.eType == loopType) return &l;
  return nullptr;
}

ExperimentLevel* ExperimentLevel::findLevel(ExperimentLoopType loopType) {
  // Every level of the chain is owned by this one.
  return const_cast<ExperimentLevel*>(static_cast<const ExperimentLevel*>(this)->findLevel(loopType));
}

size_t ExperimentLevel::ndim(bool skipSpectralLoop) const { return loopTypes(skipSpectralLoop).size(); }

std::vector<uint64_t> ExperimentLevel::shape(bool skipSpectralLoop) const {
  std::vector<uint64_t> out;
  for (const auto& l : *this)
    if (!(skipSpectralLoop && l.isLambda())) out.push_back(l.count());
  return out;
}

std::vector<std::string> ExperimentLevel::dimnames(bool skipSpectralLoop) const {
  std::vector<std::string> out;
  for (const auto& l : *this)
    if (!(skipSpectralLoop && l.isLambda())) out.emplace_back(l.typeName());
  return out;
}

LVMap ExperimentLevel::dims() const {
  LVMap out;
  for (const auto& l : *this) out.set(l.typeName(), l.count());
  return out;
}

// Lists one row of indexes per frame, leaving out the spectral loop. Shape {2, 3} gives six rows,
// from (0,0), (0,1), (0,2) to (1,2). With no dimensions the total stays 1, so there is a single
// empty row unless the limit is 0.
LoopIndexes ExperimentLevel::generateLoopIndexes(bool named, std::optional<uint64_t> limit) const {
  const std::vector<uint64_t> sizes = shape(true);
  const size_t nd = sizes.size();
  uint64_t total = 1;
  bool tooLarge = false;
  for (uint64_t s : sizes) {
    if (s == 0) {
      // One empty dimension means no frames at all, so it also cancels an excess found earlier.
      // That is why the loop keeps going once tooLarge is set.
      total = 0;
      tooLarge = false;
      break;
    }
    // Dividing before multiplying keeps total within kMaxValues, so the product cannot wrap.
    if (!tooLarge && total > LoopIndexes::kMaxValues / s) tooLarge = true;
    if (!tooLarge) total *= s;
  }
  // Only the first `limit` are listed: a claim beyond them is never sized.
  if (limit && (tooLarge || total > *limit)) {
    total = *limit;
    tooLarge = false;
  }
  // A limit does not lift this cap: the rows times nd must still fit kMaxValues, which also bounds
  // the allocation below. The nd test avoids dividing by zero.
  if (tooLarge || (nd > 0 && total > LoopIndexes::kMaxValues / nd))
    throw ValueError("experiment too large to list its loop indexes (more than " +
                     std::to_string(LoopIndexes::kMaxValues) + " values)");

  std::vector<uint32_t> values(static_cast<size_t>(total * nd));
  // Odometer over the shape, innermost dimension fastest: each index costs ndim stores plus an
  // amortised constant for the carry.
  std::vector<uint32_t> idx(nd, 0);
  for (uint64_t f = 0; f < total; ++f) {
    std::copy(idx.begin(), idx.end(), values.begin() + static_cast<std::ptrdiff_t>(f * nd));
    // With sizes {2, 3}, (0,2) steps its last digit to 3, resets it to 0 and carries, giving
    // (1,0). After the final row all digits return to zero, unused.
    for (size_t d = nd; d-- > 0;) {
      if (++idx[d] < sizes[d]) break;
      idx[d] = 0;
    }
  }
  std::optional<std::vector<std::string>> names;
  // Same filter as shape(true) above, so there is one name per dimension, as the LoopIndexes
  // constructor demands.
  if (named) names = dimnames(true);
  return LoopIndexes(static_cast<size_t>(total), nd, std::move(values), std::move(names));
}

// The first row's keys define the columns, so a key found only in later rows gets none. They are
// read before rows is moved into the result.
json ExperimentLevel::to_table() const {
  json rows = uLoopPars.info();
  json coldefs = json::array();
  if (!rows.empty() && rows.front().is_object())
    for (const auto& item : rows.front().items()) coldefs.push_back(columnDef(item.key()));
  json out = json::object();
  out["coldefs"] = std::move(coldefs);
  out["rowdata"] = std::move(rows);
  return out;
}

std::string ExperimentLevel::toString() const {
  std::string out;
  for (const auto& l : *this) {
    if (!out.empty()) out += ", ";
    out += l.uLoopPars.toString();
  }
  return out;
}

}  // namespace tqv
