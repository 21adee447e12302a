/*
 * Checks self-serve sign-up from the parts up: first the in-memory address counter, the address
 * keys and the handle rule on their own, then whole sign-ups against a database. The fixture
 * builds a request that would pass and signs its passkey registration. It then seals the request,
 * decodes it again and hands it to SelfServeSignup. Each case spoils one thing in the request, the
 * configuration or the tables beforehand, and afterwards reads the answer, the address count and
 * the rows left behind. Cases where a sign-up must get past the creation of the org run with the
 * real signer.
 */
#include "core/entry/selfserve.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/approval.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/test_ids.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/entry/test_signup_fixture.h"
#include "core/org/create.h"
#include "core/org/test_org_signer.h"
#include "core/people/legal.h"
#include "core/people/session_length.h"
#include "core/registry/testing/registry_server.h"
#include "core/service/dns_config.h"
#include "core/service/errors.h"
#include "core/stepup/selfserve_limits.h"
#include "protocol/display_name.h"
#include "protocol/join.h"
#include "store/db/xact_lock.h"
#include "store/store.h"

namespace korvel::core::selfserve_cases {
namespace {

using std::chrono::hours;
using store::db::qtest::Text;
using testing::Joiner;

// Three sign-ups per key pass, the fourth is refused without being
// recorded, and the first one's time falling 24 hours back frees one.
TEST(SelfServeTake, CountsAKeyFor24Hours) {
  selfServeIPs ips;
  // Take is given the time by its caller, so the test walks through more than a day without
  // waiting.
  const Time t0 = *ParseRFC3339("2026-03-01T10:00:00Z");
  // The window is closed at exactly 24 hours. One microsecond earlier the +0h take still counts
  // and the key is full; at +24h it drops, leaving +1h and +2h, so one take passes and the next is
  // refused. At +25h the +1h take drops in the same way.
  struct Step {
    std::chrono::microseconds at;
    bool want;
  } steps[] = {
      {hours(0), true},
      {hours(1), true},
      {hours(2), true},
      {hours(3), false},
      {hours(24) - std::chrono::microseconds(1), false},
      {hours(24), true},
      {hours(24), false},
      {hours(25), true},
  };
  for (const Step& s : steps)
    EXPECT_EQ(ips.Take("192.0.2.1", t0 + s.at, 3), s.want)
        << "at +" << std::chrono::duration_cast<std::chrono::minutes>(s.at).count() << "m";
  // What remains is +2h, +24h and +25h. Had the refusals at +3h and at +24h been recorded, they
  // would hold places and the take at +25h would have failed.
  EXPECT_EQ(ips.Times("192.0.2.1"), 3u) << "refusals record nothing; old times drop";
  EXPECT_TRUE(ips.Take("192.0.2.2", t0, 1)) << "another key counts apart";
  EXPECT_FALSE(ips.Take("192.0.2.2", t0, 1));
  EXPECT_FALSE(ips.Take("192.0.2.3", t0, 0)) << "a cap of 0 lets nothing through";
}

// A full table turns new keys away while held keys keep their remaining
// count; once the held keys age out the sweep makes room again.
TEST(SelfServeTake, AFullTableRefusesNewKeys) {
  selfServeIPs ips;
  const Time t0 = *ParseRFC3339("2026-03-01T10:00:00Z");
  // Spreading the keys over seconds 0 to 59 puts every first take inside one minute, so all of
  // them have aged out by 24 hours and one minute.
  for (size_t i = 0; i < kSelfServeMaxKeys; ++i)
    ASSERT_TRUE(ips.Take(fmt::format("k{}", i), t0 + std::chrono::seconds(i % 60), 3));
  EXPECT_FALSE(ips.Take("new", t0 + hours(1), 3));
  EXPECT_TRUE(ips.Take("k7", t0 + hours(1), 3)) << "a held key uses its remaining count";
  EXPECT_EQ(ips.Sizes().first, kSelfServeMaxKeys);
  // 24 h after the first minute every key but k7 (used again at +1h) is old.
  EXPECT_TRUE(ips.Take("new", t0 + hours(24) + std::chrono::minutes(1), 3));
  // Two keys are left: k7, whose take at +1h is still inside the window, and the new one. The
  // sweep has to drop whole keys and not just their old times, or the table would stay full.
  EXPECT_EQ(ips.Sizes(), std::pair(size_t{2}, size_t{2}));
}

// Of concurrent sign-ups from one address exactly the cap go ahead.
TEST(SelfServeTake, ConcurrentTakesHoldTheCap) {
  selfServeIPs ips;
  const Time t0 = *ParseRFC3339("2026-03-01T10:00:00Z");
  std::atomic<int> allowed{0};
  // The threads spin on this flag until all eight exist, so their takes overlap instead of running
  // one thread after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  // The index is captured by value because the loop changes it while threads already run. The rest
  // is captured by reference, which holds because every thread is joined before these locals go.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // The 8 threads offer 400 distinct times, 0 to 399 microseconds, in no fixed order between
      // them. All lie in one window, so nothing ages out and exactly three takes pass whichever
      // thread comes first.
      for (int k = 0; k < 50; ++k)
        if (ips.Take("2001:db8::/64", t0 + std::chrono::microseconds(i * 50 + k), 3)) ++allowed;
    });
  go.store(true);
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(allowed.load(), 3);
  EXPECT_EQ(ips.Times("2001:db8::/64"), 3u);
}

