// Test-only: a home org's signed documents for the carrying, renewal and
// hand-off tests: its trust document (sealed by its anchor) and home
// statements (sealed by its controller key) listing a device key.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "protocol/envelope.h"
#include "protocol/home_statement.h"
#include "protocol/testing/signers.h"
#include "protocol/trust.h"

namespace korvel::cliprofile::testing {

// The tests' fixed now, Unix milliseconds (2023-11-14 22:13:20 UTC).
inline constexpr int64_t kT0 = 1'700'000'000'000;

struct HomeDocs {
  std::shared_ptr<protocol::Ed25519Signer> anchor = protocol::testing::SeededEd25519(90);
  std::shared_ptr<protocol::Ed25519Signer> controller = protocol::testing::SeededEd25519(91);
  std::string org = "org_home";
  std::string aud = "ctl_1";

  // The trust document's envelope JSON in unpadded base64url.
  std::string Trust(std::string controller_id = "") const {
    protocol::PublicKey a = anchor->Public(), c = controller->Public();
    protocol::TrustDoc d{.pv = 1,
                         .org = org,
                         .epoch = 1,
                         .anchor = protocol::TrustKeyOf(a.Alg, a.Raw, Time{}),
                         .controller = {.id = controller_id.empty() ? aud : controller_id,
                                        .urls = {"https://home.example"},
                                        .keys = {protocol::TrustKeyOf(c.Alg, c.Raw, Time{})}},
                         .not_before = "2020-01-01T00:00:00Z"};
    Result<protocol::Envelope> env = protocol::Seal(*anchor, "trust", json::Marshal(d), false);
    EXPECT_TRUE(env);
    return B64UrlEncode(env ? env->Marshal() : "");
  }

  static protocol::HomeStatementKey Key(const protocol::PublicKey& k, std::string status,
                                        std::vector<std::string> kinds) {
    return {.kid = k.Kid(),
            .alg = k.Alg,
            .pub = B64UrlEncode(k.Raw),
            .key_kind = "tpm",
            .kinds = std::move(kinds),
            .status = std::move(status)};
  }

  // A statement envelope JSON in unpadded base64url.
  std::string Statement(std::vector<protocol::HomeStatementKey> keys, int64_t iat,
                        int64_t not_after, std::string home = "") const {
    protocol::HomeStatement s{.home = home.empty() ? org : home,
                              .sub = "usr_1",
                              .keys = std::move(keys),
                              .rev = 1,
                              .iat = iat,
                              .not_after = not_after};
    Result<protocol::Envelope> env = protocol::SealHomeStatement(*controller, s);
    EXPECT_TRUE(env) << (env ? "" : env.error().text());
    return B64UrlEncode(env ? env->Marshal() : "");
  }
};

}  // namespace korvel::cliprofile::testing
