// What the People page costs for an org of 5,000 people and 50 SSO trust
// rules: ListPeopleView next to the bare ListRoleBindings read of the org
// and the bare ListPeople read of those people that it is made of. A tenth
// of the people are outside people held only by rules; every person has a
// rule role, a third of them two. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ids.h"
#include "core/access/removal.h"
#include "core/core.h"
#include "core_bench_db.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/models_access.h"
#include "store/db/users.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::core {
namespace {

namespace db = store::db;
// With 5,000 people the seed makes 4,500 direct bindings, 5,000 viewer bindings and 1,666 tech
// bindings, 11,166 rows in all.
constexpr int kPeople = 5000;
// Keep this below 100: rule ids are padded to two digits, and lpad cuts longer text, so rule 100
// would become r10 and clash with the tenth.
constexpr int kRules = 50;

// The org id must match the literal that Seed writes. Shared fills ids, which only
// BM_ListPeopleRead uses.
struct Env {
  Core core;
  std::string org = "org_bpeople";
  std::vector<std::string> ids;
  std::string error;
};

using bench::Sql;

Status Seed(const std::string& url) {
  // Person 30 shows the outside case: 30 % 10 is 0, so the home is org_bpartner and there is no
  // direct binding, but rule r31 gives viewer and, as 30 % 3 is 0, r38 gives tech. Person 31 is at
  // home in org_bpeople, with a direct requester binding and viewer from r32 only.
  return Sql(url, fmt::format(R"sql(
INSERT INTO org_handles (org_id, handle) VALUES ('org_bpeople', 'bpeople'), ('org_bpartner', 'bpartner');
INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES
  ('org_bpeople', 'bpeople', 'Bench people', 'fd00:b6::/48'),
  ('org_bpartner', 'bpartner', 'Bench partner', 'fd00:b7::/48');
INSERT INTO generations (org_id) VALUES ('org_bpeople'), ('org_bpartner');
INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role)
  SELECT 'org_bpeople', 'r' || lpad(g::text, 2, '0'), 'https://idp.example', 'client',
         'group' || g, CASE WHEN g % 2 = 0 THEN 'viewer' ELSE 'tech' END
  FROM generate_series(1, {1}) g;
INSERT INTO users (id, display_name, home_org, ident)
  SELECT 'usr_b' || g, 'Person ' || g,
         CASE WHEN g % 10 = 0 THEN 'org_bpartner' ELSE 'org_bpeople' END,
         'p' || g || '@example.com'
  FROM generate_series(1, {0}) g;
INSERT INTO role_bindings (org_id, user_id, role, source)
  SELECT 'org_bpeople', 'usr_b' || g, 'requester', 'direct'
  FROM generate_series(1, {0}) g WHERE g % 10 <> 0;
INSERT INTO role_bindings (org_id, user_id, role, source)
  SELECT 'org_bpeople', 'usr_b' || g, 'viewer', 'oidc-rule:r' || lpad((g % {1} + 1)::text, 2, '0')
  FROM generate_series(1, {0}) g;
INSERT INTO role_bindings (org_id, user_id, role, source)
  SELECT 'org_bpeople', 'usr_b' || g, 'tech', 'oidc-rule:r' || lpad(((g + 7) % {1} + 1)::text, 2, '0')
  FROM generate_series(1, {0}) g WHERE g % 3 = 0;
)sql",
                              kPeople, kRules));
}

// This serves both as a set-up step and as the timed body of BM_ListRoleBindings, so a change here
// shifts that figure.
Result<std::vector<db::RoleBinding>> Bindings(Core& c, const std::string& org) {
  std::vector<db::RoleBinding> out;
  KORVEL_TRY(c.DB->InOrg(Context::Background(), org, [&](store::Tx& tx) -> Status {
    // The lambda can return only a Status, so the rows leave the transaction through the captured
    // vector.
    out = KORVEL_TRY(db::ListRoleBindings(Context::Background(), tx, tx.Org()));
    return Ok();
  }));
  return out;
}

Env& Shared() {
  return bench::SharedEnv<Env>([](Env& e, const store::testing::TestDatabase& d) -> Status {
    KORVEL_TRY(Seed(d.admin_url));
    std::vector<db::RoleBinding> b = KORVEL_TRY(Bindings(e.core, e.org));
    // A person has up to three bindings; the set keeps the first of each, so 11,166 rows give
    // 5,000 ids without repeats.
    std::set<std::string> seen;
    for (const db::RoleBinding& r : b)
      if (seen.insert(r.user_id).second) e.ids.push_back(r.user_id);
    return Ok();
  });
}

void BM_ListRoleBindings(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    auto b = Bindings(e.core, e.org);
    if (!b) return state.SkipWithError(b.error().text().c_str());
    benchmark::DoNotOptimize(b->size());
  }
}
BENCHMARK(BM_ListRoleBindings)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListPeopleRead(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    // The ids were gathered at set-up, so the bindings read isn't timed here. They span two home
    // orgs: 500 of these people belong to org_bpartner.
    Status st = e.core.DB->Unscoped(Context::Background(), [&](store::Tx& tx) -> Status {
      auto rows = KORVEL_TRY(db::ListPeople(Context::Background(), tx, e.ids));
      benchmark::DoNotOptimize(rows.size());
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
}
BENCHMARK(BM_ListPeopleRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListPeopleView(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const std::optional<OrgID> org = OrgID::Parse(e.org);
  if (!org) return state.SkipWithError("the org's id isn't of its form");
  // Declared outside the loop so that the last page's count is still there for the counter.
  size_t lines = 0;
  for (auto _ : state) {
    // The view gets only the org's id and has to find the people itself, unlike the bare read,
    // which is handed them.
    auto page = ListPeopleView(e.core, Context::Background(), *org);
    if (!page) return state.SkipWithError(page.error().text().c_str());
    lines = page->people.size();
    benchmark::DoNotOptimize(lines);
  }
  // The count is shown beside the time, so a fast run over a short page can be told from a fast
  // run over a full one.
  state.counters["people_lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ListPeopleView)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel::core
