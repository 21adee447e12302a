/*
 * Takes a filed request through the rest of its life: approve, decline, withdraw, hand back after
 * a failed apply, and show. Each change of state follows one path in a single org transaction:
 * take the org's request lock, read the row, update it and check that the update took, then append
 * the event and the audit line. Reading or listing requests goes through the expiry step and may
 * therefore write. ShowRequest gives out a digest of the target devices, and CheckRequestTargets
 * compares such a digest with the devices as they are by then.
 */
#include "core/stepup/requests_decide.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/sha256.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/db/devices.h"
#include "store/db/models_devices.h"
#include "store/db/models_fed.h"
#include "store/db/requests.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// One target device as it enters the digest; member names are the digest's.
struct target {
  std::string ID;
  std::string Status;
  std::string Name;
  std::string Kind;
  std::string Kid;
  std::string HostPub;
  std::string Zone;
  std::string Posture;
  std::string Ring;
  std::string Site;
  bool AllowRekey = false;
  bool TLSServing = false;
  bool Gone = false;
  std::optional<std::vector<std::string>> Groups;
  std::optional<std::vector<std::string>> Profiles;
};
// The digest is taken over the JSON of these members, so adding, renaming or reordering one
// changes the digest of unchanged devices, and one shown before would no longer match.
BOOST_DESCRIBE_STRUCT(target, (),
                      (ID, Status, Name, Kind, Kid, HostPub, Zone, Posture, Ring, Site, AllowRekey,
                       TLSServing, Gone, Groups, Profiles))

struct decideAudit {
  // The detail of an approval or a decline. Final hash and names are filled for an edited approval
  // and otherwise left out of the JSON; the text of a decline reason isn't part of it.
  std::string state;
  std::string items_hash;
  bool self_approved = false;
  std::string requested_by;
  std::string final_hash;
  std::vector<std::string> final_items;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"final_hash", "final_items"};
};
BOOST_DESCRIBE_STRUCT(decideAudit, (),
                      (state, items_hash, self_approved, requested_by, final_hash, final_items))

struct unclaimAudit {
  std::string state;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(unclaimAudit, (), (state, error))

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The answer when an update matched no row.
Error changedMeanwhile(std::string_view id) {
  return Refusef("request {} changed meanwhile: read it again", id);
}

int32_t clampLimit(int32_t limit, int32_t fallback, int32_t most) {
  // Zero or less asks for the fallback; more than most is cut, not refused. With 100 and 500, a
  // limit of 0 gives 100, 50 gives 50 and 900 gives 500.
  if (limit <= 0) return fallback;
  return std::min(limit, most);
}

}  // namespace

// The two lists run in parallel: found[i] is the device of sorted_ids[i], or null when it is gone,
// and ids past the end of found count as gone. The caller must sort the ids, since their order
// goes into the digest.
std::string targetsDigest(const std::vector<std::string>& sorted_ids,
                          const std::vector<const db::Device*>& found) {
  std::vector<target> list;
  list.reserve(sorted_ids.size());
  for (size_t i = 0; i < sorted_ids.size(); ++i) {
    const db::Device* d = i < found.size() ? found[i] : nullptr;
    if (!d) {
      // A gone device still takes its place in the list, so removing a device changes the digest.
      // Groups and Profiles stay unset here, unlike the empty lists of a device that has none.
      list.push_back({.ID = sorted_ids[i], .Gone = true});
      continue;
    }
    // Groups and profiles are sorted, so the same set in another order gives the same digest.
    list.push_back({.ID = sorted_ids[i],
                    .Status = Text(d->status),
                    .Name = d->name,
                    .Kind = Text(d->kind),
                    .Kid = d->kid,
                    .HostPub = HexEncode(d->host_pub),
                    .Zone = d->zone,
                    .Posture = d->posture,
                    .Ring = d->ring.value_or(""),
                    .Site = d->site_id.value_or(""),
                    .AllowRekey = d->allow_rekey,
                    .TLSServing = d->tls_serving,
                    .Groups = sorted(d->groups),
                    .Profiles = sorted(d->profiles)});
  }
  Digest h = Sha256(json::Marshal(list));
  // The first 16 of the hash's 32 bytes, written as 32 hex digits.
  return HexEncode(std::span<const uint8_t>(h.data(), 16));
}

