#include "core/identity/outsidelocal.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <chrono>

#include "base/admin_device_state.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/ids_json.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "base/random.h"
#include "base/tech_device_state.h"
#include "core/identity/homeask.h"
#include "core/identity/homeof.h"
#include "core/identity/homestatus.h"
#include "core/org/homenotice.h"
#include "core/org/settings.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/access.h"
#include "store/db/core.h"
#include "store/db/homeapproval.h"
#include "store/db/id_codec.h"
#include "store/db/models_access.h"
#include "store/db/models_people.h"
#include "store/db/tech.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;
using store::EmptyIfNone;

namespace outsidelocal {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr auto kFilingLife = std::chrono::hours(24);
constexpr std::string_view kHomeApprovalActor = "system:home-approval";

struct filedDetail {
  std::optional<OrgID> home_org;
  std::string reason;
  Time until{};
};
BOOST_DESCRIBE_STRUCT(filedDetail, (), (home_org, reason, until))

struct answeredDetail {
  std::optional<OrgID> home_org;
  std::string home_status;
  std::string was;
};
BOOST_DESCRIBE_STRUCT(answeredDetail, (), (home_org, home_status, was))

struct approvedDetail {
  std::string user;
  std::string home_org;
  std::string reason;
  std::optional<Time> until;
};
BOOST_DESCRIBE_STRUCT(approvedDetail, (), (user, home_org, reason, until))

struct clientRevokedDetail {
  std::string user;
  std::string home_org;
};
BOOST_DESCRIBE_STRUCT(clientRevokedDetail, (), (user, home_org))

// The subject of a local tech request's "tech-device" approval.
struct localTechSubject {
  std::optional<KeyID> kid;
  std::optional<PersonID> user;
  bool outside_local = true;
  std::optional<OrgID> home_org;
};
BOOST_DESCRIBE_STRUCT(localTechSubject, (), (kid, user, outside_local, home_org))

std::string auditVerb(HomeAskKind kind, std::string_view ending) {
  return fmt::format(
      "{}{}",
      kind == HomeAskKind::kAdmin ? "admin-device.outside.local-" : "tech.device.outside.local-",
      ending);
}

const std::string kOffRefusal =
    "this org doesn't allow local approval of outside people's devices (outside_local_approval is "
    "off)";

Error homeRevokedRefusal(std::string_view home) {
  return Refusef(
      "the home org {} revoked this device while this org's local approval stood: only the home "
      "org can lift it",
      home);
}

// The approval's end for a row of mark: now + the org's lifetime for a home
// that can't be reached, none for one that can't be asked at all; the
// refusal while local approval is off.
Result<std::optional<Time>> approvalEnd(Core& c, const Context& ctx, store::Tx& tx,
                                        std::string_view mark) {
  SettingsMap m = KORVEL_TRY(Settings(ctx, tx));
  std::optional<Duration> life = OutsideLocalLifetime(m);
  if (!life) return Fail(Refusef("{}", kOffRefusal));
  if (mark != "home-unreachable") return std::optional<Time>{};
  return std::optional<Time>{Clock(c) + std::chrono::duration_cast<Time::duration>(*life)};
}

// Denies the waiting "tech-device" approvals of the key and person.
Status closeLocalTechApprovals(const Context& ctx, store::Tx& tx, const OrgID& org,
                               const EmptyIfNone<KeyID>& kid, const EmptyIfNone<PersonID>& user) {
  KORVEL_TRY(db::DenyPendingTechApprovals(ctx, tx,
                                          {.org_id = org,
                                           .column2 = std::string(kid.Text()),
                                           .column3 = std::string(user.Text()),
                                           .decided_by = std::string(kHomeApprovalActor)}));
  return Ok();
}

// Opens the "tech-device" approval of a filed local tech request; its id.
Result<std::string> openLocalTechApproval(const Context& ctx, store::Tx& tx, const OrgID& org,
                                          const HomeAsk& ask, Time until) {
  std::string id = NewID("apr");
  KORVEL_TRY(
      db::InsertApprovalFull(ctx, tx,
                             {.id = id,
                              .org_id = org,
                              .kind = "tech-device",
                              .subject = {json::Marshal(localTechSubject{
                                  .kid = ask.Kid, .user = ask.UserID, .home_org = ask.Home})},
                              .requested_by = fmt::format("user:{}", ask.UserID),
                              .expires_at = until}));
  return id;
}

// Whether any device row of the org stands for the device: an admin row of
// the key (anyone's), a tech row of the key and person ("" for none: a
// filing for none holds it).
Result<bool> clientRowExists(const Context& ctx, store::Tx& tx, const OrgID& org,
                             const HomeAsk& ask) {
  std::optional<Error> err;
  if (ask.Kind == HomeAskKind::kAdmin) {
    Result<db::AdminDevice> r = db::GetAdminDevice(ctx, tx, {.org_id = org, .kid = ask.Kid});
    if (r) return true;
    err = r.error();
  } else {
    Result<db::TechDevice> r =
        db::GetTechDevice(ctx, tx, {.org_id = org, .kid = ask.Kid, .user_id = ask.UserID});
    if (r) return true;
    err = r.error();
  }
  if (Is(*err, store::kErrNoRows)) return false;
  return Fail(*err);
}

// The filing's two statements on the admin or the tech table.
template <class File, class ReFile>
Result<int64_t> fileIn(const Context& ctx, store::Tx& tx, File& file, ReFile& refile,
                       const OrgID& org, const HomeAsk& ask, const std::string& mark, Time until,
                       std::optional<Time> lapsed_by) {
  if (!lapsed_by)
    return file(ctx, tx,
                {.org_id = org,
                 .kid = ask.Kid,
                 .user_id = ask.UserID,
                 .outside_local = mark,
                 .outside_home = EmptyIfNone<OrgID>(ask.Home),
                 .local_until = until});
  return refile(ctx, tx,
                {.org_id = org,
                 .kid = ask.Kid,
                 .user_id = ask.UserID,
                 .outside_local = mark,
                 .local_until = until,
                 .local_until_2 = lapsed_by});
}

// Files the device as waiting with mark until `until`: a new row, or (with
// lapsed_by) a row whose local_until is not after it, filed again with the
// approver cleared. The rows written.
Result<int64_t> fileLocal(const Context& ctx, store::Tx& tx, const OrgID& org, const HomeAsk& ask,
                          const std::string& mark, Time until, std::optional<Time> lapsed_by) {
  if (ask.Kind == HomeAskKind::kAdmin)
    return fileIn(ctx, tx, db::FileOutsideLocalAdmin, db::ReFileOutsideLocalAdmin, org, ask, mark,
                  until, lapsed_by);
  return fileIn(ctx, tx, db::FileOutsideLocalTech, db::ReFileOutsideLocalTech, org, ask, mark,
                until, lapsed_by);
}

// Marks every waiting or approved local row of the device "home-revoked";
// a tech device's waiting approvals are denied first. The rows changed.
Result<int64_t> homeRevokeLocal(const Context& ctx, store::Tx& tx, const OrgID& org,
                                const KeyID& kid, const PersonID& user, HomeAskKind kind) {
  db::OrgKeyAndPerson key{.org_id = org, .kid = kid, .user_id = user};
  if (kind == HomeAskKind::kAdmin) return db::HomeRevokeOutsideLocalAdmin(ctx, tx, key);
  KORVEL_TRY(closeLocalTechApprovals(ctx, tx, org, kid, user));
  return db::HomeRevokeOutsideLocalTech(ctx, tx, key);
}

// The local row of the device the ask names in org; none when it names no
// key or person (no marked row holds an empty one).
Result<std::optional<LocalRow>> askedLocal(const Context& ctx, store::Tx& tx, const OrgID& org,
                                           const HomeAsk& ask) {
  if (!ask.Kid || !ask.UserID) return std::nullopt;
  return readLocal(ctx, tx, org, *ask.Kid, *ask.UserID, ask.Kind);
}

// What one pass over the local rows decided.
struct localOutcome {
  std::optional<std::string> status;
  std::string notice;
};

// The home gave no verified answer (err): the local row, or a new filing,
// stands in. The ask's key, person and home may be none: the rows, the
// lines and the notice read none as "".
Status whileSilent(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org, const HomeAsk& ask,
                   const Error& err, bool elsewhere, bool other_org, localOutcome& out) {
  std::optional<LocalRow> row = KORVEL_TRY(askedLocal(ctx, tx, org, ask));
  Time now = Clock(c);
  if (elsewhere) {
    // A visitor's local row never approves; a revoked one still blocks.
    out.status = row && (row->mark == "home-revoked" || row->status == HomeStatus::kRevoked)
                     ? "revoked"
                     : "none";
    return Ok();
  }
  if (row) {
    if (row->mark == "home-revoked" || row->status == HomeStatus::kRevoked) {
      out.status = "revoked";
      return Ok();
    }
    bool lapsed = row->until && now >= *row->until;
    if (!lapsed) {
      if (row->status == HomeStatus::kApproved || row->status == HomeStatus::kPending) {
        bool on = KORVEL_TRY(localSwitchOnTx(ctx, tx, now));
        out.status = on ? Text(*row->status) : "none";
      }
      return Ok();
    }
  } else if (KORVEL_TRY(clientRowExists(ctx, tx, org, ask))) {
    // An ordinary device row is not this filing's.
    return Ok();
  }
  if (other_org) return Ok();
  SettingsMap m = KORVEL_TRY(Settings(ctx, tx));
  if (!OutsideLocalLifetime(m)) {
    out.status = "none";
    return Ok();
  }
  std::string mark = Is(err, kErrHomeUnaskable) ? "home-unregistered" : "home-unreachable";
  Time until = now + std::chrono::duration_cast<Time::duration>(kFilingLife);
  std::optional<Time> lapsed_by = row ? std::optional<Time>(now) : std::nullopt;
  if (KORVEL_TRY(fileLocal(ctx, tx, org, ask, mark, until, lapsed_by)) == 0) return Ok();
  // A row was filed, so the ask names its key: a device row's key is one
  // the store holds, of the key form.
  const KeyID kid = KORVEL_TRY(ids::Known<KeyID>("key id", ask.Kid));
  out.status = "pending";
  std::string command = fmt::format("korvel admin-device approve {}", kid);
  if (ask.Kind != HomeAskKind::kAdmin) {
    KORVEL_TRY(closeLocalTechApprovals(ctx, tx, org, ask.Kid, ask.UserID));
    command = "korvel tech approve " + KORVEL_TRY(openLocalTechApproval(ctx, tx, org, ask, until));
  }
  out.notice = fmt::format(
      "couldn't reach the home org {} of person {}: their {} device {} is waiting for approval in "
      "this org by one of its own Owners or Admins (the home can't confirm the device hasn't been "
      "revoked there; {})",
      ask.Home, ask.UserID, Text(ask.Kind), kid, command);
  Audit(ctx, tx, fmt::format("user:{}", ask.UserID), auditVerb(ask.Kind, "filed"), kid,
        filedDetail{.home_org = ask.Home, .reason = mark, .until = until});
  return Ok();
}

// The home answered: a local approval retires or turns home-revoked.
Status afterAnswer(const Context& ctx, store::Tx& tx, const OrgID& org, const HomeAsk& ask,
                   HomeStatus status, Time answered, localOutcome& out) {
  std::optional<LocalRow> row = KORVEL_TRY(askedLocal(ctx, tx, org, ask));
  if (!row) return Ok();
  // A row was found, so the ask names its key and person.
  const KeyID& kid = *ask.Kid;
  const PersonID& user = *ask.UserID;
  // This org's own revoke is not the home's to lift.
  if (row->status == HomeStatus::kRevoked && row->mark != "home-revoked") return Ok();
  answeredDetail detail{.home_org = ask.Home, .home_status = Text(status), .was = row->mark};
  bool retires = status == HomeStatus::kApproved ||
                 (status == HomeStatus::kPending && row->mark != "home-revoked");
  if (retires) {
    // An answer older than the row's last change says nothing of it.
    if (answered != Time{} && answered <= row->changed) return Ok();
    if (KORVEL_TRY(retireLocal(ctx, tx, org, kid, user, ask.Kind)) == 0) return Ok();
    out.notice = fmt::format(
        "the home org {} answers for {} device {} of person {} again: this org's local approval "
        "is retired",
        ask.Home, Text(ask.Kind), kid, user);
    Audit(ctx, tx, kHomeApprovalActor, auditVerb(ask.Kind, "retired"), kid, detail);
    return Ok();
  }
  if (row->mark == "home-revoked") return Ok();
  if (KORVEL_TRY(homeRevokeLocal(ctx, tx, org, kid, user, ask.Kind)) == 0) return Ok();
  out.notice = fmt::format(
      "the home org {} says {} for {} device {} of person {}: this org's local approval is "
      "revoked, and only the home org can lift it",
      ask.Home, status, Text(ask.Kind), kid, user);
  Audit(ctx, tx, kHomeApprovalActor, auditVerb(ask.Kind, "revoked"), kid, detail);
  return Ok();
}

}  // namespace outsidelocal

