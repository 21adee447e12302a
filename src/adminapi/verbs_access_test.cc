// The access verbs through the real dispatcher: the table as served, the
// operator's and the verbs' own refusals in their order, the invite and
// join-list arguments, partner people, removal across a session's orgs,
// notices and alarms, the asking halves of the Owner changes, the Owner
// step-up check and the first-Owner invite of a new org.
#include "adminapi/verbs_access.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "adminapi/test_adminapi_signer_fixture.h"
#include "adminapi/test_remote_fixture.h"
#include "adminapi/verbs_owner.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "ceremony/setid.h"
#include "core/core.h"
#include "core/entry/invites.h"
#include "core/org/orgs.h"
#include "core/org/settings.h"
#include "core/people/emergency.h"
#include "core/ports/testing/integrations.h"
#include "crypto/key.h"

namespace korvel::adminapi {
namespace verbs_access_test {

using adminclient::Args;
using adminclient::Response;
using testing::J;
using testing::S;

// Runs verbs against a real core and keeps what they tell people: notices are gathered by the api
// fixture, alarms by the sink set here. Run passes a principal as it is; Stepped adds the passkey
// proof that a session caller's writes need. Tests compare both lists whole, which also shows that
// a refused call told nobody.
class AccessVerbs : public testing::RemoteFixture {
 protected:
  // The base set-up comes first, because the alarm sink below is attached to the core it builds.
  void SetUp() override {
    RemoteFixture::SetUp();
    // A skip or fatal failure in the base class returns from that function alone, so without this
    // line the set-up would go on with a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    core::ports::testing::FakeIntegrations(core).Alarm =
        [this](const Context&, const std::optional<OrgID>& org, std::string_view kind,
               std::string_view msg) {
          // The same mutex that Notices and Alarms take, so an alarm raised on a server thread
          // can't race with a test reading the list.
          std::lock_guard l(api.mu);
          // Org, kind and message in one string, so a test can check all three and the order with
          // a single vector comparison.
          alarms.push_back(fmt::format("{} {} {}", org, kind, msg));
        };
  }

  // Adds no step-up proof. It fits the operator, reads, and the session verbs that are exempt;
  // other writes of a session caller go through Stepped.
  Response Run(const Principal& p, std::string_view noun, std::string_view verb, Args args,
               bool dry = false) {
    return Do(api.server(), ctx, p, noun, verb, {.args = std::move(args), .dry_run = dry});
  }
  // A write of a session caller, stepped up with the caller's passkey.
  Response Stepped(const Sess& s, std::vector<Role> roles, std::string_view noun,
                   std::string_view verb, Args args) {
    Principal p = api.Caller(s, std::move(roles));
    // The proof covers the verb's full name and these very arguments, so it has to be made before
    // args is moved on the next line; afterwards the map may be empty.
    p.StepUp = api.ProofFor(s, fmt::format("{} {}", noun, verb), args);
    return Run(p, noun, verb, std::move(args));
  }
  // Returns a copy made under the lock, so the caller can compare it after the lock is gone.
  std::vector<std::string> Notices() {
    std::lock_guard l(api.mu);
    return api.notices;
  }
  std::vector<std::string> Alarms() {
    std::lock_guard l(api.mu);
    return alarms;
  }
  // Text that isn't JSON becomes a null value, on which at() and as_object() throw. The name also
  // hides korvel::Result inside the fixture, which is why the tests spell that one out in full.
  static boost::json::value Result(const Response& r) {
    auto v = json::Parse(r.result.text);
    return v ? *v : boost::json::value();
  }
  // The person's Owner credential row in org: their passkey's id, unless
  // another id is given.
  void OwnerCred(const Sess& s, Bytes id = {}) {
    // Takes the credential id of the authenticator that Seed made for this person; at() throws if
    // the person has none.
    if (id.empty()) id = stepup.authn.at(s.user)->credential_id();
    // The hex text after \x is PostgreSQL's form of a bytea literal. The row is written straight
    // to the table, past the binding that an Owner normally goes through.
    Sql(fmt::format(
        "INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, bound_by) "
        "VALUES ('{}', '{}', '\\x{}', '\\x00', 'first-owner')",
        s.org, s.user, HexEncode(id)));
  }

  // A fresh emergency key's public half and set id.
  static std::pair<Bytes, std::string> EmergencyPublic() {
    // The private half goes away when the function returns, so callers can register and retire
    // this key but can't sign with it.
    korvel::Result<crypto::PrivateKey> key =
        crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. That is also why
    // the next line has a fallback of 32 zero bytes, an Ed25519 public key's length.
    EXPECT_TRUE(key);
    Bytes pub = key ? key->Public().Raw() : Bytes(32);
    // Computed from the same public bytes that are returned, so the two values match each other
    // when a test hands them to the verb.
    return {pub, ceremony::SetID(ceremony::KeyKind::kEmergency, pub)};
  }

