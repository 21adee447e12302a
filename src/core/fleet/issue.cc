/*
 * Decides whether a device needs a certificate and has the signer issue it. DecideIssue works in
 * one org transaction: a device without a certificate gets a first-issue path, and otherwise its
 * share labels are brought up to date before decideRenewal compares the certificate with the
 * device, its org and, for a gateway, its site. Issue then acts on that decision, taking the path
 * and host key from it, so DecideIssue has to run first. IssueFailure turns a failed issue into
 * the error to report.
 */
#include "core/fleet/issue.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/join_code_kind.h"
#include "base/json.h"
#include "core/core.h"
#include "core/device/site_prefixes.h"
#include "core/netpolicy/names.h"
#include "core/org/settings.h"
#include "core/service/errors.h"
#include "policy/issuance/records.h"
#include "protocol/answers.h"
#include "signer/rpc/client.h"
#include "store/conn.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/grants.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace issue_detail {

// A share label is this prefix plus a grant id. wantedTags drops every tag that starts with it, so
// a label stays only while a grant still gives it.
constexpr std::string_view kSharePrefix = "korvel:share:";
constexpr std::string_view kPartnerPicks = "korvel:partner-picks";
constexpr double kDefaultFraction = 0.5;

// "grt_" and 26 Crockford base32 characters (upper case, no I, L, O, U).
bool grantIDForm(std::string_view id) {
  // 4 characters of prefix and 26 of id make 30. The length is checked first, so the scan below
  // starts inside the string.
  if (id.size() != 30 || !id.starts_with("grt_")) return false;
  return std::all_of(id.begin() + 4, id.end(), [](char ch) {
    if (ch >= '0' && ch <= '9') return true;
    if (ch < 'A' || ch > 'Z') return false;
    return ch != 'I' && ch != 'L' && ch != 'O' && ch != 'U';
  });
}

// The device's tags without share labels, then the labels its grants give.
std::vector<std::string> wantedTags(const std::vector<db::Grant>& grants,
                                    const std::vector<std::string>& tags) {
  // With tags {"web", "korvel:share:<id>"} and no matching grant the result is {"web"}: the old
  // label goes and nothing replaces it.
  std::vector<std::string> out;
  for (const std::string& t : tags)
    if (!t.starts_with(kSharePrefix)) out.push_back(t);
  for (std::string& l : ShareLabels(grants, tags)) out.push_back(std::move(l));
  return out;
}

// renew_fraction from the settings; 0.5 unless it is a number strictly
// between 0 and 1.
double renewFraction(const Context& ctx, store::Tx& tx) {
  // A failed read, a missing key and a value that doesn't parse all end in the default, so a bad
  // setting never stops a renewal decision.
  auto settings = Settings(ctx, tx);
  if (!settings) return kDefaultFraction;
  auto it = settings->find("renew_fraction");
  if (it == settings->end()) return kDefaultFraction;
  auto v = json::Parse(it->second);
  if (!v || !v->is_number()) return kDefaultFraction;
  double f = v->to_number<double>();
  if (!(f > 0 && f < 1)) return kDefaultFraction;
  return f;
}

// Row 3: the elapsed share of the lifetime, on float nanoseconds;
// equality counts as reached.
bool fractionReached(Time now, Time not_before, Time not_after, double fraction) {
  using fns = std::chrono::duration<double, std::nano>;
  // For a 24-hour certificate and a fraction of 0.5 this turns true at exactly 12 hours.
  double elapsed = std::chrono::duration_cast<fns>(now - not_before).count();
  double life = std::chrono::duration_cast<fns>(not_after - not_before).count();
  return elapsed >= fraction * life;
}

