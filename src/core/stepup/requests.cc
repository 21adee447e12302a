/*
 * Files change requests and holds the steps that later request actions run inside their own org
 * transaction. FileRequest checks and hashes its input first, then opens one transaction that
 * expires what is due, reads the policy, applies the two caps, and writes the row, its event and
 * its audit line together. The order rests on the org's request lock: expireRequests takes it
 * first, getRequest goes through expireRequests, and it must be held before requests are counted
 * or requestEvent draws a sequence number. requestView turns a stored row into its shown form.
 */
#include "core/stepup/requests.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <utility>

#include "base/json_impl.h"
#include "base/random.h"
#include "core/core.h"
#include "core/org/settings.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "settings/registry.h"
#include "store/conn.h"
#include "store/db/models_fed.h"
#include "store/db/requests.h"
#include "store/db/xact_lock.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(std::vector<korvel::core::RequestItem>);

namespace korvel::core {
namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The detail of the "request.file" audit line. Items appear by Name, noun and verb, so their
// arguments stay out, and so do title and reason.
struct fileAudit {
  std::string kind;
  std::vector<std::string> items;
  std::string items_hash;
  std::string needs_role;
  std::vector<std::string> targets;
};
BOOST_DESCRIBE_STRUCT(fileAudit, (), (kind, items, items_hash, needs_role, targets))

// The display text a setting counts with: the effective value, or the
// strict one when that is missing, unreadable or past the ceiling.
std::string policyText(const settings::StoredMap& m, std::string_view key,
                       std::string_view strict) {
  auto [row, found] = settings::Lookup(key);
  auto it = m.find(key);
  // An absent key gives the registry's default. The strict text is for a key the registry doesn't
  // know and, below, for a stored value that can't be parsed or lies past the ceiling.
  if (!found || it == m.end()) return found ? row.Default : std::string(strict);
  Result<std::string> text = row.Parse(it->second);
  if (!text || row.PastCeiling(*text)) return std::string(strict);
  return std::move(*text);
}

}  // namespace

requestPolicy requestPolicyOf(const settings::StoredMap& effective) {
  requestPolicy p;
  p.Filing = policyText(effective, "request_filing", "off") == "on";
  std::string cap = policyText(effective, "request_open_cap", "1");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(cap.data(), cap.data() + cap.size(), n);
  // The number must fill the whole text and be positive: "5" gives 5, while "5x", "0" and a number
  // too large for int64_t give 1.
  p.OpenCap = (ec == std::errc() && end == cap.data() + cap.size() && n > 0) ? n : 1;
  Result<Duration> ttl = ParseDuration(policyText(effective, "request_ttl", "24h"));
  // A lifetime of zero or less would have a request expire as it is filed, so it counts as 24
  // hours.
  p.TTL = (ttl && *ttl > Duration::zero()) ? *ttl : Duration(std::chrono::hours(24));
  return p;
}

Status lockRequests(const Context& ctx, store::Tx& tx, const OrgID& org) {
  KORVEL_TRY(db::XactLock(ctx, tx, "requests:" + std::string(org)));
  return Ok();
}

Status requestEvent(const Context& ctx, store::Tx& tx, const OrgID& org,
                    const RequestEventArgs& e) {
  // The number is drawn in the same transaction that inserts the row. The caller holds the org's
  // request lock by now, so two transactions of one org don't draw numbers at the same time.
  int64_t seq = KORVEL_TRY(db::NextRequestSeq(ctx, tx, org));
  return db::InsertRequestEvent(
      ctx, tx,
      {.org_id = org,
       .seq = seq,
       .request_id = std::string(e.request_id),
       .actor = std::string(e.actor),
       .actor_role = std::string(e.actor_role),
       .from_state = e.from_state.empty() ? std::nullopt : std::optional<std::string>(e.from_state),
       .to_state = std::string(e.to_state),
       .items_hash = e.items_hash,
       .final_hash = e.final_hash,
       .needs_role = std::string(e.needs_role),
       .self_approved = e.self_approved});
}

