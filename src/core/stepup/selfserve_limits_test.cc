/*
 * Checks the sign-up levers at two levels: the pure range and note checks as tables of input and
 * expected text, then the stored levers through a fixture on a real database. The fixture empties
 * the instance-wide tables before a test and swaps in a recording alarm hook. Its helpers set a
 * lever, ask for the rule of an address, and read back audit lines and alarm sentences. Tests make
 * changes through the same functions operators use, then compare the stored rows, the audit trail
 * and the alarms as whole strings, so a change of wording or order in the code shows up here.
 */
#include "core/stepup/selfserve_limits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "core/core.h"
#include "core/identity/test_people_fixture.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"

namespace korvel::core::selfserve_limits_cases {
namespace {

using store::db::qtest::Text;

// The text of a refusal starts with this, so expected strings are built as kAt plus the message
// and compared whole.
const std::string kAt = "refused by policy: ";

TEST(SelfServePrefix, ChecksInOrder) {
  // One message covers whatever fails to parse as a range: no length, a length over 32 for IPv4, a
  // zone, or empty text.
  const std::string parse = kAt + "--prefix is a CIDR range, e.g. 192.0.2.0/24 or 2001:db8:1::/48";
  struct Case {
    std::string in;
    bool wide;
    std::string want;  // the range's text, or the refusal
  } cases[] = {
      {" 10.1.0.0/16\t", false, "10.1.0.0/16"},
      {"10.0.0.0/8", true, "10.0.0.0/8"},
      {"10.0.0.0/8", false, kAt + "--prefix: an IPv4 range wider than a /16 needs --wide"},
      {"10.0.0.0/15", false, kAt + "--prefix: an IPv4 range wider than a /16 needs --wide"},
      {"10.0.0.0/7", true, kAt + "--prefix: an IPv4 range is at most a /8"},
      {"192.0.2.7/32", false, "192.0.2.7/32"},
      {"10.0.0.1/8", true, kAt + "--prefix: give the range masked (its host bits zero)"},
      {"::ffff:10.0.0.0/104", true,
       kAt + "--prefix: write an IPv4 range as IPv4, not IPv4-mapped IPv6"},
      {"2001:db8::/80", true,
       kAt + "--prefix: an IPv6 range is at least a /64 (sign-ups are counted per /64)"},
      {"2001:db8:1:2::/64", false, "2001:db8:1:2::/64"},
      {"2001:db8::/32", false, "2001:db8::/32"},
      {"2001:db0::/28", false, kAt + "--prefix: an IPv6 range wider than a /32 needs --wide"},
      {"2001:db0::/28", true, "2001:db0::/28"},
      {"2001:db8::/28", true, kAt + "--prefix: give the range masked (its host bits zero)"},
      {"2000::/15", true, kAt + "--prefix: an IPv6 range is at most a /16"},
      {"10.0.0.0", false, parse},
      {"10.0.0.0/33", false, parse},
      {"fe80::%eth0/64", false, parse},
      {"", false, parse},
  };
  for (const Case& c : cases) {
    auto got = selfServePrefix(c.in, c.wide);
    EXPECT_EQ(got ? got->String() : got.error().text(), c.want) << c.in << " wide " << c.wide;
    // The error's kind is checked apart from its text, since callers can branch on kErrRefused.
    if (!got) {
      EXPECT_TRUE(Is(got.error(), kErrRefused)) << c.in;
    }
  }
  EXPECT_EQ(selfServeFamily(*selfServePrefix("10.1.0.0/16", false)), "an IPv4 /16");
  EXPECT_EQ(selfServeFamily(*selfServePrefix("2001:db8::/48", false)), "an IPv6 /48");
}

// The order is normalise and trim, count, check characters, then look for addresses. Outer spaces
// don't count, so 200 letters plus three spaces pass; inner ones do, so 100 letters, 100 spaces
// and a "y" make 201 and fail on length.
TEST(SelfServeNote, ChecksInOrder) {
  const std::string length =
      kAt + "--note is required: why, 1 to 200 characters, no client name and no address";
  // A byte that isn't valid UTF-8 and a literal U+FFFD get this same refusal.
  const std::string chars = kAt + "--note: no control, format or private-use characters";
  const std::string addr = kAt + "--note: no address in a note (it is in the alarm's text)";
  struct Case {
    std::string in;
    std::string want;  // the cleaned note, or the refusal
  } cases[] = {
      {"  office NAT, approved by ops.  ", "office NAT, approved by ops."},
      {"Cafe\xcc\x81 wifi", "Caf\xc3\xa9 wifi"},  // NFC
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), length},
      {std::string(200, 'x') + "   ", std::string(200, 'x')},
      {std::string(100, 'x') + std::string(100, ' ') + "y", length},
      {std::string(200 / 2, 'x') + std::string(100, '\x01'), chars},  // counted before checked
      {"   ", length},
      {"", length},
      // 200 code points of two bytes each.
      {[] {
         std::string s;
         // This makes 400 bytes but 200 code points; acceptance proves that the limit counts code
         // points.
         for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
         return s;
       }(),
       ""},
      {"tab\tinside", chars},  // a control character, though it also splits words
      {"bell\x07", chars},
      {"zero\xe2\x80\x8bwidth", chars},
      {"private \xee\x80\x80 use", chars},
      {"bad \xff byte", chars},
      {"replacement \xef\xbf\xbd", chars},
      {"blocked 192.0.2.1.", addr},
      {"see (10.0.0.0/8)", addr},
      {"range 2001:db8::/48, done", addr},
      {"host 'fe80::1%eth0'!", addr},
      {"mapped <::ffff:192.0.2.1>?", addr},
      {"version 1.2.3 and 10:30 meeting", "version 1.2.3 and 10:30 meeting"},
      {"ticket:123; abuse desk", "ticket:123; abuse desk"},
  };
  for (const Case& c : cases) {
    auto got = selfServeNote(c.in);
    // An empty want means the note comes back unchanged. The marker can't be mistaken for a real
    // result, because an empty note is refused.
    std::string want = c.want.empty() ? c.in : c.want;
    EXPECT_EQ(got ? *got : got.error().text(), want) << c.in;
  }
}

