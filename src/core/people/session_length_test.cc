#include "core/people/session_length.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/admin_device_verdict.h"
#include "base/home_status.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/identity/carried.h"
#include "core/identity/test_people_fixture.h"
#include "core/org/settings.h"
#include "core/orgops/org_set.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "store/db/models_people.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::PeopleFixture;
namespace db = store::db;

TEST(SessionLength, FromStoredValue) {
  struct Case {
    const char* stored;  // nullptr: unset
    Duration want;
  } cases[] = {
      {nullptr, 16h},    {R"("4h")", 4h},   {R"("8h")", 8h},   {R"("12h")", 12h},
      {R"("16h")", 16h}, {R"("soon")", 4h}, {"5", 4h},         {R"("0h")", 4h},
      {R"("-2h")", 4h},  {"not json", 4h},  {R"("24h")", 16h}, {R"("5h")", 4h},
  };
  for (const Case& c : cases) {
    SettingsMap m;
    if (c.stored) m["session_length"] = c.stored;
    EXPECT_EQ(sessionLengthOf(m), c.want) << (c.stored ? c.stored : "unset");
  }
}

TEST(SessionRefused, MatchesBoth) {
  Error e = sessionRefused(kErrSessionIdle, "idle");
  EXPECT_EQ(e.text(), "refused by policy: session_idle: idle");
  EXPECT_TRUE(Is(e, kErrRefused));
  EXPECT_TRUE(Is(e, kErrSessionIdle));
  EXPECT_FALSE(Is(e, kErrSessionExpired));
}

class ResolveTest : public PeopleFixture {
 protected:
  struct Sess {
    std::string token, kid, org, user;
  };
  // A session of a person of org, signed in at `now` (expires_at is
  // SessionTTL later), with an approved admin device and an admin binding.
  // home empty: the org itself.
  Sess Seed(std::string_view sso_issuer = "", std::string_view home = "") {
    Sess s;
    s.org = SeedOrg();
    s.user = SeedUser(ParsedOrg(home.empty() ? s.org : home));
    s.kid = NewKey();
    s.token = HexEncode(RandomBytes(32));
    Bind(ParsedOrg(s.org), ParsedPerson(s.user), "admin");
    AdminDevice(ParsedOrg(s.org), ParsedKey(s.kid), ParsedPerson(s.user), "approved");
    Insert(s, sso_issuer);
    return s;
  }
  void Insert(const Sess& s, std::string_view sso_issuer) {
    db::InsertSessionParams p{.id = SessionID(s.token),
                              .user_id = s.user,
                              .org_ids = {s.org},
                              .kid = s.kid,
                              .amr = {"passkey"},
                              .expires_at = now + std::chrono::duration_cast<Time::duration>(16h),
                              .last_seen = now,
                              .passkey_at = now};
    if (!sso_issuer.empty()) {
      p.sso_issuer = std::string(sso_issuer);
      p.sso_subject = "sub-1";
      p.sso_at = now;
    }
    ASSERT_TRUE(core.DB->Unscoped(
        ctx, [&](store::Tx& tx) -> Status { return db::InsertSession(ctx, tx, p); }));
  }
  // The key and org as a request decodes them: none for a text not of its
  // form.
  Result<SessionPrincipal> Resolve(const Sess& s) {
    return ResolveSession(core, ctx, s.token, KeyID::Parse(s.kid), OrgID::Parse(s.org));
  }
  std::string LastSeen(const Sess& s) {
    return Value(
        fmt::format("SELECT to_char(last_seen AT TIME ZONE 'UTC', "
                    "'YYYY-MM-DD HH24:MI:SS.US') FROM sessions WHERE id = '{}'",
                    SessionID(s.token)));
  }
  void Advance(Duration d) { now += std::chrono::duration_cast<Time::duration>(d); }
};

TEST_F(ResolveTest, ResolvesAndMovesLastSeen) {
  Sess s = Seed();
  std::string before = LastSeen(s);
  Advance(1h);
  Result<SessionPrincipal> p = Resolve(s);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->UserID.Text(), s.user);
  EXPECT_EQ(p->HomeOrg, ParsedOrg(s.org));
  EXPECT_EQ(p->Kid.Text(), s.kid);
  EXPECT_EQ(p->Roles, std::vector<Role>{Role::kAdmin});
  EXPECT_TRUE(p->DeviceApproved);
  EXPECT_EQ(p->AMR, std::vector<std::string>{"passkey"});
  EXPECT_FALSE(p->SSO);
  EXPECT_NE(LastSeen(s), before);
}

