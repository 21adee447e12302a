#include "names/issuer.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "acme/order.h"
#include "base/ids.h"
#include "base/json_impl.h"
#include "base/mutex.h"
#include "base/sha256.h"
#include "core/core.h"
#include "core/docs/tls.h"
#include "core/org/devicetls.h"
#include "core/registry/zone.h"
#include "core/service/audit.h"
#include "core/service/dns_config.h"
#include "crypto/key.h"
#include "crypto/pem.h"
#include "dnsauth/server.h"
#include "names/orgtxt.h"
#include "protocol/tls.h"
#include "store/conn.h"
#include "store/db/devices.h"
#include "store/db/instance.h"
#include "store/db/names.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::names {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr auto kFullEvery = std::chrono::hours(6);
constexpr auto kDay = std::chrono::hours(24);

std::string deviceKey(std::string_view device, std::string_view zone) {
  return fmt::format("{} {}", device, zone);
}
std::string zoneKey(std::string_view org, std::string_view zone) {
  return fmt::format("zone {} {}", org, zone);
}

// Go's %v of a list of texts: "[a b]".
std::string listText(const std::vector<std::string>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

std::string mapText(const std::map<std::string, std::string>& m) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : m) parts.push_back(k + ":" + v);
  return fmt::format("map[{}]", fmt::join(parts, " "));
}

struct FailDetail {
  std::string zone;
  std::string error;
  Time held_until{};
  bool renewal = false;
  std::optional<Time> zone_held_until;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"zone_held_until"};
};
BOOST_DESCRIBE_STRUCT(FailDetail, (), (zone, error, held_until, renewal, zone_held_until))

struct IssueDetail {
  std::string zone;
  std::string label;
  std::string fp;
  Time not_after{};
  std::string order;
  bool renewal = false;
};
BOOST_DESCRIBE_STRUCT(IssueDetail, (), (zone, label, fp, not_after, order, renewal))

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

void TLSIssuer::Run(const Context& ctx, Duration interval, const WakeWait& wake,
                    const std::function<void(std::string_view)>& log) {
  using Steady = std::chrono::steady_clock;
  std::optional<Steady::time_point> last_full;
  Steady::time_point next_tick = Steady::now() + interval;
  while (!ctx.Done()) {
    const Steady::time_point start = Steady::now();
    const bool full = !last_full || start - *last_full >= kFullEvery;
    if (full) last_full = start;
    TLSPass pass = reconcileAll(ctx, full);
    if (ctx.Done()) return;  // stopped mid-pass: what it gathered is moot
    if (!pass.err) log(fmt::format("tls: reconcile: {}", pass.err.error().text()));
    const TLSResult& r = pass.result;
    if (!r.empty())
      log(fmt::format("tls: issued {} renewed {} held {} failed {}", listText(r.issued),
                      listText(r.renewed), listText(r.held), mapText(r.failed)));
    // A ticker: ticks missed during a long pass are dropped, a kick doesn't
    // move the next one.
    while (next_tick <= Steady::now()) next_tick += interval;
    (void)wake(ctx, next_tick);
  }
}

TLSPass TLSIssuer::Reconcile(const Context& ctx) { return reconcileAll(ctx, true); }

TLSPass TLSIssuer::ReconcileOrg(const Context& ctx, std::string_view org, std::string_view device,
                                bool force, std::string_view actor) {
  return reconcileOrg(ctx, org, device, force, true, actor);
}

TLSPass TLSIssuer::reconcileAll(const Context& ctx, bool renewal_checks) {
  std::vector<db::ListOrgHandlesRow> orgs;
  Status listed = ACME.Core.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    orgs = KORVEL_TRY(db::ListOrgHandles(ctx, tx));
    return Ok();
  });
  if (!listed) return {.err = listed};
  TLSPass all{.err = Ok()};
  std::vector<Error> errs;
  for (const db::ListOrgHandlesRow& o : orgs) {
    TLSPass one = reconcileOrg(ctx, o.org_id, "", false, renewal_checks, "system:tls-renew");
    if (!one.err) {
      errs.push_back(Error::Prefix(o.org_id, one.err.error()));
      continue;
    }
    append(all.result.issued, one.result.issued);
    append(all.result.renewed, one.result.renewed);
    append(all.result.held, one.result.held);
    for (auto& [k, v] : one.result.failed) all.result.failed[k] = v;
  }
  if (!errs.empty()) all.err = Fail(Error::Join(std::move(errs)));
  return all;
}

