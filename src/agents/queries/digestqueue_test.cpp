#include "agents/queries/digestqueue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/checkin/checkin.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::queries {
namespace {

using namespace std::chrono_literals;

api_client::Query Q(uint64_t id, std::string digest = "select ?") {
  api_client::Query q;
  q.Id = id;
  q.Digest = std::move(digest);
  return q;
}

// The queue on a hand-delivered tick queue without buffer, uploading to the
// fake service, which answers from a script (then 200). A tick's Send
// returns once the sender has finished with the tick before; Finish stops
// the ticks and joins the sender.
class DigestQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    checkin::ResetForTest();
    api_client::SetApiURI(svc.url());
    svc.SetHandler([this](const tests::RecordedRequest&) {
      std::lock_guard<std::mutex> l(mu);
      int status = script.empty() ? 200 : script.front();
      if (!script.empty()) script.erase(script.begin());
      return tests::CannedAnswer{status, status == 200 ? "" : "{}"};
    });
  }
  void TearDown() override {
    if (!ticks.closed()) ticks.Close();
    dq.reset();
  }
  void Start(int64_t known = 20000, int64_t obfuscation = 0, size_t size = 2000) {
    dq = NewDigestQueue(size, known, obfuscation, std::make_shared<QueriesApi>(client.Queries), ticks,
                        [this] {
                          ++quits;
                          quit.Fire();
                        });
  }
  void Offer(uint64_t from, uint64_t count) {
    for (uint64_t id = from; id < from + count; ++id) ASSERT_EQ(dq->QueueQueryDigest(Q(id)), QueueStatus::Queued);
  }
  // Delivers n ticks; each but the last is done with when this returns.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) ticks.Send(base::WallTime{});
  }
  void Script(std::vector<int> statuses) {
    std::lock_guard<std::mutex> l(mu);
    script = std::move(statuses);
  }
  // Stops the ticks and waits for the sender to end.
  void Finish() {
    ticks.Close();
    ASSERT_TRUE(quit.WaitFor(10s, base::RealClock()));
    dq.reset();
  }
  std::string Status() {
    for (const auto& t : checkin::TasksForTest()) {
      if (t.Name == "SendDigestsToAPI") return t.Status;
    }
    return "";
  }
  // The number of records of each upload so far.
  std::vector<size_t> Batches() {
    std::vector<size_t> out;
    for (const auto& r : svc.Requests()) {
      EXPECT_EQ(r.method, "PUT");
      EXPECT_EQ(r.path, "/v2/queries");
      out.push_back(nlohmann::json::parse(r.body).size());
    }
    return out;
  }

  tests::FakeService svc;
  api_client::Client client{"token"};
  base::Chan<base::WallTime> ticks{0};
  std::unique_ptr<DigestQueue> dq;
  int quits = 0;
  base::Signal quit;
  std::mutex mu;
  std::vector<int> script;
};

TEST_F(DigestQueueTest, OffersAreTakenOncePerIdentifier) {
  Start(/*known=*/2, 0, /*size=*/3);
  EXPECT_EQ(dq->QueueQueryDigest(Q(0)), QueueStatus::NotTaken);
  EXPECT_EQ(dq->QueueQueryDigest(Q(5, "")), QueueStatus::NotTaken);
  EXPECT_EQ(QueueQueryDigest(nullptr, Q(5)), QueueStatus::NotTaken);
  EXPECT_EQ(dq->QueueQueryDigest(Q(1)), QueueStatus::Queued);
  EXPECT_EQ(dq->QueueQueryDigest(1, "select ?"), QueueStatus::NotTaken);
  EXPECT_EQ(dq->QueueQueryDigest(Q(2)), QueueStatus::Queued);
  // 3 pushes 1, the least recently used, out of the known identifiers.
  EXPECT_EQ(dq->QueueQueryDigest(Q(3)), QueueStatus::Queued);
  EXPECT_EQ(dq->String(), "queue[3]:3 lru[2]:{3 2}");
  EXPECT_EQ(dq->QueueQueryDigest(Q(4)), QueueStatus::QueueFull);
  Tick(2);
  // Forgotten and not queued: both can be offered again now that there is room.
  EXPECT_EQ(dq->QueueQueryDigest(Q(1)), QueueStatus::Queued);
  EXPECT_EQ(dq->QueueQueryDigest(Q(4)), QueueStatus::Queued);
  dq->Close();
  EXPECT_EQ(dq->QueueQueryDigest(Q(9)), QueueStatus::NotTaken);
  dq->Close();  // a second close does nothing
}

TEST_F(DigestQueueTest, BatchesDoubleWhileABacklogPersists) {
  Start();
  Offer(1, 500);
  Tick(5);
  Finish();
  EXPECT_EQ(Batches(), (std::vector<size_t>{64, 64, 64, 128, 128}));
  EXPECT_EQ(Status(), "ExitedOK");
}

TEST_F(DigestQueueTest, AFailedUploadHalvesTheBatchAndKeepsASmallBacklog) {
  tests::LogCapture logs(log::kInfo, true);
  Start();
  Offer(1, 100);
  Script({500, 500});
  Tick(6);
  Finish();
  // Three full batches of 16 with more than 16 left double the limit.
  EXPECT_EQ(Batches(), (std::vector<size_t>{64, 32, 16, 16, 16, 32}));
  EXPECT_EQ(logs.Count("[WARN] error sending 64 digests to the API: "), 1u);
  EXPECT_EQ(logs.Count("[WARN] error sending 32 digests to the API: "), 1u);
}

TEST_F(DigestQueueTest, AFailedUploadDropsAndForgetsALargeBacklog) {
  tests::LogCapture logs(log::kInfo, true);
  Start();
  Offer(1, 1500);
  Script({500});
  Tick(2);
  EXPECT_EQ(Batches(), (std::vector<size_t>{64}));
  EXPECT_EQ(Status(), "Error");
  // Forgotten: offered again, queued again.
  Offer(1, 10);
  Tick(2);
  Finish();
  EXPECT_EQ(Batches(), (std::vector<size_t>{64, 10}));
}

TEST_F(DigestQueueTest, ObfuscationTwoUploadsEmptyDigests) {
  Start(20000, 2);
  Offer(7, 1);
  Tick();
  Finish();
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body[0]["id"], "7");
  EXPECT_EQ(body[0].value("digest", std::string()), "");
}

TEST_F(DigestQueueTest, CloseSendsEverythingPendingInOneBatch) {
  Start();
  Offer(1, 300);
  dq->Close();
  dq.reset();  // joins the sender
  EXPECT_EQ(Batches(), (std::vector<size_t>{300}));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(Status(), "ExitedOK");
}

TEST_F(DigestQueueTest, AStoppedTickerEndsTheSenderWithoutAnUpload) {
  Start();
  Offer(1, 10);
  Finish();
  EXPECT_TRUE(svc.Requests().empty());
  EXPECT_EQ(quits, 1);
}

TEST_F(DigestQueueTest, DebugOutputListsSixIdentifiers) {
  tests::LogCapture logs(log::kDebug, true);
  Start();
  Offer(1, 10);
  Tick();
  Finish();
  EXPECT_EQ(logs.Count("[DEBUG] -> QueryAPI: [0000000000000001 0000000000000002 0000000000000003 "
                       "0000000000000004 0000000000000005 0000000000000006 ...(4 more)]"),
            1u);
  EXPECT_EQ(logs.Count("[DEBUG] Sent 10 Digests to the API without error"), 1u);
}

}  // namespace
}  // namespace zq::agents::queries
