/*
 * Lets an admin write go ahead only with a fresh passkey assertion made for exactly that write.
 * IssueStepUp stores a ticket row with a random nonce and hands out a challenge hashed from that
 * row's values. VerifyStepUp deletes the row, rebuilds the same challenge from it and checks the
 * assertion, the person and the SSO state before it answers with roles. Proofs with an index leave
 * for the batch path, which shares the storing, purging and voiding helpers here.
 */
#include "core/stepup/stepup.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "auth/passkey.h"
#include "base/encoding.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "core/core.h"
#include "core/identity/carried.h"
#include "core/identity/homeask.h"
#include "core/identity/homeof.h"
#include "core/people/session_length.h"
#include "core/people/sso_roles.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/stepup/stepup_batch.h"
#include "core/stepup/write_window.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/models_people.h"
#include "store/db/stepup.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Detail of the "stepup" audit line. The sso flag records that the proof carried an SSO token, not
// that the org asked for one.
struct StepUpDetail {
  std::string ticket;
  std::string kid;
  bool sso = false;
};
BOOST_DESCRIBE_STRUCT(StepUpDetail, (), (ticket, kid, sso))

}  // namespace

Digest StepUpChallenge(std::string_view ticket, std::span<const uint8_t> nonce,
                       std::string_view session_id, const KeyID& kid, const OrgID& org,
                       const StepUpWrite& write, Time expires_at) {
  // The length prefixes keep field borders distinct: "ab" then "c" hashes differently from "a"
  // then "bc". Issue and verify both come through here, so a changed order, tag or time format
  // makes tickets already handed out fail.
  return LengthPrefixed("korvel/1/stepup")
      .Add(ticket)
      .Add(nonce)
      .Add(session_id)
      .Add(kid)
      .Add(org)
      .Add(write.verb)
      .Add(write.args_hash)
      .Add(FormatRFC3339(expires_at))
      .Sum();
}

Status storeTicket(Core& c, const Context& ctx, store::Tx& tx, const StepUpTicket& t,
                   std::span<const uint8_t> nonce, std::string_view session_id, const KeyID& kid,
                   const OrgID& org) {
  KORVEL_TRY(purgeStepUps(c, ctx, tx));
  // The challenge itself isn't stored. The row keeps the nonce and the other inputs, and
  // VerifyStepUp recomputes it from them.
  return db::InsertStepUpTicket(ctx, tx,
                                {.id = t.Ticket,
                                 .nonce = Bytes(nonce.begin(), nonce.end()),
                                 .session_id = std::string(session_id),
                                 .kid = std::string(kid),
                                 .org_id = org,
                                 .verb = t.Verb,
                                 .args_hash = t.ArgsHash,
                                 .expires_at = t.ExpiresAt});
}

Result<StepUpTicket> IssueStepUp(Core& c, const Context& ctx, std::string_view token,
                                 const KeyID& kid, const OrgID& org, const StepUpWrite& write,
                                 std::string_view summary) {
  if (write.verb == "bug submit" && !c.Bugs.SubmitEnabled) return Fail(kErrBugsOff);
  SessionPrincipal p = KORVEL_TRY(ResolveSession(c, ctx, token, kid, org));
  // This flag only goes out with the ticket and isn't in the stored row; VerifyStepUp makes its
  // own decision through stepUpSSO.
  bool sso = KORVEL_TRY(needsSSO(c, ctx, org, p.UserID));

  Bytes nonce = RandomBytes(32);
  std::string sid = SessionID(token);
  // The expiry is cut to whole seconds because the challenge hashes it as text without a fraction.
  // At 10:00:00.7 the sum is 10:02:00.7 and the ticket gets 10:02:00, so it lives 119.3 s.
  StepUpTicket t{.Ticket = NewID("stu"),
                 .ExpiresAt = std::chrono::floor<std::chrono::seconds>(Clock(c) + kStepUpTTL),
                 .Org = org.Text(),
                 .Verb = std::string(write.verb),
                 .ArgsHash = std::string(write.args_hash),
                 .SSO = sso,
                 .Summary = std::string(summary)};
  // Needs the ticket id and expiry set above. The nonce goes into the hash and the row but not
  // into the returned ticket.
  t.Challenge = B64UrlEncode(StepUpChallenge(t.Ticket, nonce, sid, kid, org, write, t.ExpiresAt));
  KORVEL_TRY(c.DB->Unscoped(
      ctx, [&](store::Tx& tx) { return storeTicket(c, ctx, tx, t, nonce, sid, kid, org); }));
  return t;
}

