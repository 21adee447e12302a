/*
 * Exercises browser console access in two layers. The first tests run on plain values, or on a
 * Core given only its console origins, and touch no database. The later ones build on the people
 * fixture: they write rows with raw SQL, call the code under test and read back settings and audit
 * lines. Refusals are mostly compared by their exact text, so a reworded refusal has to be changed
 * here too. Several database tests run in sequence on one org, each step starting from the value
 * the step before it left.
 */
#include "core/identity/browser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/identity/test_people_fixture.h"
#include "core/service/errors.h"
#include "settings/postures.h"

namespace korvel::core::browser_test {
namespace {

constexpr std::string_view kMain = "https://console.example";
constexpr std::string_view kWarp = "https://warp.example";
// Holds the whole error text, with the 19-character prefix "refused by policy: " that an entry
// refusal carries. The verdict table cuts it off with substr(19), since a verdict's Refuse is the
// bare sentence; another prefix here needs another number there.
constexpr std::string_view kOff =
    "refused by policy: Your org has turned off browser sign-in. Use the Korvel console.";

// Folds success into "ok", so one text comparison covers both the outcome and the wording of a
// refusal.
std::string Err(const Status& st) { return st ? "ok" : st.error().text(); }

// Replaces the whole console configuration without running Check on it, so a test can set up
// origins that Check refuses.
void SetConsole(Core& c, std::vector<std::string> origins, std::string dezu) {
  c.Access.Console = {.origins = std::move(origins), .dezu = std::move(dezu)};
}

// An assertion whose client data carries the origin; the base64url text as given.
std::string Assertion(std::string_view origin, bool padded = false) {
  // The doubled braces are fmt's escape for a single brace. The origin goes in unescaped, so it
  // must hold no quote or backslash.
  std::string cd = B64UrlEncode(fmt::format(R"({{"type":"webauthn.get","origin":"{}"}})", origin));
  // Pads to a multiple of four. With the warp origin the client data is 55 bytes, which is 74
  // characters of unpadded base64url, so two '=' bring it to 76.
  if (padded)
    while (cd.size() % 4 != 0) cd += '=';
  return fmt::format(R"({{"id":"x","response":{{"clientDataJSON":"{}"}}}})", cd);
}

// Each table row runs the whole check and expects its first problem. A warp origin must both be
// listed and have another origin beside it: warp as the lone origin fails on the second, two
// origins without warp fail on the first, and both get the same text.
TEST(ConsoleCheck, Configurations) {
  // The last entry ends in a slash on purpose: the same text as a console origin is still refused
  // for its form, which shows that being listed by the relying party doesn't excuse a malformed
  // origin.
  const std::vector<std::string> rp = {"https://console.example", "https://warp.example",
                                       "https://c.example:8443", "https://console.example/"};
  struct Case {
    std::vector<std::string> origins;
    std::string dezu;
    std::string want;
  } cases[] = {
      {{}, "", "ok"},
      {{"https://console.example", "https://c.example:8443"}, "", "ok"},
      {{"https://console.example", "https://warp.example"}, "https://warp.example", "ok"},
      {{"https://console.example", "https://console.example"},
       "",
       R"(console origin "https://console.example" is listed twice)"},
      {{"https://other.example"},
       "",
       R"(console origin "https://other.example" is not one of rp.origins: a passkey made there wouldn't verify)"},
      {{"https://warp.example"},
       "https://warp.example",
       R"(console warp "https://warp.example" must be one of two or more console origins)"},
      {{"https://console.example", "https://c.example:8443"},
       "https://warp.example",
       R"(console warp "https://warp.example" must be one of two or more console origins)"},
  };
  // Malformed entries, each alone: a path, a capital scheme, another scheme,
  // user information, a query, no host. The port is accepted above.
  for (std::string o :
       {"https://console.example/", "HTTPS://console.example", "http://console.example",
        "https://u@console.example", "https://console.example?q", "https://"})
    EXPECT_EQ(Err(Check(ConsoleOrigins{.origins = {o}, .dezu = ""}, rp)),
              fmt::format(R"(console origin "{}" is not https://<host>)", o));
  for (const Case& tc : cases) {
    ConsoleOrigins co{.origins = tc.origins, .dezu = tc.dezu};
    EXPECT_EQ(Err(Check(co, rp)), tc.want) << fmt::format("{}", fmt::join(tc.origins, " "));
  }
}

// Warp stands first in the list, so Promoted has to skip it and can't just answer the first entry.
TEST(ConsoleOrigins, ListedWarpPromoted) {
  ConsoleOrigins co{.origins = {std::string(kWarp), std::string(kMain)},
                    .dezu = std::string(kWarp)};
  EXPECT_TRUE(Listed(co, kMain));
  EXPECT_FALSE(Listed(co, ""));
  EXPECT_FALSE(Listed(co, "https://other.example"));
  EXPECT_TRUE(IsDezu(co, kWarp));
  EXPECT_FALSE(IsDezu(co, kMain));
  EXPECT_EQ(Promoted(co), kMain);
  // With nothing configured the warp origin and the asked origin are both empty. They must not
  // count as a match, or a request without an Origin header would be taken for a warp one.
  EXPECT_FALSE(IsDezu(ConsoleOrigins{}, ""));
  EXPECT_EQ(Promoted(ConsoleOrigins{}), "");
}

// Covers the accepted shapes (plain, padded, wrapped in a JSON string) and one failure for each
// stage: text that isn't JSON, no clientDataJSON, client data that isn't base64url, and client
// data that decodes to JSON but is an array.
TEST(AssertionOrigin, ReadsTheSignedOrigin) {
  std::string plain = Assertion(kMain);
  std::string padded = Assertion(kWarp, true);
  // Guards the test itself: if the encoded text needed no padding, the padded case would only
  // repeat the plain one.
  ASSERT_NE(padded.find('='), std::string::npos);
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {plain, std::string(kMain)},
      {padded, std::string(kWarp)},
      {boost::json::serialize(boost::json::value(plain)), std::string(kMain)},  // wrapped
      {"not json", ""},
      {R"({"response":{}})", ""},
      {R"({"response":{"clientDataJSON":"!!"}})", ""},
      {fmt::format(R"({{"response":{{"clientDataJSON":"{}"}}}})", B64UrlEncode("[1]")), ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(AssertionOrigin(tc.raw), tc.want) << tc.raw;
}

// Shows the order of precedence: a console origin in the context beats the declared kind, and
// without one the declared kind counts if it is known.
TEST(KeyKind, OriginMakesABrowserKey) {
  Core c;
  SetConsole(c, {std::string(kMain)}, "");
  Context ctx;
  EXPECT_EQ(keyKind(c, ctx, "tpm"), IdentityKeyKind::kTpm);
  EXPECT_EQ(keyKind(c, ctx, "software"), IdentityKeyKind::kSoftware);
  EXPECT_EQ(keyKind(c, ctx, "browser"), IdentityKeyKind::kBrowser);
  // An unknown kind gives none and no error, so the caller records no kind for it.
  EXPECT_EQ(keyKind(c, ctx, "yubikey"), std::nullopt);
  // The result is a new context; ctx itself stays without an origin.
  Context signed_ctx = withSignedOrigin(c, ctx, Assertion(kMain));
  EXPECT_EQ(RequestOrigin(signed_ctx), kMain);
  // The client still declares "tpm", but the signed console origin decides, so a page can't pass
  // its key off as a device key by declaring another kind.
  EXPECT_EQ(keyKind(c, signed_ctx, "tpm"), IdentityKeyKind::kBrowser);
  // An origin that isn't a console origin leaves the context as it was.
  Context other = withSignedOrigin(c, WithOrigin(ctx, "x"), Assertion("https://evil.example"));
  // The earlier origin is neither replaced nor erased. As "x" is no console origin either, the
  // declared kind counts again below.
  EXPECT_EQ(RequestOrigin(other), "x");
  EXPECT_EQ(keyKind(c, other, "tpm"), IdentityKeyKind::kTpm);
}

// The stored value is JSON text, so the quotes belong to it: a bare full is not JSON. Case counts
// too, and whatever isn't exactly one of the levels falls to "off", the strictest one.
TEST(BrowserLevel, DecodesTheStoredValue) {
  EXPECT_EQ(browserLevel(R"("view")"), "view");
  EXPECT_EQ(browserLevel(R"("full")"), "full");
  EXPECT_EQ(browserLevel(R"("FULL")"), "off");
  EXPECT_EQ(browserLevel("full"), "off");
  EXPECT_EQ(browserLevel(""), "off");
}

// Checks the verdict and the two refusals derived from it, for writes and for Owner verbs, against
// one table. Where the verdict doesn't apply, each text is empty and no role is capped.
TEST(BrowserGate, Verdicts) {
  Core c, lone;
  SetConsole(c, {std::string(kWarp), std::string(kMain)}, std::string(kWarp));
  // Check refuses a console whose only origin is warp; it is used here to fix the wording when
  // Promoted has no origin to name.
  SetConsole(lone, {std::string(kWarp)}, std::string(kWarp));
  const std::string warpOff =
      "Your org has turned off early (warp) builds of the console. Use https://console.example or "
      "the Korvel console.";
  const std::string ownerAdmin =
      "org delete is an Owner act, and your org keeps Owner acts out of the browser "
      "(browser_access is admin). Use the Korvel console.";
  const std::string ownerWarp =
      "Owner acts aren't available on warp. Use https://console.example or the Korvel console.";
  const std::string viewWrite =
      "Your org allows reads only in the browser (browser_access is view). Use the Korvel console "
      "for changes.";
  struct Case {
    std::string name;
    const Core* core;
    BrowserRequest req;
    // The function BrowserPolicy hides the struct of the same name, so the type has to be written
    // with the struct keyword.
    struct BrowserPolicy policy;
    bool applies;
    std::string level, refuse, write;
    bool caps;
    std::string owner;
  } cases[] = {
      {"cli key", &c, {"tpm", ""}, {"off", true}, false, "", "", "", false, ""},
      {"unlisted origin",
       &c,
       {"software", "https://x.example"},
       {"off", false},
       false,
       "",
       "",
       "",
       false,
       ""},
      {"tpm key, listed origin",
       &c,
       {"tpm", std::string(kMain)},
       {"full", false},
       true,
       "full",
       "",
       "",
       false,
       ""},
      {"browser key, no origin",
       &c,
       {"browser", ""},
       {"view", false},
       true,
       "view",
       "",
       viewWrite,
       true,
       ownerAdmin},
      {"admin",
       &c,
       {"browser", std::string(kMain)},
       {"admin", false},
       true,
       "admin",
       "",
       "",
       true,
       ownerAdmin},
      {"off",
       &c,
       {"browser", std::string(kMain)},
       {"off", false},
       true,
       "off",
       std::string(kOff.substr(19)),
       "",
       true,
       ownerAdmin},
      {"warp lowers full",
       &c,
       {"browser", std::string(kWarp)},
       {"full", false},
       true,
       "admin",
       "",
       "",
       true,
       ownerWarp},
      {"warp keeps view",
       &c,
       {"browser", std::string(kWarp)},
       {"view", false},
       true,
       "view",
       "",
       viewWrite,
       true,
       ownerWarp},
      {"warp refused",
       &c,
       {"browser", std::string(kWarp)},
       {"full", true},
       true,
       "full",
       warpOff,
       "",
       false,
       ""},
      {"warp refused at off",
       &c,
       {"browser", std::string(kWarp)},
       {"off", true},
       true,
       "off",
       warpOff,
       "",
       true,
       ownerWarp},
      {"warp, no promoted console",
       &lone,
       {"browser", std::string(kWarp)},
       {"full", true},
       true,
       "full",
       "Your org has turned off early (warp) builds of the console. Use the promoted console or "
       "the Korvel console.",
       "",
       false,
       ""},
  };
  // Warp changes the level only when the org lets it in: full with warp allowed becomes admin,
  // while full with warp refused stays full and carries the refusal. When warp is refused and the
  // level is off as well, the warp text wins, because it names an origin to use instead.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    BrowserVerdict v = BrowserGate(*tc.core, tc.req, tc.policy);
    EXPECT_EQ(v.Applies, tc.applies);
    EXPECT_EQ(v.Level, tc.level);
    EXPECT_EQ(v.Refuse, tc.refuse);
    // At off the write refusal is empty although nothing may go on, so Refuse has to be looked at
    // before Write().
    EXPECT_EQ(v.Write(), tc.write);
    // Roles are capped at off, view and admin, and kept at full. Warp with a stored full is capped
    // because its level has been lowered to admin.
    EXPECT_EQ(v.CapsRoles(), tc.caps);
    // On warp the Owner refusal names warp and not the level, even at view. Only a level of full
    // leaves Owner verbs open.
    EXPECT_EQ(OwnerAct(*tc.core, v, tc.req, "org delete"), tc.owner);
  }
}

class BrowserTest : public testing::PeopleFixture {
 protected:
  void SetUp() override {
    PeopleFixture::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // test the override would go on with a fixture that isn't set up.
    if (IsSkipped() || HasFatalFailure()) return;
    core.Access.Console = {.origins = {std::string(kMain), std::string(kWarp)},
                           .dezu = std::string(kWarp)};
  }
  // An org whose id has the public form (the seeded ones don't).
  std::string PublicOrg() {
    // The serial keeps both the handle and the address prefix distinct between orgs: 17 gives
    // handle p17 and, in hex, fd01:11::/48.
    int n = Serial();
    std::string id = NewID("org");
    Sql(
        fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'p{1}');"
                    "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                    "('{0}', 'p{1}', 'Org {1}', 'fd01:{1:x}::/48');"
                    "INSERT INTO generations (org_id) VALUES ('{0}')",
                    id, n));
    return id;
  }
  // Writes the row directly, past the Owner rule, the version compare and the audit line of
  // SetBrowserSetting. The upsert lets a test change one key several times. The JSON goes into a
  // quoted SQL literal, so it must hold no single quote.
  void StoreSetting(std::string_view org, std::string_view key, std::string_view json) {
    Sql(
        fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', '{}') "
                    "ON CONFLICT (org_id, key) DO UPDATE SET value = EXCLUDED.value",
                    org, key, json));
  }
  std::string Stored(std::string_view org, std::string_view key) {
    return Value(
        fmt::format("SELECT value FROM org_settings WHERE org_id = '{}' AND key = '{}'", org, key));
  }
  // Computes the version from the raw settings inside an org transaction. A failed read would
  // leave it empty, and an empty version means no compare, so the expectation below reports the
  // failure.
  std::string Version(std::string_view org) {
    std::string v;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      auto m = KORVEL_TRY(RawSettings(ctx, tx));
      v = settings::Version(m);
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return v;
  }
  // The envelope is the two bytes 7b 7d, which is the text {} that the trust document tests read
  // back.
  void TrustDoc(const std::string& org) {
    Sql(
        fmt::format("INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES "
                    "('{}', 1, '\\x7b7d', 'ctl_test1', 'current')",
                    org));
  }
};

// Reads the policy first with no setting stored, then with both stored, so the defaults and the
// overrides are both seen.
TEST_F(BrowserTest, PolicyFromEffectiveSettings) {
  OrgID org = SeedOrg();
  auto p = BrowserPolicy(core, ctx, org);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Level, "full");  // the standard posture
  EXPECT_FALSE(p->RefuseDezu);
  StoreSetting(org, "browser_access", R"("view")");
  StoreSetting(org, "dezu", R"("refuse")");
  p = BrowserPolicy(core, ctx, org);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Level, "view");
  EXPECT_TRUE(p->RefuseDezu);
}

// The steps form one history: view is stored first, so the refused raise reads "from view to
// full", and the Owner's step then starts from view. Reordering or dropping a step changes the
// expected texts of the later ones.
TEST_F(BrowserTest, SetBrowserSettingRaiseLowerRule) {
  OrgID org = SeedOrg();
  struct Step {
    std::string key, value;
    bool owner;
    std::string want, before, after;
  } steps[] = {
      {"browser_access", R"("view")", false, "ok", "full", "view"},
      {"browser_access", R"("full")", false,
       "refused by policy: only an Owner raises browser_access (from view to full); any Admin may "
       "lower it",
       "", ""},
      {"browser_access", R"("admin")", true, "ok", "view", "admin"},
      {"browser_access", R"("admin")", false, "ok", "admin", "admin"},  // same is no raise
      {"dezu", R"("refuse")", false, "ok", "allow", "refuse"},
      {"dezu", R"("allow")", false,
       "refused by policy: only an Owner allows warp again (decision 573(5)); any Admin may "
       "refuse it",
       "", ""},
      {"dezu", R"("allow")", true, "ok", "refuse", "allow"},
      {"warp", R"("allow")", true, R"(refused by policy: "warp" isn't a browser setting)", "", ""},
      {"require_sso", "true", true, R"(refused by policy: "require_sso" isn't a browser setting)",
       "", ""},
      {"browser_access", R"("most")", true,
       "refused by policy: browser_access is one of off, view, admin, full", "", ""},
      {"dezu", "allow", true, "refused by policy: dezu is one of allow, refuse", "", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key + " " + s.value);
    // The audit count and the stored text are taken before the call, so a refused step can be
    // shown to have left both as they were.
    int64_t lines = AuditLines(org);
    std::string stored = Stored(org, s.key);
    auto r = SetBrowserSetting(
        core, ctx, org,
        {.Key = s.key, .Actor = "user:usr_a", .Value = s.value, .IsOwner = s.owner});
    // An assertion and not an expectation: after a wrong outcome the stored value is off course
    // and the later steps would fail for no reason of their own.
    ASSERT_EQ(r ? "ok" : r.error().text(), s.want);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), kErrRefused));
      EXPECT_EQ(AuditLines(org), lines);
      EXPECT_EQ(Stored(org, s.key), stored);
      continue;
    }
    // Before and after are the decoded values, such as view, while the row read below holds the
    // JSON text with its quotes.
    EXPECT_EQ(r->old_text, s.before);
    EXPECT_EQ(r->new_text, s.after);
    EXPECT_EQ(Stored(org, s.key), s.value);
    // Holds for the step from admin to admin as well: setting the same value still writes one
    // audit line.
    EXPECT_EQ(AuditLines(org), lines + 1);
    // The first step gives: user:usr_a org.set browser_access {"to": "view", "from": "full"}. The
    // comparison includes the order of the keys and the spaces.
    EXPECT_EQ(LastAudit(org, "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
              fmt::format(R"(user:usr_a org.set {} {{"to": "{}", "from": "{}"}})", s.key, s.after,
                          s.before));
  }
}