// The checks in order: each case breaks one thing (and everything after it),
// so the first failing check is the one reported; nothing moves last_seen.
TEST_F(ResolveTest, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void(Sess&)> breakit;
    std::string want;
    const Error* code;  // the session sentinel, or null
  };
  std::vector<Case> cases = {
      {"no token", [](Sess& s) { s.token.clear(); }, "refused by policy: sign in first: no session",
       nullptr},
      {"unknown token", [](Sess& s) { s.token = "nope"; }, "refused by policy: no such session",
       nullptr},
      {"another key", [](Sess& s) { s.kid = "other"; },
       "refused by policy: the session belongs to another device key", nullptr},
      {"revoked",
       [this](Sess& s) {
         Sql(
             fmt::format("UPDATE sessions SET revoked_at = now(), expires_at = '{}' WHERE id = "
                         "'{}'",
                         TS(now), SessionID(s.token)));
       },
       "refused by policy: session_revoked: the session was ended or revoked", &kErrSessionRevoked},
      {"expired",
       [this](Sess& s) {
         Sql(fmt::format("UPDATE sessions SET expires_at = '{}', last_seen = '{}' WHERE id = '{}'",
                         TS(now), TS(now - std::chrono::duration_cast<Time::duration>(17h)),
                         SessionID(s.token)));
       },
       "refused by policy: session_expired: the session expired", &kErrSessionExpired},
      {"idle",
       [this](Sess& s) {
         Sql(fmt::format("UPDATE sessions SET last_seen = '{}', org_ids = '{{}}' WHERE id = '{}'",
                         TS(now - std::chrono::duration_cast<Time::duration>(16h) - 1us),
                         SessionID(s.token)));
       },
       "refused by policy: session_idle: the session was idle for over 16h0m0s: sign in again",
       &kErrSessionIdle},
      {"other org",
       [this](Sess& s) {
         Sql(fmt::format("UPDATE sessions SET org_ids = '{{}}' WHERE id = '{}'",
                         SessionID(s.token)));
       },
       "refused by policy: the session isn't for this org", nullptr},
      // A request's org text not of the form is refused where the org is
      // checked, after the session's own state.
      {"org not of the form", [](Sess& s) { s.org = "org_not an id"; },
       "refused by policy: the session isn't for this org", nullptr},
      {"revoked, org not of the form",
       [this](Sess& s) {
         Sql(fmt::format("UPDATE sessions SET revoked_at = now() WHERE id = '{}'",
                         SessionID(s.token)));
         s.org = "org_not an id";
       },
       "refused by policy: session_revoked: the session was ended or revoked", &kErrSessionRevoked},
      {"device revoked",
       [this](Sess& s) {
         Sql(fmt::format("UPDATE admin_devices SET status = 'revoked' WHERE kid = '{}'", s.kid));
         Sql(
             fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', "
                         "'session_length', '\"4h\"')",
                         s.org));
       },
       "", &kErrDeviceRevoked},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sess s = Seed();
    c.breakit(s);
    std::string before = LastSeen(s);
    if (c.name == "device revoked") {
      c.want = fmt::format(
          "refused by policy: device_revoked: this machine's key was revoked for you in {} (an "
          "Admin's revoke, or an Owner rotate or unbind): register it again with `korvel user "
          "add-device`, or use another",
          HandleOf(ParsedOrg(s.org)));
      Advance(5h);  // past the 4 h length too: the device check comes first
    }
    Result<SessionPrincipal> p = Resolve(s);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.want);
    EXPECT_TRUE(Is(p.error(), kErrRefused));
    for (const Error* code :
         {&kErrSessionRevoked, &kErrSessionExpired, &kErrSessionIdle, &kErrDeviceRevoked})
      EXPECT_EQ(Is(p.error(), *code), code == c.code) << code->text();
    if (c.name != "unknown token" && c.name != "no token") {
      EXPECT_EQ(LastSeen(s), before);
    }
  }
}

