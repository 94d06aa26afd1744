// Set-up: the resource, the descriptors, the names, the pollers.
#include <map>

#include "agents/gcp/internal.h"
#include "base/task.h"
#include "base/text.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"
#include "platform/gcp/status.h"

namespace zq::agents::gcp {
namespace {

using namespace std::chrono_literals;

// The factor turns a point's raw value into the unit that the metric's name promises: times become
// microseconds (a day is 86400 s x 1000000 = 86400000000) and ratios become percent (0.5 x 100 =
// 50). Keys are units with their annotations already stripped. Keep them in step with
// convertGCMetricNameToQVX: a unit known there but absent here gets factor 0, and its metric is
// skipped.
const std::map<std::string, double>& unitFactors() {
  static const auto* m = new std::map<std::string, double>{
      {"", 1}, {"1", 1}, {"us", 1}, {"ms", 1000}, {"s", 1000000}, {"d", 86400000000.0}, {"By", 1}, {"10^2.%", 100},
  };
  return *m;
}

// The adaptors check the kind of each point as well as the descriptor's type: a point that carries
// another kind counts as 0 instead of reading the wrong field.
double adaptDouble(const pgcp::TypedValue& v) { return v.kind == pgcp::TypedValue::kDouble ? v.double_value : 0; }
double adaptInt64(const pgcp::TypedValue& v) {
  return v.kind == pgcp::TypedValue::kInt64 ? static_cast<double>(v.int64_value) : 0;
}
double adaptBool(const pgcp::TypedValue& v) { return v.kind == pgcp::TypedValue::kBool && v.bool_value ? 1 : 0; }

// The four values of a descriptor as every decision line shows them.
std::string describe(const PlainMetricDescriptor& d, const std::string& name) {
  // An empty name means the metric was turned away before its name mattered, so the arrow part is
  // left out.
  std::string head = name.empty() ? base::Quote(d.Type) : base::Sprintf("%q (->%q)", d.Type, name);
  return base::Sprintf("%s  VALUETYPE:%q  UNIT:%q  KIND:%q", head, d.ValueType, d.Unit, d.MetricKind);
}

}  // namespace

const std::vector<std::string>& metricPrefixes(MonitoredResourceType t) {
  // Allocated once and never freed, so the references handed out stay valid until the process
  // ends. getMetricList and unknown types depend on this function returning a reference, hence the
  // static empty vector too.
  static const auto* table = new std::map<MonitoredResourceType, std::vector<std::string>>{
      {kComputeEngineInstance,
       {std::string("monitoring.") + kGoogleAPIDomain + "/", std::string("compute.") + kGoogleAPIDomain + "/"}},
      {kCloudSQLDatabase, {std::string("cloudsql.") + kGoogleAPIDomain + "/"}},
  };
  static const std::vector<std::string> none;
  auto it = table->find(t);
  return it == table->end() ? none : it->second;
}

// Cuts out each "{...}" annotation, so "By{disk}" becomes "By" and "{request}" becomes the empty
// unit, which counts as a plain number.
base::Result<std::string> normalizeUnit(const std::string& unit) {
  std::string u = unit;
  for (size_t open; (open = u.find('{')) != std::string::npos;) {
    // The search starts at the front of the string, so "a}b{c}" finds its "}" at 1 before the "{"
    // at 3 and is an error, as is a "{" that is never closed.
    size_t close = u.find('}');
    if (close == std::string::npos || close < open) return base::Error("invalid annotation");
    u.erase(open, close - open + 1);
  }
  return u;
}

// Builds the agent's name from service, path and unit:
// "cloudsql.googleapis.com/database/cpu/utilization" in "10^2.%" becomes
// "gcp.apis.cloudsql.database.cpu.utilization.percent". An empty result means the metric cannot be
// named, and monitorWith then skips it.
std::string convertGCMetricNameToQVX(const std::string& metricType, const std::string& unit) {
  size_t slash = metricType.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == metricType.size()) return "";
  std::string serviceDomain = metricType.substr(0, slash);
  std::string path = metricType.substr(slash + 1);
  size_t dot = serviceDomain.find('.');
  if (dot == std::string::npos || dot == 0) return "";
  // Exactly one label may stand before the domain: "a.b.googleapis.com" leaves "b.googleapis.com"
  // here and is refused.
  if (serviceDomain.substr(dot + 1) != kGoogleAPIDomain) return "";
  std::string base = core::telemetry::ScrubMetricName("gcp.apis." + serviceDomain.substr(0, dot) + "." +
                                                      base::ReplaceAll(path, "/", "."));
  // Slashes have become dots by now, so this catches empty path segments, such as those in
  // "database//cpu" or "database/".
  if (base.ends_with('.') || base.find("..") != std::string::npos) return "";
  auto u = normalizeUnit(unit);
  if (!u.ok()) return "";
  const std::string& n = *u;
  if (n.empty() || n == "1") return base;
  // The four time units share one suffix because getUnitFactor scales each of them to
  // microseconds.
  if (n == "s" || n == "d" || n == "ms" || n == "us") return base + ".time_us";
  if (n == "By") {
    // Looks at the last segment alone: "disk.bytes_used" keeps its name, while "bytes.used" still
    // gets the suffix.
    std::string last = base.substr(base.rfind('.') + 1);
    return last.find("bytes") != std::string::npos ? base : base + ".bytes";
  }
  if (n == "10^2.%") return base + ".percent";
  return "";
}

