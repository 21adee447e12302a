/*
 * Sorts dropped packets by verdict and direction into counters held in one process-wide object.
 */
#include "dadaze/engine/path_counters.h"

#include <string>

namespace korvel::dadaze::engine {

PathCounters& PathCounts() {
  // Built on first use and never deleted, so it stays valid during static destruction.
  static PathCounters* const c = new PathCounters;
  return *c;
}

// Counts a drop, and says why at debug level.
void CountDrop(const Logger& log, Verdict v, bool incoming, const Packet& p) {
  // Checked first so the packet text is built only when debug logging is on.
  if (log.Enabled(Level::kDebug))
    log.Debug(incoming ? "dropping inbound packet" : "dropping outbound packet",
              {{"fwPacket", PacketText(p)}, {"reason", std::string(VerdictText(v))}});
  PathCounters& c = PathCounts();
  switch (v) {
    case Verdict::kNoRule:
    case Verdict::kNoRuleNamingCA:
      (incoming ? c.in_no_rule : c.out_no_rule).Inc();
      break;
    case Verdict::kLocalAddr:
      (incoming ? c.in_local : c.out_local).Inc();
      break;
    // These three share a counter: an inbound kUnknownNetwork raises in_remote.
    case Verdict::kRemoteAddr:
    case Verdict::kRemoteNotHandled:
    case Verdict::kUnknownNetwork:
      (incoming ? c.in_remote : c.out_remote).Inc();
      break;
    case Verdict::kPass:
      break;
  }
}

}  // namespace korvel::dadaze::engine
