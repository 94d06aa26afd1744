// The AWS Query protocol, spoken by RDS, EC2, STS and CloudWatch: a
// form-encoded POST of "Action", "Version" and the parameters, signed like
// every request (config.h), answered in XML.
//
//   QueryService rds{"RDS", "rds", "rds", "2014-10-31"};
//   QueryParams p{{"DBInstanceIdentifier", "db-1"}};
//   AddQueryList(p, "Filters.member.1.Values", {"a", "b"});   // ....member.1, .member.2
//   auto doc = CallQuery(cfg, rds, "DescribeDBLogFiles", p);
//   pugi::xml_node result = QueryResult(**doc, "DescribeDBLogFiles");
//   // or both at once, an absent result being an error:
//   auto answer = CallQueryResult(cfg, rds, "DescribeDBLogFiles", p);
//
// Both error forms are read: <ErrorResponse><Error><Code/><Message/> and
// EC2's <Response><Errors><Error><Code/><Message/>. XML is read with
// pugixml, which expands no DTD entities, so a reply can neither balloon
// nor reach a file. Request bodies hold only what the caller passed and the
// signature; nothing here logs. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "base/errors.h"
#include "platform/aws/config.h"

namespace zq::platform::aws {

struct QueryService {
  std::string id;               // "RDS": error texts and endpoint variables
  std::string signing_name;     // "rds"
  std::string endpoint_prefix;  // "rds"
  std::string api_version;      // "2014-10-31"
};

// Parameters in the order they are sent.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Appends a list as the numbered members "<name>.member.1", ".2", ...
void AddQueryList(QueryParams& params, std::string_view name, const std::vector<std::string>& values);

// "Action=...&Version=...&k=v...", every key and value form-escaped.
std::string EncodeQueryBody(std::string_view action, std::string_view version, const QueryParams& params);

// The service's error from an XML error reply (either form); empty fields
// when the body is not one.
ServiceError ParseQueryError(std::string_view body);

// Parses a reply body. Errors: "reply is not XML: <pugixml's reason>".
base::Result<std::unique_ptr<pugi::xml_document>> ParseQueryReply(std::string_view body);

// The <ActionResult> element of <ActionResponse>; an empty node when absent.
pugi::xml_node QueryResult(const pugi::xml_document& doc, std::string_view action);

// One call. `max_attempts` 0 takes the Config's; 1 turns retries off. Error
// texts: "<id> <action>: <cause>".
base::Result<std::unique_ptr<pugi::xml_document>> CallQuery(Config& cfg, const QueryService& svc,
                                                            std::string_view action, const QueryParams& params,
                                                            int max_attempts = 0);

// A reply and its <ActionResult> element, which points into `doc`.
struct QueryAnswer {
  std::unique_ptr<pugi::xml_document> doc;
  pugi::xml_node result;
};

// CallQuery, then QueryResult. Error texts: CallQuery's, and
// "<id> <action>: reply holds no <action>Result".
base::Result<QueryAnswer> CallQueryResult(Config& cfg, const QueryService& svc, std::string_view action,
                                          const QueryParams& params, int max_attempts = 0);

}  // namespace zq::platform::aws
