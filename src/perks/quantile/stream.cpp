#include "perks/quantile/stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zq::perks::quantile {

bool Less(const Sample& a, const Sample& b) {
  // std::sort needs a strict weak ordering; a plain < with a NaN in the data
  // is not one and could run the sort off the end of the buffer.
  if (std::isnan(a.Value)) return false;
  if (std::isnan(b.Value)) return true;
  return a.Value < b.Value;
}

void Sort(Samples& samples) { std::sort(samples.begin(), samples.end(), Less); }

Stream Stream::NewTargeted(std::vector<double> targets, Buffering buffering) {
  return Stream(std::move(targets), buffering);
}

Stream::Stream(std::vector<double> targets, Buffering buffering)
    : targets_(std::move(targets)), buffering_(buffering) {
  b_.reserve(buffering_ == Buffering::kReserved ? kBufferRoom : kKeptRoom);
}

namespace {

// Empties v, leaving it at most `keep` entries of storage.
void ClearKeeping(Samples& v, size_t keep) {
  if (v.capacity() <= keep) {
    v.clear();
    return;
  }
  Samples small;
  small.reserve(keep);
  v.swap(small);
}

}  // namespace

double Stream::Invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (double q : targets_) {
    double f;
    if (q * n_ <= r) {
      f = (2 * epsilon_ * r) / q;
    } else {
      f = (2 * epsilon_ * (n_ - r)) / (1 - q);
    }
    if (f < m) m = f;
  }
  return m;
}

void Stream::Insert(double v) { InsertSample(Sample{v, 1, 0}); }

void Stream::InsertSample(const Sample& sample) {
  b_.push_back(sample);
  sorted_ = false;
  if (b_.size() == kBufferRoom) {
    Flush();
    Compress();
  }
}

double Stream::Query(double q) {
  if (!Flushed()) {
    size_t len = b_.size();
    if (len == 0) return 0;
    // Clamped so that a q outside [0, 1] (or NaN) cannot index outside the buffer.
    double pos = static_cast<double>(len) * q;
    size_t i = 0;
    if (pos >= static_cast<double>(len)) {
      i = len;
    } else if (pos > 0) {
      i = static_cast<size_t>(pos);
    }
    if (i > 0) i -= 1;
    MaybeSort();
    return b_[i].Value;
  }
  Flush();
  return QuerySummary(q);
}

void Stream::Merge(quantile::Samples& samples) {
  Sort(samples);
  MergeSorted(samples);
}

void Stream::Reset() {
  // A stream that filled at least half its buffer since the last reset is
  // in use: it keeps its storage rather than growing it again.
  const bool busy = static_cast<size_t>(Count()) * 2 >= b_.capacity();
  n_ = 0;
  if (buffering_ == Buffering::kGrowWithUse && !busy) {
    ClearKeeping(l_, kKeptRoom);
    ClearKeeping(b_, kKeptRoom);
    return;
  }
  l_.clear();
  b_.clear();
}

Samples Stream::Samples() {
  if (!Flushed()) return b_;
  Flush();
  Compress();
  return l_;
}

long long Stream::Count() const { return static_cast<long long>(n_) + static_cast<long long>(b_.size()); }

void Stream::Flush() {
  MaybeSort();
  MergeSorted(b_);
  b_.clear();
}

void Stream::MaybeSort() {
  if (!sorted_) {
    sorted_ = true;
    Sort(b_);
  }
}

void Stream::MergeSorted(const quantile::Samples& samples) {
  double r = 0;
  size_t i = 0;
  for (const Sample& sample : samples) {
    bool inserted = false;
    for (; i < l_.size(); ++i) {
      const Sample& c = l_[i];
      if (c.Value > sample.Value) {
        l_.insert(l_.begin() + static_cast<std::ptrdiff_t>(i),
                  Sample{sample.Value, sample.Width, std::floor(Invariant(r)) - 1});
        ++i;
        inserted = true;
        break;
      }
      r += c.Width;
    }
    if (!inserted) {
      l_.push_back(Sample{sample.Value, sample.Width, 0});
      ++i;
    }
    n_ += sample.Width;
  }
}

void Stream::Compress() {
  if (l_.size() < 2) return;
  Sample x = l_.back();
  size_t xi = l_.size() - 1;
  double r = n_ - 1 - x.Width;
  for (size_t i = l_.size() - 1; i-- > 0;) {
    Sample c = l_[i];
    if (c.Width + x.Width + x.Delta <= Invariant(r)) {
      x.Width += c.Width;
      l_[xi] = x;
      l_.erase(l_.begin() + static_cast<std::ptrdiff_t>(i));
      xi -= 1;
    } else {
      x = c;
      xi = i;
    }
    r -= c.Width;
  }
}

double Stream::QuerySummary(double q) const {
  double t = std::ceil(q * n_);
  t += std::ceil(Invariant(t) / 2);
  const Sample* p = &l_[0];
  double r = 0;
  for (size_t k = 1; k < l_.size(); ++k) {
    const Sample& c = l_[k];
    if (r + c.Width + c.Delta > t) return p->Value;
    r += p->Width;
    p = &c;
  }
  return p->Value;
}

}  // namespace zq::perks::quantile
