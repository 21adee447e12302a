#include "registry/server/server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "net/client.h"
#include "net/http.h"
#include "net/server.h"
#include "protocol/testing/signers.h"
#include "registry/entry.h"
#include "registry/payloads.h"
#include "registry/statement.h"
#include "registry/testing/log.h"
#include "signer/testing/role_fixture.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::signer::AllocatorAppendResp);

namespace korvel::registry::server {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace regt = registry::testing;

struct entriesAnswerForTest {
  std::vector<json::RawJson> entries;
};
BOOST_DESCRIBE_STRUCT(entriesAnswerForTest, (), (entries))

// The server over the test's database and the real signer holding the
// allocator key, served on loopback.
class RegistryServerTest : public signer::testing::SignerRoleFixture {
 protected:
  void SetUp() override {
    SignerRoleFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root = protocol::testing::SeededEd25519(9);
    auto d = h_->StartAllocator(*root, regt::kNotAfter);
    ASSERT_TRUE(d) << d.error().text();
    auto opened =
        store::Store::Open(ctx, db_->control_url, {.session_params = store::ControlSession()});
    ASSERT_TRUE(opened) << opened.error().text();
    srv.Store = std::make_shared<store::Store>(std::move(*opened));
    srv.Signer = std::make_shared<const signer::Client>(h_->Control());
    srv.Root = root->Public();
    srv.Delegations = {*d};
    srv.ZoneDomain = "krvl.net";
    srv.OwnHandles = {"korvel-ops"};
    http = std::make_unique<net::HttpServer>(ServerOptions({}), srv.Handler());
    auto port = http->ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().text();
    base = "http://127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    if (http) http->Close();
    http.reset();
    if (srv.Store) srv.Store->Close();
    SignerRoleFixture::TearDown();
  }

  net::Response Get(const std::string& path) {
    auto r = client.Do(ctx, {.method = "GET", .path = base + path});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : net::Response{.status = -1};
  }
  net::Response Post(std::string body) {
    auto r = client.Do(
        ctx, {.method = "POST", .path = base + "/v1/registry/statements", .body = std::move(body)});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : net::Response{.status = -1};
  }
  // A statement of the org that follows its chain, signed by its owner.
  std::string Next(std::string_view type, const std::string& org, std::string payload) {
    return log.Next(type, org, std::move(payload), {}, true, false);
  }
  std::string Genesis() {
    return Next(kTypeParentBlock, std::string(kOperatorOrg),
                regt::Payload(ParentBlockPayload{"fd14::/16", {}, {}}));
  }
  std::string OrgStatement(const std::string& org, std::string_view handle) {
    OrgPayload p;
    p.handle = std::string(handle);
    p.display_name = "Org " + std::string(handle);
    p.owner = regt::OwnerOf(log.OwnerKey(org));
    p.policy = Policy{1, {p.owner.kid}};
    return Next(kTypeOrg, org, regt::Payload(p));
  }
  void MustSubmit(const std::string& statement) {
    auto r = srv.Submit(ctx, statement);
    ASSERT_TRUE(r) << r.error().text();
  }

  Context ctx = Context::Background();
  std::shared_ptr<protocol::Ed25519Signer> root;
  regt::Log log;
  Server srv;
  std::unique_ptr<net::HttpServer> http;
  net::HttpClient client{net::ClientOptions{.timeout = std::chrono::seconds(30)}};
  std::string base;
};

TEST_F(RegistryServerTest, AnEmptyLogThenSubmitsStoredAsTheSignerSealedThem) {
  EXPECT_EQ(Get("/v1/registry/checkpoint").body, "{\"error\":\"no entries\"}\n");
  EXPECT_EQ(Get("/v1/registry/checkpoint").status, 404);
  auto empty = Get("/v1/registry/entries");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"entries":null,"delegations":[)" + srv.Delegations[0] +
                            R"(],"rollovers":null})" + "\n");
  EXPECT_EQ(Get("/v1/registry/orgs/acme").status, 404);
  auto st = srv.Fold(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, State{});
  auto reserve = srv.Reserve(ctx, *IPPrefix::Parse("fd14:4fbb:fff0::/44"), "nat-region", true);
  ASSERT_FALSE(reserve);
  EXPECT_EQ(reserve.error().text(), "registry: no genesis yet: nothing to reserve in");

