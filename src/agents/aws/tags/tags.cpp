/*
 * Feeds a host's cloud tags into a queue. Each monitor does its set-up once (identity, session,
 * client), then passes a fetch closure to a shared loop that holds the caller's task and fetches
 * on ticks. A good answer goes through the tag filter and is sent as one payload. Set-up is not
 * retried: the EC2 path logs the failure and returns, while the RDS path also reports it to
 * checkin and to the feature it was given.
 */
#include "agents/aws/tags/tags.h"

#include <mutex>

#include <re2/re2.h>

#include "agents/aws/aws.h"
#include "agents/checkin/checkin.h"
#include "base/text.h"
#include "log/log.h"
#include "platform/aws/sts.h"

namespace zq::agents::aws::tags {
namespace {

namespace paws = platform::aws;

constexpr int kMaxFailures = 3;

// Matches the joined "key=value" text as a whole. Since "=" is in neither character class, "k=a=b"
// fails, and "empty=" fails because the part after "=" needs at least one character. The object is
// deliberately not freed, so it stays usable while the process ends.
const RE2& tagFilter() {
  static const RE2* re = new RE2("^[0-9A-Za-z.,:_#-]+(?:=[0-9A-Za-z.,:_#-]+)??$");
  return *re;
}

std::mutex envMu;
paws::Getenv testEnv;

// Returns its own copy made under the lock, so a monitor keeps the environment it started with
// even if the test hook changes later.
paws::Getenv sessionEnv() {
  std::lock_guard<std::mutex> l(envMu);
  return testEnv ? testEnv : paws::ProcessEnv();
}

// The error text goes to the log and the feature; checkin gets the bare status with an empty
// event.
void failRDS(const base::Error& err, const std::shared_ptr<features::Feature>& feature) {
  checkin::Update("MonitorRDSTags", checkin::kError, "");
  std::string text = base::Sprintf("Cloud tags enabled but failed to initialize: %v", err);
  log::Warnln(text);
  if (feature) feature->SetStateExtra(features::kFailed, features::kSeverityError, text);
}

}  // namespace

void SetTagsEnvForTest(paws::Getenv env) {
  std::lock_guard<std::mutex> l(envMu);
  testEnv = std::move(env);
}

api_client::TagsPayload parseTags(const TagsAnswer& answer) {
  std::vector<api_client::Tag> tags;
  int skipped = 0;
  for (const auto& [key, value] : answer.tags) {
    std::string kv = key + "=" + value;
    if (RE2::FullMatch(kv, tagFilter())) {
      tags.push_back({key, value});
    } else {
      log::Warnf("tag %s skipped", kv);
      ++skipped;
    }
  }
  if (skipped > 0) log::Printf("total tag(s) skipped: %d", skipped);
  api_client::TagsPayload p;
  p.Additions = std::move(tags);
  p.Removals = std::vector<std::string>{};
  return p;
}

std::string rdsTagsArn(const host::AWSHostInfo& host, const std::string& account) {
  // The "db" form names instances only; a cluster has an ARN of its own.
  return base::Sprintf("arn:aws:rds:%s:%s:%s:%s", host.Region, account, host.Cluster ? "cluster" : "db",
                       host.Instance);
}

void monitor(TagQueue& queue, core::polytick::Subscriber& sub, base::Duration interval, const FetchFunc& fetch) {
  // The cast cuts off fractions: 3.9s becomes 3 and 900ms becomes 0.
  sub.SetPeriod(std::chrono::duration_cast<std::chrono::seconds>(interval).count(), -1);
  base::Chan<base::WallTime>& ticks = sub.C();
  int failures = 0;
  while (ticks.Receive()) {
    auto r = fetch();
    if (!r.ok()) {
      log::Println("fetching EC2/RDS tags failed:", r.error());
      if (++failures == kMaxFailures) {
        log::Warnf("EC2/RDS tags monitor: maximum error reattempts reached[%v]. Exiting.", kMaxFailures);
        return;
      }
      continue;
    }
    // Only failures in a row count. With fail, good, fail, fail, fail the counter runs 1, 0, 1, 2,
    // 3, and the loop ends on the fifth fetch.
    failures = 0;
    queue.Send(parseTags(*r));
  }
}

void MonitorEC2Tags(TagQueue& queue, core::polytick::Subscriber& sub, base::Duration interval) {
  paws::Getenv env = sessionEnv();
  auto doc = GetInstanceIdentity(env);
  if (!doc.ok()) {
    log::Printf("EC2 GetInstanceIdentity failed: %s", doc.error());
    return;
  }
  auto session = NewSession(doc->region, env);
  if (!session.ok()) {
    log::Printf("EC2 GetInstanceIdentity failed: %s", session.error());
    return;
  }
  auto ec2 = std::make_shared<paws::Ec2Client>(*session);
  paws::DescribeTagsInput in{{{"resource-id", {doc->instanceId}}}, ""};
  monitor(queue, sub, interval, [ec2, in]() -> base::Result<TagsAnswer> {
    auto r = ec2->DescribeTags(in);
    if (!r.ok()) return r.error();
    return TagsAnswer(std::move(*r));
  });
}

void MonitorRDSTags(TagQueue& queue, core::polytick::Subscriber& sub, base::Duration interval,
                    const host::ConnInfo& info, const std::shared_ptr<features::Feature>& feature) {
  auto h = host::GetRDSHostInfo(info);
  if (!h.ok()) return failRDS(h.error(), feature);
  host::LogRDSHostInfo(*h);
  paws::Getenv env = sessionEnv();
  auto stsSession = NewSession("", env);
  if (!stsSession.ok()) return failRDS(stsSession.error(), feature);
  // STS answers in every region; without a configured one, the host's.
  if ((*stsSession)->region.empty()) (*stsSession)->region = h->Region;
  auto who = paws::StsClient(*stsSession).GetCallerIdentity();
  if (!who.ok()) return failRDS(who.error(), feature);

  // A second session, because the ARN names the database's region and the STS session may use a
  // different, configured one.
  auto session = NewSession(h->Region, env);
  if (!session.ok()) return failRDS(session.error(), feature);
  auto rds = std::make_shared<paws::RdsClient>(*session);
  paws::ListTagsForResourceInput in{rdsTagsArn(*h, who->Account)};
  monitor(queue, sub, interval, [rds, in]() -> base::Result<TagsAnswer> {
    auto r = rds->ListTagsForResource(in);
    if (!r.ok()) return r.error();
    return TagsAnswer(std::move(*r));
  });
}

}  // namespace zq::agents::aws::tags