TEST_F(ResolveTest, IdleAndExpiryBoundaries) {
  Sess s = Seed();
  // Exactly IdleTTL after the last use still resolves.
  Advance(16h - 1s);
  Sql(fmt::format("UPDATE sessions SET expires_at = '{}' WHERE id = '{}'",
                  TS(now + std::chrono::duration_cast<Time::duration>(1h)), SessionID(s.token)));
  Sql(fmt::format("UPDATE sessions SET last_seen = '{}' WHERE id = '{}'",
                  TS(now - std::chrono::duration_cast<Time::duration>(16h)), SessionID(s.token)));
  // (the length is measured from expires_at - SessionTTL, 15 h ago: within 16 h)
  Result<SessionPrincipal> p = Resolve(s);
  ASSERT_TRUE(p) << p.error().text();
  // One microsecond more idle is refused.
  Sql(fmt::format("UPDATE sessions SET last_seen = '{}' WHERE id = '{}'",
                  TS(now - std::chrono::duration_cast<Time::duration>(16h) - 1us),
                  SessionID(s.token)));
  p = Resolve(s);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), kErrSessionIdle));

  // expires_at is a boundary: a microsecond before passes, at it is expired.
  Sess e = Seed();
  Time exp = now + std::chrono::duration_cast<Time::duration>(2h);
  Sql(fmt::format("UPDATE sessions SET expires_at = '{}' WHERE id = '{}'", TS(exp),
                  SessionID(e.token)));
  // A short-lived row: make the session length count from a sign-in 1 h ago.
  core.Access.SessionTTL = 3h;
  now = exp - 1us;
  Sql(fmt::format("UPDATE sessions SET last_seen = '{}' WHERE id = '{}'", TS(now),
                  SessionID(e.token)));
  EXPECT_TRUE(Resolve(e));
  now = exp;
  p = Resolve(e);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "refused by policy: session_expired: the session expired");
}

TEST_F(ResolveTest, SessionLengthOfTheOrg) {
  Sess s = Seed();
  ASSERT_TRUE(
      SetOrgSetting(core, ctx, ParsedOrg(s.org), "session_length", "operator:local", R"("4h")"));
  // Just before 4 h after sign-in: acts.
  Advance(4h - 1us);
  ASSERT_TRUE(Resolve(s));
  Advance(1us);
  Result<SessionPrincipal> p = Resolve(s);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), kErrSessionExpired));
  EXPECT_EQ(p.error().text(),
            fmt::format("refused by policy: session_expired: a sign-in lasts 4h in {}: sign in "
                        "again",
                        HandleOf(ParsedOrg(s.org))));
}

// An outside person's session takes the shorter of the acting org's and the
// home's length; the refusal names the home only when it is strictly shorter.
TEST_F(ResolveTest, HomeLengthWhenShorter) {
  struct Case {
    std::string org_len, home_len;
    bool names_home;
    Duration at;
  } cases[] = {
      {R"("16h")", R"("4h")", true, 4h},
      {R"("8h")", R"("8h")", false, 8h},
      {R"("4h")", R"("12h")", false, 4h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.org_len + " " + c.home_len);
    OrgID org = SeedOrg(), home = SeedOrg();
    ASSERT_TRUE(SetOrgSetting(core, ctx, org, "session_length", "operator:local", c.org_len));
    ASSERT_TRUE(SetOrgSetting(core, ctx, home, "session_length", "operator:local", c.home_len));
    db::Session row{.expires_at = now + std::chrono::duration_cast<Time::duration>(16h)};
    SettingsMap m{{"session_length", c.org_len}};
    Advance(c.at - 1us);
    EXPECT_TRUE(sessionTooOld(core, ctx, org, ParsedHome(home), m, row));
    Advance(1us);
    Status st = sessionTooOld(core, ctx, org, ParsedHome(home), m, row);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              fmt::format("refused by policy: session_expired: a sign-in lasts {}h in {}: sign in "
                          "again",
                          std::chrono::duration_cast<std::chrono::hours>(c.at).count(),
                          HandleOf(c.names_home ? home : org)));
    now -= std::chrono::duration_cast<Time::duration>(c.at);
  }
}

