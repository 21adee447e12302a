// The watch long-poll: a machine names the last generation of its org it
// has seen and is answered as soon as the org's generation is above it, or
// when its hold runs out. A waiting watch holds no request worker and no
// database connection: it waits on a hub channel, the server's table of
// running watches and a timer, and its re-reads and its answer run on a
// small pool of the watch's own. The handler itself is declared in ops.h.
#pragma once

#include <string>
#include <string_view>

namespace korvel::deviceapi {

// Threads that run the watches' re-reads and answers, so that no request
// worker waits with a watch; re-reads and sealing are short, so a few
// threads serve many thousands of held watches.
inline constexpr int kWatchWorkers = 8;

// The key of a running watch in the server's table: the calling key id, a
// "|" and the org id.
std::string watchKey(std::string_view kid, std::string_view org);

}  // namespace korvel::deviceapi
