/*
 * Decides whether a session may act in an org, as whom, with which roles and with what device
 * approval. ResolveSession is the main path: it checks the stored session, reads settings and
 * bindings in the org, applies the SSO rules, asks for the device's status, enforces the sign-in
 * length and only then marks the session as seen. For a person whose home is another org, the
 * device status comes from the home's word combined with the acting org's own block. The remaining
 * functions turn those verdicts into the sentences people read. Lasting state sits in the store,
 * and time comes from Clock.
 */
#include "core/people/session_length.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <variant>

#include "base/admin_device_state.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/sha256.h"
#include "core/core.h"
#include "core/identity/admindevice_mode.h"
#include "core/identity/carried.h"
#include "core/identity/homeof.h"
#include "core/identity/homestatus.h"
#include "core/identity/people.h"
#include "core/identity/write_window.h"
#include "core/org/homenotice.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "settings/registry.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/core.h"
#include "store/db/models_people.h"
#include "store/db/orgs.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

// The access defaults while the control role has not set its own.
constexpr Duration kDefaultSessionTTL = std::chrono::hours(16);
constexpr Duration kDefaultIdleTTL = std::chrono::hours(16);

// Zero or a negative value counts as not set. sessionEndsIn subtracts this same value from
// expires_at to find the sign-in time, so both must rest on one TTL.
Duration sessionTTL(const Core& c) {
  return c.Access.SessionTTL > Duration{0} ? c.Access.SessionTTL : kDefaultSessionTTL;
}
Duration idleTTL(const Core& c) {
  return c.Access.IdleTTL > Duration{0} ? c.Access.IdleTTL : kDefaultIdleTTL;
}

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The ceiling for any org's setting: a longer configured length is cut to this.
constexpr Duration kMaxSessionLength = std::chrono::hours(16);

// The org's handle from its row, else its id: how the texts below name the
// acting org.
std::string orgName(Core& c, const Context& ctx, const NamedOrg& org) {
  std::string handle;
  Status st = c.DB->InOrg(ctx, org.Text(), [&](store::Tx& tx) -> Status {
    db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, org));
    handle = o.handle;
    return Ok();
  });
  // A failed read isn't reported, since the name only goes into messages.
  return st && !handle.empty() ? handle : org.Text();
}

// Shared by deviceRevokedMsg and NotApprovedDevice, so that both explain this case in the same
// words.
constexpr std::string_view kHomeRevokedSentence =
    "your home org revoked this device while this org's local approval stood: only your home org "
    "can lift it";

std::string blockedText(std::string_view name) {
  return fmt::format(
      "this machine's key is blocked for you in {} by that org: its Owner or an Admin can lift "
      "the block (`korvel admin-device approve`); your home org still works",
      name);
}

// A failed lookup counts as not elsewhere, so the callers go on to the wording for a home on this
// controller.
bool homeIsElsewhere(Core& c, const Context& ctx, const OrgID& home) {
  Result<bool> e = homeElsewhere(c, ctx, home);
  return e && *e;
}

struct homeOrgDetail {
  std::string home_org;
};
BOOST_DESCRIBE_STRUCT(homeOrgDetail, (), (home_org))

std::string lengthText(Duration d) {
  using namespace std::chrono;
  // The largest unit that divides evenly wins: 120 minutes reads "2h" and 90 minutes "90m". A
  // length with odd seconds, such as 90 seconds, goes to FormatDuration.
  if (d % hours(1) == Duration{0}) return fmt::format("{}h", duration_cast<hours>(d).count());
  if (d % minutes(1) == Duration{0}) return fmt::format("{}m", duration_cast<minutes>(d).count());
  return FormatDuration(d);
}

// The org's own admin-device row status for the person ("none" when the
// row is missing, another person's or unreadable).
AdminDeviceVerdict ownRowStatus(Core& c, const Context& ctx, std::string_view org, const KeyID& kid,
                                const PersonID& user_id,
                                std::optional<db::AdminDevice>* row = nullptr) {
  std::optional<db::AdminDevice> got;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The store opened the org's transaction: the text is an org id.
    const OrgID id = KORVEL_TRY(ids::Known<OrgID>("org id", org));
    got = KORVEL_TRY(db::GetAdminDevice(ctx, tx, {.org_id = id, .kid = kid}));
    return Ok();
  });
  // Handed out before the person is compared, so the row may be another's. It means something only
  // together with a verdict other than none.
  if (row) *row = got;
  // Every doubt ends in none, which is no approval. A lapsed request still reads as pending here;
  // expiredIfStale settles that.
  if (!st || !got || got->user_id != user_id.Text()) return AdminDeviceVerdict::kNone;
  return VerdictOf(got->status);
}

}  // namespace