// A home on another controller binds with its signed policy: without one,
// the strictest length, and the refusal names that home.
TEST_F(ResolveTest, HomeElsewhereLength) {
  OrgID org = SeedOrg();
  db::Session row{.expires_at = now + std::chrono::duration_cast<Time::duration>(16h)};
  std::optional<protocol::HomeApprovalPolicy> policy;
  core::ports::testing::FakeHome(core).HomePolicy =
      [&](const Context&, std::string_view,
          std::string_view) -> Result<protocol::HomeApprovalPolicy> {
    if (!policy) return Fail("no answer kept");
    return *policy;
  };
  Advance(4h);
  Status st = sessionTooOld(core, ctx, org, ParsedHome("org_far10"), {}, row);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "refused by policy: session_expired: a sign-in lasts 4h in org_far10: sign in again");
  policy = protocol::HomeApprovalPolicy{.session_length = "8h"};
  EXPECT_TRUE(sessionTooOld(core, ctx, org, ParsedHome("org_far10"), {}, row));
  core::ports::testing::FakeHome(core).HomePolicy = nullptr;
}

TEST_F(ResolveTest, RolesAndSSO) {
  // Without SSO only direct bindings count; a person with only a rule role
  // resolves with none.
  Sess s = Seed();
  Bind(ParsedOrg(s.org), ParsedPerson(s.user), "viewer", "oidc:rule1");
  Result<SessionPrincipal> p = Resolve(s);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Roles, std::vector<Role>{Role::kAdmin});
  Sql(fmt::format("DELETE FROM role_bindings WHERE org_id = '{}' AND source = 'direct'", s.org));
  p = Resolve(s);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->Roles.empty());

  // With SSO every binding counts, once each.
  Sess o = Seed("https://idp.example");
  Bind(ParsedOrg(o.org), ParsedPerson(o.user), "admin", "oidc:rule2");
  p = Resolve(o);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Roles, std::vector<Role>{Role::kAdmin});
  EXPECT_TRUE(p->SSO);
  EXPECT_EQ(p->SSOIssuer, "https://idp.example");
  EXPECT_EQ(p->SSOSubject, "sub-1");

  // require_sso: refused without SSO, unless a direct Owner.
  Sess r = Seed();
  Sql(
      fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'require_sso', "
                  "'true')",
                  r.org));
  p = Resolve(r);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "refused by policy: the org requires SSO: sign in again with SSO");
  Bind(ParsedOrg(r.org), ParsedPerson(r.user), "owner");
  p = Resolve(r);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Roles, (std::vector<Role>{Role::kAdmin, Role::kOwner}));
}

TEST_F(ResolveTest, DeviceStatus) {
  Sess s = Seed();
  // A pending request past its expiry reports "expired"; the key is not approved.
  Sql(fmt::format("UPDATE admin_devices SET status = 'pending', expires_at = '{}' WHERE kid = '{}'",
                  TS(now), s.kid));
  EXPECT_EQ(Text(*adminDeviceStatus(core, ctx, NamedOrg(s.org), ParsedHome(s.org), ParsedKey(s.kid),
                                    ParsedPerson(s.user))),
            "expired");
  now -= 1us;
  EXPECT_EQ(Text(*adminDeviceStatus(core, ctx, NamedOrg(s.org), ParsedHome(""), ParsedKey(s.kid),
                                    ParsedPerson(s.user))),
            "pending");
  Result<SessionPrincipal> p = Resolve(s);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->DeviceApproved);
  // Another person's row is "none".
  EXPECT_EQ(Text(*adminDeviceStatus(core, ctx, NamedOrg(s.org), ParsedHome(s.org), ParsedKey(s.kid),
                                    ParsedPerson(NewID("usr")))),
            "none");
  // The session sees the same: an approved row of another person approves
  // nothing.
  std::string other = SeedUser(ParsedHome(s.org)).Text();
  Sql(fmt::format("UPDATE admin_devices SET status = 'approved', user_id = '{}' WHERE kid = '{}'",
                  other, s.kid));
  p = Resolve(s);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->DeviceApproved);
}

// A direct Owner's first session: the key never asked for admin-device
// approval, so it has no row; that is device "none", not a failed read.
TEST_F(ResolveTest, AKeyWithoutARowIsNoDevice) {
  Sess s;
  s.org = SeedOrg();
  s.user = SeedUser(ParsedHome(s.org));
  s.kid = NewKey();
  s.token = HexEncode(RandomBytes(32));
  Bind(ParsedOrg(s.org), ParsedPerson(s.user), "owner");
  Insert(s, "");
  std::string before = LastSeen(s);
  Advance(1min);
  Result<SessionPrincipal> p = Resolve(s);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Roles, std::vector<Role>{Role::kOwner});
  EXPECT_FALSE(p->DeviceApproved);
  EXPECT_NE(LastSeen(s), before);
  EXPECT_EQ(Text(*adminDeviceStatus(core, ctx, NamedOrg(s.org), ParsedHome(s.org), ParsedKey(s.kid),
                                    ParsedPerson(s.user))),
            "none");
}