Result<std::vector<Role>> VerifyStepUp(Core& c, const Context& ctx, std::string_view token,
                                       const KeyID& kid, const OrgID& org, std::string_view verb,
                                       std::string_view args_hash, const StepUpProof* proof) {
  if (proof == nullptr || proof->ticket.empty())
    return Fail(Error::Wrap(
        kErrStepUpRequired,
        fmt::format("{} needs a step-up (decision 201): ask for a ticket (/v1/admin/auth/stepup) "
                    "and send the passkey assertion with the request",
                    verb)));
  // Index 0 means a single write. Anything else goes to the batch path, even -1, which is refused
  // there as out of range.
  if (proof->idx != 0) return verifyBatchItem(c, ctx, token, kid, org, verb, args_hash, *proof);

  std::optional<db::StepupTicket> burnt;
  // The burn has a transaction of its own, so it is committed before the checks below and none of
  // their failures can bring the ticket back.
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    Result<db::StepupTicket> r = db::BurnStepUpTicket(ctx, tx, proof->ticket);
    if (!r) {
      // A missing row ends the transaction normally and leaves burnt empty, so the caller gets a
      // refusal instead of a store error.
      if (Is(r.error(), store::kErrNoRows)) return Ok();
      return Fail(r.error());
    }
    burnt = std::move(*r);
    return Ok();
  }));
  if (!burnt) return Fail(Refusef("step-up: unknown or already used ticket"));
  // From here on the ticket is gone, whatever follows.
  const db::StepupTicket& t = *burnt;
  std::string sid = SessionID(token);
  if (t.verb == "batch") {
    if (t.session_id == sid)
      KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) { return voidBatch(ctx, tx, t.id); }));
    return Fail(Refusef("step-up: the ticket is a batch's: send its items with their index"));
  }
  // The expiry instant itself is too late: a ticket for 10:02:00 is refused at 10:02:00 sharp.
  if (!(Clock(c) < t.expires_at)) return Fail(Refusef("step-up: the ticket expired"));
  if (t.session_id != sid || t.kid != kid.Text() || t.org_id != org)
    return Fail(Refusef("step-up: the ticket is another session's, device's or org's"));
  // Stays after the session check, because the message names the verb the ticket was issued for.
  if (t.verb != verb || t.args_hash != args_hash)
    return Fail(Refusef("step-up: the ticket is for another action ({})", t.verb));
  SessionPrincipal p = KORVEL_TRY(ResolveSession(c, ctx, token, kid, org));

  if (!c.Access.Passkeys)
    return Fail(NewError("core: the passkey store isn't built in this build"));
  // The ticket's key and org are the caller's, checked above.
  Digest ch = StepUpChallenge(t.id, t.nonce, t.session_id, kid, org,
                              {.verb = t.verb, .args_hash = t.args_hash}, t.expires_at);
  Result<std::string> who =
      c.Access.Passkeys->VerifyAssertion(ctx, org, AsBytes(proof->assertion.text), ch);
  if (!who) return Fail(Error::Wrap(kErrRefused, "step-up: " + who.error().text()));
  // A valid assertion isn't enough: the passkey's owner must also be the person of this session.
  if (*who != p.UserID.Text()) return Fail(Refusef("step-up: the passkey is another person's"));

  StepUpSSO sso =
      KORVEL_TRY(stepUpSSO(c, ctx, org, p.HomeOrg, p.UserID, HomeAskKind::kAdmin, proof->sso_token,
                           {.issuer = p.SSOIssuer, .subject = p.SSOSubject}));
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Audit(ctx, tx, "user:" + p.UserID.Text(), "stepup", verb,
          StepUpDetail{.ticket = t.id, .kid = kid.Text(), .sso = !proof->sso_token.empty()});
    return Ok();
  }));
  // Comes last, so a write whose audit line failed leaves no passkey stamp on the session.
  KORVEL_TRY(notePasskey(c, ctx, token, proof->assertion.text));
  return std::move(sso.Roles);
}

Status purgeStepUps(Core& c, const Context& ctx, store::Tx& tx) {
  // One clock reading gives the four deletes the same cutoff.
  Time now = Clock(c);
  KORVEL_TRY(db::PurgeStepUpTickets(ctx, tx, now));
  KORVEL_TRY(db::PurgeStepUpBatchItems(ctx, tx, now));
  KORVEL_TRY(db::PurgeStepUpBatchOpen(ctx, tx, now));
  return db::PurgeStepUpBatchDone(ctx, tx, now);
}

Status voidBatch(const Context& ctx, store::Tx& tx, std::string_view ticket) {
  std::string id(ticket);
  // voidAfterBurn calls this when the ticket row is already gone, so a delete that finds nothing
  // has to count as success, or the rows below would stay.
  KORVEL_TRY(db::DeleteBatchTicket(ctx, tx, id));
  KORVEL_TRY(db::DeleteBatchItems(ctx, tx, id));
  KORVEL_TRY(db::DeleteBatchOpen(ctx, tx, id));
  return db::DeleteBatchDone(ctx, tx, id);
}

}  // namespace korvel::core
