// The wire records of UnbindOwner and RotateOwner, apart from the
// operations so that control can call them without the signer's server
// headers. Plain values.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/approval.h"
#include "base/encoding.h"
#include "base/ids_json.h"
#include "base/json.h"

namespace korvel::signer {

// The body an Owner approves to remove another Owner.
struct OwnerUnbind {
  int64_t pv = 0;
  std::string op;  // "owner-unbind"
  std::string org;
  std::string user;
};
BOOST_DESCRIBE_STRUCT(OwnerUnbind, (), (pv, op, org, user))

struct UnbindOwnerReq {
  std::optional<OrgID> org;
  Bytes body;
  std::optional<auth::OwnerApproval> owner;
};
BOOST_DESCRIBE_STRUCT(UnbindOwnerReq, (), (org, body, owner))

struct UnbindOwnerResp {
  std::string user;
  std::string removed_by;  // "owner:<user id>", or "already" for a replay
  int64_t removed = 0;     // the rows deleted; 0 for a replay
};
BOOST_DESCRIBE_STRUCT(UnbindOwnerResp, (), (user, removed_by, removed))

// The compact JSON removal body {pv 1, op "owner-unbind", org, user}.
inline Bytes OwnerUnbindBody(const OrgID& org, std::string_view user) {
  return ToBytes(json::Marshal(
      OwnerUnbind{.pv = 1, .op = "owner-unbind", .org = org.Text(), .user = std::string(user)}));
}

// The body an Owner approves to replace their credential.
struct OwnerRotate {
  int64_t pv = 0;
  std::string op;  // "owner-rotate"
  std::string org;
  std::string user;
  Bytes old_credential_id;
  Bytes new_credential_id;
  Bytes new_public_key;  // COSE
};
BOOST_DESCRIBE_STRUCT(OwnerRotate, (),
                      (pv, op, org, user, old_credential_id, new_credential_id, new_public_key))

struct RotateOwnerReq {
  std::optional<OrgID> org;
  Bytes body;
  std::optional<auth::OwnerApproval> owner;
  Bytes new_assertion;  // the new credential's assertion over the approval's challenge
};
BOOST_DESCRIBE_STRUCT(RotateOwnerReq, (), (org, body, owner, new_assertion))

struct RotateOwnerResp {
  std::string user;
  Bytes old_credential_id;
  Bytes new_credential_id;
  bool already = false;  // a replay of a rotation already made
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"already"};
};
BOOST_DESCRIBE_STRUCT(RotateOwnerResp, (), (user, old_credential_id, new_credential_id, already))

// The compact JSON of r with pv 1 and op "owner-rotate" forced.
inline Bytes OwnerRotateBody(OwnerRotate r) {
  r.pv = 1;
  r.op = "owner-rotate";
  return ToBytes(json::Marshal(r));
}

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in
// signer/rpc/json_codecs.cc (both sides of the call link it): a unit that
// calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signer::OwnerRotate);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::OwnerUnbind);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::RotateOwnerResp);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::UnbindOwnerResp);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::RotateOwnerReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::UnbindOwnerReq);