// An outside person: the home's rows decide the key (a missing row is no
// approval); the org's own block is final and reported as a block.
TEST_F(ResolveTest, OutsidePerson) {
  OrgID home = SeedOrg();
  Sess s = Seed("", home);
  Bind(ParsedOrg(s.org), ParsedPerson(s.user), "owner");  // no SSO needed
  Result<SessionPrincipal> p = Resolve(s);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->DeviceApproved);  // the home has no row for the key
  AdminDevice(home, ParsedKey(s.kid), ParsedPerson(s.user), "approved");
  p = Resolve(s);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->DeviceApproved);
  Sql(fmt::format("UPDATE admin_devices SET status = 'revoked' WHERE org_id = '{}' AND kid = '{}'",
                  s.org, s.kid));
  p = Resolve(s);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), kErrDeviceRevoked));
  EXPECT_EQ(p.error().text(),
            fmt::format("refused by policy: device_revoked: this machine's key is blocked for you "
                        "in {} by that org: its Owner or an Admin can lift the block (`korvel "
                        "admin-device approve`); your home org still works",
                        HandleOf(ParsedOrg(s.org))));
  // Without SSO and without a direct Owner binding, a role outside the home
  // needs the home's SSO.
  Sql(fmt::format("DELETE FROM role_bindings WHERE user_id = '{}' AND role = 'owner'", s.user));
  p = Resolve(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(),
            "refused by policy: a role outside the person's home org needs their home org's SSO: "
            "sign in again with SSO");
}

// An outside person's key status in the acting org, from the home's row as
// each source reads it; without a hook "signed" and "carried" never approve.
TEST_F(ResolveTest, OutsideStatusByHome) {
  struct Case {
    std::string source;
    std::string home_row;  // the home's status for the key; empty: no row
    bool lapsed;
    std::string want;
  } cases[] = {
      {"db", "approved", false, "approved"},
      {"db", "revoked", false, "revoked"},
      {"db", "pending", false, "pending"},
      {"db", "pending", true, "expired"},
      {"db", "", false, "none"},
      {"signed", "approved", false, "none"},
      {"carried", "approved", false, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.home_row + (c.lapsed ? " lapsed" : ""));
    core::ports::testing::FakeHome(core).HomeSource = [&c](const Context&) { return c.source; };
    OrgID org = SeedOrg(), home = SeedOrg();
    std::string user = SeedUser(home).Text(), kid = NewKey();
    if (!c.home_row.empty()) {
      AdminDevice(home, ParsedKey(kid), ParsedPerson(user), c.home_row);
      if (c.lapsed)
        Sql(fmt::format("UPDATE admin_devices SET expires_at = '{}' WHERE kid = '{}'", TS(now),
                        kid));
    }
    // A statement is carried: without a verifier it decides nothing.
    Context rc = c.source == "carried" ? WithHomeStatement(ctx, "c3RhdGVtZW50", "dHJ1c3Q") : ctx;
    Result<AdminDeviceVerdict> got = adminDeviceStatus(core, rc, NamedOrg(org), ParsedHome(home),
                                                       ParsedKey(kid), ParsedPerson(user));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(Text(*got), c.want);
  }
  core::ports::testing::FakeHome(core).HomeSource = nullptr;
}