// Run before requests are read or counted, so a pending one whose time has run out is already
// expired when the caller looks. Since it writes, even a caller that only reads requests changes
// rows through it.
Status expireRequests(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org) {
  KORVEL_TRY(lockRequests(ctx, tx, org));
  auto due = KORVEL_TRY(db::ExpireDueRequests(ctx, tx, {.org_id = org, .expires_at = Clock(c)}));
  for (const db::ExpireDueRequestsRow& r : due)
    KORVEL_TRY(requestEvent(ctx, tx, org,
                            {.request_id = r.id,
                             .actor = "system:request-expiry",
                             .actor_role = "system",
                             .from_state = "pending",
                             .to_state = "expired",
                             .items_hash = r.items_hash,
                             .needs_role = r.needs_role}));
  return Ok();
}

Result<db::Request> getRequest(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                               std::string_view id, std::string_view requester) {
  KORVEL_TRY(expireRequests(c, ctx, tx, org));
  auto row = db::GetRequest(ctx, tx, {.org_id = org, .id = std::string(id)});
  if (!row) {
    if (Is(row.error(), store::kErrNoRows)) return Fail(kErrNotFound);
    return Fail(row.error());
  }
  // Someone else's request gets the same answer as one that doesn't exist, so a requester can't
  // learn which ids are in use.
  if (!requester.empty() && row->requested_by != requester) return Fail(kErrNotFound);
  return row;
}

Result<RequestView> requestView(const db::Request& row) {
  RequestView v{.id = row.id,
                .kind = row.kind,
                .state = row.state,
                .requested_by = row.requested_by,
                .items_hash = HexEncode(row.items_hash),
                .needs_role = row.needs_role,
                .targets = row.targets,
                .built_by = row.built_by.value_or(""),
                .expires_at = row.expires_at,
                .decided_by = row.decided_by.value_or(""),
                .decided_at = row.decided_at,
                .self_approved = row.self_approved,
                .created_at = row.created_at};
  // Items are stored as JSON text; a row whose text doesn't parse fails the whole view.
  KORVEL_TRY(json::Unmarshal(row.items.text, &v.items));
  if (row.final_items) {
    KORVEL_TRY(json::Unmarshal(row.final_items->text, &v.final_items));
    v.final_hash = HexEncode(row.final_hash.value_or(Bytes{}));
  }
  return v;
}

