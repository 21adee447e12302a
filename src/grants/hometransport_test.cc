// Home questions' transport: where the home's controller is reached, and
// the tries, waits, wrapping and hourly alarm of retryHome, driven through
// the engine's wait and clock hooks (no sleeping).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/testing/authenticator.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/identity/homestatement.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "fedtrust/fedtrust.h"
#include "grants/engine.h"
#include "grants/errors.h"
#include "grants/fed.h"
#include "grants/home_client.h"
#include "grants/home_federation.h"
#include "grants/test_grants_fixture.h"
#include "grants/test_home_client_probe.h"
#include "grants/test_sign_by.h"
#include "grants/test_verify_by.h"
#include "net/server.h"
#include "protocol/envelope.h"
#include "protocol/home_proof.h"
#include "protocol/testing/signers.h"
#include "registry/state.h"
#include "signer/home/sign_home_approval.h"

namespace korvel::grants {
namespace {

using namespace std::chrono_literals;

class HomeTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    e.fed().Now = [this] { return t; };
    Probe(e.home()).SetHomeAfter([this](const Context& ctx, Duration d) -> Status {
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      if (ctx.Done()) return ctx.Err();
      return Ok();
    });
    core::ports::testing::FakeIntegrations(c).Alarm =
        [this](const Context&, const std::optional<OrgID>& org, std::string_view kind,
               std::string_view msg) { alarms.push_back(fmt::format("{} {} {}", org, kind, msg)); };
  }
  // A try that fails with err every time, counting the tries and the
  // time each was allowed.
  HomeClientProbe::HomeTry Failing(Error err) {
    return [this, err](const Context& ctx) -> Result<core::HomeAnswer> {
      ++tries;
      allowed.push_back(std::chrono::duration_cast<std::chrono::seconds>(
                            ctx.Deadline().value() - std::chrono::system_clock::now() +
                            std::chrono::milliseconds(500))
                            .count());
      return Fail(err);
    };
  }

  core::Core c;
  Engine e{c};
  Time t = FromUnixMilli(1'700'000'000'000);
  core::HomeAsk ask{
      .Org = ParsedOrg("org_asking"), .Home = ParsedOrg("org_home"), .Kind = HomeAskKind::kAdmin};
  int tries = 0;
  std::vector<int64_t> waits, allowed;
  std::vector<std::string> alarms;
};

TEST_F(HomeTransport, WhereTheHomeIsReached) {
  c.URLs = {"https://ctl.here.test/", "https://ctl2.here.test"};
  registry::OrgState none{.id = "org_home"};
  registry::OrgState bare = none;
  bare.controller = registry::ControllerPayload{};
  registry::OrgState remote = none;
  remote.controller = registry::ControllerPayload{.urls = {"https://ctl.there.test///", "x"}};
  registry::OrgState here = none;
  here.controller = registry::ControllerPayload{.urls = {"https://ctl.here.test"}};
  struct Case {
    std::string name;
    const registry::OrgState* org;
    std::string local_url, want;
    bool local;
  } cases[] = {
      {"no controller", &none, "",
       "refused by policy: org org_home has no controller in the registry", false},
      {"no URL", &bare, "", "refused by policy: org org_home has no controller in the registry",
       false},
      {"slashes cut", &remote, "http://127.0.0.1:9/", "https://ctl.there.test", false},
      {"held here", &here, "http://127.0.0.1:9//", "http://127.0.0.1:9", true},
      {"held here without a local URL", &here, "", "https://ctl.here.test", false},
  };
  for (const Case& tc : cases) {
    e.fed().LocalURL = tc.local_url;
    auto got = Probe(e.home()).homeURL(*tc.org);
    std::string text = got ? got->url : got.error().text();
    EXPECT_EQ(text, tc.want) << tc.name;
    if (got) {
      EXPECT_EQ(got->local, tc.local) << tc.name;
    }
  }
}

