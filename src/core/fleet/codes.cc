#include "core/fleet/codes.h"

#include <algorithm>

#include "base/gotext.h"
#include "core/access/actor_role.h"
#include "core/core.h"
#include "core/netpolicy/groups.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/codes.h"
#include "store/conn.h"
#include "store/db/core_codes.h"
#include "store/db/devices.h"
#include "store/store.h"

namespace korvel::core {

Status techMayRevoke(const Context& ctx, store::Tx& tx, const store::db::JoinCode& code) {
  if (code.kind != "device") return Fail(Refusef("a {} code is the Admin's to revoke", code.kind));
  auto mintable = TechMintable(ctx, tx);
  if (!mintable) return Fail(mintable.error());
  for (const std::string& tag : code.groups) {
    if (std::ranges::find(*mintable, tag) == mintable->end()) {
      return Fail(
          Refusef("the code carries group {}, which isn't on tech_mintable: the Admin's to revoke",
                  Quote(tag)));
    }
  }
  return Ok();
}

Status RevokeCode(Core& c, const Context& ctx, std::string_view org, std::string_view code,
                  std::string_view hash_prefix, std::string_view actor) {
  if (code.empty() == hash_prefix.empty()) {
    return Fail(Refusef("give the code or its hash, not both"));
  }
  Bytes hash;
  if (!code.empty()) {
    auto d = protocol::HashCode(code);
    if (!d) return Fail(Refusef("malformed code"));
    hash.assign(d->begin(), d->end());
  } else if (hash_prefix.size() < 12) {
    return Fail(Refusef("a hash needs at least 12 characters (as code list shows it)"));
  }
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    if (!hash_prefix.empty()) {
      auto codes = store::db::Do(ctx, tx, store::db::ListJoinCodes, std::string(org));
      if (!codes) return Fail(codes.error());
      std::vector<const store::db::JoinCode*> hits;
      for (const store::db::JoinCode& jc : *codes) {
        if (B64UrlEncode(jc.hash).starts_with(hash_prefix)) hits.push_back(&jc);
      }
      if (hits.empty()) return Fail(kErrNotFound);
      if (hits.size() > 1) {
        return Fail(Refusef("hash {} matches {} codes: give more of it", hash_prefix, hits.size()));
      }
      const std::string* role = ActorRole(ctx);
      if (role != nullptr && *role != "owner" && *role != "admin" && *role != "operator") {
        if (Status st = techMayRevoke(ctx, tx, *hits[0]); !st) return st;
      }
      hash = hits[0]->hash;
    }
    if (Status st = store::db::Do(ctx, tx, store::db::RevokeJoinCode,
                                  {.org_id = std::string(org), .hash = hash});
        !st) {
      return st;
    }
    Audit(ctx, tx, actor, "code.revoke", B64UrlEncode(hash).substr(0, 12));
    return Ok();
  });
}

Status RingUsable(Core& c, const Context& ctx, store::Tx& tx, std::string_view org,
                  std::string_view ring) {
  std::string name = ring == "default" ? "main" : std::string(ring);
  Time now = Clock(c);
  auto canary = store::db::Do(ctx, tx, store::db::HasCanaryOverride,
                              {.org_id = std::string(org), .ring = name, .now = now});
  if (!canary) return Fail(canary.error());
  if (!*canary) return Ok();
  auto head = store::db::Do(ctx, tx, store::db::GetNewestRingMembership);
  if (!head && !Is(head.error(), store::kErrNoRows)) return Fail(head.error());
  if (head && head->expires_at > now &&
      std::ranges::find(head->canary_orgs, org) != head->canary_orgs.end()) {
    return Ok();
  }
  return Fail(Refusef(
      "ring {} is canary-level, and the signed ring membership doesn't list this org (decisions "
      "155, 287)",
      Quote(ring)));
}

Result<CodeRingResult> CodeRing(Core& c, const Context& ctx, store::Tx& tx, std::string_view org,
                                std::span<const uint8_t> hash) {
  auto ring = store::db::Do(ctx, tx, store::db::GetJoinCodeRing,
                            {.org_id = std::string(org), .hash = Bytes(hash.begin(), hash.end())});
  if (!ring) {
    if (Is(ring.error(), store::kErrNoRows)) return CodeRingResult{};
    return Fail(ring.error());
  }
  Status st = RingUsable(c, ctx, tx, org, *ring);
  if (st) return CodeRingResult{.ring = *ring};
  if (!Is(st.error(), kErrRefused)) return Fail(st.error());
  return CodeRingResult{.warning = st.error().text()};
}

}  // namespace korvel::core
