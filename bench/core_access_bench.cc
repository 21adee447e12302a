// What accepting a signed request's counter costs: acceptKey in its own
// transaction (the key row recorded if absent, locked, the 64-wide window
// stepped and stored) next to a transaction of the bare one-row UPDATE it
// ends with, from 8 threads on one key (every call waits for the key's row
// lock: the one-key ceiling) and from 8 threads on 8 keys, in the same run.
// Counters are drawn from one sequence per key, so each is accepted once;
// "replays" counts calls whose counter fell out of the window behind
// faster threads (expected 0).
//
// Also the outside-local switch: OutsideLocalExpire for an org whose switch
// is on and not due (the step every org runs once a minute) next to an org
// transaction of a bare Settings read; and switching off an org holding 200
// local tech approvals of 3 live mints each (endLocalApprovals in one
// transaction, the rows and mints seeded outside the timing) next to 200
// bare revokeLiveTechMints calls over the same shape in one transaction.
//
// And the receiving end of home notices: ApplyHomeNotice "revoked" for an
// admin key whose person holds 50 sessions, 10 of them with that key and
// valid for the org, next to the bare session revoke in one unscoped
// transaction (the sessions reopened outside the timing); HomePerson for a
// visiting account among 10,000 accounts next to the bare
// GetVisitorByHomeSub in one unscoped transaction. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/identity_key_state.h"
#include "base/ids.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/outsidelocalswitch.h"
#include "core/access/tech_live.h"
#include "core/core.h"
#include "core/home/homenotice_apply.h"
#include "core/home/homesource.h"
#include "core/identity/access.h"
#include "core/identity/homeof.h"
#include "core/org/settings.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "core_bench_db.h"
#include "protocol/answers.h"
#include "protocol/verify.h"
#include "store/db/instance.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
constexpr int kKeys = 8;

struct Key {
  protocol::Verified req;  // ctr and nonce are set per call
  std::atomic<uint64_t> next{1};
};

struct Env {
  Core core;
  std::array<Key, kKeys> keys;
  std::string error;
};

Env& Shared() {
  return bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase&) -> Status {
    for (Key& k : e.keys) {
      k.req.Key = {.Alg = "ed25519", .Raw = RandomBytes(32)};
      k.req.Env.kid = k.req.Key.Kid();
      k.req.Env.alg = "ed25519";
      // The first call records the key, as a device's first request does.
      k.req.Common.ctr = 0;
      k.req.Common.nonce = B64UrlEncode(RandomBytes(16));
      KORVEL_TRY(e.core.DB->Unscoped(Context::Background(), [&](store::Tx& tx) {
        return acceptKey(Context::Background(), tx, k.req, IdentityKeyKind::kTpm);
      }));
    }
    return Ok();
  });
}

// One acceptKey transaction for key k; false when its counter was a
// replay, an error for anything else.
Result<bool> Accept(Env& e, Key& k) {
  protocol::Verified req = k.req;
  req.Common.ctr = k.next.fetch_add(1);
  req.Common.nonce = B64UrlEncode(RandomBytes(16));
  Status st = e.core.DB->Unscoped(Context::Background(), [&](store::Tx& tx) {
    return acceptKey(Context::Background(), tx, req, IdentityKeyKind::kTpm);
  });
  if (st) return true;
  const auto* pe = As<protocol::ProtoError>(st.error());
  if (pe && pe->Code == protocol::kCodeReplay) return false;
  return Fail(st.error());
}

Status Bare(Env& e, Key& k) {
  auto hwm = static_cast<int64_t>(k.next.fetch_add(1));
  return e.core.DB->Unscoped(Context::Background(), [&](store::Tx& tx) {
    return db::SetIdentityKeyCounter(Context::Background(), tx,
                                     {.kid = k.req.Env.kid, .ctr_hwm = hwm, .ctr_bitmap = 1});
  });
}

Key& KeyOf(Env& e, const benchmark::State& state, bool one_key) {
  return e.keys[one_key ? 0 : state.thread_index() % kKeys];
}

