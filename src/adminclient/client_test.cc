/*
 * Drives a real Client against a small HTTP server on loopback and judges it by the requests that
 * reached the server. A Rig joins a test key, a FakeAPI and a Client whose BaseURL points at that
 * API. Each POST is parsed as an envelope, checked against the key and stored as a Seen before the
 * test's answerer picks the reply. The test makes its calls first and then reads the stored
 * requests, so their order, count and members show which path the client took. For guarded writes,
 * Guarded plays the server's side of the step-up and ProverLog plays the person at the passkey
 * prompt.
 */
#include "adminclient/client.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "net/server.h"
#include "protocol/envelope.h"

namespace korvel::adminclient {
namespace client_test {

// One request the in-test admin API saw: the raw target, the envelope (when
// it was one) and its decoded body as a member map.
struct Seen {
  std::string method;
  std::string target;
  protocol::Envelope env;
  // True only when the envelope verified as "dev-req" under the test key. For a GET, or an
  // envelope that fails, it stays false and body stays empty.
  bool signature_ok = false;
  Args body;

  std::string Verb() const { return Str(body, "verb"); }
  // The args member is kept as raw JSON text and parsed here. A body without one reads as "{}", so
  // it gives an empty map, not a failure.
  Args ArgsSent() const {
    Args a;
    (void)json::Unmarshal(body.contains("args") ? body.at("args").text : "{}", &a);
    return a;
  }
  // Without a "stepup" member this gives a default StepUpProof, so callers can test ticket and
  // sso_token for emptiness without first asking whether a proof was sent.
  StepUpProof Proof() const {
    StepUpProof p;
    if (body.contains("stepup")) (void)json::Unmarshal(body.at("stepup").text, &p);
    return p;
  }
};

// Refusals go out with HTTP 200 as well unless a test passes another status: the client has to
// tell success from refusal by the record's ok and code, not by the status line.
net::Response Reply(const Response& r, int status = 200) {
  return net::MakeResponse(status, "application/json", json::Marshal(r) + "\n");
}

// An admin API on loopback that answers as `answer` says and keeps every
// request it saw.
class FakeAPI {
 public:
  using Answerer = std::function<net::Response(const Seen&)>;
  explicit FakeAPI(protocol::PublicKey key, Answerer answer)
      : key_(std::move(key)),
        answer_(std::move(answer)),
        server_(net::ServerOptions{}, [this](const net::Request& r) { return handle(r); }) {
    // Port 0 lets the system pick a free port, so several Rigs can live at once. If listening
    // fails the expectation is recorded and port_ is 0, and the requests that follow fail too.
    Result<uint16_t> port = server_.ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(port);
    port_ = port.value_or(0);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Gives a copy made under the lock, so a test can index into it while the server is still able
  // to add requests.
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Runs inside the server for each request. Only a POST is treated as an envelope; the unsigned
  // GET reads are recorded with method and target alone.
  net::Response handle(const net::Request& r) {
    Seen s;
    s.method = r.method;
    s.target = r.target;
    if (r.method == "POST") {
      Result<protocol::Envelope> env = protocol::ParseEnvelope(r.body, 64 * 1024);
      EXPECT_TRUE(env) << r.body;
      if (env) {
        s.env = *env;
        Result<Bytes> body = env->VerifyAs("dev-req", key_);
        s.signature_ok = body.has_value();
        if (body) {
          EXPECT_TRUE(json::Unmarshal(AsText(*body), &s.body));
        }
      }
    }
    {
      // The request is stored before the answer is made, so once a client call has its answer the
      // request is in All(). The lock covers just this block, which leaves the answerer free to
      // run without holding it.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    return answer_(s);
  }

  protocol::PublicKey key_;
  Answerer answer_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared after key_, answer_, mu_ and seen_, which its handler uses: they are built before the
  // server and destroyed after it. Moving this line up would break that.
  net::HttpServer server_;
  uint16_t port_ = 0;
};

// The seed is fixed, so every Rig signs with the same key pair and a failure repeats from run to
// run.
std::shared_ptr<protocol::Ed25519Signer> TestKey() {
  std::array<uint8_t, 32> seed{};
  seed[0] = 42;
  return protocol::NewEd25519Signer(protocol::Ed25519KeyFromSeed(seed));
}

// A client and its API; `answer` may be replaced before the first call.
struct Rig {
  // Member order matters: the API is declared after the key and answerer and so is destroyed
  // before them.
  std::shared_ptr<protocol::Ed25519Signer> key = TestKey();
  FakeAPI::Answerer answer = [](const Seen&) { return Reply({.ok = true}); };
  std::unique_ptr<FakeAPI> api;
  Client c;

  explicit Rig(FakeAPI::Answerer a = nullptr) {
    if (a) answer = std::move(a);
    // The lambda holds this and looks answer up at each request, so assigning r.answer later takes
    // effect at once. It also means a Rig must stay where it was built: a moved one would leave
    // the server calling into the old object.
    api = std::make_unique<FakeAPI>(key->Public(), [this](const Seen& s) { return answer(s); });
    // The doubled slash is there on purpose: the targets checked below come out right only if the
    // client drops trailing slashes. HTTP is left unset, so requests go through clients the Client
    // makes itself.
    c.BaseURL = api->URL() + "//";
    c.Key = key;
    c.Aud = "ctl_1";
    c.Org = "org_home";
    c.Session = "sess_1";
    // A frozen clock makes the "ts" member of each signed body an exact, testable number.
    c.Now = [] { return FromUnixMilli(1'700'000'000'000); };
  }
  std::vector<Seen> seen() { return api->All(); }
};

Context ctx() { return Context::Background(); }

// The answer a guarded write gets while unproven. With window_sso its result also says that an SSO
// token would do, which is what makes the client ask its SSOToken hook.
Response StepUpAnswer(bool window_sso = false) {
  Response r{.error = "step up", .code = "step_up"};
  if (window_sso) r.result = {R"({"window_sso":true})"};
  return r;
}

Response TicketAnswer(const StepUpTicket& t) {
  return Response{.ok = true, .result = {json::Marshal(t)}};
}

// A ticket as the step-up route gives it for the request seen.
StepUpTicket TicketFor(const Seen& s, std::string id = "stu_1") {
  // Built from the request itself, so verb, org and hashes match what the client asked for. A test
  // that wants a bad ticket changes this one afterwards.
  StepUpTicket t{.ticket = std::move(id), .challenge = "Y2hhbA", .org = Str(s.body, "org")};
  if (s.body.contains("items")) {
    std::vector<BatchItem> items;
    EXPECT_TRUE(json::Unmarshal(s.body.at("items").text, &items));
    t.verb = "batch";
    for (const BatchItem& it : items)
      t.items.push_back({.verb = it.verb, .args_hash = ArgsHash(it.args), .summary = "s"});
    // The batch hash covers the item entries, so it can only be taken once all of them are in the
    // list. Whoever edits items later must compute it again to keep the ticket consistent with
    // itself.
    t.args_hash = BatchHash(t.items);
  } else {
    t.verb = s.Verb();
    t.args_hash = ArgsHash(s.ArgsSent());
  }
  return t;
}

// Comparing the full key list catches an extra member as well as a missing one. The expected lists
// are written in sorted order.
std::vector<std::string> Keys(const Args& a) {
  std::vector<std::string> out;
  for (const auto& [k, v] : a) out.push_back(k);
  return out;
}

}  // namespace client_test

namespace {

using namespace client_test;

// Sends one request down each of four signed routes and compares target, op, org, public key and
// member names with a table in the same order as the calls.
TEST(AdminClientRequest, EachRouteSealsItsOwnBody) {
  Rig r;
  r.c.Version = protocol::ClientVersion{"korvel-cli", "1.2.3"};
  // The org in the args differs from the client's default "org_home". The table expects
  // "org_other" for this call and "org_home" for the three auth routes.
  Request req{.args = ArgsOf({{"org", "org_other"}}), .idempotency_key = "k1"};
  ASSERT_TRUE(r.c.Call(ctx(), "owner", "emergency-key new", req));
  ASSERT_TRUE(r.c.SignIn(ctx(), "", {.kind = "passkey", .assertion = {R"({"id":"c"})"}}));
  ASSERT_TRUE(r.c.Signup(ctx(), "fixednonce", "inv_1", "Ann", {R"({"id":"r"})"}));
  ASSERT_TRUE(r.c.Visit(ctx(), "", {{"proof", {R"("p")"}}}));
  std::vector<Seen> seen = r.seen();
  ASSERT_EQ(seen.size(), 4u);

  struct Want {
    std::string target, op, org;
    bool pub;
    std::vector<std::string> keys;
  } want[] = {
      {"/v1/admin/owner/emergency-key%20new",
       "admin",
       "org_other",
       false,
       {"args", "aud", "client", "ctr", "dry_run", "idempotency_key", "nonce", "op", "org", "pv",
        "session", "ts", "verb"}},
      {"/v1/admin/auth/signin",
       "admin-signin",
       "org_home",
       true,
       {"aud", "auth", "ctr", "nonce", "op", "org", "pv", "ts"}},
      {"/v1/admin/auth/signup",
       "admin-signup",
       "org_home",
       true,
       {"aud", "ctr", "display_name", "invite", "nonce", "op", "org", "pv", "registration", "ts"}},
      {"/v1/admin/auth/visit",
       "admin-visit",
       "org_home",
       true,
       {"aud", "ctr", "nonce", "op", "org", "proof", "pv", "ts"}},
  };
  for (size_t i = 0; i < seen.size(); i++) {
    const Seen& s = seen[i];
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(s.target, want[i].target);  // the doubled "/" of the base URL is gone
    EXPECT_TRUE(s.signature_ok);
    EXPECT_EQ(s.env.p, "dev-req");
    // The auth routes carry the public key in the envelope and the verb call doesn't, so the two
    // kinds must not share one expected value.
    EXPECT_EQ(!s.env.pub.empty(), want[i].pub);
    EXPECT_EQ(Keys(s.body), want[i].keys);
    EXPECT_EQ(Str(s.body, "op"), want[i].op);
    EXPECT_EQ(Str(s.body, "org"), want[i].org);
    EXPECT_EQ(Str(s.body, "aud"), "ctl_1");
    EXPECT_EQ(Int(s.body, "pv"), 1);
    EXPECT_EQ(Int(s.body, "ts"), 1'700'000'000'000);
    // One counter value per request, from 1.
    EXPECT_EQ(Int(s.body, "ctr"), static_cast<int64_t>(i + 1));
  }

  // The verb body: members in sorted order, as the signature covers them.
  Result<Bytes> raw = seen[0].env.Body();
  // The member map can't show how the body was written, so the order is checked on the raw signed
  // bytes, up to the nonce, whose value is random.
  ASSERT_TRUE(raw);
  std::string body(AsText(*raw));
  EXPECT_TRUE(body.starts_with(R"({"args":{"org":"org_other"},"aud":"ctl_1",)"
                               R"("client":{"name":"korvel-cli","version":"1.2.3"},"ctr":1,)"
                               R"("dry_run":false,"idempotency_key":"k1","nonce":")"))
      << body;
  // Decoded, since the rule is about bytes: 16 of them become 22 characters of unpadded base64url.
  EXPECT_EQ(B64UrlDecode(Str(seen[0].body, "nonce")).value_or(Bytes{}).size(), 16u);
  EXPECT_EQ(Str(seen[2].body, "nonce"), "fixednonce");
  // Both calls passed an empty nonce, so each must have drawn its own.
  EXPECT_NE(Str(seen[1].body, "nonce"), Str(seen[3].body, "nonce"));
  EXPECT_EQ(r.c.Counter->Last(), 4u);
}

// Separates three outcomes: a refusal in the API's JSON is an answer even with a 401, a plain-text
// 502 is an error that carries its status, and a failed counter means no request at all.
TEST(AdminClientRequest, AnswersStatusesAndFailures) {
  Rig r;
  r.answer = [](const Seen& s) {
    if (s.Verb() == "me show")
      return Reply(
          {.error = "unauthenticated: sign in again (session_idle)", .code = "session_idle"}, 401);
    return net::MakeResponse(502, "text/plain", "bad gateway");
  };
  Result<Answer> a = r.c.Call(ctx(), "me", "show", {});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 401);  // still an answer
  EXPECT_EQ(a->resp.code, "session_idle");

  Result<Answer> bad = r.c.Call(ctx(), "org", "show", {});
  ASSERT_FALSE(bad);
  // The URL in the message has no trailing slashes although BaseURL was set with two: the text
  // uses the trimmed form.
  EXPECT_EQ(bad.error().text(), "control didn't answer behind " + r.api->URL() +
                                    " (HTTP 502): the front there answered for it (is korvel "
                                    "control running behind it?)");
  ASSERT_NE(As<HTTPStatus>(bad.error()), nullptr);
  EXPECT_EQ(As<HTTPStatus>(bad.error())->status, 502);

  // A counter that can't reserve stops the request before it leaves.
  Error full = NewError("profile: counter lock timed out");
  // Replaces the counter that the first call made. The reserve function fails, so no counter value
  // can be had, and the error must come back such that Is still finds it.
  r.c.Counter =
      protocol::NewSharedDeviceCounter(7, [&](uint64_t) -> Result<uint64_t> { return Fail(full); });
  // Counted just before the call, so an unchanged number afterwards proves that nothing was sent.
  size_t before = r.seen().size();
  Result<Answer> none = r.c.Call(ctx(), "me", "show", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), full));
  EXPECT_EQ(r.seen().size(), before);
}

TEST(AdminClientSession, SignInReplacesSignUpKeepsUnlessGiven) {
  struct Case {
    const char* name;
    bool signup;
    Response answer;
    // The Session expected after the call, starting from the Rig's "sess_1". A successful sign-in
    // without a session empties it, a sign-up with an empty one keeps "sess_1", and a refusal
    // changes nothing.
    std::string want;
  } cases[] = {
      {"sign-in with session", false, {.ok = true, .result = {R"({"session":"s2"})"}}, "s2"},
      {"sign-in without session", false, {.ok = true, .result = {R"({"user":"u"})"}}, ""},
      {"refused sign-in", false, {.error = "no", .code = "refused"}, "sess_1"},
      {"sign-up with session", true, {.ok = true, .result = {R"({"session":"s3"})"}}, "s3"},
      {"sign-up without session", true, {.ok = true, .result = {R"({"session":""})"}}, "sess_1"},
  };
  for (const Case& c : cases) {
    Rig r([&](const Seen&) { return Reply(c.answer); });
    if (c.signup)
      ASSERT_TRUE(r.c.SignupWith(ctx(), "", {{"invite", {R"("i")"}}})) << c.name;
    else
      ASSERT_TRUE(r.c.SignInWith(ctx(), "", {{"auth", {R"({})"}}})) << c.name;
    EXPECT_EQ(r.c.Session, c.want) << c.name;
  }
}

// A "statement_too_old" answer leads to one resend with a renewed statement, but only for a verb
// call or step-up request whose nonce the client chose itself. The resend takes a new nonce, so a
// call with a fixed nonce goes out once; so do a call with a proof and a sign-in.
TEST(AdminClientCarry, StatementRetryOnlyWhereAllowed) {
  enum Kind { kVerb, kVerbFixedNonce, kVerbWithProof, kSignIn, kStepUp };
  struct Case {
    const char* name;
    Kind kind;
    std::string first_code;
    int sends;
  } cases[] = {
      {"verb call renews", kVerb, "statement_too_old", 2},
      {"other refusal", kVerb, "refused", 1},
      {"fixed nonce", kVerbFixedNonce, "statement_too_old", 1},
      {"with a proof", kVerbWithProof, "statement_too_old", 1},
      {"sign-in route", kSignIn, "statement_too_old", 1},
      {"step-up route renews", kStepUp, "statement_too_old", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first request is refused. A retry that shouldn't happen would therefore succeed,
    // which is why the results below are dropped and the number of sends decides.
    int n = 0;
    Rig r([&](const Seen&) {
      if (n++ == 0) return Reply({.error = "old", .code = c.first_code});
      return Reply({.ok = true, .result = {R"({"ticket":"stu_1"})"}});
    });
    // The force flag of each Carry call, in order: {false} for a single send, {false, true} when
    // the statement was renewed.
    std::vector<bool> forced;
    r.c.Carry = [&](const Context&, std::string_view org, bool force) -> Result<std::string> {
      EXPECT_EQ(org, "org_home");
      forced.push_back(force);
      return std::string(force ? "stmt-new" : "stmt-old");
    };
    // Gives a trust text only beside the renewed statement, so the first request must leave
    // "home_trust" out altogether and the second must have it.
    r.c.CarryTrust = [](const Context&, std::string_view,
                        std::string_view st) -> Result<std::string> {
      return st == "stmt-new" ? std::string("trust-new") : std::string();
    };
    StepUpProof proof{.ticket = "stu_9"};
    switch (c.kind) {
      case kVerb:
        (void)r.c.Call(ctx(), "device", "set", {});
        break;
      case kVerbFixedNonce:
        (void)r.c.Call(ctx(), "device", "set", {.nonce = "n1"});
        break;
      case kVerbWithProof:
        (void)r.c.CallWithProof(ctx(), "device", "set", {}, proof);
        break;
      case kSignIn:
        (void)r.c.SignInWith(ctx(), "", {});
        break;
      case kStepUp:
        (void)r.c.StepUp(ctx(), "device", "set", {});
        break;
    }
    std::vector<Seen> seen = r.seen();
    ASSERT_EQ(static_cast<int>(seen.size()), c.sends);
    std::vector<bool> want_forced = {false};
    if (c.sends == 2) want_forced.push_back(true);
    EXPECT_EQ(forced, want_forced);
    EXPECT_EQ(Str(seen[0].body, "home_statement"), "stmt-old");
    EXPECT_FALSE(seen[0].body.contains("home_trust"));
    if (c.sends == 2) {
      EXPECT_EQ(Str(seen[1].body, "home_statement"), "stmt-new");
      EXPECT_EQ(Str(seen[1].body, "home_trust"), "trust-new");
      // The resend is a new signed request, not a replay of the old bytes: its counter is one
      // higher and its nonce differs.
      EXPECT_EQ(Int(seen[1].body, "ctr"), Int(seen[0].body, "ctr") + 1);
      EXPECT_NE(Str(seen[1].body, "nonce"), Str(seen[0].body, "nonce"));
    }
  }

  // No hook, or a hook with nothing to carry: no statement members, no retry.
  Rig plain([](const Seen&) { return Reply({.error = "old", .code = "statement_too_old"}); });
  plain.c.Carry = [](const Context&, std::string_view, bool) -> Result<std::string> {
    return std::string();
  };
  ASSERT_TRUE(plain.c.Call(ctx(), "device", "set", {}));
  ASSERT_EQ(plain.seen().size(), 1u);
  EXPECT_FALSE(plain.seen()[0].body.contains("home_statement"));

  // A failing hook ends the request before it leaves.
  plain.c.Carry = [](const Context&, std::string_view, bool) -> Result<std::string> {
    return Fail("home: renewal refused");
  };
  Result<Answer> a = plain.c.Call(ctx(), "device", "set", {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "home: renewal refused");
  EXPECT_EQ(plain.seen().size(), 1u);
}

// Traces the bounds: a clip of 5,000 ms is reported as 120,000, 600,000 passes unchanged and
// 7,200,000 comes down to 3,600,000. With a clip of 0, or when no statement was carried, the hook
// isn't called.
TEST(AdminClientCarry, SeeClipIsBoundedAndNeedsAStatement) {
  struct Case {
    int64_t clip_ms;
    bool carried;
    std::optional<int64_t> seen_ms;
  } cases[] = {
      {5'000, true, 120'000},  {600'000, true, 600'000},       {7'200'000, true, 3'600'000},
      {0, true, std::nullopt}, {600'000, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Rig r([&](const Seen&) { return Reply({.ok = true, .home_clip_ms = c.clip_ms}); });
    if (c.carried)
      r.c.Carry = [](const Context&, std::string_view, bool) -> Result<std::string> {
        return std::string("stmt");
      };
    // Optional, so that a hook that wasn't called can be told from one called with zero.
    std::optional<int64_t> got;
    r.c.SeeClip = [&](std::chrono::milliseconds d) { got = d.count(); };
    ASSERT_TRUE(r.c.Call(ctx(), "device", "set", {}));
    EXPECT_EQ(got, c.seen_ms) << c.clip_ms << " carried " << c.carried;
  }
}

// The admin API of the guarded sequences: writes whose verb is in
// `step_up` answer "step_up" until they carry a ticket proof (or, when
// window_sso, an SSO token); the step-up route hands out tickets.
struct Guarded {
  // Verbs that need a proof. One that isn't listed goes straight to final_answer, or to a plain
  // ok.
  std::set<std::string> step_up;
  bool window_sso = false;
  std::map<std::string, Response> final_answer;  // by verb, once proven
  // Raised before use, so the first ticket of a Guarded is "stu_1".
  int tickets = 0;

  // The step-up route has to be handled first: a single step-up body also names its verb, and
  // would otherwise be answered "step_up" like the write itself.
  net::Response operator()(const Seen& s) {
    if (s.target == "/v1/admin/auth/stepup")
      return Reply(TicketAnswer(TicketFor(s, "stu_" + std::to_string(++tickets))));
    StepUpProof p = s.Proof();
    // Any non-empty ticket counts; its id, assertion and idx aren't checked here. The tests read
    // those from the recorded requests.
    bool proven = !p.ticket.empty() || (window_sso && !p.sso_token.empty());
    if (step_up.contains(s.Verb()) && !proven) return Reply(StepUpAnswer(window_sso));
    auto it = final_answer.find(s.Verb());
    if (it != final_answer.end()) return Reply(it->second);
    return Reply({.ok = true});
  }
};

// An empty tickets list after a call means that the person would not have been prompted. The
// prover points back to this object, so the log must outlive it.
struct ProverLog {
  std::vector<StepUpTicket> tickets;
  Prover prover() {
    return [this](const Context&, const StepUpTicket& t) -> Result<ProverAnswer> {
      tickets.push_back(t);
      return ProverAnswer{.assertion = {R"({"sig":"a"})"}, .sso_token = "sso-x"};
    };
  }
};

TEST(AdminClientStepUp, WindowThenTicketThenProof) {
  // Without a prover: one plain call, the "step_up" answer comes back.
  {
    Guarded g{.step_up = {"device set"}};
    // Passed by reference, so the Rig uses this very object and its ticket count, not a copy. It
    // must be declared before the Rig to outlive the server.
    Rig r(std::ref(g));
    Result<Answer> a = r.c.CallStepUp(ctx(), "device", "set", {}, nullptr);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->resp.code, "step_up");
    EXPECT_EQ(r.seen().size(), 1u);
  }
  // The window opens with a fresh SSO token: asked once, sent as the proof.
  {
    Guarded g{.step_up = {"device set"}, .window_sso = true};
    Rig r(std::ref(g));
    int asked = 0;
    r.c.SSOToken = [&](const Context&) {
      asked++;
      return std::string("tok");
    };
    ProverLog pl;
    Result<Answer> a = r.c.CallStepUp(ctx(), "device", "set", {}, pl.prover());
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->resp.ok);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(pl.tickets.empty());
    std::vector<Seen> seen = r.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].body.contains("stepup"));
    // The whole proof is compared, so this also shows that no ticket or assertion went along with
    // the token.
    EXPECT_EQ(seen[1].Proof(), (StepUpProof{.sso_token = "tok"}));
  }
  // The passkey step-up: ticket for the same write, one prover call, the
  // write again with ticket, assertion and token, the caller's key kept.
  {
    Guarded g{.step_up = {"device set"}};
    Rig r(std::ref(g));
    ProverLog pl;
    // A key and dry_run are set to show that the final write repeats the caller's request in full,
    // while the step-up body in between has neither member.
    Request req{.args = ArgsOf({{"device", "d1"}}), .idempotency_key = "k9", .dry_run = true};
    Result<Answer> a = r.c.CallStepUp(ctx(), "device", "set", req, pl.prover());
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->resp.ok);
    std::vector<Seen> seen = r.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].target, "/v1/admin/auth/stepup");
    EXPECT_EQ(Str(seen[1].body, "op"), "admin-stepup");
    EXPECT_EQ(Keys(seen[1].body), (std::vector<std::string>{"args", "aud", "ctr", "nonce", "op",
                                                            "org", "pv", "session", "ts", "verb"}));
    ASSERT_EQ(pl.tickets.size(), 1u);
    // The prover must see a ticket for these very arguments: the hash is what ties the approval to
    // the write.
    EXPECT_EQ(pl.tickets[0].args_hash, ArgsHash(req.args));
    EXPECT_EQ(
        seen[2].Proof(),
        (StepUpProof{.ticket = "stu_1", .assertion = {R"({"sig":"a"})"}, .sso_token = "sso-x"}));
    EXPECT_EQ(Str(seen[2].body, "idempotency_key"), "k9");
    EXPECT_TRUE(Bool(seen[2].body, "dry_run"));
  }
  // A fixed nonce goes straight to the step-up, and the write keeps it.
  {
    Guarded g{.step_up = {"device set"}};
    Rig r(std::ref(g));
    ProverLog pl;
    // The first attempt without proof is left out, so the fixed nonce goes out on one write only:
    // two requests here where the case above needs three.
    ASSERT_TRUE(r.c.CallStepUp(ctx(), "device", "set", {.nonce = "n-fixed"}, pl.prover()));
    std::vector<Seen> seen = r.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/admin/auth/stepup");
    EXPECT_EQ(Str(seen[1].body, "nonce"), "n-fixed");
  }
}