// Which failures end the tries, what comes back, and the waits between.
TEST_F(HomeTransport, TriesAndWhatEndsThem) {
  const Error transport = Error::New("connect: refused");
  const Error verdict = Error::Wrap(kErrHomeVerdict, "the home refused");
  const Error refused = core::Refusef("org org_home has no controller in the registry");
  const Error unavailable = core::kErrSignedHomeUnavailable;
  struct Case {
    std::string name;
    Error err;
    bool quick;
    int tries;
    std::vector<int64_t> waits, allowed;
    std::string text;
    bool unaskable;
    int alarms;
  } cases[] = {
      {"a transport failure is tried three times",
       transport,
       false,
       3,
       {2, 4},
       {8, 8, 8},
       "no verified answer from the home org: connect: refused",
       false,
       1},
      {"a quick ask is tried once",
       transport,
       true,
       1,
       {},
       {5},
       "no verified answer from the home org: connect: refused",
       false,
       1},
      {"the home's verdict ends the tries",
       verdict,
       false,
       1,
       {},
       {8},
       "no verified answer from the home org: the home's verdict: the home refused",
       false,
       1},
      {"a refusal ends the tries",
       refused,
       false,
       1,
       {},
       {8},
       "no verified answer from the home org: the home org can't be asked (not registered, or no "
       "controller in the registry): refused by policy: org org_home has no controller in the "
       "registry",
       true,
       1},
      {"no signed home here: as it is, no alarm",
       unavailable,
       false,
       1,
       {},
       {8},
       unavailable.text(),
       false,
       0},
  };
  for (const Case& tc : cases) {
    tries = 0;
    waits.clear();
    allowed.clear();
    alarms.clear();
    t += 2h;  // a new hour: the pair may alarm again
    core::HomeAsk a = ask;
    a.Quick = tc.quick;
    auto got = Probe(e.home()).retryHome(Context::Background(), Failing(tc.err), a);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(tries, tc.tries) << tc.name;
    EXPECT_EQ(waits, tc.waits) << tc.name;
    EXPECT_EQ(allowed, tc.allowed) << tc.name;
    EXPECT_EQ(got.error().text(), tc.text) << tc.name;
    EXPECT_EQ(alarms.size(), static_cast<size_t>(tc.alarms)) << tc.name;
    if (tc.alarms == 0) {
      EXPECT_TRUE(Is(got.error(), core::kErrSignedHomeUnavailable)) << tc.name;
      continue;
    }
    EXPECT_TRUE(Is(got.error(), core::kErrNoHomeAnswer)) << tc.name;
    EXPECT_EQ(Is(got.error(), core::kErrHomeUnaskable), tc.unaskable) << tc.name;
    // Only the sentinel is wrapped: the try's own errors are text.
    EXPECT_FALSE(Is(got.error(), kErrHomeVerdict)) << tc.name;
    EXPECT_FALSE(Is(got.error(), core::kErrRefused)) << tc.name;
  }
}

TEST_F(HomeTransport, AnAnswerEndsTheTriesAndAnEndedCallerStops) {
  int n = 0;
  auto second = [&](const Context&) -> Result<core::HomeAnswer> {
    if (++n < 2) return Fail("connect: refused");
    return core::HomeAnswer{.Sub = "usr_a", .Status = HomeStatus::kApproved};
  };
  auto got = Probe(e.home()).retryHome(Context::Background(), second, ask);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Status, HomeStatus::kApproved);
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(alarms.empty());

  auto [ended, cancel] = Context::Background().WithCancel();
  cancel();
  tries = 0;
  auto stopped = Probe(e.home()).retryHome(ended, Failing(Error::New("connect: refused")), ask);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(tries, 1);
  EXPECT_TRUE(Is(stopped.error(), core::kErrNoHomeAnswer));
  EXPECT_TRUE(alarms.empty());  // the caller went away: no alarm
}

