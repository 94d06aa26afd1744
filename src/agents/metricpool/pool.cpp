/*
 * Keeps the last value per name in a hash map behind one mutex. Update stamps an entry, and Sample
 * checks each stamp, copying out fresh entries and erasing stale ones in the same pass, so names
 * no longer updated are cleared out.
 */
#include "agents/metricpool/pool.h"

#include <mutex>
#include <unordered_map>

namespace zq::agents::metricpool {
namespace {

class MetricPool final : public Pool {
 public:
  explicit MetricPool(Config config)
      : hostId_(config.HostID), timeout_(config.MetricTimeout), now_(std::move(config.Now)) {}

  void Update(const std::string& name, uint8_t type, double value) override {
    std::lock_guard<std::mutex> lock(mu_);
    Entry& e = entries_[name];
    e.metricType = type;
    e.value = value;
    e.lastUpdated = Now();
  }

  core::telemetry::Sample Sample() override {
    const base::WallTime now = Now();
    const base::WallTime cutoff = now - timeout_;
    core::telemetry::Sample s;
    s.Host = hostId_;
    s.Timestamp = core::ts::FromTime(now);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Strict: with a timeout of 360s an entry is kept at 359s and erased at exactly 360s.
      if (it->second.lastUpdated > cutoff) {
        s.Add({it->first, it->second.value, it->second.metricType});
        ++it;
      } else {
        it = entries_.erase(it);
      }
    }
    return s;
  }

 private:
  struct Entry {
    uint8_t metricType = 0;
    double value = 0;
    base::WallTime lastUpdated;
  };

  // Update calls this with mu_ held and Sample without it, so a given Now must not call the pool
  // and must bear concurrent calls.
  base::WallTime Now() const { return now_ ? now_() : base::DefaultClock().Now(); }

  const uint64_t hostId_;
  const base::Duration timeout_;
  const std::function<base::WallTime()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace

std::unique_ptr<Pool> New(Config config) { return std::make_unique<MetricPool>(std::move(config)); }

}  // namespace zq::agents::metricpool
