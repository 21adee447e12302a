/*
 * Lets one passkey assertion approve an ordered list of admin writes, which are then presented one
 * at a time by index. IssueBatchStepUp stores the ticket with one numbered row per write.
 * verifyBatchItem sends index 1 to openBatch, which burns the ticket and leaves an open row, and
 * higher indexes to laterItem, which relies on that open row and on the done row of the item
 * before. BatchItemDone therefore has to run between two items. The progress of a batch lives in
 * these database rows alone, and a failed check deletes them when the session owns the batch.
 */
#include "core/stepup/stepup_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <optional>
#include <set>
#include <utility>

#include "auth/passkey.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "core/core.h"
#include "core/org/settings.h"
#include "core/people/session_length.h"
#include "core/people/sso_roles.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/stepup/write_window.h"
#include "protocol/stepup.h"
#include "store/conn.h"
#include "store/db/models_people.h"
#include "store/db/stepup.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Detail of the "stepup.batch.issue" audit line. verbs and args_hashes run in parallel, so entry i
// of both describes item i + 1, and n is their length.
struct BatchIssueDetail {
  std::string kid;
  int64_t n = 0;
  std::string batch_hash;
  std::vector<std::string> verbs;
  std::vector<std::string> args_hashes;
  Time run_until{};
};
BOOST_DESCRIBE_STRUCT(BatchIssueDetail, (), (kid, n, batch_hash, verbs, args_hashes, run_until))

struct BatchOpenDetail {
  std::string ticket;
  std::string kid;
  bool sso = false;
  // The ticket's args_hash, the same value the issue line carries, so the two audit lines can be
  // matched.
  std::string batch_hash;
  // Index and verb as one text, such as "1. bug submit".
  std::vector<std::string> items;
};
BOOST_DESCRIBE_STRUCT(BatchOpenDetail, (), (ticket, kid, sso, batch_hash, items))

Error ranPast() { return Refusef("step-up: the batch ran past its {}", FormatDuration(kBatchRun)); }

// An assertion that is absent: blank, or the JSON literal null.
bool noAssertion(std::string_view a) {
  // For " null\n" the first kept character is at 1 and the last at 4, so substr takes 4 characters
  // and "null" matches. An empty or all-blank text has no kept character and returns early. The
  // comparison is case-sensitive, so "NULL" counts as an assertion.
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = a.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return true;
  a = a.substr(b, a.find_last_not_of(kSpace) - b + 1);
  return a == "null";
}

// why, and when deleting the batch's rows failed, that failure beside it.
Error withVoid(Error why, const Status& voided) {
  // A Status is true on success, so the reason goes back unchanged when the deletion worked.
  if (voided) return why;
  return Error::Join({std::move(why), voided.error()});
}

// After item 1 burnt the ticket: every row of the batch goes.
Error voidAfterBurn(Core& c, const Context& ctx, std::string_view ticket, Error why) {
  // Skips the ownership test of VoidBatch. The burn has already matched the session, and until the
  // open row is written no row of the batch holds a session id to test against.
  return withVoid(std::move(why),
                  c.DB->Unscoped(ctx, [&](store::Tx& tx) { return voidBatch(ctx, tx, ticket); }));
}

// A refusal from the batch's own session ends it; a stranger's leaves it.
Error voidIfTheirs(Core& c, const Context& ctx, std::string_view ticket, std::string_view token,
                   Error why) {
  // VoidBatch answers Ok for a batch of another session, so a stranger gets the plain refusal with
  // nothing joined to it.
  return withVoid(std::move(why), VoidBatch(c, ctx, ticket, token));
}

