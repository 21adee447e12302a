// Test-only: one control instance of its own for tests and benchmarks that
// need a second one (a person's home org held elsewhere): a new database
// on the scratch cluster, its own `korvel signer`, a core over both and
// one org made by CreateOrg. Built and used from one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/identity/homestatement.h"
#include "core/org/create.h"
#include "core/ports/home_federation.h"
#include "fedtrust/fedtrust.h"
#include "protocol/home_statement.h"
#include "protocol/trust.h"
#include "registry/state.h"
#include "signer/rpc/client.h"
#include "signer/testing/harness.h"
#include "store/conn.h"
#include "store/store.h"
#include "store/testing/fixture.h"
#include "tpm/testing/swtpm.h"

namespace korvel::core::testing {

// One control instance's database, signer and core, holding one org.
struct Instance {
  std::optional<store::testing::TestDatabase> db;
  std::unique_ptr<signer::testing::SignerHarness> signer;
  std::unique_ptr<Core> core;
  std::string org;

  ~Instance() {
    if (signer && signer->Running()) signer->Stop();
    if (core && core->DB) core->DB->Close();
    core.reset();
    signer.reset();
    if (db) (void)store::testing::DropDatabase(*db);
  }
  Status Sql(const std::string& sql) const {
    auto c = KORVEL_TRY(store::Conn::Connect(Context::Background(), db->admin_url));
    return c->ExecSimple(Context::Background(), sql);
  }
  std::string Value(const std::string& sql) const {
    auto c = store::Conn::Connect(Context::Background(), db->admin_url);
    if (!c) return c.error().text();
    auto rows = (*c)->Query(Context::Background(), "SELECT (" + sql + ")::text");
    if (!rows) return rows.error().text();
    if (!rows->Next()) return "<none>";
    std::optional<std::string> v;
    if (Status st = rows->Scan(&v); !st) return st.error().text();
    return v.value_or("<null>");
  }
};

// Builds an instance on a new database with its own signer and one org.
inline Status MakeInstance(Instance& in, const korvel::tpm::testing::SwTPM& tpm,
                           std::string_view handle) {
  const Context ctx = Context::Background();
  in.db = KORVEL_TRY(store::testing::NewDatabase());
  in.signer = KORVEL_TRY(signer::testing::SignerHarness::Make(in.db->signer_url, tpm));
  if (auto init = in.signer->Run({"init"}); init.code != 0)
    return Fail("signer init: " + init.out + init.err);
  KORVEL_TRY(in.signer->Start());
  in.core = std::make_unique<Core>();
  in.core->DB =
      std::make_shared<store::Store>(KORVEL_TRY(store::Store::Open(ctx, in.db->control_url)));
  in.core->Signer = std::make_shared<const signer::Client>(in.signer->Control());
  in.core->ControllerID = "ctl_home";
  KORVEL_TRY(Init(*in.core, ctx));
  OrgInfo made = KORVEL_TRY(CreateOrg(
      *in.core, ctx,
      CreateOrgReq{.handle = std::string(handle), .Actor = "operator:local", .OwnerLess = true}));
  in.org = made.id;
  return Ok();
}

// What a registry would record of the instance's org: its owner key is the
// anchor of its current trust document, its controller at that epoch.
inline Result<registry::OrgState> RegistryRecordOf(const Instance& in) {
  Bytes env = KORVEL_TRY(HomeTrust(*in.core, Context::Background(), ParsedOrg(in.org)));
  protocol::ParsedTrustDoc doc = KORVEL_TRY(protocol::ParseTrustDoc(AsText(env)));
  registry::OrgState s{.id = in.org};
  s.owner.kid = doc.doc.anchor.kid;
  s.owner.alg = doc.doc.anchor.alg;
  s.owner.pub = doc.doc.anchor.pub;
  s.allocation = *IPPrefix::Parse("fd00:1::/48");
  s.controller = registry::ControllerPayload{.epoch = doc.doc.epoch};
  return s;
}

// A voucher checked as the federation side checks it, against the home's
// registry record at now.
inline Result<protocol::HomeVisitVoucher> CheckVoucher(const registry::OrgState& home,
                                                       std::span<const uint8_t> voucher,
                                                       std::span<const uint8_t> trust,
                                                       const VoucherAsk& ask, Time now) {
  fedtrust::VoucherAsk a{.Org = ask.Org,
                         .Home = ask.Home,
                         .Idp = ask.Idp,
                         .Kid = ask.Kid,
                         .Passkey = ask.Passkey,
                         .Nonce = ask.Nonce,
                         .SeenEpoch = ask.SeenEpoch};
  fedtrust::Voucher got =
      KORVEL_TRY(fedtrust::VerifyHomeVisitVoucher(&home, AsText(voucher), AsText(trust), a, now));
  return got.Body;
}

}  // namespace korvel::core::testing