// The rows of the decision after the certificate was found, first holding
// row first.
Status decideRenewal(const Context& ctx, store::Tx& tx, const OrgID& org, Time now,
                     const db::Device& dev, const db::IssuedCert& cert, IssueDecision& d) {
  // Set even when no row holds; Need then stays false.
  d.Path = "renewal";
  auto hold = [&](std::string why) {
    d.Need = true;
    d.Why = std::move(why);
    return Ok();
  };
  // A rotation needs the approval, a next key and a length of 32 bytes. If one is missing, the
  // later rows run with the current key that DecideIssue put into the decision. Being first, this
  // row also brings the new key to a device whose certificate has expired.
  if (dev.allow_rekey && dev.host_pub_next && dev.host_pub_next->size() == 32) {
    d.HostPub = *dev.host_pub_next;
    return hold("approved host key rotation");
  }
  double fraction = renewFraction(ctx, tx);
  // Must precede the fraction row: an expired certificate has passed its fraction too and would be
  // reported with the wrong reason.
  if (cert.not_after <= now) return hold("expired (recovery by standing)");
  if (fractionReached(now, cert.not_before, cert.not_after, fraction))
    return hold("renew_fraction reached");
  // dev is the device after syncShareLabels, so a gained or lost share label shows up here as a
  // change of groups.
  if (!sameSet(cert.groups, dev.groups)) return hold("groups changed");
  if (!sameNets(cert.networks, wantNets(ctx, tx, org, dev))) return hold("addresses changed");
  if (dev.kind == DeviceKind::kGateway) {
    if (missingNAT64(ctx, tx, cert.pem, dev))
      return hold("the site's NAT64 prefix isn't on the cert");
    if (sliceMissing(ctx, tx, cert.pem, dev))
      return hold("the site's IPv4 NAT slice isn't on the cert");
    if (egressStale(ctx, tx, cert.pem, dev)) return hold("the site's egress prefixes changed");
  }
  // A failed read of the active CA doesn't hold the row, and no renewal follows from it.
  auto ca = db::GetActiveCA(ctx, tx, org);
  if (ca && ca->id != cert.ca_id) return hold("the org's active CA changed");
  return Ok();
}

}  // namespace issue_detail

namespace idt = issue_detail;

std::vector<std::string> ShareLabels(const std::vector<db::Grant>& grants,
                                     const std::vector<std::string>& tags) {
  std::vector<std::string> own = TagsOf(tags);
  std::vector<std::string> out;
  for (const db::Grant& g : grants) {
    // An id of another form gives no label, so the labels made here have one fixed shape.
    if (!idt::grantIDForm(g.id)) continue;
    // The marker must be the only grantee group; a grant that names another group beside it gives
    // no label.
    if (g.grantee_groups.size() != 1 || g.grantee_groups[0] != idt::kPartnerPicks) continue;
    bool uses = std::any_of(g.use_groups.begin(), g.use_groups.end(), [&](const std::string& u) {
      return std::find(own.begin(), own.end(), u) != own.end();
    });
    if (uses) out.push_back(std::string(idt::kSharePrefix) + g.id);
  }
  // Sorted so that the result doesn't depend on the order of the grants.
  std::sort(out.begin(), out.end());
  return out;
}

Result<db::Device> syncShareLabels(const Context& ctx, store::Tx& tx, Time now,
                                   const db::Device& device) {
  std::vector<db::Grant> grants =
      KORVEL_TRY(db::ListPickedGrants(ctx, tx, {.org_id = tx.Org(), .not_after = now}));
  // A first check on the caller's copy avoids the row lock and the write when nothing changed; a
  // mere difference in order doesn't count.
  if (sameSet(device.groups, idt::wantedTags(grants, device.groups))) return device;
  db::Device fresh = KORVEL_TRY(
      db::GetDeviceForUpdate(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(device.id)}));
  // Worked out again from the locked row, because its groups may have changed since the caller
  // read the device. Writing the caller's copy could undo such a change.
  fresh.groups = idt::wantedTags(grants, fresh.groups);
  KORVEL_TRY(
      db::SetDeviceGroups(ctx, tx, {.org_id = tx.Org(), .id = fresh.id, .groups = fresh.groups}));
  return fresh;
}

// The order decides: a placement code wins over the device's kind, and an edge kind wins over an
// ordinary join code. A code that can't be read counts as none.
std::string firstPath(const Context& ctx, store::Tx& tx, const db::Device& device) {
  std::optional<db::JoinCode> code;
  if (device.join_code && !device.join_code->empty()) {
    auto read = db::GetJoinCode(ctx, tx, {.org_id = tx.Org(), .hash = *device.join_code});
    if (read) code = std::move(*read);
  }
  if (code && code->kind == JoinCodeKind::kPlacement) return "edge-placement";
  const auto& edge = policy::issuance::EdgeKinds;
  if (std::find(edge.begin(), edge.end(), device.kind) != edge.end()) return "edge-infra";
  if (code) return "enrol-code";
  return "enrol-approved";
}

// True only when the org's profile and its active CA both match. If either read fails the answer
// is false, and wantNets keeps the IPv6 address.
bool v4only(const Context& ctx, store::Tx& tx, const OrgID& org) {
  auto o = db::GetOrg(ctx, tx, org);
  if (!o || o->render_profile != "v0compat") return false;
  auto ca = db::GetActiveCA(ctx, tx, org);
  return ca && ca->origin == "v0";
}

