// The DNS publish API over PostgreSQL and a real PowerDNS: authentication
// against a folded registry and trust documents sealed by the org's owner
// key, validation, the apply path, delegation through an in-test worker that
// checks the trigger's signature, two servers on two pools of one database,
// and the publish client posting to the real handler.
#include "dnsauth/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "acme/order.h"
#include "acme/test_pebble.h"
#include "base/gcc_warnings.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/service/dns_config.h"
#include "core/service/errors.h"
#include "crypto/cert.h"
#include "dnsauth/testing/pdns.h"
#include "names/orgtxt.h"
#include "names/publisher.h"
#include "net/client.h"
#include "net/server.h"
#include "protocol/envelope.h"
#include "protocol/errors.h"
#include "protocol/testing/signers.h"
#include "protocol/trust.h"
#include "registry/fold.h"
#include "registry/testing/log.h"
#include "signer/dns/delegation_signer.h"
#include "signer/rpc/controller_signer.h"
#include "signer/testing/harness.h"
#include "signer/trust/public_keys_records.h"
#include "store/conn.h"
#include "store/record.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::dnsauth {
namespace {

using protocol::testing::SeededEd25519;
using namespace std::chrono_literals;

// Zone() puts a handle in front of this domain, so "alpha" becomes alpha.orgs.example.test. Many
// expected error texts and SQL literals below spell the domain out, so a change here has to be
// made in them too.
constexpr std::string_view kDomain = "orgs.example.test";
// The instant is 2027-01-15T08:00:00Z, after the not_before of 2026-01-01 that Doc() writes. Tests
// read the member now, which starts at this value, and not the constant.
const Time kNow = FromUnixMilli(1'800'000'000'000);

// Only ASCII letters change; digits, dots, "-" and "_" pass as they are.
// "_acme-challenge.t0123456789abcdef0123.tls" thus differs from its upper-case form in case alone,
// which is what the Validation test needs.
std::string Upper(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

// A failed seal marks the test as failed but doesn't stop it: the caller goes on with an empty
// string as its envelope.
std::string Seal(const protocol::Signer& s, std::string_view purpose, std::string_view body) {
  auto env = protocol::Seal(s, purpose, body, false);
  EXPECT_TRUE(env);
  return env ? env->Marshal() : "";
}

// The test's registry: its state as the test holds it, or down.
class TestRegistry final : public RegistrySource {
 public:
  // Both arguments are kept as references, so the fixture must outlive the servers that hold this
  // registry. The state must be passed as exactly a shared_ptr to const State: any other pointer
  // type would be converted to a temporary, and state_ would dangle after the constructor.
  TestRegistry(const std::shared_ptr<const registry::State>& state, const bool& down)
      : state_(state), down_(down) {}
  Result<std::shared_ptr<const registry::State>> Read(const Context&) const override {
    // The flag is looked at on each read, so a test can take the registry down for one request and
    // bring it back without building a new server.
    if (down_) return Fail("registry: down");
    return state_;
  }

 private:
  const std::shared_ptr<const registry::State>& state_;
  const bool& down_;
};

// Triggers signed as the test's function signs them.
class TriggersBy final : public TriggerSigner {
 public:
  using Fn = std::function<Result<Bytes>(const Context&, std::span<const uint8_t>)>;
  // The function is called from a const method, so whatever it changes must lie outside this
  // object. What it captures by reference has to live as long as the signer.
  explicit TriggersBy(Fn fn) : fn_(std::move(fn)) {}
  Result<Bytes> Sign(const Context& ctx, std::span<const uint8_t> body) const override {
    return fn_(ctx, body);
  }

 private:
  Fn fn_;
};

// Runs each test against a real control database and one PowerDNS shared by the suite. Requests
// are built by Base(), sealed and handed to the server's handler by Send() or Post(), and judged
// three ways: by the answer, by rows read through the admin store, and by what Dig() finds served.
// The servers read the clock and the registry through the fixture's own members, so a test changes
// those members and the next request sees it.
class DNSAuthTest : public store::testing::DatabaseTest {
 protected:
  // A failed start is only remembered here as text; SetUp() decides for each test whether that
  // means a failure or a skip.
  static void SetUpTestSuite() {
    auto s = testing::PowerDNSServer::Start();
    if (s)
      pdns_ = std::move(*s);
    else
      start_error_ = s.error().text();
  }
  // pdns_ is a static member, so without this reset the name server would run until the program
  // ends.
  static void TearDownTestSuite() {
    pdns_.reset();
    DatabaseTest::TearDownTestSuite();
  }

  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base SetUp() returns from that function alone. Without this
    // check the code below would go on to open stores on a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!pdns_) {
      // A PowerDNS that can't start fails the test where CI is set and skips it elsewhere, so
      // these tests can't silently drop out of a CI run.
      if (std::getenv("CI")) FAIL() << start_error_;
      GTEST_SKIP() << start_error_;
    }
    // This store is the one the server under test works on. The helpers Sql(), Count() and Text()
    // use the admin store opened next, so a test's own statements don't run through the server's
    // pool.
    auto opened = store::Store::Open(ctx, db().control_url);
    ASSERT_TRUE(opened) << opened.error().text();
    store = std::make_shared<store::Store>(std::move(*opened));
    auto admin_opened = store::Store::Open(ctx, db().admin_url);
    ASSERT_TRUE(admin_opened);
    admin = std::make_shared<store::Store>(std::move(*admin_opened));
    // Many tests count all rows of these tables, such as Count("FROM dns_writes") == 2, so each
    // test has to start with them empty.
    Sql("TRUNCATE dns_records, dns_gens, dns_writes, dns_delegations");
    FoldRegistry();
    srv = NewServer(store);
  }
  void TearDown() override {
    // TearDown() also runs after a skipped or failed SetUp(), when either store may not have been
    // opened.
    if (store) store->Close();
    if (admin) admin->Close();
  }

  // org_a "alpha" (allocated, controller epoch 3), org_b "beta" (allocated,
  // no controller), org_n "nope" (no allocation), org_x "broken".
  void FoldRegistry() {
    using registry::testing::Payload;
    // Each /48 allocated below lies in this block: fd14:4fb8:20::/48 shares its first 16 bits,
    // fd14.
    log.Append(log.Next(registry::kTypeParentBlock, "korvel",
                        Payload(registry::ParentBlockPayload{"fd14::/16", {}, {}})));
    log.Append(log.OrgStatement("org_a", "alpha"));
    log.Append(log.Next(registry::kTypeAllocation, "org_a",
                        Payload(registry::AllocationPayload{"fd14:4fb8:20::/48"})));
    // Epoch 3 is the floor for org_a's trust documents. Doc() uses 3 by default and passes;
    // Trust("org_a", 2) is refused as older than the registered controller's.
    log.Append(log.Next(registry::kTypeController, "org_a",
                        Payload(registry::ControllerPayload{{"https://a.example"}, 3, "x"})));
    log.Append(log.OrgStatement("org_b", "beta"));
    log.Append(log.Next(registry::kTypeAllocation, "org_b",
                        Payload(registry::AllocationPayload{"fd14:4fb8:21::/48"})));
    // This org gets a zone in the loop below but no allocation, so a refusal of its requests can
    // be put down to the missing /48.
    log.Append(log.OrgStatement("org_n", "nope"));
    // Unlike org_n this org does get an allocation, so the broken mark set further down is the
    // only thing that bars it.
    log.Append(log.OrgStatement("org_x", "broken"));
    log.Append(log.Next(registry::kTypeAllocation, "org_x",
                        Payload(registry::AllocationPayload{"fd14:4fb8:22::/48"})));
    auto s = registry::Fold(log.In());
    // A failed assertion leaves only this function, with state still null. gtest runs no test body
    // after a fatal failure in SetUp(), so no test goes on to use it.
    ASSERT_TRUE(s) << s.error().text();
    auto st = std::make_shared<registry::State>(std::move(*s));
    // The zone statements as the registry records them.
    for (auto& [id, o] : st->orgs) o.zone = registry::ZonePayload{Zone(o.handle), {}, ""};
    // The fold of this log leaves org_x whole, so the mark is set by hand. It must be set before
    // the assignment to state, through which the registry is only readable.
    st->orgs["org_x"].broken = "gseq 9: statement missing";
    state = st;
  }

