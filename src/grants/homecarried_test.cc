// Carried home statements through the engine, on one instance holding
// both orgs (home a, visited b) with the suite's real signer: the home's
// real statement, the first-use note over the engine's own routes on
// loopback and its acknowledgement; and the home's hourly budget of notes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/log.h"
#include "base/test_ids.h"
#include "core/home/homesource.h"
#include "core/identity/carried.h"
#include "core/identity/homeask.h"
#include "core/identity/homeof.h"
#include "core/identity/homestatement.h"
#include "core/org/homenotice.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "grants/engine.h"
#include "grants/home_client.h"
#include "grants/home_federation.h"
#include "grants/test_grants_fixture.h"
#include "grants/test_home_client_probe.h"
#include "grants/test_sign_by.h"
#include "net/client.h"
#include "net/server.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "signer/home/sign_home_approval.h"
#include "signer/home/sign_home_statement.h"
#include "signer/rpc/controller_signer.h"

namespace korvel::grants {
namespace {

using namespace std::chrono_literals;

const Time t0 = FromUnixMilli(1'800'000'000'000);

TEST(FirstUseBudget, SlidingHourPerKeyAndPerOrg) {
  struct Case {
    const char* name;
    std::function<void(HomeClientProbe::FirstUseState&)> before;  // notes already counted
    std::string from, kid;
    Time at;
    bool allowed;
  };
  auto fill = [](std::string from, std::string kid, int n, Time at) {
    return [=](HomeClientProbe::FirstUseState& s) {
      for (int i = 0; i < n; ++i) ASSERT_TRUE(s.allow(from, kid, at)) << i;
    };
  };
  const std::vector<Case> cases = {
      {"first note", [](HomeClientProbe::FirstUseState&) {}, "org_a", "k1", t0, true},
      {"tenth note of a key", fill("org_a", "k1", 9, t0), "org_a", "k1", t0 + 1s, true},
      {"eleventh note of a key", fill("org_a", "k1", 10, t0), "org_a", "k1", t0 + 1s, false},
      {"another key of the org", fill("org_a", "k1", 10, t0), "org_a", "k2", t0 + 1s, true},
      {"the same key from another org", fill("org_a", "k1", 10, t0), "org_b", "k1", t0 + 1s, true},
      {"an hour after the oldest", fill("org_a", "k1", 10, t0), "org_a", "k1", t0 + 1h, true},
      {"just under the hour", fill("org_a", "k1", 10, t0), "org_a", "k1", t0 + 1h - 1ms, false},
      {"thousandth note of an org",
       [](HomeClientProbe::FirstUseState& s) {
         for (int i = 0; i < 999; ++i) ASSERT_TRUE(s.allow("org_a", "k" + std::to_string(i), t0));
       },
       "org_a", "new", t0 + 1s, true},
      {"thousand-and-first note of an org",
       [](HomeClientProbe::FirstUseState& s) {
         for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.allow("org_a", "k" + std::to_string(i), t0));
       },
       "org_a", "new", t0 + 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeClientProbe::FirstUseState s;
    c.before(s);
    EXPECT_EQ(s.allow(c.from, c.kid, c.at), c.allowed);
  }
}

// A refund gives back the note counted at that time (for the key and the
// org), and a refused note leaves the lists as they were.
TEST(FirstUseBudget, RefundGivesBackTheNote) {
  HomeClientProbe::FirstUseState s;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.allow("org_a", "k1", t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(s.allow("org_a", "k1", t0 + 20s));
  s.refund("org_a", "k1", t0 + 9s);
  EXPECT_TRUE(s.allow("org_a", "k1", t0 + 21s));
  EXPECT_FALSE(s.allow("org_a", "k1", t0 + 22s));

  // A refund of the only note removes both lists.
  HomeClientProbe::FirstUseState one;
  ASSERT_TRUE(one.allow("org_b", "k", t0));
  EXPECT_EQ(one.keys(), 2u);
  one.refund("org_b", "k", t0);
  EXPECT_EQ(one.keys(), 0u);
  // A refund of a time never counted changes nothing.
  ASSERT_TRUE(one.allow("org_b", "k", t0));
  one.refund("org_b", "k", t0 + 1s);
  EXPECT_EQ(one.keys(), 2u);
}

// Keys that are never used again go when the next note is counted an hour
// later, so the budget doesn't keep every key the home ever saw.
TEST(FirstUseBudget, IdleKeysAreSwept) {
  HomeClientProbe::FirstUseState s;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.allow("org_" + std::to_string(i), "k", t0));
  EXPECT_EQ(s.keys(), 100u);
  ASSERT_TRUE(s.allow("org_new", "k", t0 + 30min));
  EXPECT_EQ(s.keys(), 102u);  // within the hour nothing goes
  ASSERT_TRUE(s.allow("org_new", "k", t0 + 1h));
  EXPECT_EQ(s.keys(), 2u);  // only the key counted within the hour is kept
}

class Carried : public testing::GrantsFixture {
 protected:
  void SetUp() override {
    GrantsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    engine->home().SetVerifier(std::make_shared<SharedHomeVerifier>(engine->home()));
    // The home's signing of a note: the suite's signer, which judges the
    // key from the home's records (it can't check a note itself without a
    // registry root of its own, so the note stays here).
    engine->home().SetHomeSigner(std::make_shared<testing::SignBy>(
        [this](const Context& c, signer::SignHomeApprovalReq r) -> Result<Bytes> {
          ++notes;
          if (sign_delay.count() > 0) std::this_thread::sleep_for(sign_delay);
          r.note.clear();
          if (edit_req) r.req = B64UrlEncode(RandomBytes(32));
          signer::EnvelopeResp resp;
          KORVEL_TRY(core.Signer->Call(c, "SignHomeApproval", r, &resp));
          return std::move(resp.envelope);
        }));
  }

