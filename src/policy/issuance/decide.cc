/*
 * Decides whether a device may get a certificate and, if so, with which groups, networks and
 * validity. Decide first applies the checks common to all paths, then fills the shared parts of a
 * Decision and hands it to the one function for the requested path. That function checks its own
 * preconditions and sets Groups and NotAfter, relying on NotBefore and SubjectKind being set
 * already. The first failed check ends the decision with a code and a detail, so the order of
 * checks settles which refusal a caller sees.
 */
#include "policy/issuance/decide.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/gotext.h"
#include "base/org_status.h"
#include "policy/issuance/internal.h"
#include "policy/issuance/networks.h"

namespace korvel::policy::issuance {
namespace {

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::seconds;

constexpr Duration kDefaultDormancy = days(60);

// The policy's lifetime under key when it holds one above zero, else fallback.
Duration LifetimeOr(const Policy& p, const std::string& key, Duration fallback) {
  auto it = p.Lifetimes.find(key);
  // A stored lifetime of zero or less counts as not set, so it can't produce a cert that ends
  // before it begins.
  if (it != p.Lifetimes.end() && it->second > Duration::zero()) return it->second;
  return fallback;
}

// The policy key is the text of the subject kind. Without a usable entry, an edge subject gets 365
// days and the others 30.
Duration LifetimeOf(const Policy& p, CertSubjectKind subject_kind) {
  return LifetimeOr(p, Text(subject_kind),
                    subject_kind == CertSubjectKind::kEdge ? days(365) : days(30));
}

// NotBefore plus a lifetime; the lifetime is cut to whole microseconds first,
// so the sum stays far inside the time type's range.
Time Plus(Time t, Duration d) { return t + std::chrono::floor<microseconds>(d); }

bool WithinDormancy(const Device& d, Time now) {
  // Zero means the device has no limit of its own, not that it is dormant at once.
  Duration limit = d.Dormancy == Duration::zero() ? kDefaultDormancy : d.Dormancy;
  // A device that was never seen is measured from its creation.
  Time ref = d.LastSeen ? *d.LastSeen : d.CreatedAt;
  // A whole number of microseconds is at most the limit iff it is at most
  // the limit floored to microseconds.
  return now - ref <= std::chrono::floor<microseconds>(limit);
}

// Takes its argument by value, so sorting leaves the caller's list in its own order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Both Used and Cap must be exactly 1, so a code with room for more uses fails even after one use.
// Expiry is held against the device's creation, so a code that has expired since then still
// counts.
bool SingleRedemption(const Code& c, const Device& d) {
  return !c.Revoked && c.Used == 1 && c.Cap == 1 && d.CreatedAt <= c.ExpiresAt;
}

// Shown as kind/name; without a bound kind the text starts with the slash.
std::string Bound(const Code& c) {
  return (c.BoundKind ? Text(*c.BoundKind) : std::string()) + "/" + c.BoundName;
}

std::unexpected<Error> No(std::string code, std::string detail) {
  return Fail(Refuse(std::move(code), std::move(detail)));
}

Result<std::vector<IPPrefix>> networks(const Org& org, const Device& d) {
  if (org.V4Only) {
    if (!d.V4Addr || !org.V4Prefix || !org.V4Prefix->Contains(*d.V4Addr))
      return No("networks_outside_org",
                "a v0compat cert needs a v4 address inside the org's v4 range");
    return std::vector<IPPrefix>{IPPrefix(*d.V4Addr, org.V4Prefix->Bits())};
  }
  if (!org.V6Prefix.Contains(d.V6Addr))
    return No("networks_outside_org",
              fmt::format("{} is outside {}", d.V6Addr.String(), org.V6Prefix.String()));
  std::vector<IPPrefix> out{IPPrefix(d.V6Addr, org.V6Prefix.Bits())};
  // Having no v4 address is fine here, but one that is present must lie in the org's v4 range, and
  // an org without such a range refuses it.
  if (d.V4Addr) {
    if (!org.V4Prefix || !org.V4Prefix->Contains(*d.V4Addr))
      return No("networks_outside_org",
                fmt::format("{} is outside the org's v4 range", d.V4Addr->String()));
    out.push_back(IPPrefix(*d.V4Addr, org.V4Prefix->Bits()));
  }
  return out;
}

Status Renewal(const Request& req, Decision& dec) {
  const Device& d = req.Device;
  if (d.Status != DeviceStatus::kActive) return No("not_active", "device status " + Text(d.Status));
  if (req.PriorBlocked)
    return No("prior_cert_blocklisted", "a prior cert of this device is blocklisted");
  // The comparison is strict, so a cert that ends exactly now is no longer live and the dormancy
  // limit decides.
  const bool live =
      req.Latest && req.Latest->State == CertState::kLive && req.Latest->NotAfter > req.Now;
  // A live cert lets a device renew however long ago it was last seen; dormancy matters only once
  // there is none.
  if (!live && !WithinDormancy(d, req.Now))
    return No("dormant", "no live cert and the device is past its dormancy limit");
  // The next key counts only with AllowRekey set and a key recorded, so an empty HostPubNext can't
  // match.
  const bool same_key = req.HostPub == d.HostPub ||
                        (d.AllowRekey && !d.HostPubNext.empty() && req.HostPub == d.HostPubNext);
  if (!same_key)
    return No("host_key_changed",
              "renewal must keep the recorded host key (or an approved host_pub_next)");
  // Groups come from the device record, not from a code. The two checks below keep renewal from
  // extending groups that are granted only on other paths.
  dec.Groups = d.Groups;
  if (detail::Has(dec.Groups, "tech"))
    return No("reserved_group", "tech certs come only from JIT mint");
  if (detail::Has(dec.Groups, "korvel-probe"))
    return No("reserved_group", "korvel-probe certs come only from the probe path");
  dec.NotAfter = Plus(dec.NotBefore, LifetimeOf(req.Policy, dec.SubjectKind));
  return Ok();
}

Status EdgeInfra(const Request& req, Decision& dec) {
  const Device& d = req.Device;
  const std::optional<Code>& c = req.Code;
  // The test for a missing code comes first, so the lines after it may dereference c.
  if (!c || c->Kind != JoinCodeKind::kInfra || c->Hash != d.JoinCode)
    return No("no_infra_code", "edge nodes enrol only by an infra code");
  if (c->BoundKind != d.Kind || c->BoundName != d.Name)
    return No("infra_code_binding", "the infra code is bound to " + Bound(*c));
  // For gateways, Decide has already matched the code's site with the device's, so here only the
  // other kinds need to be held to having none.
  if (c->BoundKind != DeviceKind::kGateway && !c->BoundSite.empty())
    return No("infra_code_binding", "only a gateway's infra code takes a site");
  if (!SingleRedemption(*c, d))
    return No("code_not_redeemed", "the infra code wasn't validly redeemed");
  dec.Groups = EnrolGroups(JoinCodeKind::kInfra, d.Kind);
  // An empty group list from EnrolGroups is how a kind that doesn't belong on this path is
  // recognised.
  if (dec.Groups.empty()) return No("edge_kind", fmt::format("kind {} isn't an edge kind", d.Kind));
  dec.NotAfter = Plus(dec.NotBefore, LifetimeOf(req.Policy, CertSubjectKind::kEdge));
  return Ok();
}

Status EnrolCode(const Request& req, Decision& dec) {
  const Device& d = req.Device;
  const std::optional<Code>& c = req.Code;
  if (!c || c->Hash != d.JoinCode)
    return No("no_code", "the device wasn't enrolled with this code");
  // Only device and fleet codes enrol here; the infra and placement kinds have their own functions
  // with tighter binding checks.
  if (c->Kind != JoinCodeKind::kDevice && c->Kind != JoinCodeKind::kFleet)
    return No("wrong_code_kind", fmt::format("a {} code can't enrol by {}", c->Kind, req.Path));
  // The expiry is held against the moment the device enrolled, not now.
  if (c->Revoked || c->Used < 1 || c->Used > c->Cap || d.CreatedAt > c->ExpiresAt)
    return No("code_not_redeemed", "the code wasn't validly redeemed");
  // Together with the check on TechMintable below, this limits a Tech's code in both kind and
  // groups.
  if (c->CreatorIsTech && c->Kind != JoinCodeKind::kDevice)
    return No("not_tech_mintable", "a Tech mints device codes only (decision 191)");
  if (c->RequireApproval && !req.ApprovalOK)
    return No("pending_approval", "the code requires an approval");
  if (detail::Has(EdgeKinds, d.Kind))
    return No("edge_kind_on_device_code", "edge kinds enrol only by infra code");
  // Reserved groups are refused whoever made the code; the TechMintable list applies only when the
  // creator is a Tech.
  for (const std::string& g : c->Groups) {
    if (detail::Has(ReservedGroups, g))
      return No("reserved_group", fmt::format("group {} is reserved", Quote(g)));
    if (c->CreatorIsTech && !detail::Has(req.Policy.TechMintable, g))
      return No("not_tech_mintable",
                fmt::format("a Tech-minted code can't carry group {}", Quote(g)));
  }
  // Order doesn't matter but repeats do: {a, b} equals {b, a}, while {a, a, b} differs from {a,
  // b}.
  if (Sorted(c->Groups) != Sorted(d.Groups))
    return No("groups_mismatch", "the device's groups differ from its code's");
  dec.Groups = c->Groups;
  // The group decides, not the requested path: an "enrol-code" request whose code carries this
  // group is recorded as "external" and gets the external lifetime.
  if (detail::Has(c->Groups, "external")) {
    dec.Path = "external";
    // The cap holds even against the policy: 400 days set there become 365. The type is named
    // because the two arguments are of different duration types.
    Duration life = std::min<Duration>(LifetimeOr(req.Policy, "external", days(30)), days(365));
    dec.NotAfter = Plus(dec.NotBefore, life);
  } else {
    dec.NotAfter = Plus(dec.NotBefore, LifetimeOf(req.Policy, dec.SubjectKind));
  }
  return Ok();
}

Status EdgePlacement(const Request& req, Decision& dec) {
  const Device& d = req.Device;
  const std::optional<Code>& c = req.Code;
  if (!c || c->Kind != JoinCodeKind::kPlacement || c->Hash != d.JoinCode)
    return No("no_placement_code", "hosted edge instances enrol only by a placement code");
  if (c->BoundHost.empty()) return No("placement_unbound", "the placement code names no host");
  // Relies on the caller having verified the countersignature; only the outcome arrives in the
  // request.
  if (!req.CountersigOK)
    return No("placement_countersig", "no valid countersignature by the bound host");
  // The kind must be one that placement allows, and both kind and name must match the code, so a
  // code for one instance can't enrol another.
  if (!detail::Has(detail::placementKinds, d.Kind) || c->BoundKind != d.Kind ||
      c->BoundName != d.Name)
    return No("placement_binding", "the placement code is bound to " + Bound(*c));
  if (!SingleRedemption(*c, d))
    return No("code_not_redeemed", "the placement code wasn't validly redeemed");
  dec.Groups = EnrolGroups(JoinCodeKind::kPlacement, d.Kind);
  dec.NotAfter = Plus(dec.NotBefore, LifetimeOf(req.Policy, CertSubjectKind::kEdge));
  return Ok();
}

// Approval takes the place of a code here, so the groups come from the device record and must
// still be free of reserved ones.
Status EnrolApproved(const Request& req, Decision& dec) {
  const Device& d = req.Device;
  if (!req.ApprovalOK) return No("not_approved", "no approval for this device");
  if (detail::Has(EdgeKinds, d.Kind)) return No("edge_kind", "edge kinds enrol only by infra code");
  for (const std::string& g : d.Groups)
    if (detail::Has(ReservedGroups, g))
      return No("reserved_group", fmt::format("group {} is reserved", Quote(g)));
  dec.Groups = d.Groups;
  dec.NotAfter = Plus(dec.NotBefore, LifetimeOf(req.Policy, dec.SubjectKind));
  return Ok();
}

}  // namespace

// Works only on what the request carries, including its Now, so the same request gives the same
// decision.
Result<Decision> Decide(const Request& req) {
  const Org& org = req.Org;
  const Device& d = req.Device;
  if (org.Status != OrgStatus::kActive)
    return No("org_not_active", "org status " + Text(org.Status));
  if (d.Kind == DeviceKind::kEdgeHost)
    return No("protocol_only", "an edge host is a protocol-only device: it gets no cert");
  if (req.HostBlocklisted) return No("host_key_blocklisted", "the host key is blocklisted");
  // This runs before the path is looked at, so a gateway's renewal must also bring its infra code.
  // An empty site is refused even when the device's is empty as well, since two blanks would
  // otherwise match.
  if (d.Kind == DeviceKind::kGateway) {
    const std::optional<Code>& c = req.Code;
    if (!c || c->Kind != JoinCodeKind::kInfra || c->BoundKind != DeviceKind::kGateway ||
        c->BoundSite.empty() || c->BoundSite != d.SiteID)
      return No("infra_code_binding",
                fmt::format("the gateway's infra code is bound to site {}, the device is at {}",
                            Quote(c ? c->BoundSite : std::string()), Quote(d.SiteID)));
  }
  // A renewal meets this refusal after its own status check.
  if (req.PriorBlocked && req.Path != "renewal")
    return No("prior_cert_blocklisted", "a prior cert of this device is blocklisted");

  Decision dec;
  dec.Networks = KORVEL_TRY(networks(org, d));
  dec.Path = req.Path;
  // Starts a minute early and on a whole second, so a slightly slow clock elsewhere still accepts
  // the cert: 12:00:30.7 gives 11:59:30. Lifetimes count from this moment, not from now.
  dec.NotBefore = std::chrono::floor<seconds>(req.Now - seconds(60));
  dec.HostPub = req.HostPub;
  // Any kind other than mobile or endpoint becomes an edge subject, which also selects the longer
  // default lifetime.
  dec.SubjectKind = d.Kind == DeviceKind::kMobile     ? CertSubjectKind::kMobile
                    : d.Kind == DeviceKind::kEndpoint ? CertSubjectKind::kEndpoint
                                                      : CertSubjectKind::kEdge;
  // Checked ahead of the paths, so Renewal compares only keys of full length.
  if (req.HostPub.size() != 32) return No("bad_host_key", "the host key must be 32 bytes (X25519)");

  if (req.Path == "renewal") {
    KORVEL_TRY(Renewal(req, dec));
  } else if (req.Path == "tech-mint") {
    return No("not_in_s4",
              "tech-mint is session 5's (the verifier interfaces are in internal/auth)");
  } else if (req.Path == "edge-infra") {
    KORVEL_TRY(EdgeInfra(req, dec));
  } else if (req.Path == "enrol-code" || req.Path == "external") {
    KORVEL_TRY(EnrolCode(req, dec));
  } else if (req.Path == "edge-placement") {
    KORVEL_TRY(EdgePlacement(req, dec));
  } else if (req.Path == "enrol-approved") {
    KORVEL_TRY(EnrolApproved(req, dec));
  } else {
    // A path that isn't known is refused, so a new one gives no certs until it has a branch here.
    return No("unknown_path", fmt::format("path {}", Quote(req.Path)));
  }
  dec.UnsafeNetworks = KORVEL_TRY(UnsafeNetworks(org, d));
  return dec;
}

}  // namespace korvel::policy::issuance
