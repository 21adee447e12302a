/*
 * Decides whether an org takes a new grant offer from another org, and lets the org's admins read
 * and change that policy. An incoming document passes through a lookup of its grant id, the org's
 * mode and allowlist, the caps on pending offers and last an in-memory hourly rate. A refusal
 * travels as a text with one open placeholder, which is filled with the org's handle just before
 * it is audited and returned. The methods that change the policy write their audit record in the
 * same transaction callback as the change, then return the policy as read afterwards.
 */
#include <fmt/format.h>

#include "base/grant_doc_kind.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/org/settings.h"
#include "core/registry/registry.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "grants/docs.h"
#include "registry/state.h"
#include "store/conn.h"
#include "store/db/audit.h"
#include "store/db/grants.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::grants {

namespace db = store::db;

namespace intake_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// One text serves both mode off and a sender missing from the allowlist, so the reply doesn't tell
// which it was. The placeholder is filled in intakeCheck.
constexpr std::string_view kNotAllowed = "{} doesn't accept offers from you; ask them to add you";

// Detail of a refused offer's audit record. A field added to one of these structs must also go
// into its BOOST_DESCRIBE_STRUCT list, or reflection doesn't see it.
struct ReasonDetail {
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(ReasonDetail, (), (reason))

struct ModeDetail {
  // The mode as IntakeMode read it before the change, so "allowed" where nothing had been set.
  std::string from;
  std::string to;
};
BOOST_DESCRIBE_STRUCT(ModeDetail, (), (from, to))

struct HandleDetail {
  std::string handle;
};
BOOST_DESCRIBE_STRUCT(HandleDetail, (), (handle))

Result<IntakeInfo> InfoIn(const Context& ctx, store::Tx& tx) {
  IntakeInfo info{.mode = IntakeMode(KORVEL_TRY(core::Settings(ctx, tx)))};
  for (db::GrantIntakeAllow& a : KORVEL_TRY(db::ListGrantIntakeAllow(ctx, tx, tx.Org())))
    info.allowed.push_back({.org = std::move(a.peer_org),
                            .handle = std::move(a.handle),
                            .added_by = std::move(a.added_by),
                            .added_at = a.added_at});
  return info;
}

}  // namespace intake_cc

// Settings hold JSON, so the stored value is a quoted word. A missing setting means "allowed", but
// one that is present and unreadable closes intake: a bare anyone without quotes fails to parse
// and gives "off", as does an unknown word.
std::string IntakeMode(const std::map<std::string, std::string, std::less<>>& settings) {
  auto it = settings.find("grant_intake");
  if (it == settings.end()) return "allowed";
  std::string word;
  if (!json::Unmarshal(it->second, &word)) return "off";
  if (word == "off" || word == "allowed" || word == "anyone") return word;
  return "off";
}

// Cuts the text after the last refusal mark, so outer wrapping is dropped: "x: " + mark + "try
// later" gives "try later". A text without the mark comes back whole.
std::string intakeReason(std::string_view text) {
  const std::string mark = kErrIntakeRefused.text() + ": ";
  size_t at = text.rfind(mark);
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(at + mark.size()));
}

// Sliding window for each pair of receiving org and sender. A refused attempt isn't recorded, so
// retrying while full doesn't prolong the wait.
bool intakeRate::take(const OrgID& org, const std::string& from, Time t) {
  MutexLock lock(mu_);
  // Every pair is pruned, and one left empty dropped, so that the map holds
  // only the pairs of the last hour. New offers are rare: the sweep is cheap.
  for (auto it = seen_.begin(); it != seen_.end();) {
    // An offer taken at 10:00 still counts at 10:59 and is dropped at 11:00 exactly.
    std::erase_if(it->second, [&](Time s) { return t - s >= std::chrono::hours(1); });
    it = it->second.empty() ? seen_.erase(it) : std::next(it);
  }
  std::vector<Time>& times = seen_[std::make_pair(org.Text(), from)];
  if (times.size() >= kOffersPerHour) return false;
  times.push_back(t);
  return true;
}

