// Test-only: a sealed test log's statements and entries stored as the rows
// of the registry server's held copy, for the tests of code that reads it.
// Each call runs in the caller's transaction.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "registry/entry.h"
#include "registry/testing/log.h"
#include "store/db/registry.h"
#include "store/store.h"

namespace korvel::registry::testing {

// The statement's row, keyed by its hash.
inline Status StoreHeldStatement(const Context& ctx, store::Tx& tx, std::string_view statement) {
  Parsed p = MustParse(statement);
  std::optional<Bytes> oprev;
  if (p.St.oprev) oprev = B64UrlDecode(*p.St.oprev);
  return store::db::InsertRegistryStatement(
      ctx, tx,
      {.hash = *B64UrlDecode(p.Hash),
       .org_id = NamedOrg(p.St.org),
       .type = p.St.type,
       .oseq = p.St.oseq,
       .oprev = oprev,
       .body = p.Body,
       .sigs = json::RawJson{json::Marshal(p.Env.sigs.value_or(std::vector<Sig>{}))}});
}

// The sealed entry's row, at its gseq.
inline Status StoreHeldEntry(const Context& ctx, store::Tx& tx, std::span<const uint8_t> entry) {
  auto e = ParseEntry(entry);
  if (!e) return Fail(e.error());
  std::optional<Bytes> gprev;
  if (e->E.gprev) gprev = B64UrlDecode(*e->E.gprev);
  return store::db::InsertRegistryEntry(ctx, tx,
                                        {.gseq = e->E.gseq,
                                         .gprev = gprev,
                                         .statement_hash = *B64UrlDecode(e->E.statement),
                                         .ts = *ParseRFC3339(e->E.ts),
                                         .envelope = Bytes(entry.begin(), entry.end()),
                                         .allocator_sig = *B64UrlDecode(e->Env.s)});
}

}  // namespace korvel::registry::testing