  // Gives a server with the limits left at 0, which means 500 records and 60 writes a minute, and
  // with no delegator, so a first delegation stays pending with no attempt counted. Servers made
  // here share the fixture's registry, clock and PowerDNS, while each has its own replay cache.
  // The lambdas capture this, so a server mustn't be used after the fixture is gone.
  std::shared_ptr<Server> NewServer(std::shared_ptr<const store::Store> db) {
    auto s = std::make_shared<Server>();
    s->DB = std::move(db);
    s->Registry = std::make_shared<TestRegistry>(state, registry_down);
    s->Backend_ =
        std::make_shared<PowerDNS>(PowerDNS::Options{.URL = pdns_->api_url, .Key = pdns_->api_key});
    // A request sealed with this key is taken as the splash's. It may write to any registered
    // zone, but only challenge values.
    s->Splash = splash->Public();
    s->SplashA = {"192.0.2.7"};
    // The address lies outside every org's /48. A gated AAAA set with it can pass only because
    // gated names are checked against the splash's addresses and not against the allocation.
    s->SplashAAAA = {"fd00:5::1"};
    s->NS = {"ns1.orgs.example.test", "ns2.orgs.example.test"};
    s->ZoneDomain = std::string(kDomain);
    // The time is read from the member at each call, not copied, so the server and Base() agree on
    // it.
    s->Now = [this] { return now; };
    s->OnGated = [this](std::string_view zone) { gated_calls.emplace_back(zone); };
    return s;
  }

  static std::string Zone(std::string_view handle) { return fmt::format("{}.{}", handle, kDomain); }

  // The org and the anchor are separate arguments, and sealing is left to the caller. A test can
  // therefore spoil one of the three and keep the others right, as the case of a document signed
  // by another key does.
  protocol::TrustDoc Doc(const std::string& org, const protocol::Signer& anchor,
                         int64_t epoch = 3) {
    protocol::TrustDoc d;
    d.pv = 1;
    d.org = org;
    d.epoch = epoch;
    protocol::PublicKey a = anchor.Public();
    d.anchor = protocol::TrustKeyOf(a.Alg, a.Raw, Time{});
    d.controller.id = "ctl";
    d.controller.urls = {"https://a.example"};
    // Both controller keys are listed, so the replay test can send one nonce under two keys that
    // are equally entitled to write for org_a.
    for (const auto* k : {ctl.get(), ctl2.get()}) {
      protocol::PublicKey p = k->Public();
      d.controller.keys.push_back(protocol::TrustKeyOf(p.Alg, p.Raw, Time{}));
    }
    d.not_before = "2026-01-01T00:00:00Z";
    return d;
  }
  Bytes Trust(const std::string& org, int64_t epoch = 3) {
    // The owner key is both the anchor in the document and the key that seals it. With those two
    // right, epoch is the one thing a caller can put out of line.
    const protocol::Signer& owner = log.OwnerKey(org);
    return ToBytes(Seal(owner, "trust", json::Marshal(Doc(org, owner, epoch))));
  }

  // A complete request of org_a unless changed.
  Req Base(std::string op = "set") {
    static int n = 0;
    Req r;
    r.pv = 1;
    r.op = std::move(op);
    r.zone = Zone("alpha");
    r.org = "org_a";
    r.label = "www";
    r.type = "AAAA";
    r.values = {"fd14:4fb8:20::1"};
    r.published_gen = 1;
    // The timestamp comes from the server's own clock, so an unchanged request sits in the middle
    // of the time window.
    r.ts = UnixMilli(now);
    r.nonce = fmt::format("nonce-{}", ++n);
    // The trust document belongs to org_a. A test that switches org must also replace trust, zone
    // and values, or the request is refused for a reason other than the one it means to check.
    r.trust = Trust("org_a");
    return r;
  }
  // Calls the handler directly, with no HTTP in between. The path's zone is given apart from the
  // body, so the two can differ. A new Handler() per request loses nothing, because the replay
  // cache belongs to the Server.
  net::Response Post(std::string_view path_zone, const std::string& body) {
    net::Request r;
    r.method = "POST";
    r.path = fmt::format("/v1/dns/{}/rrsets", path_zone);
    r.target = r.path;
    r.body = body;
    return srv->Handler()(r);
  }
  // The path takes the zone from the body, so the two agree. With no signer given, ctl seals,
  // which is one of the two keys in org_a's trust document.
  net::Response Send(const Req& r, const protocol::Signer* by = nullptr) {
    return Post(r.zone, Seal(by ? *by : *ctl, kPurpose, json::Marshal(r)));
  }
  // The answer's error text ("" when none), and its status.
  static std::pair<int, std::string> Outcome(const net::Response& resp) {
    // Refusals must decode as a Resp as well. If one doesn't, the test is marked failed and the
    // raw body printed, while the caller goes on with an empty error text.
    Resp r;
    EXPECT_TRUE(json::Unmarshal(resp.body, &r)) << resp.body;
    return {resp.status, r.error};
  }

  // A failed statement ends only this helper, not the test that called it, so later checks may
  // fail as a result of the first error printed.
  void Sql(const std::string& sql) {
    Status st = admin->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(tx.Exec(ctx, sql));
      return Ok();
    });
    ASSERT_TRUE(st) << sql << ": " << st.error().text();
  }
  int64_t Count(const std::string& from) {
    // The start value is one that count(*) can't return, so a failed query isn't taken for an
    // empty table.
    int64_t n = -1;
    Status st = admin->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      n = KORVEL_TRY(store::QueryOne<int64_t>(ctx, tx, "SELECT count(*) " + from));
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().text();
    return n;
  }
  // The query must give one text value. Callers join columns with ||, which turns numbers and
  // booleans into text: state || ' ' || attempts reads as "pending 0".
  std::string Text(const std::string& sql) {
    std::string v;
    Status st = admin->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      v = KORVEL_TRY(store::QueryOne<std::string>(ctx, tx, sql));
      return Ok();
    });
    EXPECT_TRUE(st) << sql << ": " << st.error().text();
    return v;
  }
  // Gives one value per line, each ending in a newline, and "" where nothing is served. A failed
  // lookup also gives "", but marks the test as failed, so it can't pass for an absent record.
  std::string Dig(std::string_view name, std::string_view type) {
    auto out = pdns_->Dig(name, type);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : "";
  }

  Context ctx = Context::Background();
  Time now = kNow;
  // Besides the statements, the log holds the orgs' owner keys, with which Trust() seals documents
  // that match the folded registry.
  registry::testing::Log log;
  std::shared_ptr<const registry::State> state;
  bool registry_down = false;
  // The seeds are fixed and distinct, so runs are repeatable and no key stands in for another.
  // Tests that need a stranger's key take further seeds, such as 77 and 78.
  std::shared_ptr<protocol::Ed25519Signer> ctl = SeededEd25519(31), ctl2 = SeededEd25519(32),
                                           splash = SeededEd25519(33);
  // The member store has the same name as the namespace. Uses such as store::Store still work
  // inside the class, because name lookup before "::" ignores variables.
  std::shared_ptr<store::Store> store, admin;
  std::shared_ptr<Server> srv;
  std::vector<std::string> gated_calls;
  static inline std::unique_ptr<testing::PowerDNSServer> pdns_;
  static inline std::string start_error_;
};

