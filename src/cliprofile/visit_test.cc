/*
 * Runs initVisit, Visit and the admin voucher source against in-test controls, sign-in, passkeys
 * and keys. The fixture seeds a signed-in home profile and fills the options for a client org on a
 * second control. Tests of Visit first write visit.json through MakeVisit, then change a file, an
 * option or a fake, and compare error texts along with what the fakes recorded. The table tests
 * put the shared files or fakes back before each case, so one case's change doesn't reach the
 * next.
 */
#include "cliprofile/visit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cliprofile/labels.h"
#include "cliprofile/test_flows.h"
#include "cliprofile/test_home.h"
#include "protocol/home_proof.h"

namespace korvel::cliprofile {
namespace {

using testing::DeletingAuthenticator;
using testing::Sent;

// Plays the home: returns the prepared answer and records the arguments of the latest call, which
// lets a test open the proof that Visit sealed.
class FakeVouchers final : public VoucherSource {
 public:
  Result<VisitVoucher> Voucher(const Context&, std::string_view proof,
                               const json::RawJson& assertion,
                               const protocol::HomeIdentity& who) override {
    calls++;
    last_proof = std::string(proof);
    last_assertion = assertion.text;
    last_who = who;
    return answer;
  }
  Result<VisitVoucher> answer;
  int calls = 0;
  std::string last_proof, last_assertion;
  protocol::HomeIdentity last_who;
};

// Puts the payload in the middle of three dot-separated parts, where a JWT carries its claims. The
// outer parts are fixed, so two tokens differ only in their claims.
std::string Token(std::string_view payload) {
  return "eyJhbGciOiJub25lIn0." + B64UrlEncode(payload) + ".c2ln";
}

// The home profile (home.json, a TPM key, signed in) on the in-test
// control, and the client org's control; visit.json is made by each test.
class VsVisit : public testing::Flows {
 protected:
  // Sets up a state in which a visit succeeds, so each test has to change only what it is about.
  void SetUp() override {
    Flows::SetUp();
    // The number is the seed of the fake TPM key: the test of an accepted visit verifies the proof
    // with the public half of SeededEd25519(7).
    tpm_keys["Korvel admin home"] = 7;
    home_path = Path("home.json");
    Profile home = Seed(home_path, "org_home");
    // Seed makes a profile with a software key. Clearing the seed and naming a key turns it into a
    // TPM profile, which initVisit requires.
    home.seed.clear();
    home.KeyName = "Korvel admin home";
    home.session = "sess_home";
    home.PasskeyID = ToBytes("home-passkey");
    ASSERT_TRUE(home.write(home_path));
    visit_path = Path("visit.json");
    // Both the address and the Aud must differ from the home's, whose Aud is ctl_1; a match in
    // either one is refused.
    opts.API = client_org.URL();
    opts.Aud = "ctl_client";
    opts.Org = "org_client";
    opts.SSOIssuer = "https://login.client.example";
    opts.SSOClientID = "app-1";
    opts.RPID = "localhost";
    opts.RPOrigin = "https://localhost";
    opts.Home = home_path;
    // Wraps passkey: registrations and assertions are still counted on passkey, while deletions
    // are recorded here.
    deleting = std::make_shared<DeletingAuthenticator>(passkey);
    vouchers = std::make_shared<FakeVouchers>();
    // The expiry lies 120,000 ms ahead, two minutes, so the voucher is still good when Visit
    // compares it with the clock.
    vouchers->answer = VisitVoucher{"voucher-env", "trust-doc", UnixMilli(Now()) + 120'000};
    sso->sign_in = signin::Tokens{Token(R"({"iss":"https://login.client.example","sub":"s-1"})"),
                                  "access-1", "refresh-1"};
    visit.Vouchers = vouchers;
    visit.Name = "Ada";
    visit.DeviceName = "laptop";
    // Hands out the same authenticator on each call, so its counts add up over several visits in
    // one test.
    visit.Authenticator = [this]() -> Result<std::shared_ptr<signin::Authenticator>> {
      return deleting;
    };
  }
  // A failed ASSERT in here ends only this helper, not the test that called it.
  void MakeVisit() {
    Result<InitResult> r = initVisit(visit_path, opts);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Passes no callbacks, so these runs also cover a visit without notices.
  Result<adminclient::Response> Run() {
    return Visit(ctx, visit_path, nullptr, nullptr, nullptr, visit);
  }
  // Rewrites a saved profile between two calls, as happens when a file changes after the visit's
  // profile was made.
  void Edit(const std::string& path, const std::function<void(Profile&)>& f) {
    Profile p = Reload(path);
    f(p);
    ASSERT_TRUE(p.write(path));
  }

  testing::FakeControl client_org;
  std::string home_path, visit_path;
  InitOptions opts;
  VisitOptions visit;
  std::shared_ptr<DeletingAuthenticator> deleting;
  std::shared_ptr<FakeVouchers> vouchers;
};

// Covers the three outcomes for the file at the visit's path: created, kept for the same key, and
// refused for another key.
TEST_F(VsVisit, MakesTheVisitsProfileFromTheHome) {
  // The seat names the home file itself, not the link it was given by.
  std::filesystem::create_symlink(home_path, Path("link.json"));
  opts.Home = Path("link.json");
  MakeVisit();
  Profile v = Reload(visit_path);
  EXPECT_EQ(v.Org, "org_client");
  EXPECT_EQ(v.KeyName, "Korvel admin home");
  ASSERT_TRUE(v.Home);
  // The expected path goes through canonical as well, because the temporary folder may itself be
  // reached through a link.
  EXPECT_EQ(*v.Home, (HomeSeat{std::filesystem::canonical(home_path).string(),
                               Reload(home_path).API, "ctl_1", "org_home"}));
  ASSERT_TRUE(v.SSO);
  EXPECT_EQ(v.SSO->issuer, "https://login.client.example");

  // Again with the same key: the file stays, only the session goes.
  Edit(visit_path, [](Profile& p) { p.session = "sess_v"; });
  // Takes the branch for an existing file; the ASSERT in MakeVisit shows that a repeat isn't an
  // error.
  MakeVisit();
  EXPECT_EQ(Reload(visit_path).session, "");
  // A file with another key is refused.
  Edit(visit_path, [](Profile& p) { p.KeyName = "Korvel admin other"; });
  // Only the key's name differs here, with the store unchanged, and that is enough for the
  // refusal.
  Result<InitResult> other = initVisit(visit_path, opts);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), visit_path +
                                      " already holds another key's sign-in for org_client: pick "
                                      "another --profile file");
}

// Each case breaks one condition of initVisit, listed in the order in which the code checks them,
// so the conditions before it still hold and the expected message is the first one reached.
TEST_F(VsVisit, RefusesProfilesAVisitCantMake) {
  struct Case {
    const char* name;
    std::function<void(Profile& home, InitOptions& o)> change;
    std::string want;
  };
  // initVisit's messages show --home as it was given, not the resolved path, so the plain path is
  // expected.
  const std::string h = home_path;
  const Case cases[] = {
      {"no org", [](Profile&, InitOptions& o) { o.Org.clear(); },
       "a visit's profile needs --org: the client org you visit"},
      {"second person", [](Profile& p, InitOptions&) { p.Another = true; },
       h + " is a second person's sign-in on this Windows account (--another): a visit takes "
           "only your own profile at home"},
      {"software key",
       [](Profile& p, InitOptions&) {
         // Undoes what SetUp did to the key: no name, and a 32-byte seed in the file again.
         p.KeyName.clear();
         p.seed = Bytes(32, 7);
       },
       "your profile at home (" + h +
           ") keeps a software key, which never leaves its file: a visit signs in with your key "
           "in the TPM (make your home profile with --key tpm)"},
      {"home without org", [](Profile& p, InitOptions&) { p.Org.clear(); },
       "your profile at home (" + h + ") names no org: sign in at home first"},
      {"client handle", [](Profile&, InitOptions& o) { o.Org = "acme"; },
       "a visit names the client org by its id (org_…), never a handle: ask its Admin for the id "
       "(\"acme\" is a name the client's controller would have to vouch for)"},
      {"home handle", [](Profile& p, InitOptions&) { p.Org = "home-co"; },
       "your profile at home (" + h +
           ") names your org as \"home-co\": a visit needs its id (org_…); a profile from your "
           "invite's join has it"},
      {"same control", [](Profile& p, InitOptions& o) { o.API = p.API; },
       "your profile at home (" + h +
           ") is on this controller already: use it with --org org_client (a visit is to an org "
           "on another instance)"},
      {"same controller id", [](Profile&, InitOptions& o) { o.Aud = "ctl_1"; },
       "your profile at home (" + h +
           ") is on this controller already: use it with --org org_client (a visit is to an org "
           "on another instance)"},
      {"key gone", [](Profile& p, InitOptions&) { p.KeyName = "Korvel admin gone"; },
       "*the key of your profile at home (" + h + ") isn't on this computer: "},
  };
  const std::string original = Read(home_path);
  for (const Case& c : cases) {
    // Starts from the untouched home file, since the case before may have written a changed one.
    Write(home_path, original);
    Profile home = Reload(home_path);
    InitOptions o = opts;
    c.change(home, o);
    ASSERT_TRUE(home.write(home_path));
    Result<InitResult> r = initVisit(visit_path, o);
    ASSERT_FALSE(r) << c.name;
    // A leading "*" marks a text that is compared only at its start, because the key store adds
    // its own reason at the end.
    if (c.want.starts_with("*"))
      EXPECT_TRUE(r.error().text().starts_with(c.want.substr(1))) << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    // A refusal must not leave a half-made profile behind, or the next case would meet an existing
    // file.
    EXPECT_FALSE(std::filesystem::exists(visit_path)) << c.name;
  }
  InitOptions missing = opts;
  // Nothing exists at this path, so canonical fails before a profile is loaded. The system words
  // the reason, so only the start is compared.
  missing.Home = Path("nowhere.json");
  Result<InitResult> r = initVisit(visit_path, missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("your profile at home (--home " + missing.Home + "): "));
}

// Each case makes one of Visit's early checks fail. The counts after the loop show that the
// refusals came before a passkey prompt, an SSO sign-in or a request to the client org.
TEST_F(VsVisit, RefusesBeforeAnyDialog) {
  MakeVisit();
  struct Case {
    const char* name;
    std::function<void(Profile& v, Profile& home, VisitOptions& o)> change;
    std::string want;
  };
  // Unlike initVisit, Visit shows the path stored in the seat, which is the resolved one.
  const std::string h = Reload(visit_path).Home->path;
  const Case cases[] = {
      {"not a visit's profile", [](Profile& v, Profile&, VisitOptions&) { v.Home.reset(); },
       "this profile isn't a visit's: make one with korvel profile init --home <your profile at "
       "home>"},
      {"handle", [](Profile& v, Profile&, VisitOptions&) { v.Org = "acme"; },
       "a visit names both orgs by their ids (org_…): this profile has \"acme\" visiting from "
       "\"org_home\""},
      {"home re-made", [](Profile&, Profile& home, VisitOptions&) { home.Org = "org_new"; },
       "your profile at home (" + h +
           ") no longer holds this profile's key for org_home: make the visit's profile again"},
      {"tech, on a client with tech registration",
       [](Profile&, Profile&, VisitOptions& o) {
         // Kind alone causes the refusal; TechRegister only picks between the two texts.
         o.Kind = "tech";
         o.TechRegister = true;
       },
       "a tech visit doesn't take a voucher: tech connect carries your home's statement (sign in "
       "at home with korvel login, then korvel tech register --org <handle>)"},
      {"tech, on a client without", [](Profile&, Profile&, VisitOptions& o) { o.Kind = "tech"; },
       "a tech visit doesn't take a voucher: tech connect carries your home's statement, and this "
       "client has no tech registration (korvel login --visit admin visits for the console)"},
      {"no home session", [](Profile&, Profile& home, VisitOptions&) { home.session.clear(); },
       "a visit asks your home for a voucher with your sign-in there, and " + h +
           " has none: sign in at home first (korvel login --profile " + h + ")"},
      {"no SSO", [](Profile& v, Profile&, VisitOptions&) { v.SSO.reset(); },
       "a visit signs in with the client org's SSO: make the profile with its --sso-issuer and "
       "--sso-client-id"},
      {"token without nonce", [](Profile&, Profile&, VisitOptions& o) { o.IDToken = "a.b.c"; },
       "--oidc-token goes with the --nonce it was made for"},
      {"nonce without token",
       [](Profile&, Profile&, VisitOptions& o) { o.Nonce = adminclient::NewNonce(); },
       "--oidc-token goes with the --nonce it was made for"},
  };
  // Both files are saved as text, since a case may change either one.
  const std::string visit_file = Read(visit_path), home_file = Read(home_path);
  for (const Case& c : cases) {
    Write(visit_path, visit_file);
    Write(home_path, home_file);
    // The case edits these loaded copies, and both are written back before Visit reads the files
    // itself.
    Profile v = Reload(visit_path), home = Reload(home_path);
    VisitOptions o = visit;
    c.change(v, home, o);
    ASSERT_TRUE(v.write(visit_path));
    ASSERT_TRUE(home.write(home_path));
    Result<adminclient::Response> r = Visit(ctx, visit_path, nullptr, nullptr, nullptr, o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // Counts don't go below zero, so a sum of 0 means that neither kind of prompt took place.
  EXPECT_EQ(passkey->registers + passkey->asserts, 0);
  EXPECT_EQ(sso->sign_ins, 0);
  EXPECT_TRUE(client_org.All().empty());
}

// Follows one accepted visit from the notices through the request and the proof to what is left on
// disk.
TEST_F(VsVisit, AnAcceptedVisitPinsThePasskeyAndKeepsTheRefreshToken) {
  MakeVisit();
  // The three callbacks write to one list, which makes their order visible as well as their
  // arguments.
  std::vector<std::string> told;
  Result<adminclient::Response> r = Visit(
      ctx, visit_path, [&](const std::string& org) { told.push_back("home " + org); },
      [&](const std::string& org) { told.push_back("new " + org); },
      [&](const std::string& iss) { told.push_back("browser " + iss); }, visit);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok);
  // The new passkey must come before the home step, because the proof sent home contains the hash
  // of its registration.
  EXPECT_EQ(told, (std::vector<std::string>{
                      "new org_client", "browser https://login.client.example", "home org_home"}));

  std::vector<Sent> sent = client_org.All();
  ASSERT_FALSE(sent.empty());
  // The last request is the visit; Visit may ask this control for the org's name earlier on.
  const Sent& s = sent.back();
  EXPECT_EQ(s.path, "/v1/admin/auth/visit");
  EXPECT_EQ(s.Member("home_visit"), "\"voucher-env\"");
  EXPECT_EQ(s.Member("home_trust"), "\"trust-doc\"");
  EXPECT_EQ(s.Member("device_name"), "\"laptop\"");
  EXPECT_EQ(
      s.Member("sso"),
      json::Marshal(std::map<std::string, std::string>{{"id_token", sso->sign_in->id_token}}));
  // Kept as the raw member text, because the hash in the proof is compared over exactly these
  // bytes further down.
  const std::string registration = s.Member("registration");
  std::optional<Bytes> made = CredentialID(registration);
  ASSERT_TRUE(made);
  Bytes handle;
  ASSERT_TRUE(json::Unmarshal(s.Member("user_handle"), &handle));
  // The control must get the handle that the authenticator stored for the new passkey.
  EXPECT_EQ(handle, passkey->last_user.id);
  EXPECT_EQ(handle.size(), 16u);

  // The proof to the home binds the new passkey, the two orgs and the nonce.
  std::optional<Bytes> proof_json = B64UrlDecode(vouchers->last_proof);
  ASSERT_TRUE(proof_json);
  Result<protocol::Envelope> env = protocol::ParseEnvelope(*proof_json, 65536);
  ASSERT_TRUE(env);
  // Verifying with the key from seed 7 shows that the proof was signed with the device key shared
  // with the home profile.
  Result<Bytes> body = env->VerifyAs("home-proof", protocol::testing::SeededEd25519(7)->Public());
  ASSERT_TRUE(body);
  Result<protocol::HomeProof> proof = protocol::ParseHomeProof(AsText(*body));
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->home, "org_home");
  EXPECT_EQ(proof->aud, "org_client");
  EXPECT_EQ(proof->passkey, protocol::BodyHash(registration));
  // The SSO fake saw the same nonce that the proof carries, so the sign-in and the proof belong to
  // one visit.
  EXPECT_EQ(proof->nonce, sso->last_nonce);
  // The home assertion was limited to the passkey pinned in the home profile.
  EXPECT_EQ(passkey->last_allow, std::vector<Bytes>{ToBytes("home-passkey")});
  // The identity given to the home comes from the claims of the SSO token, not from the profile.
  EXPECT_EQ(vouchers->last_who, (protocol::HomeIdentity{"https://login.client.example", "s-1"}));

  // Read back from disk: the pin has to survive the call, not just sit in the returned data.
  Profile v = Reload(visit_path);
  EXPECT_EQ(v.PasskeyID, *made);
  EXPECT_EQ(tokens[RefreshFile(visit_path)], "refresh-1");
  // An accepted visit must leave its new passkey in place.
  EXPECT_TRUE(deleting->deleted.empty());
}

// The cases fail at points after the registration: in the sign-in, in reading the token, at the
// home and at the voucher's expiry. Each one must still return its own error first and try to
// remove the passkey.
TEST_F(VsVisit, FailuresAfterThePasskeyRemoveIt) {
  MakeVisit();
  const std::string advice_tail =
      " is still on this computer (Windows didn't delete it): remove it in Settings > Accounts > "
      "Passkeys";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;  // the error's start
    bool refuse_delete = false;
  };
  const Case cases[] = {
      {"SSO fails", [&] { sso->sign_in = Fail("signin: the browser closed"); },
       "signin: the browser closed"},
      {"SSO fails, delete refused", [&] { sso->sign_in = Fail("signin: the browser closed"); },
       "signin: the browser closed; the new passkey for localhost (", true},
      {"token names nobody",
       [&] {
         // The token has an issuer but no subject; one missing claim is enough to refuse it.
         sso->sign_in = signin::Tokens{Token(R"({"iss":"x"})"), "", ""};
       },
       "your sign-in at the client didn't name you (its token has no issuer or subject)"},
      {"home refuses", [&] { vouchers->answer = Fail("no (refused)"); },
       "your home didn't vouch for this visit: no (refused)"},
      {"lapsed voucher",
       [&] {
         // An expiry of 0 stands for an answer that names none, and is treated as lapsed.
         vouchers->answer = VisitVoucher{"v", "t", 0};
       },
       "your home's voucher for this visit lapsed before it was sent (it lasts 2 minutes): run "
       "korvel login again"},
  };
  // Kept aside because some cases overwrite the fake's sign-in.
  const signin::Tokens good = *sso->sign_in;
  for (const Case& c : cases) {
    sso->sign_in = good;
    vouchers->answer = VisitVoucher{"voucher-env", "trust-doc", UnixMilli(Now()) + 120'000};
    // The deletions are cleared along with this flag, so the count below belongs to one case.
    deleting->refuse = c.refuse_delete;
    deleting->deleted.clear();
    c.arrange();
    // The counter runs on over the cases, so the check compares the difference: one new passkey
    // for each run.
    const int made_before = passkey->registers;
    Result<adminclient::Response> r = Run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.name << ": " << r.error().text();
    EXPECT_EQ(passkey->registers, made_before + 1) << c.name;
    // With the delete refused, the advice must close the text that began with the case's own
    // error. Otherwise one deletion has to be on record.
    if (c.refuse_delete) {
      EXPECT_TRUE(r.error().text().ends_with(advice_tail)) << r.error().text();
    } else {
      ASSERT_EQ(deleting->deleted.size(), 1u) << c.name;
    }
  }
  // None of these failures may get as far as the visit request. The path is compared because other
  // requests to this control are allowed.
  for (const Sent& s : client_org.All()) EXPECT_NE(s.path, "/v1/admin/auth/visit");
  // Without a way to delete, the advice stands alone after the error.
  visit.Authenticator = passkey->Source(passkey);
  sso->sign_in = Fail("signin: the browser closed");
  Result<adminclient::Response> r = Run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().ends_with(advice_tail)) << r.error().text();
}

// A control that answers but doesn't accept gives a Response, not an error. The three runs cover a
// refusal with a working delete, a refusal with a failing delete, and another code.
TEST_F(VsVisit, TheClientControlsAnswer) {
  MakeVisit();
  client_org.Answer([](const Sent&) {
    return adminclient::Response{.error = "no such person", .code = "refused"};
  });
  Result<adminclient::Response> r = Run();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->code, "refused");
  EXPECT_EQ(r->error, "no such person");
  // The answer's text stays as the control sent it when the removal worked.
  EXPECT_EQ(deleting->deleted.size(), 1u);

