// Test-only: two orgs on one control instance, each created with its
// anchor, CA and trust document by the real signer of the suite, both
// registered (with their Owner's passkey) in a loopback registry whose
// controller URL is a loopback server carrying the grants engine's routes.
// So every delivery between them goes over HTTP through VerifyFed and
// receive. The orgs, the registry and the server live for the suite; each
// test gets a fresh Core and Engine. Used from a test's own thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/approval.h"
#include "auth/testing/authenticator.h"
#include "base/grant_doc_kind.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/edge/init_edge.h"
#include "core/org/create.h"
#include "core/org/test_org_fixture.h"
#include "core/org/test_org_signer.h"
#include "core/ports/testing/integrations.h"
#include "core/registry/registry.h"
#include "core/registry/statements.h"
#include "core/registry/testing/registry_server.h"
#include "core/service/dns_config.h"
#include "grants/docs.h"
#include "grants/engine.h"
#include "grants/federation.h"
#include "grants/home_client.h"
#include "grants/test_home_client_probe.h"
#include "net/server.h"
#include "protocol/testing/signers.h"
#include "signer/trust/bind_owner.h"

namespace korvel::grants::testing {

// What the bad peer (org c's controller) answers.
struct BadAnswer {
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds delay{0};
};

// An org fixture with one signer for the suite.
class GrantsFixture : public core::testing::OrgFixture {
 protected:
  core::testing::SignerPart live_signer{*this, core,
                                        core::testing::SignerPart::Installation::kSuite};

  static void TearDownTestSuite() {
    // Each suite has its own database: its orgs go with it.
    a_.clear(), b_.clear(), c_.clear();
    server_.reset();
    bad_.reset();
    registry_.reset();
    reg_.reset();
    OrgFixture::TearDownTestSuite();
  }

  void SetUp() override {
    OrgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
    if (HasFatalFailure()) return;
    if (!server_) {
      server_ = std::make_unique<net::HttpServer>(net::ServerOptions{}, [](const net::Request& r) {
        std::lock_guard lock(mu_);
        return handler_ ? handler_(r) : net::MakeResponse(503, "text/plain", "no engine\n");
      });
      auto port = server_->ListenTcp("127.0.0.1:0");
      ASSERT_TRUE(port) << port.error().text();
      url_ = fmt::format("http://127.0.0.1:{}/", *port);  // the trailing slash is cut by peerURL
      bad_ = std::make_unique<net::HttpServer>(net::ServerOptions{}, [](const net::Request&) {
        ++bad_hits;
        BadAnswer a;
        {
          std::lock_guard lock(mu_);
          a = bad_answer;
        }
        if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
        net::Response r = net::MakeResponse(a.status, "application/json", a.body);
        if (a.status == 302) r.headers.Set("Location", "http://127.0.0.1:1/elsewhere");
        return r;
      });
      auto bad_port = bad_->ListenTcp("127.0.0.1:0");
      ASSERT_TRUE(bad_port) << bad_port.error().text();
      bad_url_ = fmt::format("http://127.0.0.1:{}//", *bad_port);
      reg_ = std::make_unique<core::testing::FakeRegistry>();
      // The config keeps the delegations and the fold the syncs verified:
      // one for the suite, like the held copy.
      registry_ = std::make_shared<core::RegistryConfig>();
      registry_->URL = reg_->url;
      registry_->Root = reg_->log.root->Public();
    }
    core.URLs = {url_};
    core.Registry = registry_;
    core.DNS = std::make_shared<core::DNSConfig>();
    core.DNS->Suffix = "orgs.example.test";
    Status init = core::Init(core, ctx);
    ASSERT_TRUE(init) << init.error().text();
    core::InitEdge(core);
    engine = std::make_unique<Engine>(core);
    engine->fed().Now = [this] { return clock ? *clock : core::Clock(core); };
    {
      std::lock_guard lock(mu_);
      handler_ = engine->Handler();
    }
    if (a_.empty()) {
      Sql("DELETE FROM registry_entries; DELETE FROM registry_statements");
      reg_->Genesis(false);
      a_ = Registered("ga");
      b_ = Registered("gb");
      core.URLs = {bad_url_};
      c_ = Registered("gc");
      core.URLs = {url_};
      ASSERT_FALSE(HasFatalFailure());
    }
    a = a_;
    b = b_;
    c = c_;
    SetBad({});
    bad_hits = 0;
    Sql("DELETE FROM grant_docs; DELETE FROM grants; DELETE FROM grant_denied; "
        "DELETE FROM fed_peers; DELETE FROM partner_cas; DELETE FROM grant_intake_allow");
    Intake(ParsedOrg(a), "anyone");
    Intake(ParsedOrg(b), "anyone");
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      handler_ = nullptr;
    }
    engine.reset();
    OrgFixture::TearDown();
  }

