// What the admin dispatcher adds to two read verbs called by the instance
// operator:
// - device list for orgs of 100 and 1,000 devices, in the stored-row shape
//   (the default) and in korvel.device.v1, next to the bare ListDevices
//   plus shaping and encoding the rows as the verb answers them;
// - audit export of a full page (1,000 lines), next to the bare
//   ListAuditFiltered in an org transaction plus encoding the page, with
//   and without the export's own dropped-chain check before it.
// - role list for an org of 2,000 people and 4,000 bindings, a third of
//   them a partner's people (home elsewhere, roles only from IdP rules),
//   next to the bare ListRoleBindings and ListPeople it reads.
// - request file of 20 device set items that a Tech may not carry out (each
//   trial run twice: as a Tech, refused, then as an Admin), next to the
//   same 20 run functions each called once, bare, as an Admin;
// - request approve of 10 such items on the shared path, next to the same
//   10 items each run in a transaction of its own.
// - zone show for an org of 2,000 devices, each with a TLS request and a
//   certificate (every other one for an older key), next to the two bare
//   reads it makes (ListTLSCSRs, LatestTLSBundles) in one org transaction;
// - group add of 20 devices as a dry run next to the real call (whose
//   change is undone outside the timing).
// - org detach (bridgeapi::Detach) of a clean bridged org of 5,000 devices
//   and 3 CAs, its state put back outside the timing, next to its bare
//   reads (the locked v0_orgs row and the two counts) in one transaction.
// Both sides of a pair run in the same process against the same rows.
// Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adminapi/adminapi.h"
#include "adminapi/requests_items.h"
#include "adminapi/server.h"
#include "adminapi/verbs.h"
#include "adminapi/verbs_access.h"
#include "adminapi/verbs_device.h"
#include "adminapi/verbs_request.h"
#include "adminclient/wire.h"
#include "auditexport/page.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
// The baselines' own encodings (a device list, an audit page, request
// items, a list of ids): no library compiles these codecs out of line.
#include "base/json_impl.h"
#include "base/role.h"
#include "base/test_ids.h"
#include "base/timefmt.h"
#include "bridgeapi/bridgeapi.h"
#include "core/access/removal.h"
#include "core/core.h"
#include "core/fleet/devices.h"
#include "core/identity/actor_role.h"
#include "core/service/audit.h"
#include "core/stepup/requests.h"
#include "core/stepup/requests_decide.h"
#include "core_bench_db.h"
#include "devicejson/devicejson.h"
#include "store/db/access.h"
#include "store/db/audit.h"
#include "store/db/bridge.h"
#include "store/db/names.h"
#include "store/store.h"

