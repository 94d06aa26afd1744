/*
 * Routes query samples past or through a worker that runs EXPLAIN on them. The router cleans the
 * database name, filters, and offers a candidate to a small work queue; whatever is refused goes
 * straight to the output, so a slow EXPLAIN doesn't hold up the rest. The worker picks up its
 * connection when one is delivered, writes the plan or error into the sample and then forwards it.
 * Both tasks use the same explain state: the router asks it what may be explained, and the
 * worker's results change that answer for DML.
 */
#include "agents/zq-mysql-metrics/samples.h"

#include "agents/zq-mysql-metrics/tasks.h"

#include <string>
#include <string_view>

#include "agents/dbagent/dbagent.h"
#include "agents/checkin/checkin.h"
#include "agents/features/features.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/samples.h"
#include "agents/proto/mysql/mysql.h"
#include "agents/proto/mysql/sensitive/sensitive.h"
#include "agents/zq-mysql-metrics/connection.h"
#include "agents/zq-mysql-metrics/features.h"
#include "agents/zq-mysql-metrics/tasks.h"
#include "base/task.h"
#include "base/text.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "platform/mysql/errors.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

namespace mysql = platform::mysql;

using platform::mysql::kErrTableAccessDenied;
using platform::mysql::kErrUnknownTable;
using platform::mysql::kErrNoSuchTable;
using platform::mysql::kErrViewNoExplain;

// The view points into the sample's own bytes, so it holds only while the sample lives and its
// text is unchanged.
std::string_view textOf(const api_client::QuerySample& s) {
  if (!s.Text) return {};
  return std::string_view(reinterpret_cast<const char*>(s.Text->data()), s.Text->size());
}

// Only the ends are trimmed: "`shop`" gives positions 1 and 4 and so "shop", and a name of nothing
// but backquotes becomes empty. A backquote inside stays, and isCandidate rejects it.
void stripBackquotes(std::string& db) {
  size_t b = db.find_first_not_of('`');
  if (b == std::string::npos) {
    db.clear();
    return;
  }
  size_t e = db.find_last_not_of('`');
  db = db.substr(b, e - b + 1);
}

// The name must be usable in a USE statement as it is, so an empty or placeholder name, or one
// with a backquote, semicolon or space, is turned away.
bool isCandidate(const api_client::QuerySample& s) {
  const std::string& db = s.Database;
  return !db.empty() && db != "unknown_database" && db.find_first_of("`; ") == std::string::npos && s.CanExplain();
}

// Texts are withheld from the service: then no literal may reach the plan.
bool hideTexts() {
  return (metricagent::disableSamplingText && !metricagent::DynSampleText().Get()) ||
         !metricagent::queryCommentPattern.empty();
}

// The pool, once delivered; nullopt while none is waiting; a null pointer
// when the queue is closed and empty.
std::optional<std::shared_ptr<Pool>> lookAtExplainDB(explainDBQueue& q) {
  if (auto p = q.TryReceive()) return p;
  if (!q.closed()) return std::nullopt;
  if (auto p = q.TryReceive()) return p;  // sent just before the close
  return std::shared_ptr<Pool>();
}

// Owns the EXPLAIN connection through three states: still waited for, open, and gone. Gone is
// final; a pool delivered later is not looked at. Only the worker task uses it, so its members
// need no lock.
class worker {
 public:
  worker(explainState& st, base::Chan<api_client::Event>& events, const explainConnMaker& makeConn)
      : st_(st), events_(events), makeConn_(makeConn) {}

  // False once the connection is gone for good.
  bool connect(explainDBQueue& explainDB) {
    if (conn_) return true;
    if (gone_) return false;
    auto p = lookAtExplainDB(explainDB);
    // Still waiting counts as true: the caller goes on to explain, which does nothing without a
    // connection, and the sample passes unexplained.
    if (!p) return true;
    if (!*p) {
      gone_ = true;
      return false;
    }
    conn_ = makeConn_(*p);
    log::Println("Explain DB connection received, will begin running explains for samples.");
    return true;
  }

  void explain(api_client::QuerySample& s) {
    if (!conn_) return;
    const bool hide = hideTexts();
    explainOutcome r = st_.explainQuery(*conn_, s.Query, textOf(s), s.Database, hide);
    if (r.err.ok()) {
      if (!r.plan.empty()) s.SetPlanText(r.plan);
      explainQuerySamplesFeature()->SetState(features::kOk);
      common::Trilean dml = st_.dmlExplain();
      // An EXPLAIN that worked while the DML state was unknown settles it as allowed, unless the
      // state already knew this query as explainable, in which case it proves nothing new.
      if (extendedExplain().Get() && !dml.IsKnown() && !st_.explainableSeen(s.Query)) {
        st_.setDmlExplain(common::Trilean::kTrue);
      }
      return;
    }
    if (r.err == errBlacklisted()) {
      log::Debugf("Rejected by blacklist %s / %d", s.Database, s.Query);
      return;
    }
    // Hidden texts keep the server's message (which quotes the statement)
    // out of the log too.
    const std::string why = hide && mysql::IsServerError(r.err) ? base::Sprintf("Error %d", r.err.code())
                                                                : r.err.text();
    // These errors are expected in normal running, such as a dropped table or a view that can't be
    // explained. They go to the debug log and leave no error record on the sample.
    const bool quiet = s.Database.empty() || s.Database == "unknown_database" || s.Database == "null_database" ||
                       mysql::IsServerError(r.err, mysql::kErrDbAccessDenied) ||
                       mysql::IsServerError(r.err, kErrUnknownTable) || mysql::IsServerError(r.err, kErrNoSuchTable) ||
                       mysql::IsServerError(r.err, kErrViewNoExplain);
    if (quiet) {
      log::Debugf("Can't EXPLAIN query %s / %016x: %s", s.Database, s.Query, why);
    } else {
      log::Printf("Can't EXPLAIN query %s / %016x: %s", s.Database, s.Query, why);
      s.ExplainErr = r.record;
    }
    if (mysql::IsServerError(r.err, mysql::kErrDbAccessDenied)) {
      disable(r.err);
    } else if (mysql::IsServerError(r.err, kErrTableAccessDenied)) {
      common::Trilean dml = st_.dmlExplain();
      // The denial is laid to missing DML rights, so the record set just above is taken off again.
      // The state turns false with the first denial, which also keeps the log line from repeating.
      // Once DML is known to work, the record stays.
      if (extendedExplain().Get() && !dml.IsTrue() && !st_.explainableSeen(s.Query)) {
        s.ExplainErr.reset();
        if (!dml.IsFalse()) {
          st_.setDmlExplain(common::Trilean::kFalse);
          log::Printf("EXPLAIN for DELETE/INSERT/UPDATE was disabled due to lack of privileges; check failed for %016x",
                      s.Query);
        }
      }
    }
  }

