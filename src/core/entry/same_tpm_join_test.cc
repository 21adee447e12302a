// A v2 sign-up whose computer brings a same-TPM proof: sign-up hands the
// check the join's challenge, its console and machine keys and the
// control's roots, and a sound proof makes the computer TPM-proven (and,
// with join_require_tpm, approved at the join). Against the database.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"
#include "base/test_ids.h"
#include "core/access/same_tpm.h"
#include "core/entry/test_same_tpm_fixture.h"
#include "core/entry/test_signup_fixture.h"

namespace korvel::core {
namespace same_tpm_join {

using same_tpm_testing::SoftAIK;
using same_tpm_testing::TestCA;

// The built-in check with the test's root pinned in place of the built-in
// ones.
class PinnedTo final : public SameTPMCheck {
 public:
  explicit PinnedTo(std::string pin) : pin_(std::move(pin)) {}
  SameTPMResult Check(const SameTPMInput& in) const override {
    // The view points into pin_, which this object owns, so it stays valid for the whole call.
    const std::string_view pins[] = {pin_};
    return sameTPM(in, pins);
  }

 private:
  std::string pin_;
};

class SameTPMJoinTest : public testing::SignupFixture {
 protected:
  std::string Detail(const std::string& user, std::string_view key) {
    return Value(fmt::format(
        "SELECT coalesce(detail->>'{}', '<none>') FROM audit WHERE org_id = '{}' AND verb = "
        "'user.signup' AND subject = '{}'",
        key, org, user));
  }
};

TEST_F(SameTPMJoinTest, ASoundProofMakesTheComputerTPMProven) {
  SoftAIK aik = SoftAIK::Make();
  TestCA root = TestCA::Root("Join TPM Root");
  const std::string pin = root.fingerprint();
  // The root is given twice for two purposes: TPMRoots supplies the certificate to build the chain
  // with, and the pin below says which root is accepted.
  core.Access.TPMRoots = {root.der()};
  core.Access.SameTPMChain = true;
  core.Access.SameTPM = std::make_shared<PinnedTo>(pin);
  access.Setting(ParsedOrg(org), "join_require_tpm", "true");
  const Bytes leaf = root.Issue(aik.key.Public(), {});

  struct Case {
    std::string name;
    bool swap;  // the claims name each other's key
    std::string proven, tech_state, reason;
  };
  const std::vector<Case> cases{
      {"sound", false, "true", "approved", "<none>"},
      {"claims swapped", true, "false", "pending", "kid1: the certified key isn't the join's key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::InviteRow row{.approve = true};
    std::string code = Invite(row);
    testing::Joiner j{std::make_unique<auth::testing::SoftAuthenticator>("ES256"),
                      access.Device("es256"), access.Device("es256")};
    SignupReq r = Req(j, code, 2, true);
    r.shown = Shown(row);
    // The challenge is computed from the request, so shown is set before it. The certifications
    // carry its SHA-256, so they can't be made earlier, and the claims join the request after
    // that.
    const Bytes challenge = ClientChallenge(j, r);
    const Digest extra = Sha256(challenge);
    auto claim = [&](const testing::DeviceKey& d) {
      Bytes pub = tpm::MarshalPublic(same_tpm_testing::P256Public(d.key->Public().Raw));
      return aik.Claim(aik.Certify(pub, extra), pub);
    };
    protocol::SameTPMProof proof{.v = 1,
                                 .aik_certs = {leaf},
                                 .aik_public = aik.public_area,
                                 .kid2 = claim(j.machine),
                                 .kid1 = claim(j.dev)};
    // Both certifications stay sound by themselves; they just sit under the wrong names. kid1 now
    // certifies the machine key, so the check stops there with kid1's reason.
    if (c.swap) std::swap(proof.kid1, proof.kid2);
    r.tech->claims.text = json::Marshal(proof);
    Register(j, r, challenge);
    auto got = Run(j, r);
    // A proof that fails doesn't fail the sign-up: both cases succeed, and the swapped one leaves
    // the tech device pending and not TPM-proven.
    ASSERT_TRUE(got.err) << got.err.error().text();
    const SignupResp& a = got.answer;
    EXPECT_EQ(Detail(a.user, "tpm_proven"), c.proven);
    EXPECT_EQ(Detail(a.user, "same_tpm_reason"), c.reason);
    EXPECT_EQ(a.tech_device_state, testing::StateOrNone<TechDeviceStatus>(c.tech_state));
    EXPECT_EQ(
        Value(fmt::format("SELECT tpm_proven FROM tech_devices WHERE kid = '{}'", j.machine.kid)),
        c.proven);
    if (c.proven == "true") {
      // The AIK is logged as the SHA-256 of its certificate, not of its public key.
      EXPECT_EQ(Detail(a.user, "aik"), Sha256Hex(leaf));
      EXPECT_EQ(Detail(a.user, "tpm_manufacturer"), "id:53574D00");
      EXPECT_EQ(
          Value(fmt::format("SELECT link FROM computer_links WHERE admin_kid = '{}'", j.dev.kid)),
          "tpm");
    }
  }
}

}  // namespace same_tpm_join
}  // namespace korvel::core