  // Both orgs are held here, so the person works in b with their own
  // account (no visiting account).
  struct Person {
    std::string user, kid;
    std::shared_ptr<protocol::Signer> key;
    Bytes statement;
  };
  // A person of a with an approved admin device key, a's record of having answered b about the key,
  // and a's signed statement about it.
  Person MakePerson() {
    Person p = Known();
    Sql(fmt::format(
        "INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES ('{1}', '{2}', "
        "'{0}', 'approved', 'laptop');"
        "INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind) VALUES ('{1}', "
        "'{2}', '{0}', '{3}', 'admin')",
        p.user, a, p.kid, b));
    auto st = core::HomeStatement(core, ctx, ParsedOrg(a), ParsedPerson(p.user), ParsedKey(p.kid));
    EXPECT_TRUE(st) << st.error().text();
    if (st) p.statement = st->envelope;
    return p;
  }
  // A person of a with a device key known here, and nothing more.
  Person Known() {
    HomePerson h = NewHomePerson(ParsedOrg(a));
    return {.user = h.user, .kid = h.kid, .key = h.key};
  }
  core::HomeAsk Ask(const Person& p) {
    return {.Org = ParsedOrg(b),
            .Home = ParsedOrg(a),
            .Kid = ParsedKey(p.kid),
            .UserID = ParsedPerson(p.user),
            .Kind = HomeAskKind::kAdmin};
  }
  // The context of a request the person's device signed.
  Context Signed(const Person& p) {
    auto env = protocol::Seal(*p.key, "dev-req", std::string_view(R"({"op":"work"})"), false);
    EXPECT_TRUE(env) << env.error().text();
    return core::WithDeviceProof(ctx, env ? ToBytes(env->Marshal()) : Bytes{});
  }
  Result<core::CarriedAnswer> Carry(const Person& p, const core::HomeAsk& ask) {
    auto trust = engine->fed().currentTrust(ctx, ParsedOrg(a));
    EXPECT_TRUE(trust) << trust.error().text();
    return engine->home().HomeCarried(Signed(p), ask, p.statement, trust.value_or(Bytes{}));
  }
  std::string FirstUses(const Person& p) {
    return Value(fmt::format(
        "SELECT count(*) FROM home_first_use WHERE org_id = '{}' AND home_org = '{}' AND kid = "
        "'{}' AND user_id = '{}' AND kind = 'admin'",
        b, a, p.kid, p.user));
  }

