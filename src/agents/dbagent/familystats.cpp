/*
 * Collects the figures of a query family and turns them into metric samples at a flush. Executions
 * and errors add up in a familyStats; addSpecimens writes them under the family's prefix and
 * clears the family for the next interval. The latency histogram works alongside: Inc sorts a
 * latency into one band, and AddSpecimen writes the bands without clearing them, so its owner must
 * call Reset.
 */
#include "agents/dbagent/familystats.h"

#include <algorithm>
#include <limits>

#include "agents/dbagent/dbagent.h"

namespace zq::agents::dbagent {

using core::telemetry::kTypeCount;

perks::quantile::Stream familyStats::newFamilyStream() {
  // 0.99 is the only target, so it must match the quantile that addSpecimens queries.
  return perks::quantile::Stream::NewTargeted({0.99}, perks::quantile::Buffering::kGrowWithUse);
}

void familyStats::addError(std::string_view code) {
  ++TotalErrors;
  // A linear search that keeps first-seen order: codes 1062, 1213, 1062 give a total of 3, with 2
  // under 1062 and 1 under 1213.
  for (errorStat& e : Errors) {
    if (e.code == code) {
      ++e.count;
      return;
    }
  }
  Errors.push_back(errorStat{std::string(code), 1});
}

void familyStats::reset() {
  Count = 0;
  Duration = 0;
  LockTime = 0;
  Warnings = 0;
  AffectedRows = 0;
  ExaminedRows = 0;
  SentRows = 0;
  NoIndexFlag = 0;
  NoGoodIndexFlag = 0;
  SlowFlag = 0;
  TotalErrors = 0;
  Errors.clear();
  Quantiles.Reset();
}

namespace {

// Puts prefix + suffix = value, reusing name's storage for the building.
void put(core::telemetry::Sample& sample, std::string& name, size_t prefixLen, std::string_view suffix,
         double value) {
  // Cuts off the suffix of the previous put, so the name must still start with the prefix.
  name.resize(prefixLen);
  name += suffix;
  sample.Add({name, value, kTypeCount});
}

}  // namespace

void addSpecimens(std::string_view prefix, bool withHostType, familyStats& f, core::telemetry::Sample& sample) {
  // An empty host type would give names with two dots in a row.
  withHostType = withHostType && !hostType.empty();
  std::string name(prefix);
  const size_t n = name.size();
  auto d = [](uint64_t v) { return static_cast<double>(v); };
  // The time figures depend on Count, but the counters and errors further down are written even
  // when it is 0.
  if (f.Count != 0) {
    put(sample, name, n, ".tput", d(f.Count));
    // Whole microseconds: 1500 ns becomes 1, and a lock time of 999 ns is still written, as 0. The
    // quantile is divided as a double, so 1500 ns gives 1.5.
    if (f.LockTime != 0) put(sample, name, n, ".lock_time_us", static_cast<double>(f.LockTime / 1000));
    put(sample, name, n, ".time_us", static_cast<double>(f.Duration / 1000));
    if (double q = f.Quantiles.Query(0.99); q != 0) put(sample, name, n, ".p99_latency_us", q / 1000);
  }
  const struct {
    uint64_t value;
    std::string_view suffix;
  } counters[] = {
      {f.Warnings, ".warnings.tput"},       {f.AffectedRows, ".affected_rows.tput"},
      {f.ExaminedRows, ".rows_examined.tput"}, {f.SentRows, ".rows_sent.tput"},
      {f.NoIndexFlag, ".no_index.tput"},     {f.NoGoodIndexFlag, ".no_good_index.tput"},
      {f.SlowFlag, ".slow.tput"},
  };
  for (const auto& c : counters) {
    if (c.value != 0) put(sample, name, n, c.suffix, d(c.value));
  }
  if (f.TotalErrors != 0) {
    put(sample, name, n, ".errors.tput", d(f.TotalErrors));
    if (withHostType) put(sample, name, n, ".errors." + hostType + ".tput", d(f.TotalErrors));
  }
  for (const errorStat& e : f.Errors) {
    put(sample, name, n, ".errors." + e.code + ".tput", e.count);
    if (withHostType) put(sample, name, n, ".errors." + hostType + "." + e.code + ".tput", e.count);
  }
  f.reset();
}

histogram newHistogram(size_t width, std::string minUnitStr, std::string maxUnitStr, std::vector<band> bands) {
  histogram h;
  size_t longest = width;
  for (const band& b : bands) longest = std::max(longest, b.unitStr.size());
  h.padding.assign(longest, '0');
  h.bands = std::move(bands);
  // maxUnitStr is copied here, so this has to come before it is moved from.
  h.bands.push_back(band{0, std::numeric_limits<double>::infinity(), maxUnitStr});
  h.minUnitStr = std::move(minUnitStr);
  h.maxUnitStr = std::move(maxUnitStr);
  return h;
}

histogram queryLatencyHistogram() {
  return newHistogram(9, "0us", "inf",
                      {
                          {0, 0.0001, "100us"},
                          {0, 0.0005, "500us"},
                          {0, 0.001, "1000us"},
                          {0, 0.005, "5000us"},
                          {0, 0.01, "10000us"},
                          {0, 0.02, "20000us"},
                          {0, 0.04, "40000us"},
                          {0, 0.08, "80000us"},
                          {0, 0.16, "160000us"},
                          {0, 0.32, "320000us"},
                          {0, 0.64, "640000us"},
                          {0, 1.0, "1000000us"},
                      });
}

void histogram::Inc(double x) {
  if (x <= 0.000001) return;
  // Bands must be in ascending order, since the first fit wins: 0.002 s passes the 0.001 limit and
  // lands in the band up to 0.005, while exactly 0.001 belongs to the 1000us band.
  for (band& b : bands) {
    if (b.max >= x) {
      ++b.count;
      return;
    }
  }
}

void histogram::AddSpecimen(core::telemetry::Sample& sample) const {
  auto padded = [this](const std::string& label) {
    if (label.size() >= padding.size()) return label;
    return std::string(padding.size() - label.size(), '0') + label;
  };
  std::string lower = padded(minUnitStr);
  for (size_t i = 0; i < bands.size(); ++i) {
    const bool last = i + 1 == bands.size();
    // For the query histogram the first name holds band_0000000us_0000100us and the last
    // band_1000000us_inf; the open band's label is not padded.
    std::string upper = last ? bands[i].unitStr : padded(bands[i].unitStr);
    sample.Add({"host.totals.queries.latency.band_" + lower + "_" + upper + ".count",
                static_cast<double>(bands[i].count), kTypeCount});
    lower = std::move(upper);
  }
}

void histogram::Reset() {
  for (band& b : bands) b.count = 0;
}

}  // namespace zq::agents::dbagent
