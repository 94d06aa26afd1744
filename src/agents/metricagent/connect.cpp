/*
 * Runs the connection loop behind both ConnectToDB overloads. Each call builds its own Loop, which
 * reads the credentials file once and then repeats a cycle: ask the service, lay the file's keys
 * over the answer, fall back to the caller's credentials, swap root for a monitoring user, and try
 * the connector. The count of credential requests carries over from cycle to cycle and sets the
 * wait before the next one, which is also where cancellation is noticed. Calls share the call
 * counter, which picks the one that logs its sources and sends the check-in report, and the task
 * that sends that report.
 */
#include "agents/metricagent/connect.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/current_error.h"
#include "agents/common/exit.h"
#include "agents/globals/globals.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "base/task.h"
#include "base/text.h"
#include "core/ts/ts.h"
#include "core/uptime/uptime.h"
#include "log/log.h"

namespace zq::agents::metricagent {

namespace {

using common::CredValue;
using namespace std::chrono_literals;

constexpr std::string_view kCondition = "agent.db.connection";
constexpr uint32_t kCritUptime = 300;  // seconds without credentials before a missing set is critical

// Calls since the start or the last reset. The increment is atomic, so of two concurrent calls
// exactly one sees the count go from 0 to 1 and counts as first.
std::atomic<int> connectCalls{0};

// The one-off check-in report after the first connection; joined before a
// second one starts and by the tests.
std::mutex reportMu;
base::Task reportTask;

void SendCheckinReport(uint64_t hostId) {
  std::lock_guard<std::mutex> lock(reportMu);
  reportTask.Join();
  // The host id is captured by value because the task can outlive the loop that started it.
  reportTask = base::Spawn("connectCheckin", [hostId] { checkin::Send(hostId); });
}

class Loop {
 public:
  // Keeps references to all four arguments, so they must outlive Run().
  Loop(Connector& connector, const Creds& baseCreds, base::Signal& cancel, const ConnectEnv& env)
      : connector_(connector),
        base_(baseCreds),
        cancel_(cancel),
        env_(env),
        clock_(env.clock ? *env.clock : base::DefaultClock()),
        cerr_(common::ErrLogger("ConnectToDB:", 600s, true)) {
    // Puts the 600 s repeat limit of the warnings on the same clock as the waits, so a fake clock
    // governs both.
    cerr_.clock = &clock_;
  }

  Connection Run() {
    const bool first = connectCalls.fetch_add(1) + 1 == 1;
    state_ = checkin::StartWithTimeout("connectToDB", 0s, clock_);
    Connection c;
    {
      // The inner block ends the guard before the report is spawned, so the check-in state is
      // already closed by then.
      checkin::ExitGuard exit(state_);
      c = Cycles(first);
    }
    // A first call that is cancelled sends nothing and still uses up its turn: the next call is
    // the second.
    if (c.handle && first) SendCheckinReport(env_.hostId);
    return c;
  }

 private:
  // The file credentials of this call and their notes.
  void ReadFile() {
    // A file that can't be read leaves file_ null and only adds a note, so the loop goes on
    // without it. An empty file leaves no note at all.
    auto r = newCredsContainer(env_.credentialsFile);
    if (!r.ok()) {
      fileNotes_.push_back("[file] " + r.error().text());
      return;
    }
    file_ = std::move(r.value());
    if (file_->Len() == 0) return;
    fileNotes_.push_back(base::Sprintf("[file] %d credentials", file_->Len()));
    if (!env_.binding.empty()) {
      for (const std::string& item : base::Split(env_.binding, ",")) {
        // Splits at the last colon, so a host may contain colons itself: "::1:3306" gives host
        // "::1" and port "3306".
        size_t colon = item.rfind(':');
        std::string_view host, port;
        if (colon != std::string::npos && colon != 0 && colon + 1 != item.size()) {
          host = base::TrimSpace(std::string_view(item).substr(0, colon));
          port = base::TrimSpace(std::string_view(item).substr(colon + 1));
        }
        // Catches items without a usable colon ("nocolon", ":1", "h:") and those with a side that
        // is blank once trimmed. A bad item is noted and the next one is still tried.
        if (host.empty() || port.empty()) {
          fileNotes_.push_back(base::Sprintf("invalid binding %q", item));
          continue;
        }
        auto m = file_->GetCredsForHostPort({std::string(host), std::string(port)});
        if (m && !m->empty()) {
          fileNotes_.push_back(base::Sprintf("[file] binding %s:%s matches %s", host, port, KeyList(*m)));
          fileCreds_ = std::move(m);
          // The first binding that matches wins; later bindings and the catch-all are not looked
          // at.
          return;
        }
      }
    }
    auto all = file_->GetCredsForHostPort({"", ""});
    if (all && !all->empty()) {
      fileNotes_.push_back("[file] using catch-all " + KeyList(*all));
      fileCreds_ = std::move(all);
    }
  }

