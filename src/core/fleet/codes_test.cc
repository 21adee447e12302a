#include "core/fleet/codes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>

#include "base/random.h"
#include "core/access/actor_role.h"
#include "core/org/test_org_fixture.h"
#include "core/service/errors.h"
#include "protocol/codes.h"
#include "store/store.h"

namespace korvel::core {
namespace codes_test {

using testing::Err;

// A code's ring read at enrolment, against canary overrides and the signed
// ring membership seeded by SQL; the clock is the database's.
class CodeRingTest : public testing::OrgFixture {
 protected:
  Bytes SeedCode(const std::string& org, std::string_view ring) {
    Bytes hash = RandomBytes(32);
    std::string hex = HexEncode(hash);
    Sql(fmt::format(
        "INSERT INTO join_codes (hash, org_id, kind, created_by, cap, expires_at) VALUES "
        "('\\x{0}', '{1}', 'device', 'user:u1', 1, now() + interval '1 day')",
        hex, org));
    if (!ring.empty()) {
      Sql(fmt::format(
          "INSERT INTO join_code_rings (hash, org_id, ring) VALUES ('\\x{}', '{}', '{}')", hex, org,
          ring));
    }
    return hash;
  }
  void CanaryOverride(const std::string& org, std::string_view ring, std::string_view expires) {
    Sql(fmt::format(
        "INSERT INTO release_overrides (org_id, component, ring, version, manifest_url, "
        "signing_level, expires_at) VALUES ('{}', 'agent', '{}', '3.0.0', 'u', 'canary', now() + "
        "interval '{}')",
        org, ring, expires));
  }
  // A newer signed ring membership listing the orgs.
  void Membership(std::string_view orgs, std::string_view expires) {
    Sql(fmt::format(
        "INSERT INTO ring_membership (version, doc, sig, canary_orgs, expires_at) SELECT "
        "coalesce(max(version), 0) + 1, '\\x00', '\\x00', '{{{}}}', now() + interval '{}' FROM "
        "ring_membership",
        orgs, expires));
  }
  Result<CodeRingResult> Ring(const std::string& org, const Bytes& hash) {
    Result<CodeRingResult> out = Fail("not run");
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      out = CodeRing(core, ctx, tx, org, hash);
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return out;
  }
};

TEST_F(CodeRingTest, CanaryRingsNeedTheSignedMembership) {
  std::string org = SeedOrg(), other = SeedOrg();
  const std::string refused =
      "refused by policy: ring \"early\" is canary-level, and the signed ring membership doesn't "
      "list this org (decisions 155, 287)";

  auto none = Ring(org, SeedCode(org, ""));
  ASSERT_TRUE(none) << Err(none);
  EXPECT_EQ(none->ring, "");
  EXPECT_EQ(none->warning, "");

  Bytes early = SeedCode(org, "early");
  EXPECT_EQ(Ring(org, early)->ring, "early") << "no override: any ring is usable";

  CanaryOverride(org, "late", "-1 hour");
  EXPECT_EQ(Ring(org, SeedCode(org, "late"))->ring, "late") << "an expired override is no canary";

  CanaryOverride(org, "early", "1 day");
  auto dropped = Ring(org, early);
  ASSERT_TRUE(dropped) << Err(dropped);
  EXPECT_EQ(dropped->ring, "");
  EXPECT_EQ(dropped->warning, refused) << "no membership at all";

  Membership(other, "1 day");
  EXPECT_EQ(Ring(org, early)->warning, refused) << "another org listed";
  Membership(other + "," + org, "1 day");
  auto listed = Ring(org, early);
  EXPECT_EQ(listed->ring, "early");
  EXPECT_EQ(listed->warning, "");
  Membership(org, "-1 minute");
  EXPECT_EQ(Ring(org, early)->warning, refused) << "the newest membership has expired";

  // "default" is read as main, and the refusal names the ring as given.
  CanaryOverride(org, "main", "1 day");
  Status st = core.DB->InOrg(
      ctx, org, [&](store::Tx& tx) -> Status { return RingUsable(core, ctx, tx, org, "default"); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrRefused));
  EXPECT_NE(st.error().text().find("ring \"default\" is canary-level"), std::string::npos)
      << st.error().text();
}

// Revocation by code text and by hash prefix, with the Tech guard; codes
// seeded by SQL with chosen hashes so that prefixes can collide.
class RevokeCodeTest : public testing::OrgFixture {
 protected:
  // A code whose hash starts with the 9 given bytes (12 base64url characters).
  Bytes SeedHash(const std::string& org, const Bytes& head, std::string_view kind = "device",
                 std::string_view groups = "") {
    Bytes hash = head;
    Bytes tail = RandomBytes(32 - head.size());
    hash.insert(hash.end(), tail.begin(), tail.end());
    Sql(fmt::format(
        "INSERT INTO join_codes (hash, org_id, kind, created_by, cap, expires_at, groups) VALUES "
        "('\\x{}', '{}', '{}', 'user:u1', 1, now() + interval '1 day', '{{{}}}')",
        HexEncode(hash), org, kind, groups));
    return hash;
  }
  bool Revoked(const Bytes& hash) {
    return Value(fmt::format("SELECT revoked FROM join_codes WHERE hash = '\\x{}'",
                             HexEncode(hash))) == "true";
  }
  static std::string Prefix(const Bytes& hash, size_t n = 12) {
    return B64UrlEncode(hash).substr(0, n);
  }
};

TEST_F(RevokeCodeTest, RefusesBadRequestsBeforeAnyRead) {
  std::string org = SeedOrg();
  struct Case {
    std::string code, prefix, want;
  };
  for (const Case& tc :
       std::vector<Case>{{"", "", "refused by policy: give the code or its hash, not both"},
                         {"ABCD-EFGH-JKMN", "abcdefghijkl",
                          "refused by policy: give the code or its hash, not both"},
                         {"ABCD-EFGH-JKM!", "", "refused by policy: malformed code"},
                         {"", "abcdefghijk",
                          "refused by policy: a hash needs at least 12 characters (as code "
                          "list shows it)"}}) {
    Status st = RevokeCode(core, ctx, org, tc.code, tc.prefix, "user:u1");
    ASSERT_FALSE(st) << tc.code << "/" << tc.prefix;
    EXPECT_EQ(st.error().text(), tc.want);
  }
  EXPECT_EQ(AuditLines(org), 0);
}

TEST_F(RevokeCodeTest, ByTextAndByPrefix) {
  std::string org = SeedOrg();
  // By text: the hash is used directly, even when no code has it.
  std::string text = protocol::GenerateCode();
  auto d = protocol::HashCode(text);
  ASSERT_TRUE(d);
  Status st = RevokeCode(core, ctx, org, text, "", "user:u1");
  ASSERT_TRUE(st) << Err(st);
  EXPECT_EQ(LastAudit(org, "verb || ' ' || subject"),
            "code.revoke " + B64UrlEncode(*d).substr(0, 12));

  Bytes head = RandomBytes(9);
  Bytes a = SeedHash(org, head), b = SeedHash(org, head);
  st = RevokeCode(core, ctx, org, "", Prefix(a), "user:u1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "refused by policy: hash " + Prefix(a) + " matches 2 codes: give more of it");
  st = RevokeCode(core, ctx, org, "", Prefix(a, 20), "user:u1");
  ASSERT_TRUE(st) << Err(st);
  EXPECT_TRUE(Revoked(a));
  EXPECT_FALSE(Revoked(b));
  // The revoked code still counts.
  st = RevokeCode(core, ctx, org, "", Prefix(b), "user:u1");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("matches 2 codes"), std::string::npos);

  // Case-sensitive: a prefix differing only in case matches nothing.
  Bytes lone = SeedHash(org, RandomBytes(9));
  std::string swapped = Prefix(lone);
  bool changed = false;
  for (char& ch : swapped) {
    if (std::isalpha(static_cast<unsigned char>(ch))) {
      ch = std::islower(static_cast<unsigned char>(ch)) ? static_cast<char>(std::toupper(ch))
                                                        : static_cast<char>(std::tolower(ch));
      changed = true;
      break;
    }
  }
  ASSERT_TRUE(changed);
  st = RevokeCode(core, ctx, org, "", swapped, "user:u1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNotFound)) << Err(st);
  EXPECT_FALSE(Revoked(lone));
}

TEST_F(RevokeCodeTest, TechsRevokeOnlyTheirOwnKindOfCode) {
  std::string org = SeedOrg();
  Bytes fleet = SeedHash(org, RandomBytes(9), "fleet");
  Bytes tagged = SeedHash(org, RandomBytes(9), "device", "ops");
  Bytes plain = SeedHash(org, RandomBytes(9));
  Context tech = WithActorRole(ctx, "tech");
  struct Case {
    Context ctx;
    Bytes hash;
    std::string want;  // empty: revoked
  };
  for (const Case& tc : std::vector<Case>{
           {tech, fleet, "refused by policy: a fleet code is the Admin's to revoke"},
           {tech, tagged,
            "refused by policy: the code carries group \"ops\", which isn't on tech_mintable: the "
            "Admin's to revoke"},
           {WithActorRole(ctx, "viewer"), fleet,
            "refused by policy: a fleet code is the Admin's to revoke"},
           {tech, plain, ""},
           {WithActorRole(ctx, "admin"), tagged, ""},
           {ctx, fleet, ""}}) {
    Status st = RevokeCode(core, tc.ctx, org, "", Prefix(tc.hash), "user:u1");
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << Err(st);
      EXPECT_TRUE(Revoked(tc.hash));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), tc.want);
      EXPECT_FALSE(Revoked(tc.hash));
    }
  }
}

}  // namespace codes_test
}  // namespace korvel::core