  std::vector<std::string> alarms;  // guarded by mu
};

// The access verbs as they must stand: "noun verb|role|flags" (W write, D dry run, B batch, BS
// bootstrap, X step-up exempt).
const std::vector<std::string> kTable = {
    "me show|viewer|",
    "session add|viewer|",
    "session end|viewer|W X",
    "session lock|viewer|W X",
    "user invite|admin|W",
    "user invite list|admin|",
    "user join list|admin|",
    "user invite revoke|admin|W D B",
    "user invite renew|admin|W",
    "user list|admin|",
    "people list|viewer|",
    "user add-device|viewer|W",
    "user passkey list|viewer|",
    "user passkey remove|viewer|W",
    "user remove|admin|W",
    "role bind|admin|W D",
    "role unbind|admin|W D",
    "role list|viewer|",
    "idp trust add|admin|W D",
    "idp trust list|admin|",
    "idp trust remove|admin|W D",
    "admin-device approve|admin|W D",
    "admin-device revoke|admin|W D",
    "admin-device recover|owner|W BS",
    "admin-device outside|admin|",
    "admin-device list|admin|",
    "approval list|admin|",
    "approval approve|owner|W X",
    "approval deny|admin|W",
    "approval pairs|admin|",
    "approval approve-pair|admin|W",
    "approval deny-pair|admin|W",
    "owner unbind|owner|W",
    "owner rotate|owner|W",
    "owner bind|owner|W BS X",
    "owner emergency-key new|owner|W",
    "owner emergency-key retire|owner|W",
    "owner emergency-key show|owner|",
};

// The flags are joined in the fixed order W, D, B, BS, X, and kTable must use it too. A verb that
// writes and is open to bootstrap, such as admin-device recover, gives "W BS"; a plain read gives
// an empty string, so its row ends in "|".
std::string Flags(const Verb& v) {
  std::vector<std::string> f;
  if (v.write) f.push_back("W");
  if (v.dry_run) f.push_back("D");
  if (v.batch) f.push_back("B");
  if (v.bootstrap) f.push_back("BS");
  if (!v.step_up_exempt.empty()) f.push_back("X");
  return fmt::format("{}", fmt::join(f, " "));
}

// Checks the table twice: as accessVerbs builds it, against kTable, and as the server sends it
// over the operator socket. A new, moved or re-flagged verb fails here until kTable is changed
// with it.
TEST_F(AccessVerbs, TheTableAsServed) {
  std::vector<Verb> set = accessVerbs();
  std::vector<std::string> rows;
  for (const Verb& v : set) {
    // Pushed before the checks below, so rows.size() is this verb's row number counted from 1: 4
    // at session lock, 5 at user invite, the first row that takes the shared org argument.
    rows.push_back(fmt::format("{}|{}|{}", v.Key(), v.role, Flags(v)));
    // None of the access verbs uses these three settings, so one that begins to must change this
    // line as well.
    EXPECT_TRUE(v.OperatorWhy.empty() && !v.ExemptIf && !v.BatchIf) << v.Key();
    // Fatal, because args[0] is read next.
    ASSERT_FALSE(v.args.empty()) << v.Key();
    // Rows 5 on take the shared org argument first; rows 1 to 4 their own.
    EXPECT_EQ(v.args[0] == orgArg, rows.size() > 4) << v.Key();
  }
  // Comparing vectors checks the order and the number of rows as well as their text.
  EXPECT_EQ(rows, kTable);

  // The served table holds the same rows, as written to the wire.
  remote.OpenOperatorSocket();
  auto got = remote.Send(*remote.op, "GET", "/v1/admin/verbs");
  ASSERT_TRUE(got);
  std::vector<adminclient::VerbInfo> served;
  ASSERT_TRUE(json::Unmarshal(got->body, &served));
  // Keyed as Key() spells it, so the verb "passkey list" of the noun user is found under "user
  // passkey list". Each access verb is looked up here, so rows of other nouns in the served table
  // don't disturb the test.
  std::map<std::string, adminclient::VerbInfo> by_key;
  for (const auto& v : served) by_key[v.noun + " " + v.verb] = v;
  for (const Verb& v : set) {
    // Fatal, because operator[] below would quietly insert an empty row for a missing key.
    ASSERT_TRUE(by_key.contains(v.Key())) << v.Key();
    // Both sides are compared as JSON text, which covers each field that reaches the wire without
    // naming them one by one.
    EXPECT_EQ(json::Marshal(by_key[v.Key()]), json::Marshal(v)) << v.Key();
  }
  // The loop above compares two forms of the same rows, so a changed help text would pass it. The
  // checks from here on hold a few values to literals.
  const adminclient::VerbInfo& idp = by_key["idp trust add"];
  EXPECT_EQ(idp.help, R"(trust an OIDC issuer and group as a role ("issuer X, group Y, as Tech"))");
  // The org argument and the eight of the trust add row. Index 6 is therefore mfa_claim: org 0,
  // issuer 1, client_id 2, claim 3, value 4, role 5, mfa_claim 6.
  EXPECT_EQ(idp.args.size(), 9u);
  EXPECT_EQ(idp.args[6].type, "json");
  EXPECT_NE(by_key["approval deny"].help.find("`tech revoke` cuts one"), std::string::npos);
  EXPECT_EQ(by_key["session end"].step_up_exempt,
            "ends only the caller's own session: it takes access away, never grants it");
  EXPECT_EQ(json::Marshal(by_key["user join list"].args[2]),
            R"({"name":"limit","type":"int","help":"default 50, max 500"})");
}

// The operator acts without a session or passkeys, so these six verbs refuse it whatever it asks.
// The arguments are deliberately bad: if a run looked at them first, the error would be a
// different one.
TEST_F(AccessVerbs, OperatorRefusalsComeBeforeAnyArgument) {
  struct Case {
    std::string noun, verb, want;
  };
  const std::string no_session = "refused by policy: the instance operator has no session";
  const std::string no_passkeys =
      "refused by policy: the instance operator manages no one's passkeys";
  // Needed by the two passkey verbs alone, whose rows take the shared org argument.
  OrgID org = SeedOrg();
  for (const Case& c : std::vector<Case>{{"me", "show", no_session},
                                         {"session", "add", no_session},
                                         {"session", "end", no_session},
                                         {"session", "lock", no_session},
                                         {"user", "passkey list", no_passkeys},
                                         {"user", "passkey remove", no_passkeys}}) {
    // The required arguments are there (the dispatcher asks for them), each
    // one the run would refuse: the operator's refusal still comes first.
    Args args{{"to", S("")}, {"user", S("usr_none")}, {"credential", S("!!")}};
    // The session verbs have an org argument of their own, an optional one, so it is left out for
    // them.
    if (c.noun == "user") args["org"] = S(org);
    Response r = Run(api.Operator(), c.noun, c.verb, args);
    // The text tells which refusal was given, the code that it counts as a policy refusal.
    EXPECT_EQ(r.error, c.want) << c.verb;
    EXPECT_EQ(r.code, "refused") << c.verb;
  }
}

// The order matters: locking closes the write window and me show must still answer after it, while
// ending revokes the session and so comes last. None of the calls carries a step-up proof, as lock
// and end are exempt and me show is a read.
TEST_F(AccessVerbs, SessionVerbsActOnTheCallersSession) {
  Sess s = stepup.Seed("viewer");
  Response lock = Run(api.Caller(s, {Role::kViewer}), "session", "lock", {});
  ASSERT_TRUE(lock.ok) << lock.error;
  EXPECT_EQ(lock.result.text, R"({"ok":true})");
  Response me = Run(api.Caller(s, {Role::kViewer}), "me", "show", {});
  ASSERT_TRUE(me.ok) << me.error;
  // Shows that the session in the Principal decides who is shown; no argument names the person.
  EXPECT_EQ(Result(me).at("user").as_string(), s.user);
  Response end = Run(api.Caller(s, {Role::kViewer}), "session", "end", {});
  ASSERT_TRUE(end.ok) << end.error;
  // The row is found by the id derived from the token. An ended session keeps its row with
  // revoked_at set, so the query gives "true" and not an empty result.
  EXPECT_EQ(Value(fmt::format("SELECT revoked_at IS NOT NULL FROM sessions WHERE id = '{}'",
                              core::SessionID(s.token))),
            "true");
}

// Covers two things about user invite: which refusal comes first, and the three states of
// approve_device, namely absent, true and false. The notices at the end count the calls that went
// through.
TEST_F(AccessVerbs, InviteRefusalsAndTheApproveChoice) {
  Sess admin = stepup.Seed("admin");
  // The Owner refusal comes before the SSO provider is looked up (an
  // issuer the org doesn't trust would be refused there).
  Response no = Stepped(
      admin, {Role::kAdmin}, "user", "invite",
      {{"org", S(admin.org)}, {"role", S("owner")}, {"sso_issuer", S("https://nowhere.example")}});
  // The issuer here is bad as well, so this exact text proves that the Owner check ran first.
  EXPECT_EQ(no.error, "refused by policy: only an Owner invites an Owner (decision 206)");
  Response sso = Stepped(
      admin, {Role::kAdmin}, "user", "invite",
      {{"org", S(admin.org)}, {"role", S("tech")}, {"sso_issuer", S("https://nowhere.example")}});
  EXPECT_EQ(sso.code, "refused");
  // The same call with role tech is still refused, but not for the Owner rule, so the issuer is
  // what stops it.
  EXPECT_EQ(sso.error.find("Owner"), std::string::npos) << sso.error;

  // approve_device is passed only when present: absent leaves the core's
  // default (never for an Owner), true is the caller's choice (refused for
  // an Owner), false an explicit no.
  Response absent = Run(api.Operator(), "user", "invite",
                        {{"org", S(admin.org)}, {"role", S("owner")}, {"name", S("Ann")}});
  // The operator may invite an Owner, where the Admin above could not.
  ASSERT_TRUE(absent.ok) << absent.error;
  Response yes = Run(api.Operator(), "user", "invite",
                     {{"org", S(admin.org)}, {"role", S("owner")}, {"approve_device", J("true")}});
  EXPECT_EQ(yes.error,
            "refused by policy: an Owner's computer is never approved by an invite: the signer "
            "binds an Owner (decisions 214, 466)");
  // Carries no name, so its notice ends in "()". Of the five invites this one and the first
  // without approve_device succeed, which makes two notices.
  Response explicit_no =
      Run(api.Operator(), "user", "invite",
          {{"org", S(admin.org)}, {"role", S("owner")}, {"approve_device", J("false")}});
  ASSERT_TRUE(explicit_no.ok) << explicit_no.error;

  // Read from the answer without approve_device. The handle is present though empty, while
  // approve_device is left out altogether.
  boost::json::value made = Result(absent);
  EXPECT_EQ(made.at("role").as_string(), "owner");
  EXPECT_EQ(made.at("name").as_string(), "Ann");
  EXPECT_EQ(made.at("handle").as_string(), "");
  EXPECT_FALSE(made.as_object().contains("approve_device"));
  EXPECT_EQ(made.at("invite").as_string().size(), 14u);
  // An Owner invite tells the org's Owners; a refused one tells nobody.
  EXPECT_EQ(Notices(),
            (std::vector<std::string>{
                fmt::format("{} admin-change operator:local invited a new owner (Ann)", admin.org),
                fmt::format("{} admin-change operator:local invited a new owner ()", admin.org)}));
}

// An invite no sign-up can take (no handle, and no SSO sign-in to give the
// person an email) is still made, and its answer warns of it; one with an
// identifier, or in an org whose SSO can give one, carries no warning.
TEST_F(AccessVerbs, AnInviteWithoutAnyIdentifierWarns) {
  // Compared in full, so a change to the warning's wording in the core has to be made here too.
  const std::string no_rule =
      "this invite names no handle and this org has no SSO trust rule to give the person an "
      "email, so the join is refused (the person needs an identifier): make the invite again "
      "with --handle";
  const std::string owner =
      "this invite names no handle and an Owner never signs in with SSO to give an email, so the "
      "join is refused (the person needs an identifier): make the invite again with --handle";
  // Two orgs that differ in one thing: ruled gets an SSO trust rule below and bare has none.
  OrgID bare = SeedOrg(), ruled = SeedOrg();
  // Inserted straight into the table, so neither the rank checks nor the notices of idp trust add
  // play a part.
  Sql(fmt::format(
      "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) VALUES "
      "('{}', 'rul_invitewarn', 'https://idp.test', 'c', 'g1', 'viewer')",
      ruled));
  // The cases vary the rule, the handle and the role. The rule removes the warning for an Admin
  // but not for an Owner, who can't sign in with SSO; a handle removes it for both.
  struct Case {
    std::string what;
    OrgID org;
    std::string role;
    std::string handle;
    std::string want;  // empty: no warning
  } cases[] = {
      {"no handle, no rule", bare, "admin", "", no_rule},
      {"a handle, no rule", bare, "admin", "alice", ""},
      {"no handle, a rule", ruled, "admin", "", ""},
      {"an Owner without a handle, a rule", ruled, "owner", "", owner},
      {"an Owner with a handle", ruled, "owner", "olive", ""},
  };
  for (const Case& c : cases) {
    Args args{{"org", S(c.org)}, {"role", S(c.role)}, {"name", S("Alice")}};
    // An empty handle is left out of the call, so the case tests an absent argument and not an
    // empty one.
    if (!c.handle.empty()) args["handle"] = S(c.handle);
    Response r = Run(api.Operator(), "user", "invite", args);
    // Fatal, because the answer of a failed call has no members to read below.
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    boost::json::value made = Result(r);
    EXPECT_EQ(made.at("invite").as_string().size(), 14u) << c.what;
    // if_contains gives a null pointer for a missing member, where at() would throw. The pointer
    // looks into made, which has to stay alive through the checks.
    const boost::json::value* warning = made.as_object().if_contains("warning");
    if (c.want.empty()) {
      EXPECT_EQ(warning, nullptr) << c.what << ": " << r.result.text;
    } else {
      // Fatal, as the next line dereferences the pointer.
      ASSERT_NE(warning, nullptr) << c.what << ": " << r.result.text;
      EXPECT_EQ(warning->as_string(), c.want) << c.what;
    }
  }
}

// Holds the since argument to the RFC 3339 form and limit to the range from 1 to 500. The accepted
// limit is 500 and the refused ones are 0 and 501, so both ends are tested from just outside and
// the upper one from inside too.
TEST_F(AccessVerbs, JoinListArguments) {
  Sess admin = stepup.Seed("admin");
  Principal p = api.Caller(admin, {Role::kAdmin});
  struct Case {
    Args extra;
    std::string want;  // empty: answered
  };
  // The last limit is larger than a 32-bit integer can hold; it has to give the same range refusal
  // and not a parse error or a wrapped number.
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{{"since", S("2026-01-02T03:04:05Z")}, {"limit", J("500")}}, ""},
           {{{"since", S("yesterday")}},
            "refused by policy: since: want an RFC 3339 time (2026-11-10T09:00:00Z)"},
           {{{"limit", J("0")}}, "limit is 1 to 500"},
           {{{"limit", J("501")}}, "limit is 1 to 500"},
           {{{"limit", J("99999999999")}}, "limit is 1 to 500"},
       }) {
    // A copy, since the cases are const and the org is known only at run time.
    Args args = c.extra;
    args["org"] = S(admin.org);
    Response r = Run(p, "user", "join list", args);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok) << r.error;
      // An org without joins answers an empty array and not null.
      EXPECT_EQ(r.result.text, "[]");
    } else {
      // Searched for inside the error, so the limit cases needn't repeat the whole text.
      EXPECT_NE(r.error.find(c.want), std::string::npos) << r.error;
    }
  }
}

