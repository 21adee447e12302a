/*
 * Drives a PowerDNS server over its HTTP API; each request goes through call(), which adds the
 * key, caps the answer and retries server errors. EnsureZone answers from a cache of earlier
 * verdicts when it can. Otherwise ensureZone reads the zone and either creates and signs it or
 * hands the JSON to checkZone, which repairs signing and name servers. SetRRSet and DS neither
 * create nor check a zone, so EnsureZone comes first where its state is unknown. The verdict cache
 * is the state that changes after construction; mu_ guards it and isn't held during HTTP calls.
 */
#include "dnsauth/powerdns.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/gotext.h"
#include "base/mutex.h"
#include "base/retry.h"
#include "net/client.h"

namespace korvel::dnsauth {

namespace pdns {

namespace bj = boost::json;

constexpr size_t kMaxAnswer = 1 << 20;
constexpr std::chrono::minutes kDefaultVerifyTTL{5};

// Folds ASCII letters only, whatever the locale, which is how DNS names compare; other bytes pass
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Adding the dot twice does no harm: a name that has one is returned as it is. An empty text
// becomes ".".
std::string dotted(std::string_view s) {
  std::string out(s);
  if (!out.ends_with('.')) out += '.';
  return out;
}

// The one form in which name servers are cached, compared and written: "NS1.Example.Test" and
// "ns1.example.test." both give "ns1.example.test.".
std::string normNS(std::string_view ns) { return dotted(lower(ns)); }

// A zone as the messages name it: as the caller wrote it, without the final
// dot the API's paths and bodies need.
std::string_view named(std::string_view zone) {
  return zone.ends_with('.') ? zone.substr(0, zone.size() - 1) : zone;
}

// "[a b c]", as error texts print a list.
std::string listText(const std::vector<std::string>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

// A null contents leaves out both records and ttl, the shape a DELETE takes, and the ttl argument
// is then ignored.
std::string rrsetBody(std::string_view changetype, std::string_view name, std::string_view type,
                      int ttl, const std::vector<std::string>* contents) {
  bj::object rr;
  rr["changetype"] = changetype;
  rr["name"] = name;
  if (contents) {
    bj::array records;
    for (const std::string& c : *contents)
      records.push_back(bj::object{{"content", c}, {"disabled", false}});
    rr["records"] = std::move(records);
    rr["ttl"] = ttl;
  }
  rr["type"] = type;
  return bj::serialize(bj::object{{"rrsets", bj::array{std::move(rr)}}});
}

// Escapes all but unreserved characters, so a "/" or "&" in a zone can't change the path or the
// query: "a/b" becomes "a%2Fb".
std::string query(std::string_view s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

}  // namespace pdns

std::string fqdn(std::string_view label, std::string_view zone) {
  if (label.empty() || label == "@") return pdns::dotted(zone);
  if (label.ends_with('.')) return std::string(label);
  return pdns::dotted(fmt::format("{}.{}", label, zone));
}

std::string QuoteTXT(std::string_view value) {
  std::string out = "\"";
  // The byte must be unsigned: 0xC3 has to print as \195, not as a negative number.
  for (unsigned char ch : value) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch > 0x7e) {
      // Three digits, padded with zeros, keep a digit that follows from being read as part of the
      // escape: byte 1 followed by "2" gives \0012.
      out += fmt::format("\\{:03d}", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
  return out;
}

PowerDNS::PowerDNS(Options o) : o_(std::move(o)) {
  std::string url = o_.URL;
  // Without this a URL ending in "/" would give a base with "//api" in it.
  if (url.ends_with('/')) url.pop_back();
  base_ = fmt::format("{}/api/v1/servers/{}", url, o_.Server.empty() ? "localhost" : o_.Server);
  // A client passed in keeps its own timeout and proxy settings; the values below apply only to
  // the one made here.
  http_ = o_.HTTP;
  if (!http_)
    http_ = std::make_shared<net::HttpClient>(
        net::ClientOptions{.timeout = std::chrono::seconds(15), .no_proxy = true});
}

PowerDNS::~PowerDNS() = default;

// Returns whatever HTTP status came back as an Answer, so callers must test it; an error means
// that the exchange or the wait between tries failed. The path is relative to base_, and a null
// body sends none.
Result<PowerDNS::Answer> PowerDNS::call(const Context& ctx, std::string_view method,
                                        std::string_view path, const std::string* body) const {
  net::ClientRequest req;
  req.method = std::string(method);
  req.path = base_ + std::string(path);
  req.headers.Set("X-API-Key", o_.Key);
  req.headers.Set("Content-Type", "application/json");
  if (body) req.body = *body;
  req.read_at_most = pdns::kMaxAnswer;
  // A server error is tried again after 100 ms, then 200 ms.
  Retry retry(ctx, {.first = std::chrono::milliseconds(100)}, 3);
  // A failed exchange leaves at once through KORVEL_TRY; only a status of 500 or more asks for
  // another try. When the tries are used up, the last such answer is returned. POST is repeated
  // too, so a create that took effect before a 5xx may come back as 409, which ensureZone handles.
  for (;;) {
    net::Response resp = KORVEL_TRY(http_->Do(ctx, req));
    Answer last{resp.status, std::move(resp.body)};
    if (last.status < 500 || !KORVEL_TRY(retry.Next())) return last;
  }
}

Status PowerDNS::Ping(const Context& ctx) {
  // The empty path is the server's own resource, so a 200 shows that the URL, the key and the
  // server name fit together.
  Answer a = KORVEL_TRY(call(ctx, "GET", "", nullptr));
  if (a.status != 200) return Fail(fmt::format("powerdns: HTTP {}", a.status));
  return Ok();
}

Status PowerDNS::EnsureZone(const Context& ctx, std::string_view zone,
                            const std::vector<std::string>& ns) {
  std::vector<std::string> norm;
  for (const std::string& n : ns) norm.push_back(pdns::normNS(n));
  // Order and repeats are kept here, so the same servers in another order miss the cache and cost
  // a check, in which checkZone then finds no difference.
  const std::string wanted = fmt::format("{}", fmt::join(norm, ","));
  const std::string key = pdns::dotted(pdns::lower(zone));
  const auto ttl = o_.VerifyTTL > std::chrono::nanoseconds::zero()
                       ? o_.VerifyTTL
                       : std::chrono::nanoseconds(pdns::kDefaultVerifyTTL);
  {
    // The lock ends with this block, before any HTTP call. Threads that miss together each run the
    // check. The age test is strict: at the default, a verdict exactly 5 minutes old no longer
    // counts.
    MutexLock lock(mu_);
    auto it = verified_.find(key);
    if (it != verified_.end() && it->second.ns == wanted && o_.Now() - it->second.at < ttl)
      return Ok();
  }
  Status st = ensureZone(ctx, pdns::dotted(zone), ns);
  MutexLock lock(mu_);
  if (!st) {
    // A failure also drops an older verdict, even one for other name servers, so the next call
    // asks the server again.
    verified_.erase(key);
    return st;
  }
  // There is one verdict per zone, so a new name server list replaces the last. The clock is read
  // after the check, so the trust period starts at its end.
  verified_[key] = {wanted, o_.Now()};
  return Ok();
}

Status PowerDNS::ensureZone(const Context& ctx, const std::string& zone,
                            const std::vector<std::string>& ns) {
  // The filter asks for the apex NS set alone, which keeps the answer for a large zone small
  // against kMaxAnswer.
  const std::string read =
      fmt::format("/zones/{}?rrset_name={}&rrset_type=NS", pdns::query(zone), pdns::query(zone));
  Answer got = KORVEL_TRY(call(ctx, "GET", read, nullptr));
  // Any status but 200 leads to a create; if the zone does exist, the 409 below leads back to the
  // check.
  if (got.status == 200) return checkZone(ctx, zone, got.body, ns);

  pdns::bj::array names;
  for (const std::string& n : ns) names.push_back(pdns::bj::string(pdns::normNS(n)));
  std::string create = pdns::bj::serialize(
      pdns::bj::object{{"kind", "Native"}, {"name", zone}, {"nameservers", std::move(names)}});
  Answer made = KORVEL_TRY(call(ctx, "POST", "/zones", &create));
  // The create already carried the name servers, so only the key is left to add. If that fails,
  // the next call finds the zone with dnssec false and checkZone adds the key.
  if (made.status == 201) return addCSK(ctx, zone);
  // The zone appeared after the first read, or an earlier try of this POST made it, so it is read
  // and checked like an existing one.
  if (made.status == 409) {
    Answer again = KORVEL_TRY(call(ctx, "GET", read, nullptr));
    if (again.status == 200) return checkZone(ctx, zone, again.body, ns);
    return Fail(fmt::format("powerdns: zone {}: create answered 409, then GET HTTP {}: {}",
                            pdns::named(zone), again.status, again.body));
  }
  return Fail(fmt::format("powerdns: create zone {}: HTTP {}: {}", pdns::named(zone), made.status,
                          made.body));
}

// Doesn't look for existing keys: it is called only for a zone just created or one that reports
// dnssec as false.
Status PowerDNS::addCSK(const Context& ctx, const std::string& zone) {
  static const std::string kBody =
      R"({"active":true,"algorithm":"ECDSAP256SHA256","keytype":"csk","published":true})";
  Answer a = KORVEL_TRY(call(ctx, "POST", fmt::format("/zones/{}/cryptokeys", zone), &kBody));
  if (a.status != 201)
    return Fail(fmt::format("powerdns: zone {}: sign (add a CSK): HTTP {}: {}", pdns::named(zone),
                            a.status, a.body));
  return Ok();
}

// Works on the JSON of a zone read. The kind is tested before anything is written, so a zone that
// isn't Native stays untouched. A missing kind counts as empty and is refused; a missing or null
// dnssec counts as false and gets a key.
Status PowerDNS::checkZone(const Context& ctx, const std::string& zone, const std::string& answer,
                           const std::vector<std::string>& ns) {
  namespace bj = pdns::bj;
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("powerdns: zone {}: {}", pdns::named(zone), why));
  };
  boost::system::error_code ec;
  bj::value v = bj::parse(answer, ec);
  if (ec) return bad(ec.message());
  if (!v.is_object()) return bad("the zone isn't a JSON object");
  const bj::object& o = v.as_object();
  std::string kind;
  bool dnssec = false;
  if (const bj::value* k = o.if_contains("kind")) {
    if (!k->is_string()) return bad("kind isn't a text");
    kind = std::string(k->as_string());
  }
  if (const bj::value* d = o.if_contains("dnssec"); d && !d->is_null()) {
    if (!d->is_bool()) return bad("dnssec isn't a boolean");
    dnssec = d->as_bool();
  }
  if (pdns::lower(kind) != "native")
    return Fail(
        fmt::format("powerdns: zone {} exists as kind {}, not Native: refused (fix it by hand)",
                    pdns::named(zone), Quote(kind)));
  if (!dnssec) KORVEL_TRY(addCSK(ctx, zone));
  // With no name servers given, the present NS set is left alone.
  if (ns.empty()) return Ok();

  std::vector<std::string> present;
  // Used only if the present NS set has no usable TTL; otherwise a repair keeps the TTL it finds.
  int64_t ttl = 3600;
  if (const bj::value* rs = o.if_contains("rrsets"); rs && !rs->is_null()) {
    if (!rs->is_array()) return bad("rrsets isn't a list");
    for (const bj::value& r : rs->as_array()) {
      if (!r.is_object()) return bad("an rrset isn't an object");
      const bj::object& ro = r.as_object();
      const bj::value* type = ro.if_contains("type");
      const bj::value* name = ro.if_contains("name");
      if (!type || !type->is_string() || !name || !name->is_string())
        return bad("an rrset lacks its name or type");
      if (type->as_string() != "NS" || pdns::lower(name->as_string()) != pdns::lower(zone))
        continue;
      if (const bj::value* t = ro.if_contains("ttl"); t && t->is_int64() && t->as_int64() >= 1)
        ttl = t->as_int64();
      if (const bj::value* recs = ro.if_contains("records"); recs && recs->is_array())
        for (const bj::value& rec : recs->as_array()) {
          const bj::value* c = rec.is_object() ? rec.as_object().if_contains("content") : nullptr;
          if (!c || !c->is_string()) return bad("a record lacks its content");
          present.push_back(pdns::normNS(c->as_string()));
        }
    }
  }
  std::vector<std::string> want;
  for (const std::string& n : ns) want.push_back(pdns::normNS(n));
  // Both lists are sorted so that order doesn't matter, and want loses repeats: "b", "a" and "B."
  // come down to "a." and "b.".
  std::sort(present.begin(), present.end());
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  if (present == want) return Ok();

  std::string body = pdns::rrsetBody("REPLACE", zone, "NS", static_cast<int>(ttl), &want);
  Answer a = KORVEL_TRY(call(ctx, "PATCH", fmt::format("/zones/{}", zone), &body));
  if (a.status == 200 || a.status == 204) return Ok();
  return Fail(fmt::format("powerdns: zone {}: repair NS {} (was {}): HTTP {}: {}",
                          pdns::named(zone), pdns::listText(want), pdns::listText(present),
                          a.status, a.body));
}

Result<std::vector<std::string>> PowerDNS::DS(const Context& ctx, std::string_view zone_in) {
  namespace bj = pdns::bj;
  const std::string zone = pdns::dotted(zone_in);
  Answer a = KORVEL_TRY(call(ctx, "GET", fmt::format("/zones/{}/cryptokeys", zone), nullptr));
  if (a.status != 200)
    return Fail(fmt::format("powerdns: zone {}: cryptokeys: HTTP {}: {}", pdns::named(zone),
                            a.status, a.body));
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("powerdns: zone {}: cryptokeys: {}", pdns::named(zone), why));
  };
  boost::system::error_code ec;
  bj::value v = bj::parse(a.body, ec);
  if (ec) return bad(ec.message());
  if (!v.is_array()) return bad("not a list of keys");
  bool active = false;
  std::vector<std::string> kept;
  for (const bj::value& k : v.as_array()) {
    if (!k.is_object()) return bad("a key isn't an object");
    const bj::object& ko = k.as_object();
    std::string keytype;
    bool is_active = false, is_published = false;
    std::vector<std::string> ds;
    if (const bj::value* t = ko.if_contains("keytype")) {
      if (!t->is_string()) return bad("keytype isn't a text");
      keytype = std::string(t->as_string());
    }
    for (auto [name, out] : {std::pair{"active", &is_active}, {"published", &is_published}})
      if (const bj::value* b = ko.if_contains(name); b && !b->is_null()) {
        if (!b->is_bool()) return bad(fmt::format("{} isn't a boolean", name));
        *out = b->as_bool();
      }
    if (const bj::value* d = ko.if_contains("ds"); d && !d->is_null()) {
      if (!d->is_array()) return bad("ds isn't a list");
      for (const bj::value& s : d->as_array()) {
        if (!s.is_string()) return bad("a ds isn't a text");
        ds.emplace_back(s.as_string());
      }
    }
    // Key-signing and combined keys count, as a parent's DS points at those. A key that is
    // published but not active adds its DS, yet doesn't by itself make the zone count as signed.
    if (!(is_active || is_published) || (keytype != "ksk" && keytype != "csk")) continue;
    if (is_active) active = true;
    for (const std::string& text : ds) {
      std::vector<std::string> f;
      size_t i = 0;
      while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j > i) f.push_back(text.substr(i, j - i));
        i = j;
      }
      // The fields are key tag, algorithm, digest type and digest; type 2 is SHA-256. "12345 13 2
      // ABCD" is kept with its digest in lower case, while "12345 13 1 ABCD" is dropped.
      if (f.size() != 4 || f[2] != "2") continue;
      kept.push_back(fmt::format("{} {} {} {}", f[0], f[1], f[2], pdns::lower(f[3])));
    }
  }
  // An active key without a usable DS fails here just as a zone without an active key does.
  if (!active || kept.empty())
    return Fail(fmt::format("powerdns: zone {} has no active signing key", pdns::named(zone)));
  std::sort(kept.begin(), kept.end());
  return kept;
}

Status PowerDNS::SetRRSet(const Context& ctx, std::string_view zone_in, std::string_view label,
                          std::string_view type, int ttl, const std::vector<std::string>& values) {
  const std::string zone = pdns::dotted(zone_in);
  const std::string name = fqdn(label, zone_in);
  std::string body;
  if (values.empty()) {
    body = pdns::rrsetBody("DELETE", name, type, 0, nullptr);
  } else {
    std::vector<std::string> contents;
    // Only TXT values are quoted; others are sent as given, so they must already be in the form
    // the API takes.
    for (const std::string& v : values) contents.push_back(type == "TXT" ? QuoteTXT(v) : v);
    body = pdns::rrsetBody("REPLACE", name, type, ttl, &contents);
  }
  Answer a = KORVEL_TRY(call(ctx, "PATCH", fmt::format("/zones/{}", zone), &body));
  if (a.status == 200 || a.status == 204) return Ok();
  return Fail(fmt::format("powerdns: {} {}/{}: HTTP {}: {}", pdns::named(zone), label, type,
                          a.status, a.body));
}

}  // namespace korvel::dnsauth
