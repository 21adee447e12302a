/*
 * Runs AuthenticateKey, RecordKeyUse and ExpireAPIKeys against a real store, with key rows written
 * by plain SQL rather than through the code under test. A case seeds a key, changes its row or its
 * creator's role, makes the call, and reads back the answer, the row, the flags and the audit
 * lines. Time comes from two clocks: the core reads the fixture's now, which a test can move,
 * while SQL that says now() reads the database's. Cases on an exact edge therefore write TS(now)
 * into the row.
 */
#include "core/people/apikeys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "apikey/apikey.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/identity/test_people_fixture.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::PeopleFixture;

// Exactly 32 characters, and 256 is a multiple of 32, so a random byte taken modulo 32 picks each
// character equally often (8 byte values apiece).
constexpr std::string_view kB32 = "abcdefghijklmnopqrstuvwxyz234567";

// Here n counts characters, not encoded bytes: each random byte gives one character, so
// RandB32(16) is 16 characters long.
std::string RandB32(size_t n) {
  Bytes b = RandomBytes(n);
  std::string s;
  for (uint8_t x : b) s += kB32[x % 32];
  return s;
}
// A well-formed token for the id with a fresh random secret. Two calls with the same id give
// different tokens, which RefusalOrder uses to present a wrong secret for a known key.
std::string MakeToken(const std::string& id) {
  std::string head = std::string(apikey::kPrefix) + id + "_" + RandB32(52);
  // The check is computed over the whole head, prefix and id included, so it must be appended
  // last.
  return head + apikey::Check(head);
}

class APIKeyTest : public PeopleFixture {
 protected:
  // The row keeps only a hash of the token, so the plain token has to be carried here for the test
  // to present it.
  struct Key {
    std::string org, id, token, creator;
  };
  // An active read key of an admin of a fresh org, made now, for 30 days.
  Key Seed(std::string_view scopes = "devices:read", std::string_view allow = "",
           std::string_view kind = "read") {
    // Each call makes its own org and creator, so a setting, a removed role or an audit line of
    // one key doesn't reach another key of the same test.
    Key k;
    k.org = SeedOrg();
    k.creator = SeedUser(ParsedHome(k.org));
    // Authentication looks at the creator's role at use; without this binding the key would be
    // suspended on its first call instead of passing.
    Bind(ParsedOrg(k.org), ParsedPerson(k.creator), "admin");
    k.id = RandB32(16);
    k.token = MakeToken(k.id);
    // The hash covers the whole token, prefix and check included. Scopes and allow land inside an
    // array literal: "devices:read" becomes {devices:read}, and an empty string becomes {}, an
    // empty array.
    Sql(
        fmt::format("INSERT INTO api_keys (org_id, id, name, secret_sha256, scopes, ip_allow, "
                    "kind, created_by, expires_at) VALUES ('{}', '{}', 'ci', '\\x{}', '{{{}}}', "
                    "'{{{}}}', '{}', '{}', now() + interval '30 days')",
                    k.org, k.id, Sha256Hex(k.token), scopes, allow, kind, k.creator));
    return k;
  }
  // The text goes into the statement as it stands, so values in it need their own SQL quotes.
  void Update(const Key& k, std::string_view set) {
    Sql(fmt::format("UPDATE api_keys SET {} WHERE id = '{}'", set, k.id));
  }
  // Folds an answer into one comparable string, such as "ok" or "401 key-revoked". An error that
  // is no refusal gives its full text, so a store failure shows up in the failed comparison.
  std::string Type(const Result<KeyCaller>& r) {
    if (r) return "ok";
    const KeyRefusal* kr = AsKeyRefusal(r.error());
    return kr ? fmt::format("{} {}", kr->Status, kr->Type) : r.error().text();
  }
  Result<KeyCaller> Auth(const Key& k, std::string_view ip = "198.51.100.1",
                         std::string_view scope = "") {
    return AuthenticateKey(core, ctx, k.token, ip, scope);
  }
};

TEST_F(APIKeyTest, MalformedTokensNeverReachTheDatabase) {
  // Each token below must be refused on its form alone, before the core's store is touched.
  Core bare;  // no store: any read would crash
  std::string good = MakeToken(RandB32(16));
  std::string upper = good;
  // The alphabet has no capitals, so one 'A' is enough to break the form.
  upper[5] = 'A';
  std::string wrong_check = good;
  // Swaps the last character for one that surely differs: 'a' becomes 'b', anything else becomes
  // 'a'.
  wrong_check.back() = wrong_check.back() == 'a' ? 'b' : 'a';
  for (std::string t : {good.substr(0, 79), good + "a", "xyz_" + good.substr(4), upper, wrong_check,
                        std::string()}) {
    Result<KeyCaller> r = AuthenticateKey(bare, ctx, t, "198.51.100.1", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "api key: invalid-key: the key is not valid");
    EXPECT_EQ(AsKeyRefusal(r.error())->Status, 401);
  }
}

