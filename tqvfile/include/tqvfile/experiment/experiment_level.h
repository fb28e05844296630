// The experiment: a tree of loop levels, each naming its loop type, holding that loop's
// parameters and listing the levels nested inside it. Navigation follows the first nested level
// only (the chain); from the chain come the dimensions of the data set and the loop index of
// every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tqvfile/experiment/loop_parameters.h"
#include "tqvfile/records.h"

namespace tqv {

struct ExperimentLevel;

/// The levels nested in a level. Until the owning level's post-construction step types them,
/// they are kept as given.
struct ExperimentLevelList : std::vector<ExperimentLevel> {
  using std::vector<ExperimentLevel>::vector;
  ExperimentLevelList() = default;
  ExperimentLevelList(std::vector<ExperimentLevel> v);

  std::optional<LVValue> _given;
};

template <>
struct LVTraits<ExperimentLevelList> {
  static ExperimentLevelList fromLV(const LVValue& v);
  static LVValue toPlain(const ExperimentLevelList& v);
  static LVSerialized serialize(const ExperimentLevelList& v, LVType t, const std::string& path,
                                const std::string& key);
};

/// The loop index of every frame, in sequence order: element i is the index of frame i, one
/// value per dimension, outermost first. The named form also carries the dimension names.
class LoopIndexes {
 public:
  LoopIndexes() = default;
  /// count indexes of ndim values each, stored one after another; names, for the named form,
  /// ndim long. InvalidArgumentError when the sizes disagree.
  LoopIndexes(size_t count, size_t ndim, std::vector<uint32_t> values,
              std::optional<std::vector<std::string>> names = std::nullopt);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  size_t ndim() const { return ndim_; }
  bool named() const { return named_; }
  /// The dimension names of the named form (empty for the plain form).
  const std::vector<std::string>& dimnames() const { return names_; }
  const std::vector<uint32_t>& values() const { return values_; }