// Each case hands back a ticket that doesn't cover the list asked for, or none. The client must
// find this out before it calls the prover, so nobody is asked to approve something else.
TEST(AdminClientStepUp, RefusedOrMismatchedTicketsStopBeforeTheProver) {
  struct Case {
    const char* name;
    std::function<void(StepUpTicket&)> damage;  // null: the step-up is refused
    std::string want;
  } cases[] = {
      {"refused", nullptr, "step-up ticket: no passkey on file (refused)"},
      {"single ticket for a batch", [](StepUpTicket& t) { t.verb = "a b"; },
       "step-up ticket: the batch ticket isn't for the list asked for"},
      {"other hash", [](StepUpTicket& t) { t.args_hash = std::string(64, '0'); },
       "step-up ticket: the batch ticket isn't for the list asked for"},
      {"item dropped",
       [](StepUpTicket& t) {
         t.items.pop_back();
         // The hash is made to fit the shortened list, so the ticket agrees with itself and only a
         // comparison with the list asked for can reveal the missing item.
         t.args_hash = BatchHash(t.items);
       },
       "step-up ticket: the batch ticket isn't for the list asked for"},
      {"second item swapped", [](StepUpTicket& t) { t.items[1].args_hash = "other"; },
       "step-up ticket: batch item 2 isn't the one asked for"},
  };
  std::vector<BatchItem> items = {{.verb = "a b", .args = ArgsOf({{"n", 1}})},
                                  {.verb = "c d", .args = {}},
                                  {.verb = "e f", .args = {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every write is answered "step_up", so the first item already triggers the batch step-up and
    // the ticket has to cover all three.
    Rig r([&](const Seen& s) {
      if (s.target != "/v1/admin/auth/stepup") return Reply(StepUpAnswer());
      if (!c.damage) return Reply({.error = "no passkey on file", .code = "refused"});
      StepUpTicket t = TicketFor(s);
      // When the second item is swapped the overall hash is left as it was and still fits the list
      // asked for. Only the check of the single items can catch it, and its message counts from 1.
      c.damage(t);
      return Reply(TicketAnswer(t));
    });
    ProverLog pl;
    BatchOutcome out = r.c.CallBatch(ctx(), items, pl.prover());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), c.want);
    EXPECT_TRUE(pl.tickets.empty());
    ASSERT_EQ(out.results.size(), 3u);
    for (const BatchResult& br : out.results) EXPECT_EQ(br.status, "not_run");
    // Only the first write went out (answered "step_up"), then the ticket ask.
    EXPECT_EQ(r.seen().size(), 2u);
  }
}