// One broken thing per case; where two tests fail, the earlier one wins.
TEST_F(APIKeyTest, RefusalOrder) {
  // The defaults after want describe a plain read key called from an ordinary address with no
  // scope asked, so a row spells out only what it changes.
  struct Case {
    std::string name;
    std::string set;  // UPDATE ... SET, or empty
    std::string want;
    std::string scopes = "devices:read", allow, kind = "read", ip = "198.51.100.1", scope;
  };
  std::vector<Case> cases = {
      {"passes", "", "ok"},
      {"revoked beats expired", "state = 'revoked', expires_at = now() - interval '1 s'",
       "401 key-revoked"},
      {"revoke_at reached", "revoke_at = '{now}'", "401 key-revoked"},
      {"expired state", "state = 'expired'", "401 key-expired"},
      {"suspended past expiry",
       "state = 'suspended', suspended_reason = 'creator-left', expires_at = now() - interval "
       "'1 s'",
       "401 key-expired"},
      {"suspended", "state = 'suspended', suspended_reason = 'creator-left'", "401 key-suspended"},
      {"outside the allow list", "", "403 ip-not-allowed", "devices:read", "10.0.0.0/16", "read",
       "198.51.100.1"},
      {"mapped address allowed", "", "ok", "devices:read", "10.0.0.0/16", "read",
       "::ffff:10.0.3.4"},
      {"empty list, invalid address", "", "ok", "devices:read", "", "read", "not an address"},
      {"write scope", "", "403 write-keys-off", "requests:file", "198.51.100.0/24", "write"},
      {"missing scope", "", "403 missing-scope", "devices:read", "", "read", "198.51.100.1",
       "audit:read"},
      {"held scope", "", "ok", "devices:read", "", "read", "198.51.100.1", "devices:read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key k = Seed(c.scopes, c.allow, c.kind);
    std::string set = c.set;
    // Replaces the five characters of "{now}" with the fixture's time, so the row and the core's
    // clock agree exactly.
    if (auto at = set.find("{now}"); at != std::string::npos) set.replace(at, 5, TS(now));
    if (!set.empty()) Update(k, set);
    EXPECT_EQ(Type(AuthenticateKey(core, ctx, k.token, c.ip, c.scope)), c.want);
  }
  // A wrong secret and an unknown id look the same.
  Key k = Seed();
  // Right id and valid check but another secret, so the form passes and the stored hash doesn't
  // match.
  std::string other = MakeToken(k.id);
  EXPECT_EQ(Type(AuthenticateKey(core, ctx, other, "198.51.100.1", "")), "401 invalid-key");
  EXPECT_EQ(Type(AuthenticateKey(core, ctx, MakeToken(RandB32(16)), "198.51.100.1", "")),
            "401 invalid-key");
  // Expiry at now is expired; more than 90 days ahead of the clock is invalid.
  Key e = Seed();
  Update(e, fmt::format("expires_at = '{}'", TS(now)));
  EXPECT_EQ(Type(Auth(e)), "401 key-expired");
  Key f = Seed();
  // The key expires 30 days after the database's now; with the core's clock 61 days back, that is
  // 91 days ahead, one past the limit. This comes last because the moved clock would affect any
  // key tried after it.
  now -= std::chrono::duration_cast<Time::duration>(std::chrono::days(61));
  EXPECT_EQ(Type(Auth(f)), "401 invalid-key");
}

TEST_F(APIKeyTest, CreatorLeftSuspendsAtUse) {
  Key k = Seed();
  // Only the role goes; the key's row still says active, so the refusal below has to come from the
  // check made at use.
  Sql(fmt::format("DELETE FROM role_bindings WHERE user_id = '{}'", k.creator));
  EXPECT_EQ(Type(Auth(k)), "401 key-suspended");
  // The suspension, its flag and its audit line committed with the refusal.
  EXPECT_EQ(Value(fmt::format("SELECT state || ' ' || suspended_reason FROM api_keys WHERE id = "
                              "'{}'",
                              k.id)),
            "suspended creator-left");
  EXPECT_EQ(
      Count(fmt::format("FROM api_key_flags WHERE key_id = '{}' AND kind = 'creator-left'", k.id)),
      1);
  // The suspension is the system's act, so the actor is the checker and not the key.
  EXPECT_EQ(LastAudit(ParsedOrg(k.org), "actor || ' ' || verb || ' ' || subject"),
            fmt::format("system:api-key-check api-key.suspend api_key:{}", k.id));
  // Compared as jsonb, so the order and spacing of the members don't matter; the doubled quote in
  // key''s is SQL's escape.
  EXPECT_EQ(
      LastAudit(ParsedOrg(k.org), fmt::format("(detail = '{{\"creator\": \"{}\", \"kind\": "
                                              "\"read\", \"name\": \"ci\", \"reason\": "
                                              "\"creator-left\", \"why\": \"the key''s creator "
                                              "no longer holds Owner or Admin (checked at use)\"}}'"
                                              "::jsonb)::text",
                                              k.creator)),
      "true");

  // "keep", or a key that survives its creator, goes on.
  Key keep = Seed();
  Sql(fmt::format("DELETE FROM role_bindings WHERE user_id = '{}'", keep.creator));
  // The setting's value is JSON, hence the double quotes inside the SQL string.
  Sql(
      fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', "
                  "'api_key_creator_left', '\"keep\"')",
                  keep.org));
  EXPECT_EQ(Type(Auth(keep)), "ok");
  Key survives = Seed();
  Update(survives, "survives_creator = true");
  Sql(fmt::format("DELETE FROM role_bindings WHERE user_id = '{}'", survives.creator));
  EXPECT_EQ(Type(Auth(survives)), "ok");
}

