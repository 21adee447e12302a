/*
 * Runs ring lookup, revocation and minting of join codes against a database and checks the
 * answers, refusal texts, stored rows and audit lines. The ring and revocation tests write their
 * code rows by SQL, so that hashes and expiries can be chosen; the minting tests call MintCode and
 * find the stored row by hashing the answered code again. Steps within a test share its orgs, so
 * later steps often depend on rows, overrides and settings left by earlier ones. Many refusal
 * texts are compared in full, so rewording one means changing its expected string here too.
 */
#include "core/fleet/codes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/config/registry_config.h"
#include "core/identity/actor_role.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/org/test_org_fixture.h"
#include "core/service/dns_config.h"
#include "core/service/errors.h"
#include "protocol/codes.h"
#include "registry/state.h"
#include "store/store.h"

namespace korvel::core {
namespace codes_test {

using testing::Err;

// A code's ring read at enrolment, against canary overrides and the signed
// ring membership seeded by SQL; the clock is the database's.
class CodeRingTest : public testing::OrgFixture {
 protected:
  // CodeRing is handed a hash, so a random one of 32 bytes will do and no code text has to exist.
  // The caller keeps the returned hash to look the ring up later.
  Bytes SeedCode(std::string_view org, std::string_view ring) {
    Bytes hash = RandomBytes(32);
    std::string hex = HexEncode(hash);
    Sql(fmt::format(
        "INSERT INTO join_codes (hash, org_id, kind, created_by, cap, expires_at) VALUES "
        "('\\x{0}', '{1}', 'device', 'user:u1', 1, now() + interval '1 day')",
        hex, org));
    // A code without a ring has no row in join_code_rings at all; an empty ring is not written as
    // a value.
    if (!ring.empty()) {
      Sql(fmt::format(
          "INSERT INTO join_code_rings (hash, org_id, ring) VALUES ('\\x{}', '{}', '{}')", hex, org,
          ring));
    }
    return hash;
  }
  // The expiry is an interval added to the database's now(), so a negative one such as "-1 hour"
  // seeds an override that has already lapsed.
  void CanaryOverride(std::string_view org, std::string_view ring, std::string_view expires) {
    Sql(fmt::format(
        "INSERT INTO release_overrides (org_id, component, ring, version, manifest_url, "
        "signing_level, expires_at) VALUES ('{}', 'agent', '{}', '3.0.0', 'u', 'canary', now() + "
        "interval '{}')",
        org, ring, expires));
  }
  // A newer signed ring membership listing the orgs.
  void Membership(std::string_view orgs, std::string_view expires) {
    // The aggregate yields one row even when the table is empty, so the first call inserts version
    // 1 and each later call outranks the ones before it. The tripled braces print as one literal
    // pair around the argument, so "a,b" becomes the array literal {a,b}.
    Sql(fmt::format(
        "INSERT INTO ring_membership (version, doc, sig, canary_orgs, expires_at) SELECT "
        "coalesce(max(version), 0) + 1, '\\x00', '\\x00', '{{{}}}', now() + interval '{}' FROM "
        "ring_membership",
        orgs, expires));
  }
  // Reads the ring the way an enrolment would, inside an org transaction. The result starts as a
  // failure so that a body that never ran can't pass for an empty ring.
  Result<CodeRingResult> Ring(std::string_view org, const Bytes& hash) {
    Result<CodeRingResult> out = Fail("not run");
    // The body returns Ok whatever CodeRing says: its error stays in the result for the caller to
    // inspect, and the status checked below speaks only for the transaction.
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      out = CodeRing(core, ctx, tx, ParsedOrg(org), hash);
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return out;
  }
};

// The steps build on each other: overrides stay in place, and each new membership displaces the
// previous one as the newest, so reordering them changes the expected results.
TEST_F(CodeRingTest, CanaryRingsNeedTheSignedMembership) {
  OrgID org = SeedOrg(), other = SeedOrg();
  // One text serves three causes: no membership, a membership listing only another org, and a
  // newest membership that has expired.
  const std::string refused =
      "refused by policy: ring \"early\" is canary-level, and the signed ring membership doesn't "
      "list this org (decisions 155, 287)";

  // A code that never had a ring gives an empty ring and an empty warning; a dropped ring also
  // comes back empty, but with the warning set.
  auto none = Ring(org.Text(), SeedCode(org.Text(), ""));
  ASSERT_TRUE(none) << Err(none);
  EXPECT_EQ(none->ring, "");
  EXPECT_EQ(none->warning, "");

  Bytes early = SeedCode(org, "early");
  EXPECT_EQ(Ring(org, early)->ring, "early") << "no override: any ring is usable";

  CanaryOverride(org, "late", "-1 hour");
  EXPECT_EQ(Ring(org, SeedCode(org, "late"))->ring, "late") << "an expired override is no canary";

  // The code is the one that gave "early" a few lines up. Its row hasn't changed, so this shows
  // the ring being judged when it is read and not fixed when the code was made.
  CanaryOverride(org, "early", "1 day");
  auto dropped = Ring(org.Text(), early);
  ASSERT_TRUE(dropped) << Err(dropped);
  EXPECT_EQ(dropped->ring, "");
  EXPECT_EQ(dropped->warning, refused) << "no membership at all";

  Membership(other, "1 day");
  EXPECT_EQ(Ring(org, early)->warning, refused) << "another org listed";
  // Version 2 lists both orgs in one array, so the org is found beside another entry and the same
  // code gets its ring back without being touched.
  Membership(other.Text() + "," + org.Text(), "1 day");
  auto listed = Ring(org.Text(), early);
  EXPECT_EQ(listed->ring, "early");
  EXPECT_EQ(listed->warning, "");
  // Version 3 lists the org but ended a minute ago. Version 2 is still unexpired and lists it too,
  // yet the ring is refused: there is no falling back to an older membership.
  Membership(org, "-1 minute");
  EXPECT_EQ(Ring(org, early)->warning, refused) << "the newest membership has expired";

  // "default" is read as main, and the refusal names the ring as given.
  CanaryOverride(org, "main", "1 day");
  // Here the refusal is returned from the transaction body itself, so the checks below also show
  // that InOrg passes on the error's kind and text. It is refused because the expired version 3 is
  // still the newest membership.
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
  Bytes SeedHash(std::string_view org, const Bytes& head, std::string_view kind = "device",
                 std::string_view groups = "") {
    // Nine bytes are 72 bits, exactly 12 base64url characters of 6 bits, so the first 12
    // characters depend on the head alone. Two hashes with one head therefore share that prefix
    // and differ after it. The head must not exceed 32 bytes, or the unsigned subtraction for the
    // tail would wrap.
    Bytes hash = head;
    Bytes tail = RandomBytes(32 - head.size());
    hash.insert(hash.end(), tail.begin(), tail.end());
    // The groups text goes between the braces of an array literal: "ops" becomes {ops}, and the
    // default becomes {}, a code without tags.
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
  // The default of 12 is the shortest prefix RevokeCode accepts. A 32-byte hash has 43 characters
  // unpadded, so a longer prefix can tell apart hashes that share a head.
  static std::string Prefix(const Bytes& hash, size_t n = 12) {
    return B64UrlEncode(hash).substr(0, n);
  }
};

TEST_F(RevokeCodeTest, RefusesBadRequestsBeforeAnyRead) {
  OrgID org = SeedOrg();
  struct Case {
    std::string code, prefix, want;
  };
  // Each row breaks one rule. The second row's prefix has the full 12 characters, so it is refused
  // for being given along with a code; the last row's has 11, one too few.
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
  // A refused request leaves no audit line, so the count is still zero after all four.
  EXPECT_EQ(AuditLines(org), 0);
}

TEST_F(RevokeCodeTest, ByTextAndByPrefix) {
  OrgID org = SeedOrg();
  // By text: the hash is used directly, even when no code has it.
  std::string text = protocol::GenerateCode();
  // The test hashes the code itself, as no row exists to read the hash from. Revoking by text
  // succeeds all the same, unlike a prefix, which has to match a stored code.
  auto d = protocol::HashCode(text);
  ASSERT_TRUE(d);
  Status st = RevokeCode(core, ctx, org, text, "", "user:u1");
  ASSERT_TRUE(st) << Err(st);
  // The audit subject is the first 12 characters of the hash's text, which identifies the code
  // without writing it to the audit.
  EXPECT_EQ(LastAudit(org, "verb || ' ' || subject"),
            "code.revoke " + B64UrlEncode(*d).substr(0, 12));

  // Both rows get the same 9-byte head, so their 12-character prefixes are equal and the short
  // form can't choose between them.
  Bytes head = RandomBytes(9);
  Bytes a = SeedHash(org, head), b = SeedHash(org, head);
  st = RevokeCode(core, ctx, org, "", Prefix(a), "user:u1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "refused by policy: hash " + Prefix(a) + " matches 2 codes: give more of it");
  // Twenty characters cover 15 bytes: the 9 shared ones and 6 of the random tail. That is enough
  // to single out the first code and leave the second untouched.
  st = RevokeCode(core, ctx, org, "", Prefix(a, 20), "user:u1");
  ASSERT_TRUE(st) << Err(st);
  EXPECT_TRUE(Revoked(a));
  EXPECT_FALSE(Revoked(b));
  // The revoked code still counts.
  st = RevokeCode(core, ctx, org, "", Prefix(b), "user:u1");
  // Only one of the two codes is still live here, but the shared prefix stays ambiguous; revoking
  // the live one takes more of its hash.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("matches 2 codes"), std::string::npos);

  // Case-sensitive: a prefix differing only in case matches nothing.
  Bytes lone = SeedHash(org, RandomBytes(9));
  std::string swapped = Prefix(lone);
  bool changed = false;
  // Flips the case of the first letter only. The text keeps its 12 characters and its alphabet, so
  // the refusal below comes from the lookup and not from the length check.
  for (char& ch : swapped) {
    // The cast is needed because the cctype functions are undefined for negative values, and char
    // may be signed.
    if (std::isalpha(static_cast<unsigned char>(ch))) {
      ch = std::islower(static_cast<unsigned char>(ch)) ? static_cast<char>(std::toupper(ch))
                                                        : static_cast<char>(std::tolower(ch));
      changed = true;
      break;
    }
  }
  // A random prefix could consist of digits, '-' and '_' alone. With nothing flipped it would
  // match the seeded code and revoke it, so the test stops here instead.
  ASSERT_TRUE(changed);
  st = RevokeCode(core, ctx, org, "", swapped, "user:u1");
  ASSERT_FALSE(st);
  // No match is reported as not found, a different error from the refusal an ambiguous prefix
  // gets, so callers can tell the two apart.
  EXPECT_TRUE(Is(st.error(), kErrNotFound)) << Err(st);
  EXPECT_FALSE(Revoked(lone));
}

TEST_F(RevokeCodeTest, TechsRevokeOnlyTheirOwnKindOfCode) {
  OrgID org = SeedOrg();
  Bytes fleet = SeedHash(org, RandomBytes(9), "fleet");
  Bytes tagged = SeedHash(org, RandomBytes(9), "device", "ops");
  Bytes plain = SeedHash(org, RandomBytes(9));
  // The role travels in the context, not in RevokeCode's arguments. The plain ctx used in the last
  // row has no role set here, and it may revoke a fleet code.
  Context tech = WithActorRole(ctx, "tech");
  struct Case {
    Context ctx;
    Bytes hash;
    std::string want;  // empty: revoked
  };
  // The order matters: the fleet and the tagged code are first refused, and checked to be still
  // live, before later rows revoke them with enough standing. The viewer row shows that the guard
  // covers roles below operator in general, not just tech.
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

// Minting: an org with zones (default "user"), listed tags and a site, a
// second one without an IPv4 range, and a fixed service clock.
class MintCodeTest : public testing::PolicyRowsFixture {
 protected:
  void SetUp() override {
    PolicyRowsFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that call, so without this check
    // the seeding would go on against a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    // The service reads the member at each call, so lifetimes can be checked to the exact second
    // however long a test runs.
    core.Now = [this] { return now; };
    org = SeedOrg("10.20.0.0/24");
    bare = SeedOrg();
    // Both orgs get the same zones, default zone and tags, so the missing range is what sets the
    // second one apart in the reservation refusal. The setting's value is JSON text, hence the
    // inner quotes.
    for (const std::string& o : {org, bare}) {
      SeedNewOrgZones(ParsedOrg(o));
      SetSetting(ParsedOrg(o), "default_zone", "\"user\"");
      // Techs may apply "desks" but not "servers"; the tests of Tech-minted codes rest on this
      // pair.
      SeedTag(ParsedOrg(o), "desks", true);
      SeedTag(ParsedOrg(o), "servers");
    }
    site = SeedSite(ParsedOrg(org), "north");
  }
  // A bare request for the first org, with the remaining fields at their defaults. A fleet code
  // still needs a cap and an infra code its binding, so tests add those when minting is meant to
  // succeed.
  MintCodeReq Req(std::string_view kind, std::string_view role = "admin") {
    return {.org = ParsedOrg(org),
            .kind = std::string(kind),
            .Actor = "user:u1",
            .ActorRole = CallerRoleOf(role)};
  }
  // The ttl field counts nanoseconds, and coarser durations convert on the call: 7 days become
  // 604800000000000.
  static int64_t Ns(std::chrono::nanoseconds d) { return d.count(); }
  // The answer holds the code but not its hash, so rows are found by hashing the code again. A
  // code that can't be hashed gives empty Bytes instead of failing here.
  static Bytes HashOf(const MintCodeResp& r) {
    auto d = protocol::HashCode(r.code);
    return d ? Bytes(d->begin(), d->end()) : Bytes{};
  }
  // The stored row: kind, cap, tags, zone, posture, approval, bound kind,
  // name and site, creator role, lifetime in seconds.
  std::string Row(const MintCodeResp& r) {
    // concat_ws skips nulls, which would shift the later fields, so the nullable columns are
    // replaced by "-". The lifetime is the stored expiry minus the fixed clock, as whole seconds.
    return Value(fmt::format(
        "SELECT concat_ws(' | ', kind, cap, groups::text, zone, posture, require_approval::text, "
        "coalesce(bound_kind, '-'), coalesce(bound_name, '-'), coalesce(bound_site, '-'), "
        "coalesce(creator_role, '-'), extract(epoch FROM expires_at - '{}'::timestamptz)::bigint) "
        "FROM join_codes WHERE hash = '\\x{}'",
        FormatRFC3339Nano(now), HexEncode(HashOf(r))));
  }
  int64_t Codes(std::string_view o) {
    return Count(fmt::format("FROM join_codes WHERE org_id = '{}'", o));
  }
  // The registry as folded, holding the org as `entry` says.
  void Registry(const std::optional<registry::OrgState>& entry, std::string_view handle_to) {
    // The entry and the handle index are set separately so that a test can make them disagree. The
    // state is built from nothing, so no earlier call leaks into it; an empty handle_to leaves the
    // index without the handle.
    registry::State s;
    if (entry) s.orgs[entry->id] = *entry;
    if (!handle_to.empty()) s.handles[HandleOf(ParsedOrg(org))] = std::string(handle_to);
    core.Registry = std::make_shared<RegistryConfig>();
    // The state is guarded by the config's mutex, so it is replaced under the lock although the
    // config was just created.
    MutexLock lock(core.Registry->mu);
    core.Registry->state = std::make_shared<const registry::State>(std::move(s));
    core.Registry->folded_at = 0;  // the suite holds no registry entries
  }

  // Cut to microseconds because that is the precision of a database timestamp; finer digits would
  // be lost in storing, and the expiry would no longer lie an exact number of seconds away.
  Time now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::string org, bare, site;
};

TEST_F(MintCodeTest, KindsCapsAndLifetimes) {
  constexpr auto day = std::chrono::hours(24);
  // Builds a valid base request and lets each case state only what it changes; the edit works on a
  // copy of its own.
  auto with = [&](std::string_view kind, auto edit) {
    MintCodeReq r = Req(kind);
    edit(r);
    return r;
  };
  struct Case {
    std::string_view name;
    MintCodeReq req;
    std::string want;  // Row()
  };
  // A device code's cap is fixed, so the 5 asked for in the first case is stored as 1 and not
  // refused.
  const std::vector<Case> cases = {
      {"a device code's cap is 1, its default life 24 h",
       with("device", [](MintCodeReq& r) { r.cap = 5; }),
       "device | 1 | {} | user | default | false | - | - | - | admin | 86400"},
      {"a device code of exactly 7 days",
       with("device",
            [&](MintCodeReq& r) {
              // Exactly the longest life of a device code: 7 times 86400 is 604800 seconds. The
              // refusal test goes one minute beyond it.
              r.ttl = Ns(7 * day);
              r.groups = {"desks"};
              r.posture = "kiosk";
              r.zone = "resource-internal";
              r.require_approval = true;
            }),
       "device | 1 | {desks} | resource-internal | kiosk | true | - | - | - | admin | 604800"},
      {"a fleet code of 30 days",
       with("fleet",
            [&](MintCodeReq& r) {
              r.cap = 20;
              // The longest life of a fleet code, 30 times 86400, which is 2592000 seconds; the
              // limit itself is allowed.
              r.ttl = Ns(30 * day);
            }),
       "fleet | 20 | {} | user | default | false | - | - | - | admin | 2592000"},
      {"a fleet code's default life is 7 days", with("fleet", [](MintCodeReq& r) { r.cap = 2; }),
       "fleet | 2 | {} | user | default | false | - | - | - | admin | 604800"},
      {"an infra code drops tags, life and approval",
       with("infra",
            [&](MintCodeReq& r) {
              r.groups = {"desks"};
              // Five days are asked for and 3600 seconds stored: tags, lifetime and approval are
              // ignored for an infra code without a refusal. Its zone is "default" too, not the
              // org's default zone "user".
              r.ttl = Ns(5 * day);
              r.require_approval = true;
              r.bound_kind = "relay";
              r.bound_name = "r1";
            }),
       "infra | 1 | {} | default | default | false | relay | r1 | - | admin | 3600"},
      {"a gateway's infra code stores its site's id",
       with("infra",
            [](MintCodeReq& r) {
              r.bound_kind = "gateway";
              r.bound_name = "gw1";
              // The site is given by its slug, and the row must hold the id it resolves to.
              r.bound_site = "north";
            }),
       fmt::format("infra | 1 | {{}} | default | default | false | gateway | gw1 | {} | admin | "
                   "3600",
                   site)},
      {"a Tech's device code with a tag Techs may apply",
       with("device",
            [](MintCodeReq& r) {
              r.ActorRole = CallerRoleOf("tech");
              r.groups = {"desks"};
            }),
       "device | 1 | {desks} | user | default | false | - | - | - | tech | 86400"},
      {"a viewer's counts as a Tech's",
       with("device", [](MintCodeReq& r) { r.ActorRole = CallerRoleOf("viewer"); }),
       "device | 1 | {} | user | default | false | - | - | - | tech | 86400"},
  };
  for (const Case& tc : cases) {
    auto got = MintCode(core, ctx, tc.req);
    ASSERT_TRUE(got) << tc.name << ": " << Err(got);
    EXPECT_EQ(Row(*got), tc.want) << tc.name;
    // The lifetime is parsed from the text after the last space, so "... | admin | 86400" gives
    // 86400 seconds. This ties the answer's expiry to the same number the stored row was checked
    // against; the lifetime must therefore stay the last field.
    EXPECT_EQ(got->expires_at - now,
              std::chrono::seconds(std::stoll(tc.want.substr(tc.want.rfind(' ') + 1))))
        << tc.name;
    EXPECT_EQ(got->kind, tc.req.kind) << tc.name;
    EXPECT_TRUE(protocol::NormalizeCode(got->code)) << tc.name;
    EXPECT_EQ(LastAudit(ParsedOrg(org), "subject"), B64UrlEncode(HashOf(*got)).substr(0, 12))
        << tc.name;
  }
  // The audit line shows the site as asked and the binding.
  EXPECT_EQ(Value(fmt::format("SELECT detail->>'bound' || ' ' || (detail->>'bound_site') FROM "
                              "audit WHERE org_id = '{}' AND detail->>'bound' = 'gateway/gw1'",
                              org)),
            "gateway/gw1 north");
  // Without a binding, the audit detail joins an empty kind and an empty name into "/". Six of the
  // eight cases are device or fleet codes, so adding another one raises this count.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM audit WHERE org_id = '{}' AND verb = "
                              "'code.create' AND detail->>'bound' = '/'",
                              org)),
            "6");
}

TEST_F(MintCodeTest, RingsAndReservations) {
  MintCodeReq ring = Req("device");
  ring.ring = "default";
  auto r = MintCode(core, ctx, ring);
  ASSERT_TRUE(r) << Err(r);
  // The alias is resolved before storing, so both the answer and the row say main and later reads
  // never meet "default" from this code.
  EXPECT_EQ(r->ring, "main");
  EXPECT_EQ(Value(fmt::format("SELECT ring FROM join_code_rings WHERE hash = '\\x{}'",
                              HexEncode(HashOf(*r)))),
            "main");

  MintCodeReq claims = Req("fleet");
  claims.cap = 3;
  claims.claims_reservations = true;
  // on_miss was left empty, so the stored row and the audit line must show the default, "refuse".
  auto c = MintCode(core, ctx, claims);
  ASSERT_TRUE(c) << Err(c);
  EXPECT_EQ(Value(fmt::format("SELECT on_miss FROM join_code_reservations WHERE hash = '\\x{}'",
                              HexEncode(HashOf(*c)))),
            "refuse");
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "detail->>'on_miss' || ' ' || (detail->>'claims_reservations')"),
      "refuse true");
}