// At most one alarm an hour per pair; stale pairs are swept when a new
// alarm is counted.
TEST_F(HomeTransport, AlarmsHourlyPerPair) {
  const Error err = Error::Wrap(kErrHomeVerdict, "no");
  auto fail = [&](std::string org) {
    core::HomeAsk a = ask;
    a.Org = ParsedOrg(org);
    (void)Probe(e.home()).retryHome(Context::Background(), Failing(err), a);
  };
  fail("org_a");
  t += 59min;
  fail("org_a");
  EXPECT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0],
            "org_a home-approval-ask-failed home org org_home gave no verified answer about its "
            "people's devices (the home's verdict: no): their kept approvals count until they "
            "end, then they are refused here");
  fail("org_b");
  EXPECT_EQ(alarms.size(), 2u);
  EXPECT_EQ(Probe(e.home()).alarmedPairs(), 2u);
  t += 1min;  // org_a's alarm is an hour old
  fail("org_a");
  EXPECT_EQ(alarms.size(), 3u);
  t += 2h;
  fail("org_c");
  EXPECT_EQ(alarms.size(), 4u);
  EXPECT_EQ(Probe(e.home()).alarmedPairs(), 1u);  // only org_c's is within the hour
}

}  // namespace
}  // namespace korvel::grants

namespace korvel::grants {
namespace {

// A home listener on loopback answering what the case sets, and what it
// was asked: a part of the fixtures below, reached by bare name.
class HomeListener {
 public:
  void StartListener() {
    home = std::make_unique<net::HttpServer>(net::ServerOptions{}, [this](const net::Request& r) {
      std::lock_guard lock(mu);
      paths.push_back(r.path);
      bodies.push_back(r.body);
      return net::MakeResponse(status, "application/json", body);
    });
    auto port = home->ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().text();
    base = fmt::format("http://127.0.0.1:{}", *port);
  }
  void CloseListener() {
    if (home) home->Close();
  }

  std::unique_ptr<net::HttpServer> home;
  std::string base;
  std::mutex mu;
  int status = 200;
  std::string body;
  std::vector<std::string> paths, bodies;
};

// One home question posted for real: sealed by the suite's signer, to the
// home listener.
class PostHome : public testing::GrantsFixture, public HomeListener {
 protected:
  void SetUp() override {
    GrantsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartListener();
  }
  void TearDown() override {
    CloseListener();
    GrantsFixture::TearDown();
  }
};

TEST_F(PostHome, StatusesAndAnswers) {
  FedReq req{.pv = 1,
             .op = "home-approval",
             .from = "org_asking",
             .to = "org_home",
             .ts = 1,
             .nonce = newNonce(),
             .key = "kkey"};
  const std::string signed_answer =
      json::Marshal(HomeResp{.signed_ = ToBytes("sig"), .trust = ToBytes("trust")});
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool local;
    std::string want;  // empty: success
    bool unavailable;
  } cases[] = {
      {"a signed answer", 200, signed_answer, false, "", false},
      {"a 200 that isn't JSON", 200, "<html>", false,
       "the home replied: the home's controller answered without a signed answer and its trust "
       "doc",
       false},
      {"a 200 without a trust doc", 200, json::Marshal(HomeResp{.signed_ = ToBytes("sig")}), false,
       "the home replied: the home's controller answered without a signed answer and its trust "
       "doc",
       false},
      {"501 from this instance's own listener", 501, "{}", true,
       core::kErrSignedHomeUnavailable.text(), true},
      {"501 from a remote one", 501, "{}", false,
       "the home replied: the home's controller answered HTTP 501", false},
      {"a refusal", 403, json::Marshal(HomeResp{.error = "not yours"}), false,
       "the home replied: the home's controller answered HTTP 403", false},
  };
  for (const Case& tc : cases) {
    {
      std::lock_guard lock(mu);
      status = tc.status;
      body = tc.body;
    }
    auto got = Probe(engine->home()).postHome(ctx, base, tc.local, req);
    if (tc.want.empty()) {
      ASSERT_TRUE(got) << tc.name << ": " << got.error().text();
      EXPECT_EQ(got->resp.signed_, ToBytes("sig"));
      // The envelope verifies under the controller key and carries the body.
      auto env = protocol::ParseEnvelope(got->envelope, kFedAnswerLimit);
      ASSERT_TRUE(env) << env.error().text();
      auto sealed = env->VerifyAs("fed-req", core::ControllerKey(core));
      ASSERT_TRUE(sealed) << sealed.error().text();
      EXPECT_EQ(*sealed, got->body);
      EXPECT_EQ(AsText(got->body), json::Marshal(req));
      continue;
    }
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().text(), tc.want) << tc.name;
    EXPECT_EQ(Is(got.error(), core::kErrSignedHomeUnavailable), tc.unavailable) << tc.name;
    EXPECT_EQ(Is(got.error(), kErrHomeReplied), !tc.unavailable) << tc.name;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(paths.size(), std::size(cases));
  for (const std::string& p : paths) EXPECT_EQ(p, "/v1/fed/org_home/home-approval");
}

}  // namespace
}  // namespace korvel::grants