// openBatch up to and including the burn of item 1; the batch rows are
// voided by the caller on any failure after the ticket is burnt.
Result<std::vector<Role>> openBurnt(Core& c, const Context& ctx, std::string_view token,
                                    const KeyID& kid, const OrgID& org, std::string_view verb,
                                    std::string_view args_hash, const StepUpProof& proof,
                                    const db::StepupTicket& t) {
  if (!(Clock(c) < t.expires_at)) return Fail(Refusef("step-up: the ticket expired"));
  SessionPrincipal p = KORVEL_TRY(ResolveSession(c, ctx, token, kid, org));
  if (!c.Access.Passkeys)
    return Fail(NewError("core: the passkey store isn't built in this build"));
  // The ticket was burnt as the caller's key and org.
  Digest ch =
      StepUpChallengeBatch(t.id, t.nonce, t.session_id, kid, org, t.args_hash, t.expires_at);
  // For a batch, t.args_hash is the hash of the item list, so the one signature covers the whole
  // list and not just item 1.
  Result<std::string> who =
      c.Access.Passkeys->VerifyAssertion(ctx, org, AsBytes(proof.assertion.text), ch);
  if (!who) return Fail(Error::Wrap(kErrRefused, "step-up: " + who.error().text()));
  if (*who != p.UserID.Text()) return Fail(Refusef("step-up: the passkey is another person's"));
  StepUpSSO sso =
      KORVEL_TRY(stepUpSSO(c, ctx, org, p.HomeOrg, p.UserID, HomeAskKind::kAdmin, proof.sso_token,
                           {.issuer = p.SSOIssuer, .subject = p.SSOSubject}));
  // Runs before the items are looked at, so the stamp stays on the session even when the batch is
  // refused below.
  KORVEL_TRY(notePasskey(c, ctx, token, proof.assertion.text));

  // Filled before item 1 is burnt, so the audit line lists the full batch, item 1 included.
  std::vector<std::string> listed;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    db::BatchItemsLeftRow left = KORVEL_TRY(db::BatchItemsLeft(ctx, tx, t.id));
    // Nothing has been burnt yet, and a batch is issued with at least 2 items, so a smaller count
    // means its rows are gone.
    if (left.n < 2) return Fail(Refusef("step-up: the batch has no items left"));
    // The run-until is read from the item rows because the ticket row holds only the shorter
    // expiry.
    if (!(Clock(c) < left.run_until)) return Fail(ranPast());
    for (const db::BatchItemRow& r : KORVEL_TRY(db::ListBatchItems(ctx, tx, t.id)))
      listed.push_back(fmt::format("{}. {}", r.idx, r.verb));
    // The ticket row is gone by now. This row takes over its session, key and org, which laterItem
    // compares against, and its existence tells laterItem that item 1 passed the passkey check.
    KORVEL_TRY(db::InsertBatchOpen(ctx, tx,
                                   {.ticket = t.id,
                                    .session_id = t.session_id,
                                    .kid = t.kid,
                                    .org_id = org,
                                    .run_until = left.run_until}));
    // Shares the transaction with the open row, so opening the batch and using up item 1 belong
    // together.
    return burnBatchItem(ctx, tx, t.id, 1, verb, args_hash);
  }));
  // The batch is already open when this runs. If the audit line fails, the error reaches
  // openBatch, which voids the rows again.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Audit(ctx, tx, "user:" + p.UserID.Text(), "stepup.batch", verb,
          BatchOpenDetail{.ticket = t.id,
                          .kid = kid.Text(),
                          .sso = !proof.sso_token.empty(),
                          .batch_hash = t.args_hash,
                          .items = std::move(listed)});
    return Ok();
  }));
  return std::move(sso.Roles);
}