// Picks the sentence by who can undo the revoke, from the most specific case to the plainest. The
// caller has already found the device revoked; this only explains it.
std::string deviceRevokedMsg(Core& c, const Context& ctx, const NamedOrg& org,
                             const std::optional<OrgID>& home, const KeyID& kid,
                             const PersonID& user_id) {
  std::string name = orgName(c, ctx, org);
  bool outside = home && *home != org;
  // An org text not of its form holds no row, as the store found none.
  const std::optional<OrgID>& named = org.ID();
  if (outside && named && homeRevokedHere(c, ctx, *named, kid, user_id))
    return fmt::format("this machine's key is revoked for you in {}: {}", name,
                       kHomeRevokedSentence);
  if (outside && homeIsElsewhere(c, ctx, *home)) {
    // With the home on another controller, a block in the acting org's own row is named first,
    // because that org can lift it; otherwise only the home can help.
    if (named && ownAdminDeviceRevoked(c, ctx, *named, kid, user_id)) return blockedText(name);
    std::string h = orgLabel(c, ctx, *home);
    return fmt::format(
        "this machine's key isn't approved for you by your home org {}, on another controller "
        "(revoked, blocked or released there): only {} can approve it again, and then it counts "
        "in {} at once",
        h, h, name);
  }
  // The home doesn't say revoked, so the refusal must come from the acting org's own block. If the
  // home says "approved", for example, the person is sent to the acting org's Owner or Admin.
  if (outside && homeAdminStatus(c, ctx, org, *home, kid, user_id) != "revoked")
    return blockedText(name);
  return fmt::format(
      "this machine's key was revoked for you in {} (an Admin's revoke, or an Owner rotate or "
      "unbind): register it again with `korvel user add-device`, or use another",
      name);
}

// Carries both the general refusal and the given sentinel, so a caller can match on either, and
// the text reads from general to specific.
Error sessionRefused(const Error& sentinel, std::string_view sentence) {
  return Error::Typed(fmt::format("{}: {}: {}", kErrRefused.text(), sentinel.text(), sentence),
                      std::monostate{}, {kErrRefused, sentinel});
}

// Never fails and never returns more than kMaxSessionLength or less than a positive length. A
// value it can't use turns into the strictest option, not into the default.
Duration sessionLengthOf(const SettingsMap& m) {
  const settings::Setting& row = settings::Lookup("session_length").first;
  auto it = m.find("session_length");
  // An org that never set the value gets the registry's default; a stored value goes through the
  // setting's own display form first.
  std::string text = it == m.end() ? row.Default : row.Show(it->second, true);
  Result<Duration> d = ParseDuration(text);
  if (!d && it != m.end()) {
    // Outside the options, but a length longer than any of them: it still
    // counts, as the longest one.
    Result<boost::json::value> v = json::Parse(it->second);
    if (v && v->is_string()) {
      Result<Duration> raw = ParseDuration(std::string_view(v->as_string()));
      // If the display form doesn't parse, a stored "24h" is still taken and cut to 16h below,
      // while a stored "5h" isn't and falls to the strictest option.
      if (raw && *raw > kMaxSessionLength) d = *raw;
    }
  }
  if (!d || *d <= Duration{0}) {
    // The strictest value is listed first.
    d = ParseDuration(row.Values.empty() ? "4h" : row.Values.front());
    // The last resort, for a first option that isn't a duration itself.
    if (!d) d = std::chrono::hours(4);
  }
  return std::min(*d, kMaxSessionLength);
}

