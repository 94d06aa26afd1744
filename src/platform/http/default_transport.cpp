#include "platform/http/default_transport.h"

#include <mutex>

namespace zq::platform::http {

namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const Transport>& Slot() {
  static auto* slot = new std::shared_ptr<const Transport>();  // never destroyed: tasks may outlive main
  return *slot;
}

class Ref final : public Transport {
 public:
  base::Error Apply(CURL* easy, const Request& request) const override {
    auto t = DefaultTransport();
    if (!t) return {};
    return t->Apply(easy, request);
  }
  CURLcode Perform(CURL* easy, const Request& request, std::string* error) const override {
    auto t = DefaultTransport();
    if (!t) return curl_easy_perform(easy);
    return t->Perform(easy, request, error);
  }
};

}  // namespace

std::shared_ptr<const Transport> DefaultTransport() {
  std::lock_guard<std::mutex> lock(Mu());
  return Slot();
}

std::shared_ptr<const Transport> SetDefaultTransport(std::shared_ptr<const Transport> t) {
  std::lock_guard<std::mutex> lock(Mu());
  std::swap(Slot(), t);
  return t;
}

std::shared_ptr<const Transport> DefaultTransportRef() {
  static auto ref = std::make_shared<const Ref>();
  return ref;
}

}  // namespace zq::platform::http
