/*
 * Tests a passkey sign-in from the sealed request to the stored rows. The fixture seeds an org and
 * people, and its helpers build a request around a nonce, seal it with the device key, verify and
 * decode it, and hand the result to SignIn. A test sets up roles, settings and SSO rules before
 * that call, then checks the answer or the error and what the database holds. An ID token has to
 * be made after the request, because it carries that request's nonce. Notices reach the tests
 * through a fake integration that appends to a list shared under a mutex.
 */
#include "core/entry/signin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "auth/testing/authenticator.h"
#include "base/test_ids.h"
#include "core/access/test_access_fixture.h"
#include "core/identity/browser.h"
#include "core/identity/homeask.h"
#include "core/people/session_length.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
using namespace std::chrono_literals;
using auth::testing::SoftAuthenticator;
using testing::DeviceKey;

using testing::Notice;

// gtest makes a new fixture object for each test, so home and notices don't carry over from one
// test to the next. Cases looped inside one test do share them, which is why some loops seed their
// own org or clear the notices.
class SignInTest : public testing::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // A skip or a fatal failure in the base SetUp only leaves that function, so this one has to
    // look for itself; going on would seed an org on a core that may not be set up.
    if (IsSkipped() || HasFatalFailure()) return;
    home = SeedOrg();
    // The hook captures this, so it may run only while the fixture lives. Kind and message arrive
    // as views and are copied into strings, since a view needn't outlive the call.
    ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view org, std::string_view kind, std::string_view msg) {
          std::lock_guard l(mu);
          notices.push_back({std::string(org), std::string(kind), std::string(msg)});
        };
  }

  // A person of home (empty: none) with one passkey and one computer.
  struct Who {
    std::string user;
    // Held through a unique_ptr, so a Who can be moved but not copied; the helpers take it by
    // reference and case tables keep pointers.
    std::unique_ptr<SoftAuthenticator> authn;
    DeviceKey dev;
  };
  Who Person(std::string_view of, std::string_view passkey_alg = "ES256",
             std::string_view key_alg = "es256") {
    // The two algorithms are independent: one is the passkey's, the other the device key's. No
    // role is given here, so a person with neither a Bind nor a matching SSO rule is refused, as
    // the roleless person in TheNamedOrg is.
    Who w{SeedUser(ParsedHome(of)).Text(),
          std::make_unique<SoftAuthenticator>(std::string(passkey_alg)), access.Device(key_alg)};
    access.Passkey(ParsedPerson(w.user), *w.authn, false);
    return w;
  }
  // A passkey sign-in request of w to org, its assertion made at origin.
  SignInReq Req(Who& w, std::string_view org,
                std::string_view origin = auth::testing::kTestOrigin) {
    SignInReq r;
    // Assigns the base part alone, which brings the nonce and the other common fields. It has to
    // come first, because the assertion below is made over r.nonce.
    static_cast<protocol::ReqCommon&>(r) = access.Common(w.dev, "admin-signin", NamedOrg(org));
    r.auth = {.kind = "passkey", .assertion = {access.Assertion(*w.authn, r.nonce, origin)}};
    // This is the kind the request claims. What gets recorded can differ: a console or warp origin
    // in the assertion makes it "browser", as AWarpAssertionOpensNoWriteWindow checks.
    r.key_kind = "tpm";
    // Untidy on purpose: outer spaces and a tab, which OpensEachOrgOnceAndStoresOnlyTheTokensID
    // expects to find stored as "work laptop".
    r.device_name = "  work\tlaptop ";
    r.device_os = "linux";
    return r;
  }
  // r sealed by w's key, verified, decoded and signed in, as the admin API
  // passes it on.
  Result<SignInResp> Run(Who& w, const SignInReq& r, std::string_view origin = "",
                         bool dry_run = false) {
    // Seal hands back the sealed bytes here beside the verified form, and they go into the context
    // as the device proof.
    std::string raw;
    protocol::Verified v = KORVEL_TRY(access.Seal(w.dev, "admin-signin", r, &raw));
    SignInReq body;
    // Decodes the verified body instead of reusing r, so SignIn sees just what survived the trip
    // through JSON.
    KORVEL_TRY(json::Unmarshal(AsText(v.Body), &body));
    // The same address is expected in the ip column of the filed admin device.
    Context c = WithDeviceProof(WithClientIP(ctx, "192.0.2.10"), Bytes(raw.begin(), raw.end()));
    // This origin belongs to the request's context and is separate from the one Req puts into the
    // assertion. Empty leaves the context without one.
    if (!origin.empty()) c = WithOrigin(c, std::string(origin));
    if (dry_run) c = store::WithDryRun(c);
    return SignIn(core, c, v, body);
  }
  // The count comes back as text, so callers compare it with "0" or "1". Rows that a test inserted
  // by hand count too.
  std::string Sessions(const std::string& user) {
    return Value(fmt::format("SELECT count(*) FROM sessions WHERE user_id = '{}'", user));
  }
  // Looks the row up by SessionID(token), since the token itself isn't what the table stores. A
  // missing row fails the EXPECT but still returns a default Session, so the comparisons that
  // follow run on and fail as well.
  db::Session Row(const std::string& token) {
    db::Session s;
    EXPECT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      s = KORVEL_TRY(db::GetSession(ctx, tx, SessionID(token)));
      return Ok();
    }));
    return s;
  }
  // Takes mu itself, so a caller must not already hold it: std::mutex can't be locked twice by one
  // thread. The kinds keep the order in which the notices came.
  std::vector<std::string> Kinds() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const Notice& n : notices) out.push_back(n.kind);
    return out;
  }
  std::string DeviceStatus(const std::string& org, const std::string& kid) {
    return Value(fmt::format("SELECT status FROM admin_devices WHERE org_id = '{}' AND kid = '{}'",
                             org, kid));
  }

  // The org id as text; calls that want a typed id go through ParsedOrg(home).
  std::string home;
  // Guards notices, which the hook writes and the tests read.
  std::mutex mu;
  std::vector<Notice> notices;
};