TEST(AdminClientBatch, OneStepUpOverTheRestOfTheList) {
  // Only the second and third writes need a proof, so the first is done before any step-up and
  // must not appear in the ticket.
  Guarded g{.step_up = {"c d", "e f"}};
  Rig r(std::ref(g));
  ProverLog pl;
  std::vector<BatchItem> items = {{.verb = "a b", .args = {}},
                                  {.verb = "c d", .args = ArgsOf({{"x", "1"}})},
                                  {.verb = "e f", .args = {}}};
  BatchOutcome out = r.c.CallBatch(ctx(), items, pl.prover());
  ASSERT_FALSE(out.error) << out.error->text();
  ASSERT_EQ(out.results.size(), 3u);
  for (int i = 0; i < 3; i++) {
    // Results are numbered from 1 over the full list.
    EXPECT_EQ(out.results[i].index, i + 1);
    EXPECT_EQ(out.results[i].verb, items[i].verb);
    EXPECT_EQ(out.results[i].status, "done");
  }
  EXPECT_EQ(out.ticket.verb, "batch");
  ASSERT_EQ(pl.tickets.size(), 1u);

  std::vector<Seen> seen = r.seen();
  // a b (window, ok), c d (step_up), step-up of [c d, e f], c d, e f.
  ASSERT_EQ(seen.size(), 5u);
  std::vector<BatchItem> asked;
  ASSERT_TRUE(json::Unmarshal(seen[2].body.at("items").text, &asked));
  // The step-up covers the item that was refused and those after it, not the one already done.
  EXPECT_EQ(asked, (std::vector<BatchItem>{items[1], items[2]}));
  EXPECT_EQ(Str(seen[2].body, "org"), "org_home");
  // idx counts within the ticket, not the list: "c d" is second in the list but idx 1 here. The
  // assertion and token go with this first write alone; the next one sends just the ticket and idx
  // 2.
  EXPECT_EQ(
      seen[3].Proof(),
      (StepUpProof{
          .ticket = "stu_1", .assertion = {R"({"sig":"a"})"}, .sso_token = "sso-x", .idx = 1}));
  EXPECT_EQ(seen[4].Proof(), (StepUpProof{.ticket = "stu_1", .idx = 2}));
  for (const Seen& s : {seen[0], seen[1], seen[3], seen[4]}) {
    EXPECT_EQ(Str(s.body, "idempotency_key"), "");
    EXPECT_FALSE(Bool(s.body, "dry_run"));
  }
}

