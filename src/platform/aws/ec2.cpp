/*
 * Turns a tag query into numbered form parameters, sends it through CallQuery and copies the XML
 * reply into plain structs. Each call fetches one page; the caller passes NextToken back to get
 * the next.
 */
#include "platform/aws/ec2.h"

#include "base/text.h"

namespace zq::platform::aws {

const QueryService& Ec2Client::Service() {
  static const QueryService svc{"EC2", "ec2", "ec2", "2016-11-15"};
  return svc;
}

Ec2Client::Ec2Client(std::shared_ptr<Config> cfg) : cfg_(std::move(cfg)) {}

base::Result<DescribeTagsOutput> Ec2Client::DescribeTags(const DescribeTagsInput& in) {
  QueryParams p;
  for (size_t i = 0; i < in.Filters.size(); ++i) {
    // Wire numbering starts at 1: the second filter's first value (i = 1, j = 0) becomes
    // "Filter.2.Value.1".
    const std::string k = base::Sprintf("Filter.%d.", i + 1);
    p.emplace_back(k + "Name", in.Filters[i].Name);
    for (size_t j = 0; j < in.Filters[i].Values.size(); ++j) {
      p.emplace_back(base::Sprintf("%sValue.%d", k, j + 1), in.Filters[i].Values[j]);
    }
  }
  if (!in.NextToken.empty()) p.emplace_back("NextToken", in.NextToken);
  auto doc = CallQuery(*cfg_, Service(), "DescribeTags", p);
  if (!doc.ok()) return doc.error();
  pugi::xml_node r = (*doc)->child("DescribeTagsResponse");
  if (!r) return base::Error("EC2 DescribeTags: reply holds no DescribeTagsResponse");
  DescribeTagsOutput out;
  out.NextToken = r.child_value("nextToken");
  // pugixml yields empty nodes and strings for missing elements, so a reply without tagSet gives
  // no tags.
  for (pugi::xml_node t : r.child("tagSet").children("item")) {
    out.Tags.push_back(
        {t.child_value("resourceId"), t.child_value("resourceType"), t.child_value("key"), t.child_value("value")});
  }
  return out;
}

}  // namespace zq::platform::aws