TEST_F(SignInTest, APasskeyIsAlwaysRequired) {
  Who w = Person(home);
  Bind(ParsedOrg(home), ParsedPerson(w.user), "owner");
  // "Passkey" is here to show that the match is exact in case, and the empty string that a missing
  // kind isn't taken as a passkey.
  for (std::string kind : {"oidc", "", "Passkey"}) {
    SignInReq r = Req(w, home);
    // Req's valid assertion stays in the request, so the kind alone decides. The ID token is made
    // for this request's own nonce, which leaves no stale token to blame for the refusal.
    r.auth.kind = kind;
    r.auth.id_token = sso.IDToken("alice", r.nonce);
    auto got = Run(w, r);
    ASSERT_FALSE(got) << kind;
    EXPECT_EQ(got.error().text(),
              "refused by policy: a passkey is required to sign in (decision 182); the "
              "organization's SSO goes alongside it, in sso");
  }
  // One check after the loop covers the three runs, as they share one key and one person: a
  // refusal here records neither the key nor a session.
  EXPECT_EQ(Count(fmt::format("FROM identity_keys WHERE kid = '{}'", w.dev.kid)), 0);
  EXPECT_EQ(Sessions(w.user), "0");
}

TEST_F(SignInTest, OpensEachOrgOnceAndStoresOnlyTheTokensID) {
  // Runs the whole flow once per pair of passkey and device key algorithms, with a new home org
  // and person each time.
  for (auto [pk, key] : {std::tuple{"ES256", "es256"}, std::tuple{"EdDSA", "ed25519"}}) {
    SCOPED_TRACE(pk);
    OrgID mine = SeedOrg();
    Who w = Person(mine, pk, key);
    // Three direct Owner roles open with the passkey alone. The Viewer role in d, outside the
    // home, needs SSO, so the session should cover three orgs and report the fourth.
    OrgID b = SeedOrg(), c = SeedOrg(), d = SeedOrg();
    // Bound out of id order; the home also comes in as the home.
    Bind(c, ParsedPerson(w.user), "owner");
    Bind(mine, ParsedPerson(w.user), "owner");
    Bind(d, ParsedPerson(w.user), "viewer");
    Bind(b, ParsedPerson(w.user), "owner");
    auto got = Run(w, Req(w, mine));
    ASSERT_TRUE(got) << got.error().text();

    // 32 random bytes are 256 bits; at 6 bits a character, unpadded base64url needs 43 characters.
    EXPECT_EQ(got->session.size(), 43u);
    EXPECT_EQ(B64UrlDecode(got->session)->size(), 32u);
    // Searching for the token as an id finds nothing: the row is keyed by what SessionID derives
    // from it.
    EXPECT_EQ(Count(fmt::format("FROM sessions WHERE id = '{}'", got->session)), 0);
    db::Session s = Row(got->session);
    EXPECT_EQ(s.user_id, w.user);
    EXPECT_EQ(s.kid, w.dev.kid);
    std::vector<std::string> want{mine.Text(), b.Text(), c.Text()};
    // The ids are made at run time, so their order can't be written down; sorting gives the order
    // the row is expected to keep.
    std::ranges::sort(want);
    EXPECT_EQ(s.org_ids, want);
    EXPECT_EQ(s.amr, (std::vector<std::string>{"hwk", "user-verified"}));
    EXPECT_EQ(s.expires_at, now + 16h);
    EXPECT_EQ(s.last_seen, now);
    EXPECT_EQ(s.passkey_at, now);
    EXPECT_EQ(s.passkey_cred, w.authn->credential_id());
    // No ID token came with the request, so the three SSO columns stay null.
    EXPECT_FALSE(s.sso_issuer || s.sso_subject || s.sso_at);
    EXPECT_EQ(Sessions(w.user), "1");

    // The answer lists the opened orgs in the same order as the session row.
    std::vector<std::string> opened;
    for (const OrgSession& o : got->orgs) opened.push_back(o.org);
    EXPECT_EQ(opened, s.org_ids);
    // An org that can't open is reported with a reason and doesn't fail the sign-in, as long as
    // another org opens.
    ASSERT_EQ(got->needs.size(), 1u);
    EXPECT_EQ(got->needs[0],
              (SignInNeed{d.Text(), HandleOf(d), "sso",
                          "a role outside the person's home org needs their home org's SSO"}));
    // These are the roles in the org the request named, not a union over the opened orgs.
    EXPECT_EQ(got->roles, std::optional<std::vector<Role>>({Role::kOwner}));
    EXPECT_EQ(got->expires_at, now + 16h);
    EXPECT_EQ(got->home_org, mine.Text());
    EXPECT_FALSE(got->sso);
    EXPECT_EQ(got->home_linux_token_store, "secret_service");
    // An Owner is offered no SSO providers.
    EXPECT_TRUE(got->home_sso.empty());

    // The key is recorded with the counter, and filed as a pending admin
    // device at home with its cleaned name and the passkey's facts.
    EXPECT_EQ(Value(fmt::format("SELECT kind || ' ' || ctr_hwm FROM identity_keys WHERE kid = '{}'",
                                w.dev.kid)),
              "tpm 0");
    EXPECT_EQ(got->admin_device, "pending");
    // A textual AAGUID is 36 characters long, 32 hex digits and 4 hyphens, so checking the length
    // shows the hyphenated form without fixing a value.
    EXPECT_EQ(Value(fmt::format("SELECT name || '|' || os || '|' || ip || '|' || "
                                "(passkey->>'att_fmt') || '|' || (passkey->>'backup_eligible') || "
                                "'|' || length(passkey->>'aaguid') FROM admin_devices WHERE "
                                "org_id = '{}' AND kid = '{}'",
                                mine, w.dev.kid)),
              "work laptop|linux|192.0.2.10|none|false|36");
    // Each opened org gets an audit line of its own. Doubled braces are fmt's escape for the
    // single braces of the JSON.
    for (const std::string& org : s.org_ids)
      EXPECT_EQ(LastAudit(ParsedOrg(org),
                          "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
                fmt::format(R"(user:{} user.signin {} {{"amr": ["hwk", "user-verified"], "sso": )"
                            R"(false, "roles": ["owner"]}})",
                            w.user, w.dev.kid));
    // The org that stayed closed hears nothing of the sign-in.
    EXPECT_EQ(AuditLines(d), 0);
  }
}

TEST_F(SignInTest, TheNamedOrg) {
  Who w = Person(home);
  // Different roles in the two orgs let the answer's roles show which org was taken as the named
  // one.
  Bind(ParsedOrg(home), ParsedPerson(w.user), "admin");
  OrgID other = SeedOrg();
  Bind(other, ParsedPerson(w.user), "owner");

  // A handle works as the name just as an org id does; most requests here pass the id.
  auto by_handle = Run(w, Req(w, HandleOf(other)));
  ASSERT_TRUE(by_handle) << by_handle.error().text();
  EXPECT_EQ(by_handle->roles, std::optional<std::vector<Role>>({Role::kOwner}));
  // The device is filed at home, and the named org shows the home's word.
  EXPECT_EQ(by_handle->admin_device, "pending");
  EXPECT_EQ(DeviceStatus(home, w.dev.kid), "pending");

  // No org named: the home, here, is the named org.
  auto unnamed = Run(w, Req(w, ""));
  ASSERT_TRUE(unnamed) << unnamed.error().text();
  // The same person and computer now get Admin instead of Owner, because with no org named the
  // home's roles are the ones answered.
  EXPECT_EQ(unnamed->roles, std::optional<std::vector<Role>>({Role::kAdmin}));
  EXPECT_EQ(unnamed->admin_device, "pending");

  auto unknown = Run(w, Req(w, "no-such-handle"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "refused by policy: no org \"no-such-handle\" on this controller");

  // A named org that doesn't open: roles stay null and nothing is filed.
  OrgID stranger = SeedOrg();
  // A new person with a new key, since w's computer is already filed as pending and would hide
  // whether this sign-in filed anything.
  Who z = Person(home);
  Bind(ParsedOrg(home), ParsedPerson(z.user), "admin");
  auto closed = Run(z, Req(z, stranger));
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_FALSE(closed->roles.has_value());
  EXPECT_EQ(closed->admin_device, "none");
  // The count isn't narrowed to one org, so it also shows that the home filed nothing, although z
  // holds a role there.
  EXPECT_EQ(Count(fmt::format("FROM admin_devices WHERE kid = '{}'", z.dev.kid)), 0);

  Who homeless = Person("");
  Bind(other, ParsedPerson(homeless.user), "owner");
  auto none = Run(homeless, Req(homeless, ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "refused by policy: name the org you sign in to (org): this person has no home org");
  // The refusal leaves no trace of the key, so the named sign-in that follows starts from the same
  // state.
  EXPECT_EQ(Count(fmt::format("FROM identity_keys WHERE kid = '{}'", homeless.dev.kid)), 0);
  EXPECT_EQ(Sessions(homeless.user), "0");
  // Named, a person without a home signs in where they are a direct Owner.
  auto named = Run(homeless, Req(homeless, other));
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->home_org, "");

  // Has a home but no binding anywhere, which is a different refusal from having no home.
  Who nobody = Person(home);
  auto roleless = Run(nobody, Req(nobody, home));
  ASSERT_FALSE(roleless);
  EXPECT_EQ(roleless.error().text(), "refused by policy: the user has no role in any org");
  EXPECT_EQ(Sessions(nobody.user), "0");
}

TEST_F(SignInTest, RevokedDeviceAndReplayedCounter) {
  Who w = Person(home);
  Bind(ParsedOrg(home), ParsedPerson(w.user), "admin");
  // The key and its revoked row are seeded directly, so the very first sign-in already meets the
  // revocation.
  access.RecordKey(ParsedKey(w.dev.kid), "tpm");
  AdminDevice(ParsedOrg(home), ParsedKey(w.dev.kid), ParsedPerson(w.user), "revoked");
  auto got = Run(w, Req(w, home));
  ASSERT_FALSE(got);
  // The error answers to both the specific and the general sentinel, so callers that only look for
  // a refusal catch it as well.
  EXPECT_TRUE(Is(got.error(), kErrDeviceRevoked)) << got.error().text();
  EXPECT_TRUE(Is(got.error(), kErrRefused));
  EXPECT_EQ(Sessions(w.user), "0");

  Who v = Person(home);
  Bind(ParsedOrg(home), ParsedPerson(v.user), "admin");
  SignInReq first = Req(v, home);
  ASSERT_TRUE(Run(v, first));
  SignInReq again = Req(v, home);
  // Changed before Run seals the request, so the signature covers the repeated counter and the
  // counter is what gets refused.
  again.ctr = first.ctr;
  auto replay = Run(v, again);
  ASSERT_FALSE(replay);
  // This refusal is a protocol error rather than a policy one. The fatal check comes first because
  // the next line dereferences the pointer.
  ASSERT_NE(As<protocol::ProtoError>(replay.error()), nullptr) << replay.error().text();
  EXPECT_EQ(As<protocol::ProtoError>(replay.error())->Detail, "counter already used");
  // The one session is the first sign-in's; the repeated counter added none.
  EXPECT_EQ(Sessions(v.user), "1");
}

TEST_F(SignInTest, RequireSSOAtHomeSparesOnlyADirectOwner) {
  access.Setting(ParsedOrg(home), "require_sso", "true");
  // Both people have the same home and the same setting over them, so their role is the only thing
  // that tells the two outcomes apart.
  Who admin = Person(home), owner = Person(home);
  Bind(ParsedOrg(home), ParsedPerson(admin.user), "admin");
  Bind(ParsedOrg(home), ParsedPerson(owner.user), "owner");
  auto refused = Run(admin, Req(admin, home));
  // When no org opens at all, the needs come back as the text of an error and not as a list in a
  // successful answer.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("refused by policy: this sign-in opens no org: {} needs sso (the org "
                        "requires SSO)",
                        HandleOf(ParsedOrg(home))));
  EXPECT_EQ(Sessions(admin.user), "0");
  auto opened = Run(owner, Req(owner, home));
  ASSERT_TRUE(opened) << opened.error().text();
}

