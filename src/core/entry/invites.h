// Invites: the one-time human codes that bring a person into an org (a join
// invite naming the role, name and identifier) or put a new passkey and
// computer on an existing person's account (an add-device invite). Only the
// SHA-256 of a code is stored; the code is shown once. An invite is named by
// its id, the first 12 characters of the unpadded base64url text of that
// hash, or by any longer prefix of it. Every write runs in one org
// transaction with its audit line; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/role.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "protocol/answers.h"
#include "protocol/join.h"

namespace korvel::store {
class Tx;
}
namespace korvel::auth {
struct Credential;
}

namespace korvel::core {

struct Core;

// The invite id of a code's hash.
std::string InviteID(std::span<const uint8_t> hash);

// What a join invite is made from.
struct InviteReq {
  OrgID Org;
  std::optional<korvel::Role> Role;          // none: a text of no role, refused
  std::string Name;                          // may be empty when SSO will give it
  std::string Handle;                        // may be empty
  std::string Actor;                         // the inviter's audit actor
  std::optional<bool> ApproveDevice;         // absent: the role's default
  std::string UPN;                           // the work sign-in name the join must present
  std::optional<protocol::SSOProvider> SSO;  // the provider the link names
};

// A new code, shown once, and its end.
struct InviteCode {
  std::string Code;  // "XXXX-XXXX-XXXX"
  Time ExpiresAt{};
};

// A new join invite: its code, its end and what its card and link show.
struct NewInvite {
  std::string Code;
  Time ExpiresAt{};
  protocol::JoinShown Shown;
};

// Makes a join invite; with `replaces` (the 32-byte hash of an open invite)
// revokes that one and makes its replacement in the same transaction.
Result<NewInvite> createInvite(Core& c, const Context& ctx,
                               std::optional<std::span<const uint8_t>> replaces,
                               const InviteReq& req);

Result<InviteCode> CreateInvite(Core& c, const Context& ctx, const InviteReq& req);
Result<NewInvite> CreateInviteShown(Core& c, const Context& ctx, const InviteReq& req);

// The computer approval and the normalised work sign-in name of a new join
// invite, or a refusal.
struct InviteApproval {
  bool Approve = false;
  std::string UPN;
  bool operator==(const InviteApproval&) const = default;
};
Result<InviteApproval> inviteApproval(bool invite_v2, Role role, std::optional<bool> choice,
                                      std::string_view upn, bool has_sso);

// The SSO provider an invite's link names: none, the org's one provider, or
// the one of the asked issuer; a refusal for an Owner or an unknown issuer.
Result<std::optional<protocol::SSOProvider>> InviteSSO(Core& c, const Context& ctx,
                                                       const OrgID& org, std::optional<Role> role,
                                                       std::string_view issuer);

// The warning of a join invite that no sign-up can take: it names no
// handle or work sign-in name, and no SSO sign-in can give the person an
// email (an Owner never uses SSO; the org has no trust rule). Empty
// otherwise, and when the org's rules can't be read.
std::string InviteIdentWarning(Core& c, const Context& ctx, const InviteReq& req);

// The invite link text; empty when this control has no URL. Role, name and
// approval are carried only with invite_v2 on and a role given.
std::string InviteLink(const Core& c, const OrgID& org, std::string_view code,
                       const protocol::SSOProvider* sso, std::string_view role,
                       std::string_view name, bool approve);

// One invite as a listing shows it.
struct Invite {
  std::string id;
  std::string kind;  // "join" or "add-device"
  std::string name;
  std::string handle;
  std::optional<Role> role;  // none for an add-device invite
  std::string user;
  std::string person;
  std::string minted_by;
  Time minted_at{};
  Time expires_at{};
  std::string state;  // "open", "used", "revoked", "expired"
  std::string used_by;
  std::optional<Time> used_at;
  std::string revoked_by;
  std::optional<Time> revoked_at;
  bool approves_device = false;
  std::string upn;
  static constexpr std::array<std::string_view, 11> kJsonOmitEmpty{
      "name",       "handle",          "role", "user", "person", "used_by", "used_at", "revoked_by",
      "revoked_at", "approves_device", "upn"};
};
BOOST_DESCRIBE_STRUCT(Invite, (),
                      (id, kind, name, handle, role, user, person, minted_by, minted_at, expires_at,
                       state, used_by, used_at, revoked_by, revoked_at, approves_device, upn))

// The org's invites, newest first; only the open ones unless all.
Result<std::vector<Invite>> ListInvites(Core& c, const Context& ctx, const OrgID& org, bool all);

Status RevokeInvite(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                    std::string_view actor);

// An invite replaced by a fresh one of the same kind.
struct Renewed {
  std::string Code;  // shown once
  std::string ID;
  std::string Replaces;
  std::string Kind;                  // "join" or "add-device"
  std::optional<korvel::Role> Role;  // join invites only
  std::string Name;
  std::string Handle;
  std::string User;
  Time ExpiresAt{};
  std::optional<protocol::SSOProvider> SSO;  // join invites only
  std::optional<protocol::JoinShown> Shown;  // join invites only
};
Result<Renewed> RenewInvite(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                            std::string_view issuer, std::string_view actor);

// An add-device invite for a person of this home org.
Result<InviteCode> CreateAddDeviceInvite(Core& c, const Context& ctx, const OrgID& org,
                                         const PersonID& user_id, std::string_view actor);
// The same, replacing the open invite of the 32-byte hash when given.
Result<InviteCode> createAddDeviceInvite(Core& c, const Context& ctx, const OrgID& org,
                                         const PersonID& user_id, std::string_view actor,
                                         std::optional<std::span<const uint8_t>> replaces);

// What sign-up hands to an add-device redemption.
struct AddDeviceJoin {
  std::string Org;  // the request's org
  std::string Kid;  // the key that signed the request
  std::string DeviceName;
  std::string DeviceOS;
};
// What it fills in the sign-up answer.
struct AddDeviceAnswer {
  std::string User;
  std::string Name;
  std::string Ident;
  std::string AdminDevice;  // the signing key's id
};

// The rest of a sign-up with an add-device invite, in sign-up's org
// transaction: stores the new passkey (its user handle as cred carries it)
// for the invite's person, files the signing key as their pending admin
// device and audits user.add-device. The notice to the person goes out only
// after the commit.
Status redeemAddDevice(Core& c, const Context& ctx, store::Tx& tx, const AddDeviceJoin& join,
                       const PersonID& user_id, std::string_view inviter,
                       const auth::Credential& cred, AddDeviceAnswer& answer);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::Invite>);
KORVEL_JSON_EXTERN(Marshal, korvel::core::Invite);
