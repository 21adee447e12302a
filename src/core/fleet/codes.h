// Join codes: minting a code (who may mint what, each kind's cap and
// lifetime, the rows a joining device is given, and the answer with the
// join link and install commands), the org's codes with their rings and
// reservation claims, revoking a code by its text or a prefix of its hash,
// whether an update ring may be used by a code of the org, and
// the ring a redeemed code gives its new device. RingUsable, CodeRing and
// techMayRevoke run inside the caller's org transaction. Only the code's
// hash is stored; the code itself is shown once, in the mint's answer.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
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
#include "base/timefmt.h"
#include "core/core.h"  // InstallLineSet
#include "core/fleet/installlines.h"
#include "core/identity/actor_role.h"
#include "store/db/models_orgs.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// A mint request (the admin verbs code create and edge code).
struct MintCodeReq {
  OrgID org;
  std::string kind;  // device, fleet or infra
  std::vector<std::string> groups;
  std::string zone;  // empty: the org's default_zone
  std::string posture;
  std::vector<std::string> profiles;
  int32_t cap = 0;  // devices a fleet code enrols
  int64_t ttl = 0;  // lifetime in nanoseconds; 0: the kind's default
  bool require_approval = false;
  std::string bound_kind;  // infra: the edge kind
  std::string bound_name;  // infra: the node name
  std::string bound_site;  // infra for a gateway: the site (id or slug)
  std::string ring;
  bool claims_reservations = false;
  std::string on_miss;   // with claims_reservations: refuse or allocate
  std::string Actor;     // the audit actor; not serialised
  CallerRole ActorRole;  // the caller's standing; not serialised

  static constexpr std::array<std::string_view, 12> kJsonOmitEmpty{"zone",
                                                                   "posture",
                                                                   "profiles",
                                                                   "cap",
                                                                   "ttl",
                                                                   "require_approval",
                                                                   "bound_kind",
                                                                   "bound_name",
                                                                   "bound_site",
                                                                   "ring",
                                                                   "claims_reservations",
                                                                   "on_miss"};
};
BOOST_DESCRIBE_STRUCT(MintCodeReq, (),
                      (org, kind, groups, zone, posture, profiles, cap, ttl, require_approval,
                       bound_kind, bound_name, bound_site, ring, claims_reservations, on_miss))

struct MintCodeResp {
  std::string code;  // shown this once
  std::string kind;
  Time expires_at{};
  int32_t cap = 0;
  std::string warning;
  std::string link;                  // the join link
  std::vector<std::string> install;  // the install commands
  std::optional<InstallLineSet> install_lines;
  std::string ring;

  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{"warning", "link", "install",
                                                                  "install_lines", "ring"};
};
BOOST_DESCRIBE_STRUCT(MintCodeResp, (),
                      (code, kind, expires_at, cap, warning, link, install, install_lines, ring))

// Checks the request, stores the code's hash with what a joining device
// gets and audits "code.create" (no generation bump); then answers the code
// with its join link and install commands. Nothing is stored on a refusal.
Result<MintCodeResp> MintCode(Core& c, const Context& ctx, const MintCodeReq& req);

// A stored code with the ring it binds (empty: none) and, when it claims
// reservations, what a hostname without one gets (empty: it claims none).
struct ListedCode {
  store::db::JoinCode code;
  std::string ring;
  std::string on_miss;
};

// The org's codes in the stored order, in one org transaction.
Result<std::vector<ListedCode>> ListCodes(Core& c, const Context& ctx, const OrgID& org);

// The org's handle, read in an org transaction of its own.
Result<std::string> OrgHandle(Core& c, const Context& ctx, const OrgID& org);

// The org's handle when the registry holds the org under it (unbroken, the
// handle index agreeing) with at least one controller URL; else empty.
std::string registryHandle(Core& c, const Context& ctx, const OrgID& org);

// Revokes the org's code given as its text or as a hash prefix (at least 12
// characters of the hash's base64url text, case-sensitive, revoked and
// expired codes counted); exactly one of the two is given. A caller whose
// context role is below operator must pass techMayRevoke for a prefix.
Status RevokeCode(Core& c, const Context& ctx, const OrgID& org, std::string_view code,
                  std::string_view hash_prefix, std::string_view actor);

// Whether a Tech may revoke the code: device codes carrying only tags Techs
// may apply.
Status techMayRevoke(const Context& ctx, store::Tx& tx, const store::db::JoinCode& code);

// Ok unless the ring is canary-level for the org (an unexpired canary
// override) and the newest signed ring membership is expired or doesn't
// list the org; "default" is read as main.
Status RingUsable(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                  std::string_view ring);

struct CodeRingResult {
  std::string ring;     // the new device's ring; empty: none
  std::string warning;  // why the code's ring was dropped; empty: it wasn't
};

// The code's ring when usable; a ring RingUsable refuses is dropped with
// the refusal's text as the warning.
Result<CodeRingResult> CodeRing(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                                std::span<const uint8_t> hash);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::MintCodeResp);