TEST_F(SignInTest, SSORefusalsBeforeTheToken) {
  OrgID other = SeedOrg();
  sso.Rule(ParsedOrg(home), "r1", "staff", "admin", false);
  // One person for each reason to refuse: an Owner in another org, someone with an Owner bind
  // waiting, someone without a home, and someone whose computer the home hasn't approved yet.
  Who owner_elsewhere = Person(home), pending = Person(home), homeless = Person(""),
      new_key = Person(home);
  Bind(other, ParsedPerson(owner_elsewhere.user), "owner");
  Bind(ParsedOrg(home), ParsedPerson(pending.user), "admin");
  // A waiting "owner-bind" approval is enough to be treated like an Owner, although the only role
  // bound is Admin. Doubled braces are fmt escapes.
  Sql(
      fmt::format("INSERT INTO approvals (id, org_id, kind, subject, requested_by) VALUES "
                  "('apr_p1', '{}', 'anchor-use', '{{\"purpose\": \"owner-bind\", \"user\": "
                  "\"{}\"}}', 'user:x')",
                  home, pending.user));
  Bind(ParsedOrg(home), ParsedPerson(homeless.user), "admin");
  Bind(other, ParsedPerson(new_key.user), "admin");
  core::ports::testing::FakeHome(core).HomeSource = [](const Context&) {
    return std::string("signed");
  };
  const std::string owner_text =
      "refused by policy: an Owner never links SSO (decision 460): sign in with your passkey "
      "alone, and work day to day as an Admin seat with SSO";
  struct Case {
    // A pointer, because a Who can't be copied into the table.
    Who* who;
    std::string org;
    std::string want;
  } cases[] = {
      {&owner_elsewhere, home, owner_text},
      {&pending, home, owner_text},
      {&homeless, home,
       "refused by policy: this person has no home org to sign in with SSO through: re-invite "
       "them"},
      {&new_key, other.Text(),
       fmt::format("refused by policy: Sign in to {} once on this device: its SSO approves the "
                   "device there, and then it counts here and in every org you work in",
                   HandleOf(ParsedOrg(home)))},
  };
  for (Case& c : cases) {
    SignInReq r = Req(*c.who, c.org);
    // The subject is built from the user id, so no two cases share an SSO identity and a refusal
    // can't come from a clash.
    r.sso = SSOProof{sso.IDToken("sub-" + c.who->user, r.nonce)};
    auto got = Run(*c.who, r);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
    // The token was sent, yet the identity must not be linked by a sign-in that is refused.
    EXPECT_EQ(Count(fmt::format("FROM user_identities WHERE user_id = '{}'", c.who->user)), 0);
    EXPECT_EQ(Sessions(c.who->user), "0");
  }
}

