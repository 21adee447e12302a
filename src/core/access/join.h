// The steps of a join by invite that sign-up runs around its transaction:
// the challenge the new passkey signs, the proof of the computer's machine
// key, whether the person writes in another org, the same-TPM check, the
// device rows of the join and the Admins' alert after it; and the Admins'
// list of recent joins; and the records of the sign-up request and answer
// they work on. Safe from any thread; the device rows go in the
// caller's org transaction.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/admin_device_state.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/tech_device_state.h"
#include "base/timefmt.h"
#include "core/access/owner_bind.h"
#include "core/access/same_tpm.h"
#include "core/core.h"
#include "core/identity/people.h"
#include "core/registry/approval.h"
#include "protocol/join.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "signer/trust/bind_owner_records.h"
#include "store/conn.h"

namespace korvel::store {
class Tx;
}
namespace korvel::protocol {
struct Verified;
struct JoinTech;
}  // namespace korvel::protocol
namespace korvel::auth {
struct OIDCClaims;
}

namespace korvel::core {

// The body of an "admin-signup" request.
struct SignupReq : protocol::ReqCommon {
  std::string invite;
  std::string email;
  json::RawJson registration;  // the WebAuthn credential-creation response
  std::string device_name;
  std::string device_os;
  std::string key_kind;  // "tpm", "software" or "browser"
  Bytes user_handle;
  std::optional<SSOProof> sso;
  std::optional<protocol::NewOrgReq> new_org;                 // refused here
  std::optional<std::vector<protocol::Acceptance>> accepted;  // refused here
  int64_t v = 0;
  std::optional<protocol::JoinShown> shown;  // v 2
  std::optional<protocol::JoinTech> tech;    // v 2
  static constexpr std::array<std::string_view, 11> kJsonOmitEmpty{
      "invite", "email",   "device_name", "device_os", "key_kind", "user_handle",
      "sso",    "new_org", "accepted",    "shown",     "tech"};