// An alarm raised through the hook.
struct Alarm {
  std::optional<OrgID> org;
  // Owned copies, because the hook receives views that need not outlive its call.
  std::string kind, msg;
};

class SelfServeLimitsTest : public testing::PeopleFixture {
 protected:
  void SetUp() override {
    PeopleFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the SQL below would run on a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tables are the instance's: each test starts from none.
    Sql("DELETE FROM selfserve_limits; DELETE FROM selfserve_default; DELETE FROM audit WHERE "
        "org_id IS NULL");
    core.Access.SelfServe = std::make_shared<const SelfServe>(SelfServe{});
    // The hook captures this fixture, so a thread that may raise an alarm has to be joined before
    // the test ends.
    ports::testing::FakeIntegrations(core).Alarm =
        [this](const Context&, const std::optional<OrgID>& org, std::string_view kind,
               std::string_view msg) {
          std::lock_guard l(mu);
          alarms.push_back({org, std::string(kind), std::string(msg)});
        };
  }
  // An absent cap means exempt and a present one, 0 included, means a cap. Exempt and HasCap are
  // therefore always opposites here, and a test of an invalid combination has to build its request
  // itself.
  Result<SelfServeLimit> Set(std::string prefix, std::optional<int64_t> cap,
                             std::string note = "campus NAT", bool wide = false) {
    return SetSelfServeLimit(core, ctx,
                             {.Prefix = std::move(prefix),
                              .Exempt = !cap,
                              .Cap = cap.value_or(0),
                              .HasCap = cap.has_value(),
                              .Note = std::move(note),
                              .Wide = wide,
                              .Actor = "operator:local"});
  }
  // The fallback comes from the test and not from core's configuration, so "cap 3" in a result
  // means that neither a range nor an operator default applied.
  std::string Rule(std::string_view addr, int64_t fallback = 3) {
    auto r = selfServeRule(core, ctx, *IPAddr::Parse(addr), fallback);
    if (!r) return r.error().text();
    return r->exempt ? "exempt" : fmt::format("cap {}", r->cap);
  }
  // The instance audit lines of the levers: "verb subject detail".
  std::vector<std::string> Lines() {
    // string_agg over no rows is NULL; coalesce turns that into the empty string, which becomes an
    // empty list below instead of a list with one empty line.
    std::string all = Value(
        "SELECT coalesce(string_agg(verb || ' ' || subject || ' ' || detail::text, '|' ORDER BY "
        "id), '') FROM audit WHERE org_id IS NULL AND verb LIKE 'selfserve.%'");
    std::vector<std::string> out;
    if (all.empty()) return out;
    size_t b = 0;
    // Splits at each '|' and leaves the last piece for the push after the loop. Notes used with
    // this helper must not contain '|', or one audit line would count as two.
    for (size_t e; (e = all.find('|', b)) != std::string::npos; b = e + 1)
      out.push_back(all.substr(b, e - b));
    out.push_back(all.substr(b));
    return out;
  }
  // Also checks on the way that every alarm is the instance's, with no org, and of the one
  // expected kind, so callers need to compare only the text.
  std::vector<std::string> Sentences() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const Alarm& a : alarms) {
      EXPECT_EQ(a.org, std::nullopt);
      EXPECT_EQ(a.kind, "selfserve-limit");
      out.push_back(a.msg);
    }
    return out;
  }

  // Guards alarms: the hook runs on the thread that made the change, and the concurrency test
  // makes changes from several.
  std::mutex mu;
  std::vector<Alarm> alarms;
};

