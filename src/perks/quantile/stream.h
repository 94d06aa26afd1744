// A streaming estimator of chosen quantiles in bounded memory: the targeted
// quantiles summary of Cormode, Korn, Muthukrishnan and Srivastava, with an
// insert buffer of 500 observations in front of it.
//
//   auto s = Stream::NewTargeted({0.99});
//   s.SetEpsilon(0.001);
//   for (double latency : interval) s.Insert(latency);
//   double p99 = s.Query(0.99);
//
// Until the buffer first fills, queries are exact (read from the sorted
// buffer). Afterwards the sort, merge and compression run once per 500
// inserts. Not thread-safe: a stream belongs to its owner.
//
// An owner of many streams that mostly see few observations (one per query
// family) makes them with Buffering::kGrowWithUse: the buffer then starts
// with room for kKeptRoom observations and grows as they arrive, and Reset keeps only a small one
// unless the stream filled at least half of it since the last reset, so an
// idle stream holds a few hundred bytes instead of 12 KB while a busy one
// does not grow again after every reset. Estimates are the same either way.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace zq::perks::quantile {

// One summary entry or one buffered observation.
struct Sample {
  double Value = 0;
  double Width = 0;  // observations the entry stands for (g); 1 when inserted
  double Delta = 0;  // uncertainty of the entry's rank; 0 when inserted
  bool operator==(const Sample&) const = default;
};

using Samples = std::vector<Sample>;

// Orders by Value with <. NaN sorts after every number so that the order
// stays a strict weak ordering; the sort is not stable.
bool Less(const Sample& a, const Sample& b);
void Sort(Samples& samples);

// How a stream holds its insert buffer.
enum class Buffering {
  kReserved,     // the whole buffer, reserved when made and kept by Reset
  kGrowWithUse,  // grows as observations arrive; Reset keeps at most kKeptRoom of an idle stream
};

class Stream {
 public:
  static constexpr size_t kBufferRoom = 500;
  // What a kGrowWithUse stream keeps of its buffer and summary over a Reset.
  static constexpr size_t kKeptRoom = 16;
  static constexpr double kDefaultEpsilon = 0.01;

  // A stream for the given targets, each in (0, 1); epsilon 0.01. With no
  // target the invariant is the largest finite double.
  static Stream NewTargeted(std::vector<double> targets, Buffering buffering = Buffering::kReserved);

  void SetEpsilon(double epsilon) { epsilon_ = epsilon; }

  // Buffers {v, 1, 0}; the 500th buffered observation flushes and compresses.
  void Insert(double v);
  // The estimated q-quantile, q in [0, 1] (values outside are clamped to the
  // extremes); 0 for an empty stream.
  double Query(double q);
  // Sorts `samples` in place by Value and merges them into the summary,
  // without compressing.
  void Merge(quantile::Samples& samples);
  // Empties the summary and the buffer, keeping their storage (a
  // kGrowWithUse stream that used less than half its buffer since the last
  // reset keeps at most kKeptRoom entries of each).
  void Reset();
  // Before the first flush, the buffered observations in their current
  // order; afterwards flushes, compresses and returns a copy of the summary.
  quantile::Samples Samples();
  // Observations merged into the summary (truncated) plus those buffered.
  long long Count() const;

  // The summary as it stands, for inspection.
  const quantile::Samples& Summary() const { return l_; }

 private:
  Stream(std::vector<double> targets, Buffering buffering);

  double Invariant(double r) const;
  void InsertSample(const Sample& sample);
  bool Flushed() const { return !l_.empty(); }
  void Flush();
  void MaybeSort();
  void MergeSorted(const quantile::Samples& samples);
  void Compress();
  double QuerySummary(double q) const;

  // The summary.
  double epsilon_ = kDefaultEpsilon;
  double n_ = 0;
  quantile::Samples l_;
  std::vector<double> targets_;
  // The insert buffer.
  quantile::Samples b_;
  bool sorted_ = true;
  Buffering buffering_ = Buffering::kReserved;
};

}  // namespace zq::perks::quantile
