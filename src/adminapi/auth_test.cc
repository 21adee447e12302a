/*
 * Sends signed requests to the remote admin listener and checks the status, code and text that
 * come back, then checks the mapping of errors to codes directly. A test builds a body, seals it
 * with the seeded device's key, posts it and passes the answer to Expect. Building a body takes a
 * counter from that device, so a test that wants a counter reused or skipped sets it before
 * building, or overwrites the field before sealing. A second fixture drives sign-up on its own
 * server by calling the route handler itself.
 */
#include "adminapi/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "adminapi/test_remote_fixture.h"
#include "auth/refusal.h"
#include "base/test_ids.h"
#include "core/entry/test_owner_fixture.h"
#include "core/people/session_length.h"
#include "protocol/answers.h"

namespace korvel::adminapi {
namespace {

using testing::RemoteFixture;

class AdminAuth : public RemoteFixture {
 protected:
  // A skip or fatal failure in the base set-up returns here like a normal end, so it has to be
  // asked about before the seeding, which would otherwise run on a fixture that isn't ready.
  void SetUp() override {
    RemoteFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    r = remote.SeedRemote("owner");
  }

  // Sends a verb call of verb to the path of the same key unless path is given.
  Result<net::Response> CallVerb(const boost::json::object& body, std::string path = "") {
    // The path comes from the first blank: "test read" gives /v1/admin/test/read. A verb with a
    // second blank, or a path meant to disagree with the body, has to pass its own path.
    if (path.empty()) {
      std::string verb(body.at("verb").as_string());
      size_t sp = verb.find(' ');
      path = "/v1/admin/" + verb.substr(0, sp) + "/" + verb.substr(sp + 1);
    }
    return remote.PostRemote(path, remote.Sealed(r.d, body));
  }
  boost::json::object Read() { return remote.VerbBody(r, "test read", {{"org", r.s.org}}); }

  // The code "fixed" stands for the one answer that tells the caller nothing about the cause;
  // error is then not looked at. A failed ASSERT leaves only this function, so the calling test
  // goes on.
  void Expect(const Result<net::Response>& got, int status, std::string_view code,
              std::string_view error) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, status) << got->body;
    // The raw body is compared, so an added hint or a changed field order fails too.
    if (code == "fixed") {
      EXPECT_EQ(got->body, R"({"ok":false,"error":"unauthenticated","code":"refused"})");
      return;
    }
    adminclient::Response a = remote.Answer(*got);
    EXPECT_EQ(a.code, code);
    EXPECT_EQ(a.error, error);
  }

  // The caller's session (s) and device (d), whose ctr the tests read and set. Some tests replace
  // it with a fresh seed.
  Remote r;
};

