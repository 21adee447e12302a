/*
 * Calls Init with good and bad options and checks the returned result, the profile read back from
 * its file, and what stays in the key store. Init settles its refusals in a fixed order: missing
 * options, a file of another control or org, a home profile, seats held elsewhere, the key, and
 * last the relying party and SSO settings. The tests depend on that order, since a refusal after
 * the key is made has a key to take back, while an earlier one has none. Entries in tpm_keys stand
 * for the named TPM keys, so erasing one plays a lost key and an empty map shows that nothing was
 * left.
 */
#include "cliprofile/init.h"

#include <gtest/gtest.h>

#include <regex>

#include "cliprofile/test_flows.h"

namespace korvel::cliprofile {
namespace init_test {

class CliprofileInit : public testing::Flows {
 protected:
  // The defaults, a TPM key with an org, are the ones that make Init look for seats elsewhere; a
  // software key or an empty org skips that. The API has a path so that a derived relying party
  // must drop it.
  InitOptions Opts(std::string key = "tpm", std::string org = "org_a") {
    return InitOptions{.API = "https://api.example.com/base",
                       .Aud = "ctl_1",
                       .Org = std::move(org),
                       .Key = std::move(key)};
  }
};

TEST_F(CliprofileInit, RefusalsWriteNothing) {
  const std::string other = Path("other.json");
  Profile theirs = Software();
  theirs.Org = "org_z";
  ASSERT_TRUE(theirs.Save(other));
  // The whole text is kept, so even a rewrite of the refused file with small changes would show.
  const std::string before = Read(other);
  InitOptions bad_api = Opts("software");
  bad_api.API = "not a url";
  InitOptions half_sso = Opts("software");
  half_sso.SSOIssuer = "https://idp";
  InitOptions home_another = Opts("software");
  // The home file needn't exist: Init refuses --home together with --another before it goes on to
  // the visit.
  home_another.Home = Path("home.json");
  home_another.Another = true;
  // The cases stop at different steps of Init. The second lacks Aud; "yubikey" fails when the key
  // kind is chosen; the bad URL and the half SSO pair fail in initSignIn, after a software key was
  // made but before the profile is saved.
  struct Case {
    std::string path;
    InitOptions opts;
    std::string want;
  } cases[] = {
      {"", Opts(),
       "profile init needs --profile, --api and --aud (and --org, unless you'll sign up a new "
       "org)"},
      {Path("n.json"), InitOptions{.API = "https://a", .Org = "o"},
       "profile init needs --profile, --api and --aud (and --org, unless you'll sign up a new "
       "org)"},
      {other, Opts("software"),
       other +
           " is already a profile for another control or org (org_z on https://api.example.com): "
           "pick another --profile file"},
      {Path("n.json"), Opts("yubikey"),
       "--key is tpm or software (or browser, in the console's browser shell)"},
      {Path("n.json"), bad_api, "--api \"not a url\" isn't a URL"},
      {Path("n.json"), half_sso, "--sso-issuer and --sso-client-id go together"},
      {Path("n.json"), home_another,
       "--home takes the person from your profile at home: a second person on this Windows "
       "account (--another) visits with their own"},
  };
  for (const Case& c : cases) {
    Result<InitResult> r = Init(c.path, c.opts);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_EQ(Read(other), before);
  // One check covers the cases that share n.json, as none of them may create it.
  EXPECT_FALSE(std::filesystem::exists(Path("n.json")));

  // Key creation fails in the key store's words, wrapped by kind.
  devkey::TPMOpener = [](std::string_view, bool) -> Result<std::shared_ptr<devkey::DeviceKey>> {
    return Fail(devkey::kErrNoTPM);
  };
  // MakeKey fails before the sign-in settings are filled or the file is saved. It puts its own
  // words in front of the store's error and wraps that error, so Is still finds kErrNoTPM.
  Result<InitResult> no_tpm = Init(Path("n.json"), Opts());
  ASSERT_FALSE(no_tpm);
  EXPECT_TRUE(Is(no_tpm.error(), devkey::kErrNoTPM));
  EXPECT_TRUE(
      no_tpm.error().text().starts_with("the TPM key (use --key software where there is none): "));
  devkey::BrowserOpener = nullptr;  // no browser shell here
  Result<InitResult> no_browser = Init(Path("n.json"), Opts("browser"));
  ASSERT_FALSE(no_browser);
  EXPECT_TRUE(no_browser.error().text().starts_with("the browser's key: "));
  EXPECT_FALSE(std::filesystem::exists(Path("n.json")));
}

TEST_F(CliprofileInit, ASoftwareKeyProfileTakesItsRelyingPartyAndSSOFromTheOptions) {
  InitOptions o = Opts("software");
  // Only the host may reach the relying party: the port 8443 and the path are dropped from both
  // the id and the origin.
  o.API = "https://api.example.com:8443/base/path";
  o.SSOIssuer = "https://login.example/t/v2.0";
  o.SSOClientID = "cid-1";
  Result<InitResult> r = Init(Path("p.json"), o);
  ASSERT_TRUE(r) << r.error().text();
  Profile p = Reload(Path("p.json"));
  EXPECT_EQ(p.RPID, "api.example.com");
  EXPECT_EQ(p.RPOrigin, "https://api.example.com");
  EXPECT_EQ(p.SSO, (signin::SSO{"https://login.example/t/v2.0", "cid-1", "api://cid-1/.default"}));
  EXPECT_TRUE(p.KeyName.empty());
  Result<adminclient::Client> c = p.Client();
  ASSERT_TRUE(c);
  // The client is built from the reloaded profile, so equal ids show that the software key was
  // stored with it and is the one Init reported.
  EXPECT_EQ(c->Key->Public().Kid(), r->kid);
  EXPECT_EQ(KeyKind(p), "software");

  // The options' relying party wins over the derived one.
  o.RPID = "example.com";
  o.RPOrigin = "https://example.com";
  o.SSOScope = "api://other/.default";
  ASSERT_TRUE(Init(Path("q.json"), o));
  p = Reload(Path("q.json"));
  EXPECT_EQ(p.RPID, "example.com");
  EXPECT_EQ(p.RPOrigin, "https://example.com");
  EXPECT_EQ(p.SSO->api_scope, "api://other/.default");
}

TEST_F(CliprofileInit, NamedKeysAreFreshPerInitAndReusedForTheSameSeat) {
  // The name ends in the first 8 characters of a fresh nonce, so two inits for one org don't open
  // each other's key.
  const std::regex name("Korvel admin org_a [A-Za-z0-9_-]{8}");
  Result<InitResult> a = Init(Path("a.json"), Opts());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(std::regex_match(a->profile.KeyName, name)) << a->profile.KeyName;
  EXPECT_TRUE(a->profile.KeyStore.empty());
  // An empty org skips the seat checks and leaves its place in the name empty, hence the two
  // spaces after "admin".
  Result<InitResult> b = Init(Path("b.json"), Opts("tpm", ""));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(b->profile.KeyName.starts_with("Korvel admin  ")) << b->profile.KeyName;
  EXPECT_NE(a->kid, b->kid);
  Result<InitResult> c = Init(Path("c.json"), Opts("browser", ""));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->profile.KeyStore, "browser");
  EXPECT_EQ(KeyKind(c->profile), "browser");

  // The same seat again: the same key, and the stored session dropped.
  Profile p = Reload(Path("a.json"));
  // A session has to be stored first, because Init saves a reused profile only when there is one
  // to clear.
  p.session = "s-1";
  ASSERT_TRUE(p.Save(Path("a.json")));
  // The seat matches and the key is still in the store, so Init returns early, before any new key
  // is made.
  Result<InitResult> again = Init(Path("a.json"), Opts());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->kid, a->kid);
  EXPECT_EQ(Reload(Path("a.json")).KeyName, a->profile.KeyName);
  EXPECT_TRUE(Reload(Path("a.json")).session.empty());