// A later item's checks and burn; the caller voids on failure.
Result<std::vector<Role>> laterItem(Core& c, const Context& ctx, std::string_view token,
                                    const KeyID& kid, const OrgID& org, std::string_view verb,
                                    std::string_view args_hash, const StepUpProof& proof) {
  // Sending an assertion or SSO token again isn't ignored: it is a refusal, and verifyBatchItem
  // then voids the batch.
  if (!noAssertion(proof.assertion.text) || !proof.sso_token.empty())
    return Fail(Refusef("step-up: only batch item 1 carries the assertion"));
  SessionPrincipal p = KORVEL_TRY(ResolveSession(c, ctx, token, kid, org));
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    Result<db::BatchOpenRow> open = db::GetBatchOpen(ctx, tx, proof.ticket);
    if (!open && Is(open.error(), store::kErrNoRows))
      return Fail(
          Refusef("step-up: no open batch for this ticket (item 1 first, and a refused batch can't "
                  "continue)"));
    if (!open) return Fail(open.error());
    // Checked anew for every later item, however many are left. A batch issued at 10:00:00 runs
    // until 10:05:00: an item at 10:04:59 passes, one at 10:05:00 doesn't.
    if (!(Clock(c) < open->run_until)) return Fail(ranPast());
    if (open->session_id != SessionID(token) || open->kid != kid.Text() || open->org_id != org)
      return Fail(Refusef("step-up: the batch is another session's, device's or org's"));
    // Being burnt isn't enough for the item before. Item 3 needs the done row of item 2, which is
    // absent while that write is still running. idx is at least 2 here, so idx - 1 is a real item.
    bool prev =
        KORVEL_TRY(db::BatchDoneExists(ctx, tx, {.ticket = proof.ticket, .idx = proof.idx - 1}));
    if (!prev)
      return Fail(
          Refusef("step-up: batch item {} before item {} has finished", proof.idx, proof.idx - 1));
    return burnBatchItem(ctx, tx, proof.ticket, proof.idx, verb, args_hash);
  }));
  // These roles come from resolving the session for this item, not from the SSO check made at item
  // 1.
  return std::move(p.Roles);
}

}  // namespace

Digest StepUpChallengeBatch(std::string_view ticket, std::span<const uint8_t> nonce,
                            std::string_view session_id, const KeyID& kid, const OrgID& org,
                            std::string_view batch_hash, Time expires_at) {
  // The tag differs from that of a single write, so a signature for one kind never fits the other.
  // The batch hash stands where the single challenge has verb and args hash.
  return LengthPrefixed("korvel/1/stepup-batch")
      .Add(ticket)
      .Add(nonce)
      .Add(session_id)
      .Add(kid)
      .Add(org)
      .Add(batch_hash)
      .Add(FormatRFC3339(expires_at))
      .Sum();
}