// The refusals in this table differ in cause but must look the same to the caller: 401 with the
// fixed body. The passing rows show that the encoded path and the org's handle are accepted
// spellings.
TEST_F(AdminAuth, VerbCallsAreVerifiedBeforeTheDispatcherSeesThem) {
  core::testing::DeviceKey stranger = access.Device("ed25519");
  struct Case {
    std::string name;
    std::function<Result<net::Response>()> send;
    int status;
    std::string code, error;
  } cases[] = {
      {"a good call", [&] { return CallVerb(Read()); }, 200, "", ""},
      {"the verb isn't the path's",
       [&] {
         // The signature is good and both verbs are well formed; the call fails because the signed
         // verb and the path disagree.
         return CallVerb(remote.VerbBody(r, "test read", {{"org", r.s.org}}),
                         "/v1/admin/test/noargs");
       },
       401, "fixed", ""},
      {"a critical field",
       [&] {
         auto b = Read();
         b["crit"] = boost::json::array{"x"};
         return CallVerb(b);
       },
       401, "fixed", ""},
      {"another audience",
       [&] {
         auto b = Read();
         b["aud"] = "ctl_other";
         return CallVerb(b);
       },
       401, "fixed", ""},
      {"the key travels in the envelope",
       [&] { return remote.PostRemote("/v1/admin/test/read", remote.Sealed(r.d, Read(), true)); },
       401, "fixed", ""},
      {"an unknown key",
       [&] { return remote.PostRemote("/v1/admin/test/read", remote.Sealed(stranger, Read())); },
       401, "fixed", ""},
      {"an org that doesn't resolve",
       [&] {
         auto b = Read();
         b["org"] = "no-such-handle";
         return CallVerb(b);
       },
       401, "fixed", ""},
      {"another session's token",
       [&] {
         // The other admin is seeded in the same org and the body is still signed with r's key, so
         // what is wrong is the pairing of session and key, not the org.
         auto b = Read();
         b["session"] = remote.SeedRemote("admin", "", r.s.org).s.token;
         return CallVerb(b);
       },
       401, "fixed", ""},
      {"a blank in the verb, %20 in the path",
       [&] {
         // The signed verb holds a plain blank and the path holds %20, so the path must be decoded
         // before the two are compared.
         return CallVerb(remote.VerbBody(r, "test two words", {{"org", r.s.org}}),
                         "/v1/admin/test/two%20words");
       },
       200, "", ""},
      {"the org spelled by its handle",
       [&] {
         auto b = Read();
         b["org"] = HandleOf(ParsedOrg(r.s.org));
         return CallVerb(b);
       },
       200, "", ""},
  };
  // Each body is built when its case is sent, not when the table is made, so the counters follow
  // the order of the rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expect(c.send(), c.status, c.code, c.error);
  }
}

TEST_F(AdminAuth, SessionRefusalsAnswerTheirCode) {
  struct Case {
    std::string name, sql, code, error;
  } cases[] = {
      {"expired", "UPDATE sessions SET expires_at = now() - interval '1 hour' WHERE id = '{}'",
       "session_expired", "unauthenticated: sign in again (session_expired)"},
      {"revoked", "UPDATE sessions SET revoked_at = now() WHERE id = '{}'", "session_revoked",
       "unauthenticated: sign in again (session_revoked)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh seed for each case, so neither the session nor the counter carries over from the row
    // before.
    r = remote.SeedRemote("admin");
    // The statement is known only at run time, hence fmt::runtime. The row is found by the id
    // derived from the token, not by the token itself.
    Sql(fmt::format(fmt::runtime(c.sql), core::SessionID(r.s.token)));
    // The refused session costs no counter value: the same counter passes
    // once the session is good again.
    uint64_t ctr = r.d.ctr;
    Expect(CallVerb(Read()), 401, c.code, c.error);
    Sql(fmt::format(
        "UPDATE sessions SET expires_at = now() + interval '1 hour', revoked_at = NULL WHERE id "
        "= '{}'",
        core::SessionID(r.s.token)));
    // Building the first body moved the counter on. With 7 before the refusal, the second call
    // carries 7 again; had the refused call spent it, the answer would be counter_replay instead
    // of 200.
    r.d.ctr = ctr;
    Expect(CallVerb(Read()), 200, "", "");
  }

  // A revoked admin device: only what follows "device_revoked: " is shown.
  r = remote.SeedRemote("admin");
  Sql(fmt::format("UPDATE admin_devices SET status = 'revoked' WHERE kid = '{}'", r.d.kid));
  auto got = CallVerb(Read());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 401);
  adminclient::Response a = remote.Answer(*got);
  EXPECT_EQ(a.code, "device_revoked");
  EXPECT_TRUE(a.error.starts_with("unauthenticated: ")) << a.error;
  EXPECT_EQ(a.error.find("device_revoked"), std::string::npos) << a.error;
  // The prefix alone would satisfy the two checks above; this one requires words after it.
  EXPECT_GT(a.error.size(), std::string_view("unauthenticated: ").size());
}