TEST(SelfServeAddrKey, IPv4AsItselfIPv6PerSlash64) {
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"192.0.2.256", ""},
      {"", ""},
      {"192.0.2.0/24", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(addrKey(c.addr), c.want) << c.addr;
}

TEST(SelfServeHandle, WhichHandlesSelfServeMayTake) {
  Core c;
  c.SplashOrg = "welcome";
  c.EdgeOrg = "edge-ops";
  // The "korvel" rule is a plain prefix match, so "korvelabs" falls under it without any dash.
  // Length is allowed up to 63 characters, and a dash may stand inside a handle but not at either
  // end.
  struct Case {
    std::string handle;
    bool ok;
  } cases[] = {
      {"acme", true},
      {"a", true},
      {"acme-2", true},
      {"korvel", false},
      {"korvelabs", false},
      {"korvel-x", false},
      {"console", false},
      {"www", false},
      {"welcome", false},
      {"edge-ops", false},
      {"-acme", false},
      {"acme-", false},
      {"Acme", false},
      {"", false},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
  };
  for (const Case& k : cases) EXPECT_EQ(selfServeHandleOK(c, k.handle), k.ok) << k.handle;
  // With no splash org configured the same handle becomes free, which shows that the refusal above
  // came from the configuration and not from the reserved list.
  c.SplashOrg.clear();
  EXPECT_TRUE(selfServeHandleOK(c, "welcome"));
}

// A sign-up's request, with its person's computer and passkey.
struct Attempt {
  Joiner j;
  SignupReq req;
  // An IPv4 address is its own count key, so tests can pass this same text to Counted.
  std::string addr = "192.0.2.10";
};

