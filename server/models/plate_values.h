// One number per field and per well of a plate, for a heatmap: a statistic of a channel's
// full-resolution samples, of a binary layer's objects, or a recorded-data column, at the other
// loop coordinates (time, Z) of a given frame, as the plate sheet shows them. Field values are
// kept per document, so batches, repeats and switching back cost nothing after the first time.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/models/document.h"
#include "server/models/plate.h"

namespace tqvserver {

struct PlateValuesAsk {
  std::string measure;  // "intensity", "objects" or "recorded"
  std::string stat;     // intensity: mean, median, sum, max, std; objects: count, or mean, median, sum of a column
  std::optional<int64_t> channel, binlayer;
  std::optional<std::string> column;
  std::optional<std::vector<int64_t>> wells;  // well indexes of the plate; all when absent
};

/// Checks the ask (measure, statistic and what each needs); fails naming what is wrong.
void checkPlateValuesAsk(const PlateValuesAsk& ask);

/// {"measure", "stat", "channel"/"binlayer"/"column", "wells": [{"index", "name", "row", "col",
/// "fields": [value or null], "value"}], "min", "max"} for seqindex's plate.
nlohmann::ordered_json plateValues(WebTqvProvider& provider, const PlateLayout& layout, int64_t seqindex,
                                   const PlateValuesAsk& ask);

/// The statistic of one component of a frame's samples: mean, median (exact: the middle sample,
/// or the mean of the two middle ones), sum, max or std (population); NaN samples left out, NaN
/// when none is left.
double channelStatistic(const tqv::FrameView& frame, uint64_t component, const std::string& stat);

}  // namespace tqvserver
