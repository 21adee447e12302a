/*
 * Runs the write window against seeded rows in a test database and a clock the tests move by hand.
 * Tests seed a session with a chosen stamp, call the code under test, and read the row, the
 * refusal text or the audit log back, since a refusal must also leave the right state behind. One
 * fixture works on bare sessions, one on a person complete enough for a whole VerifyWindow call,
 * and one on the two length settings. Many refusals are compared as full texts, so rewording an
 * error means changing the expectation here too.
 */
#include "core/stepup/write_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/test_ids.h"
#include "core/access/test_access_fixture.h"
#include "core/core.h"
#include "core/identity/browser.h"
#include "core/identity/test_people_fixture.h"
#include "core/people/session_length.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/models_people.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::PeopleFixture;
namespace db = store::db;

// Listed among the console's origins and also set as its dezu origin, so what windowCred refuses
// here is the dezu match and not an unknown origin.
constexpr std::string_view kWarp = "https://warp.example.com";

// Values are given as stored, in JSON text with inner quotes; that is why a bare 3 is a case of
// its own. Each row is measured for a browser and for another client, because a bad write_window
// must close both while the browser setting must touch only one.
TEST(WindowLength, FromTheTwoSettings) {
  struct Case {
    const char* name;
    SettingsMap m;
    Duration cli, browser;
  } cases[] = {
      {"defaults", {}, 3h, 3h},
      {"unlisted value closes", {{"write_window", R"("24h")"}}, 0s, 0s},
      {"not a string closes", {{"write_window", "3"}}, 0s, 0s},
      {"browser capped",
       {{"write_window", R"("3h")"}, {"write_window_browser", R"("15m")"}},
       3h,
       15min},
      {"cap never raises",
       {{"write_window", R"("15m")"}, {"write_window_browser", R"("15m")"}},
       15min,
       15min},
      {"none for anyone",
       {{"write_window", R"("0")"}, {"write_window_browser", R"("same")"}},
       0s,
       0s},
      {"browser closed",
       {{"write_window", R"("12h")"}, {"write_window_browser", R"("0")"}},
       12h,
       0s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowLength(c.m, false), c.cli) << c.name;
    EXPECT_EQ(windowLength(c.m, true), c.browser) << c.name;
  }
}

// Sessions here are bare rows: no role, no registered passkey, no device. That is enough for
// stamping and for reading the end of a window, which look at the session row and the settings.
class WriteWindowTest : public PeopleFixture {
 protected:
  void SetUp() override {
    PeopleFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    core.Access.Console = {.origins = {std::string(auth::testing::kTestOrigin), std::string(kWarp)},
                           .dezu = std::string(kWarp)};
  }
  // A session of a new person of home, its window stamped at `at`.
  std::string Session(const std::string& home, Time at) {
    // The caller gets the token while the row holds SessionID(token), the same mapping the code
    // under test applies when it looks a session up.
    std::string token = B64UrlEncode(RandomBytes(32));
    db::InsertSessionParams p{.id = SessionID(token),
                              .user_id = SeedUser(ParsedHome(home)).Text(),
                              .org_ids = {home},
                              .kid = NewKey(),
                              .amr = {"passkey"},
                              .expires_at = now + 16h,
                              .last_seen = now,
                              .passkey_at = at};
    EXPECT_TRUE(core.DB->Unscoped(
        ctx, [&](store::Tx& tx) -> Status { return db::InsertSession(ctx, tx, p); }));
    return token;
  }
  db::Session Row(const std::string& token) {
    db::Session s;
    EXPECT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      s = KORVEL_TRY(db::GetSession(ctx, tx, SessionID(token)));
      return Ok();
    }));
    return s;
  }
  void Setting(std::string_view org, std::string_view key, std::string_view json) {
    Sql(fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', '{}')", org,
                    key, json));
  }
  std::string Assertion(std::string_view origin = auth::testing::kTestOrigin) {
    return authn.Assert(RandomBytes(32), {.origin = std::string(origin)});
  }
  auth::testing::SoftAuthenticator authn;
};

