/*
 * Runs a machine's check-in in one org transaction. Checkin calls the caller's verify, then
 * ReadStanding works out where the signing key's device stands, and RecordCheckin writes the
 * report when that device was found and has neither moved nor is leaving. The device row is passed
 * along by reference and updated beside the writes, so later steps and the returned Standing see
 * the new state. A step's error undoes the whole check-in, while a part that is merely dropped or
 * skipped leaves the rest standing.
 */
#include "core/fleet/checkin.h"

#include <boost/describe.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "core/core.h"
#include "core/device/events.h"
#include "core/egress/egress_gate.h"
#include "core/fleet/certblock.h"
#include "core/netpolicy/identity.h"
#include "core/org/lifecycle.h"
#include "core/org/settings.h"
#include "core/people/legal.h"
#include "core/ports/edge_plane.h"
#include "core/ports/releases.h"
#include "core/service/audit.h"
#include "core/service/clientip.h"
#include "core/service/errors.h"
#include "protocol/answers.h"
#include "protocol/edge_report.h"
#include "store/db/core.h"
#include "store/db/device_changes.h"
#include "store/db/devices.h"
#include "store/db/orgs.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::protocol::AgentInfo);
KORVEL_JSON_LOCAL(korvel::protocol::Have);
KORVEL_JSON_LOCAL(korvel::protocol::Health);

