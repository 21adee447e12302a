/*
 * Drives the admin dispatcher end to end against a real database, with a set of small test verbs
 * in place of the product's commands. A test seeds sessions and orgs, builds a principal, sends
 * calls through the fixture, then checks the answer together with what was left behind: run
 * counts, idempotency records, notices and ticket rows. The run count tells a replayed or refused
 * call from one that reached its verb, so most tests pair it with the answer. Two further suites
 * cover batch step-ups, from issue to voiding, and the home statement a request carries. Run
 * numbers build up within a test, so added or moved calls shift the later expected values.
 */
#include "adminapi/adminapi.h"

#include <gtest/gtest.h>

#include <thread>

#include "adminapi/test_adminapi_fixture.h"
#include "base/home_ask_kind.h"
#include "base/mutex.h"
#include "base/test_ids.h"
#include "core/identity/carried.h"
#include "core/people/session_length.h"
#include "core/stepup/stepup_batch.h"
#include "store/pool.h"

namespace korvel::adminapi::testing {
namespace adminapi_test {

using adminclient::Args;
using adminclient::Response;

// Puts a refused answer's code through failStatus on a scratch response, so the guard table can
// check the HTTP status beside the text and code.
class AdminDoTest : public AdminFixture {
 protected:
  // The HTTP status the verb route gives a refused answer.
  int Status(const Response& r) {
    net::Response w;
    return failStatus(w, r.code);
  }
};

TEST_F(AdminDoTest, GuardsAnswerInTheirOrder) {
  // The viewer and the admin share one org, so a row can move past the role guard by changing only
  // its principal. The pending and leaving orgs have admins of their own, which lets their rows
  // reach the org-state guard.
  Sess viewer = stepup.Seed("viewer");
  Sess admin = stepup.Seed("admin", "", ParsedOrg(viewer.org));
  OrgID other = SeedOrg();
  Sess pending = stepup.Seed("admin", "", SeedOrg("", "pending"));
  Sess leaving = stepup.Seed("admin", "", SeedOrg("", "leaving"));
  // Only a principal with a browser key is stopped by this setting: the same viewer without one
  // gets past the gate and is refused for the role instead.
  access.Setting(ParsedOrg(viewer.org), "browser_access", R"("off")");
  // Turns on the refusal of old clients for the whole instance. It catches just the row whose
  // principal has a home org other than the session's org; the later rows pass it. The upsert
  // works whether or not the singleton row exists.
  Sql("INSERT INTO instance (controller_id, home_old_clients) VALUES ('ctl_test1', 'refuse') "
      "ON CONFLICT (singleton) DO UPDATE SET home_old_clients = 'refuse'");

  Principal v = api.Caller(viewer, {Role::kViewer});
  Principal browser = v;
  browser.Browser.KeyKind = "browser";
  Principal unapproved = api.Caller(pending, {Role::kAdmin});
  unapproved.DeviceApproved = false;
  Principal outside = api.Caller(pending, {Role::kAdmin});
  outside.Home = other;
  // The expected refusal is taken from core for the same org, key and person instead of being
  // spelled out. It must not be empty, or the comparison in the table would also accept an answer
  // without any text.
  const std::string device_text =
      core::NotApprovedDevice(core, ctx, ParsedOrg(pending.org), ParsedOrg(pending.org),
                              ParsedKey(pending.kid), ParsedPerson(pending.user));
  ASSERT_FALSE(device_text.empty());

  // One row per guard, in the order Do runs them. Because a row also breaks the later guards,
  // moving a guard changes which text wins and fails the row. For example, "required argument"
  // names another org, is a dry run and comes from a viewer, yet must answer "missing --name".
  struct Case {
    const char* name;
    Principal p;
    std::string verb;
    Args args;
    bool dry;
    std::string error, code;
    int status;
  } cases[] = {
      {"unknown verb",
       v,
       "nope",
       {{"org", S(other)}},
       true,
       R"(unknown command "test" "nope")",
       "not_found",
       422},
      // Each row below also fails every guard after its own.
      {"required argument", v, "need", {{"org", S(other)}}, true, "missing --name", "error", 422},
      {"another org",
       v,
       "halt",
       {{"org", S(HandleOf(other))}},
       true,
       "this session isn't for that org",
       "refused",
       422},
      {"no org of its own",
       api.Caller(admin, {Role::kOwner}),
       "haltall",
       {},
       true,
       "this session isn't for that org",
       "refused",
       422},
      {"operator-only, own org",
       api.Caller(admin, {Role::kOwner}),
       "haltall",
       {{"org", S(admin.org)}},
       true,
       "test haltall is the instance operator's",
       "refused",
       422},
      {"operator-only",
       v,
       "halt",
       {},
       true,
       "test halt is the instance operator's: it stops every org",
       "refused",
       422},
      {"browser gate",
       browser,
       "nodry",
       {},
       true,
       "Your org has turned off browser sign-in. Use the Korvel console.",
       "refused",
       422},
      {"role", v, "nodry", {}, true, "test nodry needs the admin role in this org", "refused", 422},
      {"admin device", unapproved, "nodry", {}, true, device_text, "refused", 422},
      {"old client",
       outside,
       "nodry",
       {},
       true,
       "update Korvel on this computer: work in an org other than your home org now needs a "
       "client that carries your home org's statement",
       "statement_refused",
       422},
      {"pending org",
       api.Caller(pending, {Role::kAdmin}),
       "nodry",
       {},
       true,
       "this org is pending: its first Owner isn't bound yet, so it takes no change",
       "refused",
       422},
      {"leaving org",
       api.Caller(leaving, {Role::kAdmin}),
       "nodry",
       {},
       true,
       "this org is leaving: it takes no change (an Owner or the operator may cancel a deletion "
       "in progress with org delete --cancel)",
       "refused",
       422},
      {"no dry run",
       api.Caller(admin, {Role::kAdmin}),
       "nodry",
       {},
       true,
       "test nodry has no dry run (it has effects outside the database)",
       "refused",
       422},
      {"step-up",
       api.Caller(admin, {Role::kAdmin}),
       "nodry",
       {},
       false,
       "step-up required: test nodry needs a step-up (decision 201): ask for a ticket "
       "(/v1/admin/auth/stepup) and send the passkey assertion with the request",
       "step_up",
       422},
      {"the run",
       api.Caller(admin, {Role::kAdmin}),
       "fail",
       {{"err", S("busy")}},
       false,
       core::kErrBusy.text(),
       "busy",
       503},
  };
  // Each call carries the idempotency key "key-1", so the record count below also shows that
  // neither a guard's refusal nor a verb's own failure (the last row) is stored for replay.
  for (const Case& c : cases) {
    Response r = api.Call(c.p, c.verb, c.args, "key-1", c.dry);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(Status(r), c.status) << c.name;
    EXPECT_TRUE(r.result.text.empty()) << c.name;
  }
  // The nodry rows stop at the browser gate, the role, the device, the old client, the org's
  // state, the dry run or the step-up, so its verb must not have run once.
  EXPECT_EQ(api.Runs("test nodry"), 0);
  EXPECT_EQ(api.Records(ParsedOrg(viewer.org)) + api.Records(ParsedOrg(pending.org)) +
                api.Records(ParsedOrg(leaving.org)),
            0);

  // A bootstrap write needs no approved admin device; the org-state check
  // passes a suspended org and the keys exempt from it.
  Sess suspended = stepup.Seed("admin", "", SeedOrg("", "suspended"));
  // The role here is only viewer and the device is unapproved, so the call succeeds only if the
  // boot verb is let past the admin-device guard.
  Principal unapprovedHere = api.Caller(viewer, {Role::kViewer});
  unapprovedHere.DeviceApproved = false;
  EXPECT_TRUE(api.Call(unapprovedHere, "boot", {}).ok);
  EXPECT_TRUE(api.Call(api.Caller(suspended, {Role::kAdmin}), "quick", {}).ok);
  // Calls Do directly because the noun is "org" and not the fixture's "test". The target is the
  // pending org, which refuses test nodry above, so success shows the exemption is looked up by
  // the verb's key.
  Response exempt =
      Do(api.server(), ctx, api.Operator(), "org", "delete", {.args = {{"org", S(pending.org)}}});
  EXPECT_TRUE(exempt.ok) << exempt.error;
  EXPECT_EQ(api.Runs("org delete"), 1);

  // The operator skips the session's guards but not the org's state.
  Response op = api.Call(api.Operator(), "quick", {{"org", S(pending.org)}});
  EXPECT_EQ(op.error,
            "this org is pending: its first Owner isn't bound yet, so it takes no change");
  // The operator has no session org to fill in for a missing argument, so leaving out the org is
  // an error here, while a session's call without it goes to the session's own org.
  Response missing = api.Call(api.Operator(), "quick", {});
  EXPECT_EQ(missing.error, "missing --org");
  // A write to an org whose status can't be read doesn't run.
  Response unknown = api.Call(api.Operator(), "quick", {{"org", S("org_nosuch")}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.code, "not_found") << unknown.error;
  EXPECT_EQ(api.Runs("test quick"), 1);  // the suspended org's call only
  // The one busy answer tells the caller when to come back.
  net::Response w;
  EXPECT_EQ(failStatus(w, "busy"), 503);
  EXPECT_EQ(w.headers.Get("Retry-After"), "10");
}

// The fail verb returns the error its "err" argument names. Several errors share a code: no_rows
// and no_such_org both answer "not_found", doc_refused answers "conflict", and an error matching
// no class answers "error". The text must come through unchanged in each case.
TEST_F(AdminDoTest, ErrorsKeepTheirTextAndGetTheirCode) {
  Sess s = stepup.Seed("admin");
  struct Case {
    std::string err, code;
  } cases[] = {
      {"step_up", "step_up"},
      {"not_enabled", "not_enabled"},
      {"secret_found", "secret_found"},
      {"statement_too_old", "statement_too_old"},
      {"statement_refused", "statement_refused"},
      {"refused", "refused"},
      {"not_found", "not_found"},
      {"no_rows", "not_found"},
      {"no_such_org", "not_found"},
      {"name_taken", "name_taken"},
      {"conflict", "conflict"},
      {"doc_refused", "conflict"},
      {"busy", "busy"},
      {"plain", "error"},
  };
  for (const Case& c : cases) {
    Response r = api.Call(api.Caller(s, {Role::kAdmin}), "fail", {{"err", S(c.err)}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.error, api.Errors().at(c.err).text()) << c.err;
    EXPECT_TRUE(r.result.text.empty()) << c.err;
  }
  // A change waiting for an approval answers its pending record too.
  Response pending = api.Call(api.Caller(s, {Role::kAdmin}), "fail", {{"err", S("pending")}});
  EXPECT_EQ(pending.code, "pending");
  EXPECT_EQ(pending.error, "pending approval: the Owner approves");
  EXPECT_EQ(pending.result.text, R"({"approval":"apr_1"})");
}

// The hash a verb sees must match what the client computed over its own arguments. A filled-in org
// or a handle resolved to an id must not enter it, since step-up proofs and idempotency keys are
// tied to that hash.
TEST_F(AdminDoTest, TheHashIsOfTheArgumentsAsSent) {
  Sess s = stepup.Seed("viewer");
  Response r = api.Call(api.Caller(s, {Role::kViewer}), "read", {});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(api.seen_hash, adminclient::ArgsHash({}));  // the org was filled in after
  EXPECT_EQ(api.Member(r, "role"), R"("viewer")");
  // Names the same org by its handle. The verb works on the same org as before, but the hash
  // covers the handle as written and so differs from the one of the empty arguments.
  Response spelled =
      api.Call(api.Caller(s, {Role::kViewer}), "read", {{"org", S(HandleOf(ParsedOrg(s.org)))}});
  ASSERT_TRUE(spelled.ok) << spelled.error;
  EXPECT_EQ(api.seen_hash, adminclient::ArgsHash({{"org", S(HandleOf(ParsedOrg(s.org)))}}));
}

TEST_F(AdminDoTest, AKeyedRetryAnswersTheStoredResult) {
  Sess s = stepup.Seed("admin");
  Principal p = api.Caller(s, {Role::kAdmin});
  Response first = api.Call(p, "quick", {}, "k1");
  ASSERT_TRUE(first.ok) << first.error;
  // The first caller gets the real secret; only the stored copy has it withheld. The test verb
  // numbers its secret by run, so "secret-1" also proves which run gave the answer.
  EXPECT_EQ(api.Member(first, "code"), R"("secret-1")");
  Response again = api.Call(p, "quick", {}, "k1");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(api.Runs("test quick"), 1);
  // Only the top-level secrets are withheld; the rest is the first answer.
  EXPECT_EQ(api.Member(again, "code"), R"("withheld: shown once")");
  EXPECT_EQ(api.Member(again, "link"), R"("withheld: shown once")");
  EXPECT_EQ(api.Member(again, "nested"), R"({"code":"kept"})");
  // The stored run number comes back, not a new one, so the answer is the record and not a second
  // run with its secrets masked.
  EXPECT_EQ(api.Member(again, "run"), "1");
  EXPECT_EQ(api.Member(again, "role"), R"("admin")");
  EXPECT_EQ(api.Records(ParsedOrg(s.org)), 1);

  // Each of these is another scoped key, so the verb runs again.
  Principal keyOnly = p;
  keyOnly.User.reset();
  Principal otherDevice = p;
  otherDevice.User.reset();
  otherDevice.Device = ParsedKey(NewKey());
  struct Case {
    const char* name;
    Principal p;
    Args args;
  } cases[] = {
      {"org spelled out", p, {{"org", S(s.org)}}},
      {"other arguments", p, {{"x", J("1")}}},
      {"the device's key without a user", keyOnly, {}},
      {"another device without a user", otherDevice, {}},
  };
  int runs = 1;
  // The four rows take the count from 1 to 5, and each must return its own fresh secret. "org
  // spelled out" names the session's own org, yet counts as a new call because the arguments as
  // sent hash differently.
  for (const Case& c : cases) {
    Response r = api.Call(c.p, "quick", c.args, "k1");
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_EQ(api.Runs("test quick"), ++runs) << c.name;
    EXPECT_EQ(api.Member(r, "code"), fmt::format(R"("secret-{}")", runs)) << c.name;
  }
  // The org is the key's second field (an org's purge finds its records);
  // the operator's is empty.
  ASSERT_TRUE(api.Call(api.Operator(), "quick", {{"org", S(s.org)}}, "k1").ok);
  // Five records: the first call and the four rows above. The operator's call ran as well, but its
  // record has an empty org field and isn't counted for this org.
  EXPECT_EQ(api.Records(ParsedOrg(s.org)), 5);
  // The full key reads caller, org, argument hash and the client's key, joined by "|". The prefix
  // is needed in the query because the "org spelled out" row has the same argument hash under a
  // user's scope.
  EXPECT_EQ(Value(fmt::format("SELECT key FROM admin_idempotency WHERE key LIKE 'operator:%' "
                              "AND key LIKE '%{}%'",
                              adminclient::ArgsHash({{"org", S(s.org)}}))),
            "operator:local||" + adminclient::ArgsHash({{"org", S(s.org)}}) + "|k1");
  // Of this user's records only the first call has the hash of empty arguments in the third field,
  // so this picks out that one row.
  EXPECT_EQ(Value(fmt::format("SELECT key FROM admin_idempotency WHERE key LIKE 'user:%' AND "
                              "split_part(key, '|', 3) = '{}'",
                              adminclient::ArgsHash({}))),
            fmt::format("user:{}|{}|{}|k1", s.user, s.org, adminclient::ArgsHash({})));
}

// The verb isn't part of the scoped key, so quick2 with the same caller, org, arguments and key
// text meets quick's record. It must not be answered with another verb's result, nor replace that
// record.
TEST_F(AdminDoTest, AKeyOfAnotherVerbAndDryRunsNeverStore) {
  Sess s = stepup.Seed("admin");
  Principal p = api.Caller(s, {Role::kAdmin});
  ASSERT_TRUE(api.Call(p, "quick", {}, "k2").ok);
  // Two rounds are needed: the first shows that quick's record isn't replayed, the second that
  // quick2 stored nothing of its own, as a stored result would answer "withheld: shown once" in
  // place of "secret-2".
  for (int i = 1; i <= 2; ++i) {
    Response r = api.Call(p, "quick2", {}, "k2");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(api.Member(r, "code"), fmt::format(R"("secret-{}")", i));  // ran, not replayed
  }
  EXPECT_EQ(api.Runs("test quick2"), 2);
  EXPECT_EQ(Value(fmt::format("SELECT noun || ' ' || verb FROM admin_idempotency WHERE "
                              "split_part(key, '|', 2) = '{}'",
                              s.org)),
            "test quick");

  // A dry run does run the verb, told that it is dry, and wraps its result in "would". It carries
  // a key here to show that the key is left unclaimed by a record.
  Response dry = api.Call(p, "quick", {}, "k3", true);
  ASSERT_TRUE(dry.ok) << dry.error;
  EXPECT_EQ(api.Member(dry, "dry_run"), "true");
  Result<boost::json::value> would = json::Parse(api.Member(dry, "would"));
  ASSERT_TRUE(would && would->is_object());
  EXPECT_EQ(json::Marshal(would->as_object().at("dry")), "true");
  EXPECT_EQ(api.Records(ParsedOrg(s.org)), 1);
  // A dry run of a write that needs a step-up runs without one.
  Response dryStepped = api.Call(p, "unbatched", {}, "k3", true);
  ASSERT_TRUE(dryStepped.ok) << dryStepped.error;
  EXPECT_EQ(api.Runs("test unbatched"), 1);
  EXPECT_EQ(api.Records(ParsedOrg(s.org)), 1);
  Response real = api.Call(p, "quick", {}, "k3");
  // Quick's runs so far are the k2 call (1) and the dry run (2), so the real call is run 3. A
  // replay of the dry run would have shown no such secret.
  EXPECT_EQ(api.Member(real, "code"), R"("secret-3")");  // the dry run was no first call
  EXPECT_EQ(api.Records(ParsedOrg(s.org)), 2);
}

TEST_F(AdminDoTest, ConcurrentFirstCallsRunTheVerbOnce) {
  Sess s = stepup.Seed("admin");
  Principal p = api.Caller(s, {Role::kAdmin});
  // A second server over the same database stands for another control
  // process: only the database's claim is shared with it.
  Server other(ServerDeps{.Core = core, .Extra = api.TestVerbs()});
  struct Case {
    const char* name;
    Server* second;
    std::string key;
  } cases[] = {{"one process", &api.server(), "k4"}, {"two processes", &other, "k4b"}};
  // Counts on across both rows, since they share one fixture: the first row must end at one run
  // and the second at two.
  int runs = 0;
  for (const Case& c : cases) {
    Response answers[2];
    const adminclient::Request r{.args = {{"slow", J("true")}}, .idempotency_key = c.key};
    // Each thread writes only its own element of answers, and both are joined before anything is
    // read. The second thread goes through either the same server or the other one, with an
    // identical request.
    std::thread a([&] { answers[0] = Do(api.server(), ctx, p, "test", "quick", r); });
    std::thread b([&] { answers[1] = Do(*c.second, ctx, p, "test", "quick", r); });
    a.join();
    b.join();
    EXPECT_EQ(api.Runs("test quick"), ++runs) << c.name;
    ASSERT_TRUE(answers[0].ok) << answers[0].error;
    ASSERT_TRUE(answers[1].ok) << answers[1].error;
    // Either thread may win, so the two codes are compared as a set. In the first row it must hold
    // "secret-1" and the withheld text; if both calls had run the verb, it would hold two
    // different secrets.
    std::set<std::string> codes{api.Member(answers[0], "code"), api.Member(answers[1], "code")};
    EXPECT_EQ(codes, (std::set<std::string>{fmt::format(R"("secret-{}")", runs),
                                            R"("withheld: shown once")"}))
        << c.name;
  }
  EXPECT_EQ(api.Records(ParsedOrg(s.org)), 2);
  // The claims a server keeps in memory must be dropped once their calls end, or they would grow
  // with each new key. The lock is taken because the slots are shared with running calls.
  KeyClaims& claims = api.server().claims();
  MutexLock lock(claims.mu);
  EXPECT_TRUE(claims.slots.empty());
}

// Keyed writes of more distinct keys than the store has connections, each
// running a transaction while it holds its key's claim: the claims must not
// take the connections the verbs need.
TEST_F(AdminDoTest, ClaimsNeverStarveTheVerbsOfConnections) {
  Sess s = stepup.Seed("admin");
  Principal p = api.Caller(s, {Role::kAdmin});
  // Two more calls than the pool has connections. If a claim held a pooled connection while its
  // verb ran, the claims could take the whole pool and leave each verb's transaction waiting for
  // one.
  const int n = core.DB->pool().MaxConns() + 2;
  // Turns such a deadlock into failed answers after 20 seconds instead of a test that hangs.
  const Context limited = ctx.WithTimeout(std::chrono::seconds(20));
  // Sized before the threads start, so that each can write its own element without a lock and
  // without the vector moving.
  std::vector<Response> answers(n);
  std::vector<std::thread> calls;
  for (int i = 0; i < n; ++i) {
    calls.emplace_back([&, i] {
      const adminclient::Request r{.args = {{"slow", J("true")}, {"tx", J("true")}},
                                   .idempotency_key = fmt::format("many-{}", i)};
      answers[i] = Do(api.server(), limited, p, "test", "quick", r);
    });
  }
  for (std::thread& t : calls) t.join();
  for (int i = 0; i < n; ++i) EXPECT_TRUE(answers[i].ok) << i << ": " << answers[i].error;
  // Each key is distinct, so no call may be answered from another's record: n calls give n runs
  // and n records.
  EXPECT_EQ(api.Runs("test quick"), n);
  EXPECT_EQ(api.Records(ParsedOrg(s.org)), n);
}

TEST_F(AdminDoTest, AReplayNeedsNoStepUp) {
  Sess s = stepup.Seed("admin");
  Principal p = api.Caller(s, {Role::kAdmin});
  const Args args{{"n", J("1")}};
  // A refused step-up must leave the key unused. If this refusal were stored under k5, the call
  // with a proof below would be answered with it instead of running.
  EXPECT_EQ(api.Call(p, "unbatched", args, "k5").code, "step_up");
  p.StepUp = api.ProofFor(s, "test unbatched", args);
  Response first = api.Call(p, "unbatched", args, "k5");
  ASSERT_TRUE(first.ok) << first.error;
  // The proof is dropped before the retry, so success can only come from the stored record. This
  // holds because the idempotency lookup stands before the step-up in the order of the guards.
  p.StepUp.reset();
  Response replay = api.Call(p, "unbatched", args, "k5");
  ASSERT_TRUE(replay.ok) << replay.error;
  EXPECT_EQ(api.Member(replay, "run"), "1");
  EXPECT_EQ(api.Runs("test unbatched"), 1);
  // Without the key the same write needs its own step-up.
  EXPECT_EQ(api.Call(p, "unbatched", args).code, "step_up");
}

TEST_F(AdminDoTest, AWindowEligibleWriteRidesTheWindowUnlessFromWarp) {
  Sess s = stepup.Seed("admin");
  Principal p = api.Caller(s, {Role::kAdmin});
  EXPECT_EQ(api.Call(p, "stepped", {}).code, "step_up");  // no window open yet
  api.OpenWindow(s);
  Response ridden = api.Call(p, "stepped", {});
  ASSERT_TRUE(ridden.ok) << ridden.error;
  EXPECT_EQ(api.Member(ridden, "window"), "true");
  // Not window-eligible: a step-up all the same.
  Response unbatched = api.Call(p, "unbatched", {});
  EXPECT_EQ(unbatched.code, "step_up");
  // An ordinary step-up refusal has no result; only a window that wants a new SSO token adds one,
  // as the last case shows.
  EXPECT_TRUE(unbatched.result.text.empty());
  // Through the warp console a write always takes a step-up.
  Principal warp = p;
  // The session's write window is still open and this same verb has just used it, so the console's
  // origin alone makes the difference. Browser access is set to full so that the answer comes from
  // the step-up and not from the browser gate.
  warp.Browser.Origin = core.Access.Console.dezu;
  access.Setting(ParsedOrg(s.org), "browser_access", R"("full")");
  Response fromWarp = api.Call(warp, "stepped", {});
  EXPECT_EQ(fromWarp.code, "step_up");
  EXPECT_EQ(fromWarp.error,
            "step-up required: test stepped needs a step-up (decision 201): ask for a ticket "
            "(/v1/admin/auth/stepup) and send the passkey assertion with the request");

  // A person signed in with SSO opens the window again with a fresh token.
  Sess sso = stepup.Seed("admin", "u-window");
  api.OpenWindow(sso);
  Response needsToken = api.Call(api.Caller(sso, {Role::kAdmin}), "stepped", {});
  EXPECT_EQ(needsToken.code, "step_up");
  EXPECT_EQ(needsToken.error, core::kErrWindowSSO.text());
  EXPECT_EQ(needsToken.result.text, R"({"window_sso":true})");
  // Only the first ridden write ran; the calls from the warp console and the SSO session stopped
  // before the verb.
  EXPECT_EQ(api.Runs("test stepped"), 1);
}

// The org's setting limits what a browser session may do without refusing it. The principal holds
// owner and viewer, and the verb must see admin: the owner role is lowered to the limit, not just
// removed, which would leave a viewer.
TEST_F(AdminDoTest, AnOwnerInABrowserHeldAtAdminActsAsAnAdmin) {
  Sess s = stepup.Seed("owner");
  access.Setting(ParsedOrg(s.org), "browser_access", R"("admin")");
  Principal p = api.Caller(s, {Role::kOwner, Role::kViewer});
  p.Browser.KeyKind = "browser";

  Response read = api.Call(p, "read", {});
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(api.Member(read, "role"), R"("admin")");
  Response owner = api.Call(p, "owner", {});
  EXPECT_FALSE(owner.ok);
  EXPECT_EQ(owner.code, "refused");
  // The verifier's roles are capped again after the step-up.
  const Args args{{"n", J("2")}};
  // A step-up gives Do a set of roles from the verifier, where this person is an owner. Without a
  // second cap, a browser session would get its owner role back by stepping up.
  p.StepUp = api.ProofFor(s, "test unbatched", args);
  Response stepped = api.Call(p, "unbatched", args);
  ASSERT_TRUE(stepped.ok) << stepped.error;
  EXPECT_EQ(api.Member(stepped, "role"), R"("admin")");
  // Outside the browser the same Owner is an Owner.
  Response cli = api.Call(api.Caller(s, {Role::kOwner}), "read", {});
  EXPECT_EQ(api.Member(cli, "role"), R"("owner")");
}

TEST_F(AdminDoTest, TheWriteWindowNoticeFollowsOnlyAMovedCommittedValue) {
  Sess s = stepup.Seed("admin");
  // "from" is the value the caller believes is set, and the change is refused when it no longer
  // matches. The dry flag comes last, after an empty idempotency key, so each call really runs.
  auto set = [&](std::string from, std::string value, bool dry) {
    return api.Call(api.Operator(), "window",
                    {{"org", S(s.org)}, {"from", S(from)}, {"value", S(value)}}, "", dry);
  };
  Response dry = set("3h", "1h", true);
  ASSERT_TRUE(dry.ok) << dry.error;
  EXPECT_TRUE(api.notices.empty());
  // Repeats the dry run's arguments. It can only succeed if the dry run left the value at 3h.
  Response real = set("3h", "1h", false);
  ASSERT_TRUE(real.ok) << real.error;
  Response same = set("1h", "1h", false);
  ASSERT_TRUE(same.ok) << same.error;
  // The whole list is compared after both real calls: the move from 3h to 1h gives one notice, and
  // setting 1h over 1h succeeds without one.
  EXPECT_EQ(api.notices,
            std::vector<std::string>{fmt::format(
                "{} write-window-change operator:local set write_window from 3h to 1h", s.org)});
  Response refused = set("3h", "2h", false);  // "from" moved on
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(api.notices.size(), 1u);
}

// Text starting with "org_" comes back as it is, even when no such org exists, so a caller must
// not take success as proof of an org. Other text is looked up as a handle and may fail.
TEST_F(AdminDoTest, ResolveOrg) {
  OrgID org = SeedOrg();
  struct Case {
    std::string text, id, error;
  } cases[] = {
      {"", "", "refused by policy: --org is required"},
      {"org_", "org_", ""},
      {"org_anything at all", "org_anything at all", ""},
      {HandleOf(org), org.Text(), ""},
      {"nosuchhandle", "", "not found"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = resolveOrg(api.server(), ctx, c.text);
    EXPECT_EQ(got.value_or(""), c.id) << c.text;
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      // Compares only the beginning, so an error may add detail after the expected text.
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
    }
  }
  EXPECT_EQ(classify(resolveOrg(api.server(), ctx, "").error()), "refused");
  EXPECT_EQ(classify(resolveOrg(api.server(), ctx, "nosuchhandle").error()), "not_found");
}

class AdminBatchTest : public AdminFixture {
 protected:
  // Gives each item a different "n", so the items of a batch have different argument hashes and
  // one item's call can't pass for another's.
  Args Item(int n) { return {{"n", J(std::to_string(n))}}; }
  std::vector<adminclient::BatchItem> Items(int count, std::string_view verb = "test stepped") {
    std::vector<adminclient::BatchItem> out;
    for (int i = 1; i <= count; ++i) out.push_back({.verb = std::string(verb), .args = Item(i)});
    return out;
  }
  Result<core::StepUpTicket> Issue(const Sess& s,
                                   const std::vector<adminclient::BatchItem>& items) {
    return issueBatch(api.server(), ctx, s.token, ParsedKey(s.kid), ParsedOrg(s.org), items);
  }
  // The call of item idx of the batch (item 1 carries the assertion).
  Response Send(const Sess& s, const core::StepUpTicket& t, int idx, Args args,
                std::string key = "", std::string_view verb = "stepped") {
    // Builds a new principal for each call, as separate requests would, so nothing but the ticket
    // and the index links the items of a batch.
    Principal p = api.Caller(s, {Role::kAdmin});
    p.StepUp = protocol::StepUpProof{.ticket = t.Ticket, .idx = idx};
    if (idx == 1) p.StepUp->assertion = {stepup.Sign(s, t)};
    return api.Call(p, verb, std::move(args), std::move(key));
  }
};

TEST_F(AdminBatchTest, IssueChecksEveryItemAgainstTheTable) {
  Sess s = stepup.Seed("admin");
  OrgID other = SeedOrg();
  // Takes a zero-based position, while the messages count from one: changing position 1 is
  // reported as "batch item 2". Empty args leave the item's own arguments in place.
  auto with = [&](std::vector<adminclient::BatchItem> items, size_t i, std::string verb,
                  Args args = {}) {
    items[i].verb = std::move(verb);
    if (!args.empty()) items[i].args = std::move(args);
    return items;
  };
  const std::string cite =
      "refused by policy: a batch step-up takes 2 to 20 writes (decision 372); send a single "
      "write on its own";
  struct Case {
    const char* name;
    std::vector<adminclient::BatchItem> items;
    std::string want;
  } cases[] = {
      {"one item", Items(1), cite},
      {"21 items", Items(21), cite},
      {"unknown", with(Items(2), 1, "test nope"),
       R"(not found: batch item 2: unknown command "test nope")"},
      {"no step-up", with(Items(2), 0, "test quick"),
       "refused by policy: batch item 1: test quick needs no step-up for these arguments: send it "
       "on its own"},
      {"a read", with(Items(2), 1, "test read"),
       "refused by policy: batch item 2: test read needs no step-up for these arguments: send it "
       "on its own"},
      {"not batchable", with(Items(3), 2, "test unbatched"),
       "refused by policy: batch item 3: test unbatched can't share a step-up with other writes "
       "(decision 372): send it on its own"},
      {"another org", with(Items(2), 1, "test stepped", {{"org", S(HandleOf(other))}}),
       "refused by policy: batch item 2 is for another org: a batch is one org's"},
      {"no org argument", with(Items(2), 0, "test orgless"),
       "refused by policy: batch item 1: test orgless isn't an org's write"},
  };
  for (const Case& c : cases) {
    Result<core::StepUpTicket> t = Issue(s, c.items);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().text(), c.want) << c.name;
  }
  // The check covers the whole batch before anything is written: one bad item, even the last of
  // three, must leave no ticket row for the org.
  EXPECT_EQ(Count(fmt::format("FROM stepup_tickets WHERE org_id = '{}'", s.org)), 0);

  // Items name their own org by handle or leave it to the session; secret
  // arguments don't show in the summaries.
  std::vector<adminclient::BatchItem> items = Items(2);
  items[0].args["org"] = S(HandleOf(ParsedOrg(s.org)));
  items[1].args["code"] = S("join-secret");
  Result<core::StepUpTicket> t = Issue(s, items);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->Items.size(), 2u);
  // The summary is what the person approves, so it names the org by handle even when the item left
  // it out, as the second item does.
  EXPECT_EQ(t->Items[0].summary, fmt::format(R"(1. test stepped in {0}: {{"n":1,"org":"{0}"}})",
                                             HandleOf(ParsedOrg(s.org))));
  EXPECT_EQ(t->Items[1].summary,
            fmt::format(R"(2. test stepped in {}: {{"code":"withheld","n":2}})",
                        HandleOf(ParsedOrg(s.org))));
  // The hash is taken over the real arguments, secret included and without the session's org,
  // because the later call is matched against what the client sends and not against the masked
  // summary.
  EXPECT_EQ(t->Items[1].args_hash, adminclient::ArgsHash(items[1].args));
}

TEST_F(AdminBatchTest, AFailingRunVoidsAndAReplayLeavesTheBatchOpen) {
  Sess s = stepup.Seed("admin");
  std::vector<adminclient::BatchItem> items = Items(3);
  // Set before the issue, so the failing argument is part of what was approved and the call fails
  // inside the verb, not at the ticket check.
  items[1].args["fail"] = J("true");
  Result<core::StepUpTicket> t = Issue(s, items);
  ASSERT_TRUE(t) << t.error().text();

  ASSERT_TRUE(Send(s, *t, 1, items[0].args, "b1").ok);
  EXPECT_TRUE(core::BatchItemIsDone(core, ctx, t->Ticket, 1, s.token));
  // The retried item 1 is answered from its record; the batch stays open.
  Response retry = Send(s, *t, 1, items[0].args, "b1");
  ASSERT_TRUE(retry.ok) << retry.error;
  EXPECT_EQ(api.Member(retry, "code"), R"("withheld: shown once")");
  EXPECT_EQ(api.Runs("test stepped"), 1);

  Response two = Send(s, *t, 2, items[1].args);
  EXPECT_EQ(two.error, "refused by policy: told to fail");
  EXPECT_EQ(api.Runs("test stepped"), 2);  // it ran, and its failure ended the batch
  // Item 3 was approved and is sent as issued, but the failure of item 2 has removed the batch.
  // The run count stays at 2, so it is refused before its verb.
  Response three = Send(s, *t, 3, items[2].args);
  EXPECT_FALSE(three.ok);
  EXPECT_EQ(api.Runs("test stepped"), 2);
  EXPECT_EQ(stepup.StepUpRows(t->Ticket), 0);
}

// The quick verb asks for no step-up, so nothing checks the index it carries against the ticket.
// The write itself is valid and runs, but item 2 was not used as approved, so the rest of the
// batch is closed.
TEST_F(AdminBatchTest, ABatchIndexOnAWriteWithoutStepUpRunsAndVoids) {
  Sess s = stepup.Seed("admin");
  Result<core::StepUpTicket> t = Issue(s, Items(2));
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE(Send(s, *t, 1, Item(1)).ok);
  Response quick = Send(s, *t, 2, {}, "", "quick");
  ASSERT_TRUE(quick.ok) << quick.error;
  EXPECT_EQ(api.Runs("test quick"), 1);
  // The proper item 2 now comes too late: the stray call has already removed the batch's rows.
  EXPECT_FALSE(Send(s, *t, 2, Item(2)).ok);
  EXPECT_EQ(stepup.StepUpRows(t->Ticket), 0);
}

TEST_F(AdminBatchTest, ASuccessWhoseBatchCantBeVoidedIsNoSuccess) {
  Sess s = stepup.Seed("admin");
  Result<core::StepUpTicket> t = Issue(s, Items(2));
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE(Send(s, *t, 1, Item(1)).ok);
  // The control role loses its delete on the batch tables for one call.
  const std::string tables = "stepup_batch_items, stepup_batch_open, stepup_batch_done";
  Sql("REVOKE DELETE ON " + tables + " FROM korvel_control");
  Response quick = Send(s, *t, 2, {}, "", "quick");
  // The grant is restored before the first check, so a failing expectation can't leave the role
  // without its delete for later tests.
  Sql("GRANT DELETE ON " + tables + " TO korvel_control");
  // The verb did run, but a batch left open could still be used. The answer therefore turns into
  // an error, and the result is dropped with it.
  EXPECT_EQ(api.Runs("test quick"), 1);
  EXPECT_FALSE(quick.ok);
  EXPECT_EQ(quick.code, "error");
  EXPECT_TRUE(quick.error.starts_with("the batch could not be closed: ")) << quick.error;
  EXPECT_TRUE(quick.result.text.empty());
}

class AdminCarriedTest : public AdminFixture {};

TEST_F(AdminCarriedTest, ACarriedRefusalReplacesAPolicyRefusal) {
  OrgID org = SeedOrg(), home = SeedOrg();
  // A statement without its trust document refuses once the core asks it.
  auto asked = [&](const Context& c) {
    (void)core::carriedStatus(core, c, {.Org = org, .Home = home, .Kind = HomeAskKind::kAdmin});
  };
  Context carried = core::WithHomeStatement(ctx, "c3RhdGVtZW50", "");
  // The verdict is gathered in the context while core looks at the statement, so it must be asked
  // before the verdict is read. Carrying a statement alone refuses nothing.
  asked(carried);
  core::CarriedOutcome v = core::CarriedVerdict(carried);
  ASSERT_TRUE(v.Refusal);

  Response refused = carriedAnswer({.error = "refused by policy: no", .code = "refused"}, carried);
  EXPECT_EQ(refused.error, v.Refusal->text());
  EXPECT_EQ(refused.code, "statement_refused");
  // The refused answer starts without a clip of its own, so it must end up with exactly the
  // statement's.
  const int64_t clip = std::chrono::duration_cast<std::chrono::milliseconds>(v.Clip).count();
  EXPECT_EQ(refused.home_clip_ms, clip);
  // A clip above the statement's stays: with 5 ms more, the answer keeps its own number. A
  // successful answer also stays successful, although the statement was refused.
  Response fine = carriedAnswer({.ok = true, .home_clip_ms = clip + 5}, carried);
  EXPECT_TRUE(fine.ok);
  EXPECT_EQ(fine.home_clip_ms, clip + 5);
  // The statement's refusal replaces policy refusals only. Put over a "not_found", it would hide
  // the real reason from the caller.
  Response other = carriedAnswer({.error = "gone", .code = "not_found"}, carried);
  EXPECT_EQ(other.error, "gone");
  Response plain = carriedAnswer({.error = "refused by policy: no", .code = "refused"}, ctx);
  EXPECT_EQ(plain.error, "refused by policy: no");

  // The auth routes' handlers run with the body's statement.
  VerifiedHandler h =
      withCarried([&](const Context& c, const protocol::Verified&) -> Result<boost::json::value> {
        asked(c);
        return Fail(core::Refusef("no"));
      });
  protocol::Verified req;
  req.Body = ToBytes(R"({"home_statement":"c3RhdGVtZW50"})");
  Result<boost::json::value> got = h(ctx, req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), v.Refusal->text());
  // The same handler with a body that carries no statement: there is no verdict, so its own
  // refusal comes through. This also shows that nothing is kept from the call before.
  req.Body = ToBytes("{}");
  got = h(ctx, req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "refused by policy: no");
}

// Eight threads make the first call at once. Were two caches created, a nonce spent in one would
// still be accepted by the other, so the pointers must all be equal.
TEST_F(AdminCarriedTest, ChecksShareOneNonceCache) {
  std::vector<protocol::VerifyOptions> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = checks(api.server()); });
  for (std::thread& t : threads) t.join();
  for (const protocol::VerifyOptions& o : seen) EXPECT_EQ(o.nonces, seen[0].nonces);
  // Needed beside the comparison above, which eight null pointers would also pass.
  ASSERT_NE(seen[0].nonces, nullptr);
  const protocol::VerifyOptions& o = seen[0];
  EXPECT_EQ(o.aud, core.ControllerID);
  EXPECT_EQ(o.self_introducing,
            (std::set<std::string, std::less<>>{"admin-signin", "admin-signup", "admin-visit"}));
  EXPECT_TRUE(o.crit.empty());
  EXPECT_EQ(o.now(), now);
  // A nonce is spent for 240 s.
  ASSERT_TRUE(o.nonces->CheckAndAdd("kid", "n1", now));
  // One second before the 240 s are over the same nonce must still be refused for that key.
  EXPECT_FALSE(o.nonces->CheckAndAdd("kid", "n1", now + std::chrono::seconds(239)));
}

}  // namespace adminapi_test
}  // namespace korvel::adminapi::testing
