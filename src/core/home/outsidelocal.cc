/*
 * Settles what a home org's answer, or its silence, means for an outside person's admin device in
 * this org. outsideLocal sorts out the cases that don't concern local approval, then runs one
 * transaction of the org in which whileSilent or afterAnswer reads the device's marked row and
 * files, retires or revokes it. Both report through a localOutcome, where an unset status means
 * the caller's status stands. The notice goes out only after the transaction has succeeded, and a
 * failed one falls back to the caller's status.
 */
#include "core/home/outsidelocal.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <chrono>

#include "base/log.h"
#include "core/home/homeask.h"
#include "core/home/homestatus.h"
#include "core/org/settings.h"
#include "core/ports/home_federation.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/service/homenotice.h"
#include "store/db/core.h"
#include "store/db/homeapproval.h"
#include "store/db/models_access.h"
#include "store/db/tech.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// How long a filing waits for approval. Once it has lapsed, the next question that the home leaves
// unanswered may file it again.
constexpr auto kFilingLife = std::chrono::hours(24);
// The audit actor when a home's answer changes a row. A filing is instead written under the person
// whose device it is.
constexpr std::string_view kHomeApprovalActor = "system:home-approval";

// The audit detail of a filing. The field names become its JSON keys, so renaming one changes what
// readers of the audit find.
struct filedDetail {
  std::string home_org;
  std::string reason;
  Time until{};
};
BOOST_DESCRIBE_STRUCT(filedDetail, (), (home_org, reason, until))

struct answeredDetail {
  std::string home_org;
  std::string home_status;
  // The row's mark before the change, which tells a lifted "home-revoked" from an ordinary
  // retirement.
  std::string was;
};
BOOST_DESCRIBE_STRUCT(answeredDetail, (), (home_org, home_status, was))

std::string auditVerb(std::string_view kind, std::string_view ending) {
  // Any kind but "admin" gets the tech prefix; "admin" with "filed" gives
  // "admin-device.outside.local-filed".
  return fmt::format("{}{}",
                     kind == "admin" ? "admin-device.outside.local-" : "tech.device.outside.local-",
                     ending);
}

// What one pass over the local rows decided.
struct localOutcome {
  // Unset when the pass has no say, so that the caller's status stands; this differs from a
  // decided "none".
  std::optional<std::string> status;
  // Empty when there is nothing to tell the org.
  std::string notice;
};