namespace korvel::adminapi {
namespace {

namespace db = store::db;
namespace bench = core::bench;
constexpr int kAuditRows = 1000;
// The request org's requester.
constexpr std::string_view kRequester = "usr_BREQ0000000000000000000000";

struct Env {
  core::Core core;
  Server server{ServerDeps{.Core = core}};
  std::string small = "org_bverbs100", large = "org_bverbs1000", audit = "org_bverbsaudit";
  std::string people = "org_bverbspeople", partner = "org_bverbspartner";
  std::string requests = "org_bverbsreq";
  std::string zoned = "org_bverbszone", tagged = "org_bverbsgroup";
  std::string bridged = "org_bverbsbridge";
  std::string admin_url;
  std::string error;
};

// An active org of n devices, each with two tags (one of them a share),
// a join code, an agent record and a last check-in.
Status SeedOrg(const std::string& url, const std::string& org, int n, int net) {
  return bench::Sql(
      url,
      fmt::format(
          "INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'bverbs{2:x}');"
          "INSERT INTO orgs (id, handle, display_name, v6_prefix, status) VALUES "
          "('{0}', 'bverbs{2:x}', 'Bench {0}', 'fd00:{2:x}::/48', 'active');"
          "INSERT INTO generations (org_id) VALUES ('{0}');"
          "INSERT INTO identity_keys (kid, alg, pub) "
          "SELECT 'k' || translate(lpad((i + {2} * 10000)::text, 26, '0'), '0123456789', "
          "'abcdefghij'), "
          "'ed25519', '\\x01' FROM generate_series(1, {1}) i;"
          "INSERT INTO devices (id, org_id, kid, kind, name, hostname, status, v6_addr, v4_addr, "
          "host_pub, zone, groups, agent, last_seen, join_code) "
          "SELECT 'dev_' || lpad((i + {2} * 10000)::text, 26, '0'), '{0}', "
          "'k' || translate(lpad((i + {2} * 10000)::text, 26, '0'), '0123456789', 'abcdefghij'), "
          "'endpoint', 'host-' || i, 'host-' || i || '.example.com', 'active', "
          "('fd00:{2:x}::' || to_hex(i + 256))::inet, ('100.64.' || (i / 250) || '.' || "
          "(i % 250 + 1))::inet, decode(repeat('ab', 32), 'hex'), 'user', "
          "ARRAY['tag-' || lpad((i % 50)::text, 3, '0'), 'korvel:share:partner-' || (i % 7)], "
          "'{{\"version\": \"1.4.2\", \"os\": \"linux\", \"arch\": \"amd64\"}}'::jsonb, now(), "
          "sha256(('code' || i)::bytea) "
          "FROM generate_series(1, {1}) i;",
          org, n, net));
}

// An active org of n audit lines, chained by made-up hashes (the export
// reads them as stored; it doesn't check the chain).
Status SeedAudit(const std::string& url, const std::string& org, int n) {
  return bench::Sql(
      url,
      fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'bverbsaudit');"
                  "INSERT INTO orgs (id, handle, display_name, v6_prefix, status) VALUES "
                  "('{0}', 'bverbsaudit', 'Bench audit', 'fd00:aa::/48', 'active');"
                  "INSERT INTO generations (org_id) VALUES ('{0}');"
                  "INSERT INTO audit (org_id, ts, actor, verb, subject, detail, prev_hash, hash) "
                  "SELECT '{0}', now() - interval '1 day' + i * interval '1 second', "
                  "'user:usr_' || (i % 20), 'device.set', 'dev_' || lpad(i::text, 26, '0'), "
                  "json_build_object('name', 'host-' || i, 'groups', ARRAY['tag-a', 'tag-b'], "
                  "'from', 'operator')::jsonb, "
                  "CASE WHEN i = 1 THEN NULL ELSE sha256(((i - 1)::text)::bytea) END, "
                  "sha256((i::text)::bytea) FROM generate_series(1, {1}) i;",
                  org, n));
}

constexpr int kPeople = 2000;
constexpr int kRequestItems = 20;
constexpr int kZoneDevices = 2000;
constexpr int kTagDevices = 20;
constexpr int kBridgedDevices = 5000;

// An active org of kPeople people with two bindings each; every third
// person's home is the partner org and both their roles come from an IdP
// rule.
Status SeedPeople(const std::string& url, const std::string& org, const std::string& partner) {
  std::string orgs;
  for (auto [id, h] : {std::pair{org, "bverbspeople"}, std::pair{partner, "bverbspartner"}})
    orgs += fmt::format(
        "INSERT INTO org_handles (org_id, handle) VALUES ('{0}', '{1}');"
        "INSERT INTO orgs (id, handle, display_name, v6_prefix, status) VALUES "
        "('{0}', '{1}', 'Bench {1}', 'fd00:{2}::/48', 'active');"
        "INSERT INTO generations (org_id) VALUES ('{0}');",
        id, h, id == org ? "c1" : "c2");
  return bench::Sql(
      url, orgs + fmt::format(
                      "INSERT INTO users (id, display_name, home_org, ident) "
                      "SELECT 'usr_bp' || lpad(i::text, 6, '0'), 'Person ' || i, "
                      "CASE WHEN i % 3 = 0 THEN '{1}' ELSE '{0}' END, 'p' || i || '@example.com' "
                      "FROM generate_series(1, {2}) i;"
                      "INSERT INTO role_bindings (org_id, user_id, role, source) "
                      "SELECT '{0}', 'usr_bp' || lpad(i::text, 6, '0'), r, "
                      "CASE WHEN i % 3 = 0 THEN 'oidc-rule:idp_bench' ELSE 'direct' END "
                      "FROM generate_series(1, {2}) i, unnest(ARRAY['tech', 'viewer']) r;",
                      org, partner, kPeople));
}