// The wrapped case marshals the assertion once more, giving a JSON string with escaped quotes
// inside. The case {"id":1} is well-formed JSON, so it fails for its shape as an assertion and not
// for its syntax.
TEST_F(WriteWindowTest, WindowCredOfAnAssertion) {
  std::string plain = Assertion();
  struct Case {
    const char* name;
    std::string assertion;
    bool counts;
  } cases[] = {
      {"console origin", plain, true},
      {"wrapped in a JSON string", json::Marshal(plain), true},
      {"warp origin", Assertion(kWarp), false},
      {"not an assertion", "{\"id\":1}", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    std::optional<Bytes> got = windowCred(core, c.assertion);
    EXPECT_EQ(got.has_value(), c.counts) << c.name;
    if (got) {
      EXPECT_EQ(*got, authn.credential_id()) << c.name;
    }
  }
  // Without a configured warp origin that assertion counts like any other.
  core.Access.Console.dezu.clear();
  EXPECT_TRUE(windowCred(core, Assertion(kWarp)));
}

TEST_F(WriteWindowTest, NotePasskeyStampsALiveSession) {
  OrgID org = SeedOrg();
  std::string token = Session(org.Text(), Time{});

  // A warp assertion and one that doesn't parse stamp nothing, without error.
  for (const std::string& a : {Assertion(kWarp), std::string("not json")}) {
    ASSERT_TRUE(notePasskey(core, ctx, token, a));
    EXPECT_EQ(Row(token).passkey_at, Time{});
  }
  ASSERT_TRUE(notePasskey(core, ctx, token, Assertion()));
  EXPECT_EQ(Row(token).passkey_at, now);
  EXPECT_EQ(Row(token).passkey_cred, authn.credential_id());
  Result<Time> open = WriteWindowUntil(core, ctx, token, org, std::nullopt, false);
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(*open, now + 3h);

  // Stamping again keeps the later time and credential.
  auth::testing::SoftAuthenticator other;
  Time first = now;
  now += 10min;
  ASSERT_TRUE(notePasskey(core, ctx, token, other.Assert(RandomBytes(32))));
  EXPECT_EQ(Row(token).passkey_at, now);
  EXPECT_EQ(Row(token).passkey_cred, other.credential_id());

  // A revoked session is left alone.
  Sql(fmt::format("UPDATE sessions SET revoked_at = now() WHERE id = '{}'", SessionID(token)));
  // The clock moves again so that a wrongful stamp would differ: it would read first + 20min,
  // while the row must still say first + 10min.
  now += 10min;
  ASSERT_TRUE(notePasskey(core, ctx, token, Assertion()));
  EXPECT_EQ(Row(token).passkey_at, first + 10min);
}

// Three settings drive four cases. For the browser at home, the acting org allows 8h, the home's
// 1h is capped to 15 minutes, and the shorter, 15 minutes, wins.
TEST_F(WriteWindowTest, UntilTakesTheShorterOfOrgAndHome) {
  OrgID acting = SeedOrg(), home = SeedOrg();
  Setting(acting, "write_window", R"("8h")");
  Setting(home, "write_window", R"("1h")");
  Setting(home, "write_window_browser", R"("15m")");
  // Ten minutes back is less than the shortest length of 15 minutes, so each case still finds an
  // open window.
  Time stamped = now - 10min;
  std::string token = Session(home.Text(), stamped);
  struct Case {
    const char* name;
    std::string org, home;
    bool browser;
    std::chrono::minutes want;  // from the stamp
  } cases[] = {
      {"acting org alone", acting.Text(), "", false, 8h},
      {"home shorter", acting.Text(), home.Text(), false, 1h},
      {"home is the acting org", home.Text(), home.Text(), false, 1h},
      {"browser capped at home", acting.Text(), home.Text(), true, 15min},
  };
  for (const Case& c : cases) {
    Result<Duration> d =
        effectiveWindow(core, ctx, ParsedOrg(c.org), ParsedHome(c.home), c.browser);
    ASSERT_TRUE(d) << c.name << ": " << d.error().text();
    EXPECT_EQ(*d, c.want) << c.name;
    Result<Time> until =
        WriteWindowUntil(core, ctx, token, ParsedOrg(c.org), ParsedHome(c.home), c.browser);
    ASSERT_TRUE(until) << c.name;
    // The end is counted from the stamp and not from the call: with 1h it lies 50 minutes ahead of
    // now.
    EXPECT_EQ(*until, stamped + c.want) << c.name;
  }
  // A window that ended exactly now, and a session never stamped, have none.
  now = stamped + 1h;
  // At stamp plus 1h the end equals now, and only a later end counts as open.
  EXPECT_EQ(*WriteWindowUntil(core, ctx, token, acting, ParsedHome(home), false), Time{});
  EXPECT_EQ(*WriteWindowUntil(core, ctx, Session(home.Text(), Time{}), acting, std::nullopt, false),
            Time{});
  // An unknown token is an error and not the zero time, so a caller can tell it from a closed
  // window.
  EXPECT_FALSE(WriteWindowUntil(core, ctx, "no-such-token", acting, std::nullopt, false));
}

// Two things make a request count as a browser's: the key's stored kind, or an origin on the
// console's list, which counts even with a tpm key. A key without a row, sent without an origin,
// isn't a browser.
TEST_F(WriteWindowTest, KeyIsBrowser) {
  auto key = [&](std::string_view kind) {
    std::string kid = store::db::qtest::Kid(Serial());
    Sql(
        fmt::format("INSERT INTO identity_keys (kid, alg, pub, kind) VALUES ('{}', 'ed25519', "
                    "'\\x01', '{}')",
                    kid, kind));
    return kid;
  };
  std::string browser = key("browser"), tpm = key("tpm");
  Context from_console = WithOrigin(ctx, std::string(auth::testing::kTestOrigin));
  Context from_elsewhere = WithOrigin(ctx, "https://other.example");
  struct Case {
    const char* name;
    std::string kid;
    const Context* c;
    bool want;
  } cases[] = {
      {"browser key", browser, &ctx, true},
      {"tpm key", tpm, &ctx, false},
      {"tpm key from a console page", tpm, &from_console, true},
      {"tpm key from an unlisted origin", tpm, &from_elsewhere, false},
      {"unknown key", store::db::qtest::Kid(Serial()), &ctx, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keyIsBrowser(core, *c.c, ParsedKey(c.kid)), c.want) << c.name;
}

// A person of org with a passkey and an approved-looking session whose
// window opened at `opened` with that passkey.
class VerifyWindowTest : public testing::AccessFixture {
 protected:
  // The passkey registered here is what passkeyIsTheirs finds, and the binding makes admin the
  // role a plain pass returns. The trust rule adds nothing until a test sends a token whose groups
  // meet it; then it grants viewer.
  void SetUp() override {
    AccessFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    kid = NewKey();
    sso.TrustRule(ParsedOrg(org), "r1", "staff", "viewer");
    user = SeedUser(ParsedHome(org));
    Bind(ParsedOrg(org), ParsedPerson(user), "admin");
    AdminDevice(ParsedOrg(org), ParsedKey(kid), ParsedPerson(user), "approved");
    access.Passkey(ParsedPerson(user), authn);
  }
  // The defaults describe a window that passes, so a test names only the facts it changes.
  struct SessionOpts {
    std::vector<std::string> orgs;  // empty: {org}
    std::optional<Time> opened;     // empty: five minutes ago
    // An engaged but empty value isn't the default: it stores an empty credential id, while
    // nullopt stores authn's.
    std::optional<Bytes> cred;      // empty: authn's
    std::string sso_sub;            // signed in with SSO as this subject
    std::string user;               // empty: the fixture's person
  };
  // Inserts the row directly instead of signing in and calling notePasskey, which lets a test pick
  // stamps and credentials that a real proof wouldn't give.
  std::string Open(SessionOpts o = {}) {
    std::string token = B64UrlEncode(RandomBytes(32));
    db::InsertSessionParams p{.id = SessionID(token),
                              .user_id = o.user.empty() ? user : o.user,
                              .org_ids = o.orgs.empty() ? std::vector{org} : o.orgs,
                              .kid = kid,
                              .amr = {"passkey"},
                              .expires_at = now + 16h,  // signed in just now
                              .last_seen = now,
                              .passkey_at = o.opened.value_or(now - 5min),
                              .passkey_cred = o.cred ? *o.cred : authn.credential_id()};
    if (!o.sso_sub.empty()) {
      p.sso_issuer = sso.idp.base();
      p.sso_subject = o.sso_sub;
    }
    EXPECT_TRUE(core.DB->Unscoped(
        ctx, [&](store::Tx& tx) -> Status { return db::InsertSession(ctx, tx, p); }));
    return token;
  }
  Result<WindowPass> Check(const std::string& token, std::string_view verb = "device revoke",
                           std::string_view sso = "", std::string_view in = "") {
    return VerifyWindow(core, ctx, token, ParsedKey(kid), ParsedOrg(in.empty() ? org : in), verb,
                        false, sso);
  }
  // Tells a refusal that ended the window, Time{}, from one that left it open; the error alone
  // doesn't say which it was.
  Time OpenedAt(const std::string& token) {
    Time t;
    EXPECT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      t = KORVEL_TRY(db::GetSession(ctx, tx, SessionID(token))).passkey_at;
      return Ok();
    }));
    return t;
  }
  static std::string Needed(std::string_view reason) {
    return fmt::format("step-up required: {}: a passkey is needed (decision 571)", reason);
  }
  // A pass gives the empty text, which lets a table hold "" for cases that must succeed.
  static std::string Text(const Result<WindowPass>& r) { return r ? "" : r.error().text(); }

  auth::testing::SoftAuthenticator authn;
  std::string org, user, kid;
};