// Four people cover the cases of partnerPerson: held by a rule alone, by a rule and a direct role,
// without a home org, and at home with a rule role. Just the first is left out of the lists.
TEST_F(AccessVerbs, PartnerPeopleAreLeftOutOfUserAndRoleLists) {
  Sess admin = stepup.Seed("admin");
  OrgID other = SeedOrg();
  // The source of a binding made by an IdP rule. Where Bind is called without a source, the
  // binding is a direct one.
  std::string rule = "oidc-rule:idp_" + B64UrlEncode(RandomBytes(6));
  // Held here only by a rule: a partner's person.
  std::string partner = SeedUser(other).Text();
  Bind(ParsedOrg(admin.org), ParsedPerson(partner), "tech", rule);
  // The same with a direct role as well: listed, with both bindings.
  std::string mixed = SeedUser(other).Text();
  Bind(ParsedOrg(admin.org), ParsedPerson(mixed), "tech", rule);
  Bind(ParsedOrg(admin.org), ParsedPerson(mixed), "viewer");
  // Without a home org, and at home with a rule role only: listed.
  std::string homeless = SeedUser(std::nullopt).Text();
  Bind(ParsedOrg(admin.org), ParsedPerson(homeless), "viewer", rule);
  std::string local = SeedUser(ParsedHome(admin.org)).Text();
  Bind(ParsedOrg(admin.org), ParsedPerson(local), "requester", rule);

  Principal p = api.Caller(admin, {Role::kAdmin});
  Response users = Run(p, "user", "list", {{"org", S(admin.org)}});
  ASSERT_TRUE(users.ok) << users.error;
  // A set, because the order of user list isn't under test here.
  std::set<std::string> listed;
  // Held in a named variable: Result returns by value, and a range-for over a member of that
  // temporary would read it after its end.
  boost::json::value user_rows = Result(users);
  for (const auto& u : user_rows.as_array()) listed.insert(std::string(u.at("id").as_string()));
  // The Admin who asks is in the list too; partner is the one missing.
  EXPECT_EQ(listed, (std::set<std::string>{admin.user, mixed, homeless, local}));

  Response roles = Run(p, "role", "list", {{"org", S(admin.org)}});
  ASSERT_TRUE(roles.ok) << roles.error;
  // A vector this time, as the order and the two rows of mixed both count.
  std::vector<std::string> bound;
  boost::json::value role_rows = Result(roles);
  for (const auto& b : role_rows.as_array())
    bound.push_back(fmt::format("{}/{}", std::string(b.at("user_id").as_string()),
                                std::string(b.at("role").as_string())));
  // mixed appears with the rule-made tech role as well as the direct viewer role: the filter works
  // on people and not on single bindings.
  std::vector<std::string> want{admin.user + "/admin", mixed + "/tech", mixed + "/viewer",
                                homeless + "/viewer", local + "/requester"};
  std::sort(want.begin(), want.end());  // the query's order: user, then role
  EXPECT_EQ(bound, want);

  // The People page: no grants engine, so no partner names.
  Response page = Run(p, "people", "list", {{"org", S(admin.org)}});
  ASSERT_TRUE(page.ok) << page.error;
  // A partner's registry name is written as the member peer, so its absence from the text shows
  // that none was filled in.
  EXPECT_EQ(page.result.text.find("\"peer\""), std::string::npos) << page.result.text;
}