namespace korvel::grants {
namespace {

// A visit voucher of a home held here (the suite's org a), signed by the
// real signer for a first visit to org b, checked by the engine.
TEST_F(PostHome, VisitVouchersOfAHomeHeldHere) {
  const std::string home = a, visited = b;
  auto key = protocol::testing::RandomEd25519();
  auth::testing::SoftAuthenticator passkey;
  const std::string user = NewID("usr"), kid = key->Public().Kid(), iss = "https://idp.test";
  Sql(fmt::format(
      "INSERT INTO users (id, display_name, home_org, ident) VALUES ('{0}', 'P', '{1}', "
      "'{0}@home.test');"
      "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{2}', 'ed25519', '\\x{3}');"
      "INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES ('{1}', '{2}', "
      "'{0}', 'approved', 'laptop');"
      "INSERT INTO passkeys (user_id, credential_id, public_key, sign_count) VALUES ('{0}', "
      "'\\x{4}', '\\x{5}', 0);"
      "INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{0}', '{6}', 'sub-1')",
      user, home, kid, HexEncode(key->Public().Raw), HexEncode(passkey.credential_id()),
      HexEncode(passkey.CoseKey()), iss));
  const std::string nonce = newNonce(), hash = B64UrlEncode(RandomBytes(32));
  auto proof = protocol::SealHomeProof(*key, {.pv = 1,
                                              .home = home,
                                              .aud = visited,
                                              .kid = kid,
                                              .ts = UnixMilli(core::Clock(core)),
                                              .nonce = nonce,
                                              .passkey = hash});
  ASSERT_TRUE(proof) << proof.error().text();
  const Bytes proof_bytes = ToBytes(proof->Marshal());
  const std::string rp = live_signer.h->config.rp.id;
  std::string tap = passkey.Assert(*B64UrlDecode(*protocol::HomeProofHash(AsText(proof_bytes))),
                                   {.origin = "https://" + rp}, {.rp_id = rp});
  auto made = core::HomeVisitVoucher(core, ctx, ParsedOrg(home), ParsedPerson(user), ParsedKey(kid),
                                     proof_bytes, tap, iss, "sub-1");
  ASSERT_TRUE(made) << made.error().text();
  const Bytes voucher = *B64UrlDecode(made->voucher);
  const core::VoucherAsk ask{.Org = NamedOrg(visited),
                             .Home = home,
                             .Idp = {.iss = iss, .sub = "sub-1"},
                             .Kid = NamedKey(kid),
                             .Passkey = hash,
                             .Nonce = nonce};

  // No trust document given: the home held here is judged by its own.
  auto got = engine->home().HomeVoucher(ctx, NamedOrg(visited), NamedOrg(home), voucher, {}, ask);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->sub, user);
  // The same through the port the control installs.
  EngineHomeFederation port(core, *engine);
  ASSERT_NE(port.Vouchers(), nullptr);
  auto via = port.Vouchers()->HomeVoucher(ctx, NamedOrg(visited), NamedOrg(home), voucher, {}, ask);
  ASSERT_TRUE(via) << via.error().text();
  EXPECT_EQ(via->sub, user);