TEST_F(AdminAuth, CountersAndNonces) {
  const std::string replay =
      "unauthenticated: another korvel process used this profile at the same moment: run the "
      "command again";
  const std::string stale =
      "unauthenticated: this request waited while later ones from this profile went through: run "
      "the command again";
  // Byte for byte again: the nonce is seen.
  std::string env = remote.Sealed(r.d, Read());
  Expect(remote.PostRemote("/v1/admin/test/read", env), 200, "", "");
  // This envelope repeats both its nonce and its counter. The fixed answer, not counter_replay,
  // shows that the nonce decides first.
  Expect(remote.PostRemote("/v1/admin/test/read", env), 401, "fixed", "");
  // Signed anew with the same counter.
  r.d.ctr -= 1;
  // The new body has a nonce of its own, so this time the request gets as far as the counter
  // check.
  Expect(CallVerb(Read()), 401, "counter_replay", replay);

  // A call the dispatcher refuses has spent its counter.
  uint64_t ctr = r.d.ctr;
  // The answer is 422 and not 401, because the caller was authenticated before the verb was looked
  // up.
  Expect(CallVerb(remote.VerbBody(r, "test nosuch", {{"org", r.s.org}})), 422, "not_found",
         R"(unknown command "test" "nosuch")");
  r.d.ctr = ctr;
  Expect(CallVerb(Read()), 401, "counter_replay", replay);

  // The 64-wide window below the high-water mark.
  r.d.ctr = 200;
  Expect(CallVerb(Read()), 200, "", "");
  // With 200 as the highest counter accepted, 136 lies 64 below it and is just outside the window.
  r.d.ctr = 200 - 64;
  Expect(CallVerb(Read()), 401, "counter_stale", stale);
  // 137 lies 63 below the mark, the last place inside the window. It hasn't been used, so it
  // passes although it is lower than 200.
  r.d.ctr = 200 - 63;
  Expect(CallVerb(Read()), 200, "", "");
}

TEST_F(AdminAuth, TheKeysRecordedKindAndTheOriginReachTheBrowserGate) {
  const std::string view =
      "Your org allows reads only in the browser (browser_access is view). Use the Korvel "
      "console for changes.";
  // Either sign is enough to count as a browser: the recorded key kind without an Origin, or the
  // console's Origin with a tpm key. With neither, the view setting doesn't apply and the call
  // passes.
  struct Case {
    std::string kind, origin;
    int status;
  } cases[] = {
      {"browser", "", 422},
      {"tpm", std::string(core::testing::kConsoleOrigin), 422},
      {"tpm", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.origin);
    Remote b = remote.SeedRemote("admin", c.kind);
    access.Setting(ParsedOrg(b.s.org), "browser_access", R"("view")");
    net::Headers h;
    // For an empty origin the header is left out altogether, not sent empty.
    if (!c.origin.empty()) h.Set("Origin", c.origin);
    auto got = remote.PostRemote(
        "/v1/admin/test/quick",
        remote.Sealed(b.d, remote.VerbBody(b, "test quick", {{"org", b.s.org}})), h);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status) << got->body;
    if (c.status == 422) {
      EXPECT_EQ(remote.Answer(*got).error, view);
    }
  }
}

// The calls race for one counter of one key. Without the row lock, two of them could read the same
// window state and both be accepted.
TEST_F(AdminAuth, ConcurrentCallsWithOneCounterPassOnce) {
  constexpr int kCalls = 8;
  std::vector<std::string> envs;
  // The envelopes are finished before a thread starts, because building a body uses the counter in
  // the shared r.d.
  for (int i = 0; i < kCalls; ++i) {
    auto b = Read();
    b["ctr"] = 500;  // fresh nonces, one counter
    envs.push_back(remote.Sealed(r.d, b));
  }
  std::vector<std::thread> threads;
  // Sized up front, so each thread writes to its own element and nothing is reallocated. A call
  // without an answer leaves 0 and an empty code, which makes the counts below come out short.
  std::vector<int> status(kCalls);
  std::vector<std::string> codes(kCalls);
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back([&, i] {
      auto got = remote.PostRemote("/v1/admin/test/read", envs[i]);
      if (!got) return;
      status[i] = got->status;
      codes[i] = remote.Answer(*got).code;
    });
  for (auto& t : threads) t.join();
  // Of 8 calls one passes and 7 are replays; none may end in another refusal.
  EXPECT_EQ(std::ranges::count(status, 200), 1);
  EXPECT_EQ(std::ranges::count(codes, "counter_replay"), kCalls - 1);
}

