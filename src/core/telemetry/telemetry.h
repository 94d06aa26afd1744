// The metric data model: one value (`Specimen`), one host's metrics for one
// second (`Sample`), and the flattened form the aggregator link encodes
// (`Observation`), with the rules that turn free text into metric-name
// components.
//
//   Sample s{host, ts::Now()};
//   s.Add({"mysql.status." + ScrubMetricNameComponent(var), value, kTypeDerive});
//
// Records are plain values. A `Sample` belongs to one task until it is put on
// a queue; nothing here locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ts/ts.h"

namespace zq::core::telemetry {

// Type letters of a specimen.
inline constexpr uint8_t kTypeCount = 'c';     // a count accumulated in the interval
inline constexpr uint8_t kTypeDerive = 'd';    // a cumulative counter; its rate is derived downstream
inline constexpr uint8_t kTypeGauge = 'g';     // a current level
inline constexpr uint8_t kTypeDuration = 't';  // a duration

struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;

  bool operator==(const Specimen&) const = default;
};

struct DataPoint {
  double Value = 0;
  ts::Ts Timestamp = 0;

  bool operator==(const DataPoint&) const = default;
};

struct ObservationKey {
  uint64_t Host = 0;
  std::string Name;

  bool operator==(const ObservationKey&) const = default;
};

struct ObservationKeyHash {
  size_t operator()(const ObservationKey& k) const {
    return std::hash<std::string>()(k.Name) ^ (std::hash<uint64_t>()(k.Host) * 0x9e3779b97f4a7c15ULL);
  }
};

// One specimen flattened with its sample's host and time. `Type` and `Rate`
// are never serialised; nothing sets `Rate`.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  ts::Ts Timestamp = 0;
  double Rate = 0;

  ObservationKey GetObservationKey() const { return {Host, Name}; }
  Specimen GetSpecimen() const { return {Name, Value, Type}; }
  DataPoint GetDataPoint() const { return {Value, Timestamp}; }
};

struct SpecimenMatch {
  Specimen Match;
  std::string Substring;
};

// One point of the server's workload: statements per second and threads
// running at one instant.
struct LittleObservation {
  double Throughput = 0;
  double Concurrency = 0;
  ts::Ts Timestamp = 0;
};

// Hashes a name as std::hash<std::string> does (so a map iterates in the
// same order), and finds it from a string_view without a copy.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using PointMap = std::unordered_map<std::string, Specimen, NameHash, std::equal_to<>>;

// Map entries, names included, that a sample fills before it allocates new
// ones. A copy starts with none; a move takes them along.
class SpareEntries {
 public:
  SpareEntries() = default;
  SpareEntries(const SpareEntries&) {}
  SpareEntries& operator=(const SpareEntries&) { return *this; }
  SpareEntries(SpareEntries&&) = default;
  SpareEntries& operator=(SpareEntries&&) = default;

  std::vector<PointMap::node_type> nodes;
};

struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp = 0;
  // Metric name -> specimen; the key equals the specimen's Name.
  PointMap Points;
  // Entries taken from the process-wide pool (see RecycleSample); not part
  // of the sample's value.
  SpareEntries Spare = {};

  // Stores the specimen under its name; the last write wins.
  void Add(Specimen s);
  // The same without a Specimen made first: a recycled entry takes the name
  // into the room it already has.
  void Add(std::string_view name, double value, uint8_t type);
  bool Has(std::string_view name) const;
  // The stored specimen, or an empty one.
  Specimen Get(std::string_view name) const;
  // The map itself: changes through it change the sample.
  PointMap& GetAll() { return Points; }
  size_t GetNumMetrics() const { return Points.size(); }
  // One observation for each specimen, in the map's (unspecified) order.
  std::vector<Observation> GetObservations() const;
  // Same specimens under the same keys with numerically equal values (NaN
  // never equal, 0 == -0); Host and Timestamp are not compared.
  bool Equal(const Sample& other) const;
  // Specimens whose names match the pattern, where '%' stands for one name
  // component; each result carries what the last '%' captured.
  std::vector<SpecimenMatch> GetMatches(std::string_view pattern) const;
};

// Gives the sample's entries to the pool that Sample::Add takes from, up to
// the pool's bound (the rest are freed), and leaves the sample empty. For
// the one who is done with a sample, typically its sender: the entries of
// each second's samples then serve the next second's, with no allocation.
// Safe from any thread.
void RecycleSample(Sample&& s);
// Entries in the pool now, for tests and benchmarks.
size_t PooledEntriesForTest();

// Whether name matches pattern ('%' = one component); `captured` receives the
// last '%' capture.
bool MatchMetricName(std::string_view pattern, std::string_view name, std::string* captured);

// Lower-case letters, digits and '?' kept (upper case lowered); every other
// run of bytes becomes one '_', never at the start.
std::string ScrubMetricNameComponent(std::string_view s);
// The same, keeping '.' too.
std::string ScrubMetricName(std::string_view s);
// Every maximal run of ASCII digits becomes one '?'.
std::string DigestNumbers(std::string_view s);

}  // namespace zq::core::telemetry
