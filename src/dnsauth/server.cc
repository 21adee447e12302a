/*
 * Serves signed requests that publish DNS records. Handler() routes a POST to serve(), where
 * authenticate() proves the envelope and yields the request with its Caller, and Apply() carries
 * it out. Apply() validates, records the change in the database, reads the resulting record set
 * back and pushes it to the backend, all under a lock on the zone. ZoneTXT enters at Apply() with
 * a Caller of its own, so rules that must hold for both ways in belong there. The nonce cache is
 * shared between requests, and mu_ guards its creation.
 */
#include "dnsauth/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <regex>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/mutex.h"
#include "net/router.h"
#include "protocol/envelope.h"
#include "protocol/errors.h"
#include "protocol/replay.h"
#include "protocol/strict_json.h"
#include "protocol/trust.h"
#include "registry/state.h"
#include "store/db/dnsauth.h"
#include "store/db/xact_lock.h"
#include "store/store.h"

namespace korvel::dnsauth {

namespace db = store::db;
namespace bj = boost::json;

// Marks a request that was understood but not allowed; failure() turns errors that wrap it into
// 403.
const Error kErrRefused = NewError("dnsauth: refused");

// The text of the resulting error goes back to the client, so write the message for its reader.
Error refuse(std::string_view message) { return Error::Wrap(kErrRefused, message); }

namespace srv {

// A request may be stamped up to 120 s ahead and stays acceptable until 120 s after its stamp, 240
// s in all. The nonce must be remembered that long, so kNonceTTL has to be at least twice kWindow.
constexpr std::chrono::seconds kWindow{120};
constexpr std::chrono::seconds kNonceTTL{240};
constexpr int kTTLTXT = 60;
constexpr int kTTLOther = 300;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string dropDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return std::string(s);
}

std::unexpected<Error> unauthenticated() { return Fail(protocol::kErrUnauthenticated); }

// Takes one or more dotted parts of 1 to 63 characters, with no hyphen at either end of a part. An
// empty label fails, so a "set" can't write the zone's apex. The input must already be in lower
// case.
bool isNameLabel(const std::string& label) {
  static const std::regex kName(
      "^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)(\\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$");
  return !label.starts_with('_') && std::regex_match(label, kName);
}

// A "t" followed by 20 lower-case hex digits.
bool isTLSLabel(std::string_view s) {
  if (s.size() != 21 || s[0] != 't') return false;
  return IsLowerHex(s.substr(1));
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

net::Response answer(int status, const Resp& r) {
  return net::MakeResponse(status, "application/json", json::Marshal(r) + "\n");
}

net::Response failure(const Error& e) {
  Resp r;
  r.error = e.text();
  // The fixed text replaces the error's own, so the client isn't told which check failed.
  if (Is(e, protocol::kErrUnauthenticated)) {
    r.error = "unauthenticated";
    return answer(401, r);
  }
  if (Is(e, kErrRefused)) return answer(403, r);
  return answer(500, r);
}

// Boost.JSON keeps the order of insertion, so the same request gives the same text. An empty list
// is stored as null, not [].
std::string writeDetail(const Req& req) {
  bj::object o;
  o["gen"] = req.published_gen;
  o["label"] = req.label;
  o["op"] = req.op;
  o["tag"] = req.tag;
  o["type"] = req.type;
  if (req.values.empty()) {
    o["values"] = nullptr;
  } else {
    bj::array a;
    for (const std::string& v : req.values) a.emplace_back(v);
    o["values"] = std::move(a);
  }
  return bj::serialize(o);
}

std::string dsDetail(const std::vector<std::string>& ds) {
  bj::array a;
  for (const std::string& v : ds) a.emplace_back(v);
  return bj::serialize(bj::object{{"op", "ds"}, {"values", std::move(a)}});
}

// The zone lock, the idle allowance and the caller's rate, as every write
// and DS read take them first.
Status enterZone(const Context& ctx, store::Tx& tx, std::string_view zone, std::string_view owner,
                 int64_t limit) {
  // The lock comes before the count and all later reads, so writers of one zone take turns and
  // none decides on rows another is changing.
  KORVEL_TRY(db::XactLock(ctx, tx, fmt::format("dns:{}", zone)));
  // The transaction stays open while the backend is called over HTTP, possibly with retries, so it
  // can sit idle for some time.
  KORVEL_TRY(tx.AllowIdle(ctx, std::chrono::minutes(10)));
  int64_t n = KORVEL_TRY(db::CountDNSWrites(ctx, tx, std::string(owner)));
  // n doesn't include the present request: with a limit of 60, a count of 59 passes and 60 is
  // refused.
  if (n >= limit) return Fail(refuse(fmt::format("rate limited: {} writes in the last minute", n)));
  return Ok();
}

}  // namespace srv

// Returns at most n bytes and doesn't split a UTF-8 character. Cutting "café" (5 bytes) to 4 would
// leave half of the last letter: s[4] is a continuation byte, so end steps back to 3 and "caf"
// remains.
std::string CutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte left out; while it continues a character, that
  // character would be cut, so it goes whole.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Compares bytes as they stand, so the label must already be in lower case.
bool ChallengeAt(std::string_view label) {
  constexpr std::string_view kHead = "_acme-challenge";
  if (label == kHead) return true;
  if (!label.starts_with("_acme-challenge.") || !label.ends_with(".tls")) return false;
  std::string_view mid = label.substr(kHead.size() + 1);
  mid.remove_suffix(4);
  return srv::isTLSLabel(mid);
}

Result<std::string> ChallengeLabelFor(std::string_view name_in, std::string_view zone) {
  std::string name = srv::lower(name_in);
  if (name.starts_with("*.")) name.erase(0, 2);
  if (name == zone) return std::string("_acme-challenge");
  // The leading dot keeps "xacme.example" from passing as a name inside "acme.example".
  std::string tail = fmt::format(".{}", zone);
  if (name.size() > tail.size() && name.ends_with(tail)) {
    std::string label =
        fmt::format("_acme-challenge.{}", name.substr(0, name.size() - tail.size()));
    if (ChallengeAt(label)) return label;
  }
  return Fail(refuse(fmt::format("no challenge label for {} in {}", Quote(name), zone)));
}

// An empty state rather than an error: with no orgs in it, a zone is refused as unregistered.
Result<std::shared_ptr<const registry::State>> NoRegistry::Read(const Context&) const {
  return std::make_shared<const registry::State>();
}

// --- authentication ------------------------------------------------------------------

Result<std::pair<Req, Caller>> Server::authenticate(const Context& ctx, std::string_view zone,
                                                    std::string_view body) {
  auto env = protocol::ParseEnvelope(body, kMaxEnvelope);
  if (!env || env->p != kPurpose) return srv::unauthenticated();
  // This first decoding reads a body whose signature hasn't been checked. It serves only to find
  // the org and the trust doc that lead to the key; nothing in it counts as proven until VerifyAs
  // below.
  Req req;
  {
    auto raw = env->Body();
    if (!raw) return srv::unauthenticated();
    if (!json::Unmarshal(AsText(*raw), &req)) return srv::unauthenticated();
  }
  std::shared_ptr<const registry::State> state = KORVEL_TRY(Registry->Read(ctx));

  Caller c;
  c.zone = std::string(zone);
  std::optional<protocol::PublicKey> key;
  // The kid is only a claim until the signature is checked. The splash may act for any registered
  // zone, so the org is found by zone and c.org stays empty; validate() then narrows what it may
  // write.
  if (Splash && env->kid == Splash->Kid()) {
    key = *Splash;
    c.splash = true;
    c.owner = "splash";
    const registry::OrgState* found = nullptr;
    for (const auto& [id, o] : state->orgs)
      if (o.zone && o.zone->zone == zone && o.broken.empty()) {
        found = &o;
        break;
      }
    // The zone must also be the org's handle under ZoneDomain: handle "acme" under "zone.example"
    // gives "acme.zone.example". With ZoneDomain empty, every request is refused.
    if (!found || ZoneDomain.empty() || zone != fmt::format("{}.{}", found->handle, ZoneDomain))
      return Fail(refuse(fmt::format("zone {} isn't registered", zone)));
    c.handle = found->handle;
  } else {
    // The org is looked up by the name in the request, and its registry entry must be unbroken,
    // have an allocation and name exactly this zone.
    const registry::OrgState* o = state->Org(req.org);
    if (!o || !o->zone || o->zone->zone != zone || !o->allocation || !o->broken.empty() ||
        ZoneDomain.empty() || o->handle.empty() ||
        zone != fmt::format("{}.{}", o->handle, ZoneDomain))
      return Fail(refuse(fmt::format("zone {} isn't the registered zone of {}", zone, req.org)));
    // Trust runs in steps: the registry gives the owner key, the owner key must have signed the
    // trust doc, the doc names the controller keys, and one of those must have signed the
    // envelope.
    protocol::PublicKey owner = KORVEL_TRY(o->OwnerKey());
    auto doc = protocol::ParseTrustDoc(AsText(req.trust));
    if (!doc || doc->doc.org != req.org || doc->doc.anchor.kid != owner.Kid())
      return Fail(refuse(
          fmt::format("the trust doc isn't {}'s, anchored in its registry owner key", req.org)));
    if (doc->env.p != "trust" || !doc->env.Verify(owner))
      return Fail(
          refuse(fmt::format("the trust doc isn't signed by {}'s registry owner key", req.org)));
    // An older doc still carries a valid signature but may list controller keys since replaced. An
    // equal epoch passes.
    if (o->controller && doc->doc.epoch < o->controller->epoch)
      return Fail(
          refuse(fmt::format("the trust doc (epoch {}) is older than the registered controller's "
                             "(epoch {})",
                             doc->doc.epoch, o->controller->epoch)));
    // The key is looked up for the present time, so a kid the doc doesn't hold valid now ends as
    // unauthenticated.
    auto ck = doc->doc.ControllerKey(env->kid, Now());
    if (!ck) return srv::unauthenticated();
    key = *ck;
    c.org = req.org;
    c.owner = req.org;
    c.alloc = o->allocation;
    c.handle = o->handle;
  }

  auto verified = env->VerifyAs(kPurpose, *key);
  if (!verified) return srv::unauthenticated();
  // Cleared so that no field from the first, unproven decoding survives where the verified body
  // leaves one out.
  req = Req{};
  if (Status st = protocol::DecodeStrict(AsText(*verified), kMaxEnvelope, &req); !st)
    return Fail(refuse(fmt::format("body: {}", st.error().text())));
  // The key was chosen for the org of the first decoding and for the path's zone, so the verified
  // body must name the same two. The splash has no org to compare.
  if (req.pv != 1 || req.zone != zone || (!c.splash && req.org != c.org))
    return Fail(refuse(fmt::format("the request is for {}/{}", req.org, req.zone)));
  const auto skew = Now() - FromUnixMilli(req.ts);
  // Both edges are included: a stamp exactly 120 s off passes.
  if (skew < -std::chrono::duration_cast<Time::duration>(srv::kWindow) ||
      skew > std::chrono::duration_cast<Time::duration>(srv::kWindow))
    return Fail(refuse("outside the time window"));
  // The nonce comes last, so requests that fail an earlier check don't take up room in the cache.
  // It is spent even if Apply() then refuses, so another attempt needs a new one. The lock covers
  // only the cache's creation.
  std::shared_ptr<protocol::NonceCache> cache;
  {
    MutexLock lock(mu_);
    if (!nonces_) nonces_ = protocol::NewNonceCache(srv::kNonceTTL);
    cache = nonces_;
  }
  if (!cache->CheckAndAdd(env->kid, req.nonce, Now())) return Fail(refuse("replayed request"));
  return std::pair{std::move(req), std::move(c)};
}

// --- validation -----------------------------------------------------------------------

Status Server::validate(Req& req, const Caller& c) const {
  req.label = srv::lower(srv::dropDot(req.label));
  if (req.op == "ds") {
    if (c.splash || req.type != "DS" || !req.label.empty() || !req.values.empty())
      return Fail(refuse("a ds read is the org's own, with type DS, no label and no values"));
    return Ok();
  }
  if (req.op == "set") {
    // The splash and the orgs have separate powers: the splash may add and remove challenge
    // values, but address records and DS reads are the org's.
    if (c.splash) return Fail(refuse("the splash writes only _acme-challenge values"));
    if (!srv::isNameLabel(req.label))
      return Fail(refuse(fmt::format("label {} isn't a name label", Quote(req.label))));
    if (req.label == "tls" || req.label.ends_with(".tls"))
      return Fail(refuse(fmt::format("label {} is reserved for devices' TLS labels (decision 273)",
                                     Quote(req.label))));
    // Zero is what a request without the field carries; Apply() needs the number to put sets in
    // order.
    if (req.published_gen <= 0) return Fail(refuse("published_gen is required"));
    if (req.type == "A") {
      if (!req.gated) return Fail(refuse("A records exist only for gated names (the splash)"));
      // An empty list passes, which is how a gated name's A records are withdrawn.
      for (const std::string& v : req.values)
        if (!srv::contains(SplashA, v))
          return Fail(refuse("a gated name publishes only the splash's addresses"));
      return Ok();
    }
    if (req.type == "AAAA") {
      for (const std::string& v : req.values) {
        // A zoned address is an IPv6 address, but never one of the org's.
        const size_t pct = v.find('%');
        auto addr = IPAddr::Parse(std::string_view(v).substr(0, pct));
        if (!addr || !addr->Is6() || (pct != std::string::npos && pct + 1 >= v.size()))
          return Fail(refuse(fmt::format("{} isn't an IPv6 address", Quote(v))));
        // Compared in the form String() gives, so another spelling of a splash address still
        // matches; the entries of SplashAAAA must be in that form too.
        const std::string canonical =
            pct == std::string::npos ? addr->String() : addr->String() + v.substr(pct);
        if (req.gated) {
          if (!srv::contains(SplashAAAA, canonical))
            return Fail(refuse("a gated name publishes only the splash's addresses"));
        } else if (pct != std::string::npos || addr->Is4In6() || !c.alloc ||
                   !c.alloc->Contains(*addr)) {
          return Fail(refuse(fmt::format("{} is outside the org's /48 {}", v,
                                         c.alloc ? c.alloc->String() : std::string())));
        }
      }
      return Ok();
    }
    return Fail(refuse(fmt::format("type {} isn't allowed", req.type)));
  }
  if (req.op == "txt-add" || req.op == "txt-remove") {
    if (req.type != "TXT" || !ChallengeAt(req.label))
      return Fail(
          refuse("TXT is allowed only at _acme-challenge and _acme-challenge.<tls label>.tls"));
    // 255 bytes is the most one DNS character string can hold, and QuoteTXT writes a value as a
    // single string.
    if (req.values.size() != 1 || req.values[0].empty() || req.values[0].size() > 255 ||
        req.tag.empty() || req.tag.size() > 200)
      return Fail(refuse("a challenge write carries one value and its order tag"));
    return Ok();
  }
  return Fail(refuse(fmt::format("op {}", Quote(req.op))));
}

// --- apply ------------------------------------------------------------------------------

Result<Resp> Server::Apply(const Context& ctx, Req req, const Caller& c) {
  // Checked here rather than in serve() because ZoneTXT calls Apply() directly.
  KORVEL_TRY(validate(req, c));
  if (req.op == "ds") return readDS(ctx, req, c);
  // Zero or less selects the default for both limits.
  const int64_t rate = MaxWritesPerMin > 0 ? MaxWritesPerMin : 60;
  const int64_t limit = MaxRecords > 0 ? MaxRecords : 500;
  Resp out{.ok = true, .result = "applied"};
  // Stays true for a removal, which therefore never starts a delegation.
  bool delegated = true;
  std::vector<std::string> values;
  const std::string& zone = c.zone;

  KORVEL_TRY(DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(srv::enterZone(ctx, tx, zone, c.owner, rate));
    if (req.op == "txt-add") {
      KORVEL_TRY(db::AddDNSChallenge(ctx, tx, {zone, req.label, req.values[0], c.owner, req.tag}));
    } else if (req.op == "txt-remove") {
      KORVEL_TRY(
          db::RemoveDNSChallenge(ctx, tx, {zone, req.label, req.values[0], c.owner, req.tag}));
    } else {
      db::DNSOwnerRRSet set{zone, req.label, req.type, c.owner};
      // Generations are kept per zone, label, type and owner. With 7 stored, a request with 6 is
      // "stale", 7 is "unchanged" and 8 is applied. The first two return before any row changes or
      // the backend is called, and their response has no values.
      auto gen = db::GetDNSGen(ctx, tx, set);
      if (gen) {
        if (req.published_gen < *gen) {
          out.result = "stale";
          return Ok();
        }
        if (req.published_gen == *gen) {
          out.result = "unchanged";
          return Ok();
        }
      } else if (!Is(gen.error(), store::kErrNoRows)) {
        // A missing row only means that this owner hasn't published the set before; any other
        // error ends the request.
        return Fail(gen.error());
      }
      KORVEL_TRY(db::DeleteDNSNames(ctx, tx, set));
      for (const std::string& v : req.values)
        KORVEL_TRY(
            db::InsertDNSName(ctx, tx, {zone, req.label, req.type, v, c.owner, req.published_gen}));
      // Stored even when the set is now empty, so an older request that arrives late can't bring
      // withdrawn records back.
      KORVEL_TRY(db::SetDNSGen(ctx, tx, {zone, req.label, req.type, c.owner, req.published_gen}));
    }
    // Counted after the change, so the request's own records are included; holding exactly the
    // limit is allowed.
    int64_t count = KORVEL_TRY(db::CountDNSZoneRecords(ctx, tx, zone));
    if (count > limit)
      return Fail(
          refuse(fmt::format("zone {} would hold {} records (at most {})", zone, count, limit)));
    // Read without the owner, since the backend replaces a record set whole: sending only this
    // caller's values would drop those of another owner at the same label and type.
    values = KORVEL_TRY(db::DNSRRSetValues(ctx, tx, {zone, req.label, req.type}));
    KORVEL_TRY(db::InsertDNSWrite(ctx, tx, {zone, c.owner, req.op, srv::writeDetail(req)}));
    if (req.op == "txt-add" || (req.op == "set" && !req.values.empty())) {
      std::string state = KORVEL_TRY(db::MarkDNSDelegationPending(ctx, tx, {zone, c.handle}));
      delegated = state == "delegated";
    }
    // The backend comes last, after the limits and the database writes have passed, so a refused
    // request doesn't reach it. The zone has to exist before a record set can be written to it. A
    // backend error becomes the callback's own result.
    KORVEL_TRY(Backend_->EnsureZone(ctx, zone, NS));
    return Backend_->SetRRSet(ctx, zone, req.label, req.type,
                              req.type == "TXT" ? srv::kTTLTXT : srv::kTTLOther, values);
  }));
  // "stale" and "unchanged" also arrive here, as the callback returned Ok for them.
  if (out.result != "applied") return out;
  std::sort(values.begin(), values.end());
  out.values = std::move(values);
  // Runs after the transaction's callback has returned, and only for a write that found the zone
  // not yet delegated.
  if (!delegated) out.delegation = delegate(ctx, zone, c.handle);
  if (req.op == "set" && req.gated && !req.values.empty() && OnGated) OnGated(zone);
  return out;
}