  // The genesis and an org, through the route.
  auto g = Post(Genesis());
  ASSERT_EQ(g.status, 200) << g.body;
  signer::AllocatorAppendResp first;
  ASSERT_TRUE(json::Unmarshal(g.body, &first));
  EXPECT_EQ(first.gseq, 0);
  EXPECT_EQ(Post(Genesis()).body, "{\"error\":\"registry: parent-block is genesis only\"}\n");
  std::string org = OrgStatement("org_a", "acme");
  auto o = Post(org);
  ASSERT_EQ(o.status, 200) << o.body;
  signer::AllocatorAppendResp second;
  ASSERT_TRUE(json::Unmarshal(o.body, &second));
  EXPECT_EQ(second.gseq, 1);

  // The entry row holds the envelope byte for byte, its signature decoded.
  auto entry = ParseEntry(second.entry);
  ASSERT_TRUE(entry);
  EXPECT_EQ(Scalar("SELECT encode(envelope, 'escape') FROM registry_entries WHERE gseq = 1"),
            std::string(AsText(second.entry)));
  EXPECT_EQ(Scalar("SELECT encode(allocator_sig, 'hex') FROM registry_entries WHERE gseq = 1"),
            HexEncode(*B64UrlDecode(entry->Env.s)));
  EXPECT_EQ(Scalar("SELECT encode(gprev, 'hex') FROM registry_entries WHERE gseq = 1"),
            HexEncode(*B64UrlDecode(*entry->E.gprev)));

  // The statement route: the co-signed envelope, no trailing newline; a
  // padded hash is unknown.
  const std::string hash = entry->E.statement;
  auto s = Get("/v1/registry/statements/" + hash);
  ASSERT_EQ(s.status, 200);
  auto parsed = ParseStatement(s.body);
  ASSERT_TRUE(parsed) << s.body;
  EXPECT_EQ(parsed->Hash, hash);
  EXPECT_EQ(parsed->Env.sigs->size(), 2u);  // owner and allocator
  EXPECT_NE(s.body.back(), '\n');
  for (const std::string& bad : {hash + "=", std::string("!!"), B64UrlEncode(Bytes(32, 1))}) {
    auto n = Get("/v1/registry/statements/" + bad);
    EXPECT_EQ(n.status, 404) << bad;
    EXPECT_EQ(n.body, "{\"error\":\"no such statement\"}\n");
  }

  // The checkpoint and the org.
  auto cp = Get("/v1/registry/checkpoint");
  EXPECT_EQ(cp.body, R"({"entry":)" + std::string(AsText(second.entry)) + R"(,"delegations":[)" +
                         srv.Delegations[0] + R"(],"rollovers":null})" + "\n");
  auto found = Get("/v1/registry/orgs/acme");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find(R"("head":{"gseq":1,"hash":")" + second.hash + "\"}"),
            std::string::npos)
      << found.body;
  EXPECT_EQ(Get("/v1/registry/orgs/ACME").status, 404);
  EXPECT_EQ(found.headers.Get("Content-Type"), "application/json");

  // Reserve: a dry run appends nothing; the real one is entry 2.
  auto dry = srv.Reserve(ctx, *IPPrefix::Parse("fd14:4fbb:fff0::/44"), "nat-region", true);
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_TRUE(dry->dry_run);
  EXPECT_FALSE(dry->appended);
  EXPECT_EQ(Scalar("SELECT count(*) FROM registry_entries"), "2");
  EXPECT_EQ(
      json::Marshal(dry->statement).find(R"("prefix":"fd14:4fbb:fff0::/44")") != std::string::npos,
      true);
  auto real = srv.Reserve(ctx, *IPPrefix::Parse("fd14:4fbb:fff0::/44"), "nat-region", false);
  ASSERT_TRUE(real) << real.error().text();
  ASSERT_TRUE(real->appended);
  EXPECT_EQ(real->appended->gseq, 2);
  auto twice = srv.Reserve(ctx, *IPPrefix::Parse("fd14:4fbb:fff0::/48"), "nat-region", true);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("registry: reserve refused: "))
      << twice.error().text();
}

