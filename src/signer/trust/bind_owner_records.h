// The wire records of BindOwner, apart from the operation so that control
// can call it without the signer's server headers. Plain values.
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

// The body an Owner approves to bind a passkey as an Owner credential.
struct OwnerBind {
  int64_t pv = 0;
  std::string org;
  std::string user;
  Bytes credential_id;
  Bytes public_key;       // COSE, as the registration gave it
  std::string admin_kid;  // the sign-up device; a first Owner only, never stored
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"admin_kid"};
};
BOOST_DESCRIBE_STRUCT(OwnerBind, (), (pv, org, user, credential_id, public_key, admin_kid))

struct BindOwnerReq {
  std::optional<OrgID> org;
  Bytes body;
  std::optional<auth::OwnerApproval> owner;  // none for an org's first Owner
};
BOOST_DESCRIBE_STRUCT(BindOwnerReq, (), (org, body, owner))

struct BindOwnerResp {
  std::string user;
  std::string admin_kid;
  std::string bound_by;  // "first-owner" or "owner:<user id>"
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"admin_kid"};
  bool operator==(const BindOwnerResp&) const = default;
};
BOOST_DESCRIBE_STRUCT(BindOwnerResp, (), (user, admin_kid, bound_by))

// The compact JSON of b with pv forced to 1: the bytes control files for an
// Owner's approval and then sends here.
inline Bytes OwnerBody(OwnerBind b) {
  b.pv = 1;
  return ToBytes(json::Marshal(b));
}

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in
// signer/rpc/json_codecs.cc (both sides of the call link it): a unit that
// calls them compiles none.
extern template std::string korvel::json::Marshal(korvel::signer::OwnerBind const&);
