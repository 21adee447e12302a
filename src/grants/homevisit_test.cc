// A first visit's question to the home, with the suite's two orgs on one
// instance: org a is the home, answered by the suite's real signer over
// the engine's own route (LocalURL), org b the visited org; org c's
// controller is the bad peer, answering what a case sets. Waits go
// through the engine's hook (no sleeping).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/home_status.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "fedtrust/fedtrust.h"
#include "grants/engine.h"
#include "grants/errors.h"
#include "grants/fed.h"
#include "grants/home_client.h"
#include "grants/test_grants_fixture.h"
#include "grants/test_home_client_probe.h"
#include "grants/test_verify_by.h"
#include "grants/test_visitor.h"
#include "net/client.h"
#include "net/server.h"
#include "protocol/envelope.h"
#include "signer/rpc/client.h"
#include "signer/rpc/controller_signer.h"

namespace korvel::grants {
namespace {

using namespace std::chrono_literals;
using testing::Visitor;

const std::string kNoAnswer = core::kErrNoHomeAnswer.text() + ": ";

class HomeVisits : public testing::GrantsFixture {
 protected:
  void SetUp() override {
    GrantsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    engine->fed().LocalURL = core.URLs.front();
    RecordHomeAsks();
    Sql("DELETE FROM home_seen; DELETE FROM home_approvals_issued");
  }

  // A person of org a on a first visit to org b (or to visited).
  core::HomeVisitAsk Ask(Visitor& v, std::string_view status = "approved",
                         std::string visited = "") {
    Sql(v.HomeRows(ParsedOrg(a), status));
    return Again(v, visited);
  }
  // A new question (a new home proof) of the same person.
  core::HomeVisitAsk Again(Visitor& v, std::string visited = "") {
    auto ask = v.Ask(ParsedOrg(a), visited.empty() ? b : visited, core::Clock(core),
                     live_signer.h->config.rp.id);
    EXPECT_TRUE(ask) << ask.error().text();
    return ask ? *ask : core::HomeVisitAsk{};
  }
  std::string Seen() {
    return Value(fmt::format(
        "SELECT coalesce((SELECT rev || '|' || epoch FROM home_seen WHERE org_id = '{}' AND "
        "home_org = '{}'), 'none')",
        b, a));
  }
};

// The question's form is checked before anything is sent; without a
// verifier nothing is asked either.
TEST_F(HomeVisits, QuestionFormsSendNothing) {
  Visitor v;
  core::HomeVisitAsk good = Again(v);
  good.Home = c;  // any question sent would reach the bad peer
  struct Case {
    std::string name;
    std::function<void(core::HomeVisitAsk&)> change;
  } cases[] = {
      {"the home is the visited org", [&](core::HomeVisitAsk& q) { q.Home = q.Org.Text(); }},
      {"no visited org", [](core::HomeVisitAsk& q) { q.Org = {}; }},
      {"no home", [](core::HomeVisitAsk& q) { q.Home.clear(); }},
      {"kind owner", [](core::HomeVisitAsk& q) { q.Kind = "owner"; }},
      {"an ed25519 key of 31 bytes", [](core::HomeVisitAsk& q) { q.Key.Raw.pop_back(); }},
      {"an unknown algorithm", [](core::HomeVisitAsk& q) { q.Key.Alg = "rsa"; }},
      {"no issuer", [](core::HomeVisitAsk& q) { q.Idp.iss.clear(); }},
      {"no subject", [](core::HomeVisitAsk& q) { q.Idp.sub.clear(); }},
      {"no home proof", [](core::HomeVisitAsk& q) { q.HomeProof.clear(); }},
      {"no tap", [](core::HomeVisitAsk& q) { q.Assertion.clear(); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    core::HomeVisitAsk q = good;
    tc.change(q);
    auto got = engine->home().HomeVisit(ctx, q);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), core::kErrNoHomeAnswer));
    EXPECT_EQ(got.error().text(), kNoAnswer + "not a first visit's question");
  }

  engine->home().SetVerifier(std::make_shared<NoHomeVerifier>());  // an instance without federation
  auto none = engine->home().HomeVisit(ctx, good);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), core::kErrSignedHomeUnavailable)) << none.error().text();
  EXPECT_EQ(bad_hits, 0);
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(alarms.empty());
}