  std::atomic<int> notes = 0;
  std::chrono::milliseconds sign_delay{0};
  bool edit_req = false;
};

// An approved key's first work is acknowledged by its home once: the note
// goes over the home's route, the acknowledgement is verified and recorded,
// and later statements (and listings) send no note.
TEST_F(Carried, FirstUseAcknowledgedOnce) {
  Person p = MakePerson();
  auto got = Carry(p, Ask(p));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Status, HomeStatus::kApproved);
  EXPECT_GT(got->Until, engine->fed().Now());
  EXPECT_TRUE(got->Policy);
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(FirstUses(p), "1");
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM home_seen WHERE org_id = '{}' AND home_org = "
                              "'{}'",
                              b, a)),
            "1");
  EXPECT_EQ(Probe(engine->home()).firstUseLocks(), 0u);

  auto again = Carry(p, Ask(p));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Status, HomeStatus::kApproved);
  EXPECT_EQ(notes, 1);

  // A listing answers the status with no note, even on a first use.
  Person q = MakePerson();
  core::HomeAsk listing = Ask(q);
  listing.Listing = true;
  auto listed = Carry(q, listing);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->Status, HomeStatus::kApproved);
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(FirstUses(q), "0");

  // Through the port the control installs.
  EngineHomeFederation port(core, *engine);
  auto via = port.HomeCarried(Signed(q), Ask(q), q.statement, {});
  ASSERT_TRUE(via) << via.error().text();
  EXPECT_EQ(notes, 2);
  EXPECT_EQ(FirstUses(q), "1");
}

// Two first uses of one key at once send one note: the second waits on the
// lock and finds the record; the lock is gone once both are done.
TEST_F(Carried, SimultaneousFirstUsesSendOneNote) {
  Person p = MakePerson();
  sign_delay = std::chrono::milliseconds(300);
  Result<core::CarriedAnswer> first = Fail("not run"), second = Fail("not run");
  std::thread t1([&] { first = Carry(p, Ask(p)); });
  while (notes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Probe(engine->home()).firstUseLocks(), 1u);
  std::thread t2([&] { second = Carry(p, Ask(p)); });
  t1.join();
  t2.join();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(FirstUses(p), "1");
  EXPECT_EQ(Probe(engine->home()).firstUseLocks(), 0u);
}