namespace korvel::core {

namespace checkin {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;
using protocol::kCodePolicyDenied;

constexpr std::string_view kActor = "system:checkin";

// Decides whose edge report RecordCheckin keeps. A gateway's counters and an edge host report
// travel in other members of the health and are handled apart from this test.
bool isEdgeInstanceKind(DeviceKind kind) {
  return kind == DeviceKind::kLighthouse || kind == DeviceKind::kFedLighthouse ||
         kind == DeviceKind::kRelay;
}

// The device's own dormancy limit (days of 24 h plus the time part), else
// the org's "dormant_after" setting, else 60 days.
Result<Duration> dormantLimit(const Context& ctx, store::Tx& tx, const db::Device& d) {
  if (std::optional<Duration> own = OwnDormantLimit(d)) return *own;
  SettingsMap settings = KORVEL_TRY(Settings(ctx, tx));
  return SettingDuration(settings, "dormant_after", kDefaultDormantAfter);
}

// The hand-off claim a committed hand-off leaves on the device.
struct committedClaim {
  bool committed = true;
  int64_t epoch = 0;
  std::string at;
};
// The claim is stored through json::Marshal, which goes by the members described here: a field
// added to the struct has to be listed too, or it stays out of the stored claim.
BOOST_DESCRIBE_STRUCT(committedClaim, (), (committed, epoch, at))

// --- the steps of the edge and release planes: each passes a call it has
// nothing to do with; the plane refuses one it would handle when unbuilt ---

// No report passes; any report goes to the edge plane.
Status recordEdgeHost(Core& c, const Context& ctx, store::Tx& tx, const protocol::Health& health,
                      const db::Device& device) {
  if (!health.edge_host) return Ok();
  return c.Edge->RecordEdgeHost(ctx, tx, *health.edge_host, device);
}

// Only a relay is latched.
Status latchSiteRelay(Core& c, const Context& ctx, store::Tx& tx, bool placed,
                      const db::Device& device, const protocol::Health& health) {
  if (device.kind != DeviceKind::kRelay) return Ok();
  return c.Edge->LatchSiteRelay(ctx, tx, placed, device, health);
}

// Only a gateway is latched.
Status latchGateway(Core& c, const Context& ctx, store::Tx& tx, Time now, const db::Device& device,
                    const protocol::Health& health) {
  if (device.kind != DeviceKind::kGateway) return Ok();
  return c.Edge->LatchGateway(ctx, tx, now, device, health);
}

// Only an "update_failed" event is recorded.
Status recordReleaseFailure(Core& c, const Context& ctx, store::Tx& tx, const db::Device& device,
                            const protocol::Event& event) {
  if (event.code != "update_failed") return Ok();
  // The ids are turned into typed ids before the call; one that doesn't read ends the check-in
  // here.
  return c.Releases->RecordReleaseFailure(ctx, tx,
                                          KORVEL_TRY(ids::Known<OrgID>("org id", device.org_id)),
                                          KORVEL_TRY(ids::Known<DeviceID>("device id", device.id)),
                                          event.detail, FromUnixMilli(event.t));
}

}  // namespace checkin

std::optional<Duration> OwnDormantLimit(const store::db::Device& d) {
  if (!d.dormant_after) return std::nullopt;
  // Days and the time part are summed in microseconds before the cast: 1 day and 500000
  // microseconds give 86400.5 s. A stored limit of zero is still a limit, not an absent one.
  return std::chrono::duration_cast<Duration>(
      std::chrono::hours(24) * d.dormant_after->days +
      std::chrono::microseconds(d.dormant_after->microseconds));
}

// The order of steps matters: dormancy is settled first because the edge steps depend on the
// status, and the health is filtered before it is stored or handed to the edge plane.
Status RecordCheckin(Core& c, const Context& ctx, store::Tx& tx, const protocol::CheckinReq& req,
                     const CheckinSeen& seen, store::db::Device& dev) {
  namespace db = store::db;
  using namespace checkin;
  // One clock reading serves the dormancy test, the notes, the gateway latch, the claim and the
  // certificate confirmation, so their times agree.
  const Time t = seen.now;

  // Dormancy: strictly longer than the limit since the last contact.
  if (dev.status == DeviceStatus::kActive) {
    Duration limit = KORVEL_TRY(dormantLimit(ctx, tx, dev));
    // dev was read before anything of this check-in was written, so this is the earlier contact.
    // With the default of 1440 h, a device last seen exactly 1440 h ago stays active; any longer
    // and it turns dormant.
    Time last = dev.last_seen.value_or(dev.created_at);
    if (t - last > limit) {
      KORVEL_TRY(
          db::SetDeviceStatus(ctx, tx, {.org_id = tx.Org(), .id = dev.id, .status = "dormant"}));
      // The copy must follow the row: the block for active devices below is then skipped, and the
      // caller answers with the dormant status.
      dev.status = DeviceStatus::kDormant;
      Audit(ctx, tx, kActor, "device.dormant", dev.id);
    }
  }

  // Works on a copy, since the request is const; this filtered copy, not the request's health, is
  // what gets stored and what the edge plane sees.
  protocol::Health health = req.health;
  if (health.gateway) {
    // Gateway counters are the strict case: a wrong sender or a failed check ends the check-in and
    // rolls back a dormancy transition made above. Wedge and edge reports are only removed from
    // the copy, and the check-in goes on.
    if (dev.kind != DeviceKind::kGateway)
      return Fail(protocol::Errf(kCodePolicyDenied, "only a gateway reports gateway counters"));
    if (Status g = health.gateway->Check(); !g)
      return Fail(protocol::Errf(kCodePolicyDenied, "{}", g.error().text()));
  }
  if (!protocol::WedgeKind(Text(dev.kind)) || !health.CheckWedge()) health.DropWedge();
  if (health.edge && (!isEdgeInstanceKind(dev.kind) || !protocol::Check(*health.edge)))
    health.edge.reset();

  protocol::AgentInfo agent = req.agent;
  // Cleaned before the identity note, so that the note and the stored agent record hold the same
  // hostname.
  agent.hostname = protocol::CleanHostname(agent.hostname);
  KORVEL_TRY(NoteCheckinIdentity(ctx, tx, agent.hostname, t, dev));
  KORVEL_TRY(NoteBlockedCert(ctx, tx, req.have.cert, ContentFPOfPEM, t, dev));
  // What the device says it holds is stored as it came, unlike the agent and the health, which
  // were adjusted above.
  KORVEL_TRY(db::RecordCheckin(ctx, tx,
                               {.org_id = tx.Org(),
                                .id = dev.id,
                                .caps = req.caps,
                                .agent = {json::Marshal(agent)},
                                .health = {json::Marshal(health)},
                                .have = {json::Marshal(req.have)}}));

  if (dev.kind == DeviceKind::kGateway) {
    // An address that doesn't parse or isn't a known source is passed over without an error, so it
    // can't fail a gateway's check-in.
    Result<IPAddr> from = IPAddr::Parse(seen.client_ip);
    if (from && KnownSourceAddr(*from))
      KORVEL_TRY(RecordGatewaySeenFrom(ctx, tx, from->Unmap(), dev));
  }
  KORVEL_TRY(RecordAcceptances(ctx, tx, req.accepted, dev));

  // A device still pending, or turned dormant a moment ago, takes none of these edge steps, though
  // its report, acceptances and events are recorded all the same.
  if (dev.status == DeviceStatus::kActive) {
    KORVEL_TRY(recordEdgeHost(c, ctx, tx, health, dev));
    // latchSiteRelay tests the kind itself; testing it here as well spares other kinds the
    // placement query.
    if (dev.kind == DeviceKind::kRelay) {
      bool placed =
          KORVEL_TRY(db::DeviceHasPlacement(ctx, tx, {.org_id = dev.org_id, .id = dev.id}));
      KORVEL_TRY(latchSiteRelay(c, ctx, tx, placed, dev, health));
    }
    KORVEL_TRY(latchGateway(c, ctx, tx, t, dev, health));
  }

  for (const protocol::Event& e : req.events) {
    // Cut at a character boundary: a cut inside a UTF-8 sequence (or a NUL)
    // would fail the insert and with it the whole check-in.
    KORVEL_TRY(db::InsertEvent(ctx, tx,
                               {.org_id = tx.Org(),
                                .device_id = dev.id,
                                .t = FromUnixMilli(e.t),
                                .code = e.code,
                                .detail = tlsEventDetail(e.detail)}));
    // The release plane gets the event's full detail, while the row inserted above holds the cut
    // one.
    KORVEL_TRY(recordReleaseFailure(c, ctx, tx, dev, e));
  }

  if (req.host_pub_next) {
    std::optional<Bytes> next = B64UrlDecode(*req.host_pub_next);
    // Text that doesn't decode, or decodes to another length, leaves both the row and dev as they
    // were, without an error.
    if (next && next->size() == 32) {
      // The write has to come before the move below, which empties next.
      KORVEL_TRY(db::SetDeviceHostPubNext(
          ctx, tx, {.org_id = tx.Org(), .id = dev.id, .host_pub_next = *next}));
      dev.host_pub_next = std::move(*next);
    }
  }

  if (req.handoff_committed) {
    // The epoch is the one ReadStanding read from the org's trust document, not one the device
    // states.
    committedClaim claim{.committed = true, .epoch = seen.epoch, .at = FormatRFC3339Nano(t)};
    KORVEL_TRY(db::SetDeviceClaim(
        ctx, tx, {.org_id = tx.Org(), .id = dev.id, .last_claim = {json::Marshal(claim)}}));
    KORVEL_TRY(db::CompleteDeviceHandoff(ctx, tx, {.org_id = dev.org_id, .id = dev.id}));
  }

  if (!req.have.cert.empty())
    KORVEL_TRY(ConfirmCert(ctx, tx, KORVEL_TRY(ids::Known<DeviceID>("device id", dev.id)),
                           req.have.cert, ContentFPOfPEM, t));
  return Ok();
}

NamedDevice NamedDevice::Of(std::string_view text) {
  // named and id are kept apart so that a malformed name isn't mistaken for an absent one: the
  // first finds no device, the second falls back to the signing key.
  return {.named = !text.empty(), .id = DeviceID::Parse(text)};
}

Result<Standing> ReadStanding(Core& c, const Context& ctx, store::Tx& tx, const KeyID& kid,
                              const NamedDevice& dev, int64_t held_epoch) {
  namespace db = store::db;
  Standing st;
  std::optional<OrgStatus> status = KORVEL_TRY(OrgLifecycle(ctx, tx));
  if (status == OrgStatus::kDeleted) {
    st.forgotten = true;
    return st;
  }
  if (status == OrgStatus::kLeaving || status == OrgStatus::kPending) {
    // The trust document isn't read on this path, so epoch stays 0 and moved stays false.
    st.leaving = true;
  } else {
    Result<db::GetCurrentTrustDocRow> trust = db::GetCurrentTrustDoc(ctx, tx, tx.Org());
    if (!trust) {
      if (Is(trust.error(), store::kErrNoRows))
        return Fail(protocol::Errf("not_found", "unknown org"));
      return Fail(trust.error());
    }
    st.epoch = trust->epoch;
    // With another controller's document at epoch 7, a device holding 7 has moved; one holding 6
    // is still served here, which lets it receive the newer document.
    st.moved = trust->controller_id != c.ControllerID && held_epoch >= trust->epoch;
  }

  Result<db::Device> row = !dev.named
                               ? db::GetDeviceByKid(ctx, tx, {.org_id = tx.Org(), .kid = kid})
                           : dev.id ? db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = *dev.id})
                                    : Result<db::Device>(Fail(store::kErrNoRows));
  // A row found by the named id counts only when the signing key is its own. A row of another key
  // falls through to the archive count, just as a missing row does.
  if (row && row->kid == kid.Text()) {
    st.found = true;
    st.dev = std::move(*row);
    return st;
  }
  // Only a missing row may go on to the archive count; any other store error must not read as an
  // unknown device.
  if (!row && !Is(row.error(), store::kErrNoRows)) return Fail(row.error());
  int64_t archived =
      KORVEL_TRY(db::CountArchivedDevicesByKid(ctx, tx, {.org_id = tx.Org(), .kid = kid}));
  st.forgotten = archived > 0;
  return st;
}

Result<Standing> Checkin(Core& c, const Context& ctx, const CheckinCall& call) {
  Standing st;
  KORVEL_TRY(c.DB->InOrg(ctx, call.org, [&](store::Tx& tx) -> Status {
    // Runs inside the transaction, so whatever it writes there is undone when a later step fails.
    KORVEL_TRY(call.verify(tx));
    st = KORVEL_TRY(
        ReadStanding(c, ctx, tx, call.kid, NamedDevice::Of(call.req.dev), call.req.have.trust));
    // Returning Ok ends the transaction normally with nothing of the report recorded. Forgotten
    // needs no test of its own, since ReadStanding sets it only where found is false.
    if (!st.found || st.moved || st.leaving) return Ok();
    KORVEL_TRY(call.check(st.dev));
    return RecordCheckin(c, ctx, tx, call.req,
                         {.now = call.now(), .epoch = st.epoch, .client_ip = call.client_ip},
                         st.dev);
  }));
  return st;
}

}  // namespace korvel::core
