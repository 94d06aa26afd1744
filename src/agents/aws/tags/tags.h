// The AWS tags of the watched machine as host tags: on-host the EC2 tags of
// the instance the agent runs on, off-host the RDS tags of the monitored
// instance or cluster. Each fetch goes as one payload to the host tag
// syncer's source queue; fetches repeat every interval.
//
//   auto q = syncer->AddSource("CloudTags");
//   MonitorRDSTags(*q, *sub, 30min, connInfo, nullptr);   // until the ticker stops
//   q->Close();
//
// A monitor returns at shutdown (its subscription's mailbox ends), after a
// third failed fetch in a row, or when its set-up fails. It runs on the
// caller's task. Sessions read the environment set with SetTagsEnvForTest
// (the process's otherwise).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/aws/host/host.h"
#include "agents/features/features.h"
#include "agents/tags/tags.h"
#include "api-client/records.h"
#include "base/clock.h"
#include "base/errors.h"
#include "core/polytick/ticker.h"
#include "platform/aws/ec2.h"
#include "platform/aws/rds.h"
#include "platform/aws/shared_config.h"

namespace zq::agents::aws::tags {

using TagQueue = ::zq::agents::tags::TagQueue;

// What one fetch answered: the (key, value) pairs of the EC2 or RDS reply,
// in the reply's order.
struct TagsAnswer {
  std::vector<std::pair<std::string, std::string>> tags;

  TagsAnswer() = default;
  explicit TagsAnswer(platform::aws::DescribeTagsOutput out) {
    for (auto& t : out.Tags) tags.emplace_back(std::move(t.Key), std::move(t.Value));
  }
  explicit TagsAnswer(platform::aws::ListTagsForResourceOutput out) {
    for (auto& t : out.TagList) tags.emplace_back(std::move(t.Key), std::move(t.Value));
  }
};
using FetchFunc = std::function<base::Result<TagsAnswer>()>;

void MonitorEC2Tags(TagQueue& queue, core::polytick::Subscriber& sub, base::Duration interval);
// `feature` may be null.
void MonitorRDSTags(TagQueue& queue, core::polytick::Subscriber& sub, base::Duration interval,
                    const host::ConnInfo& info, const std::shared_ptr<features::Feature>& feature);

// The shared loop: one fetch on the first tick after the start and then
// every interval (whole seconds; below one second nothing is fetched).
void monitor(TagQueue& queue, core::polytick::Subscriber& sub, base::Duration interval, const FetchFunc& fetch);

// The tags that pass the filter (key and value non-empty, of letters,
// digits and . , : _ # -), in the answer's order; no removals.
api_client::TagsPayload parseTags(const TagsAnswer& answer);

// "arn:aws:rds:<region>:<account>:db:<id>", or ":cluster:<id>" for a cluster.
std::string rdsTagsArn(const host::AWSHostInfo& host, const std::string& account);

// For tests: the environment of every AWS session; null: the process's.
void SetTagsEnvForTest(platform::aws::Getenv env);

}  // namespace zq::agents::aws::tags
