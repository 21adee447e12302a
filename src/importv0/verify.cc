/*
 * Compares an imported org in the store with the export it came from and records the outcome.
 * Importer::Verify resolves the handle, plans the export afresh, runs verifyChecks in one snapshot
 * and then stores the report in a second transaction. verifyChecks loads the org's rows once into
 * Imported, shared by the inventory, key, cert and address checks, and makes one projection for
 * the blocklist, render and nft checks. Each check gathers a count and lines in a Checker, so a
 * mismatch doesn't stop the run, while an error passed up by KORVEL_TRY ends it before a report is
 * stored.
 */
#include "importv0/verify.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/gotext.h"
#include "base/json.h"
#include "base/random.h"
#include "core/core.h"
#include "core/org/orgs.h"
#include "importv0/importer.h"
#include "importv0/project.h"
#include "importv0/render.h"
#include "importv0/semantic.h"
#include "render/profile/v0compat.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/importv0.h"
#include "store/db/instance.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"

namespace korvel::importv0 {
namespace verify_cc {

namespace db = store::db;

constexpr std::string_view kNoInputs = "no inputs (missing evidence = fail)";

// Gathers one check. The caller raises c.count for each thing it compares; diff leaves the count
// alone, so a check can hold lines at count 0.
struct Checker {
  Check c;
  explicit Checker(std::string name) { c.name = std::move(name); }
  template <class... A>
  void diff(fmt::format_string<A...> f, A&&... a) {
    c.diffs.push_back(fmt::format(f, std::forward<A>(a)...));
  }
  // Moves the check out, so it is called once, last. Count 4 with no lines passes and count 4 with
  // one line fails. Count 0 fails either way, and gets kNoInputs only when it has no line of its
  // own, so a failed check is never without a line.
  Check done() {
    if (c.count == 0 && c.diffs.empty()) c.diffs.emplace_back(kNoInputs);
    c.ok = c.count > 0 && c.diffs.empty();
    return std::move(c);
  }
};

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Empty or all whitespace: substr would throw on npos.
  if (b == std::string_view::npos) return {};
  // Both ends are indexes, hence the + 1: in " ab\n" they are 1 and 2, which keeps two characters.
  // The result is a view into s and lives no longer than its text.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A missing file is empty text.
std::string served(const Export& e, const std::string& name) {
  auto it = e.Served.find(name);
  return it == e.Served.end() ? std::string() : it->second;
}

// The render's YAML beside the served text: "" when they agree, else the
// difference or the parse error.
std::string compareYAML(const render::dadaze::M& m, std::string_view served_text) {
  // The render is the left side of the comparison, so "map vs null" means a rendered map against
  // an empty served file.
  auto text = render::dadaze::YAML(m);
  if (!text) return text.error().text();
  auto eq = SemanticEqual(*text, served_text);
  if (!eq) return eq.error().text();
  return eq->equal ? std::string() : eq->diff;
}

}  // namespace verify_cc

namespace verify_cc {

// The org's imported devices, by predecessor address and by id.
struct Imported {
  std::map<IPAddr, db::VerifyV0DeviceRow> v0;
  std::map<std::string, db::Device> devices;

