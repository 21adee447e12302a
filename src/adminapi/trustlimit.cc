/*
 * Counts each address's reads under one lock, discarding all counts when the minute changes.
 */
#include "adminapi/trustlimit.h"

#include "base/mutex.h"

namespace korvel::adminapi {

bool ipWindow::allow(std::string_view addr, Time now, int64_t limit) {
  MutexLock lock(mu);
  int64_t m = UnixSeconds(now) / 60;
  // A clock stepping back a minute also resets the counts.
  if (!n || m != minute) {
    n.emplace();
    minute = m;
  }
  auto it = n->find(addr);
  if (it == n->end()) it = n->emplace(std::string(addr), 0).first;
  // With limit 2, the third read finds 2 and is refused.
  if (it->second >= limit) return false;
  ++it->second;
  return true;
}

}  // namespace korvel::adminapi