  void Intake(const OrgID& org, std::string_view mode) {
    Sql(fmt::format(
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{0}', 'grant_intake', '\"{1}\"') "
        "ON CONFLICT (org_id, key) DO UPDATE SET value = EXCLUDED.value",
        org.Text(), mode));
  }

  // A signed offer of the tag "web" from grantor to grantee, not recorded.
  Parsed SignedOffer(const std::string& grantor, const std::string& grantee,
                     Duration life = std::chrono::hours(720)) {
    const Time t = engine->fed().Now();
    Doc d{.kind = "offer",
          .id = NewID("grt"),
          .seq = 1,
          .author = grantor,
          .grantor = grantor,
          .grantee = grantee,
          .resources = {.groups = {"web"}},
          .grantee_groups = {std::string(kPartnerPicks)},
          .ports = {{"443", "tcp"}},
          .not_after = DocTime(t + std::chrono::duration_cast<std::chrono::microseconds>(life)),
          .urls = core.URLs,
          .visibility = "unlisted",
          .ts = DocTime(t)};
    auto p = engine->docs().sign(ctx, d);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : Parsed{};
  }
  // The next document of the held chain of org, by org, signed.
  Parsed SignedNext(const OrgID& org, const Parsed& offer, GrantDocKind kind) {
    std::optional<Held> held;
    InOrg(org, [&](store::Tx& tx) {
      auto h = engine->docs().loadChain(ctx, tx, offer.Doc.id);
      ASSERT_TRUE(h) << h.error().text();
      held = *h;
    });
    EXPECT_TRUE(held) << "no chain of " << offer.Doc.id << " at " << org.Text();
    if (!held) return {};
    Doc d = held->chain.Offer;
    d.kind = Text(kind);
    d.seq = held->chain.Seq + 1;
    d.prev = held->chain.LastHash;
    d.author = org.Text();
    d.urls = core.URLs;
    d.ts = DocTime(engine->fed().Now());
    if (kind == GrantDocKind::kAccept) d.ca_sha = ActiveCA(org);
    if (kind == GrantDocKind::kRevoke) d.not_after = d.ts;
    auto p = engine->docs().sign(ctx, d);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : Parsed{};
  }
  std::string ActiveCA(const OrgID& org) {
    return Value(
        fmt::format("SELECT ca_sha FROM cas WHERE org_id = '{}' AND state = 'active'", org.Text()));
  }
  std::string Row(const OrgID& org, const std::string& id, const std::string& expr) {
    return Value(fmt::format(
        "SELECT coalesce(({}), '') FROM grants WHERE org_id = '{}' AND id = '{}' UNION ALL SELECT "
        "'<none>' LIMIT 1",
        expr, org.Text(), id));
  }
  int64_t Count(const std::string& sql) { return std::stoll(Value(sql)); }