// Checks how the walk goes on or stops. A refusal leaves the later items "not_run", while
// "pending" counts as handled and the walk continues. If only the last item needs a proof, a
// single ticket is asked for, not a batch.
TEST(AdminClientBatch, OutcomesOfTheWalk) {
  struct Case {
    const char* name;
    Guarded g;
    bool sso_hook;
    std::vector<std::string> statuses;
    std::vector<std::string> sent;  // verbs and routes in order
    // How often the SSO hook ran. In the window case "a b" goes out twice, without and then with
    // the token; "c d" and "e f" go out once each, reusing it, so the count is 1.
    int sso_asked;
  } cases[] = {
      {"last item alone uses a single step-up",
       {.step_up = {"e f"}},
       false,
       {"done", "done", "done"},
       {"a b", "c d", "e f", "stepup e f", "e f"},
       0},
      {"refused in the window stops the walk",
       {.final_answer = {{"c d", {.error = "no", .code = "refused"}}}},
       false,
       {"done", "refused", "not_run"},
       {"a b", "c d"},
       0},
      {"pending goes on",
       {.final_answer = {{"a b", {.error = "held", .code = "pending"}}}},
       false,
       {"pending", "done", "done"},
       {"a b", "c d", "e f"},
       0},
      {"refused under the batch ticket leaves the rest unsent",
       {.step_up = {"a b", "c d", "e f"},
        .final_answer = {{"c d", {.error = "no", .code = "refused"}}}},
       false,
       {"done", "refused", "not_run"},
       {"a b", "stepup batch", "a b", "c d"},
       0},
      {"pending under the batch ticket goes on",
       {.step_up = {"a b", "c d", "e f"},
        .final_answer = {{"a b", {.error = "held", .code = "pending"}}}},
       false,
       {"pending", "done", "done"},
       {"a b", "stepup batch", "a b", "c d", "e f"},
       0},
      {"window token asked once for the walk",
       {.step_up = {"a b", "c d", "e f"}, .window_sso = true},
       true,
       {"done", "done", "done"},
       {"a b", "a b", "c d", "e f"},
       1},
  };
  std::vector<BatchItem> items = {
      {.verb = "a b", .args = {}}, {.verb = "c d", .args = {}}, {.verb = "e f", .args = {}}};
  // Not const, because answering raises the ticket count inside the case's Guarded.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(std::ref(c.g));
    int asked = 0;
    if (c.sso_hook)
      r.c.SSOToken = [&](const Context&) {
        asked++;
        return std::string("tok");
      };
    ProverLog pl;
    BatchOutcome out = r.c.CallBatch(ctx(), items, pl.prover());
    // A refused item is a result, not an error of the walk, so error stays empty even in the cases
    // that stop early.
    EXPECT_FALSE(out.error);
    std::vector<std::string> statuses;
    for (const BatchResult& br : out.results) {
      statuses.push_back(br.status);
      // A response is there exactly when the item was sent and answered.
      EXPECT_EQ(br.response.has_value(), br.status != "not_run");
    }
    EXPECT_EQ(statuses, c.statuses);
    std::vector<std::string> sent;
    for (const Seen& s : r.seen()) {
      // The step-up route is marked apart from the writes, and its "items" member tells a batch
      // request from one for a single verb.
      if (s.target != "/v1/admin/auth/stepup")
        sent.push_back(s.Verb());
      else
        sent.push_back(s.body.contains("items") ? "stepup batch" : "stepup " + s.Verb());
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(asked, c.sso_asked);
  }

  // Without a prover nothing is sent.
  Rig r;
  BatchOutcome out = r.c.CallBatch(ctx(), items, nullptr);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "a batch needs a step-up prover (a profile with a passkey)");
  EXPECT_TRUE(r.seen().empty());

  // A failing prover: the ticket comes back, every item stays unsent.
  Guarded g{.step_up = {"a b", "c d", "e f"}};
  Rig rp(std::ref(g));
  Prover refuse = [](const Context&, const StepUpTicket&) -> Result<ProverAnswer> {
    return Fail("passkey prompt cancelled");
  };
  // The two requests are the first write, answered "step_up", and the ticket request. The outcome
  // still holds that ticket, though no item ran.
  out = rp.c.CallBatch(ctx(), items, refuse);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "passkey prompt cancelled");
  EXPECT_EQ(out.ticket.verb, "batch");
  ASSERT_EQ(out.results.size(), 3u);
  for (const BatchResult& br : out.results) EXPECT_EQ(br.status, "not_run");
  EXPECT_EQ(rp.seen().size(), 2u);
}

