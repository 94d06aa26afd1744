// The whole sample road: the capture agent (the Go peer) sends a sample over
// the link, the intake queues it, the EXPLAIN stage explains it on MariaDB and
// the upload posts it, with its plan, to the fake service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "agents/features/features.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/samples.h"
#include "agents/zq-mysql-metrics/features.h"
#include "agents/zq-mysql-metrics/samples.h"
#include "agents/zq-mysql-metrics/test_util.h"
#include "base/codec.h"
#include "base/task.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/mariadb/mariadb.h"
#include "tests/fixtures/tempdir.h"
#include "tests/peers/gobpeer/peer.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

TEST(SampleRoad, FromTheCaptureAgentThroughExplainToTheService) {
  ASSERT_TRUE(ParseOptions({}).ok());
  features::ResetForTest();
  initFeatures(nullptr);
  auto& db = tests::MariaDb::Shared();
  // The server is shared between tests and may hold these objects already, hence IF NOT EXISTS and
  // INSERT IGNORE.
  db.Exec("CREATE DATABASE IF NOT EXISTS road");
  db.Exec("CREATE TABLE IF NOT EXISTS road.orders (id INT PRIMARY KEY, total INT)");
  db.Exec("INSERT IGNORE INTO road.orders VALUES (1, 10), (2, 20), (3, 30)");
  db.Exec("CREATE USER IF NOT EXISTS road@'%' IDENTIFIED BY 'p'");
  db.Exec("GRANT SELECT ON road.* TO road@'%'");

  tests::TempDir tmp;
  // The run directory is a process-wide setting, kept here to be put back at the end. The
  // temporary one is set before the link starts, so the socket is looked for there.
  const std::string runDir = metricagent::runDir;
  metricagent::runDir = tmp.path();
  dbagent::hostId = 9;
  tests::FakeService svc;
  api_client::SetApiURI(svc.url());
  api_client::Client client{"tok"};

  querySampleQueue samples(256), explained(256);
  base::Chan<api_client::Event> events(40);
  explainDBQueue explainDB(1);
  auto pool = Pool::Open(db.TcpRecord("road", "p"));
  ASSERT_TRUE(pool.ok());
  // Delivered before the stage starts, so the first sample already finds a connection. The close
  // doesn't discard the pool waiting in the queue.
  explainDB.Send(std::make_shared<Pool>(std::move(pool).value()));
  explainDB.Close();

  metricagent::CtsChannels link = metricagent::ConnectToSniffer({[&](common::Conn& conn, common::MulticloseChan&) {
    metricagent::CollectQuerySamples(conn, samples, false, nullptr);
    return common::kCommRestart;
  }});
  explainState st(100);
  base::Task stage = base::Spawn("handleSamples", [&] {
    handleSamples(st, explainDB, samples, explained, events);
    // Once handleSamples has returned its worker is joined too, so nobody can send to this queue
    // any more.
    explained.Close();
  });
  base::Chan<base::WallTime> ticks(0);
  std::shared_ptr<checkin::State> state = checkin::Start("sendQuerySamplesToAPI");
  base::Task sender =
      base::Spawn("sendQuerySamplesToAPI", [&] { metricagent::SendQuerySamplesToAPI(explained, &ticks, *state, client); });

  // The link opens its socket on another task; the peer is started only once the path exists,
  // after at most 1000 waits of 5 ms.
  for (int i = 0; i < 1000 && !std::filesystem::exists(metricagent::SnifferSocketPath()); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  tests::peers::gobpeer::Process capture({"capture", metricagent::SnifferSocketPath()});
  const std::string text = "SELECT total FROM orders WHERE total > 15";
  // The peer reads one JSON object a line, with the statement in Base64.
  ASSERT_TRUE(capture.WriteStdin(
      nlohmann::json{{"Query", 77}, {"Database", "road"}, {"Text", base::Base64Encode(text)}}.dump() + "\n"));
  // Hand-delivered ticks until the post arrives.
  for (int i = 0; i < 500 && svc.RequestCount() == 0; ++i) {
    // The number of ticks needed isn't known, since the sample crosses several tasks first. The
    // loop stops at the first post and gives up after 500 rounds.
    ticks.Send(base::WallTime());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(svc.RequestCount(), 1u) << capture.err();
  tests::RecordedRequest r = svc.Requests()[0];
  EXPECT_EQ(r.path, "/v2/queries/samples");
  nlohmann::json body = nlohmann::json::parse(r.body);
  ASSERT_EQ(body.size(), 1u);
  // The id went in as the number 77 and is posted as a string.
  EXPECT_EQ(body[0]["query"], "77");
  EXPECT_EQ(body[0]["text"], base::Base64Encode(text));
  ASSERT_TRUE(body[0]["plan"].is_string());
  // The plan is a JSON document carried as a string within the body, so it is parsed a second
  // time.
  nlohmann::json plan = nlohmann::json::parse(body[0]["plan"].get<std::string>());
  EXPECT_EQ(plan["ExplainType"], "mysql/json/1");
  EXPECT_THAT(plan.dump(), HasSubstr("\"table_name\":\"orders\""));

  // Stopped from the source onwards: the link must have ended before its target queue is closed,
  // then the stage drains and closes its output, and the sender comes last. All of them refer to
  // locals of this test, so each is joined before it returns.
  link.exitRequest->close();
  link.exitCompleted->Ch.Wait();
  samples.Close();
  stage.Join();
  ticks.Close();
  sender.Join();
  metricagent::JoinRobustTasksForTest();
  // These settings belong to the process and would otherwise reach the tests that follow.
  api_client::SetApiURI(std::string(api_client::kDefaultApiURI));
  dbagent::ResetForTest();
  metricagent::runDir = runDir;
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
