// The asking side's checks of what a home org signed: its visit vouchers,
// and the floors of revision and epoch this org has seen of it.
#include "store/db/homeapproval.h"

#include <fmt/format.h>

#include <string>

#include "core/core.h"
#include "core/ports/home_federation.h"
#include "core/service/homenotice.h"
#include "fedtrust/fedtrust.h"
#include "grants/engine.h"
#include "protocol/home_statement.h"
#include "store/store.h"

namespace korvel::grants {

namespace db = store::db;

Result<db::GetHomeSeenRow> Engine::homeSeen(const Context& ctx, std::string_view org,
                                            std::string_view home) {
  db::GetHomeSeenRow seen;
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::GetHomeSeenRow> row = db::Do(
        ctx, tx, db::GetHomeSeen, {.org_id = std::string(org), .home_org = std::string(home)});
    if (!row && Is(row.error(), store::kErrNoRows)) return Ok();
    seen = KORVEL_TRY(std::move(row));
    return Ok();
  }));
  return seen;
}

Result<protocol::HomeVisitVoucher> Engine::HomeVoucher(const Context& ctx, std::string_view org,
                                                       std::string_view home,
                                                       std::span<const uint8_t> voucher,
                                                       std::span<const uint8_t> trust,
                                                       const core::VoucherAsk& ask) {
  RegOrg reg = KORVEL_TRY(registryOrg(ctx, home));
  Bytes doc(trust.begin(), trust.end());
  if (doc.empty() && KORVEL_TRY(core::orgHere(*Core, ctx, home))) {
    Result<Bytes> own = currentTrust(ctx, home);
    if (!own)
      return Fail(
          Error::Wrapped("the home's trust doc can't be read: " + own.error().text(), own.error()));
    doc = std::move(*own);
  }
  db::GetHomeSeenRow seen = KORVEL_TRY(homeSeen(ctx, org, home));
  fedtrust::VoucherAsk a{.Org = ask.Org,
                         .Home = ask.Home,
                         .Idp = ask.Idp,
                         .Kid = ask.Kid,
                         .Passkey = ask.Passkey,
                         .Nonce = ask.Nonce,
                         .SeenEpoch = seen.epoch};
  fedtrust::Voucher v =
      KORVEL_TRY(fedtrust::VerifyHomeVisitVoucher(reg.org, AsText(voucher), AsText(doc), a, now()));
  return std::move(v.Body);
}

}  // namespace korvel::grants
