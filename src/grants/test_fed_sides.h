// Test-only: one control instance of a two-instance federation, as tests
// and benchmarks build it: a database on the scratch cluster, its own
// `korvel signer`, an org created and registered (with its Owner's passkey)
// in a shared loopback registry, a real `korvel control` serving on a
// loopback port, and an in-test Core and Engine over the same database and
// signer. Built and used from one thread.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "auth/approval.h"
#include "auth/testing/authenticator.h"
#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "control/test_control_fixture.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/edge/init_edge.h"
#include "core/org/create.h"
#include "core/registry/registry.h"
#include "core/registry/statements.h"
#include "core/registry/testing/registry_server.h"
#include "core/service/dns_config.h"
#include "grants/docs.h"
#include "grants/engine.h"
#include "grants/federation.h"
#include "grants/home_client.h"
#include "signer/testing/harness.h"
#include "signer/trust/bind_owner.h"
#include "store/conn.h"
#include "store/store.h"
#include "store/testing/fixture.h"
#include "tpm/testing/swtpm.h"

namespace korvel::grants::testing {

struct Side {
  std::optional<store::testing::TestDatabase> db;
  std::unique_ptr<signer::testing::SignerHarness> signer;
  std::unique_ptr<core::Core> core;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<control::testing::ControlProcess> control;
  std::string dir, url, org;

  ~Side() {
    control.reset();
    engine.reset();
    if (core && core->DB) core->DB->Close();
    core.reset();
    signer.reset();
    if (db) (void)store::testing::DropDatabase(*db);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // SQL as the superuser on the side's database.
  Status Sql(const std::string& sql) const {
    auto c = KORVEL_TRY(store::Conn::Connect(Context::Background(), db->admin_url));
    KORVEL_TRY(c->Exec(Context::Background(), sql));
    return Ok();
  }
  // Several statements at once, as the superuser.
  Status Script(const std::string& sql) const {
    auto c = KORVEL_TRY(store::Conn::Connect(Context::Background(), db->admin_url));
    return c->ExecSimple(Context::Background(), sql);
  }
  // One value as text, "<none>" without a row, "<null>" for null.
  std::string Value(const std::string& sql) const {
    auto c = store::Conn::Connect(Context::Background(), db->admin_url);
    if (!c) return c.error().text();
    auto rows = (*c)->Query(Context::Background(), "SELECT (" + sql + ")::text");
    if (!rows) return rows.error().text();
    if (!rows->Next()) return "<none>";
    std::optional<std::string> v;
    if (Status st = rows->Scan(&v); !st) return st.error().text();
    return v.value_or("<null>");
  }
};

// What a side may change: its controller id (a federation of instances
// that tell each other apart needs two), and further members of its
// control's configuration, each with a leading comma.
struct SideOptions {
  std::string controller = "ctl_test";
  std::string more;
};

// Builds the side `name` against the registry and TPM, with owner as the
// org's Owner passkey; the org takes offers from anyone.
inline Status MakeSide(Side& s, std::string_view name, core::testing::FakeRegistry& reg,
                       const tpm::testing::SwTPM& tpm, auth::testing::SoftAuthenticator& owner,
                       const SideOptions& opts = {}) {
  const Context ctx = Context::Background();
  s.db = KORVEL_TRY(store::testing::NewDatabase());
  s.signer = KORVEL_TRY(signer::testing::SignerHarness::Make(s.db->signer_url, tpm));
  s.signer->config.controller_id = opts.controller;
  if (auto init = s.signer->Run({"init"}); init.code != 0)
    return Fail("signer init: " + init.out + init.err);
  KORVEL_TRY(s.signer->Start());
  s.dir = tpm::testing::MakeTempDir("korvel-fed-");
  const int port = control::testing::FreePort();
  s.url = fmt::format("http://127.0.0.1:{}", port);

  s.core = std::make_unique<core::Core>();
  s.core->DB =
      std::make_shared<store::Store>(KORVEL_TRY(store::Store::Open(ctx, s.db->control_url)));
  s.core->Signer = std::make_shared<const signer::Client>(s.signer->Control());
  s.core->ControllerID = opts.controller;
  s.core->URLs = {s.url};
  s.core->Registry = std::make_shared<core::RegistryConfig>();
  s.core->Registry->URL = reg.url;
  s.core->Registry->Root = reg.log.root->Public();
  s.core->DNS = std::make_shared<core::DNSConfig>();
  s.core->DNS->Suffix = "orgs.example.test";  // the registry's zone statement needs one
  KORVEL_TRY(core::Init(*s.core, ctx));
  core::InitEdge(*s.core);
  s.engine = std::make_unique<Engine>(*s.core);

  core::OrgInfo made = KORVEL_TRY(core::CreateOrg(
      *s.core, ctx,
      core::CreateOrgReq{.handle = fmt::format("fed-{}", name), .Actor = "operator:local"}));
  s.org = made.id;
  KORVEL_TRY(
      s.Sql(fmt::format("INSERT INTO users (id, display_name, ident, home_org) VALUES "
                        "('usr_owner', 'Owner', 'owner', '{}')",
                        s.org)));
  signer::BindOwnerResp bound;
  KORVEL_TRY(s.core->Signer->Call(
      ctx, "BindOwner",
      signer::BindOwnerReq{.org = ParsedOrg(s.org),
                           .body = signer::OwnerBody({.org = s.org,
                                                      .user = "usr_owner",
                                                      .credential_id = owner.credential_id(),
                                                      .public_key = owner.CoseKey(),
                                                      .admin_kid = "kadmin"})},
      &bound));
  core::OwnerApprovalReq filed =
      KORVEL_TRY(core::RegisterOrg(*s.core, ctx, ParsedOrg(s.org), "user:usr_owner"));
  const std::string& rp = s.signer->config.rp.id;
  std::string assertion = owner.Assert(auth::ApprovalChallenge(filed.approval),
                                       {.origin = "https://" + rp}, {.rp_id = rp});
  KORVEL_TRY(
      s.Sql(fmt::format("UPDATE approvals SET state = 'approved', decided_at = now(), "
                        "decision = convert_to($a${}$a$, 'UTF8') WHERE id = '{}'",
                        assertion, filed.approval.id)));
  KORVEL_TRY(
      core::FinishStatements(*s.core, ctx, ParsedOrg(s.org), filed.approval.id, "user:usr_owner"));
  KORVEL_TRY(
      s.Sql(fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', "
                        "'grant_intake', '\"anyone\"')",
                        s.org)));

