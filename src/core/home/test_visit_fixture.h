// Test-only: a person's home org and the org they visit, each on its own
// database with its own `korvel signer` (the home's instance stands for a
// controller elsewhere): the home's person with an approved admin key, a
// home passkey and a sign-in identity; the visited org with a trust rule
// naming the home and the core under test on its database. A visit's
// client steps (new passkey over the request nonce, home proof, home
// passkey tap, the home's voucher) are made for real. Test thread only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "auth/approval.h"
#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/test_access_fixture.h"
#include "core/core.h"
#include "core/home/test_instance.h"
#include "core/home/visit.h"
#include "core/identity/homestatement.h"
#include "core/org/create.h"
#include "core/org/test_org_signer.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "fedtrust/fedtrust.h"
#include "protocol/home_proof.h"
#include "protocol/trust.h"
#include "registry/state.h"
#include "store/conn.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::core::testing {

inline std::string SqlBytes(std::span<const uint8_t> b) { return "'\\x" + HexEncode(b) + "'"; }

// The people fixture with the sign-in provider, the access part, one
// signer for the suite and a home instance on the suite's swtpm.
class VisitFixture : public PeopleFixture {
 protected:
  // A person of the home: user id, admin key, home passkey, and the
  // sign-in identity the visited org's provider knows them by.
  struct Person {
    std::string user;
    DeviceKey key;
    std::shared_ptr<auth::testing::SoftAuthenticator> passkey =
        std::make_shared<auth::testing::SoftAuthenticator>();
    std::string sub;  // at the visited org's provider
  };

  static void SetUpTestSuite() {
    korvel::tpm::testing::SwTPM* tpm = SignerPart::SuiteTPM();
    if (!tpm) return;
    home_ = std::make_unique<Instance>();
    if (Status st = MakeInstance(*home_, *tpm, "home"); !st) {
      home_error_ = st.error().text();
      home_.reset();
    }
  }
  static void TearDownTestSuite() {
    home_.reset();
    PeopleFixture::TearDownTestSuite();
  }

