#include "core/people/session_length.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/random.h"
#include "core/core.h"
#include "core/errors.h"
#include "core/org/settings.h"
#include "core/people/test_people_fixture.h"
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
  Sess Seed(std::string_view sso_issuer = "", const std::string& home = "") {
    Sess s;
    s.org = SeedOrg();
    s.user = SeedUser(home.empty() ? s.org : home);
    s.kid = NewKey();
    s.token = HexEncode(RandomBytes(32));
    Bind(s.org, s.user, "admin");
    AdminDevice(s.org, s.kid, s.user, "approved");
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
        ctx, [&](store::Tx& tx) -> Status { return db::Do(ctx, tx, db::InsertSession, p); }));
  }
  Result<SessionPrincipal> Resolve(const Sess& s) {
    return ResolveSession(core, ctx, s.token, s.kid, s.org);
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
  EXPECT_EQ(p->UserID, s.user);
  EXPECT_EQ(p->HomeOrg, s.org);
  EXPECT_EQ(p->Roles, std::vector<std::string>{"admin"});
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
          HandleOf(s.org));
      Advance(5h);  // past the 4 h length too: the device check comes first
    }
    Result<SessionPrincipal> p = Resolve(s);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.want);
    EXPECT_TRUE(Is(p.error(), kErrRefused));
    for (const Error* code :
         {&kErrSessionRevoked, &kErrSessionExpired, &kErrSessionIdle, &kErrDeviceRevoked})
      EXPECT_EQ(Is(p.error(), *code), code == c.code) << code->text();
    if (c.name != "unknown token" && c.name != "no token") EXPECT_EQ(LastSeen(s), before);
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
  ASSERT_TRUE(SetOrgSetting(core, ctx, s.org, "session_length", "operator:local", R"("4h")"));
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
                        HandleOf(s.org)));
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
    std::string org = SeedOrg(), home = SeedOrg();
    ASSERT_TRUE(SetOrgSetting(core, ctx, org, "session_length", "operator:local", c.org_len));
    ASSERT_TRUE(SetOrgSetting(core, ctx, home, "session_length", "operator:local", c.home_len));
    db::Session row{.expires_at = now + std::chrono::duration_cast<Time::duration>(16h)};
    SettingsMap m{{"session_length", c.org_len}};
    Advance(c.at - 1us);
    EXPECT_TRUE(sessionTooOld(core, ctx, org, home, m, row));
    Advance(1us);
    Status st = sessionTooOld(core, ctx, org, home, m, row);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              fmt::format("refused by policy: session_expired: a sign-in lasts {}h in {}: sign in "
                          "again",
                          std::chrono::duration_cast<std::chrono::hours>(c.at).count(),
                          HandleOf(c.names_home ? home : org)));
    now -= std::chrono::duration_cast<Time::duration>(c.at);
  }
}

TEST_F(ResolveTest, RolesAndSSO) {
  // Without SSO only direct bindings count; a person with only a rule role
  // resolves with none.
  Sess s = Seed();
  Bind(s.org, s.user, "viewer", "oidc:rule1");
  Result<SessionPrincipal> p = Resolve(s);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Roles, std::vector<std::string>{"admin"});
  Sql(fmt::format("DELETE FROM role_bindings WHERE org_id = '{}' AND source = 'direct'", s.org));
  p = Resolve(s);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->Roles.empty());

  // With SSO every binding counts, once each.
  Sess o = Seed("https://idp.example");
  Bind(o.org, o.user, "admin", "oidc:rule2");
  p = Resolve(o);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Roles, std::vector<std::string>{"admin"});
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
  Bind(r.org, r.user, "owner");
  p = Resolve(r);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Roles, (std::vector<std::string>{"admin", "owner"}));
}

TEST_F(ResolveTest, DeviceStatus) {
  Sess s = Seed();
  // A pending request past its expiry reports "expired"; the key is not approved.
  Sql(fmt::format("UPDATE admin_devices SET status = 'pending', expires_at = '{}' WHERE kid = '{}'",
                  TS(now), s.kid));
  EXPECT_EQ(*adminDeviceStatus(core, ctx, s.org, s.org, s.kid, s.user), "expired");
  now -= 1us;
  EXPECT_EQ(*adminDeviceStatus(core, ctx, s.org, "", s.kid, s.user), "pending");
  Result<SessionPrincipal> p = Resolve(s);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->DeviceApproved);
  // Another person's row is "none".
  EXPECT_EQ(*adminDeviceStatus(core, ctx, s.org, s.org, s.kid, "usr_other"), "none");
}

// An outside person: the org's own block is final and reported as a block;
// anything else needs the home's decision, which this build can't make.
TEST_F(ResolveTest, OutsidePerson) {
  std::string home = SeedOrg();
  Sess s = Seed("", home);
  Bind(s.org, s.user, "owner");  // no SSO needed
  Result<SessionPrincipal> p = Resolve(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "core: the home org's admin-device decision isn't in this build yet");
  Sql(fmt::format("UPDATE admin_devices SET status = 'revoked' WHERE kid = '{}'", s.kid));
  p = Resolve(s);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), kErrDeviceRevoked));
  EXPECT_EQ(p.error().text(),
            fmt::format("refused by policy: device_revoked: this machine's key is blocked for you "
                        "in {} by that org: its Owner or an Admin can lift the block (`korvel "
                        "admin-device approve`); your home org still works",
                        HandleOf(s.org)));
  // Without SSO and without a direct Owner binding, a role outside the home
  // needs the home's SSO.
  Sql(fmt::format("DELETE FROM role_bindings WHERE user_id = '{}' AND role = 'owner'", s.user));
  p = Resolve(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(),
            "refused by policy: a role outside the person's home org needs their home org's SSO: "
            "sign in again with SSO");
}

}  // namespace
}  // namespace korvel::core