TEST_F(AdminAuth, AuthRoutes) {
  // sign-in with a critical field: the signature was good, so 422 with the
  // protocol's own text.
  auto signin = remote.Common(r, "admin-signin");
  // The field is added before sealing, so the signature covers it. The same field on a verb call
  // gets the fixed 401; this route shows the reason.
  signin["crit"] = boost::json::array{"x"};
  Expect(remote.PostRemote("/v1/admin/auth/signin", remote.Sealed(r.d, signin, true)), 422,
         "refused", "unsupported: crit field x");
  // Not an envelope at all.
  auto junk = remote.PostRemote("/v1/admin/auth/signin", "{}");
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->status, 401);
  EXPECT_EQ(junk->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(junk->body, R"({"ok":false,"error":"unauthenticated","code":"refused"})");
  // A passkey sign-in, then the same person's device revoked: only what
  // follows "device_revoked: " is shown, under its own code.
  auto signin_of = [&](Remote& who) {
    auto b = remote.Common(who, "admin-signin");
    // The assertion is made over the request's own nonce, so the nonce is read from the finished
    // body first and must not change afterwards.
    std::string nonce(b["nonce"].as_string());
    b["auth"] = {
        {"kind", "passkey"},
        {"assertion", *json::Parse(access.Assertion(*stepup.authn.at(who.s.user), nonce))}};
    b["key_kind"] = "tpm";
    // The last argument puts the public key into the envelope, which a verb call refuses.
    return remote.PostRemote("/v1/admin/auth/signin", remote.Sealed(who.d, b, true));
  };
  auto in = signin_of(r);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->status, 200) << in->body;
  // Member gives the JSON text, so an empty session would show as a pair of quotes, not as an
  // empty string.
  EXPECT_NE(api.Member(remote.Answer(*in), "session"), R"("")");
  Sql(fmt::format("UPDATE admin_devices SET status = 'revoked' WHERE kid = '{}'", r.d.kid));
  auto revoked = signin_of(r);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 422);
  adminclient::Response ra = remote.Answer(*revoked);
  EXPECT_EQ(ra.code, "device_revoked");
  EXPECT_FALSE(ra.error.empty());
  EXPECT_EQ(ra.error.find("device_revoked"), std::string::npos) << ra.error;
  EXPECT_EQ(ra.error.find("refused by policy"), std::string::npos) << ra.error;

  // A first visit: the route hands the verified request to Visit, which
  // reads its body; then a nonce seen before, on the auth routes.
  std::string visit = remote.Sealed(r.d, remote.Common(r, "admin-visit"), true);
  Expect(remote.PostRemote("/v1/admin/auth/visit", visit), 422, "refused",
         "refused by policy: a first visit signs in with this org's SSO");
  // The first visit was refused, yet its nonce stays seen. Unlike a verb call, this route names
  // the replay.
  Expect(remote.PostRemote("/v1/admin/auth/visit", visit), 422, "refused", "replay: nonce seen");
}