TEST_F(SignInTest, SSOOpensRuleRolesAndLinksTheIdentity) {
  OrgID tech_org = SeedOrg(), gone_org = SeedOrg();
  // The token made further down satisfies the "staff" rules of home and tech_org but not the
  // "contractors" rule of gone_org, so one sign-in keeps a rule role, gains one and loses one.
  sso.Rule(ParsedOrg(home), "r1", "staff", "admin", false);
  sso.Rule(tech_org, "r3", "staff", "tech", false);
  sso.Rule(gone_org, "r2", "contractors", "viewer", false);
  Who w = Person(home);
  // Roles an earlier SSO sign-in gave.
  Bind(ParsedOrg(home), ParsedPerson(w.user), "admin", "oidc-rule:r1");
  // gone_org gets a rule role and a direct one, so the test can tell that only the rule's is taken
  // away.
  Bind(gone_org, ParsedPerson(w.user), "viewer", "oidc-rule:r2");
  Bind(gone_org, ParsedPerson(w.user), "requester");

  auto bare = Run(w, Req(w, home));
  ASSERT_FALSE(bare);
  // The message names gone_org alone, although the person also holds a rule-given Admin role at
  // home.
  EXPECT_EQ(bare.error().text(), fmt::format("refused by policy: this sign-in opens no org: {} "
                                             "needs sso (a role outside the person's home org "
                                             "needs their home org's SSO)",
                                             HandleOf(gone_org)));

  // An older session covering tech_org: the role gained there needs a new passkey.
  Sql(fmt::format(
      "INSERT INTO sessions (id, user_id, org_ids, kid, amr, expires_at, last_seen, "
      "passkey_at) VALUES ('old-{0}', '{0}', ARRAY['{1}'], '{2}', ARRAY['hwk'], now() + "
      "interval '1 hour', now(), now())",
      w.user, tech_org, w.dev.kid));
  SignInReq r = Req(w, home);
  r.sso = SSOProof{sso.IDToken("alice", r.nonce)};
  auto got = Run(w, r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->sso);
  EXPECT_EQ(got->roles, std::optional<std::vector<Role>>({Role::kAdmin}));
  db::Session s = Row(got->session);
  // The token doesn't verify in gone_org: it opens through its direct role,
  // and its rule role is gone.
  std::vector<std::string> want{home, tech_org.Text(), gone_org.Text()};
  std::ranges::sort(want);
  EXPECT_EQ(s.org_ids, want);
  // The session remembers which identity opened it, by issuer and subject together.
  EXPECT_EQ(s.sso_issuer, sso.idp.base());
  EXPECT_EQ(s.sso_subject, "alice");
  EXPECT_EQ(s.sso_at, now);
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(role || ':' || source, ',' ORDER BY role) FROM "
                              "role_bindings WHERE user_id = '{}' AND org_id = '{}'",
                              w.user, gone_org)),
            "requester:direct");
  // A binding that a rule gave carries the rule's id in its source, which is how it is told apart
  // from a direct one.
  EXPECT_EQ(Value(fmt::format("SELECT role || ':' || source FROM role_bindings WHERE user_id = "
                              "'{}' AND org_id = '{}'",
                              w.user, tech_org)),
            "tech:oidc-rule:r3");
  // The older session had a fresh passkey time; gaining a role in an org it covers sets that time
  // back to the epoch.
  EXPECT_EQ(
      Value(fmt::format("SELECT passkey_at = 'epoch' FROM sessions WHERE id = 'old-{}'", w.user)),
      "true");
  EXPECT_EQ(Value(fmt::format("SELECT issuer || ' ' || subject FROM user_identities WHERE user_id "
                              "= '{}'",
                              w.user)),
            sso.idp.base() + " alice");
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'user.sso.link' AND "
                              "detail::text = '{{\"ident\": \"alice@example.com\", \"issuer\": "
                              "\"{}\"}}'",
                              home, sso.idp.base())),
            1);
  // Held to the end of the test while notices is read directly, so Kinds can't be called from here
  // on.
  std::lock_guard l(mu);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0].kind, "sso-linked");
  // The token's email and the person's identifier differ here, which is what brings the request to
  // check into the notice.
  EXPECT_EQ(notices[0].msg,
            fmt::format("person {} linked their SSO identity at {}; its email "
                        "\"alice@example.com\" is not the person's identifier \"{}@example.com\": "
                        "check it is the same person",
                        w.user, sso.idp.base(), w.user));
}

