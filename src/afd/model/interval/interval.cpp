/*
 * Formats an interval as text, which the stall detector puts in its diagnostics.
 */
#include "afd/model/interval/interval.h"

#include "base/text.h"

namespace zq::afd::model::interval {

std::string Interval::String() const { return base::Sprintf("(%f, %f)", lower, upper); }

}  // namespace zq::afd::model::interval