// The stricter of the acting org's and the home org's lengths applies, counted from the sign-in
// and not from the last use. Home settings that can't be read fail the call, so the home's limit
// isn't silently dropped.
Result<SessionEnd> sessionEndsIn(Core& c, const Context& ctx, const OrgID& org,
                                 const std::optional<OrgID>& home, const SettingsMap& org_settings,
                                 const db::Session& s) {
  Duration length = sessionLengthOf(org_settings);
  OrgID named = org;
  if (home && *home != org) {
    SettingsMap hm = KORVEL_TRY(homeSettings(c, ctx, org, *home));
    Duration hl = sessionLengthOf(hm);
    // On a tie the acting org stays the one named in the refusal; the home is named only when its
    // limit is shorter.
    if (hl < length) {
      length = hl;
      named = *home;
    }
  }
  // The session row is read for its expiry, and the sign-in time is derived from it. With a TTL of
  // 16h and an expiry at 24:00 the sign-in was at 08:00; lengths of 8h here and 4h at home then
  // end it at 12:00.
  Time signed_in = s.expires_at - std::chrono::duration_cast<Time::duration>(sessionTTL(c));
  SessionEnd out{.end = signed_in + std::chrono::duration_cast<Time::duration>(length)};
  // The refusal travels inside a successful result, next to the end time, so a caller can show the
  // end without treating it as an error. sessionTooOld is the form that fails.
  if (Clock(c) >= out.end)
    out.refusal = sessionRefused(kErrSessionExpired,
                                 fmt::format("a sign-in lasts {} in {}: sign in again",
                                             lengthText(length), orgLabel(c, ctx, named)));
  return out;
}

Status sessionTooOld(Core& c, const Context& ctx, const OrgID& org,
                     const std::optional<OrgID>& home, const SettingsMap& org_settings,
                     const db::Session& s) {
  SessionEnd e = KORVEL_TRY(sessionEndsIn(c, ctx, org, home, org_settings, s));
  if (e.refusal) return std::unexpected(*e.refusal);
  return Ok();
}

// The status an admin-device row gives the person: none for no row or
// another person's, expired for a pending request past its end.
AdminDeviceVerdict rowStatus(const std::optional<db::AdminDevice>& row, std::string_view user_id,
                             Time now) {
  if (!row || row->user_id != user_id) return AdminDeviceVerdict::kNone;
  // A pending request without an end never lapses, and one with an end lapses at that very
  // instant.
  if (row->status == AdminDeviceStatus::kPending && row->expires_at && now >= *row->expires_at)
    return AdminDeviceVerdict::kExpired;
  return VerdictOf(row->status);
}

// A verdict carries no end time, so the row is read again, but only for pending. If that read
// fails the verdict stays pending, which approves no more than expired does.
AdminDeviceVerdict expiredIfStale(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid,
                                  AdminDeviceVerdict status) {
  if (status != AdminDeviceVerdict::kPending) return status;
  std::optional<db::AdminDevice> row;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    row = KORVEL_TRY(db::GetAdminDevice(ctx, tx, {.org_id = org, .kid = kid}));
    return Ok();
  });
  if (st && row && row->expires_at && Clock(c) >= *row->expires_at)
    return AdminDeviceVerdict::kExpired;
  return status;
}

Result<AdminDeviceVerdict> adminDeviceStatus(Core& c, const Context& ctx, const NamedOrg& org,
                                             const std::optional<OrgID>& home, const KeyID& kid,
                                             const PersonID& user_id) {
  // A person of this org, or one without a home, is judged by the org's own row alone. Callers
  // also pass no home, or the org itself as home, to get exactly this branch.
  if (!home || *home == org) {
    AdminDeviceVerdict own = ownRowStatus(c, ctx, org.Text(), kid, user_id);
    // Only a row read in org is pending, and the store reads none in an org
    // text not of its form.
    return org.ID() ? expiredIfStale(c, ctx, *org.ID(), kid, own) : own;
  }
  // An outside person: the org's own block wins, unless it stands only for
  // the home's revoke and the home's own word is heard here.
  std::optional<db::AdminDevice> row;
  AdminDeviceVerdict own = ownRowStatus(c, ctx, org.Text(), kid, user_id, &row);
  // A row marked "home-revoked" yields to the home's present word only while the home can be
  // heard; otherwise the revoke stands. Own verdicts other than revoked aren't returned here.
  if (own == AdminDeviceVerdict::kRevoked &&
      !(row && row->outside_local == "home-revoked" && homeHeard(c, ctx, org, *home)))
    return own;
  // homeStatus gets the question in two forms: a lambda that reads the home's row in this store
  // when called, and a HomeAsk that describes it.
  std::string word = homeStatus(
      c, ctx,
      [&] {
        return Text(expiredIfStale(c, ctx, *home, kid, ownRowStatus(c, ctx, *home, kid, user_id)));
      },
      HomeAsk{.Org = org.ID(),
              .Home = home,
              .Kid = kid,
              .UserID = user_id,
              .Kind = HomeAskKind::kAdmin});
  // A home's word outside the verdicts is no usable answer, and a missing
  // answer is never an approval.
  return ParseEnum<AdminDeviceVerdict>(word).value_or(AdminDeviceVerdict::kNone);
}

