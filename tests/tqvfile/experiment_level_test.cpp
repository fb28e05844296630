/*
 * Checks how a nested experiment level is built from decoded maps, from code, from binary chunks
 * and from XML, and what it answers afterwards. Small helpers assemble the stored form, which is a
 * loop type, its parameter map and the next levels under numbered keys, and from_map turns that
 * into a record. The tests then ask the record for its shape, dimension names, loop indexes, text
 * and tables, following the chain of levels from the outer loop inwards. Others send a record
 * through to_lv and from_lv and compare what returns. No test leaves state behind for another, so
 * their order does not matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tqvfile/errors.h"
#include "tqvfile/experiment.h"
#include "tqvfile/lite_variant.h"

using namespace tqv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::ordered_json;
using LT = ExperimentLoopType;

namespace {

// A level as decoded from a chunk.
LVMap level(LT type, LVMap pars, std::vector<LVMap> next = {}) {
  // With no next levels the map holds just these two keys, so tests can add uiNextLevelCount or
  // ppNextLevelEx by hand to build odd or damaged forms.
  LVMap m{{"eType", static_cast<uint32_t>(type)}, {"uLoopPars", pars}};
  if (!next.empty()) {
    LVMap items;
    for (size_t i = 0; i < next.size(); ++i) {
      char key[16];
      // Items are keyed by position, padded to ten digits: index 1 becomes "i0000000001". Ten
      // digits hold the largest 32-bit number, so a key takes at most 12 characters with its
      // terminator and fits the buffer.
      std::snprintf(key, sizeof key, "i%010u", static_cast<unsigned>(i));
      items.set(key, next[i]);
    }
    // The count has to go in together with the items, because navigation reads no more next levels
    // than it announces, and a count of 0 hides stored ones.
    m.set("uiNextLevelCount", static_cast<uint32_t>(next.size()));
    m.set("ppNextLevelEx", items);
  }
  return m;
}
LVMap counted(uint32_t n) { return LVMap{{"uiCount", n}}; }

// std::span has no equality operator, so an index row is copied into a vector before it is
// compared.
std::vector<uint32_t> vec(std::span<const uint32_t> s) { return {s.begin(), s.end()}; }

// The alias json is nlohmann's ordered_json, which keeps insertion order. The returned keys
// therefore let a test check the order of keys as well as their presence.
std::vector<std::string> keysOf(const json& o) {
  std::vector<std::string> k;
  for (const auto& item : o.items()) k.push_back(item.key());
  return k;
}

// time(3) > XY(2) > Z(4)
ExperimentLevel timeXYZ() {
  // The innermost call is the innermost loop: Z hangs below XY, which hangs below time. Together
  // they make 3 * 2 * 4 = 24 frames.
  return ExperimentLevel::from_map(level(
      LT::eEtTimeLoop, counted(3), {level(LT::eEtXYPosLoop, counted(2), {level(LT::eEtZStackLoop, counted(4))})}));
}

// XML variant document helpers.
std::string scalar(const std::string& tag, const std::string& runtype, const std::string& value) {
  // The value is pasted in without escaping, so callers must pass text free of quotes, ampersands
  // and angle brackets, or the document stops being well-formed XML.
  return "<" + tag + " runtype=\"" + runtype + "\" value=\"" + value + "\"/>";
}
// The body is already finished XML, so documents are put together from the inside out by nesting
// these calls.
std::string container(const std::string& tag, const std::string& body) {
  return "<" + tag + " runtype=\"CLxListVariant\">" + body + "</" + tag + ">";
}

}  // namespace

// ---- dimensions and loop indexes ------------------------------------------------------------

TEST(ExperimentLevel, TimeXYZChainGivesDimensionsAndIndexes) {
  ExperimentLevel e = timeXYZ();
  EXPECT_THAT(e.dimnames(), ElementsAre("t", "m", "z"));
  EXPECT_THAT(e.shape(), ElementsAre(3u, 2u, 4u));
  EXPECT_EQ(e.ndim(), 3u);
  EXPECT_THAT(e.loopTypes(), ElementsAre(LT::eEtTimeLoop, LT::eEtXYPosLoop, LT::eEtZStackLoop));
  EXPECT_EQ(e.indexOfLoop(LT::eEtZStackLoop), 2u);
  EXPECT_TRUE(e.valid());

  // The first level varies slowest and the last one fastest. With shape 3, 2, 4 one time step
  // spans 8 frames and one position spans 4.
  LoopIndexes idx = e.generateLoopIndexes();
  ASSERT_EQ(idx.size(), 24u);
  EXPECT_FALSE(idx.named());
  struct Case {
    size_t seq;
    std::vector<uint32_t> index;
  };
  // Sequence 5 is 0 * 8 + 1 * 4 + 1, hence {0, 1, 1}. The cases sit where a digit rolls over (4
  // for the position, 8 for the time) and at both ends.
  const Case cases[] = {{0, {0, 0, 0}}, {1, {0, 0, 1}}, {4, {0, 1, 0}},
                        {5, {0, 1, 1}}, {8, {1, 0, 0}}, {23, {2, 1, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    EXPECT_EQ(vec(idx[c.seq]), c.index);
  }

  // Asking for names must leave the numbers alone: values() stays identical, and the names only
  // change how a row is presented.
  LoopIndexes named = e.generateLoopIndexes(true);
  EXPECT_TRUE(named.named());
  EXPECT_EQ(named.values(), idx.values());
  EXPECT_THAT(named.namedAt(5),
              ElementsAre(std::pair<std::string, uint32_t>{"t", 0}, std::pair<std::string, uint32_t>{"m", 1},
                          std::pair<std::string, uint32_t>{"z", 1}));
  // Frame 23 is 2 * 8 + 1 * 4 + 3, the last index of all three loops. The named form gives an
  // object per row and the unnamed form an array.
  EXPECT_EQ(named.to_json()[23], (json{{"t", 2}, {"m", 1}, {"z", 3}}));
  EXPECT_EQ(idx.to_json()[5], json::array({0, 1, 1}));
  // Indexes generated without names cannot answer namedAt, even for a row that exists.
  EXPECT_THROW(idx.namedAt(0), InvalidArgumentError);
  // Valid rows run from 0 to 23, so 24 is the first one that at() has to refuse.
  EXPECT_THROW(idx.at(24), InvalidArgumentError);
}

TEST(ExperimentLevel, SpectralLevelsAreSkippedButFound) {
  // The spectral loop sits between the two others on purpose: skipping it must still reach the Z
  // level below it rather than end the chain.
  auto e = ExperimentLevel::from_map(level(
      LT::eEtTimeLoop, counted(2), {level(LT::eEtSpectLoop, counted(3), {level(LT::eEtZStackLoop, counted(5))})}));
  // By default the spectral level is left out, and passing false brings it back. The two shapes
  // differ by the middle 3 alone.
  EXPECT_THAT(e.shape(), ElementsAre(2u, 5u));
  EXPECT_THAT(e.shape(false), ElementsAre(2u, 3u, 5u));
  EXPECT_THAT(e.dimnames(false), ElementsAre("t", "s", "z"));
  EXPECT_EQ(e.ndim(false), 3u);
  // dims() takes no such switch here and includes the spectral level.
  EXPECT_EQ(e.dims(), (LVMap{{"t", 2u}, {"s", 3u}, {"z", 5u}}));
  const ExperimentLevel* s = e.findLevel(LT::eEtSpectLoop);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->isLambda());
  EXPECT_NE(s->uLoopPars.get<ExperimentSpectralLoop>(), nullptr);
  EXPECT_EQ(e.findLevel(LT::eEtXYPosLoop), nullptr);
  // The position depends on the same switch: Z is 1 when the spectral level is skipped and 2 when
  // it is counted.
  EXPECT_EQ(e.indexOfLoop(LT::eEtZStackLoop), 1u);
  EXPECT_EQ(e.indexOfLoop(LT::eEtZStackLoop, false), 2u);
  // The level exists, as findLevel showed, but it has no position while spectral levels are
  // skipped. It therefore fails just like the XY loop, which is absent altogether.
  EXPECT_THROW(e.indexOfLoop(LT::eEtSpectLoop), ValueError);
  EXPECT_THROW(e.indexOfLoop(LT::eEtXYPosLoop), ValueError);
  // Spectral planes do not multiply the frames: 2 * 5 gives 10, not 2 * 3 * 5 = 30.
  EXPECT_EQ(e.generateLoopIndexes().size(), 10u);
  EXPECT_EQ(e.toString(),
            "Timeloop experiment(2 frames, interval: No Delay, duration: Continuous), "
            "Spectral experiment(3 frames), Z-Stack experiment(5 frames, step: 0.0)");
}

TEST(ExperimentLevel, IndexCountsOfSmallShapes) {
  struct Case {
    const char* what;
    LVMap data;
    size_t frames, ndim;
  };
  // The frame count is the product of the counted levels. With only a spectral level that product
  // is empty and therefore 1, which gives one frame whose index has no entries. A count of 0 at
  // any depth gives 0 frames, yet ndim still reports the levels.
  const Case cases[] = {
      {"only spectral: one empty index", level(LT::eEtSpectLoop, counted(4)), 1, 0},
      {"single level", level(LT::eEtTimeLoop, counted(6)), 6, 1},
      {"count 0", level(LT::eEtTimeLoop, counted(0)), 0, 1},
      {"inner count 0", level(LT::eEtTimeLoop, counted(5), {level(LT::eEtZStackLoop, counted(0))}), 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = ExperimentLevel::from_map(c.data);
    LoopIndexes idx = e.generateLoopIndexes(true);
    EXPECT_EQ(idx.size(), c.frames);
    EXPECT_EQ(idx.ndim(), c.ndim);
    EXPECT_EQ(idx.to_json().size(), c.frames);
    // Without this guard a case with no frames would compute 0 - 1 in an unsigned type and read
    // far outside the rows.
    if (c.frames > 0) {
      EXPECT_EQ(idx[c.frames - 1].size(), c.ndim);
    }
  }
  auto spectral = ExperimentLevel::from_map(level(LT::eEtSpectLoop, counted(4)));
  // The single frame of a purely spectral experiment still yields one row, an empty object when
  // named and an empty array otherwise. Losing that row would make the experiment look as if it
  // had no frames.
  EXPECT_EQ(spectral.generateLoopIndexes(true).to_json(), json::array({json::object()}));
  EXPECT_EQ(spectral.generateLoopIndexes().to_json(), json::array({json::array()}));
}

TEST(ExperimentLevel, LargeExperimentIndexesAreTheMixedRadixDigitsOfTheFrame) {
  auto e = ExperimentLevel::from_map(level(
      LT::eEtTimeLoop, counted(100), {level(LT::eEtXYPosLoop, counted(50), {level(LT::eEtZStackLoop, counted(41))})}));
  LoopIndexes idx = e.generateLoopIndexes();
  ASSERT_EQ(idx.size(), 205'000u);
  // The samples straddle the rollovers: 40 and 41 for Z, 2049 and 2050 for the position, then one
  // in the middle and the last frame.
  for (size_t seq : {size_t{0}, size_t{40}, size_t{41}, size_t{2049}, size_t{2050}, size_t{123'457}, size_t{204'999}}) {
    SCOPED_TRACE(seq);
    // One position covers 41 frames and one time step 50 * 41 = 2050. Frame 123457 gives 123457 /
    // 2050 = 60, then 123457 / 41 = 3011 and 3011 % 50 = 11, then 123457 % 41 = 6, so {60, 11, 6}.
    EXPECT_THAT(vec(idx[seq]), ElementsAre(seq / (50 * 41), seq / 41 % 50, seq % 41));
  }
  // Iterating must visit each row once and hand out three entries per row, which adds up to three
  // times the number of rows.
  size_t n = 0;
  for (auto i : idx) n += i.size();
  EXPECT_EQ(n, 3 * idx.size());
}

TEST(ExperimentLevel, AbsurdShapesFailInsteadOfAllocating) {
  // The product of the two counts is (2^32 - 1)^2, which just fits into 64 bits. Looking only for
  // a wrapped frame product would miss it, so the size itself has to be refused.
  auto e = ExperimentLevel::from_map(
      level(LT::eEtTimeLoop, counted(0xFFFFFFFFu), {level(LT::eEtZStackLoop, counted(0xFFFFFFFFu))}));
  EXPECT_THROW(e.generateLoopIndexes(), ValueError);
  // A zero anywhere makes the product empty, however large the rest.
  auto empty = ExperimentLevel::from_map(
      level(LT::eEtTimeLoop, counted(0xFFFFFFFFu),
            {level(LT::eEtZStackLoop, counted(0xFFFFFFFFu), {level(LT::eEtXYPosLoop, counted(0))})}));
  // The zero belongs to the innermost level, after two huge counts. A calculation that gave up as
  // soon as the product from the outside in became too large would throw here instead of returning
  // no rows.
  EXPECT_EQ(empty.generateLoopIndexes().size(), 0u);
}

TEST(ExperimentLevel, CountComesFromItemValidWhenPresent) {
  struct Case {
    const char* what;
    LVValue itemValid;
    uint64_t count;
  };
  // The count is the number of true entries: the bytes 1, 0, 1, 1 give 3 and the mapping 1, 0,
  // true gives 2. Empty or absent data falls back to uiCount, which is 9. The explicit length 4
  // matters, since a plain literal would end at the embedded zero byte.
  const Case cases[] = {
      {"bytes", LVBytes{std::string("\x01\x00\x01\x01", 4)}, 3},
      {"empty bytes", LVBytes{}, 9},
      {"XML mapping", LVMap{{"i0000000000", 1}, {"i0000000001", 0}, {"i0000000002", true}}, 2},
      {"XML sequence", LVList{true, true}, 2},
      {"absent", LVValue(), 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LVMap m = level(LT::eEtTimeLoop, counted(9));
    m.set("pItemValid", c.itemValid);
    auto e = ExperimentLevel::from_map(m);
    EXPECT_EQ(e.count(), c.count);
    // The shape has to use the same corrected count, or the loop indexes would cover frames that
    // are marked as not valid.
    EXPECT_THAT(e.shape(), ElementsAre(c.count));
  }
  LVMap bad = level(LT::eEtTimeLoop, counted(2));
  // An entry of 300 does not fit into a byte, and reading must fail rather than silently keep some
  // shortened value.
  bad.set("pItemValid", LVList{300});
  EXPECT_THROW(ExperimentLevel::from_map(bad), ValueError);
}

TEST(ExperimentLevel, NavigationFollowsTheFirstCountedNextLevel) {
  // Both siblings are listed by nextLevels(), but the chain goes down through the first one only.
  // The shape is therefore 2, 3, and the 4 positions of the second sibling play no part.
  LVMap m =
      level(LT::eEtTimeLoop, counted(2), {level(LT::eEtZStackLoop, counted(3)), level(LT::eEtXYPosLoop, counted(4))});
  auto two = ExperimentLevel::from_map(m);
  EXPECT_EQ(two.nextLevels().size(), 2u);
  EXPECT_THAT(two.shape(), ElementsAre(2u, 3u));

  // The count decides what navigation sees, not what is kept: with 0 the chain is just the level
  // itself, while both stored levels stay in ppNextLevelEx.
  m.set("uiNextLevelCount", 0u);
  auto none = ExperimentLevel::from_map(m);
  EXPECT_TRUE(none.nextLevels().empty());
  EXPECT_EQ(none.chain().size(), 1u);
  ASSERT_TRUE(none.ppNextLevelEx.has_value());
  EXPECT_EQ(none.ppNextLevelEx->size(), 2u);

  m.set("uiNextLevelCount", 7u);  // more than stored: only the stored ones
  EXPECT_EQ(ExperimentLevel::from_map(m).nextLevels().size(), 2u);
}

TEST(ExperimentLevel, DimsKeepsTheFirstPlaceAndTheLastCountOfARepeatedName) {
  auto e = ExperimentLevel::from_map(
      level(LT::eEtTimeLoop, counted(3), {level(LT::eEtZStackLoop, counted(4), {level(LT::eEtTimeLoop, counted(5))})}));
  // A map holds a name once, so the inner time loop overwrites the value 3 with 5 but leaves "t"
  // in front of "z". Code that needs both time loops has to use dimnames() and shape(), where the
  // repeat survives.
  EXPECT_EQ(e.dims(), (LVMap{{"t", 5u}, {"z", 4u}}));
  EXPECT_THAT(e.dimnames(), ElementsAre("t", "z", "t"));
}

TEST(ExperimentLevel, NonEquidistantTimeNavigatesThroughTheSubLoopsOfValidPeriods) {
  const LVMap zLevel = level(LT::eEtZStackLoop, counted(3));
  const LVMap xyLevel = level(LT::eEtXYPosLoop, counted(2));
  // Builds a loop with two periods and, besides its sub-loops, an ordinary next level of type
  // eEtTimeLoop. That type occurs nowhere in the sub-loops, so finding it among the next levels
  // proves that the fallback was taken. A null periodValid leaves the key out altogether.
  auto ne = [&](LVValue subLoops, LVValue periodValid) {
    LVMap pars{
        {"uiCount", 4u}, {"uiPeriodCount", 2u}, {"pPeriod", LVList{counted(2), counted(2)}}, {"pSubLoops", subLoops}};
    if (!periodValid.isNull()) pars.set("pPeriodValid", periodValid);
    LVMap m = level(LT::eEtNETimeLoop, pars, {level(LT::eEtTimeLoop, counted(7))});
    return ExperimentLevel::from_map(m);
  };
  // The two periods use different stored forms on purpose: the first is a mapping whose item is
  // wrapped in "SQxExperiment", the second a plain list. Both must be understood within one loop.
  const LVMap subLoops{{"i0000000000", LVMap{{"i0000000000", LVMap{{"SQxExperiment", zLevel}}}}},
                       {"i0000000001", LVList{xyLevel}}};
  struct Case {
    const char* what;
    LVValue subLoops, valid;
    std::vector<LT> next;
  };
  // Sub-loops of valid periods replace the ordinary next level, and without validity data both
  // periods count. If sub-loops are absent, or there are fewer entries than periods (one for two),
  // the ordinary level is used. When both periods are marked invalid there is no fallback: the
  // result is empty.
  const Case cases[] = {
      {"every period", subLoops, LVValue(), {LT::eEtZStackLoop, LT::eEtXYPosLoop}},
      {"second period only", subLoops, LVBytes{std::string("\x00\x01", 2)}, {LT::eEtXYPosLoop}},
      {"no period valid", subLoops, LVBytes{std::string("\x00\x00", 2)}, {}},
      {"one entry per period needed", LVMap{{"i0000000000", LVList{zLevel}}}, LVValue(), {LT::eEtTimeLoop}},
      {"absent sub-loops", LVValue(), LVValue(), {LT::eEtTimeLoop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExperimentLevel e = ne(c.subLoops, c.valid);
    std::vector<LT> next;
    for (const auto* l : e.nextLevels()) next.push_back(l->eType);
    EXPECT_EQ(next, c.next);
    // The chain holds the loop itself plus at most one next level here, because it follows the
    // first entry only, even when two periods offer one each.
    EXPECT_EQ(e.chain().size(), c.next.empty() ? 1u : 2u);
    if (!c.next.empty()) {
      EXPECT_EQ(e.chain()[1]->eType, c.next.front());
    }
    // Sub-loops must survive the mapping view, or a rebuilt record would navigate through a
    // different level than its source.
    EXPECT_EQ(ExperimentLevel::from_map(e.asMap()).chain().size(), e.chain().size());
  }
  // Two entries match the two periods, so the number is right and the failure comes from the
  // entries being plain numbers.
  EXPECT_THROW(ne(LVMap{{"a", 5}, {"b", 6}}, LVValue()), TypeError);
}

// ---- construction ---------------------------------------------------------------------------

TEST(ExperimentLevel, NestedLevelsWrappedOrNotGiveTheSameLevel) {
  // The same Z level is given in three forms: wrapped in "SQxExperiment", as a plain numbered item
  // and as a list. After reading, nothing may reveal which form was stored.
  const LVMap z = level(LT::eEtZStackLoop, counted(4));
  LVMap wrapped = level(LT::eEtTimeLoop, counted(2));
  wrapped.set("uiNextLevelCount", 1u);
  wrapped.set("ppNextLevelEx", LVMap{{"i0000000000", LVMap{{"SQxExperiment", z}}}});
  LVMap plain = level(LT::eEtTimeLoop, counted(2), {z});
  LVMap xml = level(LT::eEtTimeLoop, counted(2));
  xml.set("uiNextLevelCount", 1u);
  xml.set("ppNextLevelEx", LVList{z});

  auto a = ExperimentLevel::from_map(wrapped);
  auto b = ExperimentLevel::from_map(plain);
  auto c = ExperimentLevel::from_map(xml);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, c);
  // Equality alone would also hold if all three had lost the nested level, so its count is checked
  // as well.
  EXPECT_EQ(a.chain()[1]->uLoopPars.uiCount(), 4u);
}

TEST(ExperimentLevel, BadInputFailsWithAClearError) {
  // There are two items, but the second is numbered 2, so position 1 is missing. The message must
  // name the key that was looked for.
  LVMap missing = level(LT::eEtTimeLoop, counted(2));
  missing.set("ppNextLevelEx", LVMap{{"i0000000000", level(LT::eEtZStackLoop, counted(1))},
                                     {"i0000000002", level(LT::eEtZStackLoop, counted(1))}});
  try {
    ExperimentLevel::from_map(missing);
    FAIL() << "gap accepted";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"i0000000001\""));
  }

  // This local variable hides the helper function of the same name for the rest of the test.
  LVMap scalar = level(LT::eEtTimeLoop, counted(2));
  scalar.set("ppNextLevelEx", 5);
  try {
    ExperimentLevel::from_map(scalar);
    FAIL() << "scalar accepted";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Unexpected type");
  }

  // A loop type without a record fails with the same text at any depth.
  for (const LVMap& m : {level(LT::eEtCustomLoop, counted(2)),
                         level(LT::eEtTimeLoop, counted(2),
                               {level(LT::eEtZStackLoop, counted(2), {level(LT::eEtCustomLoop, counted(2))})})}) {
    try {
      ExperimentLevel::from_map(m);
      FAIL() << "custom loop accepted";
    } catch (const NotImplementedError& e) {
      EXPECT_STREQ(e.what(), "Loop type 7 not implemented yet");
    }
  }

  // Type 11 lies beyond the known codes and is a ValueError, while 7 above is a known type without
  // a record and gives NotImplementedError. Callers can tell the two apart by the exception type.
  LVMap eleven = level(LT::eEtTimeLoop, counted(2));
  eleven.set("eType", 11u);
  EXPECT_THROW(ExperimentLevel::from_map(eleven), ValueError);

  // The bad key sits in the nested time loop, which shows that inner levels are read as strictly
  // as the outer one.
  LVMap strict = level(LT::eEtTimeLoop, counted(2), {level(LT::eEtTimeLoop, LVMap{{"dBogus", 1.0}})});
  try {
    ExperimentLevel::from_map(strict);
    FAIL() << "undeclared key accepted";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("dBogus"));
  }

  // A list is an accepted container, so the fault lies in its element and gives ValueError. A bare
  // number in place of the container gave TypeError above.
  LVMap notMap = level(LT::eEtTimeLoop, counted(2));
  notMap.set("ppNextLevelEx", LVList{7});
  EXPECT_THROW(ExperimentLevel::from_map(notMap), ValueError);
}

TEST(ExperimentLevel, ChunkWithoutExperimentEntryFailsAsUnknownLoop) {
  // The chunk decodes properly but has no entry for an experiment. It then reads as loop type 0,
  // and the error comes from there rather than from the decoder.
  LVNode other;
  other.addLevel("SQxSomethingElse", LVNode().add("uiCount", 1u, LVType::UINT32));
  try {
    ExperimentLevel::from_lv(encode_lv(other));
    FAIL() << "no failure";
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Loop type 0 not implemented yet");
  }
}

TEST(ExperimentLevel, OlderLargeImageKeyIsTakenOnlyWhenTheFieldIsEmpty) {
  // The older key fills pLargeImage when the current one is missing. It is consumed in both halves
  // of the test: even when its value loses against an existing pLargeImage, it must not turn up
  // among the unknown fields.
  LVMap m = level(LT::eEtTimeLoop, counted(1));
  m.set("pLargeImageEx", LVMap{{"a", 1}});
  auto taken = ExperimentLevel::from_map(m);
  EXPECT_EQ(taken.pLargeImage, LVValue(LVMap{{"a", 1}}));
  EXPECT_TRUE(taken._unknown_fields.empty());

  m.set("pLargeImage", LVMap{{"b", 2}});
  auto kept = ExperimentLevel::from_map(m);
  EXPECT_EQ(kept.pLargeImage, LVValue(LVMap{{"b", 2}}));
  EXPECT_TRUE(kept._unknown_fields.empty());
}

TEST(ExperimentLevel, Validity) {
  struct Case {
    const char* what;
    ExperimentLevel e;
    bool valid;
  };
  // A level is valid only if its type is known and the levels below it have iterations too. The
  // third case has 3 frames of its own and still fails because of the 0 beneath it.
  const Case cases[] = {
      {"counted chain", timeXYZ(), true},
      {"no iterations", ExperimentLevel::from_map(level(LT::eEtTimeLoop, counted(0))), false},
      {"nested level without iterations",
       ExperimentLevel::from_map(level(LT::eEtTimeLoop, counted(3), {level(LT::eEtZStackLoop, counted(0))})), false},
      {"unknown type", ExperimentLevel::create(ExperimentLoop{}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.e.valid(), c.valid);
  }
}

// ---- writing and reading back ---------------------------------------------------------------

TEST(ExperimentLevel, WrittenAndReadBackGivesTheSameExperiment) {
  LVMap t = counted(3);
  t.set("dPeriod", 500.0);
  LVMap xy = counted(2);
  // The points set different fields, so a value written to the wrong point or the wrong axis would
  // show up after reading.
  xy.set("Points", LVList{LVMap{{"dPosX", 1.0}, {"dPosName", "P1"}}, LVMap{{"dPosY", -4.5}}});
  LVMap spectral = counted(2);
  spectral.set("pPlanes", LVMap{{"uiCount", 2u},
                                {"uiCompCount", 2u},
                                {"sPlaneNew", LVList{LVMap{{"sDescription", "GFP"}}, LVMap{{"sDescription", "RFP"}}}}});
  LVMap z = counted(4);
  z.set("dZStep", 0.5);
  z.set("iType", 2);
  LVMap top = level(LT::eEtTimeLoop, t,
                    {level(LT::eEtXYPosLoop, xy, {level(LT::eEtSpectLoop, spectral, {level(LT::eEtZStackLoop, z)})})});
  // Three of the four entries are set, the same number as uiCount, so the outer count stays 3
  // whichever source is used.
  top.set("pItemValid", LVBytes{std::string("\x01\x01\x00\x01", 4)});
  top.set("wsCameraName", "cam");
  top.set("iRecipeDSCPort", 4);
  top.set("sAutoFocusBeforeLoop", LVMap{{"x", 1}});  // read, never written

  const ExperimentLevel original = ExperimentLevel::from_map(top);
  const ExperimentLevel back = ExperimentLevel::from_lv(original.to_lv());

  // The two records cannot be compared as a whole, because sAutoFocusBeforeLoop is not written and
  // comes back as an empty map. What must survive is compared piece by piece instead.
  EXPECT_EQ(back.loopTypes(false), original.loopTypes(false));
  EXPECT_EQ(back.shape(), original.shape());
  // The literal shape guards against both sides being wrong in the same way.
  EXPECT_THAT(back.shape(), ElementsAre(3u, 2u, 4u));
  EXPECT_EQ(back.generateLoopIndexes(true), original.generateLoopIndexes(true));
  EXPECT_EQ(back.toString(), original.toString());
  EXPECT_EQ(back.wsCameraName, "cam");
  EXPECT_EQ(back.iRecipeDSCPort, std::optional<int32_t>(4));
  EXPECT_EQ(back.sAutoFocusBeforeLoop, LVValue(LVMap{}));
  const auto* planes = back.findLevel(LT::eEtSpectLoop)->uLoopPars.get<ExperimentSpectralLoop>();
  ASSERT_NE(planes, nullptr);
  ASSERT_EQ(planes->pPlanes.sPlaneNew.size(), 2u);
  EXPECT_EQ(planes->pPlanes.sPlaneNew[1].sDescription, "RFP");
  const auto* points = back.findLevel(LT::eEtXYPosLoop)->uLoopPars.get<ExperimentXYPosLoop>();
  ASSERT_NE(points, nullptr);
  ASSERT_TRUE(points->Points.has_value());
  EXPECT_EQ((*points->Points)[1].dPosY, -4.5);

  // Everything that is written comes back: a second round changes nothing.
  EXPECT_EQ(ExperimentLevel::from_lv(back.to_lv()), back);
  // The mapping view rebuilds an equal record.
  EXPECT_EQ(ExperimentLevel::from_map(original.asMap()), original);
}

TEST(ExperimentLevel, LevelsMadeInCodeWriteLikeReadOnes) {
  ExperimentZStackLoop z;
  z.uiCount = 5;
  z.dZHigh = 8;
  ExperimentTimeLoop t;
  t.uiCount = 2;
  t.dPeriod = 60'000;
  // create() takes the loop type from the record it is given and the next level count from the
  // list, so neither has to be set by hand.
  const ExperimentLevel e = ExperimentLevel::create(t, {ExperimentLevel::create(z)});
  EXPECT_EQ(e.eType, LT::eEtTimeLoop);
  EXPECT_EQ(e.uiNextLevelCount, 1u);
  EXPECT_THAT(e.shape(), ElementsAre(2u, 5u));

  const ExperimentLevel back = ExperimentLevel::from_lv(e.to_lv());
  EXPECT_EQ(back, e);
  EXPECT_EQ(back.generateLoopIndexes(), e.generateLoopIndexes());
  // 60000 ms reads as 1 min. The step shown is the stored dZStep, left at its default here, not
  // the spacing that follows from a top of 8 and five planes.
  EXPECT_EQ(back.toString(),
            "Timeloop experiment(2 frames, interval: 1 min, duration: Continuous), "
            "Z-Stack experiment(5 frames, step: 0.0)");
}

TEST(ExperimentLevel, ReadsTheXmlVariantForm) {
  // The inner Z level has to exist as text before the outer document can include it. List elements
  // carry the tag "no_name", since their position identifies them.
  const std::string z = container(
      "no_name", scalar("eType", "qx_uint32", "4") +
                     container("uLoopPars", container("no_name", scalar("uiCount", "qx_uint32", "3") +
                                                                     scalar("dZLow", "double", "-1.5") +
                                                                     scalar("dZHigh", "double", "1.5") +
                                                                     scalar("sZDevice", "CQxStringW", "Ti ZDrive"))));
  const std::string doc = container(
      "variant",
      container("no_name",
                scalar("eType", "qx_uint32", "1") +
                    container("uLoopPars", container("no_name", scalar("uiCount", "qx_uint32", "5") +
                                                                    scalar("dPeriod", "double", "2000"))) +
                    container("pItemValid", scalar("no_name", "bool", "true") + scalar("no_name", "bool", "false") +
                                                scalar("no_name", "bool", "true")) +
                    scalar("uiNextLevelCount", "qx_uint32", "1") + container("ppNextLevelEx", z) +
                    scalar("pLargeImageEx", "CQxStringW", "big")));
  const ExperimentLevel e = ExperimentLevel::from_var(doc);
  // Two of the three pItemValid entries are true, so the count is 2 although uiCount says 5.
  EXPECT_EQ(e.count(), 2u);
  EXPECT_THAT(e.shape(), ElementsAre(2u, 3u));
  EXPECT_THAT(e.dimnames(), ElementsAre("t", "z"));
  const auto* zl = e.findLevel(LT::eEtZStackLoop)->uLoopPars.get<ExperimentZStackLoop>();
  ASSERT_NE(zl, nullptr);
  // The document uses the older key sZDevice, whose value must land in wsZDevice.
  EXPECT_EQ(zl->wsZDevice, "Ti ZDrive");
  // Three planes from -1.5 to 1.5 leave two gaps, so the step is 3.0 / 2 = 1.5.
  EXPECT_DOUBLE_EQ(zl->step(), 1.5);
  EXPECT_EQ(e.pLargeImage, LVValue("big"));
  EXPECT_EQ(ExperimentLevel::from_lv(e.to_lv()).generateLoopIndexes(), e.generateLoopIndexes());
}

// ---- tables ---------------------------------------------------------------------------------

TEST(ExperimentLevel, LoopTablesDescribeTheirColumns) {
  struct Col {
    const char *id, *title;
    bool right;
    const char* minwidth;  // null: none
    const char* fmt;       // substring of fmtfncode, null: none
  };
  struct Case {
    const char* what;
    ExperimentLevel e;
    std::vector<Col> cols;
  };
  // One iteration with one point and bUseZ set is the smallest input that makes the Z column
  // appear. It is left out when Z is unused or points are missing.
  LVMap xy = counted(1);
  xy.set("bUseZ", true);
  xy.set("Points", LVList{LVMap{{"dPosX", 1.0}}});
  LVMap spectral = counted(1);
  spectral.set("pPlanes", LVMap{{"sPlaneNew", LVList{LVMap{{"sDescription", "BF"}}}}});
  // The bytes C2 B5 are the micro sign in UTF-8. The formatting texts are only fragments, because
  // the full snippets are checked in the next test.
  const Case cases[] = {
      {"time",
       ExperimentLevel::from_map(level(LT::eEtTimeLoop, counted(3))),
       {{"Phase", "Phase", false, nullptr, nullptr},
        {"Interval", "Interval", true, "100px", nullptr},
        {"Duration", "Duration", true, "100px", nullptr},
        {"Loops", "Loops", true, "100px", nullptr}}},
      {"Z stack",
       ExperimentLevel::from_map(level(LT::eEtZStackLoop, counted(3))),
       {{"Step", "Z Step [\xC2\xB5m]", true, "80px", "minimumFractionDigits : 3, maximumFractionDigits: 3"},
        {"Top", "Top [\xC2\xB5m]", true, "80px", "minimumFractionDigits : 3"},
        {"Bottom", "Bottom [\xC2\xB5m]", true, "80px", "maximumFractionDigits: 3"},
        {"Count", "Count", true, "60px", nullptr},
        {"Drive", "Z Drive", false, nullptr, nullptr}}},
      {"XY",
       ExperimentLevel::from_map(level(LT::eEtXYPosLoop, xy)),
       {{"Name", "Name", false, nullptr, nullptr},
        {"X", "X Pos [\xC2\xB5m]", true, "100px", "minimumFractionDigits : 2, maximumFractionDigits: 2"},
        {"Y", "Y Pos [\xC2\xB5m]", true, "100px", "maximumFractionDigits: 2"},
        {"Z", "Z Pos [\xC2\xB5m]", true, "100px", "minimumFractionDigits : 3"}}},
      {"spectral",
       ExperimentLevel::from_map(level(LT::eEtSpectLoop, spectral)),
       {{"Index", "Index", false, nullptr, nullptr},
        {"Name", "Name", false, nullptr, nullptr},
        {"OC", "Opt. conf.", false, nullptr, nullptr},
        {"Color", "Color", false, nullptr, "\"Brightfield\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json t = c.e.to_table();
    EXPECT_THAT(keysOf(t), ElementsAre("coldefs", "rowdata"));
    EXPECT_EQ(t["rowdata"], c.e.uLoopPars.info());
    ASSERT_EQ(t["coldefs"].size(), c.cols.size());
    for (size_t i = 0; i < c.cols.size(); ++i) {
      const Col& col = c.cols[i];
      const json& d = t["coldefs"][i];
      SCOPED_TRACE(col.id);
      EXPECT_EQ(d["id"], col.id);
      EXPECT_EQ(d["title"], col.title);
      // A right-aligned column carries the same style for header and cells. Other columns must
      // still have both keys, holding an empty object.
      const json align = col.right ? json{{"text-align", "right"}} : json::object();
      EXPECT_EQ(d["headerStyle"], align);
      EXPECT_EQ(d["style"], align);
      // Presence is checked before the value is read, because d is const and operator[] on a const
      // json object must not be used with a missing key.
      EXPECT_EQ(d.contains("minwidth"), col.minwidth != nullptr);
      if (col.minwidth) {
        EXPECT_EQ(d["minwidth"], col.minwidth);
      }
      EXPECT_EQ(d.contains("fmtfncode"), col.fmt != nullptr);
      if (col.fmt) {
        EXPECT_THAT(d["fmtfncode"].get<std::string>(), HasSubstr(col.fmt));
      }
      EXPECT_EQ(d.contains("stylefncode"), std::string(col.id) == "Color");
    }
  }
}

TEST(ExperimentLevel, ColorColumnSnippetsAreSentVerbatim) {
  // White is the special case of the colour column: it stands for brightfield and gets a label and
  // a rainbow gradient. Another colour such as "#0000ff" gets no label and the background
  // "#0000ffee", the same colour slightly transparent.
  LVMap spectral = counted(1);
  spectral.set("pPlanes", LVMap{{"sPlaneNew", LVList{LVMap{{"sDescription", "BF"}, {"uiColor", 0xFFFFFFu}}}}});
  json t = ExperimentLevel::from_map(level(LT::eEtSpectLoop, spectral)).to_table();
  const json& color = t["coldefs"][3];
  EXPECT_EQ(color["fmtfncode"],
            "(coldef) => { coldef.fmtfn = function(val) { return val === \"#ffffff\" ? \"Brightfield\" : \"\" }; };");
  EXPECT_EQ(color["stylefncode"],
            "(coldef) => { coldef.stylefn = function(val) { return  val === \"#ffffff\" ? { \"background\": "
            "\"linear-gradient(0.25turn, rgba(255,0,0,0.3), rgba(0,255,0,0.3), rgba(0,0,255,0.3))\" } : { "
            "\"background-color\": `${val}ee` }; } };");
  EXPECT_EQ(t["rowdata"][0]["Color"], "#ffffff");
}

TEST(ExperimentLevel, TableOfALoopWithoutRowsHasNoColumns) {
  // Columns go with rows: an XY loop with count 0 has nothing to show, so both arrays are empty,
  // but both keys must still be there.
  json t = ExperimentLevel::from_map(level(LT::eEtXYPosLoop, counted(0))).to_table();
  EXPECT_EQ(t, (json{{"coldefs", json::array()}, {"rowdata", json::array()}}));
}
