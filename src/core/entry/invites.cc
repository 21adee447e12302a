/*
 * Makes, lists, revokes, renews and redeems the invites through which a person joins an org or
 * adds a device to an existing account. An invite is a generated code handed out once; the
 * database keeps its hash, and ids are cut from that hash. Both kinds share one table, and a row
 * with a user_id is an add-device invite. Renewing reads the old row, then goes through the same
 * creation code as a new invite, which revokes the old row and inserts the new one in a single
 * transaction. The audit line is written in the transaction of the change it records.
 */
#include "core/entry/invites.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>

#include "auth/passkey.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/invite_state.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/identity/actor_role.h"
#include "core/identity/join_checks.h"
#include "core/identity/people.h"
#include "core/org/settings.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/codes.h"
#include "protocol/invite.h"
#include "store/db/access.h"
#include "store/db/invites.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using namespace std::chrono_literals;

// Used when the configuration sets no positive lifetime.
constexpr Duration kDefaultInviteTTL = std::chrono::days(7);
// An invite that approves the computer by itself is a standing credential:
// it is kept short.
constexpr Duration kApprovingInviteTTL = 48h;
// How long after its creation an org without an Owner can still bind its
// first one (decision 214).
constexpr Duration kFirstOwnerWindow = 900s;

// Shared by making and by redeeming an add-device invite, so both refuse a person homed elsewhere
// in the same words.
constexpr std::string_view kForeignHome =
    "this person's home org is on another controller: a new computer, and its passkey for this "
    "org, come from the first visit run on that computer";

// Zero and negative settings both count as unset and give the default, so an invite can't be
// created already expired through this setting.
Duration inviteTTL(const Core& c) {
  return c.Access.InviteTTL > Duration::zero() ? c.Access.InviteTTL : kDefaultInviteTTL;
}

// Duration and Time may count in different units. The cast brings d to the clock's own unit,
// cutting off any finer part, so that the sum is again a Time.
Time after(Time now, Duration d) { return now + std::chrono::duration_cast<Time::duration>(d); }

// Expects a trimmed handle. "a.b" and "7x" pass; "a" is too short, "-ab" starts with a dash and
// "Ann" has a capital. The size is tested first, so h[0] is never read from an empty view.
bool handleForm(std::string_view h) {
  auto lowerDigit = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
  if (h.size() < 2 || h.size() > 63 || !lowerDigit(h[0])) return false;
  for (char ch : h.substr(1))
    if (!lowerDigit(ch) && ch != '.' && ch != '_' && ch != '-') return false;
  return true;
}

