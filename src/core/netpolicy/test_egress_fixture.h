// Test-only: an org with an overlay IPv4 range, one anchor site, and the
// seams the egress code calls: a fake device render (render, which a test
// hands to the gate) serving each device a cert (a real certificate PEM
// carrying the unsafe networks the test chose), a config and an nft
// document; and the infrastructure address slots, installed on the core,
// answering what the test put in. Gateways are seeded as
// rows with their latch, health and seen-from time set relative to the
// database clock. Used from a test's own thread; the hooks are called from
// the thread that runs the operation.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/netpolicy/egress_catalog.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/ports/edge_plane.h"
#include "core/ports/testing/edge_plane.h"
#include "core/render/snapshot.h"
#include "core/render/testing/func_render.h"
#include "dadaze/cert/testing/soft_key.h"
#include "protocol/documents.h"
#include "protocol/records.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/store.h"

namespace korvel::core::testing {

// The egress part: an org with a site, a fake device render, a fake edge port,
// and egress gateways, over the org and network policy parts.
class EgressPart {
 public:
  EgressPart(store::db::qtest::DatabasePart& db, OrgPart& org, NetPolicyRows& np)
      : x_db_(db), x_org_(org), x_np_(np) {}

  void SetUpEgress() {
    org = x_org_.SeedOrg("10.9.0.0/24");
    site = x_np_.SeedSite(ParsedOrg(org), "hq");
    render.f = [this](const Context&, std::string_view, std::string_view device,
                      const std::vector<std::string>&, Snapshot& s) -> Status {
      std::lock_guard lock(mu);
      if (render_error) return Fail(*render_error);
      auto it = docs.find(std::string(device));
      if (it == docs.end()) return Ok();
      for (const auto& [kind, content] : it->second)
        s.Docs.push_back({.Kind = *ParseEnum<DocKind>(kind), .Content = ToBytes(content)});
      auto cert = it->second.find("cert");
      if (cert != it->second.end()) s.Cert = store::db::IssuedCert{.pem = cert->second};
      return Ok();
    };
    core::ports::testing::FakeEdge(x_org_.core).PlacedInstances =
        [this](const Context&, store::Tx&,
               std::string_view) -> Result<std::map<std::string, PlacedInstance>> {
      std::lock_guard lock(mu);
      return placed;
    };
    core::ports::testing::FakeEdge(x_org_.core).SiteRelays =
        [this](const Context&, store::Tx&,
               std::string_view) -> Result<std::map<std::string, SiteRelay>> {
      std::lock_guard lock(mu);
      return relays;
    };
  }

  // A gateway certificate PEM carrying the unsafe networks.
  static std::string GatewayPEM(std::vector<IPPrefix> unsafe) {
    namespace ct = dadaze::cert::testing;
    using std::chrono::seconds;
    constexpr auto kDay = std::chrono::hours(24);
    Time now = std::chrono::floor<seconds>(korvel::Now());
    ct::SoftKey k = ct::SoftKey::Ed25519(5);
    dadaze::cert::Details cad{
        .name = "ca", .is_ca = true, .not_before = now - kDay, .not_after = now + 400 * kDay};
    dadaze::cert::Certificate cacert = ct::SelfSigned(cad, k);
    dadaze::cert::Details d{.name = "gw",
                            .networks = {*IPPrefix::Parse("fd00:1::5/48")},
                            .unsafe_networks = std::move(unsafe),
                            .not_before = now - kDay,
                            .not_after = now + 30 * kDay,
                            .public_key = Bytes(32, 3)};
    auto c = dadaze::cert::Sign(d, &cacert, k.Func());
    EXPECT_TRUE(c) << Err(c);
    return c ? c->MarshalPEM() : "";
  }

  struct Gw {
    std::string site;  // empty: no site
    std::string status = "active";
    bool latched = true;
    std::string seen_from;             // empty: never seen
    int seen_age_s = 300;              // seconds before the database's now
    std::vector<std::string> carries;  // the cert's unsafe networks
    bool rendered = true;              // the render hook serves its documents
    bool applied = true;               // its health reports them applied
  };