// 0 stands for a malformed or unknown unit; no entry of the table is 0, so the caller can test for
// it.
double getUnitFactor(const std::string& unit) {
  auto u = normalizeUnit(unit);
  if (!u.ok()) return 0;
  auto it = unitFactors().find(*u);
  return it == unitFactors().end() ? 0 : it->second;
}

ValueAdaptor getTypeAdaptor(const std::string& valueType) {
  if (valueType == "DOUBLE") return adaptDouble;
  if (valueType == "INT64") return adaptInt64;
  if (valueType == "BOOL") return adaptBool;
  return nullptr;
}

// Collects the descriptors prefix by prefix. One 10-second limit covers the whole listing, not
// each prefix, and an error part way discards what was gathered so far.
base::Result<std::vector<PlainMetricDescriptor>> getMetricList(const base::Context& ctx, pgcp::MetricClient& client,
                                                               const std::string& projectID,
                                                               MonitoredResourceType resourceType) {
  const auto& prefixes = metricPrefixes(resourceType);
  if (prefixes.empty()) return base::Errorf("unsupported resourceType %v", resourceType);
  base::Context listing = ctx.WithTimeout(10s);
  std::vector<PlainMetricDescriptor> out;
  pgcp::ListMetricDescriptorsRequest req{"projects/" + projectID, ""};
  for (const auto& prefix : prefixes) {
    req.filter = base::Sprintf("metric.type=starts_with(%q)", prefix);
    auto it = client.ListMetricDescriptors(listing, req);
    while (true) {
      // Next has three outcomes: an error, an empty value at the end of the listing, or a
      // descriptor.
      auto d = it.Next();
      if (!d.ok()) {
        listing.Cancel();
        return base::Errorf("ListMetricDescriptors Next() err=%q for %q", d.error().text(), req.String());
      }
      if (!*d) break;
      out.push_back({(*d)->type, (*d)->unit, (*d)->value_type, (*d)->metric_kind});
    }
  }
  listing.Cancel();
  return out;
}