  std::string cfg =
      fmt::format(R"({{"db_url_env": "{}", "controller_id": "{}", "listen": "127.0.0.1:{}",)"
                  R"( "urls": ["{}"], "admin_socket": "{}/admin.sock", "signer_socket": "{}",)"
                  R"( "registry_url": "{}", "registry_root": "{}", "registry_delegations": {}{}}})",
                  control::testing::kDBEnv, opts.controller, port, s.url, s.dir,
                  s.signer->config.socket, reg.url, B64UrlEncode(reg.log.root->Public().Raw),
                  json::Marshal(reg.log.delegations), opts.more);
  KORVEL_TRY(WriteFileDurable(s.dir + "/control.json", cfg, 0600));
  s.control = control::testing::ControlProcess::Start(
      s.dir + "/control.json", s.dir, {{control::testing::kDBEnv, s.db->control_url}});
  if (!s.control->WaitLine(fmt::format("korvel control {}: device API on", opts.controller)))
    return Fail("korvel control: " + s.control->Err());
  return Ok();
}

// A signed offer of the tag "web" on port 22 from one side's org to another org.
inline Result<Parsed> SignedOffer(const Side& from, std::string_view to) {
  const Time t = from.engine->fed().Now();
  return from.engine->docs().sign(Context::Background(),
                                  Doc{.kind = "offer",
                                      .id = NewID("grt"),
                                      .seq = 1,
                                      .author = from.org,
                                      .grantor = from.org,
                                      .grantee = std::string(to),
                                      .resources = {.groups = {"web"}},
                                      .grantee_groups = {std::string(kPartnerPicks)},
                                      .ports = {{"22", "tcp"}},
                                      .not_after = DocTime(t + std::chrono::hours(720)),
                                      .urls = from.core->URLs,
                                      .ts = DocTime(t)});
}

// The next document of the grant as side s holds it, by s's org, signed.
inline Result<Parsed> SignedNext(const Side& s, std::string_view id, std::string_view kind) {
  const Context ctx = Context::Background();
  std::optional<Held> held;
  KORVEL_TRY(s.core->DB->InOrg(ctx, s.org, [&](store::Tx& tx) -> Status {
    held = KORVEL_TRY(s.engine->docs().loadChain(ctx, tx, id));
    return Ok();
  }));
  if (!held) return Fail(fmt::format("{} holds no grant {}", s.org, id));
  Doc d = held->chain.Offer;
  d.kind = std::string(kind);
  d.seq = held->chain.Seq + 1;
  d.prev = held->chain.LastHash;
  d.author = s.org;
  d.urls = s.core->URLs;
  d.ts = DocTime(s.engine->fed().Now());
  if (kind == "accept") d.ca_sha = s.Value("SELECT ca_sha FROM cas WHERE state = 'active'");
  return s.engine->docs().sign(ctx, d);
}

// Offer from `from` to `to`, accepted by `to` and activated by `from`'s
// answer, taken in at `to`: the offer.
inline Result<Parsed> ActiveGrant(const Side& from, const Side& to) {
  const Context ctx = Context::Background();
  Parsed offer = KORVEL_TRY(SignedOffer(from, to.org));
  KORVEL_TRY(from.engine->docs().recordThen(ctx, ParsedOrg(from.org), offer, "user:usr_owner"));
  KORVEL_TRY(from.engine->docs().deliver(ctx, ParsedOrg(from.org), to.org, offer).err);
  Parsed accept = KORVEL_TRY(SignedNext(to, offer.Doc.id, "accept"));
  KORVEL_TRY(to.engine->docs().recordThen(ctx, ParsedOrg(to.org), accept, "user:usr_owner"));
  Sent back = to.engine->docs().deliverDoc(ctx, ParsedOrg(to.org), from.org, accept);
  KORVEL_TRY(back.err);
  if (!back.answer) return Fail("no answer");
  Parsed refresh = KORVEL_TRY(Parse(back.answer->doc));
  KORVEL_TRY(
      to.engine->docs().receive(ctx, ParsedOrg(to.org), from.org, refresh, back.answer->trust));
  return offer;
}

}  // namespace korvel::grants::testing
