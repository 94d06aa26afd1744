#include "agents/zq-mysql-metrics/shutdown.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/task.h"
#include "tests/fixtures/eventually.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;

using tests::Eventually;

// One shutdown, followed stage by stage: each wait holds until the part it
// waits for lets go, and no queue closes before its producers ended. (The
// process-wide queues close once per process, hence one test.)
TEST(ShutdownHandler, EndsProducersBeforeTheirQueuesAndWaitsForEachConsumer) {
  shutdownState st;
  st.halfSec = core::polytick::NewManual();
  std::unique_ptr<core::polytick::ManualTicker> global = core::polytick::NewManual();
  st.global.store(global.get());
  // Start-up got as far as the link, the aggregator sender and the sample
  // handler: both tokens are taken, and a collector still holds its ticks.
  auto request = std::make_shared<common::MulticloseChan>("exitRequest");
  auto completed = std::make_shared<common::MulticloseChan>("exitCompleted");
  st.connectToSnifferCloser.Store(request, completed);
  std::shared_ptr<core::polytick::Subscriber> status = global->Subscribe("getStatus");

  signals::ProgressSlot progress;
  std::atomic<bool> finished{false};
  bool clean = false;
  base::Task shutdown = base::Spawn("shutdown", [&] {
    clean = makeShutdownHandler(st)(SIGTERM, progress);
    finished = true;
  });
  auto stage = [&](const std::string& text) { return Eventually([&] { return progress.Text() == text; }); };

  ASSERT_TRUE(stage("tickers waiting for [getStatus]")) << progress.Text();
  EXPECT_TRUE(global->Stopped());
  EXPECT_TRUE(st.halfSec->Stopped());
  EXPECT_TRUE(st.cancelConnectToDB.Fired());
  // The link closer runs beside the handler from its first step on.
  EXPECT_TRUE(Eventually([&] { return request->isClosed(); })) << "the link is asked to stop at once";
  EXPECT_FALSE(samplesQueue().closed()) << "a collector may still write";
  status->Unsubscribe();

  ASSERT_TRUE(stage("sendToAggrExited")) << progress.Text();
  EXPECT_TRUE(samplesQueue().closed());
  st.sendToAggrExited.Send(0);

  ASSERT_TRUE(stage("connectionSevered")) << progress.Text();
  EXPECT_FALSE(querySamplesQueue().closed()) << "the link may still put samples";
  completed->close();

  ASSERT_TRUE(stage("handleSamples")) << progress.Text();
  EXPECT_TRUE(querySamplesQueue().closed());
  st.handleSamplesExited.Close();

  ASSERT_TRUE(stage("exitedConnectToDB")) << progress.Text();
  EXPECT_FALSE(finished);
  st.exitedConnectToDB.Fire();
  shutdown.Join();
  EXPECT_TRUE(clean);
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
