/*
 * Offers two ways to an extra org /64. AddNATPrefix draws and records one at once in a single org
 * transaction. RequestNATPrefix records no prefix: it syncs with the registry, builds a statement
 * on the org's chain and files it for an Owner, returning the commands that finish the job.
 */
#include "core/netpolicy/nat64_verbs.h"

#include <memory>
#include <utility>

#include "base/json.h"
#include "base/json_impl.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/netpolicy/nat64.h"
#include "core/registry/nat.h"
#include "core/registry/registry.h"
#include "core/registry/statements.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "registry/payloads.h"
#include "registry/proof.h"
#include "registry/state.h"
#include "store/store.h"

namespace korvel::core {

namespace nat64_verbs {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Audit detail whose field name becomes the JSON key, giving {"source": "local"}.
struct sourceDetail {
  std::string source;
};
BOOST_DESCRIBE_STRUCT(sourceDetail, (), (source))

}  // namespace nat64_verbs

Result<NATPrefixInfo> AddNATPrefix(Core& c, const Context& ctx, const OrgID& org,
                                   std::string_view actor) {
  NATPrefixInfo out{.source = "local"};
  // The prefix and its audit entry share one transaction, and out is returned only if that
  // transaction succeeds.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    IPPrefix p = KORVEL_TRY(newNATPrefix(ctx, tx, org));
    out.prefix = p.String();
    Audit(ctx, tx, actor, "org.nat-prefix.add", out.prefix,
          nat64_verbs::sourceDetail{.source = "local"});
    return Ok();
  }));
  return out;
}

Result<PendingAnchor> RequestNATPrefix(Core& c, const Context& ctx, const OrgID& org,
                                       std::string_view actor) {
  // The order matters: configuration and switch are checked before the sync, and the sync runs
  // before the head and state are read, so the statement builds on current data.
  KORVEL_TRY(c.Registry->Configured());
  KORVEL_TRY(natAllocationsOn(c));
  KORVEL_TRY(SyncRegistry(c, ctx));
  ChainHead head = KORVEL_TRY(orgChainHead(c, ctx, org));
  // A negative number means the org has no statement to chain to.
  if (head.oseq < 0)
    return Fail(Refusef(
        "the org isn't registered: run korvel org nat-prefix add on an unregistered org for a "
        "local prefix"));
  std::shared_ptr<const registry::State> state = KORVEL_TRY(RegistryState(c, ctx));
  // This is only a proposal; nothing is reserved here, and a failure is reported as a refusal.
  auto p = registry::ProposeNATAllocation(*state);
  if (!p) return Fail(Refusef("{}", p.error().text()));
  int64_t oseq = head.oseq;
  std::string prev = head.last_hash;
  // The statement follows the head: after number 0 it is number 1 and carries the head's hash.
  Bytes statement = nextStatement(
      org, "nat-allocation", json::Marshal(registry::NATAllocationPayload{.prefix = p->String()}),
      oseq, prev, Clock(c));
  OwnerApprovalReq req =
      KORVEL_TRY(requestStatements(c, ctx, org, actor, "registry:nat-prefix", {statement}));
  const std::string org_s(org);
  // Both commands in next name the same approval, first to approve it and then to add the prefix.
  return PendingAnchor{
      .approval_id = req.approval.id,
      .summary = req.summary,
      .approval = req.approval,
      .challenge = req.challenge,
      .next = "korvel approval approve --org " + org_s + " --id " + req.approval.id +
              " --assertion <passkey>; then korvel org nat-prefix add --org " + org_s +
              " --approval " + req.approval.id,
  };
}

}  // namespace korvel::core