TLSPass TLSIssuer::reconcileOrg(const Context& ctx, std::string_view org_id,
                                std::string_view device_filter, bool force, bool renewal_checks,
                                std::string_view actor) {
  MutexLock run(run_);
  core::Core& c = ACME.Core;
  db::Org org;
  std::map<std::string, db::Device> devices;
  std::vector<db::TlsCsr> csrs;
  std::map<std::string, db::TlsBundle> latest;
  std::optional<db::Zone> zone;
  Status read = c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    org = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
    // The zone row, read once for every device's zones.
    Result<db::Zone> z = db::GetZone(ctx, tx, tx.Org());
    if (z)
      zone = std::move(*z);
    else if (!Is(z.error(), store::kErrNoRows))
      return Fail(z.error());
    for (db::Device& d : KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org())))
      devices.emplace(d.id, std::move(d));
    csrs = KORVEL_TRY(db::ListTLSCSRs(ctx, tx, tx.Org()));
    for (db::TlsBundle& b : KORVEL_TRY(db::LatestTLSBundles(ctx, tx, tx.Org())))
      latest.emplace(b.device_id + "|" + b.zone, std::move(b));
    return Ok();
  });
  if (!read) return {.err = read};
  // The store took the org above, so its id is of its form.
  Result<OrgID> in = ids::Known<OrgID>("org id", org_id);
  if (!in) return {.err = Fail(in.error())};

  TLSResult res;
  const Time now = ACME.Now();
  // Departed devices: their live certificates revoked, once per pass.
  std::set<std::string> retired;
  for (const auto& [key, b] : latest) {
    auto d = devices.find(b.device_id);
    if (d != devices.end() && d->second.status == DeviceStatus::kActive) continue;
    if (b.not_after <= now || retired.contains(b.device_id)) continue;
    retired.insert(b.device_id);
    const bool compromised = d != devices.end() && d->second.status == DeviceStatus::kRevoked;
    // A bundle's device is one the system made, so its id is of its form.
    Result<DeviceID> dev = ids::Known<DeviceID>("device id", b.device_id);
    if (Status st = dev ? core::RetireDeviceTLS(c, ctx, *in, *dev, compromised) : Fail(dev.error());
        !st)
      res.failed[b.device_id + " revoke"] = st.error().text();
  }

  // The verdicts kept from the last pass, and this pass's.
  std::map<std::string, bool>& kept = verdicts_[std::string(org_id)];
  std::map<std::string, bool> seen;
  auto judged = [&](std::string key, const std::function<bool()>& check) {
    auto it = kept.find(key);
    const bool v = it != kept.end() ? it->second : check();
    seen.emplace(std::move(key), v);
    return v;
  };

  for (const db::TlsCsr& csr : csrs) {
    auto d = devices.find(csr.device_id);
    if (d == devices.end()) continue;
    if (!device_filter.empty() && csr.device_id != device_filter) continue;
    const db::Device& device = d->second;
    Result<std::vector<std::string>> zones = core::TLSZonesOf(c, ctx, org, device, zone);
    if (!zones) return {.err = Fail(zones.error())};
    if (std::find(zones->begin(), zones->end(), csr.zone) == zones->end()) continue;
    const std::string label = protocol::TLSLabel(org_id, csr.device_id, csr.zone);
    // A device row's id, so of its form.
    Result<DeviceID> dev = ids::Known<DeviceID>("device id", csr.device_id);
    if (!dev) return {.err = Fail(dev.error())};
    const std::vector<std::string> names = core::tlsNames(*in, *dev, csr.zone);
    const std::string names_key = listText(names);
    if (!judged("csr " + Sha256Hex(csr.csr) + " " + names_key,
                [&] { return static_cast<bool>(protocol::CheckTLSCSR(csr.csr, names)); }))
      continue;

    auto b = latest.find(csr.device_id + "|" + csr.zone);
    const bool renewal = b != latest.end() && b->second.spki_sha256 == csr.spki_sha256 &&
                         b->second.label == label &&
                         judged("chain " + b->second.fp + " " + names_key,
                                [&] { return core::ChainNames(b->second.cert_pem, names); });
    if (renewal && !force && !(renewal_checks && due(ctx, b->second))) continue;

    const std::string dkey = deviceKey(csr.device_id, csr.zone);
    const std::string zkey = zoneKey(org_id, csr.zone);
    if (!force && backingOff(dkey)) {
      res.held.push_back(dkey);
      continue;
    }
    if (!(force && !device_filter.empty()) && backingOff(zkey)) {
      res.held.push_back(dkey);
      continue;
    }
    if (!renewal && !allowNew(ctx, org_id)) {
      res.held.push_back(dkey);
      continue;
    }

    Status st = order(ctx, renewal, actor, org, device, csr);
    if (st) {
      succeed(dkey);
      succeed(zkey);
      if (renewal) {
        res.renewed.push_back(dkey);
      } else {
        recordNew();
        res.issued.push_back(dkey);
      }
      continue;
    }
    FailDetail detail{
        .zone = csr.zone, .error = st.error().text(), .held_until = fail(dkey), .renewal = renewal};
    if (Is(st.error(), acme::kErrAuthorization)) detail.zone_held_until = fail(zkey);
    Status audited = c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
      core::Audit(ctx, tx, actor, "tls.fail", csr.device_id, detail);
      return Ok();
    });
    res.failed[dkey] =
        audited ? st.error().text()
                : Error::Join({st.error(), Error::Prefix("audit", audited.error())}).text();
  }
  // A pass over every device keeps only what it saw; one device's adds.
  if (device_filter.empty())
    kept = std::move(seen);
  else
    kept.merge(seen);
  return {.result = std::move(res), .err = Ok()};
}

