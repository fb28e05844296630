/*
 * Answers a heatmap request with one number per field and one per well. plateValues checks the
 * ask, takes the plate and the other loop coordinates from the given frame, and makes one job per
 * field of the asked wells. Up to eight threads draw jobs from a shared counter, look in a
 * process-wide store of earlier results, and otherwise compute the value from samples, objects or
 * recorded data. Each value goes into its job's slot, and after the threads have joined the slots
 * are read back in job order. NaN means no value and becomes null only in the JSON.
 */
#include "server/models/plate_values.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "analysis/object_table.h"
#include "server/models/frame_items.h"
#include "tqvfile/attributes.h"
#include "tqvfile/binary_layers.h"
#include "tqvfile/chunk_names.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/reader.h"

namespace tqvserver {

namespace {

using json = nlohmann::ordered_json;

// Field values by document and parameters (the frame's sequence index and the ask).
class FieldValues {
 public:
  // An empty result means the key was never kept, which differs from a kept NaN. The value is
  // returned as a copy, so nothing refers into the map once the lock is released.
  std::optional<double> find(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& key, double v) {
    std::lock_guard lock(mu_);
    // The store is emptied as a whole instead of entry by entry, which bounds its memory without
    // tracking use. The test runs before the insertion, so the map holds at most 1,000,001
    // entries.
    if (values_.size() > 1000000) values_.clear();
    values_[key] = v;
  }