// kWithSigner: with the real signer, a process of each test's own.
template <bool kWithSigner>
class SelfServeFixture : public testing::SignupFixture {
 protected:
  void SetUp() override {
    SignupFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before core and the database are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The cap is far above what the tests create, so handles made by other cases within the last
    // 24 hours don't trip the daily gate. The daily cap test replaces this value.
    core.Access.SelfServe = std::make_shared<const SelfServe>(SelfServe{.per_day = 100'000});
    auto pin = std::make_shared<LegalPin>();
    // A sign-up must accept both the document and the statement pinned here. New repeats their
    // ids, versions and hashes, so a change on one side needs the same change on the other.
    pin->docs = {{.id = "terms", .title = "Terms", .version = "1.0.0", .sha256 = Sha('t')}};
    pin->statement = {.id = "signup", .title = "Sign-up", .version = "2.0.0", .sha256 = Sha('s')};
    core.Access.Legal = pin;
    // The operator's levers are database rows and outlast a test, so a blocked or exempt range
    // from an earlier case would change the count in this one.
    Sql("DELETE FROM selfserve_limits; DELETE FROM selfserve_default");
    if (HasFatalFailure()) return;
    if constexpr (kWithSigner) live_signer.SetUp();
  }
  void TearDown() override {
    // The signer part was built on this fixture and its core, so it is stopped before the base
    // takes them down.
    if constexpr (kWithSigner) live_signer.TearDown();
    SignupFixture::TearDown();
  }
  static std::string Sha(char c) { return std::string(64, c == 't' ? 'a' : 'b'); }

  // A complete request for a new org; register asks for the registry
  // filing (and the passkey then signs the filing's challenge).
  Attempt New(std::string handle = "", bool register_org = false) {
    Attempt a{.j = NewJoiner()};
    SignupReq& r = a.req;
    // Assigning through the base reference fills in only the fields common to all requests; the
    // sign-up's own fields are set below.
    static_cast<protocol::ReqCommon&>(r) = access.Common(a.j.dev, "admin-signup", NamedOrg());
    r.device_name = "work laptop";
    r.device_os = "linux";
    r.key_kind = "tpm";
    r.user_handle = RandomBytes(16);
    // A fresh serial keeps handles apart, since the orgs that earlier tests made stay in the
    // database and a handle can be taken once.
    if (handle.empty()) handle = fmt::format("acme{}", Serial());
    // The spaces around the name are deliberate: the full sign-up test expects "Grace Hopper"
    // back, trimmed.
    r.new_org = protocol::NewOrgReq{.handle = handle,
                                    .display_name = "Acme Widgets",
                                    .name = "  Grace Hopper ",
                                    .ident = fmt::format("grace{}", Serial()),
                                    .register_ = register_org};
    // One second before the request is well within the hour that an acceptance may be old. The
    // "stale acceptance" case takes another 3,600,000 ms off, which makes it 3,601 seconds old and
    // just too old.
    int64_t at = UnixMilli(now) - 1000;
    r.accepted = std::vector<protocol::Acceptance>{
        {.doc = "terms", .version = "1.0.0", .sha256 = Sha('t'), .at = at},
        {.doc = "signup", .version = "2.0.0", .sha256 = Sha('s'), .at = at}};
    // Signing comes last because the challenge may cover the handle and display name set above.
    // Without a filing it depends on the nonce alone, so a case can change the names afterwards
    // and still carry a valid registration.
    Sign(a);
    return a;
  }
  // The passkey registration over the challenge the request calls for.
  void Sign(Attempt& a) {
    SignupReq& r = a.req;
    Bytes challenge = *auth::RequestChallenge(r.nonce);
    // When a filing is asked for, the challenge also binds the controller, the handle, the display
    // name and the computer's key, so the one passkey touch covers those exact names.
    if (r.new_org && r.new_org->register_) {
      Digest d = protocol::NewOrgRegisterChallenge(r.nonce, core.ControllerID, r.new_org->handle,
                                                   r.new_org->display_name, a.j.dev.kid);
      challenge = Bytes(d.begin(), d.end());
    }
    Register(a.j, r, challenge);
  }
  Answered<SignupResp> Go(Attempt& a) {
    // The body passed on is decoded from the verified envelope and not taken from the attempt, so
    // the JSON form of the request is exercised as well. A failure to seal or decode comes back as
    // the answer's error.
    auto v = access.Seal(a.j.dev, "admin-signup", a.req);
    if (!v) return {.err = Fail(v.error())};
    SignupReq body;
    if (Status st = json::Unmarshal(AsText(v->Body), &body); !st) return {.err = Fail(st.error())};
    return SelfServeSignup(core, ctx, *v, a.addr, body);
  }
  // Takes a count key, not an address: for IPv6 that is the /64 text which addrKey gives.
  size_t Counted(const std::string& key) { return core.selfServe().Times(key); }
  // Searches by handle across all orgs, because a refused sign-up gives no org id to look under.
  int64_t Handles(const std::string& handle) {
    return Count(fmt::format("FROM org_handles WHERE handle = '{}'", handle));
  }
  std::string Verbs(const std::string& org) {
    return Value(fmt::format(
        "SELECT string_agg(actor || ' ' || verb, ',' ORDER BY id) FROM audit WHERE org_id = '{}'",
        org));
  }

  testing::SignerPart live_signer{*this, core};
};

using SelfServeTest = SelfServeFixture<false>;

// Each check refuses with its own text, in order, and leaves no org; only
// the address check's own refusal comes after the count.
TEST_F(SelfServeTest, RefusalsInOrder) {
  const std::string at = "refused by policy: ";
  // The wording is taken from the validator itself, so this test follows any change to it. It
  // relies on that name being refused, as error() is read without a check.
  const std::string name_rule = protocol::ValidDisplayName("Korvel Networks", false).error().text();
  const std::string unavailable = at + "that org handle isn't available: choose another";
  const std::string shape = at + "a self-serve sign-up names a new org and no invite";
  core.SplashOrg = "welcome";
  struct Case {
    std::string name;
    std::function<void(Attempt&)> change;
    std::string want;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"off", [this](Attempt&) { core.Access.SelfServe = nullptr; },
       at + "self-serve sign-up is off on this instance"},
      {"no new org", [](Attempt& a) { a.req.new_org.reset(); }, shape},
      {"an invite", [](Attempt& a) { a.req.invite = "AAAA-BBBB-CCCC"; }, shape},
      {"no acceptances", [](Attempt& a) { a.req.accepted.reset(); },
       at + "a self-serve sign-up accepts signup, terms too (GET /v1/admin/legal)"},
      {"stale acceptance", [](Attempt& a) { (*a.req.accepted)[1].at -= 3'600'000; },
       at + "accepted[1]: ticked more than an hour before the sign-up"},
      {"korvel handle", [](Attempt& a) { a.req.new_org->handle = "korvelabs"; }, unavailable},
      {"reserved handle", [](Attempt& a) { a.req.new_org->handle = "console"; }, unavailable},
      {"splash handle", [](Attempt& a) { a.req.new_org->handle = "welcome"; }, unavailable},
      {"invalid handle", [](Attempt& a) { a.req.new_org->handle = "Acme"; }, unavailable},
      {"org name", [](Attempt& a) { a.req.new_org->display_name = "Korvel Networks"; },
       at + "the org's name: " + name_rule},
      {"no name", [](Attempt& a) { a.req.new_org->name = " \t "; },
       at + "your name is required (a display name)"},
      {"name rule", [](Attempt& a) { a.req.new_org->name = "Korvel Networks"; },
       at + "your name is required (a display name)"},
      {"identifier", [](Attempt& a) { a.req.new_org->ident = "g"; },
       at + "your identifier is 2-63 lowercase letters, digits, dots, dashes or underscores"},
      {"identifier case", [](Attempt& a) { a.req.new_org->ident = "Grace"; },
       at + "your identifier is 2-63 lowercase letters, digits, dots, dashes or underscores"},
      {"registration", [this](Attempt& a) { Register(a.j, a.req, RandomBytes(32)); },
       at + "the passkey registration: ..."},
      // Asking for the filing binds the passkey to the new org's names.
      {"filing challenge",
       [this](Attempt& a) {
         // The registration is well formed but signs the nonce alone. With the flag set, the
         // challenge over the org's names is expected, so this one must not be accepted in its
         // place.
         a.req.new_org->register_ = true;
         Register(a.j, a.req, *auth::RequestChallenge(a.req.nonce));
       },
       at + "the passkey registration: ..."},
      {"no address", [](Attempt& a) { a.addr = "somewhere"; }, at + "no client address"},
      {"empty address", [](Attempt& a) { a.addr = ""; }, at + "no client address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt a = New();
    // Read before the change, because the "no new org" row empties new_org and it could not be
    // dereferenced afterwards.
    std::string handle = a.req.new_org->handle;
    c.change(a);
    auto got = Go(a);
    // Puts back what the "off" row removed, and does so before the assertions so that the next row
    // starts with sign-up on.
    core.Access.SelfServe = std::make_shared<const SelfServe>(SelfServe{.per_day = 100'000});
    ASSERT_FALSE(got.err);
    EXPECT_TRUE(Is(got.err.error(), kErrRefused));
    // Only the start is compared where the rest of the text comes from the passkey check.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.err.error().text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << got.err.error().text();
    } else {
      EXPECT_EQ(got.err.error().text(), c.want);
    }
    EXPECT_EQ(got.answer.org, "");
    EXPECT_EQ(Handles(handle), 0);
  }
  EXPECT_EQ(core.selfServe().Sizes(), std::pair(size_t{0}, size_t{0}))
      << "nothing before the address check counts";
}

// The operator's levers: a cap of 0 blocks the range, a range whose levers
// can't be read refuses everyone for now (and says why in the log).
TEST_F(SelfServeTest, LeversDecideTheAddressCount) {
  ASSERT_TRUE(SetSelfServeLimit(core, ctx,
                                {.Prefix = "203.0.113.0/24",
                                 .Cap = 0,
                                 .HasCap = true,
                                 .Note = "abuse",
                                 .Actor = "operator:local"}));
  Attempt blocked = New();
  blocked.addr = "203.0.113.9";
  auto got = Go(blocked);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.err.error().text(),
            "refused by policy: too many sign-ups from this address today: try again later");
  // The refusal leaves no mark in the table, just as a refusal over an ordinary cap does.
  EXPECT_EQ(Counted("203.0.113.9"), 0u);

  // The sink is a plain function pointer, so its lambda can't capture; a static can be reached
  // without that. The vector is never freed, and clearing it keeps a repeated run from seeing old
  // lines.
  static std::vector<std::string>* lines = new std::vector<std::string>;
  lines->clear();
  // Renaming the table makes the read fail while its rows are kept.
  Sql("ALTER TABLE selfserve_default RENAME TO selfserve_default_away");
  Attempt unread = New();
  SetLogSink([](void*, std::string_view l) { lines->emplace_back(l); }, nullptr);
  auto refused = Go(unread);
  // The sink and the table are restored before the first ASSERT, which would otherwise leave the
  // test early with both still changed for the cases that follow.
  SetLogSink(nullptr, nullptr);
  Sql("ALTER TABLE selfserve_default_away RENAME TO selfserve_default");
  ASSERT_FALSE(refused.err);
  EXPECT_EQ(refused.err.error().text(),
            "refused by policy: sign-up is unavailable just now: try again later");
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_NE((*lines)[0].find(" ERROR core: self-serve: the sign-up limits couldn't be read err="),
            std::string::npos)
      << (*lines)[0];
  EXPECT_EQ(Counted("192.0.2.10"), 0u);
}

// With the instance's daily cap of org handles reached (by any means) the
// sign-up is refused after its address was counted, and no org is made.
TEST_F(SelfServeTest, TheDailyCapCountsEveryNewHandle) {
  core.Access.SelfServe = std::make_shared<const SelfServe>(SelfServe{});
  int64_t made = std::stoll(
      Value("SELECT count(*) FROM org_handles WHERE created_at > now() - interval '24 hours'"));
  // Tops the last day up to 50 handles: with 12 already there it adds 38, and with 50 or more the
  // series from 1 to 0 is empty and adds none.
  Sql(
      fmt::format("INSERT INTO org_handles (org_id, handle) SELECT 'org_day' || i, 'day' || i "
                  "FROM generate_series(1, {}) AS i",
                  std::max<int64_t>(0, 50 - made)));
  Attempt a = New();
  auto got = Go(a);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.err.error().text(), "refused by policy: too many new orgs today: try again later");
  EXPECT_EQ(Handles(a.req.new_org->handle), 0);
  EXPECT_EQ(Counted("192.0.2.10"), 1u) << "the address was counted first";
}

// The gate counts the handles of the last 24 hours under its lock.
TEST_F(SelfServeTest, TheGateCountsTheLastDay) {
  auto gate = [&](int64_t cap) {
    return Text(
        core.DB->InInstance(ctx, [&](store::Tx& tx) { return selfServeDailyGate(cap)(ctx, tx); }));
  };
  int64_t made = std::stoll(
      Value("SELECT count(*) FROM org_handles WHERE created_at > now() - interval '24 hours'"));
  // The gate makes no handle itself, so the count stays the same between these calls. Refusal
  // starts when the count equals the cap: one below it passes, equal to it doesn't.
  EXPECT_EQ(gate(made + 1), "ok");
  EXPECT_EQ(gate(made), "refused by policy: too many new orgs today: try again later");
  // After this every handle is at least 24 hours old when the gate's own later transaction looks,
  // so even a cap of 1 has room.
  Sql("UPDATE org_handles SET created_at = now() - interval '24 hours'");
  EXPECT_EQ(gate(1), "ok") << "a handle 24 hours old no longer counts";
  // The gate serialises on its advisory lock: held elsewhere, it waits.
  auto held = std::make_shared<std::atomic<bool>>(false);
  // The outer transaction keeps the lock until it ends, so the second gate has to run inside this
  // callback, in a transaction of its own.
  Status outer = core.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(store::db::XactLock(ctx, tx, std::string("self-serve-daily")));
    // The inner gate can only wait, so the short timeout turns that wait into an error. Its cap of
    // a million rules out a refusal by count as the cause.
    Context quick = ctx.WithTimeout(std::chrono::milliseconds(300));
    Status inner = core.DB->InInstance(
        quick, [&](store::Tx& tx2) { return selfServeDailyGate(1'000'000)(quick, tx2); });
    held->store(!inner);
    return Ok();
  });
  ASSERT_TRUE(outer) << outer.error().text();
  EXPECT_TRUE(held->load()) << "the second gate got past a held lock";
}