void BM_AcceptKey(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Key& k = KeyOf(e, state, state.range(0) == 1);
  int64_t replays = 0;
  for (auto _ : state) {
    Result<bool> ok = Accept(e, k);
    if (!ok) return state.SkipWithError(ok.error().text().c_str());
    if (!*ok) ++replays;
  }
  state.counters["replays"] = static_cast<double>(replays);
  state.SetItemsProcessed(state.iterations());
}

void BM_BareCounterUpdate(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Key& k = KeyOf(e, state, state.range(0) == 1);
  for (auto _ : state)
    if (Status st = Bare(e, k); !st) return state.SkipWithError(st.error().text().c_str());
  state.SetItemsProcessed(state.iterations());
}

// Argument: the number of keys the 8 threads share (1 or 8).
BENCHMARK(BM_AcceptKey)->ArgName("keys")->Arg(1)->Arg(8)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareCounterUpdate)->ArgName("keys")->Arg(1)->Arg(8)->Threads(8)->UseRealTime();

// --- the outside-local switch ------------------------------------------

constexpr int kLocalRows = 200;
constexpr int kMintsPerRow = 3;

struct LocalEnv {
  Core core;
  std::string org = "org_local_bench";
  std::string admin_url;
  std::vector<std::string> users;  // one per local row
  std::string error;
};

LocalEnv& Local() {
  return bench::SharedEnv<LocalEnv>(
      [](LocalEnv& e, const store::testing::TestDatabase& d) -> Status {
        e.admin_url = d.admin_url;
        std::string sql = bench::ActiveOrgSQL(e.org, "localbench", "fd00:7::/48");
        // The switch is on, its end two days away.
        sql += fmt::format(
            "INSERT INTO org_settings (org_id, key, value) VALUES ('{0}', "
            "'outside_local_approval', '\"24h\"'), ('{0}', 'outside_local_until', "
            "to_jsonb(to_char((now() + interval '2 days') AT TIME ZONE 'UTC', "
            "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')));",
            e.org);
        sql += bench::ActiveOrgSQL("org_local_home", "localhome", "fd00:8::/48");
        for (int i = 0; i < kLocalRows; ++i) {
          e.users.push_back(NewID("usr"));
          sql += fmt::format(
              "INSERT INTO users (id, display_name, home_org, ident) VALUES ('{0}', 'P', "
              "'org_local_home', '{0}@example.com');",
              e.users.back());
        }
        return bench::Sql(d.admin_url, sql);
      });
}

// kLocalRows approved local tech rows (local: with their marks) of fresh
// keys, each with kMintsPerRow live mints; the keys.
Result<std::vector<std::string>> SeedLocalTech(LocalEnv& e, bool local) {
  std::vector<std::string> kids;
  std::string sql;
  for (int i = 0; i < kLocalRows; ++i) {
    kids.push_back("k" + Base32EncodeLower(RandomBytes(20)).substr(0, 26));
    sql +=
        fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', 'ed25519', '\\x01');",
                    kids.back());
    sql += fmt::format(
        "INSERT INTO tech_devices (org_id, kid, user_id, status, name, outside_local, "
        "outside_home, local_until) VALUES ('{}', '{}', '{}', 'approved', 'pc', {}, {}, {});",
        e.org, kids.back(), e.users[i], local ? "'home-unreachable'" : "NULL",
        local ? "'org_local_home'" : "NULL", local ? "now() + interval '1 hour'" : "NULL");
    for (int m = 0; m < kMintsPerRow; ++m)
      sql += fmt::format(
          "INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, reason, "
          "id, state) VALUES ('{}', '{}', '{}', '{}', now(), now() + interval '2 hours', "
          "'bench', '{}', 'live');",
          e.org, e.users[i], kids.back(), HexEncode(RandomBytes(32)), NewID("tmt"));
  }
  KORVEL_TRY(bench::Sql(e.admin_url, sql));
  return kids;
}