// Works on a People value made by hand, with no database. The lookup is a lambda that counts its
// calls and keeps what it was asked.
TEST_F(AccessVerbs, NamePartnersLooksUpOnceAndFillsWhatItFinds) {
  core::People view;
  // org_a stands under two rules, so the test sees both how a repeated org is asked for and that
  // each of its places gets the name.
  view.rules = {{.id = "r1", .partners = {{.org = "org_a"}, {.org = "org_b"}}},
                {.id = "r2", .partners = {{.org = "org_a"}}}};
  int calls = 0;
  std::vector<std::string> asked;
  namePartners(view, [&](const std::vector<std::string>& ids) {
    ++calls;
    asked = ids;
    // The lookup knows org_a and says nothing of org_b.
    return std::map<std::string, registry::TrustNameView>{
        {"org_a", {.handle = "acme", .verified = true}}};
  });
  EXPECT_EQ(calls, 1);
  // The ids arrive in the order of the rules and with the repeat kept; a lookup must therefore
  // accept duplicates.
  EXPECT_EQ(asked, (std::vector<std::string>{"org_a", "org_b", "org_a"}));
  // Fatal, because the next line reads through the optional.
  ASSERT_TRUE(view.rules[0].partners[0].peer);
  EXPECT_EQ(view.rules[0].partners[0].peer->handle, "acme");
  // An org that the lookup doesn't return keeps an empty peer; it is neither an error nor an empty
  // name.
  EXPECT_FALSE(view.rules[0].partners[1].peer);
  EXPECT_TRUE(view.rules[1].partners[0].peer);
  core::People empty;
  namePartners(empty, [&](const std::vector<std::string>&) {
    ++calls;
    return std::map<std::string, registry::TrustNameView>{};
  });
  // Still 1: a view without partners doesn't call the lookup at all.
  EXPECT_EQ(calls, 1);
}

// A removal reaches the orgs where the caller's session gives at least Admin, and no further. The
// session is set over four orgs: Admin in the first two, Tech in the third, no role in the fourth.
TEST_F(AccessVerbs, UserRemoveCoversTheSessionsAdminOrgsOnly) {
  // Signed in with SSO: a role outside the home org needs it.
  Sess admin = stepup.Seed("admin", "sub-" + B64UrlEncode(RandomBytes(6)));
  // unresolved gets no binding and no admin device, so the session can't resolve there.
  OrgID second = SeedOrg(), teched = SeedOrg(), unresolved = SeedOrg();
  Bind(second, ParsedPerson(admin.user), "admin");
  // The caller's key must be an approved admin device in the other org too, so the role alone
  // wouldn't complete the set-up.
  AdminDevice(second, ParsedKey(admin.kid), ParsedPerson(admin.user), "approved");
  Bind(teched, ParsedPerson(admin.user), "tech");
  AdminDevice(teched, ParsedKey(admin.kid), ParsedPerson(admin.user), "approved");
  // The session covers all four orgs; in the last one the caller has no role.
  Sql(fmt::format("UPDATE sessions SET org_ids = '{{{},{},{},{}}}' WHERE id = '{}'", admin.org,
                  second, teched, unresolved, core::SessionID(admin.token)));
  // The person to be removed, a viewer in three of the four orgs, so that what is left afterwards
  // shows where the removal went.
  std::string person = SeedUser(ParsedHome(admin.org)).Text();
  for (const OrgID& org : {ParsedOrg(admin.org), second, teched})
    Bind(org, ParsedPerson(person), "viewer");

  Principal p = api.Caller(admin, {Role::kAdmin});
  // Checks the set-up first: if the session didn't resolve in second, the next expectation would
  // fail for a reason that has nothing to do with adminOrgs.
  auto sp = core::ResolveSession(core, ctx, admin.token, ParsedKey(admin.kid), ParsedOrg(second));
  ASSERT_TRUE(sp) << sp.error().text();
  // The request's org comes first, then second. teched drops out because Tech is below Admin,
  // unresolved because it doesn't resolve.
  EXPECT_EQ(adminOrgs(api.server(), ctx, p), (std::vector<OrgID>{ParsedOrg(admin.org), second}));
  // The run itself (an SSO person's step-up would need a fresh IdP token).
  RunAnswer r = Lookup(api.server(), "user", "remove")
                    ->Run(ctx, api.server(), p, {{"org", S(admin.org)}, {"user", S(person)}});
  // Fatal, as the bindings below mean nothing if the removal failed.
  ASSERT_TRUE(r.err) << r.err.error().text();
  EXPECT_EQ(BindingsOf(ParsedOrg(admin.org), ParsedPerson(person)), "");
  EXPECT_EQ(BindingsOf(second, ParsedPerson(person)), "");
  // Untouched, because the caller is no Admin there.
  EXPECT_EQ(BindingsOf(teched, ParsedPerson(person)), "viewer/direct");
  // gone is false here, with the person's binding in teched still in place.
  EXPECT_FALSE(r.answer.at("gone").as_bool());
}

