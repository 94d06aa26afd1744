#include "platform/aws/rds.h"

#include "base/text.h"

namespace zq::platform::aws {
namespace {

base::Result<int64_t> IntMember(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return int64_t{0};
  auto v = base::ParseInt(base::TrimSpace(n.child_value()), 10, 64);
  if (!v.ok()) return base::Error(std::string(name) + " is not a number");
  return *v;
}

std::optional<std::string> TextMember(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return std::string(n.child_value());
}

base::Result<DownloadDBLogFilePortionOutput> DecodePortion(const pugi::xml_document& doc) {
  pugi::xml_node r = QueryResult(doc, "DownloadDBLogFilePortion");
  if (!r) return base::Error("reply holds no DownloadDBLogFilePortionResult");
  DownloadDBLogFilePortionOutput out;
  out.LogFileData = TextMember(r, "LogFileData");
  out.Marker = TextMember(r, "Marker");
  if (auto p = TextMember(r, "AdditionalDataPending")) {
    std::string_view v = base::TrimSpace(*p);
    if (v == "true") {
      out.AdditionalDataPending = true;
    } else if (v == "false") {
      out.AdditionalDataPending = false;
    } else {
      return base::Error("AdditionalDataPending is not true or false");
    }
  }
  return out;
}

}  // namespace

const QueryService& RdsClient::Service() {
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
  auto doc = CallQuery(*cfg_, Service(), "DescribeDBLogFiles", p, max_attempts_);
  if (!doc.ok()) return doc.error();

  const std::string what = "RDS DescribeDBLogFiles: ";
  pugi::xml_node r = QueryResult(**doc, "DescribeDBLogFiles");
  if (!r) return base::Error(what + "reply holds no DescribeDBLogFilesResult");
  DescribeDBLogFilesOutput out;
  out.Marker = r.child_value("Marker");
  for (pugi::xml_node d : r.child("DescribeDBLogFiles").children("DescribeDBLogFilesDetails")) {
    DescribeDBLogFilesDetails x;
    x.LogFileName = d.child_value("LogFileName");
    auto written = IntMember(d, "LastWritten");
    auto size = IntMember(d, "Size");
    if (!written.ok()) return written.error().Wrap("RDS DescribeDBLogFiles");
    if (!size.ok()) return size.error().Wrap("RDS DescribeDBLogFiles");
    x.LastWritten = *written;
    x.Size = *size;
    out.DescribeDBLogFiles.push_back(std::move(x));
  }
  return out;
}

base::Result<DownloadDBLogFilePortionOutput> DecodeDownloadDBLogFilePortion(std::string_view xml) {
  auto doc = ParseQueryReply(xml);
  if (!doc.ok()) return doc.error();
  return DecodePortion(**doc);
}

base::Result<DownloadDBLogFilePortionOutput> RdsClient::DownloadDBLogFilePortion(
    const DownloadDBLogFilePortionInput& in) {
  QueryParams p{{"DBInstanceIdentifier", in.DBInstanceIdentifier}, {"LogFileName", in.LogFileName}};
  if (!in.Marker.empty()) p.emplace_back("Marker", in.Marker);
  if (in.NumberOfLines != 0) p.emplace_back("NumberOfLines", std::to_string(in.NumberOfLines));
  auto doc = CallQuery(*cfg_, Service(), "DownloadDBLogFilePortion", p, max_attempts_);
  if (!doc.ok()) return doc.error();
  auto out = DecodePortion(**doc);
  if (!out.ok()) return out.error().Wrap("RDS DownloadDBLogFilePortion");
  return out;
}

}  // namespace zq::platform::aws