// The home's word alone, without the acting org's block. It comes from one of three sources: the
// carried statement, a signed answer, or the home's own row in this store.
std::string homeAdminStatus(Core& c, const Context& ctx, const NamedOrg& org, const OrgID& home,
                            const KeyID& kid, const PersonID& user_id) {
  Result<HomeAsk> ask = AtHome(c, ctx,
                               HomeAsk{.Org = org.ID(),
                                       .Home = home,
                                       .Kid = kid,
                                       .UserID = user_id,
                                       .Kind = HomeAskKind::kAdmin});
  if (!ask) return "none";
  if (decidesByStatement(c, ctx, org, home)) return carriedStatus(c, ctx, *ask);
  if (homeSource(c, ctx) == "signed" || !ask->HomeSub.empty())
    return Text(signedHomeAnswer(c, ctx, *ask).Status);
  // The home is passed as both org and home, so adminDeviceStatus takes its own-row branch and
  // asks no further.
  return Text(
      adminDeviceStatus(c, ctx, home, home, kid, user_id).value_or(AdminDeviceVerdict::kNone));
}

// Looks at the org's own row and leaves out the home's word, unlike adminDeviceStatus.
// deviceRevokedMsg uses it to tell a local block from the home's decision.
bool ownAdminDeviceRevoked(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid,
                           const PersonID& user_id) {
  return ownRowStatus(c, ctx, org, kid, user_id) == AdminDeviceVerdict::kRevoked;
}

std::string signInHomeFirst(Core& c, const Context& ctx, const OrgID& home) {
  return fmt::format(
      "Sign in to {} once on this device: its SSO approves the device there, and then it counts "
      "here and in every org you work in",
      orgLabel(c, ctx, home));
}

// Builds the sentence for a write refused for want of an approved device. It tells the person who
// can approve it, then, where automatic approval could help, how signing in again may do it.
std::string NotApprovedDevice(Core& c, const Context& ctx, const OrgID& org,
                              const std::optional<OrgID>& home, const KeyID& kid,
                              const PersonID& user_id) {
  // Approval is the home org's to give, so a person with a home is pointed there even while acting
  // elsewhere.
  const OrgID& approving = home ? *home : org;
  std::string name = orgName(c, ctx, approving);
  std::string text = fmt::format(
      "a privileged write needs an approved admin device, and so does its dry run: this "
      "computer's key {}",
      kid.Text().substr(0, 8));
  // Returns early: the approval lies with another controller, so the row and mode lookups below
  // don't apply.
  if (home && homeIsElsewhere(c, ctx, *home)) {
    std::string h = orgLabel(c, ctx, *home);
    return text + fmt::format(
                      " isn't approved for you by your home org {}, on another controller, or {} "
                      "can't be reached just now: only {} approves it (an SSO person waits for "
                      "the home, 608), and then it counts here at once",
                      h, h, h);
  }
  bool outside = home && *home != org;
  if (outside) {
    std::optional<LocalRow> local;
    Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      local = KORVEL_TRY(readLocal(ctx, tx, org, kid, user_id, HomeAskKind::kAdmin));
      return Ok();
    });
    // What the acting org has noted about an outside device comes before the home's status, as it
    // explains why the home's approval isn't counting or couldn't be asked for.
    if (st && local && local->mark == "home-revoked")
      return text + ": " + std::string(kHomeRevokedSentence);
    if (st && local && local->status == HomeStatus::kPending)
      return text +
             ": couldn't reach your home org; your device is waiting for approval in this org (by "
             "one of its own Owners or Admins)";
  }
  // The approving org's own word: a person of it.
  AdminDeviceVerdict status = adminDeviceStatus(c, ctx, approving, std::nullopt, kid, user_id)
                                  .value_or(AdminDeviceVerdict::kNone);
  if (status == AdminDeviceVerdict::kExpired)
    text += fmt::format(
        " asked {} for approval over {} h ago and the request lapsed: sign in again to ask anew; "
        "an Admin of {} approves it",
        name, 24, name);
  else if (status == AdminDeviceVerdict::kPending)
    text += fmt::format(
        " is waiting for approval in {}; an Admin of {} approves it (Approvals, or korvel "
        "admin-device approve)",
        name, name);
  else
    text += fmt::format(
        " isn't an admin device in {} yet: sign in with your passkey to ask; an Admin of {} "
        "approves it",
        name, name);

  std::string mode(kAdminDeviceManual);
  Status st = c.DB->InOrg(ctx, approving, [&](store::Tx& tx) -> Status {
    mode = KORVEL_TRY(adminDeviceMode(ctx, tx));
    return Ok();
  });
  // Set again because the lambda may have assigned the mode before the transaction failed. Manual
  // is the fallback, so no automatic approval is promised on a failed read.
  if (!st) mode = kAdminDeviceManual;
  // The computers mode approves by itself only keys that aren't a browser's, so a browser key
  // there gets the text without the sign-in hint.
  bool auto_approves =
      mode == kAdminDeviceAuto || (mode == kAdminDeviceComputers && !keyIsBrowser(c, ctx, kid));
  if (!auto_approves) return text;
  if (outside && homeHeard(c, ctx, org, *home)) return text + ". " + signInHomeFirst(c, ctx, *home);
  return text + fmt::format(
                    ", or sign in again with {}'s SSO: its auto-approval approves your own key "
                    "when your sign-in matches a rule that auto-approves devices",
                    name);
}

