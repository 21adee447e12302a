/*
 * Keeps a gateway or relay node in step with the documents its control server delivers. Run
 * restores the last good state, enrols if needed and then checks in at an interval; enrolment and
 * check-in both hand their documents to apply, which tests the overlay pair before it changes the
 * running system and swaps that pair in last. Outcomes go into applies_, and the next health
 * report carries them back. mu_ guards that map, the engine handle and the status flags, and is
 * released before slow work such as stopping the engine. Forwarding is derived from those flags by
 * reconcileForwarding, and goes off at start-up and when Run ends.
 */
#include "edge/node/node.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/device_state.h"
#include "base/doc_kind.h"
#include "base/file.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "dadaze/cert/cert.h"
#include "protocol/documents.h"
#include "render/profile/korvel.h"

namespace korvel::edge::node {
namespace eng = dadaze::engine;
namespace {

constexpr std::string_view kBuild = "korvel-edge";
constexpr std::string_view kMissingHalf =
    "node: a config and a cert are tested as a pair; the other half hasn't arrived";
constexpr std::string_view kWithdrawn = "the refused doc was withdrawn: the held doc is control's";

// The view borrows the bytes, so b must outlive it.
std::string_view Text(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// host.key and host.crt are plain writes: the engine reads them at once and
// the node writes them again before every test and swap.
Status PlainWrite(const std::string& path, std::string_view data, unsigned mode) {
  // O_NOFOLLOW refuses a symlink as the last path component. The mode given to open is cut by the
  // umask and ignored for an existing file, so fchmod sets it in both cases.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(SysFail("open", path, errno));
  (void)::fchmod(fd, mode);
  Status st = WriteAll(fd, path, data);
  ::close(fd);
  return st;
}

// Creates each prefix in turn: for "/a/b" the first cut is empty and skipped, then "/a" and "/a/b"
// are made. EEXIST counts as success, so a restart passes over what is there and leaves its mode
// alone.
Status MkdirAll(const std::string& path, unsigned mode) {
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return Fail(SysFail("mkdir", cur, errno));
  }
  return Ok();
}

eng::Logger TextLogger(std::function<void(const std::string&)> out) {
  return eng::Logger(eng::Level::kWarn, [out = std::move(out)](eng::Level l, std::string_view msg,
                                                               const eng::Fields& fields) {
    std::string s = fmt::format("time={} level={} msg={}", FormatRFC3339Nano(Now()),
                                eng::LevelName(l), Quote(msg));
    for (const auto& [k, v] : fields) s += fmt::format(" {}={}", k, Quote(v));
    out(s + "\n");
  });
}

// A missing file means a first start: new keys are made and stored durably before they are
// returned, so a restart presents the same identity. Any other read error, or text that doesn't
// parse, is returned as a failure; making new keys there would replace an identity that control
// may already know.
Result<IdentityFile> identity(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    if (!IsNotExist(text.error())) return Fail(text.error());
    device::Identity id = KORVEL_TRY(device::NewIdentity());
    IdentityFile f{.Seed = id.seed, .Host = id.host};
    KORVEL_TRY(WriteFileDurable(path, json::Marshal(f), 0600));
    return f;
  }
  IdentityFile f;
  if (Status st = json::Unmarshal(*text, &f); !st)
    return Fail(Error::Prefix("node: identity", st.error()));
  return f;
}

const Bytes* Find(const std::map<std::string, Bytes>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

// The fingerprint of the applied document of this kind, or "" when none is held.
std::string Held(const device::State& s, const std::string& kind) {
  auto it = s.applied.find(kind);
  return it == s.applied.end() ? "" : it->second;
}

}  // namespace

// Doubles from 2 s: n = 1, 2, 3, 4, 5 give 2, 4, 8, 16 and 32 s, and from n = 6 the 64 s is capped
// at 60 s. The loop ends once d reaches the cap, so a large n can't overflow it.
Duration EnrolWait(int n) {
  Duration d = std::chrono::seconds(2);
  for (int i = 1; i < n && d < std::chrono::seconds(60); ++i) d *= 2;
  return std::min<Duration>(d, std::chrono::seconds(60));
}

// A bad byte costs one "?" and one step forward, so the good text after it is kept: byte 0xC3
// followed by "A" becomes "?A".
std::string trunc(std::string_view s) {
  // Invalid sequences become "?" so the detail is valid UTF-8 before the cut.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // n is the sequence length the lead byte promises; 0 marks a byte that can't begin a sequence,
    // such as a stray continuation byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) {
      // The mask keeps the payload bits of the lead byte: 0x1F for n = 2, 0x0F for 3 and 0x07 for
      // 4.
      uint32_t cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      // Refuses overlong forms, surrogates and values past the Unicode range. Bytes C0 80, for
      // example, decode to 0, which is below the two-byte minimum of 0x80.
      ok = cp >= min[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return CutUTF8(out, 200);
}

// Checks the whole config before it creates a directory or a key, so a refused config leaves the
// state directory untouched. It starts no engine and sets no switch; that is left to Run.
Result<std::unique_ptr<Node>> Node::Open(Config cfg) {
  const ignition::Params& p = cfg.Params;
  Result<DeviceKind> parsed = ParseDeviceKind(p.kind);
  // A kind that doesn't parse becomes nullopt and ends in the last branch below, the same as a
  // known kind that is neither gateway nor relay.
  const std::optional<DeviceKind> kind = parsed ? std::optional<DeviceKind>(*parsed) : std::nullopt;
  if (kind == DeviceKind::kRelay) {
    if (cfg.Nat64) return Fail("node: only a gateway runs the NAT64 translator");
  } else if (kind == DeviceKind::kGateway) {
    if (!cfg.Nft || !cfg.Forward)
      return Fail("node: a gateway needs its nft applier and forwarding switch");
    if (p.site.empty()) return Fail("node: a gateway names its site");
    if (cfg.Nat64 && !cfg.Forward6)
      return Fail("node: a NAT64 gateway needs its IPv6 forwarding switch");
    if (cfg.Front && (!cfg.Nat64 || cfg.FrontListen.empty()))
      return Fail("node: the HTTPS front needs the translator, a TLS entry and an address");
  } else {
    return Fail(fmt::format("node: kind {} (gateway or relay)", Quote(p.kind)));
  }
  // Gathers the names of all empty fields, so one error lists everything there is to fill in.
  std::vector<std::string> missing;
  for (const auto& [key, value] : {std::pair{"control_url", &p.control_url},
                                   {"org", &p.org},
                                   {"anchor", &p.anchor},
                                   {"name", &p.name}})
    if (value->empty()) missing.emplace_back(key);
  if (!missing.empty())
    return Fail(
        fmt::format("node: params incomplete: no {} (control_url, org, anchor and name "
                    "are required)",
                    fmt::join(missing, ", ")));
  // A zero or negative interval would leave Run without a pause between check-ins.
  if (cfg.Interval <= Duration::zero()) cfg.Interval = std::chrono::minutes(5);
  if (!cfg.Log)
    cfg.Log = [](const std::string& s) {
      std::fwrite(s.data(), 1, s.size(), stdout);
      std::fflush(stdout);
    };
  // This also creates StateDir itself, which must exist before the identity is written into it.
  KORVEL_TRY(MkdirAll(cfg.StateDir + "/pki", 0700));
  IdentityFile id = KORVEL_TRY(identity(cfg.StateDir + "/identity.json"));

  std::vector<std::string> caps{"watch.v1", "node.v1"};
  if (kind == DeviceKind::kGateway) caps.push_back("nft.v1");
  if (kind == DeviceKind::kGateway && cfg.Nat64) caps.push_back("nat64-v1");

  std::unique_ptr<Node> n(new Node());
  device::Config dc{.ControlURL = p.control_url,
                    .ControllerID = p.controller_id,
                    .Org = p.org,
                    .AnchorKid = p.anchor,
                    .StatePath = cfg.StateDir + "/state.json",
                    .Kind = p.kind,
                    .Name = p.name,
                    .Site = p.site,
                    .Caps = std::move(caps),
                    .DocCrit = {"node"},
                    .HTTP = cfg.HTTP};
  dc.Agent.version = "korvel-edge-node";
  n->d_ = KORVEL_TRY(device::Device::Open(device::Identity{id.Seed, id.Host}, std::move(dc)));
  auto prof = render::profile::Korvel();
  if (!prof) return Fail(prof.error());
  n->overlay_tun_ = prof->tun_dev;
  n->log_ = TextLogger(cfg.Log);
  // p refers into cfg, so the move has to come after the last use of p and of cfg.Log.
  n->cfg_ = std::move(cfg);
  n->InitReaders();
  return n;
}

// Stops a running engine but leaves the forwarding switches alone; the end of Run turns those off.
Node::~Node() { stop(); }

void Node::Line(const std::string& s) const { cfg_.Log(s + "\n"); }

std::string Node::pki(const std::string& name) const { return cfg_.StateDir + "/pki/" + name; }

// Keeps one outcome per kind, the newest replacing the one before. It takes mu_ itself, so call it
// without the lock held.
void Node::record(const std::string& kind, const std::string& fp, const std::string& result,
                  const std::string& detail) {
  protocol::LastApply la{.kind = kind, .fp = fp, .result = result, .detail = trunc(detail)};
  MutexLock lock(mu_);
  applies_[kind] = std::move(la);
}

std::string Node::Dev() const { return d_->Snapshot().dev; }
// The state last set through setForwarding, and false if that write failed; it doesn't read the
// kernel.
bool Node::Forwarding() const {
  MutexLock lock(mu_);
  return fwd_;
}
bool Node::Forwarding6() const {
  MutexLock lock(mu_);
  return fwd6_;
}
bool Node::Running() const {
  MutexLock lock(mu_);
  return ctrl_ != nullptr;
}
bool Node::NftOK() const {
  MutexLock lock(mu_);
  return nftOK_;
}
bool Node::NatOK() const {
  MutexLock lock(mu_);
  return natOK_;
}
std::map<std::string, protocol::LastApply> Node::Applies() const {
  MutexLock lock(mu_);
  return applies_;
}

// ---- start-up, enrolment, check-in

void Node::startup(const Context& ctx) {
  // An earlier run may have left the switches on. They go off before anything is restored, so the
  // host doesn't forward while the rules and the engine are still missing.
  setForwarding6(false);
  setForwarding(false);
  device::State s = d_->Snapshot();
  if (cfg_.Front) {
    // A TLS document that no longer loads is logged and doesn't keep the front from starting.
    if (const Bytes* tls = Find(s.docs, "tls"))
      if (Status st = cfg_.Front->Load(Text(*tls)); !st)
        Line("node: last good tls: " + st.error().text());
    // The front starts with no routes; syncFronts fills them in once the translator is known to
    // run.
    cfg_.Front->SetFronts({});
    if (Status st = cfg_.Front->Start(cfg_.FrontListen); !st) {
      Line("node: the HTTPS front: " + st.error().text());
      front_started_ = false;
    } else {
      // Run closes the front only if this flag is set. A front that can't start doesn't stop the
      // node.
      front_started_ = true;
    }
  }
  if (Gateway()) {
    auto restored = cfg_.Nft->Restore(ctx);
    if (!restored) Line("node: last good nft: " + restored.error().text());
    {
      MutexLock lock(mu_);
      // Needs both a call without error and a true result; a restore that reports false leaves
      // forwarding off.
      nftOK_ = restored && *restored;
    }
    const std::string last = cfg_.Nft->LastGood();
    if (!last.empty()) {
      if (!restored)
        record("nft", protocol::ContentFP(last), "failed",
               "last good at start: " + restored.error().text());
      else
        record("nft", protocol::ContentFP(last), "applied", "");
    }
    // Has to follow the ruleset's restore, because it reads nftOK_ and the last good ruleset to
    // decide whether the translator may run.
    restoreNat64(ctx);
  }
  const Bytes* config = Find(s.docs, "config");
  const Bytes* cert = Find(s.docs, "cert");
  if (config && cert) {
    // The same test and swap as for a delivered pair. No engine runs yet, so swap takes its start
    // branch. Either failure is logged and recorded for both kinds, and start-up goes on.
    Status st = test(*config, *cert);
    if (!st) {
      Line("node: last good config fails its test at start: " + st.error().text());
    } else {
      st = swap(*config, *cert);
      if (!st) Line("node: last good config: " + st.error().text());
    }
    std::string cfp = Held(s, "config"), ctfp = Held(s, "cert");
    // Without an applied entry for the kind, the fingerprint in the state's have record is used.
    if (cfp.empty()) cfp = s.have.config;
    if (ctfp.empty()) ctfp = s.have.cert;
    const std::string result = st ? "applied" : "failed";
    const std::string detail = st ? "" : "last good at start: " + st.error().text();
    record("config", cfp, result, detail);
    record("cert", ctfp, result, detail);
  }
  if (const Bytes* nd = Find(s.docs, "node")) {
    std::string fp = Held(s, "node");
    if (fp.empty()) fp = s.have.node;
    (void)checkPin(Text(*nd), fp);
  }
  // Comes last because the engine, ruleset and translator flags it combines are settled only now.
  reconcileForwarding();
}

Status Node::Run(const Context& ctx) {
  startup(ctx);
  // An enrolled device skips this loop. Otherwise each failure lengthens the wait, and a cancelled
  // wait jumps to the shared shutdown below instead of returning.
  for (int failures = 0; !d_->Enrolled();) {
    Status st = enrol(ctx);
    if (st) break;
    Line("node: enrol: " + st.error().text());
    if (!cfg_.Sleep(ctx, EnrolWait(++failures)) || ctx.Done()) goto done;
  }
  while (!ctx.Done()) {
    // The first check-in runs at once, before any wait. A failed one is logged and tried again
    // after the interval.
    Status st = Checkin(ctx);
    if (!st && !ctx.Done()) Line("node: check-in: " + st.error().text());
    if (!cfg_.Sleep(ctx, cfg_.Interval)) break;
  }
done:
  // Reached from both loops, so a node cancelled before it ever enrolled also stops its engine and
  // turns its switches off.
  if (cfg_.Front && front_started_) (void)cfg_.Front->Close();
  stop();
  setForwarding6(false);
  setForwarding(false);
  return Ok();
}

// The code file is read anew at each attempt, so a code put there after start-up is picked up by
// the next try.
Status Node::enrol(const Context& ctx) {
  auto code = ReadFile(cfg_.CodeFile);
  if (!code) return Fail(Error::Prefix("no infra code", code.error()));
  // Trims white space at both ends, such as the newline an editor leaves. The casts matter because
  // isspace is undefined for negative char values.
  std::string_view c = *code;
  while (!c.empty() && std::isspace(static_cast<unsigned char>(c.front()))) c.remove_prefix(1);
  while (!c.empty() && std::isspace(static_cast<unsigned char>(c.back()))) c.remove_suffix(1);
  // A failure returns here, before the unlink, so the code is still there for the next attempt.
  KORVEL_TRY(
      d_->Enrol(ctx, std::string(c), std::nullopt,
                [this](const auto& docs, const auto& contents) { return apply(docs, contents); }));
  // The code is spent: nothing reads it again once the state names the
  // device. A file that can't go (a read-only mount) stays harmlessly.
  (void)::unlink(cfg_.CodeFile.c_str());
  return Ok();
}

// Reports health, lets the device fetch and apply documents, then settles records and switches. A
// CSR that can't be made is logged and the check-in goes on without it.
Status Node::Checkin(const Context& ctx) {
  protocol::Health h = Health();
  h.gateway = GatewayCounters(ctx);
  std::optional<std::string> csr;
  if (cfg_.Front) {
    auto r = cfg_.Front->CSR();
    if (!r)
      Line("node: tls csr: " + r.error().text());
    else
      csr = *r;
  }
  Status st = d_->CheckinCSR(
      ctx, csr, [this](const auto& docs, const auto& contents) { return apply(docs, contents); },
      h);
  if (st) settleWithdrawn();
  // Runs after a failure too, since apply may have changed the engine or the flags before it gave
  // up.
  reconcileForwarding();
  return st;
}

// Rewrites refusals that no longer describe the node, and runs only after a successful check-in.
// Records are changed in place under mu_, because record would take the same lock.
void Node::settleWithdrawn() {
  const device::State s = d_->Snapshot();
  const std::string held = Held(s, "nft");
  auto settled = [](const protocol::LastApply& la) {
    return la.result == "applied" || la.result == "unchanged";
  };
  MutexLock lock(mu_);
  auto it = applies_.find("nft");
  // The nft record is settled only if the host's ruleset is good and the record already names the
  // held fingerprint; a refusal that names another document stays.
  if (nftOK_ && !held.empty() && it != applies_.end() &&
      ParseEnum<DocKind>(it->second.kind) == DocKind::kNft && it->second.fp == held &&
      !settled(it->second))
    it->second = {
        .kind = "nft", .fp = held, .result = "applied", .detail = std::string(kWithdrawn)};

  // A refused pair names the refused config, not the held one. Once a check-in
  // passes without it, control renders the held pair again; while the
  // instance runs that pair, the refusal no longer holds.
  const Bytes* config = Find(s.docs, "config");
  const Bytes* cert = Find(s.docs, "cert");
  // Compares the bytes of the running pair with the held pair. An engine that still runs something
  // else leaves the refusal standing.
  if (!config || !cert || !ctrl_ || !running_ || running_->config != *config ||
      running_->cert != *cert)
    return;
  for (const DocKind k : {DocKind::kConfig, DocKind::kCert}) {
    const std::string& kind = Text(k);
    auto rec = applies_.find(kind);
    if (rec == applies_.end() || settled(rec->second)) continue;
    std::string fp = Held(s, kind);
    if (fp.empty()) fp = s.have.FP(k);
    rec->second = {.kind = kind, .fp = fp, .result = "applied", .detail = std::string(kWithdrawn)};
  }
}

// The addresses are read before mu_ is taken, so that work doesn't block the other users of the
// lock. The gateway counters are added by Checkin.
protocol::Health Node::Health() {
  protocol::Health h;
  h.lan_addrs = lanAddrs();
  MutexLock lock(mu_);
  h.service_running = ctrl_ != nullptr;
  h.applies = applies_;
  if (auto it = applies_.find("config"); it != applies_.end()) h.last_apply = it->second;
  return h;
}

// ---- the batch

Status Node::apply(const std::map<std::string, protocol::Doc>& docs,
                   const std::map<std::string, Bytes>& contents) {
  // The state before this batch. It supplies the half of the pair that didn't arrive and the
  // fingerprints already held.
  const device::State s = d_->Snapshot();
  // The appliers get a context that is never cancelled, so ending Run doesn't break off a change
  // halfway.
  const Context never = Context::Background();
  // A document counts as delivered only when both its entry and its contents are in the batch.
  auto delivered = [&](const std::string& kind) -> const Bytes* {
    return docs.contains(kind) ? Find(contents, kind) : nullptr;
  };
  auto fp_of = [&](const std::string& kind) {
    auto it = docs.find(kind);
    return it != docs.end() ? it->second.fp : Held(s, kind);
  };
  const Bytes* got_config = delivered("config");
  const Bytes* got_cert = delivered("cert");
  const Bytes* config = got_config ? got_config : Find(s.docs, "config");
  const Bytes* cert = got_cert ? got_cert : Find(s.docs, "cert");
  const std::string cfp = fp_of("config"), ctfp = fp_of("cert");
  // Either half makes a pair. If only a new cert arrives, it is joined with the held config, and
  // cfp is the held config's fingerprint.
  const bool pair = got_config || got_cert;

  if (pair && (!config || !cert)) {
    if (got_config)
      record("config", cfp, "failed", std::string(kMissingHalf));
    else
      record("cert", ctfp, "failed", std::string(kMissingHalf));
    return Fail(std::string(kMissingHalf));
  }
  if (const Bytes* nd = delivered("node")) KORVEL_TRY(checkPin(Text(*nd), fp_of("node")));
  if (pair) {
    // Tested before the ruleset is loaded, so a bad pair is refused while rules, translator and
    // engine are still as they were. The refusal is recorded under config even when the cert
    // caused it.
    if (Status st = test(*config, *cert); !st) {
      record("config", cfp, "failed", st.error().text());
      return st;
    }
  }
  if (delivered("nat64") && !cfg_.Nat64)
    return Fail("node: a nat64 doc for a node that doesn't run the translator");
  if (const Bytes* rs = delivered("nft")) {
    if (!Gateway()) return Fail("node: an nft doc for a node that isn't a gateway");
    // The translator has to stop before rules without its drop are loaded; afterwards it would run
    // unguarded. If it doesn't stop, the new ruleset isn't loaded.
    KORVEL_TRY(withdrawUnguarded(never, Text(*rs)));
    nftapply::Outcome o = cfg_.Nft->Apply(never, Text(*rs), fp_of("nft"), Held(s, "nft"));
    record("nft", o.fingerprint, o.result, o.detail);
    if (o.result == "applied" || o.result == "unchanged") {
      MutexLock lock(mu_);
      nftOK_ = true;
    } else {
      // A settled refusal leaves nftOK_ as it was, so forwarding can stay on. An unsettled one
      // clears it, and the next reconcile turns forwarding off. Both end the batch before the pair
      // is swapped.
      if (!o.settled) {
        MutexLock lock(mu_);
        nftOK_ = false;
      }
      return Fail(fmt::format("node: nft {}: {}", o.result, o.detail));
    }
  }
  // Follows the ruleset because it judges the translator against the last good ruleset as it
  // stands now.
  KORVEL_TRY(applyNat64(never, docs, contents, s));
  if (const Bytes* tls = delivered("tls"); tls && cfg_.Front) {
    if (Status st = cfg_.Front->Load(Text(*tls)); !st) {
      record("tls", Held(s, "tls"), "failed", st.error().text());
      return Fail(Error::Prefix("node: tls", st.error()));
    }
    auto csr = cfg_.Front->CSR();
    record("tls", fp_of("tls"), "applied",
           csr && csr->has_value() ? "pending: a CSR goes in the next check-in" : "");
  }
  // The swap is the last step, so a failure in any document above leaves the engine on its old
  // pair.
  if (pair) {
    if (Status st = swap(*config, *cert); !st) {
      record("config", cfp, "rolled_back", st.error().text());
      return st;
    }
    record("config", cfp, "applied", "");
    record("cert", ctfp, "applied", "");
  }
  return Ok();
}

// Fails only for a document that doesn't parse. A node running another image gets a failed record
// but Ok as status, so the rest of the batch still goes on.
Status Node::checkPin(std::string_view doc, const std::string& fp) {
  auto nd = protocol::ParseNodeDoc(doc);
  if (!nd) {
    record("node", fp, "failed", nd.error().text());
    return Fail(nd.error());
  }
  std::string_view own = cfg_.Params.image;
  // Keeps what follows the last "@": "edge@sha256:ab" is compared as "sha256:ab". Without an "@"
  // the whole string is compared.
  if (size_t at = own.rfind('@'); at != std::string_view::npos) own = own.substr(at + 1);
  if (own == nd->image) {
    record("node", fp, "applied", "");
  } else {
    record("node", fp, "failed",
           fmt::format("running {}, pinned {}: recreate this node on the pin (one pair member at "
                       "a time)",
                       Quote(own), nd->image));
  }
  return Ok();
}

// ---- the overlay pair

Result<Node::Built> Node::build(const Bytes& config, const Bytes& cert,
                                const std::string& cert_path) const {
  // Parses the delivered YAML, writes this node's own settings into it and loads the result with
  // the engine's parser. The caller gets both forms: cfg goes to Create and text to Reload.
  YAML::Node root;
  try {
    root = YAML::Load(std::string(Text(config)));
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("config: {}", e.what()));
  }
  if (!root.IsMap()) return Fail("config: not a map");
  if (!root["tun"].IsMap()) root["tun"] = YAML::Node(YAML::NodeType::Map);
  bool disabled = false;
  // yaml-cpp gives a quoted scalar the tag "!", so disabled: "true" in quotes doesn't count as
  // true.
  if (YAML::Node d = root["tun"]["disabled"]; d.IsScalar() && d.Tag() != "!") {
    // Only the boolean true counts: a YAML bool, not a text that reads as one.
    const std::string& v = d.Scalar();
    disabled = v == "true" || v == "True" || v == "TRUE";
  }
  if (Gateway() && disabled)
    return Fail("config: a gateway routes its site's NAT slice: its tun can't be disabled");
  if (!Gateway() && !disabled) return Fail("config: a site relay runs with tun.disabled");
  // Applied after the two checks above, so they judge the delivered value and not this local
  // override.
  if (cfg_.TunDisabled) root["tun"]["disabled"] = true;
  if (!cfg_.ListenHost.empty() && root["listen"].IsMap()) {
    root["listen"]["host"] = cfg_.ListenHost;
    // Port 0 lets the kernel pick a free port.
    root["listen"]["port"] = 0;
  }
  auto parsed = dadaze::cert::ParsePEM(Text(cert));
  if (!parsed) return Fail(Error::Prefix("cert", parsed.error()));
  // Stops a cert issued for another key before the engine sees it, as this node couldn't prove
  // ownership of it.
  if (parsed->cert.PublicKey() != d_->HostPub()) return Fail("cert: not for this node's host key");
  if (parsed->cert.Expired(Now())) return Fail("cert: expired");
  if (!root["pki"].IsMap()) return Fail("config: no pki");
  // Both paths are overwritten whatever the document says. cert_path is the candidate file during
  // a test and host.crt for a live engine.
  root["pki"]["cert"] = cert_path;
  root["pki"]["key"] = pki("host.key");
  YAML::Emitter out;
  out << root;
  if (!out.good()) return Fail(fmt::format("config: {}", out.GetLastError()));
  std::string text = out.c_str();
  text += "\n";
  auto loaded = eng::LoadConfig(text, log_);
  if (!loaded) return Fail(Error::Prefix("config", loaded.error()));
  return Built{*loaded, std::move(text)};
}

Status Node::writeKey() const {
  Bytes priv = d_->HostPriv();
  auto pem = dadaze::cert::MarshalHostPrivateKeyPEM(priv);
  // Wipes this copy of the private key before the error check, so it happens on both outcomes.
  std::fill(priv.begin(), priv.end(), 0);
  if (!pem) return Fail(pem.error());
  return PlainWrite(pki("host.key"), *pem, 0600);
}

Status Node::test(const Bytes& config, const Bytes& cert) {
  KORVEL_TRY(writeKey());
  // The candidate has its own file, so a failed test never touches the host.crt of the running
  // engine.
  const std::string cand = pki("host.crt.new");
  struct Unlink {
    std::string p;
    ~Unlink() { (void)::unlink(p.c_str()); }
  } remove_candidate{cand};
  // The guard above is declared first, so the candidate is removed on every return from here on, a
  // failed write included.
  KORVEL_TRY(PlainWrite(cand, Text(cert), 0600));
  Built b = KORVEL_TRY(build(config, cert, cand));
  // Built with the flag set to true and dropped without Start; start passes false.
  if (auto t = eng::Create(b.cfg, true, kBuild, log_); !t)
    return Fail(Error::Prefix("config test", t.error()));
  return Ok();
}

// Expects the key and cert files to be written and no engine to be held, which swap sees to. The
// members change only after Start succeeds; a control that fails to start is stopped and dropped.
Status Node::start(const Pair& p, const std::string& cert_path) {
  Built b = KORVEL_TRY(build(p.config, p.cert, cert_path));
  std::unique_ptr<eng::Control> ctl = KORVEL_TRY(eng::Create(b.cfg, false, kBuild, log_));
  if (Status st = ctl->Start(); !st) {
    ctl->Stop();
    return st;
  }
  MutexLock lock(mu_);
  ctrl_ = std::move(ctl);
  nc_ = b.cfg;
  running_ = p;
  return Ok();
}

// Takes the engine out under the lock and stops it outside, so Running and Health aren't held up
// meanwhile. A second call finds nothing to do. running_ is kept, which gives swap a pair to fall
// back on.
void Node::stop() {
  std::unique_ptr<eng::Control> ctl;
  {
    MutexLock lock(mu_);
    ctl = std::move(ctrl_);
    nc_.reset();
  }
  if (ctl) ctl->Stop();
}

// A running engine is reloaded in place; without one a new engine is started. On failure both
// branches try to bring back the old pair, yet return the first error, so the caller knows the new
// pair isn't in use.
Status Node::swap(const Bytes& config, const Bytes& cert) {
  KORVEL_TRY(writeKey());
  const std::string crt = pki("host.crt");
  std::optional<Pair> old;
  std::shared_ptr<eng::Config> live;
  {
    MutexLock lock(mu_);
    old = running_;
    if (ctrl_) live = nc_;
  }
  if (live) {
    // Built before host.crt is overwritten, so a pair that fails here leaves the live cert alone.
    // The write then comes before Reload, whose text names that path.
    Built b = KORVEL_TRY(build(config, cert, crt));
    KORVEL_TRY(PlainWrite(crt, Text(cert), 0600));
    Status st = live->Reload(b.text);
    if (st) {
      MutexLock lock(mu_);
      running_ = Pair{config, cert};
      return Ok();
    }
    if (old) {
      (void)PlainWrite(crt, Text(old->cert), 0600);
      // The old cert is already back on disk here. If the engine refuses the old config too, it is
      // stopped and a fresh one is started on the old pair.
      if (auto ob = build(old->config, old->cert, crt); ob) {
        if (Status r = live->Reload(ob->text); !r) {
          stop();
          (void)start(*old, crt);
        }
      }
    }
    return Fail(Error::Prefix("reload", st.error()));
  }
  KORVEL_TRY(PlainWrite(crt, Text(cert), 0600));
  if (Status st = start(Pair{config, cert}, crt); !st) {
    // old is empty until an engine has once started in this process, so a failed first start has
    // nothing to return to.
    if (old) {
      (void)PlainWrite(crt, Text(old->cert), 0600);
      (void)start(*old, crt);
    }
    return Fail(Error::Prefix("start", st.error()));
  }
  return Ok();
}

// ---- the translator and the switches

std::string Node::nat64Tun(std::optional<std::string_view> doc) const {
  // Declared outside the if because doc may become a view of it and is parsed below. An unreadable
  // document gives "", which callers treat as unguarded.
  std::string last;
  if (!doc) {
    last = cfg_.Nat64->LastGood();
    doc = last;
  }
  auto v = render::nft::ParseNAT64Doc(*doc);
  return v ? v->Tun : "";
}

// Stops a running translator unless the given ruleset guards its tun device. apply passes the
// ruleset about to be loaded, applyNat64 the one already in place.
Status Node::withdrawUnguarded(const Context& ctx, std::string_view ruleset) {
  if (!cfg_.Nat64 || !cfg_.Nat64->Running()) return Ok();
  const std::string tun = nat64Tun(std::nullopt);
  if (!tun.empty() && nat64apply::Guards(ruleset, tun, overlay_tun_)) return Ok();
  {
    MutexLock lock(mu_);
    // The flag and IPv6 forwarding go off before the stop is tried, so they stay off even when
    // Withdraw fails.
    natOK_ = false;
  }
  setForwarding6(false);
  const std::string held = Held(d_->Snapshot(), "nat64");
  if (Status st = cfg_.Nat64->Withdraw(ctx); !st) {
    record("nat64", held, "failed",
           "stop before an nft doc without the translator's drop: " + st.error().text());
    return Fail(Error::Prefix("node: the translator didn't stop", st.error()));
  }
  record("nat64", held, "applied", "withdrawn: the nft doc has no IPv6 NAT; translator stopped");
  syncFronts();
  return Ok();
}

Status Node::applyNat64(const Context& ctx, const std::map<std::string, protocol::Doc>& docs,
                        const std::map<std::string, Bytes>& contents, const device::State& snap) {
  if (!cfg_.Nat64) return Ok();
  const std::string ruleset = cfg_.Nft->LastGood();
  bool nft_ok;
  {
    MutexLock lock(mu_);
    nft_ok = nftOK_;
  }
  std::string doc, fp;
  const bool arrived = docs.contains("nat64") && contents.contains("nat64");
  if (arrived) {
    doc = std::string(Text(contents.at("nat64")));
    fp = docs.at("nat64").fp;
  } else {
    doc = cfg_.Nat64->LastGood();
    fp = Held(snap, "nat64");
    if (doc.empty()) return Ok();
  }
  // A newly arrived document is handed to the applier, guarded or not, along with that fact. With
  // none, the last good one decides: running but unguarded is withdrawn, guarded but stopped is
  // started again, for instance once a ruleset with the drop is back.
  const std::string tun = nat64Tun(std::string_view(doc));
  const bool guarded = nft_ok && !tun.empty() && nat64apply::Guards(ruleset, tun, overlay_tun_);
  const bool running = cfg_.Nat64->Running();
  if (!arrived && !guarded && running) return withdrawUnguarded(ctx, ruleset);
  if (arrived || (guarded && !running)) {
    nat64apply::Outcome o = cfg_.Nat64->Apply(ctx, doc, fp, guarded, Held(snap, "nat64"));
    record("nat64", o.fingerprint, o.result, o.detail);
    // A rollback that left the translator running keeps natOK_ true, so IPv6 forwarding can stay
    // on, though the batch still fails below.
    const bool good = o.result == "applied" || o.result == "unchanged" ||
                      (o.result == "rolled_back" && cfg_.Nat64->Running());
    {
      MutexLock lock(mu_);
      natOK_ = good;
    }
    syncFronts();
    if (o.result != "applied" && o.result != "unchanged")
      return Fail(fmt::format("node: nat64 {}: {}", o.result, o.detail));
  }
  return Ok();
}

void Node::restoreNat64(const Context& ctx) {
  if (!cfg_.Nat64) return;
  bool nft_ok;
  {
    MutexLock lock(mu_);
    nft_ok = nftOK_;
  }
  const std::string tun = nat64Tun(std::nullopt);
  // A last good document alone isn't enough: the ruleset must be on the host and guard the tun
  // device.
  const bool guarded =
      nft_ok && !tun.empty() && nat64apply::Guards(cfg_.Nft->LastGood(), tun, overlay_tun_);
  auto r = cfg_.Nat64->Restore(ctx, guarded);
  if (!r) Line("node: last good nat64: " + r.error().text());
  const bool up = r && *r;
  {
    MutexLock lock(mu_);
    natOK_ = up;
  }
  const std::string last = cfg_.Nat64->LastGood();
  if (!last.empty()) {
    const std::string fp = protocol::ContentFP(last);
    if (!r)
      record("nat64", fp, "failed", "last good at start: " + r.error().text());
    else if (up)
      record("nat64", fp, "applied", "");
    else if (nft_ok)
      record("nat64", fp, "applied",
             "withdrawn: the nft doc on the host has no IPv6 NAT; translator stopped");
    else
      record("nat64", fp, "failed",
             "not restored at start: the last good nft doc isn't on the host");
  }
  syncFronts();
}

// The front's routes follow natOK_: they come from the last good document while the translator is
// good, and are cleared otherwise. Call it after each change of that flag.
void Node::syncFronts() {
  if (!cfg_.Front) return;
  bool ok;
  {
    MutexLock lock(mu_);
    ok = natOK_;
  }
  auto v = render::nft::ParseNAT64Doc(cfg_.Nat64 ? cfg_.Nat64->LastGood() : "");
  if (ok && v)
    cfg_.Front->SetFronts(v->Fronts);
  else
    cfg_.Front->SetFronts({});
}

// A write that fails is logged and stored as off. Nothing is skipped for being already set, so the
// next reconcile writes the switch again.
void Node::setForwarding(bool on) {
  if (!cfg_.Forward) return;
  bool state = on;
  if (Status st = cfg_.Forward->Set(on); !st) {
    Line(fmt::format("node: forwarding {}: {}", on, st.error().text()));
    state = false;
  }
  MutexLock lock(mu_);
  fwd_ = state;
}

void Node::setForwarding6(bool on) {
  if (!cfg_.Forward6) return;
  bool state = on;
  if (Status st = cfg_.Forward6->Set(on); !st) {
    Line(fmt::format("node: IPv6 forwarding {}: {}", on, st.error().text()));
    state = false;
  }
  MutexLock lock(mu_);
  fwd6_ = state;
}

// IPv4 needs a running engine and a good ruleset; IPv6 needs the translator as well. With engine
// and ruleset good but natOK_ false, IPv4 goes on and IPv6 off. The lock is released first because
// the setters take it themselves.
void Node::reconcileForwarding() {
  if (!Gateway()) return;
  bool v4, v6;
  {
    MutexLock lock(mu_);
    v4 = ctrl_ != nullptr && nftOK_;
    v6 = v4 && natOK_;
  }
  setForwarding(v4);
  setForwarding6(v6);
}

}  // namespace korvel::edge::node
