/*
 * Tests the helpers around people: device labels, passkey facts, settings, device requests, the
 * admin check, passkey registration and SSO identity. The pure functions are checked with tables
 * of cases, and the rest run against a seeded store through fixtures. PeopleTest replaces the
 * integrations' Notify with a recorder, so tests can tell whether a notice went out after a commit
 * or was held back by a rollback. PersonProofTest uses a software authenticator and a test token
 * issuer for assertions and ID tokens.
 */
#include "core/identity/people.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/oidc.h"
#include "auth/passkey.h"
#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/test_access_fixture.h"
#include "core/core.h"
#include "core/identity/test_people_fixture.h"
#include "core/org/settings.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::PeopleFixture;

// The label is cut to 64 code points and trimmed again after the cut. 63 letters plus " b" make
// 65, the cut leaves a trailing space, and the result is the 63 letters alone; 62 letters plus "
// b" make exactly 64 and stay whole.
TEST(DeviceLabel, CleansAndCuts) {
  std::string a70(70, 'a'), a64(64, 'a'), a63(63, 'a'), a62(62, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  my\t\tlaptop \u200b ", "my laptop"},
      {a70, a64},
      {a63 + " b", a63},
      {a62 + " b", a62 + " b"},
      {"", ""},
      {" \n\r ", ""},
      {"a\xff"
       "b",
       "ab"},                                                 // invalid byte dropped
      {"\xef\xbb\xbfx\u00a0\u0085y", "x y"},                  // BOM dropped, Latin-1 spaces fold
      {"pc\x01\x7f\ue000!", "pc!"},                           // control and private use
      {"caf\u00e9  \u65e5\u672c", "caf\u00e9 \u65e5\u672c"},  // counted by code points
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceLabel(c.in), c.want) << c.in;
  // Code points, not bytes: 64 two-byte letters fit.
  std::string e64;
  // 65 letters of two bytes are 130 bytes; the wanted 128 bytes are the first 64 letters. A cut by
  // bytes would keep only 32.
  for (int i = 0; i < 65; ++i) e64 += "\u00e9";
  EXPECT_EQ(DeviceLabel(e64), e64.substr(0, 128));
}

