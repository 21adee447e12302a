#include "control/serve.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "adminapi/allocator.h"
#include "adminapi/grant_service.h"
#include "adminapi/routes.h"
#include "adminapi/server.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/ids.h"
#include "base/interrupt.h"
#include "base/version.h"
#include "bugwatch/reader.h"
#include "control/agentinstall.h"
#include "control/alarms.h"
#include "control/alertsink.h"
#include "control/buggithub.h"
#include "control/bugservice.h"
#include "control/bugwatch.h"
#include "control/channels.h"
#include "control/console.h"
#include "control/dnsauth.h"
#include "control/dnsclient.h"
#include "control/edgegate.h"
#include "control/escrowlister.h"
#include "control/importservice.h"
#include "control/jobrunner.h"
#include "control/localfed.h"
#include "control/mirror.h"
#include "control/registryserver.h"
#include "control/rings.h"
#include "control/scheduler.h"
#include "control/sitenode.h"
#include "control/tlsissuer.h"
#include "control/tpmroots.h"
#include "control/vaultcopy.h"
#include "core/access/init_access.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/fleet/installlines.h"
#include "core/home/homesource.h"
#include "core/people/legal.h"
#include "core/ports/integrations.h"
#include "core/ports/jobs.h"
#include "core/ports/releases.h"
#include "core/ports/sitenode_release.h"
#include "core/release/failures.h"
#include "deviceapi/hub.h"
#include "deviceapi/server.h"
#include "dnsauth/server.h"
#include "edge/placement/views.h"
#include "grants/engine.h"
#include "grants/home_federation.h"
#include "importv0/render.h"
#include "names/publisher.h"
#include "net/http.h"
#include "net/server.h"
#include "release/gate.h"
#include "release/sitenode_gate.h"
#include "signer/rpc/client.h"
#include "store/migrate.h"
#include "store/store.h"

namespace korvel::control {
namespace serve {

void Print(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// What --help adds below the flags: a second control on the same database
// and signer works only when the shared settings agree and the endpoints
// differ.
constexpr std::string_view kSecondControl =
    "A second control beside this one serves the same orgs: its config names the same\n"
    "controller_id, the same database (db_url_env, migrate_url_env), the same signer_socket\n"
    "(one signer for every control) and the same urls, whose first is the one front before\n"
    "every control's listeners; it has a listen, an admin_socket and an admin_listen of its\n"
    "own. A machine enrolled at one checks in at any, a watch wakes on either, a replayed\n"
    "request is refused by both.\n"
    "Check-ins are bounded by the one signer, however many controls run.\n";

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// "<section>: <component> isn't part of this build".
Error NotInBuild(std::string_view section, std::string_view component) {
  return Error::New(fmt::format("{}: {} isn't part of this build", section, component));
}

// Go's %v of a list of strings: "[a b c]".
std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

// The address a TCP listener is reached at: its host (every address when
// empty) and the port it bound.
std::string BoundAddr(std::string_view listen, uint16_t port) {
  auto hp = net::SplitHostPort(listen);
  std::string host = hp ? hp->first : "";
  if (host.empty()) host = "::";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}:{}", host, port);
}

// Every caller of the admin socket is the instance operator, so the path must
// be ours to replace: a socket left by an earlier run is, anything else at
// that path (a regular file, a directory) is refused and left alone.
Status CheckSocketPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(fmt::format("admin socket {}: {}", path, std::strerror(errno)));
  }
  if (!S_ISSOCK(st.st_mode))
    return Fail(fmt::format("admin socket {}: a file that is not a socket stands there", path));
  return Ok();
}

Result<Bytes> RegistryRoot(std::string_view text) {
  std::optional<Bytes> root = B64UrlDecode(text);
  if (!root || root->size() != 32)
    return Fail("registry_root must be a base64url Ed25519 public key");
  return std::move(*root);
}

std::vector<Bytes> BytesOf(const std::vector<std::string>& docs) {
  std::vector<Bytes> out;
  out.reserve(docs.size());
  for (const std::string& d : docs) out.push_back(ToBytes(d));
  return out;
}