// Follows one person through a dry run, a bind, a second role and an unbind, and checks which of
// them the Owners hear of. Then it asks to remove an Owner in both spellings.
TEST_F(AccessVerbs, RoleNoticesAndTheOwnerUnbindAskingHalf) {
  Sess owner = stepup.Seed("owner");
  // A second Owner of the same org, the one whose removal is asked for below.
  Sess second = stepup.Seed("owner", "", ParsedOrg(owner.org));
  std::string person = SeedUser(ParsedHome(owner.org)).Text();
  Principal op = api.Operator();
  Args bind{{"org", S(owner.org)}, {"user", S(person)}, {"role", S("admin")}};
  // The same arguments as the real bind after it, so the dry run is the only difference between no
  // notice and one.
  Response dry = Run(op, "role", "bind", bind, true);
  ASSERT_TRUE(dry.ok) << dry.error;
  EXPECT_TRUE(Notices().empty());
  ASSERT_TRUE(Run(op, "role", "bind", bind).ok);
  Args tech = bind;
  // A copy of the bind arguments with another role; tech isn't Admin, so binding it sends no
  // notice.
  tech["role"] = S("tech");
  ASSERT_TRUE(Run(op, "role", "bind", tech).ok);
  // Passes the first argument map again, so it is the Admin role that goes and the tech role that
  // stays.
  ASSERT_TRUE(Run(op, "role", "unbind", bind).ok);
  EXPECT_EQ(Notices(),
            (std::vector<std::string>{
                fmt::format("{} admin-change operator:local made {} an Admin", owner.org, person),
                fmt::format("{} admin-change operator:local removed {}'s Admin role", owner.org,
                            person)}));
  // Shows that unbind removed just the named role.
  EXPECT_EQ(BindingsOf(ParsedOrg(owner.org), ParsedPerson(person)), "tech/direct");

  // role unbind of "owner" and owner unbind --user are the same asking half.
  for (auto [noun, verb, args] : std::vector<std::tuple<std::string, std::string, Args>>{
           {"role",
            "unbind",
            {{"org", S(owner.org)}, {"user", S(second.user)}, {"role", S("owner")}}},
           {"owner", "unbind", {{"org", S(owner.org)}, {"user", S(second.user)}}}}) {
    // Both spellings are called by the same Owner for the same person, so the answers can differ
    // in the approval id alone.
    Response asked = Stepped(owner, {Role::kOwner}, noun, verb, args);
    // A pending answer counts as an error and still carries a result: the record of the filed
    // approval.
    EXPECT_EQ(asked.code, "pending") << asked.error;
    boost::json::value rec = Result(asked);
    // Fatal, because at() below throws on anything but an object.
    ASSERT_TRUE(rec.is_object()) << asked.result.text;
    std::string id(rec.at("approval_id").as_string());
    EXPECT_EQ(asked.error,
              fmt::format("pending approval: another Owner approves (approval {}), then: korvel "
                          "owner unbind --org {} --approval {}",
                          id, owner.org, id));
    // The newest notice, as earlier ones from the role changes are still in the list.
    EXPECT_EQ(Notices().back(),
              fmt::format("{} admin-change user:{} asked to remove Owner {}: another Owner's "
                          "approval {} is needed",
                          owner.org, owner.user, second.user, id));
  }
  // Asking for a removal is a notice matter; no alarm is raised for it.
  EXPECT_TRUE(Alarms().empty());
}

// A kid or person id not of its form names a row no one holds: each verb
// answers it exactly as it answers a well-formed id it doesn't find (a
// refused role first), and writes nothing.
TEST_F(AccessVerbs, IdsNotOfTheirFormAnswerAsIdsNotFound) {
  // The cases run as the operator; this Admin supplies the org and makes the refused Owner
  // requests at the end.
  const Sess admin = stepup.Seed("admin");
  const std::string org = admin.org;
  // The two ids that have the right form but no row: a fresh key id, and a person id of the prefix
  // and 26 letters.
  const std::string kid = NewKey(), nobody = "usr_" + std::string(26, 'N');
  // A pattern whose {} takes the id of the case, so one text serves the well-formed and the
  // ill-formed id and proves that the answers are alike.
  const std::string device = "not found: admin device {} (it registers itself at sign-in)";
  const std::string user = "not found: user {}";
  const std::string binding = "not found: no direct admin binding for {}";
  const std::string person = "not found: person {}";
  const std::string not_owner = "not found: {} isn't an Owner of " + org;
  const std::string owner =
      "refused by policy: an Owner is added by invite and bound by an existing Owner's passkey "
      "(korvel user invite --role owner)";
  const std::string role =
      "refused by policy: role must be owner, admin, tech, requester or viewer";
  // The cases pair an id of the right form with a malformed one for the same verb. They also take
  // in a key id with just its first letter changed, an empty id and one that contains "{}".
  struct Case {
    std::string noun, verb;
    Args args;
    std::string id;  // the id the answer names
    std::string want, code;
  } cases[] = {
      {"admin-device", "approve", {{"kid", S(kid)}}, kid, device, "not_found"},
      {"admin-device", "approve", {{"kid", S("k-bad")}}, "k-bad", device, "not_found"},
      {"admin-device", "revoke", {{"kid", S(kid)}}, kid, device, "not_found"},
      {"admin-device",
       "revoke",
       {{"kid", S("K" + kid.substr(1))}},
       "K" + kid.substr(1),
       device,
       "not_found"},
      {"role", "bind", {{"user", S(nobody)}, {"role", S("admin")}}, nobody, user, "not_found"},
      {"role",
       "bind",
       {{"user", S("usr_bad")}, {"role", S("admin")}},
       "usr_bad",
       user,
       "not_found"},
      {"role", "bind", {{"user", S("usr_bad")}, {"role", S("owner")}}, "", owner, "refused"},
      {"role", "bind", {{"user", S("usr_bad")}, {"role", S("operator")}}, "", role, "refused"},
      {"role", "unbind", {{"user", S(nobody)}, {"role", S("admin")}}, nobody, binding, "not_found"},
      {"role", "unbind", {{"user", S("")}, {"role", S("admin")}}, "", binding, "not_found"},
      {"role",
       "unbind",
       {{"user", S("usr_bad")}, {"role", S("admin")}},
       "usr_bad",
       binding,
       "not_found"},
      {"owner", "unbind", {{"user", S(nobody)}}, nobody, not_owner, "not_found"},
      {"owner", "unbind", {{"user", S("usr_bad")}}, "usr_bad", not_owner, "not_found"},
      {"owner", "unbind", {{"user", S("usr_b{}")}}, "usr_b{}", not_owner, "not_found"},
      {"role",
       "unbind",
       {{"user", S("usr_bad")}, {"role", S("owner")}},
       "usr_bad",
       not_owner,
       "not_found"},
      {"user", "remove", {{"user", S(nobody)}}, nobody, person, "not_found"},
      {"user", "remove", {{"user", S("usr_bad")}}, "usr_bad", person, "not_found"},
      {"user", "remove", {{"user", S("")}}, "", person, "not_found"},
  };
  for (Case& c : cases) {
    // Names the case in the output of any failure inside the loop.
    SCOPED_TRACE(c.noun + " " + c.verb + " " + c.id);
    c.args["org"] = S(org);
    Response r = Run(api.Operator(), c.noun, c.verb, c.args);
    ASSERT_FALSE(r.ok);
    // fmt::runtime is needed because the pattern is chosen at run time. The id goes in as an
    // argument and not as part of the pattern, so "usr_b{}" comes out as typed; patterns without
    // {} simply ignore it.
    EXPECT_EQ(r.error, fmt::format(fmt::runtime(c.want), c.id));
    EXPECT_EQ(r.code, c.code);
  }
  // An Admin asking to remove an Owner is refused first, whatever the id.
  for (const std::string& user : {nobody, std::string("usr_bad")}) {
    // role unbind with the role owner goes to the Owner path before it parses the person id, so
    // the rank refusal is the same for a good and a bad id.
    Response r = Stepped(admin, {Role::kAdmin}, "role", "unbind",
                         {{"org", S(org)}, {"user", S(user)}, {"role", S("owner")}});
    EXPECT_EQ(r.error, "refused by policy: only an Owner removes an Owner (decision 206)") << user;
  }
  // Counts just the three families of verbs called here, so audit rows that the set-up may have
  // written don't matter.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM audit WHERE org_id = '{}' AND (verb LIKE "
                              "'admin-device.%' OR verb LIKE 'role.%' OR verb LIKE 'user.%')",
                              org)),
            "0");
  EXPECT_TRUE(Notices().empty());
}