 private:
  std::mutex mu_;
  std::map<std::string, double> values_;
};

// One store serves every document and thread of the process, which is why the keys must carry the
// document's identity.
FieldValues& fieldValues() {
  static FieldValues v;
  return v;
}

// Integer samples of at most 16 bits are summed exactly in integers, or counted in a histogram for
// the median. Other types are turned into doubles first, with NaN samples dropped.
template <class T>
double statisticOf(const tqv::FrameView& f, uint64_t c, const std::string& stat) {
  const uint64_t H = f.height(), W = f.width();
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
    if (stat != "median") {
      // Exact sums row by row (a row's squares fit 64 bits), then in 128 bits.
      __int128 sum = 0;
      unsigned __int128 sq = 0;
      int64_t mx = std::numeric_limits<int64_t>::min();
      // When the components of a pixel and the pixels of a row lie without gaps, a sample's
      // address can be worked out from the row pointer. Any other layout asks the view for each
      // sample's address.
      const bool packed = f.pixelStride() == static_cast<int64_t>(sizeof(T) * f.components()) &&
                          f.compStride() == static_cast<int64_t>(sizeof(T));
      for (uint64_t y = 0; y < H; ++y) {
        int64_t rs = 0;
        uint64_t rq = 0;
        int64_t rm = std::numeric_limits<int64_t>::min();
        const uint8_t* p = f.ptr(y, 0, c);
        const int64_t step = packed ? static_cast<int64_t>(f.components()) : 0;
        for (uint64_t x = 0; x < W; ++x) {
          T v;
          std::memcpy(&v,
                      packed ? p + static_cast<int64_t>(x) * step * static_cast<int64_t>(sizeof(T)) : f.ptr(y, x, c),
                      sizeof v);
          const int64_t xv = v;
          rs += xv;
          // The largest square is 65535 × 65535, just under 2^32, so 64 bits hold the sum for a
          // row of up to 2^32 samples.
          rq += static_cast<uint64_t>(xv * xv);
          rm = std::max(rm, xv);
        }
        sum += rs;
        sq += rq;
        mx = std::max(mx, rm);
      }
      const uint64_t n = H * W;
      // This must come before the max is returned, because mx still holds its starting value when
      // there are no samples.
      if (n == 0) return NAN;
      if (stat == "max") return static_cast<double>(mx);
      if (stat == "sum") return static_cast<double>(sum);
      if (stat == "mean") return static_cast<double>(static_cast<long double>(sum) / static_cast<long double>(n));
      // n × Σv² − (Σv)² is n² times the population variance, and it stays an exact integer until
      // the root is taken. For the samples 1 and 3 it is 2 × 10 − 4 × 4 = 4, so the result is √4 /
      // 2 = 1.
      const __int128 num = static_cast<__int128>(n) * static_cast<__int128>(sq) - sum * sum;
      return static_cast<double>(std::sqrt(std::max<long double>(0, static_cast<long double>(num))) /
                                 static_cast<long double>(n));
    }
    // The median of samples of at most 16 bits, exactly, from their histogram.
    constexpr int64_t offset = std::is_signed_v<T> ? 32768 : 0;
    // There is one bin for each 16-bit value. Signed samples are shifted by offset so that −32768
    // lands in bin 0, and the shift is taken off again when a bin is turned back into a value.
    std::vector<uint64_t> hist(65536, 0);
    for (uint64_t y = 0; y < H; ++y)
      for (uint64_t x = 0; x < W; ++x) {
        T v;
        std::memcpy(&v, f.ptr(y, x, c), sizeof v);
        ++hist[static_cast<size_t>(static_cast<int64_t>(v) + offset)];
      }
    const uint64_t n = H * W;
    if (n == 0) return NAN;
    if (stat == "max") {
      for (int64_t i = 65535; i >= 0; --i)
        if (hist[static_cast<size_t>(i)]) return static_cast<double>(i - offset);
    }
    if (stat == "median") {
      // The middle sample (the mean of the two middle ones for an even count).
      auto at = [&](uint64_t k) {
        // Finds the sample of rank k, counted from 0 in sorted order: it lies in the first bin
        // where the running count exceeds k.
        uint64_t seen = 0;
        for (size_t i = 0; i < hist.size(); ++i) {
          seen += hist[i];
          if (seen > k) return static_cast<double>(static_cast<int64_t>(i) - offset);
        }
        return std::numeric_limits<double>::quiet_NaN();
      };
      // For the samples 2, 2, 5, 9 the ranks 1 and 2 give 2 and 5, so the median is 3.5.
      return n % 2 ? at(n / 2) : (at(n / 2 - 1) + at(n / 2)) / 2;
    }
    __int128 sum = 0;
    unsigned __int128 sq = 0;
    for (size_t i = 0; i < hist.size(); ++i) {
      if (!hist[i]) continue;
      const auto v = static_cast<__int128>(static_cast<int64_t>(i) - offset);
      sum += v * static_cast<__int128>(hist[i]);
      sq += static_cast<unsigned __int128>(v * v) * hist[i];
    }
    if (stat == "sum") return static_cast<double>(sum);
    const long double mean = static_cast<long double>(sum) / static_cast<long double>(n);
    if (stat == "mean") return static_cast<double>(mean);
    const __int128 num = static_cast<__int128>(n) * static_cast<__int128>(sq) - sum * sum;
    return static_cast<double>(std::sqrt(std::max<long double>(0, static_cast<long double>(num))) /
                               static_cast<long double>(n));
  } else {
    std::vector<double> values;
    values.reserve(H * W);
    for (uint64_t y = 0; y < H; ++y)
      for (uint64_t x = 0; x < W; ++x) {
        const double v = tqv::loadSample<T>(f.ptr(y, x, c));
        if (!std::isnan(v)) values.push_back(v);
      }
    // With no number left every statistic is NaN here, the sum included, unlike columnStatistic,
    // where the sum of nothing is 0.
    if (values.empty()) return NAN;
    if (stat == "max") return *std::max_element(values.begin(), values.end());
    if (stat == "median") {
      const size_t n = values.size(), mid = n / 2;
      // A full sort is not needed: nth_element puts the upper middle value at mid and nothing
      // larger before it. For an even count the lower middle value is therefore the largest of the
      // first mid values.
      std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
      const double hi = values[mid];
      if (n % 2) return hi;
      const double lo = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
      return (lo + hi) / 2;
    }
    long double sum = 0;
    for (double v : values) sum += v;
    if (stat == "sum") return static_cast<double>(sum);
    const long double mean = sum / static_cast<long double>(values.size());
    if (stat == "mean") return static_cast<double>(mean);
    // The deviations need the finished mean, hence a second pass over the values. Dividing by the
    // count, not by the count less one, gives the population form, as in the integer branch.
    long double sq = 0;
    for (double v : values) sq += (v - mean) * (v - mean);
    return static_cast<double>(std::sqrt(sq / static_cast<long double>(values.size())));
  }
}

// Takes the column by value because it removes NaNs and may sort it. A stat other than sum or
// median gives the mean, so the caller must have checked the name, as checkPlateValuesAsk does.
double columnStatistic(std::vector<double> v, const std::string& stat) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  // The sum is handled before the empty test, so a frame without objects sums to 0 while its mean
  // and median are NaN.
  if (stat == "sum") {
    long double s = 0;
    for (double x : v) s += x;
    return static_cast<double>(s);
  }
  if (v.empty()) return NAN;
  if (stat == "median") {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  long double s = 0;
  for (double x : v) s += x;
  return static_cast<double>(s / static_cast<long double>(v.size()));
}

// The value of one recorded-data column (by id or title) in frame seq's row; fails for a column
// the table lacks or one that holds no numbers.
double recordedValue(const json& table, const std::string& column, uint64_t seq) {
  std::string id;
  // The search goes on after a match, so when several columns fit, the last one is used. Rows are
  // keyed by column id, so a match by title has to be translated into the id.
  for (const auto& c : table.value("coldefs", json::array()))
    if (c.value("id", "") == column || c.value("title", "") == column) id = c.value("id", "");
  if (id.empty()) throw std::runtime_error("the recorded data have no column " + column.substr(0, 60));
  for (const auto& row : table.value("rowdata", json::array())) {
    // Row ids count from 1 and sequence indexes from 0: frame 0 is the row with id 1. Rows without
    // an integer id are passed over.
    if (!row.contains("id") || !row["id"].is_number_integer() ||
        row["id"].get<int64_t>() != static_cast<int64_t>(seq) + 1)
      continue;
    // An absent or null cell is a missing value, not an error; only a cell holding something other
    // than a number fails.
    if (!row.contains(id) || row[id].is_null()) return NAN;
    if (!row[id].is_number())
      throw std::runtime_error("the recorded-data column " + column.substr(0, 60) + " is not numeric");
    return row[id].get<double>();
  }
  return NAN;
}

// Everything that can change a field's value has to be part of the key, or two different asks
// would share a result. Frame 4 with the mean of channel 0 gives the identity followed by
// "|4|intensity|mean|0||".
std::string askKey(const std::string& identity, uint64_t seq, const PlateValuesAsk& a) {
  return identity + "|" + std::to_string(seq) + "|" + a.measure + "|" + a.stat + "|" +
         (a.channel ? std::to_string(*a.channel) : "") + "|" + (a.binlayer ? std::to_string(*a.binlayer) : "") + "|" +
         a.column.value_or("");
}

}  // namespace

