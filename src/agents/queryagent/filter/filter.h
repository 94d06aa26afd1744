// The sample filter chain: small filters that look at one executed
// statement and the decision so far, and add or clear bits of a one-byte
// result telling whether the statement is sampled, important, rate-limited
// or dropped.
//
//   auto chain = NewFilterChain({std::make_shared<eligible::EligibleFilter>(), limit::New(120)});
//   Result r = chain.Check(clock.Now(), event);
//   if (!r.Drop() && r.Sample()) ...take a sample...
//
// A chain and its stateful filters belong to the one task that runs it;
// nothing here locks. Filters allocate nothing apart from logging.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/digest/settings.h"

namespace zq::agents::queryagent::filter {

// The bits of a filter result.
inline constexpr uint8_t kDrop = 0x01;
inline constexpr uint8_t kSample = 0x02;
inline constexpr uint8_t kImportant = 0x04;
inline constexpr uint8_t kAudit = 0x08;        // meaningful with kImportant only
inline constexpr uint8_t kRateLimited = 0x10;
inline constexpr uint8_t kUnimportant = 0x20;  // meaningful without kImportant only

struct Result {
  uint8_t value = 0;

  constexpr Result() = default;
  constexpr Result(uint8_t v) : value(v) {}  // NOLINT: a result is its bits

  constexpr bool Drop() const { return value & kDrop; }
  constexpr bool Sample() const { return value & kSample; }
  constexpr bool Important() const { return value & kImportant; }
  constexpr bool Unimportant() const { return (value & (kImportant | kUnimportant)) == kUnimportant; }
  constexpr bool Audit() const { return (value & (kImportant | kAudit)) == (kImportant | kAudit); }
  constexpr bool RateLimited() const { return value & kRateLimited; }

  constexpr Result With(uint8_t bits) const { return Result(static_cast<uint8_t>(value | bits)); }
  constexpr Result Without(uint8_t bits) const { return Result(static_cast<uint8_t>(value & ~bits)); }
  constexpr bool operator==(const Result&) const = default;

  // "[PASSTHROUGH]" for 0, else "[" + the names of the predicates that hold,
  // joined by "|" + "]": DROP, SAMPLE, IMPORTANT, UNIMPORTANT, AUDIT,
  // RATELIMITED.
  std::string String() const;
};

// What filters read of a statement. An implementation may fetch its text
// lazily; TextIsEmpty then answers without fetching it.
class Event {
 public:
  virtual ~Event() = default;
  // "query" and "execute" are the ones sampled.
  virtual std::string_view Action() const = 0;
  virtual std::string_view Database() const = 0;
  virtual base::Duration Duration() const = 0;
  // Empty when the statement succeeded.
  virtual std::string_view Error() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual std::string_view Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual const std::vector<core::digest::Tag>& Tags() const = 0;
  virtual std::string_view Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual base::WallTime Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual uint32_t Warnings() const = 0;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // The decision after this filter, given the one before; now is the
  // caller's time of the check.
  virtual Result Check(base::WallTime now, const Event& event, Result in) = 0;
};

// Stands where a filter is switched off; returns its input.
class DummyFilter final : public Filter {
 public:
  Result Check(base::WallTime, const Event&, Result in) override { return in; }
};

class FilterChain {
 public:
  FilterChain() = default;
  // Starts at 0 and hands each filter the result of the one before; the
  // first result with DROP is returned at once. An empty chain gives 0.
  Result Check(base::WallTime now, const Event& event) const;
  size_t size() const { return filters_.size(); }

 private:
  friend FilterChain NewFilterChain(std::vector<std::shared_ptr<Filter>> filters);
  std::vector<std::shared_ptr<Filter>> filters_;
};

// The filters in their order, without null entries and DummyFilters.
FilterChain NewFilterChain(std::vector<std::shared_ptr<Filter>> filters);

}  // namespace zq::agents::queryagent::filter