TEST_F(RegistryServerTest, SubmitRefusesInOrderBeforeTheSigner) {
  MustSubmit(Genesis());
  struct Case {
    std::string statement, err;  // err: the text, or its beginning when it ends in ": "
  } cases[] = {
      {Next(kTypeReserve, std::string(kOperatorOrg),
            regt::Payload(Reserved{"fd14:1::/48", "nat-region"})),
       "registry: a reserve statement isn't submitted here: the instance operator appends it "
       "(korvel instance registry-reserve)"},
      {Next(kTypeNATAllocation, "org_a", "{}"),
       "registry: nat-allocation statements are off on this registry until agent and mobile ship "
       "a registry fold that knows them (registry.nat_allocations)"},
      // A reserved handle is refused before the product-word rule.
      {OrgStatement("org_k", "korvel"), "registry: handle \"korvel\" is reserved"},
      {OrgStatement("org_w", "www"), "registry: handle \"www\" is reserved"},
      {OrgStatement("org_d", "korvel-dev"),
       "registry: handle \"korvel-dev\" is in Korvel's namespace and isn't one of its own "
       "(registry.own_handles)"},
      {Next(kTypeZone, "org_z", "[1]"), "registry: zone payload: "},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    auto r = srv.Submit(ctx, c.statement);
    ASSERT_FALSE(r) << c.statement;
    if (c.err.ends_with(": "))
      EXPECT_TRUE(r.error().text().starts_with(c.err)) << r.error().text();
    else if (!c.err.empty()) {
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM registry_entries"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM signer_audit WHERE op = 'AllocatorCosign'"), "1");
  // A handle listed in own_handles passes to the signer.
  MustSubmit(OrgStatement("org_o", "korvel-ops"));
  srv.ZoneDomain.clear();
  ZonePayload z{"acme.krvl.net", {"ns1.krvl.net"}, ""};
  auto zone = srv.Submit(ctx, Next(kTypeZone, "org_o", regt::Payload(z)));
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().text(),
            "registry: no org-zone domain is configured: zone statements are refused");
}

// Of two racing statements for one org position the signer seals one; the
// other answers 422 with the signer's text and stores nothing.
TEST_F(RegistryServerTest, RacingSubmitsStoreOne) {
  MustSubmit(Genesis());
  MustSubmit(OrgStatement("org_a", "acme"));
  regt::Log fork = log;  // both open the same new org's chain
  std::string a = OrgStatement("org_r", "racer-a");
  OrgPayload pb;
  pb.handle = "racer-b";
  pb.display_name = "Racer B";
  pb.owner = regt::OwnerOf(fork.OwnerKey("org_r"));
  pb.policy = Policy{1, {pb.owner.kid}};
  std::string b = fork.Next(kTypeOrg, "org_r", regt::Payload(pb), {}, true, false);
  net::Response ra, rb;
  std::thread ta([&] { ra = Post(a); });
  std::thread tb([&] { rb = Post(b); });
  ta.join();
  tb.join();
  ASSERT_NE(ra.status == 200, rb.status == 200) << ra.body << rb.body;
  const net::Response& lost = ra.status == 200 ? rb : ra;
  EXPECT_EQ(lost.status, 422);
  EXPECT_TRUE(lost.body.starts_with("{\"error\":\"signer Allocator")) << lost.body;
  EXPECT_EQ(Scalar("SELECT count(*) FROM registry_entries"), "3");
  EXPECT_EQ(Scalar("SELECT count(*) FROM registry_statements"), "3");
}