std::vector<IPPrefix> wantNets(const Context& ctx, store::Tx& tx, const OrgID& org,
                               const db::Device& device) {
  auto o = db::GetOrg(ctx, tx, org);
  if (!o) return {};
  std::vector<IPPrefix> out;
  // The address keeps its host bits: a certificate carries the machine's
  // own address with the org's prefix length.
  if (!v4only(ctx, tx, org)) out.emplace_back(device.v6_addr, o->v6_prefix.Bits());
  // Needs both the device's address and the org's prefix. For a v4only org without one of them the
  // list stays empty, which sameNets never matches.
  if (device.v4_addr && o->v4_prefix) out.emplace_back(*device.v4_addr, o->v4_prefix->Bits());
  return out;
}

// Order is ignored but repeats count: {a, a, b} and {a, b, b} differ.
bool sameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

bool sameNets(const std::vector<IPPrefix>& have, const std::vector<IPPrefix>& want) {
  if (want.empty() || have.size() != want.size()) return false;
  // An invalid prefix matches nothing, not even another invalid one.
  auto in = [](const std::vector<IPPrefix>& v, const IPPrefix& p) {
    return p.valid() && std::find(v.begin(), v.end(), p) != v.end();
  };
  for (size_t i = 0; i < have.size(); ++i) {
    // Equal sizes and membership alone would let {p, p} pass for {p, q}. With repeats refused,
    // each prefix in have pairs with its own in want.
    if (std::find(have.begin() + i + 1, have.end(), have[i]) != have.end()) return false;
    if (!in(want, have[i])) return false;
  }
  return true;
}

Result<IssueDecision> DecideIssue(Core& c, const Context& ctx, const OrgID& org,
                                  const db::Device& device) {
  IssueDecision d;
  // Inactive devices and edge hosts get the default decision without touching the database.
  if (device.status != DeviceStatus::kActive || device.kind == DeviceKind::kEdgeHost) return d;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Starts from a blank decision, so nothing from an earlier run of this callback can remain.
    d = IssueDecision{};
    Time now = Clock(c);
    auto latest = db::GetLatestCertForDevice(ctx, tx, {.org_id = tx.Org(), .device_id = device.id});
    // Only "no rows" means there is no certificate. Any other error fails the decision, since
    // taking it for a first issue would choose the wrong path.
    if (!latest && !Is(latest.error(), store::kErrNoRows)) return Fail(latest.error());
    d.HostPub = device.host_pub;
    if (!latest) {
      d.Need = true;
      d.Why = "no cert";
      d.Path = firstPath(ctx, tx, device);
      return Ok();
    }
    // Label changes are written in the same transaction as the reads that the decision rests on.
    db::Device dev = KORVEL_TRY(syncShareLabels(ctx, tx, now, device));
    return idt::decideRenewal(ctx, tx, org, now, dev, *latest, d);
  });
  if (!st) return Fail(st.error());
  return d;
}

Result<signer::IssueCertResp> Issue(Core& c, const Context& ctx, const OrgID& org,
                                    const db::Device& device, const IssueDecision& decision) {
  if (!c.Signer) return Fail(NotBuilt("signer client"));
  signer::IssueCertReq req{.org = org,
                           .device = korvel::NamedDevice(device.id),
                           .host_pub = decision.HostPub,
                           .path = decision.Path,
                           .request_id = ""};
  signer::IssueCertResp resp;
  // No transaction is open here: a slow signer must not hold the device row.
  KORVEL_TRY(c.Signer->Call(ctx, "IssueCert", req, &resp));
  // The new key is stored only after the signer has answered. If the call fails, the row keeps its
  // old key and the approved rotation can be tried again.
  if (decision.HostPub != device.host_pub) {
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      return db::SetDeviceHostKey(
          ctx, tx, {.org_id = tx.Org(), .id = device.id, .host_pub = decision.HostPub});
    }));
  }
  return resp;
}

Error IssueFailure(const Error& err) {
  // These errors mean the store or the signer gave no answer, so they pass through unchanged;
  // calling them a policy denial would report a refusal nobody made.
  if (store::Unavailable(err) || signer::Unanswered(err)) return err;
  return protocol::Errf(protocol::kCodePolicyDenied, "issue: {}", err.text());
}

}  // namespace korvel::core
