// Test-only: an org with a v4 range, an active CA and a settable clock,
// and helpers that seed devices, certificates, sites and grants as rows
// (what the signer and the grants engine would write). Used from a test's
// own thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "core/org/test_org_fixture.h"
#include "store/db/devices.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::core::testing {

class IssueFixture : public OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    core.Now = [this] { return now; };
    org = SeedOrg("10.9.0.0/24");
    ca = SeedCA(ParsedOrg(org), "active", "");
  }

  static std::string T(Time t) { return "'" + FormatRFC3339Nano(t) + "'"; }
  static std::string Arr(const std::vector<std::string>& v) {
    std::string out = "ARRAY[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ",'" : "'") + v[i] + "'";
    return out + "]::text[]";
  }

  // An active device of the org whose v6 address lies in the org's /48 and
  // whose v4 address is 10.9.0.<n>; extra is SQL "col = value, ..." set after.
  std::string NewDevice(std::string_view kind = "endpoint", std::string_view extra = "") {
    std::string id = NewID("dev");
    int n = Serial() % 200 + 2;
    Sql(fmt::format(
        "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, v4_addr, host_pub, "
        "groups) SELECT '{0}', '{1}', '{2}', '{3}', '{0}', 'active', "
        "set_masklen(network(v6_prefix) + {4}, 128), '10.9.0.{4}', '\\x{5}', ARRAY['web'] "
        "FROM orgs WHERE id = '{1}'",
        id, org, NewKey(), kind, n, HexEncode(Bytes(32, 7))));
    if (!extra.empty()) Sql(fmt::format("UPDATE devices SET {} WHERE id = '{}'", extra, id));
    return id;
  }
  store::db::Device Load(const DeviceID& id) {
    store::db::Device d;
    Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      d = KORVEL_TRY(store::db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = id}));
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return d;
  }

  // A certificate of the device carrying its own addresses and its tags
  // (unless given), from nb to na, under the active CA; extra as above.
  std::string NewCert(const DeviceID& dev, std::string_view state, Time nb, Time na,
                      std::string_view extra = "", std::string_view pem = "pem") {
    std::string fp = HexEncode(RandomBytes(32));
    Sql(fmt::format(
        "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, "
        "networks, groups, not_before, not_after, issuance_path, state, pem) "
        "SELECT '{0}', d.org_id, '{1}', d.id, 'endpoint', d.host_pub, "
        "ARRAY[set_masklen(d.v6_addr, masklen(o.v6_prefix)), set_masklen(d.v4_addr, "
        "masklen(o.v4_prefix))], d.groups, {2}, {3}, 'renewal', '{4}', '{5}' "
        "FROM devices d JOIN orgs o ON o.id = d.org_id WHERE d.id = '{6}'",
        fp, ca, T(nb), T(na), state, pem, dev.Text()));
    if (!extra.empty()) Sql(fmt::format("UPDATE issued_certs SET {} WHERE fp = '{}'", extra, fp));
    return fp;
  }

  Time now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::string org, ca;
};

}  // namespace korvel::core::testing
