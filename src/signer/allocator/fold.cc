/*
 * Rebuilds the registry's state from its stored rows. One database transaction reads the log
 * entries and the statements, the statements are turned back into envelopes keyed by hash, and
 * registry::Fold works out the state from both under the configured roots. The narrower lookups
 * are built on that one function, so each of them costs a full read and fold.
 */
#include "signer/allocator/fold.h"

#include <map>

#include "base/encoding.h"
#include "base/json.h"
#include "registry/fold.h"
#include "registry/statement.h"
#include "store/db/registry.h"

namespace korvel::signer {

namespace {

std::vector<std::string> texts(const std::vector<Bytes>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Bytes& b : list) out.emplace_back(AsText(b));
  return out;
}

}  // namespace

Result<RegistryFold> foldRegistry(const Service& s, const Context& ctx) {
  const protocol::PublicKey* root = nullptr;
  const std::vector<Bytes>* rollovers = nullptr;
  const std::vector<Bytes>* delegations = nullptr;
  // The allocator's roots win when both are configured. The three pointers borrow from s, which
  // has to stay unchanged until they are used below.
  if (s.Alloc) {
    root = &s.Alloc->Root;
    rollovers = &s.Alloc->Rollovers;
    delegations = &s.Alloc->Delegations;
  } else if (s.Registry) {
    root = &s.Registry->Root;
    rollovers = &s.Registry->Rollovers;
    delegations = &s.Registry->Delegations;
  } else {
    return Fail(kErrNoRegistryRoot);
  }

  RegistryFold out;
  std::map<std::string, std::string> statements;
  KORVEL_TRY(s.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    auto entries = KORVEL_TRY(store::db::ListRegistryEntries(ctx, tx));
    out.entries.reserve(entries.size());
    for (auto& e : entries) out.entries.emplace_back(AsText(e.envelope));
    auto rows = KORVEL_TRY(store::db::ListRegistryStatements(ctx, tx));
    for (const auto& r : rows) {
      // The row keeps the raw body and the signatures apart, so the envelope is put together again
      // here.
      registry::StatementEnvelope env{.tv = 1,
                                      .p = std::string(registry::kPurposeStatement),
                                      .b = B64UrlEncode(r.body),
                                      .sigs = std::vector<registry::Sig>{}};
      // Signatures that don't decode leave env.sigs empty; the read goes on and the statement
      // reaches the fold unsigned.
      std::vector<registry::Sig> sigs;
      if (json::Unmarshal(AsText(r.sigs), &sigs)) env.sigs = std::move(sigs);
      statements.emplace(registry::Hash(r.body), env.Marshal());
    }
    return Ok();
  }));
  // Fold isn't run on an empty log, so statements stored without any entry have no effect on the
  // state.
  if (out.entries.empty()) return out;

  // The entries are copied and not moved: callers need them too, as their count gives the next
  // gseq.
  registry::Input in{.Root = *root,
                     .Rollovers = texts(*rollovers),
                     .Delegations = texts(*delegations),
                     .Entries = out.entries,
                     .Statements = std::move(statements)};
  out.state = KORVEL_TRY(registry::Fold(in));
  return out;
}

Result<RegistryFold> foldMirror(const Service& s, const Context& ctx) {
  if (!s.Alloc) return Fail("signer: not an allocator instance");
  return foldRegistry(s, ctx);
}

Result<std::optional<registry::OrgState>> registryOrg(const Service& s, const Context& ctx,
                                                      const NamedOrg& org) {
  RegistryFold f = KORVEL_TRY(foldRegistry(s, ctx));
  const registry::OrgState* o = f.state.Org(org.Text());
  if (!o) return std::optional<registry::OrgState>{};
  // Copied out, because o points into f, which ends with this call.
  return std::optional<registry::OrgState>{*o};
}

}  // namespace korvel::signer
