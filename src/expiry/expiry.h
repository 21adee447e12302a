// The checks behind the expiry and CT watch jobs. Nothing here keeps state or
// touches a database: every input is passed in. Values are only read, so any
// number of tasks may use them at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace korvel::net {
class HttpClient;
}

namespace korvel::expiry {

// One thing that expires.
struct Item {
  std::string Name;   // as alarms show it, and their subject
  std::string Owner;  // who renews it
  Time NotAfter{};    // meaningful only without Err
  std::optional<Error> Err;

  // Without an error, ends less than 21 days after now.
  bool Due(Time now) const;
  // "<Name> expires <UTC time> (<d> days left); renewed by <Owner>", or
  // "<Name> EXPIRED <UTC time>; renewed by <Owner>" once it has ended.
  std::string Message(Time now) const;
};

// Reads the end of the certificate an endpoint serves.
struct TLSDialer {
  std::string Roots;                   // PEM trust anchors; empty: the system's roots
  std::chrono::nanoseconds Timeout{};  // one read, dial and handshake; zero: 15 s

  // The served leaf's not-after, verified for the host at the earlier of now
  // and one second before that end (so an expired trusted certificate gives
  // its date); "the served cert doesn't verify: %w" otherwise. An endpoint
  // without a port fails before dialling.
  Result<Time> NotAfter(const Context& ctx, std::string_view endpoint) const;
};

// The endpoints ("host:port", "[v6]:port") of the https URLs that name a
// host, sorted and each once; IP addresses and localhost are left out.
std::vector<std::string> TLSHosts(const std::vector<std::string>& urls);

// The allocator delegation's item: the best sequence's end, or the first
// verification error; false when no delegation is configured.
std::pair<Item, bool> Delegation(std::string_view root_alg, std::span<const uint8_t> root_key,
                                 const std::vector<std::string>& rollovers,
                                 const std::vector<std::string>& delegations);

// One logged certificate.
struct CTEntry {
  int64_t ID = 0;
  std::string Issuer;
  std::vector<std::string> Names;
  std::string Serial;  // NormSerial
  Time LoggedAt{};
  Time NotBefore{};  // zero when the service's text doesn't parse
  Time NotAfter{};
  bool FromNotBefore = false;  // LoggedAt is the not-before
};

// The client of the CT log search service.
struct CTSearch {
  std::string Base;                               // empty: the public service
  std::shared_ptr<const net::HttpClient> Client;  // empty: 60 s per call
  int64_t Max = 0;                                // 0: 32 MiB

  // The entries for the domain and for every name under it; no partial result.
  Result<std::vector<CTEntry>> Entries(const Context& ctx, std::string_view domain,
                                       bool include_expired) const;
  // One search.
  Result<std::vector<CTEntry>> query(const Context& ctx, std::string_view q,
                                     bool include_expired) const;
};

// The public service's base URL and the name its errors use.
inline constexpr std::string_view kCTBase = "https://crt.sh";
inline constexpr std::string_view kCTName = "crt.sh";

// The entries to alarm on: logged at or after since (a day earlier for one
// dated by its not-before), serial unknown, the first of each serial; by
// LoggedAt.
std::vector<CTEntry> UnknownCerts(const std::vector<CTEntry>& entries,
                                  const std::set<std::string>& known, Time since);

// Colons and blanks removed, lower case, leading zeros dropped; "0" when
// nothing is left.
std::string NormSerial(std::string_view serial);

// A time of the search service's answers, in UTC.
Result<Time> ctSearchTime(std::string_view s);

}  // namespace korvel::expiry
