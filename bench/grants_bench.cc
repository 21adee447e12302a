// The grants engine between two real `korvel control` processes, each with
// its own database and signer, and a loopback registry naming both orgs
// (KORVEL_TEST_PG, KORVEL_BIN):
// - VerifyFed of one sealed request with the registry held, next to the two
//   bare Ed25519 checks it rests on (the trust document under the owner key,
//   the request under the controller key) of the same envelope;
// - one refresh of an active grant sealed, recorded, posted and taken in by
//   the peer process, next to the bare SignGrant through the same signer;
// - the daily pass (Refresh) over 1,000 active grants given to the peer
//   process, next to 1,000 bare SignGrant calls;
// - List of the org holding those 1,000 grants, next to the bare ListGrants,
//   and next to the admin API's grant list verb of the same org (the
//   dispatcher, the run and the encoded answer);
// - the home-approval audit over 1,000 outside pairs whose home (side one's
//   org) is held here, each answered fresh by the home's real signer and
//   verified against the registry, with the signer's share of the time
//   beside control's, next to the bare reads of the same rows;
// - HomeApproval at two answered from a kept approval of one (one read
//   transaction, no network), next to the bare GetHomeApproval and
//   GetHomeSeen reads of the same row;
// - a cold ask from two to one's process over loopback (question sealed,
//   one's route and real signer, the answer verified and kept), next to the
//   bare SignHomeApproval call through one's signer: asks per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "adminapi/adminapi.h"
#include "adminapi/grant_service.h"
#include "adminapi/server.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
// The bare checks and signs encode the grant and federation records and the
// home approval request: no library compiles those codecs out of line, so
// they are compiled here.
#include "base/json_impl.h"
#include "base/test_ids.h"
#include "core/home/homeaudit.h"
#include "core/org/create.h"
#include "core/org/trust.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/registry/registry.h"
#include "fedtrust/fedtrust.h"
#include "grants/test_fed_sides.h"
#include "grants/test_signer_home.h"
#include "protocol/testing/signers.h"
#include "protocol/trust.h"
#include "registry/state.h"
#include "signer/home/sign_home_approval.h"
#include "signer/rpc/controller_signer.h"
#include "store/db/core.h"
#include "store/db/grants.h"
#include "store/db/homeapproval.h"
#include "store/db/homeaudit.h"