using SelfServeSignerTest = SelfServeFixture<true>;

// The whole road through the real signer: the org is made and its first
// Owner bound at once, who is also its Tech and signs in with a session
// whose first guarded write asks for a passkey. The same handle again is
// taken, after that address was counted.
TEST_F(SelfServeSignerTest, SignsUpTheFirstOwnerAndOpensASession) {
  Attempt a = New();
  const std::string handle = a.req.new_org->handle;
  auto got = Go(a);
  ASSERT_TRUE(got.err) << got.err.error().text();
  const SignupResp& r = got.answer;
  ASSERT_FALSE(r.org.empty());
  EXPECT_EQ(Value(fmt::format("SELECT handle || ' ' || display_name || ' ' || status FROM orgs "
                              "WHERE id = '{}'",
                              r.org)),
            handle + " Acme Widgets active");
  ASSERT_TRUE(r.owner);
  EXPECT_EQ(r.owner->bound_by, "first-owner");
  EXPECT_EQ(r.admin_device, a.j.dev.kid);
  EXPECT_EQ(r.admin_device_state, AdminDeviceStatus::kApproved);
  EXPECT_EQ(r.name, "Grace Hopper");
  EXPECT_EQ(r.ident, a.req.new_org->ident);
  EXPECT_EQ(BindingsOf(ParsedOrg(r.org), ParsedPerson(r.user)), "owner/direct,tech/direct");
  EXPECT_FALSE(r.register_);
  EXPECT_EQ(r.register_error, "");

  ASSERT_FALSE(r.session.empty());
  ASSERT_TRUE(r.expires_at);
  EXPECT_EQ(*r.expires_at, now + hours(16));
  auto p = ResolveSession(core, ctx, r.session, ParsedKey(a.j.dev.kid), ParsedOrg(r.org));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->UserID.Text(), r.user);
  EXPECT_EQ(p->Roles, (std::vector<Role>{Role::kOwner, Role::kTech}));
  EXPECT_TRUE(p->DeviceApproved);
  // The row is looked up by the id derived from the session token, not by the token. A passkey
  // time of 0 is the epoch, so no recent passkey check stands on the session even though a passkey
  // was just registered.
  EXPECT_EQ(Value(fmt::format("SELECT extract(epoch FROM passkey_at)::bigint || ' ' || "
                              "array_to_string(amr, ',') || ' ' || array_to_string(org_ids, ',') "
                              "FROM sessions WHERE id = '{}'",
                              SessionID(r.session))),
            "0 hwk,user-verified " + r.org);

  // The trail is in the order written and shows who acts at each step. The system makes the org,
  // invites the person and adds the Tech role; signing up, activating the org, binding the Owner
  // and signing in are the person's own acts.
  std::string verbs = Verbs(r.org);
  const std::string self = "system:self-serve ";
  const std::string user = "user:" + r.user + " ";
  EXPECT_EQ(verbs, self + "org.create," + self + "trust.epoch0," + self + "org.self-serve," + self +
                       "user.invite," + user + "user.signup," + user + "org.activate," + user +
                       "owner.bind," + self + "role.bind," + user + "user.signin");
  EXPECT_EQ(Value(fmt::format("SELECT detail::text FROM audit WHERE org_id = '{}' AND verb = "
                              "'org.self-serve'",
                              r.org)),
            fmt::format(R"({{"ip": "192.0.2.10", "kid": "{}"}})", a.j.dev.kid));
  EXPECT_EQ(
      Value(fmt::format("SELECT subject || ' ' || detail::text FROM audit WHERE org_id = "
                        "'{}' AND verb = 'role.bind'",
                        r.org)),
      r.user + R"x( {"why": "the self-serve org's first Owner (decision 373)", "role": "tech"})x");
  EXPECT_EQ(
      Value(fmt::format("SELECT subject || ' ' || detail::text FROM audit WHERE org_id = "
                        "'{}' AND verb = 'user.signin'",
                        r.org)),
      a.j.dev.kid +
          R"( {"amr": ["hwk", "user-verified"], "sso": false, "via": "self-serve sign-up", "roles": ["owner", "tech"]})");
  // Exactly one invite exists and it is used, which shows that the person came in through the
  // ordinary invite path.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) || ' ' || bool_and(used_at IS NOT NULL) || ' ' || "
                              "min(created_by) FROM user_invites WHERE org_id = '{}'",
                              r.org)),
            "1 true system:self-serve");
  EXPECT_EQ(Counted("192.0.2.10"), 1u);

  // A new person and computer ask for the same handle from the same address. The text matches that
  // of a reserved handle, but this refusal comes later, so the address count rises to 2.
  Attempt again = New(handle);
  auto taken = Go(again);
  ASSERT_FALSE(taken.err);
  EXPECT_EQ(taken.err.error().text(),
            "refused by policy: that org handle isn't available: choose another");
  EXPECT_EQ(taken.answer.org, "");
  EXPECT_EQ(Counted("192.0.2.10"), 2u);
}

