/*
 * Runs ShowMe and EndSession against a seeded store and checks what a signed-in person sees of
 * their session and what ending it leaves behind. The fixtures supply core, ctx and a settable
 * clock, now; a test seeds orgs, people, bindings and settings, writes a session row straight into
 * the store, then calls with the raw token. Because the row is stamped with now, moving the clock
 * afterwards ages the session. MeTest covers passkey sessions and rows merely marked as SSO, while
 * MeSSOTest adds an identity provider that issues tokens. Expected names and audit lines are read
 * back by SQL.
 */
#include "core/entry/me.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/identity/test_people_fixture.h"
#include "core/identity/test_sso_fixture.h"
#include "core/people/session_end.h"
#include "core/people/session_length.h"
#include "core/service/errors.h"
#include "registry/state.h"
#include "store/db/models_people.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::PeopleFixture;
namespace db = store::db;

// Converts to the tick of Time, so that adding the result to now gives a Time again. duration_cast
// drops any part finer than that tick; the whole hours used here lose nothing.
template <class D>
Time::duration Micros(D d) {
  return std::chrono::duration_cast<Time::duration>(d);
}

// Adds session rows and org settings to the people fixture. Both helpers write rows directly, so a
// test can set up a session without going through a sign-in.
class MeTest : public PeopleFixture {
 protected:
  // The caller's side of a session: token is the raw secret that ShowMe and EndSession take, while
  // the stored row is found by SessionID(token).
  struct Sess {
    std::string token, kid, user;
  };
  // A session of user over orgs, signed in now (expires_at 16 h later).
  Sess Session(const std::string& user, std::vector<std::string> orgs, bool sso = false,
               Duration ttl = 16h) {
    // The token is 32 random bytes written as 64 hex digits. Each call also makes a new key, so
    // two sessions of one person never share a kid.
    Sess s{.token = HexEncode(RandomBytes(32)), .kid = NewKey(), .user = user};
    // last_seen and passkey_at are both the current now, and expires_at is counted from it. A test
    // must therefore call this before it moves the clock, or the session starts fresh at the later
    // time.
    db::InsertSessionParams p{.id = SessionID(s.token),
                              .user_id = user,
                              .org_ids = std::move(orgs),
                              .kid = s.kid,
                              .amr = {"passkey"},
                              .expires_at = now + Micros(ttl),
                              .last_seen = now,
                              .passkey_at = now};
    // Marks the row as signed in with SSO by filling in the issuer, subject and time together. No
    // token is verified, which is enough for tests that ask just whether the session has SSO.
    if (sso) {
      p.sso_issuer = "https://idp.example";
      p.sso_subject = "sub-1";
      p.sso_at = now;
    }
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and can't be used in
    // a function that returns Sess.
    EXPECT_TRUE(core.DB->Unscoped(
        ctx, [&](store::Tx& tx) -> Status { return db::InsertSession(ctx, tx, p); }));
    return s;
  }
  // json is the stored JSON text, so a string setting brings its own quotes, as in R"("4h")",
  // while a boolean is plain true. The arguments are pasted into the SQL as they are and must not
  // hold a single quote.
  void Setting(std::string_view org, std::string_view key, std::string_view json) {
    Sql(fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', '{}')", org,
                    key, json));
  }
  // Passes no SSO token, so views taken through this helper have rules_checked false.
  Result<Me> Show(const Sess& s) { return ShowMe(core, ctx, s.token, ParsedKey(s.kid), ""); }
};