namespace korvel::grants {
namespace {

struct Env {
  std::unique_ptr<tpm::testing::SwTPM> tpm;
  std::unique_ptr<core::testing::FakeRegistry> reg;
  auth::testing::SoftAuthenticator owner;
  testing::Side one, two;
  std::string grant;  // an active grant from one to two
  std::string error;
};

Status Setup(Env& e) {
  if (store::testing::ServerUrl().empty()) return Fail("KORVEL_TEST_PG is not set");
  e.tpm = KORVEL_TRY(tpm::testing::SwTPM::Start());
  e.reg = std::make_unique<core::testing::FakeRegistry>();
  e.reg->Genesis(false);
  KORVEL_TRY(testing::MakeSide(e.one, "one", *e.reg, *e.tpm, e.owner));
  KORVEL_TRY(testing::MakeSide(e.two, "two", *e.reg, *e.tpm, e.owner));
  e.grant = KORVEL_TRY(testing::ActiveGrant(e.one, e.two)).Doc.id;
  return Ok();
}

// Destroyed at exit, so that the two controls, their signers and the TPM
// stop and the two databases go with the bench process.
Env& Shared() {
  static const std::unique_ptr<Env> e = [] {
    auto env = std::make_unique<Env>();
    if (Status st = Setup(*env); !st) env->error = st.error().text();
    return env;
  }();
  return *e;
}

// Sealed requests from one to two, each with its own nonce.
std::vector<std::string> Requests(Env& e, int n) {
  std::vector<std::string> out;
  const OrgID one = ParsedOrg(e.one.org);
  for (int i = 0; i < n; ++i)
    if (auto r =
            e.one.engine->fed().fedEnvelope(Context::Background(), one, e.two.org, "grant", {}))
      out.push_back(std::move(r->first));
  return out;
}

void BM_VerifyFed(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context ctx = Context::Background();
  const OrgID two = ParsedOrg(e.two.org);
  std::vector<std::string> reqs;
  size_t at = 0;
  for (auto _ : state) {
    if (at == reqs.size()) {
      state.PauseTiming();
      reqs = Requests(e, 200);
      at = 0;
      state.ResumeTiming();
    }
    auto got = e.two.engine->fed().VerifyFed(ctx, two, reqs[at++]);
    if (!got) return state.SkipWithError(got.error().text().c_str());
  }
}
BENCHMARK(BM_VerifyFed)->UseRealTime();

void BM_BareChecks(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context ctx = Context::Background();
  std::string req = Requests(e, 1).at(0);
  auto env = protocol::ParseEnvelope(req, kDocLimit).value();
  FedReq body;
  (void)json::Unmarshal(AsText(env.Body().value()), &body);
  auto parsed = protocol::ParseTrustDoc(AsText(body.trust)).value();
  auto reg = core::RegistryState(*e.two.core, ctx).value();
  auto owner = reg->Org(e.one.org)->OwnerKey().value();
  auto ctl = parsed.doc.ControllerKey(env.kid, Now()).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(parsed.env.Verify(owner));
    benchmark::DoNotOptimize(env.Verify(ctl));
  }
}
BENCHMARK(BM_BareChecks)->UseRealTime();

void BM_DeliverRefresh(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context ctx = Context::Background();
  const OrgID one = ParsedOrg(e.one.org);
  for (auto _ : state) {
    auto doc = testing::SignedNext(e.one, e.grant, "refresh");
    if (!doc) return state.SkipWithError(doc.error().text().c_str());
    if (auto rec = e.one.engine->docs().recordThen(ctx, one, *doc, "system:grant-refresh"); !rec)
      return state.SkipWithError(rec.error().text().c_str());
    if (Sent s = e.one.engine->docs().deliverDoc(ctx, one, e.two.org, *doc); !s.err)
      return state.SkipWithError(s.err.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliverRefresh)->UseRealTime();

void BM_SignGrant(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context ctx = Context::Background();
  signer::ControllerSigner sig = core::CtlSigner(*e.one.core);
  std::string body = json::Marshal(testing::SignedOffer(e.one, e.two.org).value().Doc);
  for (auto _ : state) {
    auto env = sig.Seal(ctx, "grant", AsBytes(body));
    if (!env) return state.SkipWithError(env.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignGrant)->UseRealTime();

// 1,000 active grants from one to two, recorded by both sides' engines in
// this process (the peer's hourly intake rate would take days to admit
// them over the route), once.
Status SeedMany(Env& e) {
  static bool done = false;
  if (done) return Ok();
  const Context ctx = Context::Background();
  const OrgID one = ParsedOrg(e.one.org), two = ParsedOrg(e.two.org);
  for (int i = 0; i < 1000; ++i) {
    Parsed offer = KORVEL_TRY(testing::SignedOffer(e.one, e.two.org));
    KORVEL_TRY(e.one.engine->docs().recordThen(ctx, one, offer, "user:usr_owner"));
    KORVEL_TRY(e.two.engine->docs().recordThen(ctx, two, offer, "system:fed:" + e.one.org));
    Parsed accept = KORVEL_TRY(testing::SignedNext(e.two, offer.Doc.id, "accept"));
    KORVEL_TRY(e.two.engine->docs().recordThen(ctx, two, accept, "user:usr_owner"));
    KORVEL_TRY(e.one.engine->docs().recordThen(ctx, one, accept, "system:fed:" + e.two.org));
    Parsed refresh = KORVEL_TRY(testing::SignedNext(e.one, offer.Doc.id, "refresh"));
    KORVEL_TRY(e.one.engine->docs().recordThen(ctx, one, refresh, "system:grant-activate"));
    KORVEL_TRY(e.two.engine->docs().recordThen(ctx, two, refresh, "system:fed:" + e.one.org));
  }
  done = true;
  return Ok();
}

void BM_Refresh1000(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  if (Status st = SeedMany(e); !st) return state.SkipWithError(st.error().text().c_str());
  const Context ctx = Context::Background();
  const OrgID one = ParsedOrg(e.one.org);
  Time at = Now();
  e.one.engine->fed().Now = [&at] { return at; };
  for (auto _ : state) {
    state.PauseTiming();
    at += std::chrono::hours(21);  // every grant is due again
    state.ResumeTiming();
    Counted c = e.one.engine->Refresh(ctx, one);
    if (!c.err) return state.SkipWithError(c.err.error().text().c_str());
    state.counters["re-signed"] = static_cast<double>(c.n);
  }
  e.one.engine->fed().Now = [c = e.one.core.get()] { return core::Clock(*c); };
}
BENCHMARK(BM_Refresh1000)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_SignGrant1000(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context ctx = Context::Background();
  signer::ControllerSigner sig = core::CtlSigner(*e.one.core);
  std::string body = json::Marshal(testing::SignedOffer(e.one, e.two.org).value().Doc);
  for (auto _ : state)
    for (int i = 0; i < 1000; ++i)
      if (!sig.Seal(ctx, "grant", AsBytes(body))) return state.SkipWithError("seal");
}
BENCHMARK(BM_SignGrant1000)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_List1000(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  if (Status st = SeedMany(e); !st) return state.SkipWithError(st.error().text().c_str());
  const Context ctx = Context::Background();
  const OrgID one = ParsedOrg(e.one.org);
  for (auto _ : state) {
    auto got = e.one.engine->List(ctx, one);
    if (!got) return state.SkipWithError(got.error().text().c_str());
    benchmark::DoNotOptimize(got->size());
  }
}
BENCHMARK(BM_List1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AdminGrantList1000(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  if (Status st = SeedMany(e); !st) return state.SkipWithError(st.error().text().c_str());
  const Context ctx = Context::Background();
  adminapi::Server server(
      adminapi::ServerDeps{.Core = *e.one.core,
                           .Grants = std::make_shared<adminapi::EngineGrants>(
                               std::shared_ptr<Engine>(e.one.engine.get(), [](Engine*) {}))});
  adminclient::Args args{{"org", json::RawJson{json::Marshal(e.one.org)}}};
  for (auto _ : state) {
    adminclient::Response r = adminapi::Do(server, ctx, adminapi::Principal{.Operator = true},
                                           "grant", "list", {.args = args});
    if (!r.ok) return state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r.result.text.size());
  }
}
BENCHMARK(BM_AdminGrantList1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareListGrants1000(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  if (Status st = SeedMany(e); !st) return state.SkipWithError(st.error().text().c_str());
  const Context ctx = Context::Background();
  for (auto _ : state) {
    Status st = e.one.core->DB->InOrg(ctx, e.one.org, [&](store::Tx& tx) -> Status {
      auto rows = KORVEL_TRY(store::db::ListGrants(ctx, tx, tx.Org()));
      benchmark::DoNotOptimize(rows.size());
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
}
BENCHMARK(BM_BareListGrants1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1,000 people of side one's org working in a client org of the same
// instance, each with one approved admin key the home answered the client
// about before; the keys, by kid.
struct AuditRows {
  std::string client;
  std::map<std::string, protocol::PublicKey> keys;
  std::string error;
};

AuditRows& SeedAudit(Env& e) {
  static AuditRows* rows = [&e] {
    auto* r = new AuditRows();
    auto made =
        core::CreateOrg(*e.one.core, Context::Background(),
                        core::CreateOrgReq{.handle = "fed-client", .Actor = "operator:local"});
    if (!made) {
      r->error = made.error().text();
      return r;
    }
    r->client = made->id;
    // One multi-row insert per table (the side's SQL is one statement).
    std::vector<std::string> users, keys, binds, devices, issued;
    for (int i = 0; i < 1000; ++i) {
      auto key = protocol::testing::RandomEd25519();
      std::string kid = key->Public().Kid(), user = fmt::format("usr_AUDIT{:021}", i);
      r->keys[kid] = key->Public();
      users.push_back(fmt::format("('{}', 'P', '{}', '{}')", user, user, e.one.org));
      keys.push_back(fmt::format("('{}', 'ed25519', '\\x{}')", kid, HexEncode(key->Public().Raw)));
      binds.push_back(fmt::format("('{}', '{}', 'admin', 'direct')", r->client, user));
      devices.push_back(
          fmt::format("('{}', '{}', '{}', 'approved', 'laptop')", e.one.org, kid, user));
      issued.push_back(
          fmt::format("('{}', '{}', '{}', '{}', 'admin')", e.one.org, kid, user, r->client));
    }
    for (const auto& [head, values] :
         {std::pair{"users (id, display_name, ident, home_org)", &users},
          std::pair{"identity_keys (kid, alg, pub)", &keys},
          std::pair{"role_bindings (org_id, user_id, role, source)", &binds},
          std::pair{"admin_devices (org_id, kid, user_id, status, name)", &devices},
          std::pair{"home_approvals_issued (org_id, kid, user_id, aud, kind)", &issued}}) {
      Status st =
          e.one.Sql(fmt::format("INSERT INTO {} VALUES {}", head, fmt::join(*values, ", ")));
      if (!st) {
        r->error = st.error().text();
        return r;
      }
    }
    return r;
  }();
  return *rows;
}

void BM_HomeAudit1000(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  AuditRows& rows = SeedAudit(e);
  if (!rows.error.empty()) return state.SkipWithError(rows.error.c_str());
  core::Core& c = *e.one.core;
  Duration in_signer{0};
  core::ports::testing::FakeHome(c).HomeApproval = grants::testing::SignerHome(
      c,
      [&rows](const KeyID& kid) -> Result<protocol::PublicKey> {
        auto key = rows.keys.find(kid.Text());
        if (key == rows.keys.end()) return Fail("no key seeded for " + kid.Text());
        return key->second;
      },
      &in_signer);
  const Context ctx = store::WithDryRun(Context::Background());
  Duration total{0};
  int64_t pairs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Result<core::HomeAuditReport> r = core::HomeAudit(c, ctx, "bench");
    total += std::chrono::steady_clock::now() - t0;
    if (!r) return state.SkipWithError(r.error().text().c_str());
    if (r->agree != 1000) return state.SkipWithError("the rows and the answers differ");
    pairs += r->pairs;
  }
  double secs = std::chrono::duration<double>(total).count();
  state.counters["pairs_per_s"] = static_cast<double>(pairs) / secs;
  state.counters["signer_share"] = std::chrono::duration<double>(in_signer).count() / secs;
  state.counters["control_share"] = 1 - state.counters["signer_share"];
  core::ports::testing::FakeHome(c).HomeApproval = nullptr;
}
BENCHMARK(BM_HomeAudit1000)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

// The rows the audit reads for the same 1,000 pairs, each read once, bare.
void BM_HomeAuditBareReads1000(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  AuditRows& rows = SeedAudit(e);
  if (!rows.error.empty()) return state.SkipWithError(rows.error.c_str());
  core::Core& c = *e.one.core;
  const Context ctx = Context::Background();
  for (auto _ : state) {
    std::vector<store::db::HomeAuditTargetRow> targets;
    Status st = c.DB->InInstanceRead(ctx, [&](store::Tx& tx) -> Status {
      targets = KORVEL_TRY(store::db::HomeAuditRoleTargets(ctx, tx));
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
    for (const store::db::HomeAuditTargetRow& t : targets) {
      st = c.DB->Snapshot(ctx, t.home_org, [&](store::Tx& tx) -> Status {
        auto keys = KORVEL_TRY(
            store::db::HomeAuditKeys(ctx, tx, {.org_id = tx.Org(), .user_id = t.user_id}));
        for (const store::db::HomeAuditKeyRow& k : keys) {
          // The rows' org and key, as the audit reads them.
          KORVEL_TRY(store::db::GetAdminDevice(
              ctx, tx,
              {.org_id = KORVEL_TRY(ids::Known<OrgID>("org id", t.home_org)),
               .kid = KORVEL_TRY(ids::Known<KeyID>("key id", k.kid))}));
          KORVEL_TRY(store::db::GetHomeApprovalIssued(ctx, tx,
                                                      {.org_id = tx.Org(),
                                                       .kid = k.kid,
                                                       .user_id = t.user_id,
                                                       .aud = t.org_id.Text(),
                                                       .kind = Text(k.kind)}));
        }
        return Ok();
      });
      if (!st) return state.SkipWithError(st.error().text().c_str());
    }
    benchmark::DoNotOptimize(targets.size());
  }
}
BENCHMARK(BM_HomeAuditBareReads1000)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

// A person of one with an approved admin key, visiting two: the key known
// on both sides, one's record of having answered two about it (the signer's
// evidence), and the ask two puts to one.
struct Visitor {
  core::HomeAsk ask;
  signer::SignHomeApprovalReq sign;
  std::string error;
};

Visitor& SharedVisitor(Env& e) {
  static Visitor* v = [&e] {
    auto* out = new Visitor();
    const Bytes raw = RandomBytes(32);
    const std::string kid = protocol::Kid("ed25519", raw), user = "usr_bench_home";
    const std::string key_sql =
        fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', 'ed25519', '\\x{}')",
                    kid, HexEncode(raw));
    const std::vector<std::pair<const testing::Side*, std::string>> rows = {
        {&e.one, key_sql},
        {&e.two, key_sql},
        {&e.one, fmt::format("INSERT INTO users (id, display_name, ident, home_org) VALUES "
                             "('{0}', 'H', '{0}', '{1}')",
                             user, e.one.org)},
        {&e.one, fmt::format("INSERT INTO admin_devices (org_id, kid, user_id, status) VALUES "
                             "('{}', '{}', '{}', 'approved')",
                             e.one.org, kid, user)},
        {&e.one, fmt::format("INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind) "
                             "VALUES ('{}', '{}', '{}', '{}', 'admin')",
                             e.one.org, kid, user, e.two.org)},
        {&e.two, fmt::format("INSERT INTO users (id, display_name, ident, home_org, home_sub) "
                             "VALUES ('usr_BENCHVISIT0000000000000000', 'V', 'visit', '{}', '{}')",
                             e.one.org, user)},
    };
    Status st = Ok();
    for (const auto& [side, sql] : rows)
      if (st) st = side->Sql(sql);
    if (!st) out->error = st.error().text();
    out->ask = {.Org = ParsedOrg(e.two.org),
                .Home = ParsedOrg(e.one.org),
                .Kid = ParsedKey(kid),
                .UserID = ParsedPerson("usr_BENCHVISIT0000000000000000"),
                .Kind = HomeAskKind::kAdmin};
    out->sign = {
        .home = e.one.org, .aud = e.two.org, .kid = NamedKey(kid), .sub = user, .kind = "admin"};
    Engine& g = *e.two.engine;
    g.home().SetVerifier(std::make_shared<SharedHomeVerifier>(g.home()));
    return out;
  }();
  return *v;
}

void BM_HomeApprovalKept(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Visitor& v = SharedVisitor(e);
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  const Context ctx = Context::Background();
  core::HomeAsk fresh = v.ask;
  fresh.Fresh = true;
  auto first = e.two.engine->home().HomeApproval(ctx, fresh);
  if (!first) return state.SkipWithError(first.error().text().c_str());
  if (first->Status != HomeStatus::kApproved)
    return state.SkipWithError(Text(first->Status).c_str());
  for (auto _ : state) {
    auto got = e.two.engine->home().HomeApproval(ctx, v.ask);
    if (!got || !got->Request.empty())
      return state.SkipWithError("not served from the kept answer");
  }
}
BENCHMARK(BM_HomeApprovalKept)->UseRealTime();

void BM_BareHomeApprovalReads(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Visitor& v = SharedVisitor(e);
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  const Context ctx = Context::Background();
  const core::HomeAsk& a = v.ask;
  const std::optional<core::HomeAskIDs> at = core::IDsOf(a);
  if (!at) return state.SkipWithError("the visitor's ask names no home");
  for (auto _ : state) {
    Status st = e.two.core->DB->InOrg(ctx, at->Org, [&](store::Tx& tx) -> Status {
      benchmark::DoNotOptimize(KORVEL_TRY(store::db::GetHomeApproval(ctx, tx,
                                                                     {.org_id = at->Org,
                                                                      .home_org = at->Home,
                                                                      .kid = at->Kid,
                                                                      .user_id = at->UserID,
                                                                      .kind = Text(a.Kind)})));
      benchmark::DoNotOptimize(
          KORVEL_TRY(store::db::GetHomeSeen(ctx, tx, {.org_id = at->Org, .home_org = at->Home})));
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
}
BENCHMARK(BM_BareHomeApprovalReads)->UseRealTime();

void BM_HomeApprovalCold(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Visitor& v = SharedVisitor(e);
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  const Context ctx = Context::Background();
  core::HomeAsk fresh = v.ask;
  fresh.Fresh = true;
  for (auto _ : state) {
    auto got = e.two.engine->home().HomeApproval(ctx, fresh);
    if (!got || got->Request.empty()) return state.SkipWithError("no question was asked");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HomeApprovalCold)->UseRealTime();

void BM_BareSignHomeApproval(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Visitor& v = SharedVisitor(e);
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  const Context ctx = Context::Background();
  for (auto _ : state) {
    signer::EnvelopeResp resp;
    if (Status st = e.one.core->Signer->Call(ctx, "SignHomeApproval", v.sign, &resp); !st)
      return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSignHomeApproval)->UseRealTime();

}  // namespace
}  // namespace korvel::grants