// The most specific range of the address's family decides; then the
// operator's default; then the caller's fallback.
TEST_F(SelfServeLimitsTest, TheMostSpecificRangeDecides) {
  ASSERT_EQ(Text(Set("10.0.0.0/8", 1, "school district", true)), "ok");
  ASSERT_EQ(Text(Set("10.1.0.0/16", std::nullopt, "the library's NAT")), "ok");
  ASSERT_EQ(Text(Set("2001:db8::/32", 0, "abuse reports")), "ok");
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"10.1.2.3", "exempt"},   {"10.2.3.4", "cap 1"},
      {"192.0.2.1", "cap 3"},   {"2001:db8:5::1", "cap 0"},
      {"2001:db9::1", "cap 3"}, {"::ffff:10.1.2.3", "cap 3"},  // unfolded by the caller
  };
  for (const Case& c : cases) EXPECT_EQ(Rule(c.addr), c.want) << c.addr;
  ASSERT_EQ(Text(SetSelfServeDefault(core, ctx, 2, "busy week", "operator:local")), "ok");
  EXPECT_EQ(Rule("192.0.2.1"), "cap 2");
  EXPECT_EQ(Rule("10.2.3.4"), "cap 1");
}

TEST_F(SelfServeLimitsTest, SetRefusals) {
  // A daily cap of 20, unlike the built-in 50, shows that the bound and the number in the message
  // come from the configuration.
  core.Access.SelfServe = std::make_shared<const SelfServe>(SelfServe{.per_day = 20});
  auto both = SetSelfServeLimit(core, ctx,
                                {.Prefix = "192.0.2.0/24",
                                 .Exempt = true,
                                 .Cap = 1,
                                 .HasCap = true,
                                 .Note = "n",
                                 .Actor = "operator:local"});
  EXPECT_EQ(Text(both), kAt + "give exactly one of --exempt and --cap");
  auto neither = SetSelfServeLimit(
      core, ctx, {.Prefix = "192.0.2.0/24", .Note = "n", .Actor = "operator:local"});
  EXPECT_EQ(Text(neither), kAt + "give exactly one of --exempt and --cap");
  EXPECT_EQ(Text(Set("192.0.2.0/24", 21)), kAt + "--cap is 0 to the instance's daily cap (20)");
  EXPECT_EQ(Text(Set("192.0.2.0/24", -1)), kAt + "--cap is 0 to the instance's daily cap (20)");
  // The cap of 20 is itself allowed: the refusal is about the note, where 21 above was refused for
  // the cap.
  EXPECT_EQ(Text(Set("192.0.2.0/24", 20, "")),
            kAt + "--note is required: why, 1 to 200 characters, no client name and no address");
  EXPECT_EQ(Text(Set("192.0.3.0/23", 20)),
            kAt + "--prefix: give the range masked (its host bits zero)");
  EXPECT_EQ(Lines().size(), 0u) << "a refused change writes nothing";
  EXPECT_TRUE(Sentences().empty()) << "and raises no alarm";

  auto blocked = Set("192.0.2.0/24", 0);
  ASSERT_TRUE(blocked) << blocked.error().text();
  // The cap is an optional, so this tells a stored 0, which blocks the range, from no cap at all,
  // which would not compare equal to 0.
  EXPECT_EQ(blocked->cap, 0);
  EXPECT_EQ(Rule("192.0.2.9"), "cap 0");
  // The lower bound is 1 here but 0 for a range: a default of 0 would block every address without
  // a range, and the refusal points to the configuration for that.
  EXPECT_EQ(Text(SetSelfServeDefault(core, ctx, 0, "closed", "operator:local")),
            kAt +
                "--cap is 1 to the instance's daily cap (20); closing sign-up is self_serve: null "
                "in control.json");
  EXPECT_EQ(Text(SetSelfServeDefault(core, ctx, 21, "open", "operator:local")),
            kAt +
                "--cap is 1 to the instance's daily cap (20); closing sign-up is self_serve: null "
                "in control.json");
}

