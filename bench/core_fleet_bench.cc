// What a check-in costs in the fleet: DecideIssue for an active endpoint
// with a fresh certificate (the common case) and for a gateway at a site
// with a NAT slice, a NAT64 prefix and an egress row (rows 6 to 8 parse the
// certificate), each next to an org transaction of one bare
// GetLatestCertForDevice; and ConfirmCert of a staged certificate for a
// device holding 1 and 200 certificates (rolled back each time so every
// round confirms), next to a bare ListDeviceCerts. Needs KORVEL_TEST_PG.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/fleet/certblock.h"
#include "core/fleet/issue.h"
#include "core_bench_db.h"
#include "dadaze/cert/cert.h"
#include "dadaze/cert/testing/soft_key.h"
#include "store/db/devices.h"
#include "store/db/pki.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
// A marker that BM_ConfirmCert returns from its transaction to force a rollback after a successful
// confirmation. It is compared with Is, which tells this planned ending from a real failure.
inline const Error kRollback = NewError("bench: roll back");

// The seeded org plus what the loops need from it. The two device rows are loaded by Seed after
// the inserts; the two ids are used both to build the SQL and to pick the device at run time, so
// the two can't drift apart.
struct Env {
  Core core;
  std::string org = "org_fleet";
  db::Device endpoint, gateway;
  std::string one = "dev_00000000000000000000000003",
              many = "dev_00000000000000000000000004";  // 1 and 200 certificates
  std::string error;
};

// A gateway certificate carrying the site's slice, NAT64 prefix and egress.
Result<std::string> gatewayPEM() {
  namespace ct = dadaze::cert::testing;
  // One key serves as the authority's own key and as the signer of the gateway certificate below.
  ct::SoftKey k = ct::SoftKey::Ed25519(5);
  // Starts a day back and on a whole second, so the certificate is already valid and its times
  // have no fraction to lose.
  Time nb = std::chrono::floor<std::chrono::seconds>(Now() - std::chrono::hours(24));
  // 9,000 hours are 375 days, so the authority outlasts the 30-day gateway certificate that starts
  // at the same moment.
  dadaze::cert::Details cad{
      .name = "ca", .is_ca = true, .not_before = nb, .not_after = nb + std::chrono::hours(9000)};
  dadaze::cert::Certificate ca = ct::SelfSigned(cad, k);
  // These values repeat what Seed stores for the gateway: its address fd00:f1::20 in the /48, the
  // site's NAT slice, the site's NAT64 prefix and the CIDR of egress row "out". Change them
  // together with the SQL, because a certificate that no longer matches can turn the decision into
  // an issue, and the gateway benchmark then skips.
  dadaze::cert::Details d{.name = "gw",
                          .networks = {*IPPrefix::Parse("fd00:f1::20/48")},
                          .unsafe_networks = {*IPPrefix::Parse("10.200.0.0/24"),
                                              *IPPrefix::Parse("fd14:4fbb:fff0:1::/96"),
                                              *IPPrefix::Parse("192.0.2.0/24")},
                          .not_before = nb,
                          .not_after = nb + std::chrono::hours(24 * 30),
                          .public_key = Bytes(32, 3)};
  dadaze::cert::Certificate c = KORVEL_TRY(dadaze::cert::Sign(d, &ca, k.Func()));
  return c.MarshalPEM();
}

