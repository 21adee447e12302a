// The packet path's counters, and the count of a firewall drop, shared by
// its sending and receiving files.
#pragma once

#include "dadaze/engine/firewall.h"
#include "dadaze/engine/logger.h"
#include "dadaze/engine/metrics.h"

namespace korvel::dadaze::engine {

struct PathCounters {
  Metric& rx_message = Counter(metric::kRxMessage);
  Metric& tx_message = Counter(metric::kTxMessage);
  Metric& replayed = Counter(metric::kRxReplayed);
  Metric& invalid = Counter(metric::kRxInvalid);
  Metric& unknown = Counter(metric::kRxUnknownIndex);
  Metric& in_no_rule = Counter(metric::kDroppedNoRule);
  Metric& in_local = Counter(metric::kDroppedLocalAddr);
  Metric& in_remote = Counter(metric::kDroppedRemoteAddr);
  Metric& out_no_rule = Counter(metric::kOutDroppedNoRule);
  Metric& out_local = Counter(metric::kOutDroppedLocalAddr);
  Metric& out_remote = Counter(metric::kOutDroppedRemoteAddr);
};
PathCounters& PathCounts();

// Counts a drop, and says why at debug level.
void CountDrop(const Logger& log, Verdict v, bool incoming, const Packet& p);

}  // namespace korvel::dadaze::engine
