/*
 * Takes the agent from a bare process to a configured one with its background tasks running.
 * ConfigInit calls the steps in namespace startup one after another, and they pass results on
 * through the option variables, the API client and the state behind F() rather than through
 * arguments. Options come first, then the client and the network, then values from the API, and
 * only then the steps that check, limit or use the final options. A setting the agent can't work
 * with ends the process on the spot, so no step has to undo an earlier one.
 */
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "agents/checkin/checkin.h"
#include "agents/common/exit.h"
#include "agents/common/paths.h"
#include "agents/common/resolver.h"
#include "agents/dbagent/dbagent.h"
#include "agents/globals/globals.h"
#include "agents/metricagent/internal.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/startup.h"
#include "agents/options/supervisor.h"
#include "agents/prof/profile.h"
#include "agents/sys/locking/locking.h"
#include "agents/sys/ps/ps.h"
#include "api-client/client.h"
#include "base/random.h"
#include "base/task.h"
#include "base/text.h"
#include "config/config.h"
#include "core/digest/settings.h"
#include "core/signals/signals.h"
#include "log/log.h"
#include "platform/mysql/connect_hook.h"
#include "xnet/netsetup.h"

namespace zq::agents::metricagent {

namespace {

using internal::F;

// Both numbers lie in Linux's real-time signal range, so they don't collide with the hang-up,
// interrupt and terminate handling set up separately.
constexpr int kSignalResetDynSampleText = 50;
constexpr int kSignalEnableDynSampleText = 51;

// The longest sample text and digest the agent handles.
constexpr int64_t kMaxSampleLength = 63488;
constexpr int64_t kMaxDigestLength = 65000;

config::Config& Cfg() { return config::Global(); }

// Names the process lock, so the lock is per program and host id: a program called "agent" on host
// 12 locks "agent_12".
std::string ProcessName() { return base::Sprintf("%s_%d", Cfg().Name, dbagent::hostId); }

// Turns a step that was moved ahead of makeApiClient into a clear failure instead of a null
// dereference.
api_client::Client& Client() {
  api_client::Client* c = globals::ApiClient();
  if (c == nullptr) base::Fail("API client used before start-up made it");
  return *c;
}

// The tasks the start-up leaves running for the life of the process (the
// signal listener and handler, profiling). Never joined or destroyed.
void Keep(base::Task task) {
  // The list and its mutex are never freed, so no static destructor touches them at exit while the
  // tasks are still running.
  static auto* kept = new std::vector<base::Task>;
  static auto* mu = new std::mutex;
  std::lock_guard<std::mutex> l(*mu);
  kept->push_back(std::move(task));
}

// Signals 50 and 51, one place: a burst keeps the first.
base::Chan<int>& SignalQueue() {
  // Never freed, because the listener task holds a reference to it for as long as the process
  // lives.
  static auto* q = new base::Chan<int>(1);
  return *q;
}

// A failure is only logged, since a thread can end between being listed and being moved. A tid of
// 0 means the calling thread.
void SetAffinity(pid_t tid, const cpu_set_t& set) {
  if (::sched_setaffinity(tid, sizeof set, &set) != 0) {
    log::Debugf("sched_setaffinity(%d): %s", tid, std::strerror(errno));
  }
}

}  // namespace

namespace startup {

void seedRandom() {
  base::SeedRandom(static_cast<uint64_t>(base::DefaultClock().Now().time_since_epoch().count()));
}

// The program must set its name before ConfigInit; the lock, the API requests and the check-in all
// use it.
void requireProgramName() {
  if (Cfg().Name.empty()) base::Fail("Config not set");
}

void hideOptions() { HideOptions(Cfg()); }

void registerOptions() { RegisterOptions(Cfg()); }

void readOptions() { dbagent::ConfigInit(Cfg()); }

// The token can't come from the API, as the client that would fetch it needs the token first. So
// it has to be there once the local options are read.
void requireApiToken() {
  if (apiToken.empty()) common::Fatalln(common::kExitNoApiToken, "api-token flag required.");
}

// Every task takes turns on the processor the start-up thread runs on: the
// threads that exist now are moved there, later ones inherit the mask.
void pinToOneProcessor() {
  // Without a processor number there is nothing to pin to, and the agent goes on unpinned.
  const int cpu = ::sched_getcpu();
  if (cpu < 0) {
    log::Debugf("sched_getcpu: %s", std::strerror(errno));
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // The calling thread goes first, so the threads it starts are pinned even if the directory below
  // can't be opened.
  SetAffinity(0, set);
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // Skips "." and ".."; the other entries are named by thread id.
      if (e->d_name[0] == '.') continue;
      SetAffinity(static_cast<pid_t>(std::atoi(e->d_name)), set);
    }
    ::closedir(d);
  }
}

// Client() works only after this step. The globals take ownership of the client, which is why
// later tasks can hold a plain pointer to it.
void makeApiClient() {
  api_client::SetApiURI(apiUri);
  globals::SetClient(std::make_unique<api_client::Client>(apiToken), dbagent::hostId);
}

// Must come before the first API request, which fetchConfigFromApi makes.
void setUpNetwork() {
  if (base::Error err = xnet::NetSetup(proxyUri, overrideOsCerts, skipCerts)) {
    common::Fatalln(common::kExitBadProxy, "bad proxy:", err);
  }
}

// The service may fill any option no earlier source set, except
// dyn-sample-text: whether texts may be switched on at run time is the
// host's decision alone.
void fetchConfigFromApi() {
  if (!fetchConfig) return;
  api_client::TextMap values;
  api_client::Reply r = Client().Agents.GetConfig(dbagent::hostId, Cfg().Name, &values);
  // Fatal, unlike a failed report in reportConfig: without the values asked for, the agent would
  // run with other settings than intended.
  if (!r.ok()) common::Fatalln(common::kExitNoConfig, "failed to get config from the API:", r.error);
  // The option is kept out twice: erased from the values to be applied, and put back afterwards
  // from this copy.
  const bool dyn = dynSampleText;
  values.erase("dyn-sample-text");
  Cfg().SetMultipleWithSource("api", values);
  dynSampleText = dyn;
}

// Runs after the API values are merged, so they are limited too. A length below 1 or above the
// limit becomes the limit itself: 0 and 70000 both give 63488.
void clampSampleLengths() {
  if (dbagent::maxSampleLength < 1 || dbagent::maxSampleLength > kMaxSampleLength) {
    dbagent::maxSampleLength = kMaxSampleLength;
  }
  if (dbagent::maxImportantSampleLength < 1 || dbagent::maxImportantSampleLength > kMaxSampleLength) {
    dbagent::maxImportantSampleLength = kMaxSampleLength;
  }
  // An important sample may never be cut shorter than an ordinary one: with 4000 for ordinary and
  // 1000 for important samples, both end at 4000. Both values are in range by now, so the larger
  // one is as well.
  dbagent::maxImportantSampleLength = std::max(dbagent::maxImportantSampleLength, dbagent::maxSampleLength);
}

// Follows the API merge, so the client's read-only mode reflects the final dryRun value.
void applyDryRunAndTimerDefaults() {
  Client().SetReadOnly(dbagent::dryRun);
  globals::SetTimerDefaults();
}

void chooseLogOutput() {
  globals::Config c;
  c.programName = Cfg().Name;
  c.hostId = dbagent::hostId;
  c.logType = logType;
  c.logDir = logDir;
  c.logMaxSize = logMaxSize;
  c.logMaxBackups = static_cast<int>(logMaxBackups);
  globals::ChooseLogDestination(c);
}

// Clamped before the cast, so a huge 64-bit value can't wrap in the int: 12 becomes 7 and -3
// becomes 0.
void setLogLevel() { globals::UseLogLevel(static_cast<int>(std::clamp<int64_t>(dbagent::logLevel, 0, 7))); }

// Comes before the signal tasks and the check-in, so a second instance leaves without having
// reported itself. A supervisor's child goes on without taking the lock.
void lockProcess() {
  if (options::IsSupervisorChild()) return;
  if (base::Error err = sys::locking::LockProcess(lockDir, ProcessName())) {
    // Standard error, not the log: whoever started the second instance
    // should see why it stopped.
    const char msg[] = "another instance appears to be running\n";
    // The size leaves out the terminating null. write() doesn't buffer, so the text is out before
    // the immediate exit.
    ssize_t n = ::write(2, msg, sizeof msg - 1);
    (void)n;
    base::ExitNow(common::kExitLocked);
  }
}

// The mode is handed to the tag syncer much later, in startGlobalTicker; a bad value stops the
// agent here, before any task is started.
void checkTagsSyncMode() {
  if (tagsSyncMode != "merge" && tagsSyncMode != "mirror") {
    log::Fatalf("Illegal value for --tags-sync-mode: %q", tagsSyncMode);
  }
}

// Logs the binding and the aggregator addresses as they were given, before the container part and
// {RUNDIR} are resolved.
void logStartup() {
  log::Printf("%s version %s on host %d starting (binding %s), sending to %v and %s", Cfg().Name,
              Cfg().Version.String(), dbagent::hostId, binding, aggrUri.items(), apiUri);
}

// Runs on the listener task. Signal 50 switches sample texts off and 51 switches them on; both are
// ignored unless dynSampleText allows it.
void handleDynSampleTextSignal(int sig) {
  if (!dynSampleText) return;
  // The feature may not be registered yet: the switch alone changes then.
  std::shared_ptr<features::Feature> qs = QuerySamplesFeature();
  if (sig == kSignalResetDynSampleText) {
    log::Println("Resetting dyn sample text");
    // Off comes before the feature update here, while the other branch switches on only after it.
    // A change in either direction therefore rewrites the feature's state while no texts are
    // enabled.
    DynSampleText().Set(false);
    if (qs) {
      qs->OverrideOkState(features::kInitializing, features::kSeverityDefault, "");
      qs->SetState(features::kInitializing);
      qs->SetAttribute("dyn", "allowed");
    }
  } else if (sig == kSignalEnableDynSampleText) {
    log::Println("Enabling dyn sample text");
    if (qs) {
      qs->OverrideOkState(features::kUninitialized, features::kSeverityDefault, "");
      qs->SetState(features::kInitializing);
      qs->SetAttribute("dyn", "enabled");
    }
    DynSampleText().Set(true);
  }
}

void startSignalListener() {
  base::Chan<int>& q = SignalQueue();
  // Registered before the listener starts; a signal arriving in between waits in the queue's one
  // place.
  core::signals::Notify(q, {kSignalResetDynSampleText, kSignalEnableDynSampleText});
  Keep(base::Spawn("dynSampleText", [&q] {
    while (std::optional<int> sig = q.Receive()) handleDynSampleTextSignal(*sig);
  }));
}

void startStandardSignalHandler() {
  api_client::Client* client = globals::ApiClient();
  // The task outlives this function, so name, version and callback are captured by value. The
  // client is a plain pointer, which relies on the globals keeping it alive.
  Keep(base::Spawn("signals", [client, name = Cfg().Name, version = Cfg().Version.String(),
                               callback = F().exitCallback] {
    signals::HandleStandardSignals(client, dbagent::hostId, name, version, callback);
  }));
  // From here on a hang-up, interrupt or terminate reaches the shutdown.
  core::signals::AwaitStandardSignalsRouted();
}

// Runs after the API values and the limits are applied, so it sends the values in force together
// with the source of each. A failure costs only a warning, as the agent's own settings don't
// depend on it.
void reportConfig() {
  if (!fetchConfig) return;
  api_client::ConfigData data;
  for (const auto& [name, o] : Cfg().CurrentConfig()) {
    api_client::ConfigElem e;
    e.Value = o.Value;
    e.Source = o.Source;
    e.Sensitive = o.Sensitive;
    data.Elems.emplace(name, std::move(e));
  }
  api_client::Reply r = Client().Agents.ReportConfig(dbagent::hostId, Cfg().Name, data);
  if (!r.ok()) log::Warnf("can't report config to API: %s", r.error);
}

void startProfiling() {
  if (profiling.empty()) return;
  // The option is copied into the task, which therefore doesn't read the global variable from
  // another thread.
  Keep(base::Spawn("profiling", [client = &Client(), name = Cfg().Name, option = profiling] {
    base::Error err = prof::Profile(*client, dbagent::hostId, name, option);
    log::Println(err);
  }));
}

void checkIn() {
  // Setup hands over the client and the identity that the check-in needs, so it goes first.
  checkin::Setup(Cfg().Name, Cfg().Version.String(), Cfg().BuildVersion, &Client());
  checkin::Send(dbagent::hostId);
  checkin::SendStartupEvent(&Client(), dbagent::hostId, Cfg().Name, Cfg().Version.String());
}

void fillAggregatorAddresses() {
  auto replaced = common::ReplacePathPartSlice(aggrUri.items(), "{RUNDIR}", runDir);
  // If the replacement yields no list, the addresses become an empty list rather than keeping the
  // unresolved placeholder.
  aggrUri = config::StringSlice(replaced.value_or(std::vector<std::string>{}));
}

void buildMarker() {
  F().marker = std::string("/*zqopts") + core::digest::TagDelimiters().name_value() + "sampleexplain*/ ";
}

void fillRunOptions() {
  // Built before the lock is taken, so the mutex covers only the move.
  robustly::RunOptions o = internal::RunOptionsFromFlags();
  std::lock_guard<std::mutex> l(F().mu);
  F().runOptions = std::move(o);
}

void readSampleTextWhitelist() {
  if (sampleTextWhitelist.empty()) return;
  for (const std::string& item : base::Split(sampleTextWhitelist, ", ")) {
    base::Result<uint64_t> id = parseQueryID(item);
    if (!id.ok()) {
      log::Warnln("Ignoring sample-text-whitelist due to error:", id.error());
      return;
    }
    TheSampleTextWhitelist().Set(*id, true);
  }
}

// A binding that names a container: its listener is found and its network
// namespace joined; from then on every physical database connection, on
// whatever thread, is made inside it, and none from here, where another
// server may listen on the same address. The option keeps the bare
// addresses.
void setUpBindingNamespace() {
  sys::ps::Start();
  if (binding.empty()) return;
  sys::ps::MaybeBindings b = sys::ps::ParseBindings(binding, false);
  // No container is named, so the binding stays as it was given.
  if (!b) return;
  if (!sys::ps::SetupNetNamespace(b)) log::Fatalln("invalid binding namespace", binding);
  binding = b->GetBinds();
  // No other namespace was joined, so connections need no hook.
  if (sys::ps::JoinedPid() == 0) return;
  platform::mysql::SetConnectHook(
      []() -> base::Result<platform::mysql::ConnectUndo> { return sys::ps::SetDefaultNetNamespace(); });
}

// Same rule as for the sample lengths: 0 or 70000 becomes 65000, while 1 to 65000 is kept. The
// digester gets the length only after the limit is applied.
void clampMaxDigestLength() {
  if (maxDigestLength < 1 || maxDigestLength > kMaxDigestLength) maxDigestLength = kMaxDigestLength;
  core::digest::SetMaxDigestLength(maxDigestLength);
}

void handWordListsToDigester() {
  core::digest::SetStopwords(dbagent::digestStopwords.items());
  core::digest::SetDenylistedTags(dbagent::tagDenylist.items());
  core::digest::SetAllowlistedTags(dbagent::tagAllowlist.items());
  // The digester has its own copy of the lists through the calls above; these sets serve the
  // agent's own lookups, and duplicates collapse in them.
  for (const std::string& t : dbagent::tagDenylist) dbagent::queryTagDenySet.insert(t);
  for (const std::string& t : dbagent::tagAllowlist) dbagent::queryTagAllowSet.insert(t);
  // Denying one of these three tags also turns off the metrics grouped by it. The flags are only
  // ever raised here, so one that is already set stays set whatever the list says.
  const auto& deny = dbagent::queryTagDenySet;
  if (deny.count("db")) {
    dbagent::disableDbMetrics = true;
    log::Println("Disabling 'db' query tag metrics");
  }
  if (deny.count("user")) {
    dbagent::disableUserMetrics = true;
    log::Println("Disabling 'user' query tag metrics");
  }
  if (deny.count("origin")) {
    dbagent::disableCallerMetrics = true;
    log::Println("Disabling 'origin' query tags metrics");
  }
}

void setColumnStripping() {
  // The general expression is passed on even when empty, whereas an empty one for a single verb is
  // skipped below.
  if (base::Error err = core::digest::SetColumnStripRegexp(stripColumnsRegexp)) {
    log::Fatalf("Invalid strip-columns-regexp regexp %q : %v", stripColumnsRegexp, err);
  }
  // Holds references to the option variables, which is fine for a table that lives only as long as
  // this call.
  struct PerVerb {
    const std::string& expression;
    const char* verb;
  } perVerb[] = {{stripColumnsRegexpInsert, "insert"},
                 {stripColumnsRegexpSelect, "select"},
                 {stripColumnsRegexpUpdate, "update"}};
  for (const auto& v : perVerb) {
    if (v.expression.empty()) continue;
    if (base::Error err = core::digest::SetColumnStripRegexp(v.expression, {v.verb})) {
      log::Fatalf("Invalid strip-columns-regexp-%s regexp %q : %v", v.verb, v.expression, err);
    }
  }
}

void setDigestProtection() {
  if (digestProtectRegexp.empty()) return;
  if (base::Error err = core::digest::SetPreserveLiteralRegexp(digestProtectRegexp)) {
    log::Fatalf("Invalid digest-protect-regexp regexp %q : %v", digestProtectRegexp, err);
  }
}

// Leaves one of three states: an empty pattern turns sampling off, "*" turns it on with no
// expression, and anything else turns it on with a compiled one. Code that reads the expression
// must expect null while sampling is on.
void setCommentSampling() {
  F().commentSampling = !queryCommentPattern.empty();
  F().commentExpression.reset();
  if (queryCommentPattern.empty() || queryCommentPattern == "*") return;
  re2::RE2::Options o;
  // RE2 would otherwise write its own message; the fatal line below already carries the error.
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(queryCommentPattern, o);
  if (!re->ok()) log::Fatalf("Invalid query-comment-pattern regexp %q : %v", queryCommentPattern, re->error());
  F().commentExpression = std::move(re);
}

// The checks go from the widest switch to the narrowest, and the first that applies ends the step.
// The gateway client is therefore made only when neither samples nor their texts are disabled.
void announceSampling() {
  if (disableSampling) {
    log::Println(dynSampleText ? "Sampling is disabled by default but can be runtime-enabled"
                               : "Sampling is disabled: Samples will not be sent to the API");
    return;
  }
  if (disableSamplingText) {
    log::Println(dynSampleText ? "Sample text is disabled by default but can be runtime-enabled"
                               : "Sample text is disabled: Samples will have text stripped before they are sent to "
                                 "the API");
    return;
  }
  if (securityGateway.empty()) return;
  log::Println("Sample text will be sent to Security Gateway at", securityGateway);
  // The address is set before the client is made, as with the API client.
  security_gateway::client::SetApiURI(securityGateway);
  F().gateway = std::make_unique<security_gateway::client::Client>("");
}

// A pattern that can't be used stops the start-up. Otherwise F() takes ownership of the filter.
void makePatternFilter() {
  auto filter = queryagent::filter::pattern::New(queryWhitelistPattern, queryBlacklistPattern);
  if (!filter.ok()) log::Fatal(filter.error().text());
  F().patternFilter = std::move(filter.value());
}

// For host 12 of type mysql, "/etc/%h-%t.cnf" becomes "/etc/12-mysql.cnf". The id goes in first,
// so a "%h" inside the type would stay as it is.
void expandCredentialsFile() {
  if (credentialsFile.empty()) return;
  credentialsFile = base::ReplaceAll(credentialsFile, "%h", std::to_string(dbagent::hostId));
  credentialsFile = base::ReplaceAll(credentialsFile, "%t", dbagent::hostType);
}

// The ticker must run before the syncer subscribes to it, and the syncer must exist before tagHost
// adds a source.
void startGlobalTicker() {
  globals::StartGlobalTicker();
  common::StartResolver();
  F().tagSyncer = tags::NewSyncer(dbagent::hostId, globals::GlobalTicker().Subscribe("TagSyncer"), Client(),
                                  tagsSyncMode);
}

// Each entry becomes a key as a whole, with an empty value: "env:prod" isn't split at its colon.
std::vector<api_client::Tag> hostTagList() {
  std::vector<api_client::Tag> out;
  for (const std::string& entry : hostTags) out.push_back({entry, ""});
  return out;
}

void tagHost() {
  if (hostTags.empty()) return;
  std::vector<api_client::Tag> list = hostTagList();
  // Built before the list is moved into the payload below. The tags a and b are logged as "[{a }
  // {b }]", the inner space coming from the empty values.
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) text += ' ';
    text += "{" + list[i].Key + " " + list[i].Value + "}";
  }
  log::Println("Host tagged as:", text + "]");
  std::shared_ptr<tags::TagQueue> q = F().tagSyncer->AddSource("HostTags");
  api_client::TagsPayload payload;
  payload.Additions = std::move(list);
  // States outright that nothing is to be removed.
  payload.Removals = std::vector<std::string>{};
  q->Send(std::move(payload));
  // Host tags don't change while the agent runs, so this source sends one payload and ends.
  q->Close();
}

}  // namespace startup