// Steps 6 to 10 of the start-up: Core's settings from the configuration,
// then its set-up.
Status BuildCore(const Context& ctx, std::FILE* log, const Config& cfg, core::Core& c) {
  if (cfg.edge) {
    const EdgeSection& e = *cfg.edge;
    bool digest = e.image.size() == 71 && e.image.starts_with("sha256:") &&
                  IsLowerHex(std::string_view(e.image).substr(7));
    if (e.operator_org.empty() || !digest)
      return Fail("edge needs operator_org and an image digest (sha256:<64 hex>)");
    c.EdgeOrg = e.operator_org;
    c.EdgeProbe = e.probe;
  }

  if (cfg.rp) c.Access.RP = *cfg.rp;
  Result<core::ConsoleOrigins> console = consoleConfig(cfg);
  if (!console) return Fail(console.error());
  c.Access.Console = std::move(*console);
  if (cfg.self_serve) c.Access.SelfServe = std::make_shared<const core::SelfServe>(*cfg.self_serve);
  c.Access.InviteV2 = cfg.invite_v2;
  Result<std::vector<Bytes>> roots = loadTPMRoots(cfg);
  if (!roots) return Fail(roots.error());
  c.Access.TPMRoots = std::move(*roots);
  c.Access.SameTPMChain = cfg.same_tpm_chain;

  if (cfg.bugs)
    c.Bugs = {.SubmitEnabled = cfg.bugs->submit_enabled,
              .WatchEnabled = cfg.bugs->watch_enabled,
              .PerUserPerDay = cfg.bugs->per_user_per_day,
              .PerOrgPerDay = cfg.bugs->per_org_per_day,
              .PerDay = cfg.bugs->per_day};
  KORVEL_TRY(applyAlarms(cfg, c));

  if (cfg.legal) {
    auto pin = std::make_shared<core::LegalPin>(*cfg.legal);
    KORVEL_TRY(core::LoadLegal(pin.get()));
    c.Access.Legal = std::move(pin);
  } else if (cfg.self_serve) {
    Print(log,
          "korvel control: self_serve is on with no legal pin: self-serve sign-up refuses until "
          "one is configured\n");
  }

  // Orgs imported from the predecessor keep its configuration shape.
  c.V0Render = std::make_shared<importv0::V1Renderer>();
  core::InitAccess(c);
  KORVEL_TRY(core::Init(c, ctx));
  edge::placement::InitPlacement(c);  // the edge plane
  core::InitRelease(c);
  return Ok();
}

// Steps 15 and 16: the registry client of Core.
Status WireRegistry(Config& cfg, core::Core& c) {
  if (cfg.registry_url.empty() && cfg.registry) {
    cfg.registry_url = "http://" + cfg.registry->listen;
    cfg.registry_root = cfg.registry->root_pub;
    cfg.registry_delegations = cfg.registry->delegations;
    cfg.registry_rollovers = cfg.registry->rollovers;
  }
  if (cfg.registry_url.empty()) return Ok();
  Result<Bytes> root = RegistryRoot(cfg.registry_root);
  if (!root) return Fail(root.error());
  auto reg = std::make_shared<core::RegistryConfig>();
  reg->URL = cfg.registry_url;
  reg->Root = {.Alg = "ed25519", .Raw = std::move(*root)};
  reg->NATAllocations = cfg.registry_nat_allocations;
  reg->Delegations = BytesOf(cfg.registry_delegations);
  reg->Rollovers = BytesOf(cfg.registry_rollovers);
  c.Registry = std::move(reg);
  return Ok();
}

// The filing and removal jobs' view of the issue-tracker client, and the
// org purge's: it scrubs the org's filed issues through the client.
class TrackerJobs final : public jobs::BugIssues, public jobs::BugRemover, public IssuePart {
 public:
  explicit TrackerJobs(std::shared_ptr<github::Client> gh) : gh_(std::move(gh)) {}

  Result<int64_t> Comment(const Context& ctx, int number, std::string_view body) override {
    return gh_->AddComment(ctx, number, body);
  }
  Result<int> FileIssue(const Context& ctx, std::string_view title, std::string_view body,
                        const std::vector<std::string>& labels) override {
    return gh_->FileIssue(ctx, title, body, labels);
  }
  Result<int> FindFiled(const Context& ctx, std::string_view report_id, Time since) override {
    return gh_->FindFiled(ctx, report_id, since);
  }
  Result<github::Issue> Issue(const Context& ctx, int number) override {
    return gh_->GetIssue(ctx, number);
  }
  Status RemoveFiled(const Context& ctx, std::string_view report_id, int number) override {
    return gh_->RemoveFiled(ctx, report_id, number);
  }
  Status RemoveBugIssue(const Context& ctx, std::string_view bug, int64_t issue) const override {
    if (issue <= 0 || issue > INT32_MAX)
      return Fail(fmt::format("bugintake: issue number {}", issue));
    return gh_->RemoveFiled(ctx, bug, static_cast<int>(issue));
  }

