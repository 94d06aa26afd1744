/*
 * Looks at errors and warnings before the malformed family, so a malformed statement that also
 * failed is sampled even when it has no text.
 */
#include "agents/queryagent/filter/query_error/query_error.h"

#include "agents/common/placeholder.h"

namespace zq::agents::queryagent::filter::query_error {

Result ErrorFilter::Check(base::WallTime, const Event& event, Result in) {
  if (!event.Error().empty() || event.Warnings() != 0) return in.With(kSample | kImportant);
  if (event.QueryID() == common::MalformedQueryID()) {
    return event.TextIsEmpty() ? in.With(kDrop) : in.With(kSample | kImportant);
  }
  return in;
}

}  // namespace zq::agents::queryagent::filter::query_error