TEST_F(SignInTest, SSOAutoApprovesTheDeviceWhereTheModeAllows) {
  struct Case {
    std::string mode;  // stored setting; empty: the default
    std::string key_kind;
    std::string status;
    // Expected notices in order: the link first, then what became of the computer.
    std::vector<std::string> kinds;
  } cases[] = {
      {"", "tpm", "approved", {"sso-linked", "admin-device-auto"}},
      {R"("oidc-auto-computers")", "tpm", "approved", {"sso-linked", "admin-device-auto"}},
      {R"("oidc-auto-computers")", "browser", "pending", {"sso-linked", "new-device"}},
      {R"("manual")", "tpm", "pending", {"sso-linked", "new-device"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.key_kind);
    OrgID org = SeedOrg();
    sso.Rule(org, "r1", "staff", "admin", true);
    // With an empty mode no setting is written, so the first case measures the default, which acts
    // like "oidc-auto-computers" for a TPM key.
    if (!c.mode.empty()) access.Setting(org, "admin_device_approval", c.mode);
    Who w = Person(org);
    {
      std::lock_guard l(mu);
      // Kinds returns the whole list, so notices from earlier cases would break the exact
      // comparison below.
      notices.clear();
    }
    SignInReq r = Req(w, org);
    // Run seals the request later, so fields changed here are still under the signature.
    r.key_kind = c.key_kind;
    // A subject per case, since an SSO identity belongs to one person and each case makes a new
    // one.
    r.sso = SSOProof{sso.IDToken(fmt::format("auto{}", n++), r.nonce)};
    auto got = Run(w, r);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->admin_device, c.status);
    // The orgs of the earlier cases trust the same issuer and open too.
    auto entry = std::ranges::find(got->orgs, org.Text(), &OrgSession::org);
    ASSERT_NE(entry, got->orgs.end());
    // The status shows in three places, the answer, the org's entry and the stored row, and they
    // have to agree.
    EXPECT_EQ(entry->admin_device, c.status);
    EXPECT_EQ(DeviceStatus(org.Text(), w.dev.kid), c.status);
    EXPECT_EQ(Kinds(), c.kinds);
    if (c.status == "approved") {
      std::lock_guard l(mu);
      EXPECT_TRUE(notices[1].msg.starts_with("admin device " + w.dev.kid + " of "))
          << notices[1].msg;
      EXPECT_EQ(notices[1].org, org.Text());
    }
  }
}