// From an exempt range nothing is counted; a filing asked for on an
// instance without a registry leaves the sign-up whole with the reason.
TEST_F(SelfServeSignerTest, AFailedFilingTravelsInTheAnswer) {
  // Levers apply to a whole range: the address used below lies in this /48, whatever /64 it would
  // be counted under.
  ASSERT_TRUE(SetSelfServeLimit(core, ctx,
                                {.Prefix = "2001:db8:40::/48",
                                 .Exempt = true,
                                 .Note = "our own office",
                                 .Actor = "operator:local"}));
  Attempt a = New("", true);
  a.addr = "2001:db8:40:1::7";
  auto got = Go(a);
  ASSERT_TRUE(got.err) << got.err.error().text();
  const SignupResp& r = got.answer;
  EXPECT_FALSE(r.session.empty());
  EXPECT_FALSE(r.register_);
  EXPECT_EQ(r.register_error, "core: no registry configured");
  std::string wire = json::Marshal(r);
  EXPECT_NE(wire.find(R"("register_error":"core: no registry configured")"), std::string::npos)
      << wire;
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'org.register'", r.org)),
            0);
  EXPECT_EQ(core.selfServe().Sizes(), std::pair(size_t{0}, size_t{0}))
      << "an exempt range isn't counted";
}