TEST_F(VerifyWindowTest, ALiveWindowCarriesItsFacts) {
  std::string token = Open();
  Result<WindowPass> r = Check(token);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Roles, std::vector<Role>{Role::kAdmin});
  EXPECT_EQ(r->Win.Age, 5min);
  EXPECT_EQ(r->Win.Length, 3h);
  EXPECT_EQ(r->Win.Cred, authn.credential_id());
  EXPECT_EQ(OpenedAt(token), now - 5min);  // a pass leaves the window as it was

  // The write that rode the window carries its facts in its audit line; a
  // detail that isn't an object is left as it is.
  Context rode = WithWindow(ctx, r->Win);
  ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Audit(rode, tx, "user:" + user, "device.revoke", "dev_1");
    Audit(rode, tx, "user:" + user, "device.revoke", "dev_2", std::vector<int>{1, 2});
    return Ok();
  }));
  EXPECT_EQ(LastAudit(ParsedOrg(org), "detail::text"), "[1, 2]");
  std::string fp = HexEncode(Sha256(authn.credential_id())).substr(0, 16);
  // The 3h length is 10800 seconds and the five-minute age 300. The keys come in jsonb's order,
  // shorter names first, whatever order they were written in.
  EXPECT_EQ(
      Value(fmt::format("SELECT detail::text FROM audit WHERE org_id = '{}' AND subject = 'dev_1'",
                        org)),
      fmt::format(
          R"({{"via": "window", "window_s": 10800, "passkey_fp": "{}", "passkey_age_s": 300}})",
          fp));

  // A browser is capped by the org's browser setting.
  access.Setting(ParsedOrg(org), "write_window_browser", R"("15m")");
  Result<WindowPass> b =
      VerifyWindow(core, ctx, token, ParsedKey(kid), ParsedOrg(org), "device revoke", true, "");
  ASSERT_TRUE(b) << b.error().text();
  // The stamp is five minutes old, so the session is still inside the cap; the length reported is
  // the cap and not the org's 3h.
  EXPECT_EQ(b->Win.Length, 15min);
}