// An SSO sign-in whose ID token holds none of the claims the org's rules
// match opens through the person's direct role and leaves the computer
// pending: the answer says why, naming the claim. A token that holds the
// claim, with another value or the rule's, gets no such words.
TEST_F(SignInTest, AnIDTokenWithoutTheRulesClaimIsNamedBesideThePendingDevice) {
  const std::string hint =
      "the ID token carried none of the claims this org's trust rules match (\"groups\"): no rule "
      "gave a role or approved this computer, so it waits for an Admin; have the identity "
      "provider put \"groups\" in the ID token (not only in its userinfo answer)";
  struct Case {
    std::string groups;  // the token's "groups" member
    std::string status, hint;
  } cases[] = {
      {"null", "pending", hint},
      {"[]", "pending", hint},
      {R"(["other"])", "pending", ""},
      {R"(["staff"])", "approved", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    OrgID org = SeedOrg();
    sso.Rule(org, "r1", "staff", "admin", true);
    Who w = Person(org);
    // The direct role opens the org whether or not a rule matches, which keeps the sign-in
    // successful and leaves the device's status to the rule.
    Bind(org, ParsedPerson(w.user), "admin");
    SignInReq r = Req(w, org);
    r.sso = SSOProof{sso.IDToken(fmt::format("claims{}", n++), r.nonce, c.groups)};
    auto got = Run(w, r);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->admin_device, c.status);
    EXPECT_EQ(got->sso_hint, c.hint);
    // An empty hint is left out of the JSON altogether, not sent as an empty string.
    EXPECT_EQ(json::Marshal(*got).find("sso_hint") != std::string::npos, !c.hint.empty());
  }
}