// Each change writes one instance line with the old and new entries and
// raises one alarm that names the range by family and length only.
TEST_F(SelfServeLimitsTest, ChangesAreAuditedAndAlarmed) {
  auto first = Set("198.51.100.0/24", 2, "  partner office  ");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->prefix, "198.51.100.0/24");
  EXPECT_EQ(first->note, "partner office");
  EXPECT_EQ(first->set_by, "operator:local");
  EXPECT_EQ(first->set_at, now);
  // Setting a range again replaces its entry, so the "old" of this change's audit line must equal
  // the "new" of the one before.
  ASSERT_EQ(Text(Set("198.51.100.0/24", std::nullopt, "partner office, verified")), "ok");
  ASSERT_EQ(Text(Set("2001:db8:7::/48", 0, "abuse")), "ok");
  // The padded text must still find the stored range, and the audit subject shows the trimmed
  // form. Another kind of actor shows that the name given is carried through to both the audit
  // line and the alarm.
  ASSERT_EQ(Text(ClearSelfServeLimit(core, ctx, " 198.51.100.0/24 ", "user:usr_1")), "ok");
  ASSERT_EQ(Text(SetSelfServeDefault(core, ctx, 4, "launch week", "device:kabc")), "ok");
  ASSERT_EQ(Text(SetSelfServeDefault(core, ctx, 5, "launch week 2", "operator:local")), "ok");
  ASSERT_EQ(Text(ClearSelfServeDefault(core, ctx, "operator:local")), "ok");

  // Keys stand shortest first (cap, note, exempt), as PostgreSQL's jsonb prints them, not in the
  // order of the struct's fields. An exempt entry has a null cap here, whereas the shown JSON
  // leaves the cap out.
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          R"(selfserve.limit.set 198.51.100.0/24 {"new": {"cap": 2, "note": "partner office", "exempt": false}, "old": null})",
          R"(selfserve.limit.set 198.51.100.0/24 {"new": {"cap": null, "note": "partner office, verified", "exempt": true}, "old": {"cap": 2, "note": "partner office", "exempt": false}})",
          R"(selfserve.limit.set 2001:db8:7::/48 {"new": {"cap": 0, "note": "abuse", "exempt": false}, "old": null})",
          R"(selfserve.limit.clear 198.51.100.0/24 {"new": null, "old": {"cap": null, "note": "partner office, verified", "exempt": true}})",
          R"(selfserve.default.set default {"new": {"cap": 4, "note": "launch week", "exempt": false}, "old": null})",
          R"(selfserve.default.set default {"new": {"cap": 5, "note": "launch week 2", "exempt": false}, "old": {"cap": 4, "note": "launch week", "exempt": false}})",
          R"(selfserve.default.clear default {"new": null, "old": {"cap": 5, "note": "launch week 2", "exempt": false}})",
      }));
  EXPECT_EQ(Value("SELECT string_agg(actor, ',' ORDER BY id) FROM audit WHERE org_id IS NULL"),
            "operator:local,operator:local,operator:local,user:usr_1,device:kabc,operator:local,"
            "operator:local");
  // A cap of 0 is worded as a block, and clearing a range quotes the note it had. Clearing the
  // default names the cap that now takes over, 3 under the fixture's plain configuration.
  EXPECT_EQ(Sentences(),
            (std::vector<std::string>{
                "operator:local gave an IPv4 /24 a per-address sign-up cap of 2 (note: partner "
                "office)",
                "operator:local exempted an IPv4 /24 from the per-address sign-up limit (note: "
                "partner office, verified)",
                "operator:local blocked self-serve sign-up from an IPv6 /48 (a per-address cap of "
                "0) (note: abuse)",
                "user:usr_1 cleared the sign-up limit for an IPv4 /24 (note was: partner office, "
                "verified)",
                "device:kabc set the default per-address sign-up cap to 4 (note: launch week)",
                "operator:local set the default per-address sign-up cap to 5 (note: launch week 2)",
                "operator:local cleared the default per-address sign-up cap: control.json's 3 "
                "applies",
            }));
  for (const std::string& s : Sentences()) {
    EXPECT_EQ(s.find("198.51"), std::string::npos) << s;
    EXPECT_EQ(s.find("2001:db8"), std::string::npos) << s;
  }
}