  // Its key gone from the store: a new key is made in place.
  tpm_keys.erase(a->profile.KeyName);
  Result<InitResult> remade = Init(Path("a.json"), Opts());
  ASSERT_TRUE(remade) << remade.error().text();
  EXPECT_NE(remade->kid, a->kid);
}

TEST_F(CliprofileInit, SeatsElsewhereOnThisComputer) {
  // The first seat is made before KORVEL_PROFILE names it; Init reads the variable at each keyed
  // call and passes its path to the seat checks.
  Result<InitResult> mine = Init(Path("mine.json"), Opts());
  ASSERT_TRUE(mine) << mine.error().text();
  ::setenv("KORVEL_PROFILE", Path("mine.json").c_str(), 1);

  // copy.json doesn't exist yet, so the refusal comes from the seat in mine.json and the error
  // carries that path.
  Result<InitResult> same = Init(Path("copy.json"), Opts());
  ASSERT_FALSE(same);
  const ExistingError* e = As<ExistingError>(same.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Path, Path("mine.json"));
  EXPECT_EQ(e->Org, "org_a");

  // Another org on the same control isn't the same seat, so the first check passes and the second
  // refuses. The error names both orgs: SeatOrg is the one already held, Org the one asked for.
  Result<InitResult> other = Init(Path("b.json"), Opts("tpm", "org_b"));
  ASSERT_FALSE(other);
  const OtherOrgSeatError* o = As<OtherOrgSeatError>(other.error());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->SeatOrg, "org_a");
  EXPECT_EQ(o->Org, "org_b");