Result<int64_t> retireLocal(const Context& ctx, store::Tx& tx, const OrgID& org, const KeyID& kid,
                            const PersonID& user, HomeAskKind kind) {
  using namespace outsidelocal;
  db::OrgKeyAndPerson key{.org_id = org, .kid = kid, .user_id = user};
  if (kind == HomeAskKind::kAdmin) return db::RetireOutsideLocalAdmin(ctx, tx, key);
  // The approvals first: the tech approve step locks its approval before
  // the device row, and so does this.
  KORVEL_TRY(closeLocalTechApprovals(ctx, tx, org, kid, user));
  return db::RetireOutsideLocalTech(ctx, tx, key);
}

Status localApprover(Core& c, const Context& ctx, const OrgID& org, std::string_view actor,
                     const PersonID& user) {
  if (!actor.starts_with("user:"))
    return Fail(
        Refusef("a local approval is given by one of this org's own Owners or Admins, signed in"));
  std::string_view approver = actor.substr(5);
  if (approver == user)
    return Fail(
        Refusef("a person can't approve their own device here while their home org can't answer"));
  // An approver not of an account id's form has no account here.
  std::optional<PersonID> by = PersonID::Parse(approver);
  Result<HomeOfAccount> h = by ? homeOf(c, ctx, *by) : Fail(store::kErrNoRows);
  if (!h && !Is(h.error(), store::kErrNoRows)) return Fail(h.error());
  if (!h || h->Home != org.Text())
    return Fail(
        Refusef("only an Owner or Admin whose own home org is this org may approve a device while "
                "its person's home org can't answer"));
  return Ok();
}