// A sealed entry whose storing fails is stored by the retry; when every
// retry fails, the same statement submitted again gets the same entry from
// the signer and the log goes on.
TEST_F(RegistryServerTest, StoringASealedEntryIsRetriedAndResumed) {
  MustSubmit(Genesis());
  Sql("CREATE SEQUENCE fail_entries;"
      "CREATE FUNCTION fail_entry() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN "
      "IF nextval('fail_entries') <= current_setting('korvel.fail_entries')::int THEN "
      "RAISE EXCEPTION 'insert refused for the test'; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER fail_entry BEFORE INSERT ON registry_entries FOR EACH ROW "
      "EXECUTE FUNCTION fail_entry();"
      "ALTER DATABASE " +
      db_->name + " SET korvel.fail_entries = 1;");
  // Pool connections opened from here on see the setting.
  srv.Store->Close();
  auto reopened =
      store::Store::Open(ctx, db_->control_url, {.session_params = store::ControlSession()});
  ASSERT_TRUE(reopened);
  srv.Store = std::make_shared<store::Store>(std::move(*reopened));
  MustSubmit(OrgStatement("org_a", "acme"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM registry_entries"), "2");

  // Now every attempt of the next submit fails: nothing is stored.
  Sql("ALTER SEQUENCE fail_entries RESTART WITH 1;"
      "ALTER DATABASE " +
      db_->name + " SET korvel.fail_entries = 3;");
  srv.Store->Close();
  reopened = store::Store::Open(ctx, db_->control_url, {.session_params = store::ControlSession()});
  ASSERT_TRUE(reopened);
  srv.Store = std::make_shared<store::Store>(std::move(*reopened));
  std::string b = OrgStatement("org_b", "bravo");
  auto failed = srv.Submit(ctx, b);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("insert refused for the test"), std::string::npos)
      << failed.error().text();
  EXPECT_EQ(Scalar("SELECT count(*) FROM registry_entries"), "2");
  EXPECT_EQ(Scalar("SELECT count(*) FROM registry_statements"), "2");
  // The same statement again: the signer answers the entry it sealed.
  auto again = srv.Submit(ctx, b);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->gseq, 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM registry_entries"), "3");
  EXPECT_EQ(Scalar("SELECT count(*) FROM signer_audit WHERE op = 'AllocatorAppend'"), "3");
  // The log goes on at gseq 3.
  auto next = srv.Submit(ctx, OrgStatement("org_c", "charlie"));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->gseq, 3);
  auto st = srv.Fold(ctx);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->head.gseq, 3);
}