  core::VoucherAsk other_nonce = ask;
  other_nonce.Nonce = newNonce();
  EXPECT_FALSE(
      engine->home().HomeVoucher(ctx, NamedOrg(visited), NamedOrg(home), voucher, {}, other_nonce));
  EXPECT_FALSE(
      engine->home().HomeVoucher(ctx, NamedOrg(visited), NamedOrg("org_nobody"), voucher, {}, ask));
  // The visited org's text not of its form: the home's checks pass, then
  // the store refuses it where the floor is read.
  for (std::string named : {std::string("org-x"), std::string("org_not an id"), visited + "!"}) {
    auto unformed =
        engine->home().HomeVoucher(ctx, NamedOrg(named), NamedOrg(home), voucher, {}, ask);
    ASSERT_FALSE(unformed) << named;
    EXPECT_EQ(unformed.error().text(), "store: an org id is required") << named;
  }
  // An epoch this org already saw above the home's document.
  Sql(fmt::format("INSERT INTO home_seen (org_id, home_org, rev, epoch) VALUES ('{}', '{}', 0, 99)",
                  visited, home));
  auto below = engine->home().HomeVoucher(ctx, NamedOrg(visited), NamedOrg(home), voucher, {}, ask);
  ASSERT_FALSE(below);
  EXPECT_TRUE(Is(below.error(), fedtrust::kErrBelowSeenEpoch)) << below.error().text();
}

// The kept answer's rules at the engine's clock (TTL 10 minutes, issued at
// T): an approval serves until the earlier of T + TTL and its not_after,
// due for renewal from T + 5 min; another verdict serves 60 s after its
// ask, never renewed; a row below the seen revision or epoch never serves.
// A kept answer is served by HomeApproval without a question.
TEST_F(PostHome, KeptAnswers) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Time T = std::chrono::floor<std::chrono::seconds>(core::Clock(core));
  struct Case {
    std::string name;
    std::string status;
    std::chrono::seconds at;         // now - T
    std::chrono::seconds not_after;  // not_after - T
    int64_t rev, epoch;              // the row's; the seen floor is rev 2, epoch 3
    bool served, refresh;
  } cases[] = {
      {"approved, young", "approved", minutes(4), minutes(60), 2, 3, true, false},
      {"approved, half its TTL", "approved", minutes(5), minutes(60), 2, 3, true, true},
      {"approved, TTL over", "approved", minutes(10), minutes(60), 2, 3, false, false},
      {"approved, past not_after", "approved", minutes(3), minutes(3), 2, 3, false, false},
      {"revoked, within its minute", "revoked", seconds(59), minutes(60), 2, 3, true, false},
      {"revoked, its minute over", "revoked", seconds(60), minutes(60), 2, 3, false, false},
      {"below the seen revision", "approved", minutes(1), minutes(60), 1, 3, false, false},
      {"below the seen epoch", "approved", minutes(1), minutes(60), 2, 2, false, false},
  };
  const std::string user = NewUser(b), kid = "kkeptaaaaaaaaaaaaaaaaaaaaaa";
  Sql(
      fmt::format("DELETE FROM home_seen; INSERT INTO home_seen (org_id, home_org, rev, epoch) "
                  "VALUES ('{}', '{}', 2, 3)",
                  b, a));
  engine->home().SetVerifier(
      std::make_shared<testing::VerifyBy>([](const Context&, const HomeCheck&) -> Result<HomeBody> {
        return Fail("no question is sent while a kept answer serves");
      }));
  const core::HomeAsk ask{.Org = ParsedOrg(b),
                          .Home = ParsedOrg(a),
                          .Kid = ParsedKey(kid),
                          .UserID = ParsedPerson(user),
                          .Kind = HomeAskKind::kAdmin};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql(fmt::format(
        "DELETE FROM home_approvals; INSERT INTO home_approvals (org_id, home_org, kid, user_id, "
        "kind, status, envelope, trust, rev, epoch, iat, not_after, asked_at) VALUES ('{}', '{}', "
        "'{}', '{}', 'admin', '{}', '\\x01', '\\x02', {}, {}, to_timestamp({}), "
        "to_timestamp({}), to_timestamp({}))",
        b, a, kid, user, c.status, c.rev, c.epoch, UnixMilli(T) / 1000,
        UnixMilli(T + c.not_after) / 1000, UnixMilli(T) / 1000));
    clock = T + c.at;
    auto kept = Probe(engine->home()).cachedHome(ctx, ask);
    ASSERT_TRUE(kept) << kept.error().text();
    ASSERT_EQ(kept->has_value(), c.served);
    if (!c.served) continue;
    EXPECT_EQ((*kept)->refresh, c.refresh);
    EXPECT_EQ(Text((*kept)->answer.Status), c.status);
    EXPECT_EQ((*kept)->answer.Envelope, Bytes{1});
    if (c.refresh) continue;  // a renewal would ask the home
    auto got = engine->home().HomeApproval(ctx, ask);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(Text(got->Status), c.status);
    EXPECT_TRUE(got->Request.empty());
  }
  EXPECT_TRUE(paths.empty());
}

}  // namespace
}  // namespace korvel::grants