// The refusals, in the order of the checks, with their kinds; none of them
// records a first use.
TEST_F(Carried, Refusals) {
  const std::string outside = "a home statement is carried only for work outside the person's home";
  const std::string unverified =
      "the home statement doesn't verify: fetch a new one from your home org";
  const std::string unacked =
      "refused by policy: your home org hasn't acknowledged this key's first work here yet: try "
      "again shortly";
  enum Kind { kRefused, kTooOld, kPlain };
  struct Case {
    const char* name;
    std::function<void(Person&, core::HomeAsk&)> change;
    std::string text;  // the whole text, or its start when it ends in ": "
    Kind kind;
    int notes;
    std::function<void(const Person&)> after = nullptr;
  };
  const std::vector<Case> cases = {
      {"work at home", [](Person&, core::HomeAsk& q) { q.Home = q.Org; }, outside, kRefused, 0},
      {"no account", [](Person&, core::HomeAsk& q) { q.UserID.reset(); }, outside, kRefused, 0},
      {"an unregistered home", [](Person&, core::HomeAsk& q) { q.Home = ParsedOrg("org_nobody"); },
       "the home org can't be verified here: ", kRefused, 0},
      {"a key unknown here",
       [](Person&, core::HomeAsk& q) { q.Kid = ParsedKey("kaaaaaaaaaaaaaaaaaaaaaaaaaa"); },
       "this key isn't known here", kRefused, 0},
      {"not a statement", [](Person& p, core::HomeAsk&) { p.statement = ToBytes("x"); }, unverified,
       kRefused, 0},
      {"another person's", [](Person&, core::HomeAsk& q) { q.HomeSub = "usr_other"; }, unverified,
       kRefused, 0},
      {"past this org's clip",
       [this](Person&, core::HomeAsk&) { clock = core::Clock(core) + 11min; },
       "the home statement is older than this org's clip: fetch a new one from your home org",
       kTooOld, 0},
      {"no device request in hand", [](Person& p, core::HomeAsk&) { p.key = nullptr; },
       "a first-use note names the device's request: none in hand", kRefused, 0},
      {"the home revoked the key since",
       [this](Person& p, core::HomeAsk&) {
         Sql("UPDATE admin_devices SET status = 'revoked' WHERE kid = '" + p.kid + "'");
       },
       "your home org says this key isn't approved for work here (revoked)", kRefused, 1},
      {"the home's budget spent",
       [this](Person& p, core::HomeAsk&) {
         for (int i = 0; i < 10; ++i)
           ASSERT_TRUE(Probe(engine->home()).firstUse().allow(b, p.kid, engine->fed().Now()));
       },
       unacked, kPlain, 0},
      {"the home's signer answers for another note",
       [this](Person&, core::HomeAsk&) { edit_req = true; }, unacked, kPlain, 1,
       // The refused answer gave its note back: ten more are taken.
       [this](const Person& p) {
         for (int i = 0; i < 10; ++i)
           EXPECT_TRUE(Probe(engine->home()).firstUse().allow(b, p.kid, engine->fed().Now())) << i;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Person p = MakePerson();
    core::HomeAsk ask = Ask(p);
    notes = 0;
    clock.reset();
    edit_req = false;
    c.change(p, ask);
    Result<core::CarriedAnswer> got = Fail("not run");
    if (p.key) {
      got = Carry(p, ask);
    } else {
      auto trust = engine->fed().currentTrust(ctx, ParsedOrg(a));
      got = engine->home().HomeCarried(ctx, ask, p.statement, trust.value_or(Bytes{}));
    }
    ASSERT_FALSE(got);
    const std::string& text = got.error().text();
    if (c.text.ends_with(": "))
      EXPECT_TRUE(text.starts_with(c.text) && text.size() > c.text.size()) << text;
    else
      EXPECT_EQ(text, c.text);
    EXPECT_TRUE(Is(got.error(), core::kErrRefused)) << text;
    EXPECT_EQ(Is(got.error(), core::kErrStatementRefused), c.kind == kRefused) << text;
    EXPECT_EQ(Is(got.error(), core::kErrStatementTooOld), c.kind == kTooOld) << text;
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(FirstUses(p), "0");
    if (c.after) c.after(p);
  }
}

// A statement whose key the home doesn't approve: its status is answered
// (a blocked, retired or revoked key as "revoked", any other as it stands),
// the floors rise with the statement, and no first-use note is sent. The
// home's real signer states the key from its own rows.
TEST_F(Carried, AKeyTheHomeDoesntApprove) {
  struct Case {
    const char* name;
    std::string kind;
    std::string rows;  // the key's standing at home: {0} org, {1} kid, {2} user
    std::string status;
  };
  const std::vector<Case> cases = {
      {"a blocked tech key", "tech",
       "INSERT INTO tech_device_blocks (org_id, kid, blocked_by) VALUES ('{0}', '{1}', 'u1')",
       "revoked"},
      {"a retired tech key", "tech",
       "INSERT INTO retired_keys (org_id, kid, device_id, retired_by) VALUES ('{0}', '{1}', "
       "'dev_1', 'u1')",
       "revoked"},
      {"a revoked admin key", "admin",
       "INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES ('{0}', '{1}', "
       "'{2}', 'revoked', 'laptop')",
       "revoked"},
      {"a pending admin key", "admin",
       "INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES ('{0}', '{1}', "
       "'{2}', 'pending', 'laptop')",
       "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM home_seen");
    Person p = Known();
    Sql(fmt::format(fmt::runtime(c.rows), a, p.kid, p.user));
    signer::EnvelopeResp stated;
    Status st = core.Signer->Call(
        ctx, "SignHomeStatement",
        signer::SignHomeStatementReq{.home = a, .kid = NamedKey(p.kid), .sub = p.user}, &stated);
    ASSERT_TRUE(st) << st.error().text();
    p.statement = stated.envelope;
    core::HomeAsk ask = Ask(p);
    ask.Kind = ParseHomeAskKind(c.kind).value();
    notes = 0;
    auto got = Carry(p, ask);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(Text(got->Status), c.status);
    EXPECT_EQ(notes, 0);
    EXPECT_EQ(
        Value(fmt::format("SELECT count(*) FROM home_first_use WHERE org_id = '{}' AND kid = '{}'",
                          b, p.kid)),
        "0");
    EXPECT_EQ(Value(fmt::format(
                  "SELECT count(*) FROM home_seen WHERE org_id = '{}' AND home_org = '{}'", b, a)),
              "1");
  }
}

// The home policy comes from the newest kept answers from the home (eight
// at most) that still hold: the first of them with a policy. A kept row
// whose envelope is replaced answers its new policy. Through the port, org
// texts not of their form answer as the store's lookups of them do.
TEST_F(Carried, HomePolicyFromKeptAnswers) {
  auto signer = protocol::testing::RandomEd25519();
  const Time T = std::chrono::floor<std::chrono::seconds>(core::Clock(core));
  const std::string user = NewID("usr");
  Sql(
      fmt::format("INSERT INTO users (id, display_name, home_org, ident) VALUES ('{0}', 'P', "
                  "'{1}', '{0}@home.test')",
                  user, a));
  // One kept answer from a about key n, issued `age` before T, with the
  // policy's session length when given.
  auto keep = [&](int n, Duration age, std::string session, std::string status = "approved") {
    const Time iat = std::chrono::time_point_cast<Time::duration>(T - age);
    auto key = protocol::testing::RandomEd25519();
    protocol::HomeApproval body{.pv = 1,
                                .home = a,
                                .aud = b,
                                .sub = user,
                                .key = {.kid = key->Public().Kid(),
                                        .alg = "ed25519",
                                        .pub = B64UrlEncode(key->Public().Raw)},
                                .kind = "admin",
                                .status = status,
                                .iat = UnixMilli(iat),
                                .not_after = UnixMilli(iat + 60min)};
    if (!session.empty()) body.policy = protocol::HomeApprovalPolicy{.session_length = session};
    auto env = protocol::Seal(*signer, "home-approval", json::Marshal(body), false);
    ASSERT_TRUE(env) << env.error().text();
    Sql(fmt::format(
        "INSERT INTO home_approvals (org_id, home_org, kid, user_id, kind, status, envelope, "
        "trust, rev, epoch, iat, not_after, asked_at) VALUES ('{0}', '{1}', 'k{2:a>26}', '{3}', "
        "'admin', '{4}', '\\x{5}', '\\x02', 0, 0, to_timestamp({6}), to_timestamp({7}), "
        "to_timestamp({6})) ON CONFLICT (org_id, home_org, kid, user_id, kind) DO UPDATE SET "
        "envelope = EXCLUDED.envelope",
        b, a, static_cast<char>('a' + n), user, status, HexEncode(ToBytes(env->Marshal())),
        UnixMilli(iat) / 1000, UnixMilli(iat + 60min) / 1000));
  };
  const std::string none =
      fmt::format("no verified answer from the home org: no answer from {} kept here", a);
  struct Case {
    const char* name;
    std::function<void()> rows;
    std::string session;  // empty: the refusal
  };
  const std::vector<Case> cases = {
      {"nothing kept", [] {}, ""},
      {"the newest without a policy, the next with one",
       [&] {
         keep(1, 1min, "");
         keep(2, 2min, "8h");
         keep(3, 3min, "4h");
       },
       "8h"},
      {"the one with a policy no longer holds",
       [&] {
         keep(1, 1min, "");
         keep(2, 11min, "8h");
       },
       ""},
      {"a policy only on the ninth newest",
       [&] {
         for (int i = 1; i <= 8; ++i) keep(i, std::chrono::seconds(i), "");
         keep(9, 9s, "8h");
       },
       ""},
      {"past the org's own lifetime of two minutes",
       [&] {
         Sql(
             fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', "
                         "'home_approval_ttl', '\"2m\"')",
                         b));
         keep(1, 3min, "8h");
       },
       ""},
      {"a revoked answer within its minute", [&] { keep(1, 30s, "2h", "revoked"); }, "2h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM home_approvals; DELETE FROM org_settings WHERE key = 'home_approval_ttl'");
    c.rows();
    clock = T;
    auto got = engine->home().HomePolicy(ctx, ParsedOrg(b), ParsedOrg(a));
    if (c.session.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), core::kErrNoHomeAnswer));
      EXPECT_EQ(got.error().text(), none);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->session_length, c.session);
    }
  }
  // The same row with a new envelope answers the new policy.
  Sql("DELETE FROM home_approvals");
  keep(1, 1min, "8h");
  ASSERT_EQ(engine->home()
                .HomePolicy(ctx, ParsedOrg(b), ParsedOrg(a))
                .value_or(protocol::HomeApprovalPolicy{})
                .session_length,
            "8h");
  keep(1, 1min, "3h");
  EXPECT_EQ(engine->home()
                .HomePolicy(ctx, ParsedOrg(b), ParsedOrg(a))
                .value_or(protocol::HomeApprovalPolicy{})
                .session_length,
            "3h");
  // The core's question through the port: orgs it refuses hold no policy.
  std::shared_ptr<const core::ports::HomeFederation> before = core.Home;
  core.Home = std::make_shared<EngineHomeFederation>(core, *engine);
  EXPECT_EQ(core::homePolicy(core, ctx, ParsedOrg(b), ParsedOrg(a))
                .value_or(protocol::HomeApprovalPolicy{})
                .session_length,
            "3h");
  for (auto [org, home] : {std::pair<std::string, std::string>{"org_nope", a}, {b, "org_nope"}})
    EXPECT_FALSE(core::homePolicy(core, ctx, ParsedOrg(org), ParsedOrg(home)))
        << org << " " << home;
  core.Home = before;
}