// The home's answers are final (one try); a home that can't be reached is
// tried three times, 2 s and then 4 s apart. Either way one alarm.
TEST_F(HomeVisits, VerdictsEndTheTriesTransportIsTriedAgain) {
  Visitor v;
  const core::HomeVisitAsk q = Ask(v);
  struct Case {
    std::string name;
    std::function<void(core::HomeVisitAsk&)> setup;
    int hits;
    std::vector<int64_t> waits;
    std::string text;  // after "no verified answer from the home org: "
    bool verdict, replied;
  } cases[] = {
      {"the home refuses",
       [&](core::HomeVisitAsk& x) {
         x.Home = c;
         SetBad({.status = 403, .body = json::Marshal(HomeResp{.error = "not yours"})});
       },
       1,
       {},
       "the home's verdict: the home replied: the home's controller answered HTTP 403",
       true,
       true},
      {"the home's answer names no person",
       [&](core::HomeVisitAsk& x) {
         x.Home = c;
         SetBad({.body = json::Marshal(HomeResp{.signed_ = ToBytes("{}"), .trust = ToBytes("t")})});
       },
       1,
       {},
       "the home's verdict: the home's answer names no person",
       true,
       false},
      {"the home's controller can't be reached",
       [&](core::HomeVisitAsk&) { engine->fed().LocalURL = "http://127.0.0.1:1"; },
       0,
       {2, 4},
       "",
       false,
       false},
  };
  const Time t = core::Clock(core);
  int i = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    core::HomeVisitAsk x = q;
    bad_hits = 0;
    waits.clear();
    alarms.clear();
    clock = t + ++i * 2h;  // each case in an hour of its own: its own alarm
    tc.setup(x);
    auto got = engine->home().HomeVisit(ctx, x);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), core::kErrNoHomeAnswer));
    EXPECT_FALSE(Is(got.error(), kErrHomeVerdict));  // only the sentinel is wrapped
    if (!tc.text.empty()) {
      EXPECT_EQ(got.error().text(), kNoAnswer + tc.text);
    }
    EXPECT_EQ(bad_hits, tc.hits);
    EXPECT_EQ(waits, tc.waits);
    EXPECT_EQ(alarms, std::vector<std::string>{"home-approval-ask-failed"});
    // One try alone shows what ended the tries.
    auto once = Probe(engine->home()).askVisitOnce(ctx, x);
    ASSERT_FALSE(once);
    EXPECT_EQ(Is(once.error(), kErrHomeVerdict), tc.verdict) << once.error().text();
    // A refusal stays matchable under the verdict.
    EXPECT_EQ(Is(once.error(), kErrHomeReplied), tc.replied) << once.error().text();
    engine->fed().LocalURL = core.URLs.front();
    clock.reset();
  }
  EXPECT_EQ(Seen(), "none");
}

// The home's real signer answers the first visit: the answer is verified
// against the home's registry entry, names the person and carries the
// question as sent; the home records the issue; the floor follows the
// answer. The same home proof isn't answered twice; a pending key is the
// home's verdict, answered as a status.
TEST_F(HomeVisits, TheHomeAnswersAFirstVisit) {
  Visitor v;
  const core::HomeVisitAsk q = Ask(v);
  auto got = engine->home().HomeVisit(ctx, q);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Status, HomeStatus::kApproved);
  EXPECT_EQ(got->Sub, v.user);
  EXPECT_FALSE(got->Envelope.empty());
  EXPECT_FALSE(got->Trust.empty());
  EXPECT_GT(got->NotAfter, got->Iat);
  EXPECT_GE(got->Epoch, 0);
  EXPECT_EQ(Seen(), fmt::format("{}|{}", got->Rev, got->Epoch));
  auto env = protocol::ParseEnvelope(got->Request, kFedAnswerLimit);
  ASSERT_TRUE(env) << env.error().text();
  auto sent = env->VerifyAs("fed-req", core::ControllerKey(core));
  ASSERT_TRUE(sent) << sent.error().text();
  FedReq asked;
  ASSERT_TRUE(json::Unmarshal(AsText(*sent), &asked));
  EXPECT_EQ(asked.op, "home-approval");
  EXPECT_EQ(asked.from, b);
  EXPECT_EQ(asked.to, a);
  EXPECT_EQ(asked.key, v.kid);
  EXPECT_EQ(asked.kind, "admin");
  EXPECT_TRUE(asked.sub.empty());
  EXPECT_TRUE(asked.proof.empty());
  ASSERT_TRUE(asked.id);
  EXPECT_EQ(asked.id->sub, v.sub);
  EXPECT_EQ(asked.home_proof, q.HomeProof);
  EXPECT_FALSE(asked.trust.empty());
  EXPECT_EQ(Value(fmt::format("SELECT user_id || '|' || kind FROM home_approvals_issued WHERE "
                              "org_id = '{}' AND kid = '{}' AND aud = '{}'",
                              a, v.kid, b)),
            v.user + "|admin");
  EXPECT_TRUE(waits.empty());

  // The same proof again: the home's signer refuses it, one try.
  auto twice = engine->home().HomeVisit(ctx, q);
  ASSERT_FALSE(twice);
  EXPECT_EQ(
      twice.error().text(),
      kNoAnswer + "the home's verdict: the home replied: the home's controller answered HTTP 403");
  EXPECT_TRUE(waits.empty());

  Visitor p;
  auto pending = engine->home().HomeVisit(ctx, Ask(p, "pending"));
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_EQ(pending->Status, HomeStatus::kPending);
  EXPECT_EQ(pending->Sub, p.user);
}