// With a registry, the filing of the org's entries waits for the new
// Owner's approval, and the sign-up's passkey registration is named as its
// step-up.
TEST_F(SelfServeSignerTest, FilesTheRegistryEntryForTheOwner) {
  testing::FakeRegistry reg;
  // Entries and statements left by other cases would not belong to the registry started for this
  // test.
  Sql("DELETE FROM registry_entries; DELETE FROM registry_statements");
  core.Registry = std::make_shared<RegistryConfig>();
  core.Registry->URL = reg.url;
  core.Registry->Root = reg.log.root->Public();
  core.DNS = std::make_shared<DNSConfig>();
  core.DNS->Suffix = "orgs.example.test";
  Attempt a = New("", true);
  auto got = Go(a);
  ASSERT_TRUE(got.err) << got.err.error().text();
  const SignupResp& r = got.answer;
  EXPECT_FALSE(r.session.empty());
  EXPECT_EQ(r.register_error, "");
  ASSERT_TRUE(r.register_);
  const OwnerApprovalReq& filing = *r.register_;
  EXPECT_EQ(filing.approval.org, r.org);
  EXPECT_FALSE(filing.approval.hashes.empty());
  EXPECT_EQ(Value(fmt::format("SELECT state || ' ' || requested_by FROM approvals WHERE id = '{}'",
                              filing.approval.id)),
            "pending user:" + r.user);
  // The person is the actor and the org the subject. The detail ties the audit line to the pending
  // approval by its id, and to the computer by its key.
  EXPECT_EQ(
      Value(fmt::format("SELECT actor || ' ' || subject || ' ' || detail::text FROM audit WHERE "
                        "org_id = '{}' AND verb = 'org.register'",
                        r.org)),
      fmt::format(
          R"(user:{} {} {{"kid": "{}", "step_up": "the self-serve sign-up's passkey registration", "approval": "{}"}})",
          r.user, r.org, a.j.dev.kid, filing.approval.id));
  // The field has a trailing underscore because register is a C++ keyword; on the wire it must
  // still be plain "register".
  std::string wire = json::Marshal(r);
  EXPECT_NE(wire.find(R"("register":{"approval":{)"), std::string::npos) << wire;
}

