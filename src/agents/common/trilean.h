// A three-valued flag that also knows whether it was ever set: 0
// uninitialized (the zero value), 1 unknown, 2 false, 3 true. One byte, no
// lock: a flag shared by tasks is guarded by its owner.
//
//   common::Trilean skipShowDatabase = common::GetTrileanUnknown();
//   if (refused) skipShowDatabase.SetTrue();
//   if (skipShowDatabase.IsKnown()) ...
#pragma once

#include <cstdint>
#include <string>

namespace zq::agents::common {

class Trilean {
 public:
  static constexpr uint8_t kUninitialized = 0;
  static constexpr uint8_t kUnknown = 1;
  static constexpr uint8_t kFalse = 2;
  static constexpr uint8_t kTrue = 3;

  constexpr Trilean() = default;
  constexpr explicit Trilean(uint8_t value) : v_(value) {}

  constexpr uint8_t value() const { return v_; }
  constexpr bool IsInitialized() const { return v_ != kUninitialized; }
  constexpr bool IsKnown() const { return v_ != kUninitialized && v_ != kUnknown; }
  constexpr bool IsUnknown() const { return !IsKnown(); }
  constexpr bool IsTrue() const { return v_ == kTrue; }
  constexpr bool IsFalse() const { return v_ == kFalse; }

  void SetTrue() { v_ = kTrue; }
  void SetFalse() { v_ = kFalse; }
  void SetBool(bool b) { v_ = b ? kTrue : kFalse; }
  void SetUnknown() { v_ = kUnknown; }

  // "uninitialized", "unknown", "false", "true"; "invalid" for any other value.
  std::string String() const;

  constexpr bool operator==(const Trilean&) const = default;

 private:
  uint8_t v_ = kUninitialized;
};

constexpr Trilean GetTrileanUnknown() { return Trilean(Trilean::kUnknown); }

}  // namespace zq::agents::common
