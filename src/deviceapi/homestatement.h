// The home side of a person's home statement: the person's machine asks its
// own (home) org for a fresh statement about its key, within limits per
// renewal source, per key and per key and person. The limits are counted in
// the server's in-memory renewal windows, lost at a restart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/timefmt.h"

namespace korvel::deviceapi {

class Server;

// The window and ceiling of each renewal limit, and the retry hints.
inline constexpr Duration kRenewRefusedWindow = std::chrono::minutes(10);
inline constexpr size_t kRenewRefusedAllowed = 9;
inline constexpr int64_t kRenewRefusedRetryS = 600;
inline constexpr Duration kRenewWindow = std::chrono::hours(1);
inline constexpr size_t kRenewsPerKey = 360;
inline constexpr size_t kRenewsPerKeyPerson = 90;
inline constexpr int64_t kRenewRetryS = 300;

// The source a renewal counts against: an IPv4 address (IPv4-mapped ones
// unfolded) stands for itself, an IPv6 address for its /64 prefix text
// ("2001:db8:1:2::/64"), and text that isn't an address for itself.
std::string renewSource(std::string_view addr);

// A renewal limit's refusal.
struct renewRefusal {
  std::string reason;
  int64_t retry_s = 0;
};

// The first renewal limit the source, key and person are at, at now: the
// refused renewals of the source, then the key's renewals, then those of
// the key and person; none when all pass. Counts only; records nothing.
// user stays the text the request names: it is counted as sent, before the
// core looks the person up.
std::optional<renewRefusal> renewLimit(Server& s, std::string_view source, const KeyID& kid,
                                       std::string_view user, Time now);

}  // namespace korvel::deviceapi
