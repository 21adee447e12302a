// Test support: a tech's signed mint request, as the tech's computer makes
// it: a body at the given time with a fresh nonce and host key, a passkey
// assertion over the nonce's bytes, sealed as "dev-req" by the device key.
#pragma once

#include <string>
#include <string_view>

#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "protocol/envelope.h"
#include "protocol/records.h"

namespace korvel::signer::testing {

// A one-hour passkey mint for org at controller "ctl_test", dated at.
inline protocol::TechMintReq TechBody(const OrgID& org, Time at) {
  protocol::TechMintReq b;
  b.op = "tech-mint";
  b.pv = 1;
  b.aud = "ctl_test";
  b.org = org.Text();
  b.ts = UnixMilli(at);
  b.nonce = B64UrlEncode(RandomBytes(16));
  b.auth.kind = "passkey";
  b.host_pub = B64UrlEncode(RandomBytes(32));
  b.lifetime_s = 3600;
  return b;
}

// The sealed request; the passkey signs the nonce's bytes unless the body
// carries an assertion already.
inline Result<protocol::Envelope> SealTechRequest(const protocol::Signer& device,
                                                  auth::testing::SoftAuthenticator& passkey,
                                                  protocol::TechMintReq b,
                                                  const auth::testing::AuthDataOpts& ad = {},
                                                  std::string_view purpose = "dev-req",
                                                  bool with_pub = false) {
  if (b.auth.assertion.text.empty())
    b.auth.assertion =
        json::RawJson{passkey.Assert(B64UrlDecode(b.nonce).value_or(Bytes{}), {}, ad)};
  return protocol::Seal(device, purpose, json::Marshal(b), with_pub);
}

}  // namespace korvel::signer::testing