// A signer of an older build, whose operation list lacks SignHomeApproval:
// the home answers first-use notes 501 and fetches the list at most once a
// minute; a purge fails at once with the unavailable error, the daily
// re-send stays silent and change notices warn per pair.
TEST_F(Carried, SignerWithoutHomeApprovals) {
  Person p = MakePerson();
  auto trust = engine->fed().currentTrust(ctx, ParsedOrg(b));
  ASSERT_TRUE(trust) << trust.error().text();
  auto note = [&] {
    FedReq q{.pv = 1,
             .op = "home-first-use",
             .from = b,
             .to = a,
             .ts = UnixMilli(engine->fed().Now()),
             .nonce = newNonce(),
             .trust = *trust,
             .key = p.kid,
             .sub = p.user,
             .kind = "admin",
             .req_hash = protocol::BodyHash(std::string_view("request")),
             .statement = B64UrlEncode(p.statement)};
    auto env = core::CtlSigner(core).Seal(ctx, "fed-req", ToBytes(json::Marshal(q)));
    EXPECT_TRUE(env) << env.error().text();
    return env ? env->Marshal() : std::string();
  };
  const std::string first = note(), second = note(), third = note();

  std::atomic<int> fetched = 0;
  net::HttpServer older(net::ServerOptions{}, [&](const net::Request& r) {
    if (r.path != "/v1/signer/ops") return net::MakeResponse(404, "text/plain", "no\n");
    ++fetched;
    return net::MakeResponse(200, "application/json", R"(["SignFedReq","SignHomeStatement"])");
  });
  auto port = older.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().text();
  const auto real = core.Signer;
  core.Signer = std::make_shared<const signer::Client>(
      signer::Client{.HTTP = std::make_shared<const net::HttpClient>(
                         net::ClientOptions{.base_url = fmt::format("http://127.0.0.1:{}", *port)}),
                     .Base = ""});
  engine->home().SetHomeSigner(nullptr);
  clock = core::Clock(core);

  for (const std::string& body : {first, second}) {
    HomeClient::HomeReply r = engine->home().answerHomeFirstUse(ctx, ParsedOrg(a), body);
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.error, "this controller's signer doesn't sign home approvals yet");
  }
  EXPECT_EQ(fetched, 1);
  *clock += 61s;
  EXPECT_EQ(engine->home().answerHomeFirstUse(ctx, ParsedOrg(a), third).status, 501);
  EXPECT_EQ(fetched, 2);

  Status purged = engine->home().SendPurgeNotices(ctx, ParsedOrg(a));
  ASSERT_FALSE(purged);
  EXPECT_TRUE(Is(purged.error(), core::kErrSignedHomeUnavailable)) << purged.error().text();
  std::vector<std::string> lines;
  SetLogSink(
      [](void* arg, std::string_view l) {
        if (l.find("grants: ") != std::string_view::npos)
          static_cast<std::vector<std::string>*>(arg)->emplace_back(l);
      },
      &lines);
  engine->home().resendHomeNotices(ctx, ParsedOrg(a), engine->fed().Now());
  const size_t after_resend = lines.size();
  engine->home().SendHomeNotices(ctx, ParsedOrg(a), ParsedKey(p.kid), std::nullopt);
  SetLogSink(nullptr, nullptr);
  core.Signer = real;
  EXPECT_EQ(after_resend, 0u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("grants: a home notice wasn't delivered"), std::string::npos) << lines[0];
}