  std::span<const uint32_t> operator[](size_t i) const { return {values_.data() + i * ndim_, ndim_}; }
  /// Bounds-checked element; InvalidArgumentError out of range.
  std::span<const uint32_t> at(size_t i) const;
  /// Element i as (name, index) pairs; needs the named form.
  std::vector<std::pair<std::string, uint32_t>> namedAt(size_t i) const;
  /// The whole sequence as JSON: arrays of integers, or objects for the named form.
  nlohmann::ordered_json to_json() const;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::span<const uint32_t>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::span<const uint32_t>;
    const_iterator() = default;
    const_iterator(const LoopIndexes* o, size_t i) : o_(o), i_(i) {}
    reference operator*() const { return (*o_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    bool operator==(const const_iterator& b) const { return i_ == b.i_; }

   private:
    const LoopIndexes* o_ = nullptr;
    size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

  bool operator==(const LoopIndexes&) const = default;

  /// At most this many values (frames times dimensions) are listed; larger experiments fail
  /// with ValueError rather than allocate without bound.
  static constexpr uint64_t kMaxValues = uint64_t{1} << 27;

 private:
  size_t count_ = 0;
  size_t ndim_ = 0;
  std::vector<uint32_t> values_;
  std::vector<std::string> names_;
  bool named_ = false;
};

class ExperimentIterator;

/// One loop level of the experiment, with the levels nested inside it.
struct ExperimentLevel : LVRecord<ExperimentLevel> {
  static constexpr const char* kTypeName = "ExperimentLevel";
  static constexpr const char* kLVKey = "SQxExperiment";
  static constexpr bool kStrict = false;

  ExperimentLoopType eType = ExperimentLoopType::eEtUnknown;
  std::string wsApplicationDesc;
  std::string wsUserDesc;
  std::string aMeasProbesBase64;
  std::string wsCameraName;
  ExperimentLoopPars uLoopPars;
  std::optional<LVFlagBytes> pItemValid;  // one byte per iteration, non-zero = present
  LVValue sAutoFocusBeforeLoop = LVMap{};
  std::string wsCommandBeforeLoop;
  std::string wsCommandBeforeCapture;
  std::string wsCommandAfterCapture;
  std::string wsCommandAfterLoop;
  bool bControlShutter = false;
  bool bControlLight = false;
  bool bUseZFK = false;
  bool bUseWatterSupply = false;
  bool bUseHWSequencer = false;
  bool bUseQnRecipe = false;
  bool bUseIntenzityCorrection = false;
  bool bUseTriggeredAcquisition = false;
  bool bTriggeredStimulation = false;
  bool bKeepObject = false;
  bool RecordAllData = false;
  LVValue vectStimulationConfigurations = LVList{};
  int32_t vectStimulationConfigurationsSize = 0;
  uint32_t uiRepeatCount = 1;
  uint32_t uiNextLevelCount = 0;
  std::optional<ExperimentLevelList> ppNextLevelEx;
  LVValue pLargeImage;
  LVValue pNIExperiment;
  LVValue pRecordedData;
  LVValue sParallelExperiment;
  LVValue pExternalData;
  std::optional<int32_t> iRecipeDSCPort;

  static const LVFieldTable<ExperimentLevel>& lv_fields();
  /// Types the nested levels and the loop parameters (failing for a loop type without a
  /// record) and takes the older "pLargeImageEx".
  void _post_init();

  /// A level of the loop record's type holding next (uiNextLevelCount set to their number).
  static ExperimentLevel create(ExperimentLoopPars loop, std::vector<ExperimentLevel> next = {});

  /// Nested levels from the forms they are stored in: absent, a mapping keyed "i0000000000",
  /// "i0000000001", ... (entries may be wrapped in "SQxExperiment"), or a sequence.
  static std::optional<ExperimentLevelList> createExperimentLevels(const LVValue& value);

  // ---- one level ----
  /// Non-zero bytes of pItemValid when it has any, else uLoopPars.uiCount.
  uint64_t count() const;
  const char* name() const { return toLongName(eType); }
  const char* shortName() const { return toShortName(eType); }
  const char* typeName() const { return toName(eType); }
  bool isLambda() const { return eType == ExperimentLoopType::eEtSpectLoop; }
  /// A known type with at least one iteration, and every nested level valid.
  bool valid() const;
  /// The levels navigation descends into: for a non-equidistant time level with one sub-loop
  /// entry per period, the sub-loop levels of its valid periods; else the first
  /// uiNextLevelCount nested levels.
  std::vector<const ExperimentLevel*> nextLevels() const;
  const ExperimentLevel* firstNextLevel() const;

  // ---- the chain: this level, then the chain of its first next level ----
  ExperimentIterator begin() const;
  ExperimentIterator end() const;
  std::vector<const ExperimentLevel*> chain() const;
  std::vector<ExperimentLoopType> loopTypes(bool skipSpectralLoop = true) const;
  /// Position of loopType in loopTypes; ValueError when the chain has no such level.
  size_t indexOfLoop(ExperimentLoopType loopType, bool skipSpectralLoop = true) const;
  /// The first level of the chain of that type, spectral levels included; null when none.
  const ExperimentLevel* findLevel(ExperimentLoopType loopType) const;
  ExperimentLevel* findLevel(ExperimentLoopType loopType);
  size_t ndim(bool skipSpectralLoop = true) const;
  std::vector<uint64_t> shape(bool skipSpectralLoop = true) const;
  std::vector<std::string> dimnames(bool skipSpectralLoop = true) const;
  /// typeName -> count over the whole chain; a repeated name keeps its place, the later count.
  LVMap dims() const;
  /// Every loop index (Cartesian product of the shape, innermost dimension fastest).
  /// With `limit`, only the first `limit` indexes (the frames a file holds).
  LoopIndexes generateLoopIndexes(bool named = false, std::optional<uint64_t> limit = std::nullopt) const;
  /// The table of this level's loop: {"coldefs": column descriptions, "rowdata": info rows}.
  nlohmann::ordered_json to_table() const;
  /// The text forms of the loop records of the chain, joined by ", ".
  std::string toString() const;

 private:
  // Levels of the sub-loops of a non-equidistant time loop, when they are what navigation uses.
  std::optional<std::vector<ExperimentLevel>> subLoopLevels_;
  void buildSubLoopLevels();
};

/// Walks a level's chain once, front to back.
class ExperimentIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = ExperimentLevel;
  using difference_type = std::ptrdiff_t;
  using pointer = const ExperimentLevel*;
  using reference = const ExperimentLevel&;

  ExperimentIterator() = default;
  explicit ExperimentIterator(const ExperimentLevel* level) : cur_(level) {}
  reference operator*() const { return *cur_; }
  pointer operator->() const { return cur_; }
  ExperimentIterator& operator++() {
    cur_ = cur_->firstNextLevel();
    return *this;
  }
  ExperimentIterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  bool operator==(const ExperimentIterator& b) const { return cur_ == b.cur_; }

 private:
  const ExperimentLevel* cur_ = nullptr;
};

inline ExperimentLevelList::ExperimentLevelList(std::vector<ExperimentLevel> v)
    : std::vector<ExperimentLevel>(std::move(v)) {}

inline ExperimentIterator ExperimentLevel::begin() const { return ExperimentIterator(this); }
inline ExperimentIterator ExperimentLevel::end() const { return ExperimentIterator(); }

}  // namespace tqv