  // Now the removal fails, so the advice is appended to the answer's error after "; ".
  deleting->refuse = true;
  r = Run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->error.starts_with("no such person; the new passkey for localhost (")) << r->error;

  deleting->deleted.clear();
  // A code other than "refused" doesn't trigger the removal, even though the answer isn't ok.
  client_org.Answer(
      [](const Sent&) { return adminclient::Response{.error = "try later", .code = "error"}; });
  r = Run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "try later");
  EXPECT_TRUE(deleting->deleted.empty()) << "an error answer keeps the passkey";
  EXPECT_TRUE(Reload(visit_path).PasskeyID.empty()) << "and doesn't pin it";
  // The sign-in did yield "refresh-1", but a refresh token is kept only after an ok answer.
  EXPECT_TRUE(tokens.empty());
}

// Uses the source that Visit falls back on, against the home's control, and checks how each kind
// of answer is turned into a voucher or an error.
TEST_F(VsVisit, AdminVouchersAsksTheHome) {
  std::shared_ptr<VoucherSource> src = AdminVouchers(home_path);
  const protocol::HomeIdentity who{"https://login.client.example", "s-1"};
  struct Case {
    adminclient::Response answer;
    std::string want;  // error; empty: the voucher
  };
  const Case cases[] = {
      {{.ok = true, .result = {R"({"voucher":"v1","home_trust":"t1","not_after":5})"}}, ""},
      {{.ok = true, .result = {R"({"voucher":"v1"})"}},
       "your home's answer has no voucher and trust doc"},
      {{.error = "unknown command home voucher", .code = "not_found"},
       "your home org's control is older than v0.9.39 and can't vouch for a visit: update your "
       "home's control, then run korvel login again"},
      {{.error = "no such approval", .code = "not_found"}, "no such approval (not_found)"},
      {{.error = "passkey didn't verify", .code = "refused"}, "passkey didn't verify (refused)"},
  };
  for (const Case& c : cases) {
    // The lambda refers to the loop's c, so it is valid for this round only; the next round
    // installs its own.
    control.Answer([&](const Sent&) { return c.answer; });
    Result<VisitVoucher> got = src->Voucher(ctx, "cHJvb2Y", json::RawJson{R"({"id":"a"})"}, who);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->voucher, "v1");
      EXPECT_EQ(got->home_trust, "t1");
      // 5 ms after the epoch is long past, yet the voucher is returned: the source leaves the
      // expiry to Visit.
      EXPECT_EQ(got->not_after, 5);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  std::vector<Sent> sent = control.All();
  ASSERT_FALSE(sent.empty());
  // The requests don't differ between the cases, so looking at the first one is enough.
  EXPECT_EQ(sent[0].path, "/v1/admin/home/voucher");
  // The assertion appears as a nested object and the proof as a string. The org comes from the
  // home profile, since the caller doesn't pass one.
  EXPECT_EQ(
      sent[0].Member("args"),
      R"({"assertion":{"id":"a"},"home_proof":"cHJvb2Y","idp":{"iss":"https://login.client.example","sub":"s-1"},"org":"org_home"})");
  // The profile is read from disk again, which shows that the source saved it after calling.
  EXPECT_GT(Reload(home_path).Ctr, 0u) << "the home profile's counter is kept";
}

}  // namespace
}  // namespace korvel::cliprofile