// A sign-up that fails once the org exists answers with the org's id beside
// the failure, and the org stays (pending) with what was written.
TEST_F(SelfServeSignerTest, AFailureAfterTheOrgIsMadeKeepsTheOrg) {
  Attempt a = New();
  // The trigger fires only for this attempt's identifier. It stops the insert into users, which
  // comes after the org and its audit lines are written but before activation.
  Sql(fmt::format(
      "CREATE FUNCTION selfserve_no_user() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
      "EXCEPTION 'no users today'; END $$;"
      "CREATE TRIGGER selfserve_no_user BEFORE INSERT ON users FOR EACH ROW WHEN (NEW.ident = "
      "'{}') EXECUTE FUNCTION selfserve_no_user()",
      a.req.new_org->ident));
  auto got = Go(a);
  Sql("DROP TRIGGER selfserve_no_user ON users; DROP FUNCTION selfserve_no_user()");
  ASSERT_FALSE(got.err);
  EXPECT_NE(got.err.error().text().find("no users today"), std::string::npos)
      << got.err.error().text();
  const std::string& org = got.answer.org;
  ASSERT_FALSE(org.empty());
  // The org stays pending because activation follows the person's sign-up, which never completed.
  EXPECT_EQ(Value(fmt::format("SELECT handle || ' ' || status FROM orgs WHERE id = '{}'", org)),
            a.req.new_org->handle + " pending");
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'org.self-serve'", org)),
            1);
  EXPECT_EQ(Count(fmt::format("FROM users WHERE home_org = '{}'", org)), 0);
}