// The view points into the optional's own string, so it mustn't outlive s. Callers that keep the
// text copy it into a std::string.
std::string_view orEmpty(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}
// The reverse of orEmpty for writing: an empty text is stored as NULL, so a column has one form of
// "not given".
std::optional<std::string> orNull(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// The order decides: a revoked or used invite keeps that state after its end has passed. The end
// itself is already outside, so an invite whose expires_at equals now is expired.
InviteState inviteState(const db::ListInvitesRow& r, Time now) {
  if (r.revoked_at) return InviteState::kRevoked;
  if (r.used_at) return InviteState::kUsed;
  if (r.expires_at > now) return InviteState::kOpen;
  return InviteState::kExpired;
}

// The invite a person names by id (12 or more characters of its hash text).
Result<db::ListInvitesRow> findInvite(const Context& ctx, store::Tx& tx, std::string_view id) {
  // The shortest accepted id is the length InviteID prints. A longer piece of the hash text works
  // too, up to the whole of it.
  if (id.size() < 12)
    return Fail(Refusef("an invite id has {} characters, as user invite list shows it", 12));
  auto rows = KORVEL_TRY(db::ListInvites(ctx, tx, tx.Org()));
  std::vector<db::ListInvitesRow> hits;
  // Compares against the full hash text, over closed invites as well, so a used or revoked one is
  // found and its state can be named. The hash is encoded before the row is moved out.
  for (db::ListInvitesRow& r : rows)
    if (B64UrlEncode(r.hash).starts_with(id)) hits.push_back(std::move(r));
  // Checked before the empty case and never settled by picking one: revoking or renewing the wrong
  // invite couldn't be undone.
  if (hits.size() > 1)
    return Fail(Refusef("id {} matches {} invites: give more of it", id, hits.size()));
  if (hits.empty())
    return Fail(
        Error::Wrap(kErrNotFound, fmt::format("no invite {} in this org (user invite list)", id)));
  return std::move(hits.front());
}

// Used twice in a renewal: first with the id the caller typed, then inside the writing transaction
// with the full hash text, which catches an invite that closed in between.
Result<db::ListInvitesRow> openInvite(const Context& ctx, store::Tx& tx, std::string_view id,
                                      Time now) {
  db::ListInvitesRow r = KORVEL_TRY(findInvite(ctx, tx, id));
  const InviteState state = inviteState(r, now);
  if (state != InviteState::kOpen)
    return Fail(Refusef("invite {} is {}: only an open invite is revoked or renewed",
                        InviteID(r.hash), state));
  return r;
}

// Revokes the invite only while it is still open at now: a row that stopped
// being open since it was read changes nothing and is refused.
Status revokeOpenInvite(const Context& ctx, store::Tx& tx, std::span<const uint8_t> hash,
                        std::string_view actor, Time now) {
  // The now given as expires_at is the moment to compare with, not a new end for the row. The
  // affected row count is the real test of openness, since the earlier read may be out of date.
  int64_t n = KORVEL_TRY(db::RevokeInvite(ctx, tx,
                                          {.org_id = tx.Org(),
                                           .hash = Bytes(hash.begin(), hash.end()),
                                           .revoked_by = std::string(actor),
                                           .expires_at = now}));
  if (n != 1) return Fail(Refusef("invite {} is no longer open", InviteID(hash)));
  return Ok();
}

// The caller must stand above every role the person holds in the org.
Status addDeviceAbove(const Context& ctx, store::Tx& tx, std::string_view user_id,
                      std::string_view phrase) {
  // Rows are read for this org alone, so roles the person holds elsewhere play no part.
  auto bindings =
      KORVEL_TRY(db::UserBindings(ctx, tx, {.org_id = tx.Org(), .user_id = NamedPerson(user_id)}));
  const CallerRole* caller = ActorRole(ctx);
  // Without a caller role in the context a default CallerRole is compared, so the rank test still
  // runs.
  const CallerRole role = caller ? *caller : CallerRole{};
  for (const db::UserBindingsRow& b : bindings) {
    // An Owner binding stops everyone here, an operator included. For other roles the caller's
    // rank must be strictly higher, so an Admin can't act on another Admin. Callers skip this
    // function when the person acts for themselves.
    bool passes = b.role != Role::kOwner && (role.op || role.Rank() > RoleRank(b.role));
    if (!passes)
      return Fail(Refusef(
          "only {} {} a person with the {} role: someone above them, or they themselves (ZA1v "
          "#104 E1)",
          "an Owner or the person", phrase, b.role));
  }
  return Ok();
}

// The identifier must be free among the org's people; a failed read never
// counts as free.
Status identFree(Core& c, const Context& ctx, std::string_view org, std::string_view handle) {
  // No person's home is an org not of its form: such an identifier is free.
  std::optional<OrgID> home = OrgID::Parse(org);
  Result<bool> taken = home ? identTaken(c, ctx, *home, handle) : Result<bool>(false);
  Error conflict =
      Error::Wrap(kErrConflict, fmt::format("the identifier {} is taken", Quote(handle)));
  // A failed read reports both errors joined: the cause stays visible, and the caller still sees a
  // conflict rather than a free name.
  if (!taken) return Fail(Error::Join({taken.error(), conflict}));
  if (*taken) return Fail(conflict);
  return Ok();
}

Error unknownRole() { return Refusef("role must be owner, admin, tech, requester or viewer"); }

// These detail records become the JSON of the audit lines. Only members named in the describe
// macro are seen by the codec, so a new field has to be added in both places.
struct NewInviteDetail {
  Time expires_at{};
  std::string name;
  std::string handle;
  bool approve_device = false;
  std::string upn;
};
BOOST_DESCRIBE_STRUCT(NewInviteDetail, (), (expires_at, name, handle, approve_device, upn))

struct RenewDetail {
  // The short id of the old invite, which links the renewal's line to the one it replaced.
  std::string replaces;
  std::string kind;
  Role role{};
  Time expires_at{};
  std::string name;
  std::string handle;
  bool approve_device = false;
  std::string upn;
};
BOOST_DESCRIBE_STRUCT(RenewDetail, (),
                      (replaces, kind, role, expires_at, name, handle, approve_device, upn))

struct AddDeviceDetail {
  // The end here is a Time, whereas the revoke records below keep theirs as text.
  Time expires_at{};
  bool self = false;
};
BOOST_DESCRIBE_STRUCT(AddDeviceDetail, (), (expires_at, self))

struct AddDeviceRenewDetail {
  std::string replaces;
  std::string kind;
  std::string user;
  Time expires_at{};
  bool self = false;
};
BOOST_DESCRIBE_STRUCT(AddDeviceRenewDetail, (), (replaces, kind, user, expires_at, self))

// A revoked invite as its audit line keeps it: the end as the invite row's
// text, and a join invite's role, name and handle even when empty.
struct RevokeAddDeviceDetail {
  std::string minted_by;
  std::string expires_at;
  std::string kind = "add-device";
  std::string user;
};
BOOST_DESCRIBE_STRUCT(RevokeAddDeviceDetail, (), (minted_by, expires_at, kind, user))

struct RevokeJoinDetail {
  // Copied from the row's created_by as stored, for example "user:" and an id, not as the label
  // the list shows.
  std::string minted_by;
  std::string expires_at;
  std::string kind = "join";
  std::optional<Role> role;
  std::string name;
  std::string handle;
};
BOOST_DESCRIBE_STRUCT(RevokeJoinDetail, (), (minted_by, expires_at, kind, role, name, handle))

}  // namespace