// The arguments start with more than one thing an Admin may not do. Each step mends or adds one,
// and the error shows which check the run makes first.
TEST_F(AccessVerbs, IdpTrustAddRefusalOrder) {
  Sess admin = stepup.Seed("admin");
  // Both the Admin role and the home org are refused to an Admin; the role is checked first, so
  // its error comes first.
  Args args{{"org", S(admin.org)}, {"issuer", S("https://idp.example")},
            {"client_id", S("c")}, {"value", S("g")},
            {"role", S("admin")},  {"home_org", S("partner")}};
  Response both = Stepped(admin, {Role::kAdmin}, "idp", "trust add", args);
  EXPECT_EQ(both.error, "refused by policy: only an Owner trusts an IdP group as Admin");
  // With the role allowed, the home org is the next thing refused.
  args["role"] = S("tech");
  Response home = Stepped(admin, {Role::kAdmin}, "idp", "trust add", args);
  EXPECT_EQ(home.error, "refused by policy: only an Owner names a rule's home org");
  // A JSON array where an object of claims belongs. The home org is still in the arguments, so
  // this error shows that the claim is read before either rank check.
  args["mfa_claim"] = J(R"(["amr"])");
  Response mfa = Stepped(admin, {Role::kAdmin}, "idp", "trust add", args);
  // Only the start is compared, because the parser's own message follows it.
  EXPECT_TRUE(mfa.error.starts_with("refused by policy: --mfa_claim: ")) << mfa.error;
}

// A Viewer may manage their own passkeys and add their own device, but not someone else's. The
// calls use another person's id first and then the Viewer's own.
TEST_F(AccessVerbs, PasskeyAndAddDeviceRefusalsForSomeoneElse) {
  Sess viewer = stepup.Seed("viewer");
  std::string other = SeedUser(ParsedHome(viewer.org)).Text();
  Principal p = api.Caller(viewer, {Role::kViewer});
  EXPECT_EQ(Run(p, "user", "passkey list", {{"org", S(viewer.org)}, {"user", S(other)}}).error,
            "refused by policy: only an Admin manages someone else's passkeys, and only someone "
            "below them");
  Response own = Run(p, "user", "passkey list", {{"org", S(viewer.org)}, {"user", S(viewer.user)}});
  ASSERT_TRUE(own.ok) << own.error;
  // The single passkey that seeding the session made.
  EXPECT_EQ(Result(own).as_array().size(), 1u);
  // The passkey is the caller's own, so rank is no obstacle and the run gets as far as the empty
  // credential id, which it refuses.
  Response bad = Stepped(viewer, {Role::kViewer}, "user", "passkey remove",
                         {{"org", S(viewer.org)}, {"user", S(viewer.user)}, {"credential", S("")}});
  EXPECT_EQ(bad.error,
            "refused by policy: --credential isn't a base64url credential id (korvel user passkey "
            "list)");
  Response add = Stepped(viewer, {Role::kViewer}, "user", "add-device",
                         {{"org", S(viewer.org)}, {"user", S(other)}});
  EXPECT_EQ(add.error,
            "refused by policy: only an Admin adds a device for someone else, and only for "
            "someone below them");
}

// Five roles by three reads gives fifteen signed requests, each checked against the role order. A
// read whose needed role changed in the table would fail here.
TEST_F(AccessVerbs, EveryRoleThroughTheRemoteListener) {
  // Reads of three ranks, called by a signed request of each role.
  struct Read {
    std::string noun, verb, role;
  };
  const std::vector<Read> reads{{"role", "list", "viewer"},
                                {"user", "invite list", "admin"},
                                {"owner", "emergency-key show", "owner"}};
  for (std::string role : {"viewer", "requester", "tech", "admin", "owner"}) {
    // Made once for each role, outside the inner loop, so the three reads share one device and
    // session.
    Remote r = remote.SeedRemote(role);
    for (const Read& read : reads) {
      std::string path = fmt::format("/v1/admin/{}/{}", read.noun, read.verb);
      // Replaces the first space, which is enough as these verbs have one at most: "emergency-key
      // show" becomes "emergency-key%20show". The signed body keeps the plain space.
      if (size_t sp = path.find(' '); sp != std::string::npos) path.replace(sp, 1, "%20");
      auto got = remote.PostRemote(
          path,
          remote.Sealed(r.d, remote.VerbBody(r, read.noun + " " + read.verb, {{"org", r.s.org}})));
      ASSERT_TRUE(got) << got.error().text();
      Response a = remote.Answer(*got);
      // The caller's role comes first and the needed one second. A Tech covers Viewer but not
      // Admin, so role list is answered while the other two are refused.
      if (Covers(ParseEnum<Role>(role).value(), ParseEnum<Role>(read.role).value())) {
        EXPECT_TRUE(a.ok) << role << " " << read.verb << ": " << a.error;
      } else {
        EXPECT_EQ(a.error, fmt::format("{} {} needs the {} role in this org", read.noun, read.verb,
                                       read.role))
            << role;
      }
    }
  }
}

