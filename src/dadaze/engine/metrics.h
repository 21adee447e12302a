// The process-wide registry of the engine's named counters and gauges. A
// name is registered once and lives as long as the process; every engine
// in the process adds to the same metric, so a gauge is kept as the sum of
// the engines' contributions (each adds what it holds and takes it back
// when it stops). Values are 64-bit atomics: Add and Value are lock-free and
// safe from any thread; registration and lookups take the registry's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::dadaze::engine {

enum class MetricKind { kCounter, kGauge };

class Metric {
 public:
  explicit Metric(MetricKind k) : kind_(k) {}
  MetricKind kind() const { return kind_; }
  void Add(int64_t d) { v_.fetch_add(d, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  const MetricKind kind_;
  std::atomic<int64_t> v_{0};
};

// The counter or gauge of that name, registered on first use. Asking for a
// name under the other kind gives the metric as first registered.
Metric& Counter(std::string_view name);
Metric& Gauge(std::string_view name);

struct MetricValue {
  MetricKind kind;
  int64_t value;
};
// The metric of that name, or nullopt when none is registered.
std::optional<MetricValue> LookupMetric(std::string_view name);

// The names the engine registers when it is created (Create), so that
// readers find them before anything happened.
namespace metric {
inline constexpr std::string_view kHostsMain = "hostmap.main.hosts";
inline constexpr std::string_view kHostsPending = "hostmap.pending.hosts";
inline constexpr std::string_view kHandshakesInitiated = "handshake_manager.initiated";
inline constexpr std::string_view kHandshakesTimedOut = "handshake_manager.timed_out";
// Second handshake messages and confirmations that failed their checks.
inline constexpr std::string_view kHandshakesRefused = "handshake_manager.refused";
// Peer certificate networks left out because they lie outside tun.peer_networks.
inline constexpr std::string_view kPeerNetworksDropped =
    "handshake_manager.korvel_peer_networks_dropped";
inline constexpr std::string_view kDroppedNoRule = "firewall.incoming.dropped.no_rule";
inline constexpr std::string_view kDroppedLocalAddr = "firewall.incoming.dropped.local_addr";
inline constexpr std::string_view kDroppedRemoteAddr = "firewall.incoming.dropped.remote_addr";
inline constexpr std::string_view kOutDroppedNoRule = "firewall.outgoing.dropped.no_rule";
inline constexpr std::string_view kOutDroppedLocalAddr = "firewall.outgoing.dropped.local_addr";
inline constexpr std::string_view kOutDroppedRemoteAddr = "firewall.outgoing.dropped.remote_addr";
inline constexpr std::string_view kConntrack = "firewall.conntrack.count";
// Overlay packets received and sent through tunnels (stats.message_metrics).
inline constexpr std::string_view kRxMessage = "messages.rx.message";
inline constexpr std::string_view kTxMessage = "messages.tx.message";
// Data packets dropped before use: a counter seen before or behind the
// replay window, a tag that did not verify, an index nobody holds.
inline constexpr std::string_view kRxReplayed = "messages.rx.replayed";
inline constexpr std::string_view kRxInvalid = "messages.rx.invalid";
inline constexpr std::string_view kRxUnknownIndex = "messages.rx.unknown_index";
}  // namespace metric

// Registers every name above.
void RegisterEngineMetrics();

}  // namespace korvel::dadaze::engine