TEST(PasskeyFacts, MapAndForms) {
  Bytes aaguid(16);
  // Sixteen different bytes, a0 to af, so a swapped or misplaced byte would show in the hyphenated
  // text.
  for (size_t i = 0; i < 16; ++i) aaguid[i] = static_cast<uint8_t>(0xa0 + i);
  PasskeyFacts f = passkeyFacts(aaguid, true, false, "packed");
  EXPECT_EQ(PasskeyFactsJSON(f),
            R"({"aaguid":"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf","att_fmt":"packed",)"
            R"("attested":true,"backup_eligible":true,"backup_state":false})");
  EXPECT_EQ(PasskeyFactsText(f),
            "map[aaguid:a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf att_fmt:packed attested:true "
            "backup_eligible:true backup_state:false]");

  // What is unknown is left out, not written as null or false: an aaguid that isn't 16 bytes long
  // drops its key, and so does an unset eligible, while an eligible of false is written. Formats
  // "none" and "" both count as not attested.
  struct Case {
    Bytes aaguid;
    std::optional<bool> eligible;
    std::string fmt;
    std::string want;
  } cases[] = {
      {Bytes(15), std::nullopt, "none",
       R"({"att_fmt":"none","attested":false,"backup_state":true})"},
      {{},
       false,
       "",
       R"({"att_fmt":"","attested":false,"backup_eligible":false,"backup_state":true})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PasskeyFactsJSON(passkeyFacts(c.aaguid, c.eligible, true, c.fmt)), c.want);
}

// Only an unset key falls back to "secret_service". A stored value must match exactly, so another
// letter case, a number or text that isn't JSON all give "none". The stored values are JSON texts,
// which is why the quotes belong to them.
TEST(LinuxTokenStore, FromStoredValue) {
  struct Case {
    const char* stored;  // nullptr: unset
    const char* want;
  } cases[] = {
      {nullptr, "secret_service"},
      {R"("secret_service")", "secret_service"},
      {R"("none")", "none"},
      {R"("SECRET_SERVICE")", "none"},
      {"1", "none"},
      {"not json", "none"},
  };
  for (const Case& c : cases) {
    SettingsMap m;
    if (c.stored) m["linux_token_store"] = c.stored;
    EXPECT_EQ(linuxTokenStore(m), c.want) << (c.stored ? c.stored : "unset");
  }
}

// WithClientIP returns a new context, and one that carries no address reads as an empty string.
TEST(ClientIP, CarriedInContext) {
  Context ctx = Context::Background();
  EXPECT_EQ(ClientIP(ctx), "");
  EXPECT_EQ(ClientIP(WithClientIP(ctx, "198.51.100.7")), "198.51.100.7");
}

// Adds a record of the sent notices and a short way to file device requests. notices starts empty
// for each test, because gtest builds a new fixture object every time.
class PeopleTest : public PeopleFixture {
 protected:
  struct Notice {
    std::string org, kind, msg;
  };
  void SetUp() override {
    PeopleFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one has
    // to stop by itself before it uses core.
    if (IsSkipped() || HasFatalFailure()) return;
    // The arguments are views, so each is copied into a string that outlives the call.
    ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view org, std::string_view kind, std::string_view msg) {
          notices.push_back({std::string(org), std::string(kind), std::string(msg)});
        };
  }
  // Runs requestDeviceAsk in its own transaction and tells whether it filed a new request. The
  // default name and the tab in the OS text are untidy on purpose of the checks: the stored row
  // must hold "my laptop" and "Linux 6".
  Result<bool> Ask(const Context& c, std::string_view org, const std::string& kid,
                   std::string_view user, std::string_view name = " my  laptop ") {
    bool made = false;
    Status st = core.DB->InOrg(c, org, [&](store::Tx& tx) -> Status {
      made =
          KORVEL_TRY(requestDeviceAsk(core, c, tx, true, ParsedKey(kid), ParsedPerson(user), name,
                                      "Linux\t6", passkeyFacts({}, std::nullopt, false, "none")));
      return Ok();
    });
    // made was set inside the body, so it counts only when the transaction itself succeeded;
    // otherwise the caller gets the error.
    if (!st) return std::unexpected(st.error());
    return made;
  }
  // 1 new, 0 not new, -1 an error.
  static int Made(const Result<bool>& r) {
    // Reports the error's text at once, and the -1 then fails a comparison with either 0 or 1, so
    // an error can't pass for "not new".
    if (!r) ADD_FAILURE() << r.error().text();
    return r ? (*r ? 1 : 0) : -1;
  }
  std::vector<Notice> notices;
};

TEST_F(PeopleTest, SettingsBytesGivesJSONTexts) {
  OrgID org = SeedOrg();
  Sql(fmt::format(
      "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'require_sso', 'true')", org));
  SettingsMap m;
  ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    m = KORVEL_TRY(settingsBytes(ctx, tx));
    return Ok();
  }));
  // The value is the JSON text of the setting, so a stored true arrives as the four characters
  // "true".
  EXPECT_EQ(m["require_sso"], "true");
  EXPECT_EQ(m.count("session_length"), 1u);  // defaults are there too
}

// An identity is taken per org and whatever its letter case: the user is seeded with capitals and
// asked for in lower case. Marking the user as removed frees the identity again.
TEST_F(PeopleTest, IdentTaken) {
  OrgID org = SeedOrg(), other = SeedOrg();
  std::string id = fmt::format("Ann{}@Example.com", Serial());
  std::string u = SeedUser(org, id).Text();
  std::string lower = id;
  std::ranges::transform(lower, lower.begin(), [](char ch) { return std::tolower(ch); });
  EXPECT_TRUE(*identTaken(core, ctx, org, lower));
  EXPECT_FALSE(*identTaken(core, ctx, other, lower));
  Sql(fmt::format("UPDATE users SET removed_at = now() WHERE id = '{}'", u));
  EXPECT_FALSE(*identTaken(core, ctx, org, id));
}

