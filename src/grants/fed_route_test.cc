// Two real `korvel control` processes, each with its own database and its
// own `korvel signer`, and one loopback registry naming an org of each. The
// test process writes documents as either org over that side's store and
// signer; every delivery lands on the other process's /v1/fed/ routes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "auth/approval.h"
#include "auth/testing/authenticator.h"
#include "base/json.h"
#include "control/test_control_fixture.h"
#include "core/core.h"
#include "core/edge/init_edge.h"
#include "core/org/create.h"
#include "core/registry/registry.h"
#include "core/registry/statements.h"
#include "core/registry/testing/registry_server.h"
#include "grants/engine.h"
#include "net/client.h"
#include "signer/testing/harness.h"
#include "signer/tpm/testing/swtpm.h"
#include "signer/trust/bind_owner.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace korvel::grants {
namespace fed_route_test {

using control::testing::ControlProcess;

// A loopback port free at the time of asking.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// One control instance: its database, signer, registered org and process,
// and an in-test Core and Engine over the same database and signer.
struct Side {
  std::optional<store::testing::TestDatabase> db;
  std::unique_ptr<signer::testing::SignerHarness> signer;
  std::unique_ptr<core::Core> core;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<ControlProcess> control;
  std::string dir, url, org, handle;
};

class FedRoutes : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    for (Side* s : {&one_, &two_}) {
      s->control.reset();
      s->engine.reset();
      if (s->core && s->core->DB) s->core->DB->Close();
      s->core.reset();
      s->signer.reset();
      if (s->db) (void)store::testing::DropDatabase(*s->db);
      std::error_code ec;
      if (!s->dir.empty()) std::filesystem::remove_all(s->dir, ec);
    }
    reg_.reset();
    tpm_.reset();
  }

  void SetUp() override {
    KORVEL_REQUIRE_PG();
    if (ready_) return;
    auto t = signer::testing::SwTPM::Start();
    ASSERT_TRUE(t) << t.error().text();
    tpm_ = std::move(*t);
    reg_ = std::make_unique<core::testing::FakeRegistry>();
    reg_->Genesis(false);
    Make(one_, "one");
    ASSERT_FALSE(HasFatalFailure());
    Make(two_, "two");
    ASSERT_FALSE(HasFatalFailure());
    ready_ = true;
  }

  void Make(Side& s, std::string_view name) {
    auto d = store::testing::NewDatabase();
    ASSERT_TRUE(d) << d.error().text();
    s.db = *d;
    auto h = signer::testing::SignerHarness::Make(s.db->signer_url, *tpm_);
    ASSERT_TRUE(h) << h.error().text();
    s.signer = std::move(*h);
    auto init = s.signer->Run({"init"});
    ASSERT_EQ(init.code, 0) << init.out << init.err;
    ASSERT_TRUE(s.signer->Start());
    s.dir = signer::testing::MakeTempDir("korvel-fed-");
    int port = FreePort();
    s.url = fmt::format("http://127.0.0.1:{}", port);

    const Context ctx = Context::Background();
    s.core = std::make_unique<core::Core>();
    auto st = store::Store::Open(ctx, s.db->control_url);
    ASSERT_TRUE(st) << st.error().text();
    s.core->DB = std::make_shared<store::Store>(std::move(*st));
    s.core->Signer = std::make_shared<const signer::Client>(s.signer->Control());
    s.core->ControllerID = "ctl_test";
    s.core->URLs = {s.url};
    s.core->Registry = std::make_shared<core::RegistryConfig>();
    s.core->Registry->URL = reg_->url;
    s.core->Registry->Root = reg_->log.root->Public();
    s.core->DNS = std::make_shared<core::DNSConfig>();
    s.core->DNS->Suffix = "orgs.example.test";  // the registry's zone statement needs one
    ASSERT_TRUE(core::Init(*s.core, ctx));
    core::InitEdge(*s.core);
    s.engine = std::make_unique<Engine>();
    s.engine->Core = s.core.get();

    auto made = core::CreateOrg(
        *s.core, ctx,
        core::CreateOrgReq{.handle = fmt::format("fed-{}", name), .Actor = "operator:local"});
    ASSERT_TRUE(made) << made.error().text();
    s.org = made->id;
    s.handle = made->handle;
    Sql(s, fmt::format("INSERT INTO users (id, display_name, ident, home_org) VALUES "
                       "('usr_owner', 'Owner', 'owner', '{}')",
                       s.org));
    signer::BindOwnerResp bound;
    Status bind = s.core->Signer->Call(
        ctx, "BindOwner",
        signer::BindOwnerReq{.org = s.org,
                             .body = signer::OwnerBody({.org = s.org,
                                                        .user = "usr_owner",
                                                        .credential_id = owner_.credential_id(),
                                                        .public_key = owner_.CoseKey(),
                                                        .admin_kid = "kadmin"})},
        &bound);
    ASSERT_TRUE(bind) << bind.error().text();
    auto filed = core::RegisterOrg(*s.core, ctx, s.org, "user:usr_owner");
    ASSERT_TRUE(filed) << filed.error().text();
    const std::string& rp = s.signer->config.rp.id;
    std::string assertion = owner_.Assert(auth::ApprovalChallenge(filed->approval),
                                          {.origin = "https://" + rp}, {.rp_id = rp});
    Sql(s, fmt::format("UPDATE approvals SET state = 'approved', decided_at = now(), decision = "
                       "convert_to($a${}$a$, 'UTF8') WHERE id = '{}'",
                       assertion, filed->approval.id));
    auto n = core::FinishStatements(*s.core, ctx, s.org, filed->approval.id, "user:usr_owner");
    ASSERT_TRUE(n) << n.error().text();
    Sql(s, fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', "
                       "'grant_intake', '\"anyone\"')",
                       s.org));

    std::string cfg = fmt::format(
        R"({{"db_url_env": "{}", "controller_id": "ctl_test", "listen": "127.0.0.1:{}",)"
        R"( "urls": ["{}"], "admin_socket": "{}/admin.sock", "signer_socket": "{}",)"
        R"( "registry_url": "{}", "registry_root": "{}", "registry_delegations": {}}})",
        control::testing::kDBEnv, port, s.url, s.dir, s.signer->config.socket, reg_->url,
        B64UrlEncode(reg_->log.root->Public().Raw), json::Marshal(reg_->log.delegations));
    ASSERT_TRUE(WriteFileDurable(s.dir + "/control.json", cfg, 0600));
    s.control = ControlProcess::Start(s.dir + "/control.json", s.dir,
                                      {{control::testing::kDBEnv, s.db->control_url}});
    ASSERT_TRUE(s.control->WaitLine("korvel control ctl_test: device API on")) << s.control->Err();
  }

  static void Sql(const Side& s, const std::string& sql) {
    auto c = store::Conn::Connect(Context::Background(), s.db->admin_url);
    ASSERT_TRUE(c) << c.error().text();
    auto done = (*c)->Exec(Context::Background(), sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }
  static std::string Value(const Side& s, const std::string& sql) {
    auto c = store::Conn::Connect(Context::Background(), s.db->admin_url);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return "";
    auto rows = (*c)->Query(Context::Background(), "SELECT (" + sql + ")::text");
    EXPECT_TRUE(rows) << sql << ": " << rows.error().text();
    if (!rows || !rows->Next()) return "<none>";
    std::optional<std::string> v;
    EXPECT_TRUE(rows->Scan(&v));
    return v.value_or("<null>");
  }

  net::Response Post(const Side& s, const std::string& path, const std::string& body,
                     std::string method = "POST") {
    net::HttpClient hc({.base_url = s.url});
    auto got = hc.Do(ctx, {.method = method, .path = path, .body = body});
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : net::Response{.status = 0};
  }

  Parsed Offer(const Side& from, const Side& to) {
    const Time t = from.engine->now();
    auto p = from.engine->sign(ctx, Doc{.kind = "offer",
                                        .id = NewID("grt"),
                                        .seq = 1,
                                        .author = from.org,
                                        .grantor = from.org,
                                        .grantee = to.org,
                                        .resources = {.groups = {"web"}},
                                        .grantee_groups = {std::string(kPartnerPicks)},
                                        .ports = {{"22", "tcp"}},
                                        .not_after = DocTime(t + std::chrono::hours(720)),
                                        .urls = from.core->URLs,
                                        .ts = DocTime(t)});
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : Parsed{};
  }

  const Context ctx = Context::Background();
  static inline bool ready_ = false;
  static inline std::unique_ptr<signer::testing::SwTPM> tpm_;
  static inline std::unique_ptr<core::testing::FakeRegistry> reg_;
  static inline auth::testing::SoftAuthenticator owner_;
  static inline Side one_, two_;
};