TEST_F(BrowserTest, SetBrowserSettingComparesTheVersionUnderTheLock) {
  OrgID org = SeedOrg();
  std::string v = Version(org);
  // The refused call changes nothing, so the version read above is still the current one when the
  // threads start.
  auto stale = SetBrowserSetting(
      core, ctx, org,
      {.Key = "browser_access", .Actor = "user:u", .Value = R"("view")", .Version = "v0"});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(),
            "refused by policy: the org's security settings changed since you read them: read them "
            "again (posture show)");
  // Two Admins lower from the same read: the lock orders them, and the
  // second finds the version moved.
  std::atomic<int> ok{0}, moved{0};
  std::vector<std::thread> ts;
  for (std::string_view to : {R"("view")", R"("admin")"})
    ts.emplace_back([&, to] {
      // Both values are lower than full, so no Owner is needed and the version is the only thing
      // that can refuse either thread.
      auto r = SetBrowserSetting(
          core, ctx, org,
          {.Key = "browser_access", .Actor = "user:u", .Value = std::string(to), .Version = v});
      // A failure of another kind raises neither counter, so the counts at the end show it.
      if (r)
        ++ok;
      else if (r.error().text().find("changed since you read them") != std::string::npos)
        ++moved;
    });
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(moved.load(), 1);
}

