// A flag that several tasks read and set (the high-alert flag, the dynamic
// sample-text switch).
//
//   auto highAlert = common::NewAtomicBool(false);
//   if (!highAlert->Set(true)) ...   // this call turned it on
//   if (highAlert->Get()) ...
//
// Safe from any thread. `Set` is one atomic exchange, so of two tasks that
// set it at the same time exactly one sees the other's value as previous.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace zq::agents::common {

class AtomicBool {
 public:
  virtual ~AtomicBool() = default;
  virtual bool Get() const = 0;
  // Stores the value and returns the previous one.
  virtual bool Set(bool value) = 0;
};

class atomicBool final : public AtomicBool {
 public:
  explicit atomicBool(bool initial) : word_(initial ? 1 : 0) {}
  bool Get() const override { return word_.load(std::memory_order_acquire) != 0; }
  bool Set(bool value) override { return word_.exchange(value ? 1 : 0, std::memory_order_acq_rel) != 0; }

 private:
  std::atomic<uint32_t> word_;
};

std::unique_ptr<AtomicBool> NewAtomicBool(bool initial);

}  // namespace zq::agents::common