// Offer, accept and activation across the two processes: each copy ends
// "active" at seq 3, the grantee's through the refresh carried back.
TEST_F(FedRoutes, OfferAcceptActivateBetweenProcesses) {
  Parsed offer = Offer(one_, two_);
  ASSERT_TRUE(one_.engine->recordThen(ctx, one_.org, offer, "user:usr_owner"));
  Sent s = one_.engine->deliver(ctx, one_.org, two_.org, offer);
  ASSERT_TRUE(s.err) << s.err.error().text();
  EXPECT_EQ(s.answer->state, "offered");
  const std::string& id = offer.Doc.id;
  EXPECT_EQ(Value(two_, "SELECT my_role || ' ' || state FROM grants WHERE id = '" + id + "'"),
            "grantee offered");

  std::optional<Held> held;
  ASSERT_TRUE(two_.core->DB->InOrg(ctx, two_.org, [&](store::Tx& tx) -> Status {
    held = KORVEL_TRY(two_.engine->loadChain(ctx, tx, id));
    return Ok();
  }));
  ASSERT_TRUE(held);
  Doc a = held->chain.Offer;
  a.kind = "accept";
  a.seq = 2;
  a.prev = held->chain.LastHash;
  a.author = two_.org;
  a.ca_sha = Value(two_, "SELECT ca_sha FROM cas WHERE state = 'active'");
  a.urls = two_.core->URLs;
  a.ts = DocTime(two_.engine->now());
  auto accept = two_.engine->sign(ctx, a);
  ASSERT_TRUE(accept) << accept.error().text();
  ASSERT_TRUE(two_.engine->recordThen(ctx, two_.org, *accept, "user:usr_owner"));
  Sent back = two_.engine->deliverDoc(ctx, two_.org, one_.org, *accept);
  ASSERT_TRUE(back.err) << back.err.error().text();
  ASSERT_EQ(back.answer->state, "active");
  auto refresh = Parse(back.answer->doc);
  ASSERT_TRUE(refresh) << refresh.error().text();
  auto in = two_.engine->receive(ctx, two_.org, one_.org, *refresh, back.answer->trust);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(Value(one_, "SELECT state || ' ' || seq FROM grants WHERE id = '" + id + "'"),
            "active 3");
  EXPECT_EQ(Value(two_, "SELECT state || ' ' || seq FROM grants WHERE id = '" + id + "'"),
            "active 3");
  EXPECT_EQ(
      Value(one_, "SELECT count(*)::text FROM fed_peers WHERE foreign_org = '" + two_.org + "'"),
      "1");

  // "list" answers the documents shared with the asker.
  auto env = one_.engine->fedEnvelope(ctx, one_.org, two_.org, "list", {});
  ASSERT_TRUE(env) << env.error().text();
  net::Response listed = Post(two_, "/v1/fed/" + two_.org + "/grants", env->first);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body.find(R"({"docs":[{"tv":1,"p":"grant")"), 0u) << listed.body;
}