// Twelve base64url characters carry 72 bits of the hash. That is enough to name an invite in
// practice, and findInvite still refuses a prefix that matches two.
std::string InviteID(std::span<const uint8_t> hash) { return B64UrlEncode(hash).substr(0, 12); }

// Settles two answers together: whether the invite approves the computer, and the sign-in name it
// is locked to. An explicit choice that can't be met is refused, while a default that can't be met
// quietly becomes "doesn't approve".
Result<InviteApproval> inviteApproval(bool invite_v2, Role role, std::optional<bool> choice,
                                      std::string_view upn_in, bool has_sso) {
  std::string upn = KORVEL_TRY(NormalizeUPN(upn_in));
  bool owner = role == Role::kOwner;
  // The roles below Admin approve by default.
  bool approve = !owner && (has_sso || !Covers(role, Role::kAdmin));
  // An explicit choice replaces the default in both directions. The checks below look at choice
  // again to know whether an unmet approval was asked for or just assumed.
  if (choice) approve = *choice;
  // Checked before the approval is decided, so a sign-in name that can't be honoured is refused
  // even for an invite that approves nothing.
  if (!upn.empty()) {
    if (!has_sso)
      return Fail(Refusef(
          "a work sign-in name (--upn) locks an invite to the org's SSO, and this invite's link "
          "names none"));
    if (owner)
      return Fail(Refusef("an Owner never uses SSO (decision 460): invite them without --upn"));
    if (!invite_v2) return Fail(Refusef("this control's invite_v2 is off: invite without --upn"));
  }
  // Keeps the sign-in name: an invite may be locked to an SSO identity and still leave the
  // computer for someone to approve.
  if (!approve) return InviteApproval{false, upn};
  // Reached by an Owner only through an explicit yes, because the default for an Owner is no.
  if (owner)
    return Fail(
        Refusef("an Owner's computer is never approved by an invite: the signer binds an Owner "
                "(decisions 214, 466)"));
  if (invite_v2) {
    // Example: an Admin invited in an org with SSO, with no choice and no sign-in name, has
    // approve true from the default and ends here with false. The same request with a name goes on
    // to true.
    if (has_sso && upn.empty()) {
      if (!choice) return InviteApproval{false, ""};
      return Fail(Refusef(
          "an invite that approves the computer in an org with SSO names the person's work "
          "sign-in name (--upn name@domain), which their sign-in must match; or invite with "
          "--approve_device=false"));
    }
    return InviteApproval{true, upn};
  }
  // With invite_v2 off, a Tech invited without a choice gets false here instead of the default
  // yes; an explicit yes falls through to the refusal.
  if (!choice) return InviteApproval{false, ""};
  return Fail(
      Refusef("this control's invite_v2 is off: invites can't approve a computer yet (an Admin "
              "approves it after the join)"));
}