Status Setup(Env& e, const store::testing::TestDatabase& d) {
  e.core.ControllerID = "ctl_bench1";
  KORVEL_TRY(SeedOrg(d.admin_url, e.small, 100, 0xb1));
  KORVEL_TRY(SeedOrg(d.admin_url, e.large, 1000, 0xb2));
  KORVEL_TRY(SeedAudit(d.admin_url, e.audit, kAuditRows));
  KORVEL_TRY(SeedPeople(d.admin_url, e.people, e.partner));
  // The request org: 20 devices, two listed tags a Tech may not apply, a
  // requester.
  KORVEL_TRY(SeedOrg(d.admin_url, e.requests, kRequestItems, 0xb3));
  KORVEL_TRY(bench::Sql(
      d.admin_url,
      fmt::format("INSERT INTO groups (org_id, name, techs_may_apply, created_by) VALUES "
                  "('{0}', 'bench-a', false, 'operator:local'), "
                  "('{0}', 'bench-b', false, 'operator:local');"
                  "INSERT INTO users (id, display_name, home_org, ident) VALUES "
                  "('{1}', 'Requester', '{0}', 'req@example.com');"
                  "INSERT INTO role_bindings (org_id, user_id, role, source) VALUES "
                  "('{0}', '{1}', 'requester', 'direct')",
                  e.requests, kRequester)));
  // The zone org: a zone, and per device a TLS request and a certificate
  // (every other one made for an older key); certificates are ~1.2 kB of PEM.
  KORVEL_TRY(SeedOrg(d.admin_url, e.zoned, kZoneDevices, 0xb4));
  KORVEL_TRY(bench::Sql(
      d.admin_url,
      fmt::format("INSERT INTO zones (org_id, zone, acme_account_url) VALUES "
                  "('{0}', 'bverbszone.mesh.example', 'https://acme.example/acct/1');"
                  "INSERT INTO tls_csrs (org_id, device_id, zone, csr, spki_sha256) "
                  "SELECT '{0}', id, 'bverbszone.mesh.example', decode(repeat('30', 300), 'hex'), "
                  "encode(sha256(id::bytea), 'hex') FROM devices WHERE org_id = '{0}';"
                  "INSERT INTO tls_bundles (org_id, fp, cert_pem, not_after, zone, device_id, "
                  "label, spki_sha256, order_url) "
                  "SELECT '{0}', encode(sha256(('fp' || id)::bytea), 'hex'), "
                  "'-----BEGIN CERTIFICATE-----\n' || repeat('MIIB', 300) || "
                  "'\n-----END CERTIFICATE-----\n', now() + interval '60 days', "
                  "'bverbszone.mesh.example', id, 't' || substr(md5(id), 1, 20), "
                  "CASE WHEN right(id, 1) IN ('0','2','4','6','8') "
                  "THEN encode(sha256(id::bytea), 'hex') ELSE encode(sha256(('old' || id)::bytea), "
                  "'hex') END, 'https://acme.example/order/' || id "
                  "FROM devices WHERE org_id = '{0}';",
                  e.zoned)));
  // The tag org: 20 devices without tags and one listed tag.
  KORVEL_TRY(SeedOrg(d.admin_url, e.tagged, kTagDevices, 0xb5));
  KORVEL_TRY(bench::Sql(
      d.admin_url,
      fmt::format("UPDATE devices SET groups = '{{}}' WHERE org_id = '{0}';"
                  "INSERT INTO groups (org_id, name, techs_may_apply, created_by) VALUES "
                  "('{0}', 'bench-g', true, 'operator:local')",
                  e.tagged)));
  // The bridged org: 5,000 imported devices on the bridge transport, three
  // imported CAs, write-back on and fully acknowledged.
  KORVEL_TRY(SeedOrg(d.admin_url, e.bridged, kBridgedDevices, 0xb6));
  KORVEL_TRY(bench::Sql(
      d.admin_url,
      fmt::format("UPDATE devices SET transport = 'bridge' WHERE org_id = '{0}';"
                  "INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, "
                  "org_row, policy, catalogs, state, feed_seq, feed_acked) VALUES ('{0}', "
                  "'bench', 'sha', now(), 'pre-korvel-bench', '{{}}', '{{}}', '{{}}', 'bridged', "
                  "40, 40);"
                  "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, "
                  "state, signer_key_ref, origin) SELECT 'ca_bverbs' || i, '{0}', "
                  "encode(sha256(('ca' || i)::bytea), 'hex'), '{{100.64.0.0/10}}', now() - i * "
                  "interval '1 day', now() + interval '1 year', 'pem', CASE WHEN i = 1 THEN "
                  "'active' ELSE 'retired' END, 'ref', 'v0' FROM generate_series(1, 3) i",
                  e.bridged)));
  e.admin_url = d.admin_url;
  return bench::Sql(d.admin_url, "ANALYZE");
}

