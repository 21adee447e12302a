/*
 * Assembles the control and operator tables together from the entries of each operation library,
 * then hands out the one asked for and drops the other. The handlers made here hold the Service by
 * reference, so it must outlive any table built from it.
 */
#include "signer/tables/tables.h"

#include "signer/allocator/allocator_ops.h"
#include "signer/dns/dns_ops.h"
#include "signer/home/home_ops.h"
#include "signer/import/import_ops.h"
#include "signer/instance_keys.h"
#include "signer/issue/issue_ops.h"
#include "signer/mint/mint_ops.h"
#include "signer/retire/retire.h"
#include "signer/tech/tech_ops.h"
#include "signer/trust/trust_ops.h"

namespace korvel::signer {
namespace {

OpHandler AttestOp(Service& s) {
  return typed([&s](const Context& ctx, const EmptyReq& req) { return s.attestOp(ctx, req); });
}

// Both tables at once: every operation library's entries.
struct Tables {
  OpTable control;
  OpTable oper;
};

Tables Build(Service& s) {
  Tables t;
  t.control.emplace("Attest", AttestOp(s));
  t.oper.emplace("Attest", AttestOp(s));
  t.oper.emplace("InitInstanceKeys", typed([&s](const Context& ctx, const EmptyReq& req) {
                   return InitInstanceKeys(s, ctx, req);
                 }));
  AddIssueOps(s, t.control);
  AddTechOps(s, t.control);
  AddTrustOps(s, t.control);
  AddRetireOps(s, t.control);
  AddAllocatorOps(s, t.control);
  AddDNSOps(s, t.control);
  AddHomeOps(s, t.control);
  AddMintOps(s, t.control);
  // The one library given both tables: it also supplies the operator's CreateImportKey, which must
  // stay out of the control table.
  AddImportOps(s, t.control, t.oper);
  return t;
}

}  // namespace

// Build returns a temporary, so the table is moved out of it, not copied.
OpTable ControlOps(Service& s) { return Build(s).control; }
OpTable OperatorOps(Service& s) { return Build(s).oper; }

}  // namespace korvel::signer