// A first Owner whose computer doesn't stand approved gets the answer
// without a session, and nothing is filed. (A trigger keeps this one
// computer's admin-device row pending.)
TEST_F(SelfServeSignerTest, NoSessionWithoutAnApprovedDevice) {
  // The filing is asked for, so its absence below comes from the device's state and not from the
  // request.
  Attempt a = New("", true);
  // Rewriting the row before each insert or update means that an approval written later is turned
  // back to pending too. The key in the condition leaves other computers alone.
  Sql(fmt::format(
      "CREATE FUNCTION selfserve_hold_device() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "NEW.status := 'pending'; RETURN NEW; END $$;"
      "CREATE TRIGGER selfserve_hold_device BEFORE INSERT OR UPDATE ON admin_devices FOR EACH "
      "ROW WHEN (NEW.kid = '{}') EXECUTE FUNCTION selfserve_hold_device()",
      a.j.dev.kid));
  auto got = Go(a);
  Sql("DROP TRIGGER selfserve_hold_device ON admin_devices; DROP FUNCTION "
      "selfserve_hold_device()");
  ASSERT_TRUE(got.err) << got.err.error().text();
  const SignupResp& r = got.answer;
  ASSERT_TRUE(r.owner);
  // Both roles are bound all the same: the device's state holds back the session and the filing,
  // not the person's standing in the org.
  EXPECT_EQ(BindingsOf(ParsedOrg(r.org), ParsedPerson(r.user)), "owner/direct,tech/direct");
  EXPECT_TRUE(r.session.empty());
  EXPECT_FALSE(r.expires_at);
  // An empty text together with no session means that the filing was not attempted; one that
  // failed would leave its reason here.
  EXPECT_EQ(r.register_error, "") << "nothing was filed";
  EXPECT_EQ(Count(fmt::format("FROM sessions WHERE user_id = '{}'", r.user)), 0);
}

}  // namespace
}  // namespace korvel::core::selfserve_cases
