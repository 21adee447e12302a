// A dry run through the real admin API changes nothing and sends nothing:
// each write below, whose table allows a dry run and whose real run
// reaches an outside effect (a notice, an alarm, a telemetry event, a TLS
// revocation or wake-up, a home notice, a grant revocation), is run first
// as a dry run, then for real, against integrations and a home federation
// that record every call. The dry run records nothing and leaves the rows
// as they were; the real run records each of its effects once, as the
// client's dry run before the PIN prompt followed by the real call does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "adminapi/test_remote_fixture.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"

namespace korvel::adminapi {
namespace dry_run_effects_test {

using adminclient::Args;
using adminclient::Response;
using testing::S;

class DryRunEffects : public testing::RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    remote.OpenOperatorSocket();
    if (HasFatalFailure()) return;
    core.HomeShadowSync = true;  // the home notice in the call's own task
    auto& in = core::ports::testing::FakeIntegrations(core);
    in.Notify = [this](const Context&, const OrgID&, std::string_view kind, std::string_view) {
      Record(fmt::format("notice {}", kind));
    };
    in.Alarm = [this](const Context&, const std::optional<OrgID>&, std::string_view kind,
                      std::string_view) { Record(fmt::format("alarm {}", kind)); };
    in.Report = [this](std::string_view event, const std::map<std::string, std::string>&) {
      Record(fmt::format("report {}", event));
    };
    in.TLSKick = [this] { Record("tls kick"); };
    in.RevokeTLS = [this](const Context&, std::string_view, std::string_view, bool compromised) {
      Record(fmt::format("revoke tls compromised={}", compromised));
      return Ok();
    };
    auto& home = core::ports::testing::FakeHome(core);
    home.HomeNotice = [this](const Context&, const OrgID& h, const std::optional<KeyID>&,
                             const std::optional<PersonID>&) {
      Record(fmt::format("home notice {}", h == ParsedOrg(org) ? "of the org" : h.Text()));
    };
    home.PurgeNotices = [this](const Context&, const OrgID&) {
      Record("purge notices");
      return Ok();
    };
    home.RevokeGrants = [this](const Context&, const OrgID&) {
      Record("revoke grants");
      return core::RevokedGrants{};
    };

    admin = remote.SeedRemote("admin");
    org = admin.s.org;
  }

  void Record(std::string what) {
    std::lock_guard l(mu_);
    effects_.push_back(std::move(what));
  }
  std::vector<std::string> Effects() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    out.swap(effects_);
    return out;
  }

  // The call over the operator socket, as `korvel` run by the operator
  // sends it.
  Response OperatorCall(const std::string& noun, const std::string& verb, const Args& args,
                        bool dry) {
    std::string word = verb;
    for (size_t at = word.find(' '); at != std::string::npos; at = word.find(' '))
      word.replace(at, 1, "%20");
    auto got = remote.Send(*remote.op, "POST", "/v1/admin/" + noun + "/" + word,
                           json::Marshal(adminclient::Request{.args = args, .dry_run = dry}));
    EXPECT_TRUE(got) << got.error().text();
    return got ? remote.Answer(*got) : Response{};
  }

  // Seeds what a call acts on; answers the call's arguments and the rows
  // (a FROM clause) in the state the real call leaves, none before it.
  using Seed = std::function<std::pair<Args, std::string>()>;
  // A person of the org with an admin device in state from, for a call
  // that leaves it in state to.
  Seed AdminDeviceGoing(std::string from, std::string to) {
    return [this, from, to] {
      PersonID person = SeedUser(ParsedHome(org));
      std::string kid = access.Device().kid;
      access.RecordKey(ParsedKey(kid), "tpm");
      AdminDevice(ParsedOrg(org), ParsedKey(kid), person, from);
      return std::pair{Args{{"org", S(org)}, {"kid", S(kid)}},
                       fmt::format("admin_devices WHERE kid = '{}' AND status = '{}'", kid, to)};
    };
  }

  Remote admin;  // an Admin of org on a real device key, signed in
  std::string org;

 private:
  std::mutex mu_;
  std::vector<std::string> effects_;  // guarded by mu_
};

TEST_F(DryRunEffects, ADryRunSendsNothingAndTheRealRunSendsEachEffectOnce) {
  struct Case {
    std::string name;
    Seed seed;
    std::string noun, verb;
    bool by_person;  // the Admin's signed call, else the operator's over the socket
    std::vector<std::string> effects;  // of the real run, in order
  } cases[] = {
      {"a person approves a pending admin device",
       AdminDeviceGoing("pending", "approved"),
       "admin-device",
       "approve",
       true,
       {"notice device-approved", "home notice of the org"}},
      {"a person revokes an approved admin device",
       AdminDeviceGoing("approved", "revoked"),
       "admin-device",
       "revoke",
       true,
       {"notice device-revoked", "home notice of the org"}},
      {"the operator revokes an approved admin device",
       AdminDeviceGoing("approved", "revoked"),
       "admin-device",
       "revoke",
       false,
       {"notice device-revoked", "home notice of the org"}},
      {"the operator revokes a device holding a live TLS certificate",
       [&] {
         std::string dev = SeedDevice(ParsedOrg(org), "web");
         Sql(fmt::format(
             "INSERT INTO tls_bundles (org_id, fp, cert_pem, not_after, zone, device_id, label, "
             "spki_sha256) VALUES ('{}', 'fp-{}', 'PEM', now() + interval '30 days', "
             "'z.example', '{}', 'web', '{}')",
             org, dev, dev, HexEncode(RandomBytes(32))));
         return std::pair{
             Args{{"org", S(org)}, {"device", S(dev)}},
             fmt::format("devices d WHERE d.id = '{0}' AND d.status = 'revoked' AND NOT EXISTS "
                         "(SELECT 1 FROM tls_bundles t WHERE t.device_id = '{0}')",
                         dev)};
       },
       "device",
       "revoke",
       false,
       {"revoke tls compromised=true"}},
      {"the operator makes a person an Admin",
       [&] {
         PersonID person = SeedUser(ParsedHome(org));
         return std::pair{
             Args{{"org", S(org)}, {"user", S(person.Text())}, {"role", S("admin")}},
             fmt::format("role_bindings WHERE user_id = '{}' AND role = 'admin'", person)};
       },
       "role",
       "bind",
       false,
       {"notice admin-change"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [args, state] = c.seed();
    const std::string rows = "FROM " + state;
    auto call = [&](bool dry) {
      return c.by_person ? remote.SignedCall(admin, c.noun + " " + c.verb, args, dry)
                         : OperatorCall(c.noun, c.verb, args, dry);
    };
    Effects();
    const int64_t lines = AuditLines(ParsedOrg(org));

    Response dry = call(true);
    ASSERT_TRUE(dry.ok) << dry.error;
    EXPECT_EQ(Effects(), std::vector<std::string>{});
    EXPECT_EQ(Count(rows), 0);
    EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);

    Response real = call(false);
    ASSERT_TRUE(real.ok) << real.error;
    EXPECT_EQ(Effects(), c.effects);
    EXPECT_EQ(Count(rows), 1);
    EXPECT_GT(AuditLines(ParsedOrg(org)), lines);
  }
}

}  // namespace dry_run_effects_test
}  // namespace korvel::adminapi
