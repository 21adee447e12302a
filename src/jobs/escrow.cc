// The escrow check (every signer key's escrow object is in the vault) and
// the registry mirror's publication.
#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/log.h"
#include "core/core.h"
#include "jobs/runner.h"
#include "store/db/jobs.h"
#include "store/store.h"

namespace korvel::jobs {
namespace escrow {

// Keys whose escrow is not an object of the vault.
bool Exempt(const store::db::ListEscrowRefsRow& k) {
  // Any one test exempts a key: the class alone, a reference such as "transit:x" by its prefix, or
  // the devsigner text matched whole.
  return k.class_ == "dnsauth" || k.escrow_ref.starts_with("transit:") ||
         k.escrow_ref == "none (devsigner)";
}

}  // namespace escrow

// Reads the whole vault listing and every key before judging any, so a failed read raises one
// alarm instead of reporting keys missing against a partial list. A missing escrow object raises
// an alarm but leaves the run successful; only a failed read fails it.
Status EscrowCheck(Env& env, const Context& ctx) {
  std::vector<store::db::ListEscrowRefsRow> keys;
  std::set<std::string, std::less<>> names;
  auto read = [&]() -> Status {
    Result<std::vector<std::string>> listed = env.escrow()->List(ctx);
    if (!listed) return Fail(Error::Prefix("escrow-check: list the vault", listed.error()));
    names.insert(listed->begin(), listed->end());
    // Shared by the instance transaction and each org's, so it appends to keys rather than
    // replacing what earlier calls gathered.
    auto list = [&](store::Tx& tx) -> Status {
      std::vector<store::db::ListEscrowRefsRow> rows =
          KORVEL_TRY(store::db::ListEscrowRefs(ctx, tx));
      keys.insert(keys.end(), rows.begin(), rows.end());
      return Ok();
    };
    if (Status st = env.core().DB->InInstance(ctx, list); !st)
      return Fail(Error::Prefix("escrow-check: instance keys", st.error()));
    Result<std::vector<OrgID>> ids = env.orgs(ctx);
    if (!ids) return Fail(Error::Prefix("escrow-check: orgs", ids.error()));
    // The first org that fails ends the read, and the keys gathered so far go unjudged.
    for (const OrgID& org : *ids)
      if (Status st = env.core().DB->InOrg(ctx, org, list); !st)
        return Fail(Error::Prefix(fmt::format("escrow-check: org {} keys", org), st.error()));
    return Ok();
  };
  if (Status st = read(); !st) {
    env.alertAs(ctx, std::nullopt, "escrow-check-failed", "vault", st.error().text());
    return st;
  }
  for (const store::db::ListEscrowRefsRow& k : keys) {
    if (escrow::Exempt(k)) continue;
    // An empty reference counts as missing whatever the vault lists.
    if (!k.escrow_ref.empty() && names.contains(k.escrow_ref)) continue;
    // A null org_id becomes "", which makes this the instance's alarm.
    env.alertAs(ctx, OrgID::Parse(k.org_id.value_or("")), "escrow-missing", k.ref,
                fmt::format("signer key {} ({}) has no escrow object {} in the vault", k.ref,
                            k.class_, Quote(k.escrow_ref)));
  }
  return Ok();
}

Status RegistryMirror(Env& env, const Context& ctx) {
  Result<MirrorResult> r = env.mirror()->Publish(ctx);
  if (!r) {
    env.alertAs(ctx, std::nullopt, "registry-mirror-failed", "mirror", r.error().text());
    return Fail(r.error());
  }
  // A pass that wrote no files is still a success and logs nothing.
  if (r->Written > 0)
    Logf("jobs: registry-mirror: published to gseq {} ({} files)", r->Head.GSeq, r->Written);
  return Ok();
}

}  // namespace korvel::jobs