TEST_F(MintCodeTest, Refusals) {
  constexpr auto day = std::chrono::hours(24);
  // The role is a parameter here, since several refusals depend on who mints.
  auto with = [&](std::string_view kind, auto edit, std::string_view role = "admin") {
    MintCodeReq r = Req(kind, role);
    edit(r);
    return r;
  };
  auto none = [](MintCodeReq&) {};
  struct Case {
    std::string_view name;
    MintCodeReq req;
    std::string want;  // after "refused by policy: "
  };
  // Some requests break more than one rule, and the expected text then fixes which check comes
  // first. The infra code with a ring, for example, also lacks its binding but is refused for the
  // ring.
  const std::vector<Case> cases = {
      {"a placement code", with("placement", none), "kind must be device, fleet or infra"},
      {"a Tech's fleet code, whatever else it holds",
       with(
           "fleet",
           [](MintCodeReq& r) {
             // The request also has an unknown ring, a reserved tag and no cap. The role's refusal
             // must win over all of these.
             r.ring = "bogus";
             r.groups = {"tech"};
           },
           "tech"),
       "a Tech mints device codes only"},
      {"a Tech's ring",
       with(
           "device", [](MintCodeReq& r) { r.ring = "main"; }, "requester"),
       "a device's update ring is the Admin's (decision 205): a Tech's code carries none"},
      {"an infra code's ring", with("infra", [](MintCodeReq& r) { r.ring = "main"; }),
       "an infra code's node takes the edge's own release path, never a ring"},
      {"a ring outside the four", with("device", [](MintCodeReq& r) { r.ring = "weekly"; }),
       "ring \"weekly\": canary, early, main or late (default is accepted as main)"},
      {"on_miss alone", with("device", [](MintCodeReq& r) { r.on_miss = "allocate"; }),
       "on_miss goes only with claims_reservations"},
      {"a Tech's claim",
       with(
           "device", [](MintCodeReq& r) { r.claims_reservations = true; }, "tech"),
       "a code that claims reservations is an Owner's or Admin's: it places devices at chosen "
       "addresses"},
      {"an infra claim", with("infra", [](MintCodeReq& r) { r.claims_reservations = true; }),
       "only a device or fleet code claims reservations"},
      {"a claim with approval",
       with("device",
            [](MintCodeReq& r) {
              r.claims_reservations = true;
              r.require_approval = true;
            }),
       "a code that claims reservations needs no approval: the cutover's device is checked at its "
       "window, and a pending claimant would hold the address until the reaper"},
      {"an unknown on_miss",
       with("device",
            [](MintCodeReq& r) {
              r.claims_reservations = true;
              r.on_miss = "guess";
            }),
       "on_miss is refuse or allocate"},
      {"a reserved tag",
       with("device",
            [](MintCodeReq& r) {
              // The first tag is listed and fine, so the refusal has to name the second: the whole
              // list is checked, not just its head.
              r.groups = {"desks", "gateway"};
            }),
       "group \"gateway\" is reserved (tech comes from JIT mint, edge groups from infra codes)"},
      {"a bound device code", with("fleet", [](MintCodeReq& r) { r.bound_site = "north"; }),
       "only infra codes are bound to a kind, name or site"},
      {"an infra code for an endpoint",
       with("infra",
            [](MintCodeReq& r) {
              r.bound_kind = "endpoint";
              r.bound_name = "x";
            }),
       "an infra code is bound to an edge kind and a node name"},
      {"an infra code without a name",
       with("infra", [](MintCodeReq& r) { r.bound_kind = "relay"; }),
       "an infra code is bound to an edge kind and a node name"},
      {"a gateway without a site",
       with("infra",
            [](MintCodeReq& r) {
              r.bound_kind = "gateway";
              r.bound_name = "gw";
            }),
       "a gateway's infra code names its site (code create --bound_site, or edge code --site)"},
      {"a relay with a site",
       with("infra",
            [](MintCodeReq& r) {
              r.bound_kind = "relay";
              r.bound_name = "r";
              r.bound_site = "north";
            }),
       "only a gateway's infra code takes a site"},
      {"an edge host outside the edge org",
       with("infra",
            [](MintCodeReq& r) {
              r.bound_kind = "edgehost";
              r.bound_name = "h";
            }),
       "an edge host enrols only in this instance's edge operator org (edge_org)"},
      {"a splash node outside the splash org",
       with("infra",
            [](MintCodeReq& r) {
              r.bound_kind = "splash";
              r.bound_name = "s";
            }),
       "a splash node enrols only in this instance's splash org (dnsauth splash_org)"},
      {"a fleet code without a cap", with("fleet", none), "a fleet code needs a device cap"},
      {"a fleet code of 31 days",
       with("fleet",
            [&](MintCodeReq& r) {
              // The cap is given so that the lifetime is the only thing left to refuse.
              r.cap = 2;
              r.ttl = Ns(31 * day);
            }),
       "a fleet code lives at most 30 d"},
      {"a device code of 7 days and a minute",
       with("device", [&](MintCodeReq& r) { r.ttl = Ns(7 * day + std::chrono::minutes(1)); }),
       "a device code lives at most 7 d"},
      {"a Tech's tag Techs may not apply",
       with(
           "device",
           [](MintCodeReq& r) {
             // Techs may apply the first tag, so the refusal must come from the second and name
             // it.
             r.groups = {"desks", "servers"};
           },
           "tech"),
       "a Tech-minted code can't carry group \"servers\": Techs may not apply it (decision 443)"},
      {"an unknown zone", with("device", [](MintCodeReq& r) { r.zone = "attic"; }),
       "the org has no zone \"attic\""},
      {"an unlisted tag's refusal names the verb",
       with("device", [](MintCodeReq& r) { r.groups = {"nope"}; }),
       ""},  // RequireListed's own text, checked by prefix below
      {"a claim in an org without an IPv4 range",
       with("device",
            [&](MintCodeReq& r) {
              // The second org differs by having no IPv4 range, which is what this refusal needs.
              r.org = ParsedOrg(bare);
              r.claims_reservations = true;
            }),
       "the org keeps no IPv4 range: there is nothing to reserve"},
  };
  // A handle that isn't the org's, so that the edge host case is refused.
  core.EdgeOrg = "someone-else";
  for (const Case& tc : cases) {
    // Counted per case and in the case's own org, because one case uses the second org and seeding
    // may already have written audit lines.
    int64_t codes = Codes(tc.req.org), lines = AuditLines(tc.req.org);
    auto got = MintCode(core, ctx, tc.req);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_TRUE(Is(got.error(), kErrRefused)) << tc.name << ": " << Err(got);
    if (!tc.want.empty()) {
      EXPECT_EQ(got.error().text(), "refused by policy: " + tc.want) << tc.name;
    } else {
      EXPECT_NE(got.error().text().find("code.mint"), std::string::npos) << Err(got);
    }
    // A refusal must leave neither a code nor an audit line behind.
    EXPECT_EQ(Codes(tc.req.org), codes) << tc.name;
    EXPECT_EQ(AuditLines(tc.req.org), lines) << tc.name;
  }

  // No tag in the org lets Techs apply it: the refusal says how to make one.
  Sql(fmt::format("UPDATE groups SET techs_may_apply = false WHERE org_id = '{}'", org));
  // Runs after the table because the update takes away the one tag Techs could apply. While
  // "desks" was still open to them, the "servers" refusal came without this hint.
  auto hint = MintCode(core, ctx,
                       with(
                           "device", [](MintCodeReq& r) { r.groups = {"desks"}; }, "tech"));
  ASSERT_FALSE(hint);
  EXPECT_EQ(hint.error().text(),
            "refused by policy: a Tech-minted code can't carry group \"desks\": Techs may not "
            "apply it (decision 443); no tag here lets Techs apply it: an Admin runs `korvel group "
            "create --name <tag> --techs`");
}