TEST_F(VerifyWindowTest, NoLiveWindow) {
  OrgID strict = SeedOrg();
  access.Setting(strict, "security_posture", R"("strict")");
  Bind(strict, ParsedPerson(user), "owner");  // an outside person acts there as a direct Owner
  struct Case {
    const char* name;
    SessionOpts session;
    std::string in;  // empty: the fixture's org
  } cases[] = {
      {"never stamped", {.opened = Time{}}, ""},
      {"exactly one length ago", {.opened = now - 3h}, ""},
      {"strict posture has none", {.orgs = {strict.Text()}}, strict.Text()},
  };
  // The three causes share one refusal: a missing stamp has a huge age, a stamp of exactly 3h
  // meets age >= len, and a zero length refuses at any age.
  for (Case& c : cases) {
    Result<WindowPass> r = Check(Open(c.session), "device revoke", "", c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrStepUpRequired)) << c.name;
    EXPECT_EQ(r.error().text(), Needed("no live write window in this org")) << c.name;
  }
  // Just inside the length it is live.
  EXPECT_TRUE(Check(Open({.opened = now - 3h + 1us})));
  // A session refusal passes through unchanged.
  Result<WindowPass> other =
      VerifyWindow(core, ctx, Open(), ParsedKey("kotherkeyaaaaaaaaaaaaaaaaaa"), ParsedOrg(org),
                   "device revoke", false, "");
  // The key differs from the one the session was opened with, so the call is refused while
  // resolving the session, before the window's own checks and without the step-up error that would
  // send a client for a ticket.
  EXPECT_EQ(Text(other), "refused by policy: the session belongs to another device key");
}