  // Waits before the next request; false when cancelled meanwhile.
  bool Backoff() {
    if (requests_ == 0) return true;
    // requests_ is at least 1 here. After one request the index is 0 (5 s); from the fourth on it
    // stays at 3 (61 s).
    base::Duration wait = kCredsBackoff[std::min<size_t>(static_cast<size_t>(requests_ - 1), 3)];
    return !cancel_.WaitFor(wait, clock_);
  }

  // A failure of the credentials answer, in words that quote nothing of the
  // body: a decoder's message would.
  static base::Error RequestError(const api_client::Reply& r) {
    if (!r.response) return r.error;
    const int status = r.status();
    std::string why = r.error.text();
    if (status >= 200 && status <= 299) why = "the answer is not a JSON object of texts";
    return base::Error(base::Sprintf("HTTP %d can't get credentials: %s", status, why));
  }

  // The service's credentials for this cycle; nullopt also when cancelled
  // (then `cancelled_` is set).
  std::optional<Creds> ServiceCreds(std::vector<std::string>& notes) {
    // Leaves the loop once an answer settles the cycle: credentials, an empty object, a 404 or an
    // unreadable 200. Other failures, such as a 500, are asked again after the next wait, and no
    // connection attempt happens in between.
    while (true) {
      if (!Backoff()) {
        cancelled_ = true;
        return std::nullopt;
      }
      api_client::TextMap got;
      api_client::Reply r;
      if (env_.client) {
        r = env_.client->Hosts.GetCredentials(env_.hostId, connector_.HostType(), &got);
      } else {
        r.error = base::Error("no service client");
      }
      ++requests_;
      if (r.ok()) {
        if (got.empty()) return std::nullopt;
        std::string type = r.response ? r.response->Get("X-Zq-Meta-Credential-Type").value_or("") : "";
        // Noted before the source keys are added, so the list shows just what the service sent.
        notes.push_back(base::Sprintf("[api] %s %s", type, KeyList(got)));
        std::string db = CredValue(got, "db");
        got["source"] = type;
        // Keeps the service's own db under a second key, since a file key may replace "db" during
        // the merge in Cycles.
        got["source_db"] = db;
        const std::string& host = CredValue(got, "host");
        const std::string& port = CredValue(got, "port");
        if (file_ && !host.empty() && !port.empty()) {
          if (auto m = file_->GetCredsForHostPort({host, port})) {
            notes.push_back(base::Sprintf("[file] API %s:%s matches %s", host, port, KeyList(*m)));
            // The matching keys go on top of what ReadFile chose, and they stay in fileCreds_ for
            // later cycles too.
            if (!fileCreds_) fileCreds_.emplace();
            for (const auto& [k, v] : *m) (*fileCreds_)[k] = v;
          }
        }
        return got;
      }
      // With file credentials at hand a 404 is an ordinary answer, so it becomes a note and not a
      // warning.
      if (r.status() == 404 && fileCreds_) {
        notes.push_back("[api] no creds");
        return std::nullopt;
      }
      cerr_.Update(RequestError(r));
      if (r.status() == 404 || r.status() == 200) return std::nullopt;
    }
  }

  // Posts one result for the connection condition, as an array of one. Without a client it does
  // nothing, and a failure to send is logged only when the result itself is a failed one.
  void Assert(std::string_view severity, bool passed, std::string message) {
    if (!env_.client) return;
    api_client::Assert a;
    a.Host = env_.hostId;
    a.CheckTs = core::ts::FromTime(clock_.Now());
    a.Condition = std::string(kCondition);
    a.Message = std::move(message);
    a.Passed = passed;
    a.Severity = std::string(severity);
    std::vector<api_client::Assert> body = {std::move(a)};
    api_client::Reply r =
        env_.client->makeRequest<std::vector<api_client::Assert>, api_client::None>("POST", "/asserts/asserts",
                                                                                  nullptr, &body, nullptr);
    if (!passed && !r.ok()) log::Warnln("error sending connection assert:", r.error);
  }

  uint32_t Uptime() const { return env_.uptime ? env_.uptime() : core::uptime::Seconds(); }

  // With fetch-config off a failed cycle is the end: there is no wait that
  // would keep a retry from spinning.
  [[noreturn]] void Fail(const Creds& creds, const base::Error& err) {
    common::Fatalf(common::kExitNoDatabase, "cannot connect to db @ {%s} + {%s} : %v", common::LoggingDSN(creds),
                   env_.binding, err);
  }

  // The monitoring user made from root credentials, stored in the service;
  // none when a step failed (warned and asserted).
  std::optional<Creds> MonitoringUser(const Creds& root) {
    auto user = connector_.SetupUser(root, env_.binding);
    if (!user.ok()) {
      log::Warnln(user.error());
      // Only a failed setup posts an assert; a failure to store the user below is just logged.
      Assert("warn", false,
             base::Sprintf("Could not setup monitoring-user using provided root credentials: %s", user.error()));
      if (!env_.fetchConfig) Fail(root, user.error());
      return std::nullopt;
    }
    api_client::Reply r;
    if (env_.client) {
      r = env_.client->Hosts.SetCredentials(env_.hostId, connector_.HostType(), user.value());
    } else {
      r.error = base::Error("no service client");
    }
    // Just 200 and 204 count as stored. Another status can come without an error, which is why
    // Fail gets a message built from the status in that case.
    if (!r.ok() || (r.status() != 200 && r.status() != 204)) {
      log::Warnf("error setting monitoring user credentials in the API (http status %d): %v", r.status(), r.error);
      if (!env_.fetchConfig) {
        Fail(root, r.error ? r.error : base::Error(base::Sprintf("HTTP %d storing the monitoring user", r.status())));
      }
      return std::nullopt;
    }
    return std::move(user.value());
  }

