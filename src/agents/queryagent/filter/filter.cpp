/*
 * Passes one result byte through the filters in order, each seeing what the one before decided,
 * and turns such a byte into readable names.
 */
#include "agents/queryagent/filter/filter.h"

namespace zq::agents::queryagent::filter {

std::string Result::String() const {
  if (value == 0) return "[PASSTHROUGH]";
  struct Name {
    // Predicates choose the names, not raw bits: 0x24 has both importance bits but prints
    // [IMPORTANT], as Unimportant() is false beside kImportant.
    bool (Result::*holds)() const;
    const char* text;
  };
  static constexpr Name kNames[] = {
      {&Result::Drop, "DROP"},         {&Result::Sample, "SAMPLE"}, {&Result::Important, "IMPORTANT"},
      {&Result::Unimportant, "UNIMPORTANT"}, {&Result::Audit, "AUDIT"},   {&Result::RateLimited, "RATELIMITED"},
  };
  std::string out = "[";
  for (const auto& n : kNames) {
    if (!(this->*n.holds)()) continue;
    if (out.size() > 1) out += '|';
    out += n.text;
  }
  out += ']';
  return out;
}

Result FilterChain::Check(base::WallTime now, const Event& event) const {
  Result r;
  for (const auto& f : filters_) {
    r = f->Check(now, event, r);
    // Filters after a drop are not called, so their budgets and family times stay untouched.
    if (r.Drop()) return r;
  }
  return r;
}

FilterChain NewFilterChain(std::vector<std::shared_ptr<Filter>> filters) {
  FilterChain c;
  for (auto& f : filters) {
    // This test must come before the move, which leaves f null.
    if (f == nullptr || dynamic_cast<DummyFilter*>(f.get()) != nullptr) continue;
    c.filters_.push_back(std::move(f));
  }
  return c;
}

}  // namespace zq::agents::queryagent::filter