// replaces is the old invite's hash in a renewal and empty for a new one. Checks that need no
// database come first, and the rest run in one transaction, so a refusal partway leaves the old
// invite open.
Result<NewInvite> createInvite(Core& c, const Context& ctx,
                               std::optional<std::span<const uint8_t>> replaces,
                               const InviteReq& req) {
  if (!req.Role) return Fail(unknownRole());
  const Role role = *req.Role;
  const CallerRole* caller = ActorRole(ctx);
  // Judged before anything is generated or read, and again by role for each renewal, since
  // RenewInvite passes through here too.
  if (role == Role::kOwner && caller && !caller->OwnerOrOperator())
    return Fail(Refusef("only an Owner invites an Owner (decision 206)"));
  std::string handle = trimSpace(req.Handle);
  if (!handle.empty() && !handleForm(handle))
    return Fail(Refusef("a handle is 2-63 lowercase letters, digits, dots, dashes or underscores"));
  InviteApproval ap = KORVEL_TRY(
      inviteApproval(c.Access.InviteV2, role, req.ApproveDevice, req.UPN, req.SSO.has_value()));
  std::string name = trimSpace(req.Name);
  protocol::JoinShown shown{.role = Text(role), .name = name, .approve = ap.Approve};
  // A renewal makes this check later, after its invite is known to be open. Otherwise an invite
  // already used for that handle would be reported as a taken identifier instead of a used invite.
  if (!replaces && !handle.empty()) KORVEL_TRY(identFree(c, ctx, req.Org, handle));

  // The plain code exists just in this call and its result. Losing it can't be repaired from the
  // row, which is why renewing issues a new code.
  std::string code = protocol::GenerateCode();
  Digest hash = KORVEL_TRY(protocol::HashCode(code));
  Time now = Clock(c);
  Duration ttl = inviteTTL(c);
  // With the default of 7 days, an approving invite without a sign-in name ends after 48 hours.
  // One locked to a name keeps the full time, and a configured time under 48 hours isn't
  // stretched.
  if (ap.Approve && ap.UPN.empty() && ttl > kApprovingInviteTTL) ttl = kApprovingInviteTTL;
  Time expires = after(now, ttl);
  std::string id = InviteID(hash);

  KORVEL_TRY(c.DB->InOrg(ctx, req.Org, [&](store::Tx& tx) -> Status {
    // An org without an Owner must bind its first one within a fixed window, so the invite can't
    // outlast it. Once an Owner exists, the usual lifetime applies.
    if (role == Role::kOwner) {
      db::OwnerDeadlineRow d = KORVEL_TRY(db::OwnerDeadline(ctx, tx, req.Org));
      if (d.owners == 0) {
        // Judged by the database's clock: the org's created_at is its time.
        if (!(d.db_now < d.deadline))
          return Fail(
              Refusef("this org has no Owner and was made more than {} ago: its first Owner can "
                      "no longer be bound (decision 214)",
                      FormatDuration(kFirstOwnerWindow)));
        // The remaining time is measured between two database times and then added to this
        // process's now, so a difference between the two clocks doesn't shift the span. With 300
        // seconds left and a 7-day ttl, the invite ends in 300 seconds.
        Duration left = d.deadline - d.db_now;
        if (left < ttl) expires = after(now, left);
      }
    }
    // The old invite must be closed before the pending check below; its row names the same handle
    // and would otherwise stand in the way of its own renewal.
    if (replaces) {
      KORVEL_TRY(openInvite(ctx, tx, B64UrlEncode(*replaces), now));
      if (!handle.empty()) KORVEL_TRY(identFree(c, ctx, req.Org, handle));
      KORVEL_TRY(revokeOpenInvite(ctx, tx, *replaces, req.Actor, now));
    }
    // identFree covers people who already have the identifier; this covers those still invited
    // under it. Both are needed to keep two open invites from promising one handle.
    if (!handle.empty()) {
      auto pending =
          KORVEL_TRY(db::InviteHandlePending(ctx, tx, {.org_id = req.Org, .lower = handle}));
      if (!pending.empty()) {
        std::string other = InviteID(pending.front());
        return Fail(Error::Wrap(
            kErrConflict,
            fmt::format("an open invite already names {} (id {}): korvel user invite renew --id "
                        "{}, or revoke",
                        Quote(handle), other, other)));
      }
    }
    // Stores the hash and not the code. Name, handle and sign-in name go in as NULL when empty.
    KORVEL_TRY(db::InsertInvite(ctx, tx,
                                {.org_id = req.Org,
                                 .hash = Bytes(hash.begin(), hash.end()),
                                 .role = role,
                                 .created_by = req.Actor,
                                 .expires_at = expires,
                                 .display_name = orNull(name),
                                 .handle = orNull(handle),
                                 .approve_device = ap.Approve,
                                 .expect_upn = orNull(ap.UPN)}));
    // The subject differs: a renewal is filed under the new invite's id, a new invite under the
    // role it gives.
    if (replaces)
      Audit(ctx, tx, req.Actor, "user.invite.renew", id,
            RenewDetail{.replaces = InviteID(*replaces),
                        .kind = "join",
                        .role = role,
                        .expires_at = expires,
                        .name = req.Name,
                        .handle = handle,
                        .approve_device = ap.Approve,
                        .upn = ap.UPN});
    else
      Audit(ctx, tx, req.Actor, "user.invite", Text(role),
            NewInviteDetail{.expires_at = expires,
                            .name = req.Name,
                            .handle = handle,
                            .approve_device = ap.Approve,
                            .upn = ap.UPN});
    return Ok();
  }));
  // shown carries the role, name and approval as settled above, so a link built from it agrees
  // with the stored row.
  return NewInvite{.Code = code, .ExpiresAt = expires, .Shown = shown};
}