// For this verb a handle in the org argument is replaced by the org's id from a "me show" call
// before the write goes out. If the handle isn't listed, or its id lacks the "org_" prefix as
// "x_7" does, the handle is sent unchanged.
TEST(AdminClientStepUp, TechApproveLooksTheHandleUp) {
  struct Case {
    const char* name;
    std::string org;
    std::string me_result;
    std::string sent_org;
    bool looked_up;
  } cases[] = {
      {"handle found", "acme",
       R"({"orgs":[{"handle":"other","org":"org_2"},{"handle":"acme","org":"org_7"}]})", "org_7",
       true},
      {"handle not listed", "acme", R"({"orgs":[{"handle":"other","org":"org_2"}]})", "acme", true},
      {"listed id without the prefix", "acme", R"({"orgs":[{"handle":"acme","org":"x_7"}]})",
       "acme", true},
      {"an id needs no look-up", "org_7", "", "org_7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r([&](const Seen& s) {
      if (s.Verb() == "me show") return Reply({.ok = true, .result = {c.me_result}});
      return Reply({.ok = true});
    });
    Request req{.args = ArgsOf({{"org", c.org.c_str()}, {"tech", "t1"}})};
    // Called without a prover, which shows that the look-up doesn't depend on a step-up.
    ASSERT_TRUE(r.c.CallStepUp(ctx(), "tech", "approve", req, nullptr));
    std::vector<Seen> seen = r.seen();
    ASSERT_EQ(seen.size(), c.looked_up ? 2u : 1u);
    if (c.looked_up) {
      EXPECT_EQ(seen[0].Verb(), "me show");
      EXPECT_EQ(seen[0].ArgsSent(), ArgsOf({{"org", c.org.c_str()}}));
    }
    // Only org may change; the other arguments must pass through as given.
    EXPECT_EQ(Str(seen.back().ArgsSent(), "org"), c.sent_org);
    EXPECT_EQ(Str(seen.back().ArgsSent(), "tech"), "t1");
  }
}