TEST_F(PeopleTest, PersonLabel) {
  OrgID org = SeedOrg();
  std::string u = SeedUser(org, "bo@example.com").Text();
  std::string name = Value(fmt::format("SELECT display_name FROM users WHERE id = '{}'", u));
  EXPECT_EQ(personLabel(core, ctx, NamedPerson(u)),
            fmt::format("{} (bo@example.com, {})", name, u));
  // A person that can't be found still gets a label holding the id, not an error.
  EXPECT_EQ(personLabel(core, ctx, NamedPerson("usr_missing")), "person usr_missing");
}

TEST_F(PeopleTest, RequestDeviceAskFilesOnceAndTellsAfterCommit) {
  OrgID org = SeedOrg();
  std::string u = SeedUser(org).Text(), kid = NewKey();
  Context c = WithClientIP(ctx, "203.0.113.9");
  EXPECT_EQ(Made(Ask(c, org, kid, u)), 1);
  // Joins the columns into one string so one query checks them all. The last part compares
  // expires_at with the fixture's time plus 24 hours inside the database, and reads "true" when
  // they are equal.
  EXPECT_EQ(Value(fmt::format("SELECT name || '|' || os || '|' || ip || '|' || status || '|' || "
                              "(expires_at = '{}'::timestamptz + interval '24 hours')::text FROM "
                              "admin_devices WHERE org_id = '{}' AND kid = '{}'",
                              TS(now), org, kid)),
            "my laptop|Linux 6|203.0.113.9|pending|true");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "new-device");
  EXPECT_EQ(notices[0].msg,
            fmt::format("{} asks to approve a new device {} (\"my laptop\", Linux 6, from "
                        "203.0.113.9, passkey map[att_fmt:none attested:false "
                        "backup_state:false]); it expires in 24 h",
                        personLabel(core, ctx, NamedPerson(u)), kid));

  // The same pending key again: refreshed, not new, no second notice.
  EXPECT_EQ(Made(Ask(c, org, kid, u, "desk")), 0);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(Value(fmt::format("SELECT name FROM admin_devices WHERE kid = '{}'", kid)), "desk");

  // An approved key, and another person's key: nothing changes.
  std::string approved = NewKey();
  AdminDevice(org, ParsedKey(approved), ParsedPerson(u), "approved");
  EXPECT_EQ(Made(Ask(c, org, approved, u)), 0);
  // The key is still pending for the first person. Another person asking with it gets "not new",
  // and the user_id check below shows the row wasn't handed over.
  EXPECT_EQ(Made(Ask(c, org, kid, SeedUser(org))), 0);
  // Status and name run together: "approved" and the "laptop" of the seeded row. Had the request
  // refreshed the approved row, the name would read "my laptop".
  EXPECT_EQ(
      Value(fmt::format("SELECT status || name FROM admin_devices WHERE kid = '{}'", approved)),
      "approvedlaptop");
  EXPECT_EQ(Value(fmt::format("SELECT user_id FROM admin_devices WHERE kid = '{}'", kid)), u);
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(PeopleTest, RequestDeviceAskTellsNobodyOnRollback) {
  OrgID org = SeedOrg();
  // A dry run still answers 1, as a real request would, so only the missing row and notice show
  // that nothing was kept.
  std::string u = SeedUser(org).Text(), kid = NewKey();
  // A dry run rolls back: no row and no notice.
  EXPECT_EQ(Made(Ask(store::WithDryRun(ctx), org, kid, u)), 1);
  EXPECT_EQ(Count(fmt::format("FROM admin_devices WHERE kid = '{}'", kid)), 0);
  // A later failure of the caller's transaction: no notice either.
  Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The request itself succeeds here and the body fails afterwards, which shows that the notice
    // depends on the commit of the caller's transaction and not on the request's own success.
    KORVEL_TRY(
        requestDeviceAsk(core, ctx, tx, true, ParsedKey(kid), ParsedPerson(u), "pc", "os", {}));
    return std::unexpected(Error::New("later step failed"));
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(Count(fmt::format("FROM admin_devices WHERE kid = '{}'", kid)), 0);
  EXPECT_TRUE(notices.empty());
}

