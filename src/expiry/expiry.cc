/*
 * Finds out when served certificates and delegations end, and which logged certificates have an
 * unknown serial. TLSHosts turns URLs into the host:port strings that TLSDialer::NotAfter splits
 * and probes, while Delegation takes its date from verified envelopes. Due and Message judge an
 * Item against a time the caller passes in. Separately, CTSearch::Entries runs two searches
 * through query, and UnknownCerts filters the resulting entries by time and normalised serial.
 * Nothing is cached between calls.
 */
#include "expiry/expiry.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cctype>

#include "base/gotext.h"
#include "base/ip.h"
#include "net/client.h"
#include "net/tlsprobe.h"
#include "protocol/keys.h"
#include "registry/delegation.h"

namespace korvel::expiry {

namespace {

constexpr auto kDueWithin = std::chrono::hours(21 * 24);
// 32 MiB (32 * 1024 * 1024), the cap on a search answer when Max isn't positive.
constexpr int64_t kDefaultMax = 33'554'432;
constexpr std::string_view kDelegationOwner = "the root key ceremony (RUNBOOK-ceremony §3.5)";

// The cast to unsigned char matters: std::tolower is undefined for the negative values that high
// bytes become where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Form encoding of one value ("%" as %25, blanks as +).
std::string formValue(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    // The pattern "%.a.test" becomes "%25.a.test"; left bare, the percent sign would be read as
    // the start of an escape.
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~')
      out += static_cast<char>(ch);
    else if (ch == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", ch);
  }
  return out;
}

}  // namespace

// An item with an error isn't due, as its date can't be relied on. Exactly 21 days left isn't due
// yet, while an expired item has a negative difference and stays due.
bool Item::Due(Time now) const { return !Err && NotAfter - now < kDueWithin; }

std::string Item::Message(Time now) const {
  const auto left = NotAfter - now;
  const std::string at = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(NotAfter));
  std::string state;
  if (left > Time::duration::zero()) {
    // Both steps round down: 47 hours left reads as 1 day, 23 hours as 0 days.
    const int64_t days = std::chrono::duration_cast<std::chrono::hours>(left).count() / 24;
    state = fmt::format("expires {} ({} days left)", at, days);
  } else {
    state = "EXPIRED " + at;
  }
  return fmt::format("{} {}; renewed by {}", Name, state, Owner);
}

Result<Time> TLSDialer::NotAfter(const Context& ctx, std::string_view endpoint) const {
  // host:port, the host in brackets when it holds colons.
  std::string host, port;
  if (endpoint.starts_with('[')) {
    size_t close = endpoint.find(']');
    if (close == std::string_view::npos)
      return Fail(fmt::format("address {}: missing ']' in address", endpoint));
    host = std::string(endpoint.substr(1, close - 1));
    // The length test comes first and protects the index after it: "[::1]" has nothing behind the
    // bracket, and "[::1]:" has no port.
    if (endpoint.substr(close + 1).size() < 2 || endpoint[close + 1] != ':')
      return Fail(fmt::format("address {}: missing port in address", endpoint));
    port = std::string(endpoint.substr(close + 2));
  } else {
    size_t colon = endpoint.rfind(':');
    if (colon == std::string_view::npos)
      return Fail(fmt::format("address {}: missing port in address", endpoint));
    host = std::string(endpoint.substr(0, colon));
    // "::1:443" would split into "::1" and "443", but without brackets the port can't be told from
    // the address.
    if (host.find(':') != std::string::npos)
      return Fail(fmt::format("address {}: too many colons in address", endpoint));
    port = std::string(endpoint.substr(colon + 1));
  }
  const auto limit =
      Timeout > std::chrono::nanoseconds::zero() ? Timeout : std::chrono::seconds(15);
  const Time now = korvel::Now();
  // An expired certificate should still yield its date, not a verification error. The callback
  // therefore picks the time to verify at: with an end of 10:00:00 and now 12:00:00 the check runs
  // as of 09:59:59. With more than a second to run, it is now.
  net::ServedCert served = KORVEL_TRY(net::ProbeTLS(ctx, host, port, limit, Roots, [now](Time end) {
    return std::min(now, end - std::chrono::seconds(1));
  }));
  if (!served.verified)
    return Fail(Error::Wrapped(
        fmt::format("the served cert doesn't verify: {}", served.verified.error().text()),
        served.verified.error()));
  return served.not_after;
}

