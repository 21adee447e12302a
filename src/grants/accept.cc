/*
 * Accepts a grant offered to this org, sets which of its tags use the grant, and revokes a grant.
 * Accept and revoke take the same path: load the chain in a transaction, derive the next document
 * from the offer, sign it, record it, then deliver it to the other org. Because recording comes
 * first, a failed delivery leaves the local change standing and is reported next to the grant's
 * info. Picking tags is a local change without a document; Accept and Use both go through useTags
 * and setUse, so the same rules and audit entry apply.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/gotext.h"
#include "base/grant_doc_kind.h"
#include "base/grant_state.h"
#include "base/ids.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/netpolicy/groups.h"
#include "core/netpolicy/membership.h"
#include "core/org/orgs.h"
#include "core/org/v0guard.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "grants/docs.h"
#include "store/conn.h"
#include "store/db/grants.h"
#include "store/db/pki.h"
#include "store/store.h"

namespace korvel::grants {

namespace db = store::db;

namespace accept_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The audit detail of a change of use: groups holds the new tags, before the ones they replace.
struct UseDetail {
  std::vector<std::string> groups;
  std::vector<std::string> before;
};
// Boost.Describe sees just the members listed here, so a new field has to be added in both places.
BOOST_DESCRIBE_STRUCT(UseDetail, (), (groups, before))

bool Picks(const std::vector<std::string>& groups) {
  // The marker must stand alone. A list that holds it next to a group name counts as naming
  // groups.
  return groups.size() == 1 && groups[0] == kPartnerPicks;
}

}  // namespace accept_cc

Status noBuiltIn(const std::vector<std::string>& tags) {
  // Stops at the first built-in tag, so the message names that one even if more follow.
  for (const std::string& t : tags)
    if (BuiltInTag(t))
      return Fail(core::Refusef("{} is a built-in tag: a share never uses it (plan §2)", t));
  return Ok();
}

// Gives the tags sorted and without repeats: ops, lab, ops becomes lab, ops. An empty list passes
// and stays empty.
Result<std::vector<std::string>> useTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out = tags;
  std::sort(out.begin(), out.end());
  // std::unique drops only neighbours that are equal, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  KORVEL_TRY(noBuiltIn(out));
  return out;
}

// Works inside the caller's transaction and expects the grant's row as read there. The checks on
// side, offer and state all come before the write. The row itself isn't changed, so a caller that
// shows it afterwards must update its own copy.
Status Docs::setUse(const Context& ctx, store::Tx& tx, const OrgID& org, std::string_view id,
                    std::string_view actor, const db::Grant& row,
                    const std::vector<std::string>& tags) {
  if (row.grantee_org != org.Text())
    return Fail(core::Refusef(
        "grant {} is one this org offered: the partner picks which of its devices use it "
        "(decision 451)",
        id));
  if (!accept_cc::Picks(row.grantee_groups))
    return Fail(core::Refusef(
        "grant {} was offered naming your groups {} (before decision 451): they stay until it ends",
        id, FormatList(row.grantee_groups)));
  // Accept therefore has to come here with the row as recorded; one that is still offered would be
  // refused.
  if (row.state != GrantState::kAccepted && row.state != GrantState::kActive)
    return Fail(
        core::Refusef("grant {} is {}: pick your devices once it is accepted", id, row.state));
  KORVEL_TRY(noBuiltIn(tags));
  KORVEL_TRY(core::RequireListed(ctx, tx, "grant.use", tags));
  KORVEL_TRY(core::SwitchOffTechs(ctx, tx, tags));
  KORVEL_TRY(
      db::SetGrantUseGroups(ctx, tx, {.org_id = org, .id = std::string(id), .use_groups = tags}));
  // The row still holds the tags from before the write, which is what makes the before value
  // right.
  core::Audit(ctx, tx, actor, "grant.use", id,
              accept_cc::UseDetail{.groups = tags, .before = row.use_groups});
  return Ok();
}

InfoAnswer Docs::Accept(const Context& ctx, const OrgID& org, std::string_view id,
                        std::string_view ca_sha, const std::vector<std::string>& tags,
                        std::string_view actor) {
  auto refused = [](Error e) { return InfoAnswer{.err = Fail(std::move(e))}; };
  Result<OrgID> org_id = core::storeOrg(org);
  if (!org_id) return refused(org_id.error());
  if (Status guard = core::V0GuardOrg(*Core, ctx, *org_id, "grant.accept"); !guard)
    return refused(guard.error());
  Result<std::vector<std::string>> use = useTags(tags);
  if (!use) return refused(use.error());
  Chain chain;
  // A copy of its own, because the transaction below fills in the default when the caller named no
  // CA.
  std::string ca(ca_sha);
  Status checked = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(korvelProfile(ctx, tx));
    std::optional<Held> held = KORVEL_TRY(loadChain(ctx, tx, id));
    // A missing grant and one offered to another org give the same not-found answer.
    if (!held || held->row.grantee_org != org.Text())
      return Fail(
          Error::Wrap(core::kErrNotFound, fmt::format("no grant {} offered to this org", id)));
    const GrantState st = held->row.state;
    if (st == GrantState::kAccepted || st == GrantState::kActive)
      return Fail(
          core::Refusef("grant {} is already accepted: pick who uses it with grant use", id));
    if (st != GrantState::kOffered)
      return Fail(core::Refusef("grant {} is {}: only an offer is accepted", id, st));
    // Without tags the grant is accepted and the choice is left for a later Use.
    if (!use->empty()) {
      if (!accept_cc::Picks(held->row.grantee_groups))
        return Fail(core::Refusef(
            "grant {} was offered naming your groups {} (before decision 451): accept it without "
            "--groups",
            id, FormatList(held->row.grantee_groups)));
      // Checked before anything is signed or recorded, although setUse checks again later, so an
      // unlisted tag is refused while the grant is still just an offer.
      KORVEL_TRY(core::RequireListed(ctx, tx, "grant.accept", *use));
    }
    if (ca.empty()) ca = KORVEL_TRY(db::GetActiveCA(ctx, tx, org)).ca_sha;
    bool live = false;
    // The default CA goes through this test too: it must belong to the org and be in a state that
    // signs.
    for (const db::Ca& c : KORVEL_TRY(db::ListCAs(ctx, tx, std::string(org))))
      if (c.ca_sha == ca && CaSigns(c.state)) live = true;
    if (!live) return Fail(core::Refusef("{} isn't one of this org's live CAs", ca));
    // Moved out last, since the row's checks above are done by then. The rest of Accept works from
    // this chain.
    chain = std::move(held->chain);
    return Ok();
  });
  if (!checked) return refused(checked.error());
  const Time t = fed_.Now();
  Doc d = chain.Offer;
  d.kind = Text(GrantDocKind::kAccept);
  // Links the new document to the end of the chain: after seq 1 comes seq 2, with prev holding the
  // hash of the last document.
  d.seq = chain.Seq + 1;
  d.prev = chain.LastHash;
  d.author = std::string(org);
  d.ca_sha = ca;
  d.urls = Core->URLs;
  d.ts = DocTime(t);
  // The copy of the offer brings its names and endpoints along; the accept goes out without them.
  d.names.clear();
  d.endpoints.clear();
  Result<Parsed> accept = sign(ctx, std::move(d));
  if (!accept) return refused(accept.error());
  FollowUp follow;
  // Captures by reference, tags and id included, so it may run only while Accept is still on the
  // stack. Without tags it stays empty.
  if (!use->empty())
    follow = [&](const Context& ctx, store::Tx& tx, const db::Grant& row) {
      return setUse(ctx, tx, org, id, actor, row, *use);
    };
  if (Result<Chain> rec = recordThen(ctx, org, *accept, actor, follow); !rec)
    return refused(rec.error());
  const std::string grantor = chain.Offer.grantor;
  Sent s = deliverDoc(ctx, org, grantor, *accept);
  // A false status means the delivery failed. The accept is already recorded, so the caller gets
  // the grant's info together with the error.
  if (!s.err)
    return info(
        ctx, org, id,
        Fail(Error::Wrapped("accepted, but delivery to the grantor failed: " + s.err.error().text(),
                            s.err.error())));
  // The grantor may answer at once with its activation, which is then taken in like a received
  // document. An empty answer is no error.
  if (s.answer && !s.answer->doc.empty()) {
    Result<Parsed> activation = Parse(s.answer->doc);
    if (!activation) return refused(activation.error());
    std::optional<Bytes> trust;
    if (!s.answer->trust.empty()) trust = s.answer->trust;
    if (Result<FedResp> in = receive(ctx, org, grantor, *activation, trust); !in)
      return refused(Error::Prefix("the grantor's activation", in.error()));
  }
  return info(ctx, org, id, Ok());
}

InfoAnswer Docs::Use(const Context& ctx, const OrgID& org, std::string_view id,
                     std::string_view actor, const std::vector<std::string>& tags) {
  Result<std::vector<std::string>> use = useTags(tags);
  if (!use) return {.err = Fail(use.error())};
  Info out;
  Status st = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Read for update, so the row can't change between the checks and the write, and the audited
    // before value is the one replaced.
    Result<db::Grant> row = db::GetGrantForUpdate(ctx, tx, {.org_id = org, .id = std::string(id)});
    if (!row) {
      if (Is(row.error(), store::kErrNoRows))
        return Fail(Error::Wrap(core::kErrNotFound, fmt::format("grant {}", id)));
      return Fail(row.error());
    }
    KORVEL_TRY(setUse(ctx, tx, org, id, actor, *row, *use));
    // Brings the copy in line with the write, so the info shows the new tags without a second
    // read.
    row->use_groups = *use;
    out = infoOf(fed_.Now(), *row);
    KORVEL_TRY(core::Bump(ctx, tx));
    return Ok();
  });
  if (!st) return {.err = Fail(st.error())};
  return {.info = std::move(out), .err = Ok()};
}

// Open to grantor and grantee alike: there is no check of side here, and the peer is worked out
// from the offer.
RevokeAnswer Docs::revoke(const Context& ctx, const OrgID& org, std::string_view id,
                          std::string_view actor) {
  Chain chain;
  GrantSide my_role{};
  Status loaded = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    std::optional<Held> held = KORVEL_TRY(loadChain(ctx, tx, id));
    if (!held) return Fail(Error::Wrap(core::kErrNotFound, fmt::format("grant {}", id)));
    chain = std::move(held->chain);
    my_role = held->row.my_role;
    return Ok();
  });
  if (!loaded) return {.err = Fail(loaded.error())};
  const std::string t = DocTime(fed_.Now());
  Doc d = chain.Offer;
  d.kind = Text(GrantDocKind::kRevoke);
  d.seq = chain.Seq + 1;
  d.prev = chain.LastHash;
  d.author = std::string(org);
  d.urls = Core->URLs;
  d.ts = t;
  // The same text as ts, so the revocation's validity ends at the instant it was issued.
  d.not_after = t;
  d.names.clear();
  d.endpoints.clear();
  Result<Parsed> r = sign(ctx, std::move(d));
  if (!r) return {.err = Fail(r.error())};
  if (Result<Chain> rec = recordThen(ctx, org, *r, actor); !rec) return {.err = Fail(rec.error())};
  // The other party of the offer: for the grantee that is the grantor, otherwise the grantee.
  const std::string peer =
      chain.Offer.grantee == org.Text() ? chain.Offer.grantor : chain.Offer.grantee;
  Sent s = deliverRevoke(ctx, org, peer, *r);
  const std::string delivery = deliveryOf(s);
  // Stored before info is read below, and for a failed delivery as well as a good one.
  setDelivery(ctx, org, id, delivery);
  Status err = Ok();
  if (!s.err)
    err = Fail(Error::Wrapped(
        "revoked here; telling the peer failed (its copy expires by not_after and the partner "
        "TTL): " +
            s.err.error().text(),
        s.err.error()));
  InfoAnswer shown = info(ctx, org, id, err);
  return {.info = std::move(shown.info), .delivery = delivery, .err = std::move(shown.err)};
}

InfoAnswer Docs::Revoke(const Context& ctx, const OrgID& org, std::string_view id,
                        std::string_view actor) {
  // The same revocation for callers that don't need the separate delivery text.
  RevokeAnswer r = revoke(ctx, org, id, actor);
  return {.info = std::move(r.info), .err = std::move(r.err)};
}

}  // namespace korvel::grants