// A clear that finds nothing is an error, not a silent success, and like a refused set it must
// leave no audit line and raise no alarm.
TEST_F(SelfServeLimitsTest, ClearingWhatIsNotThereIsNotFound) {
  auto range = ClearSelfServeLimit(core, ctx, "203.0.113.0/24", "operator:local");
  ASSERT_FALSE(range);
  EXPECT_TRUE(Is(range.error(), kErrNotFound));
  EXPECT_EQ(range.error().text(), "not found: no sign-up limit for that range");
  auto def = ClearSelfServeDefault(core, ctx, "operator:local");
  ASSERT_FALSE(def);
  EXPECT_TRUE(Is(def.error(), kErrNotFound));
  EXPECT_EQ(def.error().text(), "not found: no operator default is set (control.json's applies)");
  // Clearing takes wide ranges without leave.
  EXPECT_EQ(Text(ClearSelfServeLimit(core, ctx, "10.0.0.0/8", "operator:local")),
            "not found: no sign-up limit for that range");
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(Sentences().empty());
}

// Without the alarm hook the sentence goes to the log as a warning.
TEST_F(SelfServeLimitsTest, WithoutTheHookTheSentenceIsLogged) {
  ports::testing::FakeIntegrations(core).Alarm = nullptr;
  // The sink takes a plain function, so its lambda can't capture; a static can be used without
  // capture. The list is never freed, so it stays valid for as long as the process logs.
  static std::vector<std::string>* lines = new std::vector<std::string>;
  lines->clear();
  SetLogSink([](void*, std::string_view l) { lines->emplace_back(l); }, nullptr);
  auto set = SetSelfServeDefault(core, ctx, 2, "quiet", "operator:local");
  // The sink is reset before the assertions, because a failing ASSERT returns at once and would
  // leave it installed for later tests.
  SetLogSink(nullptr, nullptr);
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_TRUE((*lines)[0].ends_with(
      " WARN core: operator:local set the default per-address sign-up cap to 2 (note: quiet)"))
      << (*lines)[0];
}

// The table holds 1,000 ranges: the next distinct one is refused, replacing
// one of them is not; concurrent operators can't pass the bound together.
TEST_F(SelfServeLimitsTest, TheRangeBoundHoldsUnderConcurrentOperators) {
  Sql("INSERT INTO selfserve_limits (prefix, exempt, cap, note, set_by) SELECT "
      "('10.' || (i / 256) || '.' || (i % 256) || '.0/24')::cidr, false, 1, 'seed', "
      "'operator:local' FROM generate_series(0, 998) AS i");
  constexpr int kThreads = 6;
  // Sized before the threads start, so each writes its own element without a lock; the results are
  // read only after the joins.
  std::vector<std::string> got(kThreads);
  // Holds the threads until all have been created, so that their changes overlap instead of
  // running one after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = Text(Set(fmt::format("192.0.{}.0/24", i), 1));
    });
  go.store(true);
  for (std::thread& t : ts) t.join();
  int ok = 0;
  for (const std::string& g : got) {
    if (g == "ok")
      ++ok;
    else
      EXPECT_EQ(g, kAt + "the sign-up limits hold 1000 ranges, the most: clear one first");
  }
  // The advisory lock makes count and insert one step: the first holder sees 999 ranges and adds
  // its own, and the other five see 1000. Without it several could read 999 and all insert.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Count("FROM selfserve_limits"), 1000);
  EXPECT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Text(Set("10.0.5.0/24", std::nullopt, "replacing")), "ok");
  EXPECT_EQ(Count("FROM selfserve_limits"), 1000);
}