// Each case spoils one thing in a request that would otherwise pass. An envelope that can't be
// tied to a known key gets 401 with no reason, a request that breaks a rule gets 403 with its
// reason, and a registry that can't be read gets 500, so that an outage doesn't look like a
// refusal.
TEST_F(DNSAuthTest, AuthenticationRefusalsByCause) {
  // The document names org_a, its true anchor and the current epoch, but it is sealed with the key
  // of seed 77. Only the check of the signature can refuse it.
  const std::string other_owner_trust =
      Seal(*SeededEd25519(77), "trust", json::Marshal(Doc("org_a", log.OwnerKey("org_a"))));
  struct Case {
    std::string name;
    std::function<net::Response()> send;
    int status;
    std::string error;
  };
  // The requests are wrapped in functions so that each is built and sent in its turn. That matters
  // for the registry case, which changes shared state around its own request.
  const std::vector<Case> cases = {
      {"65537 bytes", [&] { return Post(Zone("alpha"), std::string(65537, '{')); }, 401,
       "unauthenticated"},
      {"another purpose",
       [&] { return Post(Zone("alpha"), Seal(*ctl, "doc", json::Marshal(Base()))); }, 401,
       "unauthenticated"},
      {"another org's zone",
       [&] {
         // The signature and the trust document are good and both zones agree. What fails is that
         // beta's zone isn't the one registered for org_a.
         Req r = Base();
         r.zone = Zone("beta");
         return Send(r);
       },
       403, "dnsauth: refused: zone beta.orgs.example.test isn't the registered zone of org_a"},
      {"no allocation",
       [&] {
         Req r = Base();
         r.org = "org_n";
         r.zone = Zone("nope");
         r.trust = Trust("org_n");
         return Send(r);
       },
       403, "dnsauth: refused: zone nope.orgs.example.test isn't the registered zone of org_n"},
      {"broken org",
       [&] {
         Req r = Base();
         r.org = "org_x";
         r.zone = Zone("broken");
         r.trust = Trust("org_x");
         return Send(r);
       },
       403, "dnsauth: refused: zone broken.orgs.example.test isn't the registered zone of org_x"},
      {"another org's trust doc",
       [&] {
         // This document is correctly sealed by org_b's owner and ctl is among its keys. It is
         // refused because it speaks for org_b while the request claims org_a.
         Req r = Base();
         r.trust = Trust("org_b");
         return Send(r);
       },
       403, "dnsauth: refused: the trust doc isn't org_a's, anchored in its registry owner key"},
      {"trust doc signed by another key",
       [&] {
         Req r = Base();
         r.trust = ToBytes(other_owner_trust);
         return Send(r);
       },
       403, "dnsauth: refused: the trust doc isn't signed by org_a's registry owner key"},
      {"stale trust doc",
       [&] {
         Req r = Base();
         r.trust = Trust("org_a", 2);
         return Send(r);
       },
       403,
       "dnsauth: refused: the trust doc (epoch 2) is older than the registered controller's "
       "(epoch 3)"},
      {"a key not in the trust doc", [&] { return Send(Base(), SeededEd25519(78).get()); }, 401,
       "unauthenticated"},
      {"bad signature",
       [&] {
         auto env =
             protocol::ParseEnvelope(Seal(*ctl, kPurpose, json::Marshal(Base())), kMaxEnvelope);
         // Swaps one character of the signature for another of the base64 alphabet: an "A" becomes
         // "B", anything else becomes "A". The text thus surely differs yet keeps its length, and
         // the signed body is untouched.
         env->s = env->s.substr(0, 10) + (env->s[10] == 'A' ? "B" : "A") + env->s.substr(11);
         return Post(Zone("alpha"), env->Marshal());
       },
       401, "unauthenticated"},
      {"not strict JSON",
       [&] {
         std::string body = json::Marshal(Base());
         // The body then starts with {"pv":1,"pv":1, and so has a duplicate key. It is changed
         // before sealing, so the signature holds, and even two equal values are refused.
         body.insert(1, "\"pv\":1,");
         return Post(Zone("alpha"), Seal(*ctl, kPurpose, body));
       },
       403, ""},
      {"body zone in mixed case",
       [&] {
         Req r = Base();
         // The path form of a zone is lowered and loses its final dot, as the next test shows. The
         // zone inside the signed body gets no such treatment and has to match exactly.
         r.zone = "Alpha.Orgs.Example.Test.";
         return Post(r.zone, Seal(*ctl, kPurpose, json::Marshal(r)));
       },
       403, "dnsauth: refused: the request is for org_a/Alpha.Orgs.Example.Test."},
      {"pv 2",
       [&] {
         Req r = Base();
         r.pv = 2;
         return Send(r);
       },
       403, "dnsauth: refused: the request is for org_a/alpha.orgs.example.test"},
      {"120.001 s late",
       [&] {
         Req r = Base();
         // One millisecond past the limit of 120 s; the next test shows that exactly 120,000 ms
         // still passes, so the bound is inclusive.
         r.ts = UnixMilli(now) - 120'001;
         return Send(r);
       },
       403, "dnsauth: refused: outside the time window"},
      {"120.001 s early",
       [&] {
         Req r = Base();
         r.ts = UnixMilli(now) + 120'001;
         return Send(r);
       },
       403, "dnsauth: refused: outside the time window"},
      {"splash for a broken org's zone",
       [&] {
         // The splash has no org of its own to compare with, so the refusal says that the zone
         // isn't registered, not that it belongs to another org.
         Req r = Base("txt-add");
         r.zone = Zone("broken");
         return Send(r, splash.get());
       },
       403, "dnsauth: refused: zone broken.orgs.example.test isn't registered"},
      {"registry down",
       [&] {
         // The flag is lowered again before the response is returned, so it touches this request
         // alone.
         registry_down = true;
         net::Response resp = Send(Base());
         registry_down = false;
         return resp;
       },
       500, "registry: down"},
  };
  for (const Case& c : cases) {
    auto [status, error] = Outcome(c.send());
    EXPECT_EQ(status, c.status) << c.name << ": " << error;
    // An empty expected text means the wording isn't compared. The case of strict JSON uses this,
    // since its message ends with the decoder's own words; its fixed beginning is checked after
    // the loop.
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
  auto [st, strict] = Outcome(Post(Zone("alpha"), [&] {
    std::string body = json::Marshal(Base());
    body.insert(1, "\"pv\":1,");
    return Seal(*ctl, kPurpose, body);
  }()));
  EXPECT_EQ(st, 403);
  EXPECT_TRUE(strict.starts_with("dnsauth: refused: body: ")) << strict;
  // Nothing of the refusals was written.
  EXPECT_EQ(Count("FROM dns_writes"), 0);
  EXPECT_EQ(Count("FROM dns_records"), 0);
}

TEST_F(DNSAuthTest, WindowEdgesAndReplay) {
  // Exactly 120 s either way passes; the path zone is lowered and loses its dot.
  Req late = Base();
  late.ts = UnixMilli(now) - 120'000;
  late.label = "late";
  EXPECT_EQ(Send(late).status, 200);
  Req early = Base();
  early.ts = UnixMilli(now) + 120'000;
  early.label = "early";
  // The path's zone has mixed case and a final dot while the body has the plain form. Passing
  // shows that the path is normalised before the two are compared.
  EXPECT_EQ(Post("Alpha.ORGS.example.test.", Seal(*ctl, kPurpose, json::Marshal(early))).status,
            200);

  // A nonce refused for its time is not recorded: the same nonce in time passes.
  Req r = Base();
  r.label = "n1";
  r.ts = UnixMilli(now) - 200'000;
  EXPECT_EQ(Outcome(Send(r)).second, "dnsauth: refused: outside the time window");
  // Only the timestamp changes and the request is sealed anew with the same nonce. Had the late
  // attempt recorded its nonce, this one would be refused as a replay.
  r.ts = UnixMilli(now);
  EXPECT_EQ(Send(r).status, 200);
  // Again under the same key: replayed; under another key of the doc: passes.
  EXPECT_EQ(Outcome(Send(r)).second, "dnsauth: refused: replayed request");
  r.published_gen = 2;
  // The same nonce passes under ctl2, so a nonce counts as used for one key only. The higher
  // generation makes this a new write and not a repeat of the last one.
  EXPECT_EQ(Send(r, ctl2.get()).status, 200);
}

// Calls validate() directly with callers built by hand, so no signature, nonce or database row
// plays a part. The expected texts also show which rule speaks for each spoiled request.
TEST_F(DNSAuthTest, Validation) {
  Caller org{.org = "org_a",
             .owner = "org_a",
             .handle = "alpha",
             .alloc = IPPrefix::Parse("fd14:4fb8:20::/48").value(),
             .zone = Zone("alpha")};
  // The splash has neither an org nor a /48, so the /48 rule has nothing to measure it against.
  Caller sp{.splash = true, .owner = "splash", .handle = "alpha", .zone = Zone("alpha")};
  struct Case {
    std::string name;
    std::function<void(Req&)> change;
    bool splash;
    std::string error;  // "" passes
  };
  const std::string tls = "_acme-challenge.t0123456789abcdef0123.tls";
  const std::vector<Case> cases = {
      {"ds from the splash", [](Req& r) { r = Req{.op = "ds", .type = "DS"}; }, true,
       "a ds read is the org's own, with type DS, no label and no values"},
      {"ds with a label", [](Req& r) { r = Req{.op = "ds", .label = "x", .type = "DS"}; }, false,
       "a ds read is the org's own, with type DS, no label and no values"},
      {"ds", [](Req& r) { r = Req{.op = "ds", .type = "DS"}; }, false, ""},
      {"set from the splash", [](Req&) {}, true, "the splash writes only _acme-challenge values"},
      {"apex", [](Req& r) { r.label = ""; }, false, "label \"\" isn't a name label"},
      {"underscore", [](Req& r) { r.label = "_acme-challenge"; }, false,
       "label \"_acme-challenge\" isn't a name label"},
      {"tls", [](Req& r) { r.label = "tls"; }, false,
       "label \"tls\" is reserved for devices' TLS labels (decision 273)"},
      {"under tls", [](Req& r) { r.label = "x.TLS."; }, false,
       "label \"x.tls\" is reserved for devices' TLS labels (decision 273)"},
      {"tlsa passes", [](Req& r) { r.label = "mytlsa"; }, false, ""},
      {"no generation", [](Req& r) { r.published_gen = 0; }, false, "published_gen is required"},
      {"A not gated",
       [](Req& r) {
         r.type = "A";
         // This is the splash's own address, yet it is refused: without the gated flag no A record
         // is allowed, whatever its value.
         r.values = {"192.0.2.7"};
       },
       false, "A records exist only for gated names (the splash)"},
      {"A gated elsewhere",
       [](Req& r) {
         r.type = "A";
         r.gated = true;
         r.values = {"192.0.2.8"};
       },
       false, "a gated name publishes only the splash's addresses"},
      {"A gated, withdrawn",
       [](Req& r) {
         r.type = "A";
         r.gated = true;
         // An empty set is how a name is withdrawn, so it passes though it names none of the
         // splash's addresses.
         r.values = {};
       },
       false, ""},
      {"IPv4 in AAAA", [](Req& r) { r.values = {"192.0.2.1"}; }, false,
       "\"192.0.2.1\" isn't an IPv6 address"},
      {"another org's /48", [](Req& r) { r.values = {"fd14:4fb8:21::1"}; }, false,
       "fd14:4fb8:21::1 is outside the org's /48 fd14:4fb8:20::/48"},
      {"IPv4-mapped", [](Req& r) { r.values = {"::ffff:192.0.2.1"}; }, false,
       "::ffff:192.0.2.1 is outside the org's /48 fd14:4fb8:20::/48"},
      {"zoned", [](Req& r) { r.values = {"fd14:4fb8:20::1%eth0"}; }, false,
       "fd14:4fb8:20::1%eth0 is outside the org's /48 fd14:4fb8:20::/48"},
      {"gated AAAA in canonical form",
       [](Req& r) {
         r.gated = true;
         // The value is written differently but is the same address as fd00:5::1. The comparison
         // is thus made on parsed addresses and not on text.
         r.values = {"FD00:5:0::1"};
       },
       false, ""},
      {"gated AAAA elsewhere",
       [](Req& r) {
         r.gated = true;
         r.values = {"fd00:5::2"};
       },
       false, "a gated name publishes only the splash's addresses"},
      {"TXT by set", [](Req& r) { r.type = "TXT"; }, false, "type TXT isn't allowed"},
      {"challenge at a name",
       [](Req& r) {
         r.op = "txt-add";
         r.type = "TXT";
         r.label = "_acme-challenge.www";
         r.tag = "o1";
       },
       true, "TXT is allowed only at _acme-challenge and _acme-challenge.<tls label>.tls"},
      {"challenge at a TLS label in upper case",
       [&](Req& r) {
         r.op = "txt-remove";
         r.type = "TXT";
         // The label is compared in lower case, so this passes. The single value left over from
         // Base() serves as the challenge value, which need not have any special form here.
         r.label = Upper(tls);
         r.tag = "o1";
       },
       true, ""},
      {"challenge without tag",
       [](Req& r) {
         r.op = "txt-add";
         r.type = "TXT";
         r.label = "_acme-challenge";
       },
       false, "a challenge write carries one value and its order tag"},
      {"challenge of 256 bytes",
       [](Req& r) {
         r.op = "txt-add";
         r.type = "TXT";
         r.label = "_acme-challenge";
         r.tag = "o1";
         // A character string in a TXT record holds at most 255 bytes, and this value is one byte
         // longer.
         r.values = {std::string(256, 'v')};
       },
       false, "a challenge write carries one value and its order tag"},
      {"unknown op", [](Req& r) { r.op = "del"; }, false, "op \"del\""},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid request, so the change is the only cause of a refusal.
    // The ds cases replace the request whole and leave pv at 0; the version is a matter for
    // authenticate(), not for validate().
    Req r = Base();
    c.change(r);
    Status st = srv->validate(r, c.splash ? sp : org);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      // The match with kErrRefused is what the API answers with 403, so a right text alone
      // wouldn't be enough.
      EXPECT_TRUE(Is(st.error(), kErrRefused)) << c.name;
      EXPECT_EQ(st.error().text(), "dnsauth: refused: " + c.error) << c.name;
    }
  }
  Req lowered = Base();
  lowered.label = "WWW.Shop.";
  ASSERT_TRUE(srv->validate(lowered, org));
  EXPECT_EQ(lowered.label, "www.shop");

  // A wildcard is proved at the name below the "*.", so the wildcard and the zone itself share one
  // challenge label. An order for both needs two TXT values there at once.
  EXPECT_EQ(ChallengeLabelFor("*.alpha.orgs.example.test", Zone("alpha")).value(),
            "_acme-challenge");
  EXPECT_EQ(ChallengeLabelFor("Alpha.orgs.example.test", Zone("alpha")).value(), "_acme-challenge");
  EXPECT_EQ(
      ChallengeLabelFor("t0123456789abcdef0123.tls.alpha.orgs.example.test", Zone("alpha")).value(),
      tls);
  // An ordinary name in the zone has no challenge label. It is covered by the zone's wildcard, so
  // it needs no proof of its own.
  auto none = ChallengeLabelFor("www.alpha.orgs.example.test", Zone("alpha"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "dnsauth: refused: no challenge label for \"www.alpha.orgs.example.test\" in "
            "alpha.orgs.example.test");
}

TEST_F(DNSAuthTest, ApplyStaleUnchangedOwnersAndLimits) {
  // A first set with values: applied, served, delegation asked for (no worker: pending).
  Req r = Base();
  // The values are sent in descending order and come back ascending, both in the answer and from
  // the name server.
  r.values = {"fd14:4fb8:20::2", "fd14:4fb8:20::1"};
  net::Response first = Send(r);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(
      first.body,
      "{\"ok\":true,\"result\":\"applied\",\"values\":[\"fd14:4fb8:20::1\",\"fd14:4fb8:20::2\"],"
      "\"delegation\":\"pending\"}\n");
  EXPECT_EQ(Dig("www.alpha.orgs.example.test", "AAAA"), "fd14:4fb8:20::1\nfd14:4fb8:20::2\n");
  // The server has no delegator here, so the row records the need for a delegation but no attempt.
  EXPECT_EQ(Text("SELECT state || ' ' || attempts FROM dns_delegations"), "pending 0");
  // Comparing as jsonb ignores the order of keys and the spacing, but not the order inside arrays.
  // The log thus holds the values as they were sent, ::2 before ::1, and not in the sorted form of
  // the answer.
  EXPECT_EQ(
      Count(
          R"(FROM dns_writes WHERE caller = 'org_a' AND action = 'set' AND detail = '{"gen":1,"label":"www","op":"set","tag":"","type":"AAAA","values":["fd14:4fb8:20::2","fd14:4fb8:20::1"]}'::jsonb)"),
      1);

  // The same generation: unchanged; a lower one: stale; neither logged.
  r.nonce = "again";
  EXPECT_EQ(Send(r).body, "{\"ok\":true,\"result\":\"unchanged\"}\n");
  r.nonce = "lower";
  r.published_gen = 0;  // refused before: published_gen is required
  EXPECT_EQ(Outcome(Send(r)).second, "dnsauth: refused: published_gen is required");
  Req higher = Base();
  // Generations may skip: 5 follows 1. From then on 4 is stale, although no write with that number
  // was ever seen.
  higher.published_gen = 5;
  higher.values = {"fd14:4fb8:20::3"};
  ASSERT_EQ(Send(higher).status, 200);
  Req stale = Base();
  stale.published_gen = 4;
  EXPECT_EQ(Send(stale).body, "{\"ok\":true,\"result\":\"stale\"}\n");
  // The two rows are the writes of generations 1 and 5. The repeat, the stale write and the
  // refused one added nothing.
  EXPECT_EQ(Count("FROM dns_writes"), 2);
  EXPECT_EQ(Dig("www.alpha.orgs.example.test", "AAAA"), "fd14:4fb8:20::3\n");

  // Challenge values of two owners at one label share the TXT set; each
  // owner's removal leaves the other's.
  Req txt = Base("txt-add");
  txt.label = "_acme-challenge";
  txt.type = "TXT";
  txt.values = {"org-value"};
  txt.tag = "order-1";
  ASSERT_EQ(Send(txt).status, 200);
  // The zone is given in upper case on purpose: the in-process writer accepts any case, unlike the
  // zone in a signed body.
  ZoneTXT zt{srv.get(), "ALPHA.orgs.example.test"};
  ASSERT_TRUE(zt.Add(ctx, "_acme-challenge", "splash-value", "order-2"));
  ASSERT_TRUE(zt.Add(ctx, "_acme-challenge", "splash-value", "order-2"));  // one row
  // There is one row per owner. The splash's second identical add succeeded without adding a row,
  // so an order may safely repeat a step.
  EXPECT_EQ(Count("FROM dns_records WHERE type = 'TXT'"), 2);
  EXPECT_EQ(Dig("_acme-challenge.alpha.orgs.example.test", "TXT"),
            "\"org-value\"\n\"splash-value\"\n");
  txt.op = "txt-remove";
  txt.nonce = "rm";
  net::Response removed = Send(txt);
  // The answer lists what the set holds after the removal, which here is the splash's value alone.
  EXPECT_EQ(removed.body, "{\"ok\":true,\"result\":\"applied\",\"values\":[\"splash-value\"]}\n");
  EXPECT_EQ(Dig("_acme-challenge.alpha.orgs.example.test", "TXT"), "\"splash-value\"\n");
  // The splash may write to beta's zone even though the body still names org_a: its right comes
  // from the key that sealed the request, not from the org field.
  EXPECT_EQ(Outcome(Post(Zone("beta"),
                         [&] {
                           Req t = txt;
                           t.op = "txt-add";
                           t.zone = Zone("beta");
                           t.nonce = "sp";
                           return Seal(*splash, kPurpose, json::Marshal(t));
                         }()))
                .first,
            200);
  // Writing in process skips the envelope and its signature, but not the check that the zone is
  // registered.
  auto missing = ZoneTXT{srv.get(), Zone("broken")}.Add(ctx, "_acme-challenge", "v", "t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "dnsauth: refused: zone broken.orgs.example.test isn't registered");

  // A withdrawal: no values, no delegation, the set gone.
  Req gone = Base();
  gone.published_gen = 6;
  gone.values = {};
  EXPECT_EQ(Send(gone).body, "{\"ok\":true,\"result\":\"applied\"}\n");
  EXPECT_EQ(Dig("www.alpha.orgs.example.test", "AAAA"), "");
}

TEST_F(DNSAuthTest, RateAndRecordLimitsLeaveNothing) {
  srv->MaxWritesPerMin = 3;
  for (int i = 1; i <= 3; ++i) {
    Req r = Base();
    r.label = fmt::format("r{}", i);
    ASSERT_EQ(Send(r).status, 200) << i;
    if (i == 1) {  // a repeat doesn't count
      // The changed nonce gets the repeat past the replay check. It is answered as unchanged and
      // leaves room for r2 and r3 within the limit of three.
      r.nonce += "x";
      ASSERT_EQ(Send(r).body, "{\"ok\":true,\"result\":\"unchanged\"}\n");
    }
  }
  Req fourth = Base();
  fourth.label = "r4";
  EXPECT_EQ(Outcome(Send(fourth)),
            (std::pair<int, std::string>{
                403, "dnsauth: refused: rate limited: 3 writes in the last minute"}));
  EXPECT_EQ(Count("FROM dns_records WHERE label = 'r4'"), 0);

  // The rate is counted from the rows of dns_writes, so emptying the table opens the minute again
  // while the records r1 to r3 stay. Setting the limit to 0 then brings back the default of 60.
  Sql("TRUNCATE dns_writes");
  srv->MaxWritesPerMin = 0;
  srv->MaxRecords = 4;
  Req at = Base();
  at.label = "r4";  // the 4th row: exactly at the limit
  ASSERT_EQ(Send(at).status, 200);
  // The limit is checked against the size the zone would reach: the four rows held plus this one
  // make 5, and the refusal names that number.
  Req over = Base();
  over.label = "r5";
  EXPECT_EQ(
      Outcome(Send(over)),
      (std::pair<int, std::string>{
          403, "dnsauth: refused: zone alpha.orgs.example.test would hold 5 records (at most 4)"}));
  EXPECT_EQ(Count("FROM dns_records WHERE label = 'r5'"), 0);
  // The refused write must leave no generation and no log entry either, as well as no record.
  EXPECT_EQ(Count("FROM dns_gens WHERE label = 'r5'"), 0);
  EXPECT_EQ(Count("FROM dns_writes WHERE detail->>'label' = 'r5'"), 0);

  // A backend that refuses the zone: 500 with its text, rows as before.
  auto other_ns = NewServer(store);
  // The address leads to a path where the API isn't served, so the push to the backend fails after
  // the request has passed every check.
  other_ns->Backend_ =
      std::make_shared<PowerDNS>(PowerDNS::Options{.URL = pdns_->api_url + "/nowhere", .Key = "k"});
  // Send() goes through srv, so the server has to be swapped for the next request to meet the bad
  // backend.
  srv = other_ns;
  Req broken = Base();
  broken.label = "r1";
  broken.published_gen = 2;
  broken.values = {"fd14:4fb8:20::9"};
  auto [status, error] = Outcome(Send(broken));
  EXPECT_EQ(status, 500) << error;
  // The old value and the old generation are both still there, so a write whose push fails is
  // undone in the database. The control database doesn't run ahead of what is served.
  EXPECT_EQ(Text("SELECT string_agg(value || ' ' || published_gen, ',') FROM dns_records WHERE "
                 "label = 'r1'"),
            "fd14:4fb8:20::1 1");
}

TEST_F(DNSAuthTest, GatedNamesAndDS) {
  Req g = Base();
  g.label = "door";
  g.type = "A";
  g.gated = true;
  g.values = {"192.0.2.7"};
  ASSERT_EQ(Send(g).status, 200);
  // A and AAAA at one label are separate sets with separate generations, so generation 1 is new
  // for each.
  Req g6 = Base();
  g6.label = "door";
  g6.gated = true;
  g6.values = {"fd00:5::1"};
  ASSERT_EQ(Send(g6).status, 200);
  // The callback runs once per gated write with values, not once per zone, so a receiver must cope
  // with the same zone twice.
  EXPECT_EQ(gated_calls, (std::vector<std::string>{Zone("alpha"), Zone("alpha")}));
  EXPECT_EQ(srv->GatedZones(ctx).value(), (std::vector<std::string>{Zone("alpha")}));
  // Withdrawn: no call, and the zone is no longer gated.
  for (Req* r : {&g, &g6}) {
    r->published_gen = 2;
    r->values = {};
    r->nonce += "-w";
    ASSERT_EQ(Send(*r).status, 200);
  }
  // Withdrawing the names changed the sets but didn't call back, so the count stays at the two
  // earlier writes.
  EXPECT_EQ(gated_calls.size(), 2u);
  EXPECT_TRUE(srv->GatedZones(ctx).value().empty());

  // The DS read: the zone's digest-type-2 records, logged, counted.
  Req ds = Base("ds");
  // A ds read must carry neither label nor values, so those that Base() filled in are taken out.
  ds.label = "";
  ds.type = "DS";
  ds.values = {};
  net::Response resp = Send(ds);
  ASSERT_EQ(resp.status, 200) << resp.body;
  Resp got;
  ASSERT_TRUE(json::Unmarshal(resp.body, &got));
  ASSERT_EQ(got.values.size(), 1u);
  EXPECT_EQ(got.result, "unchanged");
  // A DS record reads key tag, algorithm, digest type, digest. The match stands for algorithm 13,
  // ECDSA P-256 with SHA-256, and digest type 2, SHA-256.
  EXPECT_NE(got.values[0].find(" 13 2 "), std::string::npos) << got.values[0];
  EXPECT_EQ(Count("FROM dns_writes WHERE action = 'ds'"), 1);

  // Health: the database and the backend.
  net::Request h{.method = "GET", .path = "/v1/dns/healthz"};
  EXPECT_EQ(srv->Handler()(h).body, "{\"ok\":true}\n");
  // The address is right and only the key is wrong, so PowerDNS is running but turns the server
  // down. Health has to report that as well, and its body gives no cause.
  srv->Backend_ =
      std::make_shared<PowerDNS>(PowerDNS::Options{.URL = pdns_->api_url, .Key = "bad"});
  net::Response down = srv->Handler()(h);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "{\"error\":\"unavailable\",\"ok\":false}\n");
}

// An in-test delegation worker: checks the signature over the exact body
// with the instance's dnsauth key and answers as told.
struct Worker {
  explicit Worker(protocol::PublicKey key) : key(std::move(key)) {
    port = srv.ListenTcp("127.0.0.1:0").value();
  }
  // Closes the server before the members are destroyed. status, mu and bodies are declared ahead
  // of srv because its handler uses them, so they also outlive it.
  ~Worker() { srv.Close(); }
  protocol::PublicKey key;
  // Atomic because the test changes it while the server's own threads read it.
  std::atomic<int> status{204};
  std::mutex mu;
  std::vector<std::string> bodies;  // the triggers whose signature verified
  net::HttpServer srv{net::ServerOptions{}, [this](const net::Request& r) {
                        std::string sig = r.headers.Get("Korvel-Signature");
                        // "ed25519=" is 8 characters long. The min() keeps substr() from throwing
                        // when the header is absent or shorter; the prefix itself is checked on
                        // the next line.
                        auto raw = StdB64Decode(sig.substr(std::min<size_t>(8, sig.size())));
                        if (!sig.starts_with("ed25519=") || !raw ||
                            !key.VerifySig(AsBytes(r.body), *raw) || r.path != "/v1/delegations")
                          return net::MakeResponse(401, "text/plain", "bad signature");
                        std::lock_guard lock(mu);
                        // The body is stored before the answer is chosen, so triggers answered
                        // with 500 are counted too. The sizes checked below are attempts that
                        // arrived, not successes.
                        bodies.push_back(r.body);
                        return net::MakeResponse(status, "text/plain", "");
                      }};
  uint16_t port = 0;
  std::shared_ptr<WorkerClient> Client(const protocol::Signer& by) {
    auto w = std::make_shared<WorkerClient>();
    // The final "/" is deliberate: the handler accepts only the exact path /v1/delegations, so a
    // doubled slash would end in 401.
    w->URL = fmt::format("http://127.0.0.1:{}/", port);
    w->Signer = std::make_shared<TriggersBy>(
        [&by](const Context&, std::span<const uint8_t> body) { return by.Sign(body); });
    return w;
  }
};

TEST_F(DNSAuthTest, DelegationWorker) {
  auto dnsauth_key = SeededEd25519(40);
  Worker worker(dnsauth_key->Public());
  srv->Delegator_ = worker.Client(*dnsauth_key);

  // 500: the write still succeeds, the row stays pending with the attempt.
  worker.status = 500;
  Req r = Base();
  EXPECT_NE(Send(r).body.find("\"delegation\":\"pending\""), std::string::npos);
  EXPECT_EQ(Text("SELECT state || ' ' || attempts || ' ' || last_error FROM dns_delegations"),
            "pending 1 dnsauth: the delegation worker answered HTTP 500");
  {
    // The lock ends with this block. It must not be held over RetryDelegations(), because the
    // worker's handler takes the same mutex before it answers.
    std::lock_guard lock(worker.mu);
    ASSERT_EQ(worker.bodies.size(), 1u);
    boost::json::object t = boost::json::parse(worker.bodies[0]).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : t) keys.emplace_back(kv.key());
    // The order of the keys is checked as well, which works because boost::json keeps the members
    // of an object in the order they were read.
    EXPECT_EQ(keys, (std::vector<std::string>{"org", "op", "ts", "nonce"}));
    // The trigger's org field holds the handle "alpha" and not the id org_a.
    EXPECT_EQ(t.at("org").as_string(), "alpha");
    EXPECT_EQ(t.at("op").as_string(), "upsert");
    EXPECT_EQ(t.at("nonce").as_string().size(), 22u);
    // The trigger's time is text ending in "Z", unlike the publish request, which carries a number
    // of milliseconds.
    EXPECT_TRUE(std::string(t.at("ts").as_string()).ends_with("Z"));
  }
  // The retry pass delegates it; later writes ask nothing.
  worker.status = 204;
  EXPECT_EQ(srv->RetryDelegations(ctx).first, 0);
  // The second attempt is counted and the error text of the first is cleared.
  EXPECT_EQ(
      Text("SELECT state || ' ' || attempts || ' [' || last_error || ']' FROM dns_delegations"),
      "delegated 2 []");
  Req later = Base();
  later.published_gen = 2;
  EXPECT_EQ(Send(later).body.find("delegation"), std::string::npos);
  // The two triggers are the failed one and the retry. The later write found the zone delegated,
  // so it neither asked the worker nor mentioned delegation in its answer.
  EXPECT_EQ(worker.bodies.size(), 2u);

  // A signer failure: its text, cut at a whole character within 500 bytes.
  srv->Delegator_ = [&] {
    auto w = worker.Client(*dnsauth_key);
    KORVEL_GCC_IGNORE_STRING_BOUNDS()  // g++ 12 misreads the append
    w->Signer =
        std::make_shared<TriggersBy>([](const Context&, std::span<const uint8_t>) -> Result<Bytes> {
          // The length is chosen so that the limit falls inside a character. A cut by bytes at 500
          // would keep the first byte of a euro sign, which isn't valid UTF-8 and which a UTF-8
          // database would refuse to store.
          return Fail(std::string(461, 'x') +
                      "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
                      "\xe2\x82\xac");
        });
    KORVEL_GCC_IGNORE_END
    return w;
  }();
  Req b = Base();
  b.org = "org_b";
  b.zone = Zone("beta");
  b.values = {"fd14:4fb8:21::1"};
  b.trust = Trust("org_b");
  // A trigger that can't even be signed doesn't fail the write; it only leaves the delegation
  // pending, with the attempt counted.
  ASSERT_EQ(Send(b).status, 200);
  std::string err =
      Text("SELECT last_error FROM dns_delegations WHERE zone = 'beta.orgs.example.test'");
  // 38 + 461 bytes, then a euro sign that would end past 500: cut before it.
  EXPECT_EQ(err.size(), 499u);
  EXPECT_EQ(Count("FROM dns_delegations WHERE zone = 'beta.orgs.example.test' AND attempts = 1"),
            1);
  EXPECT_TRUE(err.starts_with("dnsauth: sign the delegation trigger: xxx")) << err;
  EXPECT_EQ(CutUTF8("ab\xe2\x82\xac", 4), "ab");
  EXPECT_EQ(CutUTF8("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");

  // 60 pending rows: one pass takes the 50 least recently updated.
  srv->Delegator_ = worker.Client(*dnsauth_key);
  Sql("TRUNCATE dns_delegations");
  // Row z1 was updated 1 minute ago and z60 an hour ago. One pass therefore takes z60 down to z11
  // and leaves z1 to z10 for the next.
  Sql("INSERT INTO dns_delegations (zone, handle, state, updated_at) SELECT 'z' || i || "
      "'.orgs.example.test', 'z' || i, 'pending', now() - (i || ' minutes')::interval FROM "
      "generate_series(1, 60) i");
  worker.status = 500;
  worker.bodies.clear();
  auto [pending, st] = srv->RetryDelegations(ctx);
  EXPECT_TRUE(st);
  // The count covers the 50 rows the pass tried, all of which failed. The ten rows it didn't reach
  // are pending too but aren't included.
  EXPECT_EQ(pending, 50);
  EXPECT_EQ(worker.bodies.size(), 50u);
  EXPECT_EQ(Count("FROM dns_delegations WHERE attempts = 1"), 50);
  EXPECT_EQ(Count("FROM dns_delegations WHERE attempts = 0 AND handle IN ('z1','z2','z10')"), 3);

  // Undelegate: no row answers done without a call; refusals never delete.
  worker.bodies.clear();
  EXPECT_EQ(srv->Undelegate(ctx, "none.orgs.example.test", "none").value(), true);
  // The row of z1's zone was written for the handle "z1". A caller with another handle is turned
  // away before the worker is asked.
  auto other = srv->Undelegate(ctx, "z1.orgs.example.test", "z2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "dnsauth: z1.orgs.example.test is delegated for \"z1\", not \"z2\": refused");
  // A handle whose stored org is a text of no org id's form (the registry
  // operator's) is the store's refusal of that org, not a failed read.
  Sql("INSERT INTO org_handles (org_id, handle) VALUES ('korvel', 'z1')");
  auto unformed = srv->Undelegate(ctx, "z1.orgs.example.test", "z1");
  ASSERT_FALSE(unformed);
  EXPECT_TRUE(Is(unformed.error(), store::kErrNoOrg)) << unformed.error().text();
  EXPECT_TRUE(worker.bodies.empty());

  // z3's org: active, then deleted with another zone, then with z3's.
  const std::string z3 = "z3.orgs.example.test";
  // From here each step meets one more condition for removal, and the refusals in between show
  // that every one is needed: the org is deleted, its deletion names this very zone, and a worker
  // is there.
  Sql("INSERT INTO org_handles (org_id, handle) VALUES ('org_z3', 'z3')");
  Sql("INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES ('org_z3', 'z3', 'Z3', "
      "'fd14:4fb8:33::/48')");
  const std::string not_deleted =
      "dnsauth: z3.orgs.example.test's org z3 isn't deleted with that zone: refused (decision "
      "378(4))";
  EXPECT_EQ(srv->Undelegate(ctx, z3, "z3").error().text(), not_deleted);
  Sql("UPDATE orgs SET status = 'deleted' WHERE id = 'org_z3'");
  Sql("INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, purge_after, "
      "zone) VALUES ('del_1', 'org_z3', 'owner', 'user:u1', 'active', 'deleted', now(), "
      "'other.orgs.example.test')");
  // The org is deleted by now, but its deletion names another zone, so the answer is the same as
  // for an active org.
  EXPECT_EQ(srv->Undelegate(ctx, z3, "z3").error().text(), not_deleted);
  Sql("UPDATE org_deletions SET zone = 'z3.orgs.example.test'");
  auto keep = srv->Delegator_;
  // All conditions on the org are met, so this reaches the point where a worker is needed. The
  // error then tells the operator what to remove by hand.
  srv->Delegator_ = nullptr;
  EXPECT_EQ(srv->Undelegate(ctx, z3, "z3").error().text(),
            "dnsauth: no delegation worker here: remove the NS/DS of z3.orgs.example.test by hand "
            "(RUNBOOK §19)");
  srv->Delegator_ = keep;
  worker.status = 500;
  auto failed = srv->Undelegate(ctx, z3, "z3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "dnsauth: the delegation worker answered HTTP 500");
  // A failed removal leaves the row as pending, not removed, so that it can be tried again.
  EXPECT_EQ(Text("SELECT state FROM dns_delegations WHERE zone = 'z3.orgs.example.test'"),
            "pending");
  worker.status = 204;
  EXPECT_EQ(srv->Undelegate(ctx, z3, "z3").value(), true);
  // The row is kept as a record with its handle, an emptied error and the time of removal. The
  // boolean at the end shows as "true" once joined to text.
  EXPECT_EQ(Text("SELECT state || ' ' || handle || ' [' || last_error || '] ' || (removed_at IS "
                 "NOT NULL) FROM dns_delegations WHERE zone = 'z3.orgs.example.test'"),
            "removed z3 [] true");
  {
    std::lock_guard lock(worker.mu);
    ASSERT_EQ(worker.bodies.size(), 2u);
    // The first body is the attempt answered with 500 and the second the one that worked.
    EXPECT_EQ(boost::json::parse(worker.bodies[1]).at("op").as_string(), "remove");
  }
  // Removed: done again without a call; no row is ever deleted.
  EXPECT_EQ(srv->Undelegate(ctx, z3, "z3").value(), true);
  EXPECT_EQ(worker.bodies.size(), 2u);
  EXPECT_EQ(Count("FROM dns_delegations"), 60);
  auto rows = srv->Delegations(ctx);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 60u);
}

// Two servers on two pools of one database: the zone lock spans the
// rate and record counts, so exactly the limit gets in.
TEST_F(DNSAuthTest, ZoneLockAcrossPools) {
  // A second store has its own connections, as another process would. A lock held only in memory
  // by one server couldn't keep the two apart.
  auto second = store::Store::Open(ctx, db().control_url);
  ASSERT_TRUE(second);
  auto store2 = std::make_shared<store::Store>(std::move(*second));
  auto srv2 = NewServer(store2);
  // Both servers need the same limit, since each checks with its own setting.
  srv->MaxRecords = srv2->MaxRecords = 10;
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      Req r = Base();
      // Each request has its own label, so each would add one row. Without a lock two writers
      // could both count 9 rows and both add one, giving 11.
      r.label = fmt::format("c{}", i);
      r.nonce = fmt::format("conc-{}", i);
      const std::string body = Seal(*ctl, kPurpose, json::Marshal(r));
      net::Request req{
          .method = "POST", .path = fmt::format("/v1/dns/{}/rrsets", r.zone), .body = body};
      // Odd numbers go to the second server and even ones to the first, eight each. The 16 writes
      // stay below the default rate of 60, so only the record limit can refuse any.
      int status = (i % 2 ? srv2 : srv)->Handler()(req).status;
      (status == 200 ? ok : refused)++;
    });
  for (auto& t : threads) t.join();
  // The threads must have ended before the second store is closed, since the odd ones write
  // through it.
  store2->Close();
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(refused, 6);
  EXPECT_EQ(Count("FROM dns_records"), 10);
}