std::vector<std::string> TLSHosts(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const std::string& u : urls) {
    auto parsed = boost::urls::parse_uri(u);
    if (!parsed || lower(parsed->scheme()) != "https") continue;
    std::string host = lower(parsed->host_address());
    if (parsed->host_type() == boost::urls::host_type::ipv6 ||
        parsed->host_type() == boost::urls::host_type::ipv4)
      continue;
    if (host.empty() || host == "localhost" || host.ends_with(".localhost")) continue;
    if (IPAddr::Parse(host)) continue;
    std::string port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                                     : std::string("443");
    std::string ep = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                         : fmt::format("{}:{}", host, port);
    if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(std::move(ep));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reports the end of the delegation with the highest sequence number, whatever the list order: of
// 3, 7 and 5 the date of 7 is kept. The bool is false for an empty list, and true for a date or a
// failure.
std::pair<Item, bool> Delegation(std::string_view root_alg, std::span<const uint8_t> root_key,
                                 const std::vector<std::string>& rollovers,
                                 const std::vector<std::string>& delegations) {
  Item it{.Name = "allocator delegation", .Owner = std::string(kDelegationOwner)};
  if (delegations.empty()) return {it, false};
  const protocol::PublicKey root{.Alg = std::string(root_alg),
                                 .Raw = Bytes(root_key.begin(), root_key.end())};
  int64_t best = -1;
  for (const std::string& env : delegations) {
    // One envelope that doesn't verify fails the item. NotAfter may by then hold an earlier
    // envelope's date, so Err has to be read first.
    auto v = registry::VerifyDelegationChain(root, rollovers, env);
    if (!v) {
      it.Err = v.error();
      return {it, true};
    }
    if (v->D.seq > best) {
      best = v->D.seq;
      it.NotAfter = v->NotAfter;
    }
  }
  it.Name = fmt::format("allocator delegation seq {}", best);
  return {it, true};
}

Result<Time> ctSearchTime(std::string_view s) {
  // Date, T and time of day (a fraction allowed) without a zone are UTC;
  // otherwise RFC 3339.
  const size_t t = s.find('T');
  // The search for an offset starts at the T because the date itself has hyphens, as in
  // 2024-05-01T10:00:00.
  const bool zoned =
      t != std::string_view::npos && (s.ends_with('Z') || s.ends_with('z') ||
                                      s.substr(t).find_first_of("+-") != std::string_view::npos);
  if (t != std::string_view::npos && !zoned) {
    if (auto r = ParseRFC3339(std::string(s) + "Z")) return *r;
  } else if (auto r = ParseRFC3339(s)) {
    return *r;
  }
  return Fail(fmt::format("bad time {}", Quote(s)));
}

// Gives serials one spelling, so that they compare as strings: "00:0A:FF" becomes "aff". An empty
// serial and one of zeros both become "0".
std::string NormSerial(std::string_view serial) {
  std::string out;
  for (char ch : serial)
    if (ch != ':' && ch != ' ')
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t first = out.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  return out.substr(first);
}

Result<std::vector<CTEntry>> CTSearch::query(const Context& ctx, std::string_view q,
                                             bool include_expired) const {
  std::shared_ptr<const net::HttpClient> http = Client;
  if (!http)
    http =
        std::make_shared<net::HttpClient>(net::ClientOptions{.timeout = std::chrono::seconds(60)});
  const int64_t max = Max > 0 ? Max : kDefaultMax;
  std::string query = include_expired ? "" : "exclude=expired&";
  query += "output=json&q=" + formValue(q);
  net::ClientRequest req{.path = fmt::format("{}/?{}", Base.empty() ? kCTBase : Base, query)};
  // One byte over the cap tells an answer of exactly max bytes, which is accepted, from a longer
  // one that was cut off.
  req.read_at_most = static_cast<size_t>(max) + 1;
  auto resp = http->Do(ctx, req);
  if (!resp) return Fail(Error::Prefix("ct", resp.error()));
  if (resp->status != 200)
    return Fail(fmt::format("ct: {} {}: HTTP {}", kCTName, Quote(q), resp->status));
  if (static_cast<int64_t>(resp->body.size()) > max)
    return Fail(fmt::format("ct: {} {}: over {} bytes", kCTName, Quote(q), max));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(resp->body, ec);
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("ct: {} {}: {}", kCTName, Quote(q), why));
  };
  if (ec) return bad(ec.message());
  if (!v.is_array()) return bad("the answer isn't a list of rows");
  std::vector<CTEntry> out;
  for (const boost::json::value& row : v.as_array()) {
    if (!row.is_object()) return bad("a row isn't an object");
    const boost::json::object& o = row.as_object();
    // A missing or null member leaves the target as it was and passes; a value of another type
    // fails the whole answer.
    auto text = [&](std::string_view key, std::string* dst) -> bool {
      const boost::json::value* m = o.if_contains(key);
      if (!m || m->is_null()) return true;
      if (!m->is_string()) return false;
      *dst = std::string(m->as_string());
      return true;
    };
    CTEntry e;
    std::string serial, names, logged, nb, na;
    if (const boost::json::value* id = o.if_contains("id"); id && !id->is_null()) {
      if (!id->is_int64() && !id->is_uint64()) return bad("id isn't an integer");
      e.ID = id->is_int64() ? id->as_int64() : static_cast<int64_t>(id->as_uint64());
    }
    if (!text("issuer_name", &e.Issuer) || !text("name_value", &names) ||
        !text("serial_number", &serial) || !text("entry_timestamp", &logged) ||
        !text("not_before", &nb) || !text("not_after", &na))
      return bad("a member isn't a string");
    if (!logged.empty()) {
      auto at = ctSearchTime(logged);
      if (!at)
        return Fail(fmt::format("ct: entry {}: entry_timestamp: {}", e.ID, at.error().text()));
      e.LoggedAt = *at;
    } else {
      // Without a logging time the start of validity takes its place, and FromNotBefore tells
      // UnknownCerts so. An unreadable date is an error here, as the entry would have no time to
      // filter by.
      auto at = ctSearchTime(nb);
      if (!at)
        return Fail(fmt::format("ct: entry {}: no entry_timestamp, and not_before: {}", e.ID,
                                at.error().text()));
      e.LoggedAt = *at;
      e.FromNotBefore = true;
    }
    if (auto t = ctSearchTime(nb)) e.NotBefore = *t;
    if (auto t = ctSearchTime(na)) e.NotAfter = *t;
    e.Serial = NormSerial(serial);
    // One name per line. The loop test is <= so that it ends cleanly after the last piece: for
    // "a\nb" at goes 0, 2, 4, and 4 is past the size of 3.
    size_t at = 0;
    while (at <= names.size()) {
      size_t nl = names.find('\n', at);
      if (nl == std::string::npos) nl = names.size();
      std::string n = trim(std::string_view(names).substr(at, nl - at));
      if (!n.empty()) e.Names.push_back(std::move(n));
      at = nl + 1;
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<CTEntry>> CTSearch::Entries(const Context& ctx, std::string_view domain,
                                               bool include_expired) const {
  // The domain and the names under it take two searches, and a failure of either fails the call. A
  // certificate covering both can come back twice; UnknownCerts drops such repeats.
  std::vector<CTEntry> out = KORVEL_TRY(query(ctx, domain, include_expired));
  std::vector<CTEntry> under = KORVEL_TRY(query(ctx, fmt::format("%.{}", domain), include_expired));
  out.insert(out.end(), std::make_move_iterator(under.begin()),
             std::make_move_iterator(under.end()));
  return out;
}

// Returns one entry per serial, oldest first. The strings in known are compared as they are, so
// they must already have the form NormSerial gives.
std::vector<CTEntry> UnknownCerts(const std::vector<CTEntry>& entries,
                                  const std::set<std::string>& known, Time since) {
  std::vector<CTEntry> out;
  std::set<std::string> taken;
  for (const CTEntry& e : entries) {
    const std::string serial = NormSerial(e.Serial);
    // Issuers commonly set not_before somewhat earlier than the real issue time, so entries dated
    // by it get a day's grace: with since at 2 May 00:00 they count from 1 May 00:00.
    const Time cutoff = e.FromNotBefore ? since - std::chrono::hours(24) : since;
    if (e.LoggedAt < cutoff || known.contains(serial) || taken.contains(serial)) continue;
    // Marked once an entry is kept, so a copy older than the cutoff doesn't suppress a later one
    // with the same serial.
    taken.insert(serial);
    out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CTEntry& a, const CTEntry& b) { return a.LoggedAt < b.LoggedAt; });
  return out;
}

}  // namespace korvel::expiry