// Doesn't prune, so pairs older than an hour are counted until the next take.
size_t intakeRate::pairs() const {
  MutexLock lock(mu_);
  return seen_.size();
}

// Returns an empty string when there is room, otherwise a refusal template. The doubled braces
// come out of this format call as a single {} for intakeCheck to fill.
Result<std::string> Docs::capReason(const Context& ctx, store::Tx& tx, const OrgID& org,
                                    std::string_view grantor, Time t) {
  int64_t from = KORVEL_TRY(db::CountPendingOffers(
      ctx, tx, {.org_id = org, .not_after = t, .column3 = std::string(grantor)}));
  if (from >= kPendingPerGrantor)
    return fmt::format(
        "{{}} already holds {} pending offers from you; wait until one is accepted or expires",
        kPendingPerGrantor);
  // Leaving out the grantor makes this the count over all senders.
  int64_t all = KORVEL_TRY(db::CountPendingOffers(ctx, tx, {.org_id = org, .not_after = t}));
  if (all >= kPendingAll)
    return fmt::format("{{}} holds {} pending offers; try again later", kPendingAll);
  return std::string();
}

// Only an offer with an unknown grant id is held to the intake policy; documents for a grant
// already held pass here untouched. Mode "anyone" skips the allowlist but not the caps or the
// hourly rate.
Status Docs::intakeCheck(const Context& ctx, const OrgID& org, std::string_view from,
                         const Parsed& d) {
  const Time t = fed_.Now();
  enum { kHeld, kNewOffer, kOther } what = kHeld;
  std::string refusal;
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::Grant> g = db::GetGrant(ctx, tx, {.org_id = org, .id = d.Doc.id});
    if (g) return Ok();
    // Only a missing row means an unknown grant; any other store error must not be taken for a new
    // offer.
    if (!Is(g.error(), store::kErrNoRows)) return Fail(g.error());
    if (d.Kind != GrantDocKind::kOffer) {
      what = kOther;
      return Ok();
    }
    what = kNewOffer;
    std::string mode = IntakeMode(KORVEL_TRY(core::Settings(ctx, tx)));
    if (mode == "off") {
      refusal = intake_cc::kNotAllowed;
      return Ok();
    }
    if (mode == "allowed") {
      int64_t listed = KORVEL_TRY(
          db::GrantIntakeAllowed(ctx, tx, {.org_id = org, .peer_org = std::string(from)}));
      if (listed == 0) {
        refusal = intake_cc::kNotAllowed;
        return Ok();
      }
    }
    refusal = KORVEL_TRY(capReason(ctx, tx, org, from, t));
    return Ok();
  }));
  if (what == kOther) {
    if (d.Kind == GrantDocKind::kRevoke) return Fail(kErrRevokeNeverHeld);
    return Fail(chainErr("an unknown grant id starts with an offer at seq 1"));
  }
  if (what != kNewOffer) return Ok();
  // Asked last, and only if nothing else refused, because take uses up a place in the hour.
  if (refusal.empty() && !rate_.take(org, std::string(from), t))
    refusal = fmt::format("{{}} takes at most {} new offers an hour from one org; try again later",
                          kOffersPerHour);
  if (refusal.empty()) return Ok();
  // The template is chosen at run time, hence fmt::runtime. It may hold no braces but the one
  // placeholder, or formatting throws.
  std::string text = fmt::format(fmt::runtime(refusal), handleOf(ctx, org));
  auditRefusal(ctx, org, from, text, t);
  return Fail(Error::Wrap(kErrIntakeRefused, text));
}

// Writes at most one record per sender in 24 hours, so repeated refusals don't fill the audit log:
// of refusals at 09:00 and 15:00 only the first is kept, with its reason. A failure here is
// dropped, and the sender still gets the refusal.
void Docs::auditRefusal(const Context& ctx, const OrgID& org, std::string_view from,
                        std::string_view reason, Time t) {
  (void)Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    int64_t n = KORVEL_TRY(db::CountAuditSince(ctx, tx,
                                               {.org_id = std::string(org),
                                                .verb = "grant.intake.refused",
                                                .subject = std::string(from),
                                                .ts = t - std::chrono::hours(24)}));
    if (n == 0)
      core::Audit(ctx, tx, "system:fed:" + std::string(from), "grant.intake.refused", from,
                  intake_cc::ReasonDetail{std::string(reason)});
    return Ok();
  });
}

