// Exponentially weighted moving averages.
//
//   ewma::SimpleEWMA a;      // average age of 30 samples, no warm-up
//   a.Add(5); a.Add(36);     // a.Value() == 7
//
//   ewma::VariableEWMA b(0.5);   // chosen decay; Value() is 0 for 10 samples
//
// An average belongs to one owner and has no lock.
#pragma once

#include <cstdint>

namespace zq::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

// A decay of 2/(30 + 1). The first sample other than 0 is taken as the
// average as it is.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double x) override {
    if (value_ == 0) {
      value_ = x;
    } else {
      value_ = x * kDecay + value_ * kKeep;
    }
  }
  void Set(double x) override { value_ = x; }
  double Value() const override { return value_; }

 private:
  // 2/31 and 1 - 2/31 as doubles: an average age of 30 samples.
  static constexpr double kDecay = 0.06451612903225806;
  static constexpr double kKeep = 0.935483870967742;
  double value_ = 0;
};

// A chosen decay and a warm-up: the first 10 samples are averaged plainly
// and the average reads 0 until an 11th arrives (or Set is called).
class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}

  void Add(double x) override {
    if (count_ < kWarmup) {
      value_ += x;
      ++count_;
    } else if (count_ == kWarmup) {
      value_ = (value_ / kWarmup) * (1 - decay_) + x * decay_;
      ++count_;
    } else {
      value_ = (1 - decay_) * value_ + x * decay_;
    }
  }
  void Set(double x) override {
    value_ = x;
    if (count_ <= kWarmup) count_ = kWarmup + 1;
  }
  double Value() const override { return count_ <= kWarmup ? 0 : value_; }

 private:
  static constexpr uint8_t kWarmup = 10;
  const double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

}  // namespace zq::ewma