// The org's own block wins over the home's approval; a block that only
// stands for the home's revoke gives way once the home's word is heard.
TEST_F(ResolveTest, OwnBlockAndHomeRevoke) {
  OrgID org = SeedOrg(), home = SeedOrg();
  std::string user = SeedUser(home).Text(), kid = NewKey();
  AdminDevice(home, ParsedKey(kid), ParsedPerson(user), "approved");
  AdminDevice(org, ParsedKey(kid), ParsedPerson(user), "revoked");
  EXPECT_EQ(Text(*adminDeviceStatus(core, ctx, NamedOrg(org), ParsedHome(home), ParsedKey(kid),
                                    ParsedPerson(user))),
            "revoked");
  Sql(
      fmt::format("UPDATE admin_devices SET outside_local = 'home-revoked', outside_home = '{}' "
                  "WHERE org_id = '{}' AND kid = '{}'",
                  home, org, kid));
  EXPECT_EQ(Text(*adminDeviceStatus(core, ctx, NamedOrg(org), ParsedHome(home), ParsedKey(kid),
                                    ParsedPerson(user))),
            "revoked");  // db: not heard
  core::ports::testing::FakeHome(core).HomeSource = [](const Context&) {
    return std::string("signed");
  };
  core::ports::testing::FakeHome(core).HomeApproval = [](const Context&,
                                                         const HomeAsk&) -> Result<HomeAnswer> {
    return HomeAnswer{.Status = HomeStatus::kApproved};
  };
  EXPECT_EQ(Text(*adminDeviceStatus(core, ctx, NamedOrg(org), ParsedHome(home), ParsedKey(kid),
                                    ParsedPerson(user))),
            "approved");
  // The home's approval retired the home-revoked row.
  EXPECT_EQ(Count(fmt::format("FROM admin_devices WHERE org_id = '{}'", org)), 0);
  // A word the home has no business sending approves nothing: it is refused
  // where the answer is read.
  core::ports::testing::FakeHome(core).HomeApproval = [](const Context&,
                                                         const HomeAsk&) -> Result<HomeAnswer> {
    return std::unexpected(ParseEnum<HomeStatus>("maybe").error());
  };
  EXPECT_EQ(Text(*adminDeviceStatus(core, ctx, NamedOrg(org), ParsedHome(home), ParsedKey(kid),
                                    ParsedPerson(user))),
            "none");
  core::ports::testing::FakeHome(core).HomeSource = nullptr;
  core::ports::testing::FakeHome(core).HomeApproval = nullptr;
}

// The first approved request of an outside key records it once, with one
// audit line and one notice.
TEST_F(ResolveTest, OutsideDeviceFirstUse) {
  OrgID home = SeedOrg();
  Sess s = Seed("", home);
  Bind(ParsedOrg(s.org), ParsedPerson(s.user), "owner");
  AdminDevice(home, ParsedKey(s.kid), ParsedPerson(s.user), "approved");
  std::vector<std::string> notices;
  ports::testing::FakeIntegrations(core).Notify = [&](const Context&, std::string_view org,
                                                      std::string_view kind, std::string_view msg) {
    notices.push_back(fmt::format("{} {} {}", org, kind, msg));
  };
  int64_t audits = AuditLines(ParsedOrg(s.org));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Resolve(s));
  EXPECT_EQ(Count(fmt::format("FROM outside_devices WHERE org_id = '{}' AND kid = '{}' AND "
                              "user_id = '{}' AND home_org = '{}'",
                              s.org, s.kid, s.user, home)),
            1);
  EXPECT_EQ(AuditLines(ParsedOrg(s.org)) - audits, 1);
  EXPECT_EQ(
      LastAudit(ParsedOrg(s.org), "verb || ' ' || actor || ' ' || subject || ' ' || detail::text"),
      fmt::format("admin-device.outside.first-use user:{} {} {{\"home_org\": \"{}\"}}", s.user,
                  s.kid, home));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            fmt::format("{} outside-device a new device {} of person {} (home org {}) acted in "
                        "this org for the first time; block it here with `korvel admin-device "
                        "revoke --kid {}`",
                        s.org, s.kid, s.user, home, s.kid));
  // A person at home records nothing.
  Sess h = Seed();
  ASSERT_TRUE(Resolve(h));
  EXPECT_EQ(Count(fmt::format("FROM outside_devices WHERE org_id = '{}'", h.org)), 0);
  ports::testing::FakeIntegrations(core).Notify = nullptr;
}