// Org creation anchors the org at the real signer.
using SignedAccessVerbs = testing::SignedAdminFixture;

// Creates an org as the operator and follows the first Owner's invite: in the answer, in the org's
// open invites, in a repeated request and in a failure.
TEST_F(SignedAccessVerbs, OrgCreateHandsOutTheFirstOwnerInvite) {
  // Serial keeps the handle apart from those of other tests.
  std::string handle = fmt::format("acme{}", Serial());
  Response made = Do(api.server(), ctx, api.Operator(), "org", "create",
                     {.args = {{"handle", S(handle)}, {"owner_name", S("  ")}},
                      .idempotency_key = "create-" + handle});
  ASSERT_TRUE(made.ok) << made.error;
  boost::json::value made_v = Result(made);
  // Fatal, since as_object() below throws on any other kind of value.
  ASSERT_TRUE(made_v.is_object()) << made.result.text;
  boost::json::object o = made_v.as_object();
  std::string id(o.at("id").as_string());
  EXPECT_EQ(o.at("handle").as_string(), handle);
  EXPECT_TRUE(o.contains("cas") && o.contains("trust_epoch") && o.contains("v6_prefix"));
  // The name was given as two spaces, which counts as empty and so gets the default.
  EXPECT_EQ(o.at("owner_name").as_string(), "Owner");
  // No owner_handle was given, so it is built from the org's handle.
  EXPECT_EQ(o.at("owner_handle").as_string(), handle + "-owner");
  EXPECT_EQ(o.at("owner_invite").as_string().size(), 14u);
  EXPECT_TRUE(o.contains("owner_invite_expires_at"));
  EXPECT_EQ(
      o.at("next").as_string(),
      fmt::format("the Owner makes a profile, then signs up with a passkey: korvel profile init "
                  "--api <the admin API URL> --aud {} --org {}, then korvel signup --invite "
                  "<code> --name Owner",
                  core.ControllerID, id));
  korvel::Result<std::vector<core::Invite>> open =
      core::ListInvites(core, ctx, ParsedOrg(id), false);
  ASSERT_TRUE(open) << open.error().text();
  // Exactly one invite is open; fatal, as the next line reads the first element.
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(fmt::format("{}/{}/{}", (*open)[0].role, (*open)[0].name, (*open)[0].handle),
            fmt::format("owner/Owner/{}-owner", handle));
  // The stored answer of the same key withholds the code.
  Response again = Do(api.server(), ctx, api.Operator(), "org", "create",
                      {.args = {{"handle", S(handle)}, {"owner_name", S("  ")}},
                       .idempotency_key = "create-" + handle});
  // Member gives the JSON text of the member, hence the quotes inside the literal. The repeated
  // request gets the stored answer, and a lost code can't be read back that way.
  EXPECT_EQ(api.Member(again, "owner_invite"), R"("withheld: shown once")");

  // A failed invite leaves the org created: an org id no org has.
  core::OrgInfo ghost{.id = "org_none", .handle = "none"};
  // Called directly with a hand-made org record, past org create, so the invite is the one thing
  // that can fail.
  korvel::Result<std::string> failed =
      orgCreateWithInvite(ctx, core, ghost, "", "", "operator:local");
  EXPECT_FALSE(failed);
}

// Calls ownerStepUp itself, with proofs that carry no more than a credential id. What is tested is
// the match between that id and the Owner's credential row.
TEST_F(AccessVerbs, OwnerStepUpCheck) {
  Sess owner = stepup.Seed("owner");
  OwnerCred(owner);
  Bytes cred = stepup.authn.at(owner.user)->credential_id();
  // Gives "ok" or the error text, so each case can be compared with one string.
  auto with = [&](std::string assertion) {
    Principal p = api.Caller(owner, {Role::kOwner});
    p.StepUp = protocol::StepUpProof{.ticket = "t", .assertion = J(assertion)};
    Status st = ownerStepUp(ctx, api.server(), ParsedOrg(owner.org), p);
    return st ? std::string("ok") : st.error().text();
  };
  const std::string own_passkey =
      "refused by policy: an emergency-key act is the Owner's own, with a step-up from their "
      "Owner passkey";
  // The operator and an Owner who sent no proof get the same refusal: one has no passkey of their
  // own, the other didn't use it.
  EXPECT_EQ(ownerStepUp(ctx, api.server(), ParsedOrg(owner.org), api.Operator()).error().text(),
            own_passkey);
  EXPECT_EQ(ownerStepUp(ctx, api.server(), ParsedOrg(owner.org), api.Caller(owner, {Role::kOwner}))
                .error()
                .text(),
            own_passkey);
  std::string id = B64UrlEncode(cred);
  struct Case {
    std::string assertion, want;
  };
  // The second case has an empty rawId and a padded id, so it shows both the fallback to id and
  // that "=" is tolerated. The last one is well-formed but belongs to no Owner credential, and
  // gets its own text.
  for (const Case& c : std::vector<Case>{
           {fmt::format(R"({{"rawId":"{}"}})", id), "ok"},
           {fmt::format(R"({{"rawId":"","id":"{}=="}})", id), "ok"},
           {"", "refused by policy: the step-up names no credential"},
           {R"({"rawId":"!!"})", "refused by policy: the step-up names no credential"},
           {fmt::format(R"({{"rawId":"{}"}})", B64UrlEncode(RandomBytes(16))),
            "refused by policy: an emergency-key act needs a step-up from your Owner passkey, not "
            "another passkey of yours"},
       })
    EXPECT_EQ(with(c.assertion), c.want) << c.assertion;
}

// Makes, cancels and shows an emergency key. Making and cancelling must each raise an alarm and
// send a notice with the same text; the failed cancel in between must add neither.
TEST_F(AccessVerbs, EmergencyKeysRaiseTheirAlarms) {
  Sess owner = stepup.Seed("owner");
  OwnerCred(owner);
  auto [pub, set] = EmergencyPublic();
  std::string lower = set;
  // The cast to unsigned char is needed because tolower is undefined for a negative char.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Response made = Stepped(
      owner, {Role::kOwner}, "owner", "emergency-key new",
      {{"org", S(owner.org)}, {"public_key", S(B64UrlEncode(pub) + "=")}, {"set_id", S(lower)}});
  ASSERT_TRUE(made.ok) << made.error;
  // The key went in with "=" padding and the set id in lower case; the answer gives the set id in
  // its usual spelling.
  EXPECT_EQ(Result(made).at("set_id").as_string(), set);
  Response retired =
      Stepped(owner, {Role::kOwner}, "owner", "emergency-key retire", {{"org", S(owner.org)}});
  ASSERT_TRUE(retired.ok) << retired.error;
  // The call named no set, so the answer tells which key was cancelled. Doubled braces are fmt's
  // way to write a single one.
  EXPECT_EQ(retired.result.text, fmt::format(R"({{"set_id":"{}","retired":true}})", set));
  // No active key: the core's refusal, and no alarm.
  Response none =
      Stepped(owner, {Role::kOwner}, "owner", "emergency-key retire", {{"org", S(owner.org)}});
  EXPECT_FALSE(none.ok);
  std::string actor = "user:" + owner.user;
  // Written once and used for both lists, so alarm and notice can't drift apart in wording.
  std::vector<std::string> texts{
      fmt::format("{} made a new emergency key (set {})", actor, set),
      fmt::format("{} cancelled their emergency key (set {})", actor, set)};
  EXPECT_EQ(Alarms(), (std::vector<std::string>{
                          fmt::format("{} owner-emergency-key {}", owner.org, texts[0]),
                          fmt::format("{} owner-emergency-key {}", owner.org, texts[1])}));
  EXPECT_EQ(Notices(),
            (std::vector<std::string>{fmt::format("{} admin-change {}", owner.org, texts[0]),
                                      fmt::format("{} admin-change {}", owner.org, texts[1])}));
  Response shown = Run(api.Caller(owner, {Role::kOwner}), "owner", "emergency-key show",
                       {{"org", S(owner.org)}});
  ASSERT_TRUE(shown.ok) << shown.error;
  // The cancelled key is still shown, which is why one row is left.
  EXPECT_EQ(Result(shown).as_array().size(), 1u);
}

