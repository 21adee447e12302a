// Test-only: the access part of a people fixture (AccessPart): what a
// person's signed request carries for real: device keys (ES256 or Ed25519)
// that seal "dev-req" envelopes verified as the admin API verifies them,
// passkeys of software authenticators stored as rows and checked by a
// passkey store over them, and console and warp origins. AccessFixture is
// the people fixture holding it beside the sign-in provider.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "auth/approval.h"
#include "auth/oidc.h"
#include "auth/passkey.h"
#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/random.h"
#include "core/access/init_access.h"
#include "core/identity/people.h"
#include "core/identity/test_sso_fixture.h"
#include "protocol/envelope.h"
#include "protocol/records.h"
#include "protocol/replay.h"
#include "protocol/testing/signers.h"
#include "protocol/verify.h"
#include "store/db/access.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core::testing {

inline constexpr std::string_view kConsoleOrigin = "https://console.app.example.com";
inline constexpr std::string_view kWarpOrigin = "https://warp.app.example.com";

// A computer's device key and its request counter.
struct DeviceKey {
  std::shared_ptr<protocol::Signer> key;
  std::string kid;
  uint64_t ctr = 0;
};

class AccessPart {
 public:
  explicit AccessPart(PeopleFixture& w) : w_(w) {}

  // The console's origins and the relying party in the fixture's core,
  // then the access services over them (after the sign-in provider).
  void SetUp() {
    w_.core.Access.Console = {.origins = {std::string(kConsoleOrigin), std::string(kWarpOrigin)},
                              .dezu = std::string(kWarpOrigin)};
    w_.core.Access.RP = {.id = std::string(auth::testing::kTestRpId),
                         .origins = {std::string(auth::testing::kTestOrigin),
                                     std::string(kConsoleOrigin), std::string(kWarpOrigin)}};
    InitAccess(w_.core);
  }

  // Stores a's credential as the person's passkey ("none" attestation).
  void Passkey(const PersonID& user, const auth::testing::SoftAuthenticator& a,
               std::optional<bool> backup_eligible = std::nullopt) {
    auth::Credential cred{.ID = a.credential_id(),
                          .PublicKey = a.CoseKey(),
                          .BackupEligible = backup_eligible,
                          .AAGUID = a.aaguid(),
                          .AttFmt = "none"};
    ASSERT_TRUE(w_.core.DB->Unscoped(w_.ctx, [&](store::Tx& tx) -> Status {
      return insertPasskey(w_.ctx, tx, user, cred, "test key");
    }));
  }

  // A key recorded as identity_keys knows it ("" records no kind).
  void RecordKey(const KeyID& kid, std::string_view kind) {
    std::string kind_sql = kind.empty() ? "NULL" : fmt::format("'{}'", kind);
    w_.Sql(
        fmt::format("INSERT INTO identity_keys (kid, alg, pub, kind) VALUES ('{}', 'es256', "
                    "'\\x01', {})",
                    kid.Text(), kind_sql));
  }

  // A device key: "es256" or "ed25519".
  static DeviceKey Device(std::string_view alg = "es256") {
    DeviceKey d;
    if (alg == "es256")
      d.key = std::make_shared<protocol::testing::Es256Signer>();
    else
      d.key = protocol::testing::RandomEd25519();
    d.kid = d.key->Public().Kid();
    return d;
  }

  // The common part of a fresh request from d to org (as the request names
  // it: a test may send a handle, or a text not of an org id's form).
  protocol::ReqCommon Common(DeviceKey& d, std::string_view op, const NamedOrg& org) {
    return {.op = std::string(op),
            .pv = 1,
            .aud = w_.core.ControllerID,
            .org = org.Text(),
            .ts = UnixMilli(w_.now),
            .nonce = B64UrlEncode(RandomBytes(16)),
            .ctr = d.ctr++};
  }

  // a's assertion over the request nonce's challenge, made at origin.
  static std::string Assertion(auth::testing::SoftAuthenticator& a, std::string_view nonce,
                               std::string_view origin = auth::testing::kTestOrigin,
                               const auth::testing::AuthDataOpts& ad = {}) {
    Result<Bytes> ch = auth::RequestChallenge(nonce);
    return a.Assert(ch ? *ch : Bytes{}, {.origin = std::string(origin)}, ad);
  }

  // body sealed by d (its key introducing itself) and verified for op as
  // the admin API does; the verification's first failure otherwise. raw,
  // when given, receives the envelope (the device proof).
  template <class Body>
  Result<protocol::Verified> Seal(const DeviceKey& d, std::string_view op, const Body& body,
                                  std::string* raw = nullptr) {
    std::string text = json::Marshal(body);
    auto env = KORVEL_TRY(protocol::Seal(*d.key, "dev-req", text, true));
    if (raw) *raw = env.Marshal();
    protocol::VerifyOptions opts{.aud = w_.core.ControllerID,
                                 .nonces = &nonces,
                                 .now = [&w = w_] { return w.now; },
                                 .self_introducing = {std::string(op)}};
    protocol::Verification v = protocol::VerifyRequest(env.Marshal(), op, opts);
    KORVEL_TRY(v.status);
    return std::move(*v.verified);
  }

  void Setting(const OrgID& org, std::string_view key, std::string_view json_value) {
    w_.Sql(fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', '{}')",
                       org.Text(), key, json_value));
  }

  protocol::NonceCache nonces{std::chrono::minutes(10)};

 private:
  PeopleFixture& w_;
};

// The people fixture with the sign-in provider and the access part.
class AccessFixture : public PeopleFixture {
 protected:
  void SetUp() override { SetUpWith(sso, access); }

  SsoPart sso{*this};
  AccessPart access{*this};
};

}  // namespace korvel::core::testing