// Why a privileged write from an unapproved key is refused.
TEST_F(ResolveTest, NotApprovedDeviceTexts) {
  const std::string lead =
      "a privileged write needs an approved admin device, and so does its dry run: this "
      "computer's key ";
  struct Case {
    std::string name;
    bool outside;
    std::string row;    // the approving org's row: "", "pending", "expired", "approved"
    std::string local;  // the acting org's local row mark for an outside person
    std::string mode;   // admin_device_approval of the approving org; empty: default
    std::string want;   // after the key prefix; {a} is the approving org's handle
  } cases[] = {
      {"none, default mode", false, "", "", "",
       " isn't an admin device in {a} yet: sign in with your passkey to ask; an Admin of {a} "
       "approves it, or sign in again with {a}'s SSO: its auto-approval approves your own key "
       "when your sign-in matches a rule that auto-approves devices"},
      {"pending, manual", false, "pending", "", "manual",
       " is waiting for approval in {a}; an Admin of {a} approves it (Approvals, or korvel "
       "admin-device approve)"},
      {"expired, manual", false, "expired", "", "manual",
       " asked {a} for approval over 24 h ago and the request lapsed: sign in again to ask anew; "
       "an Admin of {a} approves it"},
      {"outside, home-revoked", true, "", "home-revoked", "",
       ": your home org revoked this device while this org's local approval stood: only your "
       "home org can lift it"},
      {"outside, waiting here", true, "", "home-unreachable", "",
       ": couldn't reach your home org; your device is waiting for approval in this org (by one "
       "of its own Owners or Admins)"},
      {"outside, manual home", true, "pending", "", "manual",
       " is waiting for approval in {a}; an Admin of {a} approves it (Approvals, or korvel "
       "admin-device approve)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrgID org = SeedOrg();
    std::string home = (c.outside ? SeedOrg() : org).Text();
    std::string user = SeedUser(ParsedHome(home)).Text(), kid = NewKey();
    if (!c.row.empty()) {
      AdminDevice(ParsedOrg(home), ParsedKey(kid), ParsedPerson(user),
                  c.row == "expired" ? "pending" : c.row);
      if (c.row == "expired")
        Sql(fmt::format("UPDATE admin_devices SET expires_at = '{}' WHERE kid = '{}'", TS(now),
                        kid));
    }
    if (!c.local.empty())
      Sql(fmt::format(
          "INSERT INTO admin_devices (org_id, kid, user_id, status, outside_local, outside_home) "
          "VALUES ('{}', '{}', '{}', '{}', '{}', '{}')",
          org, kid, user, c.local == "home-revoked" ? "revoked" : "pending", c.local, home));
    if (!c.mode.empty())
      Sql(
          fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', "
                      "'admin_device_approval', '\"{}\"')",
                      home, c.mode));
    std::string want = c.want;
    for (size_t at; (at = want.find("{a}")) != std::string::npos;)
      want.replace(at, 3, HandleOf(ParsedOrg(home)));
    EXPECT_EQ(NotApprovedDevice(core, ctx, org, ParsedHome(c.outside ? home : ""), ParsedKey(kid),
                                ParsedPerson(user)),
              lead + kid.substr(0, 8) + want);
  }
  // The key is named by its first 8 characters (a key id is never
  // shorter).
  OrgID org = SeedOrg();
  const KeyID named = ParsedKey("kabcdefghijklmnopqrstuvwxyz");
  EXPECT_TRUE(NotApprovedDevice(core, ctx, org, std::nullopt, named, ParsedPerson(NewID("usr")))
                  .starts_with(lead + "kabcdefg "));
  // A home on another controller.
  EXPECT_EQ(
      NotApprovedDevice(core, ctx, org, ParsedOrg("org_far7"), named, ParsedPerson(NewID("usr"))),
      lead +
          "kabcdefg isn't approved for you by your home org org_far7, on another "
          "controller, or org_far7 can't be reached just now: only org_far7 approves it (an "
          "SSO person waits for the home, 608), and then it counts here at once");
  // Where the home's word is heard, an auto-approving home asks to sign in there.
  OrgID home = SeedOrg();
  core::ports::testing::FakeHome(core).HomeSource = [](const Context&) {
    return std::string("signed");
  };
  EXPECT_TRUE(NotApprovedDevice(core, ctx, org, home, ParsedKey(NewKey()), SeedUser(home))
                  .ends_with(". " + signInHomeFirst(core, ctx, home)));
  core::ports::testing::FakeHome(core).HomeSource = nullptr;
  EXPECT_EQ(signInHomeFirst(core, ctx, home),
            fmt::format("Sign in to {} once on this device: its SSO approves the device there, and "
                        "then it counts here and in every org you work in",
                        HandleOf(home)));
}

