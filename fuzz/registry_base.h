// The org statement that the registry harness's base state holds and its
// seeds follow: org_a with the handle acme, owned by the given key under a
// 1-of-1 policy, made at the harnesses' fixed time.
#pragma once

#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "protocol/keys.h"
#include "registry/payloads.h"
#include "registry/statement.h"

namespace korvel::fuzz {

inline std::string BaseOrgBody(const protocol::Signer& owner) {
  const protocol::PublicKey k = owner.Public();
  registry::OrgPayload p{.handle = "acme",
                         .display_name = "Acme",
                         .owner = {k.Kid(), k.Alg, B64UrlEncode(k.Raw)},
                         .policy = {1, {k.Kid()}}};
  return registry::NewStatementBody({.type = std::string(registry::kTypeOrg),
                                     .org = "org_a",
                                     .oseq = 0,
                                     .ts = FormatRFC3339(FromUnixSeconds(1'800'000'000)),
                                     .payload = {json::Marshal(p)}});
}

}  // namespace korvel::fuzz