// One session over three orgs gives three outcomes in one view: usable, past its length, and
// lacking SSO. A need in one org must not turn the whole call into an error.
TEST_F(MeTest, ListsEachOrgWithItsNeed) {
  OrgID home = SeedOrg(), expired = SeedOrg(), sso = SeedOrg();
  std::string user = SeedUser(home).Text();
  Bind(home, ParsedPerson(user), "admin");
  Bind(home, ParsedPerson(user), "viewer", "sso-group");  // counted only with SSO
  Bind(expired, ParsedPerson(user), "owner");             // a direct Owner needs no SSO
  Setting(expired, "session_length", R"("4h")");
  Bind(sso, ParsedPerson(user), "admin");
  Sess s = Session(user, {home.Text(), expired.Text(), sso.Text()});
  AdminDevice(home, ParsedKey(s.kid), ParsedPerson(user), "approved");
  // Five hours is past the 4h length of the second org but within the session's 16 h, so just that
  // org runs out.
  now += Micros(5h);

  Result<Me> me = Show(s);
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->user, user);
  EXPECT_EQ(me->home_org, home.Text());
  EXPECT_FALSE(me->sso);
  EXPECT_EQ(me->device, ParsedKey(s.kid));
  // Counted from the moved clock, so 21 h after the sign-in: the idle end follows this call, not
  // the last_seen written with the row.
  EXPECT_EQ(me->idle_until, now + Micros(16h));
  ASSERT_EQ(me->orgs.size(), 3u);

  const OrgSession& h = me->orgs[0];
  EXPECT_EQ(h.org, home.Text());
  EXPECT_EQ(h.handle, HandleOf(home));
  EXPECT_EQ(h.display_name,
            Value(fmt::format("SELECT display_name FROM orgs WHERE id='{}'", home)));
  // The viewer binding came from an SSO group and this session has no SSO, so admin alone is left.
  EXPECT_EQ(h.roles, std::vector<Role>{Role::kAdmin});
  EXPECT_EQ(h.need, "");
  EXPECT_EQ(h.admin_device, "approved");
  EXPECT_EQ(h.registry_state, "unregistered");
  EXPECT_TRUE(h.named_by_owner);  // no registry here
  // The session expires 16 h after the sign-in and would idle out after 21 h, so expires_at is the
  // earlier end.
  EXPECT_EQ(h.session_until, me->expires_at);

  const OrgSession& e = me->orgs[1];
  EXPECT_EQ(e.need, "session_expired");
  EXPECT_EQ(e.why, fmt::format("refused by policy: session_expired: a sign-in lasts 4h in {}: sign "
                               "in again",
                               HandleOf(expired)));
  EXPECT_TRUE(e.roles.empty());
  EXPECT_FALSE(e.session_until);
  EXPECT_EQ(e.admin_device, "approved");  // the home's row decides for its person

  const OrgSession& o = me->orgs[2];
  EXPECT_EQ(o.need, "sso");
  EXPECT_EQ(o.why, "a role outside the person's home org needs their home org's SSO");
  EXPECT_TRUE(o.roles.empty());
  EXPECT_FALSE(o.session_until);
  EXPECT_FALSE(o.write_window_until);
  // The session covers every org of the person.
  EXPECT_TRUE(me->others.empty());
  EXPECT_FALSE(me->rules_checked);
}

// The two sessions have the same person, org and bindings and differ in SSO alone, so the change
// from a need to roles can have no other cause.
TEST_F(MeTest, HomeOrgThatRequiresSSO) {
  OrgID home = SeedOrg();
  Setting(home, "require_sso", "true");
  std::string user = SeedUser(home).Text();
  Bind(home, ParsedPerson(user), "admin");
  Bind(home, ParsedPerson(user), "viewer", "sso-group");

  Result<Me> without = Show(Session(user, {home.Text()}));
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_EQ(without->orgs[0].need, "sso");
  EXPECT_EQ(without->orgs[0].why, "the org requires SSO");
  EXPECT_TRUE(without->orgs[0].roles.empty());

  Result<Me> with = Show(Session(user, {home.Text()}, true));
  ASSERT_TRUE(with) << with.error().text();
  EXPECT_TRUE(with->sso);
  EXPECT_EQ(with->orgs[0].need, "");
  // With SSO the group's viewer binding counts beside the direct admin one.
  EXPECT_EQ(with->orgs[0].roles, (std::vector<Role>{Role::kAdmin, Role::kViewer}));
}

// session_until is the earliest of the org's length, expires_at and
// idle_until, whichever is cut shortest.
TEST_F(MeTest, SessionUntilIsTheEarliestEnd) {
  // Each case makes a different limit the shortest. In "expires" the limits are 16 h idle, 2 h
  // total and 16 h for the org, so the session ends 2 h from now.
  struct Case {
    const char* name;
    Duration idle, ttl;
    const char* length;
    Duration want;  // from now
  } cases[] = {
      {"idle", 1h, 16h, R"("16h")", 1h},
      {"expires", 16h, 2h, R"("16h")", 2h},
      {"length", 16h, 16h, R"("4h")", 4h},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Both limits are set anew in every round, so no case inherits a value from the one before.
    core.Access.IdleTTL = k.idle;
    core.Access.SessionTTL = k.ttl;
    OrgID home = SeedOrg();
    Setting(home, "session_length", k.length);
    std::string user = SeedUser(home).Text();
    Bind(home, ParsedPerson(user), "admin");
    // The helper writes expires_at itself, so the case's ttl has to be passed here as well as set
    // in core.Access.
    Result<Me> me = Show(Session(user, {home.Text()}, false, k.ttl));
    ASSERT_TRUE(me) << me.error().text();
    ASSERT_TRUE(me->orgs[0].session_until);
    EXPECT_EQ(*me->orgs[0].session_until, now + Micros(k.want));
    EXPECT_LE(*me->orgs[0].session_until, me->expires_at);
    EXPECT_LE(*me->orgs[0].session_until, me->idle_until);
  }
}