// Tells apart a signature that can't be decoded, which is a plain refusal, from one that decodes
// but doesn't verify, which raises an alarm.
TEST_F(AccessVerbs, RecoverRefusalsAndAlarm) {
  Sess owner = stepup.Seed("owner");
  OwnerCred(owner);
  auto [pub, set] = EmergencyPublic();
  // Registered through the core and not the verb, so no alarm is raised yet and the empty check
  // below holds.
  ASSERT_TRUE(core::RegisterEmergencyKey(core, ctx, ParsedOrg(owner.org), ParsedPerson(owner.user),
                                         set, pub, "user:" + owner.user));
  // recover approves the device the caller is using, so that device is put back to pending first.
  Sql(fmt::format("UPDATE admin_devices SET status = 'pending' WHERE kid = '{}'", owner.kid));
  Response bad = Stepped(owner, {Role::kOwner}, "admin-device", "recover",
                         {{"org", S(owner.org)}, {"signature", S("!!")}});
  // Refused while the argument is decoded, before any key is looked at.
  EXPECT_EQ(bad.error, "refused by policy: --signature isn't base64url");
  EXPECT_TRUE(Alarms().empty());
  // A signature of another message: the emergency-key refusal, alarmed.
  Response wrong =
      Stepped(owner, {Role::kOwner}, "admin-device", "recover",
              {{"org", S(owner.org)}, {"signature", S(B64UrlEncode(RandomBytes(64)))}});
  // The signature is 64 random bytes, the length of an Ed25519 signature, so it passes the
  // decoding and fails as a signature.
  EXPECT_FALSE(wrong.ok);
  // The alarm repeats the caller's error word for word, along with the person and the device.
  EXPECT_EQ(Alarms(), (std::vector<std::string>{fmt::format(
                          "{} owner-emergency-refused user:{}'s emergency-key approval of device "
                          "{} was refused: {}",
                          owner.org, owner.user, owner.kid, wrong.error)}));
  // The operator never reaches the run: an Owner's own act.
  Response op = Run(api.Operator(), "admin-device", "recover",
                    {{"org", S(owner.org)}, {"signature", S("AA")}});
  EXPECT_NE(op.error.find("an emergency-key act is the Owner's own"), std::string::npos)
      << op.error;
}

// owner unbind and owner rotate each have an asking and a finishing form, chosen by the arguments.
// The cases give neither form, both, or a half-filled one.
TEST_F(AccessVerbs, OwnerTwoStepArgumentsAndTheRotateAskingHalf) {
  Sess owner = stepup.Seed("owner");
  Args org{{"org", S(owner.org)}};
  struct Case {
    std::string verb;
    Args args;
    std::string want;
  };
  const std::string unbind =
      "refused by policy: owner unbind takes --user (to ask) or --approval (to finish)";
  const std::string rotate =
      "refused by policy: owner rotate takes --credential (to ask) or --approval with "
      "--new-assertion (to finish)";
  // Giving no form and giving both end in the same text. A new_assertion of JSON null is treated
  // as if it were missing.
  for (const Case& c : std::vector<Case>{
           {"unbind", {}, unbind},
           {"unbind", {{"user", S("u")}, {"approval", S("a")}}, unbind},
           {"rotate", {}, rotate},
           {"rotate", {{"credential", S("AA")}, {"approval", S("a")}}, rotate},
           {"rotate",
            {{"credential", S("!!")}},
            "refused by policy: --credential isn't a base64url credential id"},
           {"rotate",
            {{"approval", S("apr_x")}},
            "refused by policy: finishing a rotation needs --new-assertion: the new passkey's "
            "assertion over the approval's challenge"},
           {"rotate",
            {{"approval", S("apr_x")}, {"new_assertion", J("null")}},
            "refused by policy: finishing a rotation needs --new-assertion: the new passkey's "
            "assertion over the approval's challenge"},
       }) {
    // A copy, as the cases are const.
    Args args = c.args;
    args["org"] = S(owner.org);
    EXPECT_EQ(Stepped(owner, {Role::kOwner}, "owner", c.verb, args).error, c.want) << c.verb;
  }
  // The dispatcher refuses a dry run of these before the run.
  Response dry =
      Run(api.Operator(), "owner", "unbind", {{"org", S(owner.org)}, {"user", S("u")}}, true);
  // find returning 0 means that the error starts with this text.
  EXPECT_EQ(dry.error.find("owner unbind has no dry run"), 0u) << dry.error;

  // Asking to rotate to a second passkey of the Owner's: pending, no alarm.
  OwnerCred(owner);
  // A second authenticator, registered as the person's passkey on the next line; the first one
  // stays the Owner passkey until the rotation is finished.
  auth::testing::SoftAuthenticator next;
  access.Passkey(ParsedPerson(owner.user), next);
  Response asked =
      Stepped(owner, {Role::kOwner}, "owner", "rotate",
              {{"org", S(owner.org)}, {"credential", S(B64UrlEncode(next.credential_id()))}});
  // Nothing is rotated yet: as with owner unbind, the answer is an error of code pending with the
  // filed record beside it.
  EXPECT_EQ(asked.code, "pending") << asked.error;
  boost::json::value rec = Result(asked);
  ASSERT_TRUE(rec.is_object()) << asked.result.text;
  std::string id(rec.at("approval_id").as_string());
  EXPECT_EQ(asked.error,
            fmt::format("pending approval: approve with your current Owner passkey (approval {}), "
                        "then finish with your new one: korvel owner rotate --org {} --approval {} "
                        "--new-assertion <assertion>",
                        id, owner.org, id));
  EXPECT_TRUE(Alarms().empty());
  // Asking to rotate tells nobody, unlike asking to remove an Owner, which sends a notice.
  EXPECT_TRUE(Notices().empty());
}

}  // namespace verbs_access_test
}  // namespace korvel::adminapi
