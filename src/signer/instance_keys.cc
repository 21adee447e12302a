/*
 * Finds the current key of a class and creates the instance's own keys. orgKey and instanceKey
 * both run a class query in a store transaction and take the last row, so the query must list the
 * newest key last. instanceKey can also answer from the keys held in Known when the store is down,
 * and InitInstanceKeys builds on it to decide which classes still need a key.
 */
#include "signer/instance_keys.h"

#include <fmt/format.h>

#include "protocol/keys.h"
#include "signer/custody/acting_org.h"
#include "signer/custody/errors.h"
#include "store/db/registry.h"
#include "store/db/signer.h"
#include "store/store.h"

namespace korvel::signer {

namespace db = store::db;

KeyResp MakeKeyResp(std::string_view ref, const Bytes& pub) {
  return {.ref = std::string(ref), .kid = protocol::Kid("ed25519", pub), .pub = pub};
}

Result<std::pair<KeyRef, Bytes>> orgKey(const Service& s, const Context& ctx, const OrgID& org_id,
                                        std::string_view key_class) {
  const std::string_view org = org_id;
  std::vector<db::SignerOrgKeysByClassRow> rows;
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    rows = KORVEL_TRY(db::SignerOrgKeysByClass(
        ctx, tx, {.org_id = std::string(org), .class_ = std::string(key_class)}));
    return Ok();
  }));
  if (rows.empty())
    return Fail(Error::Wrap(kErrNoSuchKey, fmt::format("the org has no {} key", key_class)));
  return std::pair{rows.back().ref, rows.back().public_};
}

Result<std::pair<KeyRef, Bytes>> instanceKey(const Service& s, const Context& ctx,
                                             std::string_view key_class) {
  std::vector<db::SignerInstanceKeysByClassRow> rows;
  Status st = s.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    rows = KORVEL_TRY(db::SignerInstanceKeysByClass(ctx, tx, std::string(key_class)));
    return Ok();
  });
  // Only an unavailable store falls back to the remembered key. A failure of another kind, or a
  // class that was never remembered, is returned as the error it is.
  if (!st && s.Known && store::Unavailable(st.error()))
    if (auto known = s.Known->Newest(key_class)) return *known;
  KORVEL_TRY(std::move(st));
  if (rows.empty())
    return Fail(Error::Wrap(kErrNoSuchKey, fmt::format("no instance {} key", key_class)));
  // Refreshed after each successful read, so a later outage is answered with the key last seen in
  // the store.
  if (s.Known) s.Known->RememberNewest(key_class, rows.back().ref, rows.back().public_);
  return std::pair{rows.back().ref, rows.back().public_};
}

Result<std::map<std::string, KeyResp>> InitInstanceKeys(Service& s, const Context& ctx,
                                                        const EmptyReq&) {
  KORVEL_TRY(s.ready());
  std::vector<std::string_view> classes{kClassController};
  if (s.Cfg.Allocator) classes.push_back(kClassAllocator);
  if (s.Cfg.DNSAuth) classes.push_back(kClassDNSAuth);
  std::map<std::string, KeyResp> out;
  for (std::string_view cls : classes) {
    auto have = instanceKey(s, ctx, cls);
    // Only kErrNoSuchKey shows that the class has no key. Going on after a failed read could make
    // a second key beside an existing one.
    if (!have && !Is(have.error(), kErrNoSuchKey)) return Fail(have.error());
    if (!have) {
      // The instance's keys belong to no org: the context carries an empty one.
      have = s.Backend->Generate(WithOrg(ctx, std::nullopt), cls, std::nullopt);
      if (!have) return Fail(have.error());
      // The audit row is written only for a key made in this run; a repeated call that finds its
      // keys adds none.
      KORVEL_TRY(s.audit(ctx, std::nullopt, "InitInstanceKeys", have->first, cls, "", requestID(""),
                         json::RawJson{"null"}));
    }
    out.emplace(std::string(cls), MakeKeyResp(have->first, have->second));
  }
  return out;
}

}  // namespace korvel::signer