TEST_F(MeTest, AdminDevicesOfTheHomeOrg) {
  OrgID home = SeedOrg();
  std::string user = SeedUser(home).Text();
  // All three rows get an expires_at in the table; dated says whether the view passes it on.
  struct Row {
    const char* status;
    bool dated;  // expires_at shown
  } rows[] = {{"approved", false}, {"pending", true}, {"revoked", false}};
  std::vector<std::string> kids;
  for (int i = 0; i < 3; ++i) {
    kids.push_back(NewKey());
    // created_at is 10, 9 and 8 hours ago for i = 0, 1, 2, so the insertion order is also oldest
    // first and kids[i] can be compared by index. The expiry lies an hour ahead, which keeps the
    // pending device from showing as expired.
    Sql(fmt::format(
        "INSERT INTO admin_devices (org_id, kid, user_id, status, name, os, created_at, "
        "expires_at) VALUES ('{}', '{}', '{}', '{}', 'pc{}', 'linux', '{}', '{}')",
        home, kids[i], user, rows[i].status, i, TS(now - Micros(std::chrono::hours(10 - i))),
        TS(now + Micros(1h))));
  }
  // The session covers no org at all, yet the devices are listed: they follow the person's home
  // org, not the session's orgs.
  Result<Me> me = Show(Session(user, {}));
  ASSERT_TRUE(me) << me.error().text();
  ASSERT_EQ(me->admin_devices.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const MyAdminDevice& d = me->admin_devices[i];
    EXPECT_EQ(d.kid, kids[i]);  // oldest first
    EXPECT_EQ(d.status, rows[i].status);
    EXPECT_EQ(d.name, fmt::format("pc{}", i));
    EXPECT_EQ(d.expires_at.has_value(), rows[i].dated) << d.status;
  }
  std::string text = json::Marshal(me->admin_devices);
  // The first and last match are the same when the key occurs once, so the approved and revoked
  // devices leave it out of the JSON. The loop above has already shown that the pending one has
  // it.
  EXPECT_EQ(text.find("\"expires_at\""), text.rfind("\"expires_at\"")) << text;

  // A person whose home org is elsewhere (a visiting account), or who has
  // none, lists none.
  std::string visitor = NewID("usr");
  Sql(
      fmt::format("INSERT INTO users (id, display_name, home_org, ident, home_sub) VALUES "
                  "('{0}', 'Visitor', 'org_elsewhere', '{0}@example.com', 'sub-v')",
                  visitor));
  for (const std::string& u : {visitor, SeedUser(std::nullopt).Text()}) {
    Result<Me> m = Show(Session(u, {}));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_TRUE(m->admin_devices.empty()) << u;
    // An empty home_org is omitted from the JSON, so the key appears for the visitor and not for
    // the person without a home.
    EXPECT_EQ(json::Marshal(*m).find("home_org") != std::string::npos, u == visitor);
  }
}