// The home gave no verified answer (err): the local row, or a new filing,
// stands in.
Status whileSilent(Core& c, const Context& ctx, store::Tx& tx, const HomeAsk& ask, const Error& err,
                   bool elsewhere, bool other_org, localOutcome& out) {
  std::optional<LocalRow> row =
      KORVEL_TRY(readLocal(ctx, tx, ask.Org, ask.Kid, ask.UserID, ask.Kind));
  // Read once, so the lapse check, the switch check and the new deadline agree on the time.
  Time now = Clock(c);
  if (elsewhere) {
    // A visitor's local row never approves; a revoked one still blocks.
    out.status =
        row && (row->mark == "home-revoked" || row->status == "revoked") ? "revoked" : "none";
    return Ok();
  }
  bool lapsed = false;
  if (row) {
    if (row->mark == "home-revoked" || row->status == "revoked") {
      out.status = "revoked";
      return Ok();
    }
    // The deadline itself already counts as lapsed. A row without one never lapses.
    lapsed = row->until && now >= *row->until;
    if (!lapsed) {
      if (row->status == "approved" || row->status == "pending") {
        bool on = KORVEL_TRY(localSwitchOnTx(ctx, tx, now));
        // Turning the switch off suspends a standing approval without touching its row, so the
        // answer is "none" while the row keeps "approved".
        out.status = on ? row->status : "none";
      }
      return Ok();
    }
  } else {
    // An ordinary device row of the key (anyone's) is not this filing's.
    Result<db::AdminDevice> any =
        db::Do(ctx, tx, db::GetAdminDevice, {.org_id = ask.Org, .kid = ask.Kid});
    // readLocal also returns nothing for a row without a mark or of another person. Such a row
    // holds this org and key, so nothing is filed and the given status stands.
    if (any) return Ok();
    if (!Is(any.error(), store::kErrNoRows)) return std::unexpected(any.error());
  }
  // Checked only now, so that a request naming another org can still be answered from a standing
  // row; it just can't create or renew one.
  if (other_org) return Ok();
  SettingsMap m = KORVEL_TRY(Settings(ctx, tx));
  if (!OutsideLocalLifetime(m)) {
    out.status = "none";
    return Ok();
  }
  // The narrower error comes first: a home that can't be asked at all is marked apart from one
  // that didn't answer.
  std::string mark = Is(err, kErrHomeUnaskable) ? "home-unregistered" : "home-unreachable";
  Time until = now + std::chrono::duration_cast<Time::duration>(kFilingLife);
  int64_t n = 0;
  if (!row) {
    n = KORVEL_TRY(db::Do(ctx, tx, db::FileOutsideLocalAdmin,
                          {.org_id = ask.Org,
                           .kid = ask.Kid,
                           .user_id = ask.UserID,
                           .outside_local = mark,
                           .outside_home = ask.Home,
                           .local_until = until}));
  } else {
    n = KORVEL_TRY(db::Do(ctx, tx, db::ReFileOutsideLocalAdmin,
                          {.org_id = ask.Org,
                           .kid = ask.Kid,
                           .user_id = ask.UserID,
                           .outside_local = mark,
                           .local_until = until,
                           .local_until_2 = now}));
  }
  // No row was written, so there must be no "pending", no notice and no audit line either.
  if (n == 0) return Ok();
  out.status = "pending";
  out.notice = fmt::format(
      "couldn't reach the home org {} of person {}: their {} device {} is waiting for approval in "
      "this org by one of its own Owners or Admins (the home can't confirm the device hasn't been "
      "revoked there; korvel admin-device approve {})",
      ask.Home, ask.UserID, ask.Kind, ask.Kid, ask.Kid);
  // Written through the same transaction as the filing, so neither is kept without the other.
  Audit(ctx, tx, "user:" + ask.UserID, auditVerb(ask.Kind, "filed"), ask.Kid,
        filedDetail{.home_org = ask.Home, .reason = mark, .until = until});
  return Ok();
}

// The home answered: a local approval retires or turns home-revoked.
Status afterAnswer(Core& c, const Context& ctx, store::Tx& tx, const HomeAsk& ask,
                   std::string_view status, Time answered, localOutcome& out) {
  // This function never sets out.status: the home's answer is returned as it came, and only the
  // row follows it.
  std::optional<LocalRow> row =
      KORVEL_TRY(readLocal(ctx, tx, ask.Org, ask.Kid, ask.UserID, ask.Kind));
  if (!row) return Ok();
  // This org's own revoke is not the home's to lift.
  if (row->status == "revoked" && row->mark != "home-revoked") return Ok();
  db::OrgKidAndUser key{.org_id = ask.Org, .kid = ask.Kid, .user_id = ask.UserID};
  answeredDetail detail{.home_org = ask.Home, .home_status = std::string(status), .was = row->mark};
  // "approved" retires any row that gets this far, even a home-revoked one. "pending" retires it
  // only if the home hasn't revoked it, and other answers, "none" included, lead to the revoke
  // below.
  bool retires = status == "approved" || (status == "pending" && row->mark != "home-revoked");
  if (retires) {
    // An answer older than the row's last change says nothing of it.
    if (answered != Time{} && answered <= row->changed) return Ok();
    if (KORVEL_TRY(db::Do(ctx, tx, db::RetireOutsideLocalAdmin, key)) == 0) return Ok();
    out.notice = fmt::format(
        "the home org {} answers for {} device {} of person {} again: this org's local approval "
        "is retired",
        ask.Home, ask.Kind, ask.Kid, ask.UserID);
    Audit(ctx, tx, kHomeApprovalActor, auditVerb(ask.Kind, "retired"), ask.Kid, detail);
    return Ok();
  }
  // A repeated answer stops here, without a second audit line or notice. The answer's age isn't
  // compared on this path, so an old revocation still counts.
  if (row->mark == "home-revoked") return Ok();
  if (KORVEL_TRY(db::Do(ctx, tx, db::HomeRevokeOutsideLocalAdmin, key)) == 0) return Ok();
  out.notice = fmt::format(
      "the home org {} says {} for {} device {} of person {}: this org's local approval is "
      "revoked, and only the home org can lift it",
      ask.Home, status, ask.Kind, ask.Kid, ask.UserID);
  Audit(ctx, tx, kHomeApprovalActor, auditVerb(ask.Kind, "revoked"), ask.Kid, detail);
  return Ok();
}

}  // namespace

