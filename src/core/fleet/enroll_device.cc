#include "core/fleet/enroll_device.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/device_state.h"
#include "base/ids.h"
#include "base/join_code_kind.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "base/random.h"
#include "core/core.h"
#include "core/fleet/codes.h"
#include "core/fleet/devices.h"
#include "core/netpolicy/membership.h"
#include "core/netpolicy/policy.h"
#include "core/netpolicy/reservations.h"
#include "core/org/lifecycle.h"
#include "core/people/legal.h"
#include "core/ports/edge_plane.h"
#include "core/service/audit.h"
#include "core/service/leases.h"
#include "policy/issuance/networks.h"
#include "protocol/answers.h"
#include "protocol/placement.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/edge.h"
#include "store/db/instance.h"
#include "store/db/issuance.h"
#include "store/db/orgs.h"
#include "store/db/placement_codes.h"
#include "store/db/tech.h"
#include "store/store.h"

namespace korvel::core {

namespace enroll_device_detail {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;
using protocol::kCodePolicyDenied;

inline constexpr std::string_view kCodeInvalid = "code_invalid";
inline constexpr std::string_view kCodeExpired = "code_expired";
inline constexpr std::string_view kCodeExhausted = "code_exhausted";

// A refusal whose reason is a text made elsewhere.
Error denied(std::string_view reason) { return protocol::Errf(kCodePolicyDenied, "{}", reason); }

// A join-code refusal: the code alone, no reason.
Error codeRefusal(std::string_view code) {
  return protocol::ProtoError{{std::string(code), ""}, {}}.AsError();
}

bool isInfraOrPlacement(const db::JoinCode& code) {
  return code.kind == JoinCodeKind::kInfra || code.kind == JoinCodeKind::kPlacement;
}

struct enrollDetail {
  std::string kind;
  std::string status;
  JoinCodeKind code_kind{};
  std::string ring;
  std::string ring_dropped;
};
BOOST_DESCRIBE_STRUCT(enrollDetail, (), (kind, status, code_kind, ring, ring_dropped))

struct redeemDetail {
  std::string host;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(redeemDetail, (), (host, kind))

// What a placement code's check gives: the placement and the decoded
// countersignature, kept on the code row once the device exists.
struct placementCheck {
  db::EnrolPlacementRow row;
  Bytes sig;
};

// In the enrolment transaction, for a code that couldn't be redeemed: the
// refusal "code_invalid" (no such code, or revoked), "code_expired" (uses
// left) or "code_exhausted", each with an empty reason; a read error as it
// is.
Error codeError(const Context& ctx, store::Tx& tx, std::span<const uint8_t> hash) {
  Result<db::JoinCode> code =
      db::GetJoinCode(ctx, tx, db::OrgAndHash{tx.Org(), Bytes(hash.begin(), hash.end())});
  if (!code) {
    if (Is(code.error(), store::kErrNoRows)) return codeRefusal(kCodeInvalid);
    return code.error();
  }
  if (code->revoked) return codeRefusal(kCodeInvalid);
  if (code->used < code->cap) return codeRefusal(kCodeExpired);
  return codeRefusal(kCodeExhausted);
}

// Checks a redeemed placement code against the request: its bound kind and
// host, the host's countersignature over the org, kind, bound name, the
// enrolling key id and host_pub, and that the placement still holds this
// code. Refusals are "policy_denied" but for a gone or re-minted placement
// ("code_invalid"); other read errors come back as they are.
Result<placementCheck> checkPlacement(const Context& ctx, store::Tx& tx, const KeyID& kid,
                                      const db::JoinCode& code, const protocol::EnrollReq& req,
                                      std::span<const uint8_t> host_pub) {
  if (!code.bound_kind || *code.bound_kind != req.kind || !code.bound_host || !code.placement_id)
    return Fail(denied("the placement code is bound to another kind"));
  if (!req.placement) return Fail(denied("a placement code needs its host's countersignature"));
  if (req.placement->host != *code.bound_host)
    return Fail(denied("the placement code is bound to another host"));
  std::optional<Bytes> sig = B64UrlDecode(req.placement->sig);
  if (!sig) return Fail(denied("placement.sig"));

  Result<db::SignerIdentityKeyRow> host = db::SignerEdgeHostKey(ctx, tx, *code.bound_host);
  if (!host) {
    if (Is(host.error(), store::kErrNoRows))
      return Fail(denied("the bound host isn't an enrolled edge host"));
    return Fail(host.error());
  }
  // The countersign input's fourth line is the enrolling key id.
  if (!protocol::VerifyPlacementCountersig(protocol::PublicKey{host->alg, host->pub}, *sig,
                                           tx.OrgText(), req.kind, code.bound_name.value_or(""),
                                           kid, host_pub))
    return Fail(denied("the host's countersignature doesn't verify"));

  Result<db::EnrolPlacementRow> row = db::GetEnrolPlacement(
      ctx, tx,
      db::EnrolPlacementParams{
          .org_id = tx.OrgID, .id = *code.placement_id, .code_hash = code.hash});
  if (!row) {
    if (Is(row.error(), store::kErrNoRows))
      return Fail(protocol::Errf(kCodeInvalid, "the placement is gone or was re-minted"));
    return Fail(row.error());
  }
  return placementCheck{std::move(*row), std::move(*sig)};
}

// What the enrolment transaction leaves.
struct enrolment {
  EnrolledDevice got;
  std::vector<std::string> alerts;  // membership notices, sent after the commit
};

// Whether the node's site is the one its code is bound to. The code keeps
// the site's id, though its maker may have named the site by its slug; the
// node's parameters may name it either way too.
bool boundSite(const Context& ctx, store::Tx& tx, const db::JoinCode& code, std::string_view site) {
  if (!code.bound_site) return false;
  if (*code.bound_site == site) return true;
  Result<db::Site> named = siteByRef(ctx, tx, site);
  return named && named->id == *code.bound_site;
}

bool sameCode(const db::Device& dev, const Bytes& hash) {
  return dev.join_code && *dev.join_code == hash;
}

// A new device: redeems the code, checks what it is bound to, allocates the
// addresses and writes the device with everything it brings.
Status enrolNew(Core& c, const Context& ctx, store::Tx& tx, const EnrollDeviceReq& in,
                enrolment& out) {
  const protocol::EnrollReq& req = in.req;
  const std::string& org_id = tx.OrgText();
  const Time t = in.now();

  Result<db::JoinCode> redeemed = db::RedeemJoinCode(ctx, tx, db::OrgAndHash{tx.Org(), in.hash});
  if (!redeemed) {
    if (Is(redeemed.error(), store::kErrNoRows)) return Fail(codeError(ctx, tx, in.hash));
    return Fail(redeemed.error());
  }
  const db::JoinCode& code = *redeemed;

  std::optional<placementCheck> placed;
  if (code.kind == JoinCodeKind::kInfra) {
    if (!code.bound_kind || *code.bound_kind != req.kind)
      return Fail(denied("the infra code is bound to another kind"));
  } else if (code.kind == JoinCodeKind::kPlacement) {
    placed = KORVEL_TRY(checkPlacement(ctx, tx, in.kid, code, req, in.host_pub));
  } else if (IsEdgeKind(req.kind)) {
    return Fail(denied("edge kinds enrol only by an infra code"));
  }
  if (!req.site.empty() && !boundSite(ctx, tx, code, req.site))
    return Fail(denied("the node's site isn't the site its code is bound to"));
  if (req.placement && code.kind != JoinCodeKind::kPlacement)
    return Fail(denied("a placement proof goes only with a placement code"));

  db::Org org = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
  if (org.status != OrgStatus::kActive) return Fail(denied(fmt::format("org {}", org.status)));

  std::string name = isInfraOrPlacement(code) ? code.bound_name.value_or("") : req.hostname;
  if (name.empty()) name = req.kind;
  const std::string id = NewID("dev");
  const DeviceID device = KORVEL_TRY(ids::Known<DeviceID>("device id", id));
  const std::string status = code.require_approval ? "pending" : "active";
  std::string zone = code.zone;
  std::vector<std::string> profiles = code.profiles;

  IPAddr v6;
  std::optional<IPAddr> v4;
  if (placed) {
    v6 = placed->row.v6_addr;
    v4 = placed->row.v4_addr;
  } else {
    v6 = KORVEL_TRY(AllocV6(ctx, tx, org.v6_prefix, req.kind, id));
    std::optional<EnrolClaim> claim = KORVEL_TRY(
        ClaimAtEnrol(ctx, tx, org.v4_prefix, req.hostname, in.claim_v4, req.kind, code, device, t));
    if (claim) {
      v4 = claim->V4;
      zone = claim->Zone;
      profiles = claim->Profiles;
    } else if (org.v4_prefix) {
      v4 = KORVEL_TRY(AllocV4(ctx, tx, *org.v4_prefix, req.kind, id));
    }
  }
  std::vector<std::string> groups = code.groups;
  if (isInfraOrPlacement(code))
    groups = policy::issuance::EnrolGroups(code.kind, KORVEL_TRY(ParseDeviceKind(req.kind)));

  KORVEL_TRY(db::InsertDevice(ctx, tx,
                              db::InsertDeviceParams{.id = id,
                                                     .org_id = tx.Org(),
                                                     .kid = in.kid.Text(),
                                                     .kind = req.kind,
                                                     .name = name,
                                                     .hostname = req.hostname,
                                                     .status = status,
                                                     .groups = groups,
                                                     .zone = zone,
                                                     .posture = code.posture,
                                                     .profiles = profiles,
                                                     .v6_addr = v6,
                                                     .v4_addr = v4,
                                                     .host_pub = in.host_pub,
                                                     .caps = req.caps,
                                                     .agent = in.agent,
                                                     .join_code = in.hash}));

  if (!isInfraOrPlacement(code)) {
    Result<std::vector<std::string>> alerts = MembershipAtEnrol(ctx, tx, t, device, code);
    if (!alerts) {
      // An outage stays an outage; anything else is the code's tags refused.
      if (store::Unavailable(alerts.error())) return Fail(alerts.error());
      return Fail(denied(alerts.error().text()));
    }
    out.alerts = std::move(*alerts);
  }
  // The store took the transaction's org, so it is of its form.
  const OrgID org_ = KORVEL_TRY(ids::Known<OrgID>("org id", org_id));
  CodeRingResult ring = KORVEL_TRY(CodeRing(c, ctx, tx, org_, in.hash));
  if (!ring.ring.empty() || code.bound_site) {
    KORVEL_TRY(db::SetDeviceFlags(
        ctx, tx,
        db::SetDeviceFlagsParams{
            .org_id = tx.Org(),
            .id = id,
            .site_id = code.bound_site,
            .ring = ring.ring.empty() ? std::nullopt : std::optional(ring.ring)}));
  }
  // The devices table took the kind, so it is one of the device kinds.
  const DeviceKind kind = KORVEL_TRY(ParseDeviceKind(req.kind));
  if (kind == DeviceKind::kRelay && code.kind == JoinCodeKind::kInfra)
    KORVEL_TRY(
        BindSiteRelay(ctx, tx, org_, name, KORVEL_TRY(ids::Known<DeviceID>("device id", id))));
  if (placed) {
    KORVEL_TRY(db::SetJoinCodeHostSig(
        ctx, tx, db::SetJoinCodeHostSigParams{tx.Org(), code.hash, placed->sig}));
    KORVEL_TRY(
        db::RedeemPlacement(ctx, tx, db::RedeemPlacementParams{tx.Org(), placed->row.id, id}));
    Audit(ctx, tx, "device:" + id, "edge.placement.redeem", placed->row.id,
          redeemDetail{code.bound_host.value_or(""), req.kind});
  }
  if (code.kind == JoinCodeKind::kInfra && kind != DeviceKind::kGateway) {
    db::Device fresh{
        .id = id, .org_id = tx.Org(), .kid = in.kid.Text(), .kind = kind, .name = name};
    fresh.status = KORVEL_TRY(ParseDeviceStatus(status));
    KORVEL_TRY(c.Edge->DecommissionPredecessors(ctx, tx, t, fresh));
  }

  out.got.dev =
      KORVEL_TRY(db::GetDevice(ctx, tx, db::OrgNamedDevice{tx.Org(), korvel::NamedDevice(id)}));
  KORVEL_TRY(Bump(ctx, tx));
  Audit(ctx, tx, "device:" + id, "device.enroll", id,
        enrollDetail{req.kind, status, code.kind, ring.ring, ring.warning});
  return RecordAcceptances(ctx, tx, req.accepted, out.got.dev);
}

// The enrolment transaction. Every refusal rolls it back whole: no key, no
// code use, no counter.
Status enrolTx(Core& c, const Context& ctx, store::Tx& tx, const EnrollDeviceReq& in,
               enrolment& out) {
  KORVEL_TRY(db::InsertIdentityKeyIfAbsent(
      ctx, tx,
      db::InsertIdentityKeyIfAbsentParams{
          .kid = in.kid.Text(), .alg = in.key.Alg, .pub = in.key.Raw, .kind = ""}));
  KORVEL_TRY(in.verify(tx));
  const std::optional<OrgStatus> lifecycle = KORVEL_TRY(OrgLifecycle(ctx, tx));

  Result<db::Device> dev = db::GetDeviceByKid(ctx, tx, db::OrgKey{tx.Org(), in.kid});
  if (!dev && !Is(dev.error(), store::kErrNoRows)) return Fail(dev.error());

  if (lifecycle == OrgStatus::kLeaving) {
    // Only a machine already enrolled by this code stays, as suspended.
    if (!dev || !sameCode(*dev, in.hash)) return Fail(denied("org leaving"));
    out.got.dev = std::move(*dev);
    out.got.suspended = true;
    return Ok();
  }
  if (lifecycle == OrgStatus::kDeleted || lifecycle == OrgStatus::kPending)
    return Fail(denied(fmt::format("org {}", *lifecycle)));

  if (dev) {
    // A repeat of a committed enrolment: the same device, no further use.
    if (!sameCode(*dev, in.hash)) return Fail(denied("this key is already a device in the org"));
    KORVEL_TRY(RecordAcceptances(ctx, tx, in.req.accepted, *dev));
    out.got.dev = std::move(*dev);
    return Ok();
  }
  if (KORVEL_TRY(db::IsRetiredKey(ctx, tx, db::OrgNamedKey{tx.Org(), in.kid})))
    return Fail(
        denied("this key was released for reuse and is retired in the org: the machine joins "
               "again with a fresh key"));
  return enrolNew(c, ctx, tx, in, out);
}

}  // namespace enroll_device_detail

Status BindSiteRelay(const Context& ctx, store::Tx& tx, const OrgID& org_id, std::string_view name,
                     const DeviceID& device_id) {
  namespace db = store::db;
  db::BindSiteRelayParams p{
      .org_id = org_id, .name = std::string(name), .device_id = std::string(device_id)};
  if (KORVEL_TRY(db::BindPendingSiteRelay(ctx, tx, p)) > 0) return Ok();
  KORVEL_TRY(db::HandOverSiteRelay(ctx, tx, p));
  return Ok();
}

Result<EnrolledDevice> EnrollDevice(Core& c, const Context& ctx, const EnrollDeviceReq& in) {
  using namespace enroll_device_detail;
  enrolment out;
  KORVEL_TRY(
      c.DB->InOrg(ctx, in.req.org, [&](store::Tx& tx) { return enrolTx(c, ctx, tx, in, out); }));
  NotifyMembership(c, ctx, KORVEL_TRY(ids::Known<OrgID>("org id", in.req.org)),
                   std::move(out.alerts));
  return std::move(out.got);
}

}  // namespace korvel::core
