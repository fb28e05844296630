/*
 * Checks the parameter records of the single loop types: time, non-equidistant time, Z stack, XY
 * positions and spectral. Records are mostly built with from_map from hand-made maps that imitate
 * the stored forms, older key names and parallel mappings included. The tests then look at the
 * derived values, the display text and the rows of info(), or send a record through roundTrip to
 * see which fields are written. The last tests cover createExperimentLoop, which picks the record
 * for a loop type and wraps it in ExperimentLoopPars.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

namespace {

// Writes a loop record and reads it back the way a level does: encoded, decoded, rebuilt.
template <class L>
L roundTrip(const L& loop) {
  // The record needs a named parent to be encoded, so it is hung under "L" and fetched from there
  // again. Fields that to_serializable_dict leaves out come back with their defaults, so comparing
  // the result with the input shows what is really written.
  LVNode tree;
  tree.addLevel("L", loop.to_serializable_dict());
  LVMap decoded = decode_lv(encode_lv(tree));
  return L::from_value(decoded.at("L"));
}

std::vector<std::string> keysOf(const json& row) {
  std::vector<std::string> k;
  for (const auto& item : row.items()) k.push_back(item.key());
  return k;
}

ExperimentZStackLoop zstack(ZStackType kind, uint32_t count, double low, double high, double home, double step,
                            bool inverted = false, double ref = 0.0) {
  // The values go through from_map rather than straight into the fields, so the helper also
  // exercises the conversion of iType from a plain integer. With the defaults a stack is not
  // inverted and has reference position 0.
  return ExperimentZStackLoop::from_map(LVMap{{"uiCount", count},
                                              {"iType", static_cast<int>(kind)},
                                              {"dZLow", low},
                                              {"dZHigh", high},
                                              {"dZHome", home},
                                              {"dZStep", step},
                                              {"bZInverted", inverted},
                                              {"dReferencePosition", ref}});
}

LVMap plane(const std::string& name, uint32_t color, uint32_t sampleIndex) {
  return LVMap{{"sDescription", name}, {"uiColor", color}, {"uiSampleIndex", sampleIndex}};
}

LVMap sampleWithConfigs(std::vector<std::string> names) {
  LVMap ocs;
  // Nine zeros plus one digit give the usual ten-digit key, which holds for up to ten names. An
  // eleventh would get eleven digits and no longer match the pattern.
  for (size_t i = 0; i < names.size(); ++i)
    ocs.set("i000000000" + std::to_string(i), LVMap{{"uiOCTypeKey", 0u}, {"sOpticalConfigName", names[i]}});
  return LVMap{{"sOpticalConfigs", ocs}};
}

}  // namespace

// ---- names ---------------------------------------------------------------------------------

TEST(ExperimentLoops, LoopTypeNameTablesIndexByCode) {
  struct Case {
    ExperimentLoopType type;
    const char *name, *longName, *shortName;
  };
  // Types can share a letter, as both XY kinds and two time kinds do, so a name cannot be turned
  // back into a type. Some types have "!" as their letter but still a proper long and short name.
  // CE BB is the Greek letter lambda in UTF-8.
  const Case cases[] = {
      {ExperimentLoopType::eEtUnknown, "?", "Unknown", "?"},
      {ExperimentLoopType::eEtTimeLoop, "t", "Time", "T"},
      {ExperimentLoopType::eEtXYPosLoop, "m", "Multipoint", "XY"},
      {ExperimentLoopType::eEtXYDiscrLoop, "m", "Multipoint", "XY"},
      {ExperimentLoopType::eEtZStackLoop, "z", "Z-Stack", "Z"},
      {ExperimentLoopType::eEtPolarLoop, "!", "Polar", "P"},
      {ExperimentLoopType::eEtSpectLoop, "s", "Spectral", "\xCE\xBB"},
      {ExperimentLoopType::eEtCustomLoop, "c", "Custom", "C"},
      {ExperimentLoopType::eEtNETimeLoop, "t", "Time", "T"},
      {ExperimentLoopType::eEtManTimeLoop, "!", "Time", "T"},
      {ExperimentLoopType::eEtZStackLoopAccurate, "!", "Z-Stack", "Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    EXPECT_STREQ(toName(c.type), c.name);
    EXPECT_STREQ(toLongName(c.type), c.longName);
    EXPECT_STREQ(toShortName(c.type), c.shortName);
  }
  // 11 is the first code past the table, and 0xFFFFFFFF would be far outside it or, read as
  // signed, just before it. Both must be refused before the table is indexed.
  EXPECT_THROW(toName(static_cast<ExperimentLoopType>(11)), ValueError);
  EXPECT_THROW(toShortName(static_cast<ExperimentLoopType>(0xFFFFFFFFu)), ValueError);
}

// ---- time -----------------------------------------------------------------------------------

TEST(ExperimentLoops, FormatTimePicksTheLargestWholeUnitBelowSixty) {
  struct Case {
    double ms;
    const char* text;
  };
  // A unit is used when the value is a whole number of it and below 60. 90000 ms is 90 seconds,
  // which is too many, and 1.5 minutes, which is not whole, so it falls back to the clock form
  // 0:01:30.000. In 3723004.9 ms there are 1 hour, 2 minutes, 3 seconds and 4.9 ms, and the
  // fraction is cut off. Infinity and NaN must be caught before any conversion to an integer.
  const Case cases[] = {
      {1000, "1 sec"},
      {5000, "5 sec"},
      {59'000, "59 sec"},
      {60'000, "1 min"},
      {120'000, "2 min"},
      {3'540'000, "59 min"},
      {3'600'000, "1 hr"},
      {212'400'000, "59 hr"},
      {90'000, "0:01:30.000"},
      {1500, "0:00:01.500"},
      {61'500, "0:01:01.500"},
      {216'000'000, "60:00:00.000"},        // 60 h is no longer below 60
      {3'600'000'000.0, "1000:00:00.000"},  // hours are not wrapped
      {0.5, "0:00:00.000"},                 // below a millisecond truncates
      {3'723'004.9, "1:02:03.004"},
      {-2000, "-2 sec"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(_format_time(c.ms), c.text);
  }
  // Huge durations format without integer overflow: whole hours, then the rest.
  EXPECT_THAT(_format_time(1e300), ::testing::MatchesRegex("27777[0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"));
}

TEST(ExperimentLoops, TimeLoopTextsAndInfoRow) {
  struct Case {
    double period, duration;
    const char *interval, *durationText;
  };
  // A period of zero or less means no delay, and a duration of zero or less means an open end.
  // Negative values must not reach the time formatter, which would print them as "-5 ms" style
  // amounts of time.
  const Case cases[] = {
      {0, 0, "No Delay", "Continuous"},
      {-5, -1, "No Delay", "Continuous"},
      {2000, 120'000, "2 sec", "2 min"},
      {1500, 90'000, "0:00:01.500", "0:01:30.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    auto t = ExperimentTimeLoop::from_map(LVMap{{"uiCount", 7u}, {"dPeriod", c.period}, {"dDuration", c.duration}});
    EXPECT_EQ(t.formattedInterval(), c.interval);
    EXPECT_EQ(t.formattedDuration(), c.durationText);
    EXPECT_EQ(t.toString(), std::string("Timeloop experiment(7 frames, interval: ") + c.interval +
                                ", duration: " + c.durationText + ")");
    // The row has to show the same wording as toString(), so both are compared with the same
    // expected texts.
    json rows = t.info();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_THAT(keysOf(rows[0]), ElementsAre("Phase", "Interval", "Duration", "Loops"));
    EXPECT_EQ(rows[0]["Phase"], "#1");
    EXPECT_EQ(rows[0]["Interval"], c.interval);
    EXPECT_EQ(rows[0]["Duration"], c.durationText);
    EXPECT_EQ(rows[0]["Loops"], 7);
  }
}

TEST(ExperimentLoops, TimeLoopIsStrictAndKeepsEveryFlagBit) {
  // The value combines several bits, including the highest one. It has to be kept as a whole,
  // because reducing it to a single known enumerator would lose the others.
  auto t = ExperimentTimeLoop::from_map(LVMap{{"uiLoopType", 0x80001802u}});
  EXPECT_EQ(static_cast<uint32_t>(t.uiLoopType), 0x80001802u);
  EXPECT_EQ(t.uiLoopType & ExperimentType::eEtIncubation, ExperimentType::eEtIncubation);
  // An absent optional flag stays distinguishable from false, and the incubation duration defaults
  // to -1 rather than 0.
  EXPECT_FALSE(t.bDurationPref.has_value());
  EXPECT_EQ(t.dIncubationDuration, -1.0);

  try {
    ExperimentTimeLoop::from_map(LVMap{{"uiCount", 1u}, {"dBogus", 1.0}});
    FAIL() << "undeclared key accepted";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("dBogus"));
  }
}

TEST(ExperimentLoops, TimeLoopWritesNeitherAbsentNorNotEncodedFields) {
  // Two fields are set here that are accepted on reading but are not part of the written form. The
  // checks below make sure that they disappear without leaving an empty entry behind.
  auto t = ExperimentTimeLoop::from_map(LVMap{{"uiCount", 3u},
                                              {"dPeriod", 100.0},
                                              {"sAutoFocusBeforePeriod", LVMap{{"x", 1}}},
                                              {"pIncubationData", LVBytes{"abc"}}});
  LVNode node = t.to_serializable_dict();
  EXPECT_NE(node.find("dPeriod"), nullptr);
  // An unset optional writes no entry at all. Writing false instead would turn "not stated" into a
  // statement on the next read.
  EXPECT_EQ(node.find("bDurationPref"), nullptr);
  EXPECT_EQ(node.find("sAutoFocusBeforePeriod"), nullptr);
  EXPECT_EQ(node.find("pIncubationData"), nullptr);
  EXPECT_EQ(node.find("uiIncubationDataSize"), nullptr);

  // Once the flag has a value it must be written, which the round trip shows.
  t.bDurationPref = true;
  auto back = roundTrip(t);
  ASSERT_TRUE(back.bDurationPref.has_value());
  EXPECT_TRUE(*back.bDurationPref);
  EXPECT_EQ(back.dPeriod, 100.0);
  EXPECT_EQ(back.uiCount, 3u);
}

TEST(ExperimentLoops, NETimeLoopPeriodsFromEveryStoredForm) {
  // The periods differ in count, interval and duration, so mixed-up or repeated items would be
  // noticed.
  const LVMap p0{{"uiCount", 2u}, {"dPeriod", 1000.0}};
  const LVMap p1{{"uiCount", 3u}, {"dPeriod", 60'000.0}, {"dDuration", 180'000.0}};
  struct Case {
    const char* form;
    LVValue periods;
  };
  const Case cases[] = {
      {"unnamed items", LVMap{{"i0000000000", p0}, {"i0000000001", p1}}},
      {"XML sequence", LVList{p0, p1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto ne = ExperimentNETimeLoop::from_map(LVMap{{"uiCount", 5u}, {"uiPeriodCount", 2u}, {"pPeriod", c.periods}});
    ASSERT_EQ(ne.pPeriod.size(), 2u);
    EXPECT_EQ(ne.pPeriod[1].dPeriod, 60'000.0);
    json rows = ne.info();
    ASSERT_EQ(rows.size(), 2u);
    // Both rows say "#1": the label is not the position of the period, so rows cannot be told
    // apart by Phase.
    EXPECT_EQ(rows[0]["Phase"], "#1");
    EXPECT_EQ(rows[1]["Phase"], "#1");
    EXPECT_EQ(rows[0]["Interval"], "1 sec");
    EXPECT_EQ(rows[1]["Interval"], "1 min");
    EXPECT_EQ(rows[1]["Duration"], "3 min");
    EXPECT_EQ(rows[1]["Loops"], 3);
  }
}

TEST(ExperimentLoops, NETimeLoopRefusesUndeclaredKeysInItselfAndItsPeriods) {
  EXPECT_THROW(ExperimentNETimeLoop::from_map(LVMap{{"bOdd", true}}), ValueError);
  try {
    // The undeclared key is inside a period and not in the loop itself. The message must still
    // name it, so strictness reaches the nested records.
    ExperimentNETimeLoop::from_map(LVMap{{"pPeriod", LVMap{{"i0000000000", LVMap{{"dOdd", 1.0}}}}}});
    FAIL() << "undeclared period key accepted";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("dOdd"));
  }
}

TEST(ExperimentLoops, NETimeLoopRoundTripKeepsPeriodsAndValidity) {
  // Validity is one byte per period, here valid and then not valid. The length 2 is given
  // explicitly because the second byte is zero and would otherwise end the string.
  auto ne = ExperimentNETimeLoop::from_map(
      LVMap{{"uiCount", 5u},
            {"uiPeriodCount", 2u},
            {"pPeriod", LVList{LVMap{{"uiCount", 2u}, {"dPeriod", 10.0}}, LVMap{{"uiCount", 3u}, {"dPeriod", 20.0}}}},
            {"pPeriodValid", LVBytes{std::string("\x01\x00", 2)}},
            {"pSubLoops", LVMap{{"i0000000000", LVMap{}}}}});
  auto back = roundTrip(ne);
  EXPECT_EQ(back.pPeriod, ne.pPeriod);
  EXPECT_EQ(back.pPeriodValid.data, std::string("\x01\x00", 2));
  EXPECT_TRUE(back.pSubLoops.isNull());  // read, never written
}

// ---- Z stack --------------------------------------------------------------------------------

TEST(ExperimentLoops, ZStackGeometry) {
  using Z = ZStackType;
  struct Case {
    const char* what;
    ExperimentZStackLoop z;
    int64_t home;
    double step, top, bottom;
  };
  // For the fixed kinds the home index is the middle plane, (count - 1) / 2 rounded down: 2 for
  // five planes and 1 for four. The step is the range over the gaps, so 0 to 8 with five planes
  // gives 8 / 4 = 2. A single plane or none must not lead to a division by zero. The stored step,
  // 0 in these cases, does not matter.
  const Case cases[] = {
      {"fixed top, 5 planes 0..8", zstack(Z::zstBottomToTopFixedTop, 5, 0, 8, 0, 0), 2, 2.0, 8, 0},
      {"inverted, reference 100", zstack(Z::zstBottomToTopFixedTop, 5, 0, 8, 0, 0, true, 100), 2, 2.0, 100, 92},
      {"fixed bottom, even count", zstack(Z::zstTopToBottomFixedBottom, 4, -3, 3, 0, 0), 1, 2.0, 3, -3},
      {"one plane", zstack(Z::zstBottomToTopFixedBottom, 1, 5, 5, 0, 0), 0, 0.0, 5, 5},
      {"no planes", zstack(Z::zstBottomToTopFixedTop, 0, 0, 10, 0, 0), 0, 10.0, 10, 0},
      {"home kind 2, step 1", zstack(Z::zstSymmetricRangeFixedHomeBottomToTop, 11, 0, 10, 4, 1), 4, 1.0, 6, -4},
      {"home kind 2, inverted", zstack(Z::zstSymmetricRangeFixedHomeBottomToTop, 11, 0, 10, 4, 1, true), 6, 4.0 / 6, 6,
       -4},
      {"home kind 7, top to bottom", zstack(Z::zstAsymmetricRangeFixedHomeTopToBottom, 11, 0, 10, 4, 1), 6, 4.0 / 6, 6,
       -4},
      {"home kind 6, inverted", zstack(Z::zstSymmetricRangeFixedHomeTopToBottom, 11, 0, 10, 4, 1, true), 4, 1.0, 6, -4},
      {"home kind 3, no step", zstack(Z::zstAsymmetricRangeFixedHomeBottomToTop, 9, 0, 8, 2, 0), 2, 1.0, 6, -2},
      {"home kind, home beyond range", zstack(Z::zstSymmetricRangeFixedHomeBottomToTop, 5, 0, 4, 100, 1), 4, 25.0, -96,
       -100},
      {"home kind, zero range, no step", zstack(Z::zstSymmetricRangeFixedHomeBottomToTop, 5, 3, 3, 3, 0), 0, 0.0, 0, 0},
      {"home kind, NaN positions", zstack(Z::zstSymmetricRangeFixedHomeBottomToTop, 5, std::nan(""), 3, 3, 1), 0, 0.0,
       0, std::nan("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For the home kinds the index counts steps from one end to the home position. With 0 to 10,
    // home 4 and step 1 that is 4 from the low end or 6 from the high end, and inverting swaps the
    // two. Without a stored step the range gives it: 8 / (9 - 1) = 1, so home 2 is index 2. The
    // result is held to count - 1, so home 100 with five planes gives 4.
    EXPECT_EQ(c.z.homeIndex(), c.home);
    // For the home kinds the expected step is the distance from the low end to home, divided by
    // the home index: 4 / 4 = 1, 4 / 6 when the index is counted from the other end, and 100 / 4 =
    // 25 when the index was limited. An index of 0 gives 0.0 instead of a division by zero.
    EXPECT_DOUBLE_EQ(c.z.step(), c.step);
    // The home kinds report positions relative to home: 10 - 4 = 6 at the top and 0 - 4 = -4 at
    // the bottom. The inverted fixed stack subtracts from the reference instead, 100 - 0 = 100 and
    // 100 - 8 = 92, which keeps the top above the bottom.
    EXPECT_DOUBLE_EQ(c.z.top(), c.top);
    // NaN is unequal to itself, so an ordinary comparison would fail even when the result is
    // right.
    if (std::isnan(c.bottom)) {
      EXPECT_TRUE(std::isnan(c.z.bottom()));
    } else {
      EXPECT_DOUBLE_EQ(c.z.bottom(), c.bottom);
    }
    json rows = c.z.info();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_THAT(keysOf(rows[0]), ElementsAre("Step", "Top", "Bottom", "Count", "Drive"));
    EXPECT_EQ(rows[0]["Count"], c.z.uiCount);
  }
}

TEST(ExperimentLoops, ZStackTextShowsTheStepAsShortestDecimal) {
  struct Case {
    double step;
    const char* shown;
  };
  // The shown text is the shortest one that reads back as the same double. Whole numbers keep
  // ".0", and the exponent form starts at 1e16 and below 0.0001, with at least two exponent
  // digits.
  const Case cases[] = {{0.5, "0.5"},
                        {1.0, "1.0"},
                        {0.1, "0.1"},
                        {-2.25, "-2.25"},
                        {1e-05, "1e-05"},
                        {0.0001, "0.0001"},
                        {1e16, "1e+16"},
                        {123456789.0, "123456789.0"},
                        {1.0 / 3, "0.3333333333333333"},
                        {2.5e-7, "2.5e-07"},
                        {0.0, "0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // The range 0 to 10 with 21 planes would give a spacing of 0.5 in all cases. The text must
    // follow the stored step instead.
    auto z = zstack(ZStackType::zstBottomToTopFixedTop, 21, 0, 10, 0, c.step);
    EXPECT_EQ(z.toString(), std::string("Z-Stack experiment(21 frames, step: ") + c.shown + ")");
  }
}

TEST(ExperimentLoops, ZStackTakesOlderKeysAndDropsTheRedundantOne) {
  // The older names are moved to the current fields, "dZLow#1" is dropped without a trace, and
  // dOther is kept as unknown. Unlike the time loop, this record does not refuse a key it does not
  // know.
  auto z = ExperimentZStackLoop::from_map(LVMap{{"uiCount", 3u},
                                                {"sCommandBeforeCapture", "before"},
                                                {"sCommandAfterCapture", "after"},
                                                {"sZDevice", "Piezo"},
                                                {"dZLow#1", 1.0},
                                                {"dOther", 2.0}});
  EXPECT_EQ(z.wsCommandBeforeCapture, "before");
  EXPECT_EQ(z.wsCommandAfterCapture, "after");
  EXPECT_EQ(z.wsZDevice, "Piezo");
  EXPECT_THAT(z._unknown_fields.keys(), ElementsAre("dOther"));
  EXPECT_EQ(z.info()[0]["Drive"], "Piezo");

  // These values lie next to the accepted kinds on either side. Refusing them while reading keeps
  // the geometry functions from ever working with a kind outside the enumeration.
  for (int bad : {-1, 8}) {
    SCOPED_TRACE(bad);
    try {
      ExperimentZStackLoop::from_map(LVMap{{"iType", bad}});
      FAIL() << "iType outside ZStackType accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("ZStackType"));
    }
  }
  EXPECT_EQ(roundTrip(z), z);
}

// ---- XY positions ---------------------------------------------------------------------------

TEST(ExperimentLoops, XYInfoNamesEveryIterationAndShowsZOnlyWhenComplete) {
  // The middle point has no name, so its row falls back to its zero-based position, "#1".
  const LVMap pts{{"i0000000000", LVMap{{"dPosX", 10.0}, {"dPosY", -2.5}, {"dPosZ", 1.0}, {"dPosName", "A1"}}},
                  {"i0000000001", LVMap{{"dPosX", 20.04}, {"dPosY", 0.0}, {"dPosZ", 2.0}}},
                  {"i0000000002", LVMap{{"dPosX", -0.25}, {"dPosY", 7.0}, {"dPosZ", 3.0}, {"dPosName", "C3"}}}};
  struct Case {
    const char* what;
    uint32_t count;
    bool useZ;
    std::vector<std::string> names;
    bool hasZ;
  };
  // There is a row for each iteration, not for each point. With 5 iterations and 3 points the last
  // two rows are made up as "#3" and "#4", and the Z column is dropped entirely because it could
  // not be filled for all rows.
  const Case cases[] = {
      {"three points, Z used", 3, true, {"A1", "#1", "C3"}, true},
      {"three points, Z unused", 3, false, {"A1", "#1", "C3"}, false},
      {"more iterations than points", 5, true, {"A1", "#1", "C3", "#3", "#4"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto xy = ExperimentXYPosLoop::from_map(LVMap{{"uiCount", c.count}, {"bUseZ", c.useZ}, {"Points", pts}});
    json rows = xy.info();
    ASSERT_EQ(rows.size(), c.names.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]["Name"], c.names[i]);
      EXPECT_EQ(rows[i].contains("Z"), c.hasZ);
    }
    // The rows carry the coordinates unrounded, while the text below rounds to one decimal.
    EXPECT_EQ(rows[2]["X"], -0.25);
    EXPECT_EQ(rows[2]["Y"], 7.0);
    if (c.hasZ) {
      EXPECT_EQ(rows[1]["Z"], 2.0);
    }
    // Rows without a point keep their X entry but hold null, so a missing position is not mistaken
    // for coordinate 0.
    if (c.count > 3) {
      EXPECT_TRUE(rows[4]["X"].is_null());
    }
    // The text lists the stored points only, three of them even for 5 frames. -0.25 lies exactly
    // between two decimals and goes to the even digit, giving -0.2.
    EXPECT_EQ(xy.toString(), "Multipoint experiment(" + std::to_string(c.count) +
                                 " frames, point coordinates: [10.0, -2.5], [20.0, 0.0], [-0.2, 7.0])");
  }
}

TEST(ExperimentLoops, XYInfoOfADamagedCountStaysBounded) {
  // The count claims more than four billion iterations and there are no points. One row each would
  // exhaust memory, so info() has to stop at a limit. The test fixes only its rough size, above
  // 1000 and below 100000.
  auto xy = ExperimentXYPosLoop::from_map(LVMap{{"uiCount", 0xFFFFFFFFu}});
  json rows = xy.info();
  EXPECT_LT(rows.size(), 100'000u);
  EXPECT_GT(rows.size(), 1000u);
  EXPECT_EQ(rows[0]["Name"], "#0");
}

TEST(ExperimentLoops, XYPointsFromEveryStoredForm) {
  const LVMap a{{"dPosX", 1.0}, {"dPosY", 2.0}, {"dPosName", "a"}};
  const LVMap b{{"dPosX", 3.0}, {"dPosY", 4.0}};
  struct Case {
    const char* what;
    LVMap data;
  };
  // The older XML form stores one mapping per field, and the key, such as "p0", ties together the
  // values of one point. An empty Points entry must not hide these mappings. Missing entries, such
  // as the name of "p1" in the last case, are filled with defaults.
  const Case cases[] = {
      {"unnamed items", LVMap{{"uiCount", 2u}, {"Points", LVMap{{"i0000000000", a}, {"i0000000001", b}}}}},
      {"sequence", LVMap{{"uiCount", 2u}, {"Points", LVList{a, b}}}},
      {"parallel XML mappings", LVMap{{"uiCount", 2u},
                                      {"dPosX", LVMap{{"p0", 1.0}, {"p1", 3.0}}},
                                      {"dPosY", LVMap{{"p0", 2.0}, {"p1", 4.0}}},
                                      {"dPosZ", LVMap{{"p0", 0.0}, {"p1", 0.0}}},
                                      {"dZFKOffset", LVMap{{"p0", 0.0}, {"p1", 0.0}}},
                                      {"pPosName", LVMap{{"p0", "a"}, {"p1", ""}}}}},
      {"parallel XML with empty Points and gaps", LVMap{{"uiCount", 2u},
                                                        {"Points", LVMap{}},
                                                        {"dPosX", LVMap{{"p0", 1.0}, {"p1", 3.0}}},
                                                        {"dPosY", LVMap{{"p0", 2.0}, {"p1", 4.0}}},
                                                        {"dPosZ", LVMap{}},
                                                        {"dZFKOffset", LVMap{}},
                                                        {"pPosName", LVMap{{"p0", "a"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto xy = ExperimentXYPosLoop::from_map(c.data);
    ASSERT_TRUE(xy.Points.has_value());
    ASSERT_EQ(xy.Points->size(), 2u);
    EXPECT_EQ((*xy.Points)[0].dPosName, "a");
    EXPECT_EQ((*xy.Points)[1].dPosX, 3.0);
    EXPECT_EQ((*xy.Points)[1].dPosY, 4.0);
    // Mappings that were merged into points count as used up. If they stayed among the unknown
    // fields, the same data would be held twice.
    EXPECT_TRUE(xy._unknown_fields.empty());
    // Whatever form was read, the points are written in one form and must come back equal from it.
    EXPECT_EQ(roundTrip(xy).Points, xy.Points);
  }
}

TEST(ExperimentLoops, XYTakesOlderKeysAndRefusesOddPoints) {
  auto xy = ExperimentXYPosLoop::from_map(
      LVMap{{"sAutoFocusBeforeCapture", LVMap{{"on", true}}}, {"uiRelativeIdx", 3}, {"dPosX", LVMap{{"p", 1.0}}}});
  EXPECT_EQ(xy.sAFBefore, LVValue(LVMap{{"on", true}}));
  EXPECT_FALSE(xy.Points.has_value());  // the parallel form needs all five mappings
  // A lone dPosX mapping is not enough to build points, so it is kept as unknown data instead of
  // being lost.
  EXPECT_THAT(xy._unknown_fields.keys(), ElementsAre("dPosX"));
  EXPECT_TRUE(xy.bRelativeXY);

  // Three kinds of damage give the same error type: an undeclared key within a point, an element
  // that is not a mapping, and a Points value that is no container.
  EXPECT_THROW(ExperimentXYPosLoop::from_map(LVMap{{"Points", LVList{LVMap{{"dPosW", 1.0}}}}}), ValueError);
  EXPECT_THROW(ExperimentXYPosLoop::from_map(LVMap{{"Points", LVList{5}}}), ValueError);
  EXPECT_THROW(ExperimentXYPosLoop::from_map(LVMap{{"Points", "text"}}), ValueError);
}

// ---- spectral -------------------------------------------------------------------------------

TEST(ExperimentLoops, SpectralInfoRowsFollowThePlanes) {
  // uiSampleIndex links a plane to its entry in sSampleSetting. The planes cover the three
  // situations: a sample with configurations, a sample without them, and index 7 where only two
  // samples exist.
  LVMap planes{
      {"uiCount", 3u},
      {"uiCompCount", 3u},
      {"sPlaneNew",
       LVMap{{"a0", plane("DAPI", 0xFF0000, 0)}, {"a1", plane("BF", 0xFFFFFF, 1)}, {"a2", plane("Cy5", 0x0000FF, 7)}}},
      {"uiSampleCount", 2u},
      {"sSampleSetting", LVMap{{"a0", sampleWithConfigs({"DAPI", "Fast"})}, {"a1", LVMap{}}}}};
  auto s = ExperimentSpectralLoop::from_map(LVMap{{"uiCount", 3u}, {"pPlanes", planes}});
  json rows = s.info();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(keysOf(rows[0]), ElementsAre("Index", "Name", "OC", "Color"));
  // The stored colour has red in its lowest byte, so 0xFF0000 is blue and shows as "#0000ff". The
  // configuration names of the sample are joined with a comma, and the index shown starts at 1.
  EXPECT_EQ(rows[0], (json{{"Index", "#1"}, {"Name", "DAPI"}, {"OC", "DAPI, Fast"}, {"Color", "#0000ff"}}));
  EXPECT_EQ(rows[1], (json{{"Index", "#2"}, {"Name", "BF"}, {"OC", ""}, {"Color", "#ffffff"}}));
  EXPECT_EQ(rows[2]["OC"], "");  // sample index beyond the settings
  EXPECT_EQ(rows[2]["Color"], "#ff0000");
}

TEST(ExperimentLoops, SpectralOlderFormsBecomePointsAndPlanes) {
  // pAutoFocus is empty, so the command mapping is the first that supplies keys: k1 and k2, sorted
  // although k2 is stored first. The position under k3 matches neither key and is ignored, and k2
  // has no position, so it gets 0. The explicit Points entry with 99 gives way to these older
  // mappings.
  auto s = ExperimentSpectralLoop::from_map(LVMap{
      {"uiCount", 2u},
      {"pAutoFocus", LVMap{}},
      {"szCommandBeforeCapture", LVMap{{"k2", "second"}, {"k1", "go"}}},
      {"pZStackPos", LVMap{{"k1", 3}, {"k3", 9}}},
      {"pPlaneDesc", LVMap{{"x", LVMap{{"sDescription", "one"}}}, {"y", LVMap{{"sDescription", "two"}}}}},
      {"Points", LVMap{{"i0000000000", LVMap{{"pZStackPos", 99}}}}},
  });
  // Keys of the first non-empty parallel mapping, in ascending order; missing entries default.
  ASSERT_EQ(s.Points.size(), 2u);
  EXPECT_EQ(s.Points[0].pZStackPos, 3);
  EXPECT_EQ(s.Points[0].wsCommandBeforeCapture, "go");
  EXPECT_EQ(s.Points[1].pZStackPos, 0);
  EXPECT_EQ(s.Points[1].wsCommandBeforeCapture, "second");
  EXPECT_EQ(s.Points[1].wsCommandAfterCapture, "");
  EXPECT_EQ(s.Points[1].pAutoFocus, LVValue(LVMap{}));
  // pPlaneDesc becomes the plane list independently of the points, so its keys x and y need not
  // match k1 and k2.
  ASSERT_EQ(s.pPlanes.sPlaneNew.size(), 2u);
  EXPECT_EQ(s.pPlanes.sPlaneNew[1].sDescription, "two");
  EXPECT_TRUE(s._unknown_fields.empty());

  // An empty parallel mapping alone supplies no keys, so the stored Points entry is used this
  // time. The pPlaneDesc inside a point is accepted and leaves nothing among that point's unknown
  // fields.
  auto withPoints = ExperimentSpectralLoop::from_map(LVMap{
      {"Points", LVMap{{"i0000000000", LVMap{{"pZStackPos", 4}, {"pPlaneDesc", LVMap{}}}}}}, {"pAutoFocus", LVMap{}}});
  ASSERT_EQ(withPoints.Points.size(), 1u);
  EXPECT_EQ(withPoints.Points[0].pZStackPos, 4);
  EXPECT_TRUE(withPoints.Points[0]._unknown_fields.empty());
  EXPECT_THAT(withPoints._unknown_fields.keys(), ElementsAre("pAutoFocus"));  // no parallel form: kept
}

TEST(ExperimentLoops, SpectralPlanesCanBeReplacedAndRoundTrip) {
  auto s = ExperimentSpectralLoop::from_map(
      LVMap{{"uiCount", 2u}, {"bMergeCameras", true}, {"Points", LVList{LVMap{{"pdOffset", 1.5}}}}});
  PictureMetadataPicturePlanes planes;
  // makeValid(2) fills in two planes with generated names counted from 1, which is why the second
  // row below is called "Channel_2".
  planes.makeValid(2);
  ExperimentLoopPars pars = s;
  // The record starts without plane data of its own, so the two rows of info() can only come from
  // the planes put in here.
  pars.replacePlanes(planes);
  ASSERT_EQ(pars.get<ExperimentSpectralLoop>()->pPlanes.sPlaneNew.size(), 2u);
  EXPECT_EQ(pars.info().size(), 2u);
  EXPECT_EQ(pars.info()[1]["Name"], "Channel_2");

  // get() returns a pointer to the record held inside, or null for a different type, so the type
  // must be known before it is dereferenced.
  auto back = roundTrip(*pars.get<ExperimentSpectralLoop>());
  EXPECT_EQ(back, *pars.get<ExperimentSpectralLoop>());
  EXPECT_EQ(back.Points[0].pdOffset, 1.5);

  ExperimentLoopPars time = ExperimentTimeLoop{};
  // Only a loop that has planes can take new ones. A time loop must report the mistake instead of
  // ignoring the call.
  EXPECT_THROW(time.replacePlanes(planes), ValueError);
}

// ---- the factory ----------------------------------------------------------------------------

TEST(ExperimentLoops, CreateExperimentLoopPicksTheRecordOfTheType) {
  const LVMap pars{{"uiCount", 4u}};
  struct Case {
    ExperimentLoopType type;
    const char* typeName;
  };
  const Case cases[] = {
      {ExperimentLoopType::eEtTimeLoop, "ExperimentTimeLoop"},
      {ExperimentLoopType::eEtNETimeLoop, "ExperimentNETimeLoop"},
      {ExperimentLoopType::eEtZStackLoop, "ExperimentZStackLoop"},
      {ExperimentLoopType::eEtXYPosLoop, "ExperimentXYPosLoop"},
      {ExperimentLoopType::eEtSpectLoop, "ExperimentSpectralLoop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typeName);
    // The parameters may come as a mapping or as a list of mappings. From a list the first one is
    // taken, so the count is 4 and not the 9 of the second.
    for (const LVValue& given : {LVValue(pars), LVValue(LVList{pars, LVMap{{"uiCount", 9u}}})}) {
      ExperimentLoopPars p = createExperimentLoop(c.type, given);
      EXPECT_STREQ(p.typeName(), c.typeName);
      EXPECT_EQ(p.loopType(), c.type);
      EXPECT_EQ(p.uiCount(), 4u);
    }
  }
  // Missing parameters give a record with defaults, hence count 0, but a plain number in their
  // place is an error.
  EXPECT_EQ(createExperimentLoop(ExperimentLoopType::eEtTimeLoop, LVValue()).uiCount(), 0u);
  EXPECT_THROW(createExperimentLoop(ExperimentLoopType::eEtTimeLoop, LVValue(3)), ValueError);
}

TEST(ExperimentLoops, LoopTypesWithoutRecordFailNamingTheType) {
  // These are the codes from 0 to 10 for which no record exists. Having a name is not enough: code
  // 3 has one in the name tables and still fails here.
  for (uint32_t code : {0u, 3u, 5u, 7u, 9u, 10u}) {
    SCOPED_TRACE(code);
    try {
      // The mapping is empty, so nothing in the parameters can be at fault and the failure depends
      // on the type alone.
      createExperimentLoop(static_cast<ExperimentLoopType>(code), LVMap{});
      FAIL() << "no failure";
    } catch (const NotImplementedError& e) {
      EXPECT_EQ(std::string(e.what()), "Loop type " + std::to_string(code) + " not implemented yet");
    }
  }
}
