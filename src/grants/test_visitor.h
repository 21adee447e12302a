// Test-only: a person of a home org on their first visit to another org,
// as the client brings it: a device key registered at home as an admin
// device, a home passkey, an SSO identity the home links to them, a home
// proof sealed by the device key and the passkey's tap over it for the
// home signer's relying party.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "core/ports/home_federation.h"
#include "protocol/home_proof.h"
#include "protocol/keys.h"
#include "protocol/testing/signers.h"

namespace korvel::grants::testing {

struct Visitor {
  std::shared_ptr<protocol::Signer> key = protocol::testing::RandomEd25519();
  auth::testing::SoftAuthenticator passkey;
  std::string user = NewID("usr");
  std::string kid = key->Public().Kid();
  std::string iss = "https://idp.test";
  std::string sub = NewID("sub");

  // The person's rows at home: user, device key as an admin device of
  // status, home passkey and SSO identity.
  std::string HomeRows(const OrgID& home, std::string_view status = "approved") const {
    return fmt::format(
        "INSERT INTO users (id, display_name, home_org, ident) VALUES ('{0}', 'P', '{1}', "
        "'{0}@home.test');"
        "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{2}', 'ed25519', '\\x{3}');"
        "INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES ('{1}', '{2}', "
        "'{0}', '{4}', 'laptop');"
        "INSERT INTO passkeys (user_id, credential_id, public_key, sign_count) VALUES ('{0}', "
        "'\\x{5}', '\\x{6}', 0);"
        "INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{0}', '{7}', '{8}')",
        user, home.Text(), kid, HexEncode(key->Public().Raw), status,
        HexEncode(passkey.credential_id()), HexEncode(passkey.CoseKey()), iss, sub);
  }

  // The home proof for a visit from home to aud at t (passkey names the
  // new passkey of a voucher; empty for the home's first-visit answer).
  Result<Bytes> Proof(const OrgID& home, std::string_view aud, Time t,
                      std::string_view passkey_hash = "") const {
    protocol::Envelope env =
        KORVEL_TRY(protocol::SealHomeProof(*key, {.pv = 1,
                                                  .home = home.Text(),
                                                  .aud = std::string(aud),
                                                  .kid = kid,
                                                  .ts = UnixMilli(t),
                                                  .nonce = B64UrlEncode(RandomBytes(16)),
                                                  .passkey = std::string(passkey_hash)}));
    return ToBytes(env.Marshal());
  }
  // The home passkey's tap over proof for the home signer's relying party.
  Result<std::string> Tap(const Bytes& proof, const std::string& rp) {
    std::string hash = KORVEL_TRY(protocol::HomeProofHash(AsText(proof)));
    return passkey.Assert(*B64UrlDecode(hash), {.origin = "https://" + rp}, {.rp_id = rp});
  }

  // A first visit's question from home to visited as kind, the proof made
  // at t and tapped for rp.
  Result<core::HomeVisitAsk> Ask(const OrgID& home, std::string_view visited, Time t,
                                 const std::string& rp, std::string_view kind = "admin") {
    Bytes proof = KORVEL_TRY(Proof(home, visited, t));
    std::string tap = KORVEL_TRY(Tap(proof, rp));
    return core::HomeVisitAsk{.Org = NamedOrg(visited),
                              .Home = home.Text(),
                              .Kind = std::string(kind),
                              .Key = key->Public(),
                              .Idp = {.iss = iss, .sub = sub},
                              .HomeProof = std::move(proof),
                              .Assertion = ToBytes(tap)};
  }
};

}  // namespace korvel::grants::testing