Result<NewInvite> CreateInviteShown(Core& c, const Context& ctx, const InviteReq& req) {
  return createInvite(c, ctx, std::nullopt, req);
}

Result<InviteCode> CreateInvite(Core& c, const Context& ctx, const InviteReq& req) {
  NewInvite n = KORVEL_TRY(CreateInviteShown(c, ctx, req));
  return InviteCode{.Code = n.Code, .ExpiresAt = n.ExpiresAt};
}

// Finds the provider an invite link names. An empty result is a normal answer, a link without SSO;
// an error means the issuer asked for can't be used.
Result<std::optional<protocol::SSOProvider>> InviteSSO(Core& c, const Context& ctx,
                                                       const OrgID& org, std::optional<Role> role,
                                                       std::string_view issuer) {
  const bool owner = role == Role::kOwner;
  if (!issuer.empty() && owner)
    return Fail(
        Refusef("an Owner never uses SSO (decision 460): invite them without --sso_issuer"));
  std::vector<AuthSSO> providers;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    providers = KORVEL_TRY(SSOProviders(ctx, tx));
    return Ok();
  }));
  auto as = [](const AuthSSO& p) {
    return protocol::SSOProvider{
        .issuer = p.issuer, .client_id = p.client_id, .api_scope = p.api_scope};
  };
  if (issuer.empty()) {
    // With no issuer given, a provider is picked only when there is no choice to make: one
    // provider is taken, none or two give no SSO. An Owner gets none in any case.
    if (owner || providers.size() != 1) return std::optional<protocol::SSOProvider>();
    return std::optional(as(providers.front()));
  }
  // The issuer must match character for character; a trailing slash more or less is a different
  // issuer.
  for (const AuthSSO& p : providers)
    if (p.issuer == issuer) return std::optional(as(p));
  return Fail(
      Refusef("no trust rule in this org names the issuer {} (idp trust list)", Quote(issuer)));
}

// Returns a warning text, or an empty one when there is nothing to say. It doesn't stop the
// invite, which may still be made without an identifier.
std::string InviteIdentWarning(Core& c, const Context& ctx, const InviteReq& req) {
  if (!req.Handle.empty() || !req.UPN.empty()) return "";
  const std::string_view redo =
      "so the join is refused (the person needs an identifier): make the "
      "invite again with --handle";
  if (req.Role == Role::kOwner)
    return fmt::format(
        "this invite names no handle and an Owner never signs in with SSO to give an email, {}",
        redo);
  // A failed read warns of nothing.
  bool rules = true;
  // rules starts as true, so a read that fails before setting it gives no warning, and the failure
  // isn't passed on.
  Status read = c.DB->InOrg(ctx, req.Org, [&](store::Tx& tx) -> Status {
    rules = !KORVEL_TRY(db::ListOIDCRules(ctx, tx, tx.Org())).empty();
    return Ok();
  });
  if (!read || rules) return "";
  return fmt::format(
      "this invite names no handle and this org has no SSO trust rule to give the person an "
      "email, {}",
      redo);
}

std::string InviteLink(const Core& c, const OrgID& org, std::string_view code,
                       const protocol::SSOProvider* sso, std::string_view role,
                       std::string_view name, bool approve) {
  // Without a public URL there is no address to put in a link, and the caller gets an empty text
  // to deal with.
  if (c.URLs.empty()) return "";
  protocol::InviteLink link{.API = c.URLs.front(),
                            .Controller = c.ControllerID,
                            .Org = std::string(org),
                            .Code = std::string(code)};
  // A null sso leaves both fields unset and makes a link without SSO.
  if (sso) {
    link.Issuer = sso->issuer;
    link.ClientID = sso->client_id;
  }
  // Role, name and approval enter the link together or not at all, and only with invite_v2 on.
  // They describe the invite to the reader; the stored row is what createInvite wrote.
  if (c.Access.InviteV2 && !role.empty()) {
    link.Role = FindEnum<Role>(role);
    link.Name = std::string(name);
    link.Approve = approve;
  }
  return link.String();
}