// The publish client against the real handler over HTTP.
TEST_F(DNSAuthTest, PublisherThroughTheAPI) {
  net::HttpServer api(net::ServerOptions{}, srv->Handler());
  uint16_t port = api.ListenTcp("127.0.0.1:0").value();
  std::vector<std::string> sealed;
  auto pub = std::make_shared<names::Publisher>();
  // The two slashes at the end show that the client copes with them, as the requests below reach
  // their path.
  pub->URL = fmt::format("http://127.0.0.1:{}//", port);
  pub->Now = [this] { return now; };
  const Bytes trust = Trust("org_a");
  pub->Seal = [&](const Context&, std::span<const uint8_t> body) -> Result<protocol::Envelope> {
    // The store isn't set here: the trust document goes in as the core would put it.
    Req r;
    EXPECT_TRUE(json::Unmarshal(AsText(body), &r));
    // Keeps the client's own body, from before the trust document is added, so the later checks on
    // values, time and nonces see exactly what the client wrote.
    sealed.emplace_back(AsText(body));
    r.trust = trust;
    return protocol::Seal(*ctl, kPurpose, json::Marshal(r), false);
  };
  std::shared_ptr<const core::DNSPublisher> d = pub;
  ASSERT_TRUE(d->SetRRSet(ctx, ParsedOrg("org_a"), Zone("alpha"), "web", "AAAA",
                          {"fd14:4fb8:20::7"}, 3, false));
  EXPECT_EQ(Dig("web.alpha.orgs.example.test", "AAAA"), "fd14:4fb8:20::7\n");
  ASSERT_TRUE(d->SetRRSet(ctx, ParsedOrg("org_a"), Zone("alpha"), "web", "AAAA", {}, 4, false));
  // An empty list must be written out. Req leaves out only an empty tag, gated and trust, so a
  // withdrawal shows "values":[] in the signed text.
  EXPECT_NE(sealed.back().find("\"values\":[]"), std::string::npos) << sealed.back();
  EXPECT_EQ(Dig("web.alpha.orgs.example.test", "AAAA"), "");
  const core::TXTValue txt{
      .zone = Zone("alpha"), .label = "_acme-challenge", .value = "tok", .tag = "ord-9"};
  ASSERT_TRUE(d->TXTAdd(ctx, ParsedOrg("org_a"), txt));
  EXPECT_EQ(Dig("_acme-challenge.alpha.orgs.example.test", "TXT"), "\"tok\"\n");
  ASSERT_TRUE(d->TXTRemove(ctx, ParsedOrg("org_a"), txt));
  EXPECT_EQ(Dig("_acme-challenge.alpha.orgs.example.test", "TXT"), "");
  auto ds = d->ZoneDS(ctx, ParsedOrg("org_a"), Zone("alpha"));
  ASSERT_TRUE(ds) << ds.error().text();
  EXPECT_EQ(ds->size(), 1u);
  // Fresh nonces: no two requests share one.
  std::set<std::string> nonces;
  for (const std::string& b : sealed) {
    Req r;
    ASSERT_TRUE(json::Unmarshal(b, &r));
    EXPECT_EQ(r.nonce.size(), 22u);
    EXPECT_EQ(r.ts, UnixMilli(now));
    nonces.insert(r.nonce);
  }
  // A set drops equal entries, so the sizes match only if every nonce is different.
  EXPECT_EQ(nonces.size(), sealed.size());

  // A refusal matches core's kErrRefused, with status and text.
  Status bad = d->SetRRSet(ctx, ParsedOrg("org_a"), Zone("alpha"), "tls", "AAAA", {}, 5, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), core::kErrRefused));
  // The text is built in three layers: core's "refused by policy", the client's note of the HTTP
  // status, and the server's own refusal word for word.
  EXPECT_EQ(bad.error().text(),
            "refused by policy: publish API: HTTP 403: dnsauth: refused: label \"tls\" is reserved "
            "for devices' TLS labels (decision 273)");
  api.Close();

  // A 200 that doesn't decode, or no DS at all, fails ZoneDS.
  for (std::string body : {std::string("not json"), std::string("{\"ok\":true,\"values\":[]}")}) {
    net::HttpServer junk(net::ServerOptions{}, [body](const net::Request&) {
      return net::MakeResponse(200, "application/json", body);
    });
    pub->URL = fmt::format("http://127.0.0.1:{}", junk.ListenTcp("127.0.0.1:0").value());
    auto none = pub->ZoneDS(ctx, ParsedOrg("org_a"), Zone("alpha"));
    ASSERT_FALSE(none) << body;
    // Both answers end in the same error: a caller can't tell an unreadable body from an empty
    // list, but it doesn't get an empty list as a success.
    EXPECT_EQ(none.error().text(),
              "names: the publish API answered no DS records for alpha.orgs.example.test");
    junk.Close();
  }

  // An org whose current trust document can't be read (here the store
  // doesn't hold the org at all) sends nothing.
  core::Core c;
  c.DB = store;
  names::Publisher with_core;
  with_core.Trust = names::StoredTrust(c);
  // An attempt to send would end in a connection error, so the text "no such org" checked below
  // shows that the client stopped earlier.
  with_core.URL = "http://127.0.0.1:1";
  int seals = 0;
  with_core.Seal = [&](const Context&, std::span<const uint8_t>) -> Result<protocol::Envelope> {
    ++seals;
    return Fail("not reached");
  };
  auto no_doc =
      with_core.SetRRSet(ctx, ParsedOrg("org_a"), Zone("alpha"), "x", "AAAA", {}, 1, false);
  ASSERT_FALSE(no_doc);
  EXPECT_EQ(no_doc.error().text(), "no such org");
  // The trust document is read before anything is sealed, so an org without one never gets as far
  // as the signing key.
  EXPECT_EQ(seals, 0);
}