Result<RequestView> FileRequest(Core& c, const Context& ctx, const RequestFile& f) {
  if (f.Kind != RequestKind::kChange)
    return Fail(
        Refusef("only a change request can be filed yet (setups and resources come later)"));
  if (f.NeedsRole != Role::kTech && f.NeedsRole != Role::kAdmin)
    return Fail(fmt::format("core: a request needs a tech or admin approver, not {}",
                            Quote(Text(f.NeedsRole))));
  if (f.Items.empty() || f.Items.size() > kRequestItemsMax)
    return Fail(
        Refusef("a request holds 1 to {} items (it has {})", kRequestItemsMax, f.Items.size()));
  // Lengths are taken after cleaning and in code points: a title of spaces becomes empty and is
  // refused, while 120 two-byte letters pass although they fill 240 bytes.
  std::string title = requestText(f.Title, false);
  size_t title_len = codePoints(title);
  if (title_len < 1 || title_len > kRequestTitleMax)
    return Fail(Refusef("a request's title is 1 to {} characters", kRequestTitleMax));
  std::string reason = requestText(f.Reason, true);
  if (codePoints(reason) > kRequestReasonMax)
    return Fail(Refusef("a request's reason is at most {} characters", kRequestReasonMax));
  if (!f.BuiltBy.empty() && f.BuiltBy != "it" && f.BuiltBy != "requester")
    return Fail(Refusef("built_by is it or requester"));
  // Both run before the transaction, so an argument that isn't JSON is refused without taking the
  // org's lock.
  Digest digest = KORVEL_TRY(RequestItemsHash(f.Items));
  std::string items_json = KORVEL_TRY(requestItemsJSON(f.Items));
  Bytes items_hash(digest.begin(), digest.end());

  const Time now = Clock(c);
  // The row is written from this view, so the answer and the stored request agree. Only expires_at
  // has to wait, since it depends on the org's policy.
  RequestView v{.id = NewID("req"),
                .kind = Text(f.Kind),
                .state = RequestState::kPending,
                .requested_by = fmt::format("user:{}", f.User),
                .items = f.Items,
                .items_hash = HexEncode(items_hash),
                .needs_role = f.NeedsRole,
                .targets = f.Targets,
                .built_by = f.BuiltBy,
                .created_at = now};
  std::vector<std::string> names;
  for (const RequestItem& item : f.Items) names.push_back(Name(item));

  KORVEL_TRY(c.DB->InOrg(ctx, f.Org, [&](store::Tx& tx) -> Status {
    // The store took the org: its id is of form.
    const OrgID org = KORVEL_TRY(ids::Known<OrgID>("org id", f.Org));
    // Takes the request lock until the transaction ends: without it two filings at once could each
    // count none open and both land under a cap of 1. Requests past their time are expired here,
    // before the counts below.
    KORVEL_TRY(expireRequests(c, ctx, tx, org));
    requestPolicy policy = requestPolicyOf(KORVEL_TRY(Settings(ctx, tx)));
    if (!policy.Filing)
      return Fail(
          Refusef("this org has request filing off ({}): ask an Admin directly", "request_filing"));
    v.expires_at = now + std::chrono::duration_cast<Time::duration>(policy.TTL);
    int64_t open = KORVEL_TRY(
        db::CountOpenRequestsBy(ctx, tx, {.org_id = org, .requested_by = v.requested_by}));
    if (open >= policy.OpenCap)
      return Fail(Refusef(
          "you have {} requests waiting, the most one person may: withdraw one or wait for a "
          "decision",
          open));
    // A sliding window that ends now, not a calendar day, over the filings of the whole org: after
    // 50 in the last 24 hours the 51st is refused.
    int64_t filed = KORVEL_TRY(db::CountRequestsSince(
        ctx, tx, {.org_id = org, .created_at = now - std::chrono::hours(24)}));
    if (filed >= kRequestsPerDay)
      return Fail(Refusef(
          "this org has filed {} requests in the last 24 hours, the most it may: file it later",
          filed));
    KORVEL_TRY(db::InsertRequest(
        ctx, tx,
        {.org_id = org,
         .id = v.id,
         .kind = v.kind,
         .requested_by = v.requested_by,
         .title = title,
         .reason = reason,
         .items = {items_json},
         .items_hash = items_hash,
         .needs_role = Text(v.needs_role),
         .targets = v.targets,
         .built_by = v.built_by.empty() ? std::nullopt : std::optional<std::string>(v.built_by),
         .expires_at = v.expires_at}));
    // from_state stays empty and is stored as null, which marks the event as a filing.
    KORVEL_TRY(requestEvent(ctx, tx, org,
                            {.request_id = v.id,
                             .actor = v.requested_by,
                             .actor_role = f.ActorRole,
                             .to_state = "pending",
                             .items_hash = items_hash,
                             .needs_role = Text(v.needs_role)}));
    Audit(ctx, tx, v.requested_by, "request.file", v.id,
          fileAudit{.kind = v.kind,
                    .items = names,
                    .items_hash = v.items_hash,
                    .needs_role = Text(v.needs_role),
                    .targets = v.targets});
    return Ok();
  }));
  // Reached only when InOrg succeeded, so a refused or failed filing hands out no id.
  return v;
}

}  // namespace korvel::core