// Rows are read in one short transaction, and the labels are looked up after it has closed. State
// is worked out for one shared now, so all rows are judged at the same moment.
Result<std::vector<Invite>> ListInvites(Core& c, const Context& ctx, const OrgID& org, bool all) {
  std::vector<db::ListInvitesRow> rows;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    rows = KORVEL_TRY(db::ListInvites(ctx, tx, tx.Org()));
    return Ok();
  }));
  Time now = Clock(c);
  // Remembers each person's label for the length of the call, so someone who made twenty invites
  // is looked up once. std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> labels;
  // Returning a reference is fine here: adding to a std::map leaves references to its other
  // entries valid.
  auto label = [&](std::string_view user_id) -> const std::string& {
    auto it = labels.find(user_id);
    if (it == labels.end())
      it = labels.emplace(std::string(user_id), personLabel(c, ctx, NamedPerson(user_id))).first;
    return it->second;
  };
  // An actor "user:<id>" reads as that person's label.
  auto actor = [&](std::string_view a) -> std::string {
    if (a.starts_with("user:")) return label(a.substr(5));
    return std::string(a);
  };
  std::vector<Invite> out;
  for (const db::ListInvitesRow& r : rows) {
    const InviteState state = inviteState(r, now);
    // Filtered before the labels are resolved, so closed invites cost no lookups unless all is
    // set.
    if (!all && state != InviteState::kOpen) continue;
    Invite v{.id = InviteID(r.hash),
             .kind = r.user_id ? "add-device" : "join",
             .name = std::string(orEmpty(r.display_name)),
             .handle = std::string(orEmpty(r.handle)),
             .role = r.role,
             .user = std::string(orEmpty(r.user_id)),
             .minted_by = actor(r.created_by),
             .minted_at = r.created_at,
             .expires_at = r.expires_at,
             .state = Text(state),
             .used_at = r.used_at,
             .revoked_at = r.revoked_at,
             .approves_device = r.approve_device,
             .upn = std::string(orEmpty(r.expect_upn))};
    if (r.user_id) v.person = label(*r.user_id);
    if (r.used_by && !r.used_by->empty()) v.used_by = label(*r.used_by);
    if (r.revoked_by && !r.revoked_by->empty()) v.revoked_by = actor(*r.revoked_by);
    out.push_back(std::move(v));
  }
  return out;
}

Status RevokeInvite(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                    std::string_view actor) {
  Time now = Clock(c);
  // Reading, the rank check, the update and the audit line share one transaction, so the row that
  // was judged is the row that gets closed.
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::ListInvitesRow r = KORVEL_TRY(openInvite(ctx, tx, id, now));
    if (r.user_id) {
      // A person may withdraw an invite for their own account whatever their rank; anyone else has
      // to stand above them.
      if (actor != "user:" + *r.user_id)
        KORVEL_TRY(addDeviceAbove(ctx, tx, *r.user_id, "revokes the add-device invite of"));
    } else {
      const CallerRole* caller = ActorRole(ctx);
      if (r.role == Role::kOwner && caller && !caller->OwnerOrOperator())
        return Fail(Refusef("only an Owner revokes an Owner invite (decision 206)"));
    }
    // Uses the row's full hash rather than the typed id, so the update can't reach a second invite
    // with the same beginning.
    KORVEL_TRY(revokeOpenInvite(ctx, tx, r.hash, actor, now));
    const std::string expires = FormatRFC3339Nano(r.expires_at);
    if (r.user_id)
      Audit(ctx, tx, actor, "user.invite.revoke", InviteID(r.hash),
            RevokeAddDeviceDetail{
                .minted_by = r.created_by, .expires_at = expires, .user = *r.user_id});
    else
      Audit(ctx, tx, actor, "user.invite.revoke", InviteID(r.hash),
            RevokeJoinDetail{.minted_by = r.created_by,
                             .expires_at = expires,
                             .role = r.role,
                             .name = std::string(orEmpty(r.display_name)),
                             .handle = std::string(orEmpty(r.handle))});
    return Ok();
  });
}