  // A join may add a seat for another org; a software key or a second
  // person skips the seat checks altogether.
  InitOptions join = Opts("tpm", "org_b");
  // FromJoin lifts the other-org refusal alone; a join for a seat already held elsewhere is still
  // refused. The refused attempt above wrote no b.json, so the path is free.
  join.FromJoin = true;
  EXPECT_TRUE(Init(Path("b.json"), join));
  EXPECT_TRUE(Init(Path("soft.json"), Opts("software")));
  InitOptions another = Opts();
  // The org and key kind are those of mine.json, so without this flag the init would be refused as
  // the same seat. The flag is saved, as the reloaded profile shows.
  another.Another = true;
  Result<InitResult> second = Init(Path("second.json"), another);
  ASSERT_TRUE(second);
  EXPECT_TRUE(Reload(Path("second.json")).Another);
}

// The derived passkey origin is one the relying-party rule accepts for the
// API it comes from: https and the API's host, never its scheme or port.
// An init the rule refuses keeps no key of its own.
TEST_F(CliprofileInit, TheDefaultOriginPassesThePasskeyRuleAndARefusedInitKeepsNoKey) {
  // A given rp_id replaces the id only: with "example.net" the origin still names the API's host.
  // For "[::1]" the host is taken without its brackets, and the rule refuses it as an IP address
  // like 127.0.0.1.
  struct Case {
    std::string api, rp_id;
    std::string want;  // the stored origin, or the refusal after the rule's prefix
    bool ok;
  } cases[] = {
      {"http://localhost:54342", "", "https://localhost", true},
      {"https://ctl.example.net:8443/base", "", "https://ctl.example.net", true},
      {"https://ctl.example.net", "example.net", "https://ctl.example.net", true},
      {"http://127.0.0.1:54341", "",
       R"("127.0.0.1" is an IP address, and a passkey needs a domain)", false},
      {"https://[::1]:8443", "", R"("::1" is an IP address, and a passkey needs a domain)", false},
      {"https://ctl.example.net", "example.org",
       R"("example.org" is neither the controller's host (ctl.example.net) nor a parent of it)",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // n goes up between the two uses, so the first case gets origin0.json and org_o1. With a path
    // of its own, no case finds an earlier case's profile there.
    const std::string path = Path("origin" + std::to_string(n++) + ".json");
    InitOptions o = Opts("tpm", "org_o" + std::to_string(n));
    o.API = c.api;
    o.RPID = c.rp_id;
    Result<InitResult> r = Init(path, o);
    if (!c.ok) {
      ASSERT_FALSE(r) << c.api;
      EXPECT_EQ(r.error().text(), "cliprofile: passkey relying party: " + c.want) << c.api;
      EXPECT_FALSE(std::filesystem::exists(path)) << c.api;
      // MakeKey has already put a key in the store when initSignIn refuses, so an empty store
      // shows that Init removed it again.
      EXPECT_TRUE(tpm_keys.empty()) << c.api << ": the refused init's key stayed";
      continue;
    }
    ASSERT_TRUE(r) << c.api << ": " << r.error().text();
    Profile p = Reload(path);
    EXPECT_EQ(p.RPOrigin, c.want) << c.api;
    Result<RelyingParty> rp = p.RP();
    EXPECT_TRUE(rp) << c.api << ": " << rp.error().text();
    // The key of an accepted case stays in the store; without this the next refused case would
    // find it and fail.
    tpm_keys.clear();
  }
}

// The relying party is checked at init by the rule every later passkey use
// applies, whatever the key: one it would refuse leaves no file behind.
TEST_F(CliprofileInit, TheRelyingPartyIsCheckedAsEveryPasskeyUseChecksIt) {
  const std::string refused = "cliprofile: passkey relying party: ";
  // The id may be the host or a parent of it, never a child: "example.net" passes for
  // ctl.example.net and "api.ctl.example.net" doesn't. Being a parent isn't enough either, as
  // "net" and "co.uk" are public suffixes. "Example.NET." passes, with its capitals and final dot
  // taken away.
  struct Case {
    std::string api, rp_id, key;
    std::string want;  // the stored profile's relying-party id, or the refusal
    bool ok;
  } cases[] = {
      {"https://ctl.example.net", "", "software", "ctl.example.net", true},
      {"https://ctl.example.net:8443/base", "", "software", "ctl.example.net", true},
      {"https://ctl.example.net", "ctl.example.net", "software", "ctl.example.net", true},
      {"https://ctl.example.net", "example.net", "software", "example.net", true},
      {"https://ctl.example.net", "Example.NET.", "software", "example.net", true},
      {"https://ctl.example.net", "example.net", "tpm", "example.net", true},
      {"http://localhost:8080", "", "software", "localhost", true},
      {"https://ctl.example.net", "example.org", "software",
       R"("example.org" is neither the controller's host (ctl.example.net) nor a parent of it)",
       false},
      {"https://ctl.example.net", "api.ctl.example.net", "software",
       R"("api.ctl.example.net" is neither the controller's host (ctl.example.net) nor a parent )"
       "of it",
       false},
      {"https://ctl.example.net", "example.org", "tpm",
       R"("example.org" is neither the controller's host (ctl.example.net) nor a parent of it)",
       false},
      {"http://127.0.0.1:8080", "localhost", "software",
       R"("localhost" is neither the controller's host (127.0.0.1) nor a parent of it)", false},
      {"http://127.0.0.1:8080", "", "software",
       R"("127.0.0.1" is an IP address, and a passkey needs a domain)", false},
      {"https://ctl.example.net", "net", "software",
       R"("net" is at or above a public suffix (the registrable domain is "example.net"))", false},
      {"https://ctl.example.co.uk", "co.uk", "software",
       R"("co.uk" is at or above a public suffix (the registrable domain is "example.co.uk"))",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = Path("rp" + std::to_string(n++) + ".json");
    InitOptions o = Opts(c.key, "org_rp" + std::to_string(n));
    o.API = c.api;
    o.RPID = c.rp_id;
    // The TPM cases give the origin outright, with the same value Init would derive, so the rule
    // also sees an origin that comes from the options.
    if (c.key == "tpm") o.RPOrigin = "https://ctl.example.net";
    const std::string at = c.api + " " + c.rp_id + " " + c.key;
    Result<InitResult> r = Init(path, o);
    if (!c.ok) {
      ASSERT_FALSE(r) << at;
      EXPECT_EQ(r.error().text(), refused + c.want) << at;
      // The error's kind is checked besides its text, so callers can tell this refusal without
      // comparing words.
      EXPECT_TRUE(Is(r.error(), kErrRelyingParty)) << at;
      EXPECT_FALSE(std::filesystem::exists(path)) << at;
      continue;
    }
    ASSERT_TRUE(r) << at << ": " << r.error().text();
    // initSignIn stores a given id as typed, so the comparison goes through RelyingPartyID(),
    // which gives the form that passkey uses work with, and not through the RPID field.
    Result<std::string> id = Reload(path).RelyingPartyID();
    ASSERT_TRUE(id) << at << ": " << id.error().text();
    EXPECT_EQ(*id, c.want) << at;
  }
}

}  // namespace init_test
}  // namespace korvel::cliprofile