template <class T>
Status outcome(const Result<T>& r) {
  // Drops the value and keeps the error, so calls with different result types fit into one table
  // of functions that give a Status.
  if (!r) return Fail(r.error());
  return Ok();
}

// A front answering for a control that is down: every route of the client
// (a verb, the auth routes, the step-up, the unsigned reads) says so in the
// same words and shows nothing of the front's page.
TEST(AdminClientReads, EveryRouteSaysAFrontsGatewayErrorAlike) {
  Rig r([](const Seen&) {
    return net::MakeResponse(502, "text/html", "<html><h1>502 Bad Gateway</h1></html>");
  });
  // Built once and expected from every route: a route with its own wording, or one that quotes the
  // page, fails here.
  const std::string want = "control didn't answer behind " + r.api->URL() +
                           " (HTTP 502): the front there answered for it (is korvel control "
                           "running behind it?)";
  struct Case {
    std::string name;
    std::function<Status()> call;
  } cases[] = {
      {"verb", [&]() -> Status { return outcome(r.c.Call(ctx(), "org", "show", {})); }},
      {"sign-in",
       [&]() -> Status {
         return outcome(r.c.SignIn(ctx(), "", {.kind = "passkey", .assertion = {R"({"id":"c"})"}}));
       }},
      {"sign-up", [&]() -> Status { return outcome(r.c.SignupWith(ctx(), "", {})); }},
      {"visit", [&]() -> Status { return outcome(r.c.Visit(ctx(), "", {})); }},
      {"step-up", [&]() -> Status { return outcome(r.c.StepUp(ctx(), "org", "set", {})); }},
      {"verbs", [&]() -> Status { return outcome(r.c.Verbs(ctx())); }},
      {"legal", [&]() -> Status { return outcome(r.c.Legal(ctx())); }},
  };
  for (const Case& c : cases) {
    Status st = c.call();
    // Must stop the test on success, since the lines below read the error.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), want) << c.name;
    ASSERT_NE(As<HTTPStatus>(st.error()), nullptr) << c.name;
    EXPECT_EQ(As<HTTPStatus>(st.error())->status, 502) << c.name;
  }
}

