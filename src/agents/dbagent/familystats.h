// The figures of one query family (a statement, a database, a user, a
// caller, a verb, a comment tag or the totals) between two flushes, how a
// flush writes them as metric specimens, and the latency histogram of the
// query metrics.
//
//   familyStats f = newFamilyStats();
//   f.Count++; f.Duration += ns; f.Quantiles.Insert(double(ns));
//   addSpecimens("host.queries.q.00000000000000ff", true, f, sample);   // writes, then resets f
//
//   histogram h = queryLatencyHistogram();
//   h.Inc(0.002);                       // seconds
//   h.AddSpecimen(sample); h.Reset();
//
// Plain data owned by the one query-metrics task; nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/digest/settings.h"
#include "core/telemetry/telemetry.h"
#include "perks/quantile/stream.h"

namespace zq::agents::dbagent {

struct errorStat {
  std::string code;
  uint32_t count = 0;
};

struct familyStats {
  uint64_t Count = 0;     // counted executions
  int64_t Duration = 0;   // nanoseconds, of counted executions
  int64_t LockTime = 0;   // nanoseconds, of counted executions
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  std::vector<errorStat> Errors;  // one per code, in order of first appearance
  perks::quantile::Stream Quantiles = newFamilyStream();

  // Adds one execution that ended with error `code` (already scrubbed, not
  // empty) to TotalErrors and its errorStat.
  void addError(std::string_view code);
  // Every figure back to 0, Errors emptied (keeping its storage), the
  // stream reset.
  void reset();

  // The stream of a new family: target 0.99, the default error bound, a
  // buffer that grows with use (most families see few latencies).
  static perks::quantile::Stream newFamilyStream();
};

// Comment-tag families by {Name, Value}, found without copying either.
struct tagView {
  std::string_view Name;
  std::string_view Value;
};
struct tagHash {
  using is_transparent = void;
  size_t operator()(tagView t) const {
    size_t h = std::hash<std::string_view>()(t.Name);
    return h ^ (std::hash<std::string_view>()(t.Value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  size_t operator()(const core::digest::Tag& t) const { return (*this)(tagView{t.Name, t.Value}); }
};
struct tagEq {
  using is_transparent = void;
  static tagView view(const core::digest::Tag& t) { return {t.Name, t.Value}; }
  static tagView view(tagView t) { return t; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a).Name == view(b).Name && view(a).Value == view(b).Value;
  }
};
using taggedFamilies = std::unordered_map<core::digest::Tag, familyStats, tagHash, tagEq>;

// Writes the family's figures under prefix into the sample (type 'c'; the
// error figures also under the framework host type when withHostType and
// that type is not empty), then resets the family.
void addSpecimens(std::string_view prefix, bool withHostType, familyStats& f, core::telemetry::Sample& sample);

struct band {
  uint64_t count = 0;
  double max = 0;  // seconds
  std::string unitStr;
};

struct histogram {
  std::string minUnitStr;
  std::string maxUnitStr;
  std::string padding;  // '0's: the longer of the width and the longest label
  std::vector<band> bands;

  // Counts x seconds in the first band whose max is >= x; nothing at 1 us
  // or below.
  void Inc(double x);
  // One 'c' specimen per band, "host.totals.queries.latency.band_" + lower
  // + "_" + upper + ".count", zero counts included.
  void AddSpecimen(core::telemetry::Sample& sample) const;
  void Reset();
};

// The bands copied, an open band (max +infinity, label maxUnitStr)
// appended, the padding computed.
histogram newHistogram(size_t width, std::string minUnitStr, std::string maxUnitStr, std::vector<band> bands);

// The histogram of the query metrics: width 9, "0us" to "inf", twelve
// bands from 100 us to 1 s and the open one.
histogram queryLatencyHistogram();

}  // namespace zq::agents::dbagent