  void close() {
    if (conn_) conn_->Close();
    conn_.reset();
  }

 private:
  void disable(const base::Error& err) {
    // The connection is closed before the event goes out, so whoever receives the event finds it
    // closed. The sample that caused this is still forwarded by the caller.
    close();
    gone_ = true;
    const std::string text = base::Sprintf("Cannot EXPLAIN Query Samples, EXPLAINS will be disabled. ERROR: %d - %s",
                                           err.code(), serverMessage(err));
    explainQuerySamplesFeature()->SetStateExtra(features::kSetupRequired, features::kSeverityWarn, text);
    api_client::Event e;
    e.Type = "MySQL EXPLAIN error";
    e.Level = "warn";
    e.Start = core::ts::Now();
    e.Host = dbagent::hostId;
    e.UUID = core::uuid::Rand();
    e.Message = text;
    events_.Send(std::move(e));
  }

  explainState& st_;
  base::Chan<api_client::Event>& events_;
  const explainConnMaker& makeConn_;
  std::unique_ptr<explainConn> conn_;
  bool gone_ = false;
};

}  // namespace

explainState& theExplainState() {
  // Never destroyed: the stage is restarted after a crash and keeps it.
  static explainState* st = new explainState(dbagent::maxSampleSlots);
  return *st;
}

void explainSamples(explainState& st, explainDBQueue& explainDB, querySampleQueue& work, querySampleQueue& explained,
                    base::Chan<api_client::Event>& events, base::Signal& stopOffering, base::Signal& done,
                    const explainConnMaker& makeConn) {
  worker w(st, events, makeConn);
  // Runs on every way out, an exception included. Without the signal handleSamples would wait for
  // ever, and the connection is closed before it is given.
  struct finish {
    worker& w;
    base::Signal& done;
    ~finish() {
      w.close();
      done.Fire();
    }
  } fin{w, done};
  while (auto s = work.Receive()) {
    if (!w.connect(explainDB)) {
      // No connection for good: this sample and every later one go on
      // unexplained until the router closes the work queue.
      stopOffering.Fire();
      explained.Send(std::move(*s));
      while (auto rest = work.Receive()) explained.Send(std::move(*rest));
      return;
    }
    // The sample is changed in place and must be finished before it is sent, since the next stage
    // shares the same object.
    w.explain(**s);
    explained.Send(std::move(*s));
  }
}

void handleSamples(explainState& st, explainDBQueue& explainDB, querySampleQueue& samples,
                   querySampleQueue& explained, base::Chan<api_client::Event>& events,
                   const explainConnMaker& makeConn) {
  querySampleQueue work(kExplainWorkCapacity);
  base::Signal stopOffering, done;
  base::Task t = base::Spawn("explainSamples", [&] {
    explainSamples(st, explainDB, work, explained, events, stopOffering, done, makeConn);
  });
  // Closing the work queue lets the worker handle what is queued and then end. The join must come
  // before the locals go, because the worker's lambda holds references to them.
  struct finish {
    querySampleQueue& work;
    base::Signal& done;
    base::Task& t;
    ~finish() {
      work.Close();
      done.Wait();
      t.Join();
    }
  } fin{work, done, t};
  while (auto s = samples.Receive()) {
    api_client::QuerySample& q = **s;
    stripBackquotes(q.Database);
    // TrySend stands last since its success hands the sample to the worker, and the router must
    // not forward it too. It gets a copy of the pointer, so after a refusal the sample is still
    // here to send on.
    if (!stopOffering.Fired() && isCandidate(q) && st.canExplain(textOf(q), q.Query) && work.TrySend(*s)) continue;
    explained.Send(std::move(*s));
  }
}

void sampleSender(core::polytick::Ticker& global, querySampleQueue& queue, bool onHost,
                  const std::function<void()>& close) {
  runTask(
      "sendQuerySamplesToAPI", &global, nullptr,
      [&](TaskContext& c) {
        // Linked before the upload starts, because the upload call lasts as long as the task.
        if (onHost) metricagent::QuerySamplesFeature()->MirrorCheckin(*c.state);
        metricagent::SendQuerySamplesToAPI(queue, c.ticks, *c.state);
      },
      close);
}

bool mysqlTextMayBeSensitive(std::string_view text) {
  std::string copy(text);
  core::digest::DigestResult d = proto::mysql::Digest(copy);
  return proto::mysql::sensitive::QueryTextMayContainSensitiveData(d.verb, d.digest);
}

}  // namespace zq::agents::zq_mysql_metrics
