/*
 * Decides whether nat-allocation statements may be sent, and records a submitted one. The two
 * functions do not call each other, so recording does not test the switch; that is left to the
 * caller.
 */
#include "core/registry/nat.h"

#include "base/ip.h"
#include "core/config/registry_config.h"
#include "core/service/errors.h"
#include "protocol/strict_json.h"
#include "registry/payloads.h"
#include "store/db/core.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

Status natAllocationsOn(const Core& c) {
  if (c.Registry->NATAllocations) return Ok();
  // Joining both errors lets a caller match the general refusal or this particular one, while the
  // text stays a single sentence.
  return Fail(Error::Wrapped(
      kErrRefused.text() + ": " + kErrNATAllocationsOff.text() +
          " until agent and mobile ship a registry fold that knows them (devices would stop "
          "verifying the org); the operator turns on registry_nat_allocations then. An org's NAT "
          "prefix from Korvel's pool needs no statement (korvel org nat-prefix add)",
      Error::Join({kErrRefused, kErrNATAllocationsOff})));
}

Status recordSubmittedNATPrefix(const Context& ctx, store::Tx& tx, const OrgID& org_id,
                                const registry::Parsed& statement) {
  registry::NATAllocationPayload pl;
  KORVEL_TRY(protocol::DecodeStrict(statement.St.payload.text, registry::kLimit, &pl));
  IPPrefix prefix = KORVEL_TRY(IPPrefix::Parse(pl.prefix));
  // A hash that does not decode as base64url is stored as its plain text bytes instead of failing
  // the record.
  std::optional<Bytes> hash = B64UrlDecode(statement.Hash);
  if (!hash) hash = ToBytes(statement.Hash);
  // Both inserts use the caller's transaction; an error from either is returned and must end it,
  // or one table could hold the prefix without the other.
  KORVEL_TRY(store::db::InsertNatAllocation(
      ctx, tx, {.org_id = org_id, .prefix = prefix, .statement_hash = std::move(hash)}));
  return store::db::InsertPrefix(ctx, tx,
                                 {.org_id = org_id, .prefix = prefix, .purpose = "nat64-reserved"});
}

}  // namespace korvel::core