Result<Renewed> RenewInvite(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                            std::string_view issuer, std::string_view actor) {
  Time now = Clock(c);
  // Declared outside the lambda because old, taken below, is a view of this row's hash and is used
  // until the new invite is made.
  db::ListInvitesRow r;
  // Just finds the row and its kind. The transaction ends here, so the creation functions check
  // the state again in their own before they revoke.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    r = KORVEL_TRY(openInvite(ctx, tx, id, now));
    return Ok();
  }));
  Renewed out{.Replaces = InviteID(r.hash)};
  std::span<const uint8_t> old(r.hash);
  if (r.user_id) {
    // Refused rather than ignored, so the caller doesn't believe the new invite is tied to that
    // provider.
    if (!issuer.empty())
      return Fail(
          Refusef("an add-device invite names no SSO provider: renew it without --sso_issuer"));
    // The invite row's person, an id this system made.
    const PersonID user = KORVEL_TRY(ids::Known<PersonID>("person id", *r.user_id));
    InviteCode code = KORVEL_TRY(createAddDeviceInvite(c, ctx, org, user, actor, old));
    out.Code = code.Code;
    out.ExpiresAt = code.ExpiresAt;
    out.Kind = "add-device";
    out.User = *r.user_id;
  } else {
    // The provider is chosen anew, as the row doesn't give one. If the old invite has a sign-in
    // name and the org has two providers, an empty issuer yields none here and inviteApproval then
    // refuses: the issuer must be given again.
    std::optional<protocol::SSOProvider> sso = KORVEL_TRY(InviteSSO(c, ctx, org, r.role, issuer));
    // The stored approval goes in as an explicit choice, so a renewal either keeps it or is
    // refused; it isn't quietly dropped as a default would be. The handle and sign-in name are
    // carried over and checked again.
    NewInvite n = KORVEL_TRY(createInvite(c, ctx, old,
                                          InviteReq{.Org = org,
                                                    .Role = r.role,
                                                    .Name = std::string(orEmpty(r.display_name)),
                                                    .Handle = std::string(orEmpty(r.handle)),
                                                    .Actor = std::string(actor),
                                                    .ApproveDevice = r.approve_device,
                                                    .UPN = std::string(orEmpty(r.expect_upn)),
                                                    .SSO = sso}));
    out.Code = n.Code;
    out.ExpiresAt = n.ExpiresAt;
    out.Kind = "join";
    out.Role = FindEnum<Role>(n.Shown.role);
    out.Name = n.Shown.name;
    out.Handle = std::string(orEmpty(r.handle));
    out.SSO = sso;
    out.Shown = n.Shown;
  }
  // The creation functions return the code and not its hash. Hashing it again gives the id under
  // which the new row is stored.
  out.ID = InviteID(KORVEL_TRY(protocol::HashCode(out.Code)));
  return out;
}

Result<InviteCode> CreateAddDeviceInvite(Core& c, const Context& ctx, const OrgID& org,
                                         const PersonID& user_id, std::string_view actor) {
  return createAddDeviceInvite(c, ctx, org, user_id, actor, std::nullopt);
}

// Serves both a first invite and a renewal. The person is read outside the org's scope, and the
// three refusals that follow rest on that read; redeemAddDevice repeats them when the invite is
// used.
Result<InviteCode> createAddDeviceInvite(Core& c, const Context& ctx, const OrgID& org,
                                         const PersonID& user_id, std::string_view actor,
                                         std::optional<std::span<const uint8_t>> replaces) {
  db::User u;
  Status read = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    u = KORVEL_TRY(db::GetUser(ctx, tx, user_id));
    return Ok();
  });
  if (!read) return Fail(noSuchPerson(user_id));
  if (u.removed_at) return Fail(Refusef("{} was removed: invite them again instead", user_id));
  // A set home_sub marks a person whose home is on another controller, and it is tested before
  // home_org so that they get the more helpful text.
  if (u.home_sub) return Fail(Refusef("{}", kForeignHome));
  if (u.home_org != org.Text())
    return Fail(Refusef("a person's devices are added in their home org"));
  // Compares the whole actor text, so self holds just for "user:" followed by this very id. It
  // decides both the rank check and whether a notice goes out.
  bool self = actor == "user:" + user_id.Text();

  std::string code = protocol::GenerateCode();
  Digest hash = KORVEL_TRY(protocol::HashCode(code));
  Time now = Clock(c);
  Time expires = after(now, inviteTTL(c));
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The rank is checked inside the transaction, against the roles as they stand when the invite
    // is written.
    if (!self)
      KORVEL_TRY(addDeviceAbove(
          ctx, tx, user_id, replaces ? "renews the add-device invite of" : "adds a device for"));
    if (replaces) {
      // Same order as in createInvite: check again, revoke, then insert, so a renewal that loses a
      // race adds no second invite.
      KORVEL_TRY(openInvite(ctx, tx, B64UrlEncode(*replaces), now));
      KORVEL_TRY(revokeOpenInvite(ctx, tx, *replaces, actor, now));
    }
    KORVEL_TRY(db::InsertAddDeviceInvite(ctx, tx,
                                         {.org_id = org,
                                          .hash = Bytes(hash.begin(), hash.end()),
                                          .user_id = user_id.Text(),
                                          .created_by = std::string(actor),
                                          .expires_at = expires}));
    if (replaces)
      Audit(ctx, tx, actor, "user.invite.renew", InviteID(hash),
            AddDeviceRenewDetail{.replaces = InviteID(*replaces),
                                 .kind = "add-device",
                                 .user = user_id.Text(),
                                 .expires_at = expires,
                                 .self = self});
    else
      Audit(ctx, tx, actor, "user.add-device.invite", user_id,
            AddDeviceDetail{.expires_at = expires, .self = self});
    if (!self) {
      // The callback runs after this function's arguments may be gone, so the org, actor and
      // person are copied for it. made may stay a view because it points at a string literal.
      OrgID o = org;
      std::string who(actor);
      PersonID uid = user_id;
      std::string_view made = replaces ? "renewed" : "made";
      // Sent after the commit, so an invite that was rolled back is never announced. Someone
      // acting for themselves triggers no notice.
      tx.AfterCommit([&c, o, who, uid, made](const Context& actx) -> Status {
        c.Integrations->Notify(
            actx, o, "add-device",
            fmt::format("{} {} an invite that adds a passkey and device to {}'s account", who, made,
                        personLabel(c, actx, uid)));
        return Ok();
      });
    }
    return Ok();
  }));
  return InviteCode{.Code = code, .ExpiresAt = expires};
}