// Walks the ways a request is taken as coming from a browser (stored key kind, origin in the
// context, declared kind) at level off, then malformed org names, then the other settings.
TEST_F(BrowserTest, EntryRefusal) {
  OrgID org = SeedOrg();
  StoreSetting(org, "browser_access", R"("off")");
  std::string cli = NewKey();
  std::string browser = store::db::qtest::Kid(Serial());
  Sql(fmt::format(
      "INSERT INTO identity_keys (kid, alg, pub, kind) VALUES ('{}', 'ed25519', '\\x01', "
      "'browser')",
      browser));
  // ctx carries no origin and main carries the promoted console; the calls below differ mainly in
  // which of the two they pass.
  Context main = WithOrigin(ctx, std::string(kMain));
  // No org is named, so there is no policy to ask and entry goes on.
  EXPECT_EQ(Err(browserEntryRefused(core, ctx, ParsedKey(cli), "tpm", NamedOrg())), "ok");
  EXPECT_EQ(Err(browserEntryRefused(core, ctx, ParsedKey(cli), "tpm", org)), "ok");
  EXPECT_EQ(Err(browserEntryRefused(core, ctx, ParsedKey(browser), "tpm", org)),
            kOff);  // stored kind wins
  EXPECT_EQ(Err(browserEntryRefused(core, main, ParsedKey(cli), "tpm", org)), kOff);
  // With no origin in the context, the declared kind is enough to make this a browser request.
  EXPECT_EQ(Err(browserEntryRefused(core, ctx, ParsedKey(NewKey()), "browser", org)), kOff);
  Status st = browserEntryRefused(core, main, ParsedKey(cli), "tpm", org);
  EXPECT_TRUE(!st && Is(st.error(), kErrRefused));
  // An org text not of its form: the kind and the origin answer first, then
  // the store's refusal of the text.
  for (std::string named : {std::string("org-x"), std::string("org_not an id"), org.Text() + "!"}) {
    // The three texts fail in different ways: a wrong prefix, characters that don't belong in an
    // id, and a well-formed id with one character too many.
    const NamedOrg as(named);
    // A request that isn't from a browser passes even with a malformed org, so this check can't be
    // relied on to validate the org's text.
    EXPECT_EQ(Err(browserEntryRefused(core, ctx, ParsedKey(cli), "tpm", as)), "ok") << named;
    EXPECT_EQ(Err(browserEntryRefused(core, main, ParsedKey(cli), "tpm", as)),
              "store: an org id is required")
        << named;
    EXPECT_EQ(Err(browserEntryRefused(core, ctx, ParsedKey(browser), "tpm", as)),
              "store: an org id is required")
        << named;
  }

  StoreSetting(org, "browser_access", R"("full")");
  EXPECT_EQ(Err(browserEntryRefused(core, main, ParsedKey(cli), "tpm", org)), "ok");
  StoreSetting(org, "dezu", R"("refuse")");
  // Now both refusals apply to a warp request, and the expected text is the warp one, as in the
  // verdict table.
  StoreSetting(org, "browser_access", R"("off")");
  EXPECT_EQ(Err(browserEntryRefused(core, WithOrigin(ctx, std::string(kWarp)), ParsedKey(cli),
                                    "tpm", org)),
            "refused by policy: Your org has turned off early (warp) builds of the console. Use "
            "https://console.example or the Korvel console.");
}

