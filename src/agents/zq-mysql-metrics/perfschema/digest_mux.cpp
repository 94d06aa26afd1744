/*
 * Holds one process-wide mutex and one verb map, each created on first use and never destroyed, so
 * tasks still running at exit can use them.
 */
#include "agents/zq-mysql-metrics/perfschema/digest_mux.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

std::mutex& digestMux() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace

DigestUnlock lockDigest() { return DigestUnlock(std::unique_lock<std::mutex>(digestMux())); }

std::string VerbMap::get(uint64_t id) const {
  std::shared_lock l(mu_);
  auto it = verbs_.find(id);
  return it == verbs_.end() ? std::string() : it->second;
}

bool VerbMap::known(uint64_t id) const {
  std::shared_lock l(mu_);
  return verbs_.count(id) != 0;
}

size_t VerbMap::len() const {
  std::shared_lock l(mu_);
  return verbs_.size();
}

void VerbMap::set(uint64_t id, std::string verb) {
  std::unique_lock l(mu_);
  verbs_[id] = std::move(verb);
}

void VerbMap::reset() {
  // Declared before the lock, so it is destroyed after it: the old entries are freed once readers
  // can go on.
  std::unordered_map<uint64_t, std::string> empty;
  std::unique_lock l(mu_);
  verbs_.swap(empty);
}

VerbMap& zqIdToVerbType() {
  static VerbMap* m = new VerbMap();
  return *m;
}

}  // namespace zq::agents::zq_mysql_metrics::perfschema