  // Goes from address to v0 row to device, and gives null when either step finds nothing. The
  // pointer is into devices, so the map must outlive it.
  const db::Device* at(IPAddr a) const {
    auto row = v0.find(a);
    if (row == v0.end()) return nullptr;
    auto d = devices.find(row->second.device_id);
    return d == devices.end() ? nullptr : &d->second;
  }
};

// Every export row imported, held or skipped, and the devices counted.
Check checkInventory(const Export& e, const Plan& p, const Imported& im) {
  Checker inv("inventory");
  for (const DeviceLine& line : e.Devices) {
    // Counted before the address is parsed, so a row with a bad address is still an input.
    ++inv.c.count;
    std::string key = str(line.row, "RowKey");
    auto a = IPAddr::Parse(key);
    if (!a) {
      inv.diff("row {}: bad address", Quote(key));
      continue;
    }
    auto row = im.v0.find(*a);
    if (row == im.v0.end()) {
      inv.diff("{}: not imported, held or skipped", a->String());
      continue;
    }
    const db::VerifyV0DeviceRow& r = row->second;
    // Only a "device" row must lead to a device of the org; a row that is held or skipped has none
    // to find.
    if (r.disposition == "device" && !im.devices.contains(r.device_id))
      inv.diff("{}: mapped to {}, which doesn't exist", a->String(), r.device_id);
    if (r.disposition == "skipped" && r.reason.empty())
      inv.diff("{}: skipped with no reason", a->String());
  }
  // Any problem of the plan fails the inventory, though it adds nothing to the count.
  for (const std::string& pr : p.Problems) inv.diff("problem: {}", pr);
  // The loop above starts from the export and can't see a stored row the export lacks. Comparing
  // totals does: 4 rows imported against 3 planned devices is a line even if every export row was
  // found.
  int64_t imported = 0;
  for (const auto& [_, r] : im.v0) imported += r.disposition == "device";
  if (imported != int64_t(p.Devices.size()))
    inv.diff("devices: {} imported, the export maps {}", imported, p.Devices.size());
  return inv.done();
}

// Each device's identity key, and its staged certificate in the ledger.
Status checkKeysAndCerts(const Context& ctx, store::Tx& tx, const Plan& p, const Imported& im,
                         std::vector<Check>& out) {
  Checker keys("keys"), certs("certs");
  for (const PlannedDevice& pd : p.Devices) {
    ++keys.c.count;
    const std::string ip = pd.IP.String();
    const db::Device* d = im.at(pd.IP);
    // With no device there is nothing to hold a certificate against, so the device counts for keys
    // but not for certs.
    if (!d) {
      keys.diff("{}: no device", ip);
      continue;
    }
    if (std::string kid = pd.Key.Kid(); kid != d->kid)
      keys.diff("{}: kid {}, the check-in key computes {}", ip, d->kid, kid);
    auto ik = db::GetIdentityKey(ctx, tx, NamedKey(d->kid));
    // A missing key is a difference, reported below; another read error ends the verification.
    if (!ik && !Is(ik.error(), store::kErrNoRows)) return Fail(ik.error());
    if (!ik || ik->alg != "es256" || ik->pub != pd.Key.Raw)
      keys.diff("{}: identity key {} isn't the es256 check-in key", ip, d->kid);

    // A device planned without a certificate isn't counted, so an org where none has one fails
    // certs for want of inputs.
    if (pd.CertPEM.empty()) continue;
    ++certs.c.count;
    auto cert = db::VerifyNewestCert(ctx, tx, {.org_id = tx.OrgID, .device_id = d->id});
    if (!cert) {
      certs.diff("{}: no cert in the ledger", ip);
      continue;
    }
    if (cert->fp != pd.CertFP) certs.diff("{}: ledger fp {}, staged {}", ip, cert->fp, pd.CertFP);
    // Whitespace around the PEM is ignored; everything between must match exactly.
    if (trim(cert->pem) != trim(pd.CertPEM))
      certs.diff("{}: ledger PEM isn't the staged bytes", ip);
    // The state wanted follows from the planned device: an active device with a "superseded"
    // certificate is reported as "want live".
    const std::string_view want = CertState(pd);
    if (cert->state != want) certs.diff("{}: cert state {}, want {}", ip, cert->state, want);
    if (d->host_pub != pd.HostPub) certs.diff("{}: device host key isn't the staged cert's", ip);
  }
  out.push_back(keys.done());
  out.push_back(certs.done());
  return Ok();
}

// Each blocklist entry rendered, blocklisted or kept as a raw refusal.
Result<Check> checkBlocklist(const Context& ctx, store::Tx& tx, const Plan& p,
                             const Projected& pr) {
  const std::string& org = tx.OrgText();
  Checker block("blocklist");
  // Three places an entry can have ended up: the rendered pki.blocklist, the native blocklist and
  // the raw refusals. Its form decides which of them must hold it.
  const std::set<std::string> rendered(pr.Org.Blocklist.begin(), pr.Org.Blocklist.end());
  std::set<std::string> native;
  if (auto l = db::ListBlocklist(ctx, tx, org)) native.insert(l->begin(), l->end());
  std::set<std::string> raw;
  for (auto& r : KORVEL_TRY(db::VerifyRawBlocklist(ctx, tx, org))) raw.insert(r);
  for (const BlockEntry& b : p.Blocklist) {
    ++block.c.count;
    if (b.Form == "native" && !rendered.contains(b.Entry))
      block.diff("native {} isn't in the rendered pki.blocklist", b.Entry);
    for (const std::string& fp : b.Native)
      if (!native.contains(fp))
        block.diff("{} ({}) resolves to {}, which isn't blocklisted", b.Entry, b.Form, fp);
    if ((b.Form == "pubkey_fp" || b.Form == "unresolved") && !raw.contains(b.Entry))
      block.diff("{} ({}) isn't kept as a raw refusal", b.Entry, b.Form);
    // Listed even when the entry was kept, so one unresolved entry is enough to fail the check. If
    // it is also absent from the raw refusals it gives two lines.
    if (b.Form == "unresolved" || b.Form == "invalid")
      block.diff("{}: {} (listed, not resolved)", b.Entry, b.Form);
  }
  return block.done();
}

// Each device's addresses and each reservation's lease.
Result<Check> checkAddresses(const Context& ctx, store::Tx& tx, const Plan& p, const Imported& im) {
  const std::string& org = tx.OrgText();
  Checker addrs("addresses");
  db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
  std::map<IPAddr, std::string> leases;
  for (auto& l : KORVEL_TRY(db::ListLeases(ctx, tx, org))) leases[l.addr] = l.purpose;
  for (const PlannedDevice& pd : p.Devices) {
    ++addrs.c.count;
    const std::string ip = pd.IP.String();
    if (!leases.contains(pd.IP)) addrs.diff("device {} has no lease", ip);
    const db::Device* d = im.at(pd.IP);
    // The null and empty tests come first, as the address is read only from a device that has one.
    if (!d || !d->v4_addr || *d->v4_addr != pd.IP)
      addrs.diff("device {}: v4_addr {}", ip,
                 d && d->v4_addr ? d->v4_addr->String() : std::string("(none)"));
    if (!d || !o.v6_prefix.Contains(d->v6_addr))
      addrs.diff("device {}: v6 {} isn't in the org's /48", ip,
                 d ? d->v6_addr.String() : std::string("(none)"));
  }
  // Reservations add to the same count: three devices and two reservations make 5. The purpose
  // must match too, and an absent lease is shown as "".
  for (const PlannedLease& pl : p.Leases) {
    ++addrs.c.count;
    auto l = leases.find(pl.IP);
    if (l == leases.end() || l->second != pl.Purpose)
      addrs.diff("reservation {} ({}): lease {}", pl.IP.String(), pl.Purpose,
                 Quote(l == leases.end() ? std::string() : l->second));
  }
  return addrs.done();
}

// Each served config against the imported device's render.
Check checkRender(const Export& e, const Plan& p, const Projected& pr,
                  const render::profile::V0Profile& prof) {
  Checker rend("render");
  std::map<std::string, std::string> byIP;  // address -> device id
  // Turned round because served files are named by address while the projected devices are keyed
  // by id.
  for (const auto& [id, ip] : pr.IPs) byIP[ip] = id;
  for (const auto& [name, text] : e.Served) {
    // Names such as "config/_defaults.yml" belong to no single device and are neither parsed nor
    // counted.
    if (!name.starts_with("config/") || name.starts_with("config/_")) continue;
    ++rend.c.count;
    std::string base = name.substr(7);
    if (base.ends_with(".yml")) base.resize(base.size() - 4);
    auto id = byIP.find(base);
    const V0Device* d = nullptr;
    if (id != byIP.end())
      if (auto it = pr.Devices.find(id->second); it != pr.Devices.end()) d = &it->second;
    if (!d) {
      rend.diff("{}: v0 serves it, but no imported device has that address", base);
      continue;
    }
    auto m = RenderEndpoint(prof, pr.Org, *d);
    if (!m) {
      rend.diff("{}: render: {}", base, m.error().text());
      continue;
    }
    if (std::string why = compareYAML(*m, text); !why.empty()) rend.diff("{}: {}", base, why);
  }
  // The other direction: the loop above starts from served files and can't notice an active device
  // without one. These lines don't raise the count.
  for (const PlannedDevice& pd : p.Devices)
    if (pd.Status == DeviceStatus::kActive &&
        !e.Served.contains("config/" + pd.IP.String() + ".yml"))
      rend.diff("{}: active, but the export carries no served config to compare", pd.IP.String());
  return rend.done();
}

// Each gateway's served ruleset and config against the site's render.
Check checkNft(const Export& e, const Projected& pr, const render::profile::V0Profile& prof) {
  Checker nft("nft");
  for (const V0Site& site : pr.Org.Sites) {
    // A site without a NAT slice has no ruleset to compare. If no site has one, the check fails
    // for want of inputs.
    if (site.NATSlice.empty()) continue;
    auto doc = RenderNft(prof, pr.Org, site);
    // One document serves all gateways of the site, so a failed render gives one line for the site
    // and its gateways aren't counted.
    if (!doc) {
      nft.diff("site {}: {}", site.Slug, doc.error().text());
      continue;
    }
    auto gw = RenderGatewayConfig(prof, pr.Org, site);
    for (const std::string& host : site.Gateways) {
      ++nft.c.count;
      auto f = e.Served.find("nft/" + host + ".nft");
      // The ruleset is compared byte for byte, where one added newline is a difference. The config
      // below is compared by meaning, so key order and comments don't matter.
      if (f == e.Served.end())
        nft.diff("{}: no served nft (missing evidence = fail)", host);
      else if (f->second != *doc)
        nft.diff("{}: nft isn't byte-identical to v0's", host);
      // The config is also rendered once per site, but its error is reported for each host, after
      // that host's nft has been compared.
      if (!gw) {
        nft.diff("{}: gateway config: {}", host, gw.error().text());
        continue;
      }
      if (std::string why = compareYAML(*gw, served(e, "gateway/" + host + ".config.yml"));
          !why.empty())
        nft.diff("{}: gateway config: {}", host, why);
    }
  }
  return nft.done();
}

}  // namespace verify_cc

using namespace verify_cc;

Result<std::vector<Check>> verifyChecks(const Context& ctx, store::Tx& tx, const Export& e,
                                        const Plan& p) {
  const std::string& org = tx.OrgText();
  Imported im;
  for (auto& r : KORVEL_TRY(db::VerifyV0Devices(ctx, tx, org))) im.v0[r.v4_addr] = r;
  for (auto& d : KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()))) im.devices[d.id] = d;
  std::vector<Check> out;
  out.push_back(checkInventory(e, p, im));
  // Appends two checks, keys and then certs, which keeps the fixed order of the seven.
  KORVEL_TRY(checkKeysAndCerts(ctx, tx, p, im, out));
  Projected pr = KORVEL_TRY(Project(ctx, tx));
  out.push_back(KORVEL_TRY(checkBlocklist(ctx, tx, p, pr)));
  out.push_back(KORVEL_TRY(checkAddresses(ctx, tx, p, im)));
  auto prof = render::profile::V0Compat();
  if (!prof) return Fail(prof.error());  // built in: a defect of the program
  out.push_back(checkRender(e, p, pr, *prof));
  out.push_back(checkNft(e, pr, *prof));
  return out;
}