  Connection Cycles(bool first) {
    ReadFile();
    std::string lastSources;
    while (true) {
      std::vector<std::string> notes = fileNotes_;
      // True from the second cycle on: with fetch-config on every cycle makes at least one
      // request, and with it off a failed cycle doesn't return here.
      if (requests_ > 0) {
        state_->Unfinished("");
        if (env_.feature) {
          env_.feature->SetStateExtra(features::kSetupRequired, features::kSeverityError,
                                      "Can't connect to DB; check credentials");
        }
      }
      std::optional<Creds> service;
      if (env_.fetchConfig) {
        service = ServiceCreds(notes);
        if (cancelled_) return {};
      }
      Creds merged = service.value_or(Creds{});
      if (fileCreds_) {
        // File keys win over the service's key by key; service keys that the file lacks survive,
        // but the source then reads "file".
        for (const auto& [k, v] : *fileCreds_) merged[k] = v;
        merged["source"] = "file";
      }
      // The caller's credentials are used whole or not at all; they never fill gaps in a merged
      // set.
      Creds creds = merged.empty() ? base_ : merged;

      // Root credentials from the environment are used as they are. The comparison is exact, so
      // "TRUE" doesn't trigger the setup either.
      if (CredValue(creds, "source") != "environment" && CredValue(creds, "root") == "true") {
        auto user = MonitoringUser(creds);
        // Skips the attempt. The next cycle doesn't spin, because a request has been made and
        // Backoff waits.
        if (!user) continue;
        creds = std::move(*user);
      }

      if (first) {
        std::string joined = base::Join(notes, ", ");
        // lastSources starts empty, so a cycle without notes logs nothing, and repeated cycles log
        // only when the notes change.
        if (joined != lastSources) {
          log::Printf("credentials sources: %s", joined);
          log::Debugf("base credentials: %s", LiteralForm(common::MaskPass(creds)));
          lastSources = joined;
        }
      }

      Connector::Attempt a = connector_.TryConnecting(creds, env_.binding);
      if (a.handle) {
        state_->Ok();
        if (env_.feature) env_.feature->SetState(features::kOk);
        Assert("warn", true, "Connected to the database successfully.");
        return {std::move(a.handle), std::move(a.info)};
      }
      if (!env_.fetchConfig) Fail(creds, a.error);
      // Read from the merged set because creds may by now be the monitoring user, which need not
      // carry a source.
      const std::string& source = CredValue(merged, "source");
      // Credentials that were found outside the environment and fail are critical at once. A
      // missing set, or one from the environment, has to wait until the uptime exceeds 300 s.
      if (Uptime() > kCritUptime || (!merged.empty() && source != "environment")) {
        Assert("crit", false,
               merged.empty() ? std::string("Did not find any credentials for connecting to the database.")
                              : base::Sprintf("Could not connect to database using provided %s credentials: %s",
                                              source, a.error));
      }
    }
  }

  Connector& connector_;
  const Creds& base_;
  base::Signal& cancel_;
  const ConnectEnv& env_;
  base::Clock& clock_;
  common::currentError cerr_;
  std::shared_ptr<checkin::State> state_;
  // Null when the file couldn't be read. Kept after ReadFile so that addresses named by the
  // service can be looked up.
  std::unique_ptr<CredsContainer> file_;
  std::optional<Creds> fileCreds_;
  std::vector<std::string> fileNotes_;
  // Counts over the whole call and is never reset, so the waits keep growing across cycles.
  int64_t requests_ = 0;
  bool cancelled_ = false;
};

}  // namespace

Connection ConnectToDB(Connector& connector, const Creds& baseCreds, base::Signal& cancel, const ConnectEnv& env) {
  return Loop(connector, baseCreds, cancel, env).Run();
}

// Leaves clock and uptime unset, which selects the default clock and the process uptime.
Connection ConnectToDB(Connector& connector, const Creds& baseCreds, base::Signal& cancel) {
  ConnectEnv env;
  env.binding = binding;
  env.credentialsFile = credentialsFile;
  env.fetchConfig = fetchConfig;
  env.client = globals::ApiClient();
  env.hostId = globals::HostId();
  env.feature = DBConnectionFeature();
  return ConnectToDB(connector, baseCreds, cancel, env);
}

void ResetConnectForTest() {
  connectCalls = 0;
  std::lock_guard<std::mutex> lock(reportMu);
  reportTask.Join();
}

}  // namespace zq::agents::metricagent