// An ACME order whose dns-01 values go through the publish API (the org's
// through the publish client, the splash's in process) into PowerDNS, where
// pebble checks them; nothing stays served afterwards.
TEST_F(DNSAuthTest, OrderThroughThePublishAPI) {
  acme::testing::Pebble pebble;
  // pebble resolves names through the suite's PowerDNS, so the order succeeds only if the values
  // were really published and served.
  pebble.Start(fmt::format("127.0.0.1:{}", pdns_->dns_port));
  // Start() may skip or fail the test, but that returns only from Start(), so it has to be checked
  // here.
  if (IsSkipped() || HasFatalFailure()) return;
  net::HttpServer api(net::ServerOptions{}, srv->Handler());
  auto pub = std::make_shared<names::Publisher>();
  pub->URL = fmt::format("http://127.0.0.1:{}", api.ListenTcp("127.0.0.1:0").value());
  pub->Now = [this] { return now; };
  const Bytes trust = Trust("org_a");
  pub->Seal = [&](const Context&, std::span<const uint8_t> body) -> Result<protocol::Envelope> {
    Req r;
    EXPECT_TRUE(json::Unmarshal(AsText(body), &r));
    r.trust = trust;  // as the core would read it from the store
    return protocol::Seal(*ctl, kPurpose, json::Marshal(r), false);
  };
  acme::Client c;
  c.DirectoryURL = pebble.directory;
  // The HTTP client moves out of pebble into the ACME client, so pebble.http can't be used after
  // this line.
  c.HTTP = std::shared_ptr<const net::HttpClient>(std::move(pebble.http));
  c.Key = crypto::PrivateKey::Generate(crypto::KeyType::kP256).value();
  ASSERT_TRUE(c.Register(ctx));

  const std::string zone = Zone("alpha");
  // Both names are proved at the one label _acme-challenge, each with its own value. That is why
  // two adds and two removals are expected below.
  const std::vector<std::string> names{"*." + zone, zone};
  auto chain =
      acme::Order(ctx, c, names, acme::testing::CSR(names), names::orgTXT(pub, "org_a", zone));
  ASSERT_TRUE(chain) << chain.error().text();
  auto leaf = crypto::ReadCertPEM(chain->chain_pem);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->dns_names.size(), 2u);
  EXPECT_EQ(Count("FROM dns_writes WHERE action = 'txt-add' AND caller = 'org_a'"), 2);
  EXPECT_EQ(Count("FROM dns_writes WHERE action = 'txt-remove' AND caller = 'org_a'"), 2);
  EXPECT_EQ(Count("FROM dns_records WHERE type = 'TXT'"), 0);
  EXPECT_EQ(Dig("_acme-challenge." + zone, "TXT"), "");

  // The splash's certificate for a gated zone, in process.
  const std::string beta = Zone("beta");
  const std::vector<std::string> splash_names{"*." + beta, beta};
  // No envelope and no HTTP are involved here: the order writes through ZoneTXT into the same
  // server, and the log names the splash as the caller.
  auto splash_chain = acme::Order(ctx, c, splash_names, acme::testing::CSR(splash_names),
                                  names::splashTXT(ZoneTXT{srv.get(), beta}));
  ASSERT_TRUE(splash_chain) << splash_chain.error().text();
  EXPECT_EQ(Count("FROM dns_writes WHERE action = 'txt-add' AND caller = 'splash'"), 2);
  EXPECT_EQ(Count("FROM dns_records WHERE type = 'TXT'"), 0);
  api.Close();
}