// Records the first time an approved device from another home org acts here. It returns nothing,
// so trouble with the record can't stop the request that caused it.
void noteOutsideDevice(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid,
                       const PersonID& user_id, const OrgID& home) {
  bool inserted = false;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    int64_t n = KORVEL_TRY(db::InsertOutsideDevice(
        ctx, tx, {.org_id = org, .kid = kid, .user_id = user_id, .home_org = home}));
    // No row inserted means the device was noted before, so the audit and the notice happen once
    // and not on each request.
    if (n == 0) return Ok();
    inserted = true;
    Audit(ctx, tx, fmt::format("user:{}", user_id), "admin-device.outside.first-use", kid,
          homeOrgDetail{.home_org = home.Text()});
    return Ok();
  });
  // The resolution goes on whatever happened here.
  if (!st || !inserted || store::IsDryRun(ctx)) return;
  // Sent after the transaction and only if it succeeded, so nobody is told of a row that was
  // rolled back.
  c.Integrations->Notify(
      ctx, org, "outside-device",
      fmt::format("a new device {} of person {} (home org {}) acted in this org for the "
                  "first time; block it here with `korvel admin-device revoke --kid {}`",
                  kid, user_id, home, kid));
}

// Session and user are read in one transaction, so they belong together. The two output arguments
// are meaningful only when the status is Ok.
Status readSession(Core& c, const Context& ctx, std::string_view token, db::Session& s,
                   db::User& u) {
  return c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    s = KORVEL_TRY(db::GetSession(ctx, tx, SessionID(token)));
    u = KORVEL_TRY(db::GetUser(ctx, tx, NamedPerson(s.user_id)));
    return Ok();
  });
}

