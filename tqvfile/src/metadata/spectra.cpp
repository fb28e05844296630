// Computations on spectra: peak and half-maximum width, representative wavelength, range,
// filters in series, and the emission and excitation wavelengths a filter path selects.
#include <cmath>
#include <cstddef>
#include <vector>

#include "tqvfile/errors.h"
#include "tqvfile/metadata/optics.h"

namespace tqv {
namespace {

using PT = OpticalSpectrumPointType;
using Placement = OpticalFilterPlacement;

// A peak counts as both closing and opening a band, since it stands for a whole narrow band in a
// single point.
bool closesBand(const OpticalSpectrumPoint& p) { return p.is(PT::eSptFallingEdge) || p.is(PT::eSptPeak); }
bool opensBand(const OpticalSpectrumPoint& p) { return p.is(PT::eSptRaisingEdge) || p.is(PT::eSptPeak); }

// Throws on an empty spectrum through wavelengthRange(), so callers test count() first.
double midpoint(const OpticalSpectrum& s) {
  auto [lo, hi] = s.wavelengthRange();
  return (lo + hi) / 2;
}

// A raising edge followed by a falling edge gives their mean; a peak followed by a range point
// gives the peak; anything else gives nothing.
std::optional<double> twoPointRule(const OpticalSpectrum& s) {
  // Reads two points without a check; callers must have made sure that count() is 2.
  const auto& a = s.pPoint[0];
  const auto& b = s.pPoint[1];
  if (a.is(PT::eSptRaisingEdge) && b.is(PT::eSptFallingEdge)) return (a.dWavelength + b.dWavelength) / 2;
  if (a.is(PT::eSptPeak) && b.is(PT::eSptRange)) return a.dWavelength;
  return std::nullopt;
}

}  // namespace

std::pair<size_t, double> OpticalSpectrum::findmaxtvalue() const {
  if (pPoint.empty()) throw ValueError("OpticalSpectrum has no points");
  size_t best = 0;
  double t = pPoint[0].dTValue;
  for (size_t i = 1; i < pPoint.size(); ++i) {
    // The strict comparison keeps the first of equal maxima. peakAndFWHM() relies on this when it
    // extends a plateau to the right only.
    if (pPoint[i].dTValue > t) {
      best = i;
      t = pPoint[i].dTValue;
    }
  }
  return {best, t};
}

// A sampled curve (bPoints) is searched outwards from its maximum; otherwise the edges and peaks
// themselves give the result. The three values are the peak, the lower limit and the upper limit.
SpectrumPeak OpticalSpectrum::peakAndFWHM() const {
  const auto& p = pPoint;
  const size_t n = p.size();
  if (bPoints) {
    if (n == 0) throw ValueError("OpticalSpectrum has no points");
    const auto [i, tmax] = findmaxtvalue();
    // A flat top is centred. With 500: 0, 510: 0.8, 520: 0.8, 530: 0.2, i is 1 and j is 2, so the
    // peak is 515; half is 0.4, and the limits are 500 and 530. Limits are sample positions, not
    // interpolated.
    size_t j = i;
    while (j + 1 < n && p[j + 1].dTValue == tmax) ++j;
    const double peak = (p[i].dWavelength + p[j].dWavelength) / 2;
    const double half = tmax / 2;
    size_t k = j;
    while (k < n && p[k].dTValue > half) ++k;
    // Signed, so that stepping left past the first sample gives -1 instead of wrapping around.
    std::ptrdiff_t m = static_cast<std::ptrdiff_t>(i);
    while (m >= 0 && p[static_cast<size_t>(m)].dTValue > half) --m;
    // The curve is still above half at one end, so that side has no limit. singleWavelength()
    // catches this and falls back to an average.
    if (m < 0 || k == n) throw ValueError("OpticalSpectrum does not fall to half maximum on both sides of its peak");
    return {peak, p[static_cast<size_t>(m)].dWavelength, p[k].dWavelength};
  }
  for (size_t i = 0; i < n; ++i) {
    // Only a raising edge directly followed by a falling edge forms a band here. The first band or
    // peak in point order wins, and a peak gets zero width.
    if (p[i].is(PT::eSptRaisingEdge) && i + 1 < n && p[i + 1].is(PT::eSptFallingEdge))
      return {(p[i].dWavelength + p[i + 1].dWavelength) / 2, p[i].dWavelength, p[i + 1].dWavelength};
    if (p[i].is(PT::eSptPeak)) return {p[i].dWavelength, p[i].dWavelength, p[i].dWavelength};
  }
  // Unlike the sampled branch, this one does not throw when nothing matches; the caller gets a
  // value-initialised result.
  return {};
}

double OpticalSpectrum::singleWavelength() const {
  try {
    return peakAndFWHM().peak;
  } catch (const ValueError&) {
  }
  // A single sample above zero cannot fall to half on both sides, so it arrives here and stands
  // for itself.
  if (pPoint.size() == 1) return pPoint[0].dWavelength;
  // Mean wavelength weighted by dTValue. For 500: 1.0, 510: 1.0, 520: 0.4 the left side never
  // drops to half, and the result is 1218 / 2.4 = 507.5.
  double weighted = 0.0, total = 0.0;
  for (const auto& q : pPoint) {
    weighted += q.dWavelength * q.dTValue;
    total += q.dTValue;
  }
  // Guards the division; an empty spectrum ends here with 0.0.
  return total > 0 ? weighted / total : 0.0;
}

std::pair<double, double> OpticalSpectrum::wavelengthRange() const {
  if (pPoint.empty()) throw ValueError("OpticalSpectrum has no points");
  const auto& first = pPoint.front();
  const auto& last = pPoint.back();
  // Takes the ends by position, not by value, so the points must be in ascending wavelength order.
  double lo = first.dWavelength, hi = last.dWavelength;
  if (!bPoints) {
    // Gives a lone peak some width: a peak at 520 yields 519 to 521, with its midpoint still at
    // 520.
    if (opensBand(first)) lo -= 1.0;
    if (closesBand(last)) hi += 1.0;
  }
  return {lo, hi};
}

// Walks both point lists in wavelength order and keeps a point when the other spectrum is open
// there, which leaves the overlap of the bands. The second result is the smallest distance seen
// between one spectrum's closing and the other's opening, or 0 once a point has been kept. With
// tol at 0 the edges stay put; a positive tol bridges gaps up to that size.
std::pair<OpticalSpectrum, double> OpticalSpectrum::_merge(const OpticalSpectrum& a, const OpticalSpectrum& b,
                                                           double tol, double gapStart) {
  if (a.pPoint.empty()) return {b, 0.0};
  // An empty spectrum names no filter: in series with a it leaves a as it is.
  if (b.pPoint.empty()) return {a, 0.0};

  const size_t na = a.pPoint.size(), nb = b.pPoint.size();
  // Working copies of the wavelengths, because bridging a gap moves edges and the inputs must stay
  // unchanged.
  std::vector<double> wa(na), wb(nb);
  for (size_t i = 0; i < na; ++i) wa[i] = a.pPoint[i].dWavelength;
  for (size_t i = 0; i < nb; ++i) wb[i] = b.pPoint[i].dWavelength;

  // A spectrum that starts by closing a band passes light below that edge.
  bool ta = a.pPoint.front().is(PT::eSptFallingEdge);
  bool tb = b.pPoint.front().is(PT::eSptFallingEdge);
  double gap = gapStart;

  OpticalSpectrum out;
  out.bPoints = a.bPoints;
  size_t ia = 0, ib = 0;
  // Points left in one spectrum after the other has ended still count, against the ended
  // spectrum's last state: a long-pass filter stays open above its edge.
  while (ia < na || ib < nb) {
    bool takeA = ib >= nb;
    if (ia < na && ib < nb) {
      const auto& pa = a.pPoint[ia];
      const auto& pb = b.pPoint[ib];
      const bool aClosesBelowB = wa[ia] < wb[ib] && closesBand(pa) && opensBand(pb);
      const bool bClosesBelowA = wa[ia] > wb[ib] && opensBand(pa) && closesBand(pb);
      if (aClosesBelowB && wb[ib] - wa[ia] < gap) gap = wb[ib] - wa[ia];
      if (bClosesBelowA && wa[ia] - wb[ib] < gap) gap = wa[ia] - wb[ib];
      if (tol > 0) {
        // Move the opening edge 1 nm below the closing one, so that the bands overlap.
        if (aClosesBelowB && wb[ib] - wa[ia] <= tol) wb[ib] = wa[ia] - 1;
        if (wa[ia] > wb[ib] && opensBand(pa) && closesBand(pb) && wa[ia] - wb[ib] <= tol) wa[ia] = wb[ib] - 1;
      }
      // At equal wavelengths b goes first unless its point is a falling edge. An opening edge is
      // thus handled before a closing one, and two bands that just touch still leave a point pair.
      takeA = wa[ia] < wb[ib] || (wa[ia] <= wb[ib] && pb.is(PT::eSptFallingEdge));
    }

    const OpticalSpectrumPoint& src = takeA ? a.pPoint[ia] : b.pPoint[ib];
    const double w = takeA ? wa[ia] : wb[ib];
    // tx refers to the state of the spectrum being advanced and is updated after the append; ty is
    // the other one's state, which decides whether the point is kept.
    bool& tx = takeA ? ta : tb;
    const bool ty = takeA ? tb : ta;
    const bool xHasMore = takeA ? ia + 1 < na : ib + 1 < nb;
    auto appendIfOtherPasses = [&] {
      if (!ty) return;
      OpticalSpectrumPoint q = src;
      q.dWavelength = w;
      out.pPoint.push_back(std::move(q));
      // Marks that something passes. No later distance is below 0, so the gap stays 0 and
      // combine() does not run a second pass.
      gap = 0.0;
    };
    switch (src.eType) {
      case PT::eSptPoint:
        appendIfOtherPasses();
        // A sampled spectrum is open from its first point and closes at its last.
        tx = xHasMore;
        break;
      case PT::eSptPeak:
        appendIfOtherPasses();
        break;
      case PT::eSptRaisingEdge:
        appendIfOtherPasses();
        tx = true;
        break;
      case PT::eSptFallingEdge:
        appendIfOtherPasses();
        tx = false;
        break;
      // These points are consumed without changing either state or the output.
      case PT::eSptInvalid:
      case PT::eSptRange:
        break;
    }
    if (takeA)
      ++ia;
    else
      ++ib;
  }
  return {std::move(out), gap};
}

// Bands 480-520 and 500-550 overlap and give 500-520 in one pass. Bands 480-500 and 510-530 leave
// nothing and a gap of 10; the second pass moves the opening edge from 510 to 499 and gives
// 499-500.
OpticalSpectrum OpticalSpectrum::combine(const OpticalSpectrum& a, const OpticalSpectrum& b) {
  auto [merged, gap] = _merge(a, b, 0.0);
  if (gap > 0) return _merge(a, b, gap).first;
  // A structured binding is not moved implicitly on return, so without std::move the points would
  // be copied.
  return std::move(merged);
}

// Tries the sources from most to least specific: user override, emission filters, filter turret,
// then all filters combined in series. Within a step the first matching filter decides.
std::optional<double> OpticalFilterPath::meanEmissionWavelength() const {
  auto placed = [](const OpticalFilter& f, Placement p) { return f.m_ePlacement == p; };
  for (const auto& f : m_pFilter)
    if (placed(f, Placement::eOfpUserOverride) && f.m_EmissionSpectrum.count() == 1)
      return f.m_EmissionSpectrum.pPoint[0].dWavelength;
  for (const auto& f : m_pFilter)
    if (placed(f, Placement::eOfpEmission) && f.m_EmissionSpectrum.count() == 1)
      return f.m_EmissionSpectrum.pPoint[0].dWavelength;
  // The first two-point filter ends the search even when twoPointRule() gives nothing; the turret
  // and the combination are then not consulted.
  for (const auto& f : m_pFilter)
    if (placed(f, Placement::eOfpEmission) && f.m_EmissionSpectrum.count() == 2)
      return twoPointRule(f.m_EmissionSpectrum);
  for (const auto& f : m_pFilter)
    if (placed(f, Placement::eOfpFilterTurret) && f.m_EmissionSpectrum.count() == 1 &&
        midpoint(f.m_EmissionSpectrum) > 0)
      return f.m_EmissionSpectrum.pPoint[0].dWavelength;
  for (const auto& f : m_pFilter)
    if (placed(f, Placement::eOfpFilterTurret) && f.m_EmissionSpectrum.count() == 2)
      return twoPointRule(f.m_EmissionSpectrum);

  // Both start empty, which _merge() treats as neutral, so the first filter is taken over
  // unchanged.
  OpticalSpectrum excitation, emission;
  for (const auto& f : m_pFilter)
    if (f.m_ExcitationSpectrum.count() > 0) excitation = OpticalSpectrum::combine(excitation, f.m_ExcitationSpectrum);
  for (const auto& f : m_pFilter)
    if (f.m_EmissionSpectrum.count() > 0 && midpoint(f.m_EmissionSpectrum) > 0)
      emission = OpticalSpectrum::combine(emission, f.m_EmissionSpectrum);

  // The first emission band that opens above the last excitation band's upper edge.
  const OpticalSpectrumPoint* x = nullptr;
  // Ends on the last closing point. x points into excitation, which must not change from here on.
  for (const auto& p : excitation.pPoint)
    if (closesBand(p)) x = &p;
  if (x) {
    const auto& m = emission.pPoint;
    for (size_t i = 0; i < m.size(); ++i) {
      if (!opensBand(m[i]) || !(m[i].dWavelength > x->dWavelength)) continue;
      // A peak or a final point stands for itself, which also keeps the i + 1 below in range. With
      // excitation closing at 490 and emission 500-550, the result is 525.
      if (m[i].is(PT::eSptPeak) || i + 1 == m.size()) return m[i].dWavelength;
      return (m[i].dWavelength + m[i + 1].dWavelength) / 2;
    }
  }
  // Reached when excitation has no closing point or no emission band opens above it; the start of
  // the combined emission then decides.
  if (!emission.pPoint.empty()) {
    const auto& first = emission.pPoint.front();
    if (first.is(PT::eSptPoint) || first.is(PT::eSptPeak)) return first.dWavelength;
    if (emission.pPoint.size() >= 2) return (first.dWavelength + emission.pPoint[1].dWavelength) / 2;
  }
  // An engaged 0.0, not an empty optional, so has_value() alone does not tell callers that a
  // wavelength was found.
  return 0.0;
}

std::optional<double> OpticalFilterPath::closestExcitationWavelength(double emission) const {
  for (const auto& f : m_pFilter)
    if (f.m_ePlacement == Placement::eOfpUserOverride && f.m_ExcitationSpectrum.count() == 1)
      return f.m_ExcitationSpectrum.pPoint[0].dWavelength;

  std::optional<double> best;
  double bestDistance = 1e300;
  // For emission 520, candidate 488 scores 32 and 525 scores 10005, so 488 wins although 525 is
  // nearer. Equal scores keep the earlier candidate.
  auto consider = [&](double c) {
    // Candidates above the emission wavelength rank behind every one at or below it.
    const double d = std::fabs(c - emission) + (c > emission ? 10000.0 : 0.0);
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  };
  for (const auto& f : m_pFilter) {
    const Placement pl = f.m_ePlacement;
    if (pl != Placement::eOfpExcitation && pl != Placement::eOfpFilterTurret && pl != Placement::eOfpLamp) continue;
    const auto& s = f.m_ExcitationSpectrum;
    if (s.count() == 0) continue;
    // A two-point band offers its centre as one candidate; other spectra offer each of their
    // peaks, and those without a peak offer none.
    if (s.pPoint[0].is(PT::eSptRaisingEdge) && s.count() == 2) {
      consider((s.pPoint[0].dWavelength + s.pPoint[1].dWavelength) / 2);
      continue;
    }
    for (const auto& p : s.pPoint)
      if (p.is(PT::eSptPeak)) consider(p.dWavelength);
  }
  // Stays empty when no filter in an accepted placement supplied a candidate.
  return best;
}

}  // namespace tqv
