/*
 * Carries out the operator's changes to the bridge between an org imported from v0 and this
 * system: registering a bridge key, moving the cutover mode, detaching, resuming or ending
 * write-back, and setting the tech issuer rule. Each change to an org runs in one InOrg callback
 * that checks its conditions, writes, and records an audit line through the same transaction. A
 * condition that doesn't hold comes back as an error from the callback, ahead of the audit call.
 * Registration differs: it writes at instance level first and then visits the orgs one by one.
 */
#include "bridgeapi/bridgeapi.h"

#include <fmt/format.h>

#include "auth/bridge.h"
#include "auth/issuer.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/keys.h"
#include "store/db/bridge.h"
#include "store/db/orgs.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::auth::BridgeTechRule);

namespace korvel::bridgeapi {
namespace bridgeapi_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;

struct IdentityDetail {
  std::string name;
  std::vector<std::string> orgs;
};
// Names the members to the JSON codec; a field added to the struct has to be added here as well.
BOOST_DESCRIBE_STRUCT(IdentityDetail, (), (name, orgs))

struct ModeDetail {
  std::string from;
  std::string to;
};
BOOST_DESCRIBE_STRUCT(ModeDetail, (), (from, to))

struct DetachDetail {
  // The write-back feed's position when the org was detached.
  int64_t feed_seq = 0;
  // The state's text before the detach.
  std::string from;
};
BOOST_DESCRIBE_STRUCT(DetachDetail, (), (feed_seq, from))

// "refused by policy: bridge: detach refused: <why>", both sentinels kept.
template <class... A>
Error detachRefused(fmt::format_string<A...> f, A&&... a) {
  // The reason is formatted on its own and passed in as an argument, so a brace inside it isn't
  // taken for a format field. Joining the two sentinels lets a caller match either one.
  return Error::Wrapped(
      fmt::format("{}: {}: {}", core::kErrRefused.text(), kErrDetachRefused.text(),
                  fmt::format(f, std::forward<A>(a)...)),
      Error::Join({core::kErrRefused, kErrDetachRefused}));
}

Error notImported() { return Error::Wrap(core::kErrNotFound, "the org isn't a v0 import"); }

}  // namespace bridgeapi_cc

using namespace bridgeapi_cc;

// Orders the forward path imported, shadow, bridged as 0, 1, 2. Detached shares 0 with imported
// and has no place in that order, so SetMode turns it away before comparing ranks.
int ModeRank(V0State state) {
  switch (state) {
    case V0State::kShadow:
      return 1;
    case V0State::kBridged:
      return 2;
    case V0State::kImported:
    case V0State::kDetached:
      break;
  }
  return 0;
}

// Returns the key's id. With an empty org list only the instance row and its audit line are
// written.
Result<std::string> RegisterIdentity(const Context& ctx, core::Core& c, std::string_view name,
                                     std::span<const uint8_t> pub,
                                     const std::vector<std::string>& orgs, std::string_view actor) {
  // Checked before the id is derived and before anything is written.
  if (pub.size() != 32)
    return Fail(core::Refusef("the bridge key is a 32-byte Ed25519 public key"));
  const std::string kid = protocol::Kid("ed25519", pub);
  const IdentityDetail detail{.name = std::string(name), .orgs = orgs};
  // The instance line commits with the row, so a registration is on record
  // even when an org's line below fails.
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::BridgeUpsertIdentity(ctx, tx,
                                        {.kid = kid,
                                         .name = std::string(name),
                                         .pub = Bytes(pub.begin(), pub.end()),
                                         .orgs = orgs}));
    return core::writeInstanceAudit(ctx, tx, actor, "bridge.identity", kid, detail);
  }));
  // Each org gets its own InOrg call. If the third fails, the instance row and the first two orgs'
  // lines have already been written, and the error names the org that failed. Calling again with
  // the same list goes through the earlier orgs once more.
  for (const std::string& org : orgs) {
    Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      core::Audit(ctx, tx, actor, "bridge.identity", kid, detail);
      return Ok();
    });
    if (!st) return Fail(Error::Prefix(fmt::format("org {}", org), st.error()));
  }
  return kid;
}

Status SetMode(const Context& ctx, core::Core& c, std::string_view org, std::string_view mode_text,
               std::string_view actor) {
  // A text that names no state and the text "detached" get the same refusal: detaching has
  // conditions of its own and goes through Detach.
  const std::optional<V0State> given = FindEnum<V0State>(mode_text);
  if (!given || *given == V0State::kDetached)
    return Fail(
        core::Refusef("mode must be imported, shadow or bridged (detach is `korvel org detach`)"));
  const V0State mode = *given;
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The state is read under the lock inside the transaction, so the checks below and the write
    // act on the same value.
    auto state = db::BridgeLockState(ctx, tx, std::string(org));
    if (!state) return Fail(notImported());
    if (*state == V0State::kDetached) return Fail(core::Refusef("the org is detached"));
    // Only a lower rank is refused. Bridged to shadow is 2 to 1 and fails; imported straight to
    // bridged passes this test; naming the current mode again also passes, and is written and
    // audited like a change.
    if (ModeRank(mode) < ModeRank(*state))
      return Fail(detachRefused(
          "{} → {} is a move back; the only reverse cutover is `korvel org detach`", *state, mode));
    if (mode == V0State::kBridged) {
      // No verification on record counts the same as a failed one, while any other database error
      // is returned as it is. The check also runs when the org is bridged already.
      auto ok = db::BridgeNewestVerify(ctx, tx, std::string(org));
      if (!ok && !Is(ok.error(), store::kErrNoRows)) return Fail(ok.error());
      if (!ok || !*ok)
        return Fail(core::Refusef(
            "bridged needs a passing `korvel import v0 --verify` on record (the O1 gate)"));
    }
    KORVEL_TRY(db::BridgeSetState(ctx, tx, {.org_id = tx.Org(), .state = mode}));
    KORVEL_TRY(core::Bump(ctx, tx));
    // The old state comes from the value read above, so the line shows both ends of the move.
    core::Audit(ctx, tx, actor, "bridge.mode", org,
                ModeDetail{.from = Text(*state), .to = Text(mode)});
    return Ok();
  });
}

