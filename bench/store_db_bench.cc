// What the query layer costs over bare libpq for the same statement text on
// the same database: a one-row read of a device by its key (GetDevice) and
// a read of an org's 1,000 devices (ListDevices), each through the record
// layer (the GetDevice and ListDevices descriptors run with Do onto Device)
// on a Conn and through PQexecParams with binary results. The bare side
// touches every field of every row but builds no record, so the difference
// is the layer's binding, waiting and scanning. Both connections are the
// control role with the org's scope set for the session. Needs
// KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>

#include "base/test_ids.h"
#include "store/conn.h"
#include "store/db/devices.h"
#include "store/db/statements.h"
#include "store/record.h"
#include "store/testing/fixture.h"

namespace korvel::store::db {
namespace {

constexpr std::string_view kOrg = "org_bench";
constexpr int kDevices = 1000;

struct PgDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};

struct Env {
  std::unique_ptr<Conn> conn;               // the query layer's connection
  std::unique_ptr<PGconn, PgDeleter> bare;  // bare libpq
  std::string get_device, list_devices;     // the statement texts
  std::string device_id;
  std::string error;
};

std::string StatementText(std::string_view name) {
  for (const NamedStatement& s : AllStatements())
    if (s.name == name) return std::string(s.text);
  return {};
}

Status Seed(Conn& admin) {
  Context ctx = Context::Background();
  KORVEL_TRY(admin.ExecSimple(
      ctx, fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'bench');"
                       "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                       "('{0}', 'bench', 'Bench', 'fd00:b::/48');"
                       "INSERT INTO identity_keys (kid, alg, pub) SELECT "
                       "'k' || lpad(translate(i::text, '0123456789', 'abcdefghij'), 26, 'a'), "
                       "'ed25519', '\\x01' FROM generate_series(1, {1}) i;"
                       "INSERT INTO devices (id, org_id, kid, kind, name, hostname, status, "
                       "groups, profiles, v6_addr, v4_addr, host_pub, caps, agent, health, "
                       "last_seen) SELECT 'dev_' || lpad(i::text, 26, '0'), '{0}', "
                       "'k' || lpad(translate(i::text, '0123456789', 'abcdefghij'), 26, 'a'), "
                       "'endpoint', 'device-' || i, 'host-' || i, 'active', '{{ops,net}}', "
                       "'{{ssh,web}}', ('fd00:b::' || to_hex(i))::inet, "
                       "('100.64.' || (i / 250) || '.' || (i % 250 + 1))::inet, "
                       "decode(repeat('ab', 32), 'hex'), '{{tun,dns}}', "
                       "'{{\"version\": \"1.2.3\", \"dadaze\": \"0.9.1\", \"host\": \"h\"}}', "
                       "'{{\"ok\": true}}', now() FROM generate_series(1, {1}) i",
                       kOrg, kDevices)));
  return Ok();
}

Env& Shared() {
  static Env* env = [] {
    auto* e = new Env;
    if (testing::ServerUrl().empty()) {
      e->error = "KORVEL_TEST_PG is not set";
      return e;
    }
    Result<testing::TestDatabase> db = testing::NewDatabase();
    if (!db) {
      e->error = db.error().text();
      return e;
    }
    Context ctx = Context::Background();
    auto admin = Conn::Connect(ctx, db->admin_url);
    if (!admin || !Seed(**admin)) {
      e->error = "seeding failed";
      return e;
    }
    auto conn = Conn::Connect(ctx, db->control_url);
    if (!conn) {
      e->error = conn.error().text();
      return e;
    }
    e->conn = std::move(*conn);
    if (!e->conn->Exec(ctx, "SELECT set_config('app.org_id', $1, false)", Args(kOrg))) {
      e->error = "scope failed";
      return e;
    }
    e->bare.reset(PQconnectdb(db->control_url.c_str()));
    if (PQstatus(e->bare.get()) != CONNECTION_OK) {
      e->error = PQerrorMessage(e->bare.get());
      return e;
    }
    PQclear(PQexec(e->bare.get(),
                   fmt::format("SELECT set_config('app.org_id', '{}', false)", kOrg).c_str()));
    e->get_device = StatementText("GetDevice");
    e->list_devices = StatementText("ListDevices");
    e->device_id = fmt::format("dev_{:026d}", kDevices / 2);
    return e;
  }();
  return *env;
}

// PQexecParams with text parameters and binary results, touching every
// field; returns the number of rows, or -1 on failure.
int BareQuery(PGconn* c, const std::string& sql, std::initializer_list<const char*> args,
              size_t* bytes) {
  std::vector<const char*> values(args);
  PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 1);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    PQclear(r);
    return -1;
  }
  int rows = PQntuples(r), cols = PQnfields(r);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      if (!PQgetisnull(r, i, j)) *bytes += PQgetlength(r, i, j) + (PQgetvalue(r, i, j)[0] & 1);
    }
  }
  PQclear(r);
  return rows;
}

void BM_GetDevice_Layer(benchmark::State& state) {
  Env& env = Shared();
  if (!env.conn) return state.SkipWithError(env.error.c_str());
  Context ctx = Context::Background();
  for (auto _ : state) {
    Result<Device> d =
        GetDevice(ctx, *env.conn, {ParsedOrg(kOrg), korvel::NamedDevice(env.device_id)});
    if (!d) return state.SkipWithError(d.error().text().c_str());
    benchmark::DoNotOptimize(d->name);
  }
}
BENCHMARK(BM_GetDevice_Layer)->UseRealTime();

void BM_GetDevice_BareLibpq(benchmark::State& state) {
  Env& env = Shared();
  if (!env.bare) return state.SkipWithError(env.error.c_str());
  size_t bytes = 0;
  for (auto _ : state) {
    if (BareQuery(env.bare.get(), env.get_device, {kOrg.data(), env.device_id.c_str()}, &bytes) !=
        1)
      return state.SkipWithError("bare GetDevice failed");
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_GetDevice_BareLibpq)->UseRealTime();

void BM_ListDevices1000_Layer(benchmark::State& state) {
  Env& env = Shared();
  if (!env.conn) return state.SkipWithError(env.error.c_str());
  Context ctx = Context::Background();
  for (auto _ : state) {
    Result<std::vector<Device>> d = ListDevices(ctx, *env.conn, ParsedOrg(kOrg));
    if (!d || d->size() != kDevices) return state.SkipWithError("ListDevices failed");
    benchmark::DoNotOptimize(d->back().name);
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_ListDevices1000_Layer)->UseRealTime();

void BM_ListDevices1000_BareLibpq(benchmark::State& state) {
  Env& env = Shared();
  if (!env.bare) return state.SkipWithError(env.error.c_str());
  size_t bytes = 0;
  for (auto _ : state) {
    if (BareQuery(env.bare.get(), env.list_devices, {kOrg.data()}, &bytes) != kDevices)
      return state.SkipWithError("bare ListDevices failed");
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_ListDevices1000_BareLibpq)->UseRealTime();

}  // namespace
}  // namespace korvel::store::db
