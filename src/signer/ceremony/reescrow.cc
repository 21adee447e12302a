/*
 * Lists the keys from the database first, then hands them to the envelope backend one at a time.
 * An unknown or empty org therefore stops the run before any key is re-escrowed. The first key
 * that fails ends the run, and keys done before it keep their new objects.
 */
#include "signer/ceremony/reescrow.h"

#include <fmt/format.h>

#include "signer/ceremony/import.h"
#include "signer/custody/acting_org.h"
#include "store/db/registry.h"
#include "store/db/signer.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

struct Listed {
  std::string ref;
  std::optional<OrgID> org;  // none for an instance key
  std::string class_;
  std::string backend;
};

}  // namespace

Status Reescrow(Service& s, const Context& ctx, const std::vector<std::string>& orgs,
                std::vector<ReescrowResult>* results) {
  results->clear();
  KORVEL_TRY(s.ready());
  Envelope* env = envelopeBackend(s);
  if (!env) return Fail("signer: re-escrow is for the envelope backend");

  std::vector<Listed> keys;
  KORVEL_TRY(s.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    for (std::string_view cls : {kClassController, kClassAllocator}) {
      auto rows = KORVEL_TRY(db::SignerInstanceKeysByClass(ctx, tx, std::string(cls)));
      for (auto& r : rows) keys.push_back({r.ref, std::nullopt, r.class_, r.backend});
    }
    return Ok();
  }));
  for (const std::string& named : orgs) {
    const OrgID org = KORVEL_TRY(textOrg(named));
    std::vector<db::SignerListKeysRow> rows;
    KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      rows = KORVEL_TRY(db::SignerListKeys(ctx, tx, org));
      return Ok();
    }));
    // Treated as an error so that a mistyped org isn't passed over as done.
    if (rows.empty()) return Fail(fmt::format("org {}: no keys on this signer", org));
    for (auto& r : rows) keys.push_back({r.ref, org, r.class_, r.backend});
  }

  for (const Listed& k : keys) {
    // Filtered here and not while listing, so an org whose keys are all skipped still passes the
    // empty check.
    if (k.class_ == kClassDNSAuth || k.backend != kBackendEnvelope) continue;
    ReescrowResult r;
    Status st = env->reescrow(WithOrg(ctx, k.org), k.ref, &r);
    if (!st) return Fail(Error::Prefix(fmt::format("re-escrow {}", k.ref), st.error()));
    // Other states still yield a result entry, but no audit row.
    if (r.state == ReescrowState::kWritten)
      // The object and the record are in place; a lost audit row does not
      // undo them.
      (void)s.audit(ctx, k.org, "Reescrow", k.ref, k.class_, r.object, requestID(""),
                    json::RawJson{});
    results->push_back(std::move(r));
  }
  return Ok();
}

}  // namespace korvel::signer
