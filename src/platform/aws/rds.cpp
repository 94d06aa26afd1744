/*
 * Turns RDS operations into Query calls and their XML results into plain structs. Each client
 * method puts its input into parameters, sends them with the shared Service() descriptor and the
 * client's attempt limit, and copies what it needs out of the reply document. Log portions take a
 * path of their own through DecodePortion, which also serves reply bodies the caller already
 * holds. A malformed number or flag fails the whole call, whereas an absent member becomes empty,
 * zero or none. Paging is left to the caller, who passes the Marker of one reply into the next
 * input.
 */
#include "platform/aws/rds.h"

#include <type_traits>

#include "base/text.h"

namespace zq::platform::aws {
namespace {

// An absent element reads as 0, so a caller that must tell the two apart has to test for the
// element first. The error names the member but leaves out its text.
base::Result<int64_t> IntMember(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return int64_t{0};
  auto v = base::ParseInt(base::TrimSpace(n.child_value()), 10, 64);
  if (!v.ok()) return base::Error(std::string(name) + " is not a number");
  return *v;
}

// The test is on the element, not on its text: an empty Marker element gives an empty string, a
// missing one gives none.
std::optional<std::string> TextMember(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return std::string(n.child_value());
}

// Only the lower-case words count once blanks are trimmed. "True", "1" or an empty element is an
// error, while a missing element is none.
base::Result<std::optional<bool>> BoolMember(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return std::optional<bool>();
  std::string_view v = base::TrimSpace(n.child_value());
  if (v == "true") return std::optional<bool>(true);
  if (v == "false") return std::optional<bool>(false);
  return base::Error(std::string(name) + " is not true or false");
}

// name:"value" for each member present, blank-separated.
class Dump {
 public:
  explicit Dump(std::string type) : out_(std::move(type) + "{") {}
  template <class T>
  Dump& Add(const char* name, const std::optional<T>& v) {
    // Skipping an absent member leaves first_ as it is, so the commas come out right whichever
    // members are missing: with Engine unset and MultiAZ true, a cluster gives
    // DBCluster{MultiAZ:true}.
    if (!v) return *this;
    if (!first_) out_ += ", ";
    first_ = false;
    // The branch must be chosen at compile time, since std::to_string does not accept a string.
    // bool has its own branch because to_string would print it as 1 or 0.
    if constexpr (std::is_same_v<T, std::string>) {
      out_ += base::Sprintf("%s:%q", name, *v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += std::string(name) + ":" + (*v ? "true" : "false");
    } else {
      out_ += std::string(name) + ":" + std::to_string(*v);
    }
    return *this;
  }
  // The closing brace goes into the returned copy only, so out_ can still take more members.
  std::string String() const { return out_ + "}"; }

 private:
  std::string out_;
  bool first_ = true;
};

// Errors leave here without service or action, and a caller that wants them adds them. The result
// element is looked up here because both callers hold only a parsed document.
base::Result<DownloadDBLogFilePortionOutput> DecodePortion(const pugi::xml_document& doc) {
  pugi::xml_node r = QueryResult(doc, "DownloadDBLogFilePortion");
  if (!r) return base::Error("reply holds no DownloadDBLogFilePortionResult");
  DownloadDBLogFilePortionOutput out;
  out.LogFileData = TextMember(r, "LogFileData");
  out.Marker = TextMember(r, "Marker");
  auto pending = BoolMember(r, "AdditionalDataPending");
  if (!pending.ok()) return pending.error();
  out.AdditionalDataPending = *pending;
  return out;
}

}  // namespace

const QueryService& RdsClient::Service() {
  // A function-local static is built once, on first use, and the language makes that
  // initialisation thread-safe.
  static const QueryService svc{"RDS", "rds", "rds", "2014-10-31"};
  return svc;
}

RdsClient::RdsClient(std::shared_ptr<Config> cfg) : cfg_(std::move(cfg)) {}

base::Result<DescribeDBLogFilesOutput> RdsClient::DescribeDBLogFiles(const DescribeDBLogFilesInput& in) {
  QueryParams p{{"DBInstanceIdentifier", in.DBInstanceIdentifier}};
  if (!in.FilenameContains.empty()) p.emplace_back("FilenameContains", in.FilenameContains);
  if (in.FileLastWritten != 0) p.emplace_back("FileLastWritten", std::to_string(in.FileLastWritten));
  if (in.MaxRecords != 0) p.emplace_back("MaxRecords", std::to_string(in.MaxRecords));
  if (!in.Marker.empty()) p.emplace_back("Marker", in.Marker);
  auto answer = CallQueryResult(*cfg_, Service(), "DescribeDBLogFiles", p, max_attempts_);
  if (!answer.ok()) return answer.error();
  pugi::xml_node r = answer->result;
  DescribeDBLogFilesOutput out;
  // A missing Marker reads as an empty string, the same as the last page.
  out.Marker = r.child_value("Marker");
  // The list element inside the result bears the same name as the operation. If it is missing, the
  // loop runs zero times and the output is an empty list, not an error.
  for (pugi::xml_node d : r.child("DescribeDBLogFiles").children("DescribeDBLogFilesDetails")) {
    DescribeDBLogFilesDetails x;
    x.LogFileName = d.child_value("LogFileName");
    auto written = IntMember(d, "LastWritten");
    auto size = IntMember(d, "Size");
    // Both numbers are decoded before either is checked, so if both are bad the error names
    // LastWritten. One bad entry also discards the files gathered before it.
    if (!written.ok()) return written.error().Wrap("RDS DescribeDBLogFiles");
    if (!size.ok()) return size.error().Wrap("RDS DescribeDBLogFiles");
    x.LastWritten = *written;
    x.Size = *size;
    out.DescribeDBLogFiles.push_back(std::move(x));
  }
  return out;
}

std::string DBInstance::String() const {
  return Dump("DBInstance")
      .Add("DBInstanceIdentifier", DBInstanceIdentifier)
      .Add("DBInstanceClass", DBInstanceClass)
      .Add("Engine", Engine)
      .Add("EngineVersion", EngineVersion)
      .Add("EnhancedMonitoringResourceArn", EnhancedMonitoringResourceArn)
      .Add("MonitoringInterval", MonitoringInterval)
      .String();
}

// DBClusterArn is left out of the text, as the ARN is for an instance.
std::string DBCluster::String() const {
  return Dump("DBCluster")
      .Add("DBClusterIdentifier", DBClusterIdentifier)
      .Add("Engine", Engine)
      .Add("EngineVersion", EngineVersion)
      .Add("MultiAZ", MultiAZ)
      .String();
}

base::Result<DescribeDBInstancesOutput> RdsClient::DescribeDBInstances(const DescribeDBInstancesInput& in) {
  auto answer = CallQueryResult(*cfg_, Service(), "DescribeDBInstances",
                                {{"DBInstanceIdentifier", in.DBInstanceIdentifier}}, max_attempts_);
  if (!answer.ok()) return answer.error();
  const std::string what = "RDS DescribeDBInstances";
  pugi::xml_node r = answer->result;
  DescribeDBInstancesOutput out;
  // A result without instances succeeds with an empty vector, so callers must check it before
  // taking the first element.
  for (pugi::xml_node d : r.child("DBInstances").children("DBInstance")) {
    DBInstance x;
    x.DBInstanceIdentifier = TextMember(d, "DBInstanceIdentifier");
    x.DBInstanceClass = TextMember(d, "DBInstanceClass");
    x.Engine = TextMember(d, "Engine");
    x.EngineVersion = TextMember(d, "EngineVersion");
    x.EnhancedMonitoringResourceArn = TextMember(d, "EnhancedMonitoringResourceArn");
    x.DBInstanceArn = TextMember(d, "DBInstanceArn");
    // IntMember would turn a missing element into 0; testing for it first keeps "not reported"
    // apart from an interval of 0.
    if (d.child("MonitoringInterval")) {
      auto v = IntMember(d, "MonitoringInterval");
      if (!v.ok()) return v.error().Wrap(what);
      x.MonitoringInterval = *v;
    }
    out.DBInstances.push_back(std::move(x));
  }
  return out;
}

base::Result<DescribeDBClustersOutput> RdsClient::DescribeDBClusters(const DescribeDBClustersInput& in) {
  auto answer = CallQueryResult(*cfg_, Service(), "DescribeDBClusters",
                                {{"DBClusterIdentifier", in.DBClusterIdentifier}}, max_attempts_);
  if (!answer.ok()) return answer.error();
  const std::string what = "RDS DescribeDBClusters";
  pugi::xml_node r = answer->result;
  DescribeDBClustersOutput out;
  for (pugi::xml_node d : r.child("DBClusters").children("DBCluster")) {
    DBCluster x;
    x.DBClusterIdentifier = TextMember(d, "DBClusterIdentifier");
    x.Engine = TextMember(d, "Engine");
    x.EngineVersion = TextMember(d, "EngineVersion");
    x.DBClusterArn = TextMember(d, "DBClusterArn");
    auto multi = BoolMember(d, "MultiAZ");
    // A missing MultiAZ passes and stays unset. Any text other than true or false ends the call,
    // and the clusters read so far are dropped with it.
    if (!multi.ok()) return multi.error().Wrap(what);
    x.MultiAZ = *multi;
    out.DBClusters.push_back(std::move(x));
  }
  return out;
}

base::Result<ListTagsForResourceOutput> RdsClient::ListTagsForResource(const ListTagsForResourceInput& in) {
  auto answer =
      CallQueryResult(*cfg_, Service(), "ListTagsForResource", {{"ResourceName", in.ResourceName}}, max_attempts_);
  if (!answer.ok()) return answer.error();
  pugi::xml_node r = answer->result;
  ListTagsForResourceOutput out;
  for (pugi::xml_node t : r.child("TagList").children("Tag")) {
    // Tags keep the order of the reply, and repeated keys are kept too. A Tag without a Value gets
    // an empty string, so the two cases look alike to the caller.
    out.TagList.push_back({t.child_value("Key"), t.child_value("Value")});
  }
  return out;
}

base::Result<DownloadDBLogFilePortionOutput> DecodeDownloadDBLogFilePortion(std::string_view xml) {
  auto doc = ParseQueryReply(xml);
  if (!doc.ok()) return doc.error();
  // The fields are copied into strings of their own, so the output stays valid after doc is
  // destroyed on return.
  return DecodePortion(**doc);
}

base::Result<DownloadDBLogFilePortionOutput> RdsClient::DownloadDBLogFilePortion(
    const DownloadDBLogFilePortionInput& in) {
  QueryParams p{{"DBInstanceIdentifier", in.DBInstanceIdentifier}, {"LogFileName", in.LogFileName}};
  if (!in.Marker.empty()) p.emplace_back("Marker", in.Marker);
  if (in.NumberOfLines != 0) p.emplace_back("NumberOfLines", std::to_string(in.NumberOfLines));
  // CallQuery is enough here, since DecodePortion finds the result element itself.
  auto doc = CallQuery(*cfg_, Service(), "DownloadDBLogFilePortion", p, max_attempts_);
  if (!doc.ok()) return doc.error();
  auto out = DecodePortion(**doc);
  // Only decoding errors need the prefix; those of CallQuery already name the service and the
  // action.
  if (!out.ok()) return out.error().Wrap("RDS DownloadDBLogFilePortion");
  return out;
}

}  // namespace zq::platform::aws