Result<LocalDecision> setLocalAdminDevice(Core& c, const Context& ctx, store::Tx& tx,
                                          const OrgID& org, const KeyID& kid,
                                          const db::User& person, AdminDeviceStatus status,
                                          std::string_view actor) {
  using namespace outsidelocal;
  // The person is the admin-device row's, read by the caller.
  const PersonID user = KORVEL_TRY(ids::Known<PersonID>("person id", person.id));
  std::optional<LocalRow> row = KORVEL_TRY(readLocal(ctx, tx, org, kid, user, HomeAskKind::kAdmin));
  if (!row) return LocalDecision{};
  std::string home = person.home_org.value_or("");
  db::OrgKidAndUser key{.org_id = org, .kid = kid.Text(), .user_id = person.id};
  if (status == AdminDeviceStatus::kRevoked) {
    KORVEL_TRY(db::ClientRevokeOutsideLocalAdmin(ctx, tx,
                                                 {.org_id = org,
                                                  .kid = key.kid,
                                                  .user_id = key.user_id,
                                                  .approved_by = std::string(actor)}));
    Audit(ctx, tx, actor, auditVerb(HomeAskKind::kAdmin, "client-revoked"), kid,
          clientRevokedDetail{.user = person.id, .home_org = home});
    return LocalDecision{
        .handled = true,
        .notice = fmt::format("this org revoked its local approval of {}'s admin device {}",
                              person.id, kid)};
  }
  if (row->mark == "home-revoked") return Fail(homeRevokedRefusal(home));
  KORVEL_TRY(localApprover(c, ctx, org, actor, user));
  std::optional<Time> until = KORVEL_TRY(approvalEnd(c, ctx, tx, row->mark));
  int64_t n = KORVEL_TRY(db::ApproveOutsideLocalAdmin(ctx, tx,
                                                      {.org_id = org,
                                                       .kid = key.kid,
                                                       .user_id = key.user_id,
                                                       .approved_by = std::string(actor),
                                                       .local_until = until}));
  if (n == 0) return Fail(Refusef("this device has no local request waiting here"));
  Audit(ctx, tx, actor, auditVerb(HomeAskKind::kAdmin, "approved"), kid,
        approvedDetail{.user = person.id, .home_org = home, .reason = row->mark, .until = until});
  return LocalDecision{
      .handled = true,
      .notice = fmt::format(
          "a local admin approved {}'s admin device {} here while their home org {} can't answer: "
          "the home can't confirm it hasn't been revoked there",
          person.id, kid, home)};
}