TEST_F(ResolveTest, DeviceRevokedTexts) {
  OrgID org = SeedOrg(), home = SeedOrg();
  std::string user = SeedUser(home).Text(), kid = NewKey();
  // The home revoked the key while this org's local approval stood.
  Sql(fmt::format(
      "INSERT INTO admin_devices (org_id, kid, user_id, status, outside_local, outside_home) "
      "VALUES ('{}', '{}', '{}', 'revoked', 'home-revoked', '{}')",
      org, kid, user, home));
  EXPECT_EQ(deviceRevokedMsg(core, ctx, NamedOrg(org), ParsedHome(home), ParsedKey(kid),
                             ParsedPerson(user)),
            fmt::format("this machine's key is revoked for you in {}: your home org revoked this "
                        "device while this org's local approval stood: only your home org can "
                        "lift it",
                        HandleOf(org)));
  // The home itself revoked it: the ordinary revoke text.
  std::string kid2 = NewKey();
  AdminDevice(home, ParsedKey(kid2), ParsedPerson(user), "revoked");
  AdminDevice(org, ParsedKey(kid2), ParsedPerson(user), "revoked");
  EXPECT_TRUE(deviceRevokedMsg(core, ctx, NamedOrg(org), ParsedHome(home), ParsedKey(kid2),
                               ParsedPerson(user))
                  .starts_with("this machine's key was revoked for you in "));
  // A home on another controller: its own word, unless this org blocked it.
  std::string visitor = NewID("usr");
  Sql(
      fmt::format("INSERT INTO users (id, display_name, home_org, home_sub, ident) VALUES ('{}', "
                  "'V', 'org_far8', 'usr_h', '{}@far.example')",
                  visitor, visitor));
  std::string kid3 = NewKey();
  EXPECT_EQ(deviceRevokedMsg(core, ctx, NamedOrg(org), ParsedHome("org_far8"), ParsedKey(kid3),
                             ParsedPerson(visitor)),
            fmt::format("this machine's key isn't approved for you by your home org org_far8, on "
                        "another controller (revoked, blocked or released there): only org_far8 "
                        "can approve it again, and then it counts in {} at once",
                        HandleOf(org)));
  AdminDevice(org, ParsedKey(kid3), ParsedPerson(visitor), "revoked");
  EXPECT_TRUE(deviceRevokedMsg(core, ctx, NamedOrg(org), ParsedHome("org_far8"), ParsedKey(kid3),
                               ParsedPerson(visitor))
                  .starts_with("this machine's key is blocked for you in "));
}

// An org text not of its form holds no row: a person of it has no admin
// device there, and a visitor from another controller hears their home's
// word, as for an org no row holds.
TEST_F(ResolveTest, OrgTextsNotOfTheFormHoldNoRow) {
  OrgID org = SeedOrg();
  std::string user = SeedUser(org).Text(), kid = NewKey();
  AdminDevice(org, ParsedKey(kid), ParsedPerson(user), "revoked");
  std::string visitor = NewID("usr");
  Sql(
      fmt::format("INSERT INTO users (id, display_name, home_org, home_sub, ident) VALUES ('{}', "
                  "'V', 'org_far9', 'usr_h', '{}@far.example')",
                  visitor, visitor));
  std::string kid2 = NewKey();
  AdminDevice(org, ParsedKey(kid2), ParsedPerson(visitor), "revoked");
  for (const std::string& text :
       std::vector<std::string>{"", "ORG_X", "org-x", "org_", org.Text() + " ", org.Text() + "!"}) {
    SCOPED_TRACE("\"" + text + "\"");
    Result<AdminDeviceVerdict> own = adminDeviceStatus(core, ctx, NamedOrg(text), std::nullopt,
                                                       ParsedKey(kid), ParsedPerson(user));
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(Text(*own), "none");
    EXPECT_EQ(deviceRevokedMsg(core, ctx, NamedOrg(text), ParsedHome("org_far9"), ParsedKey(kid2),
                               ParsedPerson(visitor)),
              fmt::format("this machine's key isn't approved for you by your home org org_far9, "
                          "on another controller (revoked, blocked or released there): only "
                          "org_far9 can approve it again, and then it counts in {} at once",
                          text));
  }
}

}  // namespace
}  // namespace korvel::core