  void SetUp() override {
    SetUpWith(sso, access);
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(home_) << home_error_;
    ASSERT_TRUE(Init(core, ctx));
    auto made = CreateOrg(core, ctx,
                          {.handle = fmt::format("visited{}", Serial()),
                           .Actor = "operator:local",
                           .OwnerLess = true});
    ASSERT_TRUE(made) << Err(made);
    org = made->id;
    handle = made->handle;
    home = home_->org;
    HomeVouchersChecked();
    ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view o, std::string_view kind, std::string_view msg) {
          std::lock_guard lock(notices_mu);
          notices.push_back(fmt::format("{} {} {}", o, kind, msg));
        };
  }

  static void ExpectOk(const Status& st) { EXPECT_TRUE(st) << Err(st); }

  // The home's own signer rp, for its passkeys.
  static std::string HomeRP() { return home_->signer->config.rp.id; }

  // A person of the home with an approved admin key (status may differ).
  Person HomePerson(std::string_view status = "approved") {
    Person p{.key = access.Device("ed25519")};
    p.user = NewID("usr");
    p.sub = NewID("sub");
    const protocol::PublicKey pub = p.key.key->Public();
    ExpectOk(home_->Sql(fmt::format(
        "INSERT INTO users (id, display_name, home_org, ident) VALUES ('{0}', 'Home {0}', '{1}', "
        "'{0}@home.test');"
        "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{2}', 'ed25519', {3});"
        "INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES ('{1}', '{2}', "
        "'{0}', '{4}', 'laptop');"
        "INSERT INTO passkeys (user_id, credential_id, public_key, sign_count) VALUES ('{0}', {5}, "
        "{6}, 0);"
        "INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{0}', '{7}', '{8}')",
        p.user, home, p.key.kid, SqlBytes(pub.Raw), status, SqlBytes(p.passkey->credential_id()),
        SqlBytes(p.passkey->CoseKey()), sso.idp.base(), p.sub)));
    return p;
  }

  // One computer's first-visit request, made as the client makes it: with
  // the home's voucher, or (with_voucher false) with a home proof for the
  // home's answer, which names no passkey.
  struct Visiting {
    VisitReq req;
    Result<protocol::Verified> verified = Fail("unsealed");
    std::optional<HomeVoucherResult> voucher;
    auth::testing::SoftAuthenticator new_passkey;
  };
  std::unique_ptr<Visiting> NewVisit(Person& p, bool with_voucher = true,
                                     std::string_view groups = R"(["staff"])") {
    auto v = std::make_unique<Visiting>();
    protocol::ReqCommon common = access.Common(p.key, "admin-visit", NamedOrg(org));
    static_cast<protocol::ReqCommon&>(v->req) = common;
    Result<Bytes> challenge = auth::RequestChallenge(common.nonce);
    EXPECT_TRUE(challenge);
    std::string reg = v->new_passkey.Register(*challenge);
    v->req.registration = json::RawJson{reg};
    v->req.user_handle = RandomBytes(16);
    v->req.sso = SSOProof{.id_token = sso.IDToken(p.sub, common.nonce, groups)};
    v->req.device_name = "work  laptop";
    v->req.key_kind = "tpm";
    json::Writer w;
    w.Compact(reg);
    auto proof = protocol::SealHomeProof(
        *p.key.key, {.pv = 1,
                     .home = home,
                     .aud = org,
                     .kid = p.key.kid,
                     .ts = UnixMilli(Clock(core)),
                     .nonce = common.nonce,
                     .passkey = with_voucher ? protocol::BodyHash(w.str()) : ""});
    EXPECT_TRUE(proof) << Err(proof);
    v->req.home_proof = ToBytes(proof->Marshal());
    v->req.assertion = json::RawJson{Tap(p, v->req.home_proof)};
    if (with_voucher) {
      Result<HomeVoucherResult> got = HomeVisitVoucher(
          *home_->core, ctx, ParsedOrg(home), ParsedPerson(p.user), ParsedKey(p.key.kid),
          v->req.home_proof, v->req.assertion.text, sso.idp.base(), p.sub);
      EXPECT_TRUE(got) << Err(got);
      if (got) {
        v->voucher = *got;
        v->req.home_visit = got->voucher;
        v->req.home_trust = got->home_trust;
      }
    }
    v->verified = access.Seal(p.key, "admin-visit", v->req);
    EXPECT_TRUE(v->verified) << Err(v->verified);
    return v;
  }

  // The person's home passkey over the proof, for the home's signer.
  std::string Tap(const Person& p, const Bytes& proof) {
    auto hash = protocol::HomeProofHash(AsText(proof));
    EXPECT_TRUE(hash) << Err(hash);
    const std::string rp = HomeRP();
    return p.passkey->Assert(*B64UrlDecode(hash ? *hash : ""), {.origin = "https://" + rp},
                             {.rp_id = rp});
  }

  // Vouchers are checked as the federation side checks them: against the
  // home's trust document anchored in the registry's record of the home.
  void HomeVouchersChecked() {
    ports::testing::FakeHome(core).HomeVoucher =
        [this](const Context&, const NamedOrg&, const NamedOrg& h, std::span<const uint8_t> v,
               std::span<const uint8_t> trust,
               const VoucherAsk& ask) -> Result<protocol::HomeVisitVoucher> {
      ++vouchers_checked;
      registry::OrgState state = KORVEL_TRY(RegistryRecord(h.Text()));
      return CheckVoucher(state, v, trust, ask, Clock(core));
    };
  }
  Result<registry::OrgState> RegistryRecord(const std::string& of) {
    if (of != home) return Fail(Error::Wrap(fedtrust::kErrNotRegistered, of));
    return RegistryRecordOf(*home_);
  }

  std::string Audit(std::string_view verb) {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(detail::text, ' | ' ORDER BY id), '') FROM audit WHERE "
        "org_id = '{}' AND verb = '{}'",
        org, verb));
  }

  SsoPart sso{*this};
  AccessPart access{*this};
  SignerPart live_signer{*this, core, SignerPart::Installation::kSuite};
  static inline std::unique_ptr<Instance> home_;
  static inline std::string home_error_;
  std::string org, handle, home;
  int vouchers_checked = 0;
  std::mutex notices_mu;
  std::vector<std::string> notices;
};

}  // namespace korvel::core::testing
