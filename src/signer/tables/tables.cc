#include "signer/tables/tables.h"

#include <fmt/format.h>

#include <string_view>

#include "signer/allocator/allocator_ops.h"
#include "signer/dns/dns_ops.h"
#include "signer/home/home_ops.h"
#include "signer/import/import_ops.h"
#include "signer/instance_keys.h"
#include "signer/issue/issue_ops.h"
#include "signer/retire/retire.h"
#include "signer/tech/tech_ops.h"
#include "signer/trust/trust_ops.h"

namespace korvel::signer {
namespace {

// The control operations whose work is not in this build yet. They stand in
// the table so that the listing is exact, pass the custody gate like every
// operation, and then refuse, naming themselves.
constexpr std::string_view kControlNotBuilt[] = {
    "IssueTechCert",
};

OpHandler NotBuilt(Service& s, std::string_view name) {
  return typed([&s, name](const Context&, const EmptyReq&) -> Result<EmptyReq> {
    KORVEL_TRY(s.ready());
    return Fail(fmt::format("signer: {} isn't in this build yet", name));
  });
}

OpHandler AttestOp(Service& s) {
  return typed([&s](const Context& ctx, const EmptyReq& req) { return s.attestOp(ctx, req); });
}

// Both tables at once: the seams first, then every operation library's
// entries, each replacing the seam of its name.
struct Tables {
  OpTable control;
  OpTable oper;
};

Tables Build(Service& s) {
  Tables t;
  for (std::string_view name : kControlNotBuilt) t.control.emplace(name, NotBuilt(s, name));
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
  AddImportOps(s, t.control, t.oper);
  return t;
}

}  // namespace

OpTable ControlOps(Service& s) { return Build(s).control; }
OpTable OperatorOps(Service& s) { return Build(s).oper; }

}  // namespace korvel::signer