// Both verbs belong to one window class, whose label opens the refusal. Either org can ask for the
// passkey; a home set to "ride" can't undo the acting org's "ask".
TEST_F(VerifyWindowTest, AWindowClassThatAsks) {
  const std::string asks = Needed("Resuming or restoring a device always asks a passkey here");
  struct Case {
    const char* name;
    std::string verb;
    const char* acting_value;  // nullptr: not set
    const char* home_value;
    std::string want;  // "" passes
  } cases[] = {
      {"rides by default", "device resume", nullptr, nullptr, ""},
      {"acting org asks", "device restore", R"("ask")", nullptr, asks},
      {"home org asks", "device resume", nullptr, R"("ask")", asks},
      {"home rides, acting asks", "device resume", R"("ask")", R"("ride")", asks},
      {"another verb rides", "device revoke", R"("ask")", R"("ask")", ""},
  };
  for (const Case& c : cases) {
    // Fresh orgs and a fresh person for each case, so that a setting of one row can't reach the
    // next.
    OrgID home = SeedOrg();
    std::string person = SeedUser(home).Text();
    OrgID in = SeedOrg();
    // A direct Owner of the acting org acts there without its home's SSO.
    Bind(in, ParsedPerson(person), "owner");
    // The person is new and doesn't own authn's passkey, so the session carries this key's id;
    // otherwise the ownership check would refuse the cases meant to pass.
    auth::testing::SoftAuthenticator key;
    access.Passkey(ParsedPerson(person), key);
    if (c.acting_value) access.Setting(in, "window_device_resume", c.acting_value);
    if (c.home_value) access.Setting(home, "window_device_resume", c.home_value);
    std::string token = Open({.orgs = {in.Text()}, .cred = key.credential_id(), .user = person});
    Result<WindowPass> r = Check(token, c.verb, "", in);
    EXPECT_EQ(Text(r), c.want) << c.name;
    if (r) {
      EXPECT_EQ(r->Roles, std::vector<Role>{Role::kOwner}) << c.name;
    }
  }
}