TEST_F(SelfServeLimitsTest, ShowSourcesAndOrder) {
  // No configuration means self-serve sign-up is off, yet the answer still carries the built-in
  // numbers.
  core.Access.SelfServe = nullptr;
  auto off = ShowSelfServeLimits(core, ctx);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(off->on);
  EXPECT_EQ(off->per_day, 50);
  EXPECT_EQ(off->default_cap, 3);
  EXPECT_EQ(off->default_source, "built-in");
  EXPECT_FALSE(off->default_);
  // An empty list of ranges is written as [], not left out, so a reader of the JSON can rely on
  // the key.
  EXPECT_NE(json::Marshal(*off).find(R"("limits":[])"), std::string::npos) << json::Marshal(*off);

  core.Access.SelfServe =
      std::make_shared<const SelfServe>(SelfServe{.per_ip_per_day = 5, .per_day = 30});
  auto configured = ShowSelfServeLimits(core, ctx);
  ASSERT_TRUE(configured);
  EXPECT_TRUE(configured->on);
  EXPECT_EQ(configured->per_day, 30);
  EXPECT_EQ(configured->default_cap, 5);
  EXPECT_EQ(configured->default_source, "control.json");

  // The ranges go in mixed by family and length, so the order checked below can't be just the
  // order of insertion.
  for (auto [p, wide] : std::vector<std::pair<std::string, bool>>{{"2001:db8::/32", false},
                                                                  {"10.0.0.0/8", true},
                                                                  {"2001:db8:1::/48", false},
                                                                  {"192.0.2.0/24", false},
                                                                  {"10.1.0.0/16", false},
                                                                  {"10.2.0.0/16", false}})
    ASSERT_EQ(Text(Set(p, 1, "n", wide)), "ok") << p;
  // This and the next change replace entries made in the loop, so the list still has six ranges,
  // now with a blocked and an exempt one to look for in the JSON.
  ASSERT_EQ(Text(Set("192.0.2.0/24", 0, "blocked")), "ok");
  ASSERT_EQ(Text(Set("10.2.0.0/16", std::nullopt, "exempt")), "ok");
  ASSERT_EQ(Text(SetSelfServeDefault(core, ctx, 2, "busy", "operator:local")), "ok");
  auto shown = ShowSelfServeLimits(core, ctx);
  ASSERT_TRUE(shown);
  // The operator's 2 wins over the configured 5, and the source names which of the two is in
  // force.
  EXPECT_EQ(shown->default_cap, 2);
  EXPECT_EQ(shown->default_source, "operator");
  ASSERT_TRUE(shown->default_);
  EXPECT_EQ(shown->default_->cap, 2);
  EXPECT_EQ(shown->default_->prefix, "");
  std::vector<std::string> order;
  for (const SelfServeLimit& l : shown->limits) order.push_back(l.prefix);
  // IPv4 comes before IPv6, longer prefixes before shorter ones, and equal lengths go by address:
  // the /24, the two /16s with 10.1 before 10.2, the /8, then the /48 and the /32.
  EXPECT_EQ(order, (std::vector<std::string>{"192.0.2.0/24", "10.1.0.0/16", "10.2.0.0/16",
                                             "10.0.0.0/8", "2001:db8:1::/48", "2001:db8::/32"}));
  std::string wire = json::Marshal(*shown);
  // The member default_ appears as "default" in the JSON. Its empty prefix is still written,
  // because an entry leaves out only an absent cap.
  EXPECT_NE(wire.find(R"("default":{"prefix":"","exempt":false,"cap":2,)"), std::string::npos)
      << wire;
  // A cap of 0 is shown; an exempt range has none.
  EXPECT_NE(wire.find(R"({"prefix":"192.0.2.0/24","exempt":false,"cap":0,"note":"blocked",)"),
            std::string::npos)
      << wire;
  EXPECT_NE(wire.find(R"({"prefix":"10.2.0.0/16","exempt":true,"note":"exempt",)"),
            std::string::npos)
      << wire;
}

}  // namespace
}  // namespace korvel::core::selfserve_limits_cases