TEST_F(AdminAuth, StepUpTickets) {
  // fill edits the body before it is sealed, so whatever a case sets is under the signature.
  auto stepup = [&](std::function<void(boost::json::object&)> fill) {
    auto b = remote.Common(r, "admin-stepup");
    fill(b);
    return remote.PostRemote("/v1/admin/auth/stepup", remote.Sealed(r.d, b));
  };
  boost::json::object args{{"org", r.s.org}};
  struct Case {
    std::string name;
    std::function<void(boost::json::object&)> fill;
    std::string code, error;
  } cases[] = {
      {"a read", [&](auto& b) { b["verb"] = "test read", b["args"] = args; }, "refused",
       "refused by policy: test read needs no step-up for these arguments"},
      {"both a verb and items",
       [&](auto& b) {
         // The empty items list is enough: its presence beside verb is what gets refused, not its
         // content.
         b["verb"] = "test stepped";
         b["items"] = boost::json::array{};
       },
       "refused",
       "refused by policy: a step-up ticket is for one write (verb, args) or a batch (items), "
       "not both"},
      {"an unknown verb", [&](auto& b) { b["verb"] = "test nosuch"; }, "not_found",
       R"(not found: unknown command "test nosuch")"},
      {"an org that doesn't exist",
       [&](auto& b) {
         b["org"] = "org_NOSUCH";
         b["verb"] = "test stepped";
       },
       "refused", "refused by policy: the session isn't for this org"},
  };
  // The counter that the first row, "a read", is about to use; it is tried again after the loop.
  const uint64_t first = r.d.ctr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expect(stepup(c.fill), 422, c.code, c.error);
  }
  // The counter of a step-up refused after its acceptance stays spent.
  r.d.ctr = first;
  Expect(stepup([&](auto& b) { b["verb"] = "test stepped"; }), 422, "refused",
         "refused by policy: counter: replay: counter already used");
  // Well above the values used so far, so the tickets below can't be refused as replays.
  r.d.ctr = 1000;

  auto one = stepup([&](auto& b) {
    b["verb"] = "test stepped";
    b["args"] = args;
  });
  ASSERT_TRUE(one);
  ASSERT_EQ(one->status, 200) << one->body;
  adminclient::Response a = remote.Answer(*one);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(api.Member(a, "verb"), R"("test stepped")");
  // The doubled braces are fmt escapes: the summary reads like test stepped in HANDLE:
  // {"org":"ID"}. It is marshalled because Member returns JSON text, with the inner quotes
  // escaped.
  EXPECT_EQ(api.Member(a, "summary"),
            json::Marshal(fmt::format("test stepped in {}: {{\"org\":\"{}\"}}",
                                      HandleOf(ParsedOrg(r.s.org)), r.s.org)));

  auto batch = stepup([&](auto& b) {
    b["items"] = boost::json::array{
        boost::json::object{{"verb", "test stepped"}, {"args", {{"org", r.s.org}, {"n", 1}}}},
        boost::json::object{{"verb", "test stepped"}, {"args", {{"org", r.s.org}, {"n", 2}}}}};
  });
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->status, 200) << batch->body;
}

TEST_F(AdminAuth, ABrowserBatchWithAnOwnerActIsRefusedBeforeAnyTicket) {
  api.Deps().Extra.push_back(testing::OwnerStepVerb());
  Remote b = remote.SeedRemote("owner", "browser");
  access.Setting(ParsedOrg(b.s.org), "browser_access", R"("admin")");
  // Taken before the request, so the comparison at the end shows that not even the acceptable
  // first item left a row.
  int64_t before = Count("FROM stepup_tickets");
  auto body = remote.Common(b, "admin-stepup");
  // The first item would pass under this setting; the Owner act in second place must sink the
  // whole batch.
  body["items"] = boost::json::array{
      boost::json::object{{"verb", "test stepped"}, {"args", {{"org", b.s.org}}}},
      boost::json::object{{"verb", "test ownerstep"}, {"args", {{"org", b.s.org}}}}};
  auto got = remote.PostRemote("/v1/admin/auth/stepup", remote.Sealed(b.d, body));
  Expect(got, 422, "refused",
         "test ownerstep is an Owner act, and your org keeps Owner acts out of the browser "
         "(browser_access is admin). Use the Korvel console.");
  EXPECT_EQ(Count("FROM stepup_tickets"), before);
}