Result<Resp> Server::readDS(const Context& ctx, const Req&, const Caller& c) {
  // Signing is an optional ability of a backend, found by the cast; one without it refuses the
  // read.
  auto* reader = dynamic_cast<DSReader*>(Backend_.get());
  if (!reader) return Fail(refuse("this DNS backend doesn't sign zones"));
  const int64_t rate = MaxWritesPerMin > 0 ? MaxWritesPerMin : 60;
  std::vector<std::string> ds;
  KORVEL_TRY(DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(srv::enterZone(ctx, tx, c.zone, c.owner, rate));
    // Asking for the DS of a zone that was never written to makes and signs it first, so there is
    // a key to report.
    KORVEL_TRY(Backend_->EnsureZone(ctx, c.zone, NS));
    ds = KORVEL_TRY(reader->DS(ctx, c.zone));
    // The read is logged like a write.
    return db::InsertDNSWrite(ctx, tx, {c.zone, c.owner, "ds", srv::dsDetail(ds)});
  }));
  return Resp{.ok = true, .result = "unchanged", .values = std::move(ds)};
}

Result<std::vector<std::string>> Server::GatedZones(const Context& ctx) {
  std::vector<std::string> addrs = SplashA;
  addrs.insert(addrs.end(), SplashAAAA.begin(), SplashAAAA.end());
  std::vector<std::string> zones;
  KORVEL_TRY(DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    zones = KORVEL_TRY(db::DNSGatedZones(ctx, tx, addrs));
    return Ok();
  }));
  return zones;
}