// Signs the gateway certificate, inserts all rows as one SQL string, then reads two devices back.
// The certificate template takes SQL expressions, not plain values, for fingerprint, state and
// PEM, which is why its arguments carry their own quotes or a repeat() call.
Status Seed(Env& e, const std::string& admin_url) {
  std::string pem = KORVEL_TRY(gatewayPEM());
  // Each device: (id, kind, v6 host, site or NULL). Certificates carry the
  // device's own networks and tags, 1 of 30 days gone.
  constexpr std::string_view kCert =
      "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, "
      "groups, not_before, not_after, issuance_path, state, pem) SELECT {0}, '{1}', 'ca_fleet', "
      "d.id, 'endpoint', d.host_pub, ARRAY[set_masklen(d.v6_addr, 48)], d.groups, "
      "now() - interval '1 day', now() + interval '29 days' - {2} * interval '1 minute', "
      "'renewal', {3}, {4} FROM devices d WHERE d.id = '{5}';";
  std::string sql =
      bench::ActiveOrgSQL(e.org, "fleet", "fd00:f1::/48") +
      fmt::format(
          "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
          "signer_key_ref) VALUES ('ca_fleet', '{0}', repeat('a', 64), '{{fd00:f1::/48}}', now(), "
          "now() + interval '1 day', 'pem', 'active', 'ref');"
          "INSERT INTO sites (org_id, id, slug, lan_cidrs, nat_slice, nat64_index, nat64_prefix) "
          "VALUES ('{0}', 'site_hq', 'hq', '{{}}', '10.200.0.0/24', 1, 'fd14:4fbb:fff0:1::/96');"
          "INSERT INTO egress_rows (org_id, name, status, cidrs, anchor_sites, device_scope) "
          "VALUES "
          "('{0}', 'out', 'active', ARRAY['192.0.2.0/24'::cidr], ARRAY['site_hq'], '{{}}');"
          "INSERT INTO identity_keys (kid, alg, pub) SELECT 'k' || repeat(c, 26), 'ed25519', "
          "'\\x01' "
          "FROM unnest(ARRAY['a', 'b', 'c', 'd']) c;"
          "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub, groups, "
          "site_id) VALUES "
          "('dev_00000000000000000000000001', '{0}', 'k' || repeat('a', 26), 'endpoint', 'ep', "
          "'active', 'fd00:f1::10', "
          "'\\x01', ARRAY['web'], NULL),"
          "('dev_00000000000000000000000002', '{0}', 'k' || repeat('b', 26), 'gateway', 'gw', "
          "'active', 'fd00:f1::20', "
          "'\\x01', ARRAY['gateway'], 'site_hq'),"
          "('{1}', '{0}', 'k' || repeat('c', 26), 'endpoint', 'one', 'active', 'fd00:f1::30', "
          "'\\x01', ARRAY['web'], NULL),"
          "('{2}', '{0}', 'k' || repeat('d', 26), 'endpoint', 'many', 'active', 'fd00:f1::40', "
          "'\\x01', ARRAY['web'], NULL);",
          e.org, e.one, e.many);
  // Must come after the device inserts in the string: the template selects from devices, and with
  // no matching row it would insert nothing and raise no error. The network is derived from the
  // device, so fd00:f1::10 becomes fd00:f1::10/48.
  sql += fmt::format(fmt::runtime(kCert), "repeat('e', 64)", e.org, 0, "'live'", "'pem'",
                     "dev_00000000000000000000000001");
  // The gateway needs a real certificate because its decision parses it; PEM text has no single
  // quote, so it can stand inside an SQL literal.
  sql += fmt::format(fmt::runtime(kCert), "repeat('f', 64)", e.org, 0, "'live'", "'" + pem + "'",
                     "dev_00000000000000000000000002");
  // 'pem-one' is the text that BM_ConfirmCert later reports for this device, so both places must
  // agree.
  sql +=
      fmt::format(fmt::runtime(kCert), "repeat('1', 64)", e.org, 0, "'staged'", "'pem-one'", e.one);
  // 199 superseded renewals and the staged one the machine applied.
  sql += fmt::format(
      "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, "
      "groups, not_before, not_after, issuance_path, state, pem) SELECT lpad(to_hex(i), 64, '0'), "
      "'{0}', 'ca_fleet', '{1}', 'endpoint', '\\x01', ARRAY['fd00:f1::40/48'::inet], "
      "ARRAY['web'], now() - i * interval '1 day', now() - i * interval '1 day' + interval '30 "
      "days', 'renewal', CASE WHEN i = 0 THEN 'staged' ELSE 'superseded' END, 'pem-' || i "
      "FROM generate_series(0, 199) i;",
      e.org, e.many);
  // Of the 200 rows for the last device, i = 0 is the staged one, 'pem-0', valid from now for 30
  // days; i = 199 began 199 days ago and ended 169 days ago. The fingerprint is i in hex padded to
  // 64 characters, which keeps the rows distinct.
  KORVEL_TRY(bench::Sql(admin_url, sql));
  // Loads the rows through an org transaction, so DecideIssue gets devices as the store returns
  // them. They are read once and reused in all rounds.
  return e.core.DB->InOrg(Context::Background(), e.org, [&](store::Tx& tx) -> Status {
    const Context& ctx = Context::Background();
    e.endpoint = KORVEL_TRY(db::GetDevice(
        ctx, tx,
        {.org_id = tx.Org(), .id = korvel::NamedDevice("dev_00000000000000000000000001")}));
    e.gateway = KORVEL_TRY(db::GetDevice(
        ctx, tx,
        {.org_id = tx.Org(), .id = korvel::NamedDevice("dev_00000000000000000000000002")}));
    return Ok();
  });
}

