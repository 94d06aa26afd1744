/*
 * Sets up the API client's headers and base address and keeps its traffic statistics. Each client
 * counts its own requests and bytes under its own lock and is listed in a process-wide registry
 * while it lives. On destruction its counts move to a retired total, so the process-wide GetStats
 * can add that total to the live clients. Where both locks are needed, the registry's is taken
 * first.
 */
#include "api-client/client.h"

#include <algorithm>

namespace zq::api_client {

namespace {
TextSetting& Uri() {
  static auto* uri = new TextSetting(kDefaultApiURI);
  return *uri;
}

// Every live client, for the process-wide statistics.
std::mutex& ClientsMux() {
  static std::mutex mu;
  return mu;
}

std::vector<Client*>& Clients() {
  static auto* clients = new std::vector<Client*>();
  return *clients;
}

// What clients already gone had counted: the process totals are cumulative
// and must not fall when a client is destroyed.
Stats& Retired() {
  static auto* retired = new Stats();
  return *retired;
}

void AddTo(Stats& total, const Stats& s) {
  total.requests += s.requests;
  total.bytes += s.bytes;
  for (const auto& [k, n] : s.bytesPerKey) total.bytesPerKey[k] += n;
}

}  // namespace

std::string ApiURI() { return Uri().Get(); }

void SetApiURI(std::string uri) { Uri().Set(std::move(uri)); }

// "/hosts/7/config" gives "hosts"; "/", "//x" and a path without a leading slash give "_".
std::string statsKey(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return "_";
  std::string_view rest = path.substr(1);
  size_t slash = rest.find('/');
  std::string_view key = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  return key.empty() ? "_" : std::string(key);
}

// The address is passed as a function that reads ApiURI when called, so a later SetApiURI is seen.
// The base class is built before token_, so the header copies the token before it is moved away.
Client::Client(std::string token)
    : Engine(Style{[] { return ApiURI() + "/" + std::string(kApiVersion); },
                   "api-client does not follow HTTP redirects", true},
             TextMap{
                 {"Accept", "application/json"},
                 {"Cache-Control", "no-cache, no-store"},
                 {"Pragma", "no-cache"},
                 {"Authorization", "Bearer " + token},
                 {"User-Agent", "kavrimot-go-api-client/" + std::string(kClientVersion)},
             }),
      token_(std::move(token)) {
  std::lock_guard<std::mutex> lock(ClientsMux());
  Clients().push_back(this);
}

Client::~Client() {
  std::lock_guard<std::mutex> lock(ClientsMux());
  auto& c = Clients();
  c.erase(std::remove(c.begin(), c.end(), this), c.end());
  // Done under the same lock as the removal, so a concurrent total counts this client exactly
  // once. GetStats here is the member; the process-wide one would lock the registry again.
  AddTo(Retired(), GetStats());
}

// A request without bytes raises the request count but adds no key to the map.
void Client::Count(std::string_view path, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(statsMux_);
  ++requestCount_;
  if (bytes > 0) bytesSent_[statsKey(path)] += bytes;
}

Stats Client::GetStats() const {
  std::lock_guard<std::mutex> lock(statsMux_);
  Stats s;
  s.requests = requestCount_;
  s.bytesPerKey = bytesSent_;
  for (const auto& [_, n] : bytesSent_) s.bytes += n;
  return s;
}

// If a destroyed client made 3 requests and a live one 2, the total is 5.
Stats GetStats() {
  std::lock_guard<std::mutex> lock(ClientsMux());
  Stats total = Retired();
  for (const Client* c : Clients()) AddTo(total, c->GetStats());
  return total;
}

}  // namespace zq::api_client