// Finds the device's row only if it belongs to this person and carries a local mark. No row,
// another person's row and an ordinary one all give nullopt; other database errors are passed on.
Result<std::optional<LocalRow>> readLocal(const Context& ctx, store::Tx& tx, std::string_view org,
                                          std::string_view kid, std::string_view user_id,
                                          std::string_view kind) {
  std::optional<std::string> mark, status;
  std::optional<Time> until;
  Time changed{};
  if (kind == "admin") {
    Result<db::AdminDevice> r =
        db::Do(ctx, tx, db::GetAdminDevice, {.org_id = std::string(org), .kid = std::string(kid)});
    if (!r) {
      if (Is(r.error(), store::kErrNoRows)) return std::nullopt;
      return std::unexpected(r.error());
    }
    // The admin query looks up by org and key alone, so the person is compared here. The tech
    // query takes the person as a key.
    if (r->user_id != user_id) return std::nullopt;
    mark = r->outside_local;
    status = r->status;
    until = r->local_until;
    changed = r->updated_at;
  } else {
    Result<db::TechDevice> r = db::Do(
        ctx, tx, db::GetTechDevice,
        {.org_id = std::string(org), .kid = std::string(kid), .user_id = std::string(user_id)});
    if (!r) {
      if (Is(r.error(), store::kErrNoRows)) return std::nullopt;
      return std::unexpected(r.error());
    }
    mark = r->outside_local;
    status = r->status;
    until = r->local_until;
    changed = r->updated_at;
  }
  if (!mark || mark->empty()) return std::nullopt;
  return LocalRow{.status = *status, .mark = *mark, .until = until, .changed = changed};
}

// Answers false when the transaction fails too, so false doesn't prove that the home never revoked
// the device. Only admin devices are looked at.
bool homeRevokedHere(Core& c, const Context& ctx, std::string_view org, std::string_view kid,
                     std::string_view user_id) {
  std::optional<LocalRow> row;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    row = KORVEL_TRY(readLocal(ctx, tx, org, kid, user_id, "admin"));
    return Ok();
  });
  return st && row && row->mark == "home-revoked";
}

std::string outsideLocal(Core& c, const Context& ctx, std::string status, Time answered,
                         const HomeAsk& ask, const std::optional<Error>& err) {
  if (!c.DB) return status;
  // Only a missing answer may open the local path. With signed answers unavailable, or after any
  // other failure, the given status stands.
  if (err && (Is(*err, kErrSignedHomeUnavailable) || !Is(*err, kErrNoHomeAnswer))) return status;
  // Local approval of tech devices comes with tech connect; until then the
  // home's word stands as it came.
  if (ask.Kind != "admin") return status;
  Result<bool> elsewhere = homeElsewhere(c, ctx, ask.Home);
  if (!elsewhere) return status;
  // A readable request naming another org files nothing here.
  bool other_org = false;
  if (Bytes proof = deviceProof(ctx); !proof.empty()) {
    std::optional<std::string> addressed = requestOrg(c, ctx, proof, ask.Home);
    // A proof that names no readable org leaves this false, so the question is treated as one for
    // this org.
    other_org = addressed && *addressed != ask.Org;
  }
  localOutcome out;
  Status st = c.DB->InOrg(ctx, ask.Org, [&](store::Tx& tx) -> Status {
    // Starts each run of the callback from nothing, so a rerun can't carry over a notice from an
    // earlier attempt.
    out = {};
    if (err) return whileSilent(c, ctx, tx, ask, *err, *elsewhere, other_org, out);
    return afterAnswer(c, ctx, tx, ask, status, answered, out);
  });
  // out may already say "pending" for a filing that was never committed, so it is dropped and the
  // given status returned.
  if (!st) {
    LogRecord("WARN", "core: the local approval's rows: " + st.error().text(), {{"org", ask.Org}});
    return status;
  }
  // Sent after the commit, so nobody is told of a change that was rolled back; a dry run tells no
  // one.
  if (!out.notice.empty() && !store::IsDryRun(ctx))
    c.Integrations->Notify(ctx, ask.Org, "outside-device-local", out.notice);
  return out.status.value_or(status);
}

}  // namespace korvel::core
