// Feeds outside bytes to every home record reader: approvals, proofs,
// statements and visit vouchers (as bodies), and proof envelopes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "harness.h"
#include "protocol/home_approval.h"
#include "protocol/home_proof.h"
#include "protocol/home_statement.h"

KORVEL_FUZZ_TARGET(home) {
  using namespace korvel;
  using namespace korvel::protocol;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // What a reader accepts its record's sealer must encode back to an accepted body.
  if (Result<HomeApproval> a = ParseHomeApproval(in); a) {
    fuzz::Reached("home round trip");
    if (!ParseHomeApproval(json::Marshal(*a))) __builtin_trap();
  }
  if (Result<HomeStatement> s = ParseHomeStatement(in); s) {
    fuzz::Reached("home round trip");
    if (!ParseHomeStatement(json::Marshal(*s))) __builtin_trap();
    for (const HomeStatementKey& k : s->keys)
      if (s->Key(k.kid) == nullptr) __builtin_trap();
  }
  if (Result<HomeVisitVoucher> v = ParseHomeVisitVoucher(in); v) {
    fuzz::Reached("home round trip");
    if (!ParseHomeVisitVoucher(json::Marshal(*v))) __builtin_trap();
  }
  if (Result<HomeProof> p = ParseHomeProof(in); p) {
    fuzz::Reached("home round trip");
    if (!ParseHomeProof(json::Marshal(*p))) __builtin_trap();
  }
  (void)HomeProofHash(in);
  return 0;
}