TEST_F(VerifyWindowTest, APasskeyNoLongerTheirsEndsTheWindow) {
  auth::testing::SoftAuthenticator theirs;
  access.Passkey(SeedUser(ParsedHome(org)), theirs);
  struct Case {
    const char* name;
    Bytes cred;
  } cases[] = {
      {"another person's passkey", theirs.credential_id()},
      {"a passkey that is gone", RandomBytes(16)},
      {"no credential", {}},
  };
  // A wrong owner, a failed lookup and an empty id take different ways through passkeyIsTheirs and
  // must end alike: the same refusal and a cleared stamp.
  for (const Case& c : cases) {
    std::string token = Open({.cred = c.cred});
    EXPECT_EQ(Text(Check(token)), Needed("the passkey that opened the window is no longer yours"))
        << c.name;
    EXPECT_EQ(OpenedAt(token), Time{}) << c.name;
  }
}

TEST_F(VerifyWindowTest, SSOPeopleSendAFreshToken) {
  sso.Link(ParsedPerson(user), "u1");
  // The session remembers u1, which later decides which of the person's linked identities a token
  // may come from.
  std::string token = Open({.sso_sub = "u1"});

  Result<WindowPass> none = Check(token);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrWindowSSO));
  EXPECT_EQ(none.error().text(),
            "step-up required: the write window needs a fresh access token from your "
            "organization (decision 202)");
  EXPECT_EQ(OpenedAt(token), now - 5min);  // asking for a token doesn't end the window

  // A token of another identity fails the re-check, which ends the window.
  sso.Link(ParsedPerson(user), "u2");
  // u2 is linked to the same person, so the token fails only because the session was opened as u1.
  // The missing token above kept the stamp; a wrong one clears it.
  Result<WindowPass> wrong = Check(token, "device revoke", sso.Token("u2", R"(["none"])"));
  EXPECT_EQ(Text(wrong),
            "refused by policy: step-up SSO: the token is for another of this person's identities "
            "than the one the session signed in with");
  EXPECT_EQ(OpenedAt(token), Time{});

  // A fresh token that grants nothing new passes.
  token = Open({.sso_sub = "u1"});
  // This runs on a new session, as the last refusal cleared the old one's stamp. The groups here
  // don't meet the rule for staff, so admin stays the only role.
  Result<WindowPass> ok = Check(token, "device revoke", sso.Token("u1", R"(["none"])"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Roles, std::vector<Role>{Role::kAdmin});

  // One whose group now meets the org's rule grants viewer: a role gained
  // since the last passkey asks for a new one.
  Result<WindowPass> gained = Check(token, "device revoke", sso.Token("u1"));
  // Sent without the groups argument, the token meets the rule. Viewer is lower than admin and
  // still ends the window, since the test is whether the session already held the role.
  EXPECT_EQ(Text(gained), Needed("you hold viewer here since your last passkey"));
  EXPECT_EQ(OpenedAt(token), Time{});

  // A direct Owner with identities needs no token.
  Bind(ParsedOrg(org), ParsedPerson(user), "owner");
  Result<WindowPass> owner = Check(Open({.sso_sub = "u1"}));
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(owner->Roles, (std::vector<Role>{Role::kAdmin, Role::kOwner}));
}