 private:
  std::shared_ptr<github::Client> gh_;
};

// The rings sync's view of the release store fetch.
class FetchedRings final : public jobs::RingsFetch {
 public:
  explicit FetchedRings(control::RingsFetch f) : f_(std::move(f)) {}
  Result<releasemanifest::RingsFetched> Fetch(const Context& ctx) override {
    std::shared_ptr<const RingsLadder> got = KORVEL_TRY(f_(ctx));
    return got->fetched;
  }

 private:
  control::RingsFetch f_;
};

// Step 20: the optional integrations that this build can't make (the
// escrow check, the vault copy and the registry mirror go with the job
// runner's parts), each built and checked in order; a built one ends
// start-up. The bug watch's call counter is attached to the runner once it
// is built.
Status Integrations(const Config& cfg, core::Core& c, jobs::Deps& runner,
                    std::shared_ptr<jobs::BugWatchCounter>& counter, IntegrationParts& parts) {
  std::optional<IssueTrackerSettings> issues = KORVEL_TRY(bugGitHub(cfg));
  std::shared_ptr<github::Client> gh;
  if (issues) {
    gh = KORVEL_TRY(github::Client::New({
        .app_id = issues->app_id,
        .install_id = issues->installation_id,
        .keys = issues->key,
        .base = issues->api_base,
    }));
    auto tracker = std::make_shared<TrackerJobs>(gh);
    runner.Bugs = tracker;
    runner.Remover = tracker;
    parts.Issues = tracker;
  }
  if (std::optional<BugWatchSettings> w = KORVEL_TRY(bugWatch(cfg, issues ? &*issues : nullptr))) {
    counter = std::make_shared<jobs::BugWatchCounter>(w->daily_cap);
    runner.BugWatch = KORVEL_TRY(buildBugWatch(*w, gh, counter));
  }
  if (RingsFetch fetch = KORVEL_TRY(ringsFetch(cfg, c)))
    runner.Rings = std::make_shared<FetchedRings>(std::move(fetch));
  return Ok();
}

// Core's integrations' view of the DNS authority run here.
class AuthorityZones final : public ZonePart, core::ports::Delegations {
 public:
  explicit AuthorityZones(std::shared_ptr<dnsauth::Server> s) : s_(std::move(s)) {}
  Result<std::vector<std::string>> GatedZones(const Context& ctx) const override {
    return s_->GatedZones(ctx);
  }
  const core::ports::Delegations* ParentZone() const override { return this; }

 private:
  Result<bool> undelegate(const Context& ctx, std::string_view zone,
                          std::string_view handle) const override {
    return s_->Undelegate(ctx, zone, handle);
  }

  std::shared_ptr<dnsauth::Server> s_;
};

// Core's integrations' view of the TLS issuer: revocation at its ACME
// authority, and its wake-up through the kick channel.
class IssuerTLS final : public TLSPart, core::ports::TLSRevocation {
 public:
  IssuerTLS(std::shared_ptr<names::TLSIssuer> tls, std::shared_ptr<KickChannel> kick)
      : tls_(std::move(tls)), kick_(std::move(kick)) {}
  const core::ports::TLSRevocation* ACME() const override { return this; }
  void Kick() const override { kick_->Kick(); }

 private:
  Status revokeTLS(const Context& ctx, const OrgID& org, std::string_view pem,
                   bool key_compromise) const override {
    return tls_->Revoke(ctx, org, pem, key_compromise);
  }

  std::shared_ptr<names::TLSIssuer> tls_;
  std::shared_ptr<KickChannel> kick_;
};

// The placement reconciler's view of the edge release gate.
class GateReleases final : public edge::placement::Releases {
 public:
  explicit GateReleases(std::shared_ptr<release::Gate> g) : g_(std::move(g)) {}
  Result<std::string> CurrentImage(const Context& ctx) override { return g_->CurrentImage(ctx); }
  Status Tick(const Context& ctx) override { return g_->Tick(ctx); }