// The visitor's argument serves only for its type, which selects the instantiation of statisticOf.
// The component is not checked here, so the caller must pass one the frame has.
double channelStatistic(const tqv::FrameView& frame, uint64_t component, const std::string& stat) {
  return tqv::visitDType(frame.dtype(), [&](auto t) { return statisticOf<decltype(t)>(frame, component, stat); });
}

// Looks only at the ask itself; whether the channel, layer, column and wells exist is checked in
// plateValues, which has the document. Text from the ask is cut short before it goes into a
// message.
void checkPlateValuesAsk(const PlateValuesAsk& a) {
  auto oneOf = [](const std::string& v, std::initializer_list<const char*> ok) {
    for (const char* o : ok)
      if (v == o) return true;
    return false;
  };
  if (a.measure == "intensity") {
    if (!a.channel) throw std::runtime_error("measure=intensity needs a channel");
    if (!oneOf(a.stat, {"mean", "median", "sum", "max", "std"}))
      throw std::runtime_error("stat for intensity must be mean, median, sum, max or std: " + a.stat.substr(0, 40));
  } else if (a.measure == "objects") {
    if (!a.binlayer) throw std::runtime_error("measure=objects needs a binlayer");
    // A column needs a statistic to reduce its many object values to one, while without a column
    // the only number on offer is the count of objects.
    if (a.column ? !oneOf(a.stat, {"mean", "median", "sum"}) : a.stat != "count")
      throw std::runtime_error(a.column
                                   ? "stat of an object column must be mean, median or sum: " + a.stat.substr(0, 40)
                                   : "stat for objects without a column must be count: " + a.stat.substr(0, 40));
  } else if (a.measure == "recorded") {
    if (!a.column) throw std::runtime_error("measure=recorded needs a column");
  } else {
    throw std::runtime_error("measure must be intensity, objects or recorded: " + a.measure.substr(0, 40));
  }
}

