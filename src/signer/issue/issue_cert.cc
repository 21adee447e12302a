/*
 * Issues a device certificate in separate steps: one transaction reads all the facts into a Reads,
 * Decide judges them without the store, the CA and the unsafe networks are checked, the
 * certificate is signed, and a second transaction records it as staged. No transaction is held
 * open while signing. A refusal by Decide or by the unsafe-network check leaves an audit row;
 * other failures return directly. The helpers before readAll each turn store rows into one input
 * of the decision.
 */
#include "signer/issue/issue_cert.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/device_state.h"
#include "base/egress_status.h"
#include "base/gotext.h"
#include "base/join_code_kind.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "base/role.h"
#include "dadaze/cert/cert.h"
#include "net/server.h"
#include "policy/issuance/decide.h"
#include "policy/issuance/networks.h"
#include "protocol/placement.h"
#include "signer/issue/ca.h"
#include "signer/issue/unsafe_networks.h"
#include "signer/issue/v0_blocklist.h"
#include "store/conn.h"
#include "store/db/issuance.h"
#include "store/db/signer.h"

namespace korvel::signer {

namespace cert = dadaze::cert;
namespace db = store::db;
namespace issuance = policy::issuance;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The member names become the JSON keys of the audit detail, so renaming one changes what is
// recorded.
struct IssuedDetail {
  std::string fp;
  std::string path;
  std::vector<std::string> groups;
  std::vector<IPPrefix> unsafe_networks;
};
BOOST_DESCRIBE_STRUCT(IssuedDetail, (), (fp, path, groups, unsafe_networks))

struct RefusedDetail {
  std::string path;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(RefusedDetail, (), (path, error))

// What the reading transaction hands on besides the issuance request.
struct Reads {
  // Filled by readAll and then used twice, by Decide and by the unsafe-network check, which gets
  // its Org and Device.
  issuance::Request req;
  std::vector<IPPrefix> other_site_nat;  // every other site's NAT slice and NAT64 prefix
  db::Ca ca;
};

// A no-rows answer as none; any other failure as it is.
template <class T>
Result<std::optional<T>> Optional(Result<T> r) {
  // Lets a caller treat a missing row as a fact for the decision, while a failed read still ends
  // the request.
  if (r) return std::optional<T>(std::move(*r));
  if (Is(r.error(), store::kErrNoRows)) return std::optional<T>();
  return Fail(r.error());
}

// Works out which egress prefixes the site may carry from the org's egress rows and the catalog.
// An unknown status fails the whole read, so no row is silently dropped.
Result<std::vector<IPPrefix>> signerSiteEgress(const Context& ctx, store::Tx& tx,
                                               const std::string& org, const std::string& site) {
  auto rows = db::SignerListSiteEgress(ctx, tx, {.org_id = tx.Org(), .column_2 = site});
  if (!rows) return Fail(Error::Prefix("egress rows", rows.error()));
  auto catalog = db::SignerListEgressCatalog(ctx, tx, org);
  if (!catalog) return Fail(Error::Prefix("egress catalog", catalog.error()));
  std::vector<issuance::EgressRow> er;
  for (auto& r : *rows)
    er.push_back({.Name = r.name,
                  .Status = KORVEL_TRY(ParseEnum<EgressStatus>(r.status)),
                  .AnchorSites = r.anchor_sites,
                  .CatalogRef = r.catalog_ref,
                  .CIDRs = r.cidrs});
  std::vector<issuance::EgressCatalogEntry> entries;
  // An entry without an org id doesn't belong to the org and is marked so; SiteEgressPrefixes gets
  // both sorts in one list.
  for (auto& c : *catalog)
    entries.push_back({.Own = c.org_id.has_value(), .Name = c.name, .CIDRs = c.cidrs});
  return issuance::SiteEgressPrefixes(er, entries, site);
}

// Accepts a bare address or one with a port. The whole text is tried first because a bare IPv6
// address has colons of its own. When both attempts fail, the error reported is that of the first.
Result<IPAddr> relayAddr(const std::string& text) {
  auto a = IPAddr::Parse(text);
  if (a) return *a;
  auto hp = net::SplitHostPort(text);
  if (hp) {
    auto h = IPAddr::Parse(hp->first);
    if (h) return *h;
  }
  return Fail(Error::Wrapped(
      fmt::format("site relay address {}: {}", Quote(text), a.error().text()), a.error()));
}

Result<std::vector<IPAddr>> signerInfraAddrs(const Context& ctx, store::Tx& tx,
                                             const std::string& org) {
  std::vector<IPAddr> out;
  // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so an address has one form in the
  // list however it was stored.
  auto add = [&](IPAddr a) { out.push_back(a.Unmap()); };
  auto placed = db::SignerPlacedHostAddrs(ctx, tx, org);
  if (!placed) return Fail(Error::Prefix("placed hosts", placed.error()));
  for (const auto& h : *placed) {
    if (h.public_v4) add(*h.public_v4);
    if (h.public_v6) add(*h.public_v6);
  }
  // Relay addresses are stored as text, unlike the host addresses above, and one that can't be
  // parsed fails the request instead of being left out.
  auto relays = db::SignerListSiteRelayAddrs(ctx, tx, org);
  if (!relays) return Fail(Error::Prefix("site relays", relays.error()));
  for (const std::string& text : *relays) add(KORVEL_TRY(relayAddr(text)));
  return out;
}

// The edge host a placement code is bound to must have countersigned the
// hosted instance's key id and requested host key for this org, kind and
// name: the proof the device API checked at enrolment.
Result<bool> placementCountersigOK(const Context& ctx, store::Tx& tx, const std::string& org,
                                   const Bytes& host_pub, const db::Device& device,
                                   const db::JoinCode& code) {
  // All of these are needed to rebuild what the host signed, so a code that lacks one can't be
  // verified and counts as not countersigned.
  if (code.kind != JoinCodeKind::kPlacement || code.bound_kind.value_or("").empty() ||
      code.bound_name.value_or("").empty() || code.host_sig.value_or(Bytes{}).empty())
    return false;
  auto host = KORVEL_TRY(Optional(db::SignerEdgeHostKey(ctx, tx, code.bound_host.value_or(""))));
  // An unknown host is an answer, false, and not an error; the decision then sees a missing
  // countersignature.
  if (!host) return false;
  return protocol::VerifyPlacementCountersig(
      protocol::PublicKey{.Alg = host->alg, .Raw = host->pub}, *code.host_sig, org,
      *code.bound_kind, *code.bound_name, device.kid, host_pub);
}

// A code's creator counts as a Tech by its recorded role, or else, for a
// "user:" creator, when the person holds roles in the org and none of them
// is Owner or Admin.
Result<bool> creatorIsTech(const Context& ctx, store::Tx& tx, const OrgID& org,
                           const db::JoinCode& code) {
  // A recorded role settles the question alone; the creator's present roles are read only when
  // none was recorded.
  if (code.creator_role) return *code.creator_role == VerbRole::kTech;
  constexpr std::string_view kUser = "user:";
  if (!code.created_by.starts_with(kUser)) return false;
  auto roles = KORVEL_TRY(db::SignerUserRoles(
      ctx, tx, {.org_id = org, .user_id = code.created_by.substr(kUser.size())}));
  // Someone without roles in the org is not counted as a Tech. Without this line the test below
  // would call them one, since they hold no Admin role either.
  if (roles.empty()) return false;
  return !HoldsRole(roles, Role::kAdmin);
}

// An interval of 1 day and 2 hours gives 26 hours, and one of 1 month gives zero.
issuance::Duration dormancy(const store::Interval& iv) {
  // Months have no fixed length and are not counted.
  return std::chrono::hours(24) * iv.days + std::chrono::microseconds(iv.microseconds);
}

// Gathers every input of the decision inside one org transaction and judges almost nothing itself.
// Missing org, device, site or active CA rows end the request with a prefixed error, while a
// missing earlier certificate or join code is left unset for Decide to weigh.
Status readAll(const Service& s, const Context& ctx, store::Tx& tx, const IssueCertReq& in,
               const OrgID& id, Reads& out) {
  const std::string& org_id = id.Text();
  auto org = db::SignerGetOrg(ctx, tx, tx.Org());
  if (!org) return Fail(Error::Prefix("org", org.error()));
  auto dev = db::SignerGetDevice(ctx, tx, {.org_id = id, .id = in.device});
  if (!dev) return Fail(Error::Prefix("device", dev.error()));

  issuance::Request& r = out.req;
  r.Path = in.path;
  r.HostPub = in.host_pub;
  r.Now = s.now();
  r.Org.Status = org->status;
  r.Org.V6Prefix = org->v6_prefix;
  r.Org.V4Prefix = org->v4_prefix;
  issuance::Device& d = r.Device;
  d.ID = dev->id;
  d.Kind = dev->kind;
  d.Name = dev->name;
  d.Status = dev->status;
  d.Groups = dev->groups;
  d.V6Addr = dev->v6_addr;
  d.V4Addr = dev->v4_addr;
  d.HostPub = dev->host_pub;
  // Columns that may be null become empty values here and below, so an empty value means that none
  // is stored.
  d.HostPubNext = dev->host_pub_next.value_or(Bytes{});
  d.AllowRekey = dev->allow_rekey;
  d.LastSeen = dev->last_seen;
  d.CreatedAt = dev->created_at;
  d.JoinCode = dev->join_code.value_or(Bytes{});
  d.SiteID = dev->site_id.value_or("");

  // Only a gateway placed in a site needs the site's prefixes. For other devices the NAT and
  // egress inputs and other_site_nat keep their initial values.
  if (d.Kind == DeviceKind::kGateway && !d.SiteID.empty()) {
    auto site = db::SignerGetSite(ctx, tx, {.org_id = id, .id = d.SiteID});
    if (!site) return Fail(Error::Prefix("site", site.error()));
    d.SiteNATSlice = site->nat_slice;
    d.SiteNAT64 = site->nat64_prefix;
    auto sites = db::SignerListSites(ctx, tx, org_id);
    if (!sites) return Fail(Error::Prefix("sites", sites.error()));
    for (const db::Site& other : *sites) {
      // The device's own site is skipped, since this list holds the ranges that belong to other
      // sites and its own slice would otherwise appear among them.
      if (other.id == d.SiteID) continue;
      if (other.nat_slice) out.other_site_nat.push_back(*other.nat_slice);
      if (other.nat64_prefix) out.other_site_nat.push_back(*other.nat64_prefix);
    }
    auto nat = db::SignerListNatAllocations(ctx, tx, org_id);
    if (!nat) return Fail(Error::Prefix("nat allocations", nat.error()));
    r.Org.NATPrefixes = std::move(*nat);
    d.SiteEgress = KORVEL_TRY(signerSiteEgress(ctx, tx, org_id, d.SiteID));
    // The infrastructure addresses matter only against egress prefixes, so a site without any is
    // spared the two reads.
    if (!d.SiteEgress.empty()) r.Org.InfraAddrs = KORVEL_TRY(signerInfraAddrs(ctx, tx, org_id));
  }
  if (dev->dormant_after) d.Dormancy = dormancy(*dev->dormant_after);

  r.HostBlocklisted = KORVEL_TRY(
      db::SignerHostKeyBlocklisted(ctx, tx, {.org_id = tx.Org(), .host_pub = in.host_pub}));
  // The second lookup runs only when the first found nothing; a hit in either one marks the key as
  // blocked.
  if (!r.HostBlocklisted)
    r.HostBlocklisted = KORVEL_TRY(v0RawHostRefused(ctx, tx, id, in.host_pub));
  r.PriorBlocked =
      KORVEL_TRY(db::SignerDevicePriorBlocked(ctx, tx, {.org_id = id, .device_id = dev->id}));

  auto latest = KORVEL_TRY(
      Optional(db::SignerLatestCertForDevice(ctx, tx, {.org_id = id, .device_id = dev->id})));
  // Latest stays unset for a device that never had a certificate.
  if (latest)
    r.Latest = issuance::Cert{.FP = latest->fp,
                              .State = latest->state,
                              .NotAfter = latest->not_after,
                              .HostPub = latest->host_pub,
                              .Groups = latest->groups};

  if (dev->join_code) {
    auto code = KORVEL_TRY(
        Optional(db::SignerGetJoinCode(ctx, tx, {.org_id = id, .hash = *dev->join_code})));
    if (code) {
      std::optional<DeviceKind> bound_kind;
      // A bound kind that can't be parsed fails the request. Leaving it unset would make the code
      // look as if it were bound to no kind.
      if (code->bound_kind) {
        Result<DeviceKind> k = ParseDeviceKind(*code->bound_kind);
        if (!k) return Fail(Error::Prefix("join code", k.error()));
        bound_kind = *k;
      }
      r.Code = issuance::Code{.Hash = code->hash,
                              .Kind = code->kind,
                              .Groups = code->groups,
                              .CreatedBy = code->created_by,
                              .RequireApproval = code->require_approval,
                              .BoundKind = bound_kind,
                              .BoundName = code->bound_name.value_or(""),
                              .BoundHost = code->bound_host.value_or(""),
                              .BoundSite = code->bound_site.value_or(""),
                              .ExpiresAt = code->expires_at,
                              .Used = code->used,
                              .Cap = code->cap,
                              .Revoked = code->revoked};
      // The countersignature is checked only for a code bound to a host, and against the host key
      // of this request, not the one stored for the device.
      if (!r.Code->BoundHost.empty())
        r.CountersigOK =
            KORVEL_TRY(placementCountersigOK(ctx, tx, org_id, in.host_pub, *dev, *code));
      r.Code->CreatorIsTech = KORVEL_TRY(creatorIsTech(ctx, tx, id, *code));
    }
  }

  r.ApprovalOK =
      KORVEL_TRY(db::SignerDeviceApproved(ctx, tx, {.org_id = tx.Org(), .column_2 = dev->id}));

  std::vector<issuance::PolicyIssuance> rows;
  for (const auto& p : KORVEL_TRY(db::SignerGetPolicy(ctx, tx, org_id)))
    rows.push_back({.key = p.key, .value = std::string(AsText(p.value))});
  r.Policy = issuance::PolicyFromRows(rows);

  auto ca = db::SignerGetActiveCA(ctx, tx, org_id);
  if (!ca) return Fail(Error::Prefix("no active CA", ca.error()));
  r.Org.CAUnsafe = ca->unsafe_networks;
  // Both conditions must hold: under the v0compat profile an org whose active CA has another
  // origin is not limited to IPv4.
  r.Org.V4Only = org->render_profile == "v0compat" && ca->origin == "v0";
  // Moved last because the lines above still read the row.
  out.ca = std::move(*ca);
  return Ok();
}

}  // namespace

Result<IssueCertResp> IssueCert(const Service& s, const Context& ctx, const IssueCertReq& in) {
  KORVEL_TRY(s.ready());
  const std::string request_id = requestID(in.request_id);

  Reads rd;
  const OrgID org = KORVEL_TRY(requestOrg(in.org));
  KORVEL_TRY(
      s.DB->InOrg(ctx, org, [&](store::Tx& tx) { return readAll(s, ctx, tx, in, org, rd); }));

  // The refusals the decision and the unsafe-network check make are audited;
  // a failure to write that row must not hide the refusal itself.
  auto refused = [&](const Error& e) {
    (void)s.audit(ctx, org, "IssueCert.refused", "", "cert", in.device.Text(), request_id,
                  json::RawJson{json::Marshal(RefusedDetail{.path = in.path, .error = e.text()})});
    return Fail(e);
  };

  // Decide works on the gathered values alone, so whatever it should take into account must have
  // been put into the request by readAll.
  auto dec = issuance::Decide(rd.req);
  if (!dec) return refused(dec.error());

  // A CA that fails its checks says nothing about the device, so this error is returned without a
  // refusal row.
  OrgCA ca = KORVEL_TRY(caFor(s, ctx, org, rd.ca));

  // Decide saw the unsafe networks of the CA row. From here on the list in the parsed certificate
  // counts, because that is the certificate the new one is signed under.
  rd.req.Org.CAUnsafe = ca.cert.UnsafeNetworks();
  auto checked =
      checkUnsafeNetworks(rd.other_site_nat, dec->UnsafeNetworks, rd.req.Org, rd.req.Device);
  if (!checked) return refused(checked.error());

  using std::chrono::seconds;
  Time not_after = dec->NotAfter;
  // The certificate must end before its CA does. With a CA that ends at 12:00:00 and a decision of
  // 15:00:00, the end becomes 11:59:59. Rounding down afterwards can only move it earlier, so the
  // cap still holds.
  if (not_after > ca.cert.NotAfter()) not_after = ca.cert.NotAfter() - seconds(1);
  not_after = std::chrono::floor<seconds>(not_after);

  cert::Details d{.version = cert::kVersion2,
                  .name = rd.req.Device.Name,
                  .networks = dec->Networks,
                  .unsafe_networks = *checked,
                  .groups = dec->Groups,
                  .is_ca = false,
                  .not_before = dec->NotBefore,
                  .not_after = not_after,
                  .public_key = in.host_pub,
                  .curve = cert::Curve::kCurve25519};
  // The key reference comes from caFor, so the key that signs has been matched to this CA
  // certificate.
  auto signed_cert = cert::Sign(d, &ca.cert, lambda(s, ctx, org, ca.key_ref));
  if (!signed_cert) return Fail(Error::Prefix("sign", signed_cert.error()));
  // Compares what was really encoded with what was checked, and stops before the certificate is
  // stored or handed out if they differ.
  if (signed_cert->UnsafeNetworks() != *checked)
    return Fail(fmt::format("signer: the signed cert's unsafe_networks {} aren't the checked {}",
                            PrefixList(signed_cert->UnsafeNetworks()), PrefixList(*checked)));

  const std::string fp = signed_cert->Fingerprint();
  const std::string pem = signed_cert->MarshalPEM();
  // Stored before the PEM is returned, so a failed insert gives the caller no certificate. The end
  // time is read back from the signed certificate and so includes the cap and the rounding.
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    return db::SignerInsertCert(ctx, tx,
                                {.fp = fp,
                                 .org_id = tx.Org(),
                                 .ca_id = rd.ca.id,
                                 .device_id = in.device.Text(),
                                 .subject_kind = Text(dec->SubjectKind),
                                 .host_pub = in.host_pub,
                                 .networks = dec->Networks,
                                 .groups = dec->Groups,
                                 .not_before = dec->NotBefore,
                                 .not_after = signed_cert->NotAfter(),
                                 .issuance_path = dec->Path,
                                 .state = "staged",
                                 .pem = pem});
  }));
  // The success row names the device as its subject, as the refusal row does, so both can be found
  // by device id. If this write fails the caller gets an error although the staged row is already
  // stored.
  KORVEL_TRY(
      s.audit(ctx, org, "IssueCert", rd.ca.signer_key_ref, "cert", in.device.Text(), request_id,
              json::RawJson{json::Marshal(IssuedDetail{.fp = fp,
                                                       .path = dec->Path,
                                                       .groups = dec->Groups,
                                                       .unsafe_networks = dec->UnsafeNetworks})}));
  return IssueCertResp{.fp = fp,
                       .pem = pem,
                       .not_after = signed_cert->NotAfter(),
                       .ca_id = rd.ca.id,
                       .groups = dec->Groups,
                       .path = dec->Path};
}

}  // namespace korvel::signer