 private:
  std::shared_ptr<release::Gate> g_;
};

// The job runner's view of the grants engine's refresh.
class EngineRefresh final : public jobs::GrantRefresher {
 public:
  explicit EngineRefresh(std::shared_ptr<grants::Engine> g) : g_(std::move(g)) {}
  Status Refresh(const Context& ctx, const OrgID& org) const override {
    return g_->Refresh(ctx, org).err;
  }

 private:
  std::shared_ptr<grants::Engine> g_;
};

// The job runner's view of the edge release gate's pin.
class PinnedRelease : public jobs::ReleaseGate {
 public:
  explicit PinnedRelease(const release::Pin& p)
      : pin_{.Version = p.Version, .MinCounter = p.MinCounter} {}
  jobs::ReleasePin Pin() const override { return pin_; }

 private:
  jobs::ReleasePin pin_;
};

// A task of the role on a thread of its own, cancelled and joined on every
// way out of the role.
class Task {
 public:
  Task(const Context& ctx, std::function<void(const Context&)> fn) {
    auto [c, cancel] = ctx.WithCancel();
    cancel_ = std::move(cancel);
    thread_ = std::thread([fn = std::move(fn), c = std::move(c)] { fn(c); });
  }
  ~Task() {
    cancel_();
    thread_.join();
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

 private:
  std::function<void()> cancel_;
  std::thread thread_;
};

// One listener's HTTP server: accept failures go on the fatal channel.
net::ServerOptions Options(net::ServerOptions opts, FatalChannel& fatal) {
  opts.header_timeout = std::chrono::seconds(10);
  opts.on_fatal = [&fatal](const Error& e) { fatal.Send(e); };
  return opts;
}

// 1-2: the device API's connection string, after the schema is migrated
// over the migration one, where configured.
Result<std::string> databaseURL(const Context& ctx, std::FILE* log, const Config& cfg) {
  // Without the key there is no variable to name: name the key.
  if (cfg.db_url_env.empty()) return Fail("db_url_env is unset");
  std::string db_url = Env(cfg.db_url_env);
  if (db_url.empty()) return Fail(fmt::format("{} is unset", cfg.db_url_env));
  if (cfg.migrate_url_env.empty()) return db_url;
  // An empty string would let the driver connect with its own defaults
  // (possibly as a superuser over the local socket): refuse it as for
  // db_url_env.
  std::string migrate_url = Env(cfg.migrate_url_env);
  if (migrate_url.empty()) return Fail(fmt::format("{} is unset", cfg.migrate_url_env));
  store::MigrateResult res;
  KORVEL_TRY(store::Migrate(ctx, migrate_url, {.Release = std::string(kRelease)}, &res));
  if (res.applied && !res.applied->empty())
    Print(log, fmt::format("korvel control: migrated to schema {} ({})\n", res.version,
                           ListText(*res.applied)));
  return db_url;
}

// 17: the grants engine and the home federation: the engine's checks where
// built, statements at home; an org's deletion revokes its grants through
// it. Its HomeSource is the instance row's home-approval source for this
// build (re-read every 15 s).
std::shared_ptr<grants::Engine> grantsEngine(const Config& cfg, core::Core& c,
                                             deviceapi::ServerDeps& dev_deps) {
  auto engine = std::make_shared<grants::Engine>(
      c, grants::EngineOptions{.local_url = localFedURL(cfg.listen), .home_federation = true});
  dev_deps.Fed = engine->Handler();
  c.Home = core::WithHomeSource(std::make_shared<grants::EngineHomeFederation>(c, *engine),
                                core::InstanceHomeSource(c, std::string(kRelease)));
  return engine;
}

// 21: the edge release gate, for the job runner's placement pass that
// ticks it; none where the edge isn't configured.
Result<std::shared_ptr<release::Gate>> edgeGate(Config& cfg, core::Core& c,
                                                const std::shared_ptr<alarm::Sink>& sink,
                                                jobs::Deps& runner_deps) {
  std::optional<EdgeGateSettings> eg = KORVEL_TRY(edgeReleaseGate(cfg, c));
  if (!eg) return std::shared_ptr<release::Gate>();
  c.EdgeOrg = cfg.edge->operator_org;
  auto gate = std::make_shared<release::Gate>(c);
  gate->Pin = {
      .Version = eg->Pin.Version, .MinCounter = eg->Pin.MinCounter, .Image = eg->Pin.Image};
  gate->Fetch = eg->Fetch;
  gate->Alert = [s = sink](const Context& ctx, std::string_view org, std::string_view kind,
                           std::string_view msg) { s->Alert(ctx, org, kind, msg); };
  runner_deps.Release = std::make_shared<PinnedRelease>(gate->Pin);
  runner_deps.EdgeReleases = std::make_shared<GateReleases>(gate);
  if (!eg->Pin.Version.empty()) watchTrust(runner_deps, gate);
  return gate;
}

// 22: the site-node release gate, Core's site-node release; none where it
// isn't configured.
Result<std::shared_ptr<release::SiteNodeGate>> siteNodeGate(Config& cfg, core::Core& c,
                                                            const std::shared_ptr<alarm::Sink>& s) {
  std::optional<SiteNodeGateSettings> site_gate = KORVEL_TRY(wireSiteNode(
      cfg, c,
      [s](const Context& ctx, std::string_view org, std::string_view kind, std::string_view msg) {
        s->Alert(ctx, org, kind, msg);
      },
      [s](const Context& ctx, std::string_view org, std::string_view kind, std::string_view msg) {
        s->Clear(ctx, org, kind, msg);
      }));
  if (!site_gate) return std::shared_ptr<release::SiteNodeGate>();
  auto site_node = std::make_shared<release::SiteNodeGate>(c);
  site_node->Version = site_gate->Version;
  site_node->Fetch = site_gate->Fetch;
  site_node->Alert = site_gate->Alert;
  site_node->Clear = site_gate->Clear;
  c.SiteNodeRelease = site_node;
  return site_node;
}

// 28-29: the DNS client and, with ACME, the TLS issuer, woken through the
// kick channel by stored requests and newly gated zones; none without
// ACME.
Result<std::shared_ptr<names::TLSIssuer>> wireNames(
    Config& cfg, core::Core& c, const std::shared_ptr<dnsauth::Server>& dns_auth,
    const std::shared_ptr<KickChannel>& tls_kick, IntegrationParts& parts,
    adminapi::ServerDeps& adm_deps, jobs::Deps& runner_deps) {
  std::shared_ptr<names::TLSIssuer> tls;
  auto client = KORVEL_TRY(buildDNSClient(cfg));
  if (!client) return tls;
  auto pub = std::make_shared<names::Publisher>();
  pub->Trust = names::StoredTrust(c);
  pub->Seal = names::ControllerSeal(c);
  pub->URL = client->PublishURL;
  auto dns = std::make_shared<core::DNSConfig>(std::move(client->DNS));
  dns->Publisher = std::move(pub);
  c.DNS = std::move(dns);
  if (!client->ACME) return tls;
  tls = buildTLSIssuer(c, *client->ACME, dns_auth);
  parts.TLS = std::make_shared<IssuerTLS>(tls, tls_kick);
  if (dns_auth) dns_auth->OnGated = [tls_kick](std::string_view) { tls_kick->Kick(); };
  adm_deps.TLS = AdminTLS(tls);
  runner_deps.TLS = JobTLS(tls);
  return tls;
}

// 30: the listeners, each served on its own threads until ctx ends; closed
// at once, before anything they serve goes, in the reverse of their order
// here.
struct Listeners {
  std::unique_ptr<net::HttpServer> dev, reg, dns, op, remote;
  uint16_t dev_port = 0;

