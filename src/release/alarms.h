// The gates' alarm memory: an alarm with the same key is sent at most once
// an hour per process. Entries an hour old are dropped whenever one is
// added, so the memory holds only what could still hold a repeat back.
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/mutex.h"
#include "base/timefmt.h"

namespace korvel::release {

class AlarmMemory {
 public:
  // Whether key may be raised now; when it may, remembers now for it.
  bool Take(const std::string& key, Time now);
  // Forgets key (a cleared alarm may be raised again at once).
  void Forget(const std::string& key);
  size_t size() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, Time> last_ GUARDED_BY(mu_);  // key -> last raise
};

}  // namespace korvel::release