// Hands the org back to v0, which is allowed only while v0 still holds everything: write-back on,
// no failure pending, every feed entry acknowledged, no device moved to v1 and no new CA. The
// guards run in that order, and the first that fails gives the reason.
Status Detach(const Context& ctx, core::Core& c, std::string_view org, std::string_view actor) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto row = db::BridgeLockDetach(ctx, tx, std::string(org));
    if (!row) {
      // Only a missing row means the org isn't an import; other errors keep their own meaning.
      if (Is(row.error(), store::kErrNoRows)) return Fail(notImported());
      return Fail(row.error());
    }
    if (row->state == V0State::kDetached) return Fail(detachRefused("the org is already detached"));
    if (!row->writeback)
      return Fail(detachRefused(
          "write-back has ended (the new CA's stage): v0 can't express the org any more; fix "
          "forward"));
    // A pause reason that is absent or empty means no failure is pending.
    if (row->writeback_paused && !row->writeback_paused->empty())
      return Fail(detachRefused("a write-back failure is pending ({}): v0 isn't current",
                                *row->writeback_paused));
    // With the feed at 12 and 9 acknowledged, 3 entries haven't reached v0 and the refusal says
    // so.
    if (row->feed_acked < row->feed_seq)
      return Fail(detachRefused(
          "v0 isn't current: {} write-back entries unacknowledged (feed {}, acked {})",
          row->feed_seq - row->feed_acked, row->feed_seq, row->feed_acked));
    // Even one such device blocks the detach, since v0 can't bring it back.
    const int64_t v1 = KORVEL_TRY(db::BridgeV1Devices(ctx, tx, std::string(org)));
    if (v1 > 0)
      return Fail(detachRefused(
          "{} device(s) committed a handoff: they speak v1 and recover only through a new Korvel "
          "epoch; fix forward",
          v1));
    const int64_t cas = KORVEL_TRY(db::BridgeNewCAs(ctx, tx, std::string(org)));
    if (cas > 0)
      return Fail(
          detachRefused("a new CA is staged or active: v0 can't express the org; fix forward"));
    // The bridge state and the org's status change in the same transaction, so a detached org is
    // also suspended here.
    KORVEL_TRY(db::BridgeSetState(ctx, tx, {.org_id = tx.Org(), .state = V0State::kDetached}));
    KORVEL_TRY(db::SetOrgStatus(ctx, tx, {.id = tx.Org(), .status = OrgStatus::kSuspended}));
    core::Audit(ctx, tx, actor, "org.detach", org,
                DetachDetail{.feed_seq = row->feed_seq, .from = Text(row->state)});
    return Ok();
  });
}

Status Resume(const Context& ctx, core::Core& c, std::string_view org, std::string_view actor) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The count the call returns is the check: anything but 1 means there was no pending failure
    // to clear, and no audit line is written.
    if (KORVEL_TRY(db::BridgeResume(ctx, tx, std::string(org))) != 1)
      return Fail(core::Refusef("no write-back failure is pending"));
    core::Audit(ctx, tx, actor, "bridge.resume", org);
    return Ok();
  });
}

Status EndWriteback(const Context& ctx, core::Core& c, std::string_view org,
                    std::string_view actor) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Works like Resume, with the count as the condition. Detach refuses an org whose write-back
    // is off, so this step also closes the way back to v0.
    if (KORVEL_TRY(db::BridgeEndWriteback(ctx, tx, std::string(org))) != 1)
      return Fail(core::Refusef("write-back isn't on for a bridged org"));
    core::Audit(ctx, tx, actor, "bridge.writeback-end", org);
    return Ok();
  });
}

Status SetTechIssuer(const Context& ctx, core::Core& c, std::string_view org,
                     std::string_view actor, std::string_view issuer,
                     const std::vector<std::string>& audiences, std::string_view role,
                     std::string_view role_claim, std::string_view tenant,
                     std::string_view max_age) {
  // These three are required. The role claim, tenant and maximum age may be empty and are stored
  // as given.
  if (issuer.empty() || audiences.empty() || role.empty())
    return Fail(core::Refusef(
        "a bridge_tech_issuer rule needs an issuer, at least one audience and a role"));
  // The URL is checked before the database is touched, and the checker's own text becomes the
  // refusal.
  if (Status ok = auth::IssuerURLAllowed(issuer); !ok)
    return Fail(core::Refusef("{}", ok.error().text()));
  const auth::BridgeTechRule rule{.issuer = std::string(issuer),
                                  .audiences = audiences,
                                  .role = std::string(role),
                                  .role_claim = std::string(role_claim),
                                  .tenant = std::string(tenant),
                                  .max_age = std::string(max_age)};
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The rule is stored as JSON. A count other than 1 means no import row took it, so the org is
    // reported as not imported.
    if (KORVEL_TRY(db::BridgeSetTechIssuer(
            ctx, tx, {.org_id = tx.Org(), .rule = {json::Marshal(rule)}})) != 1)
      return Fail(notImported());
    // The audit line carries the same rule that was stored, not a summary of it.
    core::Audit(ctx, tx, actor, "bridge.tech-issuer", org, rule);
    return Ok();
  });
}

}  // namespace korvel::bridgeapi
