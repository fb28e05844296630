/*
 * Checks the wavelength arithmetic on optical spectra, from single curves up to whole picture
 * planes. A spectrum holds either sampled transmission values or typed points such as edges and
 * peaks, and the two kinds follow different rules for peak, width and range. Filters carry an
 * emission and an excitation spectrum, a filter path picks wavelengths from its filters by
 * placement, and a plane asks its probe before its path. The tables of cases record which rule
 * wins when several could apply.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "tqvfile/errors.h"
#include "tqvfile/metadata.h"

namespace tqv {
namespace {

using PT = OpticalSpectrumPointType;
using Placement = OpticalFilterPlacement;
using Pts = std::vector<std::pair<PT, double>>;

// Builds a spectrum from typed points in the given order, leaving bPoints and the transmission
// values at their defaults.
OpticalSpectrum typed(const Pts& pts) {
  OpticalSpectrum s;
  for (const auto& [t, w] : pts) {
    OpticalSpectrumPoint p;
    p.eType = t;
    p.dWavelength = w;
    s.pPoint.push_back(p);
  }
  return s;
}

// Builds a measured curve from pairs of wavelength and transmission. Setting bPoints is what
// selects the rules for sampled curves.
OpticalSpectrum sampled(const std::vector<std::pair<double, double>>& curve) {
  OpticalSpectrum s;
  s.bPoints = true;
  for (const auto& [w, t] : curve) {
    OpticalSpectrumPoint p;
    p.eType = PT::eSptPoint;
    p.dWavelength = w;
    p.dTValue = t;
    s.pPoint.push_back(p);
  }
  return s;
}

// Reduces a spectrum to type and wavelength, so comparisons ignore transmission values and the
// spectrum's own flags.
Pts pointsOf(const OpticalSpectrum& s) {
  Pts out;
  for (const auto& p : s.pPoint) out.emplace_back(p.eType, p.dWavelength);
  return out;
}

OpticalFilter filter(Placement placement, const OpticalSpectrum& emission, const OpticalSpectrum& excitation = {}) {
  OpticalFilter f;
  f.m_ePlacement = placement;
  f.m_EmissionSpectrum = emission;
  f.m_ExcitationSpectrum = excitation;
  return f;
}

OpticalFilterPath path(std::vector<OpticalFilter> filters) {
  OpticalFilterPath p;
  p.m_pFilter = std::move(filters);
  return p;
}

// Short names keep the tables below readable; Pt is a point type, while PT is the enum itself.
constexpr PT R = PT::eSptRaisingEdge;
constexpr PT Fa = PT::eSptFallingEdge;
constexpr PT Pk = PT::eSptPeak;
constexpr PT Pt = PT::eSptPoint;
constexpr PT Rg = PT::eSptRange;

TEST(MetadataSpectra, PeakAndWidthOfSampledCurves) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> curve;
    std::optional<SpectrumPeak> peak;  // absent: peakAndFWHM fails
    double single;
  };
  // Width limits snap to the first sample at or below half the maximum, without interpolation: in
  // the symmetric curve half is 0.5, and going outwards from 520 the first samples that low are
  // 500 and 540. A plateau counts from its middle, (510 + 520) / 2 = 515. Where one side has no
  // such sample, singleWavelength falls back to the mean weighted by transmission, (500 * 0.5 +
  // 510 * 1) / 1.5 = 760 / 1.5.
  const Case cases[] = {
      {"symmetric", {{500, .1}, {510, .6}, {520, 1}, {530, .6}, {540, .1}}, SpectrumPeak{520, 500, 540}, 520},
      {"plateau", {{500, .2}, {510, 1}, {520, 1}, {530, .2}}, SpectrumPeak{515, 500, 530}, 515},
      {"no right crossing", {{500, .5}, {510, 1}}, std::nullopt, 760 / 1.5},
      {"no left crossing", {{500, 1}, {510, .2}, {520, .1}}, std::nullopt, (500 + 510 * .2 + 520 * .1) / 1.3},
      {"one sample", {{600, 1}}, std::nullopt, 600},
      // A flat zero curve is all plateau and "falls" to half of zero at once.
      {"all zero", {{500, 0}, {510, 0}}, SpectrumPeak{505, 500, 510}, 505},
      {"no samples", {}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OpticalSpectrum s = sampled(c.curve);
    if (c.peak)
      EXPECT_EQ(s.peakAndFWHM(), *c.peak);
    else
      EXPECT_THROW(s.peakAndFWHM(), ValueError);
    // The weighted mean involves a division, hence the tolerance instead of exact equality.
    EXPECT_NEAR(s.singleWavelength(), c.single, 1e-9);
  }
}

TEST(MetadataSpectra, TypedPointsPeakSingleAndRange) {
  struct Case {
    const char* name;
    Pts pts;
    SpectrumPeak peak;
    double single;
    std::pair<double, double> range;
  };
  // Typed points without a usable peak or edge pair give zeros, where a sampled curve would throw.
  // The range grows by 1 nm on the open side of each edge and on both sides of a peak: a raising
  // edge at 500 starts at 499, a falling edge at 550 ends at 551. A plain point is not widened,
  // and a lone falling edge at 450 does not move the lower limit below 450.
  const Case cases[] = {
      {"band", {{R, 500}, {Fa, 550}}, {525, 500, 550}, 525, {499, 551}},
      {"peak", {{Pk, 488}}, {488, 488, 488}, 488, {487, 489}},
      {"single point", {{Pt, 600}}, {0, 0, 0}, 0, {600, 600}},
      {"edge pair after a lone falling edge", {{Fa, 450}, {R, 500}, {Fa, 550}}, {525, 500, 550}, 525, {450, 551}},
      {"peak before band", {{Pk, 405}, {R, 500}, {Fa, 550}}, {405, 405, 405}, 405, {404, 551}},
      {"raising edge without falling", {{R, 500}, {Pt, 600}}, {0, 0, 0}, 0, {499, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OpticalSpectrum s = typed(c.pts);
    EXPECT_EQ(s.peakAndFWHM(), c.peak);
    EXPECT_DOUBLE_EQ(s.singleWavelength(), c.single);
    EXPECT_EQ(s.wavelengthRange(), c.range);
  }
  // Sampled curves are not widened.
  EXPECT_EQ(sampled({{500, 1}, {540, 1}}).wavelengthRange(), (std::pair<double, double>{500, 540}));
}

// A default spectrum follows the rules for typed points, so peak and width are zeros here, while
// the sampled curve without samples above throws. Asking for a maximum or a range has no such
// neutral answer and throws.
TEST(MetadataSpectra, EmptySpectrum) {
  const OpticalSpectrum s;
  EXPECT_THROW(s.findmaxtvalue(), ValueError);
  EXPECT_THROW(s.wavelengthRange(), ValueError);
  EXPECT_EQ(s.peakAndFWHM(), (SpectrumPeak{0, 0, 0}));
  EXPECT_EQ(s.singleWavelength(), 0.0);
  EXPECT_FALSE(s.isValid());
  EXPECT_EQ(s.count(), 0u);
}

TEST(MetadataSpectra, FindMaxTakesTheFirstOfEqualMaxima) {
  const OpticalSpectrum s = sampled({{500, .5}, {510, .9}, {520, .9}, {530, .1}});
  // The pair is the index of the sample and its transmission, not its wavelength: index 1 is the
  // sample at 510, and the equal one at 520 does not replace it.
  EXPECT_EQ(s.findmaxtvalue(), (std::pair<size_t, double>{1, .9}));
}

TEST(MetadataSpectra, CombinePassesLightWhereBothPass) {
  struct Case {
    const char* name;
    Pts a, b, result;
  };
  // Each result is the light that passes both filters in series, whichever is given first. With
  // two bands, 400 to 450 and 600 to 700, against 500 to 650, the first is lost and the second is
  // cut to 600 to 650. An empty spectrum counts as no filter at all and leaves the other
  // unchanged, whereas two bands without overlap give an empty result.
  const Case cases[] = {
      {"empty first", {}, {{R, 500}, {Fa, 700}}, {{R, 500}, {Fa, 700}}},
      {"empty second", {{R, 500}, {Fa, 700}}, {}, {{R, 500}, {Fa, 700}}},
      {"overlapping bands", {{R, 400}, {Fa, 600}}, {{R, 500}, {Fa, 700}}, {{R, 500}, {Fa, 600}}},
      {"overlapping bands, swapped", {{R, 500}, {Fa, 700}}, {{R, 400}, {Fa, 600}}, {{R, 500}, {Fa, 600}}},
      {"band inside band", {{R, 400}, {Fa, 700}}, {{R, 500}, {Fa, 600}}, {{R, 500}, {Fa, 600}}},
      // The long-pass filter stays open after its only edge: the band's upper edge still counts.
      {"band and long-pass", {{R, 400}, {Fa, 700}}, {{R, 500}}, {{R, 500}, {Fa, 700}}},
      {"long-pass and band", {{R, 500}}, {{R, 400}, {Fa, 700}}, {{R, 500}, {Fa, 700}}},
      {"short-pass and band", {{Fa, 600}}, {{R, 500}, {Fa, 700}}, {{R, 500}, {Fa, 600}}},
      {"band and short-pass", {{R, 500}, {Fa, 700}}, {{Fa, 600}}, {{R, 500}, {Fa, 600}}},
      {"long-pass and short-pass", {{R, 500}}, {{Fa, 600}}, {{R, 500}, {Fa, 600}}},
      {"peak inside band", {{Pk, 488}}, {{R, 450}, {Fa, 500}}, {{Pk, 488}}},
      {"peak outside band", {{Pk, 405}}, {{R, 450}, {Fa, 500}}, {}},
      // Bands that do not overlap pass no light in series: nothing is invented between them.
      {"disjoint bands", {{R, 400}, {Fa, 500}}, {{R, 550}, {Fa, 650}}, {}},
      {"two bands and one", {{R, 400}, {Fa, 450}, {R, 600}, {Fa, 700}}, {{R, 500}, {Fa, 650}}, {{R, 600}, {Fa, 650}}},
      {"invalid and range points skipped",
       {{PT::eSptInvalid, 300}, {R, 400}, {Rg, 450}, {Fa, 600}},
       {{R, 500}, {Fa, 700}},
       {{R, 500}, {Fa, 600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpticalSpectrum a = typed(c.a), b = typed(c.b);
    // None of the point lists has seven entries, so a correct result shows that combine goes by
    // the points themselves and not by uiCount.
    a.uiCount = 7;
    const OpticalSpectrum merged = OpticalSpectrum::combine(a, b);
    EXPECT_EQ(pointsOf(merged), c.result);
  }
  // The result keeps a's kind of points and counts nothing in uiCount.
  OpticalSpectrum a = typed({{R, 400}, {Fa, 600}});
  a.bPoints = true;
  a.uiCount = 2;
  const OpticalSpectrum merged = OpticalSpectrum::combine(a, typed({{R, 500}, {Fa, 700}}));
  EXPECT_TRUE(merged.bPoints);
  EXPECT_EQ(merged.uiCount, 0u);
}

TEST(MetadataSpectra, MergeToleranceBridgesNarrowGapsOnly) {
  const OpticalSpectrum a = typed({{R, 400}, {Fa, 500}});
  const OpticalSpectrum b = typed({{R, 503}, {Fa, 650}});
  struct Case {
    double tol;
    Pts result;
  };
  // The gap between 500 and 503 is 3 nm, and a tolerance equal to the gap is enough to bridge it.
  // The raising edge then moves to 1 nm below the falling one, which leaves the narrow band from
  // 499 to 500. With a tolerance of 2 the bands stay disjoint and nothing passes.
  const Case cases[] = {{0, {}}, {2, {}}, {3, {{R, 499}, {Fa, 500}}}, {5, {{R, 499}, {Fa, 500}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tol);
    auto [merged, gap] = OpticalSpectrum::_merge(a, b, c.tol);
    EXPECT_EQ(pointsOf(merged), c.result);
    EXPECT_EQ(gap, 0.0);
  }
  // The inputs keep their wavelengths.
  EXPECT_EQ(pointsOf(b), (Pts{{R, 503}, {Fa, 650}}));
  // Measured from a start above every gap, the nearest edges are 3 nm apart; combine starts
  // the measure at 0 and so never joins them.
  const double inf = std::numeric_limits<double>::infinity();
  // The fourth argument is where the search for the smallest gap starts. From infinity it comes
  // down to 503 - 500 = 3 in either order of the inputs, and to 0 when the bands overlap.
  EXPECT_EQ(OpticalSpectrum::_merge(a, b, 0, inf).second, 3.0);
  EXPECT_EQ(OpticalSpectrum::_merge(b, a, 0, inf).second, 3.0);
  EXPECT_EQ(OpticalSpectrum::_merge(typed({{R, 400}, {Fa, 600}}), typed({{R, 500}, {Fa, 700}}), 0, inf).second, 0.0);
  EXPECT_TRUE(OpticalSpectrum::combine(a, b).pPoint.empty());
}

TEST(MetadataSpectra, MeanEmissionWavelengthRules) {
  const OpticalSpectrum none;
  struct Case {
    const char* name;
    std::vector<OpticalFilter> filters;
    std::optional<double> result;
  };
  // A user override beats emission filters even when listed after them, and an emission filter
  // with one point beats one with two. Filters without a placement are judged against the
  // excitation: with a band from 470 to 490, the emission band around 440 is passed over for the
  // one around 525. Without excitation the first two points are averaged whatever their type, (450
  // + 500) / 2 = 475.
  const Case cases[] = {
      {"emission band", {filter(Placement::eOfpEmission, typed({{R, 500}, {Fa, 550}}))}, 525.0},
      {"emission odd pair", {filter(Placement::eOfpEmission, typed({{R, 500}, {R, 550}}))}, std::nullopt},
      {"emission peak and range", {filter(Placement::eOfpEmission, typed({{Pk, 510}, {Rg, 530}}))}, 510.0},
      {"user override first",
       {filter(Placement::eOfpEmission, typed({{Pt, 510}})), filter(Placement::eOfpUserOverride, typed({{Pt, 600}}))},
       600.0},
      {"one-point emission before two-point",
       {filter(Placement::eOfpEmission, typed({{R, 500}, {Fa, 550}})),
        filter(Placement::eOfpEmission, typed({{Pt, 512}}))},
       512.0},
      {"turret one point", {filter(Placement::eOfpFilterTurret, typed({{R, 520}}))}, 520.0},
      {"turret band", {filter(Placement::eOfpFilterTurret, typed({{R, 560}, {Fa, 600}}))}, 580.0},
      {"emission above excitation",
       {filter(Placement::eOfpNoFilter, none, typed({{R, 470}, {Fa, 490}})),
        filter(Placement::eOfpNoFilter, typed({{R, 420}, {Fa, 460}, {R, 500}, {Fa, 550}}))},
       525.0},
      {"combined emission of two filters",
       {filter(Placement::eOfpNoFilter, none, typed({{Pk, 488}})),
        filter(Placement::eOfpNoFilter, typed({{R, 450}, {Fa, 650}})),
        filter(Placement::eOfpNoFilter, typed({{R, 500}, {Fa, 550}, {R, 600}}))},
       525.0},
      {"emission peak, no excitation", {filter(Placement::eOfpNoFilter, typed({{Pk, 600}}))}, 600.0},
      {"emission edges, no excitation",
       {filter(Placement::eOfpNoFilter, typed({{Fa, 450}, {R, 500}, {Fa, 550}}))},
       475.0},
      {"lone emission edge", {filter(Placement::eOfpNoFilter, typed({{Fa, 450}}))}, 0.0},
      {"nothing", {filter(Placement::eOfpNoFilter, none)}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is between optionals, so no value and 0.0 are different results: two raising
    // edges in an emission filter give no value, while a path with nothing to offer gives 0.
    EXPECT_EQ(path(c.filters).meanEmissionWavelength(), c.result);
  }
}

TEST(MetadataSpectra, ClosestExcitationWavelengthPrefersCandidatesAtOrBelow) {
  // Leaves the emission spectrum empty, so a result can come from the excitation side alone.
  auto exc = [](Placement p, const Pts& pts) { return filter(p, OpticalSpectrum{}, typed(pts)); };
  struct Case {
    const char* name;
    std::vector<OpticalFilter> filters;
    std::optional<double> result;
  };
  // The target is 525. Of 488 and 561 the second is nearer, 36 nm against 37, yet 488 is chosen
  // because it does not lie above the target. Only when every candidate is above, as with 600 and
  // 650, does the nearest one above win. A user override ignores the target altogether, and a
  // filter with three edges offers no candidate.
  const Case cases[] = {
      {"488 and 561",
       {exc(Placement::eOfpExcitation, {{Pk, 488}}), exc(Placement::eOfpExcitation, {{Pk, 561}})},
       488.0},
      {"405 and 488", {exc(Placement::eOfpExcitation, {{Pk, 405}, {Pk, 488}})}, 488.0},
      {"600 and 650", {exc(Placement::eOfpLamp, {{Pk, 650}}), exc(Placement::eOfpFilterTurret, {{Pk, 600}})}, 600.0},
      {"band centre", {exc(Placement::eOfpExcitation, {{R, 470}, {Fa, 490}})}, 480.0},
      {"user override",
       {exc(Placement::eOfpExcitation, {{Pk, 520}}), exc(Placement::eOfpUserOverride, {{Pt, 350}})},
       350.0},
      {"edges are no candidates", {exc(Placement::eOfpExcitation, {{R, 470}, {Fa, 490}, {R, 500}})}, std::nullopt},
      {"other placements ignored",
       {exc(Placement::eOfpEmission, {{Pk, 488}}), exc(Placement::eOfpNoFilter, {{Pk, 500}})},
       std::nullopt},
      {"no filters", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path(c.filters).closestExcitationWavelength(525), c.result);
  }
}

TEST(MetadataSpectra, PlaneWavelengths) {
  struct Case {
    const char* name;
    OpticalSpectrum probeEmission, probeExcitation;
    std::vector<OpticalFilter> filters;
    std::optional<double> emission, excitation;
  };
  const OpticalFilter emissionBand = filter(Placement::eOfpEmission, typed({{R, 500}, {Fa, 550}}));
  const OpticalFilter lasers = filter(Placement::eOfpExcitation, {}, typed({{Pk, 488}, {Pk, 561}}));
  // The probe's spectra come before the filter path, separately for emission and excitation. The
  // lasers are matched to the emission found, which gives 488 for both 520 and 525. A missing
  // excitation turns into 0.0 at this level, although the path itself reports no value; a missing
  // emission from an odd filter stays without a value.
  const Case cases[] = {
      {"probe emission wins", sampled({{520, 1}}), {}, {emissionBand, lasers}, 520.0, 488.0},
      {"probe excitation wins", {}, typed({{Pk, 405}}), {emissionBand, lasers}, 525.0, 405.0},
      {"filter path", {}, {}, {emissionBand, lasers}, 525.0, 488.0},
      {"odd emission filter",
       {},
       {},
       {filter(Placement::eOfpEmission, typed({{R, 500}, {R, 550}}))},
       std::nullopt,
       0.0},
      {"nothing known", {}, {}, {}, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PicturePlaneDesc p;
    p.pFluorescentProbe.m_EmissionSpectrum = c.probeEmission;
    p.pFluorescentProbe.m_ExcitationSpectrum = c.probeExcitation;
    p.pFilterPath = path(c.filters);
    EXPECT_EQ(p.emissionWavelengthNm(), c.emission);
    EXPECT_EQ(p.excitationWavelengthNm(), c.excitation);
  }
}

TEST(MetadataSpectra, PlaneWavelengthsAreRememberedPerPlane) {
  PicturePlaneDesc p;
  // The first call fixes the answer for this plane, so spectra have to be in place before a
  // wavelength is read; a later change goes unnoticed.
  p.pFluorescentProbe.m_EmissionSpectrum = sampled({{520, 1}});
  EXPECT_EQ(p.emissionWavelengthNm(), 520.0);
  p.pFluorescentProbe.m_EmissionSpectrum = sampled({{600, 1}});
  EXPECT_EQ(p.emissionWavelengthNm(), 520.0);  // remembered
  PicturePlaneDesc copy = p;                   // a copy computes its own
  EXPECT_EQ(copy.emissionWavelengthNm(), 600.0);

  PicturePlaneDesc shared;
  shared.pFilterPath = path({filter(Placement::eOfpEmission, typed({{R, 500}, {Fa, 550}}))});
  // Sized before the threads start, so each one writes to its own element and nothing is
  // reallocated under them.
  std::vector<std::optional<double>> seen(4);
  std::vector<std::thread> threads;
  // Four threads may make the first call on the same plane at once, and each must get the finished
  // value. The index is captured by copy because the loop changes it, while the plane and the
  // results are shared by reference and outlive the joined threads.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = shared.emissionWavelengthNm(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, 525.0);
}

}  // namespace
}  // namespace tqv