// named_by_owner is false only when the folded registry holds the org,
// unbroken, under the row's display name.
TEST_F(MeTest, NamedByOwnerFromTheRegistry) {
  // An empty reg_name stands for the org row's own display name, which isn't known until the org
  // is seeded; any other text is used as it is.
  struct Case {
    const char* name;
    const char* reg_name;  // nullptr: the registry doesn't hold the org
    const char* broken;
    bool want;
  } cases[] = {
      {"same name", "", "", false},
      {"other name", "Someone Else", "", true},
      {"broken", "", "chain broken", true},
      {"not held", nullptr, "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OrgID org = SeedOrg();
    std::string user = SeedUser(org).Text();
    auto st = std::make_shared<registry::State>();
    if (k.reg_name) {
      std::string display =
          *k.reg_name ? k.reg_name
                      : Value(fmt::format("SELECT display_name FROM orgs WHERE id='{}'", org));
      st->orgs[org.Text()] =
          registry::OrgState{.id = org.Text(), .display_name = display, .broken = k.broken};
    }
    // The held copy has no entries: the cached fold for that count is used.
    core.Registry = std::make_shared<RegistryConfig>();
    {
      // The lock covers both fields, so the fold and its count change together. The block releases
      // it before ShowMe runs.
      MutexLock lock(core.Registry->mu);
      core.Registry->state = st;
      core.Registry->folded_at = 0;
    }
    Result<Me> me = Show(Session(user, {org.Text()}));
    ASSERT_TRUE(me) << me.error().text();
    // The "broken" case has the same name as the row and still gives true: a matching name counts
    // for nothing when the org's chain is broken.
    EXPECT_EQ(me->orgs[0].named_by_owner, k.want);
  }
}

TEST_F(MeTest, Refusals) {
  OrgID home = SeedOrg();
  Sess s = Session(SeedUser(home).Text(), {home.Text()});
  Result<Me> unknown = ShowMe(core, ctx, "nope", ParsedKey(s.kid), "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "refused by policy: no such session");
  // Without the caller's key an unknown session is still no such session; a
  // known one is the key's form error.
  Result<Me> keyless = ShowMe(core, ctx, "nope", std::nullopt, "");
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().text(), "refused by policy: no such session");
  keyless = ShowMe(core, ctx, s.token, std::nullopt, "");
  ASSERT_FALSE(keyless);
  // A missing key is reported as an empty key id, and it is reached here because the token is a
  // known one.
  EXPECT_EQ(keyless.error().text(), R"(key id "" isn't of its form)");
}

TEST_F(MeTest, WriteWindowUntilPerOrg) {
  OrgID home = SeedOrg(), outside = SeedOrg(), closed = SeedOrg();
  // Zero is given as a JSON string, in the same form as the length settings.
  Setting(closed.Text(), "write_window", R"("0")");
  std::string user = SeedUser(home).Text();
  for (const OrgID& org : {home, outside, closed}) Bind(org, ParsedPerson(user), "admin");
  // A direct Owner needs no SSO, so this org has no need set. Its missing window must then come
  // from the setting, unlike that of outside.
  Bind(closed, ParsedPerson(user), "owner");
  Sess s = Session(user, {home.Text(), outside.Text(), closed.Text()});
  Time stamped = now;
  now += 10min;
  Result<Me> me = Show(s);
  ASSERT_TRUE(me) << me.error().text();
  // The window is 3 h from the sign-in, not from this call: ten minutes in, 2 h 50 min are left.
  EXPECT_EQ(me->orgs[0].write_window_until, stamped + 3h);
  EXPECT_EQ(me->orgs[1].need, "sso");
  EXPECT_FALSE(me->orgs[1].write_window_until);  // no window where a need is set
  EXPECT_FALSE(me->orgs[2].write_window_until);  // the org allows none
  std::string text = json::Marshal(*me);
  // One match in the whole view: the two orgs without a window omit the key rather than show an
  // empty value.
  EXPECT_EQ(text.find("write_window_until"), text.rfind("write_window_until")) << text;

  // Past the window's end nothing is open.
  now = stamped + 3h;
  // The clock stands at exactly 3 h, so this also fixes the boundary: the end itself is already
  // outside the window.
  me = Show(s);
  ASSERT_TRUE(me);
  EXPECT_FALSE(me->orgs[0].write_window_until);
}

TEST_F(MeTest, OthersOutsideAPasskeySession) {
  OrgID home = SeedOrg(), admin = SeedOrg(), owned = SeedOrg(), rule_only = SeedOrg(),
        mixed = SeedOrg();
  std::string user = SeedUser(home).Text();
  Bind(home, ParsedPerson(user), "admin");
  Bind(admin, ParsedPerson(user), "admin");
  Bind(owned, ParsedPerson(user), "viewer");
  Bind(owned, ParsedPerson(user), "owner");
  // The person's one binding here comes from a rule, which doesn't count without SSO, so this org
  // must be missing from the list below.
  Bind(rule_only, ParsedPerson(user), "admin", "oidc-rule:r1");
  Bind(mixed, ParsedPerson(user), "admin", "oidc-rule:r1");
  Bind(mixed, ParsedPerson(user), "viewer");
  Result<Me> me = Show(Session(user, {home.Text()}));
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_FALSE(me->rules_checked);

  // For owned, the direct Owner role lifts the SSO need, so a passkey is enough and why stays
  // empty. Its roles come out sorted, although viewer was bound first.
  std::vector<OtherOrg> want = {
      {.org = admin.Text(),
       .handle = HandleOf(admin),
       .roles = {"admin"},
       .via = "direct",
       .need = "sso",
       .why = "a role outside the person's home org needs their home org's SSO"},
      {.org = owned.Text(),
       .handle = HandleOf(owned),
       .roles = {"owner", "viewer"},
       .via = "direct",
       .need = "passkey"},
      // A rule's role doesn't count without SSO.
      {.org = mixed.Text(),
       .handle = HandleOf(mixed),
       .roles = {"viewer"},
       .via = "direct",
       .need = "sso",
       .why = "a role outside the person's home org needs their home org's SSO"},
  };
  for (OtherOrg& o : want)
    o.display_name = Value(fmt::format("SELECT display_name FROM orgs WHERE id='{}'", o.org));
  // The vectors are compared element by element and the view lists orgs by id, so the expected
  // list is put in that order too.
  std::ranges::sort(want, {}, &OtherOrg::org);
  EXPECT_EQ(me->others, want);
}

// An SSO session's view checks the orgs trusting its issuer against the
// session's own fresh token.
class MeSSOTest : public testing::SSOFixture {
 protected:
  void SetUp() override {
    SSOFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone; without this
    // check the seeding would go on with a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    home = SeedOrg();
    partner = SeedOrg();
    ruled = SeedOrg();
    user = SeedUser(ParsedHome(home));
    // Ties the person to subject u1, the same one the session row and sso.Token("u1") carry.
    sso.Link(ParsedPerson(user), "u1");
    Bind(ParsedOrg(home), ParsedPerson(user), "admin");
    sso.TrustRule(ParsedOrg(home), "rh", "staff", "admin");
    sso.TrustRule(ParsedOrg(partner), "rp", "staff", "viewer", ParsedHome(home));
    // A role left by a rule, in an org that gets no trust rule here. It counts while the stored
    // binding is believed and vanishes once the rules are checked against a token.
    Bind(ParsedOrg(ruled), ParsedPerson(user), "admin", "oidc-rule:old");
    token = HexEncode(RandomBytes(32));
    kid = NewKey();
    // The session covers home alone, which leaves partner and ruled to appear among the others.
    // Issuer and subject name the test provider's u1, the identity a token passed to ShowMe must
    // match.
    db::InsertSessionParams p{.id = SessionID(token),
                              .user_id = user,
                              .org_ids = {home},
                              .kid = kid,
                              .amr = {"passkey"},
                              .expires_at = now + 16h,
                              .sso_issuer = sso.idp.base(),
                              .sso_subject = "u1",
                              .sso_at = now,
                              .last_seen = now,
                              .passkey_at = now};
    ASSERT_TRUE(core.DB->Unscoped(
        ctx, [&](store::Tx& tx) -> Status { return db::InsertSession(ctx, tx, p); }));
  }
  std::string home, partner, ruled, user, token, kid;
};

TEST_F(MeSSOTest, OthersWithAndWithoutAFreshToken) {
  struct Case {
    const char* name;
    std::string token;
    bool checked;
    std::vector<std::string> orgs;  // each "org:roles:via"
  } cases[] = {
      // Checked: the partner's rule gives the token a role; the stored rule
      // binding no longer counts.
      {"own token", sso.Token("u1"), true, {partner + ":viewer:rule"}},
      // Unchecked: the stored rule binding counts, the partner gives none.
      {"no token", "", false, {ruled + ":admin:rule"}},
      {"a token that doesn't verify", "abc.def.ghi", false, {ruled + ":admin:rule"}},
  };
  // All cases use the same session. A token that doesn't verify is no error: the view falls back
  // to the stored bindings, just as with no token.
  for (const Case& c : cases) {
    Result<Me> me = ShowMe(core, ctx, token, ParsedKey(kid), c.token);
    ASSERT_TRUE(me) << c.name << ": " << me.error().text();
    EXPECT_EQ(me->rules_checked, c.checked) << c.name;
    // Flattens each org to one string, so that a mismatch prints readably. Roles are joined
    // without a separator, which is clear here because each expected org has a single role.
    std::vector<std::string> got;
    for (const OtherOrg& o : me->others) {
      std::string roles;
      for (const std::string& r : o.roles) roles += r;
      got.push_back(o.org + ":" + roles + ":" + o.via);
      EXPECT_EQ(o.need, "passkey") << c.name;  // the session has SSO
    }
    EXPECT_EQ(got, c.orgs) << c.name;
  }
  // This token is a genuine one, but for u2 while the session is u1's, so the call is refused
  // instead of falling back to an unchecked view.
  Result<Me> other = ShowMe(core, ctx, token, ParsedKey(kid), sso.Token("u2"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "refused by policy: me show SSO: the token is for another identity than this "
            "session's");
}

// The person has no binding in b, so an audit line there shows that the session's org list decides
// who is told, not the person's roles.
TEST_F(MeTest, EndSessionAuditsEveryOrg) {
  OrgID a = SeedOrg(), b = SeedOrg();
  std::string user = SeedUser(a).Text();
  Bind(a, ParsedPerson(user), "admin");
  Sess s = Session(user, {a.Text(), b.Text()});
  AdminDevice(a, ParsedKey(s.kid), ParsedPerson(user), "approved");
  // Shows that the session resolves beforehand, so the refusal further down is the work of
  // EndSession.
  ASSERT_TRUE(ResolveSession(core, ctx, s.token, ParsedKey(s.kid), ParsedOrg(a)));

  Status st = EndSession(core, ctx, s.token, "user:" + user);
  ASSERT_TRUE(st) << st.error().text();
  for (const OrgID& org : {a, b}) {
    EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'session.end'", org)),
              1);
    // The doubled braces are fmt's escape for literal ones: the line ends in {}, an empty detail
    // object.
    EXPECT_EQ(LastAudit(org, "actor || ' ' || subject || ' ' || detail::text"),
              fmt::format("user:{} {} {{}}", user, user));
  }
  Result<SessionPrincipal> p = ResolveSession(core, ctx, s.token, ParsedKey(s.kid), ParsedOrg(a));
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), kErrSessionRevoked));

  Status again = EndSession(core, ctx, "nope", "user:" + user);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), store::kErrNoRows));
}