Status TLSIssuer::order(const Context& ctx, bool renewal, std::string_view actor,
                        const db::Org& org, const db::Device& device, const db::TlsCsr& csr) {
  core::Core& c = ACME.Core;
  const bool splash = device.kind == DeviceKind::kSplash;
  Result<std::unique_ptr<acme::Client>> client = ACME.Account(ctx, org.id);
  if (!client && splash) {
    // The splash org may have no zone row of its own yet.
    OrgID id = KORVEL_TRY(ids::Known<OrgID>("org id", org.id));
    KORVEL_TRY(core::EnsureZone(c, ctx, id, "none"));
    client = ACME.Account(ctx, org.id);
  }
  if (!client) return Fail(client.error());

  acme::TXTWriter txt;
  if (splash) {
    if (!DNS) return Fail("splash certs need Korvel DNS in process (dnsauth)");
    txt = splashTXT(dnsauth::ZoneTXT{DNS.get(), csr.zone});
  } else {
    if (!c.DNS->Publisher) return Fail("no Korvel DNS publish API configured");
    txt = orgTXT(c.DNS->Publisher, org.id, csr.zone);
  }

  const std::vector<std::string> names =
      core::tlsNames(KORVEL_TRY(ids::Known<OrgID>("org id", org.id)),
                     KORVEL_TRY(ids::Known<DeviceID>("device id", device.id)), csr.zone);
  acme::Ordered got = KORVEL_TRY(acme::Order(ctx, **client, names, csr.csr, txt, OrderDeadline));

  crypto::CertInfo leaf = KORVEL_TRY(leafOf(got.chain_pem));
  std::optional<crypto::PublicKey> pub = crypto::PublicKey::FromSPKI(leaf.spki);
  Result<std::string> spki = pub ? protocol::SPKIHash(*pub) : Result<std::string>(Fail("no key"));
  if (!spki || *spki != csr.spki_sha256)
    return Fail("acme: the issued cert isn't for the device's key");
  std::vector<std::string> sorted = leaf.dns_names;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != names)
    return Fail(fmt::format("acme: the issued cert names {}, not {}", listText(leaf.dns_names),
                            listText(names)));
  crypto::PEMBlock der = KORVEL_TRY(crypto::DecodePEM(got.chain_pem, "CERTIFICATE"));
  const std::string fp = Sha256Hex(der.bytes);
  const std::string label = protocol::TLSLabel(org.id, device.id, csr.zone);

  return c.DB->InOrg(ctx, org.id, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::InsertTLSBundle(ctx, tx,
                                   {.org_id = tx.Org(),
                                    .device_id = device.id,
                                    .zone = csr.zone,
                                    .label = label,
                                    .fp = fp,
                                    .cert_pem = got.chain_pem,
                                    .not_after = leaf.not_after,
                                    .spki_sha256 = csr.spki_sha256,
                                    .order_url = got.order_url,
                                    .renewal = renewal}));
    KORVEL_TRY(core::Bump(ctx, tx));
    core::Audit(ctx, tx, actor, "tls.issue", device.id,
                IssueDetail{.zone = csr.zone,
                            .label = label,
                            .fp = fp,
                            .not_after = leaf.not_after,
                            .order = got.order_url,
                            .renewal = renewal});
    return Ok();
  });
}