// The route's own answers: envelope failures 401, a body of 65,537 bytes
// included; a replayed request 403; the bundle of an org held and of one
// that isn't.
TEST_F(FedRoutes, RouteAnswers) {
  const std::string grants = "/v1/fed/" + two_.org + "/grants";
  for (const std::string& body : {std::string("{}"), std::string(65537, 'x')}) {
    net::Response r = Post(two_, grants, body);
    EXPECT_EQ(r.status, 401) << r.body.substr(0, 100);
  }
  net::Response junk = Post(two_, grants, "{}");
  EXPECT_EQ(junk.body, "{\"state\":\"\",\"error\":\"unauthenticated\"}\n");
  EXPECT_EQ(junk.headers.Get("Content-Type"), "application/json");

  auto env = one_.engine->fedEnvelope(ctx, one_.org, two_.org, "nothing", {});
  ASSERT_TRUE(env) << env.error().text();
  net::Response op = Post(two_, grants, env->first);
  EXPECT_EQ(op.status, 400);
  EXPECT_EQ(op.body, "{\"state\":\"\",\"error\":\"op\"}\n");
  net::Response replay = Post(two_, grants, env->first);
  EXPECT_EQ(replay.status, 403);
  EXPECT_NE(replay.body.find("nonce seen"), std::string::npos) << replay.body;

  net::Response bundle = Post(two_, "/v1/fed/" + two_.org + "/bundle", "", "GET");
  EXPECT_EQ(bundle.status, 200);
  EXPECT_NE(bundle.body.find(R"("state":"active")"), std::string::npos) << bundle.body;
  EXPECT_NE(bundle.body.find(R"("proof":)"), std::string::npos) << bundle.body;
  net::Response unknown = Post(two_, "/v1/fed/org_unknown/bundle", "", "GET");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"state\":\"\",\"error\":\"unknown org\"}\n");
}

}  // namespace fed_route_test
}  // namespace korvel::grants
