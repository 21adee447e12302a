// The anchor test of discovery's listing, over hand-made envelopes.

#include "core/org/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/org/test_org_fixture.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "protocol/trust.h"

namespace korvel::core {
namespace {

using testing::Err;

// Keys are random on each run, so the cases compare key ids taken from the signers and never fixed
// text.
protocol::Ed25519Signer freshKey() {
  Bytes seed = RandomBytes(32);
  std::array<uint8_t, 32> s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  return protocol::Ed25519Signer(protocol::Ed25519KeyFromSeed(s));
}

TEST(DiscoveryAnchor, MatchesTheAnchorOrTheNextAnchor) {
  protocol::Ed25519Signer anchor = freshKey(), next = freshKey(), other = freshKey();
  auto entry = [](const protocol::Ed25519Signer& k) {
    protocol::PublicKey p = k.Public();
    return protocol::TrustKeyOf(p.Alg, p.Raw, Time{});
  };
  // EXPECT is used because ASSERT can't return from a lambda that yields a value; a failed seal
  // gives empty bytes.
  auto sealed = [&](const std::string& body) {
    auto env = protocol::Seal(anchor, "trust", body, false);
    EXPECT_TRUE(env) << Err(env);
    std::string raw = env ? env->Marshal() : "";
    return Bytes(raw.begin(), raw.end());
  };
  protocol::TrustDoc plain{.org = "org_a", .anchor = entry(anchor)};
  // The rolling document keeps the same anchor and adds a next one, so each of the two key ids can
  // be tried against it.
  protocol::TrustDoc rolling = plain;
  rolling.anchor_next = entry(next);
  Bytes plainEnv = sealed(json::Marshal(plain));
  Bytes rollingEnv = sealed(json::Marshal(rolling));
  // This envelope is well formed and its body is valid JSON, but an array: the refusal has to come
  // from decoding the trust document, a later step than for the junk text.
  Bytes notTrust = sealed("[1]");
  std::string junk = "not an envelope";

  struct Case {
    std::string name;
    Bytes env;
    std::string kid;
    bool want;
  };
  // Each envelope is sealed by the anchor key, so the match on the next anchor shows that the
  // document's content decides and not the signer.
  const Case cases[] = {
      {"anchor", plainEnv, anchor.Public().Kid(), true},
      {"next anchor", rollingEnv, next.Public().Kid(), true},
      {"anchor while rolling", rollingEnv, anchor.Public().Kid(), true},
      {"next anchor absent", plainEnv, next.Public().Kid(), false},
      {"another key", rollingEnv, other.Public().Kid(), false},
      {"body not a trust document", notTrust, anchor.Public().Kid(), false},
      {"not an envelope", Bytes(junk.begin(), junk.end()), anchor.Public().Kid(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(DocAnchoredBy(c.env, ParsedKey(c.kid)), c.want) << c.name;
}

}  // namespace
}  // namespace korvel::core
