// Experiment records for the API tests' documents: time, Z and point loops, nested as given.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tqvfile/experiment/experiment_level.h"

namespace servertest {

// next holds the loops nested inside this one; left empty, this is the innermost loop.
inline tqv::ExperimentLevel timeLevel(uint32_t n, std::vector<tqv::ExperimentLevel> next = {}) {
  tqv::ExperimentTimeLoop t;
  t.uiCount = n;
  t.dPeriod = 1000;
  return tqv::ExperimentLevel::create(t, std::move(next));
}
inline tqv::ExperimentLevel zLevel(uint32_t n, double step, std::vector<tqv::ExperimentLevel> next = {}) {
  tqv::ExperimentZStackLoop z;
  z.uiCount = n;
  z.dZStep = step;
  z.dZLow = 0;
  // n planes span n - 1 steps, so 5 planes of 0.5 end at 2.0. The test for 0 keeps the unsigned n
  // - 1 from wrapping to 4294967295.
  z.dZHigh = step * (n > 0 ? n - 1 : 0);
  return tqv::ExperimentLevel::create(z, std::move(next));
}
inline tqv::ExperimentLevel pointsLevel(uint32_t n, std::vector<tqv::ExperimentLevel> next = {}) {
  tqv::ExperimentXYPosLoop m;
  m.uiCount = n;
  return tqv::ExperimentLevel::create(m, std::move(next));
}

}  // namespace servertest