Result<StepUpTicket> IssueBatchStepUp(Core& c, const Context& ctx, std::string_view token,
                                      const KeyID& kid, const OrgID& org,
                                      std::span<const BatchItem> items) {
  // 2 and 20 are accepted; an empty list, 1 and 21 are refused before the session is even
  // resolved.
  if (items.size() < 2 || items.size() > kBatchMaxItems)
    return Fail(Refusef(
        "a batch step-up takes 2 to {} writes (decision 372); send a single write on its own",
        kBatchMaxItems));
  SessionPrincipal p = KORVEL_TRY(ResolveSession(c, ctx, token, kid, org));
  // Keys are verb, blank, args hash. The same verb twice with different arguments is fine; the
  // same verb with the same hash is refused at its second place.
  std::set<std::string> seen;
  for (size_t i = 0; i < items.size(); ++i) {
    const BatchItem& it = items[i];
    // "batch" is the verb that marks the ticket row itself, and VerifyStepUp tells batch tickets
    // by it, so no item may use it.
    if (it.Verb == "batch")
      return Fail(Refusef("batch item {}: {} isn't a verb", i + 1, Quote(it.Verb)));
    if (!seen.insert(it.Verb + " " + it.ArgsHash).second)
      return Fail(Refusef("batch item {} repeats an earlier item", i + 1));
    // An unknown role name is refused just like a role the person lacks, and one such item stops
    // the whole batch before a ticket exists.
    if (std::optional<Role> need = FindEnum<Role>(it.Role); !need || !HoldsRole(p.Roles, *need))
      return Fail(
          Refusef("batch item {}: {} needs the {} role in this org", i + 1, it.Verb, it.Role));
  }
  bool sso = KORVEL_TRY(needsSSO(c, ctx, org, p.UserID));

  Bytes nonce = RandomBytes(32);
  // Both deadlines come from this one reading. At 10:00:00.4 the batch must be opened before
  // 10:02:00 and its last item presented before 10:05:00.
  Time now = Clock(c);
  StepUpTicket t{
      .Ticket = NewID("stu"),
      .ExpiresAt = std::chrono::floor<std::chrono::seconds>(now + kStepUpTTL),
      .Org = org.Text(),
      .Verb = "batch",
      .SSO = sso,
      .Summary = fmt::format(
          "{} writes in this org, in this order; it stops at the first one refused", items.size()),
      .RunUntil = std::chrono::floor<std::chrono::seconds>(now + kBatchRun)};
  for (const BatchItem& it : items)
    t.Items.push_back({.verb = it.Verb, .args_hash = it.ArgsHash, .summary = it.Summary});
  // Must follow the loop above, since it hashes the filled list, and precede the challenge below,
  // which hashes the result.
  t.ArgsHash = protocol::BatchHash(t.Items);
  std::string sid = SessionID(token);
  t.Challenge =
      B64UrlEncode(StepUpChallengeBatch(t.Ticket, nonce, sid, kid, org, t.ArgsHash, t.ExpiresAt));
  // Ticket and items are stored in one transaction, so a ticket can't be presented while some of
  // its items are missing.
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(storeTicket(c, ctx, tx, t, nonce, sid, kid, org));
    // Indexes start at 1, which leaves 0 free to mean a single write in a proof. Each row repeats
    // the run-until.
    for (size_t i = 0; i < items.size(); ++i)
      KORVEL_TRY(db::InsertBatchItem(ctx, tx,
                                     {.ticket = t.Ticket,
                                      .idx = static_cast<int64_t>(i + 1),
                                      .verb = items[i].Verb,
                                      .args_hash = items[i].ArgsHash,
                                      .run_until = *t.RunUntil}));
    return Ok();
  }));
  BatchIssueDetail d{.kid = kid.Text(),
                     .n = static_cast<int64_t>(items.size()),
                     .batch_hash = t.ArgsHash,
                     .run_until = *t.RunUntil};
  for (const BatchItem& it : items) {
    d.verbs.push_back(it.Verb);
    d.args_hashes.push_back(it.ArgsHash);
  }
  // The rows are committed before this. When the audit line fails, the caller gets no ticket and
  // the rows stay until a purge after their deadlines.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Audit(ctx, tx, "user:" + p.UserID.Text(), "stepup.batch.issue", t.Ticket, d);
    return Ok();
  }));
  return t;
}

Result<std::vector<Role>> verifyBatchItem(Core& c, const Context& ctx, std::string_view token,
                                          const KeyID& kid, const OrgID& org, std::string_view verb,
                                          std::string_view args_hash, const StepUpProof& proof) {
  Result<std::vector<Role>> r;
  // The index is checked before any lookup, so -1 and 21 are refused without touching an item,
  // though the batch is still voided if it is this session's.
  if (proof.idx < 1 || proof.idx > static_cast<int64_t>(kBatchMaxItems))
    r = Fail(Refusef("step-up: batch item index {} is out of range", proof.idx));
  else if (proof.idx == 1)
    r = openBatch(c, ctx, token, kid, org, verb, args_hash, proof);
  else
    r = laterItem(c, ctx, token, kid, org, verb, args_hash, proof);
  // The error isn't inspected, so a store failure ends the batch just as a refusal does.
  if (!r) return Fail(voidIfTheirs(c, ctx, proof.ticket, token, r.error()));
  return r;
}