TEST_F(VerifyWindowTest, LockSessionEndsTheWindowInEachOrg) {
  OrgID second = SeedOrg();
  Bind(second, ParsedPerson(user), "owner");  // an outside person acts there as a direct Owner
  std::string token = Open({.orgs = {org, second.Text()}});
  ASSERT_TRUE(Check(token));
  ASSERT_TRUE(LockSession(core, ctx, token, "user:" + user));
  EXPECT_EQ(OpenedAt(token), Time{});
  for (const OrgID& o : {ParsedOrg(org), second}) {
    // The subject is the person and not the session or token, and the detail is empty; doubled
    // braces are fmt's way to write single ones.
    EXPECT_EQ(LastAudit(o, "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
              fmt::format("user:{} session.lock {} {{}}", user, user))
        << o.Text();
    EXPECT_EQ(Text(Check(token, "device revoke", "", o)),
              Needed("no live write window in this org"))
        << o.Text();
  }
  EXPECT_FALSE(LockSession(core, ctx, "no-such-token", "user:" + user));
}

TEST_F(VerifyWindowTest, LockSessionKeepsTheLockWhenAnAuditFails) {
  // org_gone is listed in the session but never seeded, which makes its audit line fail while the
  // one for org can be written.
  std::string token = Open({.orgs = {org, "org_gone"}});
  Status st = LockSession(core, ctx, token, "user:" + user);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("the window ended, but its audit in org_gone failed: "))
      << st.error().text();
  // The lock must hold although the call reports an error, and the failure in one org doesn't stop
  // the line in the other.
  EXPECT_EQ(OpenedAt(token), Time{});
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb"), "session.lock");
}

class SetWriteWindowTest : public PeopleFixture {
 protected:
  // Returns the stored JSON text with its quotes, or "-" without a row, so a test can tell an
  // unset key from a stored value.
  std::string Stored(std::string_view org, std::string_view key) {
    return Value(fmt::format(
        "SELECT coalesce((SELECT value::text FROM org_settings WHERE org_id = '{}' AND key = "
        "'{}'), '-')",
        org, key));
  }
};

TEST_F(SetWriteWindowTest, RefusalsBeforeTheOrgIsRead) {
  OrgID org = SeedOrg();
  struct Case {
    std::string key, value, want;
  } cases[] = {
      {"session_length", R"("1h")", "session_length isn't a write window setting"},
      {"write_window", R"("2h")", "write_window is one of 0, 15m, 1h, 3h, 8h, 12h"},
      {"write_window", "3", "write_window is one of 0, 15m, 1h, 3h, 8h, 12h"},
      {"write_window_browser", R"("1h")", "write_window_browser is one of 0, 15m, same"},
  };
  for (const Case& c : cases) {
    // The caller may loosen and sends write_window's default as from, so neither of those rules is
    // behind the refusal: key and value are judged first. The list in the text follows the order
    // of the allowed values.
    Result<WindowChange> r =
        SetWriteWindow(core, ctx, org, {.key = c.key, .value = c.value}, "3h", "user:u", true);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().text(), "refused by policy: " + c.want);
  }
  EXPECT_EQ(AuditLines(org), 0);
}