  // Set only by a self-serve sign-up, never read from the wire: the
  // acceptances it checked, and its replacement passkey challenge.
  std::vector<protocol::Acceptance> Accepted;
  std::optional<Bytes> Challenge;
};
BOOST_DESCRIBE_STRUCT(SignupReq, (protocol::ReqCommon),
                      (invite, email, registration, device_name, device_os, key_kind, user_handle,
                       sso, new_org, accepted, v, shown, tech))

struct SignupResp {
  std::string org;
  std::string user;
  std::string name;
  std::string ident;
  std::string role;
  std::string admin_device;
  std::optional<AdminDeviceStatus> admin_device_state;  // none without an admin device
  std::string tech_device;
  std::optional<TechDeviceStatus> tech_device_state;  // none without a tech device
  std::string fallback;
  std::string handle;
  std::optional<PendingBind> pending;
  std::optional<signer::BindOwnerResp> owner;
  std::string session;  // shown only here
  std::optional<Time> expires_at;
  std::optional<OwnerApprovalReq> register_;  // a self-serve org's registry filing
  std::string register_error;
  static constexpr std::array<std::string_view, 13> kJsonOmitEmpty{
      "org",           "admin_device",      "admin_device_state",
      "tech_device",   "tech_device_state", "fallback",
      "handle",        "pending",           "owner",
      "session",       "expires_at",        "register",
      "register_error"};
};
BOOST_DESCRIBE_STRUCT(SignupResp, (),
                      (org, user, name, ident, role, admin_device, admin_device_state, tech_device,
                       tech_device_state, fallback, handle, pending, owner, session, expires_at,
                       register_, register_error))

// The challenge the passkey registration must sign: the request nonce's
// (or a self-serve replacement) for v 0 and 1, the join challenge over
// the card, the keys and the SSO account for v 2. Claims may be null.
Result<Bytes> joinChallenge(const Core& c, const protocol::Verified& req,
                            const auth::OIDCClaims* claims, const SignupReq& body);

// The v 2 request's machine key, proven to sign for this org, console key
// and request.
Result<protocol::PublicKey> joinMachineKey(const protocol::Verified& req, const SignupReq& body);

// The machine key of tech, proven to sign for this org, console key and
// nonce; label ("join" or "link") names the step in the refusals. org as
// the request named it: the signed statement holds its text, checked
// before the store sees it.
Result<protocol::PublicKey> machineKeyProof(const NamedOrg& org, const protocol::PublicKey& console,
                                            std::string_view nonce, const protocol::JoinTech& tech,
                                            std::string_view label);

// Whether another org here that trusts the claims' issuer accepts the same
// ID token for the same subject with a rule (no home, or this org as home)
// of requester rank or above. No claims: false. org is none for a request's
// text not of its form (which no stored org or rule names).
Result<bool> writesElsewhere(Core& c, const Context& ctx, const std::optional<OrgID>& org,
                             const auth::OIDCClaims* claims, std::string_view id_token,
                             std::string_view nonce);

// The same-TPM check of Access.
SameTPMResult joinSameTPM(const Core& c, const SameTPMInput& in);

// What sign-up hands to the device rows of its join.
struct JoinRecord {
  const SignupReq* req = nullptr;
  bool approve = false;  // the join approves the computer now
  bool tpm_ok = false;   // the same-TPM check said OK
  std::string inviter;   // the invite's creator (an audit actor)
  std::string join_id;   // v 2; empty otherwise
  PasskeyFacts facts;    // the new passkey's
  SignupResp* answer = nullptr;
};

// Files the computer's keys for the person in the org transaction: the
// signing key as an admin-device request when the person writes, the
// machine key (when given) as a tech device, each approved by the inviter
// when the join approves. True when the computer was approved.
Result<bool> joinDevices(Core& c, const Context& ctx, store::Tx& tx, const protocol::Verified& req,
                         const PersonID& user_id, const std::optional<protocol::PublicKey>& machine,
                         bool writes, JoinRecord& rec);

// The subject of a pending tech device's "tech-device" approval; name and
// join are empty when the filing had none.
struct techSubject {
  std::string kid;
  std::string user;
  std::string name;
  std::string join;
};
BOOST_DESCRIBE_STRUCT(techSubject, (), (kid, user, name, join))

// The row, none when the store found none, or the read error.
template <class T>
Result<std::optional<T>> rowOrNone(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (Is(r.error(), store::kErrNoRows)) return std::optional<T>();
  return std::unexpected(r.error());
}

// Tells the org's Admins who joined, on which computer and in what state,
// after the commit (nothing without the Notify hook).
void joinAlert(Core& c, const Context& ctx, const OrgID& org, const SignupResp& answer,
               std::string_view computer, bool tpm_proven, std::string_view inviter);

// One invite join of the org's recent joins, for its Admins.
struct JoinRow {
  std::string user;
  std::string name;
  std::string ident;
  std::string role;
  Time at{};
  std::string invited_by;
  std::string computer;
  std::string kid;  // the machine key's, else the console key's
  std::string kid8;
  bool approved = false;  // the invite approved the computer
  std::optional<bool> tpm_proven;
  std::string admin_device;
  std::string admin_device_state;
  std::string tech_device;
  std::string tech_device_state;
  std::string join;
  bool removed = false;
  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{
      "admin_device", "admin_device_state", "tech_device", "tech_device_state", "join"};
};
BOOST_DESCRIBE_STRUCT(JoinRow, (),
                      (user, name, ident, role, at, invited_by, computer, kid, kid8, approved,
                       tpm_proven, admin_device, admin_device_state, tech_device, tech_device_state,
                       join, removed))

inline constexpr int kMaxJoinsListed = 500;

// The org's invite joins (never an Owner's) signed up at or after since,
// newest first, with the state their devices are in now. limit (1 to 500)
// counts sign-up audit lines before the others are left out, so fewer rows
// may come back. One read-only snapshot.
Result<std::vector<JoinRow>> ListJoins(Core& c, const Context& ctx, const OrgID& org, Time since,
                                       int limit);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::JoinRow>);
KORVEL_JSON_EXTERN(Marshal, korvel::core::JoinRow);
KORVEL_JSON_EXTERN(Marshal, korvel::core::SignupReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::SignupReq);
KORVEL_JSON_EXTERN(Marshal, korvel::core::SignupResp);