bool TLSIssuer::due(const Context& ctx, const db::TlsBundle& bundle) {
  Result<crypto::CertInfo> leaf = leafOf(bundle.cert_pem);
  if (!leaf) return true;
  return renewalDue(ACME.Now(), leaf, ACME.RenewalWindow(ctx, *leaf));
}

bool TLSIssuer::allowNew(const Context& ctx, std::string_view org) {
  const int64_t per_org = MaxNewPerOrgPerDay > 0 ? MaxNewPerOrgPerDay : 5;
  const int64_t per_process = MaxNewPerDay > 0 ? MaxNewPerDay : 10;
  const Time now = ACME.Now();
  int64_t n = 0;
  Status counted = ACME.Core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    n = KORVEL_TRY(db::CountNewTLSBundles(ctx, tx, {.org_id = tx.Org(), .created_at = now - kDay}));
    return Ok();
  });
  if (!counted || n >= per_org) return false;
  MutexLock l(mu_);
  std::erase_if(issued_, [&](Time t) { return t <= now - kDay; });
  return static_cast<int64_t>(issued_.size()) < per_process;
}

void TLSIssuer::recordNew() {
  const Time now = ACME.Now();
  MutexLock l(mu_);
  issued_.push_back(now);
}

bool TLSIssuer::backingOff(const std::string& key) {
  const Time now = ACME.Now();
  MutexLock l(mu_);
  auto it = backoff_.find(key);
  return it != backoff_.end() && now < it->second;
}

Time TLSIssuer::fail(const std::string& key) {
  const Time now = ACME.Now();
  MutexLock l(mu_);
  const int n = ++fails_[key];
  // 9, 18, 36 minutes, then an hour.
  const std::chrono::minutes hold =
      n >= 4 ? std::chrono::minutes(60) : std::chrono::minutes(9) * (1 << (n - 1));
  return backoff_[key] = now + hold;
}

void TLSIssuer::succeed(const std::string& key) {
  MutexLock l(mu_);
  fails_.erase(key);
  backoff_.erase(key);
}

Status TLSIssuer::Revoke(const Context& ctx, std::string_view org, std::string_view cert_pem,
                         bool key_compromise) {
  KORVEL_TRY(leafOf(cert_pem));
  std::unique_ptr<acme::Client> client = KORVEL_TRY(ACME.Account(ctx, org));
  return acme::Revoke(ctx, *client, cert_pem, key_compromise ? 1 : 5);
}

}  // namespace korvel::names