namespace korvel::grants {
namespace {

// Questions about a key of org b's visitor whose home is org a (held here):
// posted to the loopback listener, its answer judged by a verify hook the
// case sets. The seen floor is rev 2, epoch 3; the kept row is an approval
// issued at T (TTL 10 minutes).
class AskHome : public testing::GrantsFixture, public HomeListener {
 protected:
  void SetUp() override {
    GrantsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartListener();
    if (HasFatalFailure()) return;
    engine->fed().LocalURL = base;
    Probe(engine->home()).SetHomeAfter([](const Context& c, Duration) -> Status {
      return c.Err();
    });
    body = json::Marshal(HomeResp{.signed_ = ToBytes("sig"), .trust = ToBytes("trust")});
    user = NewUser(b);
    ask = core::HomeAsk{.Org = ParsedOrg(b),
                        .Home = ParsedOrg(a),
                        .Kid = ParsedKey("kaskaaaaaaaaaaaaaaaaaaaaaaa"),
                        .UserID = ParsedPerson(user),
                        .Kind = HomeAskKind::kAdmin};
    Sql(fmt::format(
        "DELETE FROM home_seen; DELETE FROM home_approvals; INSERT INTO home_seen (org_id, "
        "home_org, rev, epoch) VALUES ('{0}', '{1}', 2, 3); INSERT INTO home_approvals (org_id, "
        "home_org, kid, user_id, kind, status, envelope, trust, rev, epoch, iat, not_after, "
        "asked_at) VALUES ('{0}', '{1}', '{2}', '{3}', 'admin', 'approved', '\\x01', '\\x02', 2, "
        "3, "
        "to_timestamp({4}), to_timestamp({5}), to_timestamp({4}))",
        b, a, ask.Kid, user, UnixMilli(T) / 1000, UnixMilli(T + std::chrono::hours(1)) / 1000));
  }
  void TearDown() override {
    CloseListener();
    GrantsFixture::TearDown();
  }
  // The home's verdict each verified answer carries.
  void Answer(HomeBody got) {
    engine->home().SetVerifier(std::make_shared<testing::VerifyBy>(
        [this, got](const Context&, const HomeCheck&) -> Result<HomeBody> {
          ++verified;
          return got;
        }));
  }
  std::string Kept() {
    return Value(fmt::format(
        "SELECT status || ' ' || rev || ' ' || epoch || ' ' || encode(envelope, 'hex') FROM "
        "home_approvals WHERE org_id = '{}' AND kid = '{}'",
        b, ask.Kid));
  }
  std::string Seen() {
    return Value(fmt::format("SELECT rev || ' ' || epoch FROM home_seen WHERE org_id = '{}'", b));
  }
  size_t Asked() {
    std::lock_guard lock(mu);
    return paths.size();
  }