json plateValues(WebTqvProvider& provider, const PlateLayout& layout, int64_t seqindex, const PlateValuesAsk& ask) {
  checkPlateValuesAsk(ask);
  const tqv::TqvReader& r = provider.reader();
  checkSequenceIndex(r.imageAttributes(), seqindex);
  if (layout.plates.empty()) throw std::runtime_error("The document has no well plate");
  // The conversion to unsigned follows the index check, since a negative index would turn into a
  // huge one.
  const auto seq = static_cast<uint64_t>(seqindex);
  const PlateLayout::FramePlace& here = layout.frames.at(seq);
  if (here.plate < 0) throw std::runtime_error("Frame " + std::to_string(seq) + " lies on no plate");
  const Plate& plate = layout.plates[static_cast<size_t>(here.plate)];
  // Negative numbers are ruled out first because the comparison with the component count is
  // unsigned. Checking here, before any thread starts, also covers the unchecked component of
  // channelStatistic.
  if (ask.channel && (*ask.channel < 0 || static_cast<uint64_t>(*ask.channel) >= r.imageAttributes().uiComp))
    throw std::runtime_error("channel " + std::to_string(*ask.channel) + " is not a channel of this file");
  if (ask.binlayer && (*ask.binlayer < 0 || static_cast<size_t>(*ask.binlayer) >= r.binaryRasterMetadata().size()))
    throw std::runtime_error("binlayer " + std::to_string(*ask.binlayer) + " is not a layer of this file");
  std::vector<size_t> wells;
  if (ask.wells) {
    // Wells may be asked more than once and each mention gets its own entry, so the list can be
    // longer than the plate. The cap bounds the work: a plate of 96 wells accepts at most 4192
    // entries.
    if (ask.wells->size() > plate.wells.size() + 4096) throw std::runtime_error("too many wells asked");
    for (int64_t w : *ask.wells) {
      if (w < 0 || static_cast<size_t>(w) >= plate.wells.size())
        throw std::runtime_error("well " + std::to_string(w) + " is not a well of the plate (it has " +
                                 std::to_string(plate.wells.size()) + ")");
      wells.push_back(static_cast<size_t>(w));
    }
  } else {
    for (size_t w = 0; w < plate.wells.size(); ++w) wells.push_back(w);
  }
  // Fetched once and then only read, so the worker threads can share it without a lock.
  const json recorded = ask.measure == "recorded" ? json(provider.get_recorded_data()) : json();
  // The value is dropped; the call is made so that an unknown column fails even when no field has
  // a frame to read.
  if (ask.measure == "recorded") (void)recordedValue(recorded, *ask.column, seq);  // the column exists
  if (ask.measure == "objects" && ask.column) {
    // The column exists (asked of the first field that has a frame, or of frame seq).
    (void)tqvanalysis::numericColumn(*provider.object_table(seqindex, *ask.binlayer), *ask.column);
  }
  const std::string identity = provider.document_identity().value_or("");

  // The frames of every field, then their values on a few threads.
  struct Job {
    // well is a position in the list of asked wells, not the index of the well on the plate. An
    // empty seq marks a field without a frame, whose value stays NaN.
    size_t well, field;
    std::optional<uint64_t> seq;
  };
  std::vector<Job> jobs;
  for (size_t wi = 0; wi < wells.size(); ++wi) {
    const PlateWell& well = plate.wells[wells[wi]];
    for (size_t fi = 0; fi < well.fields.size(); ++fi) {
      const PlateField& f = well.fields[fi];
      // The binary search relies on byOther being sorted by its first member. With the entries (0,
      // 5) and (1, 17) and other equal to 1, the field's frame is 17.
      const auto it = std::lower_bound(f.byOther.begin(), f.byOther.end(), here.other,
                                       [](const auto& e, uint64_t v) { return e.first < v; });
      Job j{wi, fi, std::nullopt};
      // A field whose frame the file lacks (read, it would be zeros) has no value.
      if (it != f.byOther.end() && it->first == here.other &&
          r.chunker().chunkmap().find(tqv::formatChunkName(tqv::TQV_CHUNK_FORMAT_ImageDataSeq_1p, {it->second})))
        j.seq = it->second;
      // A job is added even when there is no frame, because the output loop finds values by
      // counting fields in this same order.
      jobs.push_back(j);
    }
  }
  // Each job index is handed out once and its thread writes only that slot, so the vector needs no
  // lock.
  std::vector<double> values(jobs.size(), NAN);
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failureMutex;
  auto work = [&] {
    for (size_t k; (k = next++) < jobs.size();) {
      const Job& j = jobs[k];
      if (!j.seq) continue;
      try {
        const std::string key = askKey(identity, *j.seq, ask);
        if (const auto kept = fieldValues().find(key)) {
          values[k] = *kept;
          continue;
        }
        double v = NAN;
        if (ask.measure == "intensity") {
          v = channelStatistic(r.image(*j.seq), static_cast<uint64_t>(*ask.channel), ask.stat);
        } else if (ask.measure == "objects") {
          const auto table = provider.object_table(static_cast<int64_t>(*j.seq), *ask.binlayer);
          v = ask.column ? columnStatistic(tqvanalysis::numericColumn(*table, *ask.column), ask.stat)
                         : static_cast<double>(table->count());
        } else {
          v = recordedValue(recorded, *ask.column, *j.seq);
        }
        values[k] = v;
        // NaN results are kept too, so a frame without a value is not computed again.
        fieldValues().keep(key, v);
      } catch (...) {
        // An exception leaving a thread's function would end the process, so the first one is
        // stored for the calling thread. Moving the counter to the end makes the other threads
        // stop after the job they are on.
        std::lock_guard lock(failureMutex);
        if (!failure) failure = std::current_exception();
        next = jobs.size();
      }
    }
  };
  // hardware_concurrency may report 0, hence the floor of 1. The calling thread is one of the
  // workers: three jobs on a machine with 16 threads start two more.
  const size_t threads =
      std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), std::min<size_t>(8, jobs.size()));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // All threads must have ended before failure and values are read without a lock, and before the
  // locals they refer to go away.
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);

  // JSON has no NaN or infinity, so both are written as null. This also covers min and max, which
  // stay infinite when no well has a value.
  auto number = [](double v) { return std::isfinite(v) ? json(v) : json(nullptr); };
  json out;
  out["measure"] = ask.measure;
  out["stat"] = ask.stat;
  if (ask.channel) out["channel"] = *ask.channel;
  if (ask.binlayer) out["binlayer"] = *ask.binlayer;
  if (ask.column) out["column"] = *ask.column;
  json list = json::array();
  double lo = INFINITY, hi = -INFINITY;
  size_t k = 0;
  for (size_t wi = 0; wi < wells.size(); ++wi) {
    const PlateWell& well = plate.wells[wells[wi]];
    json fields = json::array();
    long double sum = 0;
    size_t n = 0;
    for (size_t fi = 0; fi < well.fields.size(); ++fi, ++k) {
      const double v = values[k];
      fields.push_back(number(v));
      if (std::isfinite(v)) sum += v, ++n;
    }
    // Fields without a value do not count: 10, null and 20 give 15. A well where no field has one
    // gets null.
    const double value = n ? static_cast<double>(sum / static_cast<long double>(n)) : NAN;
    if (std::isfinite(value)) lo = std::min(lo, value), hi = std::max(hi, value);
    list.push_back({{"index", wells[wi]},
                    {"name", well.name},
                    {"row", well.row},
                    {"col", well.column},
                    {"fields", std::move(fields)},
                    {"value", number(value)}});
  }
  out["wells"] = std::move(list);
  out["min"] = number(lo);
  out["max"] = number(hi);
  return out;
}

}  // namespace tqvserver