Env& Shared() {
  return bench::SharedEnv<Env>(
      [](Env& e, const store::testing::TestDatabase& d) { return Seed(e, d.admin_url); });
}

// The loop behind both decision benchmarks. It takes a pointer to member and not a device, because
// the Env exists only once Shared has been called in here.
void decide(benchmark::State& state, const db::Device Env::*which) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  const OrgID org = ParsedOrg(e.org);
  for (auto _ : state) {
    auto d = DecideIssue(e.core, ctx, org, e.*which);
    if (!d) return state.SkipWithError(d.error().text().c_str());
    // The benchmark is for the case where nothing has to be issued. A decision to issue would time
    // another path, so it stops the run and shows the reason.
    if (d->Need) return state.SkipWithError(("decided to issue: " + d->Why).c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_DecideIssueEndpoint(benchmark::State& state) { decide(state, &Env::endpoint); }
void BM_DecideIssueGateway(benchmark::State& state) { decide(state, &Env::gateway); }

// The floor for both decision benchmarks: opening an org transaction and one lookup, done for the
// endpoint only.
void BM_BareLatestCert(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  for (auto _ : state) {
    Status st = e.core.DB->InOrg(ctx, e.org, [&](store::Tx& tx) -> Status {
      auto c =
          db::GetLatestCertForDevice(ctx, tx, {.org_id = tx.Org(), .device_id = e.endpoint.id});
      if (!c) return Fail(c.error());
      benchmark::DoNotOptimize(c->fp);
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Stands in for the fingerprint function that ConfirmCert takes as a parameter. It returns the PEM
// text itself, so the fingerprint of 'pem-0' is 'pem-0', the placeholder rows need not parse, and
// no hashing enters the measurement.
std::string fpOfPEM(std::string_view pem) { return std::string(pem); }

// The machine reports its staged certificate; the confirmation is rolled
// back so that every round confirms it anew.
void BM_ConfirmCert(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  // Argument 1 picks the device with one certificate and any other value the one with 200. The id
  // is a fixed, well-formed one, so value() has a result to return.
  const DeviceID dev = DeviceID::Parse(state.range(0) == 1 ? e.one : e.many).value();
  const std::string reported = state.range(0) == 1 ? "pem-one" : "pem-0";
  for (auto _ : state) {
    Status st = e.core.DB->InOrg(ctx, e.org, [&](store::Tx& tx) -> Status {
      auto blocked = ConfirmCert(ctx, tx, dev, reported, fpOfPEM, Now());
      // A real error is returned ahead of the marker; otherwise the check after the transaction
      // would take a failed confirmation for a good round.
      if (!blocked) return Fail(blocked.error());
      return Fail(kRollback);
    });
    // The callback never returns success, so st holds an error in each round, and anything but the
    // marker ends the benchmark.
    if (!Is(st.error(), kRollback)) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Reads the certificates of the same two devices, 1 row or 200, to show how much of ConfirmCert's
// growth comes from the list itself. Unlike there, the transaction ends normally, as nothing is
// written.
void BM_BareListDeviceCerts(benchmark::State& state) {
  Env& e = Shared();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Context& ctx = Context::Background();
  const std::string& dev = state.range(0) == 1 ? e.one : e.many;
  for (auto _ : state) {
    Status st = e.core.DB->InOrg(ctx, e.org, [&](store::Tx& tx) -> Status {
      auto rows =
          db::ListDeviceCerts(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(dev)});
      if (!rows) return Fail(rows.error());
      benchmark::DoNotOptimize(rows->size());
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DecideIssueEndpoint)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecideIssueGateway)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLatestCert)->UseRealTime()->Unit(benchmark::kMicrosecond);
// The arguments are row counts set by Seed. Changing 200 here alters only the label, not the data,
// which comes from generate_series(0, 199).
BENCHMARK(BM_ConfirmCert)->Arg(1)->Arg(200)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareListDeviceCerts)->Arg(1)->Arg(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::core