// A cancel that comes while a failed store is being tried ends the submit
// with that failure: no further attempt reaches the database. The first
// attempt is held in its insert until the cancel has been made, so the
// cancel falls inside it on every run, however slow the machine. (A cancel
// during the wait itself is the context's: base's Retry tests show it.)
TEST_F(RegistryServerTest, ACancelDuringTheStoreRetryEndsTheSubmit) {
  MustSubmit(Genesis());
  // Sequences are read outside any transaction, so the held insert sees
  // the test's go-ahead at once.
  Sql("CREATE SEQUENCE fail_entries; CREATE SEQUENCE go_ahead;"
      "CREATE FUNCTION fail_entry() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN "
      "PERFORM nextval('fail_entries');"
      "WHILE NOT (SELECT is_called FROM go_ahead) LOOP PERFORM pg_sleep(0.005); END LOOP;"
      "RAISE EXCEPTION 'insert refused for the test'; END $$;"
      "CREATE TRIGGER fail_entry BEFORE INSERT ON registry_entries FOR EACH ROW "
      "EXECUTE FUNCTION fail_entry();");
  auto tried = [&] {
    return std::stoi(
        Scalar("SELECT CASE WHEN is_called THEN last_value ELSE 0 END "
               "FROM fail_entries"));
  };
  auto [cctx, cancel] = ctx.WithCancel();
  Result<signer::AllocatorAppendResp> got;
  std::thread submit([&, c = cctx] { got = srv.Submit(c, OrgStatement("org_a", "acme")); });
  while (tried() == 0) std::this_thread::yield();
  cancel();
  Sql("SELECT nextval('go_ahead')");
  submit.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(tried(), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM registry_entries"), "1");
}

// The org route is served from the cache while the head stays; an append
// replaces it.
TEST_F(RegistryServerTest, TheFoldCacheFollowsTheHead) {
  MustSubmit(Genesis());
  MustSubmit(OrgStatement("org_a", "acme"));
  auto a = srv.folded(ctx);
  auto b = srv.folded(ctx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  MustSubmit(OrgStatement("org_b", "bravo"));
  auto c = srv.folded(ctx);
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  EXPECT_EQ((*c)->head.gseq, 2);
  // A changed zone key folds again.
  srv.ZoneHistory = {"old.example"};
  auto d = srv.folded(ctx);
  ASSERT_TRUE(d);
  EXPECT_NE(d->get(), c->get());
}

TEST_F(RegistryServerTest, EntriesPagesAndBodyLimit) {
  MustSubmit(Genesis());
  for (int i = 0; i < 8; ++i)
    MustSubmit(OrgStatement("org_" + std::to_string(i), "o" + std::to_string(i)));
  auto count = [&](const std::string& q) {
    entriesAnswerForTest page;
    auto r = Get("/v1/registry/entries" + q);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(json::Unmarshal(r.body, &page));
    std::vector<int64_t> gseqs;
    for (const json::RawJson& e : page.entries) gseqs.push_back(ParseEntry(e.text)->E.gseq);
    return gseqs;
  };
  const std::vector<int64_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  for (const char* q :
       {"?limit=0", "?limit=-5", "?limit=5000", "?limit=x", "?from=-3", "?from=x", ""})
    EXPECT_EQ(count(q), all) << q;
  EXPECT_EQ(count("?from=7"), (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(count("?from=2&limit=3"), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(count("?from=9").size(), 0u);

  // Exactly 4 MiB is read (and refused by the parser); one byte more is 400.
  auto at = Post(std::string(kMaxBody, ' '));
  EXPECT_EQ(at.status, 422) << at.body;
  auto over = Post(std::string(kMaxBody + 1, ' '));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"body too large\"}\n");
  net::Request r;
  r.body = std::string(kMaxBody, 'x');
  EXPECT_EQ(readBody(r)->size(), kMaxBody);
  r.body.push_back('x');
  EXPECT_EQ(readBody(r).error().text(), "body too large");
}

TEST(RegistryProposeAllocation, DrawsFreeSlash48sInsideTheBlocks) {
  auto p = [](const char* s) { return *IPPrefix::Parse(s); };
  State one;
  one.parent_blocks = {{p("10.0.0.0/8"), {}}, {p("fd00:1::/64"), {}}, {p("fd00:2::/48"), {}}};
  EXPECT_EQ(ProposeAllocation(one)->String(), "fd00:2::/48");
  one.allocated["fd00:2::/48"] = "org_a";
  EXPECT_EQ(ProposeAllocation(one).error().text(), "registry: no free /48 in any parent block");
  one.parent_blocks.push_back({p("fd00:3::/48"), {p("fd00:3:0:8000::/49")}});
  EXPECT_EQ(ProposeAllocation(one).error().text(), "registry: no free /48 in any parent block");
  one.parent_blocks.push_back({p("fd00:4::/48"), {}});
  EXPECT_EQ(ProposeAllocation(one)->String(), "fd00:4::/48");

  State wide;
  wide.parent_blocks = {{p("fd14:ffff::/16"), {p("fd14:8000::/17")}}};
  for (int i = 0; i < 200; ++i) {
    IPPrefix got = *ProposeAllocation(wide);
    EXPECT_EQ(got.Bits(), 48);
    EXPECT_TRUE(p("fd14::/17").ContainsPrefix(got)) << got.String();
    EXPECT_EQ(got.Masked(), got);
  }
}

}  // namespace
}  // namespace korvel::registry::server