// --- the routes ------------------------------------------------------------------------

net::Response Server::serve(const net::Request& r, std::string_view path_zone) {
  // Turned away before the body is parsed.
  if (r.body.size() > kMaxEnvelope + 1) return srv::failure(protocol::kErrUnauthenticated);
  // The signed body must name the zone in this same form, lower case without a final dot, because
  // authenticate() compares the two exactly.
  const std::string zone = srv::lower(srv::dropDot(path_zone));
  auto authed = authenticate(r.ctx, zone, r.body);
  if (!authed) return srv::failure(authed.error());
  auto applied = Apply(r.ctx, std::move(authed->first), authed->second);
  if (!applied) return srv::failure(applied.error());
  return srv::answer(200, *applied);
}

net::Response Server::health(const net::Request& r) {
  // One deadline covers the database and the backend together.
  Context ctx = r.ctx.WithTimeout(std::chrono::seconds(5));
  Status st = DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(tx.Exec(ctx, "SELECT 1"));
    return Ok();
  });
  if (st)
    if (auto* p = dynamic_cast<Pinger*>(Backend_.get())) st = p->Ping(ctx);
  if (!st)
    return net::MakeResponse(503, "application/json", "{\"error\":\"unavailable\",\"ok\":false}\n");
  return net::MakeResponse(200, "application/json", "{\"ok\":true}\n");
}