// A notice the asking org's controller refuses is posted once more at once;
// the second failure is a warning naming the home and the asking org, and
// the other pairs are still sent.
TEST_F(Carried, NoticePostedTwiceThenWarned) {
  Person p = MakePerson();  // a answered b about p's key
  Sql(
      fmt::format("INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind) VALUES "
                  "('{}', '{}', '{}', '{}', 'admin')",
                  a, p.kid, p.user, c));
  SetBad({.status = 500, .body = R"({"error":"down for maintenance"})"});
  std::vector<std::string> lines;
  SetLogSink(
      [](void* arg, std::string_view l) {
        if (l.find("grants: a home notice") != std::string_view::npos)
          static_cast<std::vector<std::string>*>(arg)->emplace_back(l);
      },
      &lines);
  engine->home().SendHomeNotices(ctx, ParsedOrg(a), ParsedKey(p.kid), std::nullopt);
  SetLogSink(nullptr, nullptr);
  EXPECT_EQ(bad_hits, 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the org's controller answered HTTP 500: down for maintenance"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("org=" + a), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("aud=" + c), std::string::npos) << lines[0];
  // b's notice went through this instance's own route and is kept there.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM home_approvals WHERE org_id = '{}' AND kid = "
                              "'{}' AND not_after = 'epoch'",
                              b, p.kid)),
            "1");
  EXPECT_EQ(notes, 2);
}