// An org whose audit write fails is named; the others are still written and
// the session stays revoked.
TEST_F(MeTest, EndSessionNamesFailedAudits) {
  // Failing and working orgs alternate in the session's list, so b is audited only if the failure
  // in bad1 doesn't stop the loop.
  OrgID a = SeedOrg(), bad1 = SeedOrg(), b = SeedOrg(), bad2 = SeedOrg();
  // The trigger raises an exception for audit rows of the two bad orgs and lets other rows
  // through, so the failure comes from the database itself.
  Sql(fmt::format(
      "CREATE OR REPLACE FUNCTION me_test_audit_fail() RETURNS trigger AS $$ BEGIN "
      "IF NEW.org_id IN ('{}', '{}') THEN RAISE EXCEPTION 'audit write failed'; END IF; "
      "RETURN NEW; END $$ LANGUAGE plpgsql;"
      "CREATE TRIGGER me_test_audit_fail BEFORE INSERT ON audit FOR EACH ROW "
      "EXECUTE FUNCTION me_test_audit_fail()",
      bad1, bad2));
  std::string user = SeedUser(a).Text();
  Sess s = Session(user, {a.Text(), bad1.Text(), b.Text(), bad2.Text()});
  Status st = EndSession(core, ctx, s.token, "device:" + s.kid);
  // Dropped before any check: a failing ASSERT leaves the test at once, and the trigger would stay
  // on the audit table.
  Sql("DROP TRIGGER me_test_audit_fail ON audit; DROP FUNCTION me_test_audit_fail()");
  ASSERT_FALSE(st);
  std::string text = st.error().text();
  std::vector<std::string> lines;
  // Splits the error into lines. With <= a trailing newline yields a last empty line, which the
  // count below would catch. For "x\ny" the pieces start at 0 and 2, then at becomes 4 and the
  // loop ends.
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  for (size_t i = 0; i < 2; ++i) {
    // One line per failed org, in the session's order: bad1 first, then bad2.
    std::string want =
        fmt::format("the session ended, but its audit in {} failed: ", i ? bad2 : bad1);
    EXPECT_EQ(lines[i].substr(0, want.size()), want) << lines[i];
    EXPECT_NE(lines[i].find("audit write failed"), std::string::npos) << lines[i];
  }
  for (const OrgID& org : {a, b})
    EXPECT_EQ(LastAudit(org, "actor || ' ' || verb"), fmt::format("device:{} session.end", s.kid));
  for (const OrgID& org : {bad1, bad2}) EXPECT_EQ(AuditLines(org), 0);
  // The failed audits don't undo the end of the session: its row still carries revoked_at.
  EXPECT_EQ(Count(fmt::format("FROM sessions WHERE id = '{}' AND revoked_at IS NOT NULL",
                              SessionID(s.token))),
            1);
}

}  // namespace
}  // namespace korvel::core