// To be called once, after the program has set its name. The order is part of the behaviour: a
// step that uses an option belongs after fetchConfigFromApi, and one that uses the client after
// makeApiClient. Later steps also rely on the log destination, the process lock and the signal
// handling being in place.
void ConfigInit() {
  using namespace startup;
  seedRandom();
  requireProgramName();
  hideOptions();
  registerOptions();
  readOptions();
  requireApiToken();
  // Placed ahead of the steps that start tasks, so that their threads inherit the mask.
  pinToOneProcessor();
  makeApiClient();
  setUpNetwork();
  fetchConfigFromApi();
  clampSampleLengths();
  applyDryRunAndTimerDefaults();
  chooseLogOutput();
  setLogLevel();
  lockProcess();
  checkTagsSyncMode();
  logStartup();
  startSignalListener();
  startStandardSignalHandler();
  reportConfig();
  startProfiling();
  checkIn();
  fillAggregatorAddresses();
  buildMarker();
  fillRunOptions();
  readSampleTextWhitelist();
  setUpBindingNamespace();
  clampMaxDigestLength();
  handWordListsToDigester();
  setColumnStripping();
  setDigestProtection();
  setCommentSampling();
  announceSampling();
  makePatternFilter();
  expandCredentialsFile();
  startGlobalTicker();
  tagHost();
}

}  // namespace zq::agents::metricagent