TEST(AdminClientReads, VerbsAndLegalTexts) {
  struct Case {
    int status;
    std::string body;
  };
  // "extra" is a member the test doesn't expect back: its presence must not make the list fail to
  // parse. The list is a bare array, without the "ok" record of the verb answers.
  Case verbs{200, R"([{"noun":"me","verb":"show","help":"h","args":[],"write":false,)"
                  R"("dry_run":false,"role":"viewer","extra":1}])"};
  Case legal{200, R"({"statement":"I agree","texts":[]})"};
  Rig r([&](const Seen& s) {
    // Both cases are held by reference, so assigning to verbs or legal further down changes what
    // the next request gets.
    const Case& c = s.target == "/v1/admin/verbs" ? verbs : legal;
    EXPECT_EQ(s.method, "GET");
    return net::MakeResponse(c.status, "application/json", c.body);
  });
  Result<std::vector<VerbInfo>> v = r.c.Verbs(ctx());
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].role, "viewer");
  Result<SignupTerms> t = r.c.Legal(ctx());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->statement, "I agree");

  // A 404 on the legal texts gets its own fixed error, told apart by identity, so a caller can
  // treat it as a plain "not offered here".
  legal = {404, ""};
  t = r.c.Legal(ctx());
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), kErrNoSelfServe));
  EXPECT_EQ(t.error().text(),
            "this instance takes no self-serve sign-ups (it pins no legal texts)");

  // The API's own refusal names its status; anything else is not shown.
  legal = {500, R"({"ok":false,"error":"the store is down","code":"error"})"};
  verbs = {403, "x"};
  EXPECT_EQ(r.c.Legal(ctx()).error().text(), "admin API: HTTP 500");
  EXPECT_EQ(r.c.Verbs(ctx()).error().text(),
            "admin API: HTTP 403: " + r.api->URL() +
                " answered application/json, not the admin API's JSON (is that control's admin "
                "API?)");
  // A 200 doesn't make a body an answer: text that isn't the expected JSON is reported in the same
  // words as the 403 above.
  verbs = {200, "<html>"};
  EXPECT_EQ(r.c.Verbs(ctx()).error().text(),
            "admin API: HTTP 200: " + r.api->URL() +
                " answered application/json, not the admin API's JSON (is that control's admin "
                "API?)");
  // The reads are unsigned: no counter was used.
  EXPECT_FALSE(r.c.Counter);
}

}  // namespace
}  // namespace korvel::adminclient