// A fresh ask clips a tech key's statement to 120 s; an admin ask with
// Fresh set, and a tech ask without it, take the same statement.
TEST_F(Carried, FreshClipsTechStatementsOnly) {
  Person p = MakePerson();
  Sql(
      fmt::format("INSERT INTO tech_devices (org_id, kid, user_id, status) VALUES ('{}', '{}', "
                  "'{}', 'approved')",
                  a, p.kid, p.user));
  auto st = core::HomeStatement(core, ctx, ParsedOrg(a), ParsedPerson(p.user), ParsedKey(p.kid));
  ASSERT_TRUE(st) << st.error().text();
  p.statement = st->envelope;  // now listing both kinds
  clock = core::Clock(core) + 130s;
  struct Case {
    const char* kind;
    bool fresh;
    bool taken;
  };
  for (const Case& c :
       {Case{"tech", true, false}, Case{"tech", false, true}, Case{"admin", true, true}}) {
    SCOPED_TRACE(fmt::format("{} fresh={}", c.kind, c.fresh));
    core::HomeAsk ask = Ask(p);
    ask.Kind = ParseHomeAskKind(c.kind).value();
    ask.Fresh = c.fresh;
    ask.Listing = true;
    auto got = Carry(p, ask);
    if (c.taken) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Status, HomeStatus::kApproved);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), core::kErrStatementTooOld)) << got.error().text();
      EXPECT_EQ(got.error().text(),
                "the home statement is older than this org's clip: fetch a new one from your home "
                "org");
    }
  }
}

// The port as control installs it (wrapped with the instance's source)
// has the optional parts the engine's port has, and reaches the engine.
TEST_F(Carried, WrappedPortOffersTheEngineHooks) {
  auto inner = std::make_shared<EngineHomeFederation>(core, *engine);
  auto wrapped = core::WithHomeSource(inner, [](const Context&) { return std::string("db"); });
  ASSERT_NE(inner->Signed(), nullptr);
  ASSERT_NE(inner->Vouchers(), nullptr);
  EXPECT_EQ(wrapped->Signed(), inner->Signed());
  EXPECT_EQ(wrapped->Vouchers(), inner->Vouchers());
  EXPECT_TRUE(wrapped->HomeAskable(ctx, ParsedOrg(a)));
  Person p = MakePerson();
  core::HomeAsk listing = Ask(p);
  listing.Listing = true;
  auto got = wrapped->HomeCarried(ctx, listing, p.statement, {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Status, HomeStatus::kApproved);
}

}  // namespace
}  // namespace korvel::grants
