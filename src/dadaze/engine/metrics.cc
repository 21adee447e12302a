/*
 * Keeps a process-wide map from name to metric, guarded by one mutex. Counter and Gauge both go
 * through Get, which creates a missing metric, whereas LookupMetric only reads and never adds a
 * name. The lock covers the map, not the values, which callers change through the returned
 * reference without it.
 */
#include "dadaze/engine/metrics.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/mutex.h"

namespace korvel::dadaze::engine {
namespace {

struct Registry {
  Mutex mu;
  // Metrics never move: readers keep references for the process's life.
  std::map<std::string, std::unique_ptr<Metric>, std::less<>> by_name GUARDED_BY(mu);
};

Registry& TheRegistry() {
  static Registry* const r = new Registry;  // never destroyed: metrics outlive every engine
  return *r;
}

Metric& Get(std::string_view name, MetricKind kind) {
  Registry& r = TheRegistry();
  // Held from the search through the insertion, so two threads asking first for the same name get
  // one metric.
  MutexLock lock(r.mu);
  auto it = r.by_name.find(name);
  if (it == r.by_name.end())
    it = r.by_name.emplace(std::string(name), std::make_unique<Metric>(kind)).first;
  return *it->second;
}

}  // namespace

Metric& Counter(std::string_view name) { return Get(name, MetricKind::kCounter); }
Metric& Gauge(std::string_view name) { return Get(name, MetricKind::kGauge); }

std::optional<MetricValue> LookupMetric(std::string_view name) {
  Registry& r = TheRegistry();
  MutexLock lock(r.mu);
  auto it = r.by_name.find(name);
  if (it == r.by_name.end()) return std::nullopt;
  // Copied out as a snapshot: an Add on another thread can change the metric meanwhile.
  return MetricValue{it->second->kind(), it->second->Value()};
}

void RegisterEngineMetrics() {
  using namespace metric;
  // New names start at 0; names already present keep their values, so repeated calls are harmless.
  for (std::string_view g : {kHostsMain, kHostsPending, kConntrack}) Gauge(g);
  for (std::string_view c :
       {kHandshakesInitiated, kHandshakesTimedOut, kHandshakesRefused, kPeerNetworksDropped,
        kDroppedNoRule, kDroppedLocalAddr, kDroppedRemoteAddr, kOutDroppedNoRule,
        kOutDroppedLocalAddr, kOutDroppedRemoteAddr, kRxMessage, kTxMessage, kRxReplayed,
        kRxInvalid, kRxUnknownIndex})
    Counter(c);
}

}  // namespace korvel::dadaze::engine