  const Time T = std::chrono::floor<std::chrono::seconds>(core::Clock(core));
  std::string user;
  core::HomeAsk ask;
  std::atomic<int> verified{0};
  // Holds the home's answer until the case lets it go (10 s at most).
  struct {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool Wait() {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    }
    void Open() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
  } gate;
};

// An answer issued before the kept one is refused and leaves the floor it
// would have raised; through HomeApproval it is tried again, then the ask
// fails. One with the kept answer's issued-at replaces it.
TEST_F(AskHome, AnAnswerOlderThanTheKeptOne) {
  Answer({.Status = HomeStatus::kRevoked,
          .Rev = 5,
          .Epoch = 6,
          .Iat = T - std::chrono::minutes(1),
          .NotAfter = T + std::chrono::hours(1)});
  core::HomeAsk fresh = ask;
  fresh.Fresh = true;
  auto once = Probe(engine->home()).askHomeOnce(ctx, fresh);
  ASSERT_FALSE(once);
  EXPECT_TRUE(Is(once.error(), kErrAnswerOlder)) << once.error().text();
  EXPECT_EQ(Seen(), "2 3");
  EXPECT_EQ(Kept(), "approved 2 3 01");

  auto asked = engine->home().HomeApproval(ctx, fresh);
  ASSERT_FALSE(asked);
  EXPECT_TRUE(Is(asked.error(), core::kErrNoHomeAnswer)) << asked.error().text();
  EXPECT_EQ(asked.error().text(), core::kErrNoHomeAnswer.text() + ": " + kErrAnswerOlder.text());
  EXPECT_EQ(Asked(), 4u);  // the one above and three tries
  EXPECT_EQ(Seen(), "2 3");
  EXPECT_EQ(Kept(), "approved 2 3 01");

  Answer({.Status = HomeStatus::kRevoked,
          .Rev = 5,
          .Epoch = 6,
          .Iat = T,
          .NotAfter = T + std::chrono::hours(1)});
  auto same = Probe(engine->home()).askHomeOnce(ctx, fresh);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->Status, HomeStatus::kRevoked);
  EXPECT_EQ(Seen(), "5 6");
  EXPECT_EQ(Kept(), "revoked 5 6 736967");
}

// Two simultaneous identical asks send one question; the joiner whose
// context ends gets the wrapped context error while the flight goes on and
// keeps its answer.
TEST_F(AskHome, AJoinerWhoseContextEnds) {
  engine->home().SetVerifier(std::make_shared<testing::VerifyBy>(
      [&](const Context&, const HomeCheck&) -> Result<HomeBody> {
        ++verified;
        if (!gate.Wait()) return Fail("held past the test");
        return HomeBody{.Status = HomeStatus::kApproved,
                        .Rev = 2,
                        .Epoch = 3,
                        .Iat = T + std::chrono::seconds(1),
                        .NotAfter = T + std::chrono::hours(1)};
      }));
  core::HomeAsk fresh = ask;
  fresh.Fresh = true;
  Result<core::HomeAnswer> first = Fail("not asked");
  std::thread asker([&] { first = engine->home().HomeApproval(ctx, fresh); });
  while (verified == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto joined = engine->home().HomeApproval(ctx.WithTimeout(std::chrono::milliseconds(100)), fresh);
  ASSERT_FALSE(joined);
  EXPECT_TRUE(Is(joined.error(), core::kErrNoHomeAnswer)) << joined.error().text();
  EXPECT_EQ(joined.error().text(),
            core::kErrNoHomeAnswer.text() + ": " + kErrDeadlineExceeded.text());
  EXPECT_EQ(Probe(engine->home()).homeFlights(), 1u);  // the flight goes on
  gate.Open();
  asker.join();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Envelope, ToBytes("sig"));
  EXPECT_EQ(Probe(engine->home()).homeFlights(), 0u);
  EXPECT_EQ(Asked(), 1u);
  EXPECT_EQ(verified, 1);
  EXPECT_EQ(Kept(), "approved 2 3 736967");
}

// From half its TTL a kept approval serves at once and starts one renewal
// in the background, which outlives the request that started it and asks
// once however often the approval is used meanwhile; the renewed answer
// then serves without a question.
TEST_F(AskHome, AKeptApprovalRenewsInTheBackground) {
  clock = T + std::chrono::minutes(6);
  auto [req, end] = ctx.WithCancel();
  engine->home().SetVerifier(std::make_shared<testing::VerifyBy>(
      [&](const Context& c, const HomeCheck&) -> Result<HomeBody> {
        ++verified;
        if (!gate.Wait()) return Fail("held past the test");
        if (c.Done()) return Fail(c.Err().error());
        return HomeBody{.Status = HomeStatus::kApproved,
                        .Rev = 2,
                        .Epoch = 3,
                        .Iat = T + std::chrono::minutes(6),
                        .NotAfter = T + std::chrono::hours(1)};
      }));
  auto got = engine->home().HomeApproval(req, ask);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Envelope, Bytes{1});
  EXPECT_TRUE(got->Request.empty());
  EXPECT_EQ(Kept(), "approved 2 3 01");  // served before the renewal's answer
  while (verified == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  end();  // the request is over; its renewal isn't
  for (int i = 0; i < 3; ++i) {
    auto again = engine->home().HomeApproval(ctx, ask);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->Envelope, Bytes{1});
  }
  gate.Open();
  for (int i = 0; i < 1000 && Kept() != "approved 2 3 736967"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Kept(), "approved 2 3 736967");
  auto renewed = engine->home().HomeApproval(ctx, ask);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(renewed->Envelope, ToBytes("sig"));
  EXPECT_TRUE(renewed->Request.empty());
  engine.reset();  // waits for the renewal to finish
  EXPECT_EQ(Asked(), 1u);
  EXPECT_EQ(verified, 1);
}

