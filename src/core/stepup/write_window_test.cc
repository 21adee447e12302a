#include "core/stepup/write_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "core/core.h"
#include "core/people/browser.h"
#include "core/people/session_length.h"
#include "core/people/test_people_fixture.h"
#include "store/db/models_people.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::PeopleFixture;
namespace db = store::db;

constexpr std::string_view kWarp = "https://warp.example.com";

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
    std::string token = B64UrlEncode(RandomBytes(32));
    db::InsertSessionParams p{.id = SessionID(token),
                              .user_id = SeedUser(home),
                              .org_ids = {home},
                              .kid = NewKey(),
                              .amr = {"passkey"},
                              .expires_at = now + 16h,
                              .last_seen = now,
                              .passkey_at = at};
    EXPECT_TRUE(core.DB->Unscoped(
        ctx, [&](store::Tx& tx) -> Status { return db::Do(ctx, tx, db::InsertSession, p); }));
    return token;
  }
  db::Session Row(const std::string& token) {
    db::Session s;
    EXPECT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      s = KORVEL_TRY(db::Do(ctx, tx, db::GetSession, SessionID(token)));
      return Ok();
    }));
    return s;
  }
  void Setting(const std::string& org, std::string_view key, std::string_view json) {
    Sql(fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', '{}')", org,
                    key, json));
  }
  std::string Assertion(std::string_view origin = auth::testing::kTestOrigin) {
    return authn.Assert(RandomBytes(32), {.origin = std::string(origin)});
  }
  auth::testing::SoftAuthenticator authn;
};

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
  std::string org = SeedOrg();
  std::string token = Session(org, Time{});

  // A warp assertion and one that doesn't parse stamp nothing, without error.
  for (const std::string& a : {Assertion(kWarp), std::string("not json")}) {
    ASSERT_TRUE(notePasskey(core, ctx, token, a));
    EXPECT_EQ(Row(token).passkey_at, Time{});
  }
  ASSERT_TRUE(notePasskey(core, ctx, token, Assertion()));
  EXPECT_EQ(Row(token).passkey_at, now);
  EXPECT_EQ(Row(token).passkey_cred, authn.credential_id());
  Result<Time> open = WriteWindowUntil(core, ctx, token, org, "", false);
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
  now += 10min;
  ASSERT_TRUE(notePasskey(core, ctx, token, Assertion()));
  EXPECT_EQ(Row(token).passkey_at, first + 10min);
}

TEST_F(WriteWindowTest, UntilTakesTheShorterOfOrgAndHome) {
  std::string acting = SeedOrg(), home = SeedOrg();
  Setting(acting, "write_window", R"("8h")");
  Setting(home, "write_window", R"("1h")");
  Setting(home, "write_window_browser", R"("15m")");
  Time stamped = now - 10min;
  std::string token = Session(home, stamped);
  struct Case {
    const char* name;
    std::string org, home;
    bool browser;
    std::chrono::minutes want;  // from the stamp
  } cases[] = {
      {"acting org alone", acting, "", false, 8h},
      {"home shorter", acting, home, false, 1h},
      {"home is the acting org", home, home, false, 1h},
      {"browser capped at home", acting, home, true, 15min},
  };
  for (const Case& c : cases) {
    Result<Duration> d = effectiveWindow(core, ctx, c.org, c.home, c.browser);
    ASSERT_TRUE(d) << c.name << ": " << d.error().text();
    EXPECT_EQ(*d, c.want) << c.name;
    Result<Time> until = WriteWindowUntil(core, ctx, token, c.org, c.home, c.browser);
    ASSERT_TRUE(until) << c.name;
    EXPECT_EQ(*until, stamped + c.want) << c.name;
  }
  // A window that ended exactly now, and a session never stamped, have none.
  now = stamped + 1h;
  EXPECT_EQ(*WriteWindowUntil(core, ctx, token, acting, home, false), Time{});
  EXPECT_EQ(*WriteWindowUntil(core, ctx, Session(home, Time{}), acting, "", false), Time{});
  EXPECT_FALSE(WriteWindowUntil(core, ctx, "no-such-token", acting, "", false));
}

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
      {"unknown key", "kid-nobody-has", &ctx, false},
  };
  for (const Case& c : cases) EXPECT_EQ(keyIsBrowser(core, *c.c, c.kid), c.want) << c.name;
}

}  // namespace
}  // namespace korvel::core