  void Close() {
    if (remote) remote->Close();
    if (reg) reg->Close();
    if (dns) dns->Close();
    op->Close();
    dev->Close();
  }
};

Status listen(const Config& cfg, FatalChannel& fatal, deviceapi::Server& dev,
              registry::server::Server* reg, dnsauth::Server* dns_auth, adminapi::Server& adm,
              Listeners& l) {
  l.dev = std::make_unique<net::HttpServer>(Options(deviceapi::DeviceServerOptions(), fatal),
                                            deviceapi::Handler(dev));
  Result<uint16_t> dev_port = l.dev->ListenTcp(cfg.listen);
  if (!dev_port) return Fail(Error::Prefix("device API listener", dev_port.error()));
  l.dev_port = *dev_port;

  if (reg) {
    l.reg = std::make_unique<net::HttpServer>(Options(registry::server::ServerOptions({}), fatal),
                                              reg->Handler());
    Result<uint16_t> p = l.reg->ListenTcp(cfg.registry->listen);
    if (!p) return Fail(Error::Prefix("registry listener", p.error()));
  }

  if (dns_auth && !cfg.dnsauth->listen.empty()) {
    l.dns = std::make_unique<net::HttpServer>(Options(net::ServerOptions{}, fatal),
                                              dns_auth->Handler());
    Result<uint16_t> p = l.dns->ListenTcp(cfg.dnsauth->listen);
    if (!p) return Fail(Error::Prefix("dnsauth listener", p.error()));
  }

  KORVEL_TRY(CheckSocketPath(cfg.admin_socket));
  net::ServerOptions op_opts;
  op_opts.max_body_bytes = adminapi::kOperatorBodyLimit;
  l.op = std::make_unique<net::HttpServer>(Options(op_opts, fatal), adminapi::OperatorHandler(adm));
  if (Status st = adminapi::ListenOperatorSocket(*l.op, cfg.admin_socket); !st)
    return Fail(Error::Prefix("admin socket", st.error()));

  if (!cfg.admin_listen.empty()) {
    l.remote = std::make_unique<net::HttpServer>(Options(adminapi::RemoteServerOptions(), fatal),
                                                 adminapi::DeviceHandler(adm));
    Result<uint16_t> p = l.remote->ListenTcp(cfg.admin_listen);
    if (!p) return Fail(Error::Prefix("remote admin listener", p.error()));
  }
  return Ok();
}

// The tasks that keep the gates, the TLS issuer and the install lines
// fresh, each while ctx lasts; they end in the reverse of their order here.
struct Refreshes {
  std::optional<Task> site_task, install_task, edge_boot, tls_task;
};

void startRefreshes(const Context& ctx, std::FILE* log,
                    const std::shared_ptr<release::Gate>& edge_gate,
                    const std::shared_ptr<release::SiteNodeGate>& site_node,
                    const std::shared_ptr<names::TLSIssuer>& tls,
                    const std::shared_ptr<KickChannel>& tls_kick,
                    const std::shared_ptr<core::AgentInstall>& install, core::Core& c,
                    Refreshes& r) {
  if (edge_gate)
    r.edge_boot.emplace(ctx, [edge_gate, log](const Context& ctx) {
      if (Status st = edge_gate->Tick(ctx); !st)
        Print(log,
              fmt::format("korvel control: edge release check at boot: {}\n", st.error().text()));
    });
  if (site_node)
    r.site_task.emplace(
        ctx, [g = site_node.get()](const Context& ctx) { g->Run(ctx, std::chrono::seconds(900)); });
  if (tls)
    r.tls_task.emplace(ctx, [tls, tls_kick, log](const Context& ctx) {
      tls->Run(
          ctx, std::chrono::minutes(10),
          [tls_kick](const Context& ctx, std::chrono::steady_clock::time_point until) {
            return tls_kick->Wait(ctx, until);
          },
          [log](std::string_view line) { Print(log, fmt::format("korvel control: {}\n", line)); });
    });
  if (install)
    r.install_task.emplace(ctx,
                           [core = &c](const Context& ctx) { core::RunAgentInstall(*core, ctx); });
}

}  // namespace serve