// The device's own request goes with the question only to a home held on
// this instance, and then to LocalURL; a question to the home's registry URL
// (here: this instance's route, reached as another controller) never
// carries it, so the home's signer gets none.
TEST_F(AskHome, TheDevicesRequestGoesOnlyToAHomeHeldHere) {
  std::vector<Bytes> signed_proofs;  // what the engine's own route had signed
  engine->home().SetHomeSigner(std::make_shared<testing::SignBy>(
      [&](const Context&, const signer::SignHomeApprovalReq& r) -> Result<Bytes> {
        signed_proofs.push_back(r.proof);
        return ToBytes("sig");
      }));
  // A key of its own, known here: the engine's route records that it
  // answered b about it.
  const Bytes raw = RandomBytes(32);
  core::HomeAsk fresh = ask;
  fresh.Kid = ParsedKey(protocol::Kid("ed25519", raw));
  fresh.Fresh = true;
  Sql(fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', 'ed25519', '\\x{}')",
                  fresh.Kid, HexEncode(raw)));
  fresh.Proof = ToBytes(R"({"the":"device's request"})");
  Answer({.Status = HomeStatus::kApproved,
          .Rev = 2,
          .Epoch = 3,
          .Iat = T + std::chrono::seconds(1),
          .NotAfter = T + std::chrono::hours(1)});
  auto held = engine->home().HomeApproval(ctx, fresh);
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_EQ(Asked(), 1u);
  std::string sent;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(paths[0], "/v1/fed/" + a + "/home-approval");
    sent = bodies[0];
  }
  auto env = protocol::ParseEnvelope(sent, kFedAnswerLimit);
  ASSERT_TRUE(env) << env.error().text();
  auto sealed = env->Body();
  ASSERT_TRUE(sealed) << sealed.error().text();
  FedReq q;
  ASSERT_TRUE(json::Unmarshal(AsText(*sealed), &q)) << AsText(*sealed);
  EXPECT_EQ(q.proof, fresh.Proof);
  EXPECT_EQ(q.sub, user);
  EXPECT_TRUE(signed_proofs.empty());

  engine->fed().LocalURL.clear();
  Answer({.Status = HomeStatus::kApproved,
          .Rev = 2,
          .Epoch = 3,
          .Iat = T + std::chrono::seconds(2),
          .NotAfter = T + std::chrono::hours(1)});
  auto elsewhere = engine->home().HomeApproval(ctx, fresh);
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  EXPECT_EQ(Asked(), 1u);  // not to the local listener
  ASSERT_EQ(signed_proofs.size(), 1u);
  EXPECT_TRUE(signed_proofs[0].empty());
  EXPECT_EQ(Value(fmt::format(
                "SELECT user_id FROM home_approvals_issued WHERE org_id = '{}' AND kid = '{}'", a,
                fresh.Kid)),
            user);
}

}  // namespace
}  // namespace korvel::grants
