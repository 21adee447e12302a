// Test-only: the policy fixture with a DNS publisher that records its calls
// (and fails for chosen names), the seeders of NAT rows and NAT64 gateways,
// and small parsers. Used from a test's own thread; the recorder is guarded
// for calls from elsewhere.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/test_ids.h"
#include "core/netpolicy/publish.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/service/dns_config.h"

namespace korvel::core::testing {

inline IPAddr Addr(std::string_view s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : IPAddr();
}
inline IPPrefix Prefix(std::string_view s) {
  auto p = IPPrefix::Parse(s);
  EXPECT_TRUE(p) << s;
  return p ? *p : IPPrefix();
}

// One SetRRSet call: "name type v1,v2".
struct RRSetCall {
  std::string name, type;
  std::vector<std::string> values;
  bool operator==(const RRSetCall&) const = default;
};

// The NAT part: an org with a v4 range and its zones, and a recording DNS publisher, over
// the org and network policy parts.
class NatPart {
 public:
  NatPart(store::db::qtest::DatabasePart& db, OrgPart& org, PolicyRows& rows)
      : x_db_(db), x_org_(org), x_rows_(rows) {}

  void SetUpNat() {
    org = x_org_.SeedOrg("10.64.0.0/16");
    x_rows_.SeedNewOrgZones(ParsedOrg(org));
  }

  // DNS settings with the recording publisher and splash values.
  void WithPublisher() {
    auto pub = std::make_shared<Recorder>(*this);
    x_org_.core.DNS = std::make_shared<DNSConfig>();
    x_org_.core.DNS->Suffix = "orgs.example.test";
    x_org_.core.DNS->SplashAAAA = {"fd00:5::1"};
    x_org_.core.DNS->SplashA = {"192.0.2.7", "192.0.2.8"};
    x_org_.core.DNS->Publisher = pub;
  }
  // Records each record set it is sent; fails those of the failing names.
  class Recorder final : public NoDNSPublisher {
   public:
    explicit Recorder(NatPart& part) : part_(part) {}

   private:
    Status setRRSet(const Context&, const OrgID&, std::string_view zone, std::string_view label,
                    std::string_view type, const std::vector<std::string>& values, int64_t,
                    bool gated) const override {
      std::lock_guard lock(part_.calls_mu);
      std::string name = fmt::format("{}.{}", label, zone);
      part_.calls.push_back({name, std::string(type), values});
      part_.gated_flags.push_back(gated);
      if (part_.failing.contains(std::string(name)))
        return Fail(fmt::format("dns down for {}", name));
      return Ok();
    }

    NatPart& part_;
  };

  std::vector<RRSetCall> Calls() {
    std::lock_guard lock(calls_mu);
    return calls;
  }
  std::string Zone() { return x_org_.HandleOf(ParsedOrg(org)) + ".orgs.example.test"; }

  // An active gateway of the site serving NAT64 (caps and edge-live time as
  // given).
  std::string SeedGateway(const std::string& site, bool nat64 = true, bool live = true,
                          std::string_view status = "active") {
    std::string id =
        x_org_.SeedDevice(ParsedOrg(org), fmt::format("gw{}", x_db_.Serial()), "gateway");
    x_db_.Sql(fmt::format(
        "UPDATE devices SET site_id = '{}', caps = '{{{}}}', edge_live_since = {}, status = '{}' "
        "WHERE id = '{}'",
        site, nat64 ? "nat64-v1" : "", live ? "now()" : "NULL", status, id));
    return id;
  }
  // A name row of the org.
  void SeedName(const NameWrite& n) {
    x_db_.Sql(fmt::format(
        "INSERT INTO names (org_id, label, target, state, published_gen, publish_state) VALUES "
        "('{}', '{}', '{}', '{}', {}, '{}')",
        org, n.label, n.target, n.state, n.published_gen, n.publish_state));
  }
  int64_t NatRows() {
    return x_org_.Count(fmt::format("FROM nat_mappings WHERE org_id = '{}'", org));
  }
  std::string NameRow(std::string_view label,
                      std::string_view what = "target || ' ' || state || ' ' || publish_state") {
    return x_db_.Value(
        fmt::format("SELECT {} FROM names WHERE org_id = '{}' AND label = '{}'", what, org, label));
  }

  std::string org;
  std::mutex calls_mu;
  std::vector<RRSetCall> calls;
  std::vector<bool> gated_flags;  // the gated flag of each call, in order
  std::set<std::string> failing;  // names whose SetRRSet fails

 private:
  store::db::qtest::DatabasePart& x_db_;
  OrgPart& x_org_;
  PolicyRows& x_rows_;
};

// The org fixture with the network policy, policy rows and NAT parts.
class NatFixture : public OrgFixture, public NetPolicyRows, public PolicyRows, public NatPart {
 protected:
  NatFixture()
      : NetPolicyRows(*this, *this),
        PolicyRows(static_cast<DatabasePart&>(*this)),
        NatPart(*this, *this, *this) {}
  void SetUp() override {
    SetUpWith([this] { SetUpNetPolicy(); }, [this] { SetUpNat(); });
  }
};

}  // namespace korvel::core::testing
