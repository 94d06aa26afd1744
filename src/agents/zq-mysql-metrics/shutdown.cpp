/*
 * Takes the agent down in dependency order from one callback: producers stop first, then the
 * queues they fed close, then the consumers are awaited. A helper task closes the capture link in
 * parallel, and the main path meets it again before the query-samples queue may close. The waits
 * go through signals and channels, most of them in the shared state, which the callback holds by
 * reference and which must outlive it.
 */
#include "agents/zq-mysql-metrics/shutdown.h"

#include <string>
#include <vector>

#include "agents/queries/digestqueue.h"
#include "base/task.h"
#include "base/text.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

// The stage while the tickers finish: the subscriptions still held, so that
// a time-out names the tasks that did not leave.
std::string tickerStage(shutdownState& st) {
  std::vector<std::string> held;
  for (core::polytick::Ticker* t : {st.global.load(), st.halfSec.get()}) {
    if (t == nullptr) continue;
    for (const auto& [name, dropped] : t->DroppedDetails()) {
      if (name != "ticker") held.push_back(name);
    }
  }
  return "tickers waiting for [" + base::Join(held, " ") + "]";
}

void stopTickers(shutdownState& st) {
  // Null until start-up has stored the global ticker; then only halfSec is stopped.
  if (core::polytick::Ticker* g = st.global.load()) g->Stop();
  st.halfSec->Stop();
}

void awaitTickersFinished(shutdownState& st) {
  st.halfSec->FinishCh().Wait();
  if (core::polytick::Ticker* g = st.global.load()) g->FinishCh().Wait();
}

// Its producers have ended with the tickers; its sender then ends too.
void closeDigestQueue() {
  if (queries::DigestQueue* q = digestQueueSlot().load()) q->Close();
}

}  // namespace

signals::ExitCallback makeShutdownHandler(shutdownState& st) {
  return [&st](int, signals::ProgressSlot& progress) {
    base::Signal connectionSevered;
    base::Task linkCloser = base::Spawn("linkCloser", [&st, &connectionSevered] {
      st.connectToSnifferCloser.Close();
      connectionSevered.Fire();
    });

    progress.SetText([&st] { return tickerStage(st); });
    stopTickers(st);
    st.cancelConnectToDB.Fire();
    awaitTickersFinished(st);

    closeDigestQueue();
    samplesQueue().Close();
    progress.Set("sendToAggrExited");
    st.sendToAggrExited.Receive();

    progress.Set("connectionSevered");
    connectionSevered.Wait();
    // The signal can fire while the task is still returning, so the join keeps the locals it
    // references alive until it has ended.
    linkCloser.Join();

    querySamplesQueue().Close();
    progress.Set("handleSamples");
    st.handleSamplesExited.Receive();

    progress.Set("exitedConnectToDB");
    st.exitedConnectToDB.Wait();
    return true;
  };
}

}  // namespace zq::agents::zq_mysql_metrics