TEST_F(BrowserTest, PublicTrustDocNeedsADiscoverableOrg) {
  // Both orgs get the same document and differ only in the discoverable setting. Two orgs are
  // needed, because an instance with a single org shows its document whatever the setting says.
  std::string hidden = PublicOrg();
  std::string shown = PublicOrg();
  TrustDoc(hidden);
  TrustDoc(shown);
  StoreSetting(shown, "discoverable", "true");
  EXPECT_EQ(PublicTrustDoc(core, ctx, ParsedOrg(hidden)), std::nullopt);
  auto doc = PublicTrustDoc(core, ctx, ParsedOrg(shown));
  ASSERT_TRUE(doc);
  EXPECT_EQ(std::string(doc->begin(), doc->end()), "{}");
  EXPECT_EQ(PublicTrustDoc(core, ctx, ParsedOrg(PublicOrg())), std::nullopt);  // no document
  // An org id, but not of the form NewID makes.
  EXPECT_EQ(PublicTrustDoc(core, ctx, ParsedOrg("org_" + std::string(26, 'U'))), std::nullopt);
}

// Its own database: the instance holds exactly one org.
class BrowserOneOrgTest : public BrowserTest {};

// The setting is stored as false and not just left out, so the document can only come from the org
// being the only one. A second org in this database would make the test fail.
TEST_F(BrowserOneOrgTest, PublicTrustDocOfTheOnlyOrg) {
  std::string org = PublicOrg();
  TrustDoc(org);
  StoreSetting(org, "discoverable", "false");
  auto doc = PublicTrustDoc(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(doc);
  EXPECT_EQ(std::string(doc->begin(), doc->end()), "{}");
}

}  // namespace
}  // namespace korvel::core::browser_test
