// The watch long-poll: a machine names the last generation of its org it
// has seen and is answered as soon as the org's generation is above it, or
// when its hold runs out. A waiting watch holds no request worker and no
// database connection: it waits on a hub channel, the server's table of
// running watches and a timer, and its re-reads and its answer run on a
// small pool of the watch's own. The watches of one org woken together
// share one re-read. The handler itself is declared in ops.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/mutex.h"

namespace korvel::deviceapi {

// Threads that run the watches' re-reads and answers, so that no request
// worker waits with a watch; re-reads and sealing are short, so a few
// threads serve many thousands of held watches.
inline constexpr int kWatchWorkers = 8;

// The key of a running watch in the server's table: the calling key id, a
// "|" and the org id.
std::string watchKey(const KeyID& kid, std::string_view org);

namespace watch_detail {
struct hold;
}

// The running watches by watchKey, each with the function that ends it: a
// newer watch of the same key and org ends the older.
struct runningWatches {
  Mutex mu;
  std::map<std::string, std::function<void()>, std::less<>> byKey GUARDED_BY(mu);
};

// The woken watches of each org whose generation read has not begun yet.
// One read serves every watch queued before it begins: each was woken
// before the read, so the read still comes after its wake-up. The first
// watch queued for an org posts the read; an org's entry stays once made.
struct wakeQueue {
  Mutex mu;
  std::map<std::string, std::vector<std::weak_ptr<watch_detail::hold>>, std::less<>> orgs
      GUARDED_BY(mu);
};

}  // namespace korvel::deviceapi