// Order and repeats in targets don't count: "b, a, b" and "a, b" give the same digest. With lock
// the rows are read for update and stay locked until the transaction ends.
Result<std::string> requestTargetsDigest(const Context& ctx, store::Tx& tx, const OrgID& org,
                                         const std::vector<std::string>& targets, bool lock) {
  // The fixed order matters for locking too: two transactions that lock overlapping sets take the
  // shared rows in the same sequence, so they don't deadlock on them.
  std::vector<std::string> ids = sorted(targets);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<db::Device> devices;
  std::vector<bool> gone;
  devices.reserve(ids.size());
  for (const std::string& id : ids) {
    db::OrgNamedDevice key{.org_id = org, .id = korvel::NamedDevice(id)};
    auto d = lock ? db::GetDeviceForUpdate(ctx, tx, key) : db::GetDevice(ctx, tx, key);
    // Only a missing row counts as gone; another database error must not pass for a deleted
    // device.
    if (!d && !Is(d.error(), store::kErrNoRows)) return Fail(d.error());
    gone.push_back(!d);
    // An empty device holds the place of a gone one, so that ids, gone and devices keep the same
    // index.
    devices.push_back(d ? std::move(*d) : db::Device{});
  }
  std::vector<const db::Device*> found;
  for (size_t i = 0; i < ids.size(); ++i) found.push_back(gone[i] ? nullptr : &devices[i]);
  return targetsDigest(ids, found);
}

Status DecideRequest(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                     const RequestDecision& d) {
  const bool edited = d.State == RequestState::kEditedApproved;
  if (d.State == RequestState::kApproved || d.State == RequestState::kDeclined) {
    // A wrong mix of state and items is the calling code's mistake and gives a plain error,
    // whereas a wrong number of items is a policy refusal.
    if (d.Final) return Fail(fmt::format("core: {} carries no final items", d.State));
  } else if (edited) {
    if (!d.Final || d.Final->empty() || d.Final->size() > kRequestItemsMax)
      return Fail(Refusef("an edited request holds 1 to {} items", kRequestItemsMax));
  } else {
    return Fail(fmt::format("core: no decision {}", Quote(Text(d.State))));
  }
  std::optional<json::RawJson> final_items;
  std::optional<Bytes> final_hash;
  std::vector<std::string> final_names;
  // Hashed and encoded before the transaction, so items that can't be encoded fail without taking
  // the org's lock. For a plain approval or a decline both values stay unset.
  if (edited) {
    Digest h = KORVEL_TRY(RequestItemsHash(*d.Final));
    final_hash = Bytes(h.begin(), h.end());
    final_items = json::RawJson{KORVEL_TRY(requestItemsJSON(*d.Final))};
    for (const RequestItem& item : *d.Final) final_names.push_back(Name(item));
  }
  std::optional<std::string> decline_reason;
  // A decline may come with an empty reason. For an approval the field stays unset, even if d
  // carries a text.
  if (d.State == RequestState::kDeclined) {
    decline_reason = requestText(d.DeclineReason, true);
    if (codePoints(*decline_reason) > kRequestReasonMax)
      return Fail(Refusef("a decline reason is at most {} characters", kRequestReasonMax));
  }
  const Time now = Clock(c);

  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The empty requester means no filter, so a decider reaches requests of any filer. The call
    // also takes the org's lock and runs the expiry step: a request past its time reads as expired
    // and is refused just below.
    db::Request row = KORVEL_TRY(getRequest(c, ctx, tx, org, id, ""));
    if (row.state != RequestState::kPending)
      return Fail(Refusef("request {} is {}: only a pending request is decided", id, row.state));
    int64_t changed = KORVEL_TRY(db::DecideRequest(ctx, tx,
                                                   {.org_id = org,
                                                    .id = std::string(id),
                                                    .state = Text(d.State),
                                                    .decided_by = d.Actor,
                                                    .decided_at = now,
                                                    .final_items = final_items,
                                                    .final_hash = final_hash,
                                                    .self_approved = d.SelfApproved,
                                                    .decline_reason = decline_reason}));
    // No changed row means that the decision didn't take; returning here keeps an event out of the
    // log for a move that never happened.
    if (changed == 0) return Fail(changedMeanwhile(id));
    KORVEL_TRY(requestEvent(ctx, tx, org,
                            {.request_id = id,
                             .actor = d.Actor,
                             .actor_role = d.ActorRole,
                             .from_state = "pending",
                             .to_state = Text(d.State),
                             .items_hash = row.items_hash,
                             .final_hash = final_hash,
                             .needs_role = Text(row.needs_role),
                             .self_approved = d.SelfApproved}));
    // Both kinds of approval share one verb; the state in the detail tells an edited one apart.
    Audit(ctx, tx, d.Actor,
          d.State == RequestState::kDeclined ? "request.decline" : "request.approve", id,
          decideAudit{.state = Text(d.State),
                      .items_hash = HexEncode(row.items_hash),
                      .self_approved = d.SelfApproved,
                      .requested_by = row.requested_by,
                      .final_hash = final_hash ? HexEncode(*final_hash) : "",
                      .final_items = final_names});
    return Ok();
  });
}