// Falls back to the org's id when the registry state can't be had or shows no handle, so a refusal
// can always be worded.
std::string Docs::handleOf(const Context& ctx, const OrgID& org) {
  if (Result<std::shared_ptr<const registry::State>> s = core::RegistryState(*Core, ctx))
    if (const registry::OrgState* o = (*s)->Org(org); o && !o->handle.empty()) return o->handle;
  return std::string(org);
}

Result<IntakeInfo> Docs::Intake(const Context& ctx, const OrgID& org) {
  IntakeInfo info;
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    info = KORVEL_TRY(intake_cc::InfoIn(ctx, tx));
    return Ok();
  }));
  return info;
}

Result<std::pair<IntakeInfo, std::string>> Docs::SetIntakeMode(const Context& ctx, const OrgID& org,
                                                               std::string_view mode,
                                                               std::string_view version,
                                                               std::string_view actor) {
  if (mode != "off" && mode != "allowed" && mode != "anyone")
    return Fail(core::Refusef("mode is off, allowed or anyone"));
  std::string before;
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Comes before the old mode is read, so that the audited "from" is the value this change
    // replaces.
    KORVEL_TRY(core::LockSecuritySettings(ctx, tx, org, version));
    before = IntakeMode(KORVEL_TRY(core::Settings(ctx, tx)));
    // Marshal adds the JSON quotes that IntakeMode needs to read the word back.
    KORVEL_TRY(db::SetOrgSetting(
        ctx, tx,
        {.org_id = org, .key = "grant_intake", .value = {json::Marshal(std::string(mode))}}));
    core::Audit(ctx, tx, actor, "grant.intake.mode", mode,
                intake_cc::ModeDetail{.from = before, .to = std::string(mode)});
    return Ok();
  }));
  IntakeInfo info = KORVEL_TRY(Intake(ctx, org));
  return std::make_pair(std::move(info), std::move(before));
}

Result<IntakeInfo> Docs::AllowIntake(const Context& ctx, const OrgID& org, std::string_view partner,
                                     std::string_view actor) {
  // The id and handle stored come from the registry entry, not from the caller's text.
  RegOrg p = KORVEL_TRY(fed_.registryOrg(ctx, NamedOrg(partner)));
  if (p.org->id == org.Text()) return Fail(core::Refusef("an org can't allowlist itself"));
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::AddGrantIntakeAllow(ctx, tx,
                                       {.org_id = org,
                                        .peer_org = p.org->id,
                                        .handle = p.org->handle,
                                        .added_by = std::string(actor)}));
    core::Audit(ctx, tx, actor, "grant.intake.allow", p.org->id,
                intake_cc::HandleDetail{p.org->handle});
    return Ok();
  }));
  return Intake(ctx, org);
}

// Takes the peer's id or the handle stored with its entry. The registry isn't asked, so a peer
// that has since left it or changed its handle can still be removed.
Result<IntakeInfo> Docs::RemoveIntake(const Context& ctx, const OrgID& org,
                                      std::string_view partner, std::string_view actor) {
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    std::string peer(partner);
    for (const db::GrantIntakeAllow& a : KORVEL_TRY(db::ListGrantIntakeAllow(ctx, tx, org)))
      if (!a.handle.empty() && a.handle == partner) peer = a.peer_org;
    int64_t gone =
        KORVEL_TRY(db::RemoveGrantIntakeAllow(ctx, tx, {.org_id = org, .peer_org = peer}));
    // Failing here also keeps a removal that removed nothing out of the audit log.
    if (gone == 0)
      return Fail(Error::Wrap(core::kErrNotFound,
                              fmt::format("{} isn't on the intake allowlist", partner)));
    core::Audit(ctx, tx, actor, "grant.intake.remove", peer);
    return Ok();
  }));
  return Intake(ctx, org);
}

}  // namespace korvel::grants