  // A gateway row; its documents are served and, unless told otherwise,
  // reported applied with the current fingerprints.
  std::string SeedGateway(std::string_view name, const Gw& g) {
    std::string id = x_org_.SeedDevice(ParsedOrg(org), name, "gateway");
    std::map<std::string, std::string> d;
    std::vector<IPPrefix> unsafe;
    for (const std::string& p : g.carries) unsafe.push_back(*IPPrefix::Parse(p));
    d["cert"] = GatewayPEM(unsafe);
    d["config"] = "config of " + id;
    d["nft"] = "nft of " + id;
    protocol::Health h;
    if (g.applied)
      for (const auto& [kind, content] : d)
        h.applies[kind] = {.kind = kind, .fp = protocol::ContentFP(content), .result = "applied"};
    if (g.rendered) {
      std::lock_guard lock(mu);
      docs[id] = d;
    }
    std::string seen = g.seen_from.empty()
                           ? "seen_from = NULL, seen_from_at = NULL"
                           : fmt::format(
                                 "seen_from = '{}', seen_from_at = clock_timestamp() - "
                                 "interval '{} seconds'",
                                 g.seen_from, g.seen_age_s);
    x_db_.Sql(fmt::format(
        "UPDATE devices SET status = '{}', site_id = {}, edge_live_since = {}, health = '{}', "
        "{} WHERE id = '{}'",
        g.status, g.site.empty() ? "NULL" : "'" + g.site + "'", g.latched ? "now()" : "NULL",
        json::Marshal(h), seen, id));
    return id;
  }
  // Replaces the gateway's reported health.
  void SetHealth(const DeviceID& device, const protocol::Health& h) {
    x_db_.Sql(fmt::format("UPDATE devices SET health = '{}' WHERE id = '{}'", json::Marshal(h),
                          device.Text()));
  }
  // The served document of a kind.
  std::string Doc(const DeviceID& device, const std::string& kind) {
    std::lock_guard lock(mu);
    return docs[device.Text()][kind];
  }
  void DropDoc(const DeviceID& device, const std::string& kind) {
    std::lock_guard lock(mu);
    docs[device.Text()].erase(kind);
  }

  // An egress row with its own prefixes (a text[] body of cidr texts);
  // anchors a text[] body of site ids.
  void SeedRow(std::string_view name, std::string_view status, std::string_view cidrs,
               std::string_view anchors, std::string_view scope = R"({"ips":[],"org_wide":true})",
               std::string_view exits = "{}") {
    x_db_.Sql(fmt::format(
        "INSERT INTO egress_rows (org_id, name, status, cidrs, anchor_sites, device_scope, "
        "exit_addrs) VALUES ('{}', '{}', '{}', '{{{}}}', '{{{}}}', '{}', '{}')",
        org, name, status, cidrs, anchors, scope, exits));
  }
  // Marks the org as imported from the predecessor system.
  void MarkV0(const OrgID& o, std::string_view state = "imported") {
    x_db_.Sql(fmt::format(
        "INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, org_row, policy, "
        "catalogs, state) VALUES ('{}', 's', 'x', now(), 'b', '{{}}', '{{}}', '{{}}', '{}')",
        o.Text(), state));
  }
  store::db::EgressRow Row(std::string_view name) {
    store::db::EgressRow out;
    Status st = x_db_.AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      for (auto& r : KORVEL_TRY(store::db::ListEgressRows(x_db_.ctx, tx, org)))
        if (r.name == name) out = r;
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return out;
  }
  store::db::Device Load(const DeviceID& device) {
    store::db::Device d;
    Status st = x_db_.AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      d = KORVEL_TRY(store::db::GetDevice(x_db_.ctx, tx, {.org_id = tx.Org(), .id = device}));
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return d;
  }
  std::string ExitsOf(std::string_view name) {
    return x_db_.Value(fmt::format(
        "SELECT exit_addrs::text FROM egress_rows WHERE org_id = '{}' AND name = '{}'", org, name));
  }
  std::string StatusOf(std::string_view name) {
    return x_db_.Value(fmt::format(
        "SELECT status FROM egress_rows WHERE org_id = '{}' AND name = '{}'", org, name));
  }

  // Every render fails with err from now on.
  void FailRenders(Error err) {
    std::lock_guard lock(mu);
    render_error = std::move(err);
  }

  std::string org, site;
  FuncRender render;
  std::mutex mu;                                                   // guards what the hooks read
  std::map<std::string, std::map<std::string, std::string>> docs;  // device -> kind -> content
  std::optional<Error> render_error;
  std::map<std::string, PlacedInstance> placed;
  std::map<std::string, SiteRelay> relays;

 private:
  store::db::qtest::DatabasePart& x_db_;
  OrgPart& x_org_;
  NetPolicyRows& x_np_;
};

// The org fixture with the network policy, policy rows and egress parts.
class EgressFixture : public OrgFixture,
                      public NetPolicyRows,
                      public PolicyRows,
                      public EgressPart {
 protected:
  EgressFixture()
      : NetPolicyRows(*this, *this),
        PolicyRows(static_cast<DatabasePart&>(*this)),
        EgressPart(*this, *this, *this) {}
  void SetUp() override {
    SetUpWith([this] { SetUpNetPolicy(); }, [this] { SetUpEgress(); });
  }
};

}  // namespace korvel::core::testing