// The floor this org holds of the home: an answer below the revision
// floor is refused (by the verifier, or by the engine's own check when a
// verifier lets it by) and the floor stays; one below the seen epoch is
// refused; a revision above the floor is taken and the floor rises.
TEST_F(HomeVisits, TheHomesFloor) {
  Visitor v;
  core::HomeVisitAsk q = Ask(v);
  auto first = engine->home().HomeVisit(ctx, q);
  ASSERT_TRUE(first) << first.error().text();
  const int64_t rev = first->Rev, epoch = first->Epoch;
  struct Case {
    std::string name;
    int64_t seen_rev, seen_epoch;
    bool verifier_skips_the_floor;  // the engine's own check then refuses
    std::optional<Error> refused;
    std::string seen_after;
    int64_t home_rev = -1;  // the home's revocation counter set first
  } cases[] = {
      {"below the revision floor", rev + 5, 0, false, fedtrust::kErrBelowRevFloor,
       fmt::format("{}|0", rev + 5)},
      {"below the revision floor, the engine's check", rev + 5, 0, true, kErrAnswerBeforeRevoke,
       fmt::format("{}|0", rev + 5)},
      {"at the seen revision and epoch", rev, 0, false, std::nullopt,
       fmt::format("{}|{}", rev, epoch)},
      {"below the seen epoch", rev, epoch + 1, false, fedtrust::kErrBelowSeenEpoch,
       fmt::format("{}|{}", rev, epoch + 1)},
      {"a revision above the floor", rev, epoch, false, std::nullopt,
       fmt::format("{}|{}", rev + 7, epoch), rev + 7},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Sql(fmt::format(
        "DELETE FROM home_seen; INSERT INTO home_seen (org_id, home_org, rev, epoch) VALUES ('{}', "
        "'{}', {}, {})",
        b, a, tc.seen_rev, tc.seen_epoch));
    if (tc.home_rev >= 0)
      Sql(fmt::format(
          "INSERT INTO home_rev (org_id, rev) VALUES ('{0}', {1}) ON CONFLICT (org_id) DO UPDATE "
          "SET rev = {1}",
          a, tc.home_rev));
    engine->home().SetVerifier(std::make_shared<testing::VerifyBy>(
        [this, skip = tc.verifier_skips_the_floor](const Context& c, HomeCheck check) {
          if (skip) check.RevFloor = 0;
          return engine->home().VerifyHomeShared(c, check);
        }));
    auto got = Probe(engine->home()).askVisitOnce(ctx, Again(v));
    if (tc.refused) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), kErrHomeVerdict)) << got.error().text();
      EXPECT_TRUE(Is(got.error(), *tc.refused)) << got.error().text();
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Epoch, epoch);
    }
    EXPECT_EQ(Seen(), tc.seen_after);
  }
}

// The home's route as the home: a signer that doesn't offer first visits
// answers 501, its operation list fetched at most once a minute.
TEST_F(HomeVisits, ASignerWithoutFirstVisits) {
  std::atomic<int> fetched = 0;
  net::HttpServer old_signer(net::ServerOptions{}, [&](const net::Request& r) {
    if (r.path == "/v1/signer/ops") ++fetched;
    return net::MakeResponse(200, "application/json", R"(["SignHomeApproval"])");
  });
  auto port = old_signer.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().text();
  Visitor v;
  const core::HomeVisitAsk q = Ask(v);
  auto trust = engine->fed().currentTrust(ctx, ParsedOrg(b));
  ASSERT_TRUE(trust) << trust.error().text();
  // Questions sealed by b's controller key while the real signer serves.
  auto question = [&](Time at) {
    FedReq r{.pv = 1,
             .op = "home-approval",
             .from = b,
             .to = a,
             .ts = UnixMilli(at),
             .nonce = newNonce(),
             .trust = *trust,
             .key = v.kid,
             .kind = "admin",
             .id = q.Idp,
             .home_proof = q.HomeProof,
             .assertion = json::RawJson{std::string(AsText(q.Assertion))}};
    auto env = core::CtlSigner(core).Seal(ctx, "fed-req", ToBytes(json::Marshal(r)));
    EXPECT_TRUE(env) << env.error().text();
    return env ? env->Marshal() : "";
  };
  const Time t = core::Clock(core);
  const std::string one = question(t), two = question(t + 59s), three = question(t + 61s);
  auto real = core.Signer;
  core.Signer = std::make_shared<const signer::Client>(
      signer::Client{.HTTP = std::make_shared<const net::HttpClient>(
                         net::ClientOptions{.base_url = fmt::format("http://127.0.0.1:{}", *port)}),
                     .Base = ""});
  struct Step {
    std::string body;
    std::chrono::seconds at;
    int fetched;
  } steps[] = {{one, 0s, 1}, {two, 59s, 1}, {three, 61s, 2}};
  for (const Step& s : steps) {
    clock = t + s.at;
    HomeClient::HomeReply r = engine->home().answerHomeApproval(ctx, ParsedOrg(a), s.body);
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.error, "this controller's signer doesn't answer first visits yet");
    EXPECT_TRUE(r.signed_.empty());
    EXPECT_EQ(fetched, s.fetched);
  }
  core.Signer = real;
  old_signer.Close();
  EXPECT_EQ(
      Value(fmt::format("SELECT count(*) FROM home_approvals_issued WHERE kid = '{}'", v.kid)),
      "0");
}

}  // namespace
}  // namespace korvel::grants