// Runs the whole life of the monitor: fill in the resource, list the metrics, start the pollers,
// send until the context ends, then join. The pollers and the watcher hold references to locals of
// this function, so it must not return while one of them runs.
base::Error monitorWith(const base::Context& parent, const pgcp::ClientOptions& options, uint64_t host,
                        std::string projectID, MonitoredResourceType resourceType, std::string resourceID,
                        base::Chan<core::telemetry::Sample>& samples, std::shared_ptr<checkin::State> state) {
  ResourceDescriptor rd{std::move(projectID), resourceType, std::move(resourceID)};
  log::Printf("Stackdriver configured to monitor ProjectID=%q ResourceType=%v ResourceID=%q", rd.ProjectID,
              rd.ResourceType, rd.ResourceID);
  // A child context lets this run stop its own tasks without ending the caller's context; the
  // guard below cancels it on the early error returns as well.
  base::Context ctx = parent.WithCancel();
  struct CancelOnReturn {
    base::Context c;
    ~CancelOnReturn() { c.Cancel(); }
  } cancelOnReturn{ctx};

  auto made = pgcp::MetricClient::New(options);
  if (!made.ok()) return base::Errorf("StackDriver NewMetricClient failed: %s", made.error());
  std::unique_ptr<pgcp::MetricClient> client = std::move(*made);
  base::Clock& clock = options.clock ? *options.clock : base::DefaultClock();
  auto rest = std::make_shared<pgcp::Rest>(options.transport, clock);
  pgcp::CredentialsEnv env{options.getenv ? options.getenv : pgcp::ProcessEnv(), rest};

  if (rd.ProjectID.empty()) {
    // The credentials in use name their project first; only a credentials
    // file without one sends us to the application-default lookup.
    std::shared_ptr<pgcp::Credentials> found = std::make_shared<pgcp::Credentials>(client->credentials());
    if (!options.credentials_file.empty() && found->project_id.empty()) {
      auto lookup = pgcp::FindDefaultCredentials(env);
      if (!lookup.ok()) {
        client->Close();
        return lookup.error();
      }
      found = *lookup;
    }
    if (!found) {
      client->Close();
      return base::Error("StackDriver unknown ProjectID (oauth2 nil)");
    }
    // Trimmed first, so a project id made of spaces is reported as blank instead of being put into
    // requests.
    rd.ProjectID = std::string(base::TrimSpace(found->project_id));
    if (rd.ProjectID.empty()) {
      client->Close();
      return base::Error("StackDriver unknown ProjectID (oauth2 blank)");
    }
    log::Printf("StackDriver ProjectID defaults to %q", rd.ProjectID);
  }

  // A failed or blank lookup is logged but does not stop the set-up; the resource id then stays
  // empty.
  if (rd.ResourceID.empty() && rd.ResourceType == kComputeEngineInstance) {
    pgcp::Metadata metadata(env);
    auto name = metadata.InstanceName(ctx);
    if (!name.ok()) {
      log::Warnln("StackDriver cannot read the instance name from the metadata server:", name.error());
    } else if (std::string n(base::TrimSpace(*name)); !n.empty()) {
      rd.ResourceID = n;
      log::Printf("StackDriver ResourceID defaults to %q", rd.ResourceID);
    } else {
      log::Println("StackDriver metadata server gave an empty instance name");
    }
  }

  auto list = getMetricList(ctx, *client, rd.ProjectID, rd.ResourceType);
  if (!list.ok()) {
    client->Close();
    return base::Errorf("getMetricList failed: %s", list.error());
  }

  base::WaitGroup pollers;
  std::vector<base::Task> tasks;
  int monitoring = 0;
  for (const auto& d : *list) {
    // The checks run from name to unit to value type, with registerMetric last because it creates
    // shared state: a metric refused earlier leaves none behind.
    std::string name = convertGCMetricNameToQVX(d.Type, d.Unit);
    if (name.empty()) {
      log::Warnf("StackDriver name conversion error for %s", describe(d, ""));
      continue;
    }
    double factor = getUnitFactor(d.Unit);
    if (factor <= 0) {
      log::Warnf("StackDriver unsupported unit for %s", describe(d, ""));
      continue;
    }
    ValueAdaptor adaptor = getTypeAdaptor(d.ValueType);
    if (adaptor == nullptr) {
      // Text and distributions have no single number to report, so they are passed over without a
      // warning.
      if (d.ValueType != "STRING" && d.ValueType != "DISTRIBUTION") {
        log::Warnf("StackDriver unsupported value type for %s", describe(d, ""));
      }
      continue;
    }
    if (!registerMetric(name, d.MetricKind)) {
      log::Warnf("StackDriver unsupported %s", describe(d, name));
      continue;
    }
    log::Debugf("StackDriver monitoring %s", describe(d, name));
    ++monitoring;
    // Counted before the task starts; otherwise the watcher could see a count of 0 and end the run
    // while pollers are still starting.
    pollers.Add();
    // The loop's own values are copied since they change or die with each round; ctx, client and
    // rd are held by reference and outlive the join.
    tasks.push_back(base::Spawn("gcp-poller", [&, type = d.Type, name, factor, adaptor] {
      monitorMetric(ctx, *client, rd, type, name, factor, adaptor);
      pollers.Done();
    }));
  }

  // Ends the run once the last poller is gone. With no accepted metric the wait is over at once,
  // so metricSender returns promptly and the caller gets no error.
  base::Task watcher = base::Spawn("gcp-watcher", [&] {
    pollers.Wait();
    ctx.Cancel();
  });
  log::Printf("StackDriver: found %d metrics; monitoring %d of them", list->size(), monitoring);

  metricSender(ctx, host, samples, *state);

  client->Close();
  // The 2 seconds decide which line is logged, nothing more; the joins below wait however long the
  // pollers take.
  if (waitTimeout(pollers, 2s)) {
    log::Println("StackDriver monitorMetric timeout");
  } else {
    log::Println("StackDriver monitorMetric finished");
  }
  // The context has ended, so every poller's request is being abandoned:
  // join them rather than leave them behind.
  for (auto& t : tasks) t.Join();
  // The watcher uses pollers and ctx by reference, so it too must be finished before they are
  // destroyed.
  watcher.Join();
  client->Close();
  return base::Error();
}

base::Error Monitor(const base::Context& ctx, const std::string& credsFile, uint64_t host, std::string projectID,
                    MonitoredResourceType resourceType, std::string resourceID,
                    base::Chan<core::telemetry::Sample>& samples, std::shared_ptr<checkin::State> state) {
  // With getenv and clock left unset, monitorWith falls back to the process environment and the
  // default clock.
  pgcp::ClientOptions options;
  options.credentials_file = credsFile;
  return monitorWith(ctx, options, host, std::move(projectID), resourceType, std::move(resourceID), samples,
                     std::move(state));
}

}  // namespace zq::agents::gcp