Result<std::vector<Role>> openBatch(Core& c, const Context& ctx, std::string_view token,
                                    const KeyID& kid, const OrgID& org, std::string_view verb,
                                    std::string_view args_hash, const StepUpProof& proof) {
  std::optional<db::StepupTicket> burnt;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    // Session, key and org are part of the delete's own condition. A mismatch burns nothing, while
    // the single path burns by id and compares afterwards.
    Result<db::StepupTicket> r = db::BurnBatchTicket(
        ctx, tx, {.id = proof.ticket, .session_id = SessionID(token), .kid = kid, .org_id = org});
    if (!r) {
      // No match isn't a store error: burnt stays empty and the refusal follows outside the
      // transaction.
      if (Is(r.error(), store::kErrNoRows)) return Ok();
      return Fail(r.error());
    }
    burnt = std::move(*r);
    return Ok();
  }));
  if (!burnt)
    return Fail(Refusef(
        "step-up: no batch ticket of this session, device and org (unknown, used, or a single "
        "write's)"));
  // The ticket is burnt: any failure from here on ends the batch.
  Result<std::vector<Role>> r = openBurnt(c, ctx, token, kid, org, verb, args_hash, proof, *burnt);
  if (!r) return Fail(voidAfterBurn(c, ctx, burnt->id, r.error()));
  return r;
}

Status burnBatchItem(const Context& ctx, store::Tx& tx, std::string_view ticket, int64_t idx,
                     std::string_view verb, std::string_view args_hash) {
  // With items 2 and 3 left, idx 2 is deleted and its verb and hash come back, while idx 1 and idx
  // 3 find no row.
  Result<db::BurnBatchItemRow> r =
      db::BurnBatchItem(ctx, tx, {.ticket = std::string(ticket), .idx = idx});
  if (!r && Is(r.error(), store::kErrNoRows))
    return Fail(Refusef("step-up: batch item {} is used, out of order, or not in the batch", idx));
  if (!r) return Fail(r.error());
  // The row has been deleted by the time it is compared, so a mismatch must come back as an error.
  // Both callers then fail, and the batch is voided.
  if (r->verb != verb || r->args_hash != args_hash)
    return Fail(Refusef("step-up: batch item {} is for another action ({})", idx, r->verb));
  return Ok();
}

// This row is what lets idx + 1 pass in laterItem. The next item must wait until it is committed,
// because an early one is refused and that voids the rest of the batch.
Status BatchItemDone(Core& c, const Context& ctx, std::string_view ticket, int64_t idx) {
  return c.DB->Unscoped(ctx, [&](store::Tx& tx) {
    return db::InsertBatchDone(ctx, tx, {.ticket = std::string(ticket), .idx = idx});
  });
}

bool BatchItemIsDone(Core& c, const Context& ctx, std::string_view ticket, int64_t idx,
                     std::string_view token) {
  bool done = false;
  Status st = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    done = KORVEL_TRY(db::BatchItemDoneFor(
        ctx, tx, {.ticket = std::string(ticket), .idx = idx, .session_id = SessionID(token)}));
    return Ok();
  });
  // Both are needed: done may already be set when the transaction itself fails, and that still
  // reads as no.
  return st && done;
}

Status VoidBatch(Core& c, const Context& ctx, std::string_view ticket, std::string_view token) {
  return c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    // Test and deletes share one transaction. A batch that isn't owned gives Ok, so success here
    // doesn't mean that rows were deleted.
    bool owned = KORVEL_TRY(
        db::BatchOwnedBy(ctx, tx, {.ticket = std::string(ticket), .session_id = SessionID(token)}));
    if (!owned) return Ok();
    return voidBatch(ctx, tx, ticket);
  });
}

Result<std::vector<std::string>> BatchVerbs(Core& c, const Context& ctx, std::string_view ticket) {
  std::vector<std::string> verbs;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    // Burnt items have no row any more: once item 1 of three is used, the answer holds the verbs
    // of items 2 and 3.
    for (db::BatchItemRow& r : KORVEL_TRY(db::ListBatchItems(ctx, tx, std::string(ticket))))
      verbs.push_back(std::move(r.verb));
    return Ok();
  }));
  return verbs;
}

}  // namespace korvel::core