TEST_F(SetWriteWindowTest, CompareAndSetOnWhatTheCallerRead) {
  OrgID org = SeedOrg();
  // The steps share one org and build on each other: a change leaves the value that the next step
  // for that key must send as from, so they can't be reordered freely.
  struct Step {
    const char* name;
    std::string key, from, to;
    bool owner;
    std::string want;  // the refusal after "refused by policy: ", or "" for a change
  } steps[] = {
      {"no from", "write_window", "", R"("1h")", false,
       "write_window is 3h now: send the value you read with --from 3h, so a change never lands "
       "on one you didn't see"},
      {"stale from", "write_window", "8h", R"("1h")", false,
       "write_window is 3h now, not 8h: read it again (korvel org settings) and send that with "
       "--from"},
      {"admin tightens", "write_window", "3h", R"("1h")", false, ""},
      {"admin may not loosen", "write_window", "1h", R"("8h")", false,
       "only an Owner loosens write_window (from 1h to 8h); any Admin may tighten it"},
      {"the same value again", "write_window", "1h", R"("1h")", false, ""},
      {"owner loosens", "write_window", "1h", R"("12h")", true, ""},
      {"browser default is same", "write_window_browser", "same", R"("15m")", false, ""},
      {"browser loosening", "write_window_browser", "15m", R"("same")", false,
       "only an Owner loosens write_window_browser (from 15m to same); any Admin may tighten it"},
  };
  for (const Step& s : steps) {
    int64_t lines = AuditLines(org);
    std::string before = Stored(org, s.key);
    Result<WindowChange> r =
        SetWriteWindow(core, ctx, org, {.key = s.key, .value = s.to}, s.from, "user:u", s.owner);
    if (!s.want.empty()) {
      ASSERT_FALSE(r) << s.name;
      EXPECT_EQ(r.error().text(), "refused by policy: " + s.want) << s.name;
      EXPECT_EQ(Stored(org, s.key), before) << s.name;
      EXPECT_EQ(AuditLines(org), lines) << s.name;
      continue;
    }
    ASSERT_TRUE(r) << s.name << ": " << r.error().text();
    std::string to(json::Parse(s.to)->as_string());
    EXPECT_EQ(r->before, s.from) << s.name;
    EXPECT_EQ(r->after, to) << s.name;
    EXPECT_EQ(Stored(org, s.key), s.to) << s.name;
    // Setting 1h over 1h still writes a line, from 1h to 1h. "to" comes before "from" because
    // jsonb puts shorter keys first.
    EXPECT_EQ(LastAudit(org, "verb || ' ' || subject || ' ' || detail::text"),
              fmt::format(R"(org.set {} {{"to": "{}", "from": "{}"}})", s.key, to, s.from))
        << s.name;
  }
}

TEST_F(SetWriteWindowTest, AnUnlistedStoredValueReadsAsClosed) {
  OrgID org = SeedOrg();
  Sql(fmt::format(
      R"(INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'write_window', '"24h"'))",
      org));
  // The caller may loosen, so what refuses is the stale from: the stored text is 24h, but the
  // value in force is 0 and that is what must be sent.
  Result<WindowChange> r = SetWriteWindow(
      core, ctx, org, {.key = "write_window", .value = R"("1h")"}, "24h", "user:u", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "refused by policy: write_window is 0 now, not 24h: read it again (korvel org "
            "settings) and send that with --from");
  // From the closed window, any listed value loosens.
  EXPECT_FALSE(SetWriteWindow(core, ctx, org, {.key = "write_window", .value = R"("15m")"}, "0",
                              "user:u", false));
  // Equal positions are no loosening, so an Admin can set "0" over the unlisted value.
  EXPECT_TRUE(SetWriteWindow(core, ctx, org, {.key = "write_window", .value = R"("0")"}, "0",
                             "user:u", false));
}

TEST_F(SetWriteWindowTest, ASentVersionMustBeCurrent) {
  OrgID org = SeedOrg();
  // Computed before the insert below, this is the version of an org with nothing set, and so it
  // goes stale.
  std::string version = settings::Version({});
  Sql(fmt::format(
      R"(INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'session_length', '"8h"'))",
      org));
  // from is right here, since write_window still has its default; another setting changed, and the
  // version covers that too.
  Result<WindowChange> stale = SetWriteWindow(
      core, ctx, org, {.key = "write_window", .value = R"("1h")", .version = version}, "3h",
      "user:u", false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(),
            "refused by policy: the org's security settings changed since you read them: read "
            "them again (posture show)");
  std::string now_version = settings::Version({{"session_length", R"("8h")"}});
  // The version is rebuilt from the stored key and its JSON text, quotes included, and the same
  // write then passes.
  EXPECT_TRUE(SetWriteWindow(core, ctx, org,
                             {.key = "write_window", .value = R"("1h")", .version = now_version},
                             "3h", "user:u", false));
}

}  // namespace
}  // namespace korvel::core