void BM_OutsideLocalExpireNotDue(benchmark::State& state) {
  LocalEnv& e = Local();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const std::optional<OrgID> org = OrgID::Parse(e.org);
  if (!org) return state.SkipWithError("the org's id isn't of its form");
  for (auto _ : state)
    if (Status st = OutsideLocalExpire(e.core, Context::Background(), *org); !st)
      return state.SkipWithError(st.error().text().c_str());
  state.SetItemsProcessed(state.iterations());
}

void BM_BareSettingsRead(benchmark::State& state) {
  LocalEnv& e = Local();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    Status st = e.core.DB->InOrg(Context::Background(), e.org, [&](store::Tx& tx) -> Status {
      SettingsMap m = KORVEL_TRY(Settings(Context::Background(), tx));
      benchmark::DoNotOptimize(m);
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Items are rows: items_per_second is the rows ended (or bare revokes) a second.
void BM_EndLocalApprovals(benchmark::State& state) {
  LocalEnv& e = Local();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const std::optional<OrgID> org = OrgID::Parse(e.org);
  if (!org) return state.SkipWithError("the org's id isn't of its form");
  for (auto _ : state) {
    state.PauseTiming();
    Result<std::vector<std::string>> kids = SeedLocalTech(e, true);
    if (!kids) return state.SkipWithError(kids.error().text().c_str());
    state.ResumeTiming();
    int64_t n = 0;
    Status st = e.core.DB->InOrg(Context::Background(), e.org, [&](store::Tx& tx) -> Status {
      n = KORVEL_TRY(endLocalApprovals(e.core, Context::Background(), tx, *org, "user:bench"));
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
    if (n != kLocalRows) return state.SkipWithError("not every row ended");
  }
  state.SetItemsProcessed(state.iterations() * kLocalRows);
}

void BM_BareRevokeLiveTechMints(benchmark::State& state) {
  LocalEnv& e = Local();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    Result<std::vector<std::string>> kids = SeedLocalTech(e, false);
    if (!kids) return state.SkipWithError(kids.error().text().c_str());
    state.ResumeTiming();
    Status st = e.core.DB->InOrg(Context::Background(), e.org, [&](store::Tx& tx) -> Status {
      for (int i = 0; i < kLocalRows; ++i) {
        int64_t n = KORVEL_TRY(revokeLiveTechMints(
            e.core, Context::Background(), tx, KORVEL_TRY(ids::Known<OrgID>("org id", e.org)),
            KORVEL_TRY(ids::Known<KeyID>("key id", (*kids)[i])),
            KORVEL_TRY(ids::Known<PersonID>("person id", e.users[i])), "bench"));
        if (n != kMintsPerRow) return Fail("a mint was not revoked");
      }
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kLocalRows);
}

BENCHMARK(BM_OutsideLocalExpireNotDue);
BENCHMARK(BM_BareSettingsRead);
BENCHMARK(BM_EndLocalApprovals)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRevokeLiveTechMints)->Iterations(10)->Unit(benchmark::kMillisecond);

// --- home notices ----------------------------------------------------------

constexpr int kAccounts = 10000;

struct NoticeEnv {
  Core core;
  std::string org = "org_notice_bench", home = "org_notice_home";
  std::string admin_url;
  std::string user, kid;                                    // the noticed person and key
  std::string visitor_home = "org_far_bench", visitor_sub;  // one visiting account's
  std::string error;
};

NoticeEnv& Notices() {
  return bench::SharedEnv<NoticeEnv>([](NoticeEnv& e,
                                        const store::testing::TestDatabase& d) -> Status {
    e.admin_url = d.admin_url;
    e.core.Home =
        core::WithHomeSource(e.core.Home, [](const Context&) { return std::string("signed"); });
    e.user = NewID("usr");
    e.kid = "k" + Base32EncodeLower(RandomBytes(20)).substr(0, 26);
    std::string sql = bench::ActiveOrgSQL(e.org, "noticebench", "fd00:9::/48") +
                      bench::ActiveOrgSQL(e.home, "noticehome", "fd00:a::/48") +
                      bench::ActiveOrgSQL("org_notice_other", "noticeother", "fd00:b::/48");
    sql += fmt::format(
        "INSERT INTO users (id, display_name, home_org, ident) VALUES ('{0}', 'P', '{1}', "
        "'{0}@example.com');",
        e.user, e.home);
    // 10 sessions of the key valid for the org (and another), 40 others:
    // the key elsewhere only, or other keys here.
    for (int i = 0; i < 50; ++i) {
      std::string kid = i < 20 ? e.kid : "k" + Base32EncodeLower(RandomBytes(20)).substr(0, 26);
      std::string orgs = i < 10   ? fmt::format("{{{},org_notice_other}}", e.org)
                         : i < 20 ? std::string("{org_notice_other}")
                                  : fmt::format("{{{}}}", e.org);
      sql += fmt::format(
          "INSERT INTO sessions (id, user_id, org_ids, kid, expires_at) VALUES ('{}', '{}', "
          "'{}', '{}', now() + interval '1 day');",
          NewID("ses"), e.user, orgs, kid);
    }
    // 10,000 accounts: visitors of one far home, and people of the home.
    sql +=
        "INSERT INTO users (id, display_name, home_org, home_sub, ident) SELECT 'usr_b' || g, "
        "'V', CASE WHEN g % 2 = 0 THEN 'org_far_bench' ELSE 'org_notice_home' END, CASE WHEN g % "
        "2 = 0 THEN 'sub' || g END, 'b' || g || '@example.com' FROM generate_series(1, " +
        std::to_string(kAccounts) + ") g;";
    e.visitor_sub = "sub" + std::to_string(kAccounts / 2);
    return bench::Sql(d.admin_url, sql);
  });
}

Status ReopenSessions(NoticeEnv& e) {
  return bench::Sql(
      e.admin_url,
      fmt::format("UPDATE sessions SET revoked_at = NULL WHERE user_id = '{}'", e.user));
}

void BM_ApplyHomeNoticeRevoked(benchmark::State& state) {
  NoticeEnv& e = Notices();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  HomeAsk ask{.Org = ParsedOrg(e.org),
              .Home = ParsedOrg(e.home),
              .Kid = ParsedKey(e.kid),
              .UserID = ParsedPerson(e.user),
              .Kind = HomeAskKind::kAdmin};
  for (auto _ : state) {
    state.PauseTiming();
    if (Status st = ReopenSessions(e); !st) return state.SkipWithError(st.error().text().c_str());
    state.ResumeTiming();
    Status st = ApplyHomeNotice(e.core, Context::Background(), HomeStatus::kRevoked, Time{}, ask);
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareKeySessionRevoke(benchmark::State& state) {
  NoticeEnv& e = Notices();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    if (Status st = ReopenSessions(e); !st) return state.SkipWithError(st.error().text().c_str());
    state.ResumeTiming();
    int64_t n = 0;
    Status st = e.core.DB->Unscoped(Context::Background(), [&](store::Tx& tx) -> Status {
      n = KORVEL_TRY(db::RevokeKidOrgUserSessions(
          Context::Background(), tx,
          {.kid = ParsedKey(e.kid), .org_id = ParsedOrg(e.org), .user_id = ParsedPerson(e.user)}));
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
    if (n != 10) return state.SkipWithError("not the 10 sessions");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HomePerson(benchmark::State& state) {
  NoticeEnv& e = Notices();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const OrgID home = ParsedOrg(e.visitor_home);
  for (auto _ : state) {
    Result<HomeAsk> got = HomePerson(e.core, Context::Background(), home, e.visitor_sub);
    if (!got) return state.SkipWithError(got.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareGetVisitorByHomeSub(benchmark::State& state) {
  NoticeEnv& e = Notices();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    Status st = e.core.DB->Unscoped(Context::Background(), [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::GetVisitorByHomeSub(Context::Background(), tx,
                                         {.home_org = e.visitor_home, .home_sub = e.visitor_sub}));
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ApplyHomeNoticeRevoked);
BENCHMARK(BM_BareKeySessionRevoke);
BENCHMARK(BM_HomePerson);
BENCHMARK(BM_BareGetVisitorByHomeSub);

}  // namespace
}  // namespace korvel::core