// The order of checks decides which refusal a person sees: the session itself, then the SSO rules,
// then the device, then the sign-in length. Nothing is marked as seen until all have passed.
Result<SessionPrincipal> ResolveSession(Core& c, const Context& ctx, std::string_view token,
                                        const std::optional<KeyID>& kid,
                                        const std::optional<OrgID>& org) {
  if (token.empty()) return std::unexpected(Refusef("sign in first: no session"));
  db::Session s;
  db::User u;
  if (!readSession(c, ctx, token, s, u)) return std::unexpected(Refusef("no such session"));
  Time now = Clock(c);
  // Checked before revocation and expiry, so a caller with another key gets the same refusal
  // whatever state the session is in.
  if (!kid || s.kid != kid->Text())
    return std::unexpected(Refusef("the session belongs to another device key"));
  if (s.revoked_at)
    return std::unexpected(sessionRefused(kErrSessionRevoked, "the session was ended or revoked"));
  if (now >= s.expires_at)
    return std::unexpected(sessionRefused(kErrSessionExpired, "the session expired"));
  Duration idle = idleTTL(c);
  // Strictly over the limit: with 16h, a session last seen exactly 16h ago still passes, whereas
  // the expiry above refuses at its exact instant.
  if (now - s.last_seen > idle)
    return std::unexpected(sessionRefused(
        kErrSessionIdle,
        fmt::format("the session was idle for over {}: sign in again", FormatDuration(idle))));
  if (!org || std::ranges::find(s.org_ids, org->Text()) == s.org_ids.end())
    return std::unexpected(Refusef("the session isn't for this org"));
  const OrgID& in = *org;

  PersonID user = KORVEL_TRY(ids::Known<PersonID>("person id", u.id));
  std::optional<OrgID> home =
      KORVEL_TRY(ids::KnownOrNone<OrgID>("home org", u.home_org.value_or("")));
  KeyID key = KORVEL_TRY(ids::Known<KeyID>("key id", s.kid));
  SessionPrincipal p{.UserID = std::move(user),
                     .HomeOrg = std::move(home),
                     .Kid = std::move(key),
                     .AMR = s.amr,
                     .SSO = s.sso_issuer.has_value()};
  // The pair is filled in only when both are stored, while p.SSO depends on the issuer alone.
  if (s.sso_issuer && s.sso_subject) {
    p.SSOIssuer = *s.sso_issuer;
    p.SSOSubject = *s.sso_subject;
  }

  SettingsMap m;
  std::vector<db::UserRolesRow> bindings;
  // A person of this org: their admin-device row comes in the same
  // transaction, which saves the request one.
  bool own_org = !p.HomeOrg || *p.HomeOrg == in;
  // Stays empty for an outside person, whose status comes from adminDeviceStatus instead.
  std::optional<db::AdminDevice> device;
  KORVEL_TRY(c.DB->InOrg(ctx, in, [&](store::Tx& tx) -> Status {
    m = KORVEL_TRY(settingsBytes(ctx, tx));
    bindings = KORVEL_TRY(db::UserRoles(ctx, tx, {.org_id = in, .user_id = NamedPerson(u.id)}));
    if (own_org) {
      // A key that never asked for approval has no row: device "none".
      Result<db::AdminDevice> row = db::GetAdminDevice(ctx, tx, {.org_id = in, .kid = p.Kid});
      if (row)
        device = std::move(*row);
      else if (!Is(row.error(), store::kErrNoRows))
        return Fail(row.error());
    }
    return Ok();
  }));
  // An Owner bound directly is exempt from both SSO demands below, so such a person can still sign
  // in with a passkey when the org requires SSO. An Owner role from another source doesn't count.
  bool direct_owner = std::ranges::any_of(bindings, [](const db::UserRolesRow& b) {
    return b.role == Role::kOwner && b.source == "direct";
  });
  std::string reason;
  if (!direct_owner) {
    if (p.HomeOrg && *p.HomeOrg == in) {
      auto it = m.find("require_sso");
      if (it != m.end() && it->second == "true") reason = "the org requires SSO";
    } else {
      reason = "a role outside the person's home org needs their home org's SSO";
    }
  }
  // The reason stops only sessions without SSO. In an org with require_sso "true", an Admin with a
  // passkey session is refused and the same Admin signed in through SSO goes on.
  if (!reason.empty() && !p.SSO)
    return std::unexpected(Refusef("{}: sign in again with SSO", reason));
  for (const db::UserRolesRow& b : bindings) {
    // Roles that come from anything but a direct binding count only in an SSO session. A role held
    // twice is listed once, and the list can come out empty.
    if (!p.SSO && b.source != "direct") continue;
    if (std::ranges::find(p.Roles, b.role) == p.Roles.end()) p.Roles.push_back(b.role);
  }

  AdminDeviceVerdict status =
      own_org ? rowStatus(device, u.id, now)
              : KORVEL_TRY(adminDeviceStatus(c, ctx, in, p.HomeOrg, p.Kid, p.UserID));
  // Only a revoked device ends the request. Pending, expired or none leave DeviceApproved false,
  // and the session still resolves.
  if (status == AdminDeviceVerdict::kRevoked)
    return std::unexpected(sessionRefused(
        kErrDeviceRevoked, deviceRevokedMsg(c, ctx, in, p.HomeOrg, p.Kid, p.UserID)));
  // Comes after the device check, so the holder of a revoked device hears of the revoke and isn't
  // sent to sign in again in vain.
  KORVEL_TRY(sessionTooOld(c, ctx, in, p.HomeOrg, m, s));
  p.DeviceApproved = status == AdminDeviceVerdict::kApproved;
  // The home is set whenever own_org is false, which makes the dereference valid.
  if (p.DeviceApproved && !own_org) noteOutsideDevice(c, ctx, in, p.Kid, p.UserID, *p.HomeOrg);

  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    // Runs last, so a refused request doesn't prolong an idle session. It stores the time taken at
    // the start of the checks.
    return db::TouchSession(ctx, tx, {.id = s.id, .last_seen = now});
  }));
  return p;
}

}  // namespace korvel::core