// The real signer: its controller key seals "dns-req" envelopes the API
// accepts, and its dnsauth key signs the triggers the worker checks.
TEST_F(DNSAuthTest, RealSignerSealsAndSigns) {
  auto tpm = tpm::testing::SwTPM::Start();
  ASSERT_TRUE(tpm) << tpm.error().text();
  auto h = signer::testing::SignerHarness::Make(db().signer_url, **tpm);
  ASSERT_TRUE(h) << h.error().text();
  (*h)->config.dnsauth = true;
  auto init = (*h)->Run({"init"});
  ASSERT_EQ(init.code, 0) << init.out << init.err;
  ASSERT_TRUE((*h)->Start());
  signer::Client client = (*h)->Control();
  signer::PublicKeysResp keys;
  ASSERT_TRUE(client.Call(ctx, "PublicKeys", signer::PublicKeysReq{}, &keys));
  // The key is there because dnsauth was switched on in the signer's config. It must be checked
  // before it is dereferenced below.
  ASSERT_TRUE(keys.dnsauth);
  const protocol::PublicKey ctl_pub{.Alg = "ed25519", .Raw = keys.controller[0].pub};
  const protocol::PublicKey dnsauth_pub{.Alg = "ed25519", .Raw = keys.dnsauth->pub};

  // org_a's trust document names the signer's controller key.
  protocol::TrustDoc doc = Doc("org_a", log.OwnerKey("org_a"));
  // Replaces the fixture's two keys, so that only an envelope sealed by the signer's own
  // controller key can pass.
  doc.controller.keys = {protocol::TrustKeyOf(ctl_pub.Alg, ctl_pub.Raw, Time{})};
  const Bytes trust = ToBytes(Seal(log.OwnerKey("org_a"), "trust", json::Marshal(doc)));

  Worker worker(dnsauth_pub);
  // Only the address of this client is used. The signing by ctl is replaced on the next line, and
  // the worker would reject it anyway, since it checks against the signer's dnsauth key.
  auto w = worker.Client(*ctl);
  w->Signer = std::make_shared<TriggersBy>([ds = signer::DelegationSigner{.C = client}](
                                               const Context& ctx, std::span<const uint8_t> body) {
    return ds.SignDelegation(ctx, body);
  });
  srv->Delegator_ = w;
  net::HttpServer api(net::ServerOptions{}, srv->Handler());
  names::Publisher pub;
  pub.URL = fmt::format("http://127.0.0.1:{}", api.ListenTcp("127.0.0.1:0").value());
  pub.Now = [this] { return now; };
  signer::ControllerSigner cs(client, ctl_pub);
  // The signer is captured by reference, so it has to stay alive as long as the publisher seals
  // with it.
  pub.Seal = [&cs](const Context& ctx, std::span<const uint8_t> body) {
    return cs.Seal(ctx, kPurpose, body);
  };

  // The handle isn't registered where the signer looks: it refuses to sign,
  // so the write is applied and its delegation stays pending.
  Req r{.op = "set",
        .zone = Zone("alpha"),
        .org = "org_a",
        .label = "sig",
        .type = "AAAA",
        .values = {"fd14:4fb8:20::5"},
        .published_gen = 1,
        .trust = trust};
  // The request leaves ts unset, and a time of 0 would fall outside the window. Send() therefore
  // has to complete the request before it seals it.
  auto first = pub.Send(ctx, r);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->result, "applied");
  EXPECT_EQ(first->delegation, "pending");
  EXPECT_EQ(Dig("sig.alpha.orgs.example.test", "AAAA"), "fd14:4fb8:20::5\n");
  // Each layer adds its own prefix to the signer's refusal, and the whole text is kept in the row,
  // so the cause can be read there although the write itself succeeded.
  EXPECT_EQ(Text("SELECT last_error FROM dns_delegations"),
            "dnsauth: sign the delegation trigger: signer SignDelegation: signer: delegation "
            "trigger for \"alpha\" refused: no such registered org");

  // Registered: the retry pass's trigger verifies under the dnsauth key.
  Sql("INSERT INTO registry_statements (hash, org_id, type, oseq, body, sigs) VALUES "
      "(sha256('alpha'::bytea), 'org_a', 'org', 1, convert_to('{\"payload\":{\"handle\":"
      "\"alpha\"}}', 'UTF8'), '[]')");
  Sql("INSERT INTO org_handles (org_id, handle) VALUES ('org_a', 'alpha')");
  Sql("INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES ('org_a', 'alpha', 'A', "
      "'fd14:4fb8:20::/48')");
  EXPECT_EQ(srv->RetryDelegations(ctx).first, 0);
  EXPECT_EQ(Text("SELECT state || last_error FROM dns_delegations"), "delegated");
  // Only one trigger arrived: the first was refused by the signer and never sent. The worker
  // stores only bodies whose signature it verified, so this one was signed with the right key.
  EXPECT_EQ(worker.bodies.size(), 1u);
  api.Close();
}

}  // namespace
}  // namespace korvel::dnsauth