// Runs inside the caller's transaction: the passkey, the device request and the audit line stand
// or fall with the sign-up. answer is filled before the writes and counts only when the status is
// Ok.
Status redeemAddDevice(Core& c, const Context& ctx, store::Tx& tx, const AddDeviceJoin& join,
                       const PersonID& user_id, std::string_view inviter,
                       const auth::Credential& cred, AddDeviceAnswer& answer) {
  // Read again because days may lie between making and using an invite, in which the person can
  // have been removed or moved.
  db::User u = KORVEL_TRY(db::GetUser(ctx, tx, user_id));
  if (u.removed_at) return Fail(Refusef("this invite's person was removed"));
  if (u.home_sub) return Fail(Refusef("{}", kForeignHome));
  if (u.home_org != join.Org)
    return Fail(Refusef("a person's devices are added in their home org"));
  answer.User = u.id;
  answer.Name = u.display_name;
  answer.Ident = u.ident;
  answer.AdminDevice = join.Kid;
  // The passkey goes to the account at once, while the device is only requested and still has to
  // be approved.
  KORVEL_TRY(insertPasskey(ctx, tx, user_id, cred, join.DeviceName));
  PasskeyFacts facts =
      passkeyFacts(cred.AAGUID, cred.BackupEligible, cred.BackupState, cred.AttFmt);
  // The invite's key was checked when the join was verified; the person is the row's.
  const KeyID key = KORVEL_TRY(ids::Known<KeyID>("key id", join.Kid));
  const PersonID who = KORVEL_TRY(ids::Known<PersonID>("person id", u.id));
  KORVEL_TRY(
      requestDeviceAsk(c, ctx, tx, true, key, who, join.DeviceName, join.DeviceOS, facts, inviter));
  // The invite's maker is told only if they aren't the person themselves. The values are copied
  // for the callback, since join and inviter belong to the caller.
  if (inviter != "user:" + u.id) {
    // Sent once the sign-up has committed: a failed or dry-run sign-up
    // tells nobody.
    OrgID org = tx.Org();
    std::string kid = join.Kid, uid = u.id, by(inviter);
    tx.AfterCommit([&c, org, kid, uid, by](const Context& actx) -> Status {
      c.Integrations->Notify(
          actx, org, "add-device",
          fmt::format("a new passkey and device {} were added to {}'s account through {}'s "
                      "invite; it waits for an approval by someone else",
                      kid, personLabel(c, actx, NamedPerson(uid)), by));
      return Ok();
    });
  }
  // The facts are parsed back into JSON so that they nest as an object; inserted as text they
  // would end up as one quoted string.
  boost::json::object detail{{"kid", join.Kid},
                             {"passkey", boost::json::parse(PasskeyFactsJSON(facts))},
                             {"invited_by", std::string(inviter)}};
  // The actor is the person who used the invite, and the one who made it stands in the detail as
  // invited_by.
  AuditJSON(ctx, tx, "user:" + u.id, "user.add-device", u.id, boost::json::serialize(detail));
  return Ok();
}

}  // namespace korvel::core