  // A person whose home is org, with a device key known on this instance.
  struct HomePerson {
    std::string user, kid;
    std::shared_ptr<protocol::Signer> key;
  };
  HomePerson NewHomePerson(const OrgID& org) {
    auto key = protocol::testing::RandomEd25519();
    HomePerson p{.user = NewID("usr"), .kid = key->Public().Kid()};
    Sql(fmt::format(
        "INSERT INTO users (id, display_name, home_org, ident) VALUES ('{0}', 'P', '{1}', "
        "'{0}@home.test');"
        "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{2}', 'ed25519', '\\x{3}')",
        p.user, org.Text(), p.kid, HexEncode(key->Public().Raw)));
    p.key = std::move(key);
    return p;
  }
  // Home answers checked by the engine's shared verifier; the back-off
  // waits recorded instead of waited, and the alarms' kinds recorded.
  void RecordHomeAsks() {
    engine->home().SetVerifier(std::make_shared<SharedHomeVerifier>(engine->home()));
    Probe(engine->home()).SetHomeAfter([this](const Context&, Duration d) -> Status {
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      return Ok();
    });
    core::ports::testing::FakeIntegrations(core).Alarm =
        [this](const Context&, const std::optional<OrgID>&, std::string_view kind,
               std::string_view) { alarms.push_back(std::string(kind)); };
  }
  std::vector<int64_t> waits;
  std::vector<std::string> alarms;

  static core::testing::FakeRegistry& Registry() { return *reg_; }
  static void SetBad(BadAnswer a) {
    std::lock_guard lock(mu_);
    bad_answer = std::move(a);
  }
  static inline std::atomic<int> bad_hits = 0;

  std::unique_ptr<Engine> engine;
  std::optional<Time> clock;  // the engine clock; none: the core's
  std::string a, b;           // the suite's two registered orgs
  std::string c;              // a registered org whose controller is the bad peer

 private:
  // An org with an Owner, registered with its org, allocation, CA,
  // controller and zone statements.
  std::string Registered(std::string_view prefix) {
    auto made = core::CreateOrg(core, ctx,
                                core::CreateOrgReq{.handle = fmt::format("{}-{}", prefix, Serial()),
                                                   .Actor = "operator:local"});
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return "";
    std::string org = made->id;
    signer::BindOwnerResp bound;
    Status st = core.Signer->Call(
        ctx, "BindOwner",
        signer::BindOwnerReq{.org = ParsedOrg(org),
                             .body = signer::OwnerBody({.org = org,
                                                        .user = NewUser(org),
                                                        .credential_id = owner_.credential_id(),
                                                        .public_key = owner_.CoseKey(),
                                                        .admin_kid = "kadmin"})},
        &bound);
    EXPECT_TRUE(st) << st.error().text();
    auto filed = core::RegisterOrg(core, ctx, ParsedOrg(org), "user:u1");
    EXPECT_TRUE(filed) << filed.error().text();
    if (!filed) return "";
    const std::string& rp = live_signer.h->config.rp.id;
    std::string assertion = owner_.Assert(auth::ApprovalChallenge(filed->approval),
                                          {.origin = "https://" + rp}, {.rp_id = rp});
    Sql(
        fmt::format("UPDATE approvals SET state = 'approved', decided_at = now(), "
                    "decision = convert_to($a${}$a$, 'UTF8') WHERE id = '{}'",
                    assertion, filed->approval.id));
    auto n = core::FinishStatements(core, ctx, ParsedOrg(org), filed->approval.id, "user:u1");
    EXPECT_TRUE(n) << n.error().text();
    return org;
  }

  static inline std::unique_ptr<net::HttpServer> server_;
  static inline std::unique_ptr<core::testing::FakeRegistry> reg_;
  static inline std::shared_ptr<core::RegistryConfig> registry_;
  static inline std::string url_;
  static inline std::mutex mu_;
  static inline net::Handler handler_;  // guarded by mu_
  static inline std::string a_, b_, c_;
  static inline std::unique_ptr<net::HttpServer> bad_;
  static inline std::string bad_url_;
  static inline BadAnswer bad_answer;  // guarded by mu_
  static inline auth::testing::SoftAuthenticator owner_{"ES256"};
};

}  // namespace korvel::grants::testing
