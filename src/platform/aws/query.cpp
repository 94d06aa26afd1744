/*
 * Builds form-encoded requests, sends them through CallSigned and reads the XML that comes back.
 * CallQuery encodes the parameters, supplies the parser for error bodies and parses a successful
 * reply; CallQueryResult goes on to find the result element. Documents are held by unique_ptr
 * because pugixml nodes are handles into their document and must not outlive it.
 */
#include "platform/aws/query.h"

#include "base/text.h"

namespace zq::platform::aws {

void AddQueryList(QueryParams& params, std::string_view name, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    params.emplace_back(base::Sprintf("%s.member.%d", name, i + 1), values[i]);
  }
}

std::string EncodeQueryBody(std::string_view action, std::string_view version, const QueryParams& params) {
  std::string body = "Action=" + base::QueryEscape(action) + "&Version=" + base::QueryEscape(version);
  // Escaping keys as well as values keeps an & or = inside either from being taken for a
  // separator.
  for (const auto& [k, v] : params) body += "&" + base::QueryEscape(k) + "=" + base::QueryEscape(v);
  return body;
}

ServiceError ParseQueryError(std::string_view body) {
  ServiceError e;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return e;
  pugi::xml_node error;
  if (pugi::xml_node r = doc.child("ErrorResponse")) {
    error = r.child("Error");
    e.request_id = r.child_value("RequestId");
  } else if (pugi::xml_node r = doc.child("Response")) {
    // XML names are case-sensitive, and the two error forms spell the request id element
    // differently.
    error = r.child("Errors").child("Error");
    e.request_id = r.child_value("RequestID");
  }
  // On a null node child_value gives an empty string, so a body with neither root element needs no
  // test here.
  e.type = error.child_value("Code");
  e.message = error.child_value("Message");
  return e;
}

base::Result<std::unique_ptr<pugi::xml_document>> ParseQueryReply(std::string_view body) {
  auto doc = std::make_unique<pugi::xml_document>();
  pugi::xml_parse_result r = doc->load_buffer(body.data(), body.size());
  if (!r) return base::Error(std::string("reply is not XML: ") + r.description());
  return doc;
}

pugi::xml_node QueryResult(const pugi::xml_document& doc, std::string_view action) {
  std::string a(action);
  // A missing response element gives a null node, and asking that for a child gives a null node
  // again.
  return doc.child((a + "Response").c_str()).child((a + "Result").c_str());
}

base::Result<std::unique_ptr<pugi::xml_document>> CallQuery(Config& cfg, const QueryService& svc,
                                                            std::string_view action, const QueryParams& params,
                                                            int max_attempts) {
  SignedCall call{svc.id,
                  svc.signing_name,
                  svc.endpoint_prefix,
                  std::string(action),
                  {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                  EncodeQueryBody(action, svc.api_version, params),
                  max_attempts,
                  [](const http::Response& resp) { return ParseQueryError(resp.body); }};
  auto r = CallSigned(cfg, call);
  if (!r.ok()) return r.error();
  auto doc = ParseQueryReply(r->body);
  // ParseQueryReply knows neither service nor action, so its error gets them here; an error from
  // CallSigned is passed on unchanged.
  if (!doc.ok()) return doc.error().Wrap(svc.id + " " + call.operation);
  return std::move(*doc);
}

base::Result<QueryAnswer> CallQueryResult(Config& cfg, const QueryService& svc, std::string_view action,
                                          const QueryParams& params, int max_attempts) {
  auto doc = CallQuery(cfg, svc, action, params, max_attempts);
  if (!doc.ok()) return doc.error();
  QueryAnswer answer{std::move(*doc), {}};
  // Moving the unique_ptr does not move the document itself, so this node stays valid when answer
  // is returned.
  answer.result = QueryResult(*answer.doc, action);
  if (!answer.result) {
    std::string a(action);
    return base::Error(svc.id + " " + a + ": reply holds no " + a + "Result");
  }
  return answer;
}

}  // namespace zq::platform::aws