TEST_F(SignInTest, AWarpAssertionOpensNoWriteWindow) {
  struct Case {
    std::string origin;
    bool window;
    std::string kind;  // recorded for the key
  } cases[] = {
      {std::string(auth::testing::kTestOrigin), true, "tpm"},
      {std::string(testing::kConsoleOrigin), true, "browser"},
      {std::string(testing::kWarpOrigin), false, "browser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    // A new person and key for each origin, as the key's recorded kind is among the things
    // compared.
    Who w = Person(home);
    Bind(ParsedOrg(home), ParsedPerson(w.user), "owner");
    auto got = Run(w, Req(w, home, c.origin));
    ASSERT_TRUE(got) << got.error().text();
    db::Session s = Row(got->session);
    if (c.window) {
      EXPECT_EQ(s.passkey_at, now);
      EXPECT_EQ(s.passkey_cred, w.authn->credential_id());
    } else {
      // A zero passkey time and no credential mean no write window; the session itself is still
      // opened.
      EXPECT_EQ(s.passkey_at, Time{});
      EXPECT_FALSE(s.passkey_cred.has_value());
    }
    // The three requests all claim "tpm", so a "browser" here can only come from the assertion's
    // origin.
    EXPECT_EQ(Value(fmt::format("SELECT kind FROM identity_keys WHERE kid = '{}'", w.dev.kid)),
              c.kind);
  }
}

TEST_F(SignInTest, AVisitorNamesTheOrgAndBringsAKnownComputer) {
  // An org id with no org row behind it in this test; the serial keeps it distinct between runs of
  // the counter.
  std::string far = "org_far" + std::to_string(Serial());
  Who v{NewID("usr"), std::make_unique<SoftAuthenticator>(), access.Device()};
  Sql(
      fmt::format("INSERT INTO users (id, display_name, home_org, home_sub, ident) VALUES ('{}', "
                  "'V', '{}', 'usr_h', '{}@far.example')",
                  v.user, far, v.user));
  access.Passkey(ParsedPerson(v.user), *v.authn, false);
  Bind(ParsedOrg(home), ParsedPerson(v.user), "admin");
  // Leaving the org out normally means the home, which for this person isn't on this controller.
  auto unnamed = Run(v, Req(v, ""));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().text(),
            fmt::format("refused by policy: you visit from {}, on another controller: name the "
                        "org you sign in to here",
                        far));
  SignInReq r = Req(v, home);
  r.sso = SSOProof{sso.IDToken("visitor", r.nonce)};
  auto unknown_key = Run(v, r);
  // A role and an ID token aren't enough for a visitor: the computer's key has to be known
  // already, and this refusal doesn't record it either.
  ASSERT_FALSE(unknown_key);
  EXPECT_EQ(unknown_key.error().text(),
            fmt::format("refused by policy: this computer hasn't visited {} yet: run the first "
                        "visit on it, and {} vouches for it",
                        HandleOf(ParsedOrg(home)), far));
  EXPECT_EQ(Count(fmt::format("FROM identity_keys WHERE kid = '{}'", v.dev.kid)), 0);
}

TEST_F(SignInTest, ADryRunTellsNobodyAndKeepsNothing) {
  sso.Rule(ParsedOrg(home), "r1", "staff", "admin", true);
  Who w = Person(home);
  // A computer seen before: a dry run records no key for the steps after.
  access.RecordKey(ParsedKey(w.dev.kid), "tpm");
  SignInReq r = Req(w, home);
  r.sso = SSOProof{sso.IDToken("dry", r.nonce)};
  auto got = Run(w, r, "", true);
  // A dry run answers as the real sign-in would, so success here says nothing about rows; the
  // checks below do.
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(Kinds().empty());
  EXPECT_EQ(Sessions(w.user), "0");
  EXPECT_EQ(Count(fmt::format("FROM user_identities WHERE user_id = '{}'", w.user)), 0);
  EXPECT_EQ(Count(fmt::format("FROM admin_devices WHERE kid = '{}'", w.dev.kid)), 0);
  // Even the request's counter stays unspent: the key seeded beforehand still shows an empty
  // bitmap.
  EXPECT_EQ(Value(fmt::format("SELECT ctr_bitmap FROM identity_keys WHERE kid = '{}'", w.dev.kid)),
            "0");
}

}  // namespace
}  // namespace korvel::core