Env& Shared() { return bench::SharedEnv<Env>(Setup); }

json::RawJson Text(std::string_view s) { return json::RawJson{json::Marshal(s)}; }

const std::string& OrgOf(Env& e, int64_t devices) { return devices == 100 ? e.small : e.large; }

// device list through Do; range(0) the org's devices, range(1) 1 for v1.
void BM_VerbDeviceList(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  adminclient::Request r{.args = {{"org", Text(OrgOf(e, state.range(0)))}}};
  if (state.range(1) == 1) r.args["schema"] = Text(devicejson::kSchema);
  size_t bytes = 0;
  for (auto _ : state) {
    adminclient::Response got =
        Do(e.server, Context::Background(), Principal{.Operator = true}, "device", "list", r);
    if (!got.ok) return state.SkipWithError(got.error.c_str());
    bytes = got.result.text.size();
    benchmark::DoNotOptimize(got.result.text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// ListDevices, shaped and encoded once as the verb answers it.
void BM_BareDeviceList(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  std::optional<OrgID> o = OrgID::Parse(OrgOf(e, state.range(0)));
  if (!o) return state.SkipWithError("the org's id isn't of its form");
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::vector<db::Device>> rows = core::ListDevices(e.core, Context::Background(), *o);
    if (!rows) return state.SkipWithError(rows.error().text().c_str());
    std::string text;
    if (state.range(1) == 1) {
      devicejson::List l{.schema = std::string(devicejson::kSchema)};
      l.devices.reserve(rows->size());
      for (const db::Device& d : *rows) l.devices.push_back(deviceV1(d));
      text = json::Marshal(l);
    } else {
      for (db::Device& d : *rows) d = deviceRow(std::move(d));
      text = json::Marshal(*rows);
    }
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_VerbAuditExport(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  adminclient::Request r{.args = {{"org", Text(e.audit)}}};
  size_t bytes = 0;
  for (auto _ : state) {
    adminclient::Response got =
        Do(e.server, Context::Background(), Principal{.Operator = true}, "audit", "export", r);
    if (!got.ok) return state.SkipWithError(got.error.c_str());
    bytes = got.result.text.size();
    benchmark::DoNotOptimize(got.result.text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The export's read (the whole range, from the first line, 1,000 lines) in
// an org transaction, and the page encoded once.
// range(0) 1: first the export's own check that the chain wasn't dropped
// (core::RefuseDroppedAudit, a transaction of its own), as the verb runs it.
void BM_BareAuditExport(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const bool drop_check = state.range(0) == 1;
  const Context& ctx = Context::Background();
  db::ListAuditFilteredParams f{
      .org_id = e.audit,
      .ts = Time{},
      .ts_2 = std::chrono::sys_days{std::chrono::year{9999} / std::chrono::January / 1},
      .id = 0,
      .id_2 = std::numeric_limits<int64_t>::max(),
      .column8 = true,
      .limit = kAuditRows};
  const OrgID audit_org = ParsedOrg(e.audit);
  size_t bytes = 0;
  for (auto _ : state) {
    if (drop_check) {
      if (Status st = core::RefuseDroppedAudit(e.core, ctx, audit_org); !st)
        return state.SkipWithError(st.error().text().c_str());
    }
    std::vector<db::Audit> rows;
    Status st = e.core.DB->InOrg(ctx, e.audit, [&](store::Tx& tx) -> Status {
      rows = KORVEL_TRY(db::ListAuditFiltered(ctx, tx, f));
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
    if (std::ssize(rows) != kAuditRows) return state.SkipWithError("short page");
    auditexport::Page page{.org_id = e.audit,
                           .retention = "Audit is kept 365 days, then deleted automatically."};
    page.rows.reserve(rows.size());
    for (const db::Audit& r : rows)
      page.rows.push_back({.id = r.id,
                           .ts = FormatRFC3339Nano(r.ts),
                           .actor = r.actor,
                           .verb = r.verb,
                           .subject = r.subject,
                           .detail = r.detail.text,
                           .prev_hash = r.prev_hash ? HexEncode(*r.prev_hash) : "",
                           .hash = HexEncode(r.hash)});
    page.next = page.rows.back().id;
    std::string text = json::Marshal(page);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// role list through Do, by the operator.
void BM_VerbRoleList(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  adminclient::Request r{.args = {{"org", Text(e.people)}}};
  size_t bytes = 0;
  for (auto _ : state) {
    adminclient::Response got =
        Do(e.server, Context::Background(), Principal{.Operator = true}, "role", "list", r);
    if (!got.ok) return state.SkipWithError(got.error.c_str());
    bytes = got.result.text.size();
    benchmark::DoNotOptimize(got.result.text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The two reads role list makes, the bindings in an org transaction and
// ListPeople. range(0) 1: also the verb's own work on them, the partner
// people left out and the rest encoded once.
void BM_BareRoleList(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  const bool shaped = state.range(0) == 1;
  const std::optional<OrgID> people_org = OrgID::Parse(e.people);
  if (!people_org) return state.SkipWithError("the people org's id isn't of its form");
  for (auto _ : state) {
    std::vector<db::RoleBinding> rows;
    Status st = e.core.DB->InOrg(ctx, e.people, [&](store::Tx& tx) -> Status {
      rows = KORVEL_TRY(db::ListRoleBindings(ctx, tx, tx.Org()));
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
    Result<std::vector<core::Person>> people = core::ListPeople(e.core, ctx, *people_org);
    if (!people) return state.SkipWithError(people.error().text().c_str());
    if (std::ssize(rows) != 2 * kPeople) return state.SkipWithError("short bindings");
    if (shaped) {
      std::set<std::string, std::less<>> partners;
      for (const core::Person& p : *people)
        if (p.home_org == e.partner) partners.insert(p.id);
      std::erase_if(rows, [&](const db::RoleBinding& b) { return partners.contains(b.user_id); });
      std::string text = json::Marshal(rows);
      benchmark::DoNotOptimize(text.data());
    }
    benchmark::DoNotOptimize(rows.data());
    benchmark::DoNotOptimize(people->data());
  }
}

// --- change requests -----------------------------------------------------------

// n device set items of the request org's first n devices, each giving the
// device the tag (one a Tech may not apply).
std::vector<core::RequestItem> RequestItems(int n, std::string_view tag) {
  std::vector<core::RequestItem> out;
  for (int i = 1; i <= n; ++i)
    out.push_back({.noun = "device",
                   .verb = "set",
                   .args = {{"device", Text(fmt::format("dev_{:026}", i + 0xb3 * 10000))},
                            {"groups", json::RawJson{fmt::format(R"(["{}"])", tag)}}}});
  return out;
}

Principal Requester(const Env& e) {
  return Principal{.Device = KeyID::Parse("kbreqaaaaaaaaaaaaaaaaaaaaaa"),
                   .Org = OrgID::Parse(e.requests),
                   .User = PersonID::Parse(kRequester),
                   .Roles = {Role::kRequester},
                   .DeviceApproved = true};
}
Principal Approver(const Env& e) {
  return Principal{.Device = KeyID::Parse("kbadmaaaaaaaaaaaaaaaaaaaaaa"),
                   .Org = OrgID::Parse(e.requests),
                   .User = PersonID::Parse("usr_BADM0000000000000000000000"),
                   .Roles = {Role::kAdmin},
                   .DeviceApproved = true};
}

// The request org's requests and their events gone, so that the filing
// caps never refuse.
Status ClearRequests(const Env& e) {
  return bench::Sql(e.admin_url, fmt::format("DELETE FROM request_events WHERE org_id = '{0}';"
                                             "DELETE FROM requests WHERE org_id = '{0}'",
                                             e.requests));
}

adminclient::Args FileArgs(const Env& e, const std::vector<core::RequestItem>& items) {
  return {{"org", Text(e.requests)},
          {"items", json::RawJson{json::Marshal(items)}},
          {"title", Text("bench")}};
}

// fileRequest of 20 items, each trial run as a Tech (refused) and as an
// Admin; the rows it files are cleared outside the timing.
void BM_FileRequest(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const adminclient::Args args = FileArgs(e, RequestItems(kRequestItems, "bench-a"));
  const Principal p = Requester(e);
  const std::optional<OrgID> requests = OrgID::Parse(e.requests);
  if (!requests) return state.SkipWithError("the request org's id isn't of its form");
  for (auto _ : state) {
    Result<core::RequestView> filed =
        fileRequest(e.server, Context::Background(), *requests, args, p);
    if (!filed) return state.SkipWithError(filed.error().text().c_str());
    if (filed->needs_role != Role::kAdmin) return state.SkipWithError("a Tech was let through");
    state.PauseTiming();
    Status cleared = ClearRequests(e);
    state.ResumeTiming();
    if (!cleared) return state.SkipWithError(cleared.error().text().c_str());
  }
}

// The same 20 run functions, each called once as an Admin, bare.
void BM_BareItemRuns(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Verb* v = Lookup(e.server, "device", "set");
  const Principal p = Approver(e);
  const Context ctx = core::WithActorRole(Context::Background(), "admin");
  std::vector<adminclient::Args> args;
  for (const core::RequestItem& item : RequestItems(kRequestItems, "bench-a")) {
    adminclient::Args a(item.args.begin(), item.args.end());
    a["org"] = Text(e.requests);
    args.push_back(std::move(a));
  }
  for (auto _ : state) {
    for (const adminclient::Args& a : args) {
      RunAnswer ran = v->Run(ctx, e.server, p, a);
      if (!ran.err) return state.SkipWithError(ran.err.error().text().c_str());
    }
  }
}

// approveRequest of 10 shared items, each run a real change (the tag moves
// between two); the request is filed outside the timing.
void BM_ApproveShared(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  const Principal p = Approver(e);
  const std::optional<OrgID> requests = OrgID::Parse(e.requests);
  if (!requests) return state.SkipWithError("the request org's id isn't of its form");
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<core::RequestItem> items = RequestItems(10, ++round % 2 ? "bench-b" : "bench-a");
    Status cleared = ClearRequests(e);
    Result<core::RequestView> filed =
        cleared ? fileRequest(e.server, ctx, *requests, FileArgs(e, items), Requester(e))
                : Result<core::RequestView>(Fail(cleared.error()));
    Result<core::RequestView> shown =
        filed ? core::ShowRequest(e.core, ctx, *requests, filed->id, "") : filed;
    state.ResumeTiming();
    if (!shown) return state.SkipWithError(shown.error().text().c_str());
    adminclient::Args a{{"org", Text(e.requests)},
                        {"id", Text(shown->id)},
                        {"hash", Text(shown->items_hash)},
                        {"targets", Text(shown->targets_digest)}};
    Result<boost::json::value> done = approveRequest(e.server, ctx, *requests, a, p);
    if (!done) return state.SkipWithError(done.error().text().c_str());
  }
}

// The same 10 items, each run in a transaction of its own (a real change
// as above).
void BM_SeparateItemRuns(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Verb* v = Lookup(e.server, "device", "set");
  const Principal p = Approver(e);
  const Context ctx = core::WithActorRole(Context::Background(), "admin");
  int round = 0;
  for (auto _ : state) {
    for (const core::RequestItem& item : RequestItems(10, ++round % 2 ? "bench-b" : "bench-a")) {
      adminclient::Args a(item.args.begin(), item.args.end());
      a["org"] = Text(e.requests);
      RunAnswer ran = v->Run(ctx, e.server, p, a);
      if (!ran.err) return state.SkipWithError(ran.err.error().text().c_str());
    }
  }
}

// --- the zone record and tag membership --------------------------------------------

// zone show through Do, by the operator.
void BM_VerbZoneShow(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  adminclient::Request r{.args = {{"org", Text(e.zoned)}}};
  size_t bytes = 0;
  for (auto _ : state) {
    adminclient::Response got =
        Do(e.server, Context::Background(), Principal{.Operator = true}, "zone", "show", r);
    if (!got.ok) return state.SkipWithError(got.error.c_str());
    bytes = got.result.text.size();
    benchmark::DoNotOptimize(got.result.text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The two reads zone show makes, in one org transaction.
void BM_BareZoneReads(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  for (auto _ : state) {
    std::vector<db::TlsCsr> csrs;
    std::vector<db::TlsBundle> bundles;
    Status st = e.core.DB->InOrg(ctx, e.zoned, [&](store::Tx& tx) -> Status {
      csrs = KORVEL_TRY(db::ListTLSCSRs(ctx, tx, tx.Org()));
      bundles = KORVEL_TRY(db::LatestTLSBundles(ctx, tx, tx.Org()));
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
    if (std::ssize(csrs) != kZoneDevices || std::ssize(bundles) != kZoneDevices)
      return state.SkipWithError("short reads");
    benchmark::DoNotOptimize(csrs.data());
    benchmark::DoNotOptimize(bundles.data());
  }
}

// group add of the tag org's 20 devices through Do by the operator;
// range(0) 1: as a dry run. The real call's change is undone outside the
// timing, so that each call changes all 20.
void BM_GroupAdd(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const bool dry = state.range(0) == 1;
  std::vector<std::string> ids;
  for (int i = 1; i <= kTagDevices; ++i) ids.push_back(fmt::format("dev_{:026}", i + 0xb5 * 10000));
  adminclient::Request r{.args = {{"org", Text(e.tagged)},
                                  {"name", Text("bench-g")},
                                  {"device", json::RawJson{json::Marshal(ids)}}},
                         .dry_run = dry};
  for (auto _ : state) {
    adminclient::Response got =
        Do(e.server, Context::Background(), Principal{.Operator = true}, "group", "add", r);
    if (!got.ok) return state.SkipWithError(got.error.c_str());
    if (got.result.text.find("\"unchanged\":[]") == std::string::npos)
      return state.SkipWithError("a device was unchanged");
    if (!dry) {
      state.PauseTiming();
      Status undone = bench::Sql(
          e.admin_url,
          fmt::format("UPDATE devices SET groups = '{{}}' WHERE org_id = '{}'", e.tagged));
      state.ResumeTiming();
      if (!undone) return state.SkipWithError(undone.error().text().c_str());
    }
  }
}

// Detach of the clean bridged org, its state put back between iterations.
void BM_Detach(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const std::string back = fmt::format(
      "UPDATE v0_orgs SET state = 'bridged' WHERE org_id = '{0}';"
      "UPDATE orgs SET status = 'active' WHERE id = '{0}'",
      e.bridged);
  for (auto _ : state) {
    Status st = bridgeapi::Detach(Context::Background(), e.core, e.bridged, "operator:local");
    state.PauseTiming();
    Status undone = bench::Sql(e.admin_url, back);
    state.ResumeTiming();
    if (!st) return state.SkipWithError(st.error().text().c_str());
    if (!undone) return state.SkipWithError(undone.error().text().c_str());
  }
}

// Detach's reads alone in one org transaction: the locked v0_orgs row and
// the two counts.
void BM_DetachBareReads(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context ctx = Context::Background();
  for (auto _ : state) {
    Status st = e.core.DB->InOrg(ctx, e.bridged, [&](store::Tx& tx) -> Status {
      benchmark::DoNotOptimize(KORVEL_TRY(db::BridgeLockDetach(ctx, tx, e.bridged)));
      benchmark::DoNotOptimize(KORVEL_TRY(db::BridgeV1Devices(ctx, tx, e.bridged)));
      benchmark::DoNotOptimize(KORVEL_TRY(db::BridgeNewCAs(ctx, tx, e.bridged)));
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
}

// {devices, v1}
void DeviceArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"devices", "v1"});
  for (int64_t n : {100, 1000})
    for (int64_t v1 : {0, 1}) b->Args({n, v1});
}

BENCHMARK(BM_VerbDeviceList)->Apply(DeviceArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDeviceList)->Apply(DeviceArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerbRoleList)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRoleList)
    ->ArgName("shaped")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerbZoneShow)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Detach)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetachBareReads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareZoneReads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupAdd)
    ->ArgName("dry")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileRequest)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareItemRuns)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApproveShared)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeparateItemRuns)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerbAuditExport)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAuditExport)
    ->ArgName("drop_check")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::adminapi