net::Handler Server::Handler() {
  // The handler holds a bare pointer to the Server, so the Server must outlive it.
  return [this](const net::Request& r) -> net::Response {
    constexpr std::string_view kHead = "/v1/dns/";
    if (!r.path.starts_with(kHead)) return net::NotFound();
    std::string_view rest = std::string_view(r.path).substr(kHead.size());
    if (rest == "healthz") {
      if (r.method != "GET" && r.method != "HEAD") {
        net::Response resp = net::PlainError(405, "Method Not Allowed");
        resp.headers.Set("Allow", "GET, HEAD");
        return resp;
      }
      return health(r);
    }
    // Everything from the first slash on must be exactly "/rrsets", so "a/b/rrsets" is not found,
    // and neither is an empty zone.
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || rest.substr(slash) != "/rrsets")
      return net::NotFound();
    if (r.method != "POST") {
      net::Response resp = net::PlainError(405, "Method Not Allowed");
      resp.headers.Set("Allow", "POST");
      return resp;
    }
    return serve(r, rest.substr(0, slash));
  };
}

// --- the splash's challenge writer --------------------------------------------------------

Status ZoneTXT::write(const Context& ctx, std::string_view op, std::string_view label,
                      std::string_view value, std::string_view tag) const {
  // Takes the place of authenticate() for a caller in the same process: there is no envelope, time
  // window or nonce, but the zone must still belong to an unbroken org.
  std::shared_ptr<const registry::State> state = KORVEL_TRY(S->Registry->Read(ctx));
  const std::string zone = srv::lower(Zone);
  const registry::OrgState* found = nullptr;
  for (const auto& [id, o] : state->orgs)
    if (o.zone && o.zone->zone == zone && o.broken.empty()) {
      found = &o;
      break;
    }
  if (!found) return Fail(refuse(fmt::format("zone {} isn't registered", zone)));
  Req req{.op = std::string(op),
          .zone = zone,
          .label = std::string(label),
          .type = "TXT",
          .values = {std::string(value)},
          .tag = std::string(tag)};
  // The owner is the same "splash" that authenticate() assigns, so values written either way
  // belong to one owner and share its rate limit.
  Caller c{.splash = true, .owner = "splash", .handle = found->handle, .zone = zone};
  KORVEL_TRY(S->Apply(ctx, std::move(req), c));
  return Ok();
}

Status ZoneTXT::Add(const Context& ctx, std::string_view label, std::string_view value,
                    std::string_view tag) const {
  return write(ctx, "txt-add", label, value, tag);
}
Status ZoneTXT::Remove(const Context& ctx, std::string_view label, std::string_view value,
                       std::string_view tag) const {
  return write(ctx, "txt-remove", label, value, tag);
}

}  // namespace korvel::dnsauth