Result<std::string> approveLocalTech(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                                     std::string_view actor, const db::TechDevice& row) {
  using namespace outsidelocal;
  std::string home = row.outside_home.value_or("");
  std::string mark = row.outside_local.value_or("");
  if (mark == "home-revoked") return Fail(homeRevokedRefusal(home));
  KORVEL_TRY(localApprover(c, ctx, org, actor,
                           KORVEL_TRY(ids::Known<PersonID>("person id", row.user_id))));
  std::optional<Time> until = KORVEL_TRY(approvalEnd(c, ctx, tx, mark));
  int64_t n = KORVEL_TRY(db::ApproveOutsideLocalTech(ctx, tx,
                                                     {.org_id = org,
                                                      .kid = row.kid,
                                                      .user_id = row.user_id,
                                                      .approved_by = std::string(actor),
                                                      .local_until = until}));
  if (n == 0) return Fail(Refusef("this tech device has no local request waiting here"));
  Audit(ctx, tx, actor, auditVerb(HomeAskKind::kTech, "approved"), row.kid,
        approvedDetail{.user = row.user_id, .home_org = home, .reason = mark, .until = until});
  return home;
}

namespace {

// The local verdict a device row's status gives.
std::optional<HomeStatus> localStatus(AdminDeviceStatus s) {
  switch (s) {
    case AdminDeviceStatus::kPending:
      return HomeStatus::kPending;
    case AdminDeviceStatus::kApproved:
      return HomeStatus::kApproved;
    case AdminDeviceStatus::kRevoked:
      return HomeStatus::kRevoked;
  }
  return std::nullopt;
}
std::optional<HomeStatus> localStatus(TechDeviceStatus s) {
  switch (s) {
    case TechDeviceStatus::kPending:
      return HomeStatus::kPending;
    case TechDeviceStatus::kApproved:
      return HomeStatus::kApproved;
    case TechDeviceStatus::kRevoked:
      return HomeStatus::kRevoked;
    case TechDeviceStatus::kDormant:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<LocalRow>> readLocal(const Context& ctx, store::Tx& tx, const OrgID& org,
                                          const KeyID& kid, const PersonID& user_id,
                                          HomeAskKind kind) {
  std::optional<std::string> mark;
  std::optional<HomeStatus> status;
  std::optional<Time> until;
  Time changed{};
  if (kind == HomeAskKind::kAdmin) {
    Result<db::AdminDevice> r = db::GetAdminDevice(ctx, tx, {.org_id = org, .kid = kid});
    if (!r) {
      if (Is(r.error(), store::kErrNoRows)) return std::nullopt;
      return std::unexpected(r.error());
    }
    if (r->user_id != user_id.Text()) return std::nullopt;
    mark = r->outside_local;
    status = localStatus(r->status);
    until = r->local_until;
    changed = r->updated_at;
  } else {
    Result<db::TechDevice> r =
        db::GetTechDevice(ctx, tx, {.org_id = org, .kid = kid, .user_id = user_id});
    if (!r) {
      if (Is(r.error(), store::kErrNoRows)) return std::nullopt;
      return std::unexpected(r.error());
    }
    mark = r->outside_local;
    status = localStatus(r->status);
    until = r->local_until;
    changed = r->updated_at;
  }
  if (!mark || mark->empty()) return std::nullopt;
  return LocalRow{.status = status, .mark = *mark, .until = until, .changed = changed};
}

bool homeRevokedHere(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid,
                     const PersonID& user_id) {
  std::optional<LocalRow> row;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    row = KORVEL_TRY(readLocal(ctx, tx, org, kid, user_id, HomeAskKind::kAdmin));
    return Ok();
  });
  return st && row && row->mark == "home-revoked";
}

std::string outsideLocal(Core& c, const Context& ctx, HomeStatus status, Time answered,
                         const HomeAsk& ask, const std::optional<Error>& err) {
  using namespace outsidelocal;
  const std::string word = Text(status);
  if (!c.DB) return word;
  if (err && (Is(*err, kErrSignedHomeUnavailable) || !Is(*err, kErrNoHomeAnswer))) return word;
  Result<bool> elsewhere = homeElsewhere(c, ctx, ask.Home);
  if (!elsewhere) return word;
  // A readable request naming another org files nothing here.
  bool other_org = false;
  if (Bytes proof = deviceProof(ctx); !proof.empty()) {
    std::optional<std::string> addressed = requestOrg(c, ctx, proof, ask.Home);
    other_org = addressed && !ids::TextIs(*addressed, ask.Org);
  }
  localOutcome out;
  // The store refuses an ask without an org as it does an empty id.
  Status st = !ask.Org ? Status(Fail(store::kErrNoOrg))
                       : c.DB->InOrg(ctx, *ask.Org, [&](store::Tx& tx) -> Status {
                           out = {};
                           if (err)
                             return whileSilent(c, ctx, tx, *ask.Org, ask, *err, *elsewhere,
                                                other_org, out);
                           return afterAnswer(ctx, tx, *ask.Org, ask, status, answered, out);
                         });
  if (!st) {
    LogRecord("WARN", "core: the local approval's rows: " + st.error().text(),
              {LogAttr("org", ask.Org)});
    return word;
  }
  // The org's transaction above ran, so the ask has its org.
  if (ask.Org && !out.notice.empty() && !store::IsDryRun(ctx))
    c.Integrations->Notify(ctx, *ask.Org, "outside-device-local", out.notice);
  return out.status.value_or(word);
}

}  // namespace korvel::core