// The edge host and splash codes of the instance's own orgs.
TEST_F(MintCodeTest, EdgeAndSplashOrgs) {
  // Both settings hold an org's handle, not its id.
  core.EdgeOrg = HandleOf(ParsedOrg(org));
  core.SplashOrg = HandleOf(ParsedOrg(bare));
  MintCodeReq host = Req("infra");
  host.bound_kind = "edgehost";
  host.bound_name = "h1";
  EXPECT_TRUE(MintCode(core, ctx, host)) << "the edge org";
  // A copy of the request just accepted with only the kind changed, so its refusal can only be
  // about the splash org. Being the edge org doesn't help.
  MintCodeReq splash = host;
  splash.bound_kind = "splash";
  auto refused = MintCode(core, ctx, splash);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("splash org"), std::string::npos);
  splash.org = ParsedOrg(bare);
  EXPECT_TRUE(MintCode(core, ctx, splash)) << "the splash org";
}

// The answer: the discoverability warning, the join link and the install
// commands, each only when what it needs is there.
TEST_F(MintCodeTest, Answer) {
  const std::string handle = HandleOf(ParsedOrg(org));
  // The "+" is there to test the link's escaping: it must appear as %2B, since a query parser may
  // read a bare "+" as a space.
  Sql(fmt::format("UPDATE orgs SET anchor_kid = 'kid_anchor+1' WHERE id = '{}'", org));
  core.DNS = std::make_shared<DNSConfig>();
  core.DNS->Suffix = "orgs.example";
  registry::OrgState entry;
  entry.id = org;
  entry.handle = handle;
  entry.controller = registry::ControllerPayload{.urls = {"https://control.example"}};
  // The entry and the index both point to the org and a controller URL is present, so the install
  // commands are given; the cases below take away one of these at a time.
  Registry(entry, org);

  auto full = MintCode(core, ctx, Req("device"));
  ASSERT_TRUE(full) << Err(full);
  const std::string code = full->code;
  EXPECT_EQ(full->warning,
            "this org is not discoverable, so a join by link or QR fails until an Owner runs: "
            "korvel org set --key discoverable --value true");
  // Each value is percent-encoded by itself, so the URL's ':' and '/' become %3A and %2F and can't
  // be mistaken for parts of the link.
  EXPECT_EQ(full->link,
            "korvel://join?a=kid_anchor%2B1&c=" + code + "&u=https%3A%2F%2Fcontrol.example");
  EXPECT_EQ(full->install,
            (std::vector<std::string>{
                fmt::format("korvel join {}.orgs.example {}", handle, code),
                fmt::format("install.ps1 -Org {} -JoinCode {}", handle, code),
                fmt::format("msiexec /i KorvelAgent-<version>-x64.msi JOINORG={} JOINCODE={}",
                            handle, code),
                fmt::format("sudo ./install.sh --org {} --code {}", handle, code)}));
  EXPECT_FALSE(full->install_lines) << "no install-lines cache";

  // Each way the registry can fail to vouch for the handle drops the commands.
  registry::OrgState broken = entry, other = entry, no_url = entry;
  // Each copy spoils one property of the good entry, which itself stays intact for the case where
  // only the index is wrong.
  broken.broken = "chain broken";
  other.handle = "someone";
  no_url.controller->urls.clear();
  struct Case {
    std::string_view name;
    std::optional<registry::OrgState> entry;
    std::string handle_to;
  };
  for (const Case& tc : std::vector<Case>{{"no entry", std::nullopt, org},
                                          {"broken", broken, org},
                                          {"another handle", other, org},
                                          {"the index names another org", entry, bare},
                                          {"no controller URL", no_url, org}}) {
    Registry(tc.entry, tc.handle_to);
    EXPECT_EQ(registryHandle(core, ctx, ParsedOrg(org)), "") << tc.name;
    // Minting still succeeds when the registry doesn't vouch for the handle; only the commands are
    // missing from the answer.
    auto got = MintCode(core, ctx, Req("device"));
    ASSERT_TRUE(got) << tc.name << ": " << Err(got);
    EXPECT_TRUE(got->install.empty()) << tc.name;
  }

  // Discoverable, no anchor, no control URL: neither warning nor link; an
  // infra code's answer carries none of it.
  SetSetting(ParsedOrg(org), "discoverable", "true");
  Sql(fmt::format("UPDATE orgs SET anchor_kid = NULL WHERE id = '{}'", org));
  auto plain = MintCode(core, ctx, Req("device"));
  ASSERT_TRUE(plain) << Err(plain);
  EXPECT_EQ(plain->warning, "");
  EXPECT_EQ(plain->link, "");
  // The anchor is put back first, so the link can now be missing only for want of a control URL.
  Sql(fmt::format("UPDATE orgs SET anchor_kid = 'k' WHERE id = '{}'", org));
  core.URLs.clear();
  auto no_urls = MintCode(core, ctx, Req("device"));
  ASSERT_TRUE(no_urls) << Err(no_urls);
  EXPECT_EQ(no_urls->link, "");
  MintCodeReq infra = Req("infra");
  infra.bound_kind = "lighthouse";
  infra.bound_name = "lh";
  // Turned off again so that a device code would get the warning; its absence below is then due to
  // the infra kind, not to the setting.
  SetSetting(ParsedOrg(org), "discoverable", "false");
  auto edge = MintCode(core, ctx, infra);
  ASSERT_TRUE(edge) << Err(edge);
  EXPECT_EQ(edge->warning, "");
  EXPECT_TRUE(edge->install.empty());
}

}  // namespace codes_test
}  // namespace korvel::core