TEST(AdminAuthCodes, ClassifyTheFailuresOfAuthentication) {
  // These three share the kind "replay", so only their words tell a used counter, a counter below
  // the window and a seen nonce apart. The last is no counter refusal.
  Error replay = protocol::Errf("replay", "counter already used");
  Error below = protocol::Errf("replay", "counter below the window");
  Error seen = protocol::Errf("replay", "nonce seen");
  struct Case {
    std::string name;
    Error err;
    std::string session, counter, classified;
  } cases[] = {
      {"expired", core::sessionRefused(core::kErrSessionExpired, "x"), "session_expired", "",
       "refused"},
      {"idle", core::sessionRefused(core::kErrSessionIdle, "x"), "session_idle", "", "refused"},
      {"device revoked", core::sessionRefused(core::kErrDeviceRevoked, "gone"), "device_revoked",
       "", "device_revoked"},
      {"counter used", replay, "", "counter_replay", "error"},
      {"counter below", Error::Prefix("counter", below), "", "counter_stale", "error"},
      {"a nonce replay", seen, "", "", "error"},
      {"an identity refusal", auth::Refuse("passkey_counter", "no"), "", "", "refused"},
      {"busy", core::kErrBusy, "", "", "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sessionCode(c.err), c.session);
    std::optional<counterError> ce = counterRefusal(c.err);
    EXPECT_EQ(ce ? ce->code : "", c.counter);
    EXPECT_EQ(classifyAuth(c.err), c.classified);
  }
}

// A sign-up whose Owner binding waits for an existing Owner's approval,
// through the real signer.
class AdminSignup : public core::testing::SignupFixture {
 protected:
  void SetUp() override {
    SignupFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    owner.SetUp();
    if (HasFatalFailure()) return;
    // Built last, because the core it takes is ready only after the base set-up; that is also why
    // server is an optional.
    server.emplace(ServerDeps{.Core = core});
  }
  core::testing::OwnerPart owner{*this};
  std::optional<Server> server;
};

TEST_F(AdminSignup, APendingOwnerBindingAnswersPendingWithTheSignUp) {
  std::string of = owner.PendingOrg();
  // This existing Owner is the one whose approval the joiner's binding then waits for.
  core::testing::BoundOwner first = owner.FirstOwner(of);
  ASSERT_FALSE(first.user.empty());
  core::testing::Joiner j = NewJoiner();
  core::SignupReq req = owner.OwnerRequest(of, j);
  // The joiner's key isn't known to the server yet, so it travels in the envelope.
  auto env = protocol::Seal(*j.dev.key, "dev-req", json::Marshal(req), true);
  ASSERT_TRUE(env) << env.error().text();
  net::Request r{.method = "POST", .target = "/v1/admin/auth/signup", .body = env->Marshal()};
  r.remote_addr = "192.0.2.10:4000";
  net::Response got = authRoute(*server, "admin-signup", signupHandler(*server))(r, {});
  // Pending counts as an error in the status and code, while the result beside it still carries
  // the new user and what is pending.
  EXPECT_EQ(got.status, 422) << got.body;
  adminclient::Response a;
  ASSERT_TRUE(json::Unmarshal(got.body, &a)) << got.body;
  EXPECT_EQ(a.code, "pending");
  EXPECT_EQ(a.error, "pending approval: the Owner binding needs its approval");
  Result<boost::json::value> result = json::Parse(a.result.text);
  ASSERT_TRUE(result && result->is_object()) << got.body;
  EXPECT_TRUE(result->as_object().contains("pending")) << got.body;
  EXPECT_NE(result->as_object().at("user"), "");
}

}  // namespace
}  // namespace korvel::adminapi