Status WithdrawRequest(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                       const PersonID& user, std::string_view actor_role) {
  // The "user:<id>" form in which getRequest compares it with requested_by.
  const std::string actor = "user:" + user.Text();
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // With the actor as filter only the filer gets past this line; for anyone else the request is
    // not found.
    db::Request row = KORVEL_TRY(getRequest(c, ctx, tx, org, id, actor));
    if (row.state != RequestState::kPending)
      return Fail(Refusef("request {} is {}: only a pending request is withdrawn", id, row.state));
    int64_t changed = KORVEL_TRY(db::SetRequestState(
        ctx, tx,
        {.org_id = org, .id = std::string(id), .state = "withdrawn", .state_2 = "pending"}));
    if (changed == 0) return Fail(changedMeanwhile(id));
    KORVEL_TRY(requestEvent(ctx, tx, org,
                            {.request_id = id,
                             .actor = actor,
                             .actor_role = actor_role,
                             .from_state = "pending",
                             .to_state = "withdrawn",
                             .items_hash = row.items_hash,
                             .final_hash = row.final_hash,
                             .needs_role = Text(row.needs_role)}));
    Audit(ctx, tx, actor, "request.withdraw", id);
    return Ok();
  });
}

// Hands an approved request back to pending when applying it failed. d must be the decision that
// was stored: its state and actor go into the update, and when that changes no row the call is
// refused.
Status UnclaimRequest(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                      std::string_view err_text, const RequestDecision& d) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Takes the lock alone, without the expiry step. A request handed back after its time has run
    // out is left to the next call that runs that step.
    KORVEL_TRY(lockRequests(ctx, tx, org));
    auto row = db::GetRequest(ctx, tx, {.org_id = org, .id = std::string(id)});
    if (!row) return Fail(Is(row.error(), store::kErrNoRows) ? kErrNotFound : row.error());
    int64_t changed = KORVEL_TRY(db::UnclaimRequest(
        ctx, tx,
        {.org_id = org, .id = std::string(id), .state = Text(d.State), .decided_by = d.Actor}));
    if (changed == 0) return Fail(changedMeanwhile(id));
    // The row was read before the update, so the event names the final hash of the approval being
    // undone.
    KORVEL_TRY(requestEvent(ctx, tx, org,
                            {.request_id = id,
                             .actor = d.Actor,
                             .actor_role = d.ActorRole,
                             .from_state = Text(d.State),
                             .to_state = "pending",
                             .items_hash = row->items_hash,
                             .final_hash = row->final_hash,
                             .needs_role = Text(row->needs_role)}));
    Audit(ctx, tx, d.Actor, "request.apply_failed", id,
          unclaimAudit{.state = Text(d.State), .error = std::string(err_text)});
    return Ok();
  });
}

Result<RequestView> ShowRequest(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                                std::string_view requester) {
  RequestView v;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::Request row = KORVEL_TRY(getRequest(c, ctx, tx, org, id, requester));
    v = KORVEL_TRY(requestView(row));
    // Worked out anew at each call from the devices as they are now, without locking them. This is
    // the value CheckRequestTargets takes as seen_digest.
    v.targets_digest = KORVEL_TRY(requestTargetsDigest(ctx, tx, org, row.targets, false));
    return Ok();
  }));
  return v;
}