Status ServeControl(const Context& ctx, std::FILE* log, Config cfg) {
  using serve::Print;

  // 1-2: the connection strings, and the schema.
  const std::string db_url = KORVEL_TRY(serve::databaseURL(ctx, log, cfg));

  // 3-4: the database handle (closed on every way out) and the signer client.
  Result<store::Store> opened =
      store::Store::Open(ctx, db_url, {.session_params = store::ControlSession()});
  if (!opened) return Fail(opened.error());
  auto db = std::make_shared<store::Store>(std::move(*opened));
  struct Closer {
    std::shared_ptr<store::Store> db;
    ~Closer() { db->Close(); }
  } closer{db};
  auto signer_client = std::make_shared<const signer::Client>(signer::UnixClient(
      cfg.signer_socket, cfg.signer_timeout_s > 0 ? std::chrono::seconds(cfg.signer_timeout_s)
                                                  : signer::kCallTimeout));

  // 5-10: Core.
  auto c = std::make_unique<core::Core>();
  c->DB = db;
  c->Signer = signer_client;
  c->ControllerID = cfg.controller_id;
  c->URLs = cfg.urls;
  if (cfg.dnsauth) c->SplashOrg = cfg.dnsauth->splash_org;
  KORVEL_TRY(serve::BuildCore(ctx, log, cfg, *c));

  // 11-14: the notification hub and the device API server.
  Result<std::shared_ptr<deviceapi::Hub>> hub = deviceapi::StartHub(ctx, db_url);
  if (!hub) return Fail(hub.error());
  deviceapi::ServerDeps dev_deps{.Core = *c, .Build = LongBuild(), .Hub = std::move(*hub)};
  if (cfg.bridge && cfg.bridge->enabled)
    return Fail(
        "bridge.enabled is set, but this binary was built without the bridge (build with -tags "
        "bridge)");
  if (cfg.watch_hold_s > 0) dev_deps.WatchHold = std::chrono::seconds(cfg.watch_hold_s);

  // 15-16: the registry client.
  KORVEL_TRY(serve::WireRegistry(cfg, *c));

  // 17: the grants engine, whose federation routes the device API serves
  // under /v1/fed/. It lives as long as the device API server.
  std::shared_ptr<grants::Engine> grants = serve::grantsEngine(cfg, *c, dev_deps);

  // 18: the alarm sink.
  Result<std::shared_ptr<alarm::Sink>> sink =
      alertSink(cfg, [log](std::string_view line) { Print(log, line); });
  if (!sink) return Fail(sink.error());
  (*sink)->Start(ctx);

  // 19-20: the job runner's parts; the runner and its audit-lock watch
  // (every instance) follow once the TLS issuer is built, and the scheduler
  // starts with the listeners.
  jobs::Deps runner_deps = KORVEL_TRY(runnerDeps(cfg, *c, *sink, LongBuild()));
  runner_deps.Grants = std::make_shared<serve::EngineRefresh>(grants);
  IntegrationParts parts;
  std::shared_ptr<jobs::BugWatchCounter> watch_counter;
  KORVEL_TRY(serve::Integrations(cfg, *c, runner_deps, watch_counter, parts));
  // 21: the edge release gate, for the job runner's placement pass that
  // ticks it, with one check at boot on its own task.
  std::shared_ptr<release::Gate> edge_gate =
      KORVEL_TRY(serve::edgeGate(cfg, *c, *sink, runner_deps));
  // 22-23: the site-node release gate (its Current is Core's site-node
  // release) and the agent install lines; both run on their own tasks,
  // started with the listeners.
  std::vector<std::string> not_started;
  std::shared_ptr<alarm::Sink> s = *sink;
  std::shared_ptr<release::SiteNodeGate> site_node = KORVEL_TRY(serve::siteNodeGate(cfg, *c, s));
  // The install lines, where configured, and below their refresh task.
  std::shared_ptr<core::AgentInstall> install = KORVEL_TRY(agentInstall(cfg, *c));
  if (install) c->AgentInstall = install;

  // 25: the sink behind Core's notices, alarms and events (installed with
  // the DNS authority's part below, before any task starts).

  // 26: the admin API server.
  // Its services are gathered here; the server is built once the last of
  // them (the registry allocator) is.
  adminapi::ServerDeps adm_deps{.Core = *c, .Build = std::string(kRelease)};
  // Without a registry the grant verbs refuse (the server's NoGrants).
  if (c->Registry->Configured()) adm_deps.Grants = std::make_shared<adminapi::EngineGrants>(grants);
  adm_deps.Bugs = NewBugService(*c);
  adm_deps.Import = NewImportService(*c);

  // 27-29: DNS authority, DNS client and TLS issuer.
  std::shared_ptr<dnsauth::Server> dns_auth;
  std::optional<serve::Task> delegations;
  if (auto auth = KORVEL_TRY(buildDNSAuth(ctx, *c, cfg))) {
    dns_auth = newDNSAuthServer(*auth, db);
    dev_deps.DNS = dns_auth->Handler();
    parts.Zones = std::make_shared<serve::AuthorityZones>(dns_auth);
  }
  // The TLS issuer, woken through the kick channel by stored requests and
  // newly gated zones.
  auto tls_kick = std::make_shared<KickChannel>();
  std::shared_ptr<names::TLSIssuer> tls =
      KORVEL_TRY(serve::wireNames(cfg, *c, dns_auth, tls_kick, parts, adm_deps, runner_deps));
  // The job runner over its parts, and its audit-lock watch; the job runner
  // and the edge release gate, as the admin verbs reach them.
  auto runner = std::make_shared<jobs::Runner>(*c, std::move(runner_deps),
                                               jobs::RunnerOptions{.LockURL = db_url});
  if (watch_counter) watch_counter->Attach(runner->env());
  serve::Task lock_watch(ctx, [runner](const Context& ctx) { runner->WatchAuditLock(ctx); });
  c->Jobs = jobsPort(runner, edge_gate);
  c->Integrations = SinkIntegrations(s, std::move(parts));
  if (dns_auth)
    delegations.emplace(ctx, [r = std::shared_ptr(delegationRetrier(dns_auth)),
                              log](const Context& ctx) { retryDelegations(ctx, *r, log); });
  std::shared_ptr<registry::server::Server> reg;
  if (cfg.registry) reg = KORVEL_TRY(registryServer(cfg, *c));
  // The registry allocator's reserve verb; elsewhere it refuses (NoAllocator).
  if (reg) adm_deps.Registry = std::make_shared<adminapi::ServerAllocator>(reg);
  auto adm = std::make_unique<adminapi::Server>(std::move(adm_deps));
  if (!not_started.empty())
    Print(log, fmt::format("korvel control: not started (not part of this build): {}\n",
                           fmt::join(not_started, ", ")));

  // The site-node release gate every 15 minutes, the install lines' refresh.
  serve::Refreshes refreshes;
  serve::startRefreshes(ctx, log, edge_gate, site_node, tls, tls_kick, install, *c, refreshes);

  // 30: the listeners, each served on its own threads until ctx ends.
  FatalChannel fatal([log](std::string_view line) { Print(log, line); });
  auto dev = std::make_unique<deviceapi::Server>(std::move(dev_deps));
  serve::Listeners listeners;
  KORVEL_TRY(serve::listen(cfg, fatal, *dev, reg.get(), dns_auth.get(), *adm, listeners));

  // 31: the scheduler, on instances that run jobs.
  std::optional<serve::Task> scheduler;
  if (cfg.jobs)
    scheduler.emplace(ctx, [runner, &fatal](const Context& ctx) {
      runScheduler(
          ctx, [runner](const Context& ctx) { return runner->Loop(ctx); }, fatal);
    });

  // 34-35: the start line, then the first of the interrupt and a fatal error.
  Print(log,
        fmt::format("korvel control {}: device API on {}, admin socket {}\n", cfg.controller_id,
                    serve::BoundAddr(cfg.listen, listeners.dev_port), cfg.admin_socket));
  std::optional<Error> failed = fatal.Wait(ctx);
  listeners.Close();
  if (failed) return Fail(*failed);
  return Ok();
}

int RunControl(const std::vector<std::string>& words, std::FILE*, std::FILE* err) {
  std::string path;
  FlagSet fs("korvel control");
  fs.SetOutput([err](std::string_view text) { serve::Print(err, text); });
  fs.String("config", &path, "control config file");
  fs.SetUsage([&fs] {
    fs.Print(
        fmt::format("Usage of korvel control:\n{}{}", fs.DefaultsText(), serve::kSecondControl));
  });
  if (!fs.Parse(words)) return 1;

  Result<std::string> text = ReadFile(path);
  if (!text) {
    serve::Print(err, fmt::format("korvel control: {}\n", text.error().text()));
    return 1;
  }
  Result<Config> cfg = DecodeConfig(*text);
  if (!cfg) {
    serve::Print(err, fmt::format("korvel control: config: {}\n", cfg.error().text()));
    return 1;
  }
  Status st = Ok();
  {
    InterruptWatch interrupt;
    st = ServeControl(interrupt.ctx(), err, std::move(*cfg));
  }
  if (st) return 0;
  serve::Print(err, fmt::format("korvel control: {}\n", st.error().text()));
  return Is(st.error(), store::kErrBackupRequired) ? 2 : 1;
}

}  // namespace korvel::control