TEST_F(APIKeyTest, NewAddressFlagsOnceAndStampsAtMostEveryMinute) {
  Key k = Seed();
  auto flags = [&] {
    return Count(fmt::format("FROM api_key_flags WHERE key_id = '{}' AND kind = 'new-ip'", k.id));
  };
  // Joins time and address into one string, so a change of either shows as a different stamp.
  auto stamp = [&] {
    return Value(
        fmt::format("SELECT coalesce(last_used_at::text, '') || host(last_used_ip) FROM "
                    "api_keys WHERE id = '{}'",
                    k.id));
  };
  ASSERT_EQ(Type(Auth(k, "::ffff:198.51.100.7")), "ok");
  EXPECT_EQ(flags(), 1);
  EXPECT_EQ(LastAudit(ParsedOrg(k.org),
                      "actor || ' ' || verb || ' ' || (detail->>'ip') || ' ' || "
                      "(detail->>'creator')"),
            fmt::format("key:{} api-key.new-ip 198.51.100.7 {}", k.id, k.creator));
  std::string first = stamp();
  int64_t lines = AuditLines(ParsedOrg(k.org));
  // Half a minute on, the call passes but writes nothing: same stamp, same flag count, no further
  // audit line.
  now += std::chrono::duration_cast<Time::duration>(30s);
  ASSERT_EQ(Type(Auth(k, "198.51.100.7")), "ok");
  EXPECT_EQ(flags(), 1);
  EXPECT_EQ(stamp(), first);
  EXPECT_EQ(AuditLines(ParsedOrg(k.org)), lines);
  // Now 30 + 31 = 61 seconds after the first stamp. The call in between left the stamp alone, so
  // the minute runs from the first one.
  now += std::chrono::duration_cast<Time::duration>(31s);
  ASSERT_EQ(Type(Auth(k, "198.51.100.7")), "ok");
  EXPECT_NE(stamp(), first);
  EXPECT_EQ(flags(), 1);
}

TEST_F(APIKeyTest, UsageCountsUnderConcurrencyAndCapsAddresses) {
  Key k = Seed();
  Result<KeyCaller> caller = Auth(k);
  ASSERT_TRUE(caller);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Eight threads of ten calls use t * 10 + i, the addresses 0 to 79 without a repeat. All 80
      // calls must be counted, while the address list stops at 50.
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(RecordKeyUse(core, ctx, "/v1/devices", 200,
                                 fmt::format("203.0.113.{}", t * 10 + i), *caller));
    });
  // The threads hold the caller by reference and the counts are read next, so all must finish
  // first.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Value(fmt::format("SELECT count::text || ' ' || cardinality(ips)::text FROM "
                              "api_key_usage WHERE key_id = '{}'",
                              k.id)),
            "80 50");
  // An invalid address counts as "::".
  ASSERT_TRUE(RecordKeyUse(core, ctx, "/v1/devices", 404, "nonsense", *caller));
  // Another status is counted in a row of its own, so the filter on 404 leaves out the 80 calls
  // above.
  EXPECT_EQ(Value(fmt::format("SELECT ips::text FROM api_key_usage WHERE key_id = '{}' AND "
                              "status = 404",
                              k.id)),
            "{::}");
}

TEST_F(APIKeyTest, ExpiryJob) {
  Key a = Seed();
  // A second key copied from the first, named 'b', with a day left to live but a revoke_at of
  // exactly now: it must end by the overlap and not by expiry.
  Sql(
      fmt::format("INSERT INTO api_keys (org_id, id, name, secret_sha256, scopes, kind, "
                  "created_by, expires_at, revoke_at) SELECT org_id, '{}', 'b', secret_sha256, "
                  "scopes, kind, created_by, now() + interval '1 day', '{}' FROM api_keys WHERE "
                  "id = '{}'",
                  RandB32(16), TS(now), a.id));
  Update(a, fmt::format("expires_at = '{}'", TS(now)));
  Result<int64_t> n = ExpireAPIKeys(core, ctx, ParsedOrg(a.org));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND actor = "
                              "'system:api-key-expiry' AND verb IN ('api-key.expire', "
                              "'api-key.revoke')",
                              a.org)),
            2);
  // Ordered by name, 'b' comes before 'ci', so the revoked copy is listed ahead of the expired
  // original.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(state, ',' ORDER BY name) FROM api_keys WHERE "
                              "org_id = '{}'",
                              a.org)),
            "revoked,expired");
  // With the clock unmoved, a second run finds both keys already ended and counts neither again.
  EXPECT_EQ(*ExpireAPIKeys(core, ctx, ParsedOrg(a.org)), 0);
}

}  // namespace
}  // namespace korvel::core