Result<std::pair<RequestView, RequestText>> RequestFreeText(Core& c, const Context& ctx,
                                                            const OrgID& org, std::string_view id,
                                                            std::string_view requester) {
  std::pair<RequestView, RequestText> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::Request row = KORVEL_TRY(getRequest(c, ctx, tx, org, id, requester));
    // This view has no targets digest, and the free text travels beside it, not in it.
    out.first = KORVEL_TRY(requestView(row));
    out.second = {.title = row.title,
                  .reason = row.reason,
                  .decline_reason = row.decline_reason.value_or("")};
    return Ok();
  }));
  return out;
}

Result<std::vector<RequestView>> ListRequests(Core& c, const Context& ctx, const OrgID& org,
                                              std::string_view requester, std::string_view state,
                                              int32_t limit) {
  std::vector<RequestView> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(expireRequests(c, ctx, tx, org));
    // A listed view is lighter than a shown one: items, built_by and the targets digest stay empty
    // and so drop out of the JSON. Without a limit the answer holds up to 100 requests, and 500 is
    // the most a caller gets.
    auto rows = KORVEL_TRY(db::ListRequests(ctx, tx,
                                            {.org_id = org,
                                             .column2 = std::string(requester),
                                             .column3 = std::string(state),
                                             .limit = clampLimit(limit, 100, 500)}));
    for (db::ListRequestsRow& r : rows)
      out.push_back({.id = std::move(r.id),
                     .kind = std::move(r.kind),
                     .state = std::move(r.state),
                     .requested_by = std::move(r.requested_by),
                     .items_hash = HexEncode(r.items_hash),
                     .final_hash = r.final_hash ? HexEncode(*r.final_hash) : "",
                     .needs_role = std::move(r.needs_role),
                     .targets = std::move(r.targets),
                     .expires_at = r.expires_at,
                     .decided_by = r.decided_by.value_or(""),
                     .decided_at = r.decided_at,
                     .self_approved = r.self_approved,
                     .created_at = r.created_at});
    return Ok();
  }));
  return out;
}

Result<std::vector<RequestEvent>> RequestEvents(Core& c, const Context& ctx, const OrgID& org,
                                                int64_t after, int32_t limit) {
  std::vector<RequestEvent> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Expiring first puts the events of requests that are due now into the log before it is read,
    // so this answer can already hold them.
    KORVEL_TRY(expireRequests(c, ctx, tx, org));
    auto rows = KORVEL_TRY(db::ListRequestEvents(
        ctx, tx, {.org_id = org, .seq = after, .limit = clampLimit(limit, 200, 1000)}));
    for (db::ListRequestEventsRow& r : rows)
      out.push_back({.seq = r.seq,
                     .request_id = std::move(r.request_id),
                     .at = r.at,
                     .actor = std::move(r.actor),
                     .actor_role = std::move(r.actor_role),
                     .from_state = r.from_state.value_or(""),
                     .to_state = std::move(r.to_state),
                     .items_hash = HexEncode(r.items_hash),
                     .final_hash = r.final_hash ? HexEncode(*r.final_hash) : "",
                     .needs_role = std::move(r.needs_role),
                     .self_approved = r.self_approved});
    return Ok();
  }));
  return out;
}

Status CheckRequestTargets(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                           std::string_view seen_digest, const std::vector<std::string>& targets) {
  // Without targets there is nothing to compare, so seen_digest isn't looked at.
  if (targets.empty()) return Ok();
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The same function that ShowRequest uses, so equal devices give equal digests, here with the
    // rows locked. If a device was renamed or joined another group in between, its entry and with
    // it the digest differ, and the call is refused.
    std::string now = KORVEL_TRY(requestTargetsDigest(ctx, tx, org, targets, true));
    if (now != seen_digest)
      return Fail(Refusef(
          "request {}'s target devices changed as it was approved: read it again (request show)",
          id));
    return Ok();
  });
}

}  // namespace korvel::core