TEST_F(PeopleTest, HoldsAdmin) {
  OrgID org = SeedOrg(), other = SeedOrg();
  std::string admin = SeedUser(org).Text(), owner = SeedUser(org).Text(),
              viewer = SeedUser(org).Text(), ruled = SeedUser(org).Text(),
              elsewhere = SeedUser(other).Text();
  Bind(org, ParsedPerson(admin), "admin");
  Bind(org, ParsedPerson(owner), "owner");
  Bind(org, ParsedPerson(viewer), "viewer");
  // The fourth argument gives this binding a source of its own, "oidc:r1"; such an admin must
  // count like one bound directly.
  Bind(org, ParsedPerson(ruled), "admin", "oidc:r1");
  Bind(other, ParsedPerson(elsewhere), "admin");
  // Owners count as admins and viewers don't. The role must be held in the org of the transaction,
  // so an admin of the other org fails. The actor's prefix matters too: an admin's id after
  // "device:" or with no prefix at all is refused.
  struct Case {
    std::string actor;
    bool want;
  } cases[] = {
      {"operator:local", true}, {"user:" + admin, true},    {"user:" + owner, true},
      {"user:" + ruled, true},  {"user:" + viewer, false},  {"user:" + elsewhere, false},
      {"key:abc", false},       {"device:" + admin, false}, {admin, false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the wanted answer, so a body that never set it would fail the
    // comparison.
    bool got = !c.want;
    ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      got = KORVEL_TRY(holdsAdmin(ctx, tx, c.actor));
      return Ok();
    }));
    EXPECT_EQ(got, c.want) << c.actor;
  }
}

// A credential id can be registered once across people: the second insert uses the same credential
// for another person and must come back as kErrConflict, not as a bare database error.
TEST_F(PeopleTest, InsertPasskeyRefusesARegisteredCredential) {
  OrgID org = SeedOrg();
  std::string a = SeedUser(org).Text(), b = SeedUser(org).Text();
  auth::Credential cred{.ID = RandomBytes(16), .PublicKey = {1, 2, 3}, .AttFmt = "none"};
  auto insert = [&](const std::string& user) {
    return core.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      return insertPasskey(ctx, tx, ParsedPerson(user), cred, "  my\tkey ");
    });
  };
  ASSERT_TRUE(insert(a));
  EXPECT_EQ(Value(fmt::format("SELECT name FROM passkeys WHERE user_id = '{}'", a)), "my key");
  Status again = insert(b);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "conflict: this passkey is already registered");
  EXPECT_TRUE(Is(again.error(), kErrConflict));
}

// Rules r1 and r2 share issuer and client, so four rules give three providers. r3 is inserted
// first but expected second: the order follows the rule ids, not the insertion. Issuer a appears
// twice because its clients c1 and c3 differ, and each scope is built from the client id.
TEST_F(PeopleTest, SSOProvidersOncePerIssuerAndClient) {
  OrgID org = SeedOrg();
  Sql(
      fmt::format("INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) "
                  "VALUES ('{0}', 'r3', 'https://b', 'c2', 'g', 'admin'), "
                  "('{0}', 'r1', 'https://a', 'c1', 'g', 'admin'), "
                  "('{0}', 'r2', 'https://a', 'c1', 'h', 'viewer'), "
                  "('{0}', 'r4', 'https://a', 'c3', 'g', 'admin')",
                  org));
  std::vector<AuthSSO> got;
  ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    got = KORVEL_TRY(SSOProviders(ctx, tx));
    return Ok();
  }));
  EXPECT_EQ(got, (std::vector<AuthSSO>{{"https://a", "c1", "api://c1/.default"},
                                       {"https://b", "c2", "api://c2/.default"},
                                       {"https://a", "c3", "api://c3/.default"}}));
}

