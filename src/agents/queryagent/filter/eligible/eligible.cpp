/*
 * Tests action, cursor flag and tags in turn and leaves at the first drop, so the chain calls no
 * later filter for such a statement.
 */
#include "agents/queryagent/filter/eligible/eligible.h"

namespace zq::agents::queryagent::filter::eligible {

Result EligibleFilter::Check(base::WallTime, const Event& event, Result in) {
  std::string_view action = event.Action();
  if ((action != "query" && action != "execute") || event.IsCursorOp()) return in.With(kDrop);
  // The mark survives a drop by the tag loop: no text plus the marker tag gives UNIMPORTANT and
  // DROP.
  if (event.TextIsEmpty()) in = in.With(kUnimportant);
  for (const auto& tag : event.Tags()) {
    if (tag.Name == "zqopts" && tag.Value == "sampleexplain") return in.With(kDrop);
  }
  return in;
}

}  // namespace zq::agents::queryagent::filter::eligible