// The status tells whether the run completed, not whether the org passed: a run with differences
// returns Ok with report->ok false. On an error before the insert, *report is left untouched.
Status Importer::Verify(const Context& ctx, const Export& e, std::string_view handle,
                        VerifyReport* report) {
  auto org = core::OrgByHandle(core_, ctx, handle);
  if (!org) return Fail(Error::Prefix(fmt::format("org {}", Quote(handle)), org.error()));
  Plan p = KORVEL_TRY(MakePlan(e, clock_()));
  VerifyReport r{.org = *org, .slug = e.Org.slug};
  // One snapshot for all reads, so the checks can't disagree because the org changed between them.
  KORVEL_TRY(core_.DB->Snapshot(ctx, *org, [&](store::Tx& tx) -> Status {
    r.checks = KORVEL_TRY(verifyChecks(ctx, tx, e, p));
    return Ok();
  }));
  r.ok = true;
  for (const Check& c : r.checks) r.ok = r.ok && c.ok;
  *report = r;
  // Runs after the snapshot has ended. *report is already set, so a failed insert returns its
  // error with the report filled in.
  return core_.DB->InOrg(ctx, *org, [&](store::Tx& tx) -> Status {
    return store::db::ImportV0InsertReport(ctx, tx,
                                           {.org_id = tx.Org(),
                                            .run_id = NewID("run"),
                                            .mode = "verify",
                                            .ok = r.ok,
                                            .report = {json::Marshal(r)}});
  });
}

}  // namespace korvel::importv0