// The email wins when anything is left of it after trimming; three blanks count as no email, so
// the user name is used. Either one is trimmed and lower-cased, and with neither the result is
// empty.
TEST(SSOIdent, EmailThenUserName) {
  struct Case {
    std::string email, username, want;
  } cases[] = {
      {" Ann@Example.COM ", "ann.b@corp", "ann@example.com"},
      {"", "\tAnn.B@Corp\n", "ann.b@corp"},
      {"   ", "bob", "bob"},
      {"", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ssoIdent({.Email = c.email, .PreferredUsername = c.username}), c.want) << c.email;
}

class PersonProofTest : public testing::AccessFixture {};

TEST_F(PersonProofTest, AssertionPasskeyFactsOfTheStoredPasskey) {
  OrgID org = SeedOrg();
  auth::testing::SoftAuthenticator known, unknown;
  access.Passkey(SeedUser(org), known, true);
  std::string nonce = B64UrlEncode(RandomBytes(16));
  // The nonce isn't passed on: this call looks up the facts of the passkey the assertion names.
  PasskeyFacts facts = assertionPasskeyFacts(core, ctx, AsBytes(access.Assertion(known, nonce)));
  EXPECT_EQ(facts["att_fmt"], PasskeyFact(std::string("none")));
  EXPECT_EQ(facts["attested"], PasskeyFact(false));
  EXPECT_EQ(facts["backup_eligible"], PasskeyFact(true));
  EXPECT_EQ(facts["backup_state"], PasskeyFact(false));
  // The usual hyphenated form of 16 bytes: 32 hex digits and 4 hyphens.
  EXPECT_EQ(std::get<std::string>(facts["aaguid"]).size(), 36u);
  // Also when the assertion comes as a JSON string holding its JSON.
  std::string wrapped = json::Marshal(access.Assertion(known, nonce));
  EXPECT_EQ(assertionPasskeyFacts(core, ctx, AsBytes(wrapped)), facts);
  // An authenticator whose passkey was never stored, an id that isn't a string, and empty input
  // all give an empty map, since the function returns plain facts and no error.
  for (std::string bad :
       {access.Assertion(unknown, nonce), std::string("{\"id\": 3}"), std::string("")})
    EXPECT_TRUE(assertionPasskeyFacts(core, ctx, AsBytes(bad)).empty()) << bad;
}

TEST_F(PersonProofTest, VerifySSOThroughTheHome) {
  OrgID org = SeedOrg(), home = SeedOrg();
  // Only the home trusts the issuer, and for a group the token lacks: the
  // token still proves the identity.
  sso.Rule(home, "h1", "admins", "admin", false);
  std::string nonce = B64UrlEncode(RandomBytes(16));
  // No token isn't a refusal: the call succeeds and holds no identity, so callers must check both
  // the result and the optional inside it.
  auto none = verifySSO(core, ctx, org, home, "", nullptr, nonce);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());

  auto got = verifySSO(core, ctx, org, home, sso.IDToken("dana", nonce), nullptr, nonce);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Subject, "dana");
  EXPECT_TRUE((*got)->Rules.empty());

  // Without a home, through the org itself, which trusts no issuer.
  auto untrusted =
      verifySSO(core, ctx, org, NamedOrg(), sso.IDToken("dana", nonce), nullptr, nonce);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(Is(untrusted.error(), kErrRefused));
  EXPECT_TRUE(
      untrusted.error().text().starts_with("refused by policy: SSO: auth refused: oidc_issuer"))
      << untrusted.error().text();
  // Same person, org and home as the accepted token above; only the nonce inside the token
  // differs, so the refusal can come from nothing else.
  auto stale = verifySSO(core, ctx, org, home, sso.IDToken("dana", "other-nonce"), nullptr, nonce);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().text().starts_with("refused by policy: SSO: auth refused: oidc_nonce"))
      << stale.error().text();
}

}  // namespace
}  // namespace korvel::core
